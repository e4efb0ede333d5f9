/*
 * Reads a handle with overlapped I/O on the IPC I/O thread and hands the bytes to consumers
 * elsewhere. The stream forwards to a shared, reference-counted link, which keeps the handle,
 * status, unread window and waiting callback under one mutex. AsyncWait posts a read, its
 * completion sets the window and dispatches the callback, and ReadSegments drains the window. The
 * next read is started by another wait, or by the drain itself when the consumer waits only for
 * closure. CloseInternal cancels an outstanding read and waits for its completion, so it must not
 * run on the I/O thread.
 */
#include "kelcom/io/PlatformPipeInputStream.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <utility>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"
#include "platform/win/kernel32.h"

namespace halvane {

namespace {

bqISerialEventTarget* NoIOThread() { return nullptr; }
PlatformPipeRegistration* NoRegistration(HANDLE, PlatformPipeCompletionSink*) { return nullptr; }

// Until start-up sets real hooks, ioThread gives null and creating a stream fails with
// BQ_ERROR_NOT_AVAILABLE.
constinit Seam<PlatformPipeHooks> sPlatformPipeSeam({
    .ioThread = NoIOThread,
    .registerHandle = NoRegistration,
});

class PlatformPipeInputStream;

// The state the consumers and the I/O thread share. A read in flight holds a reference, so the
// link outlives its stream until the completion has been processed; the link dies on the I/O
// thread.
class PlatformPipeLink final : public PlatformPipeCompletionSink {
 public:
  PlatformPipeLink(HANDLE aHandle, uint8_t* aBuffer, uint32_t aBufferSize,
                   bqISerialEventTarget* aIOThread)
      : mIOThread(aIOThread), mHandle(aHandle), mBuffer(aBuffer), mBufferSize(aBufferSize) {}

  void AddRef() { mRefCnt.fetch_add(1, std::memory_order_relaxed); }
  void Release();

  bqresult Available(uint64_t* aAvailable);
  bqresult Status();
  bqresult ReadSegments(bqIAsyncInputStream* aStream, bqWriteSegmentFun aWriter, void* aClosure,
                        uint32_t aCount, uint32_t* aReadCount);
  bqresult AsyncWait(bqIAsyncInputStream* aStream, bqIInputStreamCallback* aCallback,
                     uint32_t aFlags, bqIEventTarget* aTarget);
  void CloseInternal(bqresult aStatus, bool aInternal);

  void OnReadCompleted(OVERLAPPED* aRecord, DWORD aBytesTransferred, DWORD aError) override;

 private:
  ~PlatformPipeLink();

  // Posts StartRead to the I/O thread.
  void PostStartRead();
  void StartRead();
  // A callback taken out under the mutex, dispatched once the mutex is released (a refused
  // dispatch releases the stream, whose last release closes the link).
  struct Notification {
    RefPtr<bqIRunnable> mCallback;
    RefPtr<bqIEventTarget> mTarget;
  };
  Notification TakeCallbackLocked();
  void StartReadLocked(Notification& aNotification);
  // Closing from the I/O thread would wait for that thread's own completion: it goes to the
  // background pool, which may block.
  void CloseAsyncLocked(bqresult aStatus, Notification& aNotification);

  // Starts at 0; the stream's constructor takes the first reference.
  std::atomic<uint64_t> mRefCnt{0};
  const RefPtr<bqISerialEventTarget> mIOThread;
  detail::MutexImpl mMutex;
  // Guarded by mMutex. It is INVALID_HANDLE_VALUE once closed, which keeps the destructor from
  // closing it twice.
  HANDLE mHandle;
  // Allocated with calloc and freed by the destructor. ReadFile is given it only while mUnread is
  // 0, and consumers read it only while mUnread is not, so a segment can be handed out without
  // holding the mutex.
  uint8_t* const mBuffer;
  const uint32_t mBufferSize;
  bool mProcessingSegment = false;
  // Set before mStatus fails, so that no new read starts while a close is queued or waiting for a
  // completion.
  bool mClosing = false;
  bqresult mStatus = BQ_OK;
  uint32_t mReadOffset = 0;
  uint32_t mUnread = 0;
  // True when the waiting consumer wants to hear only of the close; arriving bytes then do not use
  // up the callback.
  bool mClosureOnly = false;
  // At most one waiter. Its runnable holds the stream, so a stream with a waiter stays alive until
  // the callback is taken or replaced.
  RefPtr<bqIRunnable> mCallback;
  RefPtr<bqIEventTarget> mCallbackTarget;
  // The link's reference to itself while an overlapped read is outstanding.
  PlatformPipeLink* mPendingRead = nullptr;
  detail::ConditionVariableImpl mReadDone;
  // Made by the first read on the I/O thread and kept until the link is deleted, since later reads
  // reuse its record.
  std::unique_ptr<PlatformPipeRegistration> mRegistration;
};

// Calls the consumer's callback with the stream.
class CallbackRunnable final : public RunnableBase {
 public:
  CallbackRunnable(bqIInputStreamCallback* aCallback, bqIAsyncInputStream* aStream)
      : mCallback(aCallback), mStream(aStream) {}
  bqresult Run() override { return mCallback->OnInputStreamReady(mStream); }

