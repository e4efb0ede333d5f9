/*
 * Runs network socket I/O on one dedicated thread: handlers are attached with their descriptors,
 * polled together, and called back when a descriptor is ready or its timeout passes. Sockets move
 * between an active list, which mirrors the poll list shifted by one, and an idle list for
 * handlers that currently want no events. Other threads hand in work through Dispatch, which
 * queues a runnable and wakes the poll by writing to a socket pair held at poll entry 0. mLock
 * guards the wake-up event, the thread reference and the offline flags, while mQueueLock guards
 * the priority queue and is taken first. Init starts the thread, Shutdown flags the end, and
 * ShutdownThread joins the thread and resets the state so that Init can run again.
 */
#include "vazazar/base/bqSocketTransportService.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/ChaosMode.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/ws2_32.h"
#include "vazazar/base/NetworkMarkers.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqSocketTransport.h"

namespace halvane::net {

namespace {

LazyLogModuleHandle sSocketTransportLog("bqSocketTransport");
#define SOCKET_LOG(...) HLV_LOG(sSocketTransportLog, LogLevel::Debug, __VA_ARGS__)

// Non-owning: the constructor stores the object here and the destructor takes it out again.
// References are counted separately through RefPtr.
std::atomic<bqSocketTransportService*> gSocketTransportService{nullptr};
// Written on the socket thread itself, either by Run or by the first runnable of a loopless
// thread, and cleared by ShutdownThread after the join. Until it is written, OnSocketThread
// answers false for every caller.
std::atomic<KTThread*> gSocketThread{nullptr};

// Set once per process; tests lower it to show the limit without a thousand handlers.
KTCallOnceType gMaxCountOnce;
std::atomic<uint32_t> gMaxCount{0};
// 0 means no override, so a test cannot use it to set a limit of zero sockets.
std::atomic<uint32_t> gTestMaxCount{0};
std::atomic<bool> gSocketLimitReported{false};

// Has the signature KT_CallOnce expects; the constructor runs it through gMaxCountOnce.
KTStatus SetMaxCount() {
  gMaxCount = bqSocketTransportService::kDefaultMaxSocketCount;
  return KT_SUCCESS;
}

uint32_t MaxCount() {
  uint32_t forTesting = gTestMaxCount.load(std::memory_order_relaxed);
  return forTesting ? forTesting : gMaxCount.load(std::memory_order_relaxed);
}

constexpr uint16_t kPollableEventFlags = KT_POLL_READ | KT_POLL_EXCEPT;
// Longest wait when there is no pollable event. Nothing can interrupt the poll then, so the loop
// has to come back by itself to notice new runnables.
constexpr KTIntervalTime kBusyWaitPollTimeout = 25;
constexpr size_t kInlineListRoom = 50;
constexpr uint32_t kSocketThreadStackLarge = 0x80000;
constexpr uint32_t kSocketThreadStackSmall = 0x40000;

// Terminated by nullptr because the array is passed without a length. Registration and
// unregistration use this same array, so both cover the same names.
const char* const kObservedPrefs[] = {
    "network.tcp.sendbuffer",
    "network.tcp.keepalive.enabled",
    "network.tcp.keepalive.idle_time",
    "network.tcp.keepalive.retry_interval",
    "network.tcp.keepalive.probe_count",
    "network.sts.max_time_for_events_between_two_polls",
    "network.sts.max_time_for_pr_close_during_shutdown",
    "network.sts.pollable_event_timeout",
    "network.socket.forcePort",
    nullptr,
};

// Init adds the service for each of these and ShutdownThread removes it for each, so a topic added
// here needs no second list, just a branch in Observe.
const char* const kObservedTopics[] = {
    "last-pb-context-exited",  "sleep_notification",          "wake_notification",
    "kelcom-shutdown-threads", "network:link-status-changed",
};

// ---- Forced-port text: a cursor over the preference's bytes.

class PortTextReader {
 public:
  PortTextReader(const char* aText, size_t aLength) : mPos(aText), mEnd(aText + aLength) {}
  void SkipSpace() {
    while (mPos < mEnd && (*mPos == ' ' || *mPos == '\t' || *mPos == '\n' || *mPos == '\r')) {
      ++mPos;
    }
  }
  // Skips spaces first, so text made up of blanks counts as empty and trailing blanks are
  // accepted.
  bool AtEnd() {
    SkipSpace();
    return mPos == mEnd;
  }
  // On a mismatch the cursor has moved past spaces but not past any other character, so the caller
  // can go on to try a different separator.
  bool Consume(char aChar) {
    SkipSpace();
    if (mPos < mEnd && *mPos == aChar) {
      ++mPos;
      return true;
    }
    return false;
  }
  bool ReadPort(uint16_t* aPort) {
    SkipSpace();
    uint32_t value = 0;
    const char* start = mPos;
    while (mPos < mEnd && *mPos >= '0' && *mPos <= '9') {
      value = value * 10 + uint32_t(*mPos - '0');
      // Checked after each digit, so value is at most 65535 before the next step and 65535 * 10 +
      // 9 = 655359 still fits in 32 bits. "65536" fails on its fifth digit, and no length of input
      // can wrap around.
      if (value > 65535) return false;
      ++mPos;
    }
    // No digits is an error, not port 0. This is what rejects texts such as "80-" or "=8080".
    if (mPos == start) return false;
    *aPort = static_cast<uint16_t>(value);
    return true;
  }

 private:
  const char* mPos;
  const char* mEnd;
};

// Which of the service's locks the calling thread holds: debug builds check the lock order
// (mQueueLock before mLock) and that neither is held across a poll or a handler call.
thread_local int tServiceLocksHeld = 0;
thread_local int tQueueLocksHeld = 0;

// A handler may call back into the service and take mLock or mQueueLock itself, and other threads
// need both locks to wake a poll, so holding either one at these points could deadlock or stall.
void AssertNoServiceLocksHeld() {
  HLV_ASSERT(tServiceLocksHeld == 0 && tQueueLocksHeld == 0,
             "no service lock is held across a poll or a handler call");
}

// mLock, counted for the checks above.
class ServiceLock : public detail::MutexAutoLock {
 public:
  // The base class has acquired the mutex by the time the body runs, so the count rises only once
  // the lock is really held.
  explicit ServiceLock(detail::MutexImpl& aMutex) : MutexAutoLock(aMutex) { ++tServiceLocksHeld; }
  // The body runs before the base destructor unlocks, so the count falls while the mutex is still
  // held. The counter is thread-local, so no other thread can see the gap.
  ~ServiceLock() { --tServiceLocksHeld; }
};

// Locks for the priority queue's read-write lock, taken before mLock.
class QueueReadLock {
 public:
  explicit QueueReadLock(RWLock& aLock) : mLock(aLock) {
    // Taking the locks in the other order could deadlock with Dispatch, which holds mQueueLock
    // while OnDispatchedEvent takes mLock.
    HLV_ASSERT(tServiceLocksHeld == 0, "mQueueLock is taken before mLock");
    mLock.readLock();
    ++tQueueLocksHeld;
  }
  ~QueueReadLock() {
    --tQueueLocksHeld;
    mLock.readUnlock();
  }
  QueueReadLock(const QueueReadLock&) = delete;
  QueueReadLock& operator=(const QueueReadLock&) = delete;

 private:
  RWLock& mLock;
};
class QueueWriteLock {
 public:
  explicit QueueWriteLock(RWLock& aLock) : mLock(aLock) {
    HLV_ASSERT(tServiceLocksHeld == 0, "mQueueLock is taken before mLock");
    mLock.writeLock();
    ++tQueueLocksHeld;
  }
  ~QueueWriteLock() {
    --tQueueLocksHeld;
    mLock.writeUnlock();
  }
  QueueWriteLock(const QueueWriteLock&) = delete;
  QueueWriteLock& operator=(const QueueWriteLock&) = delete;

 private:
  RWLock& mLock;
};

// Whole milliseconds, rounded down: 0.0259 s gives 25. A start that appears to lie in the future
// gives 0, which keeps a negative double from being converted to an unsigned value.
uint32_t LowResolutionMsSince(TimeStamp aStart) {
  double seconds = BaseTimeDurationPlatformUtils::ToSeconds(TimeStamp::Now(false) - aStart);
  return seconds <= 0 ? 0 : static_cast<uint32_t>(seconds * 1000.0);
}

}  // namespace

namespace {
// The process's reference, taken when the I/O service starts the service.
bqSocketTransportService* gHeldService = nullptr;
}  // namespace

bqresult StartSocketTransportService() {
  // forget() hands the reference to the raw pointer without releasing it.
  // ShutdownSocketTransportService gives it back with an explicit Release when aFinal is set.
  if (!gHeldService) gHeldService = bqSocketTransportService::GetOrCreate().forget();
  return gHeldService->Init();
}

void SetSocketTransportServiceOffline(bool aOffline) {
  if (gHeldService) (void)gHeldService->SetOffline(aOffline);  // always succeeds
}

void ShutdownSocketTransportService(bool aFinal) {
  if (!gHeldService) return;
  (void)gHeldService->Shutdown(aFinal);  // refused only off the main thread
  if (aFinal) {
    // The join waits for "kelcom-shutdown-threads", which the observer service delivers to the
    // service's own registration; the process's reference can go now.
    bqSocketTransportService* service = gHeldService;
    // Cleared before Release, so the global never names an object whose last reference may just
    // have gone.
    gHeldService = nullptr;
    service->Release();
  }
}

bool OnSocketThread() {
  KTThread* thread = gSocketThread.load(std::memory_order_acquire);
  return thread && thread == KT_GetCurrentThread();
}

// ---- Forced-port remapping

bool ParsePortRemapping(const char* aText, size_t aLength, std::vector<PortRemapRule>* aRules) {
  // Emptied up front and filled only after the whole text has parsed, so malformed text leaves no
  // rules at all, not the ones read before the error.
  aRules->clear();
  PortTextReader reader(aText, aLength);
  if (reader.AtEnd()) return true;
  std::vector<PortRemapRule> rules;
  // Each turn reads one group of comma-separated ports or ranges, '=' and a target port; ';' must
  // be followed by another group. "80,8000-8010=9000;443=9443" gives two groups, while "80=8080;"
  // fails because ReadPort finds no digits after the ';'.
  for (;;) {
    std::vector<std::pair<uint16_t, uint16_t>> ranges;
    do {
      uint16_t low, high;
      if (!reader.ReadPort(&low)) return false;
      // A single port is stored as a range of one, so "80" becomes 80 to 80.
      high = low;
      if (reader.Consume('-') && !reader.ReadPort(&high)) return false;
      ranges.emplace_back(low, high);
    } while (reader.Consume(','));
    uint16_t target;
    if (!reader.Consume('=') || !reader.ReadPort(&target)) return false;
    // ApplyPortRemapRules scans from the back, so pushing a group's ranges in reverse makes that
    // scan meet them in the order they were written.
    for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
      rules.push_back({range->first, range->second, target});
    }
    if (reader.AtEnd()) break;
    if (!reader.Consume(';')) return false;
  }
  *aRules = std::move(rules);
  return true;
}

