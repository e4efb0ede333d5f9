/*
 * Sets up views onto array buffers, keeps their length, offset and data pointer in step with the
 * buffer, and records the views of ordinary buffers. A view has zeroed inline storage, points into
 * shared memory, or points into an ordinary buffer. In the last case the buffer itself holds its
 * first view, and further ones go to a per-runtime table. Zero in both the length and offset slots
 * may mean a detached or out-of-bounds view, so the queries also consult the buffer and the
 * originally requested values. Two mutexes guard the process-wide maps, not the tables reached
 * through them.
 */
#include <string.h>

#include <mutex>

#include "js/src/gc/Nursery.h"
#include "js/src/gc/StoreBuffer.h"
#include "js/src/vm/ArrayBufferObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/SharedArrayObject.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

std::mutex sViewClassesLock;
// Hands out the map without locking, so callers take sViewClassesLock first and hold it while they
// use the reference. The map is heap-allocated and never deleted, which keeps it usable during
// static destruction.
std::unordered_map<const JSClass*, int32_t>& ViewClasses() {
  static auto* classes = new std::unordered_map<const JSClass*, int32_t>();
  return *classes;
}

std::mutex sTablesLock;
std::unordered_map<JSRuntime*, BufferViewTable*>& ViewTables() {
  static auto* tables = new std::unordered_map<JSRuntime*, BufferViewTable*>();
  return *tables;
}

// -1: not a view class; 12: a view without an element type (DataView); else the type.
int32_t ViewElementType(const JSClass* aClass) {
  std::lock_guard<std::mutex> lock(sViewClassesLock);
  auto it = ViewClasses().find(aClass);
  return it == ViewClasses().end() ? -1 : it->second;
}

}  // namespace

size_t ScalarByteSize(uint32_t aType) {
  static constexpr uint8_t kSizes[15] = {1, 1, 2, 2, 4, 4, 4, 8, 1, 8, 8, 2, 0, 8, 16};
  // Type 12 has no element size. Its table entry is 0, which would be a zero divisor in the length
  // calculations, so elementSize() filters it out before calling here.
  if (aType == 12 || aType > 14) HLV_CRASH("invalid scalar type");
  return kSizes[aType];
}

void RegisterArrayBufferViewClass(const JSClass* aClass, int32_t aElementType) {
  std::lock_guard<std::mutex> lock(sViewClassesLock);
  // Registering a class again replaces its element type.
  ViewClasses()[aClass] = aElementType;
}

void UnregisterArrayBufferViewClass(const JSClass* aClass) {
  std::lock_guard<std::mutex> lock(sViewClassesLock);
  ViewClasses().erase(aClass);
}

bool IsArrayBufferViewClass(const JSClass* aClass) { return ViewElementType(aClass) >= 0; }

// ---- Views ----

bool ArrayBufferViewObject::init(JSContext* aCx, JSObject* aBuffer, uint64_t aByteOffset,
                                 uint64_t aLength, uint32_t aElementSize) {
  // Without a buffer the elements live inside the object, right after its fourth fixed slot. The
  // object must have been allocated with room for them: 3 elements of 4 bytes need 12 bytes, all
  // zeroed here.
  if (!aBuffer) {
    setSlot(VIEW_BYTE_OFFSET_SLOT, PrivateUintValue(aByteOffset));
    setSlot(VIEW_LENGTH_SLOT, PrivateUintValue(aLength));
    setSlot(VIEW_BUFFER_SLOT, JS::BooleanValue(false));
    uint8_t* inlineData = reinterpret_cast<uint8_t*>(fixedSlots() + 4);
    setDataPointer(inlineData);
    memset(inlineData, 0, size_t(aLength * aElementSize));
    return true;
  }
  setSlot(VIEW_BYTE_OFFSET_SLOT, PrivateUintValue(aByteOffset));
  setSlot(VIEW_LENGTH_SLOT, PrivateUintValue(aLength));
  setSlot(VIEW_BUFFER_SLOT, JS::ObjectValue(aBuffer));
  if (IsSharedArrayBuffer(aBuffer)) {
    // Shared memory never moves or detaches: the view keeps the address and needs no registry.
    mElements = gEmptyElementsHeaderShared.elements();
    setDataPointer(AsSharedArrayBuffer(aBuffer)->dataPointerShared() + aByteOffset);
    return true;
  }
  auto* buffer = static_cast<ArrayBufferObject*>(aBuffer);
  // A buffer without data gives a null pointer rather than null plus an offset, because Trace()
  // recognises a view with nothing to re-point by that null.
  setDataPointer(buffer->dataPointer() ? buffer->dataPointer() + aByteOffset : nullptr);
  // The first view is stored in the buffer itself, so a buffer with a single view needs no table
  // entry. Only registering a later view can make init() fail.
  if (!buffer->firstView()) {
    buffer->setFirstView(this);
    return true;
  }
  return ViewTableFor(aCx)->registerView(aCx, buffer, this);
}

