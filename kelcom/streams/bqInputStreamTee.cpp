/*
 * Passes reads through to a source stream and copies the bytes that were read to a sink. Read and
 * ReadSegments both end in TeeSegment, which either writes to the sink at once or, if an event
 * target was ever set, posts a write event holding its own copy of the bytes. The existence of
 * mLock marks the asynchronous mode; the lock guards the one flag shared with the events,
 * mSinkValid. The first failed write stops the copying, by dropping the sink or clearing the flag,
 * while reading goes on.
 */
#include "kelcom/streams/bqInputStreamTee.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/StreamWrapperSupport.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqIEventTarget.h"

namespace {

using halvane::LogLevel;
using halvane::detail::MutexImpl;
using halvane::detail::MutexAutoLock;

halvane::LazyLogModuleHandle sTeeLog("bqInputStreamTee");
#define TEE_LOG(...) HLV_LOG(sTeeLog, LogLevel::Debug, __VA_ARGS__)

// Writes all of aCount bytes; false when the sink fails or stops taking bytes.
bool WriteFully(bqIOutputStream* aSink, const char* aBuf, uint32_t aCount, bqresult* aResult) {
  // A sink may take less than it is offered: if it takes 60 of 100 bytes, the next turn offers the
  // remaining 40 from the advanced pointer.
  while (aCount) {
    uint32_t written = 0;
    bqresult rv = aSink->Write(aBuf, aCount, &written);
    if (BQ_FAILED(rv) || written == 0) {
      // A sink that succeeds without taking anything would loop here for ever.
      *aResult = BQ_FAILED(rv) ? rv : BQ_ERROR_UNEXPECTED;
      return false;
    }
    aBuf += written;
    aCount -= written;
  }
  *aResult = BQ_OK;
  return true;
}

class bqInputStreamTee final : public bqIInputStreamTee {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // Only the source is closed; the sink is merely released, and write events still queued keep
  // their own reference to it. After this the tee counts as uninitialised, so a second Close gives
  // BQ_ERROR_NOT_INITIALIZED.
  bqresult Close() override {
    if (!mSource) {
      return BQ_ERROR_NOT_INITIALIZED;
    }
    bqresult rv = mSource->Close();
    mSource = nullptr;
    mSink = nullptr;
    return rv;
  }
  bqresult Available(uint64_t* aAvailable) override {
    return mSource ? mSource->Available(aAvailable) : BQ_ERROR_NOT_INITIALIZED;
  }
  bqresult StreamStatus() override {
    return mSource ? mSource->StreamStatus() : BQ_ERROR_NOT_INITIALIZED;
  }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override {
    if (!mSource) {
      return BQ_ERROR_NOT_INITIALIZED;
    }
    bqresult rv = mSource->Read(aBuf, aCount, aReadCount);
    if (BQ_FAILED(rv) || *aReadCount == 0) {
      return rv;
    }
    // Only the bytes actually read are copied, not the aCount that was asked for.
    return TeeSegment(aBuf, *aReadCount);
  }
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override {
    if (!mSource) {
      return BQ_ERROR_NOT_INITIALIZED;
    }
    // The source passes on a single closure, which has to be the tee itself, so the caller's
    // writer and closure are parked in members for WriteSavedSegment. They belong to the latest
    // ReadSegments call.
    mWriter = aWriter;
    mClosure = aClosure;
    return mSource->ReadSegments(WriteSavedSegment, this, aCount, aReadCount);
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    return mSource ? mSource->IsNonBlocking(aNonBlocking) : BQ_ERROR_NOT_INITIALIZED;
  }

  bqresult GetSource(bqIInputStream** aSource) override {
    *aSource = RefPtr<bqIInputStream>(mSource).forget();
    return BQ_OK;
  }
  bqresult SetSource(bqIInputStream* aSource) override {
    mSource = aSource;
    return BQ_OK;
  }
  bqresult GetSink(bqIOutputStream** aSink) override {
    *aSink = RefPtr<bqIOutputStream>(mSink).forget();
    return BQ_OK;
  }
  bqresult SetSink(bqIOutputStream* aSink) override {
    mSink = aSink;
    return BQ_OK;
  }
  bqresult GetEventTarget(bqIEventTarget** aEventTarget) override {
    *aEventTarget = RefPtr<bqIEventTarget>(mEventTarget).forget();
    return BQ_OK;
  }
  bqresult SetEventTarget(bqIEventTarget* aEventTarget) override {
    mEventTarget = aEventTarget;
    // A later target keeps the lock already made: events in flight still use it.
    if (mEventTarget && !mLock) {
      mLock = std::make_unique<MutexImpl>();
    }
    return BQ_OK;
  }

  // Needs mLock to exist, so it is called on the asynchronous path only: by TeeSegment after
  // testing mLock, and by events, which are made only on that path.
  bool SinkValid() {
    MutexAutoLock lock(*mLock);
    return mSinkValid;
  }
  void InvalidateSink() {
    MutexAutoLock lock(*mLock);
    mSinkValid = false;
  }

 private:
  ~bqInputStreamTee() = default;

