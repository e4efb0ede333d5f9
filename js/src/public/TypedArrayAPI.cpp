/*
 * Creates typed arrays for the embedding, answers questions about views and buffers, and hands out
 * pointers to their data. Creation over a buffer checks alignment and then splits on whether the
 * buffer is local or behind a wrapper; the templates pass their element type as a value to shared
 * helpers. The queries for wrapped arrays mostly share one unwrap step, where null means refused
 * and a wrong kind of object crashes. Data pointers are raw, so they hold only while the storage
 * neither moves nor goes away.
 */
#include "js/src/public/TypedArrayAPI.h"

#include <stdio.h>

#include "js/src/builtin/DataViewObject.h"
#include "js/src/gc/Roots.h"
#include "js/src/proxy/Wrapper.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/vm/ArrayBufferAPI.h"
#include "js/src/vm/ArrayBufferObject.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/SharedArrayObject.h"
#include "js/src/vm/TypedArrayObject.h"
#include "platform/hlvglue/Assertions.h"

namespace JS {

namespace {

using js::AsTypedArray;
using js::IsTypedArray;
using js::TypedArrayObject;
namespace Scalar = js::Scalar;

// The pointer of an empty span: the element alignment, never read.
template <typename Element>
Element* AlignmentPointer() {
  // For a double this is typically address 8: not null and properly aligned, so it can be told
  // from the null of a refused unwrap, but it may never be dereferenced.
  return reinterpret_cast<Element*>(uintptr_t(alignof(Element)));
}

// Absent elements become the alignment pointer, and callers compare against that same value to
// learn that the length must be 0.
template <typename Element>
Element* DataOf(TypedArrayObject* aArray) {
  uint8_t* data = aArray->elements();
  return data ? reinterpret_cast<Element*>(data) : AlignmentPointer<Element>();
}

// The typed array aObject is or wraps; null when the unwrap is refused. A successful unwrap to
// anything else breaks the callers' precondition.
TypedArrayObject* UnwrapTypedArrayOrCrash(JSObject* aObject) {
  if (IsTypedArray(aObject)) return AsTypedArray(aObject);
  JSObject* unwrapped = js::CheckedUnwrapStatic(aObject);
  if (!unwrapped) return nullptr;
  if (!IsTypedArray(unwrapped)) HLV_CRASH("Invalid object. Dead wrapper?");
  return AsTypedArray(unwrapped);
}

bool IsBuffer(JSObject* aObject) {
  return js::IsArrayBuffer(aObject) || js::IsSharedArrayBuffer(aObject);
}

// A view of a buffer of another compartment: made in the buffer's realm with the caller's
// prototype of T, handed back as the caller's wrapper of it.
JSObject* NewViewOverWrappedBuffer(JSContext* aCx, Scalar::Type aType, JSObject* aWrapper,
                                   uint64_t aByteOffset, std::optional<uint64_t> aLength) {
  // A refused unwrap is reported as denied access, while an object that unwraps to something other
  // than a buffer is reported as a bad argument.
  JSObject* unwrapped = js::CheckedUnwrapStatic(aWrapper);
  if (!unwrapped) {
    js::ReportErrorNumberASCII(aCx, JSMSG_OBJECT_ACCESS_DENIED);
    return nullptr;
  }
  if (!IsBuffer(unwrapped)) {
    js::ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_BAD_ARGS);
    return nullptr;
  }
  // The steps below can run a collection, so the buffer, prototype and view are kept in roots and
  // read back from them instead of from the raw pointers.
  js::Rooted<Value> buffer(aCx->runtime(), js::RootKind::Value, ObjectValue(unwrapped));
  // Looked up before the buffer's realm is entered, so it is the caller's prototype. The addition
  // needs the prototype keys to follow the order of Scalar::Type.
  JSObject* protoObject =
      js::GetGlobalObjectHooks().standardPrototype(aCx, js::kProtoKeyInt8Array + aType);
  if (!protoObject) return nullptr;
  js::Rooted<Value> proto(aCx->runtime(), js::RootKind::Value, ObjectValue(protoObject));
  js::Rooted<Value> view(aCx->runtime(), js::RootKind::Value, NullValue());
  {
    AutoObjectRealm realm(aCx, buffer.get().ToObjectOrNull());
    JSObject* wrappedProto = proto.get().ToObjectOrNull();
    // Objects may not point directly into another compartment, so the new view gets a wrapper of
    // the caller's prototype.
    if (!WrapObjectIntoCurrentCompartment(aCx, &wrappedProto)) return nullptr;
    TypedArrayObject* made = js::NewTypedArrayOverBufferChecked(
        aCx, aType, buffer.get().ToObjectOrNull(), aByteOffset, aLength, wrappedProto);
    if (!made) return nullptr;
    // The root carries the view out of this block, past the point where the caller's realm is
    // restored.
    view.get() = ObjectValue(made);
  }
  JSObject* result = view.get().ToObjectOrNull();
  // The caller's realm is current again, so this gives the caller its own wrapper and not a bare
  // pointer into the buffer's compartment.
  if (!WrapObjectIntoCurrentCompartment(aCx, &result)) return nullptr;
  return result;
}

JSObject* NewViewOverBuffer(JSContext* aCx, Scalar::Type aType, JSObject* aBuffer,
                            uint64_t aByteOffset, int64_t aLength) {
  size_t size = js::ScalarByteSize(aType);
  // The offset must be a multiple of the element size: for Int32, offset 6 leaves 2 and is
  // refused, while 8 passes. One-byte types accept any offset. Checking here covers both the local
  // and the wrapped path.
  if (size > 1 && aByteOffset % size) {
    // A 64-bit size prints as at most 20 digits, so 24 characters leave room for the terminator.
    char sizeText[24];
    snprintf(sizeText, sizeof sizeText, "%zu", size);
    js::ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_CONSTRUCT_OFFSET_BOUNDS,
                               Scalar::TypeName(aType), sizeText);
    return nullptr;
  }
  std::optional<uint64_t> length;
  // A negative length becomes an absent one, which differs from 0: absent leaves the length to the
  // constructor, 0 asks for an empty view.
  if (aLength >= 0) length = uint64_t(aLength);
  if (IsBuffer(aBuffer)) {
    return js::NewTypedArrayOverBufferChecked(aCx, aType, aBuffer, aByteOffset, length, nullptr);
  }
  return NewViewOverWrappedBuffer(aCx, aType, aBuffer, aByteOffset, length);
}

