/*
 * Carries DNS override commands to the process that applies them. The parent checks and copies the
 * arguments, then sends the command at once or queues it until SocketProcessReady replays the
 * queue in order. The receiver passes each message to its NativeDNSResolverOverride. BQ_OK from
 * the parent therefore means accepted, not applied. The parent's queue and ready flag have no lock
 * and rely on use from one thread.
 */
#include "vazazar/ipc/NativeDNSResolverOverrideActors.h"

#include <string>

#include "vazazar/dns/NativeDNSResolverOverride.h"
#include "vazazar/dns/NetAddr.h"

namespace halvane::net {
namespace {

// Commands may run after the caller's strings are gone, so they need copies of their own. The void
// state is carried over separately, because copying the characters alone would turn a void string
// into an empty one.
bqCString Copy(const bqACString& aText) {
  bqCString text;
  if (aText.IsVoid()) {
    text.SetVoid(true);
  } else {
    text.AssignChars(aText.BeginReading(), aText.Length());
  }
  return text;
}

}  // namespace

bqresult NativeDNSResolverOverrideParent::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqINativeDNSResolverOverride::kIID)) {
    AddRef();
    *aResult = static_cast<bqINativeDNSResolverOverride*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}
// The actor's own count: the object lives on the main thread only.
uint32_t NativeDNSResolverOverrideParent::AddRef() {
  // The base class does the counting; the 1 returned here and in Release is a fixed value, so
  // nothing may be concluded from it.
  PNativeDNSResolverOverrideParent::AddRef();
  return 1;
}
uint32_t NativeDNSResolverOverrideParent::Release() {
  PNativeDNSResolverOverrideParent::Release();
  return 1;
}

void NativeDNSResolverOverrideParent::RunWhenReady(
    std::function<void(NativeDNSResolverOverrideParent*)> aTask) {
  // Once ready, the task runs before this call returns; until then it waits behind those queued
  // earlier.
  if (mReady) {
    aTask(this);
    return;
  }
  mQueued.push_back(std::move(aTask));
}

void NativeDNSResolverOverrideParent::SocketProcessReady() {
  // Set before the replay, so a task that calls back into this object has its command run at once
  // instead of joining a queue that is no longer read.
  mReady = true;
  RefPtr<NativeDNSResolverOverrideParent> self = this;  // the tasks may drop the last other one
  // Moved to a local so that nothing a task does to mQueued can disturb the loop.
  std::vector<std::function<void(NativeDNSResolverOverrideParent*)>> queued = std::move(mQueued);
  for (auto& task : queued) task(this);
}

// Discards the waiting commands though their callers were told BQ_OK. mReady is not changed, so if
// it was false, later commands queue afresh for a following SocketProcessReady.
void NativeDNSResolverOverrideParent::SocketProcessLaunchFailed() { mQueued.clear(); }

bqresult NativeDNSResolverOverrideParent::AddIPOverride(const bqACString& aHost,
                                                        const bqACString& aIPLiteral) {
  const std::string ip(aIPLiteral.BeginReading(), aIPLiteral.Length());
  NetAddr parsed;
  // The literal N/A passes without being parsed. Anything else must be a valid address, and is
  // checked now because the caller never hears what the receiver made of it.
  if (ip != "N/A" && BQ_FAILED(ParseNetAddr(ip, 0, &parsed))) return BQ_ERROR_UNEXPECTED;
  RunWhenReady([host = Copy(aHost), literal = Copy(aIPLiteral)](auto* aSelf) {
    (void)aSelf->SendAddIPOverride(host, literal);  // a closed link drops it
  });
  return BQ_OK;
}

bqresult NativeDNSResolverOverrideParent::AddHTTPSRecordOverride(const bqACString& aHost,
                                                                 const uint8_t* aData,
                                                                 uint32_t aLength) {
  // The caller's buffer need only last for this call; a length of 0 gives an empty vector.
  std::vector<uint8_t> bytes(aData, aData + aLength);
  RunWhenReady([host = Copy(aHost), bytes = std::move(bytes)](auto* aSelf) {
    (void)aSelf->SendAddHTTPSRecordOverride(host, bytes);  // a closed link drops it
  });
  return BQ_OK;
}

bqresult NativeDNSResolverOverrideParent::SetCnameOverride(const bqACString& aHost,
                                                           const bqACString& aCname) {
  // Refused before queueing, as this is the last point where the caller can be told.
  if (aCname.IsEmpty()) return BQ_ERROR_UNEXPECTED;
  RunWhenReady([host = Copy(aHost), cname = Copy(aCname)](auto* aSelf) {
    (void)aSelf->SendSetCnameOverride(host, cname);  // a closed link drops it
  });
  return BQ_OK;
}

bqresult NativeDNSResolverOverrideParent::ClearHostOverride(const bqACString& aHost) {
  // Clears take the same queue as the additions: an override added and then cleared before the
  // socket process is ready is replayed in that order and ends up cleared.
  RunWhenReady([host = Copy(aHost)](auto* aSelf) {
    (void)aSelf->SendClearHostOverride(host);  // a closed link drops it
  });
  return BQ_OK;
}

bqresult NativeDNSResolverOverrideParent::ClearOverrides() {
  RunWhenReady([](auto* aSelf) {
    (void)aSelf->SendClearOverrides();  // a closed link drops it
  });
  return BQ_OK;
}

NativeDNSResolverOverrideReceiver::NativeDNSResolverOverrideReceiver(
    NativeDNSResolverOverride* aOverrides)
    : mOverrides(aOverrides) {}

NativeDNSResolverOverrideReceiver::~NativeDNSResolverOverrideReceiver() = default;

// Each call's own answer stays in this process: the IPC layer is told of success.
NativeDNSResolverOverrideReceiver::IPCResult NativeDNSResolverOverrideReceiver::RecvAddIPOverride(
    const bqCString& aHost, const bqCString& aIPLiteral) {
  // Without an override object the message is dropped and still answered with Ok, as in the other
  // handlers below.
  if (mOverrides) (void)mOverrides->AddIPOverride(aHost, aIPLiteral);
  return IPCResult::Ok();
}
NativeDNSResolverOverrideReceiver::IPCResult
NativeDNSResolverOverrideReceiver::RecvAddHTTPSRecordOverride(const bqCString& aHost,
                                                              const std::vector<uint8_t>& aData) {
  // NativeDNSResolverOverrideParent builds this vector from a uint32_t length, so narrowing its
  // size back loses nothing.
  if (mOverrides) {
    (void)mOverrides->AddHTTPSRecordOverride(aHost, aData.data(), uint32_t(aData.size()));
  }
  return IPCResult::Ok();
}
NativeDNSResolverOverrideReceiver::IPCResult
NativeDNSResolverOverrideReceiver::RecvSetCnameOverride(const bqCString& aHost,
                                                        const bqCString& aCname) {
  if (mOverrides) (void)mOverrides->SetCnameOverride(aHost, aCname);
  return IPCResult::Ok();
}
NativeDNSResolverOverrideReceiver::IPCResult
NativeDNSResolverOverrideReceiver::RecvClearHostOverride(const bqCString& aHost) {
  if (mOverrides) (void)mOverrides->ClearHostOverride(aHost);
  return IPCResult::Ok();
}
NativeDNSResolverOverrideReceiver::IPCResult
NativeDNSResolverOverrideReceiver::RecvClearOverrides() {
  if (mOverrides) (void)mOverrides->ClearOverrides();
  return IPCResult::Ok();
}

}  // namespace halvane::net
