/*
 * Carries a byte stream between two ends, possibly in different processes, through a ring in
 * shared memory. The bytes stay in the ring; the port carries only counts, as CONSUMED messages,
 * and a CLOSED with the final status. Reads and writes go through ProcessSegments, which works on
 * the ring without the mutex, while SetWaiter parks or delivers callbacks. The state of an open
 * end sits in a DataPipeLink shared with the node controller, whose notifications drain the port.
 * Sends and callbacks must not run under the mutex, so they are queued on a DataPipeGuard and run
 * once it unlocks.
 */
#include "ipc/glue/DataPipe.h"

#include <string.h>

#include <utility>
#include <vector>

#include "ipc/duvurova/src/common/Message.h"
#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/ParamTraits.h"
#include "ipc/glue/ProtocolMessageUtils.h"
#include "kelcom/containers/ResultCodes.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::ipc {

namespace {

LazyLogModuleHandle sDataPipeLog("DataPipe");
#define DATA_PIPE_LOG(...) HLV_LOG(sDataPipeLog, LogLevel::Debug, __VA_ARGS__)
#define DATA_PIPE_LOG_VERBOSE(...) HLV_LOG(sDataPipeLog, LogLevel::Verbose, __VA_ARGS__)

bool IsErrorResultInternal(bqresult aCode) {
  return IPC::ParamTraits<bqresult>::IsInternal(uint32_t(aCode));
}

// A deferred action: a move-only callable run once after the mutex is released.
class Action {
 public:
  Action() = default;
  // The callable is kept in a heap object that is never copied, so it may capture move-only values
  // such as a port.
  template <class F>
  explicit Action(F&& aFunction) : mImpl(new Impl<std::decay_t<F>>(std::forward<F>(aFunction))) {}
  void Run() {
    if (mImpl) mImpl->Run();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& aFunction) : mFunction(std::move(aFunction)) {}
    explicit Impl(const F& aFunction) : mFunction(aFunction) {}
    void Run() override { mFunction(); }
    F mFunction;
  };
  std::unique_ptr<Base> mImpl;
};

}  // namespace

namespace data_pipe_detail {

// Holds the mutex and the actions decided under it. Releasing it unlocks first, then runs the
// actions in the order they were added, then destroys them (closing any ports they hold).
class DataPipeGuard {
 public:
  explicit DataPipeGuard(halvane::detail::MutexImpl& aMutex) : mMutex(aMutex) { mMutex.lock(); }
  DataPipeGuard(const DataPipeGuard&) = delete;
  DataPipeGuard& operator=(const DataPipeGuard&) = delete;
  // The order matters: an action may run a callback that comes straight back into the same pipe
  // and locks this mutex, so it has to be free by then. Nothing here touches the mutex after the
  // unlock, so an action may also drop the last reference to the end.
  ~DataPipeGuard() {
    if (mLocked) mMutex.unlock();
    for (size_t i = 0; i < mCount; ++i) At(i).Run();
    for (size_t i = 0; i < mCount && i < kInline; ++i) mInline[i] = Action();
    mOverflow.clear();
  }
  template <class F>
  void AddAction(F&& aFunction) {
    if (mCount < kInline) {
      mInline[mCount] = Action(std::forward<F>(aFunction));
    } else {
      mOverflow.emplace_back(std::forward<F>(aFunction));
    }
    ++mCount;
  }
  // Around a segment function: the actions stay pending.
  void Unlock() {
    mLocked = false;
    mMutex.unlock();
  }
  void Lock() {
    mMutex.lock();
    mLocked = true;
  }

 private:
  static constexpr size_t kInline = 4;
  // Actions beyond the fourth go to the vector: with six of them, indices 4 and 5 are mOverflow[0]
  // and mOverflow[1].
  Action& At(size_t aIndex) {
    return aIndex < kInline ? mInline[aIndex] : mOverflow[aIndex - kInline];
  }

  halvane::detail::MutexImpl& mMutex;
  bool mLocked = true;
  size_t mCount = 0;
  Action mInline[kInline];
  std::vector<Action> mOverflow;
};

// The live state of one end, shared with the node controller as the port's observer.
class DataPipeLink final : public PortObserver {
 public:
  DataPipeLink(std::shared_ptr<halvane::detail::MutexImpl> aMutex, bool aReceiver, OwnedPort aPort,
               MutableSharedMemoryHandle aRegion, std::shared_ptr<SharedMemoryMapping> aMapping,
               uint32_t aCapacity, bqresult aPeerResult, uint32_t aOffset, uint32_t aUsable)
      : mMutex(std::move(aMutex)),
        mPipePort(std::move(aPort)),
        mRegionHandle(std::move(aRegion)),
        mRegionMapping(std::move(aMapping)),
        mCapacity(aCapacity),
        mIsReceiver(aReceiver),
        mPeerResult(aPeerResult),
        mOffset(aOffset),
        mUsable(aUsable) {}

  void OnPortStatusChanged() override { DrainPort(); }
  void DrainPort();

  void SetPeerError(DataPipeGuard& aGuard, bqresult aStatus, bool aSendClosed);
  void QueueConsumed(DataPipeGuard& aGuard, uint32_t aCount);
  // Moves the pending callback into an action that delivers it (a lone target is dropped).
  void NotifyLocked(DataPipeGuard& aGuard);
  bqAutoCString Describe() const;