  static bqresult WriteSavedSegment(bqIInputStream* aStream, void* aClosure,
                                    const char* aFromSegment, uint32_t aToOffset, uint32_t aCount,
                                    uint32_t* aWriteCount) {
    auto* tee = static_cast<bqInputStreamTee*>(aClosure);
    // The caller's writer goes first because it decides how much is consumed. If it takes 40 of
    // 100 bytes, only those 40 go to the sink; copying all 100 would duplicate the rest when they
    // are offered again.
    bqresult rv =
        tee->mWriter(aStream, tee->mClosure, aFromSegment, aToOffset, aCount, aWriteCount);
    if (BQ_FAILED(rv) || *aWriteCount == 0) {
      return rv;
    }
    (void)tee->TeeSegment(aFromSegment, *aWriteCount);
    return rv;
  }

  bqresult TeeSegment(const char* aBuf, uint32_t aCount);

  RefPtr<bqIInputStream> mSource;
  RefPtr<bqIOutputStream> mSink;
  RefPtr<bqIEventTarget> mEventTarget;
  bqWriteSegmentFun mWriter = nullptr;
  void* mClosure = nullptr;
  // Made with the first non-null event target and never removed; TeeSegment takes its presence as
  // the sign to post events.
  std::unique_ptr<MutexImpl> mLock;
  bool mSinkValid = true;
};

BQ_IMPL_ISUPPORTS(bqInputStreamTee, bqIInputStreamTee, bqIInputStream)

class bqInputStreamTeeWriteEvent final : public halvane::RunnableBase {
 public:
  // The bytes must be copied here, since aBuf belongs to the reader or to the source's buffer and
  // may be overwritten before the event runs.
  bqInputStreamTeeWriteEvent(const char* aBuf, uint32_t aCount, bqIOutputStream* aSink,
                             bqInputStreamTee* aTee)
      : mCount(aCount), mSink(aSink), mTee(aTee) {
    mBuf = static_cast<char*>(malloc(aCount));
    if (mBuf) {
      memcpy(mBuf, aBuf, aCount);
    }
  }
  bqresult Run() override {
    // The flag is read again at run time, because an earlier event may have failed after this one
    // was queued.
    if (!mBuf || !mTee->SinkValid()) {
      return BQ_OK;
    }
    TEE_LOG("bqInputStreamTeeWriteEvent::Run() [%p]will write %u bytes to %p\n",
            static_cast<void*>(this), mCount, static_cast<void*>(mSink.get()));
    bqresult rv;
    if (!WriteFully(mSink, mBuf, mCount, &rv)) {
      TEE_LOG("bqInputStreamTeeWriteEvent::Run[%p] error %x in writing", static_cast<void*>(this),
              static_cast<uint32_t>(rv));
      // Events already queued behind this one see the cleared flag and write nothing, so the sink
      // gets no later bytes after a gap.
      mTee->InvalidateSink();
    }
    return BQ_OK;
  }

 private:
  ~bqInputStreamTeeWriteEvent() override { free(mBuf); }
  char* mBuf = nullptr;
  uint32_t mCount;
  RefPtr<bqIOutputStream> mSink;
  RefPtr<bqInputStreamTee> mTee;
};

// Called with a non-zero count by Read and WriteSavedSegment. A failed sink write is not reported
// to the reader; in the asynchronous mode the result is that of the dispatch alone.
bqresult bqInputStreamTee::TeeSegment(const char* aBuf, uint32_t aCount) {
  if (!mSink) {
    return BQ_OK;
  }
  if (mLock) {
    if (!SinkValid()) {
      return BQ_OK;
    }
    RefPtr<bqIRunnable> event = new bqInputStreamTeeWriteEvent(aBuf, aCount, mSink, this);
    TEE_LOG("bqInputStreamTee::TeeSegment [%p] dispatching write %u bytes\n",
            static_cast<void*>(this), aCount);
    return mEventTarget->Dispatch(std::move(event), bqIEventTarget::DISPATCH_NORMAL);
  }
  bqresult rv;
  if (!WriteFully(mSink, aBuf, aCount, &rv)) {
    // Without a sink, later calls return at the top, so a sink that failed once is not tried
    // again.
    mSink = nullptr;
  }
  return BQ_OK;
}

bqresult MakeTee(bqIInputStream** aResult, bqIInputStream* aSource, bqIOutputStream* aSink,
                 bqIEventTarget* aEventTarget) {
  RefPtr<bqInputStreamTee> tee = new bqInputStreamTee();
  // The tee's setters only store what they are given.
  (void)tee->SetSource(aSource);
  (void)tee->SetSink(aSink);
  (void)tee->SetEventTarget(aEventTarget);
  *aResult = static_cast<bqIInputStreamTee*>(tee.forget());
  return BQ_OK;
}

}  // namespace

bqresult BQ_NewInputStreamTee(bqIInputStream** aResult, bqIInputStream* aSource,
                              bqIOutputStream* aSink) {
  return MakeTee(aResult, aSource, aSink, nullptr);
}

bqresult BQ_NewInputStreamTeeAsync(bqIInputStream** aResult, bqIInputStream* aSource,
                                   bqIOutputStream* aSink, bqIEventTarget* aEventTarget) {
  return MakeTee(aResult, aSource, aSink, aEventTarget);
}