// new T(aSource) with the realm's constructor of T, so every source kind takes the script path.
JSObject* NewFromObject(JSContext* aCx, Scalar::Type aType, JSObject* aSource) {
  js::Rooted<Value> source(aCx->runtime(), js::RootKind::Value, ObjectValue(aSource));
  JSObject* ctor =
      js::GetGlobalObjectHooks().standardConstructor(aCx, js::kProtoKeyInt8Array + aType);
  if (!ctor) return nullptr;
  js::Rooted<Value> ctorRoot(aCx->runtime(), js::RootKind::Value, ObjectValue(ctor));
  js::Rooted<Value> result(aCx->runtime(), js::RootKind::Value, UndefinedValue());
  // Filled from the root after the constructor lookup, so it holds the current address even if a
  // collection moved the source.
  Value args[1] = {source.get()};
  if (!js::GetGlobalObjectHooks().construct(aCx, ctor, args, 1, ctor, &result.get())) {
    return nullptr;
  }
  return result.get().ToObjectOrNull();
}

}  // namespace

// ---- TypedArrayRef ----

template <ScalarType T>
TypedArrayRef<T> TypedArrayRef<T>::fromObject(JSObject* aObject) {
  // Wrappers are not looked through and the type must match exactly, so a Uint8Clamped array gives
  // an empty reference when asked for as Uint8.
  if (!IsTypedArray(aObject) || AsTypedArray(aObject)->type() != T) return TypedArrayRef();
  return TypedArrayRef(aObject);
}

