/*
 * Reads an input stream asynchronously and reports it to a listener as one start, a run of data
 * calls and one stop. Init stores the stream, AsyncRead makes it asynchronous and waits on it, and
 * each readiness callback runs OnInputStreamReady, which steps mState from Start through Transfer
 * and Stop to Dead. mLock guards the state and is released around the start, data and stop calls,
 * so members may have changed when such a call returns. Cancel, Suspend and RetargetDeliveryTo
 * only leave marks or renew the wait; the ready loop acts on them.
 */
#include "vazazar/base/bqInputStreamPump.h"

#include <algorithm>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/InputStreamLengthWrapper.h"
#include "kelcom/streams/bqIInputStreamPriority.h"
#include "kelcom/streams/bqITellableStream.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/bqBufferedStreams.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sPumpLog("bqStreamPump");
#define PUMPLOG(...) HLV_LOG(sPumpLog, halvane::LogLevel::Debug, __VA_ARGS__)

constexpr uint32_t kBufferedWrapSize = 4096;
constexpr uint32_t kRunnablePriorityMediumHigh = 5;

// Releases a held recursive lock for the scope: listener calls run without it.
class RecursiveMutexAutoUnlock {
 public:
  // Gives back one level of the recursive lock, so other threads get in only if this thread holds
  // it exactly once.
  explicit RecursiveMutexAutoUnlock(RecursiveMutex& aMutex) : mMutex(aMutex) { mMutex.Unlock(); }
  ~RecursiveMutexAutoUnlock() { mMutex.Lock(); }
  RecursiveMutexAutoUnlock(const RecursiveMutexAutoUnlock&) = delete;
  RecursiveMutexAutoUnlock& operator=(const RecursiveMutexAutoUnlock&) = delete;

 private:
  RecursiveMutex& mMutex;
};

// Null when the main thread cannot be had; callers check for that.
bqCOMPtr<bqISerialEventTarget> MainThreadTarget() {
  RefPtr<bqIThread> main;
  if (BQ_FAILED(GetMainThreadInto(getter_AddRefs(main)))) {
    return nullptr;
  }
  return bqCOMPtr<bqISerialEventTarget>(main.get());
}

bool IsOn(bqIEventTarget* aTarget) { return aTarget && aTarget->IsOnCurrentThread(); }

struct PeekClosure {
  bqInputStreamPump::PeekSegmentFun mCallback;
  void* mClosure;
};

// Writing 0 bytes and failing makes ReadSegments stop after the first segment with the stream's
// position unchanged.
bqresult PeekSegment(bqIInputStream*, void* aClosure, const char* aFromSegment, uint32_t,
                     uint32_t aCount, uint32_t* aWriteCount) {
  auto* peek = static_cast<PeekClosure*>(aClosure);
  peek->mCallback(peek->mClosure, reinterpret_cast<const uint8_t*>(aFromSegment), aCount);
  *aWriteCount = 0;
  return BQ_BINDING_ABORTED;  // consume nothing
}

// The preference counts only from 1 to 1048575: 8192 is used as it is, while 0, a negative value
// or 1048576 gives 4096.
uint32_t DefaultSegmentSize() {
  int32_t size = Preferences::GetIntOr("network.buffer.cache.size", 4096);
  return size > 0 && size < 1048576 ? static_cast<uint32_t>(size) : 4096;
}

}  // namespace

// The class's own IID yields the concrete object; the table answers for the interfaces.
bqresult bqInputStreamPump::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(kIID)) {
    AddRef();
    *aResult = this;
    return BQ_OK;
  }
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<bqInputStreamPump, bqIInputStreamPump, bqIRequest,
                                  bqIInputStreamCallback, bqIThreadRetargetableRequest>(this));
}
BQ_IMPL_ADDREF(bqInputStreamPump)
BQ_IMPL_RELEASE(bqInputStreamPump)

bqInputStreamPump::bqInputStreamPump() : mOffMainThread(!BQ_IsMainThread()) {}

