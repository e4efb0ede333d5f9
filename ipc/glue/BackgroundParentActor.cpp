#include "ipc/glue/BackgroundParentActor.h"

#include "ipc/generated/PBackgroundIDBFactoryParent.h"
#include "ipc/generated/PBackgroundIndexedDBUtilsParent.h"
#include "ipc/generated/PBackgroundLSObserverParent.h"
#include "ipc/generated/PBackgroundLSRequestParent.h"
#include "ipc/generated/PBackgroundLSSimpleRequestParent.h"
#include "ipc/generated/PBackgroundLocalStorageCacheParent.h"
#include "ipc/generated/PBackgroundSDBConnectionParent.h"
#include "ipc/generated/PBackgroundSessionStorageManagerParent.h"
#include "ipc/generated/PBackgroundSessionStorageServiceParent.h"
#include "ipc/generated/PBackgroundStorageParent.h"
#include "ipc/generated/PBackgroundTestParent.h"
#include "ipc/generated/PBroadcastChannelParent.h"
#include "ipc/generated/PCacheParent.h"
#include "ipc/generated/PCacheStorageParent.h"
#include "ipc/generated/PCacheStreamControlParent.h"
#include "ipc/generated/PCamerasParent.h"
#include "ipc/generated/PClientManagerParent.h"
#include "ipc/generated/PCookieStoreParent.h"
#include "ipc/generated/PFetchParent.h"
#include "ipc/generated/PFileCreatorParent.h"
#include "ipc/generated/PFileSystemRequestParent.h"
#include "ipc/generated/PGamepadEventChannelParent.h"
#include "ipc/generated/PGamepadTestChannelParent.h"
#include "ipc/generated/PHttpBackgroundChannelParent.h"
#include "ipc/generated/PIdleSchedulerParent.h"
#include "ipc/generated/PLockManagerParent.h"
#include "ipc/generated/PMessagePortParent.h"
#include "ipc/generated/PQuotaParent.h"
#include "ipc/generated/PRemoteWorkerControllerParent.h"
#include "ipc/generated/PServiceWorkerParent.h"
#include "ipc/generated/PServiceWorkerContainerParent.h"
#include "ipc/generated/PServiceWorkerManagerParent.h"
#include "ipc/generated/PServiceWorkerRegistrationParent.h"
#include "ipc/generated/PSharedWorkerParent.h"
#include "ipc/generated/PTemporaryIPCBlobParent.h"
#include "ipc/generated/PUDPSocketParent.h"
#include "ipc/generated/PVsyncParent.h"
#include "ipc/glue/BackgroundImpl.h"
#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::ipc {

BackgroundParentActor::BackgroundParentActor(ContentProcessHandle* aContent, bool aCrossProcess)
    : mContent(aContent), mCrossProcess(aCrossProcess) {
  if (mContent) mContent->AddRef();
}

BackgroundParentActor::~BackgroundParentActor() {
  if (mContent) mContent->Release();
}

IPCResult BackgroundParentActor::RefuseRequest(const char* aHandler) {
  HLV_NOTE_MISSING_NEIGHBOUR(aHandler);
  return IPCResult::FailWithReason(this, aHandler, "service not available");
}

std::nullptr_t BackgroundParentActor::RefuseAllocation(const char* aHook) {
  HLV_NOTE_MISSING_NEIGHBOUR(aHook);
  return nullptr;
}

IPCResult BackgroundParentActor::RecvPBackgroundTestConstructor(PBackgroundTestParent* aActor,
                                                                const bqCString& aTestArg) {
  // The test actor is deleted at once, carrying back the string it was opened with.
  if (!PBackgroundTestParent::Send__delete__(aActor, aTestArg)) {
    return IPCResult::FailWithReason(this, "RecvPBackgroundTestConstructor",
                                     "Send__delete__ failed");
  }
  return IPCResult::Ok();
}

IPCResult BackgroundParentActor::RecvFlushPendingFileDeletions() {
  return RefuseRequest("RecvFlushPendingFileDeletions");
}

IPCResult BackgroundParentActor::RecvCreateFileSystemManagerParent(const ::halvane::ipc::PrincipalInfo& aPrincipalInfo, ::halvane::ipc::UntypedEndpoint&& aParentEndpoint, CreateFileSystemManagerParentResolver&& aResolve) {
  (void)aPrincipalInfo;
  (void)aParentEndpoint;
  (void)aResolve;
  return RefuseRequest("RecvCreateFileSystemManagerParent");
}

