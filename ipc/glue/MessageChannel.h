// The message channel of a top-level IPC actor: one port to the peer actor (in another process or
// on another thread of this one), ordered asynchronous messages, synchronous and nested
// exchanges that never deadlock between the two ends, and a close or error that the listener
// hears of exactly once. Sending, dispatch and closing happen on the worker thread (the thread
// that opened the channel); messages arrive on the port's thread (the IPC I/O thread, or the
// worker itself for a same-thread pair) and are checked and queued there under the channel's
// monitor, which is never held while listener code runs. A header that breaks the channel rules
// is the peer's protocol error: it ends this channel, never the receiving process.
#ifndef IPC_GLUE_MESSAGECHANNEL_H_
#define IPC_GLUE_MESSAGECHANNEL_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ipc/duvurova/src/common/Message.h"
#include "ipc/glue/MessageResult.h"
#include "ipc/glue/NodeController.h"
#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqID.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"
#include "platform/win/wintypes.h"

class bqIMemoryReporter;

namespace halvane::ipc {

class MessageChannel;
class PortLink;
class TransactionScope;
class SyncStackFrame;
class PendingMessageTask;
class LazySendFlushTask;
class ChannelShutdownTask;
class ErrorNotifyTask;

enum Side : uint8_t { ParentSide = 0, ChildSide = 1, UnknownSide = 2 };
// "Parent", "Child" or "Unknown" (also for any other value).
const char* StringFromIPCSide(Side aSide);

enum ChannelState : int32_t {
  ChannelClosed = 0,
  ChannelConnected = 1,
  ChannelClosing = 2,
  ChannelError = 3,
};

// The mutex and condition variable of one channel, shared with its link's observer and its
// queued tasks, each of which holds a reference and locks it without going through the channel.
class SharedChannelMonitor {
 public:
  SharedChannelMonitor() = default;
  SharedChannelMonitor(const SharedChannelMonitor&) = delete;
  SharedChannelMonitor& operator=(const SharedChannelMonitor&) = delete;

  uint32_t AddRef() { return uint32_t(++mRefCnt); }
  uint32_t Release();

  void Lock() { mMutex.lock(); }
  void Unlock() { mMutex.unlock(); }
  halvane::detail::MutexImpl& Mutex() { return mMutex; }
  halvane::detail::ConditionVariableImpl& CondVar() { return mCondVar; }

 private:
  ~SharedChannelMonitor() = default;

  std::atomic<uint64_t> mRefCnt{0};
  halvane::detail::MutexImpl mMutex;
  halvane::detail::ConditionVariableImpl mCondVar;
};

class MonitorAutoLock {
 public:
  explicit MonitorAutoLock(SharedChannelMonitor& aMonitor) : mMonitor(aMonitor) { mMonitor.Lock(); }
  ~MonitorAutoLock() { mMonitor.Unlock(); }
  MonitorAutoLock(const MonitorAutoLock&) = delete;
  MonitorAutoLock& operator=(const MonitorAutoLock&) = delete;

 private:
  SharedChannelMonitor& mMonitor;
};

class MonitorAutoUnlock {
 public:
  explicit MonitorAutoUnlock(SharedChannelMonitor& aMonitor) : mMonitor(aMonitor) {
    mMonitor.Unlock();
  }
  ~MonitorAutoUnlock() { mMonitor.Lock(); }
  MonitorAutoUnlock(const MonitorAutoUnlock&) = delete;
  MonitorAutoUnlock& operator=(const MonitorAutoUnlock&) = delete;