  // All fields are guarded by *mMutex.
  std::shared_ptr<halvane::detail::MutexImpl> mMutex;
  // Moved out by SetPeerError or by serialisation, so it is no longer valid once the peer has
  // failed or this end was sent away.
  OwnedPort mPipePort;
  MutableSharedMemoryHandle mRegionHandle;
  std::shared_ptr<SharedMemoryMapping> mRegionMapping;
  uint32_t mCapacity;
  bool mIsReceiver;
  // True while a segment function works on the ring without the mutex. It keeps a second call off
  // the same bytes and the end from being serialised meanwhile.
  bool mProcessingSegment = false;
  // A success code means a live peer; a failure code ends the reading of the port and the sending
  // of counts.
  bqresult mPeerResult;
  // Where this end's next byte is written or read; kept below mCapacity by wrapping to 0.
  uint32_t mOffset;
  // Bytes this end may still use: free room for a sender, unread data for a receiver. The counts
  // of both ends, plus those in CONSUMED messages not handled yet, add up to the capacity.
  uint32_t mUsable;
  bool mWaiterClosureOnly = false;
  RefPtr<bqIRunnable> mWaiter;
  RefPtr<bqIEventTarget> mWaiterTarget;
};

namespace {

void Deliver(RefPtr<bqIRunnable> aRunnable, RefPtr<bqIEventTarget> aTarget) {
  if (!aRunnable) return;
  if (aTarget) {
    // A target that refuses the event is shutting down; the callback goes with it.
    (void)aTarget->Dispatch(RefPtr<bqIRunnable>(aRunnable), 0);
    return;
  }
  if (BQ_FAILED(DispatchBackgroundTask(RefPtr<bqIRunnable>(aRunnable), 0))) {
    // Without background pools the callback runs here, after the mutex was released.
    (void)aRunnable->Run();
  }
}

std::unique_ptr<IPC::Message> ControlMessage(uint32_t aType, uint32_t aWord) {
  auto message = std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_NONE, aType);
  IPC::MessageWriter writer(*message);
  (void)writer.WriteUInt32(aWord);  // a fresh message has room
  return message;
}

}  // namespace

// Reads the fields without locking, so the caller must hold the mutex. In the text c is the
// capacity, e the peer's status, o the offset and a the usable bytes; cb tells a closure-only wait
// (clo) from an ordinary one (yes).
bqAutoCString DataPipeLink::Describe() const {
  bqAutoCString text;
  AppendPrintfText(text, "[%s(%p) c=%u e=%s o=%u a=%u, cb=%s]", mIsReceiver ? "Receiver" : "Sender",
                   static_cast<const void*>(this), mCapacity, ResultCodeToString(mPeerResult).get(),
                   mOffset, mUsable, !mWaiter ? "no" : (mWaiterClosureOnly ? "clo" : "yes"));
  return text;
}

// Moving the callback out makes each wait fire at most once and frees the slot, so a callback that
// calls AsyncWait again parks a new one. With nothing parked no action is added.
void DataPipeLink::NotifyLocked(DataPipeGuard& aGuard) {
  RefPtr<bqIRunnable> waiter = std::move(mWaiter);
  RefPtr<bqIEventTarget> target = std::move(mWaiterTarget);
  if (waiter) {
    aGuard.AddAction([waiter = std::move(waiter), target = std::move(target)]() mutable {
      Deliver(std::move(waiter), std::move(target));
    });
  }
}

// Records that the peer is gone and lets go of the port. A success status is stored as closed,
// because a successful mPeerResult would mean a live peer. aSendClosed is true when this end is
// the one closing; when the news came in through the port there is nobody left to tell.
void DataPipeLink::SetPeerError(DataPipeGuard& aGuard, bqresult aStatus, bool aSendClosed) {
  DATA_PIPE_LOG("SetPeerError(%s%s) %s", ResultCodeToString(aStatus).get(),
                aSendClosed ? ", send" : "", Describe().get());
  mPeerResult = BQ_FAILED(aStatus) ? aStatus : BQ_BASE_STREAM_CLOSED;
  const bqresult status = mPeerResult;
  // The port moves into the action, so it closes only when the action is destroyed, after CLOSED
  // was sent on it.
  aGuard.AddAction([port = std::move(mPipePort), aSendClosed, status]() mutable {
    if (!aSendClosed || !port.IsValid()) return;
    auto message =
        std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_NONE, kDataPipeClosedMessageType);
    IPC::MessageWriter writer(*message);
    // No actor: an error-result-internal status stops the process here.
    IPC::WriteParam(&writer, status);
    // A peer that is gone already needs no CLOSED.
    (void)port.Controller()->SendUserMessage(port.Port(), std::move(message));
  });
  NotifyLocked(aGuard);
}

// Tells the other end that aCount bytes changed hands: what a sender wrote becomes readable there,
// what a receiver read becomes room to write. The action holds its own controller and port
// references, so it still works if the link is gone when it runs.
void DataPipeLink::QueueConsumed(DataPipeGuard& aGuard, uint32_t aCount) {
  DATA_PIPE_LOG_VERBOSE("SendOnUnlock CONSUMED(%u) %s", aCount, Describe().get());
  if (BQ_FAILED(mPeerResult) || !mPipePort.IsValid()) return;
  aGuard.AddAction([controller = RefPtr<NodeController>(mPipePort.Controller()),
                    port = mPipePort.Port(), aCount]() {
    // A closed peer learns nothing more; its CLOSED reaches this end anyway.
    (void)controller->SendUserMessage(port, ControlMessage(kDataPipeConsumedMessageType, aCount));
  });
}

