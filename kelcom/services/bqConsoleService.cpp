/*
 * Keeps a bounded list of console messages and passes new ones to registered listeners. Logging
 * works from different threads: the message is stored under mLock, and a runnable then carries it
 * to the main thread, where DeliverToListeners calls the listeners without the lock. Messages
 * leaving the list are moved out under the lock and released after it. GetConsoleService creates
 * the shared instance on first use and then calls Init, which queues the observer registration for
 * shutdown and window destruction.
 */
#include "kelcom/services/bqConsoleService.h"

#include <string.h>

#include "kelcom/containers/StaticClassInfo.h"
#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/services/bqIScriptError.h"
#include "kelcom/services/bqISupportsPrimitives.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_memory.h"

using halvane::LogLevel;

namespace {

halvane::LazyLogModuleHandle sPageMessagesLog("PageMessages");

// 100-nanosecond units from 1601 to 1970.
constexpr int64_t kFileTimeToUnixEpoch = 116444736000000000LL;

// FILETIME counts 100-nanosecond ticks from 1601, so the epoch offset is subtracted and the rest
// divided by 10. A tick count of 116444736000000010 is 10 ticks past 1970 and yields 1
// microsecond.
int64_t NowInMicroseconds() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const int64_t ticks = (int64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return (ticks - kFileTimeToUnixEpoch) / 10;
}

// A level outside the three named cases is logged as Info, which includes info itself.
LogLevel ToLogLevel(uint32_t aConsoleLevel) {
  switch (aConsoleLevel) {
    case bqIConsoleMessage::debug:
      return LogLevel::Debug;
    case bqIConsoleMessage::warn:
      return LogLevel::Warning;
    case bqIConsoleMessage::error:
      return LogLevel::Error;
    default:
      return LogLevel::Info;
  }
}

// Drops one reference on the main thread.
class ReleaseOnMainThreadRunnable final : public halvane::RunnableBase {
 public:
  explicit ReleaseOnMainThreadRunnable(bqCOMPtr<bqIConsoleMessage>&& aMessage)
      : mMessage(std::move(aMessage)) {}
  // The reference is dropped here and not left to the destructor, because the posting thread also
  // holds the runnable and may be the last to let it go.
  bqresult Run() override {
    mMessage = nullptr;
    return BQ_OK;
  }

 private:
  bqCOMPtr<bqIConsoleMessage> mMessage;
};

// Messages are released on the main thread, so that a message's destructor never runs under the
// service's lock or on a thread its owner does not expect ("bqConsoleService::retiredMessage").
void ReleaseOnMainThread(bqCOMPtr<bqIConsoleMessage>&& aMessage) {
  // On the main thread the message is released at once, with no trip through the queue.
  if (!aMessage || BQ_IsMainThread()) {
    aMessage = nullptr;
    return;
  }
  RefPtr<bqIRunnable> release = new ReleaseOnMainThreadRunnable(std::move(aMessage));
  halvane::DispatchToMainThreadQueue(release.get());
}

// Holds the service and the message strongly, so both outlive the wait in the queue even if the
// message has been pushed out of the list by then.
class DeliverRunnable final : public halvane::RunnableBase {
 public:
  DeliverRunnable(bqConsoleService* aService, bqIConsoleMessage* aMessage)
      : mService(aService), mMessage(aMessage) {}
  bqresult Run() override {
    mService->DeliverToListeners(mMessage);
    return BQ_OK;
  }

 private:
  RefPtr<bqConsoleService> mService;
  bqCOMPtr<bqIConsoleMessage> mMessage;
};

class RegisterObserversRunnable final : public halvane::RunnableBase {
 public:
  explicit RegisterObserversRunnable(bqConsoleService* aService) : mService(aService) {}
  bqresult Run() override {
    bqCOMPtr<bqIObserverService> obs = halvane::services::GetObserverServiceInstance();
    if (!obs) {
      return BQ_ERROR_FAILURE;
    }
    // Best effort: without the registration only that notification is missed.
    (void)obs->AddObserver(mService, "kelcom-shutdown", false);
    (void)obs->AddObserver(mService, "inner-window-destroyed", false);
    return BQ_OK;
  }

