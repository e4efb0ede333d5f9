/*
 * Runs a proxy auto-configuration script in an engine context and hands the text FindProxyForURL
 * returns to a completion callback. Configuring builds the context, runs the helper script and
 * then the given script in its global, and marks it ready; requests are refused until then. During
 * a request the evaluator sits in a thread-private slot, where the native functions dnsResolve and
 * myIpAddress find it. These can wait for DNS by spinning the thread's event loop, so other calls
 * may arrive in the middle of a script: mRunning defers a new configuration or the teardown and
 * makes a nested request fail.
 */
#include "vazazar/base/ProxyAutoConfig.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/public/CallAPI.h"
#include "js/src/public/ContextAPI.h"
#include "js/src/public/ErrorAPI.h"
#include "js/src/public/ExceptionAPI.h"
#include "js/src/public/GCAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/public/StringAPI.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineCells.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/DNSService.h"

namespace halvane::net {

extern halvane::LazyLogModuleHandle gProxyLog;
#define PAC_LOG(...) HLV_LOG(gProxyLog, halvane::LogLevel::Debug, __VA_ARGS__)

namespace {

// The thread-private index the PAC manager hands out; kNoIndex until then.
constexpr uint32_t kNoIndex = UINT32_MAX;
// One index serves the whole process: SetThreadLocalIndex writes it, Running and GetProxyForURI
// read it, and being atomic it may be set from a different thread.
std::atomic<uint32_t> sRunningIndex{kNoIndex};

// What the stack of the evaluating thread leaves for native frames below the engine's limit.
constexpr size_t kStackReserve = 64 * 1024;

// Borrows the flags and cOps of the engine's own global class, so objects of this class can serve
// as a realm's global under another name.
const js::JSClass kPACGlobalClass = {"PACResolutionThreadGlobal", js::GlobalObjectClass.flags,
                                     js::GlobalObjectClass.cOps};

// The UTF-8 text of an engine string; false with the exception pending.
bool StringToUTF8(JSContext* aCx, JSString* aString, bqCString& aText) {
  char* bytes = JS::EncodeStringToUTF8(aCx, aString);
  if (!bytes) return false;
  aText.AssignChars(bytes);
  js_free(bytes);
  return true;
}

// The 16-bit copy of an engine string; false with the exception pending.
bool StringToUTF16(JSContext* aCx, JSString* aString, bqString& aText) {
  // A concatenated string may be held in pieces; linearizing gives one run of characters to copy,
  // and can itself run out of memory.
  JSString* linear = JS::EnsureLinearString(aCx, aString);
  if (!linear) return false;
  const size_t length = linear->Length();
  // The engine does not see a failed allocation in aText, so the error is raised by hand to keep
  // the rule that false comes with an exception pending.
  if (!aText.SetLength(length, halvane::fallible)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return JS::CopyStringCharsToBuffer(aCx, std::span<char16_t>(aText.BeginWriting(), length),
                                     linear);
}

// Accepts IPv4 and IPv6 addresses. On false aText is left untouched, so a caller can go on to its
// next source of an address.
bool AddressToText(const NetAddr& aAddress, bqCString& aText) {
  if (aAddress.Family() != NetAddr::kFamilyInet && aAddress.Family() != NetAddr::kFamilyInet6) {
    return false;
  }
  std::string text;
  if (!aAddress.ToAddressString(text)) return false;
  aText.AssignChars(text.c_str());
  return true;
}

// --- The host functions of the PAC global ---

bool PACDnsResolve(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
                   JS::Value* aResult) {
  if (BQ_IsMainThread()) {
    return false;
  }
  if (aArgc < 1) {
    js::ReportMissingArguments(aCx, "dnsResolve", 1, aArgc);
    return false;
  }
  *aResult = JS::NullValue();
  // Other types are not converted: dnsResolve(5) answers null, as does a lookup that fails below.
  // A script can test for null, whereas returning false makes the call itself fail.
  if (!aArgs[0].IsString()) {
    return true;
  }
  bqString wide;
  if (!StringToUTF16(aCx, aArgs[0].ToString(), wide)) {
    return false;
  }
  bqCString host;
  if (!AppendUtf16AsUtf8(host, wide.get(), wide.Length(), 0)) {
    return false;
  }
  ProxyAutoConfig* pac = ProxyAutoConfig::Running();
  NetAddr address;
  bqCString text;
  // A time-out of 0 arms no timer, so the script waits here until the lookup ends or Shutdown is
  // called, while the event loop runs other work of this thread.
  if (pac && pac->ResolveAddress(host, &address, 0) && AddressToText(address, text)) {
    JSString* string = JS::NewStringCopyLatin1Z(aCx, text.get());
    if (!string) return false;
    *aResult = JS::StringValue(string);
  }
  return true;
}

bool PACMyIpAddress(JSContext* aCx, const JS::Value&, const JS::Value*, uint32_t,
                    JS::Value* aResult) {
  ProxyAutoConfig* pac = BQ_IsMainThread() ? nullptr : ProxyAutoConfig::Running();
  if (!pac) {
    return false;
  }
  return pac->MyIPAddress(aCx, aResult);
}

bool PACAlert(JSContext* aCx, const JS::Value&, const JS::Value* aArgs, uint32_t aArgc,
              JS::Value* aResult) {
  if (aArgc < 1) {
    js::ReportMissingArguments(aCx, "alert", 1, aArgc);
    return false;
  }
  // Unlike dnsResolve, alert takes a value of any type. The conversion may run a script-defined
  // toString, and an exception from that fails the alert.
  JSString* string = js::ConvertValueToString(aCx, aArgs[0]);
  if (!string) return false;
  bqString text;
  if (!StringToUTF16(aCx, string, text)) return false;
  bqString message;
  message.AssignChars(u"PAC-alert: ");
  message.AppendCopyOfString(text);
  ProxyAutoConfig::LogToConsole(message);
  *aResult = JS::UndefinedValue();
  return true;
}

struct PACFunction {
  const char* mName;
  js::HostNative mNative;
  uint16_t mArity;
  uint8_t mFlags;
};
// mArity does not stop a script from passing fewer arguments, so dnsResolve and alert check aArgc
// before they read aArgs. A function added here needs the same check if it takes arguments.
constexpr PACFunction kPACGlobalFunctions[] = {
    {"dnsResolve", PACDnsResolve, 1, 0},
    {"myIpAddress", PACMyIpAddress, 0, 0},
    {"alert", PACAlert, 1, 0},
};

void PACWarningReporter(JSContext*, JS::ErrorReport* aReport) {
  ProxyAutoConfig::LogScriptMessage(aReport, "Warning");
}

// Entered for the length of every script call: leaving with an exception pending reports it
// as an error and clears it.
class AutoPACErrorReporter {
 public:
  AutoPACErrorReporter(JSContext* aCx, js::Realm* aRealm) : mCx(aCx), mRealm(aCx, aRealm) {}
  ~AutoPACErrorReporter() {
    if (!JS::IsExceptionPending(mCx)) return;
    JS::Value exception;
    if (!JS::FetchPendingException(mCx, &exception)) {
      JS::ClearPendingException(mCx);
      return;
    }
    // Once the pending exception is cleared, the context no longer keeps the thrown object alive.
    // This root does, because the report and conversion calls below can trigger a collection.
    js::Rooted<JS::Value> rooted(mCx->runtime(), js::RootKind::Value, exception);
    JS::ClearPendingException(mCx);
    JS::ErrorReportHolder holder;
    if (exception.IsObject() &&
        JS::ErrorReportFromErrorObject(mCx, exception.ToObjectOrNull(), &holder) &&
        holder.report()) {
      ProxyAutoConfig::LogScriptMessage(holder.report(), "Error");
    } else if (JSString* text = js::ConvertValueToString(mCx, exception)) {
      // A thrown value that is no Error object: its text is the whole report.
      bqCString message;
      if (StringToUTF8(mCx, text, message)) {
        JS::ErrorReport report;
        report.message = message.get();
        ProxyAutoConfig::LogScriptMessage(&report, "Error");
      }
    }
    // Converting the thrown value can throw in turn, for example from its toString. That second
    // exception is dropped here so that it does not carry over into the next script call.
    JS::ClearPendingException(mCx);
  }
  AutoPACErrorReporter(const AutoPACErrorReporter&) = delete;
  AutoPACErrorReporter& operator=(const AutoPACErrorReporter&) = delete;

 private:
  JSContext* mCx;
  // Destroyed after the destructor body has run, so the reporting there still takes place inside
  // the realm.
  JS::AutoRealmEntry mRealm;
};

// The stack the current thread was made with, when it is one of ours.
size_t CurrentThreadStackSize() {
  if (halvane::bqThread* thread = GetCurrentThreadIfRegistered()) {
    // A recorded size of 0 counts as unknown and falls through to the default.
    if (uint32_t size = thread->StackSize()) return size;
  }
  return DefaultThreadStackSize();
}

}  // namespace

// --- PacScriptContext ---

PacScriptContext::~PacScriptContext() {
  if (!mCx) return;
  if (mGlobal) {
    JS::AutoRealmEntry entered(mCx, mRealm);
    // The order of teardown matters: the global's root is emptied and removed first, then its
    // realm goes, and then the collection can finalize what they kept alive.
    mGlobal->set(nullptr);
  }
  mGlobal.reset();
  if (mRealm) js::DestroyRealm(mCx, mRealm);
  // False when Init failed before the heap existed or was never called; then there is no heap to
  // collect or finish and just the context is deleted.
  if (mHeapStarted) {
    // Nothing is rooted any more: the last collection finalizes every script and object.
    JS::PrepareForFullGC(mCx);
    JS::NonIncrementalGC(mCx, JS::GCOptions::Shutdown, JS::GCReason::DESTROY_RUNTIME);
    js::gc::GCMarker* marker = mCx->runtime()->gc->marker;
    if (marker->isMarking()) marker->resetMarking();
    marker->finishCollection();
    js::FinishObjectModel(mCx->runtime());
    js::FinalizeAllStrings(mCx->runtime());
    js::gc::FinishRuntimeHeap(mCx->runtime());
  }
  // Comes last, because the steps above reach the runtime through mCx.
  JS::DeleteContext(mCx);
}

// A failure may leave the context half built. The destructor copes because it tests mGlobal,
// mRealm and mHeapStarted separately, so the caller just drops the object.
bqresult PacScriptContext::Init(size_t aStackQuota) {
  JS::SetStackQuotas(mCx, aStackQuota, aStackQuota, aStackQuota);
  mCx->runtime()->warningReporter = PACWarningReporter;
  if (!js::gc::InitRuntimeHeap(mCx->runtime())) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  // Set as soon as the heap exists, so that a failure in a later step still gets the full heap
  // teardown.
  mHeapStarted = true;
  if (!JS::InitSelfHostedCode(mCx, nullptr, 0, nullptr)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  JS::RealmCreationOptions options;
  options.compartmentSpecifier =
      JS::RealmCreationOptions::CompartmentSpecifier::NewCompartmentInSystemZone;
  JSObject* global = JS::NewGlobalObjectWithClass(mCx, &kPACGlobalClass, nullptr, options, &mRealm);
  if (!global) {
    // No AutoPACErrorReporter is active yet, since it needs the realm being made here, so the
    // exception is cleared by hand.
    JS::ClearPendingException(mCx);
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  mGlobal.emplace(mCx->runtime(), js::RootKind::Object, global);
  // Enters the new realm for defining the functions, and logs the exception if one of them cannot
  // be defined.
  AutoPACErrorReporter reporter(mCx, mRealm);
  for (const PACFunction& function : kPACGlobalFunctions) {
    if (!js::DefineHostFunction(mCx, global->asNative(), function.mName, function.mNative,
                                function.mArity, function.mFlags)) {
      return BQ_ERROR_FAILURE;
    }
  }
  return BQ_OK;
}

// --- PACResolver ---

PACResolver::PACResolver(bqIEventTarget* aTarget) : mTarget(aTarget) {}
PACResolver::~PACResolver() = default;

bqresult PACResolver::QueryInterface(const bqIID& aIID, void** aResult) {
  bqISupports* found = nullptr;
  if (aIID == BQ_GET_IID(bqIDNSListener) || aIID == BQ_GET_IID(bqISupports)) {
    // Several bases derive from bqISupports. Answering that IID through bqIDNSListener each time
    // gives the object a single identity pointer.
    found = static_cast<bqIDNSListener*>(this);
  } else if (aIID == BQ_GET_IID(bqITimerCallback)) {
    found = static_cast<bqITimerCallback*>(this);
  } else if (aIID == BQ_GET_IID(bqINamed)) {
    found = static_cast<bqINamed*>(this);
  }
  if (!found) {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  AddRef();
  *aResult = found;
  return BQ_OK;
}

// The count starts at 0, so the first holder of a new resolver brings it to 1.
uint32_t PACResolver::AddRef() { return uint32_t(++mRefCnt); }

uint32_t PACResolver::Release() {
  // The decision uses the value the decrement returned. Reading mRefCnt again could see another
  // thread's change, and two threads might both delete or neither.
  const uint64_t count = --mRefCnt;
  if (count == 0) delete this;
  return uint32_t(count);
}

bqresult PACResolver::OnLookupComplete(bqICancelable*, bqIDNSRecord* aRecord, bqresult aStatus) {
  bqCOMPtr<bqITimer> timer;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    timer = std::move(mTimeoutTimer);
    mPendingRequest = nullptr;
    mFinished = true;
  }
  if (timer) {
    (void)timer->Cancel();  // a timer that already fired has nothing to cancel
  }
  mLookupStatus = aStatus;
  mRecord = aRecord;
  return BQ_OK;
}

// Called by the timer, and by ResolveAddress with a null timer to abandon a lookup at shutdown. If
// no request is stored there is nothing to cancel and mFinished stays as it is.
bqresult PACResolver::Notify(bqITimer*) {
  bqCOMPtr<bqICancelable> request;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    request = std::move(mPendingRequest);
    mTimeoutTimer = nullptr;
    // Ends the wait at once, without the cancelled lookup's completion. mRecord is then still
    // null, which ResolveAddress turns into a failure.
    if (request) mFinished = true;
  }
  if (request) {
    (void)request->Cancel(BQ_ERROR_NET_TIMEOUT);  // the lookup then completes with that status
  }
  return BQ_OK;
}

bqresult PACResolver::GetName(bqACString& aName) {
  aName.AssignLiteral("PACResolver");
  return BQ_OK;
}

void PACResolver::SetPendingRequest(bqICancelable* aRequest) {
  halvane::detail::MutexAutoLock lock(mLock);
  // A lookup answered from the cache may have completed already.
  if (!mFinished) mPendingRequest = aRequest;
}

void PACResolver::SetTimeoutTimer(bqITimer* aTimer) {
  bool finished;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    finished = mFinished;
    if (!finished) mTimeoutTimer = aTimer;
  }
  if (finished) (void)aTimer->Cancel();  // nothing left to time out
}

bool PACResolver::Finished() {
  halvane::detail::MutexAutoLock lock(mLock);
  return mFinished;
}

// --- ProxyAutoConfig ---

ProxyAutoConfig::ProxyAutoConfig() = default;

// On the PAC thread, or when Init never set a thread, the context is released normally with the
// member.
ProxyAutoConfig::~ProxyAutoConfig() {
  if (mScript && mPACThread && !mPACThread->IsOnCurrentThreadInfallible()) {
    // The engine context may only go on its own thread; Shutdown there releases it.
    PAC_LOG("ProxyAutoConfig destroyed off its thread; its script context is leaked");
    (void)mScript.release();
  }
}

bqresult ProxyAutoConfig::Init(bqIThread* aPACThread) {
  mPACThread = aPACThread;
  return BQ_OK;
}

void ProxyAutoConfig::SetThreadLocalIndex(uint32_t aIndex) { sRunningIndex = aIndex; }

// Null outside a request as well, because GetProxyForURI empties the slot when the script is done.
ProxyAutoConfig* ProxyAutoConfig::Running() {
  const uint32_t index = sRunningIndex;
  return index == kNoIndex ? nullptr : static_cast<ProxyAutoConfig*>(KT_GetThreadPrivate(index));
}

void ProxyAutoConfig::LogToConsole(const bqString& aMessage) {
  PAC_LOG("PAC console: %s", bqCString(LossyCopyToNewCString(aMessage)).get());
  bqCOMPtr<bqIConsoleService> console = halvane::services::GetConsoleService();
  if (console) {
    (void)console->LogStringMessage(aMessage.get());  // a failing console loses the message
  }
}

// With kind "Error", message "x is not defined" and source line "foo(x)" the console gets "PAC
// Execution Error: x is not defined [foo(x)]". A null message or source line leaves its place
// empty.
void ProxyAutoConfig::LogScriptMessage(const JS::ErrorReport* aReport, const char* aKind) {
  bqString message;
  message.AssignChars(u"PAC Execution ");
  (void)AppendUtf8AsUtf16(message, aKind, strlen(aKind), message.Length());
  message.AppendChars(u": ");
  if (aReport->message) {
    (void)AppendUtf8AsUtf16(message, aReport->message, strlen(aReport->message), message.Length());
  }
  message.AppendChars(u" [");
  if (aReport->lineBuffer) {
    message.AppendChars(aReport->lineBuffer, aReport->lineBufferLength);
  }
  message.AppendChars(u"]");
  LogToConsole(message);
}

void ProxyAutoConfig::ConfigurePAC(const bqACString& aURL, const bqACString& aScript,
                                   bool aIncludePath, uint32_t aExtraHeapSize, bqIEventTarget*) {
  // Takes effect at once, even when the script itself is deferred. A request already running is
  // not affected, as it trimmed its URL before the script started.
  mIncludePath = aIncludePath;
  if (mShutdown) {
    return;
  }
  // There is one pending slot, so if several configurations arrive during a single script the last
  // one wins.
  if (mRunning) {
    // A script is waiting in a nested loop of this thread: the new one replaces it afterwards.
    mPendingConfig = PendingConfig{bqCString(aURL), bqCString(aScript), aExtraHeapSize};
    return;
  }
  SetupPAC(bqCString(aURL), bqCString(aScript), aExtraHeapSize);
}

void ProxyAutoConfig::SetupPAC(const bqCString& aURL, const bqCString& aScript,
                               uint32_t aExtraHeapSize) {
  // The old script goes first and is not restored if the new one fails. Requests then get
  // BQ_ERROR_NOT_AVAILABLE until a later configuration succeeds.
  DestroyContext();
  mScriptURL = aURL;
  // Clamps instead of wrapping: an extra size of 0 gives 32 MiB, and anything above 4261412863
  // gives UINT32_MAX rather than a tiny heap.
  const uint32_t heap =
      aExtraHeapSize > UINT32_MAX - kHeapLimit ? UINT32_MAX : kHeapLimit + aExtraHeapSize;
  JSContext* cx = JS::CreateContext(heap, nullptr);
  if (!cx) {
    PAC_LOG("ProxyAutoConfig: no script context for %s", aURL.get());
    return;
  }
  mScript = std::make_unique<PacScriptContext>(cx);
  // The PAC thread's stack is smaller than the usual quota: the engine must report an
  // over-recursion before the thread runs out of stack.
  const size_t stack = CurrentThreadStackSize();
  // A 256 KiB stack gives a quota of 192 KiB, and a 2 MiB stack is capped at kStackQuota, 1 MiB. A
  // stack of 64 KiB or less gets half its size, as subtracting the reserve would leave zero or
  // wrap around.
  const size_t quota =
      stack > kStackReserve ? std::min(kStackQuota, stack - kStackReserve) : stack / 2;
  if (BQ_FAILED(mScript->Init(quota))) {
    PAC_LOG("ProxyAutoConfig: the PAC global could not be set up");
    mScript = nullptr;
    return;
  }
  // Both texts run in the same global. The helpers come first so that top-level code of the
  // configured script can already call them.
  if (!RunScriptText("proxy-auto-config-helpers", bqCString(kPACHelperScript)) ||
      !RunScriptText(aURL.get(), aScript)) {
    PAC_LOG("ProxyAutoConfig: the script of %s does not run", aURL.get());
    return;
  }
  mScript->SetReady(true);
}

// Needs an mScript whose Init succeeded. The reporter logs compile and run-time errors on return,
// so callers get no more than the result.
bool ProxyAutoConfig::RunScriptText(const char* aFileName, const bqCString& aText) {
  JSContext* cx = mScript->Context();
  AutoPACErrorReporter reporter(cx, mScript->GlobalRealm());
  JS::CompileOptions options;
  options.fileName = aFileName;
  options.lineno = 1;
  js::JSScript* script = JS::CompileScriptUtf8(cx, options, aText.get(), aText.Length());
  if (!script) return false;
  JS::Value ignored;
  return JS::ExecuteScript(cx, script, &ignored);
}

void ProxyAutoConfig::GetProxyForURI(const bqACString& aSpec, const bqACString& aHost,
                                     Completion aDone) {
  // A request arriving while a script runs is refused, not queued. The callback is called before
  // this method returns, here as on the normal path.
  if (mShutdown || !mScript || !mScript->IsReady() || mRunning) {
    aDone(BQ_ERROR_NOT_AVAILABLE, bqCString());
    return;
  }
  bqCString spec(aSpec);
  if (!mIncludePath) {
    // Without the path preference the script sees secure URLs only up to their host and port.
    const char* colon = strchr(spec.get(), ':');
    // A URL without a colon yields an empty scheme and is passed on unchanged.
    const bqCString scheme(spec.get(), colon ? uint32_t(colon - spec.get()) : 0);
    if (scheme.EqualsCStr("https") || scheme.EqualsCStr("wss")) {
      const char* authority = strstr(spec.get(), "://");
      if (authority) {
        const char* end = strpbrk(authority + 3, "/?#");
        if (end) spec.Truncate(uint32_t(end - spec.get()));
        spec.AppendChars("/");
      }
    }
  }
  mRunning = true;
  mRunningHost = aHost;
  // Read once, so the slot emptied after the call is the one filled here even if the index changes
  // meanwhile.
  const uint32_t index = sRunningIndex;
  if (index != kNoIndex) (void)KT_SetThreadPrivate(index, this);  // a slot always takes a value

  // Stays in force if a string cannot be made, the script throws or the answer is not a string.
  bqresult status = BQ_ERROR_FAILURE;
  bqCString answer;
  {
    // This block must end before FinishDeferredWork, which may destroy the context: the reporter
    // still needs it to log an exception and leave the realm.
    JSContext* cx = mScript->Context();
    AutoPACErrorReporter reporter(cx, mScript->GlobalRealm());
    JSString* specString = JS::NewStringCopyUTF8Z(cx, spec.get());
    // Rooted because creating the host string can trigger a collection while nothing else holds
    // this one.
    js::Rooted<JS::Value> specValue(cx->runtime(), js::RootKind::Value,
                                    specString ? JS::StringValue(specString) : JS::NullValue());
    JSString* hostString =
        specString ? JS::NewStringCopyUTF8Z(cx, bqCString(aHost).get()) : nullptr;
    if (hostString) {
      JS::Value args[2] = {specValue.get(), JS::StringValue(hostString)};
      js::Rooted<JS::Value> hostValue(cx->runtime(), js::RootKind::Value, args[1]);
      JS::Value result;
      if (JS::CallMethodByName(cx, mScript->Global(), "FindProxyForURL",
                               JS::ArgumentValues{2, args}, &result) &&
          result.IsString() && StringToUTF8(cx, result.ToString(), answer)) {
        status = BQ_OK;
      } else if (!JS::IsExceptionPending(cx)) {
        PAC_LOG("ProxyAutoConfig: FindProxyForURL answered no string");
      }
    }
  }

  if (index != kNoIndex) (void)KT_SetThreadPrivate(index, nullptr);  // as above
  mRunningHost.Truncate();
  // Cleared before the callback, so that the callback can itself start the next request.
  mRunning = false;
  aDone(status, answer);
  FinishDeferredWork();
}

void ProxyAutoConfig::FinishDeferredWork() {
  // Shutdown beats a waiting configuration, which is dropped instead of being set up.
  if (mShutdown) {
    mPendingConfig.reset();
    DestroyContext();
    return;
  }
  if (mPendingConfig) {
    // Moved into a local first: SetupPAC takes references to these strings, and they must outlive
    // the reset of mPendingConfig.
    PendingConfig config = std::move(*mPendingConfig);
    mPendingConfig.reset();
    SetupPAC(config.mURL, config.mScript, config.mExtraHeapSize);
  }
}

void ProxyAutoConfig::GC() {
  // Skipped during a script, since this can be reached from the nested event loop with engine
  // frames still on the stack.
  if (mRunning || !mScript) return;
  mScript->Context()->runtime()->gc->maybeCollect();
}

void ProxyAutoConfig::Shutdown() {
  // This flag also ends the wait in ResolveAddress. A running script sees its lookup fail, and
  // once it returns FinishDeferredWork destroys the context.
  mShutdown = true;
  if (!mRunning) {
    DestroyContext();
  }
}

void ProxyAutoConfig::DestroyContext() { mScript = nullptr; }

bool ProxyAutoConfig::ResolveAddress(const bqCString& aHost, NetAddr* aAddress,
                                     uint32_t aTimeoutMs) {
  RefPtr<DNSService> dns = DNSService::GetDNSServiceAnyThread();
  halvane::bqThread* thread = BQ_GetCurrentThread();
  if (!dns || !thread) {
    return false;
  }
  bqCOMPtr<bqIEventTarget> target = mPACThread ? static_cast<bqIEventTarget*>(mPACThread.get())
                                               : static_cast<bqIEventTarget*>(thread);
  // Reference-counted rather than local to this frame, because a completion can still arrive after
  // a time-out or shutdown has ended the wait.
  RefPtr<PACResolver> resolver = new PACResolver(target);
  bqCOMPtr<bqICancelable> request;
  if (BQ_FAILED(dns->AsyncResolveWithAttributes(aHost, RESOLVE_TYPE_DEFAULT, 0, std::string(), -1,
                                                resolver, thread, DNSOriginAttributes(),
                                                getter_AddRefs(request)))) {
    return false;
  }
  resolver->SetPendingRequest(request);
  if (aTimeoutMs) {
    bqCOMPtr<bqITimer> timer;
    // If no timer can be made the lookup goes on without a time limit.
    if (BQ_SUCCEEDED(halvane::CreateTimerWithCallback(resolver, aTimeoutMs, bqITimer::TYPE_ONE_SHOT,
                                                      target, getter_AddRefs(timer)))) {
      resolver->SetTimeoutTimer(timer);
    }
  }
  (void)SpinEventLoopUntil("ProxyAutoConfig::ResolveAddress",
                           [&] { return resolver->Finished() || mShutdown; });
  if (!resolver->Finished()) {
    // Shutting down: the lookup is no longer wanted.
    (void)resolver->Notify(nullptr);
    return false;
  }
  if (BQ_FAILED(resolver->mLookupStatus) || !resolver->mRecord) {
    return false;
  }
  bqCOMPtr<bqIDNSAddrRecord> record;
  if (BQ_FAILED(resolver->mRecord->QueryInterface(
          bqIDNSAddrRecord::kIID, reinterpret_cast<void**>(getter_AddRefs(record)))) ||
      !record) {
    return false;
  }
  return BQ_SUCCEEDED(record->GetNextAddr(0, aAddress));
}

bool ProxyAutoConfig::LocalAddressToward(const char* aTarget, bqCString& aText) {
  NetAddr remote;
  if (BQ_FAILED(ParseNetAddr(aTarget, 53, &remote))) return false;
  KTNetAddr remoteAddr;
  remote.ToKTNetAddr(&remoteAddr);
  KTFileDesc* socket = KT_OpenUDPSocket(remoteAddr.raw.family);
  if (!socket) return false;
  KTNetAddr local;
  // Connecting a UDP socket sends no packet: the system picks a route and binds the local address
  // it would send from, which KT_GetSockName then reads.
  const bool ok = KT_Connect(socket, &remoteAddr, KT_INTERVAL_NO_TIMEOUT) == KT_SUCCESS &&
                  KT_GetSockName(socket, &local) == KT_SUCCESS;
  (void)KT_Close(socket);  // nothing was sent
  // The test of ok comes first because local holds an address only if both calls succeeded.
  return ok && AddressToText(NetAddr(local), aText);
}

// Tries its sources in order until one gives an address: the multihomed lookup, the route to a
// public address, the machine's own host name, routes to two private networks, and finally
// loopback. Having no network is therefore not an error for the script.
bool ProxyAutoConfig::MyIPAddress(JSContext* aCx, JS::Value* aResult) {
  bqCString text;
  bool found = false;
  JS::Value multihomed;
  // The script opts in by setting this global to a boolean true. If it is missing or of another
  // type, such as 1, the lookup is skipped.
  if (JS::GetObjectPropertyByName(aCx, mScript->Global(), "pacUseMultihomedDNS", &multihomed) &&
      multihomed.IsBoolean() && multihomed.ToBoolean() && !mRunningHost.IsEmpty()) {
    NetAddr address;
    found = ResolveAddress(mRunningHost, &address, kMultihomedTimeoutMs) &&
            AddressToText(address, text);
  }
  // Reading the property can run a getter that throws. The exception is passed on rather than
  // hidden behind a fallback address.
  if (JS::IsExceptionPending(aCx)) return false;
  if (!found) found = LocalAddressToward("8.8.8.8", text);
  if (!found) {
    std::string name;
    RefPtr<DNSService> dns = DNSService::GetDNSServiceAnyThread();
    NetAddr address;
    found = dns && BQ_SUCCEEDED(dns->GetMyHostName(name)) && !name.empty() &&
            ResolveAddress(bqCString(name.c_str()), &address, 0) && AddressToText(address, text);
  }
  // These private addresses can have a route on a network that has none to the public address
  // tried first.
  if (!found) found = LocalAddressToward("192.168.0.1", text);
  if (!found) found = LocalAddressToward("10.0.0.1", text);
  if (!found) text.AssignLiteral("127.0.0.1");
  JSString* string = JS::NewStringCopyLatin1Z(aCx, text.get());
  if (!string) return false;
  *aResult = JS::StringValue(string);
  return true;
}

PACEvaluator* NewProxyAutoConfig() {
  static std::once_flag sEngineStart;
  bool ready = true;
  std::call_once(sEngineStart, [&ready] {
    // An engine already started elsewhere is used as it is, and no exit handler is added for it
    // here.
    if (js::GetEngineLifecycleState() == js::EngineLifecycleState::NotStarted) {
      if (const char* failure =
              JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No)) {
        PAC_LOG("ProxyAutoConfig: the script engine did not start: %s", failure);
        ready = false;
        return;
      }
      // Its helper threads wait on a static lock: they stop before static destruction does.
      atexit([] { JS::ShutDownEngine(); });
    }
    if (!js::SharedImmutableStringsCache::hasSingleton()) {
      ready = js::SharedImmutableStringsCache::initSingleton();
    }
  });
  // A failed engine start is not retried, as call_once counts the attempt as done; later calls are
  // turned away by the lifecycle state.
  if (!ready || js::GetEngineLifecycleState() != js::EngineLifecycleState::Running) {
    PAC_LOG("ProxyAutoConfig: no script engine; PAC scripts cannot run");
    return nullptr;
  }
  return new ProxyAutoConfig();
}

}  // namespace halvane::net