IPCResult BackgroundParentActor::RecvCreateWebTransportParent(const bqString& aURL, const ::RefPtr<::halvane::permissions::bqIPrincipal>& aPrincipal, const uint64_t& aClientInfoId, const ::halvane::ipc::IPCClientInfo& aClientInfo, const bool& aDedicated, const bool& aRequireUnreliable, const uint32_t& aCongestionControl, const std::vector<::halvane::ipc::WebTransportHash>& aServerCertHashes, ::halvane::ipc::UntypedEndpoint&& aParentEndpoint, CreateWebTransportParentResolver&& aResolve) {
  (void)aURL;
  (void)aPrincipal;
  (void)aClientInfoId;
  (void)aClientInfo;
  (void)aDedicated;
  (void)aRequireUnreliable;
  (void)aCongestionControl;
  (void)aServerCertHashes;
  (void)aParentEndpoint;
  (void)aResolve;
  return RefuseRequest("RecvCreateWebTransportParent");
}

IPCResult BackgroundParentActor::RecvCreateNotificationParent(::halvane::ipc::UntypedEndpoint&& aParentEndpoint, const ::halvane::ipc::NotNullPrincipal& aPrincipal, const ::halvane::ipc::NotNullPrincipal& aEffectiveStoragePrincipal, const bool& aIsSecureContext, const bqString& aScope, const ::halvane::ipc::IPCNotification& aNotification, CreateNotificationParentResolver&& aResolve) {
  (void)aParentEndpoint;
  (void)aPrincipal;
  (void)aEffectiveStoragePrincipal;
  (void)aIsSecureContext;
  (void)aScope;
  (void)aNotification;
  (void)aResolve;
  return RefuseRequest("RecvCreateNotificationParent");
}

IPCResult BackgroundParentActor::RecvShutdownServiceWorkerRegistrar() {
  return RefuseRequest("RecvShutdownServiceWorkerRegistrar");
}

IPCResult BackgroundParentActor::RecvMessagePortForceClose(const ::bqID& aUUID, const ::bqID& aDestinationUUID, const uint32_t& aSequenceID) {
  (void)aUUID;
  (void)aDestinationUUID;
  (void)aSequenceID;
  return RefuseRequest("RecvMessagePortForceClose");
}

IPCResult BackgroundParentActor::RecvShutdownQuotaManager() {
  return RefuseRequest("RecvShutdownQuotaManager");
}

IPCResult BackgroundParentActor::RecvShutdownBackgroundSessionStorageManagers() {
  return RefuseRequest("RecvShutdownBackgroundSessionStorageManagers");
}

IPCResult BackgroundParentActor::RecvPropagateBackgroundSessionStorageManager(const uint64_t& aCurrentTopContextId, const uint64_t& aTargetTopContextId) {
  (void)aCurrentTopContextId;
  (void)aTargetTopContextId;
  return RefuseRequest("RecvPropagateBackgroundSessionStorageManager");
}

IPCResult BackgroundParentActor::RecvRemoveBackgroundSessionStorageManager(const uint64_t& aTopContextId) {
  (void)aTopContextId;
  return RefuseRequest("RecvRemoveBackgroundSessionStorageManager");
}

IPCResult BackgroundParentActor::RecvGetSessionStorageManagerData(const uint64_t& aTopContextId, const uint32_t& aSizeLimit, const bool& aCancelSessionStoreTimer, GetSessionStorageManagerDataResolver&& aResolve) {
  (void)aTopContextId;
  (void)aSizeLimit;
  (void)aCancelSessionStoreTimer;
  (void)aResolve;
  return RefuseRequest("RecvGetSessionStorageManagerData");
}

IPCResult BackgroundParentActor::RecvLoadSessionStorageManagerData(const uint64_t& aTopContextId, const std::vector<::halvane::ipc::SSCacheCopy>& aOriginCacheCopy) {
  (void)aTopContextId;
  (void)aOriginCacheCopy;
  return RefuseRequest("RecvLoadSessionStorageManagerData");
}

IPCResult BackgroundParentActor::RecvCreateBoundStorageKeyParent(::halvane::ipc::UntypedEndpoint&& aEndpoint, const ::halvane::ipc::Namespace& aNamespace, const ::halvane::ipc::PrincipalInfo& aPrincipalInfo) {
  (void)aEndpoint;
  (void)aNamespace;
  (void)aPrincipalInfo;
  return RefuseRequest("RecvCreateBoundStorageKeyParent");
}

