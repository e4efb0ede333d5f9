// The socket transport service: one per process, owning the "Socket Thread" on which every
// network socket of the process is polled and served. Sockets take part as socket handlers
// attached to the service; other threads reach the socket thread by dispatching runnables to
// the service, which wakes the poll through a pollable event (a socket pair in slot 0 of the poll
// set).
//
//   RefPtr<bqSocketTransportService> sts = bqSocketTransportService::GetOrCreate();
//   (void)sts->Init();                                  // main thread
//   sts->Dispatch(NewRunnableFunction("Attach", [=] { (void)sts->AttachSocket(fd, handler); }),
//                 bqIEventTarget::DISPATCH_NORMAL);
//
// Init, Shutdown and the observer run on the main thread; the lists and every handler call run
// on the socket thread only; Dispatch, the offline accessors and IsOnCurrentThread on any thread.
// Lock order: mQueueLock before mLock; neither is held across a poll or a handler call.
#ifndef VAZAZAR_BASE_BQSOCKETTRANSPORTSERVICE_H_
#define VAZAZAR_BASE_BQSOCKETTRANSPORTSERVICE_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/RecursiveMutex.h"
#include "kelcom/threads/TimerHooks.h"
#include "kelcom/threads/ThreadEventQueue.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "kelcom/threads/bqINamed.h"
#include "kelcom/threads/bqThread.h"
#include "platform/hlvglue/Locks.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/dns/NetAddr.h"

namespace halvane::net {

// A socket served by the socket thread. Every call comes on the socket thread. mCondition set to
// a failure asks the loop to detach the socket; mPollFlags 0 parks it on the idle list.
class bqSocketHandler : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3c4ba3a2, 0x6c2a, 0x4b5e, {0x92, 0x7c, 0x1e, 0x5d, 0x0b, 0x8e, 0x2f, 0x61}})

  // aOutFlags -1: the socket's time-out expired.
  virtual void OnSocketReady(KTFileDesc* aFd, int16_t aOutFlags) = 0;
  // After it returns the service no longer holds the handler; the handler may close aFd.
  virtual void OnSocketDetached(KTFileDesc* aFd) = 0;
  virtual void IsLocal(bool* aIsLocal) = 0;
  virtual void KeepWhenOffline(bool* aKeep) { *aKeep = false; }
  virtual void OnKeepaliveEnabledPrefChange(bool aEnabled) { (void)aEnabled; }
  virtual bqresult GetPeerAddr(NetAddr* aAddr) = 0;
  virtual uint64_t ByteCountSent() = 0;
  virtual uint64_t ByteCountReceived() = 0;
  // Not read by the loop; the UDP socket answers it with its high-priority flag.
  virtual bool HighPriorityEvents() { return false; }

  bqresult mCondition = BQ_OK;
  uint16_t mPollFlags = 0;
  uint16_t mPollTimeout = kNoTimeout;
  // Non-zero: the socket belongs to a private-browsing context.
  uint32_t mPrivateBrowsingId = 0;

  static constexpr uint16_t kNoTimeout = 0xffff;

 protected:
  virtual ~bqSocketHandler() = default;
};

// Told when the service shuts down, on the main thread, before the loop stops.
class bqISTSShutdownObserver : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x08d3b4b0, 0x5f1e, 0x4c6c, {0x8a, 0x36, 0x2d, 0xb5, 0x7e, 0x93, 0x44, 0x10}})
  virtual void Observe() = 0;
};

// One rule of "network.socket.forcePort": ports mBegin..mEnd become mTarget.
struct PortRemapRule {
  uint16_t mBegin;
  uint16_t mEnd;
  uint16_t mTarget;
  bool operator==(const PortRemapRule&) const = default;
};
// Parses the preference text; false (and no rules) for an ill-formed text.
bool ParsePortRemapping(const char* aText, size_t aLength, std::vector<PortRemapRule>* aRules);
// Later rules win: the last rule holding aPort gives its target; unchanged without one.
uint16_t ApplyPortRemapRules(const std::vector<PortRemapRule>& aRules, uint16_t aPort);

