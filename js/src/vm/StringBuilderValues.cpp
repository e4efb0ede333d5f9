// Appending the string form of any script value to a builder.
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringConcat.h"

namespace js {

// Objects are reduced first because their primitive can be of any kind tested below. The work is
// done on a copy, so the caller's value stays as it was.
bool StringBuilder::AppendValue(JSContext* aCx, const JS::Value& aValue) {
  JS::Value v = aValue;
  if (v.IsObject() && !ConvertObjectToPrimitive(aCx, PrimitiveHint::String, &v)) return false;
  if (v.IsString()) {
    // The string may be a rope, whose characters are spread over its children, so it is made
    // linear before the append.
    JSString* linear = FlattenString(aCx, v.ToString());
    return linear && AppendLinearString(linear);
  }
  if (v.IsNumber()) {
    char text[kNumberCStringSize];
    NumberToCString(text, v.ToNumber());
    return AppendASCII(text);
  }
  if (v.IsBoolean()) return AppendBoolean(v.ToBoolean());
  if (v.IsNull()) return AppendLinearString(aCx->runtime()->commonNames[cn::null]);
  if (v.IsUndefined()) return AppendLinearString(aCx->runtime()->commonNames[cn::undefined]);
  if (v.IsBigInt()) {
    RootedBigInt x(aCx, JS::ValueToBigInt(v));
    JSString* text = JS::BigInt::ToString(aCx, x, 10);
    return text && AppendLinearString(text);
  }
  // What reaches this point, such as a symbol, has no implicit string form in JavaScript and ends
  // in an error.
  return ReportErrorNumberASCII(aCx, JSMSG_SYMBOL_TO_STRING);
}

}  // namespace js