// Released by hand so that the streams go before the targets and the listener, whatever order the
// members are declared in.
bqInputStreamPump::~bqInputStreamPump() {
  mAsyncStream = nullptr;
  mStream = nullptr;
  mMainThreadTarget = nullptr;
  mDeliveryTarget = nullptr;
  mListener = nullptr;
  mLoadGroup = nullptr;
}

bqresult bqInputStreamPump::Create(bqInputStreamPump** aResult, bqIInputStream* aStream,
                                   uint32_t aSegmentSize, uint32_t aSegmentCount,
                                   bool aCloseWhenDone, bqISerialEventTarget* aMainThreadTarget) {
  *aResult = nullptr;
  RefPtr<bqInputStreamPump> pump = new bqInputStreamPump();
  BQ_TRY(pump->Init(aStream, aSegmentSize, aSegmentCount, aCloseWhenDone, aMainThreadTarget));
  *aResult = pump.forget();
  return BQ_OK;
}

// May be repeated while the pump is Idle, the later call replacing the earlier values. A null
// stream is not refused here but by AsyncRead.
bqresult bqInputStreamPump::Init(bqIInputStream* aStream, uint32_t aSegmentSize,
                                 uint32_t aSegmentCount, bool aCloseWhenDone,
                                 bqISerialEventTarget* aMainThreadTarget) {
  RecursiveMutexAutoLock lock(mLock);
  if (mState != Idle) {
    return BQ_ERROR_IN_PROGRESS;
  }
  mStream = aStream;
  mSegmentSize = aSegmentSize;
  mSegmentCount = aSegmentCount;
  mCloseWhenDone = aCloseWhenDone;
  mMainThreadTarget = aMainThreadTarget;
  // mOffMainThread is fixed at construction. A pump created off the main thread never moves its
  // stop there, so a main-thread target contradicts it.
  if (mOffMainThread && mMainThreadTarget) {
    return BQ_ERROR_FAILURE;
  }
  return BQ_OK;
}

// Nothing is reported to the listener from here: it is stored last, and a failure on the way
// leaves the pump Idle.
bqresult bqInputStreamPump::AsyncRead(bqIStreamListener* aListener) {
  RecursiveMutexAutoLock lock(mLock);
  if (mState != Idle) {
    return BQ_ERROR_IN_PROGRESS;
  }
  if (!aListener) {
    return BQ_ERROR_INVALID_ARG;
  }
  mAsyncStream = nullptr;
  // The source is taken out of mStream at once, so after a failure further down a second AsyncRead
  // returns BQ_ERROR_NOT_INITIALIZED until Init supplies a stream again.
  RefPtr<bqIInputStream> source(mStream.get());
  mStream = nullptr;
  if (!source) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bool nonBlocking = false;
  BQ_TRY(source->IsNonBlocking(&nonBlocking));
  bqresult rv = BQ_MakeAsyncNonBlockingInputStream(RefPtr<bqIInputStream>(source),
                                                   getter_AddRefs(mAsyncStream), mCloseWhenDone, 0,
                                                   mSegmentSize, mSegmentCount);
  if (rv == BQ_ERROR_NOT_AVAILABLE && !nonBlocking) {
    // Without a stream transport service a blocking stream is read on the delivery thread, a
    // segment per readiness callback.
    PUMPLOG("  no stream transport service: reading a blocking stream in place [this=%p]\n", this);
    rv = NonBlockingAsyncInputStream::Create(std::move(source), getter_AddRefs(mAsyncStream));
  }
  BQ_TRY(rv);
  mStreamOffset = 0;
  // The target given to Init applies only when reading starts on the main thread; otherwise
  // delivery stays with the calling thread.
  if (BQ_IsMainThread() && mMainThreadTarget) {
    mDeliveryTarget = mMainThreadTarget;
  } else {
    mDeliveryTarget = CallerSerialEventTarget();
  }
  if (!mDeliveryTarget) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (mHighPriority) {
    if (bqCOMPtr<bqIInputStreamPriority> p = QueryTo<bqIInputStreamPriority>(mAsyncStream)) {
      (void)p->SetPriority(kRunnablePriorityMediumHigh);  // a hint only
    }
  }
  // The wait is registered before the state and the listener are set. The lock is held until the
  // end, so a callback on another thread cannot see the pump still Idle.
  BQ_TRY(WaitForReady());
  if (mLoadGroup) {
    // Membership is the group's affair; the pump runs either way.
    (void)mLoadGroup->AddRequest(this, nullptr);
  }
  mState = Start;
  mListener = aListener;
  return BQ_OK;
}