 private:
  RefPtr<bqConsoleService> mService;
};

}  // namespace

// The time stamp is taken at construction, not when the message is logged. Null text leaves the
// message empty.
bqConsoleMessage::bqConsoleMessage(const char16_t* aText)
    : mMicroSecondTimeStamp(NowInMicroseconds()) {
  if (aText) {
    mMessage.AssignChars(aText);
  }
}

BQ_IMPL_ISUPPORTS(bqConsoleMessage, bqIConsoleMessage)

bqresult bqConsoleMessage::GetLogLevel(uint32_t* aLevel) {
  *aLevel = info;
  return BQ_OK;
}
// Milliseconds, rounded down from the stored microseconds: 1999 reads as 1.
bqresult bqConsoleMessage::GetTimeStamp(int64_t* aTimeStamp) {
  *aTimeStamp = mMicroSecondTimeStamp / 1000;
  return BQ_OK;
}
bqresult bqConsoleMessage::GetMicroSecondTimeStamp(int64_t* aTimeStamp) {
  *aTimeStamp = mMicroSecondTimeStamp;
  return BQ_OK;
}
bqresult bqConsoleMessage::GetMessage(bqAString& aMessage) {
  aMessage.AssignString(mMessage);
  return BQ_OK;
}
bqresult bqConsoleMessage::GetIsForwardedFromContentProcess(bool* aForwarded) {
  *aForwarded = mIsForwardedFromContentProcess;
  return BQ_OK;
}
bqresult bqConsoleMessage::SetIsForwardedFromContentProcess(bool aForwarded) {
  mIsForwardedFromContentProcess = aForwarded;
  return BQ_OK;
}
bqresult bqConsoleMessage::ToString(bqAString& aText) {
  aText.AssignString(mMessage);
  return BQ_OK;
}

namespace {

bqresult ConsoleServiceInterfaces(bqTArray<bqIID>& aArray) {
  return StaticClassInfo::FillInterfaces(aArray, {bqIConsoleService::kIID, bqIObserver::kIID});
}

const StaticClassInfoData kConsoleServiceClassInfo = {
    ConsoleServiceInterfaces, nullptr, bqIClassInfo::THREADSAFE,
    {0x779f1a32, 0xce1b, 0x4a5a, {0x91, 0x15, 0x42, 0xa8, 0xb8, 0xf6, 0x16, 0x31}}};

}  // namespace

// Class information is answered by a shared static object, so it has to be handled before the
// table lookup, which lists only the interfaces of the service itself.
bqresult bqConsoleService::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIClassInfo::kIID)) {
    return QueryStaticClassInfo<kConsoleServiceClassInfo>(aResult);
  }
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<bqConsoleService, bqIConsoleService, bqIObserver>(this));
}
BQ_IMPL_ADDREF(bqConsoleService)
BQ_IMPL_RELEASE(bqConsoleService)

bqConsoleService::bqConsoleService() {
  const char* disable =
      halvane::GetDiagnosticsRuntime().getEnv("HLV_CONSOLESERVICE_DISABLE_DEBUGGER_OUTPUT");
  // Output to the debugger is on by default. An unset variable or a value starting with 0 keeps it
  // on, and a value such as 1 turns it off.
  mDebuggerOutput = !disable || disable[0] == '0';
}

// The remaining messages are released with the local array, after TakeAllMessages has given up the
// lock. The assertion ensures that this happens on the main thread.
bqConsoleService::~bqConsoleService() {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  bqTArray<bqCOMPtr<bqIConsoleMessage>> released;
  TakeAllMessages(&released);
}

// The runnable takes a reference to the service, so the caller must already hold one. Otherwise
// the count would fall to zero when the runnable goes away, and the service would be deleted.
bqresult bqConsoleService::Init() {
  RefPtr<bqIRunnable> registration = new RegisterObserversRunnable(this);
  halvane::DispatchToMainThreadQueue(registration.get());
  return BQ_OK;
}