 private:
  SharedChannelMonitor& mMonitor;
};

// What the channel asks of its owner, the top-level actor. Every call comes on the worker thread
// without the monitor held. The owner outlives the channel.
class MessageListener {
 public:
  virtual ~MessageListener() = default;
  virtual void OnChannelOpened() {}
  // aCode is a MessageResult (1 dropped ... 6 value error).
  virtual void OnProcessingError(int32_t aCode, const char* aReason) {
    (void)aCode;
    (void)aReason;
  }
  // Port thread, monitor held: every arriving message before it is queued.
  virtual void OnMessageArrived(const IPC::Message& aMessage) { (void)aMessage; }
  virtual int32_t HandleMessage(const IPC::Message& aMessage) = 0;
  virtual int32_t HandleSyncMessage(const IPC::Message& aMessage,
                                    std::unique_ptr<IPC::Message>* aReply) = 0;
  // The close and the error notification: the last word the channel says.
  virtual void OnChannelClose() = 0;
  virtual void OnChannelError() = 0;
  // Whether a synchronous send may wait another full reply time-out.
  virtual bool OnReplyTimeout() { return false; }
  // The peer's process id, -1 when unknown.
  virtual int32_t OtherPid() const { return -1; }
  virtual void CrashDeliberately();
  virtual void ProcessRemoteNativeEventsInInterruptCall() {}
};

// The channel's link to its transport; the only one is PortLink.
class ChannelLink {
 public:
  virtual ~ChannelLink() = default;
  virtual void SendMessage(std::unique_ptr<IPC::Message> aMessage) = 0;
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
};

// Process-wide numbers of open cross-process channels by name, with their peaks.
class OpenChannelCounts {
 public:
  struct Count {
    uint64_t mOpen = 0;
    uint64_t mPeak = 0;
  };
  static void Increment(const char* aName);
  static void Decrement(const char* aName);
  static Count Get(const char* aName);
  static void ForEach(const std::function<void(const std::string&, const Count&)>& aVisitor);
};

// The memory reporter of the open-channel counts: "ipc-channels/<name>" and
// "ipc-channels-peak/<name>" for each name. The first channel of the process registers one.
RefPtr<::bqIMemoryReporter> CreateOpenChannelCountReporter();

// Neighbours of the channel that do not exist here yet.
struct MessageChannelHooks {
  // Ends the child process aPid after its channel broke the protocol; by default the process is
  // terminated directly until the child-process host takes this over.
  void (*endChildAfterProtocolError)(int32_t aPid);
  // Appends to the crash annotation "IPCShutdownState" (" - " before aState).
  void (*appendShutdownState)(const char* aState);
  // Adds aAmount to the labeled counter aMetricId under aLabel (telemetry).
  void (*addLabeledCounter)(uint32_t aMetricId, uint32_t aLabel, uint32_t aAmount);
  // The critical graphics log: reason number and text.
  void (*criticalGraphicsLog)(int32_t aReason, const char* aText);
  // The crash annotation "IPCFatalErrorProtocol".
  void (*annotateFatalErrorProtocol)(const char* aName);
  // This build's identifier; null until the process model provides it (no build is then
  // confirmed).
  const char* (*platformBuildID)();
  // Whether this process processes native (window) events; the windows of a process that does
  // not are never neutered.
  bool (*usesNativeEventProcessing)();
};
halvane::Seam<MessageChannelHooks>& MessageChannelSeam();
inline const MessageChannelHooks& GetMessageChannelHooks() { return MessageChannelSeam().Get(); }

enum class SyncSendFailure : int32_t {
  None = 0,
  TimedOutEarlier = 1,
  NestedWhileDispatchingSync = 2,
  WhileDispatchingUrgent = 3,
  NotConnected = 4,
  Disconnected = 5,
  CancelledByPeer = 7,
  TimedOut = 8,
  ErrorReply = 9,
};

// Control message types of the channel (routing MSG_ROUTING_NONE).
constexpr uint32_t IMPENDING_SHUTDOWN_MESSAGE_TYPE = 0xFFF6;
constexpr uint32_t BUILD_IDS_MATCH_MESSAGE_TYPE = 0xFFF7;
constexpr uint32_t GOODBYE_MESSAGE_TYPE = 0xFFFC;
constexpr uint32_t CANCEL_MESSAGE_TYPE = 0xFFFD;

class MessageChannel {
  friend class PortLink;
  friend class TransactionScope;
  friend class SyncStackFrame;
  friend class PendingMessageTask;
  friend class LazySendFlushTask;
  friend class ChannelShutdownTask;
  friend class ErrorNotifyTask;
  friend class NeuteredWindowRegion;
  friend void NotifyNativeEventDispatch();