template <ScalarType T>
std::span<typename TypedArrayRef<T>::Element> TypedArrayRef<T>::getDataSpan(
    bool* aIsShared, const NoCollectionScope&) const {
  // An empty reference gives an empty span and leaves *aIsShared as it was, so the caller should
  // set it beforehand.
  if (!mObject) return {AlignmentPointer<Element>(), size_t(0)};
  TypedArrayObject* array = AsTypedArray(mObject);
  *aIsShared = array->isSharedMemory();
  uint64_t length = array->lengthOrZero();
  Element* data = DataOf<Element>(array);
  // Keeps pointer and length in agreement: a span over the placeholder must never claim elements.
  if (data == AlignmentPointer<Element>()) length = 0;
  return {data, size_t(length)};
}

// ---- ArrayBufferOrView ----

ArrayBufferOrView ArrayBufferOrView::fromObject(JSObject* aObject) {
  // The object is taken as it stands, without unwrapping. The queries below rely on this test:
  // once both buffer kinds are ruled out, they cast mObject to a view. They also need a reference
  // that is not empty.
  if (IsBuffer(aObject) || js::IsArrayBufferView(aObject)) return ArrayBufferOrView(aObject);
  return ArrayBufferOrView();
}

bool ArrayBufferOrView::isDetached() const {
  if (js::IsArrayBuffer(mObject)) {
    return static_cast<js::ArrayBufferObject*>(mObject->asNative())->isDetached();
  }
  // Shared memory cannot be detached, which is also why a view over it skips the buffer lookup
  // below.
  if (js::IsSharedArrayBuffer(mObject)) return false;
  auto* view = static_cast<js::ArrayBufferViewObject*>(mObject->asNative());
  js::ArrayBufferObject* buffer = view->isSharedMemory() ? nullptr : view->arrayBuffer();
  // A view that has no buffer object counts as not detached.
  return buffer && buffer->isDetached();
}

bool ArrayBufferOrView::isResizable() const {
  if (js::IsArrayBuffer(mObject)) {
    return static_cast<js::ArrayBufferObject*>(mObject->asNative())->isResizable();
  }
  // A growable shared buffer is reported as resizable, because its length can change too, even
  // though it never shrinks.
  if (js::IsSharedArrayBuffer(mObject)) return js::AsSharedArrayBuffer(mObject)->isGrowable();
  return static_cast<js::ArrayBufferViewObject*>(mObject->asNative())->bufferIsResizable();
}

bool ArrayBufferOrView::isImmutable() const {
  if (js::IsArrayBuffer(mObject)) {
    return static_cast<js::ArrayBufferObject*>(mObject->asNative())->isImmutable();
  }
  if (js::IsSharedArrayBuffer(mObject)) return false;
  return static_cast<js::ArrayBufferViewObject*>(mObject->asNative())->bufferIsImmutable();
}

// ---- Creation ----

template <ScalarType T>
JSObject* NewTypedArrayOfLength(JSContext* aCx, uint64_t aLength) {
  return js::NewTypedArrayWithLength(aCx, T, aLength, nullptr);
}

template <ScalarType T>
JSObject* NewTypedArrayViewOverBuffer(JSContext* aCx, JSObject* aBuffer, uint64_t aByteOffset,
                                      int64_t aLength) {
  return NewViewOverBuffer(aCx, T, aBuffer, aByteOffset, aLength);
}

template <ScalarType T>
JSObject* NewTypedArrayFromObject(JSContext* aCx, JSObject* aSource) {
  return NewFromObject(aCx, T, aSource);
}

// ---- Data through wrappers ----

template <ScalarType T>
typename TypedArrayElement<T>::Type* UnwrapTypedArrayData(JSObject* aObject, uint64_t* aLength,
                                                          bool* aIsShared) {
  using Element = typename TypedArrayElement<T>::Type;
  TypedArrayObject* array = UnwrapTypedArrayOrCrash(aObject);
  // The three outcomes differ: a refused unwrap gives null with both outputs unwritten, a wrong
  // element type gives the placeholder with length 0 and *aIsShared unwritten, and a match sets
  // everything.
  if (!array) return nullptr;
  if (array->type() != T) {
    *aLength = 0;
    return AlignmentPointer<Element>();
  }
  *aIsShared = array->isSharedMemory();
  Element* data = DataOf<Element>(array);
  *aLength = data == AlignmentPointer<Element>() ? 0 : array->lengthOrZero();
  return data;
}

