#include "ipc/testshell/KBRShellEnvironment.h"

#include <stdio.h>
#include <string.h>

#include <optional>
#include <span>
#include <string>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/ContextAPI.h"
#include "js/src/public/ErrorAPI.h"
#include "js/src/public/ExceptionAPI.h"
#include "js/src/public/GCAPI.h"
#include "js/src/public/ObjectAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/public/StringAPI.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineCells.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::ipc {

namespace {

constexpr char kEnvironmentProperty[] = "__KBRShellEnvironment";
constexpr char kStartupScript[] = "kbrshell.js";
constexpr size_t kStackQuota = 1024 * 1024;

// The script security manager's interface, asked of "@halvane/scriptsecuritymanager;1".
constexpr bqIID kScriptSecurityManagerIID = {
    0x51daad87, 0x3a0c, 0x44cc, {0xb6, 0x20, 0x73, 0x56, 0x80, 0x1c, 0x90, 0x22}};

// The UTF-8 text of a value converted to a string; false with the exception pending.
bool ValueToUTF8(JSContext* aCx, const JS::Value& aValue, std::string* aText) {
  JSString* string = aValue.IsString() ? aValue.ToString() : js::ConvertValueToString(aCx, aValue);
  if (!string) return false;
  char* bytes = JS::EncodeStringToUTF8(aCx, string);
  if (!bytes) return false;
  aText->assign(bytes);
  js_free(bytes);
  return true;
}

// An uncaught exception of the shell's scripts goes to standard error as its report.
void ReportPendingException(JSContext* aCx) {
  (void)js::PrintAndClearPendingException(aCx, stderr);  // false: nothing was pending
}

class ScriptShellEnvironment;

// The environment a shell function runs for: the current global's "__KBRShellEnvironment".
ScriptShellEnvironment* EnvironmentOfCurrentGlobal(JSContext* aCx) {
  JSObject* global = JS::CurrentGlobalOrNull(aCx);
  JS::Value holder;
  if (!global || !JS::GetObjectPropertyByName(aCx, global, kEnvironmentProperty, &holder) ||
      !holder.IsDouble()) {
    return nullptr;
  }
  return reinterpret_cast<ScriptShellEnvironment*>(uintptr_t(holder.AsRawBits()));
}

bool Print(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
           JS::Value* aResult) {
  for (uint32_t i = 0; i < aArgc; ++i) {
    std::string text;
    if (!ValueToUTF8(aCx, aArgs[i], &text)) return false;
    fprintf(stdout, "%s%s", i > 0 ? " " : "", text.c_str());
    fflush(stdout);
  }
  fputc('\n', stdout);
  fflush(stdout);
  *aResult = JS::UndefinedValue();
  return true;
}

bool Dump(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
          JS::Value* aResult) {
  *aResult = JS::UndefinedValue();
  if (aArgc == 0) return true;
  std::string text;
  if (!ValueToUTF8(aCx, aArgs[0], &text)) return false;
  fputs(text.c_str(), stdout);
  fflush(stdout);
  return true;
}

bool Load(JSContext* aCx, const JS::Value& aThis, const JS::Value* aArgs, uint32_t aArgc,
          JS::Value* aResult) {
  // A plain call has no receiver of its own; it loads into the caller's global.
  JSObject* target = aThis.IsNullOrUndefined() ? JS::CurrentGlobalOrNull(aCx)
                                               : js::ConvertValueToObject(aCx, aThis);
  if (!target) return false;
  if (!JS::IsGlobalObject(target)) {
    JS::ReportErrorFormatted(aCx, "Trying to load() into a non-global object");
    return false;
  }
  for (uint32_t i = 0; i < aArgc; ++i) {
    std::string path;
    if (!ValueToUTF8(aCx, aArgs[i], &path)) return false;
    JS::CompileOptions options;
    options.fileName = path.c_str();
    options.lineno = 1;
    js::JSScript* script = JS::CompileScriptFromPath(aCx, options, path.c_str());
    if (!script) return false;
    JS::Value ignored;
    if (!JS::ExecuteScript(aCx, script, &ignored)) return false;
  }
  *aResult = JS::UndefinedValue();
  return true;
}

bool Quit(JSContext* aCx, const JS::Value&, const JS::Value*, uint32_t, JS::Value*);

bool DumpScriptBridge(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
                      JS::Value* aResult) {
  uint16_t depth = 2;
  if (aArgc > 0 && !js::ConvertValueToUint16(aCx, aArgs[0], &depth)) return false;
  // The bridge's debug dump of the main-thread context writes nothing at any depth.
  (void)depth;
  *aResult = JS::UndefinedValue();
  return true;
}

bool CollectGarbage(JSContext* aCx, const JS::Value&, const JS::Value*, uint32_t,
                    JS::Value* aResult) {
  JS::RunFullGC(aCx, JS::GCReason::API);
  *aResult = JS::UndefinedValue();
  return true;
}

struct ShellFunction {
  const char* name;
  js::HostNative native;
  uint16_t length;
};
constexpr ShellFunction kShellFunctions[] = {
    {"print", Print, 0}, {"load", Load, 1},
    {"quit", Quit, 0},   {"dumpKBR", DumpScriptBridge, 1},
    {"dump", Dump, 1},   {"gc", CollectGarbage, 0},
};

// The environment over its own script context: the process has no script bridge whose
// main-thread context it could share, so it starts the engine (when nobody has) and makes one.
// The process's start-up has wired the engine's neighbours (the collector's object model).
class ScriptShellEnvironment final : public KBRShellEnvironment {
 public:
  ~ScriptShellEnvironment() override {
    if (mGlobal) {
      JS::AutoRealmEntry entered(mCx, mRealm);
      mGlobal->set(nullptr);
      JS::RunFullGC(mCx, JS::GCReason::API);
    }
    mGlobal.reset();
    if (mRealm) js::DestroyRealm(mCx, mRealm);
    if (mCx) {
      if (mHeap) {
        // Nothing is rooted any more: a last collection finalizes every script and object.
        JS::PrepareForFullGC(mCx);
        JS::NonIncrementalGC(mCx, JS::GCOptions::Shutdown, JS::GCReason::DESTROY_RUNTIME);
        js::gc::GCMarker* marker = mCx->runtime()->gc->marker;
        if (marker->isMarking()) marker->resetMarking();
        marker->finishCollection();
        js::FinishObjectModel(mCx->runtime());
        js::FinalizeAllStrings(mCx->runtime());
        js::gc::FinishRuntimeHeap(mCx->runtime());
      }
      JS::DeleteContext(mCx);
    }
    if (mStartedEngine) JS::ShutDownEngine();
  }

