/*
 * Serves a channel's content from a stream that its creator supplies. The creator sets the URI and
 * the stream, and OpenContentStream then hands that stream to the base channel, filling in the
 * content length if none is known. The srcdoc data and the base URI are only stored and given
 * back.
 */
#include "vazazar/base/bqInputStreamChannel.h"

namespace halvane::net {

// The cast picks the bqIInputStreamChannel part of the object, whose address can differ from that
// of the bqBaseChannel part.
bqresult bqInputStreamChannel::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIInputStreamChannel::kIID)) {
    AddRef();
    *aResult = static_cast<bqIInputStreamChannel*>(this);
    return BQ_OK;
  }
  return bqBaseChannel::QueryInterface(aIID, aResult);
}

bqresult bqInputStreamChannel::SetURI(bqIURI* aURI) {
  if (HasURI()) {
    return BQ_ERROR_ALREADY_INITIALIZED;
  }
  bqBaseChannel::SetURI(aURI);
  if (aURI) {
    BQ_TRY(SetOriginalURI(aURI));
  }
  return BQ_OK;
}

bqresult bqInputStreamChannel::GetContentStream(bqIInputStream** aStream) {
  *aStream = bqCOMPtr<bqIInputStream>(mContentStream).forget();
  return BQ_OK;
}

bqresult bqInputStreamChannel::SetContentStream(bqIInputStream* aStream) {
  if (mContentStream) {
    return BQ_ERROR_ALREADY_INITIALIZED;
  }
  mContentStream = aStream;
  return BQ_OK;
}

bqresult bqInputStreamChannel::GetSrcdocData(bqAString& aData) {
  aData.AssignString(mSrcdocData);
  return BQ_OK;
}

// Setting the data is what marks the channel as srcdoc, even when the string is empty.
bqresult bqInputStreamChannel::SetSrcdocData(const bqAString& aData) {
  mSrcdocData.AssignString(aData);
  mIsSrcdocChannel = true;
  return BQ_OK;
}

bqresult bqInputStreamChannel::GetIsSrcdocChannel(bool* aIsSrcdoc) {
  *aIsSrcdoc = mIsSrcdocChannel;
  return BQ_OK;
}

bqresult bqInputStreamChannel::GetBaseURI(bqIURI** aURI) {
  *aURI = bqCOMPtr<bqIURI>(mBaseURI).forget();
  return BQ_OK;
}

bqresult bqInputStreamChannel::SetBaseURI(bqIURI* aURI) {
  mBaseURI = aURI;
  return BQ_OK;
}

bqresult bqInputStreamChannel::SetContentType(const bqACString& aContentType) {
  SetRawContentType(aContentType);
  return BQ_OK;
}

// Fails until SetContentStream has been given a stream. The channel keeps its own reference, so
// GetContentStream still answers after the open.
bqresult bqInputStreamChannel::OpenContentStream(bool, bqIInputStream** aStream, bqIChannel**) {
  if (!mContentStream) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  int64_t length = -1;
  BQ_TRY(GetContentLength(&length));
  if (length < 0) {
    uint64_t avail = 0;
    bqresult rv = mContentStream->Available(&avail);
    // A stream that is already closed counts as an empty body of length 0 instead of failing the
    // open.
    if (rv == BQ_BASE_STREAM_CLOSED) {
      avail = 0;
    } else {
      BQ_TRY(rv);
    }
    BQ_TRY(SetContentLength(static_cast<int64_t>(avail)));
  }
  SetSynthProgressEvents(true);
  *aStream = bqCOMPtr<bqIInputStream>(mContentStream).forget();
  return BQ_OK;
}

bqresult CreateInputStreamChannel(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  RefPtr<bqInputStreamChannel> channel = new bqInputStreamChannel();
  return channel->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net
