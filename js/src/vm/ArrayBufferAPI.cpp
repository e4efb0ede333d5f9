/*
 * Gives embedders plain functions over ArrayBuffers and their views: to query them, create them
 * over embedder memory, copy, detach, steal and pin them. Queries without a context tend to
 * resolve their object through RequireBuffer or RequireView, which crash on the wrong class, while
 * calls that take a context report a JS error and return false or null. Work on the storage itself
 * is left to ArrayBufferObject; what is kept here are the checks that must come first, such as
 * refusing immutable or length-pinned buffers before their contents leave them. No state is held
 * here: a pin lives in the buffer's flags, or in a view's buffer slot while that slot holds a
 * boolean.
 */
#include "js/src/vm/ArrayBufferAPI.h"

#include <stdarg.h>
#include <string.h>

#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/SharedArrayObject.h"
#include "platform/hlvglue/Assertions.h"

namespace JS {

namespace {

using js::ArrayBufferObject;
using js::ArrayBufferViewObject;

// Non-null placeholder for a buffer without a data pointer. It is not a readable address, so it
// may be compared or passed on with length 0 but not dereferenced.
uint8_t* const kEmptySpanData = reinterpret_cast<uint8_t*>(1);

// The format is fixed to one "%s", so exactly one C string must follow the context; a percent sign
// in that string is printed, not interpreted.
bool ReportFormatted(JSContext* aCx, ...) {
  va_list args;
  va_start(args, aCx);
  bool result = js::ReportErrorFormattedVA(aCx, js::IsWarning::No, "%s",
                                           js::ErrorArgumentsEncoding::Ascii, args);
  va_end(args);
  return result;
}

// The guarded unwrap: the object itself until wrappers can be unwrapped.
JSObject* UnwrapChecked(JSObject* aObject) { return aObject; }

// The class test comes before the cast, so null means an object of another class and callers
// choose whether that is a crash, an error or a plain false.
ArrayBufferObject* AsBuffer(JSObject* aObject) {
  return js::IsArrayBuffer(aObject) ? static_cast<ArrayBufferObject*>(aObject->asNative())
                                    : nullptr;
}

ArrayBufferObject* RequireBuffer(JSObject* aObject) {
  ArrayBufferObject* buffer = AsBuffer(UnwrapChecked(aObject));
  if (!buffer) HLV_CRASH("Invalid object. Dead wrapper?");
  return buffer;
}

ArrayBufferViewObject* RequireView(JSObject* aObject) {
  JSObject* unwrapped = UnwrapChecked(aObject);
  if (!js::IsArrayBufferView(unwrapped)) HLV_CRASH("Invalid object. Dead wrapper?");
  return static_cast<ArrayBufferViewObject*>(unwrapped->asNative());
}

// The buffer of an embedding call that reports: access refused or the wrong class.
ArrayBufferObject* RequireBufferReporting(JSContext* aCx, JSObject* aObject) {
  JSObject* unwrapped = UnwrapChecked(aObject);
  // A null unwrap means access was refused; it gets its own error so that it is not mistaken for
  // an object of the wrong class.
  if (!unwrapped) {
    (void)js::ReportErrorNumberASCII(aCx, JSMSG_OBJECT_ACCESS_DENIED);  // reported
    return nullptr;
  }
  ArrayBufferObject* buffer = AsBuffer(unwrapped);
  if (!buffer) (void)js::ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_REQUIRED);  // reported
  return buffer;
}

bool ReportUnhandledType(JSContext* aCx) { return ReportFormatted(aCx, "unhandled type"); }

size_t ViewByteLength(ArrayBufferViewObject* aView) {
  // A view that is out of bounds has no length and counts as 0 bytes. Otherwise elements are
  // scaled to bytes: 3 elements of 4 bytes give 12.
  std::optional<uint64_t> length = aView->lengthIfInBounds();
  return length ? size_t(*length * aView->elementSize()) : 0;
}

}  // namespace

bool IsArrayBufferOrSharedArrayBuffer(JSObject* aObject) {
  return js::IsArrayBuffer(aObject) || js::IsSharedArrayBuffer(aObject);
}
bool IsArrayBufferMaybeWrapped(JSObject* aObject) {
  return js::IsArrayBuffer(UnwrapChecked(aObject));
}
bool IsArrayBufferViewOrWrapper(JSObject* aObject) {
  return js::IsArrayBufferView(UnwrapChecked(aObject));
}
JSObject* UnwrapToArrayBuffer(JSObject* aObject) { return AsBuffer(UnwrapChecked(aObject)); }
JSObject* UnwrapArrayBufferMaybeShared(JSObject* aObject) {
  if (!aObject) return nullptr;
  JSObject* unwrapped = UnwrapChecked(aObject);
  // Shared buffers are returned as they are before AsBuffer, which accepts only what IsArrayBuffer
  // does.
  if (js::IsSharedArrayBuffer(unwrapped)) return unwrapped;
  return AsBuffer(unwrapped);
}