  bool Init() {
    // Output of the shell functions must not wait in a buffer when the process is killed.
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (!StartContext()) return false;

    // Without principals the global runs as a plain realm.
    bqISupports* securityManager = nullptr;
    if (BQ_FAILED(CallGetServiceByContractID("@halvane/scriptsecuritymanager;1",
                                             kScriptSecurityManagerIID,
                                             reinterpret_cast<void**>(&securityManager))) ||
        !securityManager) {
      fputs("+++ Failed to get ScriptSecurityManager service, running without principals", stderr);
    } else {
      HLV_NOTE_MISSING_NEIGHBOUR("principals (the test shell's system principal)");
      securityManager->Release();
    }

    JS::RealmCreationOptions options;
    JSObject* global = JS::NewGlobalObjectWithClass(mCx, nullptr, nullptr, options, &mRealm);
    if (!global) {
      ReportPendingException(mCx);
      return false;
    }
    JS::AutoRealmEntry entered(mCx, mRealm);
    // The environment's address, as a private number no script can turn into anything else.
    const JS::Value self = JS::Value::FromRawBits(uint64_t(uintptr_t(this)));
    if (!JS_DefineProperty(mCx, global, kEnvironmentProperty, self,
                           JS::kPropReadOnly | JS::kPropPermanent)) {
      ReportPendingException(mCx);
      return false;
    }
    for (const ShellFunction& function : kShellFunctions) {
      if (!js::DefineHostFunction(mCx, global->asNative(), function.name, function.native,
                                  function.length, 0)) {
        ReportPendingException(mCx);
        return false;
      }
    }
    mGlobal.emplace(mCx->runtime(), js::RootKind::Object, global);
    RunStartupScript();
    return true;
  }

