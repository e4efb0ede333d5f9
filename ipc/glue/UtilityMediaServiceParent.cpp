/*
 * Runs the utility process's end of the media service by turning each message into calls on the
 * hook table. The constructor reads the sandboxing kind once, starts the graphics variables and,
 * for the MEDIA_ENGINE_CDM kind, also the feature configuration and device manager; the destructor
 * ends the same set. Start() then binds the endpoint and sends the first codec report, and
 * RecvUpdateVar sends a new one whenever variables change. Messages are handled on the main
 * thread, and only the repeated codec evaluation leaves it.
 */
#include "ipc/glue/UtilityMediaServiceParent.h"

#include "ipc/glue/BackgroundImpl.h"
#include "ipc/glue/UtilityMediaServiceChild.h"
#include "ipc/glue/UtilityMediaServiceHooks.h"
#include "ipc/glue/UtilityProcessChild.h"
#include "ipc/glue/UtilityProcessParent.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::ipc {

// Without a child the answer is COUNT, which lies outside the kinds 0 to 4 that
// ParseSandboxingKind accepts and so selects no kind-specific set-up.
uint64_t CurrentUtilitySandboxingKind() {
  RefPtr<UtilityProcessChild> child = UtilityProcessChild::Get();
  return child ? child->SandboxingKind() : uint64_t(SandboxingKind::COUNT);
}

UtilityMediaServiceParent::UtilityMediaServiceParent(std::vector<GfxVarUpdate>&& aUpdates)
    : mSandbox(CurrentUtilitySandboxingKind()), mCreationTime(TimeStamp::Now()) {
  const UtilityMediaServiceHooks& hooks = GetUtilityMediaServiceHooks();
  // The table has to exist before updates are applied to it.
  hooks.gfxVarsInitialize();
  hooks.gfxVarsApplyUpdates(aUpdates);
  if (mSandbox == SandboxingKind::MEDIA_ENGINE_CDM) {
    hooks.gfxConfigCreate();
    hooks.deviceManagerCreate();
  }
}

UtilityMediaServiceParent::~UtilityMediaServiceParent() {
  const UtilityMediaServiceHooks& hooks = GetUtilityMediaServiceHooks();
  hooks.gfxVarsShutdown();
  // mSandbox does not change after construction, so this test picks the same branch as the
  // constructor and ends only what was created there.
  if (mSandbox == SandboxingKind::MEDIA_ENGINE_CDM) {
    hooks.gfxConfigDestroy();
    hooks.deviceManagerDestroy();
    hooks.clearCapabilitiesCache();
  }
}

bool UtilityMediaServiceParent::Start(UntypedEndpoint&& aEndpoint) {
  // Binding comes first because the codec report travels over the bound channel; when it fails
  // nothing is sent.
  if (!BindEndpoint(std::move(aEndpoint), this, nullptr)) return false;
  (void)SendUpdateMediaCodecsSupported(RemoteMediaInForKind(mSandbox),
                                       GetUtilityMediaServiceHooks().mediaCodecsSupported(false));
  return true;
}

UtilityMediaServiceParent::IPCResult UtilityMediaServiceParent::RecvNewContentRemoteMediaManager(
    UntypedEndpoint&& aEndpoint, const ContentParentId& aParentId) {
  if (!GetUtilityMediaServiceHooks().createRemoteMediaManager(std::move(aEndpoint), aParentId)) {
    return IPCResult::FailWithReason(this, "RecvNewContentRemoteMediaManager", "");
  }
  return IPCResult::Ok();
}

UtilityMediaServiceParent::IPCResult UtilityMediaServiceParent::RecvUpdateVar(
    const std::vector<GfxVarUpdate>& aUpdates) {
  // Applied before the task is queued, so that the new evaluation already sees the changed
  // variables. The handler returns before the report is sent. The captured reference keeps the
  // actor alive across both hops, and the second hop brings the send back to the main thread.
  GetUtilityMediaServiceHooks().gfxVarsApplyUpdates(aUpdates);
  RefPtr<UtilityMediaServiceParent> self = this;
  (void)BQ_DispatchBackgroundTask(NewRunnableFunction("RecvUpdateVar", [self] {
    // Passing true asks for a fresh evaluation, since an earlier result may rest on the old
    // variables.
    MediaCodecsSupported supported = GetUtilityMediaServiceHooks().mediaCodecsSupported(true);
    (void)DispatchToMainThread(NewRunnableFunction("RecvUpdateVar", [self, supported] {
      (void)self->SendUpdateMediaCodecsSupported(RemoteMediaInForKind(self->mSandbox), supported);
    }));
  }));
  return IPCResult::Ok();
}

UtilityMediaServiceParent::IPCResult UtilityMediaServiceParent::RecvInitVideoBridge(
    UntypedEndpoint&& aEndpoint, const ContentDeviceData& aContentDeviceData) {
  const UtilityMediaServiceHooks& hooks = GetUtilityMediaServiceHooks();
  // A failed bridge returns before the configuration is touched and sends no confirmation.
  if (!hooks.createVideoBridge(std::move(aEndpoint))) {
    return IPCResult::FailWithReason(this, "RecvInitVideoBridge", "");
  }
  // The inherited statuses must be in place first, because the next test reads the D3D11 status
  // from them.
  hooks.gfxConfigInherit(aContentDeviceData);
  if (hooks.gfxConfigIsEnabled(GfxFeature::D3D11_COMPOSITING) && hooks.deviceManagerExists()) {
    hooks.deviceManagerImport(aContentDeviceData);
  }
  (void)SendCompleteCreatedVideoBridge();
  return IPCResult::Ok();
}

UtilityMediaServiceParent::IPCResult UtilityMediaServiceParent::RecvGetKeySystemCapabilities(
    GetKeySystemCapabilitiesResolver&& aResolver) {
  // Both callbacks need the one resolver, so they share ownership of it; the promise settles once
  // and thus runs only one of them.
  auto resolver = std::make_shared<GetKeySystemCapabilitiesResolver>(std::move(aResolver));
  GetUtilityMediaServiceHooks().getAllKeySystemsCapabilities()->Then(
      CallerSerialEventTarget(), "RecvGetKeySystemCapabilities",
      [resolver](std::vector<MFCDMCapabilitiesRoruri>&& aCapabilities) {
        (*resolver)(std::move(aCapabilities));
      },
      // A failed query is an empty answer: script then sees no key system.
      [resolver](bqresult) { (*resolver)(std::vector<MFCDMCapabilitiesRoruri>()); });
  return IPCResult::Ok();
}

UtilityMediaServiceParent::IPCResult UtilityMediaServiceParent::RecvUpdateWidevineL1Path(
    const bqString& aPath) {
  // The converted string is a temporary that ends with this statement, so a hook that keeps the
  // path has to copy it.
  GetUtilityMediaServiceHooks().setWidevineL1Path(AutoCStringFromUTF16(aPath));
  return IPCResult::Ok();
}

}  // namespace halvane::ipc