IPCResult BackgroundParentActor::RecvCreateMIDIManager(::halvane::ipc::UntypedEndpoint&& aEndpoint) {
  (void)aEndpoint;
  return RefuseRequest("RecvCreateMIDIManager");
}

IPCResult BackgroundParentActor::RecvCreateMIDIPort(::halvane::ipc::UntypedEndpoint&& aEndpoint, const ::halvane::ipc::MIDIPortInfo& aPortInfo, const bool& aSysexEnabled) {
  (void)aEndpoint;
  (void)aPortInfo;
  (void)aSysexEnabled;
  return RefuseRequest("RecvCreateMIDIPort");
}

IPCResult BackgroundParentActor::RecvHasMIDIDevice(HasMIDIDeviceResolver&& aResolve) {
  (void)aResolve;
  return RefuseRequest("RecvHasMIDIDevice");
}

IPCResult BackgroundParentActor::RecvCreateMLSTransaction(::halvane::ipc::UntypedEndpoint&& aEndpoint, const ::halvane::ipc::NotNullPrincipal& aPrincipal) {
  (void)aEndpoint;
  (void)aPrincipal;
  return RefuseRequest("RecvCreateMLSTransaction");
}

IPCResult BackgroundParentActor::RecvStorageActivity(const ::halvane::ipc::PrincipalInfo& aPrincipalInfo) {
  (void)aPrincipalInfo;
  return RefuseRequest("RecvStorageActivity");
}

IPCResult BackgroundParentActor::RecvEnsureRDDProcessAndCreateBridge(EnsureRDDProcessAndCreateBridgeResolver&& aResolve) {
  (void)aResolve;
  return RefuseRequest("RecvEnsureRDDProcessAndCreateBridge");
}

IPCResult BackgroundParentActor::RecvEnsureUtilityProcessAndCreateBridge(const ::halvane::ipc::RemoteMediaIn& aLocation, EnsureUtilityProcessAndCreateBridgeResolver&& aResolve) {
  (void)aLocation;
  (void)aResolve;
  return RefuseRequest("RecvEnsureUtilityProcessAndCreateBridge");
}

IPCResult BackgroundParentActor::RecvRequestCameraAccess(const bool& aAllowPermissionRequest, RequestCameraAccessResolver&& aResolve) {
  (void)aAllowPermissionRequest;
  (void)aResolve;
  return RefuseRequest("RecvRequestCameraAccess");
}

PBackgroundTestParent* BackgroundParentActor::AllocPBackgroundTestParent(const bqCString& aTestArg) {
  (void)aTestArg;
  return new BackgroundTestParent();
}

RefPtr<PBackgroundIDBFactoryParent> BackgroundParentActor::AllocPBackgroundIDBFactoryParent(const ::halvane::ipc::LoggingInfo& aLoggingInfo, const bqCString& aSystemLocale) {
  (void)aLoggingInfo;
  (void)aSystemLocale;
  return RefuseAllocation("AllocPBackgroundIDBFactoryParent");
}

PBackgroundIndexedDBUtilsParent* BackgroundParentActor::AllocPBackgroundIndexedDBUtilsParent() {
  return RefuseAllocation("AllocPBackgroundIndexedDBUtilsParent");
}

RefPtr<PBackgroundSDBConnectionParent> BackgroundParentActor::AllocPBackgroundSDBConnectionParent(const ::halvane::ipc::PersistenceType& aPersistenceType, const ::halvane::ipc::PrincipalInfo& aPrincipalInfo) {
  (void)aPersistenceType;
  (void)aPrincipalInfo;
  return RefuseAllocation("AllocPBackgroundSDBConnectionParent");
}

PBackgroundLSObserverParent* BackgroundParentActor::AllocPBackgroundLSObserverParent(const uint64_t& aObserverId) {
  (void)aObserverId;
  return RefuseAllocation("AllocPBackgroundLSObserverParent");
}

PBackgroundLSRequestParent* BackgroundParentActor::AllocPBackgroundLSRequestParent(const ::halvane::ipc::LSRequestParams& aParams) {
  (void)aParams;
  return RefuseAllocation("AllocPBackgroundLSRequestParent");
}

PBackgroundLSSimpleRequestParent* BackgroundParentActor::AllocPBackgroundLSSimpleRequestParent(const ::halvane::ipc::LSSimpleRequestParams& aParams) {
  (void)aParams;
  return RefuseAllocation("AllocPBackgroundLSSimpleRequestParent");
}

