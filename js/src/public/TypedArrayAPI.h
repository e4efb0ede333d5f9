// The embedding's typed-array interface: typed arrays made from a count, over a buffer (also one
// of another compartment, reached through its wrapper) or from any object; element data as
// spans; queries that look through wrappers; the element type of any view; the raw bytes of a
// buffer source; and predicates on a buffer-or-view reference held by binding code.
//
// Context thread only. Creation may run script (from an object) and reports errors; the queries
// neither allocate nor report. A data pointer stays valid only while nothing can collect: small
// buffers keep their bytes inside the object, which moves. Data of shared memory may change
// under the caller at any time (other threads write it): copy it with race-tolerant copies.
#ifndef JS_SRC_PUBLIC_TYPEDARRAYAPI_H_
#define JS_SRC_PUBLIC_TYPEDARRAYAPI_H_

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "js/src/vm/TypedArrayObject.h"

struct JSContext;
class JSObject;

namespace JS {

using ScalarType = js::Scalar::Type;

// The stored form of an element of each type (Float16 elements are their 16 bits).
template <ScalarType T>
struct TypedArrayElement;
template <>
struct TypedArrayElement<js::Scalar::Int8> {
  using Type = int8_t;
};
template <>
struct TypedArrayElement<js::Scalar::Uint8> {
  using Type = uint8_t;
};
template <>
struct TypedArrayElement<js::Scalar::Int16> {
  using Type = int16_t;
};
template <>
struct TypedArrayElement<js::Scalar::Uint16> {
  using Type = uint16_t;
};
template <>
struct TypedArrayElement<js::Scalar::Int32> {
  using Type = int32_t;
};
template <>
struct TypedArrayElement<js::Scalar::Uint32> {
  using Type = uint32_t;
};
template <>
struct TypedArrayElement<js::Scalar::Float32> {
  using Type = float;
};
template <>
struct TypedArrayElement<js::Scalar::Float64> {
  using Type = double;
};
template <>
struct TypedArrayElement<js::Scalar::Uint8Clamped> {
  using Type = uint8_t;
};
template <>
struct TypedArrayElement<js::Scalar::BigInt64> {
  using Type = int64_t;
};
template <>
struct TypedArrayElement<js::Scalar::BigUint64> {
  using Type = uint64_t;
};
template <>
struct TypedArrayElement<js::Scalar::Float16> {
  using Type = uint16_t;
};

// The caller's word that nothing collects while it holds what a data accessor handed out. It
// checks nothing: it makes the promise visible at the call site.
class NoCollectionScope {
 public:
  NoCollectionScope() = default;
  NoCollectionScope(const NoCollectionScope&) = delete;
  NoCollectionScope& operator=(const NoCollectionScope&) = delete;
};

// A typed array of element type T (any of its three class families) held by embedder code, or
// nothing. fromObject tests the class only: a wrapper gives an empty reference.
template <ScalarType T>
class TypedArrayRef {
 public:
  using Element = typename TypedArrayElement<T>::Type;

  TypedArrayRef() = default;
  static TypedArrayRef fromObject(JSObject* aObject);
  explicit operator bool() const { return mObject != nullptr; }
  JSObject* asObject() const { return mObject; }

  // The elements now: count 0 when detached or out of bounds. An empty reference gives count 0
  // with the element alignment as pointer and leaves *aIsShared as it was.
  std::span<Element> getDataSpan(bool* aIsShared, const NoCollectionScope& aNoCollection) const;

 private:
  explicit TypedArrayRef(JSObject* aObject) : mObject(aObject) {}
  JSObject* mObject = nullptr;
};

// An ArrayBuffer, SharedArrayBuffer, typed array or DataView held by binding code; never a
// wrapper.
class ArrayBufferOrView {
 public:
  ArrayBufferOrView() = default;
  // Null for anything that is no buffer or view.
  static ArrayBufferOrView fromObject(JSObject* aObject);
  explicit operator bool() const { return mObject != nullptr; }
  JSObject* asObject() const { return mObject; }

  // Shared memory never detaches; a view answers for its buffer.
  bool isDetached() const;
  // A resizable ArrayBuffer or a growable SharedArrayBuffer.
  bool isResizable() const;
  bool isImmutable() const;

 private:
  explicit ArrayBufferOrView(JSObject* aObject) : mObject(aObject) {}
  JSObject* mObject = nullptr;
};

// ---- Creation (per element type; null with an exception pending) ----

// Zero-filled; more than the type's largest count (2^34 bytes over the element size) is
// "invalid array length".
template <ScalarType T>
JSObject* NewTypedArrayOfLength(JSContext* aCx, uint64_t aLength);
// A view of aBuffer from aByteOffset; a negative aLength reaches to the end of the buffer (or
// tracks a resizable one). A misaligned offset is refused before the buffer is looked at. A
// buffer of another compartment gets its view made there; the result is then its wrapper.
template <ScalarType T>
JSObject* NewTypedArrayViewOverBuffer(JSContext* aCx, JSObject* aBuffer, uint64_t aByteOffset,
                                      int64_t aLength);
// new T(aSource) with the default prototype: typed arrays (also behind wrappers), iterables
// and array-likes. May run script.
template <ScalarType T>
JSObject* NewTypedArrayFromObject(JSContext* aCx, JSObject* aSource);

// ---- Data through wrappers ----

// The data of the typed array aObject is or wraps: a refused unwrap gives null and writes
// nothing; a typed array of another type gives count 0 and the element alignment.
template <ScalarType T>
typename TypedArrayElement<T>::Type* UnwrapTypedArrayData(JSObject* aObject, uint64_t* aLength,
                                                          bool* aIsShared);
template <ScalarType T>
typename TypedArrayElement<T>::Type* UnwrapTypedArrayDataPointer(JSObject* aObject,
                                                                 bool* aIsShared);

// ---- Queries through wrappers ----
// A refused unwrap gives the neutral answer (false, 0). Anything but a typed array or its
// wrapper stops the process, except in UnwrappedIsTypedArray.
bool UnwrappedIsTypedArray(JSObject* aObject);
uint64_t UnwrappedTypedArrayLength(JSObject* aObject);
uint64_t UnwrappedTypedArrayByteOffset(JSObject* aObject);
uint64_t UnwrappedTypedArrayByteLength(JSObject* aObject);
bool UnwrappedTypedArrayIsShared(JSObject* aObject);

// The element type of a view or its wrapper: MaxTypedArrayViewType for a DataView or a refused
// unwrap.
ScalarType GetArrayBufferViewScalarType(JSObject* aObject);
// The object itself when it is a typed array (no unwrapping), else null.
JSObject* AsTypedArrayObject(JSObject* aObject);

// The bytes of a buffer or view (no wrappers): false without an exception for shared or
// resizable memory that is not allowed and for other objects; false with one pending when
// moving small data out of the object fails. Unshared data is first moved out of the object,
// so the pointer survives collections until the buffer is detached or resized.
[[nodiscard]] bool GetBufferSourceBytes(JSContext* aCx, JSObject* aObject, bool aAllowShared,
                                        bool aAllowResizable, uint8_t** aData, size_t* aByteLength,
                                        bool* aIsShared = nullptr);

}  // namespace JS

#endif  // JS_SRC_PUBLIC_TYPEDARRAYAPI_H_