  bool EvaluateString(const bqAString& aSource, bqString* aResult) override {
    JS::AutoRealmEntry entered(mCx, mRealm);
    JS::CompileOptions options;
    options.fileName = "typein";
    options.lineno = 1;
    js::JSScript* script =
        JS::CompileScript(mCx, options, aSource.BeginReading(), aSource.Length());
    if (!script) {
      ReportPendingException(mCx);
      return false;
    }
    if (aResult) aResult->Truncate();
    JS::Value result = JS::UndefinedValue();
    if (!JS::ExecuteScript(mCx, script, &result)) {
      ReportPendingException(mCx);
      return true;
    }
    if (result.IsUndefined()) return true;
    js::Rooted<JS::Value> rooted(mCx->runtime(), js::RootKind::Value, result);
    // Converting the completion value must not print warnings into the test's output.
    js::WarningReporter saved = mCx->runtime()->warningReporter;
    mCx->runtime()->warningReporter = nullptr;
    JSString* text = result.IsString() ? result.ToString() : js::ConvertValueToString(mCx, result);
    bqString copy;
    if (text && CopyStringInto(text, &copy) && aResult && !copy.IsEmpty()) {
      aResult->AssignString(copy);
    }
    mCx->runtime()->warningReporter = saved;
    if (!text) ReportPendingException(mCx);
    return true;
  }

  bool IsQuitting() const override { return mQuitting; }
  void SetQuitting() { mQuitting = true; }

 private:
  bool StartContext() {
    if (js::GetEngineLifecycleState() != js::EngineLifecycleState::Running) {
      if (const char* failure =
              JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No)) {
        fprintf(stderr, "%s\n", failure);
        return false;
      }
      mStartedEngine = true;
    }
    if (!js::SharedImmutableStringsCache::hasSingleton() &&
        !js::SharedImmutableStringsCache::initSingleton()) {
      return false;
    }
    mCx = JS::CreateContext(0, nullptr);
    if (!mCx) return false;
    JS::SetStackQuotas(mCx, kStackQuota, kStackQuota, kStackQuota);
    if (!js::gc::InitRuntimeHeap(mCx->runtime())) return false;
    mHeap = true;
    return JS::InitSelfHostedCode(mCx, nullptr, 0, nullptr);
  }

  // "kbrshell.js" of the current directory, when there is one; its failures leave the shell as
  // it was.
  void RunStartupScript() {
    FILE* file = fopen(kStartupScript, "r");
    if (!file) return;
    fprintf(stdout, "[loading '%s'...]\n", kStartupScript);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    fclose(file);
    // A "#!" line is dropped, its line break kept so that line numbers stay the file's.
    if (!text.empty() && text[0] == '#') {
      size_t end = text.find_first_of("\r\n");
      text.erase(0, end == std::string::npos ? text.size() : end);
    }
    JS::CompileOptions options;
    options.fileName = kStartupScript;
    options.lineno = 1;
    js::JSScript* script = JS::CompileScriptUtf8(mCx, options, text.data(), text.size());
    JS::Value ignored;
    if (!script || !JS::ExecuteScript(mCx, script, &ignored)) ReportPendingException(mCx);
  }

  bool CopyStringInto(JSString* aString, bqString* aCopy) {
    aCopy->SetLength(aString->Length());
    return JS::CopyStringCharsToBuffer(
        mCx, std::span<char16_t>(aCopy->BeginWriting(), aString->Length()), aString);
  }

  JSContext* mCx = nullptr;
  js::Realm* mRealm = nullptr;
  std::optional<js::PersistentRooted<JSObject*>> mGlobal;
  bool mHeap = false;
  bool mStartedEngine = false;
  bool mQuitting = false;
};

bool Quit(JSContext* aCx, const JS::Value&, const JS::Value*, uint32_t, JS::Value*) {
  if (ScriptShellEnvironment* environment = EnvironmentOfCurrentGlobal(aCx)) {
    environment->SetQuitting();
  }
  // Ends the running script without a catchable exception.
  JS::ClearPendingException(aCx);
  return false;
}

KBRShellEnvironment* MakeScriptShellEnvironment() {
  auto* environment = new ScriptShellEnvironment();
  if (!environment->Init()) {
    delete environment;
    return nullptr;
  }
  return environment;
}

constinit halvane::Seam<ShellEnvironmentHooks> sShellEnvironmentSeam({
    .create = MakeScriptShellEnvironment,
});

}  // namespace

halvane::Seam<ShellEnvironmentHooks>& ShellEnvironmentSeam() { return sShellEnvironmentSeam; }

KBRShellEnvironment* KBRShellEnvironment::Create() { return ShellEnvironmentSeam().Get().create(); }

}  // namespace halvane::ipc