// The wake-up descriptor of the poll: a connected socket pair whose read side sits in slot 0.
// Signal may come from any thread under the service's mLock; Clear on the socket thread.
class PollableEvent {
 public:
  PollableEvent();
  ~PollableEvent();
  PollableEvent(const PollableEvent&) = delete;
  PollableEvent& operator=(const PollableEvent&) = delete;

  bool Valid() const { return mReadFD && mWriteFD; }
  KTFileDesc* PollableFD() const { return mReadFD; }
  // Makes the read side readable; on the socket thread nothing is needed. aForce writes even
  // when a signal is pending. False when the write failed.
  bool Signal(bool aForce = false);
  // Empties the read side; false at end of file or on an error other than would-block.
  bool Clear();
  void AdjustFirstSignalTimestamp();
  // False after a failed write or a signal pending longer than aTimeoutMs (0: never late).
  bool IsSignalTimely(uint32_t aTimeoutMs) const;

 private:
  KTFileDesc* mReadFD = nullptr;
  KTFileDesc* mWriteFD = nullptr;
  bool mSignaled = false;
  bool mWriteFailed = false;
  bool mSignalTimestampAdjusted = false;
  bool mHasFirstSignal = false;
  KTIntervalTime mFirstSignalAt = 0;
};

// One socket as the networking dashboard lists it.
struct SocketInfo {
  bqCString host;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint16_t port = 0;
  bool active = false;
  bqCString type;  // "TCP", "UDP" or "other"
};

