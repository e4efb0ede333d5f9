/*
 * Turns source text into function objects. The text is wrapped as an expression, compiled as a
 * global script that is never run, and the function is picked out of that script's things by its
 * source extent. CompileFunctionText does this for text given whole, while
 * ConstructFunctionFromStrings first assembles the text from call arguments and serves the
 * generator and async constructors at the end. Both pass the function found to LambdaFromCanonical
 * with the global lexical environment, so the result sees global bindings and not the locals of
 * its caller.
 */
#include "js/src/vm/DynamicFunction.h"

#include "js/src/builtin/NativeCall.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/InterpreterFrames.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/ScriptData.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringConcat.h"

namespace js {

namespace {

using Text = EngineVector<char16_t, 80>;

// Reports nothing on failure; the caller reports out of memory once for its whole chain of
// appends.
bool AppendAscii(Text* aText, const char* aAscii) {
  for (; *aAscii; ++aAscii) {
    if (!aText->Append(char16_t(*aAscii))) return false;
  }
  return true;
}

// The UTF-16 text of a value converted to a string.
bool AppendValueText(JSContext* aCx, const JS::Value& aValue, Text* aText) {
  StringBuilder builder(aCx);
  if (!builder.AppendValue(aCx, aValue) || !builder.WidenToTwoByte()) return false;
  size_t length = 0;
  char16_t* chars = builder.TakeTwoByteChars(&length);
  if (!chars) return false;
  bool ok = aText->Append(chars, length);
  // The characters taken from the builder belong to this function, so they are freed whether or
  // not the append worked.
  js_free(chars);
  if (!ok) aCx->ReportOutOfMemory();
  return ok;
}

// Compiles "(" aText ").x" as a global script and finds the function whose text is the whole of
// aText: the text must be one function expression and nothing else. Null with a SyntaxError
// pending otherwise.
JSObject* CompileSoleFunction(JSContext* aCx, const JS::CompileOptions& aOptions, const Text& aText,
                              uint32_t aMessage) {
  Text wrapped;
  // The script is compiled, never run; the property read keeps the unused expression from being
  // dropped by the emitter.
  if (!wrapped.Reserve(aText.Length() + 4) || !wrapped.Append(u'(') ||
      !wrapped.Append(aText.begin(), aText.Length()) || !wrapped.Append(u')') ||
      !wrapped.Append(u'.') || !wrapped.Append(u'x')) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  JSScript* script = JS::CompileScript(aCx, aOptions, wrapped.begin(), wrapped.Length());
  if (!script) return nullptr;
  // A script may come without data, which the loop condition treats as having no things, ending in
  // the error below.
  PrivateScriptData* data = script->data();
  for (uint32_t i = 0; data && i < data->thingCount; ++i) {
    JS::GCCellPtr thing = data->thing(i);
    if (!thing || thing.kind() != JS::TraceKind::Object) continue;
    auto* object = reinterpret_cast<JSObject*>(thing.asCell());
    if (!IsFunctionObject(object)) continue;
    BaseScript* inner = FunctionScript(object);
    if (!inner) continue;
    const SourceExtent& extent = inner->extent();
    // Offsets count from the wrapped text, where aText starts at 1 after the parenthesis. For
    // "function f(){}", 14 units long, the extent must run from 1 to 15. A nested function starts
    // later, and a function followed by more text, as in "function f(){}, 1", ends too early, so
    // neither matches.
    if (extent.toStringStart == 1 && extent.toStringEnd == 1 + aText.Length()) return object;
  }
  (void)ReportErrorNumberASCII(aCx, aMessage);
  return nullptr;
}

}  // namespace

JSObject* CompileFunctionText(JSContext* aCx, const char16_t* aText, size_t aLength,
                              bool aSelfHosted) {
  Text text;
  if (!text.Append(aText, aLength)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  JS::CompileOptions options;
  options.fileName = "self-hosted";
  options.selfHosted = aSelfHosted;
  JSObject* canonical = CompileSoleFunction(aCx, options, text, JSMSG_CURLY_AFTER_BODY);
  if (!canonical) return nullptr;
  return LambdaFromCanonical(aCx, canonical, GlobalLexicalEnvironment(aCx), nullptr);
}

bool ConstructFunctionFromStrings(JSContext* aCx, unsigned aArgc, JS::Value* aVp, bool aIsGenerator,
                                  bool aIsAsync) {
  NativeCall call{aArgc, aVp};
  const char* prefix =
      aIsAsync ? (aIsGenerator ? "async function* anonymous(" : "async function anonymous(")
               : (aIsGenerator ? "function* anonymous(" : "function anonymous(");
  Text params;
  Text body;
  // The last argument is the body and those before it are parameters: "a", "b", "return a" give
  // the parameters "a,b" and the body "return a". With no arguments both stay empty. Converting a
  // value can run script, so the conversions keep argument order.
  uint32_t numParams = aArgc > 0 ? aArgc - 1 : 0;
  for (uint32_t i = 0; i < numParams; ++i) {
    if (!AppendValueText(aCx, call.arg(i), &params)) return false;
    if (i + 1 < numParams && !params.Append(u',')) {
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  if (aArgc > 0 && !AppendValueText(aCx, call.arg(aArgc - 1), &body)) return false;

  // The parameters and the body are each checked on their own first, so that neither can end
  // the other early (a ")" or an open comment in the parameters, a "}" in the body).
  // Errors in the text are reported against the calling script's file.
  JS::CompileOptions options;
  const char* callerFile = nullptr;
  uint32_t callerLine = 0;
  uint32_t callerColumn = 0;
  options.fileName = InnermostScriptLocation(aCx, &callerFile, &callerLine, &callerColumn)
                         ? callerFile
                         : "Function";
  options.lineno = 1;
  Text paramsOnly;
  Text bodyOnly;
  Text full;
  // The line break before ")" ends a "//" comment in the last parameter, which would otherwise
  // swallow the parenthesis; the one before "}" does the same for the body.
  bool ok = AppendAscii(&paramsOnly, prefix) &&
            paramsOnly.Append(params.begin(), params.Length()) &&
            AppendAscii(&paramsOnly, "\n) {\n\n}") && AppendAscii(&bodyOnly, prefix) &&
            AppendAscii(&bodyOnly, "\n) {\n") && bodyOnly.Append(body.begin(), body.Length()) &&
            AppendAscii(&bodyOnly, "\n}") && AppendAscii(&full, prefix) &&
            full.Append(params.begin(), params.Length()) && AppendAscii(&full, "\n) {\n") &&
            full.Append(body.begin(), body.Length()) && AppendAscii(&full, "\n}");
  if (!ok) {
    aCx->ReportOutOfMemory();
    return false;
  }
  if (!CompileSoleFunction(aCx, options, paramsOnly, JSMSG_PAREN_AFTER_FORMAL)) return false;
  if (!CompileSoleFunction(aCx, options, bodyOnly, JSMSG_CURLY_AFTER_BODY)) return false;
  JSObject* canonical = CompileSoleFunction(aCx, options, full, JSMSG_CURLY_AFTER_BODY);
  if (!canonical) return false;
  // Keeps the compiled function reachable during the prototype lookup, which can run script.
  Rooted<JS::Value> canonicalRoot(aCx->runtime(), RootKind::Value, JS::ObjectValue(canonical));

  JSObject* proto = nullptr;
  // proto stays null for a plain call and when new.target is the constructor itself. Only another
  // new.target, such as a subclass, has its prototype read, with the key chosen by the kind of
  // function.
  if (call.constructing() && call.newTarget() != call.callee()) {
    uint32_t key = aIsAsync
                       ? (aIsGenerator ? kProtoKeyAsyncGeneratorFunction : kProtoKeyAsyncFunction)
                       : (aIsGenerator ? kProtoKeyGeneratorFunction : kProtoKeyFunction);
    if (!GetPrototypeFromConstructor(aCx, call.newTarget(), key, &proto)) return false;
  }
  NativeObject* function =
      LambdaFromCanonical(aCx, canonical, GlobalLexicalEnvironment(aCx), proto);
  if (!function) return false;
  call.setResult(JS::ObjectValue(function));
  return true;
}

// The two flags are generator, then async; they are all that sets these three natives apart.
bool GeneratorFunctionConstructorNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ConstructFunctionFromStrings(aCx, aArgc, aVp, true, false);
}

bool AsyncFunctionConstructorNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ConstructFunctionFromStrings(aCx, aArgc, aVp, false, true);
}

bool AsyncGeneratorFunctionConstructorNative(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ConstructFunctionFromStrings(aCx, aArgc, aVp, true, true);
}

}  // namespace js