 private:
  RefPtr<bqIInputStreamCallback> mCallback;
  RefPtr<bqIAsyncInputStream> mStream;
};

void DispatchCallback(RefPtr<bqIRunnable>&& aCallback, RefPtr<bqIEventTarget>&& aTarget) {
  if (!aCallback) {
    return;
  }
  // A target that refuses the callback is shutting down, and the callback goes with it.
  if (aTarget) {
    (void)aTarget->Dispatch(std::move(aCallback), bqIEventTarget::DISPATCH_NORMAL);
  } else {
    (void)BQ_DispatchBackgroundTask(std::move(aCallback));
  }
}

PlatformPipeLink::~PlatformPipeLink() {
  mRegistration = nullptr;
  if (mHandle != INVALID_HANDLE_VALUE) {
    CloseHandle(mHandle);
  }
  // No read can still be writing here, because an outstanding one holds a reference.
  free(mBuffer);
}

void PlatformPipeLink::Release() {
  if (mRefCnt.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  // The registration must be destroyed on the I/O thread, so a last reference dropped elsewhere
  // sends the deletion there. The count is already 0, so the task carries a bare pointer and takes
  // no reference.
  if (mIOThread->IsOnCurrentThreadInfallible()) {
    delete this;
    return;
  }
  PlatformPipeLink* link = this;
  const bqresult rv = mIOThread->Dispatch(
      NewRunnableFunction("ProxyDelete PlatformPipeLink", [link] { delete link; }),
      bqIEventTarget::DISPATCH_FALLIBLE);
  if (BQ_FAILED(rv)) {
    // The I/O thread has gone, and no completion can come any more.
    delete this;
  }
}

bqresult PlatformPipeLink::Available(uint64_t* aAvailable) {
  detail::MutexAutoLock lock(mMutex);
  if (BQ_FAILED(mStatus)) {
    return mStatus;
  }
  *aAvailable = mUnread;
  return BQ_OK;
}

bqresult PlatformPipeLink::Status() {
  detail::MutexAutoLock lock(mMutex);
  return mStatus;
}

bqresult PlatformPipeLink::ReadSegments(bqIAsyncInputStream* aStream, bqWriteSegmentFun aWriter,
                                        void* aClosure, uint32_t aCount, uint32_t* aReadCount) {
  *aReadCount = 0;
  const char* segment = nullptr;
  uint32_t length = 0;
  {
    detail::MutexAutoLock lock(mMutex);
    if (BQ_FAILED(mStatus)) {
      // A normal close reads as the end of the stream: success with a count of 0. Other failures
      // are passed on.
      return mStatus == BQ_BASE_STREAM_CLOSED ? BQ_OK : mStatus;
    }
    if (!mUnread) {
      return BQ_BASE_STREAM_WOULD_BLOCK;
    }
    HLV_RELEASE_ASSERT(!mProcessingSegment,
                       "Only one thread may be processing a segment at a time");
    mProcessingSegment = true;
    segment = reinterpret_cast<const char*>(mBuffer) + mReadOffset;
    // The writer is offered one segment per call. With mUnread = 100 and aCount = 30 it gets 30
    // bytes; if it consumes 20, mReadOffset grows by 20 and mUnread falls to 80.
    length = mUnread < aCount ? mUnread : aCount;
  }
  uint32_t consumed = 0;
  // The writer runs without the mutex, so it may call Available or AsyncWait on the same stream.
  // Its failure is not passed on: the bytes stay for the next call, and the result is BQ_OK with a
  // count of 0.
  if (BQ_FAILED(aWriter(aStream, aClosure, segment, 0, length, &consumed))) {
    consumed = 0;
  }
  HLV_RELEASE_ASSERT(consumed <= length);
  bool restart = false;
  {
    detail::MutexAutoLock lock(mMutex);
    mProcessingSegment = false;
    mReadOffset += consumed;
    mUnread -= consumed;
    // An ordinary waiter was called when the bytes arrived and must wait again itself. A
    // closure-only waiter was not, so the drained buffer has to start the next read here, or the
    // end of the pipe would go unnoticed.
    restart = !mUnread && mCallback && mClosureOnly;
  }
  *aReadCount = consumed;
  if (restart) {
    PostStartRead();
  }
  return BQ_OK;
}

bqresult PlatformPipeLink::AsyncWait(bqIAsyncInputStream* aStream,
                                     bqIInputStreamCallback* aCallback, uint32_t aFlags,
                                     bqIEventTarget* aTarget) {
  RefPtr<bqIRunnable> callback;
  RefPtr<bqIEventTarget> target;
  {
    detail::MutexAutoLock lock(mMutex);
    // A new wait replaces the earlier one without calling it, and a null callback cancels it.
    mCallback = aCallback ? RefPtr<bqIRunnable>(new CallbackRunnable(aCallback, aStream)) : nullptr;
    mCallbackTarget = aCallback ? aTarget : nullptr;
    mClosureOnly = aFlags & bqIAsyncInputStream::WAIT_CLOSURE_ONLY;
    if (!mCallback) {
      return BQ_OK;
    }
    // Unread bytes or an ended stream satisfy the wait at once; for a closure-only wait, only the
    // end does.
    if (BQ_FAILED(mStatus) || (mUnread && !mClosureOnly)) {
      callback = std::move(mCallback);
      target = std::move(mCallbackTarget);
    }
  }
  if (callback) {
    DispatchCallback(std::move(callback), std::move(target));
  } else {
    PostStartRead();
  }
  return BQ_OK;
}

void PlatformPipeLink::PostStartRead() {
  // The link must live until the task has run, so a reference goes with it; after a refused
  // dispatch it is given back below.
  AddRef();
  PlatformPipeLink* link = this;
  const bqresult rv = mIOThread->Dispatch(NewRunnableFunction("PlatformPipeLink::StartRead",
                                                              [link] {
                                                                link->StartRead();
                                                                link->Release();
                                                              }),
                                          bqIEventTarget::DISPATCH_FALLIBLE);
  if (BQ_FAILED(rv)) {
    // Without the I/O thread nothing can be read any more: the stream ends in failure.
    CloseInternal(BQ_ERROR_FAILURE, true);
    Release();
  }
}

void PlatformPipeLink::StartRead() {
  Notification notification;
  {
    detail::MutexAutoLock lock(mMutex);
    StartReadLocked(notification);
  }
  DispatchCallback(std::move(notification.mCallback), std::move(notification.mTarget));
}

void PlatformPipeLink::StartReadLocked(Notification& aNotification) {
  // Surplus posts end here: after two waits in a row, the second task finds mPendingRead set while
  // the first read is outstanding. The mUnread test keeps a read from overwriting bytes not yet
  // consumed.
  if (mClosing || mHandle == INVALID_HANDLE_VALUE || BQ_FAILED(mStatus) || mPendingRead ||
      mUnread) {
    return;
  }
  if (!mRegistration) {
    mRegistration.reset(GetPlatformPipeHooks().registerHandle(mHandle, this));
    if (!mRegistration) {
      CloseAsyncLocked(BQ_ERROR_FAILURE, aNotification);
      return;
    }
  }
  OVERLAPPED* record = mRegistration->Record();
  memset(record, 0, sizeof(*record));
  DWORD read = 0;
  // Setting mPendingRead after ReadFile is early enough, because the completion is handled on this
  // same thread and OnReadCompleted needs the mutex held here.
  if (ReadFile(mHandle, mBuffer, mBufferSize, &read, record) ||
      GetLastError() == ERROR_IO_PENDING) {
    // The completion arrives through the port in both cases.
    AddRef();
    mPendingRead = this;
    return;
  }
  const DWORD error = GetLastError();
  // A pipe whose other end has gone is an ordinary end of the stream, not a failure.
  CloseAsyncLocked(error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE ? BQ_BASE_STREAM_CLOSED
                                                                           : BQ_ERROR_FAILURE,
                   aNotification);
}

void PlatformPipeLink::OnReadCompleted(OVERLAPPED* aRecord, DWORD aBytesTransferred, DWORD aError) {
  PlatformPipeLink* pending = nullptr;
  Notification notification;
  {
    detail::MutexAutoLock lock(mMutex);
    if (!mRegistration || aRecord != mRegistration->Record()) {
      return;
    }
    pending = mPendingRead;
    mPendingRead = nullptr;
    if (!pending) {
      return;
    }
    mReadDone.notify_all();
    // During a close the outcome of the read is dropped; the closing side sets the status and
    // calls the waiter.
    if (!mClosing && BQ_SUCCEEDED(mStatus)) {
      if (aError == ERROR_SUCCESS && aBytesTransferred > 0) {
        mReadOffset = 0;
        mUnread = aBytesTransferred;
        if (!mClosureOnly) {
          notification = TakeCallbackLocked();
        }
      } else if (aError == ERROR_SUCCESS || aError == ERROR_HANDLE_EOF ||
                 aError == ERROR_BROKEN_PIPE || aError == ERROR_OPERATION_ABORTED) {
        // A successful read of 0 bytes also counts as the end, as does a cancelled one.
        CloseAsyncLocked(BQ_BASE_STREAM_CLOSED, notification);
      } else {
        CloseAsyncLocked(BQ_ERROR_FAILURE, notification);
      }
    }
  }
  DispatchCallback(std::move(notification.mCallback), std::move(notification.mTarget));
  // Comes last because this may be the final reference, and the link is then deleted at once on
  // this thread.
  pending->Release();
}

PlatformPipeLink::Notification PlatformPipeLink::TakeCallbackLocked() {
  return Notification{std::move(mCallback), std::move(mCallbackTarget)};
}

void PlatformPipeLink::CloseAsyncLocked(bqresult aStatus, Notification& aNotification) {
  mClosing = true;
  // The caller's own reference may be gone before the pool runs the close, so the queued task
  // holds one.
  AddRef();
  PlatformPipeLink* link = this;
  const bqresult rv =
      BQ_DispatchBackgroundTask(NewRunnableFunction("PlatformPipeLink::Close",
                                                    [link, aStatus] {
                                                      link->CloseInternal(aStatus, true);
                                                      link->Release();
                                                    }),
                                bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK);
  if (BQ_FAILED(rv)) {
    // Without the pool the close happens here: no read is outstanding on this path, so it
    // does not wait, and only the status, the callback and the handle change.
    mStatus = BQ_FAILED(aStatus) ? aStatus : BQ_BASE_STREAM_CLOSED;
    aNotification = TakeCallbackLocked();
    CloseHandle(mHandle);
    mHandle = INVALID_HANDLE_VALUE;
    mRefCnt.fetch_sub(1, std::memory_order_acq_rel);  // the caller still holds one
  }
}

void PlatformPipeLink::CloseInternal(bqresult aStatus, bool aInternal) {
  HLV_RELEASE_ASSERT(!mIOThread->IsOnCurrentThreadInfallible(),
                     "Close may deadlock if called on the IO thread");
  RefPtr<bqIRunnable> callback;
  RefPtr<bqIEventTarget> target;
  {
    detail::MutexAutoLock lock(mMutex);
    HLV_RELEASE_ASSERT(aInternal || !mProcessingSegment,
                       "Cannot close pipe during ReadSegments callback");
    // The first close decides the status; a later one, such as the destructor's after Close,
    // returns here.
    if (BQ_FAILED(mStatus)) {
      return;
    }
    mClosing = true;
    if (mPendingRead) {
      // Not found means the completion is already on its way; the wait covers both.
      (void)CancelIoEx(mHandle, mRegistration->Record());
      // The wait gives up the mutex, which OnReadCompleted needs to clear mPendingRead; the loop
      // covers spurious wake-ups. On the I/O thread it would never end, as that thread delivers
      // the completion.
      while (mPendingRead) {
        mReadDone.wait(mMutex);
      }
    }
    // The other methods recognise the end by a failure code, so a success code passed in becomes
    // BQ_BASE_STREAM_CLOSED.
    mStatus = BQ_FAILED(aStatus) ? aStatus : BQ_BASE_STREAM_CLOSED;
    callback = std::move(mCallback);
    target = std::move(mCallbackTarget);
    if (mHandle != INVALID_HANDLE_VALUE) {
      CloseHandle(mHandle);
      mHandle = INVALID_HANDLE_VALUE;
    }
  }
  DispatchCallback(std::move(callback), std::move(target));
}

class PlatformPipeInputStream final : public bqIAsyncInputStream {
 public:
  explicit PlatformPipeInputStream(PlatformPipeLink* aLink) : mLink(aLink) { mLink->AddRef(); }

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(bqIAsyncInputStream::kIID) || aIID.Equals(bqIInputStream::kIID) ||
        aIID.Equals(bqISupports::kIID)) {
      AddRef();
      *aResult = static_cast<bqIAsyncInputStream*>(this);
      return BQ_OK;
    }
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  uint32_t AddRef() override { return uint32_t(mRefCnt.fetch_add(1) + 1); }
  uint32_t Release() override {
    const uint64_t count = mRefCnt.fetch_sub(1) - 1;
    if (count == 0) {
      delete this;
    }
    return uint32_t(count);
  }

  bqresult Close() override { return CloseWithStatus(BQ_BASE_STREAM_CLOSED); }
  bqresult Available(uint64_t* aAvailable) override { return mLink->Available(aAvailable); }
  bqresult StreamStatus() override { return mLink->Status(); }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override {
    return ReadSegments(CopyOut, aBuf, aCount, aReadCount);
  }
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override {
    return mLink->ReadSegments(this, aWriter, aClosure, aCount, aReadCount);
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = true;
    return BQ_OK;
  }
  // Blocks until an outstanding read has completed. Calling it from inside a ReadSegments writer
  // or on the I/O thread trips an assertion in CloseInternal. The result is BQ_OK even if the
  // stream had already ended.
  bqresult CloseWithStatus(bqresult aStatus) override {
    mLink->CloseInternal(aStatus, false);
    return BQ_OK;
  }
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t,
                     bqIEventTarget* aTarget) override {
    return mLink->AsyncWait(this, aCallback, aFlags, aTarget);
  }