void DataPipeLink::DrainPort() {
  DataPipeGuard guard(*mMutex);
  while (BQ_SUCCEEDED(mPeerResult) && mPipePort.IsValid()) {
    std::unique_ptr<IPC::Message> message;
    // False means that the port will give no more although no CLOSED was received, which counts as
    // a plain close. A null message only means that the queue is empty for now.
    if (!mPipePort.Controller()->GetMessage(mPipePort.Port(), &message)) {
      SetPeerError(guard, BQ_BASE_STREAM_CLOSED, false);
      break;
    }
    if (!message) break;
    IPC::MessageReader reader(*message);
    if (message->type() == kDataPipeConsumedMessageType) {
      uint32_t count = 0;
      uint32_t usable = 0;
      // The count comes from the other end and is checked before use. With capacity 100 and 80
      // usable, CONSUMED(20) passes; CONSUMED(21), or a sum past 32 bits, drops out of this branch
      // and ends the pipe with BQ_ERROR_UNEXPECTED below.
      if (reader.ReadUInt32(&count) && !__builtin_add_overflow(mUsable, count, &usable) &&
          usable <= mCapacity) {
        DATA_PIPE_LOG_VERBOSE("Got CONSUMED(%u) %s", count, Describe().get());
        mUsable = usable;
        // New data or room wakes an ordinary wait. A closure-only one stays parked until this end
        // closes or the peer fails.
        if (!mWaiterClosureOnly) NotifyLocked(guard);
        continue;
      }
    } else if (message->type() == kDataPipeClosedMessageType) {
      bqresult status = BQ_OK;
      if (!IPC::ReadParam(&reader, &status)) status = BQ_ERROR_UNEXPECTED;
      DATA_PIPE_LOG("Got CLOSED(%s) %s", ResultCodeToString(status).get(), Describe().get());
      SetPeerError(guard, status, false);
      break;
    }
    SetPeerError(guard, BQ_ERROR_UNEXPECTED, false);
    break;
  }
}

// ---- DataPipeEnd ---------------------------------------------------------------------------

namespace {

// For callers that already hold the mutex, which DataPipeEnd::Describe would try to lock again. A
// closed end has no link and shows only its status.
bqAutoCString DescribeEnd(bqresult aEndResult, const DataPipeLink* aLink) {
  if (aLink) return aLink->Describe();
  bqAutoCString text;
  AppendPrintfText(text, "[status=%s]", ResultCodeToString(aEndResult).get());
  return text;
}

}  // namespace

// Makes an end that is closed from the start, with a status and no link. A success status is
// replaced by closed, because the other methods take a successful mEndResult to mean that mLink is
// set.
DataPipeEnd::DataPipeEnd(bqresult aStatus)
    : mSharedLock(std::make_shared<halvane::detail::MutexImpl>()),
      mEndResult(BQ_FAILED(aStatus) ? aStatus : BQ_BASE_STREAM_CLOSED) {}

DataPipeEnd::DataPipeEnd(bool aReceiverSide, OwnedPort aPort, MutableSharedMemoryHandle aRegion,
                         std::shared_ptr<SharedMemoryMapping> aMapping, uint32_t aCapacity,
                         bqresult aPeerStatus, uint32_t aOffset, uint32_t aUsable)
    : mSharedLock(std::make_shared<halvane::detail::MutexImpl>()) {
  mLink = std::make_shared<DataPipeLink>(mSharedLock, aReceiverSide, std::move(aPort),
                                         std::move(aRegion), std::move(aMapping), aCapacity,
                                         aPeerStatus, aOffset, aUsable);
  std::shared_ptr<DataPipeLink> link = mLink;
  {
    DataPipeGuard guard(*mSharedLock);
    // An end received after its peer failed needs no observer; a receiver can still read what its
    // ring holds. The guard's block ends before DrainPort is called because that locks the same
    // mutex.
    if (BQ_FAILED(aPeerStatus) || !link->mPipePort.IsValid()) return;
    link->mPipePort.Controller()->AttachPortObserver(link->mPipePort.Port(), link);
  }
  // Messages that arrived before the observer was attached.
  link->DrainPort();
}

DataPipeEnd::~DataPipeEnd() {
  DataPipeGuard guard(*mSharedLock);
  (void)CloseEndLocked(guard, BQ_BASE_STREAM_CLOSED);  // the status stays this end's own
}

// Closes this end once: the first status stays, and later calls change nothing and return BQ_OK. A
// parked callback is woken, closure-only or not, and the peer is told only if it has not failed
// already. The actions queued here own what they use, so the link may be freed before they run.
bqresult DataPipeEnd::CloseEndLocked(DataPipeGuard& aGuard, bqresult aStatus) {
  if (BQ_FAILED(mEndResult)) return BQ_OK;
  DATA_PIPE_LOG("Closing(%s) %s", ResultCodeToString(aStatus).get(),
                DescribeEnd(mEndResult, mLink.get()).get());
  mEndResult = BQ_FAILED(aStatus) ? aStatus : BQ_BASE_STREAM_CLOSED;
  std::shared_ptr<DataPipeLink> link = std::move(mLink);
  if (!link) return BQ_OK;
  link->NotifyLocked(aGuard);
  if (BQ_SUCCEEDED(link->mPeerResult)) link->SetPeerError(aGuard, mEndResult, true);
  return BQ_OK;
}