// Keeps at most one wait outstanding. Inside the ready loop it does nothing, since the loop
// decides for itself whether to wait; that lets Cancel and Resume be called from a listener. The
// caller holds the lock and has made sure of mAsyncStream.
bqresult bqInputStreamPump::WaitForReady() {
  if (mWaitingForReady || mInReadyLoop) {
    return BQ_OK;
  }
  // This is how the stop gets back to the main thread after data was delivered elsewhere: the wait
  // itself is placed on the main-thread target.
  if (mState == Stop && !mOffMainThread) {
    bqCOMPtr<bqISerialEventTarget> main =
        mMainThreadTarget ? mMainThreadTarget : MainThreadTarget();
    if (main && main != mDeliveryTarget) {
      mDeliveryTarget = main;
    }
  }
  BQ_TRY(mAsyncStream->AsyncWait(this, 0, 0, mDeliveryTarget));
  // Cleared only after the wait succeeded, as from then on the new target is in use.
  mRetargeting = false;
  mWaitingForReady = true;
  return BQ_OK;
}

// Runs states until one has to wait for the stream, the pump is suspended, or it is Dead. Start to
// Transfer continues at once on the same thread, while Transfer to Transfer returns to the event
// target through a new wait, so other events get a turn between data calls.
bqresult bqInputStreamPump::OnInputStreamReady(bqIAsyncInputStream*) {
  PUMPLOG("bqInputStreamPump::OnInputStreamReady [this=%p]\n", this);
  // A listener call may release the last outside reference; this one keeps the pump alive until
  // the loop is done.
  RefPtr<bqInputStreamPump> kungFuDeathGrip = this;
  RecursiveMutexAutoLock lock(mLock);
  // A callback can arrive while a listener call has the lock released. The loop already running
  // carries on with the work.
  if (mInReadyLoop) {
    return BQ_OK;
  }
  for (;;) {
    mInReadyLoop = true;
    // Leaves without a new wait. Clearing mWaitingForReady lets the WaitForReady in Resume
    // register one.
    if (mSuspendCount > 0) {
      mInReadyLoop = false;
      mWaitingForReady = false;
      return BQ_OK;
    }
    uint32_t next = Dead;
    switch (mState) {
      case Idle:
      case Dead:
        mInReadyLoop = false;
        mWaitingForReady = false;
        return BQ_OK;
      case Start:
        next = OnStateStart();
        break;
      case Transfer:
        next = OnStateTransfer();
        break;
      case Stop:
        // After a failed wait the flag may still be set. Left so, it would send the loop into
        // WaitForReady once the stop has dropped the stream.
        mRetargeting = false;
        next = OnStateStop();
        break;
      default:
        return BQ_ERROR_UNEXPECTED;
    }
    const bool stillTransferring = mState == Transfer && next == Transfer;
    if (next == Stop && !BQ_IsMainThread() && !mOffMainThread) {
      mRetargeting = true;  // the stop hops to the main thread
    }
    mInReadyLoop = false;
    // The listener suspended the pump during its call. The next state is saved, so Resume
    // continues there and does not repeat the finished one.
    if (mSuspendCount > 0) {
      mState = next;
      mWaitingForReady = false;
      return BQ_OK;
    }
    // A retarget also forces a wait, even from Start to Transfer, because only a new wait moves
    // the loop to the other thread.
    if (stillTransferring || mRetargeting) {
      mState = next;
      mWaitingForReady = false;
      bqresult rv = WaitForReady();
      if (BQ_SUCCEEDED(rv)) {
        return BQ_OK;
      }
      // The first failure is kept; an earlier cancel status is not overwritten by the failed wait.
      if (BQ_SUCCEEDED(mStatus)) {
        mStatus = rv;
      }
      next = Stop;
    }
    mState = next;
    {
      // Lets a thread that waits for the lock in (a cancel, a retarget) get in.
      RecursiveMutexAutoUnlock unlock(mLock);
    }
    // Another callback may have entered the loop during that gap and be in a listener call now; it
    // goes on, and this one leaves.
    if (mInReadyLoop) {
      return BQ_OK;
    }
  }
}

