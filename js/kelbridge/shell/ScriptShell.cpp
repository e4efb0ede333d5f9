#include "js/kelbridge/shell/ScriptShell.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <optional>
#include <string>
#include <vector>

#include "js/kelbridge/shell/ShellModuleLoader.h"
#include "js/src/builtin/FinalizationRegistry.h"
#include "js/src/builtin/Promise.h"
#include "js/src/builtin/WeakRef.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/ArrayBufferAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineCells.h"
#include "js/src/vm/EnginePrefs.h"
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
#include "js/src/public/CallAPI.h"
#include "js/src/public/ContextAPI.h"
#include "js/src/public/ErrorAPI.h"
#include "js/src/public/ExceptionAPI.h"
#include "js/src/public/GCAPI.h"
#include "js/src/public/ObjectAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/public/StringAPI.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

namespace kbr {

// The usage text stays the system's own; "-M modulefile" (a module file) is not listed in it.
const char kShellUsage[] =
    "usage: kbrshell [-g gredir] [-a appdir] [-r manifest]... [-WwxiCmIp] [-f scriptfile] "
    "[-e script] [scriptfile] [scriptarg...]\n";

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
  // Finalization-registry clean-up jobs handed over by collections, run oldest first after the
  // script's jobs (traced as roots until they run).
  std::vector<JS::Value> cleanupJobs;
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

// The UTF-8 text of a string; false (out of memory pending) when it cannot be made.
bool StringToUTF8(JSContext* aCx, JSString* aString, std::string* aText) {
  char* bytes = JS::EncodeStringToUTF8(aCx, aString);
  if (!bytes) return false;
  *aText = bytes;
  js_free(bytes);
  return true;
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
    std::string utf8;
    if (!text || !StringToUTF8(aCx, text, &utf8)) return false;
    if (i > 0) line += ' ';
    line += utf8;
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
  JS::ClearPendingException(aCx);
  return false;
}

bool CollectGarbage(JSContext* aCx, const JS::Value&, const JS::Value*, uint32_t,
                    JS::Value* aResult) {
  JS::RunFullGC(aCx, JS::GCReason::API);
  *aResult = JS::UndefinedValue();
  return true;
}

bool ClearKeptObjects(JSContext* aCx, const JS::Value&, const JS::Value*, uint32_t,
                      JS::Value* aResult) {
  JS::ClearKeptObjects(aCx);
  *aResult = JS::UndefinedValue();
  return true;
}

// Called from inside a collection: the job only waits here.
void QueueCleanupJob(JSObject* aJob, JSObject*, void*) {
  sShell.cleanupJobs.push_back(JS::ObjectValue(aJob));
}

void TraceCleanupJobs(js::Tracer* aTrc, void*) {
  for (JS::Value& job : sShell.cleanupJobs) JS::TraceHeapEdge(aTrc, &job, "cleanup job");
}

// The conformance-test host object "$262", defined only when the environment variable
// KBRSHELL_TEST262 is set (by the conformance runner): global, gc, evalScript, createRealm and
// detachArrayBuffer.
const char kTestHostVariable[] = "KBRSHELL_TEST262";

bool DefineTestHost(JSContext* aCx, JSObject* aGlobal);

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
  std::string source;
  if (!text || !StringToUTF8(aCx, text, &source)) return false;
  JS::AutoRealmEntry entered(aCx, TestHostRealm(aCx, aThis));
  JS::CompileOptions options;
  options.fileName = "evalScript";
  options.lineno = 1;
  return JS::EvaluateUtf8(aCx, options, source.data(), source.size(), aResult);
}

bool CreateRealm(JSContext* aCx, const JS::Value&, const JS::Value*, uint32_t,
                 JS::Value* aResult) {
  // The new realm gets a compartment of its own: the caller reaches it through wrappers.
  JS::RealmCreationOptions options;
  options.sharedMemoryAndAtomics = true;
  js::Realm* realm = nullptr;
  JSObject* global = JS::NewGlobalObjectWithClass(aCx, nullptr, nullptr, options, &realm);
  if (!global) return false;
  sShell.testRealms.push_back(realm);
  {
    JS::AutoObjectRealm entered(aCx, global);
    if (!js::DefineHostFunction(aCx, global->asNative(), "print", Print, 0, 0) ||
        !DefineTestHost(aCx, global) || !JS::GetObjectPropertyByName(aCx, global, "$262", aResult)) {
      return false;
    }
  }
  return JS::WrapValueIntoCurrentCompartment(aCx, aResult);
}

