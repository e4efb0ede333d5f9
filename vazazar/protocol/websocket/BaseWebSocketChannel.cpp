/*
 * Holds the state that WebSocket channels share and gives each new channel its serial. Accessors
 * read or replace single members; getters of objects hand out an added reference, so the member
 * stays set. The ping settings can change only while mWasOpened is false, which the constructor
 * sets and the setters test. Only the delivery target is accessed under mMutex.
 */
#include "vazazar/protocol/websocket/BaseWebSocketChannel.h"

#include "toolkit/vre/ProcessType.h"

namespace halvane::net {
namespace {

// Main thread only, like the constructor that advances it.
uint64_t gNextWebSocketSerial = 0;

// The serial's process part: in a content process the child ID moved to bit 31 and up, of which
// the 32-bit serial keeps only the lowest bit.
uint32_t SerialProcessPart() {
  if (!VRE_IsContentProcess()) {
    return 0;
  }
  return uint32_t((VRE_CurrentChildID() & 0x3FFFFF) << 31);
}

}  // namespace

BaseWebSocketChannel::BaseWebSocketChannel()
    : mWasOpened(false), mClientSetPingInterval(false), mClientSetPingTimeout(false) {
  uint64_t next = gNextWebSocketSerial + 1;
  // Keeps the counter within the low 31 bits, so that the OR below cannot disturb the process part
  // in bit 31. After 0x7FFFFFFF the sum is 0x80000000, which becomes 1, so the wrap skips 0.
  if (next > 0x7FFFFFFF) {
    next = 1;
  }
  gNextWebSocketSerial = next;
  mSerial = SerialProcessPart() | uint32_t(next);
}

void BaseWebSocketChannel::SetSerialCounterForTesting(uint64_t aValue) {
  gNextWebSocketSerial = aValue;
}

bqresult BaseWebSocketChannel::GetOriginalURI(bqIURI** aURI) {
  *aURI = bqCOMPtr<bqIURI>(mOriginalURI).forget();
  return BQ_OK;
}

// Falls back to the original URI while mURI is null, so the result is null only if both are unset.
bqresult BaseWebSocketChannel::GetURI(bqIURI** aURI) {
  *aURI = bqCOMPtr<bqIURI>(mURI ? mURI : mOriginalURI).forget();
  return BQ_OK;
}

bqresult BaseWebSocketChannel::GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) {
  *aCallbacks = bqCOMPtr<bqIInterfaceRequestor>(mCallbacks).forget();
  return BQ_OK;
}

bqresult BaseWebSocketChannel::SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) {
  mCallbacks = aCallbacks;
  return BQ_OK;
}

bqresult BaseWebSocketChannel::GetLoadGroup(bqILoadGroup** aLoadGroup) {
  *aLoadGroup = bqCOMPtr<bqILoadGroup>(mLoadGroup).forget();
  return BQ_OK;
}

bqresult BaseWebSocketChannel::SetLoadGroup(bqILoadGroup* aLoadGroup) {
  mLoadGroup = aLoadGroup;
  return BQ_OK;
}

bqresult BaseWebSocketChannel::GetLoadInfo(bqILoadInfo** aLoadInfo) {
  *aLoadInfo = bqCOMPtr<bqILoadInfo>(mLoadInfo).forget();
  return BQ_OK;
}

bqresult BaseWebSocketChannel::SetLoadInfo(bqILoadInfo* aLoadInfo) {
  mLoadInfo = aLoadInfo;
  return BQ_OK;
}

bqresult BaseWebSocketChannel::GetProtocol(bqACString& aProtocol) {
  aProtocol.AssignString(mProtocol);
  return BQ_OK;
}

bqresult BaseWebSocketChannel::SetProtocol(const bqACString& aProtocol) {
  mProtocol.AssignString(aProtocol);
  return BQ_OK;
}

bqresult BaseWebSocketChannel::GetExtensions(bqACString& aExtensions) {
  aExtensions.AssignString(mNegotiatedExtensions);
  return BQ_OK;
}

bqresult BaseWebSocketChannel::GetHttpChannelId(uint64_t* aId) {
  *aId = mHttpChannelId;
  return BQ_OK;
}

// Kept in milliseconds and reported in whole seconds with the remainder dropped: 1500 reads back
// as 1.
bqresult BaseWebSocketChannel::GetPingInterval(uint32_t* aSeconds) {
  *aSeconds = mPingInterval.load() / 1000;
  return BQ_OK;
}

bqresult BaseWebSocketChannel::SetPingInterval(uint32_t aSeconds) {
  if (mWasOpened) {
    return BQ_ERROR_IN_PROGRESS;
  }
  (void)mPingInterval.exchange(aSeconds * 1000);  // the old value is not needed
  // Records that the client chose the interval, which the value alone cannot show: a client may
  // set 0, the starting value.
  mClientSetPingInterval = true;
  return BQ_OK;
}

bqresult BaseWebSocketChannel::GetPingTimeout(uint32_t* aSeconds) {
  *aSeconds = mPingResponseTimeout / 1000;
  return BQ_OK;
}

// A refused call leaves both the value and the client flag as they were. Setting 20 stores 20000
// in place of the default 10000.
bqresult BaseWebSocketChannel::SetPingTimeout(uint32_t aSeconds) {
  if (mWasOpened) {
    return BQ_ERROR_IN_PROGRESS;
  }
  mPingResponseTimeout = aSeconds * 1000;
  mClientSetPingTimeout = true;
  return BQ_OK;
}

bqresult BaseWebSocketChannel::GetSerial(uint32_t* aSerial) {
  if (!aSerial) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aSerial = mSerial;
  return BQ_OK;
}

// Replaces the constructor's serial without moving the counter, so the numbering of later channels
// is unaffected.
bqresult BaseWebSocketChannel::SetSerial(uint32_t aSerial) {
  mSerial = aSerial;
  return BQ_OK;
}

bqresult BaseWebSocketChannel::SetServerParameters(bqITransportProvider* aProvider,
                                                   const bqACString& aNegotiatedExtensions) {
  mServerTransportProvider = aProvider;
  mNegotiatedExtensions.AssignString(aNegotiatedExtensions);
  mIsServerSide = true;
  return BQ_OK;
}

bqresult BaseWebSocketChannel::GetScheme(bqACString& aScheme) {
  if (IsEncrypted()) {
    aScheme.AssignLiteral("wss");
  } else {
    aScheme.AssignLiteral("ws");
  }
  return BQ_OK;
}

// A WebSocket is opened through its own channel object, never through a protocol channel.
bqresult BaseWebSocketChannel::NewChannel(bqIURI*, bqILoadInfo*, bqIChannel** aResult) {
  *aResult = nullptr;
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// Success only means that the question was answered: the answer is no for every port and scheme,
// so callers must read aAllowed.
bqresult BaseWebSocketChannel::AllowPort(int32_t, const char*, bool* aAllowed) {
  *aAllowed = false;
  return BQ_OK;
}

bqresult BaseWebSocketChannel::RetargetDeliveryTo(bqISerialEventTarget* aTarget) {
  halvane::detail::MutexAutoLock lock(mMutex);
  mTargetThread = aTarget;
  return BQ_OK;
}

bqresult BaseWebSocketChannel::GetDeliveryTarget(bqISerialEventTarget** aTarget) {
  // The reference is taken under the lock; otherwise a retarget on another thread could release
  // the target between reading the pointer and adding the reference.
  halvane::detail::MutexAutoLock lock(mMutex);
  *aTarget = bqCOMPtr<bqISerialEventTarget>(mTargetThread).forget();
  return BQ_OK;
}

}  // namespace halvane::net
