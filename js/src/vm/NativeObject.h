// Native objects: a shape, a pointer to the dynamic slots (behind their ObjectSlots header), a
// pointer to the dense elements (behind their ObjectElements header) and the fixed slots that
// fill the rest of the cell. Slot n is fixed slot n below the shape's fixed-slot count and
// dynamic slot n - fixed otherwise.
//
// Plain objects and arrays are allocated in the nursery while it is enabled, every other object
// is a tenured cell of the object allocation kinds. Every write takes the pre-write barrier; the
// post-write barriers are PostWriteBarrierSlot and PostWriteBarrierSlots below.
#ifndef JS_SRC_VM_NATIVEOBJECT_H_
#define JS_SRC_VM_NATIVEOBJECT_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/gc/Heap.h"
#include "js/src/vm/PropMap.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/Value.h"

struct JSContext;
struct JSRuntime;

class JSObject : public js::gc::Cell {
 public:
  js::Shape* shape() const { return mShape; }
  const js::JSClass* getClass() const { return mShape->getObjectClass(); }
  bool isNative() const { return mShape->isNative(); }
  js::NativeObject* asNative() { return reinterpret_cast<js::NativeObject*>(this); }
  js::TaggedProto taggedProto() const { return mShape->proto(); }
  JSObject* staticPrototype() const { return mShape->proto().toObjectOrNull(); }
  bool nonProxyIsExtensible() const { return !mShape->hasObjectFlag(js::kObjectFlagNotExtensible); }
  bool hasFlag(uint32_t aFlag) const { return mShape->hasObjectFlag(aFlag); }

  // Switches shape with the pre-barrier on the old one.
  void setShape(js::Shape* aShape);

 protected:
  js::Shape* mShape;
};

namespace js {

constexpr uint64_t kMagicHoleBits = uint64_t(JS::Value::Magic) << JS::Value::kTagShift;
inline JS::Value MagicHole() { return JS::Value::FromRawBits(kMagicHoleBits); }
inline bool IsHole(const JS::Value& aValue) { return aValue.AsRawBits() == kMagicHoleBits; }
inline bool IsMagic(const JS::Value& aValue) { return aValue.TagBits() == JS::Value::Magic; }

// The header in front of the dynamic slots.
struct ObjectSlots {
  static constexpr uint64_t kSharedHeaderId = 1;
  uint32_t capacity;
  uint32_t dictionarySlotSpan;
  uint64_t uniqueIdOrShared;
  JS::Value* slots() { return reinterpret_cast<JS::Value*>(this + 1); }
  static ObjectSlots* FromSlots(JS::Value* aSlots) {
    return reinterpret_cast<ObjectSlots*>(aSlots) - 1;
  }
  // The static header of objects without dynamic slots (never written).
  bool isShared() const;
};
static_assert(sizeof(ObjectSlots) == 16);

// The header in front of the dense elements.
struct ObjectElements {
  enum Flags : uint32_t {
    kInline = 0x01,
    kNonWritableArrayLength = 0x02,
    kSecondEmpty = 0x08,
    kNotExtensible = 0x10,
    kSealed = 0x20,
    kFrozen = 0x40,
    kNonPacked = 0x80,
    kMaybeInIteration = 0x100,
  };
  static constexpr uint32_t kShiftedShift = 21;
  static constexpr uint32_t kMaxShifted = 2047;
  static constexpr uint32_t kFlagsMask = (1u << kShiftedShift) - 1;
  static constexpr uint32_t kMaxDenseElements = 0xFFFFFFD;
  static constexpr uint32_t kHeaderSlots = 2;

  uint32_t flags;
  uint32_t initializedLength;
  uint32_t capacity;
  uint32_t length;

