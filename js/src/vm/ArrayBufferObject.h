// ArrayBuffer objects: the three classes (fixed-length, resizable, immutable), their reserved
// slots and flags word, the storage kinds behind their bytes, creation, detaching, resizing and
// transfer, the views that read them (common slots, length and offset), the registry of a
// buffer's views, and the script-visible constructor, prototype methods and accessors.
//
// A buffer's bytes live inline in its fixed slots when they fit (96 bytes, 88 of maximum length
// for a resizable buffer) and otherwise in a block of the "Array buffer contents" arena, or in
// memory the embedding, a file mapping or a WebAssembly memory provides. Out-of-line malloced
// bytes of a tenured buffer are charged to its zone's malloc heap counter.
#ifndef JS_SRC_VM_ARRAYBUFFEROBJECT_H_
#define JS_SRC_VM_ARRAYBUFFEROBJECT_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <unordered_map>
#include <vector>

#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/Value.h"

struct JSContext;

namespace js {

// A raw pointer or an unsigned pointer-sized number kept in a slot: its bits are those of a
// double (below 2^47, so never a tagged value), which the collector does not trace.
inline JS::Value PrivateSlotValue(const void* aPointer) {
  return JS::Value::FromRawBits(uint64_t(uintptr_t(aPointer)));
}
inline JS::Value PrivateUintValue(uint64_t aNumber) { return JS::Value::FromRawBits(aNumber); }
inline void* SlotPrivatePointer(const JS::Value& aValue) {
  return reinterpret_cast<void*>(uintptr_t(aValue.AsRawBits()));
}
inline uint64_t SlotPrivateUint(const JS::Value& aValue) { return aValue.AsRawBits(); }

using BufferFreeFunc = void (*)(void* aContents, void* aUserData);

class ArrayBufferObject;
class ArrayBufferViewObject;

extern const JSClass FixedLengthArrayBufferObjectClass;
extern const JSClass ResizableArrayBufferObjectClass;
extern const JSClass ImmutableArrayBufferObjectClass;

// Whether the class is one of the three ArrayBuffer classes.
bool IsArrayBufferClass(const JSClass* aClass);
inline bool IsArrayBuffer(const JSObject* aObject) {
  return aObject && IsArrayBufferClass(aObject->getClass());
}

class ArrayBufferObject : public NativeObject {
 public:
  static constexpr uint32_t DATA_SLOT = 0;
  static constexpr uint32_t BYTE_LENGTH_SLOT = 1;
  static constexpr uint32_t FIRST_VIEW_SLOT = 2;
  static constexpr uint32_t FLAGS_SLOT = 3;
  static constexpr uint32_t MAX_BYTE_LENGTH_SLOT = 4;
  // Fixed slots after the reserved ones of an external buffer.
  static constexpr uint32_t FREE_FUNC_SLOT = 4;
  static constexpr uint32_t FREE_USER_DATA_SLOT = 5;

  static constexpr uint32_t KIND_MASK = 0x07;
  static constexpr uint32_t DETACHED = 0x08;
  static constexpr uint32_t RESIZABLE = 0x10;
  static constexpr uint32_t PREPARED_FOR_ASMJS = 0x20;
  static constexpr uint32_t LENGTH_PINNED = 0x40;
  static constexpr uint32_t IMMUTABLE = 0x80;

  enum BufferKind : uint32_t {
    INLINE = 0,
    MALLOCED = 1,
    NO_DATA = 2,
    USER_OWNED = 3,
    WASM = 4,
    MAPPED = 5,
    EXTERNAL = 6,
    MALLOCED_FOREIGN = 7,
  };

  static constexpr uint64_t ByteLengthLimit = uint64_t(0x400000000);
  static constexpr uint32_t MaxInlineBytes = 96;
  static constexpr uint32_t MaxResizableInlineBytes = 88;

