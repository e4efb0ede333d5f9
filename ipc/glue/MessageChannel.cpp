/*
 * Carries messages between two endpoints of a port, each bound to one worker event target. The
 * link hands arrivals to OnMessageFromLink with the monitor held; they are checked, queued as
 * PendingMessageTask objects and run on the worker, where the listener is called with the monitor
 * released. A synchronous Send blocks the worker, yet goes on dispatching the queued messages that
 * may not wait, and a stack of TransactionScope objects records which exchanges are under way. An
 * endpoint must be opened on its worker, and must be closed, or have its error notification run,
 * before it is destroyed.
 */
#include "ipc/glue/MessageChannel.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <list>
#include <map>
#include <mutex>

#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/duvurova/src/common/MessageNames.h"
#include "ipc/glue/IPCMarkers.h"
#include "ipc/glue/MessageChannelTasks.h"
#include "ipc/glue/MessageLink.h"
#include "ipc/glue/WindowsMessageDeferral.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/TimeStamp.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc {

LazyLogModuleHandle gMessageChannelLog("ipc");
#define IPC_LOG(...) HLV_LOG(gMessageChannelLog, LogLevel::Debug, __VA_ARGS__)

namespace {

using MessagePtr = std::unique_ptr<IPC::Message>;

// The child-side channel whose synchronous message the main thread is handling now, or null. It is
// a plain pointer, so ReleaseResources clears it when that channel goes away, and
// DispatchSyncMessage puts the previous value back when handlers nest.
MessageChannel* sBlockingChannel = nullptr;
// 0 undecided, 1 not debugging, 2 debugging.
std::atomic<int> sChildDebugging{0};
// The batch that currently collects error notifications, or null. The first one constructed holds
// the place until it is destroyed; one created inside it collects nothing.
MessageChannel::ErrorNotifyBatch* sOpenBatch = nullptr;

// The default of ending a misbehaving child until the child-process host owns it.
void TerminateChildDirectly(int32_t aPid) {
  // Zero and negative values stand for no known process. Without this test -1 would turn into
  // 4294967295 in the DWORD cast.
  if (aPid <= 0) return;
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(aPid));
  if (!process) return;
  (void)TerminateProcess(process, 1);  // a child that is already gone needs nothing more
  (void)CloseHandle(process);
}
void NoShutdownStateAnnotation(const char*) {
  HLV_NOTE_MISSING_NEIGHBOUR("crash annotation IPCShutdownState");
}
void NoLabeledCounter(uint32_t, uint32_t, uint32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("telemetry labeled counters");
}
void CriticalLogToStderr(int32_t aReason, const char* aText) {
  fprintf(stderr, "[GFX1-]: (%d) %s\n", aReason, aText);
}
void NoFatalErrorAnnotation(const char*) {
  HLV_NOTE_MISSING_NEIGHBOUR("crash annotation IPCFatalErrorProtocol");
}

// With no id to compare, SendBuildIdsMatch returns false and sends nothing, so the peer is not
// told of a match until a hook supplies an id.
const char* NoPlatformBuildID() {
  HLV_NOTE_MISSING_NEIGHBOUR("platform build id");
  return nullptr;
}

// The system is a windowed program: its UI thread handles native events unless the process
// model says otherwise.
bool UsesNativeEvents() { return true; }

// Constant initialization puts these defaults in place before any dynamic initializer runs, so a
// channel created that early finds usable hooks.
constinit halvane::Seam<MessageChannelHooks> sMessageChannelSeam({
    .endChildAfterProtocolError = TerminateChildDirectly,
    .appendShutdownState = NoShutdownStateAnnotation,
    .addLabeledCounter = NoLabeledCounter,
    .criticalGraphicsLog = CriticalLogToStderr,
    .annotateFatalErrorProtocol = NoFatalErrorAnnotation,
    .platformBuildID = NoPlatformBuildID,
    .usesNativeEventProcessing = UsesNativeEvents,
});

// The priority is a small number stored from bit 2 of the flags: masked flags of 4 give 4 >> 2 =
// 1, input-high. The numbers are labels and not a ranking, since 5 is the low priority; 0 and
// anything above 5 fall back to normal.
uint32_t RunnablePriorityOf(const IPC::Message& aMessage) {
  switch ((aMessage.flags() & IPC::Message::PRIO_MASK) >> 2) {
    case 1:
      return bqIRunnablePriority::PRIORITY_INPUT_HIGH;
    case 2:
      return bqIRunnablePriority::PRIORITY_VSYNC;
    case 3:
      return bqIRunnablePriority::PRIORITY_MEDIUMHIGH;
    case 4:
      return bqIRunnablePriority::PRIORITY_CONTROL;
    case 5:
      return bqIRunnablePriority::PRIORITY_LOW;
    default:
      return bqIRunnablePriority::PRIORITY_NORMAL;
  }
}

// The compression mode sits from bit 9 upward: masked flags of 0x400 give 1024 >> 9 = 2,
// COMPRESSION_ALL. The flags come from the peer, so values above 2 are possible until
// CheckIncoming has refused them.
uint32_t CompressTypeOf(const IPC::Message& aMessage) {
  return (aMessage.flags() & IPC::Message::COMPRESSION_MASK) >> 9;
}
constexpr uint32_t COMPRESSION_NONE = 0;
// A new message replaces the last queued one if that has the same type and routing id; earlier
// matches stay where they are.
constexpr uint32_t COMPRESSION_ENABLED = 1;
// A new message displaces the nearest earlier match anywhere in the queue and itself joins at the
// end.
constexpr uint32_t COMPRESSION_ALL = 2;

bool IsReplyError(const IPC::Message& aMessage) {
  return aMessage.flags() & IPC::Message::REPLY_ERROR_BIT;
}
bool IsLazySend(const IPC::Message& aMessage) {
  return aMessage.flags() & IPC::Message::LAZY_SEND_BIT;
}

// MSG_ROUTING_NONE marks a message as meant for the channel itself. InterceptControlMessage looks
// for it before anything is queued, and the asynchronous Send refuses it from callers.
MessagePtr NewControlMessage(uint32_t aType) {
  return std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_NONE, aType, 0,
                                        IPC::Message::NOT_NESTED);
}

Side OppositeSide(Side aSide) {
  switch (aSide) {
    case ChildSide:
      return ParentSide;
    case ParentSide:
      return ChildSide;
    default:
      return UnknownSide;
  }
}

// Keyed by the text of the name and not its address, so channels that share a name share one
// count. The mutex guards the map and the counts in it.
struct CountsTable {
  std::mutex mLock;
  std::map<std::string, OpenChannelCounts::Count> mCounts;
};
CountsTable& Counts() {
  static CountsTable* sTable = new CountsTable();  // lives to the end of the process
  return *sTable;
}

}  // namespace

halvane::Seam<MessageChannelHooks>& MessageChannelSeam() { return sMessageChannelSeam; }

const char* StringFromIPCSide(Side aSide) {
  switch (aSide) {
    case ParentSide:
      return "Parent";
    case ChildSide:
      return "Child";
    default:
      return "Unknown";
  }
}

void MessageListener::CrashDeliberately() { HLV_CRASH("Deliberate crash"); }

uint32_t SharedChannelMonitor::Release() {
  // The count is kept in a local because the object, and mRefCnt with it, is gone after the delete
  // while the return value is still needed.
  uint64_t count = --mRefCnt;
  if (count == 0) delete this;
  return uint32_t(count);
}

// ---- open-channel counts ---------------------------------------------------------------------

void OpenChannelCounts::Increment(const char* aName) {
  CountsTable& table = Counts();
  std::lock_guard<std::mutex> guard(table.mLock);
  // The first use of a name creates its entry. The peak only rises: three opens, two closes and
  // one more open leave mOpen at 2 and mPeak at 3.
  Count& count = table.mCounts[aName];
  ++count.mOpen;
  if (count.mOpen > count.mPeak) count.mPeak = count.mOpen;
}

void OpenChannelCounts::Decrement(const char* aName) {
  CountsTable& table = Counts();
  std::lock_guard<std::mutex> guard(table.mLock);
  Count& count = table.mCounts[aName];
  // Stops at zero so that an unmatched decrement cannot wrap the count. The entry stays in the
  // table even at zero, which keeps its peak visible to the reporter.
  if (count.mOpen) --count.mOpen;
}

OpenChannelCounts::Count OpenChannelCounts::Get(const char* aName) {
  CountsTable& table = Counts();
  std::lock_guard<std::mutex> guard(table.mLock);
  auto found = table.mCounts.find(aName);
  return found == table.mCounts.end() ? Count() : found->second;
}

void OpenChannelCounts::ForEach(
    const std::function<void(const std::string&, const Count&)>& aVisitor) {
  // The visitor gets a copy and runs after the mutex is released. It may therefore call back into
  // these functions, which would deadlock on a std::mutex that was still held.
  std::map<std::string, Count> copy;
  {
    CountsTable& table = Counts();
    std::lock_guard<std::mutex> guard(table.mLock);
    copy = table.mCounts;
  }
  for (const auto& [name, count] : copy) aVisitor(name, count);
}

namespace {

// Emits two reports for each channel name, the open count and the peak, from the snapshot that
// ForEach takes.
class OpenChannelCountReporter final : public bqIMemoryReporter {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool) override {
    bqresult rv = BQ_OK;
    OpenChannelCounts::ForEach(
        [&](const std::string& aName, const OpenChannelCounts::Count& aCount) {
          char path[256], description[256];
          snprintf(path, sizeof(path), "ipc-channels/%s", aName.c_str());
          snprintf(description, sizeof(description),
                   "Number of IPC channels for top-level actor type %s", aName.c_str());
          bqresult first =
              aHandleReport->Callback(bqCString(), bqCString(path), KIND_OTHER, UNITS_COUNT,
                                      int64_t(aCount.mOpen), bqCString(description), aData);
          snprintf(path, sizeof(path), "ipc-channels-peak/%s", aName.c_str());
          snprintf(description, sizeof(description),
                   "Peak number of IPC channels for top-level actor type %s", aName.c_str());
          bqresult second =
              aHandleReport->Callback(bqCString(), bqCString(path), KIND_OTHER, UNITS_COUNT,
                                      int64_t(aCount.mPeak), bqCString(description), aData);
          // A failed callback does not stop the walk: the remaining names are still reported, and
          // the last failure seen becomes the result.
          if (BQ_FAILED(first)) rv = first;
          if (BQ_FAILED(second)) rv = second;
        });
    return rv;
  }

 private:
  ~OpenChannelCountReporter() = default;
};
BQ_IMPL_ISUPPORTS(OpenChannelCountReporter, bqIMemoryReporter)

std::atomic<int> sReporterRegistered{0};

}  // namespace

RefPtr<bqIMemoryReporter> CreateOpenChannelCountReporter() {
  return RefPtr<bqIMemoryReporter>(new OpenChannelCountReporter());
}

// ---- construction ------------------------------------------------------------------------------

