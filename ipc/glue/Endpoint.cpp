/*
 * Serializes the two kinds of endpoint, checks them on arrival, and settles what happens to a
 * managed one that is never bound. Each reader takes fields in the order its writer put them and
 * returns false on short or out-of-range data, while writers stop on values that would be a local
 * bug. A ManagedEndpoint keeps its state in one optional Inner: the constructor sets mOtherSide,
 * Read sets mReceiverTop, never both. Write, Bind and Drop empty that optional when they take the
 * endpoint over, so it has a single outcome.
 */
#include "ipc/glue/Endpoint.h"

#include "ipc/glue/ProtocolMessageUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/StartupState.h"

namespace halvane::ipc {

namespace {

void WriteProcInfo(IPC::MessageWriter* aWriter, const EndpointProcInfo& aInfo) {
  (void)aWriter->WriteInt64(aInfo.mPid);  // writers always succeed
  (void)aWriter->WriteInt32(aInfo.mChildID);
}

// The pid travels as 64 bits but is kept as 32, so it is narrowed and compared with what arrived.
// For 4294967297 the narrowed pid is 1, the two differ, and the read fails instead of naming some
// other process.
bool ReadProcInfo(IPC::MessageReader* aReader, EndpointProcInfo* aInfo) {
  int64_t pid;
  if (!aReader->ReadInt64(&pid) || !aReader->ReadInt32(&aInfo->mChildID)) return false;
  aInfo->mPid = int32_t(pid);
  return int64_t(aInfo->mPid) == pid;
}

void WriteChannelId(IPC::MessageWriter* aWriter, const bqID& aId) {
  (void)aWriter->WriteUInt32(aId.m0);  // writers always succeed
  (void)aWriter->WriteUInt16(aId.m1);
  (void)aWriter->WriteUInt16(aId.m2);
  for (uint8_t byte : aId.m3) (void)aWriter->WriteUInt32(byte);
}

bool ReadChannelId(IPC::MessageReader* aReader, bqID* aId) {
  if (!aReader->ReadUInt32(&aId->m0) || !aReader->ReadUInt16(&aId->m1) ||
      !aReader->ReadUInt16(&aId->m2)) {
    return false;
  }
  for (uint8_t& byte : aId->m3) {
    uint32_t word;
    // A word above 255 is refused rather than cut down: 0x101 would otherwise become byte 0x01 and
    // yield a different channel id.
    if (!aReader->ReadUInt32(&word) || word > 0xFF) return false;
    byte = uint8_t(word);
  }
  return true;
}

// The process-type test of the launcher's start-up state.
bool VRE_IsParentProcess() { return halvane::startup::sChildProcessType == 0; }

// Reads a protocol id; records why it is unusable.
bool ReadProtocolType(IPC::MessageReader* aReader, uint32_t* aType) {
  uint32_t type;
  if (!aReader->ReadUInt32(&type)) {
    GetActorLayerHooks().recordAnnotation("IPCReadErrorReason", "Bad iter");
    return false;
  }
  if (type >= kLastProtocolId) {
    GetActorLayerHooks().recordAnnotation("IPCReadErrorReason", "Illegal value");
    return false;
  }
  *aType = type;
  return true;
}

// The protocol-id enumeration's writer: an id outside it is a programming error.
void WriteProtocolType(IPC::MessageWriter* aWriter, uint32_t aType) {
  // The range matches ReadProtocolType: 232 is the largest id that passes, and 233, the default of
  // an unset Inner field, stops here instead of reaching the peer.
  if (aType >= kLastProtocolId) {
    halvane::detail::StopWithReason(
        "HLV_RELEASE_ASSERT(EnumValidator::IsLegalValue( "
        "static_cast<std::underlying_type_t<paramType>>(aValue)))",
        __LINE__);
  }
  (void)aWriter->WriteUInt32(aType);  // writers always succeed
}

// Not nested: the channel refuses messages without a nesting level.
std::unique_ptr<IPC::Message> EndpointDroppedMessage(ActorId aId) {
  return std::make_unique<IPC::Message>(aId, ENDPOINT_DROPPED_MESSAGE_TYPE, 0,
                                        IPC::Message::NOT_NESTED);
}

}  // namespace

void WriteUntypedEndpoint(IPC::MessageWriter* aWriter, UntypedEndpoint&& aEndpoint) {
  UntypedEndpoint endpoint = std::move(aEndpoint);
  const UntypedEndpoint& aParam = endpoint;
  // An endpoint naming no other process skips the test. A child may name just itself, which is
  // what the receiver compares with its peer; the parent may name any process.
  if (!aParam.mOtherProcInfo.IsInvalid()) {
    HLV_RELEASE_ASSERT(
        VRE_IsParentProcess() || aParam.mOtherProcInfo == halvane::ipc::EndpointProcInfo::Current(),
        "If specified, OtherProcInfo must be in the current process for Endpoints "
        "sent from child processes.");
  }
  IPC::WriteOwnedPort(aWriter, std::move(endpoint.mChannelPort));
  WriteChannelId(aWriter, endpoint.mChannelId);
  WriteProcInfo(aWriter, endpoint.mMyProcInfo);
  WriteProcInfo(aWriter, endpoint.mOtherProcInfo);
}

bool ReadUntypedEndpoint(IPC::MessageReader* aReader, UntypedEndpoint* aEndpoint) {
  if (!IPC::ReadOwnedPort(aReader, &aEndpoint->mChannelPort) ||
      !ReadChannelId(aReader, &aEndpoint->mChannelId) ||
      !ReadProcInfo(aReader, &aEndpoint->mMyProcInfo) ||
      !ReadProcInfo(aReader, &aEndpoint->mOtherProcInfo)) {
    return false;
  }
  if (aEndpoint->mOtherProcInfo.IsInvalid()) return true;
  IProtocol* actor = aReader->GetActor();
  if (!actor) {
    IPC::ReportFatalError("Must send UntypedEndpoint over an actor", nullptr);
    return false;
  }
  ToplevelProtocolBase* top = actor->ToplevelProtocol();
  const EndpointProcInfo peer = top ? top->PeerProcInfo() : EndpointProcInfo::Invalid();
  // A peer with child id 0 skips both tests, so it may pass on ends meant for other processes.
  // From a child, the other end must be the child itself: an endpoint from child 5 naming child 7
  // fails the read.
  if (peer.mChildID != 0) {
    if (aEndpoint->mOtherProcInfo != peer) {
      aReader->FatalError(
          "Other end of UntypedEndpoint must be bound in sending process, if OtherProcInfo is "
          "specified");
      return false;
    }
    // The end a child sends us is ours to bind: a child naming another binder would make the
    // bind stop this process later.
    if (!aEndpoint->mMyProcInfo.IsInvalid() &&
        aEndpoint->mMyProcInfo != EndpointProcInfo::Current()) {
      aReader->FatalError(
          "Own end of UntypedEndpoint must be bound in receiving process, if MyProcInfo is "
          "specified");
      return false;
    }
  }
  return true;
}

// ---- ManagedEndpoint ---------------------------------------------------------------------------

ManagedEndpoint::ManagedEndpoint(IProtocol* aActor) {
  Inner inner;
  inner.mOtherSide = aActor->GetWeakLifeHandle();
  inner.mActorId = aActor->Id();
  inner.mActorType = aActor->GetProtocolId();
  if (IProtocol* manager = aActor->Manager()) {
    inner.mManagerActorId = manager->Id();
    inner.mManagerActorType = manager->GetProtocolId();
  }
  mInner = std::move(inner);
  aActor->AwaitEndpointBind();
}

ManagedEndpoint& ManagedEndpoint::operator=(ManagedEndpoint&& aOther) noexcept {
  if (this != &aOther) {
    // The endpoint held so far is dropped first, which reports it as unbound; overwriting mInner
    // alone would leave its actor waiting.
    Drop();
    mInner = std::move(aOther.mInner);
    // A moved-from optional still holds a value, so without this reset aOther's destructor would
    // run Drop on an endpoint that lives on here.
    aOther.mInner.reset();
  }
  return *this;
}

bool ManagedEndpoint::IsManagedBy(const IProtocol* aManager) const {
  return mInner && aManager && aManager->Id() == mInner->mManagerActorId &&
         aManager->GetProtocolId() == mInner->mManagerActorType;
}

bool ManagedEndpoint::IsManagedBy(const ManagedEndpoint& aManagerEndpoint) const {
  return mInner && aManagerEndpoint.mInner &&
         aManagerEndpoint.mInner->mActorId == mInner->mManagerActorId &&
         aManagerEndpoint.mInner->mActorType == mInner->mManagerActorType;
}

void ManagedEndpoint::Drop() {
  if (!mInner) return;
  // Emptying mInner makes a second Drop do nothing. The tasks below capture the handle and id by
  // value because this object may be gone when they run.
  Inner inner = std::move(*mInner);
  mInner.reset();
  const ActorId id = inner.mActorId;
  if (RefPtr<WeakActorLifeHandle> other = inner.mOtherSide) {
    // Never sent: the local actor hears of it as if its peer had dropped it.
    RefPtr<bqIRunnable> task = NewRunnableFunction("ManagedEndpoint::Drop", [other, id] {
      IProtocol* actor = other->Get();
      if (!actor || !actor->CanSend() || !actor->ToplevelProtocol()) return;
      // Handling the message tears the actor down, so this reference keeps it alive until
      // HandleMessage returns.
      RefPtr<ActorLifeHandle> hold = actor->GetLifeHandle();
      std::unique_ptr<IPC::Message> message = EndpointDroppedMessage(id);
      (void)actor->ToplevelProtocol()->HandleMessage(*message);  // tears the actor down
    });
    if (bqISerialEventTarget* target = other->ActorEventTarget()) {
      (void)target->Dispatch(std::move(task), bqIEventTarget::DISPATCH_NORMAL);  // thread gone
    }
  } else if (RefPtr<WeakActorLifeHandle> top = inner.mReceiverTop) {
    // Received, never bound: free the reservation and let the sender tear its actor down.
    RefPtr<bqIRunnable> task = NewRunnableFunction("ManagedEndpoint::Drop", [top, id] {
      IProtocol* actor = top->Get();
      if (!actor || !actor->CanSend() || !actor->GetIPCChannel()) return;
      ToplevelProtocolBase* toplevel = actor->ToplevelProtocol();
      // The reservation made by Read is released before the sender is told, so the id is given
      // back here whatever Send does.
      toplevel->CancelActorIdReservation(id);
      (void)toplevel->Channel()->Send(EndpointDroppedMessage(id));  // reported by the channel
    });
    if (bqISerialEventTarget* target = top->ActorEventTarget()) {
      (void)target->Dispatch(std::move(task), bqIEventTarget::DISPATCH_NORMAL);  // thread gone
    }
  }
}

bool ManagedEndpoint::Bind(IProtocol* aActor, IProtocol* aManager) {
  if (!aActor) return false;
  if (mInner && mInner->mActorType != aActor->GetProtocolId()) return false;
  if (!mInner || !aManager) return false;
  if (aManager->Id() != mInner->mManagerActorId ||
      aManager->GetProtocolId() != mInner->mManagerActorType) {
    return false;
  }
  if (!aManager->CanSend() || !aManager->GetIPCChannel()) return false;
  const ActorId id = mInner->mActorId;
  // Read has already reserved the id of a received endpoint, so just one without mReceiverTop
  // reserves it here. This test comes last because it changes the toplevel's state, and the
  // earlier returns must leave nothing to undo.
  if (!mInner->mReceiverTop && !aManager->ToplevelProtocol()->TryReserveActorId(id)) return false;
  // The endpoint is spent from here on; if mInner stayed set, the destructor would report a bound
  // actor as dropped.
  mInner.reset();
  if (!aActor->SetManagerAndRegister(aManager, id)) return true;
  auto bound =
      std::make_unique<IPC::Message>(id, ENDPOINT_BOUND_MESSAGE_TYPE, 0, IPC::Message::NOT_NESTED);
  (void)aManager->GetIPCChannel()->Send(std::move(bound));  // reported by the channel
  return true;
}

void ManagedEndpoint::Write(IPC::MessageWriter* aWriter, ManagedEndpoint&& aEndpoint) {
  (void)aWriter->WriteBool(aEndpoint.IsPresent());  // writers always succeed
  if (!aEndpoint.mInner) return;
  // Once taken out, the endpoint is the receiver's to bind or drop, and the sender's destructor
  // does nothing more.
  Inner inner = std::move(*aEndpoint.mInner);
  aEndpoint.mInner.reset();
  // mOtherSide is first set by the constructor from an actor, so an endpoint that came from Read
  // stops here: it can be bound but not forwarded.
  HLV_RELEASE_ASSERT(inner.mOtherSide, "Has not been sent over IPC yet");
  HLV_RELEASE_ASSERT(inner.mOtherSide->ActorEventTarget()->IsOnCurrentThread(),
                     "Must be being sent from the correct thread");
  // The receiver reserves the id with the toplevel the message arrives on, so it must travel over
  // the one the actor belongs to.
  HLV_RELEASE_ASSERT(
      inner.mOtherSide->Get() && aWriter->GetActor() &&
          inner.mOtherSide->Get()->ToplevelProtocol() == aWriter->GetActor()->ToplevelProtocol(),
      "Must be being sent over the same toplevel protocol");
  (void)aWriter->WriteInt64(inner.mActorId);
  WriteProtocolType(aWriter, inner.mActorType);
  (void)aWriter->WriteInt64(inner.mManagerActorId);
  WriteProtocolType(aWriter, inner.mManagerActorType);
}

bool ManagedEndpoint::Read(IPC::MessageReader* aReader, ManagedEndpoint* aEndpoint) {
  *aEndpoint = ManagedEndpoint();
  IProtocol* actor = aReader->GetActor();
  if (!actor || !actor->ToplevelProtocol()) return false;
  bool present;
  if (!aReader->ReadBool(&present)) return false;
  if (!present) return true;
  int64_t id;
  if (!aReader->ReadInt64(&id)) return false;
  ToplevelProtocolBase* top = actor->ToplevelProtocol();
  if (!top->TryReserveActorId(id)) {
    aReader->FatalError("Failed to reserve remote ActorId with toplevel");
    return false;
  }
  Inner inner;
  inner.mReceiverTop = top->GetWeakLifeHandle();
  inner.mActorId = id;
  // Stored before the last three reads: if one of them fails, aEndpoint already holds the reserved
  // id, and dropping it cancels the reservation.
  aEndpoint->mInner = std::move(inner);
  Inner& fields = *aEndpoint->mInner;
  return ReadProtocolType(aReader, &fields.mActorType) &&
         aReader->ReadInt64(&fields.mManagerActorId) &&
         ReadProtocolType(aReader, &fields.mManagerActorType);
}

}  // namespace halvane::ipc
