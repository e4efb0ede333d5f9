// The actor layer: every endpoint of a protocol is an IProtocol in a tree under one
// ToplevelProtocolBase, which owns the tree's MessageChannel, the table from actor ids to live
// actors and the table of Shmem segments. A whole tree lives on the channel's worker thread and
// every operation here runs there; only WeakActorLifeHandle is shared with other threads (objects
// that hold one are released on the thread it remembers). An actor stays alive while its
// ActorLifeHandle is registered; tear-down walks the tree leaves first and calls ActorDestroy once
// per registration.
#ifndef IPC_GLUE_PROTOCOLUTILS_H_
#define IPC_GLUE_PROTOCOLUTILS_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "ipc/duvurova/src/common/Message.h"
#include "ipc/glue/MessageChannel.h"
#include "ipc/glue/MessageResult.h"
#include "ipc/glue/Shmem.h"
#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/bqIEventTarget.h"

namespace halvane::ipc {

class IProtocol;
class ToplevelProtocolBase;

using ActorId = int64_t;
constexpr ActorId MSG_ROUTING_CONTROL = IPC::Message::MSG_ROUTING_CONTROL;
constexpr ActorId MSG_ROUTING_NONE = IPC::Message::MSG_ROUTING_NONE;

// Control messages routed to a managed actor's id.
constexpr uint32_t ENDPOINT_DROPPED_MESSAGE_TYPE = 0xFFF4;
constexpr uint32_t ENDPOINT_BOUND_MESSAGE_TYPE = 0xFFF5;

enum class LinkStatus : uint8_t { Inactive = 0, Connected = 1, Closing = 2, Destroyed = 3 };

enum class DestroyReason : uint32_t {
  ConstructionFailed = 0,
  Deleted = 1,
  AncestorDeleted = 2,
  OrderlyShutdown = 3,
  AbnormalShutdown = 4,
  EndpointDropped = 5,
};

enum class ResponseRejectReason : uint32_t {
  SendFailed = 0,
  ChannelClosed = 1,
  ReplyUnreadable = 2,
  ActorDestroyed = 3,
  ResolverDropped = 4,
};
constexpr uint32_t kResponseRejectReasonLimit = 5;

// {process id, child id}; both -1 when unknown. Child id 0 is the parent process.
struct EndpointProcInfo {
  int32_t mPid = -1;
  int32_t mChildID = -1;
  static EndpointProcInfo Invalid() { return {}; }
  static EndpointProcInfo Current();
  bool IsInvalid() const { return mPid == -1 && mChildID == -1; }
  bool operator==(const EndpointProcInfo&) const = default;
};

// The result of one message handler.
class IPCResult {
 public:
  static IPCResult Ok() { return IPCResult(true); }
  static IPCResult Fail() { return IPCResult(false); }
  // Reports "<where> <why>\n" to the top-level actor's ProcessingError as MsgProcessingError.
  static IPCResult FailWithReason(IProtocol* aActor, const char* aWhere, const char* aWhy);
  explicit operator bool() const { return mSuccess; }

 private:
  explicit IPCResult(bool aSuccess) : mSuccess(aSuccess) {}
  bool mSuccess;
};

// Keeps a registered actor alive. Counted without atomics: used on the actor's thread only.
class ActorLifeHandle {
 public:
  explicit ActorLifeHandle(IProtocol* aActor) : mActor(aActor) {}
  ActorLifeHandle(const ActorLifeHandle&) = delete;
  ActorLifeHandle& operator=(const ActorLifeHandle&) = delete;
  void AddRef() { ++mRefCnt; }
  void Release();
  IProtocol* Get() const { return mActor; }

