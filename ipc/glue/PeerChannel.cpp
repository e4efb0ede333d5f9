/*
 * Carries node control messages and port events over one transport to one peer, and turns what
 * arrives into listener calls. Outgoing calls build a control message and go through SendMessage,
 * which drops it unless the state is active; incoming ones are sorted by type in
 * OnMessageReceived. The atomic state is the shared gate: whoever first swaps it to closed shuts
 * the transport, and only the Fail path then tells the listener. Failures met while sending or
 * setting the pid are posted to the I/O thread, where the object must also be built.
 */
#include "ipc/glue/PeerChannel.h"

#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/duvurova/src/common/MessageParam.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32.h"
#include "platform/win/winpal_handle_passing.h"

namespace halvane::ipc {

namespace {

bool WriteName(IPC::MessageWriter& aWriter, const ports::Name& aName) {
  return aWriter.WriteUInt64(aName.first) && aWriter.WriteUInt64(aName.second);
}
// A short message can leave the first half overwritten, so callers use the name only on true.
bool ReadName(IPC::MessageReader& aReader, ports::Name* aName) {
  return aReader.ReadUInt64(&aName->first) && aReader.ReadUInt64(&aName->second);
}

std::unique_ptr<IPC::Message> ControlMessage(uint32_t aType) {
  return std::make_unique<IPC::Message>(IPC::Message::MSG_ROUTING_CONTROL, aType, 0,
                                        IPC::Message::NOT_NESTED);
}

}  // namespace

PeerChannel::PeerChannel(const NodeName& aName, RefPtr<IPC::Channel> aChannel,
                         PeerChannelListener* aListener, int32_t aPeerPid,
                         std::weak_ptr<PeerChannelHost> aHost)
    : mListener(aListener),
      mName(aName),
      mOtherPid(aPeerPid),
      mChannel(std::move(aChannel)),
      mHost(std::move(aHost)) {
  base::MessageLoop* loop = base::MessageLoop::current();
  HLV_RELEASE_ASSERT(loop, "a peer channel is made on the IPC I/O thread");
  // Kept for the object's whole life: closing, failing and the final deletion are posted here from
  // other threads.
  mIOTarget = loop->SerialEventTarget();
}

PeerChannel::~PeerChannel() = default;

uint32_t PeerChannel::AddRef() { return uint32_t(++mRefCnt); }

uint32_t PeerChannel::Release() {
  uint64_t count = --mRefCnt;
  if (count != 0) return uint32_t(count);
  base::MessageLoop* loop = base::MessageLoop::current();
  bool onIOThread = mIOTarget->IsOnCurrentThreadInfallible();
  // With the loop already shutting down, teardown runs at once instead of being posted to it.
  if (onIOThread && loop && loop->IsShuttingDown()) {
    Finalize();
    return 0;
  }
  // The task takes a raw pointer because the count is already zero; a RefPtr would raise it to one
  // and start a second teardown on release.
  PeerChannel* self = this;
  bqresult rv = mIOTarget->Dispatch(
      NewRunnableFunction("PeerChannel::Finalize", [self] { self->Finalize(); }),
      bqIEventTarget::DISPATCH_NORMAL);
  if (BQ_FAILED(rv)) {
    // The I/O thread is gone: nothing else can reach this object any more.
    Finalize();
  }
  return 0;
}

void PeerChannel::Finalize() {
  // Must precede the resets below, since closing still uses mChannel.
  Close();
  mHost.reset();
  // The transport goes to its own thread to die ("ProxyDelete Channel").
  mChannel = nullptr;
  mListener = nullptr;
  delete this;
}

void PeerChannel::Start() {
  if (!mChannel->Connect(this)) {
    Fail();
  }
}

void PeerChannel::Close() {
  // The exchange lets the transport be closed once even when Close and Fail race. Unlike Fail,
  // this path doesn't tell the listener.
  if (mState.exchange(kClosed) != kClosed) {
    CloseTransport();
  }
}

void PeerChannel::CloseTransport() {
  if (mIOTarget->IsOnCurrentThreadInfallible()) {
    mChannel->Close();
    return;
  }
  // The transport waits for its outstanding I/O on its own thread.
  RefPtr<IPC::Channel> channel = mChannel;
  // The task owns the transport, not this object, so it still works if the PeerChannel is deleted
  // before it runs.
  bqresult rv = mIOTarget->Dispatch(
      NewRunnableFunction("PeerChannel::Close", [channel] { channel->Close(); }),
      bqIEventTarget::DISPATCH_NORMAL);
  (void)rv;  // without the I/O thread nothing is outstanding either
}

void PeerChannel::SetOtherPid(int32_t aPid) {
  int32_t previous = base::kInvalidProcessId;
  // Fills the pid only while it is unknown. With 40 stored, a call with 40 goes on to the channel;
  // a call with 41 ends in Fail if the 40 came from the peer's hello, otherwise in the release
  // assertion.
  if (!mOtherPid.compare_exchange_strong(previous, aPid) && previous != aPid) {
    if (mPidFromPeer.load()) {
      // The peer announced another process than the one this process launched.
      RefPtr<PeerChannel> self(this);
      (void)mIOTarget->Dispatch(NewRunnableFunction("PeerChannel::Fail", [self] { self->Fail(/* aPeerFault */ true); }),
                                bqIEventTarget::DISPATCH_NORMAL);  // fails only after shutdown
      return;
    }
    const int32_t previousPid = previous;
    const int32_t aNewPid = aPid;
    HLV_RELEASE_ASSERT(previousPid == aNewPid, "Different sources disagree on the correct pid?");
  }
  if (!mChannel->TrySetOtherPid(aPid)) {
    RefPtr<PeerChannel> self(this);
    (void)mIOTarget->Dispatch(NewRunnableFunction("PeerChannel::Fail", [self] { self->Fail(/* aPeerFault */ true); }),
                              bqIEventTarget::DISPATCH_NORMAL);  // fails only after shutdown
  }
}

void PeerChannel::SendMessage(std::unique_ptr<IPC::Message> aMessage) {
  // A message of exactly kMaximumMessageSize passes. The check comes before the state test, so an
  // oversized message crashes even on a closed channel.
  if (aMessage->size() > kMaximumMessageSize) {
    HLV_CRASH("IPC message size is too large");
  }
  if (GetState() != kActive) {
    return;
  }
  if (!mChannel->Send(std::move(aMessage))) {
    uint32_t expected = kActive;
    // When several sends fail together, only the thread that moves active to closing posts Fail.
    // Closing is still distinct from closed, so Fail's own exchange goes through and the listener
    // is told.
    if (mState.compare_exchange_strong(expected, kClosing)) {
      RefPtr<PeerChannel> self(this);
      (void)mIOTarget->Dispatch(  // fails only once the I/O thread is gone
          NewRunnableFunction("PeerChannel::Fail", [self] { self->Fail(); }),
          bqIEventTarget::DISPATCH_NORMAL);
    }
  }
}

void PeerChannel::Introduce(Introduction aIntroduction) {
  auto message = ControlMessage(INTRODUCE_MESSAGE_TYPE);
  IPC::MessageWriter writer(*message);
  bool valid = !!aIntroduction.mHandle;
  // A fresh message always has room for these fields.
  (void)WriteName(writer, aIntroduction.mName);
  (void)writer.WriteBool(valid);
  // Attached between the flag and the pids because the reader expects the handle's index there. If
  // attaching fails, nothing is sent.
  if (valid && !message->AttachHandle(std::move(aIntroduction.mHandle))) {
    return;
  }
  (void)writer.WriteInt32(aIntroduction.mMyPid);
  (void)writer.WriteInt32(aIntroduction.mOtherPid);
  SendMessage(std::move(message));
}

void PeerChannel::RequestIntroduction(const NodeName& aName) {
  auto message = ControlMessage(REQUEST_INTRODUCTION_MESSAGE_TYPE);
  IPC::MessageWriter writer(*message);
  (void)WriteName(writer, aName);  // room is there
  SendMessage(std::move(message));
}

void PeerChannel::AcceptInvite(const NodeName& aRealName, const PortName& aInitialPort) {
  auto message = ControlMessage(ACCEPT_INVITE_MESSAGE_TYPE);
  IPC::MessageWriter writer(*message);
  (void)(WriteName(writer, aRealName) && WriteName(writer, aInitialPort));  // room is there
  SendMessage(std::move(message));
}

void PeerChannel::DeadProxy(const NodeName& aNode, const PortName& aPort) {
  auto message = ControlMessage(DEAD_PROXY_MESSAGE_TYPE);
  IPC::MessageWriter writer(*message);
  (void)(WriteName(writer, aNode) && WriteName(writer, aPort));  // room is there
  SendMessage(std::move(message));
}

void PeerChannel::OnMessageReceived(std::unique_ptr<IPC::Message> aMessage) {
  // Only closed stops delivery; in the closing state, messages that arrive still reach the
  // listener.
  if (GetState() == kClosed) return;
  const NodeName from = mName;
  IPC::MessageReader reader(*aMessage);
  switch (aMessage->type()) {
    case ACCEPT_INVITE_MESSAGE_TYPE: {
      NodeName name;
      PortName port;
      // Each break in this switch leads to the Fail below it, which blames the peer; handled
      // messages return instead.
      if (!ReadName(reader, &name) || !ReadName(reader, &port)) break;
      mListener->OnAcceptInvite(from, name, port);
      return;
    }
    case REQUEST_INTRODUCTION_MESSAGE_TYPE: {
      NodeName name;
      if (!ReadName(reader, &name)) break;
      mListener->OnRequestIntroduction(from, name);
      return;
    }
    case INTRODUCE_MESSAGE_TYPE: {
      Introduction introduction;
      bool valid = false;
      if (!ReadName(reader, &introduction.mName) || !reader.ReadBool(&valid)) break;
      if (valid) {
        uint32_t index = 0;
        if (!reader.ReadUInt32(&index)) break;
        bqTArray<IPC::MessageHandle> handles = aMessage->TakeHandles();
        // The index comes from the peer: with one handle attached only 0 passes, and an empty slot
        // is refused too.
        if (index >= handles.Length() || !handles[index]) break;
        introduction.mHandle = std::move(handles[index]);
      }
      if (!reader.ReadInt32(&introduction.mMyPid) || !reader.ReadInt32(&introduction.mOtherPid)) {
        break;
      }
      mListener->OnIntroduction(from, introduction);
      // A handle the listener did not take is closed with the record.
      return;
    }
    case DEAD_PROXY_MESSAGE_TYPE: {
      NodeName node;
      PortName port;
      if (!ReadName(reader, &node) || !ReadName(reader, &port)) break;
      mListener->OnDeadProxy(from, node, port);
      return;
    }
    default:
      mListener->OnEventMessage(from, std::move(aMessage));
      return;
  }
  Fail(/* aPeerFault */ true);
}

void PeerChannel::OnChannelConnected(int32_t aPeerPid) {
  int32_t previous = base::kInvalidProcessId;
  // Succeeds only while no pid is known. The flag then makes a later mismatch in SetOtherPid the
  // peer's fault rather than a crash here.
  if (mOtherPid.compare_exchange_strong(previous, aPeerPid)) {
    mPidFromPeer.store(true);
  } else if (previous != aPeerPid) {
    // The hello names another process than the one this process launched or was told of.
    Fail(/* aPeerFault */ true);
    return;
  }
  if (std::shared_ptr<PeerChannelHost> host = mHost.lock()) {
    host->OnChannelConnected(aPeerPid);
  }
}

void PeerChannel::OnChannelError() { Fail(); }

void PeerChannel::OnPeerProtocolError() { Fail(/* aPeerFault */ true); }

void PeerChannel::Fail(bool aPeerFault) {
  // The first caller to reach closed does the work; later calls, or one after Close, return
  // without a second notice.
  if (mState.exchange(kClosed) == kClosed) {
    return;
  }
  CloseTransport();
  if (aPeerFault) {
    if (std::shared_ptr<PeerChannelHost> host = mHost.lock()) host->OnPeerProtocolError();
  }
  mListener->OnPeerChannelError(mName);
}

}  // namespace halvane::ipc
