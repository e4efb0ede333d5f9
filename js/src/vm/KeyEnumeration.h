// Property-key collection in the language's order (integer keys ascending, then names and
// symbols in creation order, then the prototypes' keys not seen yet) and the for-in iterators
// built from it: snapshots of the names, reused while the whole prototype chain keeps its
// shapes, and told about deletions while a loop runs.
#ifndef JS_SRC_VM_KEYENUMERATION_H_
#define JS_SRC_VM_KEYENUMERATION_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/PropertyKey.h"

struct JSContext;

namespace js {

// Collection flags.
constexpr uint32_t kCollectPrivateSymbols = 0x04;
constexpr uint32_t kCollectOwnOnly = 0x08;
constexpr uint32_t kCollectHidden = 0x10;
constexpr uint32_t kCollectSymbols = 0x20;
constexpr uint32_t kCollectSymbolsOnly = 0x40;

// Where an enumerated property's value lives.
constexpr uint32_t kPropertyIndexNone = 0xC0000000;
constexpr uint32_t kPropertyIndexElement = 0x80000000;
constexpr uint32_t kPropertyIndexFixedSlot = 0x40000000;

using PropertyKeyVector = EngineVector<PropertyKey, 8>;

// The state of one collection.
class PropertyEnumerator {
 public:
  enum class IndicesState : uint32_t { NotCollecting = 0, Collecting = 1, Unavailable = 2 };

  PropertyEnumerator(JSContext* aCx, JSObject* aObject, uint32_t aFlags, PropertyKeyVector* aKeys,
                     EngineVector<uint32_t, 8>* aIndices = nullptr);
  // Walks the object and, unless own keys only, its prototypes.
  [[nodiscard]] bool snapshot();

  // The duplicate-checking add of one key.
  [[nodiscard]] bool addChecked(PropertyKey aKey, bool aEnumerable, uint32_t aIndex);
  // The filtering add without the visited set.
  [[nodiscard]] bool addEnumerated(PropertyKey aKey, bool aEnumerable, uint32_t aIndex);

  JSContext* cx() const { return mCx; }
  JSObject* current() const { return mObject; }
  uint32_t flags() const { return mFlags; }
  IndicesState indicesState() const { return mIndicesState; }
  void setIndicesState(IndicesState aState) { mIndicesState = aState; }
  uint32_t ownPropertyCount() const { return mOwnCount; }
  PropertyKeyVector* keys() const { return mKeys; }
  // Reverses the keys from aStart on, with their recorded indices.
  void reverseFrom(size_t aStart);
  bool ownOnlyRequested = false;

 private:
  JSContext* mCx;
  JSObject* mObject;
  PropertyKeyVector* mKeys;
  EngineVector<uint32_t, 8>* mIndices;
  uint32_t mFlags;
  EngineHashSet<PropertyKey, PropertyKeyHasher> mVisited;
  uint32_t mOwnCount = 0;
  bool mEnumeratingPrototypes = false;
  IndicesState mIndicesState;
};

// Native enumeration of the enumerator's current object, with and without the duplicate check.
[[nodiscard]] bool EnumerateNativeKeysChecked(PropertyEnumerator* aEnumerator);
[[nodiscard]] bool EnumerateNativeKeys(PropertyEnumerator* aEnumerator);
// A stable merge sort; the comparator answers "a <= b" and may fail.
[[nodiscard]] bool MergeSortKeys(PropertyKey* aKeys, size_t aCount, PropertyKey* aScratch,
                                 bool (*aLessOrEqual)(PropertyKey aA, PropertyKey aB, bool* aOut));
[[nodiscard]] bool CompareIntegerKeys(PropertyKey aA, PropertyKey aB, bool* aLessOrEqual);

// The keys of aObject by the flags (bits outside 0x7C are ignored).
[[nodiscard]] bool CollectPropertyKeys(JSContext* aCx, JSObject* aObject, uint32_t aFlags,
                                       PropertyKeyVector* aKeys);

// ---- for-in ----

// The snapshot behind a for-in iterator object.
struct IteratorSnapshot {
  enum Flags : uint8_t {
    kInitialized = 0x01,
    kActive = 0x02,
    kHasUnvisitedDeletions = 0x04,
    kEmptyIteratorSingleton = 0x08,
    kIndicesAvailable = 0x10,
    kHasIndices = 0x20,
    kIndicesValid = 0x40,
    kOwnKeysOnly = 0x80,
  };
  IteratorSnapshot* prev = nullptr;
  IteratorSnapshot* next = nullptr;
  JSObject* objectBeingIterated = nullptr;
  JSObject* iterObj = nullptr;
  Shape* objShape = nullptr;
  uint32_t end = 0;
  uint32_t cursor = 0;
  uint32_t ownPropertyCount = 0;
  uint32_t shapesHash = 0;
  uint16_t protoShapeCount = 0;
  uint8_t flags = 0;
  // The names as strings (atoms) and their deleted marks.
  EngineVector<JSString*, 8> names;
  EngineVector<bool, 8> deleted;
  EngineVector<uint32_t, 8> indices;
  EngineVector<Shape*, 4> protoShapes;

  bool isActive() const { return flags & kActive; }
};

extern const JSClass PropertyIteratorObjectClass;
IteratorSnapshot* GetIteratorSnapshot(JSObject* aIterator);

// The for-in iterator of aObject: a cached snapshot when the chain's shapes match and it is not
// running, else a new one; activated unless own keys only.
JSObject* GetIteratorForObject(JSContext* aCx, JSObject* aObject, bool aWantIndices, bool aOwnOnly);
// The closed snapshot cached for aObject's chain, or null; never creates.
JSObject* LookupInShapeIteratorCache(JSContext* aCx, JSObject* aObject);
// The iterator of for (k in v): objects as above, null and undefined the empty iterator.
JSObject* ValueToIterator(JSContext* aCx, const JS::Value& aValue);
// The next name, or false at the end; deleted names are skipped.
bool NextIteratorName(JSObject* aIterator, JSString** aName);
void CloseForInIterator(JSObject* aIterator);
// A property is being deleted: active iterators over aObject skip its name unless a prototype
// still has it enumerable. False after reporting (atomization failed).
[[nodiscard]] bool SuppressDeletedProperty(JSContext* aCx, JSObject* aObject, PropertyKey aKey);
[[nodiscard]] bool SuppressDeletedElement(JSContext* aCx, JSObject* aObject, uint32_t aIndex);

}  // namespace js

#endif  // JS_SRC_VM_KEYENUMERATION_H_