size_t ArrayBufferByteLength(JSObject* aObject) {
  return size_t(RequireBuffer(aObject)->byteLength());
}

uint8_t* ArrayBufferData(JSObject* aObject, bool* aIsShared) {
  if (js::IsSharedArrayBuffer(UnwrapChecked(aObject))) {
    return GetSharedArrayBufferData(aObject, aIsShared);
  }
  ArrayBufferObject* buffer = AsBuffer(UnwrapChecked(aObject));
  // Another class gives null and leaves *aIsShared unwritten, so a caller should initialise the
  // flag or test the pointer first.
  if (!buffer) return nullptr;
  *aIsShared = false;
  return buffer->dataPointer();
}

void ArrayBufferLengthAndData(JSObject* aObject, size_t* aLength, bool* aIsShared,
                              uint8_t** aData) {
  ArrayBufferObject* buffer = RequireBuffer(aObject);
  *aLength = size_t(buffer->byteLength());
  *aData = buffer->dataPointer();
  *aIsShared = false;
}

std::pair<size_t, uint8_t*> ArrayBufferMaybeSharedSpan(JSObject* aObject, bool* aIsShared) {
  if (js::IsSharedArrayBuffer(UnwrapChecked(aObject))) {
    uint8_t* data = GetSharedArrayBufferData(aObject, aIsShared);
    return {GetSharedArrayBufferByteLength(aObject), data};
  }
  ArrayBufferObject* buffer = RequireBuffer(aObject);
  *aIsShared = false;
  uint8_t* data = buffer->dataPointer();
  return {size_t(buffer->byteLength()), data ? data : kEmptySpanData};
}

bool ArrayBufferIsLarge(JSObject* aObject) {
  // Large means the length no longer fits an int32: 2147483647 is not large, 2147483648 is.
  return RequireBuffer(aObject)->byteLength() > uint64_t(INT32_MAX);
}
bool ArrayBufferIsResizable(JSObject* aObject) { return RequireBuffer(aObject)->isResizable(); }
bool ArrayBufferIsImmutable(JSObject* aObject) { return RequireBuffer(aObject)->isImmutable(); }
// Not the exact opposite of ArrayBufferIsAttached: an object that is no ArrayBuffer gives false
// here but crashes there.
bool ArrayBufferIsDetached(JSObject* aObject) {
  ArrayBufferObject* buffer = AsBuffer(UnwrapChecked(aObject));
  return buffer && buffer->isDetached();
}
bool ArrayBufferIsAttached(JSObject* aObject) { return !RequireBuffer(aObject)->isDetached(); }

JSObject* NewZeroedArrayBuffer(JSContext* aCx, size_t aByteLength) {
  if (aByteLength > ArrayBufferObject::ByteLengthLimit) {
    (void)js::ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);  // reported; null follows
    return nullptr;
  }
  return ArrayBufferObject::AllocateZeroed(aCx, aByteLength);
}

JSObject* NewArrayBufferWithOwnedContents(JSContext* aCx, size_t aByteLength,
                                          UniqueContents aContents) {
  if (!aContents) return ArrayBufferObject::AllocateZeroed(aCx, 0);
  ArrayBufferObject* buffer = ArrayBufferObject::CreateOverContents(
      aCx, aByteLength,
      {static_cast<uint8_t*>(aContents.get()), ArrayBufferObject::MALLOCED_FOREIGN});
  // Ownership passes only on success. When creation fails, aContents still holds the block and
  // frees it on return, so the caller must not free it in either case.
  if (buffer) (void)aContents.release();  // the buffer owns the block now
  return buffer;
}