MessageChannel::MessageChannel(const char* aName, MessageListener* aListener)
    : mName(aName), mListener(aListener), mMonitor(new SharedChannelMonitor()) {
  // A manual-reset event that starts unsignaled. The channel owns the handle until the destructor
  // closes it.
  mEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HLV_RELEASE_ASSERT(mEvent, "CreateEvent failed! Nothing is going to work!");
  int expected = 0;
  // The exchange from 0 to 1 lets one constructor win when several threads create channels at
  // once, so the reporter is not registered twice.
  if (sReporterRegistered.compare_exchange_strong(expected, 1) &&
      BQ_FAILED(AddStrongMemoryReporter(CreateOpenChannelCountReporter()))) {
    sReporterRegistered = 0;  // the next channel tries again
  }
}

// Expects ReleaseResources to have run already: the link, error task, shutdown task and pending
// queue must all be gone, and no send or dispatch may still be on the stack. Each violation ends
// the process here, before a leftover task or link could reach a channel that no longer exists.
MessageChannel::~MessageChannel() {
  {
    MonitorAutoLock lock(*mMonitor);
    HLV_RELEASE_ASSERT(!mOnCxxStack, "MessageChannel destroyed while code on CxxStack");
    if (mEvent) {
      if (!CloseHandle(mEvent)) {
        char text[96];
        snprintf(text, sizeof(text), "MessageChannel failed to close. GetLastError: %u",
                 unsigned(GetLastError()));
        GetMessageChannelHooks().criticalGraphicsLog(22, text);
        HLV_STOP_("HLV_RELEASE_ASSERT(ok)");
      }
      mEvent = nullptr;
    } else {
      GetMessageChannelHooks().criticalGraphicsLog(
          22, "MessageChannel destructor ran without an mEvent Handle");
    }
    // A link that is still open is reported with the channel state in the crash text, which tells
    // a missing Close() from an error that was not yet processed. A link that is closed but still
    // present is fatal too, through the assertion that follows.
    if (mLink) {
      if (!mLink->IsClosed()) {
        GetMessageChannelHooks().annotateFatalErrorProtocol(mName);
        switch (mChannelState) {
          case ChannelError:
            HLV_CRASH(
                "MessageChannel destroyed without being closed (mChannelState == ChannelError).");
          case ChannelClosing:
            HLV_CRASH(
                "MessageChannel destroyed without being closed (mChannelState == "
                "ChannelClosing).");
          case ChannelConnected:
            HLV_CRASH(
                "MessageChannel destroyed without being closed (mChannelState == "
                "ChannelConnected).");
          default:
            HLV_CRASH("MessageChannel destroyed without being closed.");
        }
      }
      HLV_RELEASE_ASSERT(!mLink);
    }
    HLV_RELEASE_ASSERT(!mChannelErrorTask);
    HLV_RELEASE_ASSERT(mPending.empty());
    HLV_RELEASE_ASSERT(!mShutdownTask);
  }
  // The references are dropped after the block above has ended, because giving up mMonitor while
  // its lock was still held could free the monitor under that lock.
  mFlushLazySendTask = nullptr;
  mWorkerThread = nullptr;
  mMonitor = nullptr;
}

void MessageChannel::AssertWorkerThread() const {
  HLV_RELEASE_ASSERT(mWorkerThread && mWorkerThread->IsOnCurrentThread(), "not on worker thread!");
}

// Numbers go down on the child side and up otherwise: from zero, one end yields -1, -2 and the
// other 1, 2. The two ends therefore cannot pick the same number, which matters because a seqno
// also serves as a transaction id. Zero is left to mean "none", both for an unnumbered message and
// for mTimedOutMessageSeqno.
int64_t MessageChannel::NextSeqno() {
  AssertWorkerThread();
  if ((mNextSeqno < 0 ? -mNextSeqno : mNextSeqno) >= INT64_MAX) {
    HLV_STOP_(
        "HLV_RELEASE_ASSERT(halvane::Abs(mNextSeqno) < 9223372036854775807i64) (seqno overflow)");
  }
  mNextSeqno += (mSide == ChildSide) ? -1 : 1;
  return mNextSeqno;
}

// ---- opening -----------------------------------------------------------------------------------

bool MessageChannel::Open(OwnedPort aPort, Side aSide, const bqID& aChannelId,
                          bqISerialEventTarget* aEventTarget) {
  // A null target means the caller's own. Either way the call must run on the target that becomes
  // the worker.
  bqISerialEventTarget* eventTarget = aEventTarget ? aEventTarget : CallerSerialEventTarget();
  HLV_RELEASE_ASSERT(eventTarget, "Must open MessageChannel on a bqISerialEventTarget");
  HLV_RELEASE_ASSERT(eventTarget->IsOnCurrentThread(),
                     "Must open MessageChannel from worker thread");

  RefPtr<ChannelShutdownTask> shutdownTask = new ChannelShutdownTask(eventTarget, this);
  bqresult rv = eventTarget->RegisterShutdownTask(shutdownTask);
  // This result is handled as a target that takes no more shutdown tasks. The same shutdown is
  // dispatched to it as an ordinary runnable instead, so the channel is still opened below and
  // then closed when that runnable gets its turn.
  if (rv == BQ_ERROR_UNEXPECTED) {
    RefPtr<ChannelShutdownTask> task = shutdownTask;
    rv = eventTarget->Dispatch(NewRunnableFunction("MessageChannel::Open::TargetShutdown",
                                                   [task] { task->TargetShutdown(); }),
                               bqIEventTarget::DISPATCH_NORMAL);
  }
  if (BQ_FAILED(rv)) {
    HLV_STOP_(
        "HLV_RELEASE_ASSERT(((bool)(__builtin_expect(!!(!BQ_FAILED_impl(rv)), 1)))) (error "
        "registering ShutdownTask for MessageChannel)");
  }

  {
    // All fields change under one hold of the monitor. Another thread that takes it sees either a
    // closed channel or a connected one with its worker, side and id in place, which PostTask and
    // the checks on arrivals depend on.
    MonitorAutoLock lock(*mMonitor);
    HLV_RELEASE_ASSERT(!mLink, "Open() called > once");
    HLV_RELEASE_ASSERT(ChannelClosed == mChannelState, "Not currently closed");
    mChannelId = aChannelId;
    mWorkerThread = eventTarget;
    mShutdownTask = shutdownTask;
    mWorkerIsMainThread = BQ_IsMainThread();
    mLink = std::make_unique<PortLink>(this, std::move(aPort));
    mChannelState = ChannelConnected;
    mSide = aSide;
  }
  // Called with the monitor released, so the listener may send from within this notification.
  mListener->OnChannelOpened();
  return true;
}

// Opens both ends, each on its own target, and returns once both are connected. The two share one
// random channel id, so flow markers built from that id and a seqno can be matched between them.
bool MessageChannel::OpenPair(MessageChannel* aPeer, bqISerialEventTarget* aEventTarget,
                              Side aSide) {
  bqID channelId = bqID::GenerateRandom();
  RefPtr<NodeController> controller = NodeController::GetSingleton();
  HLV_RELEASE_ASSERT(controller, "OpenPair needs the process's node controller");
  auto [mine, theirs] = controller->CreateOwnedPortPair();
  HANDLE opened = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HLV_RELEASE_ASSERT(opened, "CreateEvent failed! Nothing is going to work!");
  auto open = std::make_shared<OpenPeerParams>();
  open->mChannel = aPeer;
  open->mPort = std::move(theirs);
  open->mSide = OppositeSide(aSide);
  open->mChannelId = channelId;
  open->mTarget = aEventTarget;
  open->mEvent = opened;
  HLV_RELEASE_ASSERT_SUCCEEDED(aEventTarget->Dispatch(RefPtr<bqIRunnable>(new OpenPeerTask(open)),
                                                      bqIEventTarget::DISPATCH_NORMAL));
  // Blocks until OpenPeerTask has run on the peer's target. That target must therefore not be
  // served by the calling thread, or the task could not run and the wait would not end.
  bool ok = WaitForSingleObject(opened, INFINITE) == WAIT_OBJECT_0;
  HLV_RELEASE_ASSERT(ok);
  (void)CloseHandle(opened);  // only this function used it
  return Open(std::move(mine), aSide, channelId, nullptr);
}

bool MessageChannel::OpenPairOnSameThread(MessageChannel* aPeer, Side aSide) {
  RefPtr<NodeController> controller = NodeController::GetSingleton();
  HLV_RELEASE_ASSERT(controller, "OpenPair needs the process's node controller");
  auto [mine, theirs] = controller->CreateOwnedPortPair();
  bqID channelId = bqID::GenerateRandom();
  // Both flags are set before either end opens. The synchronous Send asserts on them, because the
  // thread waiting for the reply would be the one that has to produce it.
  mIsSameThreadChannel = true;
  aPeer->mIsSameThreadChannel = true;
  bqISerialEventTarget* current = CallerSerialEventTarget();
  (void)aPeer->Open(std::move(theirs), OppositeSide(aSide), channelId, current);  // always true
  return Open(std::move(mine), aSide, channelId, current);
}

// ---- asynchronous sending ----------------------------------------------------------------------

bool MessageChannel::Send(MessagePtr aMessage, int64_t* aSeqno) {
  {
    const IPC::Message* aMsg = aMessage.get();
    HLV_RELEASE_ASSERT(!aMsg->is_sync());
    HLV_RELEASE_ASSERT(aMsg->nested_level() != IPC::Message::NESTED_INSIDE_SYNC);
    HLV_RELEASE_ASSERT(aMsg->routing_id() != IPC::Message::MSG_ROUTING_NONE);
  }
  AssertWorkerThread();
  // The old value is saved because a handler that is itself on the stack may send. While the flag
  // is set RunErrorNotification postpones its work and the destructor refuses to run.
  bool onStack = mOnCxxStack;
  mOnCxxStack = true;
  // A seqno that the caller has already assigned is kept. The number is handed back through aSeqno
  // even if the channel turns out not to be connected.
  if (aMessage->seqno() == 0) aMessage->set_seqno(NextSeqno());
  if (aSeqno) *aSeqno = aMessage->seqno();
  bool connected;
  {
    MonitorAutoLock lock(*mMonitor);
    connected = Connected();
    if (connected) {
      RecordIpcMarker(*aMessage, 0);
      PassToLink(std::move(aMessage));
    } else {
      ReportNotConnected();
    }
  }
  mOnCxxStack = onStack;
  return connected;
}

