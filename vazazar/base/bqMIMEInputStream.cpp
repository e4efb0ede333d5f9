/*
 * Wraps a body stream with a list of headers and passes stream calls on to it; a second, small
 * class answers questions about one socket address. Headers and body are set first. The plain
 * stream calls then fetch the wrapped stream through StartReading, which freezes both until Seek
 * returns to the start. DataAs asks the wrapped stream for an optional interface, and
 * QueryInterface relies on it to decide what to offer. For asynchronous waits the object registers
 * itself with the wrapped stream and keeps the caller's callback under mLock.
 */
#include "vazazar/base/bqMIMEInputStream.h"

#include <string.h>

#include <string>

#include "kelcom/components/bqComponentUtils.h"

namespace halvane::net {

// The local reference keeps the new object alive during QueryInterface, which takes one of its own
// for the caller. If the interface is refused, dropping the local reference deletes the object.
bqresult bqMIMEInputStream::Create(const bqIID& aIID, void** aResult) {
  RefPtr<bqMIMEInputStream> stream = new bqMIMEInputStream();
  return stream->QueryInterface(aIID, aResult);
}

// Null both when no data is set and when the wrapped stream lacks the interface, so callers need
// one test for the two cases.
template <class T>
RefPtr<T> bqMIMEInputStream::DataAs() const {
  RefPtr<T> result;
  if (mStream && BQ_FAILED(CallQueryInterface(mStream.get(), getter_AddRefs(result)))) {
    result = nullptr;
  }
  return result;
}

bqresult bqMIMEInputStream::QueryInterface(const bqIID& aIID, void** aResult) {
  void* found = nullptr;
  if (aIID.Equals(bqIMIMEInputStream::kIID) || aIID.Equals(bqIInputStream::kIID) ||
      aIID.Equals(bqISupports::kIID)) {
    found = static_cast<bqIMIMEInputStream*>(this);
  } else if (aIID.Equals(bqITellableStream::kIID)) {
    // Offered without asking the wrapped stream; Tell itself reports failure when that stream
    // cannot tell its position.
    found = static_cast<bqISeekableStream*>(this);
  } else if (aIID.Equals(bqISeekableStream::kIID)) {
    // The conditional faces follow the current wrapped stream, asked anew each time.
    if (DataAs<bqISeekableStream>()) found = static_cast<bqISeekableStream*>(this);
  } else if (aIID.Equals(bqIAsyncInputStream::kIID)) {
    if (DataAs<bqIAsyncInputStream>()) found = static_cast<bqIAsyncInputStream*>(this);
  } else if (aIID.Equals(bqIInputStreamCallback::kIID)) {
    // The callback face depends on the async interface of the wrapped stream, because this object
    // is only registered as a callback there.
    if (DataAs<bqIAsyncInputStream>()) found = static_cast<bqIInputStreamCallback*>(this);
  } else if (aIID.Equals(bqIInputStreamLength::kIID)) {
    if (DataAs<bqIInputStreamLength>()) found = static_cast<bqIInputStreamLength*>(this);
  } else if (aIID.Equals(bqIAsyncInputStreamLength::kIID)) {
    if (DataAs<bqIAsyncInputStreamLength>()) {
      found = static_cast<bqIAsyncInputStreamLength*>(this);
    }
  } else if (aIID.Equals(bqIInputStreamLengthCallback::kIID)) {
    if (DataAs<bqIAsyncInputStreamLength>()) {
      found = static_cast<bqIInputStreamLengthCallback*>(this);
    }
  } else if (aIID.Equals(bqICloneableInputStream::kIID)) {
    if (DataAs<bqICloneableInputStream>()) found = static_cast<bqICloneableInputStream*>(this);
  }
  if (!found) {
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  // Each cast above picks the base subobject that belongs to the interface, so the pointer handed
  // out may differ from this. The count is shared by all of them.
  AddRef();
  *aResult = found;
  return BQ_OK;
}

uint32_t bqMIMEInputStream::AddRef() { return uint32_t(++mRefCnt); }

uint32_t bqMIMEInputStream::Release() {
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    // Holds the count at one during destruction, so a balanced AddRef and Release made by the
    // destructor goes to 2 and back to 1 and does not delete a second time.
    mRefCnt = 1;
    delete this;
    return 0;
  }
  return uint32_t(count);
}

// Appends without looking for an earlier header of the same name, so duplicates stay and keep
// their order. Both texts end at their first NUL, since the length comes from strlen.
bqresult bqMIMEInputStream::AddHeader(const char* aName, const char* aValue) {
  if (mStartedReading) return BQ_ERROR_FAILURE;
  if (!aName || !aValue) return BQ_ERROR_INVALID_ARG;
  bqCString name, value;
  name.AssignChars(aName, strlen(aName));
  value.AssignChars(aValue, strlen(aValue));
  mHeaders.emplace_back(std::move(name), std::move(value));
  return BQ_OK;
}

bqresult bqMIMEInputStream::VisitHeaders(bqIHttpHeaderVisitor* aVisitor) {
  if (!aVisitor) return BQ_ERROR_INVALID_ARG;
  // Stops at the first visitor error and returns it; the remaining headers are not visited.
  for (const auto& [name, value] : mHeaders) BQ_TRY(aVisitor->VisitHeader(name, value));
  return BQ_OK;
}

bqresult bqMIMEInputStream::SetData(bqIInputStream* aStream) {
  if (mStartedReading) return BQ_ERROR_FAILURE;
  // Null is accepted and takes the body away, after which the calls that need a stream answer
  // BQ_ERROR_UNEXPECTED.
  mStream = aStream;
  return BQ_OK;
}

// Does not count as reading, so headers and body can still be changed afterwards. Without data the
// result is null and the call succeeds.
bqresult bqMIMEInputStream::GetData(bqIInputStream** aStream) {
  if (!aStream) return BQ_ERROR_INVALID_ARG;
  RefPtr<bqIInputStream> stream = mStream;
  *aStream = stream.forget();
  return BQ_OK;
}

// The pointer is borrowed from mStream and must not be released. The flag is set before the
// operation runs, so a failed call, or a mere question such as Available, freezes the headers too.
bqIInputStream* bqMIMEInputStream::StartReading() {
  if (!mStream) return nullptr;
  mStartedReading = true;
  return mStream.get();
}

// Declares the variable and returns from the enclosing method when there is no data. It expands to
// two statements, so it cannot be the body of an if without braces.
#define MIME_STREAM_OR_UNEXPECTED(var)  \
  bqIInputStream* var = StartReading(); \
  if (!var) return BQ_ERROR_UNEXPECTED

bqresult bqMIMEInputStream::Close() {
  MIME_STREAM_OR_UNEXPECTED(stream);
  return stream->Close();
}

bqresult bqMIMEInputStream::Available(uint64_t* aAvailable) {
  MIME_STREAM_OR_UNEXPECTED(stream);
  return stream->Available(aAvailable);
}

bqresult bqMIMEInputStream::StreamStatus() {
  MIME_STREAM_OR_UNEXPECTED(stream);
  return stream->StreamStatus();
}

bqresult bqMIMEInputStream::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  MIME_STREAM_OR_UNEXPECTED(stream);
  return stream->Read(aBuf, aCount, aReadCount);
}

