#include "js/kelbridge/shell/ScriptShell.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <span>
#include <string>
#include <vector>

#include "js/kelbridge/shell/ShellModuleLoader.h"
#include "js/src/builtin/Promise.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/ArrayBufferAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineCells.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/MicroTaskQueue.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

namespace kbr {

const char kShellUsage[] =
    "usage: kbrshell [-g gredir] [-a appdir] [-r manifest]... [-WwxiCmIp] [-f scriptfile] "
    "[-e script] [-M modulefile] [scriptfile] [scriptarg...]\n";

namespace {

// The shell's process state: its streams, the exit code and whether "quit" was called.
struct ShellState {
  FILE* out = stdout;
  FILE* err = stderr;
  int32_t exitCode = 0;
  bool quitting = false;
  // An expression given with "-e" failed: the run ends as failed once the arguments are done.
  bool expressionFailed = false;
  // Realms made by the conformance-test host's createRealm, destroyed with the engine.
  std::vector<js::Realm*> testRealms;
  // An array of the promises rejected without a handler, in rejection order; a later handler
  // clears its entry. Rooted for the run by RunShell.
  js::Rooted<JS::Value>* unhandled = nullptr;
  // Loads the files given with -M and the modules they import.
  ShellModuleLoader* modules = nullptr;
};
ShellState sShell;

// The shell's own error messages.
constexpr unsigned kShellCantOpen = 1;
const JS::ErrorFormatEntry kShellCantOpenEntry = {"JSSMSG_CANT_OPEN", "can't open {0}: {1}", 2,
                                                  JS::JSEXN_ERR};
constexpr unsigned kShellNotArrayBuffer = 2;
const JS::ErrorFormatEntry kShellNotArrayBufferEntry = {
    "JSSMSG_NOT_ARRAYBUFFER", "{0} is not an ArrayBuffer", 1, JS::JSEXN_TYPEERR};
const JS::ErrorFormatEntry* ShellErrorMessage(void*, unsigned aNumber) {
  switch (aNumber) {
    case kShellCantOpen:
      return &kShellCantOpenEntry;
    case kShellNotArrayBuffer:
      return &kShellNotArrayBufferEntry;
    default:
      return nullptr;
  }
}

int32_t ToInt32(double aNumber) {
  if (!isfinite(aNumber)) return 0;
  double truncated = fmod(trunc(aNumber), 4294967296.0);
  if (truncated < 0) truncated += 4294967296.0;
  return int32_t(uint32_t(truncated));
}

bool Print(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
           JS::Value* aResult) {
  std::string line;
  for (uint32_t i = 0; i < aArgc; ++i) {
    JSString* text = js::ConvertValueToString(aCx, aArgs[i]);
    if (!text) return false;
    if (i > 0) line += ' ';
    line += js::StringToUtf8(text);
  }
  line += '\n';
  fwrite(line.data(), 1, line.size(), sShell.out);
  fflush(sShell.out);
  *aResult = JS::UndefinedValue();
  return true;
}

bool Quit(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc, JS::Value*) {
  int32_t code = 0;
  if (aArgc > 0) {
    double number;
    if (!js::ConvertValueToNumber(aCx, aArgs[0], &number)) return false;
    code = ToInt32(number);
  }
  sShell.exitCode = code;
  sShell.quitting = true;
  // Stops the running script without a catchable exception.
  aCx->ClearExceptionIfThrowing();
  return false;
}

bool CollectGarbage(JSContext* aCx, const JS::Value&, const JS::Value*, uint32_t,
                    JS::Value* aResult) {
  JS::PrepareForFullGC(aCx);
  JS::NonIncrementalGC(aCx, JS::GCOptions::Normal, JS::GCReason::API);
  *aResult = JS::UndefinedValue();
  return true;
}

// The conformance-test host object "$262", defined only when the environment variable
// KBRSHELL_TEST262 is set (by the conformance runner): global, gc, evalScript, createRealm and
// detachArrayBuffer.
const char kTestHostVariable[] = "KBRSHELL_TEST262";

bool DefineTestHost(JSContext* aCx, js::NativeObject* aGlobal);

// The realm of the "$262" object a host function was called on: the script runs there.
js::Realm* TestHostRealm(JSContext* aCx, const JS::Value& aThis) {
  if (aThis.IsObject()) {
    if (js::Realm* realm = JS::GetObjectRealmOrNull(aThis.ToObjectOrNull())) return realm;
  }
  return js::CurrentRealm(aCx);
}

bool EvalScript(JSContext* aCx, const JS::Value& aThis, const JS::Value* aArgs, uint32_t aArgc,
                JS::Value* aResult) {
  JSString* text = js::ConvertValueToString(aCx, aArgc > 0 ? aArgs[0] : JS::UndefinedValue());
  if (!text) return false;
  std::string source = js::StringToUtf8(text);
  js::AutoRealm entered(aCx, TestHostRealm(aCx, aThis));
  JS::CompileOptions options;
  options.fileName = "evalScript";
  options.lineno = 1;
  return JS::EvaluateUtf8(aCx, options, source.data(), source.size(), aResult);
}

bool CreateRealm(JSContext* aCx, const JS::Value&, const JS::Value*, uint32_t,
                 JS::Value* aResult) {
  // The new realm gets a compartment of its own: the caller reaches it through wrappers.
  js::RealmCreationOptions options;
  js::Realm* realm = nullptr;
  js::NativeObject* global = js::NewGlobalObject(aCx, nullptr, nullptr, options, &realm);
  if (!global) return false;
  sShell.testRealms.push_back(realm);
  {
    js::AutoRealm entered(aCx, realm);
    JSAtom* name = js::Atomize(aCx, "$262", 4);
    if (!js::DefineHostFunction(aCx, global, "print", Print, 0, 0) ||
        !DefineTestHost(aCx, global) || !name ||
        !js::NativeGetProperty(aCx, global, JS::ObjectValue(global),
                               js::PropertyKey::FromAtom(name), aResult)) {
      return false;
    }
  }
  return js::CurrentRealm(aCx)->compartment->WrapValue(aCx, aResult);
}

bool DetachArrayBuffer(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
                       JS::Value* aResult) {
  JS::Value buffer = aArgc > 0 ? aArgs[0] : JS::UndefinedValue();
  if (!buffer.IsObject() || !JS::IsArrayBufferOrSharedArrayBuffer(buffer.ToObjectOrNull())) {
    const char* args[] = {"detachArrayBuffer's argument", nullptr};
    return js::ReportErrorNumberArray(aCx, js::IsWarning::No, ShellErrorMessage, nullptr,
                                      kShellNotArrayBuffer, args);
  }
  if (!JS::DetachArrayBuffer(aCx, buffer.ToObjectOrNull())) return false;
  *aResult = JS::NullValue();
  return true;
}

bool DefineTestHost(JSContext* aCx, js::NativeObject* aGlobal) {
  js::NativeObject* host = js::NewPlainObjectInRealm(aCx);
  if (!host) return false;
  js::Rooted<JS::Value> root(aCx->runtime(), js::RootKind::Value, JS::ObjectValue(host));
  js::ObjectOpResult result;
  JSAtom* globalName = js::Atomize(aCx, "global", 6);
  JSAtom* hostName = js::Atomize(aCx, "$262", 4);
  return globalName && hostName &&
         js::NativeDefineProperty(aCx, host, js::PropertyKey::FromAtom(globalName),
                                  js::PropertyDescriptor::Data(JS::ObjectValue(aGlobal)),
                                  &result) &&
         js::DefineHostFunction(aCx, host, "gc", CollectGarbage, 0, 0) &&
         js::DefineHostFunction(aCx, host, "evalScript", EvalScript, 1, 0) &&
         js::DefineHostFunction(aCx, host, "createRealm", CreateRealm, 0, 0) &&
         js::DefineHostFunction(aCx, host, "detachArrayBuffer", DetachArrayBuffer, 1, 0) &&
         js::NativeDefineProperty(aCx, aGlobal, js::PropertyKey::FromAtom(hostName),
                                  js::PropertyDescriptor::Data(JS::ObjectValue(host), 0),
                                  &result);
}

void PrintUsage() {
  fputs(JS::GetImplementationVersionText(), sShell.err);
  fputc('\n', sShell.err);
  fputs(kShellUsage, sShell.err);
  fflush(sShell.err);
  sShell.exitCode = kExitUsage;
}

// The rejection tracker: remembers unhandled rejections until a handler comes.
void TrackRejection(JSContext* aCx, bool, JSObject* aPromise, JS::RejectionReport aOperation,
                    void*) {
  if (!sShell.unhandled || !sShell.unhandled->get().IsObject()) return;
  js::Rooted<JS::Value> promise(aCx->runtime(), js::RootKind::Value, JS::ObjectValue(aPromise));
  JSObject* list = sShell.unhandled->get().ToObjectOrNull();
  JS::Value lengthValue;
  if (!JS::GetObjectPropertyByName(aCx, list, "length", &lengthValue)) {
    aCx->ClearExceptionIfThrowing();
    return;
  }
  uint32_t length = uint32_t(lengthValue.ToNumber());
  js::ObjectOpResult result;
  if (aOperation == JS::RejectionReport::Unhandled) {
    if (!js::NativeDefineProperty(aCx, list->asNative(), js::PropertyKey::Int(length),
                                  js::PropertyDescriptor::Data(promise.get()), &result)) {
      aCx->ClearExceptionIfThrowing();
    }
    return;
  }
  for (uint32_t i = 0; i < length; ++i) {
    JS::Value entry;
    if (!JS::GetObjectPropertyByName(aCx, list, std::to_string(i).c_str(), &entry)) break;
    if (entry.IsObject() && entry.ToObjectOrNull() == promise.get().ToObjectOrNull()) {
      (void)js::NativeDefineProperty(aCx, list->asNative(), js::PropertyKey::Int(i),
                                     js::PropertyDescriptor::Data(JS::UndefinedValue()), &result);
      break;
    }
  }
  aCx->ClearExceptionIfThrowing();
}

// At exit: every rejection still without a handler, with the reason's text.
void PrintUnhandledRejections(JSContext* aCx) {
  if (!sShell.unhandled || !sShell.unhandled->get().IsObject()) return;
  JSObject* list = sShell.unhandled->get().ToObjectOrNull();
  JS::Value lengthValue;
  if (!JS::GetObjectPropertyByName(aCx, list, "length", &lengthValue)) return;
  uint32_t length = uint32_t(lengthValue.ToNumber());
  for (uint32_t i = 0; i < length; ++i) {
    JS::Value entry;
    if (!JS::GetObjectPropertyByName(aCx, sShell.unhandled->get().ToObjectOrNull(),
                                     std::to_string(i).c_str(), &entry)) {
      break;
    }
    if (!entry.IsObject()) continue;
    JSString* text = js::ConvertValueToString(aCx, js::GetPromiseResult(entry.ToObjectOrNull()));
    std::string reason = text ? js::StringToUtf8(text) : std::string("(unprintable reason)");
    if (!text) aCx->ClearExceptionIfThrowing();
    fprintf(sShell.err, "Unhandled rejection: %s\n", reason.c_str());
  }
  fflush(sShell.err);
}

void ReportJobException(JSContext* aCx, void* aFailed) {
  *static_cast<bool*>(aFailed) = true;
  (void)js::PrintAndClearPendingException(aCx, sShell.err);  // false: nothing to print
}

// Runs one script text; an uncaught exception is printed as its report. False when the script
// failed or was stopped.
bool RunText(JSContext* aCx, const char* aFileName, const std::string& aText) {
  JS::CompileOptions options;
  options.fileName = aFileName;
  options.lineno = 1;
  JS::Value result;
  bool ok = JS::EvaluateUtf8(aCx, options, aText.data(), aText.size(), &result);
  if (!ok) (void)js::PrintAndClearPendingException(aCx, sShell.err);  // false: nothing to print
  if (sShell.quitting) return ok;
  // The jobs the script queued run before the next script; one that throws is reported and
  // counts as a failure of this script.
  bool jobFailed = false;
  if (!JS::RunQueuedJobs(aCx, ReportJobException, &jobFailed)) return false;
  return ok && !jobFailed;
}

// Runs a file; one that cannot be opened is reported and sets the exit code 4. A module file
// runs as the root of a module graph.
bool RunFile(JSContext* aCx, const char* aPath, bool aModule = false) {
  FILE* file = strcmp(aPath, "-") == 0 ? stdin : fopen(aPath, "r");
  if (!file) {
    const char* args[] = {aPath, strerror(errno), nullptr};
    (void)js::ReportErrorNumberArray(aCx, js::IsWarning::No, ShellErrorMessage, nullptr,
                                     kShellCantOpen, args);    // false: the error is pending
    (void)js::PrintAndClearPendingException(aCx, sShell.err);  // false: nothing was pending
    sShell.exitCode = kExitCannotOpen;
    return false;
  }
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  if (file != stdin) fclose(file);
  // A first line starting with "#" is dropped, its line break kept so that lines stay the file's.
  if (!text.empty() && text[0] == '#') {
    size_t end = text.find_first_of("\r\n");
    text.erase(0, end == std::string::npos ? text.size() : end);
  }
  if (!aModule) return RunText(aCx, aPath, text);
  bool ok = sShell.modules->RunModule(aPath, text);
  if (!ok) (void)js::PrintAndClearPendingException(aCx, sShell.err);  // false: nothing to print
  if (sShell.quitting) return ok;
  bool jobFailed = false;
  if (!JS::RunQueuedJobs(aCx, ReportJobException, &jobFailed)) return false;
  return ok && !jobFailed;
}

bool IsOption(const char* aArg) { return aArg[0] == '-' && aArg[1] != '\0'; }

// Argument processing: -e and -f in order, then the script file; false when processing failed.
bool ProcessArgs(JSContext* aCx, const std::vector<char*>& aArgs) {
  bool interactive = true;
  for (size_t i = 0; i < aArgs.size(); ++i) {
    const char* arg = aArgs[i];
    if (!IsOption(arg)) {
      return RunFile(aCx, arg);
    }
    if (arg[2] != '\0') {
      PrintUsage();
      return false;
    }
    switch (arg[1]) {
      case 'C':
      case 'W':
      case 'w':
      case 'x':
      case 'd':
      case 'm':
        break;
      case 'e':
      case 'f':
      case 'M':
        if (i + 1 >= aArgs.size()) {
          PrintUsage();
          return false;
        }
        interactive = false;
        ++i;
        if (arg[1] == 'e') {
          // The outcome of an expression does not end the processing.
          if (!RunText(aCx, "-e", aArgs[i])) {
            if (sShell.quitting) return false;
            sShell.expressionFailed = true;
          }
        } else if (!RunFile(aCx, aArgs[i], arg[1] == 'M')) {
          return false;
        }
        break;
      case 'i':
        fputs("kbrshell: the interactive mode is not part of this build.\n", sShell.err);
        return false;
      default:
        PrintUsage();
        return false;
    }
  }
  if (interactive) return RunFile(aCx, "-");
  return !sShell.expressionFailed;
}

// The script arguments: everything after the script file (the first argument that is not an
// option, or "-"; the values of -e, -f and -v are skipped), none without a script file.
std::vector<char*> ScriptArguments(const std::vector<char*>& aArgs) {
  for (size_t i = 0; i < aArgs.size(); ++i) {
    const char* arg = aArgs[i];
    if (!IsOption(arg)) return std::vector<char*>(aArgs.begin() + i + 1, aArgs.end());
    if ((strcmp(arg, "-e") == 0 || strcmp(arg, "-f") == 0 || strcmp(arg, "-M") == 0 ||
         strcmp(arg, "-v") == 0) &&
        i + 1 < aArgs.size()) {
      ++i;
    }
  }
  return {};
}

// Defines "arguments" on the global: an array of the script arguments as strings.
bool DefineScriptArguments(JSContext* aCx, js::NativeObject* aGlobal,
                           const std::vector<char*>& aArgs) {
  std::vector<char*> scriptArgs = ScriptArguments(aArgs);
  js::NativeObject* array = js::NewArrayObject(aCx, nullptr, 0);
  if (!array) return false;
  js::Rooted<JS::Value> root(aCx->runtime(), js::RootKind::Value, JS::ObjectValue(array));
  JSAtom* name = js::Atomize(aCx, "arguments", strlen("arguments"));
  if (!name) return false;
  js::ObjectOpResult result;
  if (!js::NativeDefineProperty(aCx, aGlobal, js::PropertyKey::FromAtom(name),
                                js::PropertyDescriptor::Data(JS::ObjectValue(array), 0), &result)) {
    return false;
  }
  for (size_t i = 0; i < scriptArgs.size(); ++i) {
    JSString* text =
        js::NewStringCopyUTF8N(aCx, std::span<const char>(scriptArgs[i], strlen(scriptArgs[i])));
    if (!text) return false;
    if (!js::NativeDefineProperty(aCx, array, js::PropertyKey::Int(uint32_t(i)),
                                  js::PropertyDescriptor::Data(JS::StringValue(text)), &result)) {
      return false;
    }
  }
  return true;
}

bool IsShellOption(const char* aArg) {
  while (*aArg == '-' || *aArg == '/') ++aArg;
  return strcasecmp(aArg, "kbrshell") == 0;
}

// The engine, its context and one global with the shell functions, for one run.
class ShellEngine {
  static constexpr size_t kStackQuota = 1024 * 1024;

