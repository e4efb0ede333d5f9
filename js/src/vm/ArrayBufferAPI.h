// The embedding's interface to ArrayBuffers and their views: tests, lengths and data, creation
// from embedder memory, copying, detaching, stealing, pinning lengths and stable data addresses.
//
// Objects handed in may later be cross-compartment wrappers; until the proxy layer can unwrap
// them, the unwrapping functions see only the object itself. The "maybe shared" functions and
// the data queries also take SharedArrayBuffer objects (js/src/vm/SharedArrayObject.h).
#ifndef JS_SRC_VM_ARRAYBUFFERAPI_H_
#define JS_SRC_VM_ARRAYBUFFERAPI_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <utility>

#include "js/src/vm/ArrayBufferObject.h"

namespace JS {

struct FreeDeleter {
  void operator()(void* aPointer) const { free(aPointer); }
};
using UniqueContents = std::unique_ptr<void, FreeDeleter>;

struct BufferContentsDeleter {
  js::BufferFreeFunc freeFunc = nullptr;
  void* userData = nullptr;
  void operator()(void* aContents) const {
    if (freeFunc) freeFunc(aContents, userData);
  }
};
using UniqueExternalContents = std::unique_ptr<void, BufferContentsDeleter>;

bool IsArrayBufferOrSharedArrayBuffer(JSObject* aObject);
bool IsArrayBufferMaybeWrapped(JSObject* aObject);
bool IsArrayBufferViewOrWrapper(JSObject* aObject);
JSObject* UnwrapToArrayBuffer(JSObject* aObject);
JSObject* UnwrapArrayBufferMaybeShared(JSObject* aObject);

size_t ArrayBufferByteLength(JSObject* aObject);
uint8_t* ArrayBufferData(JSObject* aObject, bool* aIsShared);
void ArrayBufferLengthAndData(JSObject* aObject, size_t* aLength, bool* aIsShared, uint8_t** aData);
// (byte length, data); the data of an empty span is the pointer value 1, never null.
std::pair<size_t, uint8_t*> ArrayBufferMaybeSharedSpan(JSObject* aObject, bool* aIsShared);
bool ArrayBufferIsLarge(JSObject* aObject);
bool ArrayBufferIsResizable(JSObject* aObject);
bool ArrayBufferIsImmutable(JSObject* aObject);
bool ArrayBufferIsDetached(JSObject* aObject);
bool ArrayBufferIsAttached(JSObject* aObject);

JSObject* NewZeroedArrayBuffer(JSContext* aCx, size_t aByteLength);
// Null contents give an empty buffer whatever the length; the contents are freed on failure.
JSObject* NewArrayBufferWithOwnedContents(JSContext* aCx, size_t aByteLength,
                                          UniqueContents aContents);
JSObject* NewArrayBufferWithFreeFunction(JSContext* aCx, size_t aByteLength,
                                         UniqueExternalContents aContents);
JSObject* NewArrayBufferCopy(JSContext* aCx, JSObject* aObject);
JSObject* CloneArrayBufferRange(JSContext* aCx, JSObject* aSource, size_t aByteOffset,
                                size_t aByteLength);
[[nodiscard]] bool CopyArrayBufferRange(JSContext* aCx, JSObject* aTarget, size_t aTargetIndex,
                                        JSObject* aSource, size_t aSourceIndex, size_t aCount);
[[nodiscard]] bool DetachArrayBuffer(JSContext* aCx, JSObject* aObject);
// A block the caller frees; null after reporting.
void* StealArrayBufferContents(JSContext* aCx, JSObject* aObject);
// Pins or unpins the length; whether the state changed.
bool LockArrayBufferLength(JSObject* aObject, bool aPin);
[[nodiscard]] bool EnsureStableArrayBufferData(JSContext* aCx, JSObject* aObject);

uint8_t* ArrayBufferViewData(JSObject* aObject, bool* aIsShared);
JSObject* ArrayBufferViewBuffer(JSContext* aCx, JSObject* aObject, bool* aIsShared);
size_t ArrayBufferViewByteLength(JSObject* aObject);
size_t ArrayBufferViewByteOffset(JSObject* aObject);
bool ArrayBufferViewIsResizable(JSObject* aObject);
bool ArrayBufferViewIsImmutable(JSObject* aObject);
bool ArrayBufferViewHasDetachedBuffer(JSObject* aObject);

}  // namespace JS

#endif  // JS_SRC_VM_ARRAYBUFFERAPI_H_
