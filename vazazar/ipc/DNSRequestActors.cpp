/*
 * Carries one name lookup from a process that does not resolve names to one that does, and its
 * answer back. The sender goes out through the manager's constructor hooks; the receiver runs the
 * lookup on its DNS service, copies the record it gets into a plain reply and sends that. The
 * sender rebuilds a record object from the reply, hands it to the listener on the listener's
 * target, then deletes the actor pair. End and wrapper hold counted references to each other, so a
 * request stays alive until the actor's teardown, or a failed start, breaks that cycle. Actors are
 * used on the main thread only, which is why starting and cancelling hop there first.
 */
#include "vazazar/ipc/DNSRequestActors.h"

#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/dns/DNSFlags.h"
#include "vazazar/dns/DNSService.h"
#include "vazazar/ipc/DNSRequestManagerHooks.h"
#include "vazazar/ipc/ForwardingDNSService.h"

namespace halvane::net {
namespace {

// The count is set back to 1 before the delete so that a balanced AddRef and Release during
// destruction goes 1, 2, 1 and does not reach 0 and delete a second time. The acquire-release
// decrement makes writes by other former holders visible to the deleting thread. The return value
// comes from the local, since the object may be gone by then.
#define REMOTE_RELEASE_BODY()                                                 \
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1; \
  if (count == 0) {                                                           \
    mRefCnt.store(1, std::memory_order_relaxed);                              \
    delete this;                                                              \
  }                                                                           \
  return uint32_t(count)

// Built from pointer and length, so zero bytes inside the text survive the copy.
std::string Text(const bqCString& aText) {
  return std::string(aText.BeginReading(), aText.Length());
}
bqCString CText(const std::string& aText) {
  bqCString text;
  text.AssignChars(aText.data(), aText.size());
  return text;
}

// Rebuilds the request from the fields of a cancel message. They have to match those of the
// constructor message, because the receiver names the lookup to its service by host, type, flags,
// resolver URL and origin attributes; the port is carried but not used for that.
DNSRequestArgs ArgsOf(const bqCString& aHost, const bqCString& aTrrServer, int32_t aPort,
                      uint16_t aType, const DNSOriginAttributes& aAttributes, DNSFlags aFlags) {
  DNSRequestArgs args;
  args.host = Text(aHost);
  args.trrServer = Text(aTrrServer);
  args.port = aPort;
  args.type = aType;
  args.originAttributes = aAttributes;
  args.flags = uint32_t(aFlags);
  return args;
}

// Gives null for a null object as well as for one without the interface, so callers can probe a
// record's kind with it. The cast from void is valid only if QueryInterface stored a pointer
// already converted to T. The RefPtr takes its own reference before the extra one is dropped,
// leaving exactly one with the caller.
template <class T>
RefPtr<T> QueryFace(bqISupports* aObject) {
  void* face = nullptr;
  if (!aObject || BQ_FAILED(aObject->QueryInterface(T::kIID, &face))) return nullptr;
  RefPtr<T> result = static_cast<T*>(face);
  static_cast<T*>(face)->Release();  // the reference QueryInterface added
  return result;
}

}  // namespace

// False means there was no wrapper or the send failed. Whether the channel is still open is not
// tested here; the receiver asks CanSend first.
bool DNSRequestEndpoint::SendLookupCompleted(const DNSRequestResponse& aReply) {
  if (!mIPCActor) return false;
  if (DNSRequestParentActor* parent = mIPCActor->AsDNSRequestParent()) {
    return parent->SendLookupCompleted(aReply);
  }
  if (DNSRequestChildActor* child = mIPCActor->AsDNSRequestChild()) {
    return child->SendLookupCompleted(aReply);
  }
  return false;
}

bool DNSRequestEndpoint::SendDelete() {
  if (!mIPCActor) return false;
  // The deletion tears the actor down, which drops mIPCActor: hold the wrapper meanwhile.
  RefPtr<DNSRequestIPCActor> actor = mIPCActor;
  if (DNSRequestParentActor* parent = actor->AsDNSRequestParent()) {
    return PDNSRequestParent::Send__delete__(parent);
  }
  if (DNSRequestChildActor* child = actor->AsDNSRequestChild()) {
    return PDNSRequestChild::Send__delete__(child);
  }
  return false;
}

// The two wrappers forward to their end.
#define DNS_REQUEST_WRAPPER_HANDLERS(Wrapper)                                                \
  Wrapper::IPCResult Wrapper::RecvCancelDNSRequest(                                          \
      const bqCString& aHost, const bqCString& aTrrServer, const int32_t& aPort,             \
      const uint16_t& aType, const DNSOriginAttributes& aAttributes, const DNSFlags& aFlags, \
      const bqresult& aReason) {                                                             \
    if (mDNSRequest) {                                                                       \
      mDNSRequest->OnRecvCancelDNSRequest(                                                   \
          ArgsOf(aHost, aTrrServer, aPort, aType, aAttributes, aFlags), aReason);            \
    }                                                                                        \
    return IPCResult::Ok();                                                                  \
  }                                                                                          \
  Wrapper::IPCResult Wrapper::RecvLookupCompleted(const DNSRequestResponse& aReply) {        \
    if (!mDNSRequest || !mDNSRequest->OnRecvLookupCompleted(aReply)) {                       \
      return IPCResult::FailWithReason(this, "RecvLookupCompleted", "unknown answer");       \
    }                                                                                        \
    return IPCResult::Ok();                                                                  \
  }                                                                                          \
  void Wrapper::ActorDestroy(::halvane::ipc::DestroyReason) {                                \
    if (RefPtr<DNSRequestEndpoint> request = std::move(mDNSRequest)) {                       \
      request->OnIPCActorDestroy();                                                          \
    }                                                                                        \
  }

// ActorDestroy moves the end out of the wrapper before calling it: that breaks the reference
// cycle, and the local keeps the end alive through the call. After that, or after DropEndpoint, a
// cancel is ignored, while an answer fails the message because nobody can take it.
DNS_REQUEST_WRAPPER_HANDLERS(DNSRequestChildActor)
DNS_REQUEST_WRAPPER_HANDLERS(DNSRequestParentActor)

// ---- the sender ----

DNSRequestSender::DNSRequestSender(const DNSRequestArgs& aArgs, bqIDNSListener* aListener,
                                   bqIEventTarget* aTarget)
    : mArgs(aArgs), mListener(aListener), mTarget(aTarget) {}

bqresult DNSRequestSender::QueryInterface(const bqIID& aIID, void** aResult) {
  // The pointer is converted to the bqICancelable base before it becomes void. The class has two
  // polymorphic bases, and a bare this could point at the DNSRequestEndpoint part instead.
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqICancelable::kIID)) {
    AddRef();
    *aResult = static_cast<bqICancelable*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}