bool ArrayBufferViewObject::initResizable(JSContext* aCx, JSObject* aBuffer, uint64_t aByteOffset,
                                          uint64_t aLength, uint32_t aElementSize,
                                          bool aAutoLength) {
  setSlot(VIEW_AUTO_LENGTH_SLOT, JS::BooleanValue(aAutoLength));
  // A length-tracking view requests no length of its own: with one recorded, a buffer shrunk
  // to the view's offset would make the view look out of bounds.
  setSlot(VIEW_INITIAL_LENGTH_SLOT, PrivateUintValue(aAutoLength ? 0 : aLength));
  // The requested offset is kept apart from the current one, which drops to 0 while the view is
  // out of bounds. Without it the view could not come back when the buffer grows again.
  setSlot(VIEW_INITIAL_BYTE_OFFSET_SLOT, PrivateUintValue(aByteOffset));
  if (!init(aCx, aBuffer, aByteOffset, aLength, aElementSize)) return false;
  // Shared views are left out: lengthIfInBounds() works out a tracking view's length from the
  // buffer at each call.
  if (!isSharedMemory()) recomputeLengthAndOffset(aElementSize);
  return true;
}

// Derives the current length and offset from the requested ones. With offset 8 and 2 elements of 4
// bytes, a 16-byte buffer fits exactly (8 + 8); shrunk to 12 bytes, both slots become 0; grown
// back to 16, they become 2 and 8 again. The data pointer is not touched.
void ArrayBufferViewObject::recomputeLengthAndOffset(size_t aElementSize) {
  ArrayBufferObject* buffer = arrayBuffer();
  uint64_t bufferLength = buffer ? buffer->byteLength() : 0;
  uint64_t offset = initialByteOffset();
  uint64_t length = 0;
  uint64_t byteOffset = 0;
  if (bufferLength >= offset) {
    if (isAutoLength()) {
      // The division drops a partial last element: 22 bytes from offset 8 with 4-byte elements
      // give 14 / 4 = 3. A buffer ending exactly at the offset gives length 0 but keeps the
      // offset, so the view stays in bounds.
      length = (bufferLength - offset) / aElementSize;
      byteOffset = offset;
    } else {
      uint64_t wanted = initialLength();
      if (offset + wanted * aElementSize <= bufferLength) {
        length = wanted;
        byteOffset = offset;
      }
    }
  }
  setSlot(VIEW_LENGTH_SLOT, PrivateUintValue(length));
  setSlot(VIEW_BYTE_OFFSET_SLOT, PrivateUintValue(byteOffset));
}

void ArrayBufferViewObject::notifyBufferDetached() {
  setSlot(VIEW_LENGTH_SLOT, PrivateUintValue(0));
  setSlot(VIEW_BYTE_OFFSET_SLOT, PrivateUintValue(0));
  setSlot(VIEW_DATA_SLOT, JS::UndefinedValue());
}

// Gives the distance between the buffer's data and the view's data pointer. For a resizable buffer
// that is the requested offset: a view at offset 8 that went out of bounds has 0 in its offset
// slot, yet its pointer still stands 8 bytes in.
uint64_t ArrayBufferViewObject::dataByteOffset() const {
  if (isSharedMemory()) return byteOffsetSlot();
  ArrayBufferObject* buffer = arrayBuffer();
  if (!bufferObject()) return 0;
  if (buffer && buffer->isResizable() && !buffer->isDetached()) return initialByteOffset();
  return byteOffsetSlot();
}

// The old address serves only to detect that nothing moved; the new pointer is built from the new
// base and dataByteOffset().
void ArrayBufferViewObject::rebaseData(const uint8_t* aOldData, const uint8_t* aNewData) {
  if (aOldData == aNewData) return;
  setDataPointer(aNewData + dataByteOffset());
}

size_t ArrayBufferViewObject::elementSize() const {
  int32_t type = ViewElementType(getClass());
  // Views without an element type count in bytes, so their length calculations divide by 1.
  if (type < 0 || type == 12) return 1;
  return ScalarByteSize(uint32_t(type));
}

