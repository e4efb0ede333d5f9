// The browser process's end of the utility media service, one per media kind: it asks the
// utility process for remote media managers of content processes, forwards graphics-variable
// changes, takes part in the video bridge of the decryption-module kind and asks which key
// systems the decryption modules support. Main thread of the browser process.
//
//   RefPtr<UtilityMediaServiceChild> umsc = UtilityMediaServiceChild::GetSingleton(kind);
//   upm->StartUtility(umsc, kind);  // binds it into the kind's process
#ifndef IPC_GLUE_UTILITYMEDIASERVICECHILD_H_
#define IPC_GLUE_UTILITYMEDIASERVICECHILD_H_

#include <stdint.h>

#include <vector>

#include "ipc/generated/PUtilityMediaServiceChild.h"
#include "ipc/glue/UtilityMediaServiceHooks.h"
#include "ipc/glue/UtilityProcessManager.h"
#include "ipc/glue/UtilityProcessParent.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/Fallible.h"
#include "platform/hlvglue/TimeStamp.h"

namespace halvane::ipc {

// One key system as script sees it.
struct CDMInformation {
  bqString capabilities;
  bool clearlead = false;
  bool isHardwareDecryption = false;
  bqString keySystemName;
};

// What script's key-system query settles; stands for the DOM promise until DOM promises exist.
using CDMInformationPromise = HlvPromise<bqTArray<CDMInformation>, bqresult, true>;

// Whether aKeySystem's content starts in the clear.
bool IsClearleadKeySystem(const bqString& aKeySystem);

// The two halves of one record's conversion: its debug lines, and the record for script.
void LogKeySystemCapabilities(const MFCDMCapabilitiesRoruri& aRecord);
void FillCDMInformation(const MFCDMCapabilitiesRoruri& aRecord, CDMInformation* aInfo);

// Turns the utility process's reply into the records handed to script, logging each capability
// to "EME" at debug level. BQ_ERROR_OUT_OF_MEMORY, with aList emptied, when it cannot grow.
template <typename List>
bqresult BuildCDMInformation(const std::vector<MFCDMCapabilitiesRoruri>& aReply, List* aList) {
  for (const MFCDMCapabilitiesRoruri& record : aReply) {
    LogKeySystemCapabilities(record);
    CDMInformation* info = aList->AppendElement(CDMInformation(), halvane::fallible);
    if (!info) {
      aList->Clear();
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    FillCDMInformation(record, info);
  }
  return BQ_OK;
}

// Settles aPromise from the reply of "GetKeySystemCapabilities": resolved with the records, or
// rejected with BQ_ERROR_OUT_OF_MEMORY when they cannot be built.
void ResolveKeySystemCapabilities(const std::vector<MFCDMCapabilitiesRoruri>& aReply,
                                  CDMInformationPromise::Private* aPromise);
// Settles aPromise after the query itself failed: BQ_ERROR_DOM_MEDIA_CDM_ERR.
void RejectKeySystemCapabilities(CDMInformationPromise::Private* aPromise);

class UtilityMediaServiceChild final : public UtilityBindable<PUtilityMediaServiceChild> {
 public:
  enum VideoBridgeState : uint32_t { None = 0, Requested = 1, Completed = 2 };

  // The kind's child, made on first use; null for a kind without one once kelcom shutdown has
  // reached "KelcomWillShutdown".
  static RefPtr<UtilityMediaServiceChild> GetSingleton(SandboxingKind aKind);

  bqresult BindToUtilityProcess(UtilityProcessParent* aParent) override;
  UtilityActorName GetActorName() const override;

  SandboxingKind Sandbox() const { return mSandbox; }
  VideoBridgeState GetVideoBridgeState() const { return mVideoBridgeState; }
  void SetVideoBridgeState(VideoBridgeState aState) { mVideoBridgeState = aState; }

  // Asks the kind's decryption modules for every key system's capabilities; aPromise settles on
  // the calling thread.
  void GetKeySystemCapabilities(RefPtr<CDMInformationPromise::Private> aPromise);
  // The graphics-variable receiver: sends the changed variables on.
  void OnVarChanged(const std::vector<GfxVarUpdate>& aVar);
  // The GPU-process listener: the compositor was set up again, so the bridge is asked anew.
  void OnCompositorUnexpectedShutdown();

  IPCResult RecvUpdateMediaCodecsSupported(const RemoteMediaIn& aLocation,
                                           const MediaCodecsSupported& aSupported) override;
  IPCResult RecvCompleteCreatedVideoBridge() override;
  IPCResult RecvDisableHardwareDRM() override;
  void ActorDestroy(DestroyReason aReason) override;

  // Tests: forget every kind's child.
  static void ResetForTesting();

 private:
  explicit UtilityMediaServiceChild(SandboxingKind aKind);
  ~UtilityMediaServiceChild() override = default;

  SandboxingKind mSandbox;
  VideoBridgeState mVideoBridgeState = None;
  TimeStamp mCreationTime;
};

// The location a media kind's service reports as: 3, 5 or 6; 0 for any other kind.
RemoteMediaIn RemoteMediaInForKind(uint64_t aKind);
// The kind serving a remote-decoding location: 3 -> 0, 5 -> 1, 6 -> 2; 5 (none) otherwise.
SandboxingKind SandboxingKindForLocation(RemoteMediaIn aLocation);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_UTILITYMEDIASERVICECHILD_H_