  struct BufferContents {
    uint8_t* data = nullptr;
    BufferKind kind = MALLOCED;
    BufferFreeFunc freeFunc = nullptr;
    void* freeUserData = nullptr;
    explicit operator bool() const { return data != nullptr || kind != MALLOCED; }
    static BufferContents Failed() { return {}; }
  };

  // ---- Slot reads ----
  uint8_t* dataPointer() const {
    return static_cast<uint8_t*>(SlotPrivatePointer(getSlot(DATA_SLOT)));
  }
  uint64_t byteLength() const { return SlotPrivateUint(getSlot(BYTE_LENGTH_SLOT)); }
  uint64_t maxByteLength() const {
    return isResizable() ? SlotPrivateUint(getSlot(MAX_BYTE_LENGTH_SLOT)) : byteLength();
  }
  uint32_t flags() const { return uint32_t(getSlot(FLAGS_SLOT).ToInt32()); }
  BufferKind kind() const { return BufferKind(flags() & KIND_MASK); }
  bool isDetached() const { return flags() & DETACHED; }
  bool isResizable() const { return flags() & RESIZABLE; }
  bool isImmutable() const { return flags() & IMMUTABLE; }
  bool isLengthPinned() const { return flags() & LENGTH_PINNED; }
  bool isPreparedForAsmJS() const { return flags() & PREPARED_FOR_ASMJS; }
  bool isWasm() const { return kind() == WASM; }
  bool isMalloced() const { return kind() == MALLOCED || kind() == MALLOCED_FOREIGN; }
  JSObject* firstView() const {
    const JS::Value& v = getSlot(FIRST_VIEW_SLOT);
    return v.IsObject() ? v.ToObjectOrNull() : nullptr;
  }
  // The inline area after the reserved slots.
  uint8_t* inlineDataPointer() const {
    return reinterpret_cast<uint8_t*>(fixedSlots() + getClass()->reservedSlots());
  }
  bool hasInlineData() const { return dataPointer() == inlineDataPointer(); }
  // Bytes the buffer's contents are charged with (maximum byte length of a resizable buffer).
  uint64_t associatedBytes() const;

  void setFlags(uint32_t aFlags) { setSlot(FLAGS_SLOT, JS::Int32Value(int32_t(aFlags))); }
  void setByteLength(uint64_t aLength) { setSlot(BYTE_LENGTH_SLOT, PrivateUintValue(aLength)); }
  void setFirstView(JSObject* aView) {
    setSlot(FIRST_VIEW_SLOT, aView ? JS::ObjectValue(aView) : JS::NullValue());
  }
  void setDataPointer(BufferContents aContents);

  // ---- Creation ----
  static ArrayBufferObject* CreateZeroed(JSContext* aCx, uint64_t aByteLength,
                                         JSObject* aProto = nullptr);
  static ArrayBufferObject* AllocateZeroed(JSContext* aCx, uint64_t aByteLength,
                                           JSObject* aProto = nullptr);
  static ArrayBufferObject* CreateResizable(JSContext* aCx, uint64_t aByteLength,
                                            uint64_t aMaxByteLength, JSObject* aProto = nullptr);
  static ArrayBufferObject* AllocateResizable(JSContext* aCx, uint64_t aByteLength,
                                              uint64_t aMaxByteLength, JSObject* aProto = nullptr);
  static ArrayBufferObject* CreateImmutable(JSContext* aCx, uint64_t aByteLength,
                                            JSObject* aProto = nullptr);
  static ArrayBufferObject* AllocateImmutable(JSContext* aCx, uint64_t aByteLength,
                                              JSObject* aProto = nullptr);
  // A fixed-length buffer whose bytes the caller writes.
  static ArrayBufferObject* AllocateUninitialized(JSContext* aCx, uint64_t aByteLength,
                                                  JSObject* aProto = nullptr);
  // A fixed-length buffer over the contents; when it cannot be made they stay the caller's.
  static ArrayBufferObject* CreateOverContents(JSContext* aCx, uint64_t aByteLength,
                                               BufferContents aContents);
  static ArrayBufferObject* NewEmptyFixedLength(JSContext* aCx, JSObject* aProto,
                                                uint32_t aFixedSlots);
  static ArrayBufferObject* NewEmptyResizable(JSContext* aCx, JSObject* aProto,
                                              uint32_t aFixedSlots);
  // The fixed-slot count that keeps aBytes inline, or 0 when they do not fit.
  static uint32_t InlineFixedSlots(bool aResizable, uint64_t aBytes);

