/*
 * Gives a content stream its default behaviour without any data of its own, and adds a Base64
 * encoding sink and a holder for credentials. The stream turns on mStatus: a success code means
 * open, and the first failure code passed to CloseWithStatus ends it, later closes changing
 * nothing. AsyncWait keeps one callback at a time, which DispatchCallback takes out and notifies
 * once the stream is closed.
 */
#include "vazazar/base/bqBaseContentStream.h"

#include "kelcom/encoding/Base64.h"
#include "kelcom/streams/bqStreamUtils.h"

namespace halvane::net {

bqresult bqBaseContentStream::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIAsyncInputStream::kIID) && !mNonBlocking) {
    *aResult = nullptr;
    return BQ_NOINTERFACE;  // only non-blocking content streams wait asynchronously
  }
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<bqBaseContentStream, bqIAsyncInputStream, bqIInputStream>(this));
}
BQ_IMPL_ADDREF(bqBaseContentStream)
BQ_IMPL_RELEASE(bqBaseContentStream)

bqresult bqBaseContentStream::Close() {
  return BQ_FAILED(mStatus) ? BQ_OK : CloseWithStatus(BQ_BASE_STREAM_CLOSED);
}

bqresult bqBaseContentStream::Available(uint64_t* aAvail) {
  *aAvail = 0;
  return mStatus;
}

bqresult bqBaseContentStream::Read(char*, uint32_t, uint32_t* aRead) {
  *aRead = 0;
  // A normal close reads as end of data, zero bytes with BQ_OK; other failure codes reach the
  // reader unchanged.
  if (mStatus == BQ_BASE_STREAM_CLOSED) {
    return BQ_OK;
  }
  return BQ_SUCCEEDED(mStatus) && mNonBlocking ? BQ_BASE_STREAM_WOULD_BLOCK : mStatus;
}

bqresult bqBaseContentStream::ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t* aRead) {
  return Read(nullptr, 0, aRead);
}

bqresult bqBaseContentStream::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = mNonBlocking;
  return BQ_OK;
}

bqresult bqBaseContentStream::CloseWithStatus(bqresult aStatus) {
  if (BQ_FAILED(mStatus)) {
    return BQ_OK;
  }
  // A success code would leave the stream looking open.
  if (BQ_SUCCEEDED(aStatus)) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Set before dispatching, so a callback that reads the stream finds it closed.
  mStatus = aStatus;
  DispatchCallback();
  return BQ_OK;
}

bqresult bqBaseContentStream::AsyncWait(bqIInputStreamCallback* aCallback, uint32_t, uint32_t,
                                        bqIEventTarget* aTarget) {
  // Replaces an earlier wait; a null callback just cancels it.
  mCallback = aCallback;
  mCallbackTarget = aTarget;
  if (!mCallback) {
    return BQ_OK;
  }
  if (BQ_FAILED(mStatus)) {
    DispatchCallback();
  } else {
    OnCallbackPending();
  }
  return BQ_OK;
}

void bqBaseContentStream::DispatchCallback() {
  if (!mCallback) {
    return;
  }
  // Cleared first: the callback may wait again.
  bqCOMPtr<bqIInputStreamCallback> callback = std::move(mCallback);
  bqCOMPtr<bqIEventTarget> target = std::move(mCallbackTarget);
  RefPtr<bqIInputStreamCallback> event =
      BQ_NewInputStreamReadyEvent("bqBaseContentStream::DispatchCallback", callback, target);
  (void)event->OnInputStreamReady(this);  // the event posts the real call to the target
}

BQ_IMPL_ISUPPORTS(bqBase64Encoder, bqIOutputStream)

bqresult bqBase64Encoder::Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) {
  // Collected raw, since Base64 works on groups of three bytes: writes of 1 and 2 bytes encoded
  // separately would put padding mid-result, together they give four characters without any.
  mData.AppendChars(aBuf, aCount);
  *aWritten = aCount;
  return BQ_OK;
}

bqresult bqBase64Encoder::Finish(bqACString& aResult) {
  BQ_TRY(Base64Encode(mData, aResult));
  mData.Truncate();
  return BQ_OK;
}

BQ_IMPL_ISUPPORTS(bqAuthInformationHolder, bqISupports)

void bqAuthInformationHolder::SetUsername(const bqAString& aUser) {
  // With ONLY_PASSWORD set the new name is silently dropped and mUser stays as it was.
  if (!(mFlags & ONLY_PASSWORD)) {
    mUser.AssignString(aUser);
  }
}

void bqAuthInformationHolder::SetDomain(const bqAString& aDomain) {
  if (mFlags & NEED_DOMAIN) {
    mDomain.AssignString(aDomain);
  }
}

}  // namespace halvane::net
