/*
 * Keeps one media-service actor per sandboxing kind in the browser process and connects it to that
 * kind's utility process. GetSingleton makes the child and registers a shutdown observer;
 * BindToUtilityProcess then sends one endpoint across and binds the other to the child. After
 * that, graphics-variable changes and capability queries go out, while codec support, video-bridge
 * completion and hardware DRM failure come in. The static table owns a reference to each child,
 * which the shutdown observer or ActorDestroy gives back.
 */
#include "ipc/glue/UtilityMediaServiceChild.h"

#include <string.h>

#include "ipc/glue/BackgroundImpl.h"
#include "ipc/glue/UtilityProcessParent.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::ipc {

namespace {

LazyLogModuleHandle sEMELog("EME");
#define EME_LOG(...) HLV_LOG(sEMELog, LogLevel::Debug, __VA_ARGS__)

// One child per kind; the table holds a reference. Browser main thread only.
UtilityMediaServiceChild* sChildren[SandboxingKind::COUNT] = {};

// Returns the slot by reference so that callers can replace it. The assertion also stops the
// process on COUNT, the answer SandboxingKindForLocation gives for a location without a kind.
UtilityMediaServiceChild*& TableEntry(uint64_t aKind) {
  HLV_RELEASE_ASSERT(aKind < SandboxingKind::COUNT, "index out of bounds");
  return sChildren[aKind];
}

void ClearEntry(uint64_t aKind) {
  UtilityMediaServiceChild* child = TableEntry(aKind);
  // The slot is emptied before the release, which may destroy the child, so that nothing running
  // meanwhile can find the dying pointer.
  TableEntry(aKind) = nullptr;
  if (child) child->Release();
}

// Drops the kind's child when its utility process goes away.
class ShutdownObserver final : public bqIObserver {
 public:
  BQ_DECL_ISUPPORTS
  explicit ShutdownObserver(SandboxingKind aKind) : mKind(aKind) {}
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t*) override {
    if (strcmp(aTopic, "ipc:utility-shutdown") != 0) return BQ_OK;
    // Unregistering may drop the last outside reference to this observer, and mKind is still read
    // afterwards.
    RefPtr<ShutdownObserver> self = this;
    if (bqCOMPtr<bqIObserverService> obs = services::GetObserverServiceInstance()) {
      (void)obs->RemoveObserver(this, "ipc:utility-shutdown");
    }
    // Gives up only the table's reference; a caller holding its own keeps the child alive. The
    // next GetSingleton for the kind makes a new child and a new observer.
    ClearEntry(mKind);
    return BQ_OK;
  }

 private:
  ~ShutdownObserver() = default;
  SandboxingKind mKind;
};
BQ_IMPL_ISUPPORTS(ShutdownObserver, bqIObserver)

const char* CryptoSchemeName(CryptoScheme aScheme) {
  switch (aScheme) {
    case CryptoScheme::None:
      return "None";
    case CryptoScheme::Cenc:
      return "Cenc";
    case CryptoScheme::Cbcs:
      return "Cbcs";
    case CryptoScheme::Cbcs_1_9:
      return "Cbcs_1_9";
  }
  return "None";
}

// aFormat must take exactly two strings, the content type and then the scheme. A capability with
// two schemes gives two lines, one without schemes gives none.
void LogCapabilityList(const char* aFormat, const std::vector<MFCDMMediaCapability>& aList) {
  for (const MFCDMMediaCapability& capability : aList) {
    AutoCStringFromUTF16 type(capability.contentType());
    for (CryptoScheme scheme : capability.encryptionSchemes()) {
      EME_LOG(aFormat, type.get(), CryptoSchemeName(scheme));
    }
  }
}

}  // namespace

bool IsClearleadKeySystem(const bqString& aKeySystem) {
  static const char16_t* const kClearlead[] = {
      u"com.widevine.alpha.experiment2",
      u"com.microsoft.playready.recommendation.3000.clearlead",
      u"com.widevine.alpha",
  };
  // Whole names are compared, not prefixes: "com.widevine.alpha.experiment" is not a match
  // although it begins with a listed name.
  for (const char16_t* name : kClearlead) {
    if (aKeySystem.EqualsCStr(name)) return true;
  }
  return false;
}

void LogKeySystemCapabilities(const MFCDMCapabilitiesRoruri& aRecord) {
  // Skips the string conversions and the walk over the lists when debug logging is off.
  if (!HLV_LOG_TEST(sEMELog, LogLevel::Debug)) return;
  EME_LOG("Received capabilities for %s", AutoCStringFromUTF16(aRecord.keySystem()).get());
  LogCapabilityList("  capabilities: video=%s, scheme=%s", aRecord.videoCapabilities());
  LogCapabilityList("  capabilities: audio=%s, scheme=%s", aRecord.audioCapabilities());
}