  void initFixedLength(uint64_t aByteLength, BufferContents aContents);
  void initResizable(uint64_t aByteLength, uint64_t aMaxByteLength, BufferContents aContents);
  void initImmutable(uint64_t aByteLength, BufferContents aContents);

  // ---- Contents ----
  static void Detach(JSContext* aCx, ArrayBufferObject* aBuffer);
  // Frees the contents by kind and takes their charge off the zone.
  static void ReleaseContents(ArrayBufferObject* aBuffer, bool aFinalizing);
  static void Finalize(NativeObject* aObject);
  [[nodiscard]] static bool EnsureNotInline(JSContext* aCx, ArrayBufferObject* aBuffer);
  // A block the caller owns, the buffer detached; null after reporting (or for WASM, silently).
  static uint8_t* StealContents(JSContext* aCx, ArrayBufferObject* aBuffer);
  static BufferContents ExtractContentsForTransfer(JSContext* aCx, ArrayBufferObject* aBuffer);
  static uint8_t* CopyContentsToMalloc(JSContext* aCx, ArrayBufferObject* aBuffer, uint64_t aSize);
  static bool MarkForAsmJS(ArrayBufferObject* aBuffer);
  static ArrayBufferObject* CopyToNewFixedLength(JSContext* aCx, ArrayBufferObject* aSource,
                                                 uint64_t aNewByteLength);
  // Moves, reallocates or copies the bytes into a new buffer and detaches aSource.
  static ArrayBufferObject* TransferFixedLength(JSContext* aCx, ArrayBufferObject* aSource,
                                                uint64_t aNewByteLength);
  static ArrayBufferObject* TransferResizable(JSContext* aCx, ArrayBufferObject* aSource,
                                              uint64_t aNewByteLength);
  // Sets the byte length of a resizable buffer within its maximum (new bytes read as zero) and
  // brings its views' lengths up to date.
  static void Resize(JSContext* aCx, ArrayBufferObject* aBuffer, uint64_t aNewByteLength);
  // After the collector moved a buffer: inline contents follow the object.
  static void FixInlineDataAfterMove(ArrayBufferObject* aNew, const ArrayBufferObject* aOld);
  static void UpdateViewsAfterResize(JSContext* aCx, ArrayBufferObject* aBuffer);

  // Memory report figures by storage kind.
  struct ContentsSizes {
    size_t mallocHeapElements = 0;
    size_t asmJSMallocHeapElements = 0;
    size_t nonHeapElementsWasm = 0;
    size_t nonHeapElementsMapped = 0;
    size_t wasmGuardPages = 0;
  };
  static void AddSizeOfContents(ArrayBufferObject* aBuffer, size_t (*aMallocSizeOf)(const void*),
                                ContentsSizes* aSizes, bool aWithRuntimeInfo);
};

// Charges or uncharges bytes to the malloc heap counter of a tenured cell's zone.
void AddCellMemory(gc::Cell* aCell, size_t aBytes);
void RemoveCellMemory(gc::Cell* aCell, size_t aBytes, bool aFinalizing);

// ---- Views ----

// Element sizes by element type (0-11 the typed-array types; 12 none; 13 and 14 wider lanes).
size_t ScalarByteSize(uint32_t aType);

// Classes the engine counts as views: the typed-array and DataView classes register themselves
// here when they are defined; tests register a view class of their own.
void RegisterArrayBufferViewClass(const JSClass* aClass, int32_t aElementType);
void UnregisterArrayBufferViewClass(const JSClass* aClass);
bool IsArrayBufferViewClass(const JSClass* aClass);

class ArrayBufferViewObject : public NativeObject {
 public:
  static constexpr uint32_t VIEW_BUFFER_SLOT = 0;
  static constexpr uint32_t VIEW_LENGTH_SLOT = 1;
  static constexpr uint32_t VIEW_BYTE_OFFSET_SLOT = 2;
  static constexpr uint32_t VIEW_DATA_SLOT = 3;
  static constexpr uint32_t VIEW_AUTO_LENGTH_SLOT = 4;
  static constexpr uint32_t VIEW_INITIAL_LENGTH_SLOT = 5;
  static constexpr uint32_t VIEW_INITIAL_BYTE_OFFSET_SLOT = 6;

