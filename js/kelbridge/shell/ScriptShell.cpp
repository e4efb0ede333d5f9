#include "js/kelbridge/shell/ScriptShell.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "js/kelbridge/shell/ShellModuleLoader.h"
#include "js/src/builtin/FinalizationRegistry.h"
#include "js/src/builtin/Promise.h"
#include "js/src/builtin/ReflectParse.h"
#include "js/src/builtin/WeakRef.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/public/CallAPI.h"
#include "js/src/public/ContextAPI.h"
#include "js/src/public/ErrorAPI.h"
#include "js/src/public/ExceptionAPI.h"
#include "js/src/public/GCAPI.h"
#include "js/src/public/ObjectAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/public/StringAPI.h"
#include "js/src/vm/ArrayBufferAPI.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineCells.h"
#include "js/src/vm/EnginePrefs.h"
#include "js/src/vm/EngineThread.h"
#include "js/src/vm/Equality.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/MicroTaskQueue.h"
#include "js/src/vm/Modules.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/OffThreadPromise.h"
#include "js/src/vm/PropertyKey.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/SharedArrayObject.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/TimeStamp.h"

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

// The event loop of one script thread: tasks the engine hands over from any thread (settling
// the promises of Atomics.waitAsync, for one) and delayed tasks due at a time. Jobs and tasks
// interleave: due tasks run between two jobs, so a job loop that waits for a settlement sees it.
class EventLoop {
 public:
  explicit EventLoop(JSContext* aCx) : mCx(aCx) {
    JS::InitAsyncTaskCallbacks(aCx, Dispatch, DelayedDispatch, Started, Finished, this);
  }

  // Runs the ready and due tasks; with aBlock, first waits for one when there is none yet.
  void RunDueTasks(bool aBlock) {
    std::vector<js::Dispatchable*> due;
    {
      halvane::detail::MutexAutoLock lock(mLock);
      for (;;) {
        TakeDue(&due);
        if (!due.empty() || !aBlock || !HasPendingLocked()) break;
        if (mDelayed.empty()) {
          mCond.wait(mLock);
        } else {
          int64_t left = mDelayed.front().first - int64_t(halvane::TimeStamp::Now().RawTicks());
          if (left > 0) (void)mCond.wait_for(mLock, left);
        }
      }
    }
    for (js::Dispatchable* task : due) JS::RunDispatchable(mCx, task, false);
  }

  // Whether a task is queued, due later, or may still be handed over.
  bool HasPending() {
    halvane::detail::MutexAutoLock lock(mLock);
    return HasPendingLocked();
  }

  // Before the context goes: every task left runs as shutting down (settling nothing), and
  // tasks handed over from now on go back to the runtime.
  void ShutDown() {
    for (;;) {
      std::vector<js::Dispatchable*> left;
      {
        halvane::detail::MutexAutoLock lock(mLock);
        mShuttingDown = true;
        for (auto& delayed : mDelayed) left.push_back(delayed.second);
        mDelayed.clear();
        for (js::Dispatchable* task : mReady) left.push_back(task);
        mReady.clear();
      }
      if (left.empty()) break;
      for (js::Dispatchable* task : left) JS::RunDispatchable(mCx, task, true);
    }
    JS::InitAsyncTaskCallbacks(mCx, Refuse, nullptr, nullptr, nullptr, nullptr);
  }