namespace {

// Presents the MIME stream, not the wrapped one, as the source of each segment.
struct SegmentView {
  bqIInputStream* mOuter;
  bqWriteSegmentFun mWriter;
  void* mClosure;
};

// The stream argument from the wrapped stream is dropped, and the writer receives the outer stream
// and its own closure. Its result goes back unchanged, so it can still stop the read.
bqresult ForwardSegment(bqIInputStream*, void* aClosure, const char* aFromSegment,
                        uint32_t aToOffset, uint32_t aCount, uint32_t* aWriteCount) {
  auto* view = static_cast<SegmentView*>(aClosure);
  return view->mWriter(view->mOuter, view->mClosure, aFromSegment, aToOffset, aCount, aWriteCount);
}

}  // namespace

bqresult bqMIMEInputStream::ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                                         uint32_t* aReadCount) {
  MIME_STREAM_OR_UNEXPECTED(stream);
  // Lives on this stack frame, so ForwardSegment may be called only until ReadSegments returns.
  SegmentView view{static_cast<bqIMIMEInputStream*>(this), aWriter, aClosure};
  return stream->ReadSegments(ForwardSegment, &view, aCount, aReadCount);
}

bqresult bqMIMEInputStream::IsNonBlocking(bool* aNonBlocking) {
  MIME_STREAM_OR_UNEXPECTED(stream);
  return stream->IsNonBlocking(aNonBlocking);
}

bqresult bqMIMEInputStream::Tell(int64_t* aResult) {
  MIME_STREAM_OR_UNEXPECTED(stream);
  RefPtr<bqITellableStream> tellable = DataAs<bqITellableStream>();
  if (!tellable) return BQ_ERROR_FAILURE;
  return tellable->Tell(aResult);
}

// Only an absolute seek to offset 0 unfreezes the headers and body, and only once it has
// succeeded. Others, such as an absolute seek to 5 or a relative seek by 0, count as reading even
// if they fail.
bqresult bqMIMEInputStream::Seek(int32_t aWhence, int64_t aOffset) {
  if (!mStream) return BQ_ERROR_UNEXPECTED;
  RefPtr<bqISeekableStream> seekable = DataAs<bqISeekableStream>();
  if (aWhence == BQ_SEEK_SET && aOffset == 0) {
    if (!seekable) return BQ_ERROR_FAILURE;
    const bqresult rv = seekable->Seek(aWhence, aOffset);
    if (BQ_SUCCEEDED(rv)) mStartedReading = false;
    return rv;
  }
  mStartedReading = true;
  if (!seekable) return BQ_ERROR_FAILURE;
  return seekable->Seek(aWhence, aOffset);
}