bool ArrayBufferViewObject::isDetachedOrOutOfBounds() const {
  if (isSharedMemory() || !bufferObject()) return false;
  ArrayBufferObject* buffer = arrayBuffer();
  if (!buffer) return false;
  if (buffer->isDetached()) return true;
  // One nonzero slot is enough to prove the view in bounds, since going out of bounds clears both.
  if (!buffer->isResizable() || lengthSlot() != 0 || byteOffsetSlot() != 0) return false;
  // Both slots are 0 here. That is legitimate only for a view requested with offset 0 and length
  // 0, or a tracking view at offset 0, whose requested length is recorded as 0.
  return initialLength() != 0 || initialByteOffset() != 0;
}

std::optional<uint64_t> ArrayBufferViewObject::lengthIfInBounds() const {
  if (isSharedMemory() && isAutoLength()) {
    // A view tracking a growable SharedArrayBuffer: the length other threads may have raised.
    size_t bufferLength = AsSharedArrayBuffer(bufferObject())->byteLength();
    uint64_t offset = byteOffsetSlot();
    // The comparison keeps the unsigned subtraction from wrapping. A 20-byte buffer seen from
    // offset 8 with 4-byte elements gives 12 / 4 = 3.
    return bufferLength > offset ? (bufferLength - offset) / elementSize() : 0;
  }
  // Detaching and going out of bounds both write 0, so a nonzero length needs no further check. A
  // zero one does, to tell an empty view from an unusable one, which yields nullopt.
  if (lengthSlot() != 0) return lengthSlot();
  if (isDetachedOrOutOfBounds()) return std::nullopt;
  return uint64_t(0);
}

std::optional<uint64_t> ArrayBufferViewObject::byteOffsetIfInBounds() const {
  if (byteOffsetSlot() != 0) return byteOffsetSlot();
  if (!isSharedMemory()) {
    if (ArrayBufferObject* buffer = arrayBuffer()) {
      if (buffer->isDetached()) return std::nullopt;
      // An offset of 0 is ambiguous in the same way as in isDetachedOrOutOfBounds(). A view
      // requested at offset 0 with 4 elements has length 0 only when it no longer fits.
      if (buffer->isResizable() && lengthSlot() == 0 &&
          (initialLength() != 0 || initialByteOffset() != 0)) {
        return std::nullopt;
      }
    }
  }
  return uint64_t(0);
}

bool ArrayBufferViewObject::bufferIsResizable() const {
  if (isSharedMemory()) return AsSharedArrayBuffer(bufferObject())->isGrowable();
  ArrayBufferObject* buffer = arrayBuffer();
  return buffer && buffer->isResizable();
}

bool ArrayBufferViewObject::bufferIsImmutable() const {
  ArrayBufferObject* buffer = arrayBuffer();
  return buffer && buffer->isImmutable();
}

void ArrayBufferViewObject::Trace(Tracer* aTrc, JSObject* aObject) {
  (void)aTrc;  // the buffer slot is traced with the other slots
  auto* view = static_cast<ArrayBufferViewObject*>(aObject->asNative());
  JSObject* bufferObject = view->bufferObject();
  if (!bufferObject) return;
  // During a minor collection the slot may still name the buffer's old nursery cell, so the
  // forwarding address is followed before the buffer is read.
  if (gc::IsInsideNursery(bufferObject) && gc::IsNurseryForwarded(bufferObject)) {
    bufferObject = reinterpret_cast<JSObject*>(gc::NurseryForwarded(bufferObject));
  }
  if (!IsArrayBuffer(bufferObject) || view->isSharedMemory()) return;
  auto* buffer = static_cast<ArrayBufferObject*>(bufferObject);
  uint8_t* data = view->dataPointerEither();
  if (!data || !buffer->dataPointer()) return;
  uint64_t offset = view->dataByteOffset();
  // Subtracting the offset recovers the base the view was built on. If the buffer's data now lies
  // elsewhere, the view is moved to the same offset from the new base.
  if (data - offset != buffer->dataPointer()) view->setDataPointer(buffer->dataPointer() + offset);
}

// ---- The registry ----

bool (*InnerViewTable::isInsideNursery)(const gc::Cell* aCell) = [](const gc::Cell* aCell) {
  return gc::IsInsideNursery(aCell);
};

// Keeps tenured views before firstNurseryIndex and nursery views from it on. Adding tenured T2 to
// [T1, N1, N2] swaps it with N1, giving [T1, T2, N2, N1] and index 2; order within the nursery
// part does not matter.
bool InnerViewTable::addView(ArrayBufferViewObject* aView) {
  views.push_back(aView);
  if (!isInsideNursery(aView)) {
    // Tenured views stay in front of the nursery ones.
    if (firstNurseryIndex < views.size() - 1) {
      std::swap(views[firstNurseryIndex], views.back());
    }
    ++firstNurseryIndex;
  }
  return true;
}