// The last matching rule wins, so a later group overrides an earlier one. With
// "80=8080;1-1000=9000" port 80 becomes 9000, not 8080. The result is not looked up again, so
// rules do not chain.
uint16_t ApplyPortRemapRules(const std::vector<PortRemapRule>& aRules, uint16_t aPort) {
  for (auto rule = aRules.rbegin(); rule != aRules.rend(); ++rule) {
    if (rule->mBegin <= aPort && aPort <= rule->mEnd) return rule->mTarget;
  }
  // A port that no rule covers passes through unchanged, as does every port when the list is
  // empty.
  return aPort;
}

// ---- PollableEvent

PollableEvent::PollableEvent() {
  KTFileDesc* pair[2] = {nullptr, nullptr};
  // On failure the constructor returns before storing either end. Callers test Valid() afterwards
  // and drop an event that has no pair, which puts the loop into its short-wait mode.
  if (KT_NewTCPSocketPair(pair) != KT_SUCCESS) {
    SOCKET_LOG("PollableEvent() socket pair failed [%d]\n", KT_GetError());
    return;
  }
  mReadFD = pair[0];
  mWriteFD = pair[1];
  KTSocketOptionData option;
  option.option = KT_SockOpt_Nonblocking;
  option.value.non_blocking = 1;
  // A blocking pair would still work for one byte at a time; nothing to undo on failure.
  (void)KT_SetSocketOption(mReadFD, &option);
  (void)KT_SetSocketOption(mWriteFD, &option);
  // Start signalled, so that the first poll returns and the loop settles its state.
  if (KT_Write(mWriteFD, "I", 1) == 1) {
    // Recorded as a signal like any other, so the byte written here is drained by Clear and is
    // subject to the same timeliness check.
    mSignaled = true;
    mHasFirstSignal = true;
    mFirstSignalAt = KT_IntervalNow();
  }
}

PollableEvent::~PollableEvent() {
  // Closing a socket pair end has nothing to report that the event could act on.
  if (mReadFD) (void)KT_Close(mReadFD);
  if (mWriteFD) (void)KT_Close(mWriteFD);
}

// Wakes the poll by making the read end readable. The service calls it with mLock held, which also
// keeps the loop from replacing the event in the middle of the write.
bool PollableEvent::Signal(bool aForce) {
  SOCKET_LOG("PollableEvent::Signal\n");
  if (!mWriteFD) return false;
  // The socket thread cannot be blocked in the poll while it runs this, and Poll looks for pending
  // work before it waits, so no byte is needed.
  if (OnSocketThread()) {
    SOCKET_LOG("PollableEvent::Signal OnSocketThread nop\n");
    return true;
  }
  // One unread byte is enough to wake the poll, so further signals are merged into it. aForce
  // writes another byte anyway, which the repair timer uses when the first may not have woken the
  // poll.
  if (mSignaled && !aForce) return true;
  // A forced repeat leaves the time of the first signal alone; otherwise repeated signals would
  // keep postponing the timeout in IsSignalTimely.
  if (!mSignaled) {
    mSignaled = true;
    mHasFirstSignal = true;
    mFirstSignalAt = KT_IntervalNow();
  }
  if (winpal::FailIfInjected("PollableEvent::Signal") || KT_Write(mWriteFD, "M", 1) != 1) {
    SOCKET_LOG("PollableEvent::Signal Failed\n");
    // Forgetting the signal lets the next call try to write again, and mWriteFailed makes
    // IsSignalTimely return false, so the loop replaces the event.
    mSignaled = false;
    mWriteFailed = true;
    return false;
  }
  return true;
}

// Resets the signal state and empties the socket pair. False means the pair can no longer be
// relied on, and DoPollIteration then builds a new event.
bool PollableEvent::Clear() {
  SOCKET_LOG("PollableEvent::Clear\n");
  mHasFirstSignal = false;
  mSignalTimestampAdjusted = false;
  if (!mReadFD) return false;
  mSignaled = false;
  char buffer[2048];
  // Reads until nothing is left, because forced signals can leave several bytes. A leftover byte
  // would make the next poll return at once.
  for (;;) {
    int32_t n = KT_Read(mReadFD, buffer, sizeof(buffer));
    if (n > 0) continue;
    if (n == 0) return false;  // the other end is gone
    // Running out of data on a non-blocking descriptor is the expected end and counts as success;
    // any other error is a failure.
    return KT_GetError() == KT_WOULD_BLOCK_ERROR;
  }
}

// Called just before the poll, so time the loop spent in handlers and runnables after the signal
// is not counted as a late wake-up. It moves the time once per signal: a signal that stays unread
// over several polls keeps its time and can still expire.
void PollableEvent::AdjustFirstSignalTimestamp() {
  if (mHasFirstSignal && !mSignalTimestampAdjusted) {
    mSignalTimestampAdjusted = true;
    mFirstSignalAt = KT_IntervalNow();
  }
}

// Reports a signal that was sent but has not been read within the limit, which shows that the pair
// no longer wakes the poll. A limit of 0 turns the time check off, but a failed write is reported
// regardless.
bool PollableEvent::IsSignalTimely(uint32_t aTimeoutMs) const {
  if (mWriteFailed) return false;
  if (!mSignaled || !mHasFirstSignal || aTimeoutMs == 0) return true;
  KTIntervalTime elapsed = KT_IntervalNow() - mFirstSignalAt;
  return KT_IntervalToMilliseconds(elapsed) <= aTimeoutMs;
}

// ---- SocketContext

void bqSocketTransportService::SocketContext::EnsureTimeout(KTIntervalTime aNow) {
  SOCKET_LOG("SocketContext::EnsureTimeout socket=%p", mHandler.get());
  // A timeout that is already running is not restarted, so calling this on each iteration still
  // measures from the first poll since the last activity.
  if (!mPollStartEpoch) {
    SOCKET_LOG("  engaging");
    // 0 means "not engaged": a clock that reads 0 engages at 1 tick later.
    mPollStartEpoch = aNow ? aNow : 1;
  }
}

void bqSocketTransportService::SocketContext::DisengageTimeout() {
  SOCKET_LOG("SocketContext::DisengageTimeout socket=%p", mHandler.get());
  mPollStartEpoch = 0;
}

// Time left before the handler should be told that it timed out. With a timeout of 30 s engaged 12
// s ago it returns 18 s; from 30 s on it returns 0, which stops the poll from waiting.
KTIntervalTime bqSocketTransportService::SocketContext::TimeoutIn(KTIntervalTime aNow) const {
  SOCKET_LOG("SocketContext::TimeoutIn socket=%p, timeout=%us", mHandler.get(),
             unsigned(mHandler->mPollTimeout));
  // Both cases return the no-timeout value, which PollTimeout treats as the largest, so such a
  // socket never shortens the poll.
  if (mHandler->mPollTimeout == bqSocketHandler::kNoTimeout || !mPollStartEpoch) {
    SOCKET_LOG("  not engaged");
    return KT_INTERVAL_NO_TIMEOUT;
  }
  KTIntervalTime timeout = KT_SecondsToInterval(mHandler->mPollTimeout);
  KTIntervalTime elapsed = aNow - mPollStartEpoch;
  if (elapsed < timeout) {
    KTIntervalTime remains = timeout - elapsed;
    SOCKET_LOG("  remains %us", KT_IntervalToSeconds(remains));
    return remains;
  }
  SOCKET_LOG("  timed out!");
  return 0;
}

// ---- The service object

BQ_IMPL_ADDREF(bqSocketTransportService)
BQ_IMPL_RELEASE(bqSocketTransportService)

bqresult bqSocketTransportService::QueryInterface(const bqIID& aIID, void** aResult) {
  if (!aResult) return BQ_ERROR_NULL_POINTER;
  bqISupports* found = nullptr;
  if (aIID.Equals(BQ_GET_IID(bqIEventTarget)) || aIID.Equals(BQ_GET_IID(bqISerialEventTarget))) {
    found = static_cast<bqISerialEventTarget*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIRunnable))) {
    found = static_cast<bqIRunnable*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqIObserver))) {
    found = static_cast<bqIObserver*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqINamed))) {
    found = static_cast<bqINamed*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqISupports))) {
    // bqISupports is reached through bqISerialEventTarget, the same path GetForRegistry takes.
    // Several bases lead to bqISupports, and identity comparisons need one fixed pointer.
    found = static_cast<bqISerialEventTarget*>(this);
  }
  if (!found) {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  // The caller receives an owned reference and has to release it.
  found->AddRef();
  *aResult = found;
  return BQ_OK;
}

