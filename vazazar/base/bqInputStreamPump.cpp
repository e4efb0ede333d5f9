#include "vazazar/base/bqInputStreamPump.h"

#include <vector>

#include "kelcom/streams/bqIOutputStream.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace {

constexpr uint32_t kSegmentSize = 4096;

// The copy's sink: every run the copy writes goes to the pump's listener.
class ListenerSink final : public bqIOutputStream {
  BQ_DECL_ISUPPORTS
 public:
  explicit ListenerSink(bqInputStreamPump* aPump) : mPump(aPump) {}

  bqresult Close() override { return BQ_OK; }
  bqresult Flush() override { return BQ_OK; }
  bqresult StreamStatus() override { return BQ_OK; }
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override {
    *aWritten = 0;
    BQ_TRY(mPump->DeliverData(aBuf, aCount));
    *aWritten = aCount;
    return BQ_OK;
  }
  bqresult WriteFrom(bqIInputStream*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  // Lends a buffer of its own, so that any source with a plain Read can feed it.
  bqresult WriteSegments(bqReadSegmentFun aReader, void* aClosure, uint32_t aCount,
                         uint32_t* aWritten) override {
    *aWritten = 0;
    mBuffer.resize(kSegmentSize);
    while (*aWritten < aCount) {
      const uint32_t want = std::min<uint32_t>(kSegmentSize, aCount - *aWritten);
      uint32_t filled = 0;
      if (BQ_FAILED(aReader(this, aClosure, mBuffer.data(), *aWritten, want, &filled)) ||
          filled == 0) {
        break;
      }
      BQ_TRY(mPump->DeliverData(mBuffer.data(), filled));
      *aWritten += filled;
    }
    return BQ_OK;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = false;
    return BQ_OK;
  }

 private:
  ~ListenerSink() = default;
  RefPtr<bqInputStreamPump> mPump;
  std::vector<char> mBuffer;
};

BQ_IMPL_ISUPPORTS(ListenerSink, bqIOutputStream)

void OnCopyDone(void* aClosure, bqresult aStatus) {
  RefPtr<bqInputStreamPump> pump = RefPtr<bqInputStreamPump>::dont_AddRef(static_cast<bqInputStreamPump*>(aClosure));
  pump->Finished(aStatus);
}

}  // namespace

BQ_IMPL_ISUPPORTS(bqInputStreamPump, bqIRequest)

bqresult bqInputStreamPump::Init(bqIInputStream* aStream, bool aCloseWhenDone) {
  if (!aStream) {
    return BQ_ERROR_INVALID_ARG;
  }
  mStream = aStream;
  mCloseWhenDone = aCloseWhenDone;
  return BQ_OK;
}

bqresult bqInputStreamPump::AsyncRead(bqIStreamListener* aListener) {
  if (!aListener) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (mStarted) {
    return BQ_ERROR_IN_PROGRESS;
  }
  if (!mStream) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  RefPtr<bqIThread> thread;
  if (BQ_FAILED(halvane::GetCurrentThreadInto(getter_AddRefs(thread))) || !thread) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  mTarget = thread;
  mListener = aListener;
  RefPtr<bqInputStreamPump> self = this;
  bqresult rv = mTarget->Dispatch(
      halvane::NewRunnableFunction("bqInputStreamPump::Start", [self] { self->Start(); }), 0);
  if (BQ_FAILED(rv)) {
    mListener = nullptr;
    return rv;
  }
  mStarted = true;
  return BQ_OK;
}

void bqInputStreamPump::Start() {
  // The listener's answer to the start cancels the read when it is a failure.
  bqresult rv = mListener->OnStartRequest(this);
  if (BQ_FAILED(rv) && BQ_SUCCEEDED(mStatus)) {
    mStatus = rv;
  }
  if (BQ_FAILED(mStatus)) {
    if (mCloseWhenDone) {
      // The read ends here; a close failure changes nothing for the listener.
      (void)mStream->Close();
    }
    Finished(mStatus);
    return;
  }
  RefPtr<ListenerSink> sink = new ListenerSink(this);
  AddRef();  // released by OnCopyDone
  rv = BQ_AsyncCopy(mStream, sink, mTarget, BQ_ASYNCCOPY_VIA_WRITESEGMENTS, kSegmentSize,
                    OnCopyDone, this, mCloseWhenDone, false, getter_AddRefs(mCopier));
  if (BQ_FAILED(rv)) {
    Release();
    Finished(rv);
  }
}