bool InnerViewTable::sweepAfterMinorGC(
    bool (*aIsDead)(ArrayBufferViewObject*),
    ArrayBufferViewObject* (*aForwarded)(ArrayBufferViewObject*)) {
  // Compacts the nursery part in place and leaves the tenured front alone. From [N1, N2] with N1
  // still in the nursery and N2 promoted, N2 is swapped to the front, giving [N2, N1] and index 1.
  size_t write = firstNurseryIndex;
  for (size_t i = firstNurseryIndex; i < views.size(); ++i) {
    ArrayBufferViewObject* view = views[i];
    if (aIsDead(view)) continue;
    if (ArrayBufferViewObject* moved = aForwarded(view)) view = moved;
    views[write] = view;
    if (!isInsideNursery(view)) {
      // Promoted: it joins the tenured views in front.
      std::swap(views[write], views[firstNurseryIndex]);
      ++firstNurseryIndex;
    }
    ++write;
  }
  views.resize(write);
  return !views.empty();
}

bool BufferViewTable::registerView(JSContext* aCx, ArrayBufferObject* aBuffer,
                                   ArrayBufferViewObject* aView) {
  auto [it, added] = mMap.try_emplace(aBuffer);
  InnerViewTable& list = it->second;
  if (!list.addView(aView)) {
    if (added) mMap.erase(it);
    aCx->ReportOutOfMemory();
    return false;
  }
  // True only when the nursery part has just grown from empty to one view, so further nursery
  // views do not add the key again.
  if (InnerViewTable::isInsideNursery(aView) && list.firstNurseryIndex + 1 == list.views.size()) {
    // The list's first nursery view: the next minor collection visits this buffer.
    if (mFailNextAppend) {
      mFailNextAppend = false;
      // A key that was not recorded does not fail the registration; it makes the next sweep walk
      // the whole map instead.
      mNurseryKeysComplete = false;
    } else {
      mNurseryKeys.push_back(aBuffer);
    }
  }
  return true;
}

const InnerViewTable* BufferViewTable::getViews(const ArrayBufferObject* aBuffer) const {
  auto it = mMap.find(aBuffer);
  return it == mMap.end() ? nullptr : &it->second;
}

void BufferViewTable::removeViews(const ArrayBufferObject* aBuffer) { mMap.erase(aBuffer); }

void BufferViewTable::sweepAfterMinorGC(
    bool (*aIsDead)(ArrayBufferViewObject*),
    ArrayBufferViewObject* (*aForwarded)(ArrayBufferViewObject*)) {
  std::vector<const ArrayBufferObject*> keys;
  // The old keys are taken out first because sweepEntry() refills mNurseryKeys with buffers that
  // still have nursery views.
  keys.swap(mNurseryKeys);
  bool complete = mNurseryKeysComplete;
  mNurseryKeysComplete = true;
  auto sweepEntry = [&](std::unordered_map<const ArrayBufferObject*, InnerViewTable>::iterator it) {
    if (!it->second.sweepAfterMinorGC(aIsDead, aForwarded)) return mMap.erase(it);
    if (it->second.firstNurseryIndex < it->second.views.size()) mNurseryKeys.push_back(it->first);
    return std::next(it);
  };
  if (complete) {
    for (const ArrayBufferObject* key : keys) {
      auto it = mMap.find(key);
      // removeViews() leaves the key list alone, so a key may no longer have an entry.
      if (it != mMap.end()) sweepEntry(it);
    }
  } else {
    for (auto it = mMap.begin(); it != mMap.end();) it = sweepEntry(it);
  }
}

// Creates the runtime's table on first use. The lock covers only this lookup, and the pointer is
// valid until DestroyViewTable() runs for the same runtime.
BufferViewTable* ViewTableFor(JSContext* aCx) {
  std::lock_guard<std::mutex> lock(sTablesLock);
  BufferViewTable*& table = ViewTables()[aCx->runtime()];
  if (!table) table = new BufferViewTable();
  return table;
}

void DestroyViewTable(JSContext* aCx) {
  std::lock_guard<std::mutex> lock(sTablesLock);
  auto it = ViewTables().find(aCx->runtime());
  if (it == ViewTables().end()) return;
  delete it->second;
  ViewTables().erase(it);
}

}  // namespace js