 private:
  bool HasPendingLocked() const { return !mReady.empty() || !mDelayed.empty() || mOutstanding > 0; }
  void TakeDue(std::vector<js::Dispatchable*>* aDue) {
    while (!mReady.empty()) {
      aDue->push_back(mReady.front());
      mReady.pop_front();
    }
    int64_t now = int64_t(halvane::TimeStamp::Now().RawTicks());
    while (!mDelayed.empty() && mDelayed.front().first <= now) {
      aDue->push_back(mDelayed.front().second);
      mDelayed.erase(mDelayed.begin());
    }
  }
  static bool Dispatch(void* aClosure, js::Dispatchable** aTask) {
    auto* loop = static_cast<EventLoop*>(aClosure);
    halvane::detail::MutexAutoLock lock(loop->mLock);
    if (loop->mShuttingDown) {
      (*aTask)->transferToRuntime();
      *aTask = nullptr;
      return false;
    }
    loop->mReady.push_back(*aTask);
    *aTask = nullptr;
    loop->mCond.notify_all();
    return true;
  }
  static bool Refuse(void*, js::Dispatchable** aTask) {
    (*aTask)->transferToRuntime();
    *aTask = nullptr;
    return false;
  }
  static bool DelayedDispatch(void* aClosure, js::Dispatchable* aTask, uint32_t aDelay) {
    auto* loop = static_cast<EventLoop*>(aClosure);
    halvane::detail::MutexAutoLock lock(loop->mLock);
    if (loop->mShuttingDown) return false;
    int64_t due = int64_t(halvane::TimeStamp::Now().RawTicks()) +
                  halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(aDelay);
    auto at = loop->mDelayed.begin();
    while (at != loop->mDelayed.end() && at->first <= due) ++at;
    loop->mDelayed.insert(at, {due, aTask});
    loop->mCond.notify_all();
    return true;
  }
  // Called with the engine's helper lock held, never with the loop's.
  static void Started(void* aClosure, js::Dispatchable*) {
    auto* loop = static_cast<EventLoop*>(aClosure);
    halvane::detail::MutexAutoLock lock(loop->mLock);
    ++loop->mOutstanding;
  }
  static void Finished(void* aClosure, js::Dispatchable*) {
    auto* loop = static_cast<EventLoop*>(aClosure);
    halvane::detail::MutexAutoLock lock(loop->mLock);
    --loop->mOutstanding;
  }

  JSContext* mCx;
  halvane::detail::MutexImpl mLock;
  halvane::detail::ConditionVariableImpl mCond;
  std::deque<js::Dispatchable*> mReady;
  // Ordered by due time (TimeStamp ticks).
  std::vector<std::pair<int64_t, js::Dispatchable*>> mDelayed;
  // Tasks registered with the runtime that have not finished: they may still be handed over.
  size_t mOutstanding = 0;
  bool mShuttingDown = false;
};

// The event loop of the calling thread's context.
thread_local EventLoop* tEventLoop = nullptr;

// Runs the queued jobs and the event loop's tasks between them until neither is left; a job
// that throws is reported through aReport. False when a job was stopped.
bool RunJobsAndTasks(JSContext* aCx, void (*aReport)(JSContext*, void*), void* aData) {
  for (;;) {
    if (tEventLoop) tEventLoop->RunDueTasks(false);
    js::Rooted<JS::Value> job(aCx->runtime(), js::RootKind::Value, JS::DequeueNextMicroTask(aCx));
    if (job.get().IsNull()) {
      if (!tEventLoop || !tEventLoop->HasPending()) break;
      tEventLoop->RunDueTasks(true);
      continue;
    }
    if (!js::IsCallable(job.get())) continue;
    JS::Value ignored;
    if (JS::CallFunctionValue(aCx, JS::UndefinedValue(), job.get(), JS::ArgumentValues{0, nullptr},
                              &ignored)) {
      continue;
    }
    if (!JS::IsExceptionPending(aCx)) return false;
    aReport(aCx, aData);
  }
  // Marks the emptied queue.
  return JS::RunQueuedJobs(aCx, aReport, aData);
}

// The conformance-test host object "$262", defined only when the environment variable
// KBRSHELL_TEST262 is set (by the conformance runner): global, gc, evalScript, createRealm,
// detachArrayBuffer and IsHTMLDDA.
const char kTestHostVariable[] = "KBRSHELL_TEST262";

bool DefineTestHost(JSContext* aCx, JSObject* aGlobal, bool aInAgent = false);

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
  options.isRunOnce = true;
  return JS::EvaluateUtf8(aCx, options, source.data(), source.size(), aResult);
}