JSObject* NewArrayBufferWithFreeFunction(JSContext* aCx, size_t aByteLength,
                                         UniqueExternalContents aContents) {
  // The free function and its user data are copied out of the deleter because the buffer has to
  // carry them itself once the smart pointer lets go.
  BufferContentsDeleter deleter = aContents.get_deleter();
  ArrayBufferObject* buffer = ArrayBufferObject::CreateOverContents(
      aCx, aByteLength,
      {static_cast<uint8_t*>(aContents.get()), ArrayBufferObject::EXTERNAL, deleter.freeFunc,
       deleter.userData});
  // Without the release the deleter would run on return while the buffer still used the memory.
  // After a failure it does run, so the embedder's function is called then too.
  if (buffer) (void)aContents.release();  // the buffer calls the free function now
  return buffer;
}

JSObject* NewArrayBufferCopy(JSContext* aCx, JSObject* aObject) {
  ArrayBufferObject* buffer = RequireBufferReporting(aCx, aObject);
  if (!buffer) return nullptr;
  if (buffer->isDetached()) {
    (void)js::ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);  // reported
    return nullptr;
  }
  // The copy has a fixed length, the source's current one, even when the source is resizable.
  return ArrayBufferObject::CopyToNewFixedLength(aCx, buffer, buffer->byteLength());
}

bool CopyArrayBufferRange(JSContext* aCx, JSObject* aTarget, size_t aTargetIndex, JSObject* aSource,
                          size_t aSourceIndex, size_t aCount) {
  ArrayBufferObject* target = AsBuffer(UnwrapChecked(aTarget));
  ArrayBufferObject* source = AsBuffer(UnwrapChecked(aSource));
  if (!target || !source) return js::ReportErrorNumberASCII(aCx, JSMSG_OBJECT_ACCESS_DENIED);
  size_t targetEnd = aTargetIndex + aCount;
  size_t sourceEnd = aSourceIndex + aCount;
  // The first two tests catch sums that wrap: index SIZE_MAX with count 2 ends at 1, which is
  // below the index and would otherwise pass the length check.
  if (targetEnd < aTargetIndex || sourceEnd < aSourceIndex || targetEnd > target->byteLength() ||
      sourceEnd > source->byteLength()) {
    return js::ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_COPY_RANGE);
  }
  // An empty copy skips the pointer arithmetic, since a buffer may have no data pointer. memmove
  // is needed because target and source may be the same buffer with overlapping ranges.
  if (aCount)
    memmove(target->dataPointer() + aTargetIndex, source->dataPointer() + aSourceIndex, aCount);
  return true;
}

JSObject* CloneArrayBufferRange(JSContext* aCx, JSObject* aSource, size_t aByteOffset,
                                size_t aByteLength) {
  ArrayBufferObject* source = AsBuffer(UnwrapChecked(aSource));
  // Tested first so that a detached source is reported as such, before anything is allocated. A
  // source that is not a buffer passes through and is reported by CopyArrayBufferRange.
  if (source && source->isDetached()) {
    (void)js::ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_DETACHED);  // reported
    return nullptr;
  }
  JSObject* target = NewZeroedArrayBuffer(aCx, aByteLength);
  if (!target) return nullptr;
  if (!CopyArrayBufferRange(aCx, target, 0, aSource, aByteOffset, aByteLength)) return nullptr;
  return target;
}

bool DetachArrayBuffer(JSContext* aCx, JSObject* aObject) {
  ArrayBufferObject* buffer = RequireBufferReporting(aCx, aObject);
  if (!buffer) return false;
  // All refusals come before Detach, so a failed call leaves the buffer untouched.
  if (buffer->isWasm() || buffer->isPreparedForAsmJS()) {
    return js::ReportErrorNumberASCII(aCx, JSMSG_WASM_NO_TRANSFER);
  }
  if (buffer->isImmutable()) return js::ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_IMMUTABLE);
  if (buffer->isLengthPinned()) {
    return js::ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_LENGTH_PINNED);
  }
  ArrayBufferObject::Detach(aCx, buffer);
  return true;
}

void* StealArrayBufferContents(JSContext* aCx, JSObject* aObject) {
  ArrayBufferObject* buffer = RequireBufferReporting(aCx, aObject);
  if (!buffer) return nullptr;
  // Zero stands for no error. The first matching test wins, so a detached buffer is reported as
  // detached whatever its other flags say.
  unsigned error = 0;
  if (buffer->isDetached()) {
    error = JSMSG_TYPED_ARRAY_DETACHED;
  } else if (buffer->isImmutable()) {
    error = JSMSG_ARRAYBUFFER_IMMUTABLE;
  } else if (buffer->isLengthPinned()) {
    error = JSMSG_ARRAYBUFFER_LENGTH_PINNED;
  } else if (buffer->isWasm() || buffer->isPreparedForAsmJS()) {
    error = JSMSG_WASM_NO_TRANSFER;
  }
  if (error) {
    (void)js::ReportErrorNumberASCII(aCx, error);  // reported; null follows
    return nullptr;
  }
  return ArrayBufferObject::StealContents(aCx, buffer);
}