uint32_t DNSRequestSender::AddRef() {
  // Relaxed order is enough for taking a reference; the ordering that deletion needs is in
  // Release. The count starts at 0, so a new object has no owner until the first RefPtr.
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}
uint32_t DNSRequestSender::Release() { REMOTE_RELEASE_BODY(); }

// SetIPCActor has to come first: without a wrapper this returns without sending and without
// calling the listener. The caller must hold its own reference, since the failure path gives up
// the wrapper's.
void DNSRequestSender::StartRequest() {
  if (!BQ_IsMainThread()) {
    RefPtr<DNSRequestSender> self = this;
    (void)DispatchToMainThread(  // a refused dispatch at shutdown leaves the lookup unanswered
        NewRunnableFunction("DNSRequestSender::StartRequest", [self] { self->StartRequest(); }));
    return;
  }
  if (!mIPCActor) return;
  const DNSRequestManagerHooks& hooks = GetDNSRequestManagerHooks();
  // Held locally because a failing constructor send may tear the actor down and clear mIPCActor
  // while the hook is still running.
  RefPtr<DNSRequestIPCActor> actor = mIPCActor;
  bool sent = false;
  if (DNSRequestChildActor* child = actor->AsDNSRequestChild()) {
    sent = hooks.sendChildConstructor(child, mArgs);
  } else if (DNSRequestParentActor* parent = actor->AsDNSRequestParent()) {
    sent = hooks.sendParentConstructor(parent, mArgs);
  }
  // If the failed send already destroyed the actor, OnIPCActorDestroy has cleared mIPCActor and
  // this test is false, so the service is not told twice that the request is done.
  if (!sent && mIPCActor == actor) {
    // Nothing carries the request: the listener is never called, and the request is done.
    actor->DropEndpoint();
    // Called by hand: with the end dropped, a later ActorDestroy of the wrapper has nothing to
    // forward to.
    OnIPCActorDestroy();
  }
}

