/*
 * Serves the parent end of one PBackground connection: it vets what the other end asks for and
 * passes accepted work to services behind a table of hooks. A request arrives in a Recv method,
 * which, where needed, checks the sender's process, the principal or the endpoint before it names
 * the request to the hooks. Managed actors are made by an Alloc method, which may return null; for
 * some protocols a constructor handler then checks the arguments. Raw-pointer actors are deleted
 * by the matching Dealloc method, RefPtr ones are reference counted. The default hooks refuse, and
 * each handler decides how a refusal reaches the sender.
 */
#include "ipc/glue/BackgroundParentActor.h"

#include <string>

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
#include "ipc/generated/PServiceWorkerContainerParent.h"
#include "ipc/generated/PServiceWorkerManagerParent.h"
#include "ipc/generated/PServiceWorkerParent.h"
#include "ipc/generated/PServiceWorkerRegistrationParent.h"
#include "ipc/generated/PSharedWorkerParent.h"
#include "ipc/generated/PTemporaryIPCBlobParent.h"
#include "ipc/generated/PUDPSocketParent.h"
#include "ipc/generated/PVsyncParent.h"
#include "ipc/glue/BackgroundImpl.h"
#include "ipc/glue/IdleSchedulerParent.h"
#include "ipc/glue/PrincipalInfoUtils.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"