// Must be called with the monitor held. Lazy messages to another process gather on one flush task
// that the worker runs as a direct task; any other message first pushes those out, so order is
// kept: lazy A, lazy B and then ordinary C leave as A, B, C. If no flush task can be queued, a
// lazy message goes out at once.
void MessageChannel::PassToLink(MessagePtr aMessage) {
  if (IsLazySend(*aMessage) && mIsCrossProcess) {
    if (!mFlushLazySendTask) {
      void* found = nullptr;
      RefPtr<DirectTaskTarget> direct;
      if (BQ_SUCCEEDED(mWorkerThread->QueryInterface(BQ_GET_IID(DirectTaskTarget), &found)) &&
          found) {
        // QueryInterface returned a reference that is already counted, so it is adopted without
        // adding another.
        direct = RefPtr<DirectTaskTarget>::dont_AddRef(static_cast<DirectTaskTarget*>(found));
        RefPtr<LazySendFlushTask> task = new LazySendFlushTask(this);
        // The task is remembered only once it has been queued. Messages added to a task that does
        // not run would wait until some later send flushed them.
        if (BQ_SUCCEEDED(direct->QueueDirectTask(RefPtr<bqIRunnable>(task.get())))) {
          mFlushLazySendTask = task;
        }
      }
    }
    if (mFlushLazySendTask) {
      mFlushLazySendTask->mQueue.push_back(std::move(aMessage));
      return;
    }
  } else if (mFlushLazySendTask) {
    FlushLazySends();
  }
  mLink->SendMessage(std::move(aMessage));
}

void MessageChannel::FlushLazySends() {
  std::vector<MessagePtr> messages = mFlushLazySendTask->TakeMessages();
  // The task is detached before anything is sent, because the link lets go of the monitor while
  // sending. A lazy message passed in during that time starts a new task, and the channel may lose
  // its link, which is why mLink is tested for each message.
  mFlushLazySendTask = nullptr;
  for (auto& message : messages) {
    if (mLink) mLink->SendMessage(std::move(message));
  }
}

// Enter with the monitor held. It is released for the listener call, so callers must not rely on
// state read before this call. The text is picked before the release, while the state is still the
// one that caused the report. A connected channel here is a programming error and crashes.
void MessageChannel::ReportNotConnected() {
  const char* text;
  switch (mChannelState) {
    case ChannelClosed:
      text = "Closed channel: cannot send/recv";
      break;
    case ChannelError:
      text = "Channel error: cannot send/recv";
      break;
    case ChannelClosing:
      text = "Channel closing: too late to send, messages will be lost";
      break;
    default:
      HLV_CRASH("unreached");
  }
  MonitorAutoUnlock unlock(*mMonitor);
  mListener->OnProcessingError(MsgDropped, text);
}

// The endpoint marker of the "IPC" kind; the flow markers wait for the profiler's flow feature.
void MessageChannel::RecordIpcMarker(const IPC::Message& aMessage, int aDirection) {
  // A flow marker is recorded by the sending end only, under the channel id and seqno; the
  // endpoint marker below is recorded in both directions, 0 being a send.
  if (aDirection == 0) {
    uint8_t id[16];
    memcpy(id, &mChannelId, sizeof(id));
    IPC::RecordFlowMarker(aMessage.type(), IPC::FlowId(id, aMessage.seqno()));
  }
  IPC::RecordEndpointMarker(
      aMessage, mListener->OtherPid(), IPC::Side(uint8_t(mSide)),
      aDirection == 0 ? IPC::MessageDirection::eSending : IPC::MessageDirection::eReceiving);
}

// ---- receiving ---------------------------------------------------------------------------------

bool MessageChannel::IsAlwaysDeferred(const IPC::Message& aMessage) const {
  return !aMessage.is_sync() && aMessage.nested_level() != IPC::Message::NESTED_INSIDE_CPOW;
}

// The peer controls every field checked here: a value this side could never have produced, or one
// that does not fit the state of the exchange, is its protocol error.
const char* MessageChannel::CheckIncoming(const IPC::Message& aMessage) const {
  uint32_t level = aMessage.nested_level();
  if (level < IPC::Message::NOT_NESTED) return "nesting level 0";
  if (aMessage.is_sync() && aMessage.is_reply()) {
    // A reply to a send that has already given up is expected and is discarded later. The second
    // test keeps a reply with seqno 0 from matching when no send is timed out.
    if (aMessage.seqno() == mTimedOutMessageSeqno && mTimedOutMessageSeqno) return nullptr;
    if (!AwaitingSyncReply()) return "unsolicited synchronous reply";
    if (mTimedOutMessageSeqno) return "reply while a send is timed out";
    // Looks for the waiting send without changing anything. DeliverReply crashes when it finds no
    // match, so the match has to be established first.
    const TransactionScope* scope = mTransactionStack->FindReplyScope(aMessage);
    if (!scope) return "reply matching no synchronous send";
    return nullptr;
  }
  if (aMessage.is_reply()) return "asynchronous reply";
  if (!aMessage.is_sync() && level == IPC::Message::NESTED_INSIDE_SYNC) {
    return "asynchronous message nested inside sync";
  }
  uint32_t compress = CompressTypeOf(aMessage);
  if (compress > COMPRESSION_ALL) return "unknown compression type";
  if (compress != COMPRESSION_NONE) {
    if (level != IPC::Message::NOT_NESTED || aMessage.is_sync()) {
      return "compression on a nested or synchronous message";
    }
    // This mode compares with the last queued message alone, as OnMessageFromLink will replace
    // that one. A match queued under another mode must not be overwritten.
    if (compress == COMPRESSION_ENABLED && !mPending.empty()) {
      const IPC::Message* last = mPending.back()->Msg();
      if (last && last->type() == aMessage.type() && last->routing_id() == aMessage.routing_id() &&
          CompressTypeOf(*last) != COMPRESSION_ENABLED) {
        return "compression differs from the queued message";
      }
    }
    if (compress == COMPRESSION_ALL) {
      // Walks from the newest entry back and stops at the first match, the same entry that
      // OnMessageFromLink will remove.
      for (auto it = mPending.rbegin(); it != mPending.rend(); ++it) {
        const IPC::Message* queued = (*it)->Msg();
        if (queued && queued->type() == aMessage.type() &&
            queued->routing_id() == aMessage.routing_id()) {
          if (CompressTypeOf(*queued) != COMPRESSION_ALL || !IsAlwaysDeferred(*queued)) {
            return "compression differs from the queued message";
          }
          break;
        }
      }
    }
  }
  // Nested synchronous messages are dispatched on the main thread, which DispatchSyncMessage
  // asserts. At most one may be queued, because CancelTransaction drops the queued one and asserts
  // that there is no second.
  if (aMessage.is_sync() && level != IPC::Message::NOT_NESTED) {
    if (!mWorkerIsMainThread) return "nested synchronous message off the main thread";
    for (const auto& task : mPending) {
      const IPC::Message* queued = task->Msg();
      if (queued && queued->is_sync() && queued->nested_level() != IPC::Message::NOT_NESTED) {
        return "second queued nested synchronous message";
      }
    }
  }
  return nullptr;
}

void MessageChannel::PeerProtocolErrorLocked(const IPC::Message& aMessage, const char* aReason) {
  char text[512];
  snprintf(text, sizeof(text), "%s Protocol error: %s", IPC::StringFromMessageType(aMessage.type()),
           aReason);
  fprintf(stderr, "\n###!!! [%s][%s] Error: %s\n\n", StringFromIPCSide(mSide), mName, text);
  // Keeps the first reason; later errors on the same channel do not overwrite it.
  if (mPeerProtocolError.empty()) mPeerProtocolError = text;
  int32_t pid = -1;
  // Read before the connection is torn down. Only the parent side looks up a process, so on any
  // other side the pid stays -1 and no process is ended.
  if (mSide == ParentSide) pid = mListener->OtherPid();
  // Only this channel ends: an abort-on-error flag is for losing the peer, not for its faults.
  bool abort = mAbortOnError;
  mAbortOnError = false;
  ForceConnectionErrorLocked();
  mAbortOnError = abort;
  if (pid > 0) GetMessageChannelHooks().endChildAfterProtocolError(pid);
}

// Runs with the monitor held. Control messages are handled before the connection test and so take
// effect in other states too, while ordinary messages arriving in those states are dropped
// silently. What passes the check is either a reply for a waiting Send or a new entry in the
// pending queue.
void MessageChannel::OnMessageFromLink(MessagePtr aMessage) {
  if (InterceptControlMessage(aMessage)) return;
  if (!Connected()) return;
  if (const char* violation = CheckIncoming(*aMessage)) {
    PeerProtocolErrorLocked(*aMessage, violation);
    return;
  }
  mListener->OnMessageArrived(*aMessage);

  if (aMessage->is_sync() && aMessage->is_reply()) {
    IPC_LOG("Received reply seqno=%lld xid=%lld", (long long)aMessage->seqno(),
            (long long)aMessage->transaction_id());
    // The send that this reply answers has returned long since, so the reply is dropped. Its
    // arrival shows that the peer is responding again, which ends the timeout and reposts the
    // messages held back by it.
    if (mTimedOutMessageSeqno && aMessage->seqno() == mTimedOutMessageSeqno) {
      IPC_LOG("Received reply to timedout message; igoring; xid=%lld",
              (long long)mTimedOutMessageSeqno);
      EndTimeout();
      return;
    }
    HLV_RELEASE_ASSERT(AwaitingSyncReply());
    HLV_RELEASE_ASSERT(!mTimedOutMessageSeqno);
    // The reply is stored before the wake-up, so the waiting Send finds its scope complete when it
    // gets the monitor back.
    mTransactionStack->DeliverReply(std::move(aMessage));
    NotifyWorkerThread();
    return;
  }

  uint32_t compress = CompressTypeOf(*aMessage);
  if (compress == COMPRESSION_ENABLED && !mPending.empty()) {
    PendingMessageTask* last = mPending.back().get();
    if (last->Msg() && last->Msg()->type() == aMessage->type() &&
        last->Msg()->routing_id() == aMessage->routing_id()) {
      // The queued task keeps its place and its pending dispatch and merely carries the newer
      // message, so nothing new is posted.
      last->ReplaceMessage(std::move(aMessage));
      return;
    }
  } else if (compress == COMPRESSION_ALL && !mPending.empty()) {
    for (auto it = mPending.rbegin(); it != mPending.rend(); ++it) {
      const IPC::Message* queued = (*it)->Msg();
      if (queued && queued->type() == aMessage->type() &&
          queued->routing_id() == aMessage->routing_id()) {
        // The older message goes and the new one is appended below: a queue of A1, B becomes B,
        // A2. The runnable of the removed task is still with the worker, but finds mInList false
        // and does nothing.
        RemoveTask(it->get());
        break;
      }
    }
  }

  // Worked out while the message is still here, since the task takes it over below. A waiting Send
  // is woken only for a message that it must run before its own reply.
  bool shouldWakeUp = AwaitingSyncReply() && !ShouldDeferMessage(*aMessage);
  IPC_LOG("Receive from link; seqno=%lld, xid=%lld, shouldWakeUp=%d", (long long)aMessage->seqno(),
          (long long)aMessage->transaction_id(), int(shouldWakeUp));
  bool alwaysDeferred = IsAlwaysDeferred(*aMessage);
  RefPtr<PendingMessageTask> task = new PendingMessageTask(this, std::move(aMessage));
  // The stored iterator lets RemoveTask erase without a search; std::list keeps it valid while
  // other entries come and go.
  task->mPosition = mPending.insert(mPending.end(), task);
  task->mInList = true;
  if (!alwaysDeferred) ++mMaybeDeferredPendingCount;
  // The message is offered to the blocked Send and also posted to the worker. Whichever gets there
  // first takes it out of the list, and the other then finds nothing to do.
  if (shouldWakeUp) NotifyWorkerThread();
  PostTask(task);
}

