/*
 * Passes each channel call to the inner channel and returns that channel's result unchanged. These
 * methods keep no load state of their own, so a value set through the wrapper is held by the inner
 * channel, and a change made directly on that channel shows through here at once. Without an inner
 * channel a call returns BQ_ERROR_INVALID_ARG and leaves its out parameters untouched.
 */
#include "vazazar/base/bqSuspendableChannelWrapper.h"

namespace halvane::net {

// Only the wrapper interface is listed, so further interfaces that the inner channel may have are
// not reached by querying the wrapper.
BQ_IMPL_ISUPPORTS(ForwardingChannelWrapper, bqISuspendableChannelWrapper)

bqresult ForwardingChannelWrapper::GetName(bqACString& aName) {
  return mInner ? mInner->GetName(aName) : BQ_ERROR_INVALID_ARG;
}

// Without an inner channel aPending keeps its old value, so callers have to check the result
// before they use it; the same holds for the other getters.
bqresult ForwardingChannelWrapper::IsPending(bool* aPending) {
  return mInner ? mInner->IsPending(aPending) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::GetStatus(bqresult* aStatus) {
  return mInner ? mInner->GetStatus(aStatus) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::Cancel(bqresult aStatus) {
  return mInner ? mInner->Cancel(aStatus) : BQ_ERROR_INVALID_ARG;
}

// No count of suspensions is kept here, so calls made through the wrapper and calls made directly
// on the inner channel act on the same channel. A Resume through either one reaches it.
bqresult ForwardingChannelWrapper::Suspend() {
  return mInner ? mInner->Suspend() : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::Resume() {
  return mInner ? mInner->Resume() : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::GetLoadGroup(bqILoadGroup** aLoadGroup) {
  return mInner ? mInner->GetLoadGroup(aLoadGroup) : BQ_ERROR_INVALID_ARG;
}

// The group is given to the inner channel; the wrapper does not add itself to it.
bqresult ForwardingChannelWrapper::SetLoadGroup(bqILoadGroup* aLoadGroup) {
  return mInner ? mInner->SetLoadGroup(aLoadGroup) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::GetLoadFlags(uint32_t* aLoadFlags) {
  return mInner ? mInner->GetLoadFlags(aLoadFlags) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::SetLoadFlags(uint32_t aLoadFlags) {
  return mInner ? mInner->SetLoadFlags(aLoadFlags) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::GetCanceledReason(bqACString& aReason) {
  return mInner ? mInner->GetCanceledReason(aReason) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::SetCanceledReason(const bqACString& aReason) {
  return mInner ? mInner->SetCanceledReason(aReason) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::GetOriginalURI(bqIURI** aURI) {
  return mInner ? mInner->GetOriginalURI(aURI) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::SetOriginalURI(bqIURI* aURI) {
  return mInner ? mInner->SetOriginalURI(aURI) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::GetURI(bqIURI** aURI) {
  return mInner ? mInner->GetURI(aURI) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::GetOwner(bqISupports** aOwner) {
  return mInner ? mInner->GetOwner(aOwner) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::SetOwner(bqISupports* aOwner) {
  return mInner ? mInner->SetOwner(aOwner) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) {
  return mInner ? mInner->GetNotificationCallbacks(aCallbacks) : BQ_ERROR_INVALID_ARG;
}

// The inner channel gets the callbacks as they are, so what it asks of them does not pass through
// the wrapper.
bqresult ForwardingChannelWrapper::SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) {
  return mInner ? mInner->SetNotificationCallbacks(aCallbacks) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::GetContentType(bqACString& aContentType) {
  return mInner ? mInner->GetContentType(aContentType) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::SetContentType(const bqACString& aContentType) {
  return mInner ? mInner->SetContentType(aContentType) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::GetContentCharset(bqACString& aCharset) {
  return mInner ? mInner->GetContentCharset(aCharset) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::SetContentCharset(const bqACString& aCharset) {
  return mInner ? mInner->SetContentCharset(aCharset) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::GetContentLength(int64_t* aLength) {
  return mInner ? mInner->GetContentLength(aLength) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::SetContentLength(int64_t aLength) {
  return mInner ? mInner->SetContentLength(aLength) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::GetLoadInfo(bqILoadInfo** aLoadInfo) {
  return mInner ? mInner->GetLoadInfo(aLoadInfo) : BQ_ERROR_INVALID_ARG;
}

bqresult ForwardingChannelWrapper::SetLoadInfo(bqILoadInfo* aLoadInfo) {
  return mInner ? mInner->SetLoadInfo(aLoadInfo) : BQ_ERROR_INVALID_ARG;
}

// The caller reads the inner channel's own stream, in which the wrapper takes no further part.
bqresult ForwardingChannelWrapper::Open(bqIInputStream** aStream) {
  return mInner ? mInner->Open(aStream) : BQ_ERROR_INVALID_ARG;
}

// The listener is handed on unwrapped, so notifications reach it without passing through this
// object. A Suspend made through the wrapper before this call has already gone to the inner
// channel, and it is that channel which holds the load back.
bqresult ForwardingChannelWrapper::AsyncOpen(bqIStreamListener* aListener) {
  return mInner ? mInner->AsyncOpen(aListener) : BQ_ERROR_INVALID_ARG;
}

}  // namespace halvane::net
