#include "js/src/vm/CompileAndEvaluate.h"

#include "js/src/frontend/StencilInstantiation.h"
#include "js/src/vm/EnvironmentObject.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Interpreter.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/Script.h"

namespace JS {

namespace {

// Drops the compiled data's reference when the evaluation ends.
class CompiledDataRef {
 public:
  explicit CompiledDataRef(js::frontend::CompiledScriptData* aData) : mData(aData) {}
  ~CompiledDataRef() {
    if (mData) mData->Release();
  }
  CompiledDataRef(const CompiledDataRef&) = delete;
  CompiledDataRef& operator=(const CompiledDataRef&) = delete;
  js::frontend::CompiledScriptData* get() const { return mData; }

 private:
  js::frontend::CompiledScriptData* mData;
};

}  // namespace

bool EvaluateUtf8(JSContext* aCx, const CompileOptions& aOptions, const char* aUtf8, size_t aLength,
                  Value* aResult) {
  js::NativeObject* global = js::CurrentGlobal(aCx);
  HLV_RELEASE_ASSERT(global);
  // Global code runs in the global lexical environment, which the global encloses.
  js::NativeObject* globalLexical = js::GlobalLexicalEnvironment(aCx);
  if (!globalLexical) return false;
  CompiledDataRef data(js::frontend::CompileGlobalToCompiledData(
      aCx, aOptions, reinterpret_cast<const unsigned char*>(aUtf8), aLength));
  if (!data.get()) return false;
  js::frontend::StencilAtomCache atoms;
  js::frontend::CompilationGCOutput output;
  if (!js::frontend::InstantiateStencil(aCx, *data.get()->InitialStencil(), &atoms, &output)) {
    return false;
  }
  js::RunRequest request;
  request.kind = js::RunRequest::Kind::Execute;
  request.script = static_cast<js::JSScript*>(static_cast<js::BaseScript*>(output.script));
  request.environmentChain = globalLexical;
  *aResult = UndefinedValue();
  request.result = aResult;
  return js::Interpret(aCx, request);
}

}  // namespace JS