void MessageChannel::RemoveTask(PendingMessageTask* aTask) {
  HLV_RELEASE_ASSERT(aTask->mInList);
  if (aTask->Msg() && !IsAlwaysDeferred(*aTask->Msg())) --mMaybeDeferredPendingCount;
  aTask->mInList = false;
  // The list may hold the last reference, so this one keeps the task alive until the erase is
  // done.
  RefPtr<PendingMessageTask> keep = aTask;
  mPending.erase(aTask->mPosition);
}

void MessageChannel::PostTask(PendingMessageTask* aTask) {
  HLV_RELEASE_ASSERT(aTask->mInList);
  // A task may be with the worker once at a time. Run clears the flag, and RepostPending uses
  // fresh tasks because an old one may still be waiting there.
  HLV_RELEASE_ASSERT(!aTask->mScheduled);
  aTask->mScheduled = true;
  // A worker that refuses is shutting down and closes the channel through its shutdown task.
  (void)mWorkerThread->Dispatch(RefPtr<bqIRunnable>(aTask), bqIEventTarget::DISPATCH_FALLIBLE);
}

void MessageChannel::RunPendingMessage(PendingMessageTask& aTask) {
  if (mChannelState != ChannelConnected && mChannelState != ChannelClosing) {
    ReportNotConnected();
    return;
  }
  // The message stays queued and its task is no longer scheduled. EndTimeout later reposts it
  // through RepostPending.
  if (mTimedOutMessageSeqno && aTask.Msg() && !MayRunWhileTimedOut(*aTask.Msg())) return;
  HLV_RELEASE_ASSERT(aTask.mInList);
  // Taken out of the queue before dispatch, since the handler runs without the monitor and may
  // start a nested Send that walks the same queue.
  MessagePtr message = aTask.TakeMessageFrom();
  RemoveTask(&aTask);
  DispatchMessage(std::move(message));
}

void MessageChannel::DispatchMessage(MessagePtr aMessage) {
  IPC_LOG("DispatchMessage: seqno=%lld, xid=%lld", (long long)aMessage->seqno(),
          (long long)aMessage->transaction_id());
  RecordIpcMarker(*aMessage, 1);
  MessagePtr reply;
  {
    // For a synchronous message this pushes an incoming scope, so sends made by the handler can
    // see which transaction they are in. An asynchronous message gets an inactive scope that
    // leaves the stack alone.
    TransactionScope transaction(this, *aMessage);
    int64_t id = aMessage->transaction_id();
    const IPC::Message* aMsg = aMessage.get();
    HLV_RELEASE_ASSERT(!aMsg->is_sync() || id == transaction.TransactionID());
    {
      // Handlers run without the monitor, so they can send and the link can go on delivering.
      // Connection and cancellation must therefore be looked at again afterwards.
      MonitorAutoUnlock unlock(*mMonitor);
      bool onStack = mOnCxxStack;
      mOnCxxStack = true;
      if (aMessage->is_sync()) {
        DispatchSyncMessage(*aMessage, &reply);
      } else {
        DispatchAsyncMessage(*aMessage);
      }
      mOnCxxStack = onStack;
    }
    // The transaction was cancelled while the handler ran. The peer is no longer waiting for the
    // reply and would treat it as a protocol error.
    if (reply && transaction.IsCanceled()) {
      IPC_LOG("Nulling out reply due to cancellation, seqno=%lld, xid=%lld",
              (long long)aMessage->seqno(), (long long)aMessage->transaction_id());
      reply = nullptr;
    }
  }
  // Sent after the scope has been popped, because the link releases the monitor while sending and
  // new messages may be judged against the stack in that time.
  if (reply && Connected()) {
    IPC_LOG("Sending reply seqno=%lld, xid=%lld", (long long)aMessage->seqno(),
            (long long)aMessage->transaction_id());
    RecordIpcMarker(*reply, 0);
    PassToLink(std::move(reply));
  }
}

void MessageChannel::DispatchAsyncMessage(const IPC::Message& aMsg) {
  HLV_RELEASE_ASSERT(!aMsg.is_sync());
  const IPC::Message& aMessage = aMsg;
  // A message for the channel itself that InterceptControlMessage did not recognise has no
  // receiver among the actors, so it is reported as unknown and the handler is not called.
  if (aMessage.routing_id() == IPC::Message::MSG_ROUTING_NONE) {
    (void)HandleDispatchResult(MsgNotKnown, aMessage, "DispatchAsyncMessage");  // reported there
    return;
  }
  // Saved and restored because handlers can nest. Send reads the level to refuse synchronous sends
  // from inside a NESTED_INSIDE_CPOW message.
  bool wasDispatching = mDispatchingAsyncMessage;
  int32_t wasLevel = mDispatchingAsyncMessageNestedLevel;
  mDispatchingAsyncMessage = true;
  mDispatchingAsyncMessageNestedLevel = int32_t(aMessage.nested_level());
  int32_t result = mListener->HandleMessage(aMessage);
  mDispatchingAsyncMessage = wasDispatching;
  mDispatchingAsyncMessageNestedLevel = wasLevel;
  (void)HandleDispatchResult(result, aMessage, "DispatchAsyncMessage");  // reported there
}

// Returns true for MsgProcessed alone. Other known results are printed to stderr, and a value
// outside the known set crashes.
bool MessageChannel::HandleDispatchResult(int32_t aResult, const IPC::Message& aMessage,
                                          const char* aWhere) {
  if (aResult == MsgProcessed) return true;
  const char* text;
  switch (aResult) {
    case MsgDropped:
      text = "Message dropped: message could not be delivered";
      break;
    case MsgNotKnown:
      text = "Unknown message: not processed";
      break;
    case MsgNotAllowed:
      text = "Message not allowed: cannot be sent/recvd in this state";
      break;
    case MsgPayloadError:
      text = "Payload error: message could not be deserialized";
      break;
    case MsgProcessingError:
      text =
          "Processing error: message was deserialized, but the handler returned false "
          "(indicating failure)";
      break;
    case MsgValueError:
      text = "Value error: message was deserialized, but contained an illegal value";
      break;
    default:
      HLV_CRASH("unknown Result code");
  }
  char reason[512];
  snprintf(reason, sizeof(reason), "%s %s", IPC::StringFromMessageType(aMessage.type()), text);
  fprintf(stderr, "\n###!!! [%s][%s] Error: %s\n\n", StringFromIPCSide(mSide), aWhere, reason);
  // MsgProcessingError means that the listener's own handler returned failure, so it is printed
  // but not sent back to the listener.
  if (aResult != MsgProcessingError) mListener->OnProcessingError(aResult, reason);
  return false;
}

// Reposts what a timeout held back. If even one task is unscheduled, all get fresh tasks so that
// order survives: with A held and B still scheduled, posting A alone would run it after B. The old
// runnable of B finds mInList false and does nothing.
void MessageChannel::RepostPending() {
  bool allScheduled = true;
  for (const auto& task : mPending) allScheduled = allScheduled && task->mScheduled;
  if (allScheduled) return;
  std::list<RefPtr<PendingMessageTask>> old;
  old.swap(mPending);
  for (auto& task : old) {
    task->mInList = false;
    RefPtr<PendingMessageTask> fresh = new PendingMessageTask(this, task->TakeMessageFrom());
    fresh->mPosition = mPending.insert(mPending.end(), fresh);
    fresh->mInList = true;
    PostTask(fresh);
  }
}

// Visits from oldest to newest and stops when the visitor returns false. The monitor is held
// throughout, so the visitor should be brief and must not wait for the link or the worker.
void MessageChannel::VisitPending(const std::function<bool(const IPC::Message&)>& aVisitor) {
  HLV_RELEASE_ASSERT(bool(aVisitor));
  MonitorAutoLock lock(*mMonitor);
  for (const auto& task : mPending) {
    if (task->Msg() && !aVisitor(*task->Msg())) break;
  }
}

// The answer describes the moment of the call. The link can end the connection right afterwards,
// so a send may still fail after a true result.
bool MessageChannel::CanSend() const {
  if (!mMonitor) return false;
  MonitorAutoLock lock(*mMonitor);
  return mChannelState == ChannelConnected;
}

bool MessageChannel::BuildIdsConfirmed() const {
  MonitorAutoLock lock(*mMonitor);
  return mBuildIDsConfirmedMatch;
}

bool MessageChannel::IsCrossProcess() const {
  MonitorAutoLock lock(*mMonitor);
  return mIsCrossProcess;
}

std::string MessageChannel::PeerProtocolError() const {
  MonitorAutoLock lock(*mMonitor);
  return mPeerProtocolError;
}

size_t MessageChannel::PendingCount() const {
  MonitorAutoLock lock(*mMonitor);
  return mPending.size();
}

// Bypasses the seqno assignment, the checks in Send and the lazy queue; the message goes to the
// link exactly as given.
void MessageChannel::PassToLinkForTesting(MessagePtr aMessage) {
  AssertWorkerThread();
  MonitorAutoLock lock(*mMonitor);
  if (Connected()) mLink->SendMessage(std::move(aMessage));
}

void MessageChannel::ReceiveForTesting(MessagePtr aMessage) {
  MonitorAutoLock lock(*mMonitor);
  if (Connected()) OnMessageFromLink(std::move(aMessage));
}

void MessageChannel::SetTimedOutForTesting(int64_t aSeqno, int32_t aNestedLevel) {
  MonitorAutoLock lock(*mMonitor);
  mTimedOutMessageSeqno = aSeqno;
  mTimedOutMessageNestedLevel = aNestedLevel;
}

ChannelState MessageChannel::StateForTesting() const {
  MonitorAutoLock lock(*mMonitor);
  return mChannelState;
}

int64_t MessageChannel::TimedOutSeqnoForTesting() const {
  MonitorAutoLock lock(*mMonitor);
  return mTimedOutMessageSeqno;
}

// ---- pending message tasks ---------------------------------------------------------------------

PendingMessageTask::PendingMessageTask(MessageChannel* aChannel, MessagePtr aMessage)
    : CancelablePriorityRunnableBase(aMessage ? RunnablePriorityOf(*aMessage)
                                              : bqIRunnablePriority::PRIORITY_NORMAL),
      mMonitor(aChannel->mMonitor),
      mChannel(aChannel),
      mMessage(std::move(aMessage)) {}

PendingMessageTask::~PendingMessageTask() = default;