bool CreateRealm(JSContext* aCx, const JS::Value&, const JS::Value*, uint32_t,
                 JS::Value* aResult) {
  // The new realm shares the caller's compartment: scripts of the two realms hold each other's
  // objects directly, and only function realms tell them apart.
  JS::RealmCreationOptions options;
  options.sharedMemoryAndAtomics = true;
  options.existingCompartment = js::CurrentRealm(aCx)->compartment;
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

// $262.IsHTMLDDA: an object whose class emulates undefined, the way a document's "all"
// collection behaves (typeof gives "undefined", it converts to false and equals null and
// undefined loosely). Called with no argument or with the empty string it answers null.
bool CallHTMLDDA(JSContext*, JSObject*, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
                 JS::Value* aResult) {
  bool emptyText = aArgc > 0 && aArgs[0].IsString() && aArgs[0].ToString()->Empty();
  *aResult = aArgc == 0 || emptyText ? JS::NullValue() : JS::UndefinedValue();
  return true;
}

const js::JSClassOps kHTMLDDAClassOps = {nullptr, nullptr, CallHTMLDDA, nullptr, nullptr, nullptr};
const js::JSClass kHTMLDDAClass = {"HTMLDDA", js::kClassEmulatesUndefined, &kHTMLDDAClassOps};

// ---- Agents: scripts on threads of their own, sharing memory with the main script ----
//
// $262.agent.start runs a script on a new thread with its own context and global; the script
// registers a broadcast receiver, which $262.agent.broadcast calls on every agent with a
// SharedArrayBuffer over the same memory and a number. Agents report strings back through one
// locked queue that $262.agent.getReport reads.

constexpr uint32_t kAgentThreadStackSize = 8 * 1024 * 1024;

struct Agent {
  std::string source;
  js::EngineThread thread{kAgentThreadStackSize};
  // Guarded by the hub's lock.
  bool hasMessage = false;
  bool finished = false;
  js::SharedArrayRawBuffer* messageBuffer = nullptr;
  size_t messageLength = 0;
  bool messageGrowable = false;
  double messageNumber = 0;
};

struct AgentHub {
  halvane::detail::MutexImpl lock;
  halvane::detail::ConditionVariableImpl cond;
  std::vector<std::unique_ptr<Agent>> agents;
  std::deque<std::string> reports;
  bool stopping = false;
};

AgentHub& Hub() {
  static auto* hub = new AgentHub();
  return *hub;
}

// What an agent thread keeps for its host functions.
struct AgentThreadState {
  Agent* agent = nullptr;
  JS::Value receiver = JS::UndefinedValue();
};
thread_local AgentThreadState* tAgentState = nullptr;

void TraceAgentReceiver(js::Tracer* aTrc, void* aData) {
  JS::TraceHeapEdge(aTrc, &static_cast<AgentThreadState*>(aData)->receiver, "agent receiver");
}

bool AgentSleep(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
                JS::Value* aResult) {
  double milliseconds = 0;
  if (aArgc > 0 && !js::ConvertValueToNumber(aCx, aArgs[0], &milliseconds)) return false;
  if (milliseconds > 0) js::SleepCurrentThread(int64_t(milliseconds));
  *aResult = JS::UndefinedValue();
  return true;
}

bool AgentMonotonicNow(JSContext*, const JS::Value&, const JS::Value*, uint32_t,
                       JS::Value* aResult) {
  int64_t ticks = halvane::TimeStamp::Now() - halvane::TimeStamp::Startup();
  double seconds = halvane::BaseTimeDurationPlatformUtils::ToSeconds(ticks);
  *aResult = js::NumberValue(floor(seconds * 1000));
  return true;
}

void RunAgent(Agent* aAgent);

unsigned AgentThreadMain(void* aAgent) {
  js::NameCurrentThreadForDebugger("Script agent");
  RunAgent(static_cast<Agent*>(aAgent));
  AgentHub& hub = Hub();
  halvane::detail::MutexAutoLock lock(hub.lock);
  Agent* agent = static_cast<Agent*>(aAgent);
  agent->finished = true;
  if (agent->hasMessage) {
    agent->hasMessage = false;
    agent->messageBuffer->dropReference();
  }
  hub.cond.notify_all();
  return 0;
}

bool AgentStart(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
                JS::Value* aResult) {
  JSString* text = js::ConvertValueToString(aCx, aArgc > 0 ? aArgs[0] : JS::UndefinedValue());
  std::string source;
  if (!text || !StringToUTF8(aCx, text, &source)) return false;
  auto agent = std::make_unique<Agent>();
  agent->source = std::move(source);
  AgentHub& hub = Hub();
  halvane::detail::MutexAutoLock lock(hub.lock);
  if (!agent->thread.Create(AgentThreadMain, agent.get())) {
    JS::ReportErrorFormatted(aCx, "could not start an agent thread");
    return false;
  }
  hub.agents.push_back(std::move(agent));
  *aResult = JS::UndefinedValue();
  return true;
}

// Hands the buffer and the number to every running agent and returns once each has taken them.
bool AgentBroadcast(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
                    JS::Value* aResult) {
  JS::Value buffer = aArgc > 0 ? aArgs[0] : JS::UndefinedValue();
  if (!js::IsSharedArrayBufferValue(buffer)) {
    JS::ReportErrorFormatted(aCx, "broadcast's argument is not a SharedArrayBuffer");
    return false;
  }
  double number = 0;
  if (aArgc > 1 && !aArgs[1].IsUndefined() && !js::ConvertValueToNumber(aCx, aArgs[1], &number)) {
    return false;
  }
  js::SharedArrayBufferObject* object = js::AsSharedArrayBuffer(buffer.ToObjectOrNull());
  js::SharedArrayRawBuffer* raw = object->rawBufferObject();
  AgentHub& hub = Hub();
  halvane::detail::MutexAutoLock lock(hub.lock);
  for (auto& agent : hub.agents) {
    if (agent->finished || agent->hasMessage) continue;
    if (!raw->addReference()) {
      JS::ReportErrorFormatted(aCx, "too many references to a SharedArrayBuffer");
      return false;
    }
    agent->messageBuffer = raw;
    agent->messageLength = object->isGrowable() ? object->maxByteLength() : object->byteLength();
    agent->messageGrowable = object->isGrowable();
    agent->messageNumber = number;
    agent->hasMessage = true;
  }
  hub.cond.notify_all();
  for (;;) {
    bool taken = true;
    for (auto& agent : hub.agents) taken = taken && (agent->finished || !agent->hasMessage);
    if (taken) break;
    hub.cond.wait(hub.lock);
  }
  *aResult = JS::UndefinedValue();
  return true;
}

// The oldest report not read yet, or null.
bool AgentGetReport(JSContext* aCx, const JS::Value&, const JS::Value*, uint32_t,
                    JS::Value* aResult) {
  std::string report;
  {
    AgentHub& hub = Hub();
    halvane::detail::MutexAutoLock lock(hub.lock);
    if (hub.reports.empty()) {
      *aResult = JS::NullValue();
      return true;
    }
    report = std::move(hub.reports.front());
    hub.reports.pop_front();
  }
  JSString* text = JS::NewStringCopyUTF8Z(aCx, report.c_str());
  if (!text) return false;
  *aResult = JS::StringValue(text);
  return true;
}

bool AgentReport(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
                 JS::Value* aResult) {
  JSString* text = js::ConvertValueToString(aCx, aArgc > 0 ? aArgs[0] : JS::UndefinedValue());
  std::string report;
  if (!text || !StringToUTF8(aCx, text, &report)) return false;
  AgentHub& hub = Hub();
  halvane::detail::MutexAutoLock lock(hub.lock);
  hub.reports.push_back(std::move(report));
  *aResult = JS::UndefinedValue();
  return true;
}

bool AgentReceiveBroadcast(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
                           JS::Value* aResult) {
  JS::Value receiver = aArgc > 0 ? aArgs[0] : JS::UndefinedValue();
  if (!js::IsCallable(receiver)) {
    JS::ReportErrorFormatted(aCx, "receiveBroadcast's argument is not a function");
    return false;
  }
  tAgentState->receiver = receiver;
  *aResult = JS::UndefinedValue();
  return true;
}

bool AgentLeaving(JSContext*, const JS::Value&, const JS::Value*, uint32_t, JS::Value* aResult) {
  *aResult = JS::UndefinedValue();
  return true;
}

// $262.agent: the main thread's side, or an agent's own side.
bool DefineAgentHost(JSContext* aCx, JSObject* aHost, bool aInAgent) {
  JSObject* agent = JS::NewEmptyPlainObject(aCx);
  if (!agent) return false;
  js::Rooted<JS::Value> root(aCx->runtime(), js::RootKind::Value, JS::ObjectValue(agent));
  js::NativeObject* native = agent->asNative();
  // The harness wraps some of them: writable and configurable.
  constexpr uint8_t kFlags = js::kWritable | js::kConfigurable;
  bool ok = js::DefineHostFunction(aCx, native, "sleep", AgentSleep, 1, kFlags) &&
            js::DefineHostFunction(aCx, native, "monotonicNow", AgentMonotonicNow, 0, kFlags);
  if (aInAgent) {
    ok =
        ok &&
        js::DefineHostFunction(aCx, native, "receiveBroadcast", AgentReceiveBroadcast, 1, kFlags) &&
        js::DefineHostFunction(aCx, native, "report", AgentReport, 1, kFlags) &&
        js::DefineHostFunction(aCx, native, "leaving", AgentLeaving, 0, kFlags);
  } else {
    ok = ok && js::DefineHostFunction(aCx, native, "start", AgentStart, 1, kFlags) &&
         js::DefineHostFunction(aCx, native, "broadcast", AgentBroadcast, 2, kFlags) &&
         js::DefineHostFunction(aCx, native, "getReport", AgentGetReport, 0, kFlags);
  }
  return ok && JS::DefinePropertyByNameWithObject(aCx, aHost, "agent", agent, JS::kPropEnumerate);
}

// At exit: agents waiting for a broadcast end, and every agent thread is joined.
void StopAgents() {
  AgentHub& hub = Hub();
  std::vector<std::unique_ptr<Agent>> agents;
  {
    halvane::detail::MutexAutoLock lock(hub.lock);
    hub.stopping = true;
    hub.cond.notify_all();
    agents = std::move(hub.agents);
  }
  for (auto& agent : agents) agent->thread.Join();
  halvane::detail::MutexAutoLock lock(hub.lock);
  hub.reports.clear();
  hub.stopping = false;
}

bool DefineHTMLDDA(JSContext* aCx, JSObject* aHost) {
  JSObject* dda = JS::NewObjectOfClassDefaultProto(aCx, &kHTMLDDAClass);
  return dda &&
         JS::DefinePropertyByNameWithObject(aCx, aHost, "IsHTMLDDA", dda, JS::kPropEnumerate);
}

bool DefineTestHost(JSContext* aCx, JSObject* aGlobal, bool aInAgent) {
  JSObject* host = JS::NewEmptyPlainObject(aCx);
  if (!host) return false;
  js::Rooted<JS::Value> root(aCx->runtime(), js::RootKind::Value, JS::ObjectValue(host));
  if (!DefineAgentHost(aCx, host, aInAgent)) return false;
  if (aInAgent) {
    return JS::DefinePropertyByNameWithObject(aCx, host, "global", aGlobal, JS::kPropEnumerate) &&
           JS::DefinePropertyByNameWithObject(aCx, aGlobal, "$262", host,
                                              JS::kPropReadOnly | JS::kPropPermanent);
  }
  return JS::DefinePropertyByNameWithObject(aCx, host, "global", aGlobal, JS::kPropEnumerate) &&
         js::DefineHostFunction(aCx, host->asNative(), "gc", CollectGarbage, 0, 0) &&
         js::DefineHostFunction(aCx, host->asNative(), "clearKeptObjects", ClearKeptObjects, 0,
                                0) &&
         js::DefineHostFunction(aCx, host->asNative(), "evalScript", EvalScript, 1, 0) &&
         js::DefineHostFunction(aCx, host->asNative(), "createRealm", CreateRealm, 0, 0) &&
         js::DefineHostFunction(aCx, host->asNative(), "detachArrayBuffer", DetachArrayBuffer, 1,
                                0) &&
         DefineHTMLDDA(aCx, host) &&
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
  options.isRunOnce = true;
  JS::Value result;
  bool ok = JS::EvaluateUtf8(aCx, options, aText.data(), aText.size(), &result);
  if (!ok) (void)js::PrintAndClearPendingException(aCx, sShell.err);  // false: nothing to print
  if (sShell.quitting) return ok;
  // The jobs the script queued run before the next script; one that throws is reported and
  // counts as a failure of this script.
  bool jobFailed = false;
  if (!RunJobsAndTasks(aCx, ReportJobException, &jobFailed)) return false;
  // Agents have no clean-up jobs of their own.
  if (tAgentState) return ok && !jobFailed;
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
    if (!RunJobsAndTasks(aCx, ReportJobException, &jobFailed)) return false;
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
  JS::Value evaluation = JS::UndefinedValue();
  bool ok = sShell.modules->RunModule(aPath, text, &evaluation);
  js::Rooted<JS::Value> promise(aCx->runtime(), js::RootKind::Value, evaluation);
  // An error of the evaluation is reported like an uncaught exception: at once, or once the
  // jobs have run for a graph that awaits.
  auto settle = [&]() {
    if (!ok || !promise.get().IsObject()) return;
    if (!JS::HandleModuleEvaluationResult(aCx, promise.get().ToObjectOrNull(),
                                          JS::ModuleFailureMode::ThrowSync)) {
      (void)js::PrintAndClearPendingException(aCx, sShell.err);
      ok = false;
    }
    promise.set(JS::UndefinedValue());
  };
  if (!ok) (void)js::PrintAndClearPendingException(aCx, sShell.err);  // false: nothing to print
  if (ok && js::GetPromiseState(promise.get().ToObjectOrNull()) != js::PromiseState::Pending) {
    settle();
  }
  if (sShell.quitting) return ok;
  bool jobFailed = false;
  if (!RunJobsAndTasks(aCx, ReportJobException, &jobFailed)) return false;
  settle();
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
  // An agent's engine runs on its own thread inside the running engine, with the agent's side
  // of the test host and no finalization clean-up of its own.
  bool Start(bool aAgent = false) {
    mAgent = aAgent;
    if (aAgent) return StartContext();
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
    // The shell reads no preferences: the shared-memory features take their preferences'
    // defaults (on).
    js::EngineFeatureSettings& settings = js::GetEngineFeatureSettings();
    settings.atomicsWaitAsync = true;
    settings.atomicsPause = true;
    // The conformance host runs with the legacy RegExp statics' receiver and realm checks.
    if (getenv(kTestHostVariable)) js::SetEnginePref(js::EnginePref::experimental_legacy_regexp, 1);
    return StartContext();
  }
  ~ShellEngine() {
    if (!mCx) {
      if (mStartedEngine) JS::ShutDownEngine();
      return;
    }
    if (mLoop) {
      mLoop->ShutDown();
      tEventLoop = nullptr;
    }
    // Jobs left behind by quit are dropped, so that the last collection finalizes them too.
    while (!JS::DequeueNextMicroTask(mCx).IsNull()) {
    }
    if (!mAgent) {
      JS::SetHostCleanupFinalizationRegistryCallback(mCx, nullptr, nullptr);
      sShell.cleanupJobs.clear();
      for (js::Realm* realm : sShell.testRealms) js::DestroyRealm(mCx, realm);
      sShell.testRealms.clear();
    }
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
  bool StartContext() {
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
    mLoop.emplace(mCx);
    tEventLoop = &*mLoop;
    if (mAgent) {
      return DefineTestHost(mCx, global, true) &&
             js::DefineHostFunction(mCx, global->asNative(), "print", Print, 0, 0);
    }
    if (getenv(kTestHostVariable) && !DefineTestHost(mCx, global)) return false;
    if (!js::AddBlackRootTracer(mCx->runtime(), TraceCleanupJobs, nullptr)) return false;
    JS::SetHostCleanupFinalizationRegistryCallback(mCx, QueueCleanupJob, nullptr);
    return JS_InitReflectParse(mCx, global) &&
           js::DefineHostFunction(mCx, global->asNative(), "print", Print, 0, 0) &&
           js::DefineHostFunction(mCx, global->asNative(), "quit", Quit, 0, 0) &&
           js::DefineHostFunction(mCx, global->asNative(), "gc", CollectGarbage, 0, 0);
  }

  JSContext* mCx = nullptr;
  js::Realm* mRealm = nullptr;
  std::optional<JS::AutoRealmEntry> mEntered;
  std::optional<EventLoop> mLoop;
  bool mHeap = false;
  bool mStartedEngine = false;
  bool mAgent = false;
};

// An agent's thread: its script, then each broadcast handed to its receiver, until the shell
// stops the agents or the script registered no receiver.
void RunAgent(Agent* aAgent) {
  AgentThreadState state;
  state.agent = aAgent;
  tAgentState = &state;
  {
    ShellEngine engine;
    if (!engine.Start(true)) {
      if (engine.cx()) (void)js::PrintAndClearPendingException(engine.cx(), sShell.err);
      tAgentState = nullptr;
      return;
    }
    JSContext* cx = engine.cx();
    if (js::AddBlackRootTracer(cx->runtime(), TraceAgentReceiver, &state)) {
      bool ok = RunText(cx, "agent", aAgent->source);
      AgentHub& hub = Hub();
      while (ok && state.receiver.IsObject()) {
        js::SharedArrayRawBuffer* raw;
        size_t length;
        bool growable;
        double number;
        {
          halvane::detail::MutexAutoLock lock(hub.lock);
          while (!aAgent->hasMessage && !hub.stopping) hub.cond.wait(hub.lock);
          if (!aAgent->hasMessage) break;
          raw = aAgent->messageBuffer;
          length = aAgent->messageLength;
          growable = aAgent->messageGrowable;
          number = aAgent->messageNumber;
          aAgent->messageBuffer = nullptr;
          aAgent->hasMessage = false;
          hub.cond.notify_all();
        }
        // The object takes over the reference the broadcast took for this agent.
        js::SharedArrayBufferObject* buffer =
            growable ? js::SharedArrayBufferObject::NewGrowable(cx, raw, length)
                     : js::SharedArrayBufferObject::New(cx, raw, length);
        if (!buffer) {
          raw->dropReference();
          (void)js::PrintAndClearPendingException(cx, sShell.err);
          break;
        }
        js::Rooted<JS::Value> receiver(cx->runtime(), js::RootKind::Value, state.receiver);
        JS::Value args[2] = {JS::ObjectValue(buffer), js::NumberValue(number)};
        js::Rooted<JS::Value> bufferRoot(cx->runtime(), js::RootKind::Value, args[0]);
        JS::Value ignored;
        bool jobFailed = false;
        if (!JS::CallFunctionValue(cx, JS::UndefinedValue(), receiver.get(),
                                   JS::ArgumentValues{2, args}, &ignored)) {
          (void)js::PrintAndClearPendingException(cx, sShell.err);
        }
        if (!RunJobsAndTasks(cx, ReportJobException, &jobFailed)) break;
      }
      js::RemoveBlackRootTracer(cx->runtime(), TraceAgentReceiver, &state);
    }
  }
  tAgentState = nullptr;
}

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
  JS::SetPromiseRejectionTracker(engine.cx(), TrackRejection, nullptr);
  bool ok = ProcessArgs(engine.cx(), args);
  StopAgents();
  PrintUnhandledRejections(engine.cx());
  JS::SetPromiseRejectionTracker(engine.cx(), nullptr, nullptr);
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