// The peer failure rule: a failed peer closes this end, except that a receiver first reads
// what is still in the ring.
bqresult DataPipeEnd::CheckStatus(DataPipeGuard& aGuard) {
  // Applied when the end is used, not when CLOSED arrives: DrainPort only records the failure. A
  // receiver with 5 unread bytes thus stays open, and takes on the peer's status at the first
  // check after the fifth byte was read.
  if (BQ_SUCCEEDED(mEndResult) && mLink && BQ_FAILED(mLink->mPeerResult) &&
      !(mLink->mIsReceiver && mLink->mUsable > 0)) {
    (void)CloseEndLocked(aGuard, mLink->mPeerResult);  // closing cannot fail
  }
  return mEndResult;
}

// A closed end answers with its status and 0. An open one may also give 0, then with BQ_OK:
// nothing yet.
bqresult DataPipeEnd::AvailableBytes(uint64_t* aAvailable) {
  DataPipeGuard guard(*mSharedLock);
  *aAvailable = 0;
  if (BQ_FAILED(CheckStatus(guard))) return mEndResult;
  *aAvailable = mLink->mUsable;
  return BQ_OK;
}

namespace {

// The segment a call works on, never wrapping past the end of the ring.
struct Segment {
  char* mStart;
  uint32_t mLength;
  uint32_t Length() const { return mLength; }
};

}  // namespace

// Serves reads and writes alike; the function passed in decides the direction. Each round takes
// the longest piece that lies in one run in the ring. With capacity 100, offset 90, usable 30 and
// aCount 25, the first round handles 10 bytes at 90 and wraps to 0, the second 15 bytes at 0,
// which leaves offset 15 and usable 5 and sends CONSUMED(10) and CONSUMED(15). With aCount 0 the
// result is BQ_OK even on a closed end.
bqresult DataPipeEnd::ProcessSegments(SegmentFunction aFunction, void* aContext, uint32_t aCount,
                                      uint32_t* aProcessed) {
  *aProcessed = 0;
  while (*aProcessed < aCount) {
    // One guard for each round, so a round's CONSUMED is sent before the next begins and the peer
    // can already work on those bytes.
    DataPipeGuard guard(*mSharedLock);
    DATA_PIPE_LOG_VERBOSE("ProcessSegments(%u of %u) %s", *aProcessed, aCount,
                          DescribeEnd(mEndResult, mLink.get()).get());
    // Bytes already moved win over an error: the call succeeds with its count and a later call
    // reports the status. A plain close gives BQ_OK with 0 bytes, which is how a reader sees the
    // end of the stream.
    auto finished = [&] {
      return *aProcessed == 0 && mEndResult != BQ_BASE_STREAM_CLOSED ? mEndResult : BQ_OK;
    };
    if (BQ_FAILED(mEndResult)) return finished();
    if (BQ_FAILED(CheckStatus(guard))) return finished();

    // Held locally because the segment function or another thread may close this end while the
    // mutex is free. mLink is then empty, but the link and its mapping must last until this round
    // is over.
    std::shared_ptr<DataPipeLink> link = mLink;
    // Progress counts as success; the would-block code is returned only when not a single byte was
    // moved.
    if (link->mUsable == 0) return *aProcessed == 0 ? BQ_BASE_STREAM_WOULD_BLOCK : BQ_OK;
    HLV_RELEASE_ASSERT(!link->mProcessingSegment,
                       "Only one thread may be processing a segment at a time");
    uint32_t length = aCount - *aProcessed;
    if (link->mUsable < length) length = link->mUsable;
    if (link->mCapacity - link->mOffset < length) length = link->mCapacity - link->mOffset;
    const Segment segment{reinterpret_cast<char*>(link->mRegionMapping->Bytes()) + link->mOffset,
                          length};
    // Set before the unlock, so that another call or a transfer of this end stops at an assertion
    // instead of using the same bytes. The mutex is let go because the function may be the
    // caller's own code and may use this pipe.
    link->mProcessingSegment = true;
    guard.Unlock();

    uint32_t done = 0;
    bool ended = false;
    while (done < segment.Length()) {
      uint32_t processed = 0;
      // The function may take less than it is offered and is then called again: of 10 bytes it may
      // take 4, then 6. Its offset argument counts from the start of the whole call, not of the
      // segment. A failure or 0 ends the call, but the code is not passed on: the caller gets
      // BQ_OK and the count so far.
      const bqresult rv = aFunction(aContext, segment.mStart + done, *aProcessed + done,
                                    segment.Length() - done, &processed);
      if (BQ_FAILED(rv) || processed == 0) {
        ended = true;
        break;
      }
      processed += done;
      HLV_RELEASE_ASSERT(processed <= segment.Length());
      done = processed;
    }

    guard.Lock();
    HLV_RELEASE_ASSERT(link->mProcessingSegment);
    link->mProcessingSegment = false;
    if (done > 0) {
      link->mOffset += done;
      HLV_RELEASE_ASSERT(link->mOffset <= link->mCapacity);
      if (link->mOffset == link->mCapacity) link->mOffset = 0;
      // Subtracted from the present value, because DrainPort may have raised mUsable while the
      // mutex was free. Since it only adds, the result cannot fall below 0.
      link->mUsable -= done;
      link->QueueConsumed(guard, done);
    }
    *aProcessed += done;
    DATA_PIPE_LOG_VERBOSE("Processed Segment(%u of %zu) %s", done, size_t(segment.Length()),
                          link->Describe().get());
    if (ended) return BQ_OK;
  }
  return BQ_OK;
}