bqresult PendingMessageTask::Run() {
  // A reference of its own keeps the monitor alive until the lock below is released, even if the
  // task's members go first.
  RefPtr<SharedChannelMonitor> monitor = mMonitor;
  MonitorAutoLock lock(*monitor);
  mScheduled = false;
  // The message has already been taken, or the channel has released its queue. In the second case
  // the channel may no longer exist, so this test must come before any use of mChannel.
  if (!mInList) return BQ_OK;
  mChannel->AssertWorkerThread();
  mChannel->RunPendingMessage(*this);
  return BQ_OK;
}

// Discards a message that is still queued. One already taken by a Send or by a release of the
// channel is left alone.
bqresult PendingMessageTask::Cancel() {
  RefPtr<SharedChannelMonitor> monitor = mMonitor;
  MonitorAutoLock lock(*monitor);
  if (mInList) {
    mChannel->AssertWorkerThread();
    mChannel->RemoveTask(this);
  }
  return BQ_OK;
}

bqresult PendingMessageTask::GetType(uint32_t* aType) {
  MonitorAutoLock lock(*mMonitor);
  // Fails once the message has been taken out for dispatch, when there is no type left to give.
  if (!mMessage) return BQ_ERROR_FAILURE;
  *aType = mMessage->type();
  return BQ_OK;
}

// ---- lazy sends --------------------------------------------------------------------------------

bqresult LazySendFlushTask::Run() {
  MessageChannel* channel = mChannel;
  if (!channel) return BQ_OK;
  RefPtr<SharedChannelMonitor> monitor = channel->mMonitor;
  MonitorAutoLock lock(*monitor);
  // The first read served to find the monitor. The pointer is tested again under the lock because
  // a flush or a close may have detached the task in between.
  if (mChannel) mChannel->FlushLazySends();
  return BQ_OK;
}

// Drops the collected messages unsent. ReleaseResources relies on this when the channel goes away.
bqresult LazySendFlushTask::Cancel() {
  mQueue.clear();
  mChannel = nullptr;
  return BQ_OK;
}

std::vector<MessagePtr> LazySendFlushTask::TakeMessages() {
  // Detaching the task makes its later Run do nothing, since its messages have been handed over
  // here.
  mChannel = nullptr;
  return std::move(mQueue);
}

// ---- the transaction stack ---------------------------------------------------------------------

TransactionScope::TransactionScope(MessageChannel* aChannel, int64_t aSeqno, int64_t aTransaction,
                                   int32_t aNestedLevel)
    : mChannel(aChannel),
      mActive(true),
      mOutgoing(true),
      mNestedLevel(aNestedLevel),
      mSeqno(aSeqno),
      mTransaction(aTransaction),
      mNext(aChannel->mTransactionStack) {
  // The newest scope becomes the top. Scopes are locals of Send and DispatchMessage, so the linked
  // list mirrors the nesting of those calls.
  mChannel->mTransactionStack = this;
}

TransactionScope::TransactionScope(MessageChannel* aChannel, const IPC::Message& aMessage)
    : mChannel(aChannel),
      mActive(aMessage.is_sync()),
      mOutgoing(false),
      mNestedLevel(int32_t(aMessage.nested_level())),
      mSeqno(aMessage.seqno()),
      mTransaction(aMessage.transaction_id()),
      mNext(aChannel->mTransactionStack) {
  if (aMessage.is_sync()) mChannel->mTransactionStack = this;
}

TransactionScope::~TransactionScope() {
  // A cancelled scope has already been unlinked by Cancel. Restoring mNext for it could bring back
  // an outer scope that was cancelled along with it.
  if (mActive) mChannel->mTransactionStack = mNext;
}

bool TransactionScope::IsError() const {
  HLV_RELEASE_ASSERT(mReply);
  return IsReplyError(*mReply);
}

// Finds the outgoing scope that a reply belongs to, or null. Once the seqno matches the search is
// settled: an incoming scope, a second reply or another transaction id means a refusal, not a look
// further down. An error reply is accepted whatever its type, while a normal one must have the
// expected reply type.
const TransactionScope* TransactionScope::FindReplyScope(const IPC::Message& aReply) const {
  for (const TransactionScope* cur = this; cur; cur = cur->mNext) {
    if (!cur->mActive || cur->mSeqno != aReply.seqno()) continue;
    if (!cur->mOutgoing || cur->mReply || cur->mTransaction != aReply.transaction_id()) {
      return nullptr;
    }
    if (!IsReplyError(aReply) && aReply.type() != cur->mReplyType) return nullptr;
    return cur;
  }
  return nullptr;
}

// Must be called on the top scope. The reply may belong to an outer send while an inner exchange
// is still open, so the walk goes down the stack; running off its end is fatal, and CheckIncoming
// rules that out beforehand.
void TransactionScope::DeliverReply(MessagePtr aReply) {
  TransactionScope* cur = mChannel->mTransactionStack;
  HLV_RELEASE_ASSERT(cur == this);
  while (cur) {
    HLV_RELEASE_ASSERT(cur->mActive);
    if (cur->mSeqno == aReply->seqno()) {
      cur->StoreReply(std::move(aReply));
      return;
    }
    cur = cur->mNext;
  }
  HLV_RELEASE_ASSERT(cur);
}

void TransactionScope::StoreReply(MessagePtr aMessage) {
  HLV_RELEASE_ASSERT(aMessage->seqno() == mSeqno);
  HLV_RELEASE_ASSERT(aMessage->transaction_id() == mTransaction);
  HLV_RELEASE_ASSERT(!mReply);
  IPC_LOG("Reply received on worker thread: seqno=%lld", (long long)mSeqno);
  mReply = std::move(aMessage);
  HLV_RELEASE_ASSERT(IsComplete());
}

// Cancels from the top down to the first NOT_NESTED scope, which stays active and becomes the top.
// With scopes inside-sync, inside-sync, not-nested, the first two are deactivated and the third
// remains. Called on a NOT_NESTED top it deactivates nothing, so the closing assertion then
// requires that scope to have its reply already.
void TransactionScope::Cancel() {
  TransactionScope* cur = mChannel->mTransactionStack;
  HLV_RELEASE_ASSERT(cur == this);
  while (cur && cur->mNestedLevel != IPC::Message::NOT_NESTED) {
    HLV_RELEASE_ASSERT(cur->mActive);
    cur->mActive = false;
    cur = cur->mNext;
  }
  mChannel->mTransactionStack = cur;
  HLV_RELEASE_ASSERT(IsComplete());
}

bool MessageChannel::AwaitingSyncReply() const {
  for (TransactionScope* cur = mTransactionStack; cur; cur = cur->Next()) {
    if (!cur->IsActive()) HLV_STOP_("HLV_RELEASE_ASSERT(mActive)");
    if (cur->IsOutgoing()) return true;
  }
  return false;
}

// Gives the level of the innermost send still waiting. The result 0 lies below NOT_NESTED, so with
// nothing waiting the "lesser level" tests in Send are all false.
int32_t MessageChannel::AwaitingSyncReplyNestedLevel() const {
  for (TransactionScope* cur = mTransactionStack; cur; cur = cur->Next()) {
    if (!cur->IsActive()) HLV_STOP_("HLV_RELEASE_ASSERT(mActive)");
    if (cur->IsOutgoing()) return cur->NestedLevel();
  }
  return 0;
}

bool MessageChannel::DispatchingSyncMessage() const {
  for (TransactionScope* cur = mTransactionStack; cur; cur = cur->Next()) {
    if (!cur->IsActive()) HLV_STOP_("HLV_RELEASE_ASSERT(mActive)");
    if (!cur->IsOutgoing()) return true;
  }
  return false;
}

// The counterpart for incoming messages: the level of the innermost synchronous message being
// handled, or 0, which differs from NOT_NESTED and so does not trigger the test for that level in
// Send.
int32_t MessageChannel::DispatchingSyncMessageNestedLevel() const {
  for (TransactionScope* cur = mTransactionStack; cur; cur = cur->Next()) {
    if (!cur->IsActive()) HLV_STOP_("HLV_RELEASE_ASSERT(mActive)");
    if (!cur->IsOutgoing()) return cur->NestedLevel();
  }
  return 0;
}

// Callers must make sure that a non-empty stack has a NESTED_INSIDE_SYNC scope on top, since any
// other level is fatal here. An empty stack gives 0, which is not a seqno in use.
int64_t MessageChannel::CurrentNestedTransactionId() const {
  if (!mTransactionStack) return 0;
  if (!mTransactionStack->IsActive()) HLV_STOP_("HLV_RELEASE_ASSERT(mActive)");
  HLV_RELEASE_ASSERT(mTransactionStack->NestedLevel() == IPC::Message::NESTED_INSIDE_SYNC);
  return mTransactionStack->TransactionID();
}

// ---- synchronous sending -----------------------------------------------------------------------

bool MessageChannel::ShouldDeferMessage(const IPC::Message& aMsg) const {
  const IPC::Message& aMessage = aMsg;
  uint32_t level = aMessage.nested_level();
  if (level == IPC::Message::NESTED_INSIDE_CPOW) return false;
  if (!aMessage.is_sync()) {
    HLV_RELEASE_ASSERT(aMsg.nested_level() == IPC::Message::NOT_NESTED);
    return true;
  }
  int32_t waiting = AwaitingSyncReplyNestedLevel();
  if (int32_t(level) < waiting) return true;
  if (int32_t(level) > waiting) return false;
  // At equal levels both ends may have sent at the same moment, and one has to yield or both would
  // wait. The child runs the parent's message; the parent runs the child's only if it belongs to
  // the current transaction. With transaction 5 on top, the parent runs a message with id 5 and
  // defers one with id -3.
  if (mSide != ParentSide) return false;
  // Only a scope of the nested-inside-sync level carries the current nested transaction.
  if (!mTransactionStack || mTransactionStack->NestedLevel() != IPC::Message::NESTED_INSIDE_SYNC) {
    return true;
  }
  return aMessage.transaction_id() != CurrentNestedTransactionId();
}

void MessageChannel::ProcessPendingRequests(TransactionScope& aTransaction) {
  // At zero the queue holds only messages that are deferred in any case, so the walk can be
  // skipped.
  if (mMaybeDeferredPendingCount == 0) return;
  IPC_LOG("ProcessPendingRequests for seqno=%lld, xid=%lld",
          (long long)aTransaction.SequenceNumber(), (long long)aTransaction.TransactionID());
  // Goes round again after each batch, since dispatching releases the monitor and more messages
  // may have arrived. It ends when a pass finds nothing to run or the transaction is no longer
  // active.
  while (aTransaction.IsActive()) {
    std::vector<MessagePtr> toProcess;
    for (auto it = mPending.begin(); it != mPending.end();) {
      // The iterator moves on before the entry can be erased below.
      PendingMessageTask* task = (it++)->get();
      // Dispatching lets go of the monitor, during which the peer may cancel the transaction.
      if (aTransaction.IsCanceled()) return;
      const IPC::Message* message = task->Msg();
      if (!message) continue;
      bool defer = ShouldDeferMessage(*message);
      if (message->is_sync() || message->nested_level() == IPC::Message::NESTED_INSIDE_CPOW) {
        IPC_LOG("ShouldDeferMessage(seqno=%lld) = %d", (long long)message->seqno(), int(defer));
      }
      if (!defer) {
        // Messages are collected first and dispatched after the walk, because a handler can change
        // mPending and would invalidate the position in it.
        MessagePtr taken = task->TakeMessageFrom();
        --mMaybeDeferredPendingCount;
        task->mInList = false;
        mPending.erase(task->mPosition);
        toProcess.push_back(std::move(taken));
      }
    }
    if (toProcess.empty()) return;
    for (auto& message : toProcess) {
      AssertWorkerThread();
      IPC_LOG("Process pending: seqno=%lld, xid=%lld", (long long)message->seqno(),
              (long long)message->transaction_id());
      DispatchMessage(std::move(message));
      if (mChannelState != ChannelConnected && mChannelState != ChannelClosing) {
        ReportNotConnected();
      }
    }
  }
}