bqSocketTransportService::bqSocketTransportService() {
  (void)KT_CallOnce(&gMaxCountOnce, SetMaxCount);  // cannot fail
  mActiveList.reserve(kInlineListRoom);
  mIdleList.reserve(kInlineListRoom);
  mPollList.reserve(kInlineListRoom + 1);
  // Entry 0 belongs to the pollable event and exists from the start, because the context at index
  // i is always paired with the descriptor at i + 1. SetPollEntryZero fills in the real descriptor
  // once Run has one.
  mPollList.push_back({nullptr, kPollableEventFlags, 0});
  gSocketTransportService = this;
}

bqSocketTransportService::~bqSocketTransportService() {
  bqSocketTransportService* self = this;
  // Clears the global only if it still names this object, so a service that registered itself
  // later is left in place.
  gSocketTransportService.compare_exchange_strong(self, nullptr, std::memory_order_release);
  mShutdownObservers.clear();
  QueueWriteLock lock(mQueueLock);
  mPriorityEvents.clear();
}

// Adds a reference to the live service or constructs a new one, whose constructor registers it as
// the current service.
RefPtr<bqSocketTransportService> bqSocketTransportService::GetOrCreate() {
  if (bqSocketTransportService* existing = gSocketTransportService.load()) {
    return RefPtr<bqSocketTransportService>(existing);
  }
  return RefPtr<bqSocketTransportService>(new bqSocketTransportService());
}

// Returns a borrowed pointer, null when no service exists. A caller that keeps it has to take its
// own reference.
bqSocketTransportService* bqSocketTransportService::Instance() {
  return gSocketTransportService.load(std::memory_order_acquire);
}

bqISupports* bqSocketTransportService::GetForRegistry() {
  RefPtr<bqSocketTransportService> service = GetOrCreate();
  // forget() passes the reference on to the caller together with the pointer.
  return static_cast<bqISerialEventTarget*>(service.forget());
}

void bqSocketTransportService::SetMaxSocketCountForTesting(uint32_t aCount) {
  gTestMaxCount = aCount;
}
bool bqSocketTransportService::SocketLimitReportedForTesting() { return gSocketLimitReported; }
void bqSocketTransportService::ResetSocketLimitReportForTesting() { gSocketLimitReported = false; }

bool bqSocketTransportService::OnSocketThread() const { return halvane::net::OnSocketThread(); }

// Without an I/O service the network counts as not tearing down, so the loop keeps polling.
bool bqSocketTransportService::IsNetTearingDown() const {
  if (mNetTearingDownForTesting) return true;
  bqIOService* io = bqIOService::Instance();
  return io && io->IsNetTearingDown();
}

namespace {

// Hands the repair timer's firings to the service's observer face.
class RepairTimerCallback final : public bqITimerCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // The strong reference keeps the service alive for as long as the timer holds this callback.
  explicit RepairTimerCallback(bqSocketTransportService* aService) : mService(aService) {}
  bqresult Notify(bqITimer* aTimer) override {
    return mService->Observe(aTimer, "timer-callback", nullptr);
  }

 private:
  ~RepairTimerCallback() = default;
  RefPtr<bqSocketTransportService> mService;
};
BQ_IMPL_ISUPPORTS(RepairTimerCallback, bqITimerCallback)

}  // namespace

// Runs on the main thread, posted by OnDispatchedEvent during teardown. It arms a repeating timer
// that keeps signalling the event, in case the poll was entered before teardown and missed its
// wake-up.
void bqSocketTransportService::StartRepairTimer() {
  ServiceLock lock(mLock);
  // The conditions are tested here under mLock because the poll may have returned between the post
  // and this call. An existing timer is kept, so many dispatches do not create many timers.
  if (!IsNetTearingDown() || !mInPoll || mRepairTimer) return;
  RefPtr<bqITimerCallback> callback = new RepairTimerCallback(this);
  RefPtr<bqITimer> timer;
  if (BQ_FAILED(CreateTimerWithCallback(callback, 10, bqITimer::TYPE_REPEATING_SLACK, nullptr,
                                        getter_AddRefs(timer)))) {
    SOCKET_LOG("bqSocketTransportService: no repair timer\n");
    return;
  }
  mRepairTimer = std::move(timer);
}

void bqSocketTransportService::OnRepairTimer(bqITimer* aTimer) {
  ServiceLock lock(mLock);
  // A firing that was already queued when ShutdownThread took the timer away, or a subject that
  // was not a timer, ends here.
  if (!mRepairTimer || mRepairTimer.get() != aTimer) return;
  if (mInPoll && mPollableEvent) {
    (void)mPollableEvent->Signal(true);  // a failed write is repaired by the loop
    ++mRepairSignals;
  } else {
    (void)mRepairTimer->Cancel();  // cancelling an armed timer cannot fail
  }
}

// Copies the reference under mLock and returns it, so callers can use the thread without holding
// the lock and it stays alive even if ShutdownThread clears the member meanwhile.
RefPtr<bqThread> bqSocketTransportService::TakeThreadReference() {
  ServiceLock lock(mLock);
  return mSocketThread;
}

// ---- Life cycle

bqresult bqSocketTransportService::Init() {
  // Init, Shutdown and ShutdownThread all insist on the main thread, which is why mInitialized can
  // be tested and set without taking mLock.
  if (!BQ_IsMainThread()) return BQ_ERROR_UNEXPECTED;
  if (mInitialized) return BQ_OK;
  if (mShuttingDown) return BQ_ERROR_UNEXPECTED;

  RefPtr<bqIThread> thread;
  // Such a process gets a thread without the poll loop: runnables still run there, but attached
  // sockets would not be polled.
  bool plainThread =
      GetServicesHooks().currentProcessType() == 2 &&
      !Preferences::GetBoolOr("network.allow_raw_sockets_in_content_processes", false);
  ThreadCreationOptions options;
  if (plainThread) {
    options.stackSize = kSocketThreadStackSmall;
    BQ_TRY(BQ_NewNamedThread(bqCString("Socket Thread"), getter_AddRefs(thread), nullptr, options));
  } else {
    options.stackSize =
        Preferences::GetBoolOr("network.allow_large_stack_size_for_socket_thread", true)
            ? kSocketThreadStackLarge
            : kSocketThreadStackSmall;
    // The service is the thread's body, so the new thread starts in Run. The reference held by the
    // body keeps the service alive until Run returns.
    RefPtr<bqIRunnable> body(static_cast<bqIRunnable*>(this));
    BQ_TRY(BQ_NewNamedThread(bqCString("Socket Thread"), getter_AddRefs(thread), std::move(body),
                             options));
  }
  RefPtr<bqThread> concrete = static_cast<bqThread*>(thread.get());
  if (plainThread) {
    // No loop runs here: runnables dispatched to the service run on that thread as they come.
    // This one is the thread's first, so everything dispatched later sees the thread recorded.
    RefPtr<bqSocketTransportService> self(this);
    BQ_TRY(concrete->Dispatch(NewRunnableFunction("bqSocketTransportService::RecordThread",
                                                  [self] {
                                                    gSocketThread = KT_GetCurrentThread();
                                                    self->bqIEventTarget::mThread.store(
                                                        KT_GetCurrentThread());
                                                  }),
                              DISPATCH_FALLIBLE));
  }
  {
    // Has to come before ReadPrefs, which may dispatch the forced-port rules and the keepalive
    // change and finds the thread through mSocketThread.
    ServiceLock lock(mLock);
    mSocketThread = concrete;
  }
  if (!mPrefsRegistered) {
    (void)Preferences::RegisterCallbacks(PrefCallback, kObservedPrefs, this,
                                         CallbackMatch::Exact);  // without a store: defaults
    mPrefsRegistered = true;
  }
  // A null name reads every preference, including the two busy-wait periods that are not observed
  // and so are read just here.
  ReadPrefs(nullptr);
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    for (const char* topic : kObservedTopics) {
      (void)obs->AddObserver(this, topic, false);  // a refused topic only loses that signal
    }
  }
  // Set last: a failure in an earlier BQ_TRY leaves the service uninitialized, and
  // CreateRoutedTransport goes on refusing.
  mInitialized = true;
  return BQ_OK;
}

bqresult bqSocketTransportService::Shutdown(bool aFromShutdown) {
  SOCKET_LOG("bqSocketTransportService::Shutdown\n");
  if (!BQ_IsMainThread()) return BQ_ERROR_UNEXPECTED;
  // A second call, or one before Init, is harmless and reports success.
  if (!mInitialized || mShuttingDown) return BQ_OK;
  // Works on a copy, because an observer may remove itself from mShutdownObservers while it is
  // being told, which would invalidate iterators into the member.
  std::vector<RefPtr<bqISTSShutdownObserver>> observers = mShutdownObservers;
  for (auto& observer : observers) observer->Observe();
  // Set before the signal, so a loop woken by it already sees the flag and can leave. The
  // observers have run by now and could still use the service normally.
  mShuttingDown = true;
  {
    ServiceLock lock(mLock);
    if (mPollableEvent) (void)mPollableEvent->Signal();  // a failed signal is repaired by the loop
  }
  if (!aFromShutdown) return ShutdownThread();
  return BQ_OK;
}

