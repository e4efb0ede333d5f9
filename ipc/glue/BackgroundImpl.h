// Background connections: every thread of the parent or of a content process gets its own
// PBackground actor (ChildImpl) whose other end (ParentImpl) lives on the parent's "Roruri
// Background" thread. A process first opens one PBackgroundStarter connection to that thread; each
// thread then creates a PBackground endpoint pair, binds the child end to its own actor and sends
// the parent end through the starter.
//
// BackgroundParent: main-thread set-up and shutdown of the background thread and the accessors
// the parent's handlers use on it. BackgroundChild: the per-thread actors, callable on any
// thread; a thread's actor lives until the thread exits or drops it.
#ifndef IPC_GLUE_BACKGROUNDIMPL_H_
#define IPC_GLUE_BACKGROUNDIMPL_H_

#include <stdint.h>

#include <atomic>

#include "ipc/generated/PBackgroundChild.h"
#include "ipc/generated/PBackgroundTestChild.h"
#include "ipc/glue/BackgroundParentActor.h"
#include "ipc/glue/RemoteTypeValidator.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"

class bqIThread;

namespace halvane::ipc {

// What the background code needs of a content process: its child id, the validator of its remote
// type, and, on the main thread, ending the process. Stands in for the content-process code's
// handle until that exists; KillHard is where a content process's bad request ends it.
class ContentProcessHandle {
 public:
  ContentProcessHandle(uint64_t aChildId, RemoteTypeValidator* aValidator)
      : mChildId(aChildId), mValidator(aValidator) {}

  uint32_t AddRef() { return uint32_t(++mRefCnt); }
  uint32_t Release() {
    const uint64_t count = --mRefCnt;
    if (count == 0) delete this;
    return uint32_t(count);
  }

  uint64_t ChildId() const { return mChildId; }
  RemoteTypeValidator* Validator() const { return mValidator.get(); }
  // Main thread. Ends the content process with aReason; false once the process is gone.
  virtual bool KillHard(const bqCString& aReason);

 protected:
  virtual ~ContentProcessHandle() = default;

 private:
  std::atomic<uint64_t> mRefCnt{0};
  const uint64_t mChildId;
  const RefPtr<RemoteTypeValidator> mValidator;
};

class BackgroundParent {
 public:
  // Main thread. False once shutdown has started or when the thread, its timer or its shutdown
  // observer cannot be set up. aContent is null for the parent's own starter.
  static bool OpenStarter(ContentProcessHandle* aContent, UntypedEndpoint&& aEndpoint,
                          bool aCrossProcess);
  static bool OpenStarterForContent(ContentProcessHandle* aContent, UntypedEndpoint&& aEndpoint);

  static bool IsBackgroundThread();
  static RefPtr<bqIThread> BackgroundThread();

  // Background thread: about the actor a handler runs on.
  static bool IsCrossProcessActor(PBackgroundParent* aActor);
  static ContentProcessHandle* ContentHandleOf(PBackgroundParent* aActor);
  static RemoteTypeValidator* RemoteTypeValidatorOf(PBackgroundParent* aActor);
  static uint64_t ChildIdOf(PBackgroundParent* aActor);
  static void RemoteTypeOf(PBackgroundParent* aActor, bqCString& aRemoteType);
  // Ends the actor's content process on the main thread and the actor's connection at once.
  static void KillContentAsync(PBackgroundParent* aActor, const bqCString& aReason);

  // True for the parent's own actors; otherwise the content process's validator decides.
  static bool ValidatePrincipal(PBackgroundParent* aActor, permissions::bqIPrincipal* aPrincipal,
                                PrincipalValidationOptions aOptions);
  static bool ValidatePrincipalInfo(PBackgroundParent* aActor, const PrincipalInfo& aInfo,
                                    PrincipalValidationOptions aOptions);

  // For tests: the live-actor count and the number of listed actors (background thread).
  static int64_t LiveActorCountForTesting();
  static uint32_t ListedActorCountForTesting();
};

class BackgroundChild {
 public:
  // Main thread, once per process: the thread-private slot, the shutdown observer and, in the
  // parent, the in-process starter.
  static void Startup();
  // Content process, main thread: opens the starter to the parent through aSendToParent, which
  // carries the parent end ("PContent::Msg_InitBackground") and answers whether it was sent.
  static void StartContentStarter(EndpointProcInfo aParent,
                                  bool (*aSendToParent)(UntypedEndpoint&& aEndpoint));
  static PBackgroundChild* EnsureForCurrentThread();
  static PBackgroundChild* PeekForCurrentThread();
  static void DropForCurrentThread();
  // The per-thread data of the services that use the actor; null before the thread has a record.
  struct ConsumerLocals;
  static ConsumerLocals* ConsumerLocalsForCurrentThread();

  // For tests: how many "InitBackground" messages this process has queued.
  static uint64_t InitBackgroundSentForTesting();
};

// The test actor of the child side: keeps the string it was opened with and checks that the
// parent's delete message carries it back unchanged.
class BackgroundTestChild final : public PBackgroundTestChild {
 public:
  explicit BackgroundTestChild(const bqCString& aTestArg) : mTestArg(aTestArg) {}
  const bqCString& TestArg() const { return mTestArg; }