// Calls OnStartRequest even when mStatus has already failed, so the listener's stop is always
// preceded by its start. Available serves only to discover a broken stream; a closed one is no
// error, just an empty body.
uint32_t bqInputStreamPump::OnStateStart() {
  PUMPLOG("  OnStateStart [this=%p]\n", this);
  if (BQ_SUCCEEDED(mStatus)) {
    uint64_t avail = 0;
    bqresult rv = mAsyncStream->Available(&avail);
    if (BQ_FAILED(rv) && rv != BQ_BASE_STREAM_CLOSED) {
      mStatus = rv;
    }
  }
  if (!mListener) {
    return Dead;
  }
  bqresult rv;
  {
    // The local reference keeps the listener alive if Reset clears mListener while the lock is
    // released.
    bqCOMPtr<bqIStreamListener> listener = mListener;
    RecursiveMutexAutoUnlock unlock(mLock);
    rv = listener->OnStartRequest(this);
  }
  // A listener refuses the load by failing its start; the stop then carries that code, unless a
  // cancel came first.
  if (BQ_FAILED(rv) && BQ_SUCCEEDED(mStatus)) {
    mStatus = rv;
  }
  return BQ_SUCCEEDED(mStatus) ? Transfer : Stop;
}

// Makes at most one OnDataAvailable call, then decides between another round and the stop. The end
// of the stream leaves mStatus successful, so the stop reports success.
uint32_t bqInputStreamPump::OnStateTransfer() {
  PUMPLOG("  OnStateTransfer [this=%p]\n", this);
  if (BQ_FAILED(mStatus)) {
    return Stop;
  }
  bqresult rv = EnsureBufferedStream();
  if (BQ_FAILED(rv)) {
    // The listener hears of the failed wrap in its stop; the stream stays for that.
    mStatus = rv;
    return Stop;
  }
  uint64_t avail = 0;
  rv = mAsyncStream->Available(&avail);
  PUMPLOG("  Available returned [stream=%p rv=%x avail=%llu]\n", mAsyncStream.get(),
          static_cast<unsigned>(rv), static_cast<unsigned long long>(avail));
  if (rv == BQ_BASE_STREAM_CLOSED) {
    return Stop;
  }
  if (BQ_SUCCEEDED(rv) && avail > 0) {
    // A tellable stream shows how much the listener really read. With 100 bytes announced and 60
    // read, mStreamOffset grows by 60 and the next call starts there; without Tell the full 100
    // are assumed.
    bqCOMPtr<bqITellableStream> tellable = QueryTo<bqITellableStream>(mAsyncStream);
    int64_t offsetBefore = 0;
    if (tellable && BQ_FAILED(tellable->Tell(&offsetBefore))) {
      offsetBefore = 0;
    }
    // More than UINT32_MAX bytes are announced in parts, the rest on a later pass.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(avail, UINT32_MAX));
    PUMPLOG("  calling OnDataAvailable [offset=%llu count=%llu(%u)]\n",
            static_cast<unsigned long long>(mStreamOffset), static_cast<unsigned long long>(avail),
            count);
    if (!mListener) {
      return Dead;
    }
    {
      bqCOMPtr<bqIStreamListener> listener = mListener;
      bqCOMPtr<bqIAsyncInputStream> stream = mAsyncStream;
      const uint64_t offset = mStreamOffset;
      RecursiveMutexAutoUnlock unlock(mLock);
      rv = listener->OnDataAvailable(this, stream, offset, count);
    }
    // A cancel made during the call shows in mStatus, and the offset is then left alone as no data
    // follows.
    if (BQ_SUCCEEDED(rv) && BQ_SUCCEEDED(mStatus)) {
      if (tellable) {
        int64_t offsetAfter = 0;
        if (BQ_FAILED(tellable->Tell(&offsetAfter))) {
          offsetAfter = offsetBefore + count;  // taken as fully read
        }
        if (offsetAfter > offsetBefore) {
          // Reading nothing is accepted from a listener that suspended the pump, since the loop
          // then rests until Resume.
          mStreamOffset += static_cast<uint64_t>(offsetAfter - offsetBefore);
        } else if (mSuspendCount == 0) {
          // A listener that reads nothing would make the pump spin.
          mStatus = BQ_ERROR_UNEXPECTED;
        }
      } else {
        mStreamOffset += count;
      }
    }
  }
  if (BQ_SUCCEEDED(mStatus)) {
    // rv is the result of the data call or, if none was made, of Available.
    if (BQ_FAILED(rv)) {
      mStatus = rv;
      return Stop;
    }
    // Ready without error but with no bytes is taken as the end of the stream.
    if (avail == 0) {
      return Stop;
    }
    // Asking again finds a stream that closed during the read without waiting for another
    // callback. Success with 0 bytes still means Transfer: more may come.
    rv = mAsyncStream ? mAsyncStream->Available(&avail) : BQ_BASE_STREAM_CLOSED;
    if (BQ_SUCCEEDED(rv)) {
      return Transfer;
    }
    if (rv != BQ_BASE_STREAM_CLOSED) {
      mStatus = rv;
    }
    return Stop;
  }
  return Stop;
}