class bqSocketTransportService final : public bqISerialEventTarget,
                                       public bqIRunnable,
                                       public bqIObserver,
                                       public bqINamed,
                                       public ThreadEventObserver {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  static constexpr uint32_t kDefaultMaxSocketCount = 1000;

  // The process's service with a new reference, made on first use.
  static RefPtr<bqSocketTransportService> GetOrCreate();
  // Without a reference; null when there is none.
  static bqSocketTransportService* Instance();
  // The component getter: the service as bqISupports with one reference.
  static bqISupports* GetForRegistry();

  bqSocketTransportService();

  // ---- Life cycle (main thread)
  bqresult Init();
  // aFromShutdown: called for the component model's shutdown (the join waits for
  // "kelcom-shutdown-threads"); false joins the thread at once.
  bqresult Shutdown(bool aFromShutdown);
  bqresult ShutdownThread();
  bool IsInitialized() const { return mInitialized; }

  // ---- Any thread
  bqresult GetOffline(bool* aOffline);
  bqresult SetOffline(bool aOffline);
  bqresult CreateTransport(const std::vector<bqCString>& aTypes, const bqACString& aHost,
                           int32_t aPort, bqISupports** aResult);
  bqresult CreateRoutedTransport(const std::vector<bqCString>& aTypes, const bqACString& aHost,
                                 int32_t aPort, const bqACString& aRouteHost, int32_t aRoutePort,
                                 bqISupports** aResult);
  void AddShutdownObserver(bqISTSShutdownObserver* aObserver);
  void RemoveShutdownObserver(bqISTSShutdownObserver* aObserver);
  int32_t SendBufferSize() const { return mSendBufferSize; }
  bqresult GetKeepaliveIdleTime(int32_t* aSeconds);
  bqresult GetKeepaliveRetryInterval(int32_t* aSeconds);
  bqresult GetKeepaliveProbeCount(int32_t* aCount);
  KTIntervalTime ShutdownCloseLimit() const { return mShutdownCloseLimit; }
  bool IsSleeping() const { return mSleeping; }
  void OnKeepaliveEnabledPrefChange();

  // ---- Socket thread
  bool CanAttachSocket();
  bqresult AttachSocket(KTFileDesc* aFd, bqSocketHandler* aHandler);
  bqresult NotifyWhenCanAttachSocket(RefPtr<bqIRunnable>&& aRunnable);
  void DetachPrivateSockets();
  // Every active socket, then every idle one; sockets whose address cannot be read are left out.
  void CollectSocketInfo(std::vector<SocketInfo>* aInfo);
  // Replaces the forced-port rules; an empty set turns remapping off.
  void SetPortRemapping(std::vector<PortRemapRule>&& aRules);
  void ApplyPortRemap(uint16_t* aPort);
  // Parses the text and installs the rules on the socket thread (directly when called there,
  // else through a runnable); false for an ill-formed text or when there is no thread.
  bool UpdatePortRemapPreference(const bqACString& aText);
  size_t ActiveCount() const { return mActiveList.size(); }
  size_t IdleCount() const { return mIdleList.size(); }
  uint64_t BytesSentByDetached() const { return mSentBytesCount; }
  uint64_t BytesReceivedByDetached() const { return mReceivedBytesCount; }

  // ---- bqIEventTarget
  using bqIEventTarget::IsOnCurrentThread;
  bqresult IsOnCurrentThread(bool* aResult) override;
  bool IsOnCurrentThreadInfallible() override;
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aFlags) override;
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override;
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t aDelayMs) override;
  bqresult RegisterShutdownTask(ShutdownTask* aTask) override;
  bqresult UnregisterShutdownTask(ShutdownTask* aTask) override;
  uint32_t GetFeatures() override;

  // ---- Direct tasks, forwarded to the thread
  bqresult DispatchDirectTask(RefPtr<bqIRunnable>&& aRunnable);
  bqresult DrainDirectTasks();
  bqresult HaveDirectTasks(bool* aResult);

  // ---- bqIRunnable: the thread body
  bqresult Run() override;
  // ---- bqIObserver
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;
  // ---- bqINamed
  bqresult GetName(bqACString& aName) override;
  // ---- ThreadEventObserver: wakes the poll
  bqresult OnDispatchedEvent() override;

  // Tests: the process-wide socket limit (restored to 1000 by passing 0), and whether the
  // limit was already reported in this process.
  static void SetMaxSocketCountForTesting(uint32_t aCount);
  static bool SocketLimitReportedForTesting();
  static void ResetSocketLimitReportForTesting();
  // Tests: a pollable event that fails every write / the number of repairs so far.
  std::atomic<uint32_t> mPollableEventRepairs{0};
  // Tests: observes the time-out of every poll the loop starts (socket thread).
  std::function<void(KTIntervalTime aTimeout, uint32_t aCount)> mPollObserverForTesting;
  // Tests: networking counts as being torn down, as if the I/O service said so.
  std::atomic<bool> mNetTearingDownForTesting{false};
  // Tests: the repair timer's forced signals so far.
  std::atomic<uint32_t> mRepairSignals{0};

 private:
  ~bqSocketTransportService();

  struct SocketContext {
    KTFileDesc* mFD = nullptr;
    RefPtr<bqSocketHandler> mHandler;
    KTIntervalTime mPollStartEpoch = 0;

    void EnsureTimeout(KTIntervalTime aNow);
    void DisengageTimeout();
    KTIntervalTime TimeoutIn(KTIntervalTime aNow) const;
    bool IsTimedOut(KTIntervalTime aNow) const { return TimeoutIn(aNow) == 0; }
  };
  enum class List { Active, Idle };

  bool OnSocketThread() const;
  void ReadPrefs(const char* aPref);
  static void PrefCallback(const char* aPref, void* aService);
  bqresult DoPollIteration();
  int32_t Poll(KTIntervalTime aNow);
  KTIntervalTime PollTimeout(KTIntervalTime aNow) const;
  bqresult DetachSocket(List aList, size_t aIndex);
  void AddToPollList(SocketContext&& aContext);
  void RemoveFromPollList(size_t aIndex);
  void AddToIdleList(SocketContext&& aContext);
  void RemoveFromIdleList(size_t aIndex);
  void MoveToIdleList(size_t aActiveIndex);
  void MoveToPollList(size_t aIdleIndex);
  void DetachAll();
  void DetachNonLocal();
  // Called and returning with mLock held.
  void RepairPollableEvent(detail::MutexAutoLock& aProofOfLock);
  void SetPollEntryZero();
  bool HasPendingWork();
  bool TakePriorityEvents(std::deque<RefPtr<bqIRunnable>>* aOut);
  void ReportSocketLimit();
  bool IsNetTearingDown() const;
  RefPtr<bqThread> TakeThreadReference();
  // Main thread: while networking is torn down and the loop sits in the poll, a 10 ms
  // repeating timer keeps signalling the pollable event.
  void StartRepairTimer();
  void OnRepairTimer(bqITimer* aTimer);

  std::atomic<bool> mInitialized{false};
  std::atomic<bool> mShuttingDown{false};

  // Guards mSocketThread, mPollableEvent (and calls into it), mOffline, mGoingOffline,
  // mPollableEventTimeoutMs, mInPoll and mRepairTimer.
  detail::MutexImpl mLock;
  RefPtr<bqThread> mSocketThread;
  std::unique_ptr<PollableEvent> mPollableEvent;
  bool mOffline = false;
  bool mGoingOffline = false;
  uint32_t mPollableEventTimeoutMs = 6000;
  bool mInPoll = false;
  // Created at most once per thread lifetime; a cancelled one stays, so none is made again.
  RefPtr<bqITimer> mRepairTimer;

  // Socket thread only.
  std::vector<SocketContext> mActiveList;
  std::vector<SocketContext> mIdleList;
  std::vector<KTPollDesc> mPollList;
  std::deque<RefPtr<bqIRunnable>> mPendingSocketQueue;
  uint64_t mSentBytesCount = 0;
  uint64_t mReceivedBytesCount = 0;
  std::vector<PortRemapRule> mPortRemapping;

  // Guards mPriorityEvents. Taken before mLock.
  RWLock mQueueLock{"bqSocketTransportService::mQueueLock"};
  std::deque<RefPtr<bqIRunnable>> mPriorityEvents;

  std::atomic<int32_t> mSendBufferSize{0};
  std::atomic<int32_t> mKeepaliveIdleTimeS{600};
  std::atomic<int32_t> mKeepaliveRetryIntervalS{1};
  std::atomic<int32_t> mKeepaliveProbeCount{10};
  std::atomic<bool> mKeepaliveEnabledPref{false};
  std::atomic<bool> mQueueMarkerPending{false};
  std::atomic<int32_t> mMaxTimeForEventsMs{100};
  std::atomic<KTIntervalTime> mShutdownCloseLimit{5000};
  std::atomic<KTIntervalTime> mLastNetworkLinkChangeTime{0};
  std::atomic<KTIntervalTime> mNetworkLinkChangeBusyWaitPeriod{50000};
  std::atomic<KTIntervalTime> mNetworkLinkChangeBusyWaitTimeout{7000};
  std::atomic<bool> mSleeping{false};
  std::atomic<uint64_t> mWakeGeneration{0};
  std::vector<RefPtr<bqISTSShutdownObserver>> mShutdownObservers;
  bool mPrefsRegistered = false;
};

// Whether the current thread is the socket thread.
bool OnSocketThread();

// What the I/O service asks of the socket transport service (main thread): start it (the
// process keeps the service from then on), take it offline or online, and shut it down
// (aFinal: the component model's shutdown, after which the process lets the service go).
bqresult StartSocketTransportService();
void SetSocketTransportServiceOffline(bool aOffline);
void ShutdownSocketTransportService(bool aFinal);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQSOCKETTRANSPORTSERVICE_H_
