// The Number standard class: the Number function and constructor, Number.prototype's natives,
// and the natives behind parseInt and parseFloat. The class spec makes the constructor, the
// prototype and the constant tables, and binds the global parseInt, parseFloat, isNaN and isFinite.
#ifndef JS_SRC_BUILTIN_NUMBER_H_
#define JS_SRC_BUILTIN_NUMBER_H_

#include <stdint.h>

#include "js/src/vm/Value.h"

class JSObject;
class JSString;
struct JSContext;

namespace js {

// A Number object holding +0 with the given prototype: Number.prototype; null after reporting.
JSObject* NumberCreatePrototype(JSContext* aCx, JSObject* aObjectPrototype);

// The digits range test of toFixed, toExponential and toPrecision: aMinimum <= aDigits <= 100
// writes the count, anything else reports "precision {0} out of range".
[[nodiscard]] bool CheckDigitsArgument(JSContext* aCx, int aMinimum, double aDigits, int32_t* aOut);
// toPrecision's back end: aValue with aPrecision (1..100) significant digits.
JSString* FormatPrecision(JSContext* aCx, double aValue, int32_t aPrecision);

[[nodiscard]] bool NumberConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool NumberValueOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool NumberToSource(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool NumberToStringNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool NumberToFixed(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool NumberToExponential(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool NumberToPrecision(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool NumberToLocaleString(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool NumberParseInt(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool NumberParseFloat(JSContext* aCx, unsigned aArgc, JS::Value* aVp);


struct StandardClassSpec;
// The class description the realm's standard-class set-up makes Number from.
extern const StandardClassSpec kNumberClassSpec;

}  // namespace js

#endif  // JS_SRC_BUILTIN_NUMBER_H_
