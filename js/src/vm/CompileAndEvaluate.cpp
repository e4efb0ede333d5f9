/*
 * Turns source text into global scripts and runs them. The text-based compile functions meet in
 * CompileUnits, which limits the length and hands the compiled data to InstantiateCompiledScript;
 * files and paths are first read into memory and then go the UTF-8 way. Execution ends in
 * ExecuteScriptInEnvironment, which checks that script and environment fit together and starts the
 * interpreter. Failures travel as null or false, with the error left on the context. The evaluate
 * functions compile first and touch *aResult only once a script exists.
 */
#include "js/src/vm/CompileAndEvaluate.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "js/src/frontend/CompilationContext.h"
#include "js/src/frontend/Parser.h"
#include "js/src/frontend/ParseNode.h"
#include "js/src/frontend/ParserAtoms.h"
#include "js/src/frontend/StencilInstantiation.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Script.h"
#include "js/src/vm/TenuredObjectsScope.h"
#include "platform/hlvglue/Assertions.h"

namespace {

// Drops the compiled data's reference when the compilation ends.
class CompiledDataRef {
 public:
  explicit CompiledDataRef(js::frontend::CompiledScriptData* aData) : mData(aData) {}
  ~CompiledDataRef() {
    if (mData) mData->Release();
  }
  // A copy would release the same reference twice.
  CompiledDataRef(const CompiledDataRef&) = delete;
  CompiledDataRef& operator=(const CompiledDataRef&) = delete;
  js::frontend::CompiledScriptData* get() const { return mData; }

 private:
  js::frontend::CompiledScriptData* mData;
};

template <typename Unit>
js::JSScript* CompileUnits(JSContext* aCx, const JS::CompileOptions& aOptions, const Unit* aUnits,
                           size_t aLength) {
  // The limit counts units, not bytes: 4294967295 units pass and 4294967296 are refused, whether
  // the unit is a UTF-8 byte or a UTF-16 code unit. Widening to 64 bits keeps the comparison
  // meaningful where size_t has 32 bits.
  if (uint64_t(aLength) >= (uint64_t(1) << 32)) {
    (void)js::ReportErrorNumberASCII(aCx, JSMSG_SOURCE_TOO_LONG);  // false: the error
    return nullptr;
  }
  return js::InstantiateCompiledScript(
      aCx, js::frontend::CompileGlobalToCompiledData(aCx, aOptions, aUnits, aLength));
}

bool ReportFormatted(JSContext* aCx, const char* aFormat, ...) {
  va_list args;
  va_start(args, aFormat);
  bool result = js::ReportErrorFormattedVA(aCx, js::IsWarning::No, aFormat,
                                           js::ErrorArgumentsEncoding::Ascii, args);
  va_end(args);
  return result;
}

}  // namespace

namespace js {

JSScript* InstantiateCompiledScript(JSContext* aCx, frontend::CompiledScriptData* aData,
                                    gc::Cell* aEnclosingScope) {
  // Taken before the null test and before anything can fail, so that every return below drops the
  // reference exactly once.
  CompiledDataRef data(aData);
  if (!data.get()) return nullptr;
  frontend::StencilAtomCache atoms;
  frontend::CompilationGCOutput output;
  output.lazyEnclosingScope = aEnclosingScope;
  AutoTenureObjects tenure;
  if (!frontend::InstantiateCompiledData(aCx, data.get(), &atoms, &output)) {
    return nullptr;
  }
  // Both casts are unchecked, so this relies on a successful instantiation having filled
  // output.script with a full script.
  return static_cast<JSScript*>(static_cast<BaseScript*>(output.script));
}

bool ExecuteScriptInEnvironment(JSContext* aCx, NativeObject* aEnvironment, JSScript* aScript,
                                JS::Value* aResult) {
  // A script without a non-syntactic body scope may run only in a global lexical environment; a
  // NonSyntactic one is accepted with other environments too. A mismatch stops the process in
  // release builds as well.
  if (!IsGlobalLexicalEnvironment(aEnvironment) &&
      ScopeView(aScript->bodyScope()).kind() != ScopeKind::NonSyntactic) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(script->hasNonSyntacticScope())",
                                    __LINE__);
  }
  RunRequest request;
  request.kind = RunRequest::Kind::Execute;
  request.script = aScript;
  request.environmentChain = aEnvironment;
  *aResult = JS::UndefinedValue();
  // The interpreter writes through the caller's pointer, which already holds undefined, so a run
  // that ends early leaves a defined value behind.
  request.result = aResult;
  return Interpret(aCx, request);
}

}  // namespace js