 public:
  static constexpr int32_t kNoTimeout = INT32_MIN;
  enum ChannelFlags : uint32_t { REQUIRE_DEFAULT = 0, REQUIRE_DEFERRED_MESSAGE_PROTECTION = 1 };

  MessageChannel(const char* aName, MessageListener* aListener);
  ~MessageChannel();
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  // Worker thread (aEventTarget, or the caller's serial target when null). Always true.
  bool Open(OwnedPort aPort, Side aSide, const bqID& aChannelId,
            bqISerialEventTarget* aEventTarget = nullptr);
  // aPeer is opened on aEventTarget (another thread); blocks until it is.
  bool OpenPair(MessageChannel* aPeer, bqISerialEventTarget* aEventTarget, Side aSide);
  bool OpenPairOnSameThread(MessageChannel* aPeer, Side aSide);

  // Asynchronous send; the message is destroyed when the channel is not connected.
  bool Send(std::unique_ptr<IPC::Message> aMessage, int64_t* aSeqno = nullptr);
  // Synchronous send; on false LastSendError() says why.
  bool Send(std::unique_ptr<IPC::Message> aMessage, std::unique_ptr<IPC::Message>* aReply);
  bool SendBuildIdsMatch(const char* aParentBuildId);
  void SendImpendingShutdown();

  void Close();
  void ForceConnectionError();
  void CancelDispatchingTransaction();
  static void CancelBlockedParentTransaction();

  // Calls aVisitor for each queued message, in order, until it answers false.
  void VisitPending(const std::function<bool(const IPC::Message&)>& aVisitor);
  bool CanSend() const;

  // The owner's settings (set before traffic starts).
  void SetReplyTimeoutMs(int32_t aTimeoutMs) { mTimeoutMs = aTimeoutMs; }
  void SetChannelFlags(uint32_t aFlags) { mFlags = aFlags; }
  void SetAbortOnError(bool aAbort) { mAbortOnError = aAbort; }

  SyncSendFailure LastSendError() const { return mLastSendError; }
  Side GetSide() const { return mSide; }
  const char* Name() const { return mName; }
  bool BuildIdsConfirmed() const;
  bool IsCrossProcess() const;
  // What the peer did wrong, once it broke the protocol; empty otherwise.
  std::string PeerProtocolError() const;
  // Number of received messages queued for dispatch.
  size_t PendingCount() const;
  HANDLE Event() const { return mEvent; }
  uint32_t Flags() const { return mFlags; }
  int32_t ReplyTimeoutMs() const { return mTimeoutMs; }

  // The link's entry points (port thread, monitor held).
  void OnMessageFromLink(std::unique_ptr<IPC::Message> aMessage);
  void OnChannelErrorFromLink();

  // Runs the error tasks of one batch, in posting order (one event per worker thread).
  class ErrorNotifyBatchTask final : public CancelableRunnableBase {
   public:
    explicit ErrorNotifyBatchTask(bqIEventTarget* aTarget) : mTarget(aTarget) {}
    bqresult Run() override;
    bqresult Cancel() override;
    void Append(RefPtr<bqIRunnable> aTask) { mTasks.push_back(std::move(aTask)); }
    size_t Count() const { return mTasks.size(); }
    RefPtr<bqIEventTarget> TakeTarget() { return std::move(mTarget); }
    bqIEventTarget* Target() const { return mTarget; }

   private:
    ~ErrorNotifyBatchTask() override = default;
    RefPtr<bqIEventTarget> mTarget;
    std::vector<RefPtr<bqIRunnable>> mTasks;
  };