bqresult bqSocketTransportService::ShutdownThread() {
  SOCKET_LOG("bqSocketTransportService::ShutdownThread\n");
  if (!BQ_IsMainThread()) return BQ_ERROR_UNEXPECTED;
  if (!mInitialized) return BQ_OK;
  // Held as a local reference and joined without mLock, since the socket thread takes that lock on
  // its way out of Run.
  RefPtr<bqThread> thread = TakeThreadReference();
  if (thread) {
    // A thread that already ended has nothing left to join.
    (void)thread->Shutdown();
  }
  {
    ServiceLock lock(mLock);
    mSocketThread = nullptr;
  }
  // Cleared after the join, when no code can be running on that thread. Before that,
  // OnSocketThread still has to hold for the handlers and runnables that Run finishes with.
  gSocketThread = nullptr;
  bqIEventTarget::mThread.store(nullptr);
  if (mPrefsRegistered) {
    (void)Preferences::UnregisterCallbacks(PrefCallback, kObservedPrefs, this,
                                           CallbackMatch::Exact);  // a gone store holds none
    mPrefsRegistered = false;
  }
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    for (const char* topic : kObservedTopics) {
      (void)obs->RemoveObserver(this, topic);  // not registered: nothing to remove
    }
  }
  // A wake timer still pending compares the generation it captured with this one and then does
  // nothing.
  ++mWakeGeneration;
  // Moved out under mLock but cancelled after the lock is released. OnRepairTimer finds the member
  // null and ignores a late firing.
  RefPtr<bqITimer> repairTimer;
  {
    ServiceLock lock(mLock);
    repairTimer = std::move(mRepairTimer);
  }
  if (repairTimer) (void)repairTimer->Cancel();  // cancelling cannot fail
  // Both flags go back to their starting state, so a later Init can start a new thread.
  mInitialized = false;
  mShuttingDown = false;
  return BQ_OK;
}

// ---- Preferences

void bqSocketTransportService::PrefCallback(const char* aPref, void* aService) {
  static_cast<bqSocketTransportService*>(aService)->ReadPrefs(aPref);
}

// With a name, re-reads that preference; with null, reads them all. Apart from the send buffer
// size, a preference that cannot be read leaves the current value in place.
void bqSocketTransportService::ReadPrefs(const char* aPref) {
  auto matches = [aPref](const char* aName) { return !aPref || strcmp(aPref, aName) == 0; };
  int32_t value = 0;
  if (matches("network.tcp.sendbuffer")) {
    // An unreadable preference falls back to 0x80000, which is 512 KiB.
    mSendBufferSize =
        BQ_SUCCEEDED(Preferences::GetIntInto("network.tcp.sendbuffer", &value)) ? value : 0x80000;
  }
  if (matches("network.tcp.keepalive.idle_time") &&
      BQ_SUCCEEDED(Preferences::GetIntInto("network.tcp.keepalive.idle_time", &value))) {
    // Out-of-range settings are pulled to the nearest bound and not rejected: 0 becomes 1 and
    // 40000 becomes 32767.
    mKeepaliveIdleTimeS = std::clamp(value, 1, 32767);
  }
  if (matches("network.tcp.keepalive.retry_interval") &&
      BQ_SUCCEEDED(Preferences::GetIntInto("network.tcp.keepalive.retry_interval", &value))) {
    mKeepaliveRetryIntervalS = std::clamp(value, 1, 32767);
  }
  if (matches("network.tcp.keepalive.probe_count") &&
      BQ_SUCCEEDED(Preferences::GetIntInto("network.tcp.keepalive.probe_count", &value))) {
    mKeepaliveProbeCount = std::clamp(value, 1, 127);
  }
  bool enabled = false;
  if (matches("network.tcp.keepalive.enabled") &&
      BQ_SUCCEEDED(Preferences::GetBoolInto("network.tcp.keepalive.enabled", &enabled)) &&
      enabled != mKeepaliveEnabledPref) {
    // Stored before the call because OnKeepaliveEnabledPrefChange takes the new value from this
    // member. Unchanged values are filtered out above, so handlers are not told twice.
    mKeepaliveEnabledPref = enabled;
    OnKeepaliveEnabledPrefChange();
  }
  if (matches("network.sts.max_time_for_events_between_two_polls") &&
      BQ_SUCCEEDED(
          Preferences::GetIntInto("network.sts.max_time_for_events_between_two_polls", &value)) &&
      value >= 0) {
    mMaxTimeForEventsMs = value;
  }
  if (!aPref) {
    if (BQ_SUCCEEDED(Preferences::GetIntInto("network.sts.poll_busy_wait_period", &value)) &&
        value > 0) {
      mNetworkLinkChangeBusyWaitPeriod = KT_SecondsToInterval(uint32_t(value));
    }
    if (BQ_SUCCEEDED(
            Preferences::GetIntInto("network.sts.poll_busy_wait_period_timeout", &value)) &&
        value > 0) {
      mNetworkLinkChangeBusyWaitTimeout = KT_SecondsToInterval(uint32_t(value));
    }
  }
  if (matches("network.sts.max_time_for_pr_close_during_shutdown") &&
      BQ_SUCCEEDED(
          Preferences::GetIntInto("network.sts.max_time_for_pr_close_during_shutdown", &value)) &&
      value >= 0) {
    mShutdownCloseLimit = KT_MillisecondsToInterval(uint32_t(value));
  }
  if (matches("network.sts.pollable_event_timeout") &&
      BQ_SUCCEEDED(Preferences::GetIntInto("network.sts.pollable_event_timeout", &value)) &&
      value >= 0) {
    // DoPollIteration reads this limit with mLock held, so the write takes the same lock.
    ServiceLock lock(mLock);
    mPollableEventTimeoutMs = KT_IntervalToMilliseconds(KT_SecondsToInterval(uint32_t(value)));
  }
  bqCString forcePort;
  if (matches("network.socket.forcePort") &&
      BQ_SUCCEEDED(Preferences::GetCStringInto("network.socket.forcePort", forcePort))) {
    (void)UpdatePortRemapPreference(forcePort);  // an ill-formed text turns remapping off
  }
}

// Parses on the calling thread and installs the rules on the socket thread. Malformed text yields
// an empty list that is installed all the same, which removes earlier rules. The result is true
// only if the text was valid and the rules were installed or queued.
bool bqSocketTransportService::UpdatePortRemapPreference(const bqACString& aText) {
  std::vector<PortRemapRule> rules;
  bool valid = ParsePortRemapping(aText.BeginReading(), aText.Length(), &rules);
  if (OnSocketThread()) {
    SetPortRemapping(std::move(rules));
    return valid;
  }
  RefPtr<bqThread> thread = TakeThreadReference();
  if (!thread) return false;
  RefPtr<bqSocketTransportService> self(this);
  bqresult rv = thread->Dispatch(NewRunnableFunction("bqSocketTransportService::SetPortRemapping",
                                                     [self, rules = std::move(rules)]() mutable {
                                                       self->SetPortRemapping(std::move(rules));
                                                     }),
                                 bqIEventTarget::DISPATCH_FALLIBLE);
  return valid && BQ_SUCCEEDED(rv);
}

void bqSocketTransportService::SetPortRemapping(std::vector<PortRemapRule>&& aRules) {
  mPortRemapping = std::move(aRules);
}

void bqSocketTransportService::ApplyPortRemap(uint16_t* aPort) {
  *aPort = ApplyPortRemapRules(mPortRemapping, *aPort);
}

// ---- Getters and setters

bqresult bqSocketTransportService::GetOffline(bool* aOffline) {
  if (!aOffline) return BQ_ERROR_INVALID_ARG;
  ServiceLock lock(mLock);
  *aOffline = mOffline;
  return BQ_OK;
}

// mOffline is the lasting state, while mGoingOffline is a one-time request that Run takes and
// answers with DetachNonLocal. The request is raised just on the change from online to offline.
bqresult bqSocketTransportService::SetOffline(bool aOffline) {
  ServiceLock lock(mLock);
  if (!mOffline && aOffline) {
    mGoingOffline = true;
    mOffline = true;
  } else if (mOffline && !aOffline) {
    mOffline = false;
  }
  if (mPollableEvent) (void)mPollableEvent->Signal();  // a failed signal is repaired by the loop
  return BQ_OK;
}

bqresult bqSocketTransportService::GetKeepaliveIdleTime(int32_t* aSeconds) {
  if (!aSeconds) return BQ_ERROR_INVALID_ARG;
  *aSeconds = mKeepaliveIdleTimeS;
  return BQ_OK;
}
bqresult bqSocketTransportService::GetKeepaliveRetryInterval(int32_t* aSeconds) {
  if (!aSeconds) return BQ_ERROR_INVALID_ARG;
  *aSeconds = mKeepaliveRetryIntervalS;
  return BQ_OK;
}
bqresult bqSocketTransportService::GetKeepaliveProbeCount(int32_t* aCount) {
  if (!aCount) return BQ_ERROR_INVALID_ARG;
  *aCount = mKeepaliveProbeCount;
  return BQ_OK;
}

bqresult bqSocketTransportService::CreateTransport(const std::vector<bqCString>& aTypes,
                                                   const bqACString& aHost, int32_t aPort,
                                                   bqISupports** aResult) {
  return CreateRoutedTransport(aTypes, aHost, aPort, bqCString(), 0, aResult);
}

bqresult bqSocketTransportService::CreateRoutedTransport(const std::vector<bqCString>& aTypes,
                                                         const bqACString& aHost, int32_t aPort,
                                                         const bqACString& aRouteHost,
                                                         int32_t aRoutePort,
                                                         bqISupports** aResult) {
  if (!mInitialized) return BQ_ERROR_NOT_INITIALIZED;
  // Checked while still 32 bits wide: the casts to uint16_t below would turn 65536 into port 0.
  if (aPort < 0 || aPort > 0xffff || aRoutePort < 0 || aRoutePort > 0xffff) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = nullptr;
  // Held by RefPtr until Init succeeds, so a failing Init releases the transport and the caller
  // sees the null stored above.
  RefPtr<bqSocketTransport> transport = new bqSocketTransport();
  BQ_TRY(transport->Init(aTypes, aHost, uint16_t(aPort), aRouteHost, uint16_t(aRoutePort), nullptr,
                         nullptr));
  *aResult = static_cast<bqISocketTransport*>(transport.forget());
  return BQ_OK;
}

void bqSocketTransportService::AddShutdownObserver(bqISTSShutdownObserver* aObserver) {
  mShutdownObservers.push_back(RefPtr<bqISTSShutdownObserver>(aObserver));
}

