/*
 * Runs the life of an actor tree. An actor registers under a manager, gets an id, sends through
 * the channel of its top-level actor, and is torn down leaves first when its endpoint is dropped
 * or the channel ends. The top-level actor's map from ids to life handles owns the handles of
 * managed actors and routes incoming messages; actors point back at their handle without owning
 * it. Fatal errors climb to the top-level actor, which either ends the peer's connection or stops
 * the process.
 */
#include "ipc/glue/ProtocolUtils.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <string>

#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/duvurova/src/common/MessageParam.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "platform/hlvglue/StartupState.h"

namespace halvane {
namespace {
constexpr int64_t Abs(int64_t aValue) { return aValue < 0 ? -aValue : aValue; }
}  // namespace
}  // namespace halvane

namespace halvane::ipc {

namespace {

void NoCrashReporter(const char* aKey, const char* aValue) {
  (void)aKey;
  (void)aValue;
  HLV_NOTE_MISSING_NEIGHBOUR("crash reporting (IPC annotations)");
}

constinit halvane::Seam<ActorLayerHooks> sActorLayerSeam({.recordAnnotation = NoCrashReporter});

void ActorFatalError(IProtocol* aActor, const char* aText) { aActor->FatalError(aText); }

}  // namespace

halvane::Seam<ActorLayerHooks>& ActorLayerSeam() { return sActorLayerSeam; }

void InstallActorLayer() {
  // Starts from the hooks in force and replaces one, so others installed earlier survive.
  IPC::MessageActorHooks hooks = IPC::MessageActorSeam().Get();
  hooks.fatalError = ActorFatalError;
  IPC::MessageActorSeam().Install(hooks);
}

EndpointProcInfo EndpointProcInfo::Current() {
  return {base::GetCurrentProcessIdOf(), int32_t(halvane::startup::sOstrelChildID)};
}

// ---- results and fatal errors ------------------------------------------------------------------

IPCResult IPCResult::FailWithReason(IProtocol* aActor, const char* aWhere, const char* aWhy) {
  std::string text = std::string(aWhere) + " " + aWhy + "\n";
  // An actor that has no top-level actor still returns the failure, only without the report. The
  // text has the form "where why" and a newline.
  if (ToplevelProtocolBase* top = aActor->ToplevelProtocol()) {
    top->ProcessingError(MsgProcessingError, text.c_str());
  }
  return Fail();
}

void ReportProtocolError(const char* aText) {
  fprintf(stderr, "Roruri protocol error: %s\n", aText);
}

void CrashOnFatalError(const char* aText, bool aIsParent) {
  ReportProtocolError(aText);
  if (!aIsParent) {
    std::string reason = std::string("Roruri error: \"") + aText + "\". abort()ing as a result.";
    halvane::detail::StopWithReason(reason.c_str(), __LINE__);
  }
  // Saved before the annotation hooks run, since they may change errno.
  const int systemError = errno;
  GetActorLayerHooks().recordAnnotation("IPCFatalErrorMsg", aText);
  if (systemError != 0) {
    GetActorLayerHooks().recordAnnotation("IPCSystemError", std::to_string(systemError).c_str());
  }
  HLV_CRASH("IPC FatalError in the parent process!");
}

// ---- life handles ------------------------------------------------------------------------------

void ActorLifeHandle::Release() {
  if (--mRefCnt == 0) delete this;
}

ActorLifeHandle::~ActorLifeHandle() {
  // The weak handle is cut off first, so its Get() already answers null when ActorDetached runs.
  if (mWeakHandle) {
    mWeakHandle->mHandle = nullptr;
    mWeakHandle = nullptr;
  }
  if (IProtocol* actor = mActor) {
    // Both links are cleared before ActorDetached, which may let go of the actor's last reference:
    // its destructor must not find this half-destroyed handle.
    mActor = nullptr;
    actor->mLifeHandle = nullptr;
    actor->mLinkStatus = LinkStatus::Inactive;
    actor->ActorDetached();
  }
}

IProtocol* WeakActorLifeHandle::Get() const { return mHandle ? mHandle->mActor : nullptr; }

// ---- managed-actor sets ------------------------------------------------------------------------

void ManagedActorSet::Insert(IProtocol* aActor) {
  // The vector is kept sorted by address, on which the binary searches in Remove and Contains
  // rely. Inserting an actor twice changes nothing.
  auto at = std::lower_bound(mActors.begin(), mActors.end(), aActor);
  if (at != mActors.end() && *at == aActor) return;
  mActors.insert(at, aActor);
}

void ManagedActorSet::Remove(IProtocol* aActor) {
  auto at = std::lower_bound(mActors.begin(), mActors.end(), aActor);
  if (at != mActors.end() && *at == aActor) mActors.erase(at);
}

bool ManagedActorSet::Contains(IProtocol* aActor) const {
  return std::binary_search(mActors.begin(), mActors.end(), aActor);
}

// ---- IProtocol ---------------------------------------------------------------------------------

IProtocol::~IProtocol() {
  // A handle can outlive its actor, for instance in a caller's reference, so it must stop pointing
  // here.
  if (mLifeHandle) {
    mLifeHandle->mActor = nullptr;
    mLifeHandle = nullptr;
  }
  if (IProtocol* manager = mManager) {
    // The link is cleared before the release, which may delete the manager. The reference was
    // taken in SetManager.
    mManager = nullptr;
    manager->Release();
  }
}

MessageChannel* IProtocol::GetIPCChannel() const {
  return mToplevel ? &mToplevel->mChannel : nullptr;
}

bqISerialEventTarget* IProtocol::ChannelThread() const {
  return mToplevel ? mToplevel->mWorkerThread.get() : nullptr;
}

void IProtocol::FreeManagee(uint32_t aProtocolId, IProtocol* aActor) {
  (void)aProtocolId;
  (void)aActor;
  FatalError("unreached");
}

int32_t IProtocol::OnMessageReceived(const IPC::Message& aMessage) {
  (void)aMessage;
  // An actor that can no longer send answers dropped, so a late message to it is not reported as
  // unknown.
  return CanSend() ? MsgNotKnown : MsgDropped;
}

int32_t IProtocol::OnMessageReceived(const IPC::Message& aMessage,
                                     std::unique_ptr<IPC::Message>* aReply) {
  (void)aMessage;
  (void)aReply;
  return CanSend() ? MsgNotKnown : MsgDropped;
}

void IProtocol::FatalError(const char* aText) {
  // Climbs manager by manager to the top-level override. The crash below is left for an actor
  // without a manager whose class does not override this.
  if (mManager) {
    mManager->FatalError(aText);
    return;
  }
  CrashOnFatalError(aText, mSide == ParentSide);
}

void IProtocol::SetManager(IProtocol* aManager) {
  HLV_RELEASE_ASSERT(aManager);
  HLV_RELEASE_ASSERT(!mManager || mManager == aManager);
  // Taken before the old reference is released, so setting the same manager again cannot delete it
  // in between.
  aManager->AddRef();
  IProtocol* previous = mManager;
  mManager = aManager;
  if (previous) previous->Release();
  mToplevel = aManager->mToplevel;
}

void IProtocol::ClearManager() {
  IProtocol* previous = mManager;
  mManager = nullptr;
  mToplevel = nullptr;
  if (previous) previous->Release();
}

ActorId ToplevelProtocolBase::NextId() {
  // Parent ids count up and child ids count down: from a start of 0 they run 1, 2, 3 and -1, -2,
  // -3, so the two ends never choose the same one. The check keeps the magnitude of the new id
  // below MSG_ROUTING_CONTROL. The shared segments were given a pointer to this same counter.
  HLV_RELEASE_ASSERT(halvane::Abs(mLastLocalId) < MSG_ROUTING_CONTROL - 1, "actor id overflow");
  mLastLocalId += GetSide() == ParentSide ? 1 : -1;
  return mLastLocalId;
}

// Links the actor to its manager, gives it an id, and enters its handle in the tree's map and
// itself in the manager's set. After a false return the actor has been torn down, and the last
// local handle reference goes on the way out, so a caller may use it further only through a
// reference of its own.
bool IProtocol::SetManagerAndRegister(IProtocol* aManager, ActorId aReservedId) {
  HLV_RELEASE_ASSERT(mLinkStatus == LinkStatus::Inactive,
                     "Actor must be inactive to SetManagerAndRegister");
  SetManager(aManager);
  ToplevelProtocolBase* top = mToplevel;
  mId = aReservedId ? aReservedId : top->NextId();

  mLinkStatus = LinkStatus::Connected;
  // This local reference keeps the handle alive until the map takes one; mLifeHandle does not
  // count.
  RefPtr<ActorLifeHandle> handle = new ActorLifeHandle(this);
  ActorAttached();
  mLifeHandle = handle.get();

  RefPtr<ActorLifeHandle>* entry = top->mActors.Lookup(uint64_t(mId));
  if (aReservedId) {
    // A reserved id must already have the empty entry that TryReserveActorId made. A missing entry
    // or one with a handle stops the process.
    HLV_RELEASE_ASSERT(entry && !*entry, "Entry must be a reservation for reserved actor ID");
    *entry = handle;
  } else {
    HLV_RELEASE_ASSERT(!entry, "Entry must not exist for new actor ID");
    top->mActors.InsertOrUpdate(uint64_t(mId), handle);
  }

  ManagedActorSet* set = aManager->ManagedSetFor(mProtocolId);
  if (set) set->Insert(this);

  // A connected manager with a set for this protocol is the normal case. Under a closing manager
  // the actor joins as closing and goes down with the rest, still returning true. Anything else,
  // including a manager that has no such set, tears the actor down at once.
  if (aManager->mLinkStatus == LinkStatus::Connected && set) return true;
  if (aManager->mLinkStatus != LinkStatus::Connected) {
    mLinkStatus = LinkStatus::Closing;
    if (aManager->mLinkStatus == LinkStatus::Closing && set) return true;
  }
  TearDownActorTree(DestroyReason::ConstructionFailed);
  return false;
}

bool IProtocol::SendMessage(std::unique_ptr<IPC::Message> aMessage, int64_t* aSeqno) {
  // True means only that the actor could send. Whether the channel took the message is not
  // returned here, unlike in SendSyncMessage, which passes on the channel's answer.
  if (!CanSend() || !mToplevel) return false;
  (void)mToplevel->mChannel.Send(std::move(aMessage), aSeqno);  // the channel reports its own
  return true;
}

bool IProtocol::SendSyncMessage(std::unique_ptr<IPC::Message> aMessage,
                                std::unique_ptr<IPC::Message>* aReply) {
  if (!CanSend() || !mToplevel) return false;
  return mToplevel->mChannel.Send(std::move(aMessage), aReply);
}

IProtocol* IProtocol::Lookup(ActorId aId) const {
  return mToplevel ? mToplevel->LookupActor(aId) : nullptr;
}

uint32_t IProtocol::ManagedActorTotal() const {
  uint32_t total = 0;
  for (uint32_t protocol : ManagedProtocolList()) {
    if (ManagedActorSet* set = const_cast<IProtocol*>(this)->ManagedSetFor(protocol)) {
      total += set->Count();
    }
  }
  return total;
}

WeakActorLifeHandle* IProtocol::GetWeakLifeHandle() {
  if (!mLifeHandle) return nullptr;
  // Made on first use and shared by later callers, with the event target of whoever asked first.
  if (!mLifeHandle->mWeakHandle) {
    mLifeHandle->mWeakHandle = new WeakActorLifeHandle(mLifeHandle, CallerSerialEventTarget());
  }
  return mLifeHandle->mWeakHandle.get();
}

void IProtocol::MarkActorTreeClosing() {
  // The early return also skips the actors below, so a subtree that is already closing is not
  // walked again.
  if (mLinkStatus != LinkStatus::Connected) return;
  for (uint32_t protocol : ManagedProtocolList()) {
    if (ManagedActorSet* set = ManagedSetFor(protocol)) {
      for (IProtocol* actor : *set) actor->MarkActorTreeClosing();
    }
  }
  mLinkStatus = LinkStatus::Closing;
}

void IProtocol::Unregister() {
  // A top-level actor has no manager and appears in no map or set, so there is nothing to undo.
  if (!mManager) return;
  // This may drop the last reference to the handle and, through it, to the actor. Callers hold the
  // handle across the call, as TearDownActorTree does with keepAlive.
  if (mToplevel) (void)mToplevel->mActors.Remove(uint64_t(mId));  // absent after a cancel
  if (ManagedActorSet* set = mManager->ManagedSetFor(mProtocolId)) set->Remove(this);
}

void IProtocol::TearDownActorTree(DestroyReason aReason) {
  // Inactive and destroyed actors are skipped, which makes a repeated or nested call harmless.
  if (mLinkStatus != LinkStatus::Connected && mLinkStatus != LinkStatus::Closing) return;
  // The whole tree is marked before the first ActorDestroy runs, so no callback sees a managee
  // still connected beside one already destroyed.
  MarkActorTreeClosing();

  // Holds the handles of the actors removed here until their callbacks are over, so none is
  // deleted while the walk still needs it.
  std::vector<RefPtr<ActorLifeHandle>> keepAlive;
  keepAlive.emplace_back(mLifeHandle);
  // Reasons from OrderlyShutdown upwards reach the descendants unchanged. For lower ones the
  // managees are told AncestorDeleted, since only this actor was the direct target.
  const DestroyReason descendantReason =
      uint32_t(aReason) >= uint32_t(DestroyReason::OrderlyShutdown)
          ? aReason
          : DestroyReason::AncestorDeleted;

  auto firstNonEmpty = [](IProtocol* aActor) -> ManagedActorSet* {
    for (uint32_t protocol : aActor->ManagedProtocolList()) {
      ManagedActorSet* set = aActor->ManagedSetFor(protocol);
      if (set && !set->IsEmpty()) return set;
    }
    return nullptr;
  };
  // Leaves first: each round removes one actor without managees of its own.
  while (ManagedActorSet* set = firstNonEmpty(this)) {
    // The search starts afresh each round because ActorDestroy may change the tree. If A manages B
    // and B manages C, the order is C, B, A.
    IProtocol* leaf = set->Last();
    while (ManagedActorSet* below = firstNonEmpty(leaf)) leaf = below->Last();
    keepAlive.emplace_back(leaf->mLifeHandle);
    // Status and registration change before any callback, so a nested tear-down of the leaf
    // returns at once and the search cannot find it again. Pending replies are rejected while the
    // actor has not yet seen ActorDestroy.
    leaf->mLinkStatus = LinkStatus::Destroyed;
    leaf->Unregister();
    leaf->RejectAllReplies(ResponseRejectReason::ActorDestroyed);
    leaf->ActorDestroy(descendantReason);
  }

  // A callback above may have torn down this actor in a nested call. Its status is then Destroyed,
  // and ActorDestroy must not run a second time.
  if (mLinkStatus == LinkStatus::Closing) {
    mLinkStatus = LinkStatus::Destroyed;
    Unregister();
    RejectAllReplies(ResponseRejectReason::ActorDestroyed);
    ActorDestroy(aReason);
  }
  // The first entry is this actor's own handle, so the actor may be gone after the first round;
  // only locals are touched from here on.
  for (auto& handle : keepAlive) handle = nullptr;
}

// ---- ToplevelProtocolBase ----------------------------------------------------------------------

ToplevelProtocolBase::ToplevelProtocolBase(const char* aName, uint32_t aProtocolId, Side aSide)
    : IProtocol(aProtocolId, aSide),
      mSegments(aSide == ParentSide ? ProtocolSide::Parent : ProtocolSide::Child, &mLastLocalId,
                this),
      mChannel(aName, this) {
  // Managed actors copy this pointer in SetManager. Pointing at itself lets the IProtocol helpers
  // work unchanged on the top-level actor.
  mToplevel = this;
}

ToplevelProtocolBase::~ToplevelProtocolBase() {
  // Only reachable without the self-reference of an open tree: the handle must not detach us.
  if (mLifeHandle) {
    mLifeHandle->mActor = nullptr;
    mLifeHandle = nullptr;
  }
}

void ToplevelProtocolBase::Connect(bqISerialEventTarget* aEventTarget) {
  mWorkerThread = aEventTarget ? aEventTarget : CallerSerialEventTarget();
  mLinkStatus = LinkStatus::Connected;
  RefPtr<ActorLifeHandle> handle = new ActorLifeHandle(this);
  ActorAttached();
  mLifeHandle = handle.get();
  // No map holds a top-level actor's handle, so the tree keeps this reference to itself until
  // ChannelEnded gives it up.
  mOwnHandle = std::move(handle);
}

bool ToplevelProtocolBase::Open(OwnedPort aPort, const bqID& aChannelId, EndpointProcInfo aPeer,
                                bqISerialEventTarget* aEventTarget) {
  // The peer and the life handle are set before the channel opens, because message handling and
  // FatalError use them as soon as messages arrive.
  mPeer = aPeer;
  Connect(aEventTarget);
  (void)mChannel.Open(std::move(aPort), GetSide(), aChannelId, aEventTarget);  // always true
  return true;
}

bool ToplevelProtocolBase::OpenInProcess(ToplevelProtocolBase* aOther,
                                         bqISerialEventTarget* aEventTarget, Side aSide) {
  // Both ends name this process as their peer, so FatalError does not treat the other end as a
  // remote child and stops the process.
  mPeer = aOther->mPeer = EndpointProcInfo::Current();
  Connect(nullptr);
  aOther->Connect(aEventTarget);
  (void)mChannel.OpenPair(&aOther->mChannel, aEventTarget,
                          aSide == UnknownSide ? GetSide() : aSide);  // always true
  return true;
}

bool ToplevelProtocolBase::OpenWithinThread(ToplevelProtocolBase* aOther, Side aSide) {
  mPeer = aOther->mPeer = EndpointProcInfo::Current();
  Connect(nullptr);
  aOther->Connect(nullptr);
  (void)mChannel.OpenPairOnSameThread(&aOther->mChannel,
                                      aSide == UnknownSide ? GetSide() : aSide);  // always true
  return true;
}

void ToplevelProtocolBase::Close() { mChannel.Close(); }

void ToplevelProtocolBase::SendImpendingShutdown() {
  if (CanSend()) mChannel.SendImpendingShutdown();
}

void ToplevelProtocolBase::SetSyncReplyTimeout(int32_t aMs) {
  if (!(mWorkerThread && mWorkerThread->IsOnCurrentThread())) {
    halvane::detail::StopWithReason(
        "HLV_RELEASE_ASSERT(mWorkerThread && mWorkerThread->IsOnCurrentThread()) (not on worker "
        "thread!)",
        __LINE__);
  }
  // The channel gets half the time, rounded up: 5 ms becomes 3, and 1 stays 1. The 64-bit sum
  // keeps INT32_MAX from overflowing. Zero or a negative value means no time-out.
  mChannel.SetReplyTimeoutMs(aMs > 0 ? int32_t((int64_t(aMs) + 1) / 2)
                                     : MessageChannel::kNoTimeout);
}

bool ToplevelProtocolBase::TryReserveActorId(ActorId aId) {
  if (aId == MSG_ROUTING_CONTROL || aId == MSG_ROUTING_NONE) return false;
  // A reserved id was chosen by the peer, so it must carry the peer's sign: the child accepts only
  // positive ids, the parent only negative ones.
  if (GetSide() == ChildSide ? aId <= 0 : aId >= 0) return false;
  if (mActors.Contains(uint64_t(aId))) return false;
  // The empty handle marks the reservation. It blocks a second one, and LookupActor answers null
  // for it until SetManagerAndRegister fills it.
  mActors.InsertOrUpdate(uint64_t(aId), RefPtr<ActorLifeHandle>());
  return true;
}

void ToplevelProtocolBase::CancelActorIdReservation(ActorId aId) {
  RefPtr<ActorLifeHandle>* entry = mActors.Lookup(uint64_t(aId));
  // An entry with a handle belongs to a registered actor and stays.
  if (entry && !*entry) (void)mActors.Remove(uint64_t(aId));  // present: looked up above
}

IProtocol* ToplevelProtocolBase::LookupActor(ActorId aId) const {
  RefPtr<ActorLifeHandle>* entry = mActors.Lookup(uint64_t(aId));
  return entry && *entry ? (*entry)->Get() : nullptr;
}

bool ToplevelProtocolBase::PeerIsAnotherProcess() const {
  // The channel learns that its peer is remote only once the port says so, which may be after
  // the peer's first messages: the identity given at open answers first.
  if (mPeer.mPid != -1) return mPeer.mPid != base::GetCurrentProcessIdOf();
  return mChannel.IsCrossProcess();
}

void ToplevelProtocolBase::FatalError(const char* aText) {
  // The browser may hold either end (the utility media service's child end lives there).
  const bool browser = GetSide() == ParentSide || VRE_IsParentProcess();
  if (browser && PeerIsAnotherProcess()) {
    // A child's bad message ends that child's connection, never the browser: the readers unwind
    // with their texts and the dispatcher answers MsgValueError.
    ReportProtocolError(aText);
    GetActorLayerHooks().recordAnnotation("IPCFatalErrorMsg", aText);
    // Each error is logged and annotated, but the connection is broken and the child ended only
    // for the first.
    if (mFatalErrorReported) return;
    mFatalErrorReported = true;
    mChannel.ForceConnectionError();
    if (mPeer.mPid > 0) GetMessageChannelHooks().endChildAfterProtocolError(mPeer.mPid);
    return;
  }
  CrashOnFatalError(aText, GetSide() == ParentSide);
}

IProtocol* ToplevelProtocolBase::RouteFor(const IPC::Message& aMessage) {
  const ActorId route = aMessage.routing_id();
  if (route == MSG_ROUTING_CONTROL) return this;
  return LookupActor(route);
}

int32_t ToplevelProtocolBase::HandleMessage(const IPC::Message& aMessage) {
  if (aMessage.routing_id() == MSG_ROUTING_CONTROL) {
    // Shared-segment notices concern the tree as a whole and go to mSegments; the other control
    // messages are the top-level actor's own.
    switch (aMessage.type()) {
      case SHMEM_CREATED_MESSAGE_TYPE:
        return mSegments.OnSharedSegmentCreated(aMessage);
      case SHMEM_DESTROYED_MESSAGE_TYPE:
        return mSegments.OnSharedSegmentDestroyed(aMessage);
      default:
        return OnMessageReceived(aMessage);
    }
  }
  IProtocol* actor = RouteFor(aMessage);
  // An id that names no live actor of this tree: the peer raced a tear-down, or made it up. An
  // asynchronous message for it is ignored.
  if (!actor || !actor->mLifeHandle) return MsgProcessed;
  // The message may tear this actor down, so the extra reference keeps it alive until its handler
  // has returned.
  RefPtr<ActorLifeHandle> hold = actor->mLifeHandle;
  switch (aMessage.type()) {
    case ENDPOINT_DROPPED_MESSAGE_TYPE:
    case ENDPOINT_BOUND_MESSAGE_TYPE:
      return actor->OnEndpointControl(aMessage.type());
    default:
      return actor->OnMessageReceived(aMessage);
  }
}

int32_t IProtocol::OnEndpointControl(uint32_t aType) {
  // Only a dropped endpoint needs action; a bound one is just acknowledged.
  if (aType == ENDPOINT_DROPPED_MESSAGE_TYPE) TearDownActorTree(DestroyReason::EndpointDropped);
  return MsgProcessed;
}

int32_t ToplevelProtocolBase::HandleSyncMessage(const IPC::Message& aMessage,
                                                std::unique_ptr<IPC::Message>* aReply) {
  IProtocol* actor = RouteFor(aMessage);
  // A synchronous sender is waiting for an answer, so a missing actor is reported as dropped here,
  // not passed over as in HandleMessage.
  if (!actor || !actor->mLifeHandle) return MsgDropped;
  RefPtr<ActorLifeHandle> hold = actor->mLifeHandle;
  return actor->OnMessageReceived(aMessage, aReply);
}

void ToplevelProtocolBase::ChannelEnded(DestroyReason aReason) {
  RefPtr<ActorLifeHandle> hold = mOwnHandle;
  TearDownActorTree(aReason);
  // Cleared only after the tear-down, so the shared segments still exist while the ActorDestroy
  // callbacks run.
  mSegments.Clear();
  hold = nullptr;
  // The channel is still inside its notification: the last reference of the tree goes later.
  if (mOwnHandle) {
    (void)ReleaseOnTargetThread("ProxyDelete ActorLifeHandle", mWorkerThread.get(),
                                std::move(mOwnHandle), true);  // released here without a target
  }
}

// A close and an error take the same path and differ only in the reason the actors are given.
void ToplevelProtocolBase::OnChannelClose() { ChannelEnded(DestroyReason::OrderlyShutdown); }

void ToplevelProtocolBase::OnChannelError() { ChannelEnded(DestroyReason::AbnormalShutdown); }

}  // namespace halvane::ipc