bqresult bqConsoleService::LogMessage(bqIConsoleMessage* aMessage) {
  return LogMessageWithMode(aMessage, OutputToLog);
}

bqresult bqConsoleService::LogMessageWithMode(bqIConsoleMessage* aMessage, OutputMode aMode) {
  if (!aMessage) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  const bool onMainThread = BQ_IsMainThread();
  // The thread test comes first because mDeliveringMessage is not guarded by mLock. Other threads
  // may go on logging while a delivery is running.
  if (onMainThread && mDeliveringMessage) {
    // A listener that logs while being told about a message would recurse without end.
    bqString dropped;
    // On failure the text stays empty, which the code below treats as unknown.
    (void)aMessage->GetMessage(dropped);
    return BQ_ERROR_FAILURE;
  }
  // In the parent process, a script error tied to a window is offered to that window's content
  // process first. Only BQ_ERROR_NOT_AVAILABLE falls through to local storage. After a successful
  // send, or any other failure, the message is neither stored nor delivered here.
  if (onMainThread && halvane::GetServicesHooks().currentProcessType() == 0) {
    bqCOMPtr<bqIScriptError> scriptError;
    uint64_t innerWindowID = 0;
    if (BQ_SUCCEEDED(CallQueryInterface(aMessage, getter_AddRefs(scriptError))) &&
        BQ_SUCCEEDED(scriptError->GetInnerWindowID(&innerWindowID)) && innerWindowID != 0) {
      const bqresult sent = halvane::GetServicesHooks().forwardScriptErrorToContent(scriptError);
      if (sent != BQ_ERROR_NOT_AVAILABLE) {
        return sent;
      }
    }
  }

  // Both are declared outside the locked block so that the old message is let go, and the delivery
  // is dispatched, only after mLock is free.
  RefPtr<bqIRunnable> delivery;
  bqCOMPtr<bqIConsoleMessage> retired;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    if (mDebuggerOutput && IsDebuggerPresent()) {
      bqString text;
      // On failure the text stays empty, which the code below treats as unknown.
      (void)aMessage->GetMessage(text);
      text.AppendChars(u"\n");
      OutputDebugStringW(reinterpret_cast<LPCWSTR>(text.get()));
    }
    // The oldest message makes room before the new one is appended, so the list never grows beyond
    // kMaximumSize.
    if (mMessages.Length() >= kMaximumSize) {
      retired = std::move(mMessages[0]);
      mMessages.RemoveElementAt(0);
    }
    mMessages.AppendElement(bqCOMPtr<bqIConsoleMessage>(aMessage));
    // Without listeners no runnable is created. The listeners themselves are looked up at delivery
    // time, so one registered in the meantime also receives this message.
    if (!mListeners.IsEmpty()) {
      delivery = new DeliverRunnable(this, aMessage);
    }
    // OutputToLog copies the message to the PageMessages log module too. The text is converted
    // only if the module is enabled for that level.
    if (aMode == OutputToLog) {
      uint32_t level = bqIConsoleMessage::info;
      // A message that cannot say keeps the info level.
      (void)aMessage->GetLogLevel(&level);
      const LogLevel logLevel = ToLogLevel(level);
      if (sPageMessagesLog.ShouldLog(logLevel)) {
        bqString text;
        // On failure the text stays empty, which the code below treats as unknown.
        (void)aMessage->ToString(text);
        bqCString utf8;
        AppendUtf16AsUtf8(utf8, text.get(), text.Length(), 0);
        halvane::LogPrintf(sPageMessagesLog.get(), logLevel, "%s", utf8.get());
      }
    }
  }

  ReleaseOnMainThread(std::move(retired));
  // If the queue refuses the delivery, the listeners miss the message, but it is already stored
  // and the call still succeeds.
  if (delivery && !halvane::DispatchToMainThreadQueue(delivery.get())) {
    delivery = nullptr;
  }
  return BQ_OK;
}