// Removes the first match only, so an observer added twice has to be removed twice. An unknown
// observer is ignored.
void bqSocketTransportService::RemoveShutdownObserver(bqISTSShutdownObserver* aObserver) {
  auto found = std::find(mShutdownObservers.begin(), mShutdownObservers.end(), aObserver);
  if (found != mShutdownObservers.end()) mShutdownObservers.erase(found);
}

// Called off the socket thread, it posts itself there and returns, since the socket lists belong
// to that thread.
void bqSocketTransportService::OnKeepaliveEnabledPrefChange() {
  if (!OnSocketThread()) {
    RefPtr<bqSocketTransportService> self(this);
    // Without a thread there is no socket to tell.
    (void)Dispatch(NewRunnableFunction("bqSocketTransportService::OnKeepaliveEnabledPrefChange",
                                       [self] { self->OnKeepaliveEnabledPrefChange(); }),
                   DISPATCH_NORMAL);
    return;
  }
  // Read on the socket thread, not captured at dispatch, so after two quick changes handlers are
  // given the latest value.
  bool enabled = mKeepaliveEnabledPref;
  SOCKET_LOG("bqSocketTransportService::OnKeepaliveEnabledPrefChange %s",
             enabled ? "enabled" : "disabled");
  for (size_t i = mActiveList.size(); i-- > 0;) {
    if (mActiveList[i].mHandler) mActiveList[i].mHandler->OnKeepaliveEnabledPrefChange(enabled);
  }
  for (size_t i = mIdleList.size(); i-- > 0;) {
    if (mIdleList[i].mHandler) mIdleList[i].mHandler->OnKeepaliveEnabledPrefChange(enabled);
  }
}

// ---- Event target

bqresult bqSocketTransportService::IsOnCurrentThread(bool* aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = OnSocketThread();
  return BQ_OK;
}

bool bqSocketTransportService::IsOnCurrentThreadInfallible() { return OnSocketThread(); }

bqresult bqSocketTransportService::Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) {
  // Takes the reference over at once, so the caller's pointer is empty on every return path,
  // including the error ones.
  RefPtr<bqIRunnable> runnable = std::move(aRunnable);
  SOCKET_LOG("STS dispatch [%p]\n", runnable.get());
  RefPtr<bqThread> thread = TakeThreadReference();
  if (!thread) return BQ_ERROR_NOT_INITIALIZED;
  if (StaticPrefMirrors::network_socket_prioritize_runnables()) {
    uint32_t priority = bqIRunnablePriority::PRIORITY_NORMAL;
    bqCOMPtr<bqIRunnablePriority> prioritized;
    if (BQ_SUCCEEDED(CallQueryInterface(runnable.get(), getter_AddRefs(prioritized))) &&
        prioritized) {
      (void)prioritized->GetPriority(&priority);  // a runnable that cannot say stays normal
    }
    // Only priorities above normal go to the service's own queue, which Run empties ahead of the
    // thread's queue. Normal and lower ones take the ordinary path below.
    if (priority > bqIRunnablePriority::PRIORITY_NORMAL) {
      // Stays locked through OnDispatchedEvent, which takes mLock inside it; this is the order the
      // lock classes check for.
      QueueWriteLock lock(mQueueLock);
      HLV_RELEASE_ASSERT(mPriorityEvents.size() < std::numeric_limits<uint32_t>::max());
      mPriorityEvents.push_back(std::move(runnable));
      (void)OnDispatchedEvent();  // always succeeds
      return BQ_OK;
    }
  }
  bqresult rv = thread->Dispatch(std::move(runnable), aFlags | DISPATCH_FALLIBLE);
  // A thread that refuses the runnable is reported with the same code as having no thread, so
  // callers have one error to test for.
  return rv == BQ_ERROR_UNEXPECTED ? BQ_ERROR_NOT_INITIALIZED : rv;
}

bqresult bqSocketTransportService::DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) {
  return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
}