PBackgroundLocalStorageCacheParent* BackgroundParentActor::AllocPBackgroundLocalStorageCacheParent(const ::halvane::ipc::PrincipalInfo& aPrincipalInfo, const bqCString& aOriginKey, const uint32_t& aPrivateBrowsingId) {
  (void)aPrincipalInfo;
  (void)aOriginKey;
  (void)aPrivateBrowsingId;
  return RefuseAllocation("AllocPBackgroundLocalStorageCacheParent");
}

RefPtr<PBackgroundSessionStorageManagerParent> BackgroundParentActor::AllocPBackgroundSessionStorageManagerParent(const uint64_t& aTopContextId) {
  (void)aTopContextId;
  return RefuseAllocation("AllocPBackgroundSessionStorageManagerParent");
}

RefPtr<PBackgroundSessionStorageServiceParent> BackgroundParentActor::AllocPBackgroundSessionStorageServiceParent() {
  return RefuseAllocation("AllocPBackgroundSessionStorageServiceParent");
}

PBackgroundStorageParent* BackgroundParentActor::AllocPBackgroundStorageParent(const bqString& aProfilePath, const uint32_t& aPrivateBrowsingId) {
  (void)aProfilePath;
  (void)aPrivateBrowsingId;
  return RefuseAllocation("AllocPBackgroundStorageParent");
}

RefPtr<PVsyncParent> BackgroundParentActor::AllocPVsyncParent() {
  return RefuseAllocation("AllocPVsyncParent");
}

PCamerasParent* BackgroundParentActor::AllocPCamerasParent() {
  return RefuseAllocation("AllocPCamerasParent");
}

RefPtr<PUDPSocketParent> BackgroundParentActor::AllocPUDPSocketParent(const std::optional<::halvane::ipc::PrincipalInfo>& aPrincipalInfo, const bqCString& aFilter) {
  (void)aPrincipalInfo;
  (void)aFilter;
  return RefuseAllocation("AllocPUDPSocketParent");
}

PBroadcastChannelParent* BackgroundParentActor::AllocPBroadcastChannelParent(const ::halvane::ipc::PrincipalInfo& aPrincipalInfo, const bqCString& aOrigin, const bqString& aChannel) {
  (void)aPrincipalInfo;
  (void)aOrigin;
  (void)aChannel;
  return RefuseAllocation("AllocPBroadcastChannelParent");
}

PCookieStoreParent* BackgroundParentActor::AllocPCookieStoreParent() {
  return RefuseAllocation("AllocPCookieStoreParent");
}

PServiceWorkerManagerParent* BackgroundParentActor::AllocPServiceWorkerManagerParent() {
  return RefuseAllocation("AllocPServiceWorkerManagerParent");
}

RefPtr<PCacheStorageParent> BackgroundParentActor::AllocPCacheStorageParent(const ::halvane::ipc::Namespace& aNamespace, const ::halvane::ipc::PrincipalInfo& aPrincipalInfo) {
  (void)aNamespace;
  (void)aPrincipalInfo;
  return RefuseAllocation("AllocPCacheStorageParent");
}

PMessagePortParent* BackgroundParentActor::AllocPMessagePortParent(const ::bqID& aUUID, const ::bqID& aDestinationUUID, const uint32_t& aSequenceID) {
  (void)aUUID;
  (void)aDestinationUUID;
  (void)aSequenceID;
  return RefuseAllocation("AllocPMessagePortParent");
}

RefPtr<PQuotaParent> BackgroundParentActor::AllocPQuotaParent() {
  return RefuseAllocation("AllocPQuotaParent");
}

RefPtr<PFileSystemRequestParent> BackgroundParentActor::AllocPFileSystemRequestParent(const ::halvane::ipc::FileSystemParams& aParams) {
  (void)aParams;
  return RefuseAllocation("AllocPFileSystemRequestParent");
}

RefPtr<PGamepadEventChannelParent> BackgroundParentActor::AllocPGamepadEventChannelParent() {
  return RefuseAllocation("AllocPGamepadEventChannelParent");
}

RefPtr<PGamepadTestChannelParent> BackgroundParentActor::AllocPGamepadTestChannelParent() {
  return RefuseAllocation("AllocPGamepadTestChannelParent");
}