bqresult bqMIMEInputStream::SetEOF() {
  MIME_STREAM_OR_UNEXPECTED(stream);
  RefPtr<bqISeekableStream> seekable = DataAs<bqISeekableStream>();
  if (!seekable) return BQ_ERROR_FAILURE;
  return seekable->SetEOF();
}

bqresult bqMIMEInputStream::CloseWithStatus(bqresult aStatus) {
  MIME_STREAM_OR_UNEXPECTED(stream);
  RefPtr<bqIAsyncInputStream> async = DataAs<bqIAsyncInputStream>();
  if (!async) return BQ_ERROR_FAILURE;
  return async->CloseWithStatus(aStatus);
}

bqresult bqMIMEInputStream::AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags,
                                      uint32_t aRequestedCount, bqIEventTarget* aTarget) {
  RefPtr<bqIAsyncInputStream> async = DataAs<bqIAsyncInputStream>();
  if (!async) return BQ_ERROR_FAILURE;
  // A null callback cancels: the stored one is dropped first, so a notification already on its way
  // finds nothing to call.
  if (!aCallback) {
    {
      detail::MutexAutoLock lock(mLock);
      mAsyncWaitCallback = nullptr;
    }
    return async->AsyncWait(nullptr, aFlags, aRequestedCount, aTarget);
  }
  {
    detail::MutexAutoLock lock(mLock);
    // One waiter at a time: the same callback may ask again, a different one is refused while the
    // first is pending.
    if (mAsyncWaitCallback && mAsyncWaitCallback != aCallback) return BQ_ERROR_FAILURE;
    mAsyncWaitCallback = aCallback;
  }
  // Runs after the lock is released, because OnInputStreamReady takes the same lock and may run on
  // another thread or before this call returns. The callback is stored by then, so it is not
  // missed.
  return async->AsyncWait(this, aFlags, aRequestedCount, aTarget);
}

bqresult bqMIMEInputStream::OnInputStreamReady(bqIAsyncInputStream*) {
  RefPtr<bqIInputStreamCallback> callback;
  {
    detail::MutexAutoLock lock(mLock);
    // Taking the callback out empties the slot before the call, so the callback may start a new
    // wait from inside its handler, and no lock is held while it runs.
    callback = std::move(mAsyncWaitCallback);
  }
  if (!callback) return BQ_OK;
  return callback->OnInputStreamReady(this);
}

bqresult bqMIMEInputStream::Length(int64_t* aLength) {
  MIME_STREAM_OR_UNEXPECTED(stream);
  RefPtr<bqIInputStreamLength> length = DataAs<bqIInputStreamLength>();
  if (!length) return BQ_ERROR_FAILURE;
  return length->Length(aLength);
}

// Follows the pattern of AsyncWait with a slot of its own, so a length wait and a read wait can be
// pending together.
bqresult bqMIMEInputStream::AsyncLengthWait(bqIInputStreamLengthCallback* aCallback,
                                            bqIEventTarget* aTarget) {
  RefPtr<bqIAsyncInputStreamLength> async = DataAs<bqIAsyncInputStreamLength>();
  if (!async) return BQ_ERROR_FAILURE;
  if (!aCallback) {
    {
      detail::MutexAutoLock lock(mLock);
      mAsyncLengthCallback = nullptr;
    }
    return async->AsyncLengthWait(nullptr, aTarget);
  }
  {
    detail::MutexAutoLock lock(mLock);
    if (mAsyncLengthCallback && mAsyncLengthCallback != aCallback) return BQ_ERROR_FAILURE;
    mAsyncLengthCallback = aCallback;
  }
  return async->AsyncLengthWait(this, aTarget);
}

bqresult bqMIMEInputStream::OnInputStreamLengthReady(bqIAsyncInputStreamLength*, int64_t aLength) {
  RefPtr<bqIInputStreamLengthCallback> callback;
  {
    detail::MutexAutoLock lock(mLock);
    callback = std::move(mAsyncLengthCallback);
  }
  if (!callback) return BQ_OK;
  // Passes this object as the source, not the wrapped stream that sent the notification; the
  // length goes through unchanged.
  return callback->OnInputStreamLengthReady(this, aLength);
}