// Always returns Dead. A pump created on the main thread but running elsewhere first tells a
// retargetable listener that the data is finished, then sends the rest of the stop to the main
// thread; otherwise the stream is closed and the listener called right here.
uint32_t bqInputStreamPump::OnStateStop() {
  if (!BQ_IsMainThread() && !mOffMainThread) {
    if (BQ_SUCCEEDED(mStatus) && mListener &&
        Preferences::GetBoolOr("network.send_OnDataFinished.bqInputStreamPump", true)) {
      if (bqCOMPtr<bqIThreadRetargetableStreamListener> retargetable =
              QueryTo<bqIThreadRetargetableStreamListener>(mListener)) {
        (void)retargetable->OnDataFinished(mStatus);  // a courtesy; the stop follows anyway
      }
    }
    // The runnable's reference keeps the pump alive until the stop has run.
    RefPtr<bqInputStreamPump> self = this;
    RefPtr<bqIRunnable> stop = NewRunnableFunction("bqInputStreamPump::StopOnMainThread",
                                                   [self] { self->StopOnMainThread(); });
    bqCOMPtr<bqISerialEventTarget> main =
        mMainThreadTarget ? mMainThreadTarget : MainThreadTarget();
    if (main) {
      (void)main->Dispatch(std::move(stop), 0);  // no main thread means no one left to tell
    }
    return Dead;
  }
  PUMPLOG("  OnStateStop [this=%p status=%x]\n", this, static_cast<unsigned>(mStatus));
  // Nothing is reported after a Reset or a completed stop, so the listener gets no second
  // OnStopRequest.
  if (!mAsyncStream || !mListener) {
    return Dead;
  }
  // After success the stream is closed only if mCloseWhenDone asks for it; otherwise it stays open
  // for its owner.
  if (BQ_FAILED(mStatus)) {
    (void)mAsyncStream->CloseWithStatus(mStatus);  // the stop reports the status either way
  } else if (mCloseWhenDone) {
    (void)mAsyncStream->Close();
  }
  // Dropped before the listener call, so a Cancel or Resume from inside OnStopRequest finds no
  // stream to close or wait on.
  mAsyncStream = nullptr;
  {
    bqCOMPtr<bqIStreamListener> listener = mListener;
    // Copied while the lock is held, because a Cancel may change mStatus once it is released.
    const bqresult status = mStatus;
    RecursiveMutexAutoUnlock unlock(mLock);
    (void)listener->OnStopRequest(this,
                                  status);  // the listener's last call; its answer goes nowhere
  }
  mDeliveryTarget = nullptr;
  mListener = nullptr;
  if (mLoadGroup) {
    (void)mLoadGroup->RemoveRequest(this, nullptr, mStatus);  // as in AsyncRead
  }
  return Dead;
}