  // The scope in which the node controller drops peers: error notifications posted inside it
  // from the IPC I/O thread reach each worker thread as one event.
  class ErrorNotifyBatch {
   public:
    ErrorNotifyBatch();
    ~ErrorNotifyBatch();
    ErrorNotifyBatch(const ErrorNotifyBatch&) = delete;
    ErrorNotifyBatch& operator=(const ErrorNotifyBatch&) = delete;
    // Adds aTask to the open batch's task for aTarget; false when no batch is open.
    static bool Add(bqIEventTarget* aTarget, RefPtr<bqIRunnable> aTask);

   private:
    std::vector<RefPtr<ErrorNotifyBatchTask>> mTasks;
  };

  // Test hooks: a message handed to the link as it is (for tests that play a peer breaking the
  // rules), and the state as the channel sees it.
  void PassToLinkForTesting(std::unique_ptr<IPC::Message> aMessage);
  // A message as if the link had just received it (the monitor is taken here).
  void ReceiveForTesting(std::unique_ptr<IPC::Message> aMessage);
  // Puts the channel into the state of a send that timed out.
  void SetTimedOutForTesting(int64_t aSeqno, int32_t aNestedLevel);
  // The monitor, for tests that build transaction scopes by hand.
  void LockForTesting() { mMonitor->Lock(); }
  void UnlockForTesting() { mMonitor->Unlock(); }
  ChannelState StateForTesting() const;
  int64_t TimedOutSeqnoForTesting() const;

  // Windows-message deferral state (WindowsMessageDeferral.cpp).
  SyncStackFrame* mTopFrame = nullptr;
  bool mIsWaitingForIncoming = false;

 private:
  using MessagePtr = std::unique_ptr<IPC::Message>;

  void AssertWorkerThread() const;
  int64_t NextSeqno();
  bool Connected() const { return mChannelState == ChannelConnected; }
  void PassToLink(MessagePtr aMessage);
  void FlushLazySends();
  void ReportNotConnected();
  void RecordIpcMarker(const IPC::Message& aMessage, int aDirection);
  void RunPendingMessage(PendingMessageTask& aTask);
  void DispatchMessage(MessagePtr aMessage);
  void DispatchAsyncMessage(const IPC::Message& aMessage);
  void DispatchSyncMessage(const IPC::Message& aMessage, MessagePtr* aReply);
  bool HandleDispatchResult(int32_t aResult, const IPC::Message& aMessage, const char* aWhere);
  void RepostPending();
  void PostTask(PendingMessageTask* aTask);
  void RemoveTask(PendingMessageTask* aTask);
  bool IsAlwaysDeferred(const IPC::Message& aMessage) const;

  // Synchronous exchanges.
  bool AwaitingSyncReply() const;
  int32_t AwaitingSyncReplyNestedLevel() const;
  bool DispatchingSyncMessage() const;
  int32_t DispatchingSyncMessageNestedLevel() const;
  bool DispatchingAsyncMessage() const { return mDispatchingAsyncMessage; }
  int32_t DispatchingAsyncMessageNestedLevel() const { return mDispatchingAsyncMessageNestedLevel; }
  int64_t CurrentNestedTransactionId() const;
  bool ShouldDeferMessage(const IPC::Message& aMessage) const;
  void ProcessPendingRequests(TransactionScope& aTransaction);
  void CancelTransaction(int64_t aTransaction);
  bool ContinueAfterWait(bool aTimedOut);
  bool AskContinueAfterTimeout();
  void EndTimeout();
  bool MayRunWhileTimedOut(const IPC::Message& aMessage) const;
  [[noreturn]] void AbortWithQueueDump(const char* aFile, int aLine, const char* aCond,
                                       const char* aReason, bool aIsReply);
  MessagePtr MakeCancelMessage(int64_t aTransaction) const;

  // Receive-path checks of what the peer sent; the reason of a violation, or null.
  const char* CheckIncoming(const IPC::Message& aMessage) const;
  void PeerProtocolErrorLocked(const IPC::Message& aMessage, const char* aReason);

  // Closing and errors.
  bool InterceptControlMessage(MessagePtr& aMessage);
  void PostErrorNotification();
  void RunErrorNotification();
  void NotifyErrorOrClose();
  void NotifyClosed();
  void ReleaseResources();
  void ForceConnectionErrorLocked();
  [[noreturn]] static void QuickExit();