 protected:
  IPCResult Recv__delete__(const bqCString& aTestArg) override;

 private:
  bqCString mTestArg;
};

// The child side's PBackground actor class: stops the process on a processing error and makes
// the child actors of the managed protocols the parent constructs.
class BackgroundChildActor : public PBackgroundChild {
 public:
  void ProcessingError(int32_t aCode, const char* aReason) override;

 protected:
  PBackgroundTestChild* AllocPBackgroundTestChild(const bqCString& aTestArg) override;
  PBackgroundIndexedDBUtilsChild* AllocPBackgroundIndexedDBUtilsChild() override;
  PBackgroundLSObserverChild* AllocPBackgroundLSObserverChild(const uint64_t& aObserverId) override;
  PBackgroundLSRequestChild* AllocPBackgroundLSRequestChild(
      const ::halvane::ipc::LSRequestParams& aParams) override;
  PBackgroundLSSimpleRequestChild* AllocPBackgroundLSSimpleRequestChild(
      const ::halvane::ipc::LSSimpleRequestParams& aParams) override;
  PBackgroundLocalStorageCacheChild* AllocPBackgroundLocalStorageCacheChild(
      const ::halvane::ipc::PrincipalInfo& aPrincipalInfo, const bqCString& aOriginKey,
      const uint32_t& aPrivateBrowsingId) override;
  PBackgroundStorageChild* AllocPBackgroundStorageChild(
      const bqString& aProfilePath, const uint32_t& aPrivateBrowsingId) override;
  PCamerasChild* AllocPCamerasChild() override;
  PBroadcastChannelChild* AllocPBroadcastChannelChild(
      const ::halvane::ipc::PrincipalInfo& aPrincipalInfo, const bqCString& aOrigin,
      const bqString& aChannel) override;
  PCookieStoreChild* AllocPCookieStoreChild() override;
  PServiceWorkerManagerChild* AllocPServiceWorkerManagerChild() override;
  PMessagePortChild* AllocPMessagePortChild(const ::bqID& aUUID, const ::bqID& aDestinationUUID,
                                            const uint32_t& aSequenceID) override;
  PSharedWorkerChild* AllocPSharedWorkerChild(
      const ::halvane::ipc::RemoteWorkerData& aData, const uint64_t& aWindowId,
      const ::halvane::ipc::MessagePortIdentifier& aPortIdentifier) override;
  PTemporaryIPCBlobChild* AllocPTemporaryIPCBlobChild() override;
  PFileCreatorChild* AllocPFileCreatorChild(const bqString& aFullPath, const bqString& aType,
                                            const bqString& aName,
                                            const std::optional<int64_t>& aLastModified,
                                            const bool& aExistenceCheck,
                                            const bool& aIsFromBqIFile) override;
  RefPtr<PCacheChild> AllocPCacheChild() override;
  RefPtr<PCacheStreamControlChild> AllocPCacheStreamControlChild() override;
  void DeallocPBackgroundIndexedDBUtilsChild(PBackgroundIndexedDBUtilsChild* aActor) override;
  void DeallocPBackgroundLSObserverChild(PBackgroundLSObserverChild* aActor) override;
  void DeallocPBackgroundLSRequestChild(PBackgroundLSRequestChild* aActor) override;
  void DeallocPBackgroundLSSimpleRequestChild(PBackgroundLSSimpleRequestChild* aActor) override;
  void DeallocPBackgroundLocalStorageCacheChild(PBackgroundLocalStorageCacheChild* aActor) override;
  void DeallocPBackgroundStorageChild(PBackgroundStorageChild* aActor) override;
  void DeallocPBackgroundTestChild(PBackgroundTestChild* aActor) override;
  void DeallocPBroadcastChannelChild(PBroadcastChannelChild* aActor) override;
  void DeallocPCookieStoreChild(PCookieStoreChild* aActor) override;
  void DeallocPSharedWorkerChild(PSharedWorkerChild* aActor) override;
  void DeallocPTemporaryIPCBlobChild(PTemporaryIPCBlobChild* aActor) override;
  void DeallocPFileCreatorChild(PFileCreatorChild* aActor) override;
  void DeallocPMessagePortChild(PMessagePortChild* aActor) override;
  void DeallocPCamerasChild(PCamerasChild* aActor) override;
  void DeallocPServiceWorkerManagerChild(PServiceWorkerManagerChild* aActor) override;
};

// The child side's shutdown of this process: closes the starter and the main thread's actor. Runs
// when "kelcom-shutdown-threads" is observed; in the parent, its background thread's shutdown
// runs it first.
void ChildImplShutdown();

// Binds aEndpoint's channel to aActor on aTarget (the calling thread when null); false for an
// endpoint without a port.
bool BindEndpoint(UntypedEndpoint&& aEndpoint, ToplevelProtocolBase* aActor,
                  bqISerialEventTarget* aTarget);
// A connected pair: the parent end for aParentInfo's process, the child end for aChildInfo's.
bool CreateEndpoints(EndpointProcInfo aParentInfo, EndpointProcInfo aChildInfo,
                     UntypedEndpoint* aParentEndpoint, UntypedEndpoint* aChildEndpoint);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_BACKGROUNDIMPL_H_