bqresult bqInputStreamPump::DeliverData(const char* aData, uint32_t aCount) {
  if (BQ_FAILED(mStatus)) {
    return mStatus;
  }
  bqCOMPtr<bqIInputStream> run;
  BQ_TRY(BQ_NewByteInputStream(getter_AddRefs(run), aData, aCount, bqAssignmentType::Depend));
  bqresult rv = mListener->OnDataAvailable(this, run, mOffset, aCount);
  if (BQ_FAILED(rv)) {
    mStatus = rv;
    return rv;
  }
  mOffset += aCount;
  return BQ_OK;
}

void bqInputStreamPump::Finished(bqresult aStatus) {
  if (!mListener) {
    return;
  }
  if (BQ_SUCCEEDED(mStatus)) {
    mStatus = aStatus;
  }
  bqCOMPtr<bqIStreamListener> listener = std::move(mListener);
  mCopier = nullptr;
  mFinished = true;
  // The stop is the listener's last call; what it answers goes nowhere.
  (void)listener->OnStopRequest(this, mStatus);
}

bqresult bqInputStreamPump::GetStatus(bqresult* aStatus) {
  *aStatus = mStatus;
  return BQ_OK;
}

bqresult bqInputStreamPump::GetName(bqACString& aName) {
  aName.Truncate();
  return BQ_OK;
}

bqresult bqInputStreamPump::IsPending(bool* aPending) {
  *aPending = mStarted && !mFinished;
  return BQ_OK;
}

bqresult bqInputStreamPump::Suspend() { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult bqInputStreamPump::Resume() { return BQ_ERROR_NOT_IMPLEMENTED; }

bqresult bqInputStreamPump::GetLoadGroup(bqILoadGroup** aLoadGroup) {
  *aLoadGroup = bqCOMPtr<bqILoadGroup>(mLoadGroup).forget();
  return BQ_OK;
}

bqresult bqInputStreamPump::SetLoadGroup(bqILoadGroup* aLoadGroup) {
  mLoadGroup = aLoadGroup;
  return BQ_OK;
}

bqresult bqInputStreamPump::GetLoadFlags(uint32_t* aLoadFlags) {
  *aLoadFlags = mLoadFlags;
  return BQ_OK;
}

bqresult bqInputStreamPump::SetLoadFlags(uint32_t aLoadFlags) {
  mLoadFlags = aLoadFlags;
  return BQ_OK;
}

bqresult bqInputStreamPump::GetCanceledReason(bqACString& aReason) {
  aReason.AssignString(mCanceledReason);
  return BQ_OK;
}

bqresult bqInputStreamPump::SetCanceledReason(const bqACString& aReason) {
  mCanceledReason.AssignString(aReason);
  return BQ_OK;
}

bqresult bqInputStreamPump::Cancel(bqresult aStatus) {
  if (BQ_SUCCEEDED(aStatus)) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (BQ_SUCCEEDED(mStatus)) {
    mStatus = aStatus;
  }
  if (mCopier) {
    // A copy that already ended has nothing to cancel; its end reports the status set above.
    (void)BQ_CancelAsyncCopy(mCopier, aStatus);
  }
  return BQ_OK;
}

bqresult BQ_CreateInputStreamPump(bqInputStreamPump** aResult, bqIInputStream* aStream,
                                  bool aCloseWhenDone) {
  *aResult = nullptr;
  RefPtr<bqInputStreamPump> pump = new bqInputStreamPump();
  BQ_TRY(pump->Init(aStream, aCloseWhenDone));
  *aResult = pump.forget();
  return BQ_OK;
}