// Delivers at once when there is nothing to wait for, otherwise parks the callback in the link,
// which has room for one. On an open end a null runnable withdraws the parked wait.
void DataPipeEnd::SetWaiter(RefPtr<bqIRunnable> aRunnable, RefPtr<bqIEventTarget> aTarget,
                            bool aClosureOnly) {
  DataPipeGuard guard(*mSharedLock);
  DATA_PIPE_LOG("AsyncWait %s %p %s", aClosureOnly ? "(closure)" : "(ready)",
                static_cast<void*>(aRunnable.get()), DescribeEnd(mEndResult, mLink.get()).get());
  auto deliverNow = [&] {
    if (!aRunnable) return;
    guard.AddAction([runnable = std::move(aRunnable), target = std::move(aTarget)]() mutable {
      Deliver(std::move(runnable), std::move(target));
    });
  };
  // A receiver whose writer is gone stays open while the ring holds data; its closure has
  // happened already, so a closure-only wait would otherwise never be woken.
  if (BQ_FAILED(mEndResult) || BQ_FAILED(CheckStatus(guard)) ||
      (aClosureOnly && BQ_FAILED(mLink->mPeerResult))) {
    deliverNow();
    return;
  }
  // The callback it replaces is dropped without running.
  mLink->mWaiter = std::move(aRunnable);
  mLink->mWaiterTarget = std::move(aTarget);
  mLink->mWaiterClosureOnly = aClosureOnly;
  // The bytes or the room are there already, and perhaps no further CONSUMED will come to wake the
  // callback, so it fires now.
  if (!aClosureOnly && mLink->mUsable > 0) mLink->NotifyLocked(guard);
}

bqAutoCString DataPipeEnd::Describe() {
  DataPipeGuard guard(*mSharedLock);
  return DescribeEnd(mEndResult, mLink.get());
}

DataPipeEnd::Snapshot DataPipeEnd::SnapshotForTesting() {
  DataPipeGuard guard(*mSharedLock);
  if (!mLink) return {mEndResult, BQ_OK, -1, -1, -1};
  return {mEndResult, mLink->mPeerResult, mLink->mCapacity, mLink->mOffset, mLink->mUsable};
}

// ---- serialisation --------------------------------------------------------------------------

void DataPipeEnd::Write(IPC::MessageWriter* aWriter, DataPipeEnd* aParam) {
  // Serialises by moving: the port and the region handle leave with the message and this end is
  // closed afterwards. The status goes first and a closed end writes nothing else; Read depends on
  // this order.
  DataPipeGuard guard(*aParam->mSharedLock);
  DATA_PIPE_LOG("IPC Write: %s", DescribeEnd(aParam->mEndResult, aParam->mLink.get()).get());
  IPC::WriteParam(aWriter, aParam->mEndResult);
  if (BQ_FAILED(aParam->mEndResult) || IsErrorResultInternal(aParam->mEndResult)) return;
  // A segment still in progress would go on to change mOffset and mUsable after their values were
  // written.
  HLV_RELEASE_ASSERT(!aParam->mLink->mProcessingSegment,
                     "cannot transfer while processing a segment");
  DataPipeLink& link = *aParam->mLink;
  IPC::WriteOwnedPort(aWriter, std::move(link.mPipePort));
  WriteSharedMemoryHandle(aWriter, std::move(link.mRegionHandle));
  (void)aWriter->WriteUInt32(link.mCapacity);  // a growing message has room
  IPC::WriteParam(aWriter, link.mPeerResult);
  (void)aWriter->WriteUInt32(link.mOffset);
  (void)aWriter->WriteUInt32(link.mUsable);
  // The port went with the message, so no CLOSED is sent: the other end keeps talking to the
  // moved end.
  link.mPeerResult = BQ_ERROR_NOT_INITIALIZED;
  (void)aParam->CloseEndLocked(guard, BQ_ERROR_NOT_INITIALIZED);  // closing cannot fail
}