bool DetachArrayBuffer(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
                       JS::Value* aResult) {
  JS::Value buffer = aArgc > 0 ? aArgs[0] : JS::UndefinedValue();
  if (!buffer.IsObject() || !JS::IsArrayBufferOrSharedArrayBuffer(buffer.ToObjectOrNull())) {
    JS::ReportErrorByNumberUTF8(aCx, ShellErrorMessage, nullptr, kShellNotArrayBuffer,
                                "detachArrayBuffer's argument");
    return false;
  }
  if (!JS::DetachArrayBuffer(aCx, buffer.ToObjectOrNull())) return false;
  *aResult = JS::NullValue();
  return true;
}

bool DefineTestHost(JSContext* aCx, JSObject* aGlobal) {
  JSObject* host = JS::NewEmptyPlainObject(aCx);
  if (!host) return false;
  js::Rooted<JS::Value> root(aCx->runtime(), js::RootKind::Value, JS::ObjectValue(host));
  return JS::DefinePropertyByNameWithObject(aCx, host, "global", aGlobal, JS::kPropEnumerate) &&
         js::DefineHostFunction(aCx, host->asNative(), "gc", CollectGarbage, 0, 0) &&
         js::DefineHostFunction(aCx, host->asNative(), "clearKeptObjects", ClearKeptObjects, 0,
                                0) &&
         js::DefineHostFunction(aCx, host->asNative(), "evalScript", EvalScript, 1, 0) &&
         js::DefineHostFunction(aCx, host->asNative(), "createRealm", CreateRealm, 0, 0) &&
         js::DefineHostFunction(aCx, host->asNative(), "detachArrayBuffer", DetachArrayBuffer, 1,
                                0) &&
         JS::DefinePropertyByNameWithObject(aCx, aGlobal, "$262", host,
                                            JS::kPropReadOnly | JS::kPropPermanent);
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
    JS::ClearPendingException(aCx);
    return;
  }
  uint32_t length = uint32_t(lengthValue.ToNumber());
  if (aOperation == JS::RejectionReport::Unhandled) {
    if (!JS::DefineElementByIndex(aCx, list, length, promise.get(), JS::kPropEnumerate)) {
      JS::ClearPendingException(aCx);
    }
    return;
  }
  for (uint32_t i = 0; i < length; ++i) {
    JS::Value entry;
    if (!JS::GetObjectPropertyByName(aCx, list, std::to_string(i).c_str(), &entry)) break;
    if (entry.IsObject() && entry.ToObjectOrNull() == promise.get().ToObjectOrNull()) {
      // A failure is cleared below with any other.
      (void)JS::DefineElementByIndex(aCx, list, i, JS::UndefinedValue(), JS::kPropEnumerate);
      break;
    }
  }
  JS::ClearPendingException(aCx);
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
    std::string reason;
    if (!text || !StringToUTF8(aCx, text, &reason)) {
      reason = "(unprintable reason)";
      JS::ClearPendingException(aCx);
    }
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
  // Then the clean-up jobs of the collections so far, each a task followed by its own jobs.
  while (!sShell.cleanupJobs.empty()) {
    js::Rooted<JS::Value> job(aCx->runtime(), js::RootKind::Value, sShell.cleanupJobs.front());
    sShell.cleanupJobs.erase(sShell.cleanupJobs.begin());
    JS::Value ignored;
    if (!JS::CallFunctionValue(aCx, JS::UndefinedValue(), job.get(), JS::ArgumentValues{0, nullptr},
                               &ignored)) {
      if (sShell.quitting) return false;
      ReportJobException(aCx, &jobFailed);
    }
    if (!JS::RunQueuedJobs(aCx, ReportJobException, &jobFailed)) return false;
  }
  // The script and its jobs are done: targets seen through WeakRefs may die from now on.
  JS::ClearKeptObjects(aCx);
  return ok && !jobFailed;
}