void FillCDMInformation(const MFCDMCapabilitiesRoruri& aRecord, CDMInformation* aInfo) {
  aInfo->keySystemName = aRecord.keySystem();
  GetUtilityMediaServiceHooks().keySystemConfigDebugText(aRecord, &aInfo->capabilities);
  // Reads the name stored above, so keySystemName has to be filled in first.
  aInfo->clearlead = IsClearleadKeySystem(aInfo->keySystemName);
  aInfo->isHardwareDecryption = aRecord.isHardwareDecryption();
}

// An empty reply is not an error: the promise resolves with an empty list.
void ResolveKeySystemCapabilities(const std::vector<MFCDMCapabilitiesRoruri>& aReply,
                                  CDMInformationPromise::Private* aPromise) {
  bqTArray<CDMInformation> list;
  if (BQ_FAILED(BuildCDMInformation(aReply, &list))) {
    aPromise->Reject(BQ_ERROR_OUT_OF_MEMORY, "GetKeySystemCapabilities");
    return;
  }
  aPromise->Resolve(std::move(list), "GetKeySystemCapabilities");
}

void RejectKeySystemCapabilities(CDMInformationPromise::Private* aPromise) {
  EME_LOG("IPC failure for GetKeySystemCapabilities!");
  aPromise->Reject(BQ_ERROR_DOM_MEDIA_CDM_ERR, "GetKeySystemCapabilities");
}

RemoteMediaIn RemoteMediaInForKind(uint64_t aKind) {
  switch (aKind) {
    case SandboxingKind::GENERIC:
      return RemoteMediaIn::UtilityProcess_Generic;
    case SandboxingKind::WMF_DECODING:
      return RemoteMediaIn::UtilityProcess_WMF;
    case SandboxingKind::MEDIA_ENGINE_CDM:
      return RemoteMediaIn::UtilityProcess_MFMediaEngineCDM;
    default:
      return RemoteMediaIn::Unspecified;
  }
}

// Reverses RemoteMediaInForKind for the three media kinds. COUNT means no kind and must be ruled
// out before the result is passed to GetSingleton.
SandboxingKind SandboxingKindForLocation(RemoteMediaIn aLocation) {
  switch (aLocation) {
    case RemoteMediaIn::UtilityProcess_Generic:
      return SandboxingKind::GENERIC;
    case RemoteMediaIn::UtilityProcess_WMF:
      return SandboxingKind::WMF_DECODING;
    case RemoteMediaIn::UtilityProcess_MFMediaEngineCDM:
      return SandboxingKind::MEDIA_ENGINE_CDM;
    default:
      return SandboxingKind::COUNT;
  }
}

UtilityMediaServiceChild::UtilityMediaServiceChild(SandboxingKind aKind)
    : mSandbox(aKind), mCreationTime(TimeStamp::Now()) {}

RefPtr<UtilityMediaServiceChild> UtilityMediaServiceChild::GetSingleton(SandboxingKind aKind) {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  UtilityMediaServiceChild*& entry = TableEntry(aKind);
  // Comes before the shutdown test, so an existing child is still handed out late in shutdown;
  // only making a new one is refused.
  if (entry) return RefPtr<UtilityMediaServiceChild>(entry);
  if (AppShutdown::HasReachedPhase(ShutdownPhase::KelcomWillShutdown)) return nullptr;
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverServiceInstance()) {
    // The observer stores the kind rather than the child, so it does not keep the child alive.
    RefPtr<ShutdownObserver> observer = new ShutdownObserver(aKind);
    (void)obs->AddObserver(observer, "ipc:utility-shutdown", false);
  }
  RefPtr<UtilityMediaServiceChild> child = new UtilityMediaServiceChild(aKind);
  entry = child.get();
  // The table holds raw pointers, so its reference is taken by hand; the Release in ClearEntry
  // balances it.
  entry->AddRef();
  return child;
}

// Observers registered earlier stay registered, and each still clears its kind's slot at the next
// shutdown notification.
void UtilityMediaServiceChild::ResetForTesting() {
  for (uint64_t kind = 0; kind < SandboxingKind::COUNT; ++kind) ClearEntry(kind);
}

UtilityActorName UtilityMediaServiceChild::GetActorName() const {
  switch (mSandbox) {
    case SandboxingKind::WMF_DECODING:
      return UtilityActorName::AudioDecoder_WMF;
    case SandboxingKind::MEDIA_ENGINE_CDM:
      return UtilityActorName::MfMediaEngineCDM;
    // GENERIC and the kinds without a case share this name, whereas the free GetActorName stops
    // the process on a kind it does not list.
    default:
      return UtilityActorName::AudioDecoder_Generic;
  }
}

