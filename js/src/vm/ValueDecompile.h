// Naming values in error messages: the source expression that pushed an operand of the
// innermost interpreted frame, read back from its bytecode, with the value's own text as the
// fallback; and the instruction-boundary check of bytecode offsets.
#ifndef JS_SRC_VM_VALUEDECOMPILE_H_
#define JS_SRC_VM_VALUEDECOMPILE_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Value.h"

struct JSContext;
class JSAtom;
class JSObject;
class JSString;

namespace js {

class JSScript;

// Stack positions an error site passes: do not look at the stack; look among the operands of
// the frame's current instruction for the value (deepest first). A negative position names
// the operand that many places below the top of the stack before the current instruction.
constexpr int kDecompileIgnoreStack = 0;
constexpr int kDecompileSearchStack = 1;

// The decompiler's text for an operand it cannot name; it is never shown in a message.
constexpr const char kIntermediateValueText[] = "(intermediate value)";

// The expression text of the operand aStackIndex of the innermost frame, when that frame is an
// interpreted frame of the context's realm, past its prologue, and its bytecode shows which
// instruction pushed the value. Empty when the stack gives no answer.
std::string DecompileOperandExpression(JSContext* aCx, int aStackIndex, const JS::Value& aValue);

// The text naming aValue: the operand's expression text (never the placeholder), else
// aFallback when not null, else "undefined" for undefined and the value's own text otherwise.
// False after reporting (out of memory, a throwing conversion).
[[nodiscard]] bool DecompileValueText(JSContext* aCx, int aStackIndex, const JS::Value& aValue,
                                      JSString* aFallback, std::string* aOut);

// The expression text of argument aIndex of the call the caller of the innermost script frame
// is making (that frame is the code asking). True with an empty text when the stack gives no
// answer; false after reporting.
[[nodiscard]] bool DecompileArgumentText(JSContext* aCx, uint32_t aIndex, std::string* aOut);
// The argument's expression text as a string, else "undefined" for undefined and the value's own
// text otherwise; null after reporting.
JSString* DecompileArgumentString(JSContext* aCx, uint32_t aIndex, const JS::Value& aValue);

// "can't convert undefined to object" without a stack position; otherwise "x is undefined" with
// the operand's expression text ("undefined has no properties" when the text is the value's
// own name). Nothing more is reported when no text can be made.
void ReportIsNullOrUndefined(JSContext* aCx, int aStackIndex, const JS::Value& aValue);
// A property read on null or undefined: "can't access property "p", x is undefined" when the
// operand has an expression text, "can't access property "p" of undefined" otherwise.
void ReportIsNullOrUndefinedForPropertyAccess(JSContext* aCx, const JS::Value& aValue,
                                              int aStackIndex, PropertyKey aKey);
// Reports aErrorNumber with the value's text (DecompileValueText) as {0} and aArg1, aArg2 as
// {1} and {2}; always false.
bool ReportErrorWithDecompiledValue(JSContext* aCx, unsigned aErrorNumber, int aStackIndex,
                                    const JS::Value& aValue, JSString* aFallback,
                                    const char* aArg1 = nullptr, const char* aArg2 = nullptr);

// "x is not defined" (a ReferenceError) with the name's or key's printable text; false.
bool ReportIsNotDefinedName(JSContext* aCx, JSAtom* aName);
bool ReportIsNotDefinedId(JSContext* aCx, PropertyKey aKey);
// A testing function's usage error: "<message>. Usage: <usage>" when the callee has a string
// "usage" property, the message alone otherwise; nothing more when reading it fails.
void ReportUsageError(JSContext* aCx, JSObject* aCallee, const char* aMessage);

// The expression text of what each instruction of the script pushes, by bytecode offset (the
// placeholder where the bytecode does not show it); false when the bytecode cannot be read.
[[nodiscard]] bool DecompileScriptInstructions(JSScript* aScript, std::vector<std::string>* aTexts);

// Whether aOffset starts an instruction of the script's bytecode (the end is not one).
bool IsInstructionBoundary(JSScript* aScript, size_t aOffset);

}  // namespace js

#endif  // JS_SRC_VM_VALUEDECOMPILE_H_
