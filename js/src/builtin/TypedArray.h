// The %TypedArray%.prototype methods that read and rearrange elements (at, fill, copyWithin, the
// searches, join, reverse, slice, sort, toReversed, toSorted, with and the callback methods) and
// the statics from and of. Every body re-reads the length after user code (argument
// conversions, species constructors, callbacks) and touches only elements still in bounds.
#ifndef JS_SRC_BUILTIN_TYPEDARRAY_H_
#define JS_SRC_BUILTIN_TYPEDARRAY_H_

#include "js/src/public/PropertyAPI.h"

namespace js {

// The method table of %TypedArray%.prototype and the statics of %TypedArray%, null-terminated.
extern const JS::FunctionSpec kTypedArrayMethodSpecs[];
extern const JS::FunctionSpec kTypedArrayStaticSpecs[];

}  // namespace js

#endif  // JS_SRC_BUILTIN_TYPEDARRAY_H_