bqresult bqConsoleService::LogStringMessage(const char16_t* aText) {
  RefPtr<bqConsoleMessage> message = new bqConsoleMessage(aText);
  return LogMessage(message);
}

// The caller gets its own references, so the array stays usable after a later Reset. Anything it
// held before is cleared.
bqresult bqConsoleService::GetMessageArray(bqTArray<bqCOMPtr<bqIConsoleMessage>>* aMessages) {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  halvane::detail::MutexAutoLock lock(mLock);
  aMessages->Clear();
  aMessages->SetCapacity(mMessages.Length());
  for (const bqCOMPtr<bqIConsoleMessage>& message : mMessages) {
    aMessages->AppendElement(message);
  }
  return BQ_OK;
}

bqresult bqConsoleService::RegisterListener(bqIConsoleListener* aListener) {
  if (!BQ_IsMainThread()) {
    return BQ_ERROR_NOT_SAME_THREAD;
  }
  if (!aListener) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Listeners are compared by their bqISupports identity, since one object can be reached through
  // different interface pointers. Registering the same object twice fails with BQ_ERROR_FAILURE.
  bqCOMPtr<bqISupports> identity;
  // A failed query leaves the pointer null, which is checked below.
  (void)CallQueryInterface(aListener, getter_AddRefs(identity));
  halvane::detail::MutexAutoLock lock(mLock);
  for (const Listener& listener : mListeners) {
    if (listener.mIdentity == identity) {
      return BQ_ERROR_FAILURE;
    }
  }
  mListeners.AppendElement(Listener{identity, aListener});
  return BQ_OK;
}

bqresult bqConsoleService::UnregisterListener(bqIConsoleListener* aListener) {
  if (!BQ_IsMainThread()) {
    return BQ_ERROR_NOT_SAME_THREAD;
  }
  if (!aListener) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqISupports> identity;
  // A failed query leaves the pointer null, which is checked below.
  (void)CallQueryInterface(aListener, getter_AddRefs(identity));
  Listener removed;
  bqresult rv = BQ_ERROR_FAILURE;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    for (uint32_t i = 0; i < mListeners.Length(); ++i) {
      if (mListeners[i].mIdentity == identity) {
        removed = std::move(mListeners[i]);
        mListeners.RemoveElementAt(i);
        rv = BQ_OK;
        break;
      }
    }
  }
  return rv;  // the removed listener is released here, outside the lock
}

// Moves the whole list out under the lock. Destroying the messages is left to the caller's array,
// which must outlive this call so that no message destructor runs while mLock is held.
void bqConsoleService::TakeAllMessages(bqTArray<bqCOMPtr<bqIConsoleMessage>>* aReleased) {
  halvane::detail::MutexAutoLock lock(mLock);
  *aReleased = std::move(mMessages);
}

bqresult bqConsoleService::Reset() {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  bqTArray<bqCOMPtr<bqIConsoleMessage>> released;
  TakeAllMessages(&released);
  return BQ_OK;
}

bqresult bqConsoleService::ResetWindow(uint64_t aInnerWindowID) {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the lock is
  // released first and the messages after it.
  bqTArray<bqCOMPtr<bqIConsoleMessage>> released;
  halvane::detail::MutexAutoLock lock(mLock);
  // The index advances only when nothing was removed, as removal shifts the next message into the
  // same slot. With window ids 7, 7, 3 and a reset of 7, i stays 0 for two removals and then steps
  // past 3.
  for (uint32_t i = 0; i < mMessages.Length();) {
    bqCOMPtr<bqIScriptError> scriptError;
    uint64_t id = 0;
    if (BQ_SUCCEEDED(CallQueryInterface(mMessages[i].get(), getter_AddRefs(scriptError))) &&
        BQ_SUCCEEDED(scriptError->GetInnerWindowID(&id)) && id == aInnerWindowID) {
      released.AppendElement(std::move(mMessages[i]));
      mMessages.RemoveElementAt(i);
    } else {
      ++i;
    }
  }
  return BQ_OK;
}