 public:
  bool Start() {
    if (js::GetEngineLifecycleState() != js::EngineLifecycleState::Running) {
      if (const char* failure =
              JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No)) {
        HLV_CRASH_UNSAFE_PRINTF("%s", failure);
      }
      mStartedEngine = true;
    }
    if (!js::SharedImmutableStringsCache::hasSingleton() &&
        !js::SharedImmutableStringsCache::initSingleton()) {
      return false;
    }
    halvane::WireComponentManagerNeighbours();
    mCx = JS::CreateContext(0, nullptr);
    if (!mCx) return false;
    mCx->SetNativeStackQuota(kStackQuota, kStackQuota, kStackQuota);
    if (!js::gc::InitRuntimeHeap(mCx->runtime())) return false;
    mHeap = true;
    if (!JS::InitSelfHostedCode(mCx, nullptr, 0, nullptr)) HLV_CRASH("InitSelfHostedCode failed");
    mRealm = js::NewRealmWithGlobal(mCx);
    if (!mRealm) return false;
    if (getenv(kTestHostVariable) && !DefineTestHost(mCx, mRealm->global)) return false;
    return js::DefineHostFunction(mCx, mRealm->global, "print", Print, 0, 0) &&
           js::DefineHostFunction(mCx, mRealm->global, "quit", Quit, 0, 0) &&
           js::DefineHostFunction(mCx, mRealm->global, "gc", CollectGarbage, 0, 0);
  }
  ~ShellEngine() {
    if (!mCx) {
      if (mStartedEngine) JS::ShutDownEngine();
      return;
    }
    // Jobs left behind by quit are dropped, so that the last collection finalizes them too.
    while (!JS::DequeueNextMicroTask(mCx).IsNull()) {
    }
    for (js::Realm* realm : sShell.testRealms) js::DestroyRealm(mCx, realm);
    sShell.testRealms.clear();
    if (mRealm) js::DestroyRealm(mCx, mRealm);
    if (mHeap) {
      // Nothing is rooted any more: a last collection finalizes every script and object.
      JS::PrepareForFullGC(mCx);
      JS::NonIncrementalGC(mCx, JS::GCOptions::Shutdown, JS::GCReason::DESTROY_RUNTIME);
      js::gc::GCMarker* marker = mCx->runtime()->gc->marker;
      if (marker->isMarking()) marker->resetMarking();
      marker->finishCollection();
      js::FinishObjectModel(mCx->runtime());
      // The atoms outlive collections: they go with the heap.
      js::FinalizeAllStrings(mCx->runtime());
      js::gc::FinishRuntimeHeap(mCx->runtime());
    }
    JS::DestroyContext(mCx);
    if (mStartedEngine) JS::ShutDownEngine();
  }
  JSContext* cx() const { return mCx; }