namespace halvane::ipc {

namespace {

// Constant initialisation puts these defaults in place before any dynamic initialiser runs, so a
// request can never meet an empty table. Keep the lambdas free of captures, or the initialiser
// stops being a constant expression.
constinit halvane::Seam<BackgroundServiceHooks> sBackgroundServiceSeam({
    .handle =
        [](const char* aRequest, PBackgroundParent*) {
          // aRequest is the short request name the handler passes, such as "StorageActivity", so
          // the note tells which service was asked for.
          HLV_NOTE_MISSING_NEIGHBOUR(aRequest);
          return false;
        },
    .startRemoteMediaDecoding = [](EndpointProcInfo, uint64_t, RemoteMediaIn)
        -> RefPtr<HlvPromise<UntypedEndpoint, base::LaunchError, true>> {
      HLV_NOTE_MISSING_NEIGHBOUR("the utility process manager (remote media decoding)");
      // Null, not a rejected promise: RecvEnsureUtilityProcessAndCreateBridge tests for null and
      // answers BQ_ERROR_NOT_AVAILABLE, whereas a rejection would reach the child as
      // BQ_ERROR_FAILURE.
      return nullptr;
    },
});

// A refusal with the handler's name ("RecvX") as location.
IPCResult Fail(IProtocol* aActor, const char* aHandler, const char* aWhy = "") {
  // Callers pass their own __func__, which has to be evaluated in the handler's body; inside a
  // lambda it would read "operator()" and the failure would lose its location.
  return IPCResult::FailWithReason(aActor, aHandler, aWhy);
}

// Hands the request to its service; the service's refusal fails the handler with aWhy.
IPCResult Service(PBackgroundParent* aActor, const char* aRequest, const char* aHandler,
                  const char* aWhy = "") {
  // The hook sees just the request name and the actor, so checks on a message's arguments belong
  // in the handler, before this call. With the default hook, RecvMessagePortForceClose for example
  // ends here as a failure with the reason "MessagePortParent::ForceClose failed."
  if (!GetBackgroundServiceHooks().handle(aRequest, aActor)) return Fail(aActor, aHandler, aWhy);
  return IPCResult::Ok();
}

}  // namespace

// The seam has internal linkage, so this accessor is the way for other code to reach it; the
// reference is not const, and what it leads to is shared by the handlers of every connection.
halvane::Seam<BackgroundServiceHooks>& BackgroundServiceSeam() { return sBackgroundServiceSeam; }

// aContent and aCrossProcess are stored independently, and the handlers use them for different
// questions: IsCrossProcess() bars requests that only an in-process sender may make, while
// ContentHandle() tells whether there is a content process to validate against or to end.
BackgroundParentActor::BackgroundParentActor(ContentProcessHandle* aContent, bool aCrossProcess)
    : mContent(aContent), mCrossProcess(aCrossProcess) {
  // Takes the actor's own reference, so the handle outlives the caller's pointer. A handle starts
  // with a count of 0, so if nobody else holds it this makes the count 1.
  if (mContent) mContent->AddRef();
}

BackgroundParentActor::~BackgroundParentActor() {
  // Pairs with the AddRef in the constructor; the last Release deletes the handle. The count is
  // atomic, so this may run on another thread than the one that created the actor.
  if (mContent) mContent->Release();
}

// Returning std::nullptr_t lets one helper serve both kinds of Alloc method, since it converts to
// a raw pointer as well as to an empty RefPtr. aHook is the name of the refusing method.
std::nullptr_t BackgroundParentActor::RefuseAllocation(const char* aHook) {
  HLV_NOTE_MISSING_NEIGHBOUR(aHook);
  return nullptr;
}

// Runs once AllocPBackgroundTestParent has made aActor. After a successful send aActor must not be
// touched, because deleting the protocol hands the object back to DeallocPBackgroundTestParent.
IPCResult BackgroundParentActor::RecvPBackgroundTestConstructor(PBackgroundTestParent* aActor,
                                                                const bqCString& aTestArg) {
  // The test actor is deleted at once, carrying back the string it was opened with.
  if (!PBackgroundTestParent::Send__delete__(aActor, aTestArg)) {
    // The failure is reported on this actor, the manager, and not on aActor, whose state after a
    // failed delete is not relied upon.
    return IPCResult::FailWithReason(this, "RecvPBackgroundTestConstructor",
                                     "Send__delete__ failed");
  }
  return IPCResult::Ok();
}

IPCResult BackgroundParentActor::RecvFlushPendingFileDeletions() {
  // No argument to check and no limit on the sender: a content process may ask for this as well as
  // the parent.
  return Service(this, "FlushPendingFileDeletions", __func__);
}

IPCResult BackgroundParentActor::RecvCreateFileSystemManagerParent(
    const ::halvane::ipc::PrincipalInfo& aPrincipalInfo,
    ::halvane::ipc::UntypedEndpoint&& aParentEndpoint,
    CreateFileSystemManagerParentResolver&& aResolve) {
  // The remote type picks how strict the principal check is. A process of type "inference" may
  // name the system principal; for any other type the default options apply.
  bqCString remoteType;
  BackgroundParent::RemoteTypeOf(this, remoteType);
  const PrincipalValidationOptions options = remoteType.EqualsLiteral("inference")
                                                 ? kPrincipalValidationAllowSystem
                                                 : kPrincipalValidationDefault;
  if (!BackgroundParent::ValidatePrincipalInfo(this, aPrincipalInfo, options)) {
    // Refused through the answer: the channel stays up.
    aResolve(bqresult(BQ_ERROR_FAILURE));
    return IPCResult::Ok();
  }
  (void)aParentEndpoint;
  // The two error codes keep the causes apart for the caller: BQ_ERROR_FAILURE means that the
  // principal was refused, BQ_ERROR_NOT_AVAILABLE that no service took the request.
  if (!GetBackgroundServiceHooks().handle("CreateFileSystemManagerParent", this)) {
    aResolve(bqresult(BQ_ERROR_NOT_AVAILABLE));
  }
  return IPCResult::Ok();
}

IPCResult BackgroundParentActor::RecvCreateWebTransportParent(
    const bqString& aURL, const ::RefPtr<::halvane::permissions::bqIPrincipal>& aPrincipal,
    const uint64_t& aClientInfoId, const ::halvane::ipc::IPCClientInfo& aClientInfo,
    const bool& aDedicated, const bool& aRequireUnreliable, const uint32_t& aCongestionControl,
    const std::vector<::halvane::ipc::WebTransportHash>& aServerCertHashes,
    ::halvane::ipc::UntypedEndpoint&& aParentEndpoint,
    CreateWebTransportParentResolver&& aResolve) {
  (void)aURL;
  (void)aClientInfoId;
  (void)aClientInfo;
  (void)aDedicated;
  (void)aRequireUnreliable;
  (void)aCongestionControl;
  (void)aServerCertHashes;
  (void)aParentEndpoint;
  (void)aResolve;
  // aPrincipal is a plain RefPtr here and can be null, unlike the NotNullPrincipal of other
  // handlers, so it is passed on to the validation without being dereferenced first.
  if (!BackgroundParent::ValidatePrincipal(this, aPrincipal.get(), kPrincipalValidationDefault)) {
    return Fail(this, __func__, "CreateWebTransport aPrincipal is invalid");
  }
  return Service(this, "CreateWebTransportParent", __func__);
}

IPCResult BackgroundParentActor::RecvCreateNotificationParent(
    ::halvane::ipc::UntypedEndpoint&& aParentEndpoint,
    const ::halvane::ipc::NotNullPrincipal& aPrincipal,
    const ::halvane::ipc::NotNullPrincipal& aEffectiveStoragePrincipal,
    const bool& aIsSecureContext, const bqString& aScope,
    const ::halvane::ipc::IPCNotification& aNotification,
    CreateNotificationParentResolver&& aResolve) {
  (void)aParentEndpoint;
  (void)aIsSecureContext;
  (void)aScope;
  (void)aNotification;
  (void)aResolve;
  // Both principals come from the sender and are validated separately, since a valid aPrincipal
  // says nothing about aEffectiveStoragePrincipal. Each has its own reason text, so a failure
  // shows which one was at fault.
  if (!BackgroundParent::ValidatePrincipal(this, aPrincipal.get(), kPrincipalValidationDefault)) {
    return Fail(this, __func__, "Invalid aPrincipal for CreateNotificationParent");
  }
  if (!BackgroundParent::ValidatePrincipal(this, aEffectiveStoragePrincipal.get(),
                                           kPrincipalValidationDefault)) {
    return Fail(this, __func__, "Invalid aEffectiveStoragePrincipal for CreateNotificationParent");
  }
  // Asked only after both principals have passed, so the service never hears of a request with an
  // invalid one.
  if (!GetBackgroundServiceHooks().handle("CreateNotificationParent", this)) {
    return Fail(this, __func__, "Invalid NotificationParent constructor arguments");
  }
  return IPCResult::Ok();
}

IPCResult BackgroundParentActor::RecvShutdownServiceWorkerRegistrar() {
  // Shutting down the registrar affects more than the sender, so only an in-process actor may ask
  // for it. The test comes before the hook call, and a cross-process sender therefore fails
  // without the service being notified.
  if (IsCrossProcess()) return Fail(this, __func__);
  return Service(this, "ShutdownServiceWorkerRegistrar", __func__);
}

IPCResult BackgroundParentActor::RecvMessagePortForceClose(const ::bqID& aUUID,
                                                           const ::bqID& aDestinationUUID,
                                                           const uint32_t& aSequenceID) {
  (void)aUUID;
  (void)aDestinationUUID;
  (void)aSequenceID;
  // Open to content processes too. The identifiers are not checked here; a refusal by the service
  // fails the handler with this reason.
  return Service(this, "MessagePortForceClose", __func__, "MessagePortParent::ForceClose failed.");
}

IPCResult BackgroundParentActor::RecvShutdownQuotaManager() {
  // The same limit as for the service worker registrar: a content process must not be able to stop
  // quota management for everyone else.
  if (IsCrossProcess()) return Fail(this, __func__);
  return Service(this, "ShutdownQuotaManager", __func__);
}

IPCResult BackgroundParentActor::RecvShutdownBackgroundSessionStorageManagers() {
  // In-process only, because the request names no particular manager and so reaches beyond the
  // sender's own data.
  if (IsCrossProcess()) return Fail(this, __func__);
  return Service(this, "ShutdownBackgroundSessionStorageManagers", __func__);
}

// Being a cross-process sender is the only way to fail here. The hook's answer is dropped on
// purpose, so a missing service does not turn the copy between the two contexts into a failure.
IPCResult BackgroundParentActor::RecvPropagateBackgroundSessionStorageManager(
    const uint64_t& aCurrentTopContextId, const uint64_t& aTargetTopContextId) {
  (void)aCurrentTopContextId;
  (void)aTargetTopContextId;
  if (IsCrossProcess()) return Fail(this, __func__, "Wrong actor");
  (void)GetBackgroundServiceHooks().handle("PropagateBackgroundSessionStorageManager", this);
  return IPCResult::Ok();
}

IPCResult BackgroundParentActor::RecvRemoveBackgroundSessionStorageManager(
    const uint64_t& aTopContextId) {
  (void)aTopContextId;
  // The context id is taken as sent, so the limit to in-process senders is what keeps a content
  // process from removing the session storage of a context that is not its own.
  if (IsCrossProcess()) return Fail(this, __func__);
  return Service(this, "RemoveBackgroundSessionStorageManager", __func__);
}

IPCResult BackgroundParentActor::RecvGetSessionStorageManagerData(
    const uint64_t& aTopContextId, const uint32_t& aSizeLimit, const bool& aCancelSessionStoreTimer,
    GetSessionStorageManagerDataResolver&& aResolve) {
  (void)aTopContextId;
  (void)aSizeLimit;
  (void)aCancelSessionStoreTimer;
  (void)aResolve;
  // Session storage data of any top context can be asked for by id, hence the in-process limit;
  // without it a content process could read what belongs to another one.
  if (IsCrossProcess()) return Fail(this, __func__, "Wrong actor");
  return Service(this, "GetSessionStorageManagerData", __func__,
                 "Couldn't get session storage data");
}

IPCResult BackgroundParentActor::RecvLoadSessionStorageManagerData(
    const uint64_t& aTopContextId,
    const std::vector<::halvane::ipc::SSCacheCopy>& aOriginCacheCopy) {
  (void)aTopContextId;
  (void)aOriginCacheCopy;
  // The counterpart of RecvGetSessionStorageManagerData for writing, under the same limit: the
  // cache copies are not validated by principal here, so they must come from inside the parent
  // process.
  if (IsCrossProcess()) return Fail(this, __func__, "Wrong actor");
  return Service(this, "LoadSessionStorageManagerData", __func__);
}

IPCResult BackgroundParentActor::RecvCreateBoundStorageKeyParent(
    ::halvane::ipc::UntypedEndpoint&& aEndpoint, const ::halvane::ipc::Namespace& aNamespace,
    const ::halvane::ipc::PrincipalInfo& aPrincipalInfo) {
  (void)aNamespace;
  // The principal is checked before the endpoint, so a message that is wrong in both respects is
  // reported as having an invalid principal.
  if (!BackgroundParent::ValidatePrincipalInfo(this, aPrincipalInfo, kPrincipalValidationDefault)) {
    return Fail(this, __func__, "Invalid principalInfo for BoundStorageKeyParent");
  }
  // An endpoint without a valid port has nothing to bind, so it is turned away here with its own
  // reason instead of showing up later as a binding failure of the service.
  if (!aEndpoint.mChannelPort.IsValid()) {
    return Fail(this, __func__, "Invalid endpoint for BoundStorageKeyParent");
  }
  return Service(this, "CreateBoundStorageKeyParent", __func__,
                 "Failed to bind endpoint for BoundStorageKeyParent actor");
}

IPCResult BackgroundParentActor::RecvCreateMIDIManager(
    ::halvane::ipc::UntypedEndpoint&& aEndpoint) {
  // The port is the only thing checked, as the message carries no principal to validate.
  if (!aEndpoint.mChannelPort.IsValid())
    return Fail(this, __func__, "invalid endpoint for MIDIManager");
  return Service(this, "CreateMIDIManager", __func__);
}

IPCResult BackgroundParentActor::RecvCreateMIDIPort(::halvane::ipc::UntypedEndpoint&& aEndpoint,
                                                    const ::halvane::ipc::MIDIPortInfo& aPortInfo,
                                                    const bool& aSysexEnabled) {
  (void)aPortInfo;
  (void)aSysexEnabled;
  // As in RecvCreateMIDIManager, the endpoint must have a valid port. aPortInfo and aSysexEnabled
  // are not judged here.
  if (!aEndpoint.mChannelPort.IsValid())
    return Fail(this, __func__, "invalid endpoint for MIDIPort");
  return Service(this, "CreateMIDIPort", __func__);
}

// The hook's boolean is the answer itself and not a verdict on the request, so false goes to the
// child as a normal reply, where Service would have failed the handler.
IPCResult BackgroundParentActor::RecvHasMIDIDevice(HasMIDIDeviceResolver&& aResolve) {
  // Without the MIDI service there is no device.
  aResolve(GetBackgroundServiceHooks().handle("HasMIDIDevice", this));
  return IPCResult::Ok();
}

IPCResult BackgroundParentActor::RecvCreateMLSTransaction(
    ::halvane::ipc::UntypedEndpoint&& aEndpoint,
    const ::halvane::ipc::NotNullPrincipal& aPrincipal) {
  if (!aEndpoint.mChannelPort.IsValid()) {
    return Fail(this, __func__, "invalid endpoint for MLSTransaction");
  }
  // Actors without a content handle skip the check. With a handle, a missing validator counts as a
  // refusal, so a principal that cannot be checked is never accepted.
  if (ContentHandle()) {
    RemoteTypeValidator* validator = BackgroundParent::RemoteTypeValidatorOf(this);
    if (!validator || !validator->Validate(aPrincipal.get(), kPrincipalValidationDefault)) {
      return Fail(this, __func__, "Principal validation failed");
    }
  }
  (void)GetBackgroundServiceHooks().handle("CreateMLSTransaction", this);
  // Success even when the service declines: only a bad endpoint or principal fails this handler.
  return IPCResult::Ok();
}

IPCResult BackgroundParentActor::RecvStorageActivity(
    const ::halvane::ipc::PrincipalInfo& aPrincipalInfo) {
  // The principal info is the sender's claim about whose storage was active, so it is validated
  // before the activity is reported under that name.
  if (!BackgroundParent::ValidatePrincipalInfo(this, aPrincipalInfo, kPrincipalValidationDefault)) {
    return Fail(this, __func__, "Invalid principalInfo for StorageActivity");
  }
  (void)GetBackgroundServiceHooks().handle("StorageActivity", this);
  return IPCResult::Ok();
}

IPCResult BackgroundParentActor::RecvEnsureRDDProcessAndCreateBridge(
    EnsureRDDProcessAndCreateBridgeResolver&& aResolve) {
  // The order matters: without a content handle the hook is not asked at all. Either way the
  // sender gets an error code and an empty endpoint, and the handler still succeeds, unlike
  // RecvEnsureUtilityProcessAndCreateBridge, which fails for such an actor.
  if (!ContentHandle() ||
      !GetBackgroundServiceHooks().handle("EnsureRDDProcessAndCreateBridge", this)) {
    aResolve(bqresult(BQ_ERROR_NOT_AVAILABLE), UntypedEndpoint());
  }
  return IPCResult::Ok();
}

IPCResult BackgroundParentActor::RecvEnsureUtilityProcessAndCreateBridge(
    const ::halvane::ipc::RemoteMediaIn& aLocation,
    EnsureUtilityProcessAndCreateBridgeResolver&& aResolve) {
  if (!ContentHandle()) return Fail(this, __func__);
  // Remembers the thread the answer must return to. This has to happen before the dispatch,
  // because on the main thread the caller would be the main thread itself. Without a target there
  // is no way back, so the request fails at once.
  RefPtr<bqISerialEventTarget> caller = CallerSerialEventTarget();
  if (!caller) return Fail(this, __func__);
  // The manager lives on the main thread; the answer comes back to this actor's thread.
  (void)DispatchToMainThread(NewRunnableFunction(
      "BackgroundParentImpl::RecvEnsureUtilityProcessAndCreateBridge",
      [resolve = std::move(aResolve), caller, peer = PeerProcInfo(),
       childId = ContentHandle()->ChildId(), aLocation]() mutable {
        // Everything used here was copied or moved into the closure on the actor's thread: peer,
        // child id and location. The runnable holds no pointer to the actor, so it does not matter
        // whether the connection is still there when it runs.
        RefPtr<HlvPromise<UntypedEndpoint, base::LaunchError, true>> started =
            GetBackgroundServiceHooks().startRemoteMediaDecoding(peer, childId, aLocation);
        // Even this immediate answer travels back through the caller's target, since the resolver
        // belongs to the actor's thread. Moving the resolver out, which is why the outer lambda is
        // mutable, is fine only because this branch returns right after.
        if (!started) {
          (void)caller->Dispatch(
              NewRunnableFunction("BackgroundParentImpl::RecvEnsureUtilityProcessAndCreateBridge",
                                  [resolve = std::move(resolve)] {
                                    resolve(bqresult(BQ_ERROR_NOT_AVAILABLE), UntypedEndpoint());
                                  }),
              bqIEventTarget::DISPATCH_NORMAL);
          return;
        }
        // Passing caller makes both callbacks run on the actor's thread. Each holds its own copy
        // of the resolver, as just one of them will run and it is not known in advance which.
        started->Then(
            caller, "operator()",
            [resolve](UntypedEndpoint&& aEndpoint) {
              resolve(bqresult(BQ_OK), std::move(aEndpoint));
            },
            [resolve](const base::LaunchError&) {
              // The details of the launch error stay in the parent; the child learns only that the
              // start failed and gets an empty endpoint, which it must not bind.
              resolve(bqresult(BQ_ERROR_FAILURE), UntypedEndpoint());
            });
      }));
  return IPCResult::Ok();
}

IPCResult BackgroundParentActor::RecvRequestCameraAccess(const bool& aAllowPermissionRequest,
                                                         RequestCameraAccessResolver&& aResolve) {
  (void)aAllowPermissionRequest;
  // A refusal is answered with the Error status, so the child's request is settled and the
  // connection is kept.
  if (!GetBackgroundServiceHooks().handle("RequestCameraAccess", this)) {
    aResolve(CamerasAccessStatus::Error);
  }
  return IPCResult::Ok();
}

PBackgroundTestParent* BackgroundParentActor::AllocPBackgroundTestParent(
    const bqCString& aTestArg) {
  (void)aTestArg;
  // The object is handed out as an owning raw pointer; DeallocPBackgroundTestParent deletes it.
  // The test string is not stored, because the constructor handler receives it again.
  return new BackgroundTestParent();
}

RefPtr<PBackgroundIDBFactoryParent> BackgroundParentActor::AllocPBackgroundIDBFactoryParent(
    const ::halvane::ipc::LoggingInfo& aLoggingInfo, const bqCString& aSystemLocale) {
  (void)aLoggingInfo;
  (void)aSystemLocale;
  // A null RefPtr: no actor is made for this protocol. The other Alloc methods that call
  // RefuseAllocation work in the same way, each passing its own name.
  return RefuseAllocation("AllocPBackgroundIDBFactoryParent");
}

PBackgroundIndexedDBUtilsParent* BackgroundParentActor::AllocPBackgroundIndexedDBUtilsParent() {
  return RefuseAllocation("AllocPBackgroundIndexedDBUtilsParent");
}

RefPtr<PBackgroundSDBConnectionParent> BackgroundParentActor::AllocPBackgroundSDBConnectionParent(
    const ::halvane::ipc::PersistenceType& aPersistenceType,
    const ::halvane::ipc::PrincipalInfo& aPrincipalInfo) {
  (void)aPersistenceType;
  (void)aPrincipalInfo;
  return RefuseAllocation("AllocPBackgroundSDBConnectionParent");
}

PBackgroundLSObserverParent* BackgroundParentActor::AllocPBackgroundLSObserverParent(
    const uint64_t& aObserverId) {
  (void)aObserverId;
  return RefuseAllocation("AllocPBackgroundLSObserverParent");
}

PBackgroundLSRequestParent* BackgroundParentActor::AllocPBackgroundLSRequestParent(
    const ::halvane::ipc::LSRequestParams& aParams) {
  (void)aParams;
  return RefuseAllocation("AllocPBackgroundLSRequestParent");
}

PBackgroundLSSimpleRequestParent* BackgroundParentActor::AllocPBackgroundLSSimpleRequestParent(
    const ::halvane::ipc::LSSimpleRequestParams& aParams) {
  (void)aParams;
  return RefuseAllocation("AllocPBackgroundLSSimpleRequestParent");
}

PBackgroundLocalStorageCacheParent* BackgroundParentActor::AllocPBackgroundLocalStorageCacheParent(
    const ::halvane::ipc::PrincipalInfo& aPrincipalInfo, const bqCString& aOriginKey,
    const uint32_t& aPrivateBrowsingId) {
  (void)aPrincipalInfo;
  (void)aOriginKey;
  (void)aPrivateBrowsingId;
  return RefuseAllocation("AllocPBackgroundLocalStorageCacheParent");
}

RefPtr<PBackgroundSessionStorageManagerParent>
BackgroundParentActor::AllocPBackgroundSessionStorageManagerParent(const uint64_t& aTopContextId) {
  (void)aTopContextId;
  return RefuseAllocation("AllocPBackgroundSessionStorageManagerParent");
}

RefPtr<PBackgroundSessionStorageServiceParent>
BackgroundParentActor::AllocPBackgroundSessionStorageServiceParent() {
  // Made for whoever asks, because this method cannot report a reason;
  // RecvPBackgroundSessionStorageServiceConstructor turns cross-process senders away afterwards.
  return RefPtr<PBackgroundSessionStorageServiceParent>(
      new PBackgroundSessionStorageServiceParent());
}

PBackgroundStorageParent* BackgroundParentActor::AllocPBackgroundStorageParent(
    const bqString& aProfilePath, const uint32_t& aPrivateBrowsingId) {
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

RefPtr<PUDPSocketParent> BackgroundParentActor::AllocPUDPSocketParent(
    const std::optional<::halvane::ipc::PrincipalInfo>& aPrincipalInfo, const bqCString& aFilter) {
  (void)aPrincipalInfo;
  (void)aFilter;
  // Principal and filter are ignored at this point. RecvPUDPSocketConstructor gets the same values
  // and decides whether the socket may be used.
  return RefPtr<PUDPSocketParent>(new PUDPSocketParent());
}

PBroadcastChannelParent* BackgroundParentActor::AllocPBroadcastChannelParent(
    const ::halvane::ipc::PrincipalInfo& aPrincipalInfo, const bqCString& aOrigin,
    const bqString& aChannel) {
  (void)aPrincipalInfo;
  (void)aOrigin;
  (void)aChannel;
  // Owned through a raw pointer until DeallocPBroadcastChannelParent. The principal and the origin
  // are checked in RecvPBroadcastChannelConstructor, not here.
  return new PBroadcastChannelParent();
}

PCookieStoreParent* BackgroundParentActor::AllocPCookieStoreParent() {
  return new PCookieStoreParent();
}

PServiceWorkerManagerParent* BackgroundParentActor::AllocPServiceWorkerManagerParent() {
  // In-process senders only, but that is enforced in RecvPServiceWorkerManagerConstructor, after
  // the object exists.
  return new PServiceWorkerManagerParent();
}

RefPtr<PCacheStorageParent> BackgroundParentActor::AllocPCacheStorageParent(
    const ::halvane::ipc::Namespace& aNamespace,
    const ::halvane::ipc::PrincipalInfo& aPrincipalInfo) {
  (void)aNamespace;
  (void)aPrincipalInfo;
  return RefuseAllocation("AllocPCacheStorageParent");
}

PMessagePortParent* BackgroundParentActor::AllocPMessagePortParent(const ::bqID& aUUID,
                                                                   const ::bqID& aDestinationUUID,
                                                                   const uint32_t& aSequenceID) {
  (void)aUUID;
  (void)aDestinationUUID;
  (void)aSequenceID;
  return RefuseAllocation("AllocPMessagePortParent");
}

RefPtr<PQuotaParent> BackgroundParentActor::AllocPQuotaParent() {
  return RefuseAllocation("AllocPQuotaParent");
}

RefPtr<PFileSystemRequestParent> BackgroundParentActor::AllocPFileSystemRequestParent(
    const ::halvane::ipc::FileSystemParams& aParams) {
  (void)aParams;
  return RefuseAllocation("AllocPFileSystemRequestParent");
}

RefPtr<PGamepadEventChannelParent> BackgroundParentActor::AllocPGamepadEventChannelParent() {
  return RefuseAllocation("AllocPGamepadEventChannelParent");
}

RefPtr<PGamepadTestChannelParent> BackgroundParentActor::AllocPGamepadTestChannelParent() {
  return RefuseAllocation("AllocPGamepadTestChannelParent");
}

RefPtr<PHttpBackgroundChannelParent> BackgroundParentActor::AllocPHttpBackgroundChannelParent(
    const uint64_t& aChannelId) {
  (void)aChannelId;
  return RefuseAllocation("AllocPHttpBackgroundChannelParent");
}

PSharedWorkerParent* BackgroundParentActor::AllocPSharedWorkerParent(
    const ::halvane::ipc::RemoteWorkerData& aData, const uint64_t& aWindowId,
    const ::halvane::ipc::MessagePortIdentifier& aPortIdentifier) {
  (void)aData;
  (void)aWindowId;
  (void)aPortIdentifier;
  return RefuseAllocation("AllocPSharedWorkerParent");
}

PTemporaryIPCBlobParent* BackgroundParentActor::AllocPTemporaryIPCBlobParent() {
  return RefuseAllocation("AllocPTemporaryIPCBlobParent");
}

PFileCreatorParent* BackgroundParentActor::AllocPFileCreatorParent(
    const bqString& aFullPath, const bqString& aType, const bqString& aName,
    const std::optional<int64_t>& aLastModified, const bool& aExistenceCheck,
    const bool& aIsFromBqIFile) {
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

RefPtr<PServiceWorkerParent> BackgroundParentActor::AllocPServiceWorkerParent(
    const ::halvane::ipc::IPCServiceWorkerDescriptor& aDescriptor) {
  (void)aDescriptor;
  return RefuseAllocation("AllocPServiceWorkerParent");
}

RefPtr<PRemoteWorkerControllerParent> BackgroundParentActor::AllocPRemoteWorkerControllerParent(
    const ::halvane::ipc::RemoteWorkerData& aData) {
  (void)aData;
  return RefuseAllocation("AllocPRemoteWorkerControllerParent");
}

RefPtr<PServiceWorkerContainerParent> BackgroundParentActor::AllocPServiceWorkerContainerParent() {
  return RefuseAllocation("AllocPServiceWorkerContainerParent");
}

RefPtr<PServiceWorkerRegistrationParent>
BackgroundParentActor::AllocPServiceWorkerRegistrationParent(
    const ::halvane::ipc::IPCServiceWorkerRegistrationDescriptor& aDescriptor,
    const ::halvane::ipc::IPCClientInfo& aForClient) {
  (void)aDescriptor;
  (void)aForClient;
  return RefuseAllocation("AllocPServiceWorkerRegistrationParent");
}

RefPtr<PIdleSchedulerParent> BackgroundParentActor::AllocPIdleSchedulerParent() {
  // Creates the derived IdleSchedulerParent and returns it as its protocol base, so messages reach
  // the overrides of the derived class.
  return RefPtr<PIdleSchedulerParent>(new IdleSchedulerParent());
}

RefPtr<PLockManagerParent> BackgroundParentActor::AllocPLockManagerParent(
    const ::halvane::ipc::NotNullPrincipal& aPrincipal, const std::optional<::bqID>& aClientId) {
  (void)aPrincipal;
  (void)aClientId;
  // The reference returned here keeps the actor alive, so there is no Dealloc method for it. The
  // principal is judged in RecvPLockManagerConstructor.
  return RefPtr<PLockManagerParent>(new PLockManagerParent());
}

RefPtr<PFetchParent> BackgroundParentActor::AllocPFetchParent() {
  return RefPtr<PFetchParent>(new PFetchParent());
}

void BackgroundParentActor::DeallocPBackgroundIndexedDBUtilsParent(
    PBackgroundIndexedDBUtilsParent* aActor) {
  // Ends the ownership that the raw-pointer Alloc method gave away. The same pairing holds for the
  // Dealloc methods below: a protocol whose Alloc returns a RefPtr must not get one, or its actor
  // would be freed twice.
  delete aActor;
}

void BackgroundParentActor::DeallocPBackgroundLSObserverParent(
    PBackgroundLSObserverParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPBackgroundLSRequestParent(PBackgroundLSRequestParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPBackgroundLSSimpleRequestParent(
    PBackgroundLSSimpleRequestParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPBackgroundLocalStorageCacheParent(
    PBackgroundLocalStorageCacheParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPBackgroundStorageParent(PBackgroundStorageParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPBackgroundTestParent(PBackgroundTestParent* aActor) {
  // The object is a BackgroundTestParent deleted through its protocol base, which works only as
  // long as that base has a virtual destructor.
  delete aActor;
}

void BackgroundParentActor::DeallocPBroadcastChannelParent(PBroadcastChannelParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPCookieStoreParent(PCookieStoreParent* aActor) { delete aActor; }

void BackgroundParentActor::DeallocPSharedWorkerParent(PSharedWorkerParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPTemporaryIPCBlobParent(PTemporaryIPCBlobParent* aActor) {
  delete aActor;
}

void BackgroundParentActor::DeallocPFileCreatorParent(PFileCreatorParent* aActor) { delete aActor; }

void BackgroundParentActor::DeallocPMessagePortParent(PMessagePortParent* aActor) { delete aActor; }

void BackgroundParentActor::DeallocPCamerasParent(PCamerasParent* aActor) { delete aActor; }

void BackgroundParentActor::DeallocPServiceWorkerManagerParent(
    PServiceWorkerManagerParent* aActor) {
  delete aActor;
}

IPCResult BackgroundParentActor::RecvPBackgroundLocalStorageCacheConstructor(
    PBackgroundLocalStorageCacheParent* aActor, const PrincipalInfo& aPrincipalInfo,
    const bqCString& aOriginKey, const uint32_t& aPrivateBrowsingId) {
  (void)aActor;
  (void)aOriginKey;
  (void)aPrivateBrowsingId;
  // Checked before the service hears of the cache, since the origin key alone does not prove that
  // the sender may use that origin's data.
  if (!BackgroundParent::ValidatePrincipalInfo(this, aPrincipalInfo, kPrincipalValidationDefault)) {
    return Fail(this, __func__,
                "Invalid aPrincipalInfo in PBackgroundLocalStorageCacheConstructor");
  }
  return Service(this, "LocalStorageCacheConstructor", __func__);
}

IPCResult BackgroundParentActor::RecvPBackgroundSessionStorageServiceConstructor(
    PBackgroundSessionStorageServiceParent* aActor) {
  (void)aActor;
  // Completes what AllocPBackgroundSessionStorageServiceParent left open: the actor already
  // exists, and failing here is what denies it to another process.
  if (IsCrossProcess()) return Fail(this, __func__, "Wrong actor");
  return IPCResult::Ok();
}

IPCResult BackgroundParentActor::RecvPUDPSocketConstructor(
    PUDPSocketParent* aActor, const std::optional<PrincipalInfo>& aPrincipalInfo,
    const bqCString& aFilter) {
  (void)aActor;
  // This first test mainly chooses the reason. With the preference off and an empty filter the
  // failure reads "udp socket not enabled"; with the preference on, the same empty filter passes
  // here but fails the next test, as it is not "stun". A "stun" filter without a principal passes
  // both, whatever the preference says.
  if (!Preferences::GetBoolOr("dom.udpsocket.enabled", false) && aFilter.IsEmpty()) {
    return Fail(this, __func__, "udp socket not enabled");
  }
  // Only the parent's own filtered sockets: no principal and the "stun" filter.
  if (aPrincipalInfo || !aFilter.EqualsLiteral("stun")) return Fail(this, __func__);
  return Service(this, "UDPSocketInit", __func__);
}

IPCResult BackgroundParentActor::RecvPBroadcastChannelConstructor(
    PBroadcastChannelParent* aActor, const PrincipalInfo& aPrincipalInfo, const bqCString& aOrigin,
    const bqString& aChannel) {
  (void)aActor;
  (void)aChannel;
  // This check runs at once on the background thread and covers the principal alone. Whether
  // aOrigin belongs to that principal is settled later, in the runnable below.
  if (!BackgroundParent::ValidatePrincipalInfo(this, aPrincipalInfo, kPrincipalValidationDefault)) {
    return Fail(this, __func__, "Invalid principal for BroadcastChannel");
  }
  // Null for the parent's own actors, which skip the origin check. The RefPtr is copied into the
  // closure and keeps the handle alive until the main thread has run it, even if this actor is
  // gone by then; info and origin are copied because the message's references end with this
  // handler.
  if (RefPtr<ContentProcessHandle> content = ContentHandle()) {
    // The origin is checked on the main thread; a mismatch kills the content process there.
    (void)DispatchToMainThread(NewRunnableFunction(
        "BroadcastChannelOriginCheck", [content, info = aPrincipalInfo, origin = aOrigin] {
          bqCOMPtr<permissions::bqIPrincipal> principal;
          if (BQ_FAILED(PrincipalInfoToPrincipal(info, getter_AddRefs(principal)))) {
            (void)content->KillHard(
                bqCString("BroadcastChannel killed: PrincipalInfoToPrincipal failed."));
            // Nothing can be compared without a principal, so a conversion failure is treated like
            // a mismatch and the process is ended. The return keeps the null principal from being
            // used below.
            return;
          }
          std::string actual;
          if (BQ_FAILED(principal->GetOrigin(actual))) {
            (void)content->KillHard(
                bqCString("BroadcastChannel killed: principal::GetOrigin failed."));
            return;
          }
          // An exact comparison with the origin computed from the principal, so a different
          // spelling of the same origin counts as a mismatch too.
          if (!origin.EqualsString(bqCString(actual.data(), actual.size()))) {
            (void)content->KillHard(bqCString("BroadcastChannel killed: origins do not match."));
          }
        }));  // fails only once the main thread has gone, with the content processes
  }
  // Success is returned before the origin check has run, so messages on the new channel may be
  // handled before a mismatch ends the process.
  return IPCResult::Ok();
}

IPCResult BackgroundParentActor::RecvPServiceWorkerManagerConstructor(
    PServiceWorkerManagerParent* aActor) {
  (void)aActor;
  // Refuses the actor that AllocPServiceWorkerManagerParent made without looking at the sender.
  if (IsCrossProcess()) return Fail(this, __func__);
  return IPCResult::Ok();
}

IPCResult BackgroundParentActor::RecvPLockManagerConstructor(PLockManagerParent* aActor,
                                                             const NotNullPrincipal& aPrincipal,
                                                             const std::optional<bqID>& aClientId) {
  (void)aActor;
  (void)aClientId;
  // The system principal is refused for other processes before the general validation, while the
  // parent's own actors may use it. The pointer can be dereferenced without a test because
  // NotNullPrincipal rules out null.
  if (IsCrossProcess() && aPrincipal.get()->IsSystemPrincipal()) return Fail(this, __func__);
  // For the parent's own actors this returns true, so a system principal from inside the parent
  // process passes both tests.
  if (!BackgroundParent::ValidatePrincipal(this, aPrincipal.get(), kPrincipalValidationDefault)) {
    return Fail(this, __func__, "Invalid principal for PLockManager");
  }
  return IPCResult::Ok();
}

}  // namespace halvane::ipc