// Runs outside the ready loop, so it takes the lock that OnStateStop releases around the listener
// call, and sets the final state itself.
void bqInputStreamPump::StopOnMainThread() {
  RecursiveMutexAutoLock lock(mLock);
  (void)OnStateStop();  // always Dead
  mState = Dead;
}

// May replace mAsyncStream with a buffering wrapper, so pointers to it taken earlier must not be
// used afterwards. The flag saves the test on later calls.
bqresult bqInputStreamPump::EnsureBufferedStream() {
  if (mAsyncStreamIsBuffered) {
    return BQ_OK;
  }
  if (BQ_InputStreamIsBuffered(mAsyncStream)) {
    mAsyncStreamIsBuffered = true;
    return BQ_OK;
  }
  bqCOMPtr<bqIInputStream> buffered;
  BQ_TRY(BQ_NewBufferedInputStream(getter_AddRefs(buffered), mAsyncStream, kBufferedWrapSize));
  // The wrapper has to be asynchronous too, or the pump could not wait on it.
  bqCOMPtr<bqIAsyncInputStream> async = QueryTo<bqIAsyncInputStream>(buffered);
  if (!async) {
    return BQ_ERROR_UNEXPECTED;
  }
  mAsyncStream = async;
  mAsyncStreamIsBuffered = true;
  return BQ_OK;
}

// Ends the pump without telling the listener, which is dropped first. mState and mStatus stay as
// they are; a state function that then runs finds no listener and leads to Dead.
bqresult bqInputStreamPump::Reset() {
  RecursiveMutexAutoLock lock(mLock);
  PUMPLOG("bqInputStreamPump::Reset [this=%p]\n", this);
  mListener = nullptr;
  if (mAsyncStream && BQ_SUCCEEDED(mAsyncStream->StreamStatus())) {
    (void)mAsyncStream->Close();  // a stream that will not close is dropped all the same
    (void)mAsyncStream->AsyncWait(nullptr, 0, 0, nullptr);
  }
  mStream = nullptr;
  return BQ_OK;
}

// The caller holds the lock. When this was dispatched, the stop may have come first, hence the
// null check. A suspended pump gets its wait from Resume.
void bqInputStreamPump::CloseAndWaitAfterCancel(bqresult aStatus) {
  if (!mAsyncStream) {
    return;
  }
  (void)mAsyncStream->CloseWithStatus(aStatus);  // a closed stream is ready, which is the point
  if (mSuspendCount == 0) {
    // Without a new wait the transfer state sees the failure at the next callback anyway.
    (void)WaitForReady();
  }
}

