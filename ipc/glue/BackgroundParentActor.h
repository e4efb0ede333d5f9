// The parent side of every background connection: the class that holds the PBackground handlers
// of the parent's background thread and the test protocol's parent actor. Handlers run on the
// "Roruri Background" thread. Each request is handed to the service that owns it; until those
// services exist every request is refused (a handler fails, which ends a content process's
// connection through its kill path, and an allocation answers null).
#ifndef IPC_GLUE_BACKGROUNDPARENTACTOR_H_
#define IPC_GLUE_BACKGROUNDPARENTACTOR_H_

#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/generated/PBackgroundParent.h"
#include "ipc/generated/PBackgroundTestParent.h"
#include "kelcom/base/Seam.h"
#include "kelcom/tasks/HlvPromise.h"

namespace halvane::ipc {

// Decouples the background actor from the services behind it with a table of plain function
// pointers, which carry no captured state. A request reaches BackgroundParentActor as a Recv or
// Alloc override and is passed on to handle as a name plus the actor; its other arguments are not
// part of that call. For "UDPSocketInit", the hook sees that string and aActor, but no principal
// or filter. aActor has the base type, so reading ContentHandle or IsCrossProcess takes a downcast
// to BackgroundParentActor. Request names are matched as text, so a renamed string has to change
// on both sides.
struct BackgroundServiceHooks {
  // Hands aRequest ("FlushPendingFileDeletions", "CreateMIDIManager", "UDPSocketInit" ...) from
  // aActor to the storage, worker, messaging, media or network service that owns it, after the
  // actor's checks have passed; false refuses. Refuses every request until those services
  // install themselves.
  bool (*handle)(const char* aRequest, PBackgroundParent* aActor);
  // Main thread. Launches or reuses the utility process that decodes media for aLocation and
  // bridges it to the content process aChildId at aPeer; the promise gives the content process's
  // end. Null when there is no utility process manager (the request answers not-available).
  RefPtr<HlvPromise<UntypedEndpoint, base::LaunchError, true>> (*startRemoteMediaDecoding)(
      EndpointProcInfo aPeer, uint64_t aChildId, RemoteMediaIn aLocation);
};
// Gives write access to the hook table, because the reference is not const. Code that just makes a
// request should go through GetBackgroundServiceHooks, whose const result cannot be used to
// replace a hook.
halvane::Seam<BackgroundServiceHooks>& BackgroundServiceSeam();
// Looks the table up on every call instead of keeping a copy, so hooks installed after startup are
// picked up by the next lookup.
inline const BackgroundServiceHooks& GetBackgroundServiceHooks() {
  return BackgroundServiceSeam().Get();
}

// Adds nothing to the generated base; it exists to give the test protocol a concrete type to
// instantiate. Instances travel as raw pointers, through AllocPBackgroundTestParent and
// DeallocPBackgroundTestParent.
class BackgroundTestParent final : public PBackgroundTestParent {};

// A forward declaration is enough because this header just stores and returns pointers to the
// type. Code that adds or drops a reference needs the full definition.
class ContentProcessHandle;

// Handlers come in three groups: Recv methods answer messages, Alloc methods make the parent end
// of a sub-protocol, and Dealloc methods take back those handed out as raw pointers. The
// signatures override the generated PBackgroundParent, so a change to a message's arguments has to
// be repeated here or the override no longer compiles.
class BackgroundParentActor : public PBackgroundParent {
 public:
  // aContent is null for actors of the parent's own threads.
  BackgroundParentActor(ContentProcessHandle* aContent, bool aCrossProcess);
  // Defined out of line, since ContentProcessHandle is incomplete here. mContent is a raw pointer
  // and releases nothing by itself, so the reference it holds has to be given up by explicit code.
  ~BackgroundParentActor() override;

  // Returns a borrowed pointer without adding a reference. It can be null, so test it before use,
  // and take a separate reference if the handle must outlive this actor.
  ContentProcessHandle* ContentHandle() const { return mContent; }
  bool IsCrossProcess() const { return mCrossProcess; }