namespace JS {

js::JSScript* CompileScript(JSContext* aCx, const CompileOptions& aOptions, const char16_t* aText,
                            size_t aLength) {
  return CompileUnits(aCx, aOptions, aText, aLength);
}

js::JSScript* CompileScriptUtf8(JSContext* aCx, const CompileOptions& aOptions, const char* aUtf8,
                                size_t aLength) {
  return CompileUnits(aCx, aOptions, reinterpret_cast<const unsigned char*>(aUtf8), aLength);
}

js::JSScript* CompileScriptFromFile(JSContext* aCx, const CompileOptions& aOptions, FILE* aFile) {
  js::EngineVector<char, 8> bytes;
  char buffer[4096];
  for (;;) {
    // A full buffer means there may be more; a short read means end of file or an error, which
    // ferror tells apart after the loop. A 5000-byte file arrives as 4096 and 904 bytes, while one
    // of exactly 8192 bytes needs a third read that returns 0.
    size_t n = fread(buffer, 1, sizeof buffer, aFile);
    if (n > 0 && !bytes.Append(buffer, n)) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    if (n < sizeof buffer) break;
  }
  if (ferror(aFile)) {
    // A directory opens but cannot be read.
    int error = errno ? errno : EISDIR;
    (void)ReportFormatted(aCx, "error reading file: %s", strerror(error));  // false: the error
    return nullptr;
  }
  return CompileScriptUtf8(aCx, aOptions, bytes.Length() ? bytes.begin() : "", bytes.Length());
}

js::JSScript* CompileScriptFromPath(JSContext* aCx, const CompileOptions& aOptions,
                                    const char* aPath) {
  bool standardInput = !aPath || strcmp(aPath, "-") == 0;
  FILE* file = standardInput ? stdin : fopen(aPath, "rb");
  if (!file) {
    (void)js::ReportErrorNumberUTF8(aCx, JSMSG_CANT_OPEN, aPath,
                                    "No such file or directory");  // false: the error
    return nullptr;
  }
  CompileOptions options = aOptions;
  if (!standardInput) options.fileName = aPath;
  options.lineno = 1;
  js::JSScript* script = CompileScriptFromFile(aCx, options, file);
  // Reached for a null script too, so a file opened here is closed on every path.
  if (!standardInput) fclose(file);
  return script;
}

bool IsCompilableUnit(JSContext* aCx, JSObject*, const char* aUtf8, size_t aLength) {
  // An exception that was already pending is discarded as well.
  aCx->ClearExceptionIfThrowing();
  js::CompilationContext fc;
  fc.BindToJSContext(aCx);
  js::frontend::ParserAtomTable atoms(&fc);
  js::frontend::NodeArena arena(&fc);
  js::frontend::ParserOptions options;
  js::frontend::Parser<unsigned char> parser(
      &fc, &atoms, &arena, options, reinterpret_cast<const unsigned char*>(aUtf8), aLength);
  // True does not mean valid: text that breaks before its end, where more input could not help,
  // also counts as complete. Only a failure at the end, as in "1 +", gives false.
  bool parsed = parser.ParseScript() != nullptr;
  // The parse's records stay on the compilation context, which is dropped unreported.
  return parsed || !parser.tokens().reachedEnd();
}

bool ExecuteScript(JSContext* aCx, js::JSScript* aScript, Value* aResult) {
  js::NativeObject* lexical = js::GlobalLexicalEnvironment(aCx);
  return lexical && js::ExecuteScriptInEnvironment(aCx, lexical, aScript, aResult);
}

bool ExecuteScriptNoResult(JSContext* aCx, js::JSScript* aScript) {
  Value ignored;
  return ExecuteScript(aCx, aScript, &ignored);
}

bool ExecuteScriptInChain(JSContext* aCx, const js::EnvironmentObjectList& aEnvChain,
                          js::JSScript* aScript, Value* aResult) {
  JSObject* env = js::BuildNonSyntacticChain(aCx, aEnvChain);
  return env && js::ExecuteScriptInEnvironment(aCx, env->asNative(), aScript, aResult);
}

bool EvaluateUtf8(JSContext* aCx, const CompileOptions& aOptions, const char* aUtf8, size_t aLength,
                  Value* aResult) {
  // Entering a realm first is the caller's duty; without a current global the process stops here.
  HLV_RELEASE_ASSERT(js::CurrentGlobal(aCx));
  js::JSScript* script = CompileScriptUtf8(aCx, aOptions, aUtf8, aLength);
  return script && ExecuteScript(aCx, script, aResult);
}

bool Evaluate(JSContext* aCx, const CompileOptions& aOptions, const char16_t* aText,
              size_t aLength, Value* aResult) {
  HLV_RELEASE_ASSERT(js::CurrentGlobal(aCx));
  js::JSScript* script = CompileScript(aCx, aOptions, aText, aLength);
  return script && ExecuteScript(aCx, script, aResult);
}

}  // namespace JS