// Only passes the wish on. It returns BQ_OK even when nothing could be sent, does not call the
// listener and keeps the actor; an outcome still arrives as an ordinary answer through
// OnRecvLookupCompleted.
bqresult DNSRequestSender::Cancel(bqresult aReason) {
  if (!BQ_IsMainThread()) {
    RefPtr<DNSRequestSender> self = this;
    (void)DispatchToMainThread(NewRunnableFunction(  // refused only at shutdown
        "DNSRequestSender::Cancel", [self, aReason] { (void)self->Cancel(aReason); }));
    return BQ_OK;
  }
  // Also covers a null mIPCActor, which the branches below dereference.
  if (!CanSend()) return BQ_OK;
  const bqCString host = CText(mArgs.host);
  const bqCString server = CText(mArgs.trrServer);
  const DNSFlags flags = DNSFlags(mArgs.flags);
  if (DNSRequestParentActor* parent = mIPCActor->AsDNSRequestParent()) {
    (void)parent->SendCancelDNSRequest(host, server, mArgs.port, mArgs.type, mArgs.originAttributes,
                                       flags, aReason);
  } else if (DNSRequestChildActor* child = mIPCActor->AsDNSRequestChild()) {
    (void)child->SendCancelDNSRequest(host, server, mArgs.port, mArgs.type, mArgs.originAttributes,
                                      flags, aReason);
  }
  return BQ_OK;
}

// Stores the outcome, delivers it, then deletes the actor. An unknown reply kind returns false
// before any of that, and the wrapper turns it into a failed message.
bool DNSRequestSender::OnRecvLookupCompleted(const DNSRequestResponse& aReply) {
  switch (aReply.type()) {
    case DNSRequestResponse::Tbqresult:
      // mResultRecord stays null here; in the two record cases mResultStatus stays BQ_OK. The
      // listener therefore gets either a status or a record.
      mResultStatus = aReply.get_bqresult();
      break;
    case DNSRequestResponse::TIPCTypeRecord:
      // The host comes from the request, as IPCTypeRecord does not carry it.
      mResultRecord = new RemoteByTypeRecord(aReply.get_IPCTypeRecord(), mArgs.host);
      break;
    case DNSRequestResponse::TDNSRecord:
      // The flags are those of this request, not of the answer; they decide later whether the
      // canonical name may be read.
      mResultRecord = new RemoteAddrRecord(aReply.get_DNSRecord(), mArgs.flags,
                                           GetDNSRequestManagerHooks().useSocketProcess());
      break;
    default:
      return false;
  }
  // Without a target, the listener runs right here, before the deletion is sent.
  if (!mTarget || mTarget->IsOnCurrentThread()) {
    CallOnLookupComplete();
  } else {
    // The deletion below can release the wrapper's reference to this sender before the target runs
    // the task, so the task needs its own.
    RefPtr<DNSRequestSender> self = this;
    (void)mTarget->Dispatch(  // a target that refuses has gone with its listener
        NewRunnableFunction("DNSRequestSender::CallOnLookupComplete",
                            [self] { self->CallOnLookupComplete(); }),
        0);
  }
  (void)SendDelete();  // the peer's actor goes with it; a closed channel has already torn it down
  return true;
}