// Fills aState in the order Write used, and returns false after reporting the error to the reader.
// True with a failed mStatus means a closed end, whose other fields were not read.
bool DataPipeEnd::Read(IPC::MessageReader* aReader, ReadState* aState) {
  uint32_t status = 0;
  if (!aReader->ReadUInt32(&status) || IsErrorResultInternal(bqresult(status))) {
    aReader->FatalError("failed to read DataPipe status");
    return false;
  }
  aState->mStatus = bqresult(status);
  if (BQ_FAILED(aState->mStatus)) {
    DATA_PIPE_LOG("IPC Read: [status=%s]", ResultCodeToString(aState->mStatus).get());
    return true;
  }
  if (!IPC::ReadOwnedPort(aReader, &aState->mPort)) {
    aReader->FatalError("failed to read DataPipe port");
    return false;
  }
  if (!ReadSharedMemoryHandle(aReader, &aState->mRegion)) {
    aReader->FatalError("failed to read DataPipe shmem");
    return false;
  }
  if (!aState->mRegion) {
    aReader->FatalError("failed to create DataPipe shmem handle");
    return false;
  }
  if (!aReader->ReadUInt32(&aState->mCapacity) || !IPC::ReadParam(aReader, &aState->mPeerStatus)) {
    aReader->FatalError("failed to read DataPipe fields");
    return false;
  }
  if (!aReader->ReadUInt32(&aState->mOffset) || !aReader->ReadUInt32(&aState->mUsable)) {
    aReader->FatalError("failed to read DataPipe fields");
    return false;
  }
  // An end whose peer is gone has no port left but may still carry data in its ring; one with a
  // live peer must bring the port.
  if (!aState->mPort.IsValid() && BQ_SUCCEEDED(aState->mPeerStatus)) {
    aReader->FatalError("failed to read DataPipe port");
    return false;
  }
  // These are the bounds ProcessSegments counts on. For capacity 100, offset 99 passes and 100
  // does not, since a full turn is stored as 0; usable 100 passes, as it is what the sender of an
  // empty ring has.
  if (aState->mCapacity == 0 || aState->mOffset >= aState->mCapacity ||
      aState->mUsable > aState->mCapacity) {
    aReader->FatalError("received DataPipe state values are inconsistent");
    return false;
  }
  // A section smaller than the ring would fault on access instead of failing here.
  const uint64_t ringSize = PageAlignedSize(aState->mCapacity);
  SharedMemoryMapping mapping;
  if (aState->mRegion.Size() == ringSize && IsSafeToMap(aState->mRegion.Platform(), ringSize)) {
    mapping = aState->mRegion.Map();
  }
  if (!mapping || mapping.Size() != ringSize) {
    aReader->FatalError("failed to map DataPipe shared memory region");
    return false;
  }
  aState->mMapping = std::make_shared<SharedMemoryMapping>(std::move(mapping));
  return true;
}

}  // namespace data_pipe_detail

// ---- the two ends ----------------------------------------------------------------------------

namespace {

// Delivers one readiness to the callback, or drops it when cancelled or discarded.
template <class Stream, class Callback>
class DataPipeReadyRunnable final : public CancelableRunnableBase {
 public:
  DataPipeReadyRunnable(Stream* aStream, Callback* aCallback)
      : mStream(aStream), mCallback(aCallback) {}
  bqresult Run() override {
    // Both references are moved out first, so they are dropped when Run returns, and a second Run
    // finds no callback.
    RefPtr<Callback> callback = std::move(mCallback);
    RefPtr<Stream> stream = std::move(mStream);
    if (!callback) return BQ_OK;
    if constexpr (std::is_same_v<Callback, bqIOutputStreamCallback>) {
      DATA_PIPE_LOG("Calling OnOutputStreamReady(%p, %p)", static_cast<void*>(callback.get()),
                    static_cast<void*>(stream.get()));
      // A callback's failure is its own.
      (void)callback->OnOutputStreamReady(stream);
    } else {
      DATA_PIPE_LOG("Calling OnInputStreamReady(%p, %p)", static_cast<void*>(callback.get()),
                    static_cast<void*>(stream.get()));
      // A callback's failure is its own.
      (void)callback->OnInputStreamReady(stream);
    }
    return BQ_OK;
  }
  bqresult Cancel() override {
    mCallback = nullptr;
    mStream = nullptr;
    return BQ_OK;
  }

 private:
  // Keeps the stream alive during a wait: the link holds this runnable, which holds the stream,
  // which holds the link. The circle is broken when the callback fires or is replaced or the end
  // is closed.
  RefPtr<Stream> mStream;
  RefPtr<Callback> mCallback;
};

struct CopyFromBuffer {
  const char* mBuffer;
  static bqresult Segment(void* aContext, char* aSegment, uint32_t aOffset, uint32_t aLength,
                          uint32_t* aProcessed) {
    // aOffset runs on across segments, so the caller's buffer stays in step when the ring wraps.
    memcpy(aSegment, static_cast<CopyFromBuffer*>(aContext)->mBuffer + aOffset, aLength);
    *aProcessed = aLength;
    return BQ_OK;
  }
};

struct CopyToBuffer {
  char* mBuffer;
  static bqresult Segment(void* aContext, char* aSegment, uint32_t aOffset, uint32_t aLength,
                          uint32_t* aProcessed) {
    memcpy(static_cast<CopyToBuffer*>(aContext)->mBuffer + aOffset, aSegment, aLength);
    *aProcessed = aLength;
    return BQ_OK;
  }
};

struct ReadFromStream {
  bqIInputStream* mSource;
  static bqresult Segment(void* aContext, char* aSegment, uint32_t, uint32_t aLength,
                          uint32_t* aProcessed) {
    // A source that fails or has no more to give ends the copy; WriteFrom then returns BQ_OK with
    // the bytes written so far.
    return static_cast<ReadFromStream*>(aContext)->mSource->Read(aSegment, aLength, aProcessed);
  }
};

struct CallerReader {
  bqIOutputStream* mStream;
  bqReadSegmentFun mReader;
  void* mClosure;
  static bqresult Segment(void* aContext, char* aSegment, uint32_t aOffset, uint32_t aLength,
                          uint32_t* aProcessed) {
    auto* self = static_cast<CallerReader*>(aContext);
    return self->mReader(self->mStream, self->mClosure, aSegment, aOffset, aLength, aProcessed);
  }
};

struct CallerWriter {
  bqIInputStream* mStream;
  bqWriteSegmentFun mWriter;
  void* mClosure;
  static bqresult Segment(void* aContext, char* aSegment, uint32_t aOffset, uint32_t aLength,
                          uint32_t* aProcessed) {
    auto* self = static_cast<CallerWriter*>(aContext);
    return self->mWriter(self->mStream, self->mClosure, aSegment, aOffset, aLength, aProcessed);
  }
};

}  // namespace