 private:
  friend class IProtocol;
  friend class ToplevelProtocolBase;
  friend class WeakActorLifeHandle;
  ~ActorLifeHandle();
  uint64_t mRefCnt = 0;
  IProtocol* mActor;
  RefPtr<class WeakActorLifeHandle> mWeakHandle;
};

// The thread-safe side of a life handle: reaches the actor only on the actor's thread and only
// while the actor is attached; remembers the serial target of the thread that made it.
class WeakActorLifeHandle {
 public:
  WeakActorLifeHandle(ActorLifeHandle* aHandle, bqISerialEventTarget* aTarget)
      : mHandle(aHandle), mTarget(aTarget) {}
  WeakActorLifeHandle(const WeakActorLifeHandle&) = delete;
  WeakActorLifeHandle& operator=(const WeakActorLifeHandle&) = delete;
  void AddRef() { mRefCnt.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (mRefCnt.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Actor thread only.
  IProtocol* Get() const;
  bqISerialEventTarget* ActorEventTarget() const { return mTarget; }

 private:
  friend class ActorLifeHandle;
  ~WeakActorLifeHandle() = default;
  std::atomic<uint64_t> mRefCnt{0};
  ActorLifeHandle* mHandle;  // cleared when the handle dies (actor thread)
  RefPtr<bqISerialEventTarget> mTarget;
};

// The actors one manager manages for one protocol, sorted by address without duplicates.
class ManagedActorSet {
 public:
  void Insert(IProtocol* aActor);
  void Remove(IProtocol* aActor);
  bool Contains(IProtocol* aActor) const;
  uint32_t Count() const { return uint32_t(mActors.size()); }
  bool IsEmpty() const { return mActors.empty(); }
  IProtocol* Last() const { return mActors.back(); }
  auto begin() const { return mActors.begin(); }
  auto end() const { return mActors.end(); }

 private:
  std::vector<IProtocol*> mActors;
};

// The crash annotations the actor layer records, and the proxy release that a resolver uses.
struct ActorLayerHooks {
  // Records crash annotation aKey ("IPCFatalErrorMsg", "IPCReadErrorReason", "IPCSystemError")
  // with aValue; until crash reporting exists the text only goes to the "Neighbours" log.
  void (*recordAnnotation)(const char* aKey, const char* aValue);
};
halvane::Seam<ActorLayerHooks>& ActorLayerSeam();
inline const ActorLayerHooks& GetActorLayerHooks() { return ActorLayerSeam().Get(); }

// Installs the actor layer as the destination of the message readers' failure reports.
void InstallActorLayer();

class IProtocol {
 public:
  static constexpr ActorId kNullActorId = 0;

  IProtocol(uint32_t aProtocolId, Side aSide) : mProtocolId(aProtocolId), mSide(aSide) {}
  virtual ~IProtocol();
  IProtocol(const IProtocol&) = delete;
  IProtocol& operator=(const IProtocol&) = delete;

  // Reference counting of actors that are counted (managers, top-level actors, counted
  // managees); a hook-allocated managee overrides ActorAttached/ActorDetached instead.
  void AddRef() { ++mRefCnt; }
  void Release() {
    if (--mRefCnt == 0) delete this;
  }

  ActorId Id() const { return mId; }
  uint32_t GetProtocolId() const { return mProtocolId; }
  Side GetSide() const { return mSide; }
  LinkStatus GetLinkStatus() const { return mLinkStatus; }
  bool CanSend() const { return mLinkStatus == LinkStatus::Connected; }
  IProtocol* Manager() const { return mManager; }
  ToplevelProtocolBase* ToplevelProtocol() const { return mToplevel; }
  MessageChannel* GetIPCChannel() const;
  bqISerialEventTarget* ChannelThread() const;
  ActorLifeHandle* GetLifeHandle() const { return mLifeHandle; }

  // Frees a hook-allocated managee; actors without such managees never get here.
  virtual void FreeManagee(uint32_t aProtocolId, IProtocol* aActor);
  virtual int32_t OnMessageReceived(const IPC::Message& aMessage);
  virtual int32_t OnMessageReceived(const IPC::Message& aMessage,
                                    std::unique_ptr<IPC::Message>* aReply);
  // Goes up to the top-level actor, which ends the connection or the process.
  virtual void FatalError(const char* aText);
  virtual std::span<const uint32_t> ManagedProtocolList() const { return {}; }
  virtual ManagedActorSet* ManagedSetFor(uint32_t aProtocolId) {
    (void)aProtocolId;
    return nullptr;
  }
  virtual void RejectAllReplies(ResponseRejectReason aReason) { (void)aReason; }
  virtual void ActorDestroy(DestroyReason aReason) { (void)aReason; }
  // The peer bound (ENDPOINT_BOUND_MESSAGE_TYPE) or dropped (ENDPOINT_DROPPED_MESSAGE_TYPE) the
  // managed endpoint of this actor. By default a drop tears the actor down; generated actors
  // accept one of the two only while they await it.
  virtual int32_t OnEndpointControl(uint32_t aType);
  // A managed endpoint for this actor was made: it now awaits the peer's bound or dropped.
  virtual void AwaitEndpointBind() {}

  void SetManager(IProtocol* aManager);
  // aReservedId 0 allocates an id. False: the actor was torn down with ConstructionFailed.
  bool SetManagerAndRegister(IProtocol* aManager, ActorId aReservedId = 0);
  void ClearManager();

  bool SendMessage(std::unique_ptr<IPC::Message> aMessage, int64_t* aSeqno = nullptr);
  bool SendSyncMessage(std::unique_ptr<IPC::Message> aMessage,
                       std::unique_ptr<IPC::Message>* aReply);

  IProtocol* Lookup(ActorId aId) const;
  uint32_t ManagedActorTotal() const;
  // Not an added reference; null while the actor has no life handle.
  WeakActorLifeHandle* GetWeakLifeHandle();

  void MarkActorTreeClosing();
  void TearDownActorTree(DestroyReason aReason);

 protected:
  virtual void ActorAttached() { AddRef(); }
  virtual void ActorDetached() { Release(); }

 private:
  friend class ActorLifeHandle;
  friend class ToplevelProtocolBase;
  void Unregister();

  ActorId mId = kNullActorId;
  uint32_t mProtocolId;
  Side mSide;
  LinkStatus mLinkStatus = LinkStatus::Inactive;
  ActorLifeHandle* mLifeHandle = nullptr;
  IProtocol* mManager = nullptr;  // holds a reference
  ToplevelProtocolBase* mToplevel = nullptr;
  std::atomic<uint64_t> mRefCnt{0};  // top-level actors are released on more than one thread
};

class ToplevelProtocolBase : public IProtocol, public MessageListener {
 public:
  ToplevelProtocolBase(const char* aName, uint32_t aProtocolId, Side aSide);
  ~ToplevelProtocolBase() override;

  // Always true; the channel's own result is not looked at.
  bool Open(OwnedPort aPort, const bqID& aChannelId, EndpointProcInfo aPeer,
            bqISerialEventTarget* aEventTarget = nullptr);
  bool OpenInProcess(ToplevelProtocolBase* aOther, bqISerialEventTarget* aEventTarget,
                     Side aSide = UnknownSide);
  bool OpenWithinThread(ToplevelProtocolBase* aOther, Side aSide = UnknownSide);
  void SetPeerProcInfo(EndpointProcInfo aPeer) { mPeer = aPeer; }
  EndpointProcInfo PeerProcInfo() const { return mPeer; }
  void Close();
  void SendImpendingShutdown();
  // Half of aMs rounded up; no time-out for 0 or less. Worker thread only.
  void SetSyncReplyTimeout(int32_t aMs);

  bool TryReserveActorId(ActorId aId);
  void CancelActorIdReservation(ActorId aId);
  IProtocol* LookupActor(ActorId aId) const;

  MessageChannel* Channel() { return &mChannel; }
  SharedSegmentTable& SharedSegments() { return mSegments; }
  bqISerialEventTarget* WorkerThread() const { return mWorkerThread; }
  int64_t& LastLocalIdForTesting() { return mLastLocalId; }

  // Listener operations of the channel.
  virtual void ProcessingError(int32_t aCode, const char* aReason) {
    (void)aCode;
    (void)aReason;
  }
  virtual bool ShouldContinueFromReplyTimeout() { return false; }

  // Where a fatal error of this tree ends: the child stops itself; the parent stops for a
  // channel whose both ends are in it, and otherwise ends only this connection and its child.
  void FatalError(const char* aText) override;

  // MessageListener.
  void OnChannelOpened() override {}
  void OnProcessingError(int32_t aCode, const char* aReason) override {
    ProcessingError(aCode, aReason);
  }
  int32_t HandleMessage(const IPC::Message& aMessage) override;
  int32_t HandleSyncMessage(const IPC::Message& aMessage,
                            std::unique_ptr<IPC::Message>* aReply) override;
  void OnChannelClose() override;
  void OnChannelError() override;
  bool OnReplyTimeout() override { return ShouldContinueFromReplyTimeout(); }
  int32_t OtherPid() const override { return mPeer.mPid; }

 private:
  friend class IProtocol;
  ActorId NextId();
  bool PeerIsAnotherProcess() const;
  void Connect(bqISerialEventTarget* aEventTarget);
  void ChannelEnded(DestroyReason aReason);
  IProtocol* RouteFor(const IPC::Message& aMessage);

  EndpointProcInfo mPeer;
  int64_t mLastLocalId = 0;
  bqBaseHashtable<bqUint64HashKey, RefPtr<ActorLifeHandle>> mActors;
  SharedSegmentTable mSegments;
  MessageChannel mChannel;
  RefPtr<bqISerialEventTarget> mWorkerThread;
  // The top-level actor's own registration, from open to the end of the channel.
  RefPtr<ActorLifeHandle> mOwnHandle;
  bool mFatalErrorReported = false;
};

// Prints "Roruri protocol error: <text>" to standard error.
void ReportProtocolError(const char* aText);
[[noreturn]] void CrashOnFatalError(const char* aText, bool aIsParent);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_PROTOCOLUTILS_H_