  JS::Value* elements() { return reinterpret_cast<JS::Value*>(this + 1); }
  static ObjectElements* FromElements(JS::Value* aElements) {
    return reinterpret_cast<ObjectElements*>(aElements) - 1;
  }
  uint32_t numShifted() const { return flags >> kShiftedShift; }
  void setNumShifted(uint32_t aCount) { flags = (flags & kFlagsMask) | (aCount << kShiftedShift); }
  bool isPacked() const { return !(flags & kNonPacked); }
  bool isFrozen() const { return flags & kFrozen; }
  bool isSealed() const { return flags & kSealed; }
  bool hasNonwritableArrayLength() const { return flags & kNonWritableArrayLength; }
};
static_assert(sizeof(ObjectElements) == 16);

// The two shared empty headers: objects start with no storage.
extern ObjectElements gEmptyElementsHeader;
extern ObjectElements gEmptyElementsHeaderShared;
inline bool IsEmptyElementsHeader(const ObjectElements* aHeader) {
  return aHeader == &gEmptyElementsHeader || aHeader == &gEmptyElementsHeaderShared;
}

// Where a new object may go: the nursery when its class and the heap allow, or the tenured heap.
enum class NewObjectHeap : uint8_t { Default, Tenured };

// Results of the dense reserve operations.
enum class DenseResult : uint8_t { Failure = 0, Success = 1, Incomplete = 2 };

class NativeObject : public JSObject {
 public:
  // A new object of aClass with the prototype and allocation kind; null after reporting.
  static NativeObject* Create(JSContext* aCx, const JSClass* aClass, JSObject* aProto,
                              gc::AllocKind aKind, NewObjectHeap aHeap = NewObjectHeap::Default);
  // The allocation kind of an object with aSlots fixed slots (at most 16).
  static gc::AllocKind AllocKindForSlots(uint32_t aSlots);

  uint32_t numFixedSlots() const { return mShape->numFixedSlots(); }
  uint32_t slotSpan() const;
  uint32_t numDynamicSlots() const { return ObjectSlots::FromSlots(mSlots)->capacity; }
  ObjectSlots* slotsHeader() const { return ObjectSlots::FromSlots(mSlots); }
  bool inDictionaryMode() const { return mShape->isDictionary(); }

  JS::Value* fixedSlots() const {
    return reinterpret_cast<JS::Value*>(const_cast<NativeObject*>(this) + 1);
  }
  JS::Value* slotAddress(uint32_t aSlot) const {
    uint32_t fixed = numFixedSlots();
    return aSlot < fixed ? &fixedSlots()[aSlot] : &mSlots[aSlot - fixed];
  }
  const JS::Value& getSlot(uint32_t aSlot) const { return *slotAddress(aSlot); }
  // Barriered slot writes.
  void setSlot(uint32_t aSlot, const JS::Value& aValue);
  // A slot's first value (no pre-write barrier), recorded when it is a nursery cell.
  inline void initSlot(uint32_t aSlot, const JS::Value& aValue);

  // Dynamic slot capacity for a slot span.
  static uint32_t DynamicSlotsCount(uint32_t aFixed, uint32_t aSpan, const JSClass* aClass);
  [[nodiscard]] bool growSlots(JSContext* aCx, uint32_t aOldCapacity, uint32_t aNewCapacity);
  void shrinkSlots(JSContext* aCx, uint32_t aOldCapacity, uint32_t aNewCapacity);
  [[nodiscard]] bool ensureSlotsForSpan(JSContext* aCx, uint32_t aSpan);
  // Dictionary objects: a free slot (the most recently freed first) or a new one.
  [[nodiscard]] bool allocDictionarySlot(JSContext* aCx, uint32_t* aSlot);
  void freeDictionarySlot(uint32_t aSlot);
  // The object's unique id, kept in its slots header (a header is made when missing).
  [[nodiscard]] bool ensureUniqueId(JSContext* aCx, uint64_t* aId);