void DNSRequestSender::CallOnLookupComplete() {
  if (!mListener) return;
  (void)mListener->OnLookupComplete(this, mResultRecord, mResultStatus);  // the listener's own
}

// Members are still touched after the service has been told, so the caller must keep the sender
// alive; ActorDestroy does so with its local. Clearing mIPCActor releases this end's half of the
// cycle.
void DNSRequestSender::OnIPCActorDestroy() {
  if (RefPtr<ForwardingDNSService> service = ForwardingDNSService::GetSingleton()) {
    service->NotifyRequestDone(this);
  }
  mIPCActor = nullptr;
}

// ---- the receiver ----

bqresult DNSRequestReceiver::QueryInterface(const bqIID& aIID, void** aResult) {
  // As in the sender, the conversion to the interface base comes before the pointer turns into
  // void.
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIDNSListener::kIID)) {
    AddRef();
    *aResult = static_cast<bqIDNSListener*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}
uint32_t DNSRequestReceiver::AddRef() {
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}
uint32_t DNSRequestReceiver::Release() { REMOTE_RELEASE_BODY(); }

// Sends an answer itself only when the lookup could not be started; otherwise OnLookupComplete
// does.
void DNSRequestReceiver::DoAsyncResolve(const DNSRequestArgs& aArgs) {
  // Kept before the lookup starts, because OnLookupComplete reads them to decide about the
  // canonical name.
  mFlags = aArgs.flags;
  // This is the answer sent when there is no service.
  bqresult rv = BQ_ERROR_NOT_AVAILABLE;
  if (mService) {
    // The handle is dropped on return: a cancel names the lookup by its arguments and this
    // listener, not by the handle.
    RefPtr<bqICancelable> request;
    rv = mService->AsyncResolveWithAttributes(CText(aArgs.host), aArgs.type, aArgs.flags,
                                              aArgs.trrServer, aArgs.port, this, MainThreadObject(),
                                              aArgs.originAttributes, getter_AddRefs(request));
  }
  if (BQ_FAILED(rv) && CanSend()) {
    (void)SendLookupCompleted(DNSRequestResponse(rv));  // a closed channel takes nothing
  }
}

void DNSRequestReceiver::OnRecvCancelDNSRequest(const DNSRequestArgs& aArgs, bqresult aReason) {
  if (!mService) return;
  (void)mService->CancelAsyncResolveWithAttributes(  // nothing to cancel is no failure here
      CText(aArgs.host), aArgs.type, aArgs.flags, aArgs.trrServer, this, aReason,
      aArgs.originAttributes);
}