using data_pipe_detail::DataPipeGuard;

bqresult DataPipeSender::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(BQ_GET_IID(bqIAsyncOutputStream)) || aIID.Equals(BQ_GET_IID(bqIOutputStream)) ||
      aIID.Equals(BQ_GET_IID(bqISupports))) {
    AddRef();
    *aResult = static_cast<bqIAsyncOutputStream*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t DataPipeSender::AddRef() { return uint32_t(mRefCnt.fetch_add(1) + 1); }

uint32_t DataPipeSender::Release() {
  const uint64_t count = mRefCnt.fetch_sub(1) - 1;
  if (count == 0) delete this;
  return uint32_t(count);
}

bqresult DataPipeSender::Close() { return CloseWithStatus(BQ_BASE_STREAM_CLOSED); }

// A success status is stored as closed, and closing an end that is closed already returns BQ_OK
// and keeps its first status.
bqresult DataPipeSender::CloseWithStatus(bqresult aStatus) {
  DataPipeGuard guard(*mSharedLock);
  return CloseEndLocked(guard, aStatus);
}

// More than a query: if the peer is found to have failed, this call closes the end and wakes its
// parked callback.
bqresult DataPipeSender::StreamStatus() {
  DataPipeGuard guard(*mSharedLock);
  return CheckStatus(guard);
}

bqresult DataPipeSender::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  CopyFromBuffer context{aBuf};
  return ProcessSegments(CopyFromBuffer::Segment, &context, aCount, aWritten);
}

bqresult DataPipeSender::WriteFrom(bqIInputStream* aFromStream, uint32_t aCount,
                                   uint32_t* aWritten) {
  ReadFromStream context{aFromStream};
  return ProcessSegments(ReadFromStream::Segment, &context, aCount, aWritten);
}

bqresult DataPipeSender::WriteSegments(bqReadSegmentFun aReader, void* aClosure, uint32_t aCount,
                                       uint32_t* aWritten) {
  CallerReader context{this, aReader, aClosure};
  return ProcessSegments(CallerReader::Segment, &context, aCount, aWritten);
}

bqresult DataPipeSender::AsyncWait(bqIOutputStreamCallback* aCallback, uint32_t aFlags, uint32_t,
                                   bqIEventTarget* aEventTarget) {
  RefPtr<bqIRunnable> runnable;
  if (aCallback) {
    runnable =
        new DataPipeReadyRunnable<bqIAsyncOutputStream, bqIOutputStreamCallback>(this, aCallback);
  }
  // The unnamed count argument is ignored, so a single free byte is enough to wake the callback.
  SetWaiter(std::move(runnable), RefPtr<bqIEventTarget>(aEventTarget),
            aFlags & bqIAsyncOutputStream::WAIT_CLOSURE_ONLY);
  return BQ_OK;
}

bqresult DataPipeReceiver::QueryInterface(const bqIID& aIID, void** aResult) {
  void* found = nullptr;
  if (aIID.Equals(BQ_GET_IID(bqIAsyncInputStream)) || aIID.Equals(BQ_GET_IID(bqIInputStream)) ||
      aIID.Equals(BQ_GET_IID(bqISupports))) {
    // A void pointer carries no type, so each branch must store the pointer as the interface it
    // answers for. With more than one interface base these addresses can differ.
    found = static_cast<bqIAsyncInputStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(bqISerializableInputStream))) {
    found = static_cast<bqISerializableInputStream*>(this);
  } else if (aIID.Equals(BQ_GET_IID(DataPipeReceiver))) {
    found = this;
  }
  *aResult = found;
  if (!found) return BQ_NOINTERFACE;
  AddRef();
  return BQ_OK;
}

uint32_t DataPipeReceiver::AddRef() { return uint32_t(mRefCnt.fetch_add(1) + 1); }

uint32_t DataPipeReceiver::Release() {
  const uint64_t count = mRefCnt.fetch_sub(1) - 1;
  if (count == 0) delete this;
  return uint32_t(count);
}

bqresult DataPipeReceiver::Close() { return CloseWithStatus(BQ_BASE_STREAM_CLOSED); }

bqresult DataPipeReceiver::CloseWithStatus(bqresult aStatus) {
  DataPipeGuard guard(*mSharedLock);
  return CloseEndLocked(guard, aStatus);
}

bqresult DataPipeReceiver::StreamStatus() {
  DataPipeGuard guard(*mSharedLock);
  return CheckStatus(guard);
}

bqresult DataPipeReceiver::Available(uint64_t* aAvailable) { return AvailableBytes(aAvailable); }

bqresult DataPipeReceiver::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  CopyToBuffer context{aBuf};
  return ProcessSegments(CopyToBuffer::Segment, &context, aCount, aReadCount);
}

