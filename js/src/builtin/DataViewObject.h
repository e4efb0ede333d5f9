// DataView: byte-addressed reads and writes of every element type, in either byte order, over
// fixed-length, resizable, immutable and shared buffers. A DataView is an ArrayBuffer view (the
// common view slots) with one-byte elements; a view created without a length on a resizable or
// growable buffer follows the buffer's length.
#ifndef JS_SRC_BUILTIN_DATAVIEWOBJECT_H_
#define JS_SRC_BUILTIN_DATAVIEWOBJECT_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/ArrayBufferObject.h"

struct JSContext;

namespace js {

struct StandardClassSpec;

constexpr uint32_t kProtoKeyDataView = 45;

// The fixed-length, resizable (tracking) and immutable view classes, all named "DataView".
extern const JSClass FixedLengthDataViewObjectClass;
extern const JSClass ResizableDataViewObjectClass;
extern const JSClass ImmutableDataViewObjectClass;

inline bool IsDataViewClass(const JSClass* aClass) {
  return aClass == &FixedLengthDataViewObjectClass || aClass == &ResizableDataViewObjectClass ||
         aClass == &ImmutableDataViewObjectClass;
}
inline bool IsDataView(const JSObject* aObject) {
  return aObject && IsDataViewClass(aObject->getClass());
}

// Reads four bytes at a byte index the caller has bounds-checked (race-safe on shared memory),
// swapping them unless aLittleEndian.
uint32_t DataViewReadUint32(ArrayBufferViewObject* aView, uint64_t aByteIndex, bool aLittleEndian);

[[nodiscard]] bool DataViewConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

extern const StandardClassSpec kDataViewClassSpec;

}  // namespace js

namespace JS {

// new DataView(aBuffer, aByteOffset, aByteLength) with the current global's constructor; null
// with an exception pending.
JSObject* NewDataView(JSContext* aCx, JSObject* aBuffer, size_t aByteOffset, size_t aByteLength);
// The same without a length: to the end of the buffer, or tracking a resizable one.
JSObject* NewDataView(JSContext* aCx, JSObject* aBuffer, size_t aByteOffset);

}  // namespace JS

#endif  // JS_SRC_BUILTIN_DATAVIEWOBJECT_H_