// Flattens the record into values that can cross processes. The address face is tried first;
// whatever lacks it goes out as a by-type answer.
bqresult DNSRequestReceiver::OnLookupComplete(bqICancelable*, bqIDNSRecord* aRecord,
                                              bqresult aStatus) {
  if (!CanSend()) return BQ_OK;
  if (BQ_FAILED(aStatus)) {
    (void)SendLookupCompleted(DNSRequestResponse(aStatus));  // checked by CanSend above
    return BQ_OK;
  }
  RefPtr<bqIDNSAddrRecord> addr = QueryFace<bqIDNSAddrRecord>(aRecord);
  if (addr) {
    DNSRecord record;
    // Left empty when the name was not asked for; the requesting side refuses to give it out in
    // that case too.
    if (mFlags & RESOLVE_CANONICAL_NAME) {
      std::string name;
      if (BQ_SUCCEEDED(addr->GetCanonicalName(name))) record.canonicalName() = CText(name);
    }
    // The loop ends when the getter fails at the end of the list. The port passed here does not
    // reach callers of GetNextAddr on the other side, which sets the port they ask for.
    NetAddr next;
    while (BQ_SUCCEEDED(addr->GetNextAddr(80, &next))) record.addrs().push_back(next);
    uint32_t mode = 0;
    // Each getter of an address record answers; a failing one leaves its default.
    (void)addr->IsTRR(&record.isTRR());
    (void)addr->GetEffectiveTRRMode(&mode);
    // Keeps the enum within 0 to 3: a mode of 3 stays 3, a mode of 5 becomes 0.
    record.effectiveTRRMode() = TRRMode(mode > 3 ? 0 : mode);
    (void)addr->GetTrrFetchDuration(&record.trrFetchDuration());
    (void)addr->GetTrrFetchDurationNetworkOnly(&record.trrFetchDurationNetworkOnly());
    (void)addr->GetTtl(&record.ttl());
    (void)addr->GetLastUpdate(&record.lastUpdate());
    (void)SendLookupCompleted(DNSRequestResponse(std::move(record)));
    return BQ_OK;
  }
  // A null record, or one with neither face, is still answered, with the default results, so the
  // requesting side is not left waiting.
  IPCTypeRecord typed;
  RefPtr<bqIDNSByTypeRecord> byType = QueryFace<bqIDNSByTypeRecord>(aRecord);
  // A by-type record always has its results; an unreadable one travels as "no results".
  if (byType && BQ_FAILED(byType->GetTypedResults(&typed.results))) typed.results = {};
  // TTL and TRR flag are read from the HTTPS face only; a record without it travels with 0 and
  // false.
  if (RefPtr<bqIDNSHTTPSSVCRecord> https = QueryFace<bqIDNSHTTPSSVCRecord>(aRecord)) {
    // Both getters always answer; a failing one leaves the default of 0 and false.
    (void)https->GetTtl(&typed.ttl);
    (void)https->IsTRR(&typed.isTRR);
  }
  (void)SendLookupCompleted(DNSRequestResponse(typed));
  return BQ_OK;
}

// ---- the rebuilt records ----

RemoteAddrRecord::RemoteAddrRecord(const DNSRecord& aRecord, uint32_t aFlags,
                                   bool aResolvedInSocketProcess)
    : mCanonicalName(Text(aRecord.canonicalName())),
      mAddresses(aRecord.addrs()),
      mFlags(aFlags),
      mTrrFetchDuration(aRecord.trrFetchDuration()),
      mTrrFetchDurationNetworkOnly(aRecord.trrFetchDurationNetworkOnly()),
      mIsTRR(aRecord.isTRR()),
      mResolvedInSocketProcess(aResolvedInSocketProcess),
      mEffectiveTRRMode(uint32_t(aRecord.effectiveTRRMode())),
      mTtl(aRecord.ttl()),
      mLastUpdate(aRecord.lastUpdate()) {}

bqresult RemoteAddrRecord::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIDNSRecord::kIID) ||
      aIID.Equals(bqIDNSAddrRecord::kIID)) {
    AddRef();
    *aResult = static_cast<bqIDNSAddrRecord*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}
uint32_t RemoteAddrRecord::AddRef() {
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}
uint32_t RemoteAddrRecord::Release() { REMOTE_RELEASE_BODY(); }