  JSObject* bufferObject() const {
    const JS::Value& v = getSlot(VIEW_BUFFER_SLOT);
    return v.IsObject() ? v.ToObjectOrNull() : nullptr;
  }
  ArrayBufferObject* arrayBuffer() const {
    JSObject* buffer = bufferObject();
    return IsArrayBuffer(buffer) ? static_cast<ArrayBufferObject*>(buffer) : nullptr;
  }
  uint64_t lengthSlot() const { return SlotPrivateUint(getSlot(VIEW_LENGTH_SLOT)); }
  uint64_t byteOffsetSlot() const { return SlotPrivateUint(getSlot(VIEW_BYTE_OFFSET_SLOT)); }
  bool hasResizableSlots() const { return getClass()->reservedSlots() >= 7; }
  bool isAutoLength() const {
    return hasResizableSlots() && getSlot(VIEW_AUTO_LENGTH_SLOT) == JS::BooleanValue(true);
  }
  uint64_t initialLength() const {
    return hasResizableSlots() ? SlotPrivateUint(getSlot(VIEW_INITIAL_LENGTH_SLOT)) : 0;
  }
  uint64_t initialByteOffset() const {
    return hasResizableSlots() ? SlotPrivateUint(getSlot(VIEW_INITIAL_BYTE_OFFSET_SLOT)) : 0;
  }
  // The first viewed byte; null when the buffer was detached.
  uint8_t* dataPointerEither() const {
    const JS::Value& v = getSlot(VIEW_DATA_SLOT);
    return v.IsUndefined() ? nullptr : static_cast<uint8_t*>(SlotPrivatePointer(v));
  }
  bool isSharedMemory() const { return elementsHeader() == &gEmptyElementsHeaderShared; }