bqresult UtilityMediaServiceChild::BindToUtilityProcess(UtilityProcessParent* aParent) {
  UntypedEndpoint parentEnd, childEnd;
  if (!CreateEndpoints(aParent->PeerProcInfo(), EndpointProcInfo::Current(), &parentEnd,
                       &childEnd)) {
    return BQ_ERROR_FAILURE;
  }
  // The non-default variables travel with the start message, giving the service its initial
  // values; later changes reach it through OnVarChanged.
  std::vector<GfxVarUpdate> updates;
  GetUtilityMediaServiceHooks().gfxVarsFetchNonDefault(&updates);
  if (!aParent->SendStartUtilityMediaService(std::move(parentEnd), updates)) {
    return BQ_ERROR_FAILURE;
  }
  // Registering as a receiver waits for a successful bind because OnVarChanged sends over this
  // actor.
  if (BindEndpoint(std::move(childEnd), this, nullptr)) {
    GetUtilityMediaServiceHooks().gfxVarsAddReceiver(this);
  }
  return BQ_OK;
}

void UtilityMediaServiceChild::GetKeySystemCapabilities(
    RefPtr<CDMInformationPromise::Private> aPromise) {
  EME_LOG("Ask capabilities for all supported CDMs");
  // Both callbacks hold a reference to the promise, so it survives until the reply or the failure
  // arrives, even if the caller lets go of it.
  SendGetKeySystemCapabilities()->Then(
      BQ_GetCurrentThread(), "GetKeySystemCapabilities",
      [aPromise](std::vector<MFCDMCapabilitiesRoruri>&& aReply) {
        ResolveKeySystemCapabilities(aReply, aPromise.get());
      },
      [aPromise](ResponseRejectReason) { RejectKeySystemCapabilities(aPromise.get()); });
}

void UtilityMediaServiceChild::OnVarChanged(const std::vector<GfxVarUpdate>& aVar) {
  (void)SendUpdateVar(aVar);
}

void UtilityMediaServiceChild::OnCompositorUnexpectedShutdown() {
  // Reset first, so that each early return below leaves None and not the state of the lost bridge.
  // Requested is set again only once the new bridge has been asked for successfully.
  mVideoBridgeState = None;
  const UtilityMediaServiceHooks& hooks = GetUtilityMediaServiceHooks();
  if (!hooks.gpuManagerExists()) return;
  RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetIfExists();
  if (!upm) return;
  RefPtr<UtilityProcessParent> parent = upm->GetProcessParent(mSandbox);
  if (!parent) return;
  if (BQ_SUCCEEDED(hooks.gpuCreateUtilityVideoBridge(this, parent->PeerProcInfo()))) {
    mVideoBridgeState = Requested;
  }
}

UtilityMediaServiceChild::IPCResult UtilityMediaServiceChild::RecvUpdateMediaCodecsSupported(
    const RemoteMediaIn& aLocation, const MediaCodecsSupported& aSupported) {
  GetUtilityMediaServiceHooks().recordCodecsSupported(aLocation, aSupported);
  return IPCResult::Ok();
}

UtilityMediaServiceChild::IPCResult UtilityMediaServiceChild::RecvCompleteCreatedVideoBridge() {
  // Only a pending request can complete; a completion that arrives after the state went back to
  // None is ignored.
  if (mVideoBridgeState == Requested) mVideoBridgeState = Completed;
  return IPCResult::Ok();
}

// The outcome of storing the preference is dropped, so the message counts as handled either way.
UtilityMediaServiceChild::IPCResult UtilityMediaServiceChild::RecvDisableHardwareDRM() {
  (void)Preferences::SetBoolValue("media.eme.hwdrm.failed", true);
  return IPCResult::Ok();
}

// The hooks were given a plain pointer to this actor, so it is withdrawn from them before the
// table's reference goes. Clearing the entry comes last because it may release the final
// reference, after which no member may be touched.
void UtilityMediaServiceChild::ActorDestroy(DestroyReason) {
  const UtilityMediaServiceHooks& hooks = GetUtilityMediaServiceHooks();
  hooks.gfxVarsRemoveReceiver(this);
  mVideoBridgeState = None;
  if (hooks.gpuManagerExists()) hooks.gpuRemoveListener(this);
  // The table may hold a newer child of the kind by now.
  if (TableEntry(mSandbox) == this) ClearEntry(mSandbox);
}

}  // namespace halvane::ipc