// No data, or a wrapped stream without the interface, is a plain false and not an error.
bqresult bqMIMEInputStream::GetCloneable(bool* aCloneable) {
  RefPtr<bqICloneableInputStream> cloneable = DataAs<bqICloneableInputStream>();
  if (!cloneable) {
    *aCloneable = false;
    return BQ_OK;
  }
  return cloneable->GetCloneable(aCloneable);
}

bqresult bqMIMEInputStream::Clone(bqIInputStream** aClone) {
  RefPtr<bqICloneableInputStream> cloneable = DataAs<bqICloneableInputStream>();
  if (!cloneable) return BQ_ERROR_FAILURE;
  RefPtr<bqIInputStream> body;
  BQ_TRY(cloneable->Clone(getter_AddRefs(body)));
  RefPtr<bqMIMEInputStream> clone = new bqMIMEInputStream();
  // Data and headers go in while the clone is still unfrozen; both setters would refuse once
  // mStartedReading is copied below. Pending callbacks are not carried over.
  BQ_TRY(clone->SetData(body));
  for (const auto& [name, value] : mHeaders) {
    BQ_TRY(clone->AddHeader(name.get(), value.get()));
  }
  clone->mStartedReading = mStartedReading;
  *aClone = static_cast<bqIMIMEInputStream*>(clone.forget());
  return BQ_OK;
}

// ---- bqNetAddr ---------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqNetAddr, bqINetAddr)

bqresult bqNetAddr::GetFamily(uint16_t* aFamily) {
  switch (mAddr.Family()) {
    case NetAddr::kFamilyInet:
      *aFamily = FAMILY_INET;
      return BQ_OK;
    case NetAddr::kFamilyInet6:
      *aFamily = FAMILY_INET6;
      return BQ_OK;
    default:
      return BQ_ERROR_UNEXPECTED;
  }
}

bqresult bqNetAddr::GetAddress(bqACString& aAddress) {
  if (mAddr.Family() != NetAddr::kFamilyInet && mAddr.Family() != NetAddr::kFamilyInet6) {
    return BQ_ERROR_UNEXPECTED;
  }
  std::string text;
  if (!mAddr.ToAddressString(text)) return BQ_ERROR_UNEXPECTED;
  aAddress.AssignChars(text.c_str(), text.size());
  return BQ_OK;
}

bqresult bqNetAddr::GetPort(uint16_t* aPort) {
  if (mAddr.Family() != NetAddr::kFamilyInet && mAddr.Family() != NetAddr::kFamilyInet6) {
    return BQ_ERROR_UNEXPECTED;
  }
  // Whatever error the address reports, callers see the same code as for an unsupported family.
  return BQ_FAILED(mAddr.PortHostOrder(aPort)) ? BQ_ERROR_UNEXPECTED : BQ_OK;
}

namespace {

// Reads the value byte by byte in memory order, so the result does not depend on the machine's
// byte order: the bytes 00 01 02 03 give 0x00010203.
uint32_t FromNetworkOrder(uint32_t aValue) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&aValue);
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
         uint32_t(bytes[3]);
}

}  // namespace

bqresult bqNetAddr::GetFlow(uint32_t* aFlow) {
  if (mAddr.Family() == NetAddr::kFamilyInet) return BQ_ERROR_NOT_AVAILABLE;
  if (mAddr.Family() != NetAddr::kFamilyInet6) return BQ_ERROR_UNEXPECTED;
  *aFlow = FromNetworkOrder(mAddr.inet6.flowinfo);
  return BQ_OK;
}

bqresult bqNetAddr::GetScope(uint32_t* aScope) {
  if (mAddr.Family() == NetAddr::kFamilyInet) return BQ_ERROR_NOT_AVAILABLE;
  if (mAddr.Family() != NetAddr::kFamilyInet6) return BQ_ERROR_UNEXPECTED;
  *aScope = FromNetworkOrder(mAddr.inet6.scope_id);
  return BQ_OK;
}

// A mapped address has ten zero bytes, then ff ff, then the four IPv4 bytes. For a plain IPv4
// address the question does not apply, which is reported apart from an unsupported family.
bqresult bqNetAddr::GetIsV4Mapped(bool* aMapped) {
  if (mAddr.Family() == NetAddr::kFamilyInet) return BQ_ERROR_NOT_AVAILABLE;
  if (mAddr.Family() != NetAddr::kFamilyInet6) return BQ_ERROR_UNEXPECTED;
  static const uint8_t kZero[10] = {};
  *aMapped = memcmp(mAddr.inet6.ip, kZero, 10) == 0 && mAddr.inet6.ip[10] == 0xff &&
             mAddr.inet6.ip[11] == 0xff;
  return BQ_OK;
}

// Copies the stored address whatever its family, including those the other getters refuse.
bqresult bqNetAddr::GetNetAddr(NetAddr* aAddr) {
  *aAddr = mAddr;
  return BQ_OK;
}

}  // namespace halvane::net