RefPtr<PHttpBackgroundChannelParent> BackgroundParentActor::AllocPHttpBackgroundChannelParent(const uint64_t& aChannelId) {
  (void)aChannelId;
  return RefuseAllocation("AllocPHttpBackgroundChannelParent");
}

PSharedWorkerParent* BackgroundParentActor::AllocPSharedWorkerParent(const ::halvane::ipc::RemoteWorkerData& aData, const uint64_t& aWindowId, const ::halvane::ipc::MessagePortIdentifier& aPortIdentifier) {
  (void)aData;
  (void)aWindowId;
  (void)aPortIdentifier;
  return RefuseAllocation("AllocPSharedWorkerParent");
}

PTemporaryIPCBlobParent* BackgroundParentActor::AllocPTemporaryIPCBlobParent() {
  return RefuseAllocation("AllocPTemporaryIPCBlobParent");
}

PFileCreatorParent* BackgroundParentActor::AllocPFileCreatorParent(const bqString& aFullPath, const bqString& aType, const bqString& aName, const std::optional<int64_t>& aLastModified, const bool& aExistenceCheck, const bool& aIsFromBqIFile) {
  (void)aFullPath;
  (void)aType;
  (void)aName;
  (void)aLastModified;
  (void)aExistenceCheck;
  (void)aIsFromBqIFile;
  return RefuseAllocation("AllocPFileCreatorParent");
}

RefPtr<PClientManagerParent> BackgroundParentActor::AllocPClientManagerParent() {
  return RefuseAllocation("AllocPClientManagerParent");
}

RefPtr<PServiceWorkerParent> BackgroundParentActor::AllocPServiceWorkerParent(const ::halvane::ipc::IPCServiceWorkerDescriptor& aDescriptor) {
  (void)aDescriptor;
  return RefuseAllocation("AllocPServiceWorkerParent");
}

RefPtr<PRemoteWorkerControllerParent> BackgroundParentActor::AllocPRemoteWorkerControllerParent(const ::halvane::ipc::RemoteWorkerData& aData) {
  (void)aData;
  return RefuseAllocation("AllocPRemoteWorkerControllerParent");
}

RefPtr<PServiceWorkerContainerParent> BackgroundParentActor::AllocPServiceWorkerContainerParent() {
  return RefuseAllocation("AllocPServiceWorkerContainerParent");
}

RefPtr<PServiceWorkerRegistrationParent> BackgroundParentActor::AllocPServiceWorkerRegistrationParent(const ::halvane::ipc::IPCServiceWorkerRegistrationDescriptor& aDescriptor, const ::halvane::ipc::IPCClientInfo& aForClient) {
  (void)aDescriptor;
  (void)aForClient;
  return RefuseAllocation("AllocPServiceWorkerRegistrationParent");
}

RefPtr<PIdleSchedulerParent> BackgroundParentActor::AllocPIdleSchedulerParent() {
  return RefuseAllocation("AllocPIdleSchedulerParent");
}

RefPtr<PLockManagerParent> BackgroundParentActor::AllocPLockManagerParent(const ::halvane::ipc::NotNullPrincipal& aPrincipal, const std::optional<::bqID>& aClientId) {
  (void)aPrincipal;
  (void)aClientId;
  return RefuseAllocation("AllocPLockManagerParent");
}

RefPtr<PFetchParent> BackgroundParentActor::AllocPFetchParent() {
  return RefuseAllocation("AllocPFetchParent");
}

void BackgroundParentActor::DeallocPBackgroundIndexedDBUtilsParent(PBackgroundIndexedDBUtilsParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPBackgroundLSObserverParent(PBackgroundLSObserverParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPBackgroundLSRequestParent(PBackgroundLSRequestParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPBackgroundLSSimpleRequestParent(PBackgroundLSSimpleRequestParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPBackgroundLocalStorageCacheParent(PBackgroundLocalStorageCacheParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPBackgroundStorageParent(PBackgroundStorageParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPBackgroundTestParent(PBackgroundTestParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPBroadcastChannelParent(PBroadcastChannelParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPCookieStoreParent(PCookieStoreParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPSharedWorkerParent(PSharedWorkerParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPTemporaryIPCBlobParent(PTemporaryIPCBlobParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPFileCreatorParent(PFileCreatorParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPMessagePortParent(PMessagePortParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPCamerasParent(PCamerasParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPServiceWorkerManagerParent(PServiceWorkerManagerParent* aActor) {
  delete aActor;
}

}  // namespace halvane::ipc