template <ScalarType T>
typename TypedArrayElement<T>::Type* UnwrapTypedArrayDataPointer(JSObject* aObject,
                                                                 bool* aIsShared) {
  // Needed only to satisfy the call. It stays unset after a refused unwrap, so it must not be read
  // here.
  uint64_t length;
  return UnwrapTypedArrayData<T>(aObject, &length, aIsShared);
}

// ---- Queries ----

bool UnwrappedIsTypedArray(JSObject* aObject) {
  // Unlike the length and offset queries, this one accepts any object and answers false instead of
  // crashing, so it can be asked first.
  if (IsTypedArray(aObject)) return true;
  JSObject* unwrapped = js::CheckedUnwrapStatic(aObject);
  return unwrapped && IsTypedArray(unwrapped);
}

uint64_t UnwrappedTypedArrayLength(JSObject* aObject) {
  TypedArrayObject* array = UnwrapTypedArrayOrCrash(aObject);
  // Counts elements, whereas the byte length query counts bytes: three Int32 elements give 3 here
  // and 12 there. A refused unwrap also gives 0, so 0 does not prove that the array is empty.
  return array ? array->lengthOrZero() : 0;
}

uint64_t UnwrappedTypedArrayByteOffset(JSObject* aObject) {
  TypedArrayObject* array = UnwrapTypedArrayOrCrash(aObject);
  // An array that has no valid offset at present answers 0, the same as one that starts at the
  // beginning of its buffer.
  return array ? array->byteOffset().value_or(0) : 0;
}

uint64_t UnwrappedTypedArrayByteLength(JSObject* aObject) {
  TypedArrayObject* array = UnwrapTypedArrayOrCrash(aObject);
  return array ? array->byteLength().value_or(0) : 0;
}

bool UnwrappedTypedArrayIsShared(JSObject* aObject) {
  TypedArrayObject* array = UnwrapTypedArrayOrCrash(aObject);
  return array && array->isSharedMemory();
}

ScalarType GetArrayBufferViewScalarType(JSObject* aObject) {
  JSObject* view = aObject;
  if (!js::IsArrayBufferView(view)) {
    view = js::CheckedUnwrapStatic(aObject);
    // MaxTypedArrayViewType serves both for a refused unwrap and for a DataView, so callers cannot
    // tell the two apart by the result.
    if (!view) return Scalar::MaxTypedArrayViewType;
    if (!js::IsArrayBufferView(view)) HLV_CRASH("Invalid object. Dead wrapper?");
  }
  if (IsTypedArray(view)) return AsTypedArray(view)->type();
  if (js::IsDataView(view)) return Scalar::MaxTypedArrayViewType;
  HLV_CRASH("invalid ArrayBufferView type");
}

JSObject* AsTypedArrayObject(JSObject* aObject) {
  // No unwrapping takes place, so a wrapper around a typed array gives null.
  return IsTypedArray(aObject) ? aObject : nullptr;
}