MessagePtr MessageChannel::MakeCancelMessage(int64_t aTransaction) const {
  MessagePtr cancel = NewControlMessage(CANCEL_MESSAGE_TYPE);
  cancel->set_transaction_id(aTransaction);
  return cancel;
}

// Sends a synchronous message and blocks until its reply, a cancel, a lost connection or a
// timeout. Returns false with mLastSendError set in the refusals and failures handled here; aReply
// is written on success only. While waiting it dispatches the queued messages that
// ShouldDeferMessage lets through, so handlers can run inside this call.
bool MessageChannel::Send(MessagePtr aMessage, MessagePtr* aReply) {
  TimeStamp start = TimeStamp::Now();
  AssertWorkerThread();
  HLV_RELEASE_ASSERT(!mIsSameThreadChannel, "sync send over same-thread channel will deadlock!");
  SyncStackFrame frame(this);
  NeuteredWindowRegion neuteredRgn(mFlags & REQUIRE_DEFERRED_MESSAGE_PROTECTION);
  bool onStack = mOnCxxStack;
  mOnCxxStack = true;
  // Restores the flag on each of the early returns. It is declared before the lock and so runs
  // after the monitor has been released.
  struct RestoreStack {
    bool& mFlag;
    bool mValue;
    ~RestoreStack() { mFlag = mValue; }
  } restore{mOnCxxStack, onStack};

  MonitorAutoLock lock(*mMonitor);
  // Once a send has timed out, later synchronous sends fail at once until the late reply or a
  // cancel ends that timeout.
  if (mTimedOutMessageSeqno) {
    IPC_LOG("Send() failed due to previous timeout");
    mLastSendError = SyncSendFailure::TimedOutEarlier;
    return false;
  }
  // A handler of an ordinary synchronous message may not start a nested send. Zero, for no handler
  // running, is not NOT_NESTED and passes.
  if (DispatchingSyncMessageNestedLevel() == IPC::Message::NOT_NESTED &&
      aMessage->nested_level() > IPC::Message::NOT_NESTED) {
    IPC_LOG("Nested level forbids send");
    mLastSendError = SyncSendFailure::NestedWhileDispatchingSync;
    return false;
  }
  if (DispatchingSyncMessageNestedLevel() == IPC::Message::NESTED_INSIDE_CPOW ||
      DispatchingAsyncMessageNestedLevel() == IPC::Message::NESTED_INSIDE_CPOW) {
    HLV_RELEASE_ASSERT(aMessage->nested_level() == IPC::Message::NESTED_INSIDE_SYNC);
    IPC_LOG("Sending while dispatching urgent message");
    mLastSendError = SyncSendFailure::WhileDispatchingUrgent;
    return false;
  }
  // A send of a lower level than the exchange under way cannot nest inside it, so that exchange is
  // cancelled at this end and the peer is told. The id is read first, because cancelling removes
  // the scope that holds it.
  if (int32_t(aMessage->nested_level()) < DispatchingSyncMessageNestedLevel() ||
      int32_t(aMessage->nested_level()) < AwaitingSyncReplyNestedLevel()) {
    HLV_RELEASE_ASSERT(DispatchingSyncMessage() || DispatchingAsyncMessage());
    IPC_LOG("Cancel from Send");
    int64_t id = CurrentNestedTransactionId();
    MessagePtr cancel = MakeCancelMessage(id);
    CancelTransaction(id);
    PassToLink(std::move(cancel));
  }
#define IPC_ASSERT(cond, reason) \
  if (!(cond)) AbortWithQueueDump(__FILE__, __LINE__, #cond, reason, false)
  // Conditions that must hold after the refusals and the cancel above. A violation prints the
  // pending queue and ends the process.
  IPC_ASSERT(aMessage->is_sync(), "can only Send() sync messages here");
  IPC_ASSERT(int32_t(aMessage->nested_level()) >= DispatchingSyncMessageNestedLevel(),
             "can't send sync message of a lesser nested level than what's being dispatched");
  IPC_ASSERT(AwaitingSyncReplyNestedLevel() <= int32_t(aMessage->nested_level()),
             "nested sync message sends must be of increasing nested level");
  IPC_ASSERT(DispatchingSyncMessageNestedLevel() != IPC::Message::NESTED_INSIDE_CPOW,
             "not allowed to send messages while dispatching urgent messages");
  IPC_ASSERT(DispatchingAsyncMessageNestedLevel() != IPC::Message::NESTED_INSIDE_CPOW,
             "not allowed to send messages while dispatching urgent messages");
#undef IPC_ASSERT
  if (!Connected()) {
    ReportNotConnected();
    mLastSendError = SyncSendFailure::NotConnected;
    return false;
  }

  int64_t seqno = NextSeqno();
  aMessage->set_seqno(seqno);
  // A send outside a nested exchange starts a transaction named by its own seqno. Inside one it
  // joins: if the parent's nested message 7 is being handled and the child sends with seqno -4,
  // the message carries transaction 7, so the waiting parent recognises it as part of its own
  // exchange and runs it at once.
  int64_t transaction = seqno;
  if (mTransactionStack) {
    if (!mTransactionStack->IsActive()) HLV_STOP_("HLV_RELEASE_ASSERT(mActive)");
    if (mTransactionStack->NestedLevel() == IPC::Message::NESTED_INSIDE_SYNC) {
      transaction = mTransactionStack->TransactionID();
    }
  }
  aMessage->set_transaction_id(transaction);
  int32_t level = int32_t(aMessage->nested_level());
  TransactionScope transact(this, seqno, transaction, level);
  IPC_LOG("Send seqno=%lld, xid=%lld", (long long)seqno, (long long)transaction);
  // The name and type are taken now because the message is moved into the link below.
  const char* msgName = IPC::StringFromMessageType(aMessage->type());
  // Reply types follow their request: type 40 is answered by 41. The expected type is stored
  // before sending, since the reply can arrive while the link has released the monitor.
  uint32_t replyType = aMessage->type() + 1;
  transact.mReplyType = replyType;
  RecordIpcMarker(*aMessage, 0);
  PassToLink(std::move(aMessage));

  // The link lets go of the monitor while it sends, so a quick peer's cancel may already be in.
  while (!transact.IsCanceled()) {
    // Queued messages that may not be deferred run before the reply is looked at, even if the
    // reply is already there.
    ProcessPendingRequests(transact);
    if (transact.IsCanceled()) break;
    if (transact.IsComplete()) break;
    if (!Connected()) {
      ReportNotConnected();
      mLastSendError = SyncSendFailure::Disconnected;
      return false;
    }
    HLV_RELEASE_ASSERT(!mTimedOutMessageSeqno);
    HLV_RELEASE_ASSERT(mTransactionStack == &transact);
    bool maybeTimedOut = !WaitForSyncNotify();
    if (!Connected()) {
      ReportNotConnected();
      mLastSendError = SyncSendFailure::Disconnected;
      return false;
    }
    if (transact.IsCanceled()) break;
    HLV_RELEASE_ASSERT(mTransactionStack == &transact);
    // Giving up takes a wait that ended without notice, a scope that reports itself as the bottom
    // one, and a listener that declines to continue. The listener is asked with the monitor
    // released, so a reply may have come in meanwhile; it is then used after all.
    if (maybeTimedOut && transact.IsBottom() && !AskContinueAfterTimeout()) {
      if (transact.IsComplete()) break;
      IPC_LOG("Timing out Send: xid=%lld", (long long)transaction);
      // This scope is popped on return, so the seqno and level are kept on the channel. They let a
      // late reply be recognised and hold back unsuitable messages until then.
      mTimedOutMessageSeqno = seqno;
      mTimedOutMessageNestedLevel = level;
      mLastSendError = SyncSendFailure::TimedOut;
      return false;
    }
    if (transact.IsCanceled()) break;
  }

  if (transact.IsCanceled()) {
    IPC_LOG("Other side canceled seqno=%lld, xid=%lld", (long long)seqno, (long long)transaction);
    mLastSendError = SyncSendFailure::CancelledByPeer;
    return false;
  }
  if (transact.IsError()) {
    IPC_LOG("Error: seqno=%lld, xid=%lld", (long long)seqno, (long long)transaction);
    mLastSendError = SyncSendFailure::ErrorReply;
    return false;
  }
  // Rounds to the nearest millisecond: a difference of 2600000 becomes 2.6 + 0.5 = 3.1 and is
  // logged as 3.
  uint32_t latencyMs = uint32_t((double(TimeStamp::Now() - start) / 1e6) + 0.5);
  IPC_LOG("Got reply: seqno=%lld, xid=%lld, msgName=%s, latency=%ums", (long long)seqno,
          (long long)transaction, msgName, latencyMs);
  MessagePtr reply = transact.TakeReply();
  HLV_RELEASE_ASSERT(reply);
  HLV_RELEASE_ASSERT(reply->is_reply(), "expected reply");
  HLV_RELEASE_ASSERT(!IsReplyError(*reply));
  HLV_RELEASE_ASSERT(reply->seqno() == seqno);
  HLV_RELEASE_ASSERT(reply->type() == replyType, "wrong reply type");
  HLV_RELEASE_ASSERT(reply->is_sync());
  RecordIpcMarker(*reply, 1);
  *aReply = std::move(reply);
  return true;
}

void MessageChannel::DispatchSyncMessage(const IPC::Message& aMessage, MessagePtr* aReply) {
  AssertWorkerThread();
  uint32_t nestedLevel = aMessage.nested_level();
  HLV_RELEASE_ASSERT(nestedLevel == IPC::Message::NOT_NESTED || BQ_IsMainThread());
  // Saved because a handler may end up dispatching a synchronous message on another channel, which
  // takes the place for a while.
  MessageChannel* previousBlocking = sBlockingChannel;
  bool blocking = mSide == ChildSide && BQ_IsMainThread();
  if (blocking) sBlockingChannel = this;
  int32_t result = mListener->HandleSyncMessage(aMessage, aReply);
  // Put back only if the pointer still names this channel. If ReleaseResources cleared it during
  // the handler, it stays null.
  if (blocking && sBlockingChannel == this) sBlockingChannel = previousBlocking;
  if (!HandleDispatchResult(result, aMessage, "DispatchSyncMessage") || !*aReply) {
    // A failed handler, or one that left no reply, still gets an answer, so the peer's blocked
    // Send ends with an error reply and does not wait on. The seqno and transaction id copied
    // below are what the peer matches the reply by.
    aReply->reset(IPC::Message::NewSyncDispatchErrorReply(nestedLevel));
  }
  (*aReply)->set_seqno(aMessage.seqno());
  (*aReply)->set_transaction_id(aMessage.transaction_id());
}

// Requires the monitor, and an id that is either the top transaction or the timed-out one;
// anything else is fatal. It changes this end only, so callers that start a cancel send the
// message to the peer themselves.
void MessageChannel::CancelTransaction(int64_t aTransaction) {
  IPC_LOG("CancelTransaction: xid=%lld", (long long)aTransaction);
  if (aTransaction == mTimedOutMessageSeqno && mTimedOutMessageSeqno) {
    IPC_LOG("Cancelled timed out message %lld", (long long)aTransaction);
    // The send that timed out has returned and its scope is gone, so the stack is either empty or
    // topped by a scope of the same transaction. Ending the timeout also reposts the messages it
    // held back.
    EndTimeout();
    if (mTransactionStack && mTransactionStack->TransactionID() != aTransaction) {
      HLV_STOP_(
          "HLV_RELEASE_ASSERT(!mTransactionStack || mTransactionStack->TransactionID() == "
          "transaction)");
    }
    if (mTransactionStack) mTransactionStack->Cancel();
  } else {
    if (!mTransactionStack || !mTransactionStack->IsActive() ||
        mTransactionStack->TransactionID() != aTransaction) {
      HLV_STOP_("HLV_RELEASE_ASSERT(mTransactionStack->TransactionID() == transaction)");
    }
    mTransactionStack->Cancel();
  }
  // Drops a queued nested synchronous message, which belongs to another transaction and would no
  // longer fit the stack. Asynchronous and not-nested ones stay queued. The iterator is advanced
  // before the removal.
  bool foundSync = false;
  for (auto it = mPending.begin(); it != mPending.end();) {
    PendingMessageTask* task = (it++)->get();
    const IPC::Message* message = task->Msg();
    if (!message) continue;
    if (message->is_sync() && message->nested_level() != IPC::Message::NOT_NESTED) {
      HLV_RELEASE_ASSERT(!foundSync);
      const IPC::Message* msg = message;
      HLV_RELEASE_ASSERT(msg->transaction_id() != aTransaction);
      IPC_LOG("Removing msg from queue seqno=%lld xid=%lld", (long long)message->seqno(),
              (long long)message->transaction_id());
      foundSync = true;
      RemoveTask(task);
    }
  }
}

void MessageChannel::CancelDispatchingTransaction() {
  MonitorAutoLock lock(*mMonitor);
  // With no synchronous message of a nested level being handled there is no nested transaction to
  // cancel.
  if (DispatchingSyncMessageNestedLevel() < int32_t(IPC::Message::NESTED_INSIDE_SYNC)) return;
  if (DispatchingSyncMessageNestedLevel() == IPC::Message::NESTED_INSIDE_CPOW ||
      DispatchingAsyncMessageNestedLevel() == IPC::Message::NESTED_INSIDE_CPOW) {
    MonitorAutoUnlock unlock(*mMonitor);
    mListener->CrashDeliberately();
  }
  int64_t id = CurrentNestedTransactionId();
  IPC_LOG("Cancel requested: current xid=%lld", (long long)id);
  HLV_RELEASE_ASSERT(DispatchingSyncMessage());
  // The message is built from the saved id, and goes out after this end has left the transaction.
  // The connection is tested because the cancel is done locally even without a peer to tell.
  MessagePtr cancel = MakeCancelMessage(id);
  CancelTransaction(id);
  if (Connected()) PassToLink(std::move(cancel));
}

// Releases the peer that is blocked on the synchronous message this process's main thread is
// handling. Without such a message it does nothing.
void MessageChannel::CancelBlockedParentTransaction() {
  if (!sBlockingChannel) return;
  GetMessageChannelHooks().addLabeledCounter(4431, 1, 1);
  sBlockingChannel->CancelDispatchingTransaction();
}

// Splits the timeout into two waits. The first one to run out only sets the flag and the second
// gives up: two in a row return true, then false. A wait that ends with a notice resets the flag,
// so the next one to run out counts as the first again.
bool MessageChannel::ContinueAfterWait(bool aTimedOut) {
  if (aTimedOut) {
    if (mInTimeoutSecondHalf) return false;
    mInTimeoutSecondHalf = true;
    return true;
  }
  mInTimeoutSecondHalf = false;
  return true;
}

bool MessageChannel::AskContinueAfterTimeout() {
  bool answer;
  {
    // The listener is asked without the monitor, so deliveries continue meanwhile and the caller
    // has to look at the state afresh.
    MonitorAutoUnlock unlock(*mMonitor);
    answer = mListener->OnReplyTimeout();
  }
  int expected = 0;
  int decided = (getenv("HLV_DEBUG_CHILD_PROCESS") || getenv("HLV_DEBUG_CHILD_PAUSE")) ? 2 : 1;
  (void)sChildDebugging.compare_exchange_strong(expected, decided);  // decided once
  // When a child is being debugged the send keeps waiting whatever the listener answered, as a
  // process halted in a debugger cannot reply.
  return sChildDebugging.load() == 2 || answer;
}

// The seqno is cleared before reposting, so the reposted messages pass the timeout test in
// RunPendingMessage.
void MessageChannel::EndTimeout() {
  IPC_LOG("Ending timeout of seqno=%lld", (long long)mTimedOutMessageSeqno);
  mTimedOutMessageSeqno = 0;
  mTimedOutMessageNestedLevel = 0;
  RepostPending();
}

// Decides which messages may run between a timeout and its late reply. With seqno 9 timed out at
// NESTED_INSIDE_SYNC, a NOT_NESTED message is held, one of the same level runs with transaction 9
// but is held with 12, and a NESTED_INSIDE_CPOW one runs.
bool MessageChannel::MayRunWhileTimedOut(const IPC::Message& aMessage) const {
  if (!mTimedOutMessageSeqno) return true;
  int32_t level = int32_t(aMessage.nested_level());
  if (level < mTimedOutMessageNestedLevel) return false;
  if (level == mTimedOutMessageNestedLevel && aMessage.transaction_id() != mTimedOutMessageSeqno) {
    return false;
  }
  return true;
}

// Prints the failed condition, then for each queued message whether it is synchronous and a reply,
// and ends the process with the reason.
void MessageChannel::AbortWithQueueDump(const char* aFile, int aLine, const char* aCond,
                                        const char* aReason, bool aIsReply) {
  fprintf(stderr, "###!!! [MessageChannel][%s][%s:%d] Assertion (%s) failed.  %s %s\n",
          StringFromIPCSide(mSide), aFile, aLine, aCond, aReason, aIsReply ? "(reply)" : "");
  std::list<RefPtr<PendingMessageTask>> pending;
  pending.swap(mPending);
  for (auto& task : pending) {
    const IPC::Message* message = task->Msg();
    fprintf(stderr, "    [ %s%s ]\n", message && message->is_sync() ? "sync" : "async",
            message && message->is_reply() ? "reply" : "");
    task->mInList = false;
  }
  pending.clear();
  HLV_CRASH_UNSAFE_PRINTF("%s", aReason);
}

// ---- closing and control messages --------------------------------------------------------------

void MessageChannel::Close() {
  AssertWorkerThread();
  MonitorAutoLock lock(*mMonitor);
  switch (mChannelState) {
    case ChannelClosed:
      return;
    case ChannelError:
      // The link has already failed, so no goodbye is sent; the error notification that may still
      // be waiting is carried out now.
      NotifyErrorOrClose();
      return;
    case ChannelConnected:
      // The goodbye lets the peer treat the end as an orderly close and not an error. As an
      // ordinary message it also flushes lazy messages ahead of itself, so those are not lost.
      PassToLink(NewControlMessage(GOODBYE_MESSAGE_TYPE));
      [[fallthrough]];
    case ChannelClosing:
      if (mLink) mLink->Close();
      mChannelState = ChannelClosed;
      NotifyClosed();
      return;
  }
}

// Returns true when the message was consumed here, including when it was refused as a protocol
// error. False passes it on to the ordinary checks and the queue.
bool MessageChannel::InterceptControlMessage(MessagePtr& aMessage) {
  if (aMessage->routing_id() != IPC::Message::MSG_ROUTING_NONE) return false;
  uint32_t type = aMessage->type();
  // The range test relies on the control types being numbered from IMPENDING_SHUTDOWN_MESSAGE_TYPE
  // up to CANCEL_MESSAGE_TYPE.
  if (type < IMPENDING_SHUTDOWN_MESSAGE_TYPE || type > CANCEL_MESSAGE_TYPE) return false;
  switch (type) {
    case IMPENDING_SHUTDOWN_MESSAGE_TYPE:
      // Only the parent may announce the end: a child must not set the parent's shutdown flag.
      if (mSide != ChildSide) {
        PeerProtocolErrorLocked(*aMessage, "IMPENDING_SHUTDOWN from the child");
        return true;
      }
      IPC_LOG("Impending Shutdown received");
      (void)AppShutdown::SetShutdownImpending();  // the previous value does not matter here
      GetMessageChannelHooks().appendShutdownState("NotifiedImpendingShutdown");
      return true;
    case BUILD_IDS_MATCH_MESSAGE_TYPE:
      // The confirmation comes from the child to its parent only.
      if (mSide != ParentSide) {
        PeerProtocolErrorLocked(*aMessage, "BUILD_IDS_MATCH_MESSAGE from the parent");
        return true;
      }
      IPC_LOG("Build IDs match message");
      mBuildIDsConfirmedMatch = true;
      return true;
    case GOODBYE_MESSAGE_TYPE:
      if (mLink) mLink->Close();
      // The peer is leaving in an orderly way. A Send still waiting is woken, sees that the
      // channel is not connected and fails, and the posted task later completes the close on the
      // worker.
      mChannelState = ChannelClosing;
      if (AwaitingSyncReply()) NotifyWorkerThread();
      PostErrorNotification();
      return true;
    case CANCEL_MESSAGE_TYPE: {
      IPC_LOG("Cancel from message");
      int64_t id = aMessage->transaction_id();
      // Only the innermost transaction, or the one that timed out, may be cancelled; anything
      // else would trip this side's stack invariants.
      bool innermost = mTransactionStack && mTransactionStack->IsActive() &&
                       mTransactionStack->TransactionID() == id;
      // Repeats the condition that CancelTransaction enforces by crashing: after a timeout the
      // stack must be empty or topped by the same transaction.
      bool timedOut = mTimedOutMessageSeqno && id == mTimedOutMessageSeqno &&
                      (!mTransactionStack || mTransactionStack->TransactionID() == id);
      if (!innermost && !timedOut) {
        PeerProtocolErrorLocked(*aMessage, "cancel of a transaction that is not the innermost");
        return true;
      }
      // Cancel stops at a NOT_NESTED scope without deactivating it and then asserts that it is
      // complete, so an ordinary send still waiting for its reply must be refused here.
      if (!timedOut && mTransactionStack->NestedLevel() == IPC::Message::NOT_NESTED &&
          !mTransactionStack->IsComplete()) {
        PeerProtocolErrorLocked(*aMessage, "cancel of a transaction that is not nested");
        return true;
      }
      CancelTransaction(id);
      NotifyWorkerThread();
      return true;
    }
    default:
      return false;
  }
}

// Called with the monitor held. The waiting Send is notified before the state changes, but cannot
// look at it until the monitor is free and then sees ChannelError.
void MessageChannel::OnChannelErrorFromLink() {
  IPC_LOG("OnChannelErrorFromLink");
  if (AwaitingSyncReply()) NotifyWorkerThread();
  if (mAbortOnError) {
    fprintf(stderr, "Exiting due to channel error.\n");
    QuickExit();
  }
  mChannelState = ChannelError;
  mMonitor->CondVar().notify_one();
  PostErrorNotification();
}

void MessageChannel::ForceConnectionErrorLocked() {
  switch (mChannelState) {
    case ChannelConnected:
      if (mLink) mLink->Close();
      OnChannelErrorFromLink();
      return;
    case ChannelClosing:
      // The goodbye has already closed the link and posted a notification. Changing the state is
      // enough to make that task report an error in place of a close.
      mChannelState = ChannelError;
      return;
    default:
      return;
  }
}

void MessageChannel::ForceConnectionError() {
  MonitorAutoLock lock(*mMonitor);
  ForceConnectionErrorLocked();
}

void MessageChannel::PostErrorNotification() {
  // At most one notification is outstanding; it acts on whatever state it finds when it runs.
  if (mChannelErrorTask) return;
  mChannelErrorTask = new ErrorNotifyTask(this);
  RefPtr<bqIRunnable> task = mChannelErrorTask.get();
  // On an I/O loop with a batch open, notifications for the same worker are gathered into one
  // runnable. In other cases the task is dispatched by itself.
  base::MessageLoop* loop = base::MessageLoop::current();
  if (loop && loop->type() == base::MessageLoop::kIOLoop &&
      ErrorNotifyBatch::Add(mWorkerThread, task)) {
    return;
  }
  // A worker that refuses is shutting down and closes the channel through its shutdown task.
  (void)mWorkerThread->Dispatch(std::move(task), bqIEventTarget::DISPATCH_FALLIBLE);
}

void MessageChannel::RunErrorNotification() {
  MonitorAutoLock lock(*mMonitor);
  mChannelErrorTask = nullptr;
  // A send or a handler of this channel is still on the stack further up. The notification is
  // posted again until that has returned, because it releases the link and the queue they may be
  // using.
  if (mOnCxxStack) {
    PostErrorNotification();
    return;
  }
  NotifyErrorOrClose();
}

// Finishes the channel on the worker with the monitor held. After a goodbye it becomes a regular
// close; otherwise the state stays as it is and the listener hears of an error.
void MessageChannel::NotifyErrorOrClose() {
  if (mChannelState == ChannelClosed || mChannelState == ChannelClosing) {
    mChannelState = ChannelClosed;
    NotifyClosed();
    return;
  }
  ReleaseResources();
  if (mNotifiedChannelDone) return;
  // Set before the monitor is released. NotifyClosed tests the same flag, so the listener gets
  // either one close or one error, even if Close() is called again from inside the callback.
  mNotifiedChannelDone = true;
  MonitorAutoUnlock unlock(*mMonitor);
  mListener->OnChannelError();
}

void MessageChannel::NotifyClosed() {
  if (mChannelState != ChannelClosed) HLV_CRASH("channel should have been closed!");
  ReleaseResources();
  if (mNotifiedChannelDone) return;
  mNotifiedChannelDone = true;
  MonitorAutoUnlock unlock(*mMonitor);
  mListener->OnChannelClose();
}

// Cuts the channel loose from whatever could still call into it. Each item is tested or reset, so
// a second run, such as Close() after an error, finds nothing left to do.
void MessageChannel::ReleaseResources() {
  AssertWorkerThread();
  if (mShutdownTask) {
    HLV_RELEASE_ASSERT(mShutdownTask->mTarget->IsOnCurrentThread());
    // The back pointer is cleared so that a shutdown already on its way finds no channel.
    mShutdownTask->mChannel = nullptr;
    (void)mWorkerThread->UnregisterShutdownTask(mShutdownTask);  // gone already is fine
    mShutdownTask = nullptr;
  }
  if (BQ_IsMainThread() && sBlockingChannel == this) sBlockingChannel = nullptr;
  if (mIsCrossProcess) {
    // Cleared together with the decrement, so one channel does not lower the count twice.
    mIsCrossProcess = false;
    OpenChannelCounts::Decrement(mName);
  }
  mLink = nullptr;
  if (mChannelErrorTask) {
    mChannelErrorTask->mChannel = nullptr;
    mChannelErrorTask = nullptr;
  }
  if (mFlushLazySendTask) {
    (void)mFlushLazySendTask->Cancel();  // always succeeds
    mFlushLazySendTask = nullptr;
  }
  std::list<RefPtr<PendingMessageTask>> pending;
  pending.swap(mPending);
  // Tasks still waiting with the worker see this and return without touching the channel.
  for (auto& task : pending) task->mInList = false;
  mMaybeDeferredPendingCount = 0;
  // The tasks' last references may go here; none of them takes the monitor on destruction.
  pending.clear();
}

// To be used by the parent end: a receiver that is not the child side treats this message as a
// protocol error.
void MessageChannel::SendImpendingShutdown() {
  AssertWorkerThread();
  MonitorAutoLock lock(*mMonitor);
  if (Connected()) PassToLink(NewControlMessage(IMPENDING_SHUTDOWN_MESSAGE_TYPE));
}

bool MessageChannel::SendBuildIdsMatch(const char* aParentBuildId) {
  AssertWorkerThread();
  const char* ours = GetMessageChannelHooks().platformBuildID();
  // Missing or differing ids send nothing and return false. The ids must match character for
  // character.
  if (!aParentBuildId || !ours || strcmp(aParentBuildId, ours) != 0) return false;
  MonitorAutoLock lock(*mMonitor);
  if (!Connected()) {
    ReportNotConnected();
    return false;
  }
  PassToLink(NewControlMessage(BUILD_IDS_MATCH_MESSAGE_TYPE));
  return true;
}

void MessageChannel::QuickExit() {
  if (const char* hang = getenv("HLV_TEST_CHILD_EXIT_HANG")) {
    // The variable gives seconds: "3" sleeps 3000 ms, and text that is not a number gives no
    // delay.
    Sleep(DWORD(strtoul(hang, nullptr, 10) * 1000));
  }
  HANDLE self = GetCurrentProcess();
  if (!TerminateProcess(self, 0)) HLV_CRASH("TerminateProcess failed.");
  // Termination may take a moment to take effect, and the wait keeps this thread from running on
  // until it does. Coming back from it is treated as a failure.
  WaitForSingleObject(self, INFINITE);
  HLV_CRASH("TerminateProcess failed.");
}

// ---- shutdown and error tasks ------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(ChannelShutdownTask, ShutdownTask)

bqresult OpenPeerTask::Run() {
  // The parameters are moved out on the first run, so a second run does nothing. The event is set
  // after Open() has returned, so OpenPair goes on only once the peer is connected.
  if (!mParams) return BQ_OK;
  std::shared_ptr<OpenPeerParams> params = std::move(mParams);
  (void)params->mChannel->Open(std::move(params->mPort), params->mSide, params->mChannelId,
                               params->mTarget);  // always true
  (void)SetEvent(params->mEvent);  // the opener waits on it; it cannot fail while it waits
  return BQ_OK;
}

void ChannelShutdownTask::TargetShutdown() {
  HLV_RELEASE_ASSERT(mTarget->IsOnCurrentThread());
  IPC_LOG("Closing channel due to event target shutdown");
  MessageChannel* channel = mChannel;
  // Cleared before closing, so a second call does nothing. Close() takes the monitor itself and
  // detaches this task again through ReleaseResources.
  mChannel = nullptr;
  if (channel) channel->Close();
}

bqresult ErrorNotifyTask::Run() {
  // Null once the channel has released its resources, in which case the error or close has already
  // been dealt with.
  if (mChannel) mChannel->RunErrorNotification();
  return BQ_OK;
}

bqresult ErrorNotifyTask::Cancel() {
  mChannel = nullptr;
  return BQ_OK;
}

bqresult MessageChannel::ErrorNotifyBatchTask::Run() {
  // The list is moved out first, so running the batch again would find it empty.
  std::vector<RefPtr<bqIRunnable>> tasks = std::move(mTasks);
  for (auto& task : tasks) (void)task->Run();  // each one always succeeds
  tasks.clear();
  return BQ_OK;
}

bqresult MessageChannel::ErrorNotifyBatchTask::Cancel() {
  mTasks.clear();
  return BQ_OK;
}

MessageChannel::ErrorNotifyBatch::ErrorNotifyBatch() {
  if (!sOpenBatch) sOpenBatch = this;
}

MessageChannel::ErrorNotifyBatch::~ErrorNotifyBatch() {
  // Closed to further additions before its tasks go out, since one appended after that point would
  // not be dispatched.
  if (sOpenBatch == this) sOpenBatch = nullptr;
  for (auto& batch : mTasks) {
    RefPtr<bqIEventTarget> target = batch->TakeTarget();
    // A worker that refuses is shutting down and closes its channels itself.
    (void)target->Dispatch(RefPtr<bqIRunnable>(batch.get()), bqIEventTarget::DISPATCH_FALLIBLE);
  }
  mTasks.clear();
}

// Returns false when no batch is open, and the caller then dispatches the task itself. Tasks are
// grouped by target: two failing channels on one worker cost one dispatch, and on two workers they
// cost two.
bool MessageChannel::ErrorNotifyBatch::Add(bqIEventTarget* aTarget, RefPtr<bqIRunnable> aTask) {
  if (!sOpenBatch) return false;
  for (auto& batch : sOpenBatch->mTasks) {
    if (batch->Target() == aTarget) {
      batch->Append(std::move(aTask));
      return true;
    }
  }
  RefPtr<ErrorNotifyBatchTask> batch = new ErrorNotifyBatchTask(aTarget);
  batch->Append(std::move(aTask));
  sOpenBatch->mTasks.push_back(batch);
  return true;
}

}  // namespace halvane::ipc