// Depends on the request's flags, so it fails without RESOLVE_CANONICAL_NAME even if the answer
// held a name.
bqresult RemoteAddrRecord::GetCanonicalName(std::string& aName) {
  if (!(mFlags & RESOLVE_CANONICAL_NAME)) return BQ_ERROR_NOT_AVAILABLE;
  aName = mCanonicalName;
  return BQ_OK;
}
// Moves a cursor that all holders of this record share and that has no lock. With two addresses,
// the first two calls succeed and the third fails until Rewind. The port is set on the caller's
// copy, so the stored list is unchanged.
bqresult RemoteAddrRecord::GetNextAddr(uint16_t aPort, NetAddr* aAddr) {
  if (mCursor >= mAddresses.size()) return BQ_ERROR_NOT_AVAILABLE;
  *aAddr = mAddresses[mCursor++];
  aAddr->SetPortHostOrder(aPort);
  return BQ_OK;
}
// Gives the full list wherever the cursor stands, with the ports as they arrived.
bqresult RemoteAddrRecord::GetAddresses(std::vector<NetAddr>* aAddrs) {
  *aAddrs = mAddresses;
  return BQ_OK;
}
// Advances the same cursor as GetNextAddr, and its error at the end of the list is passed through.
// The address counts as used even if writing the text fails.
bqresult RemoteAddrRecord::GetNextAddrAsString(std::string& aText) {
  NetAddr addr;
  BQ_TRY(GetNextAddr(0, &addr));
  char buffer[NetAddr::kIPv6TextSize];
  if (!addr.WriteAddressText(buffer, sizeof(buffer))) return BQ_ERROR_FAILURE;
  aText = buffer;
  return BQ_OK;
}
bqresult RemoteAddrRecord::HasMore(bool* aResult) {
  *aResult = mCursor < mAddresses.size();
  return BQ_OK;
}
bqresult RemoteAddrRecord::Rewind() {
  mCursor = 0;
  return BQ_OK;
}
bqresult RemoteAddrRecord::IsTRR(bool* aResult) {
  *aResult = mIsTRR;
  return BQ_OK;
}
// Not part of the answer: it is what the useSocketProcess hook said when the reply arrived.
bqresult RemoteAddrRecord::ResolvedInSocketProcess(bool* aResult) {
  *aResult = mResolvedInSocketProcess;
  return BQ_OK;
}
bqresult RemoteAddrRecord::GetTrrFetchDuration(double* aMs) {
  *aMs = mTrrFetchDuration;
  return BQ_OK;
}
bqresult RemoteAddrRecord::GetTrrFetchDurationNetworkOnly(double* aMs) {
  *aMs = mTrrFetchDurationNetworkOnly;
  return BQ_OK;
}
bqresult RemoteAddrRecord::GetEffectiveTRRMode(uint32_t* aMode) {
  *aMode = mEffectiveTRRMode;
  return BQ_OK;
}
// The receiver puts no skip reason into its answer, so there is none to report.
bqresult RemoteAddrRecord::GetTrrSkipReason(uint32_t* aReason) {
  *aReason = 0;
  return BQ_OK;
}
// The value as it was sent, not counted down since; GetLastUpdate gives the stamp that came with
// it.
bqresult RemoteAddrRecord::GetTtl(uint32_t* aTtl) {
  *aTtl = mTtl;
  return BQ_OK;
}
bqresult RemoteAddrRecord::GetLastUpdate(TimeStamp* aStamp) {
  *aStamp = mLastUpdate;
  return BQ_OK;
}

RemoteByTypeRecord::RemoteByTypeRecord(const IPCTypeRecord& aRecord, const std::string& aHost)
    : ByTypeRecordFaces(BQ_ERROR_ILLEGAL_VALUE),
      mResults(aRecord.results),
      mHost(aHost),
      mTtl(aRecord.ttl),
      mIsTRR(aRecord.isTRR) {}

bqresult RemoteByTypeRecord::QueryInterface(const bqIID& aIID, void** aResult) {
  // The base class picks the face; its yes or no is only turned into a result code here.
  return QueryFaces(aIID, aResult) ? BQ_OK : BQ_NOINTERFACE;
}
uint32_t RemoteByTypeRecord::AddRef() {
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}
uint32_t RemoteByTypeRecord::Release() { REMOTE_RELEASE_BODY(); }

// Reads 0 for an answer whose original record had no HTTPS face, as the receiver takes the TTL
// from there alone.
bqresult RemoteByTypeRecord::GetTtl(uint32_t* aTtl) {
  *aTtl = mTtl;
  return BQ_OK;
}
bqresult RemoteByTypeRecord::IsTRR(bool* aResult) {
  *aResult = mIsTRR;
  return BQ_OK;
}

}  // namespace halvane::net