namespace {

bool PinBuffer(ArrayBufferObject* aBuffer, bool aPin) {
  // Returning false when the state already matches lets a caller know whether it made the change,
  // and so whether it is the one to undo it.
  if (aBuffer->isLengthPinned() == aPin) return false;
  // Toggling is enough here because the test above has shown that the bit differs from aPin.
  aBuffer->setFlags(aBuffer->flags() ^ ArrayBufferObject::LENGTH_PINNED);
  return true;
}

}  // namespace

bool LockArrayBufferLength(JSObject* aObject, bool aPin) {
  if (ArrayBufferObject* buffer = AsBuffer(aObject)) return PinBuffer(buffer, aPin);
  JSObject* unwrapped = UnwrapChecked(aObject);
  if (!unwrapped) return false;
  if (ArrayBufferObject* buffer = AsBuffer(unwrapped)) return PinBuffer(buffer, aPin);
  ArrayBufferViewObject* view = RequireView(unwrapped);
  if (view->isSharedMemory()) return false;
  const JS::Value& slot = view->getSlot(ArrayBufferViewObject::VIEW_BUFFER_SLOT);
  // A boolean in the slot means the view has no buffer object yet and records the pin itself.
  // Pinning a slot that holds false stores true and returns true; pinning again returns false.
  if (slot.IsBoolean()) {
    if (slot.ToBoolean() == aPin) return false;
    view->setSlot(ArrayBufferViewObject::VIEW_BUFFER_SLOT, JS::BooleanValue(aPin));
    return true;
  }
  ArrayBufferObject* buffer = view->arrayBuffer();
  return buffer && PinBuffer(buffer, aPin);
}

bool EnsureStableArrayBufferData(JSContext* aCx, JSObject* aObject) {
  JSObject* unwrapped = UnwrapChecked(aObject);
  if (ArrayBufferObject* buffer = AsBuffer(unwrapped)) {
    // Bytes kept inside the buffer object are moved out, so that the data address no longer
    // depends on where the object lies.
    return ArrayBufferObject::EnsureNotInline(aCx, buffer);
  }
  if (!js::IsArrayBufferView(unwrapped)) {
    return ReportUnhandledType(aCx);
  }
  auto* view = static_cast<ArrayBufferViewObject*>(unwrapped->asNative());
  if (view->isSharedMemory()) return true;
  // A typed array without a buffer gets one from the typed-array classes; until they exist
  // only views with a buffer reach here.
  ArrayBufferObject* buffer = view->arrayBuffer();
  if (!buffer) return ReportUnhandledType(aCx);
  return ArrayBufferObject::EnsureNotInline(aCx, buffer);
}

uint8_t* ArrayBufferViewData(JSObject* aObject, bool* aIsShared) {
  ArrayBufferViewObject* view = RequireView(aObject);
  *aIsShared = view->isSharedMemory();
  return view->dataPointerEither();
}

JSObject* ArrayBufferViewBuffer(JSContext* aCx, JSObject* aObject, bool* aIsShared) {
  (void)aCx;  // wrapping into the caller's compartment waits for compartments
  ArrayBufferViewObject* view = RequireView(aObject);
  *aIsShared = view->isSharedMemory();
  return view->bufferObject();
}

size_t ArrayBufferViewByteLength(JSObject* aObject) { return ViewByteLength(RequireView(aObject)); }
size_t ArrayBufferViewByteOffset(JSObject* aObject) {
  return size_t(RequireView(aObject)->byteOffsetSlot());
}
bool ArrayBufferViewIsResizable(JSObject* aObject) {
  return RequireView(aObject)->bufferIsResizable();
}
bool ArrayBufferViewIsImmutable(JSObject* aObject) {
  return RequireView(aObject)->bufferIsImmutable();
}
bool ArrayBufferViewHasDetachedBuffer(JSObject* aObject) {
  auto* view = static_cast<ArrayBufferViewObject*>(aObject->asNative());
  // Shared memory cannot be detached, and a view without a buffer has nothing to detach, so both
  // give false.
  if (view->isSharedMemory()) return false;
  ArrayBufferObject* buffer = view->arrayBuffer();
  return buffer && buffer->isDetached();
}

}  // namespace JS