bqresult bqSocketTransportService::DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t) {
  // Delayed dispatch is not supported, but the runnable is still consumed and released here, as
  // the rvalue parameter promises.
  RefPtr<bqIRunnable> dropped = std::move(aRunnable);
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqSocketTransportService::RegisterShutdownTask(ShutdownTask* aTask) {
  RefPtr<bqThread> thread = TakeThreadReference();
  return thread ? thread->RegisterShutdownTask(aTask) : BQ_ERROR_UNEXPECTED;
}

bqresult bqSocketTransportService::UnregisterShutdownTask(ShutdownTask* aTask) {
  RefPtr<bqThread> thread = TakeThreadReference();
  return thread ? thread->UnregisterShutdownTask(aTask) : BQ_ERROR_UNEXPECTED;
}

// The parent process adds the prioritization flag with or without a thread, because that ability
// comes from the service's own queue and not from the thread.
uint32_t bqSocketTransportService::GetFeatures() {
  RefPtr<bqThread> thread = TakeThreadReference();
  bool parent = IsParentProcessType();
  if (!thread) return parent ? SUPPORTS_PRIORITIZATION : SUPPORTS_BASE;
  uint32_t features = thread->GetFeatures();
  return parent ? (features | SUPPORTS_PRIORITIZATION) : features;
}

bqresult bqSocketTransportService::DispatchDirectTask(RefPtr<bqIRunnable>&& aRunnable) {
  RefPtr<bqThread> thread = TakeThreadReference();
  if (!thread) return BQ_ERROR_NOT_INITIALIZED;
  return thread->QueueDirectTask(std::move(aRunnable));
}

bqresult bqSocketTransportService::DrainDirectTasks() {
  RefPtr<bqThread> thread = TakeThreadReference();
  return thread ? thread->RunDirectTasks() : BQ_OK;
}

bqresult bqSocketTransportService::HaveDirectTasks(bool* aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  RefPtr<bqThread> thread = TakeThreadReference();
  if (!thread) {
    *aResult = false;
    return BQ_OK;
  }
  return thread->HasDirectTasks(aResult);
}

bqresult bqSocketTransportService::GetName(bqACString& aName) {
  aName.AssignLiteral("bqSocketTransportService");
  return BQ_OK;
}

// Wakes the poll after a runnable was queued. Dispatch calls it for the priority queue, and Run
// registers the service as the thread's observer for the ordinary one.
bqresult bqSocketTransportService::OnDispatchedEvent() {
  // Work queued from the socket thread itself is found by HasPendingWork before the next poll
  // waits.
  if (OnSocketThread()) {
    SOCKET_LOG("OnDispatchedEvent Same Thread Skip Signal\n");
    return BQ_OK;
  }
  if (IsNetTearingDown()) {
    // The loop may have entered the poll before the teardown began; make sure it wakes.
    RefPtr<bqSocketTransportService> self(this);
    (void)DispatchToMainThread(NewRunnableFunction(  // without a main thread nobody is waiting
        "bqSocketTransportService::StartRepairTimer", [self] { self->StartRepairTimer(); }));
  }
  ServiceLock lock(mLock);
  if (mPollableEvent) (void)mPollableEvent->Signal();  // a failed write is repaired by the loop
  return BQ_OK;
}

// ---- Observer

bqresult bqSocketTransportService::Observe(bqISupports* aSubject, const char* aTopic,
                                          const char16_t*) {
  SOCKET_LOG("bqSocketTransportService::Observe topic=%s", aTopic);
  // A null topic becomes an empty one, which matches no branch and returns BQ_OK.
  const std::string_view topic = aTopic ? aTopic : "";
  if (topic == "last-pb-context-exited") {
    RefPtr<bqSocketTransportService> self(this);
    // Posted because DetachPrivateSockets works on the lists and asserts that it is on the socket
    // thread.
    return Dispatch(NewRunnableFunction("bqSocketTransportService::DetachPrivateSockets",
                                        [self] { self->DetachPrivateSockets(); }),
                    DISPATCH_NORMAL);
  }
  if (topic == "timer-callback") {
    bqCOMPtr<bqITimer> timer;
    if (aSubject) (void)CallQueryInterface(aSubject, getter_AddRefs(timer));  // not a timer: null
    OnRepairTimer(timer.get());
    return BQ_OK;
  }
  if (topic == "sleep_notification") {
    mSleeping = true;
    ++mWakeGeneration;  // drops a pending wake timer
  } else if (topic == "wake_notification") {
    if (mSleeping) {
      // Each wake takes a new number and the timer keeps it. If a first wake gets 5 and a second
      // gets 6, the first timer finds 5 != 6 and leaves mSleeping alone; a new sleep in between
      // cancels it the same way.
      uint64_t generation = ++mWakeGeneration;
      RefPtr<bqSocketTransportService> self(this);
      // The 2000 ms one-shot wake timer: the later of two wakes decides.
      (void)DelayedDispatchToCurrentThread(
          NewRunnableFunction("bqSocketTransportService::WakeTimer",
                              [self, generation] {
                                if (self->mWakeGeneration == generation) self->mSleeping = false;
                              }),
          2000);  // refused only during shutdown, when sleeping no longer matters
    }
  } else if (topic == "kelcom-shutdown-threads") {
    return ShutdownThread();
  } else if (topic == "network:link-status-changed") {
    // Poll compares this time with the current one and waits in shorter steps for a while after
    // the change.
    mLastNetworkLinkChangeTime = KT_IntervalNow();
  }
  return BQ_OK;
}

// ---- Lists (socket thread)

void bqSocketTransportService::ReportSocketLimit() {
  // Telemetry counts only the process's first refusal.
  if (!gSocketLimitReported.exchange(true)) {
    GetNetworkHooks().addToCounter("networking.osSocketLimitReached", 1);
  }
  SOCKET_LOG("bqSocketTransportService::CanAttachSocket failed -  total: %d, maxCount: %d\n",
             int(mActiveList.size() + mIdleList.size()), int(MaxCount()));
}

bool bqSocketTransportService::CanAttachSocket() {
  // Idle sockets count as well, since they hold a descriptor just like active ones. With a limit
  // of 2, a third attach is refused.
  size_t total = mActiveList.size() + mIdleList.size();
  if (total < MaxCount()) return true;
  ReportSocketLimit();
  return false;
}

bqresult bqSocketTransportService::AttachSocket(KTFileDesc* aFd, bqSocketHandler* aHandler) {
  SOCKET_LOG("bqSocketTransportService::AttachSocket [handler=%p]\n", aHandler);
  HLV_RELEASE_ASSERT(OnSocketThread());
  if (!CanAttachSocket()) return BQ_ERROR_NOT_AVAILABLE;
  // New sockets start idle with no timeout running. DoPollIteration moves them to the poll list
  // once their handler has poll flags set.
  AddToIdleList({aFd, RefPtr<bqSocketHandler>(aHandler), 0});
  return BQ_OK;
}

bqresult bqSocketTransportService::NotifyWhenCanAttachSocket(RefPtr<bqIRunnable>&& aRunnable) {
  SOCKET_LOG("bqSocketTransportService::NotifyWhenCanAttachSocket\n");
  HLV_RELEASE_ASSERT(OnSocketThread());
  // With room available the runnable is still dispatched and not run directly, so it never runs
  // inside the caller. Otherwise it waits in line until DetachSocket frees a place.
  if (CanAttachSocket()) return Dispatch(std::move(aRunnable), DISPATCH_NORMAL);
  mPendingSocketQueue.push_back(std::move(aRunnable));
  return BQ_OK;
}

// Tells the handler, adds its byte counts to the totals, removes the entry and lets one waiting
// attempt go ahead. A later entry may move into aIndex, so callers walk their list from the end.
bqresult bqSocketTransportService::DetachSocket(List aList, size_t aIndex) {
  auto entry = [&]() -> SocketContext& {
    return aList == List::Active ? mActiveList[aIndex] : mIdleList[aIndex];
  };
  // Keeps the handler alive after its list entry is gone; the entry may hold the last other
  // reference.
  RefPtr<bqSocketHandler> handler = entry().mHandler;
  SOCKET_LOG("bqSocketTransportService::DetachSocket [handler=%p]\n", handler.get());
  AssertNoServiceLocksHeld();
  handler->OnSocketDetached(entry().mFD);
  mSentBytesCount += handler->ByteCountSent();
  mReceivedBytesCount += handler->ByteCountReceived();
  // A handler may attach a new socket from OnSocketDetached: that only appends to the idle
  // list, so the index still names this entry, but the reference must be taken anew.
  entry().mFD = nullptr;
  if (aList == List::Active) {
    RemoveFromPollList(aIndex);
  } else {
    RemoveFromIdleList(aIndex);
  }
  // One detached socket frees one place, so one waiter is released, oldest first. It asks for its
  // place again when it runs and may find it taken.
  if (!mPendingSocketQueue.empty()) {
    RefPtr<bqIRunnable> waiting = std::move(mPendingSocketQueue.front());
    mPendingSocketQueue.pop_front();
    return Dispatch(std::move(waiting), DISPATCH_NORMAL);
  }
  return BQ_OK;
}

namespace {
// Chaos mode's network-scheduling feature.
constexpr uint32_t kChaosNetworkScheduling = 0x2;

bool ChaosSchedulesNetwork() {
  return gChaosModeCounter.load(std::memory_order_relaxed) != 0 &&
         (gChaosFeatures.load(std::memory_order_relaxed) & kChaosNetworkScheduling) != 0;
}
}  // namespace

void bqSocketTransportService::AddToPollList(SocketContext&& aContext) {
  SOCKET_LOG("bqSocketTransportService::AddToPollList %p [handler=%p]\n", &aContext,
             aContext.mHandler.get());
  // The timeout runs from the moment the socket joins the poll list, not from when it was
  // attached.
  aContext.EnsureTimeout(KT_IntervalNow());
  // Built before the context is moved, because after that aContext no longer holds its descriptor
  // and handler.
  const KTPollDesc desc{aContext.mFD, static_cast<int16_t>(aContext.mHandler->mPollFlags), 0};
  if (ChaosSchedulesNetwork()) {
    // Sockets are served in list order; chaos mode shuffles who comes first. Entry 0 of the
    // poll list is the pollable event, so the context at r polls the descriptor at r + 1.
    const size_t r = size_t(rand()) % (mActiveList.size() + 1);
    mActiveList.insert(mActiveList.begin() + ptrdiff_t(r), std::move(aContext));
    mPollList.insert(mPollList.begin() + ptrdiff_t(r + 1), desc);
  } else {
    mPollList.push_back(desc);
    mActiveList.push_back(std::move(aContext));
  }
  SOCKET_LOG("  active=%zu idle=%zu\n", mActiveList.size(), mIdleList.size());
}

// Fills the gap with the last entry and shortens both lists together, so the order is not kept.
// Removing index 1 of 4 moves context 3 to 1 and descriptor 4 to 2, which keeps context i at
// descriptor i + 1. A walk from the end has already visited the entry that moves.
void bqSocketTransportService::RemoveFromPollList(size_t aIndex) {
  HLV_RELEASE_ASSERT(aIndex < mActiveList.size());
  SOCKET_LOG("bqSocketTransportService::RemoveFromPollList %p [handler=%p]\n", &mActiveList[aIndex],
             mActiveList[aIndex].mHandler.get());
  SOCKET_LOG("  index=%lld mActiveList.Length()=%zu\n", (long long)aIndex, mActiveList.size());
  size_t last = mActiveList.size() - 1;
  if (aIndex != last) {
    mActiveList[aIndex] = std::move(mActiveList[last]);
    mPollList[aIndex + 1] = mPollList[last + 1];
  }
  mActiveList.pop_back();
  mPollList.pop_back();
  SOCKET_LOG("  active=%zu idle=%zu\n", mActiveList.size(), mIdleList.size());
}

void bqSocketTransportService::AddToIdleList(SocketContext&& aContext) {
  SOCKET_LOG("bqSocketTransportService::AddToIdleList %p [handler=%p]\n", &aContext,
             aContext.mHandler.get());
  mIdleList.push_back(std::move(aContext));
  SOCKET_LOG("  active=%zu idle=%zu\n", mActiveList.size(), mIdleList.size());
}

void bqSocketTransportService::RemoveFromIdleList(size_t aIndex) {
  HLV_RELEASE_ASSERT(aIndex < mIdleList.size());
  SOCKET_LOG("bqSocketTransportService::RemoveFromIdleList [handler=%p]\n",
             mIdleList[aIndex].mHandler.get());
  size_t last = mIdleList.size() - 1;
  // Skipped for the last entry, which would otherwise be moved onto itself.
  if (aIndex != last) mIdleList[aIndex] = std::move(mIdleList[last]);
  mIdleList.pop_back();
  SOCKET_LOG("  active=%zu idle=%zu\n", mActiveList.size(), mIdleList.size());
}

void bqSocketTransportService::MoveToIdleList(size_t aActiveIndex) {
  SOCKET_LOG("bqSocketTransportService::MoveToIdleList %p [handler=%p]\n",
             &mActiveList[aActiveIndex], mActiveList[aActiveIndex].mHandler.get());
  // Moved out first, because RemoveFromPollList overwrites or drops the slot. The emptied slot
  // stays in the list only until the next line.
  SocketContext context = std::move(mActiveList[aActiveIndex]);
  RemoveFromPollList(aActiveIndex);
  AddToIdleList(std::move(context));
}

void bqSocketTransportService::MoveToPollList(size_t aIdleIndex) {
  SOCKET_LOG("bqSocketTransportService::MoveToPollList %p [handler=%p]\n", &mIdleList[aIdleIndex],
             mIdleList[aIdleIndex].mHandler.get());
  SocketContext context = std::move(mIdleList[aIdleIndex]);
  RemoveFromIdleList(aIdleIndex);
  AddToPollList(std::move(context));
}

void bqSocketTransportService::DetachAll() {
  for (size_t i = mActiveList.size(); i-- > 0;) {
    if (i < mActiveList.size()) (void)DetachSocket(List::Active, i);  // see DetachSocket
  }
  // The idle size is read after the active list has been emptied, so sockets attached by handlers
  // during the first walk are included.
  for (size_t i = mIdleList.size(); i-- > 0;) {
    if (i < mIdleList.size()) (void)DetachSocket(List::Idle, i);
  }
}

void bqSocketTransportService::DetachNonLocal() {
  // A socket stays if its handler is local or asks to be kept while offline. Both answers start as
  // false, so a handler that leaves them untouched is detached.
  auto keep = [](bqSocketHandler* aHandler) {
    bool local = false;
    aHandler->IsLocal(&local);
    if (local) return true;
    bool keepOffline = false;
    aHandler->KeepWhenOffline(&keepOffline);
    return keepOffline;
  };
  for (size_t i = mActiveList.size(); i-- > 0;) {
    if (i < mActiveList.size() && !keep(mActiveList[i].mHandler)) {
      (void)DetachSocket(List::Active, i);  // the waiting attempt it frees runs later
    }
  }
  for (size_t i = mIdleList.size(); i-- > 0;) {
    if (i < mIdleList.size() && !keep(mIdleList[i].mHandler)) {
      (void)DetachSocket(List::Idle, i);
    }
  }
}

void bqSocketTransportService::DetachPrivateSockets() {
  HLV_RELEASE_ASSERT(OnSocketThread());
  // Walks from the end and tests the index again, since detaching calls handler code and swaps
  // entries.
  for (size_t i = mActiveList.size(); i-- > 0;) {
    if (i < mActiveList.size() && mActiveList[i].mHandler->mPrivateBrowsingId != 0) {
      (void)DetachSocket(List::Active, i);  // the waiting attempt it frees runs later
    }
  }
  for (size_t i = mIdleList.size(); i-- > 0;) {
    if (i < mIdleList.size() && mIdleList[i].mHandler->mPrivateBrowsingId != 0) {
      (void)DetachSocket(List::Idle, i);
    }
  }
}

void bqSocketTransportService::CollectSocketInfo(std::vector<SocketInfo>* aInfo) {
  HLV_RELEASE_ASSERT(OnSocketThread());
  auto describe = [aInfo](const SocketContext& aContext, bool aActive) {
    KTFileDesc* base = KT_GetIdentitiesLayer(aContext.mFD, KT_NSPR_IO_LAYER);
    // Entries without a base I/O layer are left out of the list, as are those whose peer address
    // cannot be found or written as text.
    if (!base) return;
    SocketInfo info;
    NetAddr addr;
    if (KT_GetDescType(base) == KT_DESC_SOCKET_TCP) {
      KTNetAddr peer;
      // For TCP the system is asked directly, so a socket that is not connected yet has no peer
      // and is skipped. Other kinds rely on the handler's own answer below.
      if (KT_GetPeerName(base, &peer) != KT_SUCCESS) return;
      addr = NetAddr(peer);
      info.type.AssignLiteral("TCP");
    } else {
      if (KT_GetDescType(base) == KT_DESC_SOCKET_UDP) {
        info.type.AssignLiteral("UDP");
      } else {
        info.type.AssignLiteral("other");
      }
      if (BQ_FAILED(aContext.mHandler->GetPeerAddr(&addr))) return;
    }
    char text[64];
    if (!addr.WriteAddressText(text, sizeof(text))) return;
    info.host.AssignChars(text);
    uint16_t port = 0;
    (void)addr.PortHostOrder(&port);  // a family without a port lists 0
    info.port = port;
    info.sent = aContext.mHandler->ByteCountSent();
    info.received = aContext.mHandler->ByteCountReceived();
    info.active = aActive;
    aInfo->push_back(std::move(info));
  };
  for (const SocketContext& context : mActiveList) describe(context, true);
  for (const SocketContext& context : mIdleList) describe(context, false);
}

// ---- The loop (socket thread)

void bqSocketTransportService::SetPollEntryZero() {
  // A null descriptor here is how Poll learns that there is no event to wait on. Has to be called
  // whenever mPollableEvent changes, or the poll would watch a descriptor that has been closed.
  mPollList[0] = {mPollableEvent ? mPollableEvent->PollableFD() : nullptr, kPollableEventFlags, 0};
}

// Replaces the event after a failed or late signal. It is called and returns with mLock held, but
// releases it in between, so callers must not rely on guarded state staying the same across the
// call.
void bqSocketTransportService::RepairPollableEvent(detail::MutexAutoLock& aProofOfLock) {
  std::unique_ptr<PollableEvent> replacement;
  {
    detail::MutexAutoUnlock unlock(aProofOfLock);
    // The unlock goes around ServiceLock, so the count is adjusted by hand and restored before the
    // scope's end takes the lock again.
    --tServiceLocksHeld;
    replacement = std::make_unique<PollableEvent>();
    ++tServiceLocksHeld;
  }
  // Other threads may have signalled the old event while the lock was free. Those wake-ups are not
  // lost, because a new event starts out signalled.
  mPollableEvent = std::move(replacement);
  // If no socket pair can be made the loop goes on without an event, and Poll uses its short wait.
  if (!mPollableEvent->Valid()) mPollableEvent = nullptr;
  ++mPollableEventRepairs;
  SOCKET_LOG("running socket transport thread without a pollable event now valid=%d",
             mPollableEvent ? 1 : 0);
  SetPollEntryZero();
}

bool bqSocketTransportService::HasPendingWork() {
  bool pending = HasPendingEventsOn(nullptr);
  if (pending) return true;
  // The ordinary queue was tested before this lock was taken, so the thread's own queue is never
  // queried under mQueueLock.
  QueueReadLock lock(mQueueLock);
  return !mPriorityEvents.empty();
}

// The nearest deadline among the active sockets. With 18 s, 5 s and no timeout it returns 5 s; if
// no socket has a timeout, the poll may wait until it is signalled.
KTIntervalTime bqSocketTransportService::PollTimeout(KTIntervalTime aNow) const {
  if (mActiveList.empty()) return KT_INTERVAL_NO_TIMEOUT;
  KTIntervalTime smallest = KT_INTERVAL_NO_TIMEOUT;
  for (const SocketContext& context : mActiveList) {
    smallest = std::min(smallest, context.TimeoutIn(aNow));
  }
  if (smallest == KT_INTERVAL_NO_TIMEOUT) {
    SOCKET_LOG("poll timeout: none\n");
  } else {
    SOCKET_LOG("poll timeout: %u\n", KT_IntervalToSeconds(smallest));
  }
  return smallest;
}

int32_t bqSocketTransportService::Poll(KTIntervalTime aNow) {
  bool pending = HasPendingWork();
  KTPollDesc* list;
  uint32_t count;
  KTIntervalTime timeout;
  if (mPollList[0].fd) {
    // Clears the result of the previous poll, which DoPollIteration would otherwise take for a new
    // signal.
    mPollList[0].out_flags = 0;
    list = mPollList.data();
    count = static_cast<uint32_t>(mPollList.size());
    timeout = pending ? KT_INTERVAL_NO_WAIT : PollTimeout(aNow);
  } else {
    // Entry 0 has no descriptor in this mode, so the list starts at entry 1 and the count covers
    // just the sockets.
    count = static_cast<uint32_t>(mActiveList.size());
    list = count ? &mPollList[1] : nullptr;
    timeout = pending ? KT_INTERVAL_NO_WAIT : kBusyWaitPollTimeout;
  }
  KTIntervalTime sinceLinkChange = aNow - mLastNetworkLinkChangeTime;
  // For a set period after a link change the wait is capped, so the loop looks at its sockets more
  // often. A change time of 0 means that no change has been seen. A wait that is already shorter
  // is left alone.
  if (sinceLinkChange < mNetworkLinkChangeBusyWaitPeriod &&
      mNetworkLinkChangeBusyWaitTimeout != 0 && mLastNetworkLinkChangeTime != 0) {
    timeout = std::min<KTIntervalTime>(timeout, mNetworkLinkChangeBusyWaitTimeout);
    SOCKET_LOG("  timeout shorthened after network change event");
  }
  SOCKET_LOG("    timeout = %i milliseconds\n",
             timeout == KT_INTERVAL_NO_TIMEOUT ? -1 : int(KT_IntervalToMilliseconds(timeout)));
  if (mPollObserverForTesting) mPollObserverForTesting(timeout, count);
  bool markers = ProfilerRecordsNetworkMarkers();
  TimeStamp start = markers ? TimeStamp::Now() : TimeStamp();
  int32_t n;
  AssertNoServiceLocksHeld();
  // With nothing to watch and no time to wait the call would do nothing. With a wait but no
  // sockets KT_Poll is still called, so the loop does not spin.
  if (!list && timeout == KT_INTERVAL_NO_WAIT) {
    n = 0;
  } else {
    n = KT_Poll(list, int32_t(count), timeout);
  }
  if (markers) AddPollMarker(start, TimeStamp::Now(), count, timeout);
  SOCKET_LOG("    ...returned after %i milliseconds\n",
             int(KT_IntervalToMilliseconds(KT_IntervalNow() - aNow)));
  return n;
}

bqresult bqSocketTransportService::DoPollIteration() {
  SOCKET_LOG("STS poll iter\n");
  KTIntervalTime now = KT_IntervalNow();
  // Taken before the active pass, which appends sockets to the idle list. The second pass stops at
  // this count, so a socket that has just gone idle is not looked at twice.
  size_t idleCount = mIdleList.size();

  for (size_t i = mActiveList.size(); i-- > 0;) {
    bqSocketHandler* handler = mActiveList[i].mHandler;
    SOCKET_LOG("  active [%u] { handler=%p condition=%x pollflags=%hu }\n", unsigned(i), handler,
               unsigned(handler->mCondition), handler->mPollFlags);
    if (BQ_FAILED(handler->mCondition)) {
      (void)DetachSocket(List::Active, i);  // the waiting attempt it frees runs later
    } else if (handler->mPollFlags == 0) {
      MoveToIdleList(i);
    } else {
      // Handlers change their poll flags between iterations, so the descriptor is refreshed before
      // each poll. Clearing out_flags keeps an old result from being served when the poll is
      // skipped.
      mPollList[i + 1].in_flags = static_cast<int16_t>(handler->mPollFlags);
      mPollList[i + 1].out_flags = 0;
      mActiveList[i].EnsureTimeout(now);
    }
  }
  // The smaller of the two sizes keeps the index in range if the idle list has shrunk during the
  // active pass.
  for (size_t i = std::min(idleCount, mIdleList.size()); i-- > 0;) {
    bqSocketHandler* handler = mIdleList[i].mHandler;
    SOCKET_LOG("  idle [%u] { handler=%p condition=%x pollflags=%hu }\n", unsigned(i), handler,
               unsigned(handler->mCondition), handler->mPollFlags);
    if (BQ_FAILED(handler->mCondition)) {
      (void)DetachSocket(List::Idle, i);
    } else if (handler->mPollFlags != 0) {
      MoveToPollList(i);
    }
  }
  {
    ServiceLock lock(mLock);
    if (mPollableEvent) mPollableEvent->AdjustFirstSignalTimestamp();
  }
  SOCKET_LOG("  calling KT_Poll [active=%zu idle=%zu]\n", mActiveList.size(), mIdleList.size());

  int32_t n = 0;
  // During teardown the loop does not block. n stays 0, so no socket counts as ready, but timeouts
  // and failed conditions are still handled below.
  if (!IsNetTearingDown()) {
    {
      ServiceLock lock(mLock);
      // Lets StartRepairTimer and OnRepairTimer see that the thread may be blocked. It is set and
      // cleared in separate locked sections, because no lock may be held during the poll.
      mInPoll = true;
    }
    n = Poll(now);
    ServiceLock lock(mLock);
    mInPoll = false;
    if (mRepairTimer) (void)mRepairTimer->Cancel();  // cancelling cannot fail
  }
  // Read again because the poll may have waited a long time; with the old value, timeouts that
  // expired during the wait would be missed.
  now = KT_IntervalNow();
  bool markers = ProfilerRecordsNetworkMarkers();
  TimeStamp serviceStart = markers ? TimeStamp::Now() : TimeStamp();

  if (n < 0) {
    SOCKET_LOG("  KT_Poll error [%d] os error [%d]\n", KT_GetError(), KT_GetOSError());
  } else {
    // No entry is removed in this pass, so contexts and descriptors stay paired while handlers
    // run. Sockets that handlers attach go to the idle list and do not disturb the references held
    // here.
    for (size_t i = 0; i < mActiveList.size(); ++i) {
      KTPollDesc& desc = mPollList[i + 1];
      SocketContext& context = mActiveList[i];
      if (n > 0 && desc.out_flags) {
        // Activity ends the current timeout; the next iteration starts a fresh one.
        context.DisengageTimeout();
        // A strong reference for the length of the call, which may drop others.
        RefPtr<bqSocketHandler> handler = context.mHandler;
        AssertNoServiceLocksHeld();
        handler->OnSocketReady(desc.fd, desc.out_flags);
      } else if (context.IsTimedOut(now)) {
        SOCKET_LOG("socket %p timed out", context.mHandler.get());
        context.DisengageTimeout();
        RefPtr<bqSocketHandler> handler = context.mHandler;
        AssertNoServiceLocksHeld();
        // Flags of -1 tell the handler that its timeout passed and not that the descriptor is
        // ready.
        handler->OnSocketReady(desc.fd, -1);
      } else if (context.mPollStartEpoch &&
                 context.mHandler->mPollTimeout == bqSocketHandler::kNoTimeout) {
        // The handler has switched its timeout off, so the old start time is dropped. If it sets a
        // timeout later, that one is measured from then and not from the old start.
        context.mPollStartEpoch = 0;
      }
    }
    // Handlers report failure through mCondition, and the failed ones are detached here, after all
    // of them have been served.
    for (size_t i = mActiveList.size(); i-- > 0;) {
      if (BQ_FAILED(mActiveList[i].mHandler->mCondition)) {
        (void)DetachSocket(List::Active, i);  // the waiting attempt it frees runs later
      }
    }
    ServiceLock lock(mLock);
    if (n != 0 && (mPollList[0].out_flags & (KT_POLL_READ | KT_POLL_EXCEPT)) && mPollableEvent) {
      // An exception on the descriptor leads straight to replacement without trying to drain it.
      if ((mPollList[0].out_flags & KT_POLL_EXCEPT) || !mPollableEvent->Clear()) {
        SOCKET_LOG("Pollable event signalling failed/timed out");
        RepairPollableEvent(lock);
      }
    }
    // Covers the case where the poll did not report the event although a signal was sent. An event
    // drained or replaced just above passes this test.
    if (mPollableEvent && !mPollableEvent->IsSignalTimely(mPollableEventTimeoutMs)) {
      SOCKET_LOG("Pollable event signalling failed/timed out");
      RepairPollableEvent(lock);
    }
  }
  if (markers) MaybeAddLongTaskMarker(serviceStart, TimeStamp::Now());
  return BQ_OK;
}

// Swaps the whole queue out under the lock, so the runnables run without it and may dispatch
// again. New arrivals land in the emptied queue for the next turn. aOut is expected to be empty.
bool bqSocketTransportService::TakePriorityEvents(std::deque<RefPtr<bqIRunnable>>* aOut) {
  QueueWriteLock lock(mQueueLock);
  aOut->swap(mPriorityEvents);
  return !aOut->empty();
}

bqresult bqSocketTransportService::Run() {
  SOCKET_LOG("STS thread init %d sockets\n", int(MaxCount()));
  char hostname[255];
  (void)gethostname(hostname, int(sizeof(hostname)));  // warms the host-name lookup only
  // The certificate-verification pool starts with the certificate subsystem; nothing to start.
  gSocketThread = KT_GetCurrentThread();
  bqIEventTarget::mThread.store(KT_GetCurrentThread());

  // Created before mLock is taken, so the socket-pair calls do not hold up other threads.
  auto event = std::make_unique<PollableEvent>();
  {
    ServiceLock lock(mLock);
    mPollableEvent = std::move(event);
    if (!mPollableEvent->Valid()) {
      mPollableEvent = nullptr;
      SOCKET_LOG("running socket transport thread without a pollable event");
    }
    SOCKET_LOG("Setting entry 0");
    SetPollEntryZero();
  }

  bqThread* thread = BQ_GetCurrentThread();
  bqISerialEventTarget* previousTarget = GetCurrentSerialEventTargetSlot();
  // Makes code running on this thread see the service, not the bare thread, as its current event
  // target. The previous value is put back before Run returns.
  SetCurrentSerialEventTargetSlot(this);
  (void)thread->SetObserver(this);  // the calling thread is the owner
  // Seeds rand(), which AddToPollList uses to pick positions in chaos mode.
  srand(static_cast<unsigned>(KT_Now()));

  bool pending = false;
  // Stays null until the loop is first seen to be ending with work still pending; the time limit
  // below runs from that moment.
  TimeStamp shutdownStart;
  // The loop also ends when the thread itself is shut down (the thread manager's shutdown of
  // every thread): that shutdown waits for this body to return.
  auto ending = [this, thread] { return mShuttingDown || !thread->ShutdownPending(); };
  for (;;) {
    pending = false;
    // Alternates between polling and running queued work until both queues are empty, so a steady
    // stream of runnables cannot keep sockets from being served.
    for (;;) {
      (void)DoPollIteration();  // always succeeds
      bool ranPriority = false;
      bool serveQueue = true;
      if (StaticPrefMirrors::network_socket_prioritize_runnables()) {
        std::deque<RefPtr<bqIRunnable>> taken;
        if (TakePriorityEvents(&taken)) {
          ranPriority = true;
          for (auto& runnable : taken) {
            (void)runnable->Run();  // a runnable's failure is its own
            // Released right after it has run, so what it holds does not live until the whole
            // batch is finished.
            runnable = nullptr;
          }
        }
        pending = HasPendingEventsOn(nullptr);
        // After a priority batch the sockets get another poll before ordinary events are served.
        // While ending, the ordinary queue is served in the same turn, so that it keeps draining.
        if (ranPriority && !(ending() && pending)) serveQueue = false;
      } else {
        pending = HasPendingEventsOn(nullptr);
      }
      if (serveQueue && pending) {
        // Puts a marker at the end of the queue. When it runs it clears the flag and ends the
        // batch below, so events queued during the batch wait until the sockets have been polled
        // again. One marker is outstanding at a time.
        if (!mQueueMarkerPending) {
          RefPtr<bqSocketTransportService> self(this);
          if (BQ_SUCCEEDED(
                  Dispatch(NewRunnableFunction("MarkPendingQueueServed",
                                               [self] { self->mQueueMarkerPending = false; }),
                           DISPATCH_NORMAL))) {
            mQueueMarkerPending = true;
          }
        }
        TimeStamp started = TimeStamp::Now(false);
        // Runs at least one event per turn, even with a time limit of 0. The batch ends when the
        // queue is empty, the marker has run or the time is used up.
        do {
          (void)ProcessNextEventOn(nullptr, true);
          pending = HasPendingEventsOn(nullptr);
        } while (pending && mQueueMarkerPending &&
                 LowResolutionMsSince(started) < uint32_t(std::max(0, mMaxTimeForEventsMs.load())));
      }
      {
        QueueReadLock lock(mQueueLock);
        pending = pending || !mPriorityEvents.empty();
      }
      if (!pending) break;
      if (!ending()) continue;
      if (shutdownStart.IsNull()) shutdownStart = TimeStamp::Now(false);
      uint32_t limit = uint32_t(StaticPrefMirrors::network_socket_shutdown_process_events_ms());
      // A limit of 0 means that pending work may take as long as it needs. Otherwise the loop
      // stops at the limit, and what remains is run by the final drain after the loop.
      if (limit == 0 || LowResolutionMsSince(shutdownStart) < limit) continue;
      break;
    }
    if (ending()) break;
    bool goingOffline = false;
    {
      ServiceLock lock(mLock);
      // The request is taken under mLock, but the detaching happens after the lock is released,
      // because DetachSocket calls handlers.
      if (mGoingOffline) {
        mGoingOffline = false;
        goingOffline = true;
      }
    }
    if (goingOffline) DetachNonLocal();
  }

  SOCKET_LOG("STS shutting down thread\n");
  // Done before the queues are drained, so runnables that handlers post while being detached still
  // get to run.
  DetachAll();
  // The certificate-verification pool stops with the certificate subsystem.
  std::deque<RefPtr<bqIRunnable>> taken;
  (void)TakePriorityEvents(&taken);
  for (auto& runnable : taken) {
    (void)runnable->Run();  // a runnable's failure is its own
    runnable = nullptr;
  }
  // Passes false so as not to wait for more events: the drain ends as soon as the queue is empty.
  while (ProcessNextEventOn(nullptr, false)) {
  }
  (void)thread->SetObserver(nullptr);  // the calling thread is the owner
  {
    ServiceLock lock(mLock);
    // From here on other threads find no event under mLock and skip the signal. Entry 0 is reset
    // along with it, so no closed descriptor stays in the poll list.
    mPollableEvent = nullptr;
    SetPollEntryZero();
  }
  SOCKET_LOG("STS thread exit\n");
  SetCurrentSerialEventTargetSlot(previousTarget);
  return BQ_OK;
}

}  // namespace halvane::net
