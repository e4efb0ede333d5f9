/*
 * Keeps the callbacks of requests that await a reply, and answers such requests on the receiving
 * side. SendWithReply files the callbacks in a vector sorted by sequence number, then reply type;
 * Deliver searches that order, takes the entry out and only then runs its callbacks. A resolver
 * holds the prepared reply until ResolveOrReject moves it out, so a null mReply means answered.
 * That one field decides both which thread may delete the resolver and whether its destructor
 * still sends a rejection.
 */
#include "ipc/glue/PendingReplies.h"

#include <algorithm>

#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::ipc {

namespace {

bool KeyBelowOrEqual(int64_t aSeqno, uint32_t aType, int64_t aOtherSeqno, uint32_t aOtherType) {
  return aSeqno < aOtherSeqno || (aSeqno == aOtherSeqno && aType <= aOtherType);
}

}  // namespace

void PendingReplies::Add(int64_t aSeqno, uint32_t aReplyType, ResolveCallback aResolve,
                         RejectCallback aReject) {
  // The comparison counts equal keys as below, so a duplicate goes behind those already waiting.
  // With (5,1), (7,2), (7,3) stored, a second (7,2) is inserted at index 2.
  auto at = std::partition_point(mEntries.begin(), mEntries.end(), [&](const Entry& aEntry) {
    return KeyBelowOrEqual(aEntry.mSeqno, aEntry.mReplyType, aSeqno, aReplyType);
  });
  mEntries.insert(at, Entry{aSeqno, aReplyType, std::move(aResolve), std::move(aReject)});
}

int32_t PendingReplies::Deliver(IProtocol* aActor, const IPC::Message& aReply) {
  const int64_t seqno = aReply.seqno();
  const uint32_t type = aReply.type();
  // Strictly-below stops at the first equal key, so among duplicates the oldest entry is answered
  // first.
  auto at = std::partition_point(mEntries.begin(), mEntries.end(), [&](const Entry& aEntry) {
    return aEntry.mSeqno < seqno || (aEntry.mSeqno == seqno && aEntry.mReplyType < type);
  });
  // The search only yields the place where the key would stand. With (5,1) and (9,1) stored, a
  // reply (7,1) lands on (9,1), which must not be consumed.
  if (at == mEntries.end() || at->mSeqno != seqno || at->mReplyType != type) {
    return MsgProcessingError;
  }
  // The entry leaves the list before a callback runs: a callback that adds an entry could
  // reallocate the vector and invalidate the iterator, and a repeated reply must not find it
  // again.
  ResolveCallback resolve = std::move(at->mResolve);
  RejectCallback reject = std::move(at->mReject);
  mEntries.erase(at);

  IPC::MessageReader reader(aReply, aActor);
  bool resolved;
  if (!reader.ReadBool(&resolved)) {
    reject(ResponseRejectReason::ReplyUnreadable);
    return MsgValueError;
  }
  if (resolved) {
    int32_t result = resolve(&reader);
    // A resolve callback that reports failure is followed by reject, and its own code goes back to
    // the caller.
    if (result != MsgProcessed) reject(ResponseRejectReason::ReplyUnreadable);
    return result;
  }
  uint32_t reason;
  const char* fault = nullptr;
  if (!reader.ReadUInt32(&reason)) {
    fault = "Bad iter";
  } else if (reason >= kResponseRejectReasonLimit) {
    // The limit itself is already out of range, so the cast to ResponseRejectReason below sees
    // only values under it.
    fault = "Illegal value";
  }
  if (fault) {
    GetActorLayerHooks().recordAnnotation("IPCReadErrorReason", fault);
    reject(ResponseRejectReason::ReplyUnreadable);
    return MsgValueError;
  }
  reject(ResponseRejectReason(reason));
  return MsgProcessed;
}

void PendingReplies::RejectAll(ResponseRejectReason aReason) {
  // The loop walks a local vector, so a callback that calls Add cannot invalidate it.
  std::vector<Entry> entries = std::move(mEntries);
  mEntries.clear();
  for (Entry& entry : entries) entry.mReject(aReason);
}