 private:
  ~PlatformPipeInputStream() {
    // The link can outlive the stream, since an outstanding read holds a reference, so dropping
    // ours alone would not stop that read.
    mLink->CloseInternal(BQ_BASE_STREAM_CLOSED, false);
    mLink->Release();
  }
  // Takes the whole segment offered, so Read delivers the smaller of aCount and the unread bytes;
  // aBuf needs room for aCount.
  static bqresult CopyOut(bqIInputStream*, void* aClosure, const char* aFromSegment,
                          uint32_t aToOffset, uint32_t aCount, uint32_t* aWriteCount) {
    memcpy(static_cast<char*>(aClosure) + aToOffset, aFromSegment, aCount);
    *aWriteCount = aCount;
    return BQ_OK;
  }

  std::atomic<uint64_t> mRefCnt{0};
  PlatformPipeLink* const mLink;
};

}  // namespace

Seam<PlatformPipeHooks>& PlatformPipeSeam() { return sPlatformPipeSeam; }

}  // namespace halvane

bqresult NewPlatformPipeInputStream(HANDLE aHandle, uint32_t aBufferSize,
                                    bqIAsyncInputStream** aResult) {
  using halvane::PlatformPipeInputStream;
  if (aHandle == INVALID_HANDLE_VALUE || !aHandle || !aBufferSize) {
    if (aHandle && aHandle != INVALID_HANDLE_VALUE) {
      CloseHandle(aHandle);
    }
    return BQ_ERROR_INVALID_ARG;
  }
  bqISerialEventTarget* ioThread = halvane::GetPlatformPipeHooks().ioThread();
  uint8_t* buffer = ioThread ? static_cast<uint8_t*>(calloc(aBufferSize, 1)) : nullptr;
  // A null buffer has two causes, told apart by ioThread. The handle is already ours, so both
  // close it.
  if (!buffer) {
    CloseHandle(aHandle);
    return ioThread ? BQ_ERROR_OUT_OF_MEMORY : BQ_ERROR_NOT_AVAILABLE;
  }
  auto* link = new halvane::PlatformPipeLink(aHandle, buffer, aBufferSize, ioThread);
  RefPtr<bqIAsyncInputStream> stream = new PlatformPipeInputStream(link);
  *aResult = stream.forget();
  return BQ_OK;
}