// The first failure wins and later calls change nothing. The listener is not called from here: it
// learns of the cancel in the OnStopRequest that the ready loop delivers. aStatus has to be a
// failure code, as a failed mStatus is the only mark of a canceled pump.
bqresult bqInputStreamPump::Cancel(bqresult aStatus) {
  RecursiveMutexAutoLock lock(mLock);
  PUMPLOG("bqInputStreamPump::Cancel [this=%p status=%x]\n", this, static_cast<unsigned>(aStatus));
  if (BQ_FAILED(mStatus)) {
    PUMPLOG("  already canceled\n");
    return BQ_OK;
  }
  mStatus = aStatus;
  if (mAsyncStream) {
    // The stream is closed on the delivery thread, where the listener reads from it, and not in
    // the middle of such a read. The lambda takes the lock itself because it runs after this call
    // has returned.
    if (mDeliveryTarget && !IsOn(mDeliveryTarget)) {
      RefPtr<bqInputStreamPump> self = this;
      BQ_TRY(mDeliveryTarget->Dispatch(NewRunnableFunction("bqInputStreamPump::Cancel",
                                                           [self, aStatus] {
                                                             RecursiveMutexAutoLock inner(
                                                                 self->mLock);
                                                             self->CloseAndWaitAfterCancel(aStatus);
                                                           }),
                                       0));
    } else {
      CloseAndWaitAfterCancel(aStatus);
    }
  }
  return BQ_OK;
}

// Calls nest, and each needs its own Resume. A listener call in progress is not interrupted; the
// loop looks at the count when it returns.
bqresult bqInputStreamPump::Suspend() {
  RecursiveMutexAutoLock lock(mLock);
  PUMPLOG("bqInputStreamPump::Suspend [this=%p]\n", this);
  if (mState == Idle || mState == Dead) {
    return BQ_ERROR_UNEXPECTED;
  }
  ++mSuspendCount;
  return BQ_OK;
}

bqresult bqInputStreamPump::Resume() {
  RecursiveMutexAutoLock lock(mLock);
  PUMPLOG("bqInputStreamPump::Resume [this=%p]\n", this);
  if (mSuspendCount == 0 || mState == Idle || mState == Dead) {
    return BQ_ERROR_UNEXPECTED;
  }
  // Only the last Resume waits again. Called from a listener, WaitForReady returns at once and the
  // loop simply goes on, seeing a count of 0.
  if (--mSuspendCount == 0 && mAsyncStream) {
    (void)WaitForReady();  // a failed wait leaves the pump as a cancel would find it
  }
  return BQ_OK;
}

// Moves later callbacks to another thread if the listener and its chain agree. Called from
// OnStartRequest, it makes the loop wait anew before Transfer, so the first data already arrives
// on aNewTarget. A pump without a listener gets BQ_NOINTERFACE.
bqresult bqInputStreamPump::RetargetDeliveryTo(bqISerialEventTarget* aNewTarget) {
  RecursiveMutexAutoLock lock(mLock);
  if (!aNewTarget) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (mState != Start && mState != Transfer) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (BQ_FAILED(mStatus)) {
    return mStatus;
  }
  if (aNewTarget == mDeliveryTarget) {
    return BQ_OK;
  }
  if (mOffMainThread) {
    return BQ_ERROR_FAILURE;
  }
  bqresult rv = BQ_NOINTERFACE;
  bqCOMPtr<bqIThreadRetargetableStreamListener> listener;
  if (mListener) {
    rv = CallQueryInterface(mListener.get(), getter_AddRefs(listener));
  }
  if (BQ_SUCCEEDED(rv)) {
    rv = listener->CheckListenerChain();
    if (BQ_SUCCEEDED(rv)) {
      mDeliveryTarget = aNewTarget;
      mRetargeting = true;
    }
  }
  PUMPLOG("bqInputStreamPump::RetargetDeliveryTo [this=%p aNewTarget=%p] %s listener [%p] rv[%x]",
          this, aNewTarget, mDeliveryTarget == aNewTarget ? "success" : "failure", mListener.get(),
          static_cast<unsigned>(rv));
  return rv;
}

// Gives null before AsyncRead has chosen a target and again after the stop has been delivered.
bqresult bqInputStreamPump::GetDeliveryTarget(bqISerialEventTarget** aTarget) {
  RecursiveMutexAutoLock lock(mLock);
  *aTarget = bqCOMPtr<bqISerialEventTarget>(mDeliveryTarget).forget();
  return BQ_OK;
}