  // ---- Elements ----
  ObjectElements* elementsHeader() const { return ObjectElements::FromElements(mElements); }
  JS::Value* elements() const { return mElements; }
  uint32_t getDenseInitializedLength() const { return elementsHeader()->initializedLength; }
  uint32_t getDenseCapacity() const { return elementsHeader()->capacity; }
  const JS::Value& getDenseElement(uint32_t aIndex) const { return mElements[aIndex]; }
  bool containsDenseElement(uint32_t aIndex) const {
    return aIndex < getDenseInitializedLength() && !IsHole(mElements[aIndex]);
  }
  void setDenseElement(uint32_t aIndex, const JS::Value& aValue);
  // Stores into a slot past the old initialized length, which holds no value yet: nothing is
  // read from it (a pre-barrier would read whatever the allocation left there).
  void initDenseElement(uint32_t aIndex, const JS::Value& aValue);
  void setDenseElementHole(uint32_t aIndex);
  void setDenseInitializedLength(uint32_t aLength);
  [[nodiscard]] bool growElements(JSContext* aCx, uint32_t aRequired);
  void shrinkElements(JSContext* aCx, uint32_t aRequired);
  DenseResult reserveDenseElements(JSContext* aCx, uint32_t aIndex, uint32_t aExtra);
  bool elementsWouldBeTooSparse(uint32_t aRequired, uint32_t aExtra) const;
  DenseResult tryDensifyIndexedProperties(JSContext* aCx);
  void reclaimShiftedElements();
  // Removes the first dense element by moving the header (shift).
  [[nodiscard]] bool tryShiftDenseElements(uint32_t aCount);
  // Opens aCount undefined elements at the front (unshift); false when it cannot in place.
  [[nodiscard]] bool tryUnshiftDenseElements(uint32_t aCount);
  void moveDenseElements(uint32_t aDest, uint32_t aSource, uint32_t aCount);
  [[nodiscard]] bool applyElementsIntegrityLevel(JSContext* aCx, int aLevel);
  void markDenseElementsNotPacked() { elementsHeader()->flags |= ObjectElements::kNonPacked; }

  // ---- Shape transitions ----
  [[nodiscard]] bool addProperty(JSContext* aCx, PropertyKey aKey, uint8_t aFlags, uint32_t* aSlot);
  // As addProperty, but a shared shape stays shared however long its chain grows: template
  // objects whose shape other objects take (environment shapes) are never dictionaries.
  [[nodiscard]] bool addSharedProperty(JSContext* aCx, PropertyKey aKey, uint8_t aFlags,
                                       uint32_t* aSlot);
  [[nodiscard]] bool addCustomDataProperty(JSContext* aCx, PropertyKey aKey, uint8_t aFlags);
  [[nodiscard]] bool changeProperty(JSContext* aCx, PropertyKey aKey, uint8_t aFlags,
                                    uint32_t* aSlot);
  // True also when the key is absent.
  [[nodiscard]] bool removeProperty(JSContext* aCx, PropertyKey aKey);
  [[nodiscard]] bool freezeOrSealProperties(JSContext* aCx, int aLevel);
  [[nodiscard]] bool toDictionaryMode(JSContext* aCx);
  [[nodiscard]] bool addObjectFlags(JSContext* aCx, uint32_t aFlags);
  [[nodiscard]] bool setPrototype(JSContext* aCx, JSObject* aProto);
  // Moves integer-keyed dictionary properties into the dense elements (grown already).
  [[nodiscard]] bool moveIndexedPropertiesToElements(JSContext* aCx, uint32_t aNewInitLength);

  // A fresh cell takes its shape, no dynamic slots or elements, and undefined fixed slots.
  void initShapeAndStorage(Shape* aShape);
  // Finalization of the cell: the slots and elements buffers go.
  void finalize();
  // This object is the promoted copy of aOld: slot and element buffers that were nursery memory
  // are copied into malloced ones; the bytes copied.
  size_t moveBuffersOutOfNursery(const NativeObject* aOld);

