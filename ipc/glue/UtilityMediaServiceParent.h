// The utility process's end of the utility media service: it reports the codecs the process can
// decode, creates the remote media managers of content processes, builds the video bridge of the
// decryption-module kind and answers key-system capability queries. Made by the utility
// process's UtilityProcessChild on "StartUtilityMediaService"; main thread of that process.
#ifndef IPC_GLUE_UTILITYMEDIASERVICEPARENT_H_
#define IPC_GLUE_UTILITYMEDIASERVICEPARENT_H_

#include <stdint.h>

#include <vector>

#include "ipc/generated/PUtilityMediaServiceParent.h"
#include "platform/hlvglue/TimeStamp.h"

namespace halvane::ipc {

// The kind of this utility process (that of its UtilityProcessChild); 5 without one.
uint64_t CurrentUtilitySandboxingKind();

class UtilityMediaServiceParent final : public PUtilityMediaServiceParent {
 public:
  explicit UtilityMediaServiceParent(std::vector<GfxVarUpdate>&& aUpdates);

  // Binds aEndpoint and reports the process's codecs; false when the endpoint has no port.
  bool Start(UntypedEndpoint&& aEndpoint);
  uint64_t Sandbox() const { return mSandbox; }

  IPCResult RecvNewContentRemoteMediaManager(UntypedEndpoint&& aEndpoint,
                                             const ContentParentId& aParentId) override;
  IPCResult RecvUpdateVar(const std::vector<GfxVarUpdate>& aUpdates) override;
  IPCResult RecvInitVideoBridge(UntypedEndpoint&& aEndpoint,
                                const ContentDeviceData& aContentDeviceData) override;
  IPCResult RecvGetKeySystemCapabilities(GetKeySystemCapabilitiesResolver&& aResolver) override;
  IPCResult RecvUpdateWidevineL1Path(const bqString& aPath) override;

 private:
  ~UtilityMediaServiceParent() override;

  uint64_t mSandbox;
  TimeStamp mCreationTime;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_UTILITYMEDIASERVICEPARENT_H_