bool SendWithReply(IProtocol* aActor, PendingReplies& aReplies,
                   std::unique_ptr<IPC::Message> aRequest, uint32_t aReplyType,
                   ResolveCallback aResolve, RejectCallback aReject) {
  // The sequence number is known only once the send has succeeded, so the entry cannot be filed
  // earlier.
  int64_t seqno = 0;
  if (!aActor->SendMessage(std::move(aRequest), &seqno)) {
    aReject(ResponseRejectReason::SendFailed);
    return false;
  }
  aReplies.Add(seqno, aReplyType, std::move(aResolve), std::move(aReject));
  return true;
}

// ---- RoruriResolverInner -----------------------------------------------------------------------

RoruriResolverInner::RoruriResolverInner(std::unique_ptr<IPC::Message> aReply, IProtocol* aActor)
    : mReply(std::move(aReply)), mWeakHandle(aActor->GetWeakLifeHandle()) {
  HLV_RELEASE_ASSERT(mWeakHandle, "the actor must be registered");
}

// Acquire-release ordering lets the thread that drops the last reference see what other holders
// wrote before deletion.
void RoruriResolverInner::Release() {
  if (mRefCnt.fetch_sub(1, std::memory_order_acq_rel) == 1) DeleteOnOwningThread();
}

namespace {

// Sends aReply from aActor's channel when the actor may still send, else drops it.
void SendIfConnected(IProtocol* aActor, std::unique_ptr<IPC::Message> aReply) {
  if (aActor->CanSend() && aActor->GetIPCChannel()) {
    (void)aActor->GetIPCChannel()->Send(std::move(aReply));  // the channel reports its own
  }
}

// "ProxyDelete RoruriResolverInner": owns the resolver until it runs on the actor's thread.
class ResolverDeleteEvent final : public CancelableRunnableBase {
 public:
  explicit ResolverDeleteEvent(RoruriResolverInner* aResolver) : mResolver(aResolver) {}
  bqresult Run() override {
    mResolver.reset();
    return BQ_OK;
  }
  // A cancelled event must still delete the resolver. The reset leaves the pointer null, so a
  // later Run or the event's destructor does nothing more.
  bqresult Cancel() override { return Run(); }

 private:
  struct Deleter {
    void operator()(RoruriResolverInner* aResolver) const { aResolver->DeleteNow(); }
  };
  std::unique_ptr<RoruriResolverInner, Deleter> mResolver;
};

}  // namespace

void RoruriResolverInner::ResolveOrReject(bool aResolve, Writer aWriter) {
  // Taking the reply first marks the resolver answered even when the actor is gone, so a second
  // call returns early and the destructor sends no rejection.
  std::unique_ptr<IPC::Message> reply = std::move(mReply);
  if (!reply) return;
  IProtocol* actor = mWeakHandle->Get();
  if (!actor) return;
  IPC::MessageWriter writer(*reply, actor);
  (void)writer.WriteBool(aResolve);  // a fresh reply has room
  aWriter(&writer, actor);
  SendIfConnected(actor, std::move(reply));
}

void RoruriResolverInner::DeleteOnOwningThread() {
  bqISerialEventTarget* target = mWeakHandle->ActorEventTarget();
  // Only an unanswered resolver has a rejection to send; an answered one, or one without a target,
  // is deleted on the releasing thread.
  if (!mReply || !target || target->IsOnCurrentThread()) {
    delete this;
    return;
  }
  RefPtr<bqIRunnable> event = new ResolverDeleteEvent(this);
  // A target that refuses has gone with its thread: the runnable's release deletes the resolver.
  (void)target->Dispatch(std::move(event), bqIEventTarget::DISPATCH_NORMAL);
}

RoruriResolverInner::~RoruriResolverInner() {
  std::unique_ptr<IPC::Message> reply = std::move(mReply);
  if (reply) {
    // The weak handle is asked for its actor only on the actor's own thread. Elsewhere the actor
    // counts as null and the reply is dropped unsent.
    IProtocol* actor =
        mWeakHandle->ActorEventTarget() && mWeakHandle->ActorEventTarget()->IsOnCurrentThread()
            ? mWeakHandle->Get()
            : nullptr;
    if (actor) {
      IPC::MessageWriter writer(*reply, actor);
      (void)writer.WriteBool(false);  // a fresh reply has room
      (void)writer.WriteUInt32(uint32_t(ResponseRejectReason::ResolverDropped));
      SendIfConnected(actor, std::move(reply));
    }
  }
}

}  // namespace halvane::ipc