 private:
  JSContext* mCx = nullptr;
  js::Realm* mRealm = nullptr;
  bool mHeap = false;
  bool mStartedEngine = false;
};

}  // namespace

int32_t RunShell(int32_t aArgc, char** aArgv, FILE* aOut, FILE* aErr) {
  sShell = ShellState{aOut, aErr, 0, false, false, {}, nullptr, nullptr};
  std::vector<char*> args;
  bool skipped = false;
  for (int32_t i = 0; i < aArgc; ++i) {
    if (!skipped && IsShellOption(aArgv[i])) {
      skipped = true;
      continue;
    }
    args.push_back(aArgv[i]);
  }
  ShellEngine engine;
  if (!engine.Start()) {
    if (engine.cx()) (void)js::PrintAndClearPendingException(engine.cx(), aErr);
    return 1;
  }
  if (!DefineScriptArguments(engine.cx(), js::CurrentGlobal(engine.cx()), args)) {
    (void)js::PrintAndClearPendingException(engine.cx(), aErr);  // false: nothing pending
    return 1;
  }
  js::NativeObject* unhandled = js::NewArrayObject(engine.cx(), nullptr, 0);
  if (!unhandled) {
    (void)js::PrintAndClearPendingException(engine.cx(), aErr);  // false: nothing pending
    return 1;
  }
  js::Rooted<JS::Value> unhandledRoot(engine.cx()->runtime(), js::RootKind::Value,
                                      JS::ObjectValue(unhandled));
  sShell.unhandled = &unhandledRoot;
  ShellModuleLoader modules(engine.cx());
  if (!modules.ok()) {
    (void)js::PrintAndClearPendingException(engine.cx(), aErr);  // false: nothing pending
    return 1;
  }
  sShell.modules = &modules;
  JS::SetPromiseRejectionTrackerCallback(engine.cx(), TrackRejection, nullptr);
  bool ok = ProcessArgs(engine.cx(), args);
  PrintUnhandledRejections(engine.cx());
  JS::SetPromiseRejectionTrackerCallback(engine.cx(), nullptr, nullptr);
  sShell.unhandled = nullptr;
  sShell.modules = nullptr;
  if (ok) return 0;
  if (sShell.exitCode != 0) return sShell.exitCode;
  return sShell.quitting ? 0 : kExitFailed;
}

}  // namespace kbr

int32_t RunScriptShell(int32_t aArgc, char** aArgv, char**, ShellData*) {
  halvane::LogModuleManager::Init(aArgc, aArgv);
  return kbr::RunShell(aArgc > 0 ? aArgc - 1 : 0, aArgc > 0 ? aArgv + 1 : aArgv, stdout, stderr);
}