// The window topic carries its id in a 64-bit holder as the subject; a missing or unreadable one
// is an invalid argument. Any topic without a branch here crashes, so a topic added in
// RegisterObserversRunnable needs its own branch.
bqresult bqConsoleService::Observe(bqISupports* aSubject, const char* aTopic, const char16_t*) {
  if (strcmp(aTopic, "kelcom-shutdown") == 0) {
    return Reset();
  }
  if (strcmp(aTopic, "inner-window-destroyed") == 0) {
    bqCOMPtr<bqISupportsRAZovu64> holder;
    uint64_t id = 0;
    if (!aSubject || BQ_FAILED(CallQueryInterface(aSubject, getter_AddRefs(holder))) ||
        BQ_FAILED(holder->GetData(&id))) {
      return BQ_ERROR_INVALID_ARG;
    }
    return ResetWindow(id);
  }
  HLV_CRASH();
}

// The callbacks run on a copy of the listener list, without the lock, so a listener may register
// or unregister others meanwhile. One removed during the loop still gets the current message. The
// flag around the loop makes LogMessageWithMode reject messages logged from inside a callback.
void bqConsoleService::DeliverToListeners(bqIConsoleMessage* aMessage) {
  bqTArray<bqCOMPtr<bqIConsoleListener>> snapshot;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    snapshot.SetCapacity(mListeners.Length());
    for (const Listener& listener : mListeners) {
      snapshot.AppendElement(listener.mListener);
    }
  }
  mDeliveringMessage = true;
  for (const bqCOMPtr<bqIConsoleListener>& listener : snapshot) {
    // A callback's failure is its own; the caller has nothing to undo.
    (void)listener->Observe(aMessage);
  }
  mDeliveringMessage = false;
}

uint32_t bqConsoleService::StoredCountForTesting() {
  halvane::detail::MutexAutoLock lock(mLock);
  const uint32_t count = mMessages.Length();
  return count;
}

namespace halvane::services {

namespace {

struct ConsoleCache {
  halvane::detail::MutexImpl mLock;  // guards mService
  // A raw pointer that owns one reference, taken by hand in GetConsoleService and given back in
  // ResetConsoleServiceForTesting.
  bqConsoleService* mService = nullptr;
};

// The cache is allocated once and never freed, so it can still be used while static objects are
// being destroyed.
ConsoleCache& Cache() {
  static ConsoleCache* sCache = new ConsoleCache();
  return *sCache;
}

}  // namespace

bqCOMPtr<bqIConsoleService> GetConsoleService() {
  ConsoleCache& cache = Cache();
  bool created = false;
  bqCOMPtr<bqIConsoleService> result;
  {
    // Creating the service under the lock keeps two threads from making one each. The result also
    // takes its reference here, so a concurrent reset cannot free the service before it is
    // returned.
    halvane::detail::MutexAutoLock lock(cache.mLock);
    if (!cache.mService) {
      cache.mService = new bqConsoleService();
      cache.mService->AddRef();
      created = true;
    }
    result = cache.mService;
  }
  // Only the thread that created the service runs Init, after the cache lock is free. Another
  // thread may therefore get the service and log to it before its observers are registered.
  if (created) {
    // Without its observers the service still logs; it only misses the shutdown topics.
    (void)static_cast<bqConsoleService*>(result.get())->Init();
  }
  return result;
}

// The pointer is detached under the lock and released outside it. If this is the last reference
// the destructor runs here, which requires the main thread. The next GetConsoleService call
// creates a new service.
void detail::ResetConsoleServiceForTesting() {
  ConsoleCache& cache = Cache();
  bqConsoleService* service;
  {
    halvane::detail::MutexAutoLock lock(cache.mLock);
    service = cache.mService;
    cache.mService = nullptr;
  }
  if (service) {
    service->Release();
  }
}

}  // namespace halvane::services
