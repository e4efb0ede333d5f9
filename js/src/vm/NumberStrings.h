// Numbers as strings and atoms: the static strings for small integers and one- and two-digit
// texts, the realm's one-entry cache of the last formatted number, and the index value recorded
// on decimal texts of 0 to 65535. The character work is NumberText.h's.
#ifndef JS_SRC_VM_NUMBERSTRINGS_H_
#define JS_SRC_VM_NUMBERSTRINGS_H_

#include <stdint.h>

#include "js/src/vm/StringCells.h"
#include "js/src/vm/Value.h"

struct JSContext;

namespace js {

// Null after reporting.
JSString* MakeInt32String(JSContext* aCx, int32_t aValue);
JSString* MakeNumberString(JSContext* aCx, double aValue);
// Radix 2 to 36.
JSString* MakeInt32StringInRadix(JSContext* aCx, int32_t aValue, int aRadix);
JSString* MakeNumberStringInRadix(JSContext* aCx, double aValue, int aRadix);
JSAtom* MakeInt32Atom(JSContext* aCx, int32_t aValue);
JSAtom* MakeNumberAtom(JSContext* aCx, double aValue);
// Decimal digits without the cache or an index value.
JSString* MakeIndexString(JSContext* aCx, uint32_t aIndex);

// The body of parseInt over a string (radix 0: decimal with "0x" allowed); false after
// reporting out of memory.
[[nodiscard]] bool ParseIntFromString(JSContext* aCx, JSString* aString, int32_t aRadix,
                                      JS::Value* aOut);

// ToInt32, ToUint16 and ToInt64 of any value (ToNumber first).
[[nodiscard]] bool ConvertValueToInt32(JSContext* aCx, const JS::Value& aValue, int32_t* aOut);
[[nodiscard]] bool ConvertValueToUint16(JSContext* aCx, const JS::Value& aValue, uint16_t* aOut);
[[nodiscard]] bool ConvertValueToInt64(JSContext* aCx, const JS::Value& aValue, int64_t* aOut);
// ToIndex: the caller's error number for values below 0 or from 2^53.
[[nodiscard]] bool ConvertValueToIndex(JSContext* aCx, const JS::Value& aValue,
                                       unsigned aErrorNumber, uint64_t* aOut);
// The slicing built-ins' clamp of a relative index into [0, length].
[[nodiscard]] bool ConvertValueToRelativeIndex(JSContext* aCx, const JS::Value& aValue,
                                               uint64_t aLength, uint64_t* aOut);

}  // namespace js

#endif  // JS_SRC_VM_NUMBERSTRINGS_H_