 protected:
  friend class JSObject;
  [[nodiscard]] bool replaceShape(JSContext* aCx, uint32_t aObjectFlags, TaggedProto aProto);
  [[nodiscard]] bool newDictionaryShape(JSContext* aCx);
  [[nodiscard]] bool removeDictionaryProperty(JSContext* aCx, PropertyKey aKey, PropertyInfo aInfo);

  JS::Value* mSlots;
  JS::Value* mElements;
};
static_assert(sizeof(NativeObject) == 24, "object header words");

namespace gc {
void PostBarrierSlotRange(NativeObject* aObject, uint32_t aStart, uint32_t aCount);
}
// The post-write barrier of object slots and elements: a tenured object's written range is
// recorded in the store buffer while the nursery is enabled (a minor collection traces the object
// again).
inline void PostWriteBarrierSlots(NativeObject* aObject, uint32_t aStart, uint32_t aCount) {
  gc::PostBarrierSlotRange(aObject, aStart, aCount);
}
// Whether the value holds a cell of the nursery.
inline bool IsNurseryValue(const JS::Value& aValue) {
  // GC things have the top 17 bits of a string, symbol, private GC thing, BigInt or object tag.
  if ((aValue.AsRawBits() >> 48) < 0xFFFB) return false;
  auto* cell = reinterpret_cast<gc::Cell*>(aValue.AsRawBits() & JS::Value::kPayloadMask);
  return cell->chunk()->header.storeBuffer != nullptr;
}
// The post-write barrier of one slot or element just written with aValue: only a nursery value
// is recorded.
inline void PostWriteBarrierSlot(NativeObject* aObject, uint32_t aIndex, const JS::Value& aValue) {
  if (IsNurseryValue(aValue)) gc::PostBarrierSlotRange(aObject, aIndex, 1);
}

inline void NativeObject::initSlot(uint32_t aSlot, const JS::Value& aValue) {
  *slotAddress(aSlot) = aValue;
  PostWriteBarrierSlot(this, aSlot, aValue);
}

// Gives the object a fuse (the HasObjectFuse flag and its entry in the zone's fuse map).
[[nodiscard]] bool AddObjectFuse(JSContext* aCx, NativeObject* aObject);

// Allocates the getter/setter pair of an accessor property of aHolder (tenured); null after
// reporting.
GetterSetter* NewGetterSetter(JSContext* aCx, JSObject* aHolder, JSObject* aGetter,
                              JSObject* aSetter);
// A native object with the given (shared, empty or not) shape, of the kind its fixed slots ask
// for; null after reporting.
NativeObject* NewObjectWithShape(JSContext* aCx, Shape* aShape);

// The plain object and array classes.
extern const JSClass PlainObjectClass;
extern const JSClass ArrayObjectClass;
inline bool IsArrayClass(const JSClass* aClass) { return aClass == &ArrayObjectClass; }

// A new array of aLength with capacity for aCapacity dense elements; null after reporting.
NativeObject* NewArrayObject(JSContext* aCx, JSObject* aProto, uint32_t aLength,
                             uint32_t aCapacity = 0);
// The array length, kept in the elements header.
inline uint32_t ArrayLength(const NativeObject* aArray) { return aArray->elementsHeader()->length; }
void SetArrayLengthField(NativeObject* aArray, uint32_t aLength);

// The collector's view of objects: traces shape, slots and elements; installed into the object
// model seam with InstallObjectModel, which also gives sweeping the finalizers of dead objects,
// shapes and property maps. FinishObjectModel frees what the runtime's object-model
// cells own (slot and element buffers, map tables, children and shape caches) and the zones'
// shape tables; it runs before the runtime's heap goes.
void TraceNativeObject(Tracer* aTrc, JSObject* aObject);
void InstallObjectModel();
void FinishObjectModel(JSRuntime* aRuntime);

}  // namespace js

#endif  // JS_SRC_VM_NATIVEOBJECT_H_