bqresult DataPipeReceiver::ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                                        uint32_t* aReadCount) {
  CallerWriter context{static_cast<bqIAsyncInputStream*>(this), aWriter, aClosure};
  return ProcessSegments(CallerWriter::Segment, &context, aCount, aReadCount);
}

bqresult DataPipeReceiver::AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t,
                                     bqIEventTarget* aEventTarget) {
  RefPtr<bqIRunnable> runnable;
  if (aCallback) {
    runnable =
        new DataPipeReadyRunnable<bqIAsyncInputStream, bqIInputStreamCallback>(this, aCallback);
  }
  SetWaiter(std::move(runnable), RefPtr<bqIEventTarget>(aEventTarget),
            aFlags & bqIAsyncInputStream::WAIT_CLOSURE_ONLY);
  return BQ_OK;
}

// One transferable, the pipe end itself; its contents stay in the ring and add nothing to the
// size.
void DataPipeReceiver::MeasureSerialization(uint32_t, uint32_t*, uint32_t*,
                                            uint32_t* aTransferables) {
  *aTransferables = 1;
}

void DataPipeReceiver::Serialize(halvane::InputStreamParams& aParams, uint32_t,
                                 uint32_t* aSizeUsed) {
  *aSizeUsed = 0;
  // The parameters hold a reference to this very stream, so no bytes are copied and the size used
  // is 0.
  aParams = halvane::DataPipeReceiverStreamParams{
      RefPtr<bqIInputStream>(static_cast<bqIAsyncInputStream*>(this))};
}

bool DataPipeReceiver::Deserialize(const halvane::InputStreamParams&) {
  HLV_CRASH("Handled directly in `DeserializeInputStream`");
}

// ---- creation and parameters ------------------------------------------------------------------

bqresult CreateDataPipe(uint32_t aCapacity, DataPipeSender** aSender,
                        DataPipeReceiver** aReceiver) {
  *aSender = nullptr;
  *aReceiver = nullptr;
  RefPtr<NodeController> controller = NodeController::GetSingleton();
  if (!controller) return BQ_ERROR_ILLEGAL_DURING_SHUTDOWN;
  auto [senderPort, receiverPort] = controller->CreateOwnedPortPair();
  const uint32_t capacity = aCapacity ? aCapacity : kDefaultDataPipeCapacity;
  MutableSharedMemoryHandle region = MutableSharedMemoryHandle::Create(PageAlignedSize(capacity));
  if (!region) return BQ_ERROR_OUT_OF_MEMORY;
  SharedMemoryMapping mapping = region.Map();
  if (!mapping) return BQ_ERROR_OUT_OF_MEMORY;
  // Each end needs a handle of its own, because Write gives it away with the end. The mapping can
  // be shared, as both ends start out in this process.
  MutableSharedMemoryHandle receiverRegion = region.Clone();
  if (!receiverRegion) return BQ_ERROR_OUT_OF_MEMORY;
  auto shared = std::make_shared<SharedMemoryMapping>(std::move(mapping));
  // The ring starts empty, so the sender may use all of it and the receiver nothing. With capacity
  // 100, writing 30 leaves the sender 70 and gives the receiver 30; reading 10 of those leaves it
  // 20 and brings the sender to 80.
  RefPtr<DataPipeSender> sender = new DataPipeSender(
      false, std::move(senderPort), std::move(region), shared, capacity, BQ_OK, 0, capacity);
  RefPtr<DataPipeReceiver> receiver = new DataPipeReceiver(
      true, std::move(receiverPort), std::move(receiverRegion), shared, capacity, BQ_OK, 0, 0);
  *aSender = sender.forget();
  *aReceiver = receiver.forget();
  return BQ_OK;
}

void WriteDataPipeSender(IPC::MessageWriter* aWriter, DataPipeSender* aSender) {
  data_pipe_detail::DataPipeEnd::Write(aWriter, aSender);
}

void WriteDataPipeReceiver(IPC::MessageWriter* aWriter, DataPipeReceiver* aReceiver) {
  data_pipe_detail::DataPipeEnd::Write(aWriter, aReceiver);
}

namespace {

// The side is not part of the message but comes from the caller, so an end must be read by the
// function that matches the one that wrote it. A mismatch would take free room for unread data.
template <class End>
bool ReadEnd(IPC::MessageReader* aReader, bool aReceiverSide, RefPtr<End>* aResult) {
  data_pipe_detail::DataPipeEnd::ReadState state;
  if (!data_pipe_detail::DataPipeEnd::Read(aReader, &state)) return false;
  if (BQ_FAILED(state.mStatus)) {
    *aResult = new End(state.mStatus);
    return true;
  }
  *aResult = new End(aReceiverSide, std::move(state.mPort), std::move(state.mRegion),
                     std::move(state.mMapping), state.mCapacity, state.mPeerStatus, state.mOffset,
                     state.mUsable);
  DATA_PIPE_LOG("IPC Read: %s", (*aResult)->Describe().get());
  return true;
}

}  // namespace

bool ReadDataPipeSender(IPC::MessageReader* aReader, RefPtr<DataPipeSender>* aResult) {
  return ReadEnd(aReader, false, aResult);
}

bool ReadDataPipeReceiver(IPC::MessageReader* aReader, RefPtr<DataPipeReceiver>* aResult) {
  return ReadEnd(aReader, true, aResult);
}

}  // namespace halvane::ipc