// Shows the callback the first buffered segment, at most DefaultSegmentSize() bytes, without
// consuming it. The callback runs with the lock held.
bqresult bqInputStreamPump::PeekStream(PeekSegmentFun aCallback, void* aClosure) {
  RecursiveMutexAutoLock lock(mLock);
  if (!mAsyncStream) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  BQ_TRY(EnsureBufferedStream());
  uint64_t avail = 0;
  // The count is not used; the call is there to return a closed or failed stream's error before
  // the read.
  BQ_TRY(mAsyncStream->Available(&avail));
  PeekClosure closure{aCallback, aClosure};
  uint32_t read = 0;
  bqresult rv = mAsyncStream->ReadSegments(PeekSegment, &closure, DefaultSegmentSize(), &read);
  return rv;
}

bqresult bqInputStreamPump::GetName(bqACString& aName) {
  aName.Truncate();
  return BQ_OK;
}

bqresult bqInputStreamPump::IsPending(bool* aPending) {
  RecursiveMutexAutoLock lock(mLock);
  *aPending = mState != Idle && mState != Dead;
  return BQ_OK;
}

bqresult bqInputStreamPump::GetStatus(bqresult* aStatus) {
  RecursiveMutexAutoLock lock(mLock);
  *aStatus = mStatus;
  return BQ_OK;
}

bqresult bqInputStreamPump::GetLoadGroup(bqILoadGroup** aLoadGroup) {
  RecursiveMutexAutoLock lock(mLock);
  *aLoadGroup = bqCOMPtr<bqILoadGroup>(mLoadGroup).forget();
  return BQ_OK;
}

// Only stores the group. AsyncRead does the joining, so the group has to be set before it.
bqresult bqInputStreamPump::SetLoadGroup(bqILoadGroup* aLoadGroup) {
  RecursiveMutexAutoLock lock(mLock);
  mLoadGroup = aLoadGroup;
  return BQ_OK;
}

bqresult bqInputStreamPump::GetLoadFlags(uint32_t* aLoadFlags) {
  RecursiveMutexAutoLock lock(mLock);
  *aLoadFlags = mLoadFlags;
  return BQ_OK;
}

// Stored for GetLoadFlags; the state functions do not consult the flags.
bqresult bqInputStreamPump::SetLoadFlags(uint32_t aLoadFlags) {
  RecursiveMutexAutoLock lock(mLock);
  mLoadFlags = aLoadFlags;
  return BQ_OK;
}

bqresult bqInputStreamPump::GetCanceledReason(bqACString& aReason) {
  RecursiveMutexAutoLock lock(mLock);
  aReason.AssignString(mCanceledReason);
  return BQ_OK;
}

// Independent of Cancel, which neither sets nor clears the reason.
bqresult bqInputStreamPump::SetCanceledReason(const bqACString& aReason) {
  RecursiveMutexAutoLock lock(mLock);
  mCanceledReason.AssignString(aReason);
  return BQ_OK;
}

// The new pump has no stream yet: Init must follow before AsyncRead. If aIID is not supported, the
// local reference destroys the pump on return.
bqresult CreateInputStreamPump(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  RefPtr<bqInputStreamPump> pump = new bqInputStreamPump();
  return pump->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net

// On failure *aResult is not written, so the caller must check the result before using it.
bqresult BQ_CreateInputStreamPump(bqIInputStreamPump** aResult, bqIInputStream* aStream,
                                  uint32_t aSegmentSize, uint32_t aSegmentCount,
                                  bool aCloseWhenDone, bqISerialEventTarget* aMainThreadTarget) {
  RefPtr<halvane::net::bqInputStreamPump> pump;
  BQ_TRY(halvane::net::bqInputStreamPump::Create(getter_AddRefs(pump), aStream, aSegmentSize,
                                                 aSegmentCount, aCloseWhenDone, aMainThreadTarget));
  *aResult = pump.forget();
  return BQ_OK;
}