  // Waiting for a reply and waking the waiter (WindowsMessageDeferral.cpp).
  bool WaitForSyncNotify();
  void NotifyWorkerThread();

  const char* const mName;
  bqID mChannelId{};
  MessageListener* const mListener;
  RefPtr<SharedChannelMonitor> mMonitor;
  ChannelState mChannelState = ChannelClosed;
  Side mSide = UnknownSide;
  bool mIsCrossProcess = false;
  std::unique_ptr<ChannelLink> mLink;
  RefPtr<ErrorNotifyTask> mChannelErrorTask;
  RefPtr<bqISerialEventTarget> mWorkerThread;
  RefPtr<ChannelShutdownTask> mShutdownTask;
  RefPtr<LazySendFlushTask> mFlushLazySendTask;
  int32_t mTimeoutMs = kNoTimeout;
  bool mInTimeoutSecondHalf = false;
  int64_t mNextSeqno = 0;
  SyncSendFailure mLastSendError = SyncSendFailure::None;
  bool mDispatchingAsyncMessage = false;
  int32_t mDispatchingAsyncMessageNestedLevel = 0;
  TransactionScope* mTransactionStack = nullptr;
  int64_t mTimedOutMessageSeqno = 0;
  int32_t mTimedOutMessageNestedLevel = 0;
  // Guarded by the monitor: the queue holds one reference to each task.
  std::list<RefPtr<PendingMessageTask>> mPending;
  uint64_t mMaybeDeferredPendingCount = 0;
  bool mOnCxxStack = false;
  HANDLE mEvent = nullptr;
  bool mAbortOnError = false;
  bool mNotifiedChannelDone = false;
  uint32_t mFlags = REQUIRE_DEFAULT;
  bool mBuildIDsConfirmedMatch = false;
  bool mIsSameThreadChannel = false;
  bool mWorkerIsMainThread = false;
  std::string mPeerProtocolError;
};

// One synchronous exchange in progress on a channel: an outgoing send waiting for its reply, or
// an incoming synchronous message being dispatched. Lives on the stack of its creator.
class TransactionScope {
 public:
  // Outgoing.
  TransactionScope(MessageChannel* aChannel, int64_t aSeqno, int64_t aTransaction,
                   int32_t aNestedLevel);
  // Incoming.
  TransactionScope(MessageChannel* aChannel, const IPC::Message& aMessage);
  ~TransactionScope();
  TransactionScope(const TransactionScope&) = delete;
  TransactionScope& operator=(const TransactionScope&) = delete;

  bool IsCanceled() const { return !mActive; }
  bool IsComplete() const { return !mActive || mReply != nullptr; }
  bool IsBottom() const { return !mNext; }
  bool IsOutgoing() const { return mOutgoing; }
  bool IsError() const;
  int32_t NestedLevel() const { return mNestedLevel; }
  int64_t SequenceNumber() const { return mSeqno; }
  int64_t TransactionID() const { return mTransaction; }
  TransactionScope* Next() const { return mNext; }
  bool IsActive() const { return mActive; }

  // Innermost scope: hands the reply to the scope of its sequence number.
  void DeliverReply(std::unique_ptr<IPC::Message> aReply);
  // The scope that matches a received reply, or null.
  const TransactionScope* FindReplyScope(const IPC::Message& aReply) const;
  void Cancel();
  std::unique_ptr<IPC::Message> TakeReply() { return std::move(mReply); }
  void StoreReply(std::unique_ptr<IPC::Message> aMessage);

  // Expected type of the reply to this outgoing scope's request.
  uint32_t mReplyType = 0;

 private:
  MessageChannel* mChannel;
  bool mActive;
  bool mOutgoing;
  int32_t mNestedLevel;
  int64_t mSeqno;
  int64_t mTransaction;
  TransactionScope* mNext;
  std::unique_ptr<IPC::Message> mReply;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_MESSAGECHANNEL_H_
