/*
 * Supplies the default behaviour behind the utility media service's hooks: one small function for
 * each thing a neighbour would do, gathered in a constant-initialised table inside a seam. Callers
 * reach the table through GetUtilityMediaServiceHooks(), so they call the members without checking
 * for null. Most defaults note the missing neighbour and then give the answer of a machine without
 * it, such as false, an empty set or BQ_ERROR_NOT_AVAILABLE. The two that receive an endpoint
 * differ: they report success and keep the endpoint in a list shared under one lock.
 */
#include "ipc/glue/UtilityMediaServiceHooks.h"

#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::ipc {

namespace {

void NoGfxVars() { HLV_NOTE_MISSING_NEIGHBOUR("the graphics variables"); }
void NoGfxVarUpdates(const std::vector<GfxVarUpdate>&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the graphics variables");
}
// Without the table every variable has its default.
void NoNonDefaultGfxVars(std::vector<GfxVarUpdate>* aUpdates) {
  HLV_NOTE_MISSING_NEIGHBOUR("the graphics variables");
  // Whatever the caller had in the list is dropped, so an empty result means that no variable
  // differs from its default.
  aUpdates->clear();
}
void NoGfxVarReceiver(UtilityMediaServiceChild*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the graphics variables");
}
void NoGfxConfig() { HLV_NOTE_MISSING_NEIGHBOUR("the graphics feature configuration"); }
void NoGfxConfigInherit(const ContentDeviceData&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the graphics feature configuration");
}
// With this answer RecvInitVideoBridge skips the device import but still confirms the bridge.
bool NoFeature(GfxFeature) {
  HLV_NOTE_MISSING_NEIGHBOUR("the graphics feature configuration");
  return false;
}
void NoDeviceManager() { HLV_NOTE_MISSING_NEIGHBOUR("the Direct3D device manager"); }
bool NoDeviceManagerExists() { return false; }
void NoDeviceImport(const ContentDeviceData&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the Direct3D device manager");
}
bool NoGpuManager() {
  HLV_NOTE_MISSING_NEIGHBOUR("the GPU process manager");
  return false;
}
bqresult NoGpuProcess() { return BQ_ERROR_NOT_AVAILABLE; }
bqresult NoVideoBridge(UtilityMediaServiceChild*, EndpointProcInfo) {
  return BQ_ERROR_NOT_AVAILABLE;
}
void NoGpuListener(UtilityMediaServiceChild*) {}
// Media Foundation is absent here: no codec can be decoded.
MediaCodecsSupported NoCodecs(bool) {
  HLV_NOTE_MISSING_NEIGHBOUR("the media decoding platforms");
  return MediaCodecsSupported();
}
void NoCodecRecord(RemoteMediaIn, const MediaCodecsSupported&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the remote media manager's codec record");
}

// Until remote decoding exists, a manager's end is kept open so that its content process sees a
// live channel that serves nothing.
halvane::detail::MutexImpl& HeldLock() {
  // Allocated on first use and not deleted, so no destructor at exit can take the lock away from a
  // thread that still needs it. HeldEndpoints() follows the same pattern.
  static auto* sLock = new halvane::detail::MutexImpl();
  return *sLock;
}
std::vector<UntypedEndpoint>& HeldEndpoints() {
  static auto* sHeld = new std::vector<UntypedEndpoint>();
  return *sHeld;
}
// Takes ownership of the endpoint and reports success. Nothing here removes an entry, so two calls
// leave two endpoints held.
bool HoldEndpoint(UntypedEndpoint&& aEndpoint) {
  halvane::detail::MutexAutoLock lock(HeldLock());
  HeldEndpoints().push_back(std::move(aEndpoint));
  return true;
}
bool NoRemoteMediaManager(UntypedEndpoint&& aEndpoint, ContentParentId) {
  HLV_NOTE_MISSING_NEIGHBOUR("remote media decoding");
  // The result becomes the IPC result in RecvNewContentRemoteMediaManager: a false here would turn
  // the message into a failure.
  return HoldEndpoint(std::move(aEndpoint));
}
bool NoVideoBridgeHere(UntypedEndpoint&& aEndpoint) {
  HLV_NOTE_MISSING_NEIGHBOUR("the video bridge");
  return HoldEndpoint(std::move(aEndpoint));
}
// Without the decryption modules there is no key system to report.
RefPtr<KeySystemCapabilitiesPromise> NoKeySystems() {
  HLV_NOTE_MISSING_NEIGHBOUR("the Media Foundation decryption module");
  // Resolves with an empty list instead of rejecting, so the request is answered through the
  // normal success path.
  return KeySystemCapabilitiesPromise::CreateAndResolve({}, "GetAllKeySystemsCapabilities");
}
void NoWidevinePath(const bqCString&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the Media Foundation decryption module");
}
void NoCapabilitiesCache() {}
void KeySystemOnlyText(const MFCDMCapabilitiesRoruri& aCapabilities, bqString* aText) {
  HLV_NOTE_MISSING_NEIGHBOUR("the key-system configuration");
  // Assigning replaces any earlier text, and the leading space is part of the result: the key
  // system "org.w3.clearkey" gives " key-system=org.w3.clearkey".
  aText->AssignLiteral(u" key-system=");
  aText->AppendString(aCapabilities.keySystem());
}

// constinit has the table ready before any dynamic initialiser runs, so every entry must be a
// constant. The designated names must keep the order of the struct's members, and a member left
// out would be a null pointer that callers do not check for.
constinit halvane::Seam<UtilityMediaServiceHooks> sUtilityMediaServiceSeam({
    .gfxVarsInitialize = NoGfxVars,
    .gfxVarsShutdown = NoGfxVars,
    .gfxVarsApplyUpdates = NoGfxVarUpdates,
    .gfxVarsFetchNonDefault = NoNonDefaultGfxVars,
    .gfxVarsAddReceiver = NoGfxVarReceiver,
    .gfxVarsRemoveReceiver = NoGfxVarReceiver,
    .gfxConfigCreate = NoGfxConfig,
    .gfxConfigDestroy = NoGfxConfig,
    .gfxConfigInherit = NoGfxConfigInherit,
    .gfxConfigIsEnabled = NoFeature,
    .deviceManagerCreate = NoDeviceManager,
    .deviceManagerDestroy = NoDeviceManager,
    .deviceManagerExists = NoDeviceManagerExists,
    .deviceManagerImport = NoDeviceImport,
    .gpuManagerExists = NoGpuManager,
    .gpuEnsureProcessReady = NoGpuProcess,
    .gpuCreateUtilityVideoBridge = NoVideoBridge,
    .gpuAddListener = NoGpuListener,
    .gpuRemoveListener = NoGpuListener,
    .mediaCodecsSupported = NoCodecs,
    .recordCodecsSupported = NoCodecRecord,
    .createRemoteMediaManager = NoRemoteMediaManager,
    .createVideoBridge = NoVideoBridgeHere,
    .getAllKeySystemsCapabilities = NoKeySystems,
    .setWidevineL1Path = NoWidevinePath,
    .clearCapabilitiesCache = NoCapabilitiesCache,
    .keySystemConfigDebugText = KeySystemOnlyText,
});

}  // namespace

halvane::Seam<UtilityMediaServiceHooks>& UtilityMediaServiceSeam() {
  return sUtilityMediaServiceSeam;
}

}  // namespace halvane::ipc