// Finds the bytes behind a view, an array buffer or a shared one, without looking through
// wrappers. False covers an object of another kind, one the flags exclude and a failed preparation
// step alike; in each case the outputs stay unwritten. aIsShared may be null.
bool GetBufferSourceBytes(JSContext* aCx, JSObject* aObject, bool aAllowShared,
                          bool aAllowResizable, uint8_t** aData, size_t* aByteLength,
                          bool* aIsShared) {
  if (js::IsArrayBufferView(aObject)) {
    auto* view = static_cast<js::ArrayBufferViewObject*>(aObject->asNative());
    bool shared = view->isSharedMemory();
    if (shared && !aAllowShared) return false;
    if (!aAllowResizable && view->bufferIsResizable()) return false;
    js::Rooted<Value> root(aCx->runtime(), js::RootKind::Value, ObjectValue(aObject));
    // Small contents can live inside the object and would move with it, so they are given a stable
    // place before a pointer is handed out. Shared memory does not need this.
    if (!shared && !EnsureStableArrayBufferData(aCx, aObject)) return false;
    // The preparation may have run a collection that moved the view, so it is fetched again from
    // the root.
    view = static_cast<js::ArrayBufferViewObject*>(root.get().ToObjectOrNull()->asNative());
    // A DataView's length counts bytes; a typed array's counts elements.
    uint64_t length = view->lengthIfInBounds().value_or(0);
    // Five Float64 elements become 5 * 8 = 40 bytes, while a DataView of 40 bytes is left at 40.
    if (IsTypedArray(view)) length *= AsTypedArray(view)->bytesPerElement();
    uint8_t* data = IsTypedArray(view) ? AsTypedArray(view)->elements() : nullptr;
    // A DataView is asked for its pointer only while it is attached and in bounds. Otherwise data
    // stays null, and the byte length stored below becomes 0 with it.
    if (!IsTypedArray(view) && !view->isDetachedOrOutOfBounds()) data = view->dataPointerEither();
    *aData = data;
    *aByteLength = data ? size_t(length) : 0;
    if (aIsShared) *aIsShared = shared;
    return true;
  }
  if (js::IsArrayBuffer(aObject)) {
    auto* buffer = static_cast<js::ArrayBufferObject*>(aObject->asNative());
    if (!aAllowResizable && buffer->isResizable()) return false;
    js::Rooted<Value> root(aCx->runtime(), js::RootKind::Value, ObjectValue(aObject));
    // The same precaution as for views: inline contents are moved out first, and the buffer is
    // then read again through its root.
    if (!js::ArrayBufferObject::EnsureNotInline(aCx, buffer)) return false;
    buffer = static_cast<js::ArrayBufferObject*>(root.get().ToObjectOrNull()->asNative());
    *aData = buffer->dataPointer();
    *aByteLength = size_t(buffer->byteLength());
    if (aIsShared) *aIsShared = false;
    return true;
  }
  if (js::IsSharedArrayBuffer(aObject)) {
    js::SharedArrayBufferObject* buffer = js::AsSharedArrayBuffer(aObject);
    if (!aAllowShared) return false;
    if (!aAllowResizable && buffer->isGrowable()) return false;
    *aData = buffer->dataPointerShared();
    *aByteLength = size_t(buffer->byteLength());
    if (aIsShared) *aIsShared = true;
    return true;
  }
  return false;
}

// Every operation exists for every element type.
#define JS_TYPED_ARRAY_API_INSTANCES(T)                                                        \
  template class TypedArrayRef<T>;                                                             \
  template JSObject* NewTypedArrayOfLength<T>(JSContext*, uint64_t);                           \
  template JSObject* NewTypedArrayViewOverBuffer<T>(JSContext*, JSObject*, uint64_t, int64_t); \
  template JSObject* NewTypedArrayFromObject<T>(JSContext*, JSObject*);                        \
  template TypedArrayElement<T>::Type* UnwrapTypedArrayData<T>(JSObject*, uint64_t*, bool*);   \
  template TypedArrayElement<T>::Type* UnwrapTypedArrayDataPointer<T>(JSObject*, bool*);

// The template bodies are visible only in this file, so each element type has to be instantiated
// here; a type added elsewhere without a line in this list would fail to link.
JS_TYPED_ARRAY_API_INSTANCES(js::Scalar::Int8)
JS_TYPED_ARRAY_API_INSTANCES(js::Scalar::Uint8)
JS_TYPED_ARRAY_API_INSTANCES(js::Scalar::Int16)
JS_TYPED_ARRAY_API_INSTANCES(js::Scalar::Uint16)
JS_TYPED_ARRAY_API_INSTANCES(js::Scalar::Int32)
JS_TYPED_ARRAY_API_INSTANCES(js::Scalar::Uint32)
JS_TYPED_ARRAY_API_INSTANCES(js::Scalar::Float32)
JS_TYPED_ARRAY_API_INSTANCES(js::Scalar::Float64)
JS_TYPED_ARRAY_API_INSTANCES(js::Scalar::Uint8Clamped)
JS_TYPED_ARRAY_API_INSTANCES(js::Scalar::BigInt64)
JS_TYPED_ARRAY_API_INSTANCES(js::Scalar::BigUint64)
JS_TYPED_ARRAY_API_INSTANCES(js::Scalar::Float16)

#undef JS_TYPED_ARRAY_API_INSTANCES

}  // namespace JS