 protected:
  // Codes 1 and 6 are ignored; an in-process actor stops the process; a cross-process one
  // kills its content process.
  void ProcessingError(int32_t aCode, const char* aReason) override;

  // Second step of creating a test actor: AllocPBackgroundTestParent makes it from the same
  // aTestArg, then this handler receives it. The other constructor handlers below pair with their
  // Alloc methods in the same way.
  IPCResult RecvPBackgroundTestConstructor(PBackgroundTestParent* aActor,
                                           const bqCString& aTestArg) override;
  IPCResult RecvPBackgroundLocalStorageCacheConstructor(
      PBackgroundLocalStorageCacheParent* aActor, const PrincipalInfo& aPrincipalInfo,
      const bqCString& aOriginKey, const uint32_t& aPrivateBrowsingId) override;
  IPCResult RecvPBackgroundSessionStorageServiceConstructor(
      PBackgroundSessionStorageServiceParent* aActor) override;
  // aPrincipalInfo may be empty, so check it before reading the value. AllocPUDPSocketParent takes
  // the same optional and needs the same check.
  IPCResult RecvPUDPSocketConstructor(PUDPSocketParent* aActor,
                                      const std::optional<PrincipalInfo>& aPrincipalInfo,
                                      const bqCString& aFilter) override;
  IPCResult RecvPBroadcastChannelConstructor(PBroadcastChannelParent* aActor,
                                             const PrincipalInfo& aPrincipalInfo,
                                             const bqCString& aOrigin,
                                             const bqString& aChannel) override;
  IPCResult RecvPServiceWorkerManagerConstructor(PServiceWorkerManagerParent* aActor) override;
  // aClientId is optional, so a lock manager can be requested with a principal alone.
  IPCResult RecvPLockManagerConstructor(PLockManagerParent* aActor,
                                        const NotNullPrincipal& aPrincipal,
                                        const std::optional<bqID>& aClientId) override;

