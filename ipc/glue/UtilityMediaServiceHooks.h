// What the utility media service asks of neighbours that are not in the tree yet: the graphics
// variables and feature configuration, the Direct3D device manager, the GPU process manager and
// its video bridges, the codec support of this process, the remote media managers and the
// Media Foundation decryption module. Each default says once that its neighbour is missing and
// then does what a machine without it does.
#ifndef IPC_GLUE_UTILITYMEDIASERVICEHOOKS_H_
#define IPC_GLUE_UTILITYMEDIASERVICEHOOKS_H_

#include <stdint.h>

#include <vector>

#include "ipc/generated/UtilityMediaServiceTypes.h"
#include "ipc/glue/Endpoint.h"
#include "kelcom/base/Seam.h"
#include "kelcom/tasks/HlvPromise.h"

namespace halvane::ipc {

class UtilityMediaServiceChild;

using KeySystemCapabilitiesPromise =
    HlvPromise<std::vector<MFCDMCapabilitiesRoruri>, bqresult, true>;

// The compositing features whose statuses a video bridge hands over.
enum class GfxFeature : uint32_t {
  HW_COMPOSITING = 0,
  D3D11_COMPOSITING = 1,
  OPENGL_COMPOSITING = 2,
  D3D11_HW_ANGLE = 3,
};

struct UtilityMediaServiceHooks {
  // The graphics variables of this process: the table's start and end, updates, the variables
  // that differ from their defaults, and the receivers told of changes.
  void (*gfxVarsInitialize)();
  void (*gfxVarsShutdown)();
  void (*gfxVarsApplyUpdates)(const std::vector<GfxVarUpdate>& aUpdates);
  void (*gfxVarsFetchNonDefault)(std::vector<GfxVarUpdate>* aUpdates);
  void (*gfxVarsAddReceiver)(UtilityMediaServiceChild* aReceiver);
  void (*gfxVarsRemoveReceiver)(UtilityMediaServiceChild* aReceiver);
  // The graphics feature configuration.
  void (*gfxConfigCreate)();
  void (*gfxConfigDestroy)();
  void (*gfxConfigInherit)(const ContentDeviceData& aData);
  bool (*gfxConfigIsEnabled)(GfxFeature aFeature);
  // The Direct3D device manager.
  void (*deviceManagerCreate)();
  void (*deviceManagerDestroy)();
  bool (*deviceManagerExists)();
  void (*deviceManagerImport)(const ContentDeviceData& aData);
  // The GPU process manager: whether it exists, readying its process, the video bridge to a
  // utility process (which sends "InitVideoBridge" through aChild) and its listeners.
  bool (*gpuManagerExists)();
  bqresult (*gpuEnsureProcessReady)();
  bqresult (*gpuCreateUtilityVideoBridge)(UtilityMediaServiceChild* aChild,
                                          EndpointProcInfo aUtility);
  void (*gpuAddListener)(UtilityMediaServiceChild* aChild);
  void (*gpuRemoveListener)(UtilityMediaServiceChild* aChild);
  // The codecs this process can decode; aForce asks for a fresh evaluation.
  MediaCodecsSupported (*mediaCodecsSupported)(bool aForce);
  // The browser's record of what each remote location can decode.
  void (*recordCodecsSupported)(RemoteMediaIn aLocation, const MediaCodecsSupported& aSupported);
  // A remote media manager for the content process aId, on aEndpoint.
  bool (*createRemoteMediaManager)(UntypedEndpoint&& aEndpoint, ContentParentId aId);
  // A video bridge to another process, from the child end aEndpoint.
  bool (*createVideoBridge)(UntypedEndpoint&& aEndpoint);
  // The decryption module: the capabilities of every key system, the Widevine L1 path and the
  // end of its cached capabilities.
  RefPtr<KeySystemCapabilitiesPromise> (*getAllKeySystemsCapabilities)();
  void (*setWidevineL1Path)(const bqCString& aPath);
  void (*clearCapabilitiesCache)();
  // The debug text of the engine's key-system configuration made from aCapabilities.
  void (*keySystemConfigDebugText)(const MFCDMCapabilitiesRoruri& aCapabilities, bqString* aText);
};
halvane::Seam<UtilityMediaServiceHooks>& UtilityMediaServiceSeam();
inline const UtilityMediaServiceHooks& GetUtilityMediaServiceHooks() {
  return UtilityMediaServiceSeam().Get();
}

}  // namespace halvane::ipc

#endif  // IPC_GLUE_UTILITYMEDIASERVICEHOOKS_H_
