// The test cell family: a slotted test object, a leaf object with out-of-line data and a test weak
// map, all tenured cells of object kinds, plus a fixture that makes a context with a heap. The
// family installs the object model's tracing for its classes while a TestHeap exists.
#ifndef JS_SRC_GC_TESTS_TESTCELLS_H_
#define JS_SRC_GC_TESTS_TESTCELLS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Nursery.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Value.h"

namespace js::gc::test {

struct TestClass {
  const char* name;
};
extern const TestClass kTestObjectClass;
extern const TestClass kTestLeafClass;
extern const TestClass kTestWeakMapClass;

// Word 0 the class, word 1 the slot count, then the slots.
struct TestObject {
  static constexpr AllocKind kKind = AllocKind::Object4;
  static constexpr size_t kMaxSlots = 5;
  const TestClass* cls;
  uint64_t slotCount;
  JS::Value slots[kMaxSlots];
};
static_assert(sizeof(TestObject) == 56, "a test object fills its cell");

// Word 0 the class, word 1 the data, word 2 its length; no GC edges.
struct TestLeaf {
  static constexpr AllocKind kKind = AllocKind::Object0;
  const TestClass* cls;
  uint8_t* data;
  uint64_t length;
};
static_assert(sizeof(TestLeaf) == 24, "a test leaf fills its cell");

// Word 0 the class, word 1 a buffer of the zone's buffer heap (reported while traced), word 2 its
// requested size.
struct TestBufferHolder {
  static constexpr AllocKind kKind = AllocKind::Object0;
  const TestClass* cls;
  void* buffer;
  uint64_t size;
};
extern const TestClass kTestBufferHolderClass;

class TestWeakMap;

// Word 0 the class, word 1 the map, word 2 unused.
struct TestWeakMapObject {
  static constexpr AllocKind kKind = AllocKind::Object0;
  const TestClass* cls;
  TestWeakMap* map;
  uint64_t unused;
};

// A weak map from cells to cells: a value lives while both the map object and its key live.
class TestWeakMap : public WeakMapBase {
 public:
  TestWeakMap(GCMarker* aMarker, TestWeakMapObject* aOwner);
  [[nodiscard]] bool put(Cell* aKey, Cell* aValue) { return entries.Put(aKey, aValue); }
  EngineHashMap<Cell*, Cell*> entries;
  static const WeakMapOps kOps;
};
// How often the marker asked a test weak map to mark its entries.
extern size_t sMarkEntriesCalls;

// A context of its own thread with a heap, the test object model installed, and helpers.
class TestHeap {
 public:
  TestHeap();
  ~TestHeap();
  JSContext* cx() const { return mCx; }
  JSRuntime* rt() const { return mCx->runtime(); }
  GCRuntime* gc() const { return rt()->gc; }
  ZoneHeap* zone() const { return mCx->Zone()->gcHeap; }

  TestObject* newObject(size_t aSlots = TestObject::kMaxSlots);
  TestLeaf* newLeaf(size_t aLength);
  // A holder of a fresh buffer of aBytes, filled with aFill; a nursery cell (owning a
  // nursery-owned buffer) with aInNursery when the nursery takes it.
  TestBufferHolder* newBufferHolder(size_t aBytes, uint8_t aFill, bool aInNursery = false);
  // A weak map object with its map; the map lives until the heap goes.
  TestWeakMapObject* newWeakMap();
  // A whole mark in one unlimited slice; the zones are left in the sweeping state.
  void markAll();
  static void Link(TestObject* aFrom, size_t aSlot, TestObject* aTo);
  // The same store with the post-write barrier of a value field.
  static void LinkWithBarrier(TestObject* aFrom, size_t aSlot, TestObject* aTo);

  // The nursery: switched on with its minimum size; objects allocated there (tenured when the
  // nursery cannot take them) through the heap's own site or aSite.
  void enableNursery();
  TestObject* newNurseryObject(size_t aSlots = TestObject::kMaxSlots, AllocSite* aSite = nullptr);
  void minorGC(JS::GCReason aReason = JS::GCReason::EVICT_NURSERY);
  AllocSite* site() const { return mSite; }

 private:
  JSContext* mCx;
  ObjectModelHooks mSaved;
  AllocSite* mSite = nullptr;
  // Leaf data, freed with the heap (finalization is the sweeping code's).
  std::vector<void*> mLeafData;
  std::vector<TestWeakMap*> mWeakMaps;
};

// Records every edge: "<name>" of kind.
class RecordingTracer : public CallbackTracer {
 public:
  explicit RecordingTracer(JSRuntime* aRuntime) : CallbackTracer(aRuntime) {}
  void onChild(JS::GCCellPtr aThing, const char* aName) override;
  std::vector<std::string> names;
  std::vector<JS::GCCellPtr> things;
};

// The whole contents of a file (a failed expectation and "" when it cannot be opened).
std::string ReadWholeFile(const std::string& aPath);

}  // namespace js::gc::test

#endif  // JS_SRC_GC_TESTS_TESTCELLS_H_
