// Endpoints that travel inside messages before they are bound. An UntypedEndpoint is one end of
// a new top-level channel: its port, the channel's id and the processes meant to hold each end.
// A ManagedEndpoint promises a managed actor on an existing channel: the sender created the actor
// of its side and sends the endpoint, whose id the receiver reserves and later binds a new actor
// to; dropped unbound, it tells the other side so that actor is torn down. Writing happens on
// the actor's thread; dropping may happen anywhere, its work goes to the actor's thread.
#ifndef IPC_GLUE_ENDPOINT_H_
#define IPC_GLUE_ENDPOINT_H_

#include <stdint.h>

#include <optional>

#include "ipc/glue/NodeController.h"
#include "ipc/glue/ProtocolUtils.h"
#include "kelcom/containers/bqID.h"

namespace halvane::ipc {

// Protocol ids are below this; it marks an id not read yet.
constexpr uint32_t kLastProtocolId = 233;

struct UntypedEndpoint {
  OwnedPort mChannelPort;
  bqID mChannelId{};
  EndpointProcInfo mMyProcInfo;
  EndpointProcInfo mOtherProcInfo;
};

void WriteUntypedEndpoint(IPC::MessageWriter* aWriter, UntypedEndpoint&& aEndpoint);
// A child may only name itself as the other end's process, and only itself as the binder's
// peer; an endpoint naming no process is accepted from anyone.
[[nodiscard]] bool ReadUntypedEndpoint(IPC::MessageReader* aReader, UntypedEndpoint* aEndpoint);

class ManagedEndpoint {
 public:
  ManagedEndpoint() = default;
  // The endpoint for aActor's counterpart; aActor must be registered under a manager.
  explicit ManagedEndpoint(IProtocol* aActor);
  ManagedEndpoint(ManagedEndpoint&& aOther) noexcept : mInner(std::move(aOther.mInner)) {
    aOther.mInner.reset();
  }
  ManagedEndpoint& operator=(ManagedEndpoint&& aOther) noexcept;
  ManagedEndpoint(const ManagedEndpoint&) = delete;
  ManagedEndpoint& operator=(const ManagedEndpoint&) = delete;
  ~ManagedEndpoint() { Drop(); }

  bool IsPresent() const { return mInner.has_value(); }
  ActorId Id() const { return mInner ? mInner->mActorId : 0; }
  uint32_t ActorType() const { return mInner ? mInner->mActorType : kLastProtocolId; }
  ActorId ManagerId() const { return mInner ? mInner->mManagerActorId : 0; }
  uint32_t ManagerType() const { return mInner ? mInner->mManagerActorType : kLastProtocolId; }

  bool IsManagedBy(const IProtocol* aManager) const;
  bool IsManagedBy(const ManagedEndpoint& aManagerEndpoint) const;

  // False without side effects when a check fails; the endpoint then stays present.
  bool Bind(IProtocol* aActor, IProtocol* aManager);

  static void Write(IPC::MessageWriter* aWriter, ManagedEndpoint&& aEndpoint);
  [[nodiscard]] static bool Read(IPC::MessageReader* aReader, ManagedEndpoint* aEndpoint);

 private:
  struct Inner {
    RefPtr<WeakActorLifeHandle> mOtherSide;
    RefPtr<WeakActorLifeHandle> mReceiverTop;
    ActorId mActorId = 0;
    uint32_t mActorType = kLastProtocolId;
    ActorId mManagerActorId = 0;
    uint32_t mManagerActorType = kLastProtocolId;
  };
  void Drop();
  std::optional<Inner> mInner;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_ENDPOINT_H_