  IPCResult RecvFlushPendingFileDeletions() override;
  // The endpoint and the resolver arrive as rvalue references, which move nothing until the
  // handler moves from them. Work that finishes after the return must take both along, while
  // aPrincipalInfo is a const reference and has to be copied.
  IPCResult RecvCreateFileSystemManagerParent(
      const ::halvane::ipc::PrincipalInfo& aPrincipalInfo,
      ::halvane::ipc::UntypedEndpoint&& aParentEndpoint,
      CreateFileSystemManagerParentResolver&& aResolve) override;
  // aPrincipal is a RefPtr and can hold null, so it needs a test before it is dereferenced.
  IPCResult RecvCreateWebTransportParent(
      const bqString& aURL, const ::RefPtr<::halvane::permissions::bqIPrincipal>& aPrincipal,
      const uint64_t& aClientInfoId, const ::halvane::ipc::IPCClientInfo& aClientInfo,
      const bool& aDedicated, const bool& aRequireUnreliable, const uint32_t& aCongestionControl,
      const std::vector<::halvane::ipc::WebTransportHash>& aServerCertHashes,
      ::halvane::ipc::UntypedEndpoint&& aParentEndpoint,
      CreateWebTransportParentResolver&& aResolve) override;
  IPCResult RecvCreateNotificationParent(
      ::halvane::ipc::UntypedEndpoint&& aParentEndpoint,
      const ::halvane::ipc::NotNullPrincipal& aPrincipal,
      const ::halvane::ipc::NotNullPrincipal& aEffectiveStoragePrincipal,
      const bool& aIsSecureContext, const bqString& aScope,
      const ::halvane::ipc::IPCNotification& aNotification,
      CreateNotificationParentResolver&& aResolve) override;
  IPCResult RecvShutdownServiceWorkerRegistrar() override;
  // aUUID and aDestinationUUID share a type, so the compiler accepts them swapped. Keep the order
  // used by AllocPMessagePortParent: own id, destination id, sequence number.
  IPCResult RecvMessagePortForceClose(const ::bqID& aUUID, const ::bqID& aDestinationUUID,
                                      const uint32_t& aSequenceID) override;
  IPCResult RecvShutdownQuotaManager() override;
  IPCResult RecvShutdownBackgroundSessionStorageManagers() override;
  // Both ids are plain uint64_t, with the current context first and the target second. With 5 and
  // 9 the call goes from 5 to 9; swapping them still compiles but reverses the direction.
  IPCResult RecvPropagateBackgroundSessionStorageManager(
      const uint64_t& aCurrentTopContextId, const uint64_t& aTargetTopContextId) override;
  IPCResult RecvRemoveBackgroundSessionStorageManager(const uint64_t& aTopContextId) override;
  // Answers through aResolve, whereas RecvLoadSessionStorageManagerData carries data the other way
  // and has no resolver.
  IPCResult RecvGetSessionStorageManagerData(
      const uint64_t& aTopContextId, const uint32_t& aSizeLimit,
      const bool& aCancelSessionStoreTimer,
      GetSessionStorageManagerDataResolver&& aResolve) override;
  IPCResult RecvLoadSessionStorageManagerData(
      const uint64_t& aTopContextId,
      const std::vector<::halvane::ipc::SSCacheCopy>& aOriginCacheCopy) override;
  // There is no resolver here, so the handler has no reply value with which to report a failure;
  // it has just its IPCResult and what becomes of aEndpoint.
  IPCResult RecvCreateBoundStorageKeyParent(
      ::halvane::ipc::UntypedEndpoint&& aEndpoint, const ::halvane::ipc::Namespace& aNamespace,
      const ::halvane::ipc::PrincipalInfo& aPrincipalInfo) override;
  IPCResult RecvCreateMIDIManager(::halvane::ipc::UntypedEndpoint&& aEndpoint) override;
  IPCResult RecvCreateMIDIPort(::halvane::ipc::UntypedEndpoint&& aEndpoint,
                               const ::halvane::ipc::MIDIPortInfo& aPortInfo,
                               const bool& aSysexEnabled) override;
  IPCResult RecvHasMIDIDevice(HasMIDIDeviceResolver&& aResolve) override;
  IPCResult RecvCreateMLSTransaction(::halvane::ipc::UntypedEndpoint&& aEndpoint,
                                     const ::halvane::ipc::NotNullPrincipal& aPrincipal) override;
  IPCResult RecvStorageActivity(const ::halvane::ipc::PrincipalInfo& aPrincipalInfo) override;
  IPCResult RecvEnsureRDDProcessAndCreateBridge(
      EnsureRDDProcessAndCreateBridgeResolver&& aResolve) override;
  // Handlers run on the background thread but startRemoteMediaDecoding belongs to the main thread,
  // so the hook must not be called directly from here. The answer comes later through a promise:
  // aResolve has to be moved along and aLocation copied, as neither reference outlives this call.
  // Test the returned promise for null before chaining on it, since null means the request is
  // answered with not-available.
  IPCResult RecvEnsureUtilityProcessAndCreateBridge(
      const ::halvane::ipc::RemoteMediaIn& aLocation,
      EnsureUtilityProcessAndCreateBridgeResolver&& aResolve) override;
  IPCResult RecvRequestCameraAccess(const bool& aAllowPermissionRequest,
                                    RequestCameraAccessResolver&& aResolve) override;
  // The return type decides ownership. A raw pointer, as here, has a matching Dealloc method below
  // that must undo exactly what this method did; an Alloc returning RefPtr has none, because the
  // reference count ends the actor's life. Changing one style to the other means adding or
  // removing the Dealloc override too.
  PBackgroundTestParent* AllocPBackgroundTestParent(const bqCString& aTestArg) override;
  RefPtr<PBackgroundIDBFactoryParent> AllocPBackgroundIDBFactoryParent(
      const ::halvane::ipc::LoggingInfo& aLoggingInfo, const bqCString& aSystemLocale) override;
  PBackgroundIndexedDBUtilsParent* AllocPBackgroundIndexedDBUtilsParent() override;
  RefPtr<PBackgroundSDBConnectionParent> AllocPBackgroundSDBConnectionParent(
      const ::halvane::ipc::PersistenceType& aPersistenceType,
      const ::halvane::ipc::PrincipalInfo& aPrincipalInfo) override;
  PBackgroundLSObserverParent* AllocPBackgroundLSObserverParent(
      const uint64_t& aObserverId) override;
  PBackgroundLSRequestParent* AllocPBackgroundLSRequestParent(
      const ::halvane::ipc::LSRequestParams& aParams) override;
  PBackgroundLSSimpleRequestParent* AllocPBackgroundLSSimpleRequestParent(
      const ::halvane::ipc::LSSimpleRequestParams& aParams) override;
  // Takes the same three values, in the same order, as
  // RecvPBackgroundLocalStorageCacheConstructor, so a check on them can be made at either step.
  PBackgroundLocalStorageCacheParent* AllocPBackgroundLocalStorageCacheParent(
      const ::halvane::ipc::PrincipalInfo& aPrincipalInfo, const bqCString& aOriginKey,
      const uint32_t& aPrivateBrowsingId) override;
  RefPtr<PBackgroundSessionStorageManagerParent> AllocPBackgroundSessionStorageManagerParent(
      const uint64_t& aTopContextId) override;
  RefPtr<PBackgroundSessionStorageServiceParent> AllocPBackgroundSessionStorageServiceParent()
      override;
  PBackgroundStorageParent* AllocPBackgroundStorageParent(
      const bqString& aProfilePath, const uint32_t& aPrivateBrowsingId) override;
  RefPtr<PVsyncParent> AllocPVsyncParent() override;
  PCamerasParent* AllocPCamerasParent() override;
  RefPtr<PUDPSocketParent> AllocPUDPSocketParent(
      const std::optional<::halvane::ipc::PrincipalInfo>& aPrincipalInfo,
      const bqCString& aFilter) override;
  PBroadcastChannelParent* AllocPBroadcastChannelParent(
      const ::halvane::ipc::PrincipalInfo& aPrincipalInfo, const bqCString& aOrigin,
      const bqString& aChannel) override;
  PCookieStoreParent* AllocPCookieStoreParent() override;
  PServiceWorkerManagerParent* AllocPServiceWorkerManagerParent() override;
  RefPtr<PCacheStorageParent> AllocPCacheStorageParent(
      const ::halvane::ipc::Namespace& aNamespace,
      const ::halvane::ipc::PrincipalInfo& aPrincipalInfo) override;
  PMessagePortParent* AllocPMessagePortParent(const ::bqID& aUUID, const ::bqID& aDestinationUUID,
                                              const uint32_t& aSequenceID) override;
  RefPtr<PQuotaParent> AllocPQuotaParent() override;
  RefPtr<PFileSystemRequestParent> AllocPFileSystemRequestParent(
      const ::halvane::ipc::FileSystemParams& aParams) override;
  RefPtr<PGamepadEventChannelParent> AllocPGamepadEventChannelParent() override;
  RefPtr<PGamepadTestChannelParent> AllocPGamepadTestChannelParent() override;
  RefPtr<PHttpBackgroundChannelParent> AllocPHttpBackgroundChannelParent(
      const uint64_t& aChannelId) override;
  PSharedWorkerParent* AllocPSharedWorkerParent(
      const ::halvane::ipc::RemoteWorkerData& aData, const uint64_t& aWindowId,
      const ::halvane::ipc::MessagePortIdentifier& aPortIdentifier) override;
  PTemporaryIPCBlobParent* AllocPTemporaryIPCBlobParent() override;
  // An empty aLastModified differs from one holding 0: the first gives no time, the second gives
  // the time 0. Test has_value rather than comparing with zero.
  PFileCreatorParent* AllocPFileCreatorParent(const bqString& aFullPath, const bqString& aType,
                                              const bqString& aName,
                                              const std::optional<int64_t>& aLastModified,
                                              const bool& aExistenceCheck,
                                              const bool& aIsFromBqIFile) override;
  RefPtr<PClientManagerParent> AllocPClientManagerParent() override;
  RefPtr<PServiceWorkerParent> AllocPServiceWorkerParent(
      const ::halvane::ipc::IPCServiceWorkerDescriptor& aDescriptor) override;
  RefPtr<PRemoteWorkerControllerParent> AllocPRemoteWorkerControllerParent(
      const ::halvane::ipc::RemoteWorkerData& aData) override;
  RefPtr<PServiceWorkerContainerParent> AllocPServiceWorkerContainerParent() override;
  RefPtr<PServiceWorkerRegistrationParent> AllocPServiceWorkerRegistrationParent(
      const ::halvane::ipc::IPCServiceWorkerRegistrationDescriptor& aDescriptor,
      const ::halvane::ipc::IPCClientInfo& aForClient) override;
  RefPtr<PIdleSchedulerParent> AllocPIdleSchedulerParent() override;
  RefPtr<PLockManagerParent> AllocPLockManagerParent(
      const ::halvane::ipc::NotNullPrincipal& aPrincipal,
      const std::optional<::bqID>& aClientId) override;
  RefPtr<PFetchParent> AllocPFetchParent() override;
  // From here on, each method matches one raw-pointer Alloc above. Release the actor the way its
  // Alloc obtained it: delete for a plain new, or dropping the reference if Alloc added one by
  // hand.
  void DeallocPBackgroundIndexedDBUtilsParent(PBackgroundIndexedDBUtilsParent* aActor) override;
  void DeallocPBackgroundLSObserverParent(PBackgroundLSObserverParent* aActor) override;
  void DeallocPBackgroundLSRequestParent(PBackgroundLSRequestParent* aActor) override;
  void DeallocPBackgroundLSSimpleRequestParent(PBackgroundLSSimpleRequestParent* aActor) override;
  void DeallocPBackgroundLocalStorageCacheParent(
      PBackgroundLocalStorageCacheParent* aActor) override;
  void DeallocPBackgroundStorageParent(PBackgroundStorageParent* aActor) override;
  void DeallocPBackgroundTestParent(PBackgroundTestParent* aActor) override;
  void DeallocPBroadcastChannelParent(PBroadcastChannelParent* aActor) override;
  void DeallocPCookieStoreParent(PCookieStoreParent* aActor) override;
  void DeallocPSharedWorkerParent(PSharedWorkerParent* aActor) override;
  void DeallocPTemporaryIPCBlobParent(PTemporaryIPCBlobParent* aActor) override;
  void DeallocPFileCreatorParent(PFileCreatorParent* aActor) override;
  void DeallocPMessagePortParent(PMessagePortParent* aActor) override;
  void DeallocPCamerasParent(PCamerasParent* aActor) override;
  void DeallocPServiceWorkerManagerParent(PServiceWorkerManagerParent* aActor) override;

 private:
  // Returning nullptr_t lets one helper serve both kinds of Alloc method, since the result
  // converts to a raw pointer as well as to an empty RefPtr. An Alloc can therefore end with
  // return RefuseAllocation and its own name.
  std::nullptr_t RefuseAllocation(const char* aHook);

  // The pointer cannot be reseated after construction, so reading it needs no lock. The const
  // covers the pointer and not the handle, which stays mutable.
  ContentProcessHandle* const mContent;  // holds a reference
  // Kept apart from mContent so that the in-process or cross-process choice in ProcessingError
  // need not be inferred from a null handle.
  const bool mCrossProcess;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_BACKGROUNDPARENTACTOR_H_