  [[nodiscard]] bool init(JSContext* aCx, JSObject* aBuffer, uint64_t aByteOffset, uint64_t aLength,
                          uint32_t aElementSize);
  [[nodiscard]] bool initResizable(JSContext* aCx, JSObject* aBuffer, uint64_t aByteOffset,
                                   uint64_t aLength, uint32_t aElementSize, bool aAutoLength);
  void setDataPointer(const void* aPointer) { setSlot(VIEW_DATA_SLOT, PrivateSlotValue(aPointer)); }
  void recomputeLengthAndOffset(size_t aElementSize);
  void rebaseData(const uint8_t* aOldData, const uint8_t* aNewData);
  // A detached buffer's view: no length, no offset, no data.
  void notifyBufferDetached();
  uint64_t dataByteOffset() const;
  size_t elementSize() const;
  bool isDetachedOrOutOfBounds() const;
  std::optional<uint64_t> lengthIfInBounds() const;
  std::optional<uint64_t> byteOffsetIfInBounds() const;
  bool bufferIsResizable() const;
  bool bufferIsImmutable() const;
  // The class trace hook of every view: repairs the data pointer after the buffer moved.
  static void Trace(Tracer* aTrc, JSObject* aObject);
};

inline bool IsArrayBufferView(const JSObject* aObject) {
  return aObject && IsArrayBufferViewClass(aObject->getClass());
}

// ---- The view registry ----

// The views of one buffer beyond its first: tenured views first, nursery views from
// firstNurseryIndex on.
class InnerViewTable {
 public:
  std::vector<ArrayBufferViewObject*> views;
  size_t firstNurseryIndex = 0;
  // Whether a cell lies in the nursery; the collector's test, swappable by tests.
  static bool (*isInsideNursery)(const gc::Cell* aCell);
  [[nodiscard]] bool addView(ArrayBufferViewObject* aView);
  // Drops dead views; aIsDead tells death, aForwarded the new address of a moved view (null
  // when it did not move). Returns whether any view is left.
  bool sweepAfterMinorGC(bool (*aIsDead)(ArrayBufferViewObject*),
                         ArrayBufferViewObject* (*aForwarded)(ArrayBufferViewObject*));
};

class BufferViewTable {
 public:
  [[nodiscard]] bool registerView(JSContext* aCx, ArrayBufferObject* aBuffer,
                                  ArrayBufferViewObject* aView);
  const InnerViewTable* getViews(const ArrayBufferObject* aBuffer) const;
  void removeViews(const ArrayBufferObject* aBuffer);
  // A minor collection's sweep: only buffers recorded with nursery views are visited, unless the
  // record overflowed.
  void sweepAfterMinorGC(bool (*aIsDead)(ArrayBufferViewObject*),
                         ArrayBufferViewObject* (*aForwarded)(ArrayBufferViewObject*));
  size_t entryCount() const { return mMap.size(); }
  const std::vector<const ArrayBufferObject*>& nurseryBufferKeys() const { return mNurseryKeys; }
  bool nurseryBufferKeysComplete() const { return mNurseryKeysComplete; }
  // Test hook: the next record of a nursery key fails.
  void failNextNurseryKeyAppend() { mFailNextAppend = true; }

 private:
  std::unordered_map<const ArrayBufferObject*, InnerViewTable> mMap;
  std::vector<const ArrayBufferObject*> mNurseryKeys;
  bool mNurseryKeysComplete = true;
  bool mFailNextAppend = false;
};

// The view table of the context's realm. Until realms exist each runtime keeps one table.
BufferViewTable* ViewTableFor(JSContext* aCx);
void DestroyViewTable(JSContext* aCx);

// Receiver tests of the methods: any of the three classes, or the resizable one.
inline bool IsArrayBufferValue(const JS::Value& aValue) {
  return aValue.IsObject() && IsArrayBuffer(aValue.ToObjectOrNull());
}
inline bool IsResizableArrayBufferValue(const JS::Value& aValue) {
  return aValue.IsObject() &&
         aValue.ToObjectOrNull()->getClass() == &ResizableArrayBufferObjectClass;
}

// ---- Script-visible natives ((cx, argc, vp), vp[1] the is-constructing magic for construct) ----
[[nodiscard]] bool ArrayBufferSpeciesGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ArrayBufferByteLengthGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ArrayBufferMaxByteLengthGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ArrayBufferResizableGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ArrayBufferDetachedGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ArrayBufferConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ArrayBufferIsView(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
// The checks and the copy of slice once the species constructor gave aConstructed.
// slice itself needs the realm: its species constructor is looked up and called.
[[nodiscard]] bool ArrayBufferSliceInto(JSContext* aCx, ArrayBufferObject* aSource, uint64_t aFirst,
                                        uint64_t aNewLength, JSObject* aConstructed);
[[nodiscard]] bool ArrayBufferSlice(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ArrayBufferResize(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ArrayBufferTransfer(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool ArrayBufferTransferToFixedLength(JSContext* aCx, unsigned aArgc, JS::Value* aVp);


struct StandardClassSpec;
// The description the realm's standard-class set-up makes ArrayBuffer from.
extern const StandardClassSpec kArrayBufferClassSpec;

}  // namespace js

#endif  // JS_SRC_VM_ARRAYBUFFEROBJECT_H_