// Runs a file; one that cannot be opened is reported and sets the exit code 4. A module file
// runs as the root of a module graph.
bool RunFile(JSContext* aCx, const char* aPath, bool aModule = false) {
  FILE* file = strcmp(aPath, "-") == 0 ? stdin : fopen(aPath, "r");
  if (!file) {
    JS::ReportErrorByNumberUTF8(aCx, ShellErrorMessage, nullptr, kShellCantOpen, aPath,
                                strerror(errno));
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

// Defines "arguments" on the global: an array of the script arguments as strings, writable and
// configurable but not enumerable (no attribute flags).
bool DefineScriptArguments(JSContext* aCx, JSObject* aGlobal, const std::vector<char*>& aArgs) {
  std::vector<char*> scriptArgs = ScriptArguments(aArgs);
  js::NativeObject* array = js::NewArrayObject(aCx, nullptr, 0);
  if (!array) return false;
  js::Rooted<JS::Value> root(aCx->runtime(), js::RootKind::Value, JS::ObjectValue(array));
  if (!JS::DefinePropertyByNameWithObject(aCx, aGlobal, "arguments", array, 0)) {
    return false;
  }
  for (size_t i = 0; i < scriptArgs.size(); ++i) {
    JSString* text = JS::NewStringCopyUTF8Z(aCx, scriptArgs[i]);
    if (!text ||
        !JS::DefineElementByIndexWithString(aCx, array, uint32_t(i), text, JS::kPropEnumerate)) {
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
    // The conformance host runs with the legacy RegExp statics' receiver and realm checks.
    if (getenv(kTestHostVariable)) js::SetEnginePref(js::EnginePref::experimental_legacy_regexp, 1);
    mCx = JS::CreateContext(0, nullptr);
    if (!mCx) return false;
    JS::SetStackQuotas(mCx, kStackQuota, kStackQuota, kStackQuota);
    if (!js::gc::InitRuntimeHeap(mCx->runtime())) return false;
    mHeap = true;
    if (!JS::InitSelfHostedCode(mCx, nullptr, 0, nullptr)) HLV_CRASH("InitSelfHostedCode failed");
    // The shell's one global; its realm stays entered for the run.
    JS::RealmCreationOptions options;
    options.sharedMemoryAndAtomics = true;
    JSObject* global = JS::NewGlobalObjectWithClass(mCx, nullptr, nullptr, options, &mRealm);
    if (!global) return false;
    mEntered.emplace(mCx, mRealm);
    if (getenv(kTestHostVariable) && !DefineTestHost(mCx, global)) return false;
    if (!js::AddBlackRootTracer(mCx->runtime(), TraceCleanupJobs, nullptr)) return false;
    JS::SetHostCleanupFinalizationRegistryCallback(mCx, QueueCleanupJob, nullptr);
    return js::DefineHostFunction(mCx, global->asNative(), "print", Print, 0, 0) &&
           js::DefineHostFunction(mCx, global->asNative(), "quit", Quit, 0, 0) &&
           js::DefineHostFunction(mCx, global->asNative(), "gc", CollectGarbage, 0, 0);
  }
  ~ShellEngine() {
    if (!mCx) {
      if (mStartedEngine) JS::ShutDownEngine();
      return;
    }
    // Jobs left behind by quit are dropped, so that the last collection finalizes them too.
    while (!JS::DequeueNextMicroTask(mCx).IsNull()) {
    }
    JS::SetHostCleanupFinalizationRegistryCallback(mCx, nullptr, nullptr);
    sShell.cleanupJobs.clear();
    for (js::Realm* realm : sShell.testRealms) js::DestroyRealm(mCx, realm);
    sShell.testRealms.clear();
    mEntered.reset();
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
    JS::DeleteContext(mCx);
    if (mStartedEngine) JS::ShutDownEngine();
  }
  JSContext* cx() const { return mCx; }

 private:
  JSContext* mCx = nullptr;
  js::Realm* mRealm = nullptr;
  std::optional<JS::AutoRealmEntry> mEntered;
  bool mHeap = false;
  bool mStartedEngine = false;
};

}  // namespace

int32_t RunShell(int32_t aArgc, char** aArgv, FILE* aOut, FILE* aErr) {
  sShell = ShellState{aOut, aErr, 0, false, false, {}, nullptr, {}, nullptr};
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
  if (!DefineScriptArguments(engine.cx(), JS::CurrentGlobalOrNull(engine.cx()), args)) {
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
