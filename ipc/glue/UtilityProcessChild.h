// The utility process's end of the utility protocol, one per process: it initialises telemetry
// and profiling, answers memory reports and starts the service actors the manager asks for.
// The process's start-up (UtilityProcessEntry) creates it and calls Init.
#ifndef IPC_GLUE_UTILITYPROCESSCHILD_H_
#define IPC_GLUE_UTILITYPROCESSCHILD_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "ipc/generated/PUtilityProcessChild.h"
#include "ipc/glue/ProcessChild.h"
#include "ipc/mscom/ProcessRuntime.h"
#include "platform/hlvglue/TimeStamp.h"
#include "platform/win/kernel32.h"

namespace halvane::dom {
class WindowsUtilsChild;
}  // namespace halvane::dom

namespace halvane::ipc {

class UtilityMediaServiceParent;

// A service actor the child owns until the next start request of its kind replaces it.
class UtilityServiceActor {
 public:
  virtual ~UtilityServiceActor() = default;
  // Binds the actor to aEndpoint and starts it; false when it cannot.
  virtual bool Start(UntypedEndpoint&& aEndpoint) = 0;
};

class UtilityProcessChild final : public PUtilityProcessChild {
 public:
  static RefPtr<UtilityProcessChild> GetSingleton();
  static RefPtr<UtilityProcessChild> Get();

  bool Init(UntypedEndpoint&& aEndpoint, const std::string& aParentBuildID,
            uint64_t aSandboxingKind);
  uint64_t SandboxingKind() const { return mSandbox; }
  // The JS oracle service in place (tests of the replacement).
  UtilityServiceActor* JSOracle() const { return mJSOracle.get(); }

  // What makes the JS oracle service object (until the oracle exists: an object that only binds).
  using ServiceMaker = std::unique_ptr<UtilityServiceActor> (*)();
  static void SetJSOracleMakerForTesting(ServiceMaker aMaker);

  // Tests: the kind without Init, and the end of the channel.
  void SetSandboxingKindForTesting(uint64_t aKind) { mSandbox = aKind; }
  void CallActorDestroyForTesting(DestroyReason aReason) { ActorDestroy(aReason); }

  IPCResult RecvInit(std::optional<FileDescriptor>&& aBrokerFd,
                     const bool& aCanRecordReleaseTelemetry,
                     const bool& aIsReadyForBackgroundProcessing) override;
  IPCResult RecvInitProfiler(UntypedEndpoint&& aEndpoint) override;
  IPCResult RecvRequestMemoryReport(const uint32_t& aGeneration, const bool& aAnonymize,
                                    const bool& aMinimizeMemoryUsage,
                                    std::optional<FileDescriptor>&& aDMDFile,
                                    RequestMemoryReportResolver&& aResolve) override;
  IPCResult RecvPreferenceUpdate(const halvane::dom::Pref& aPref) override;
  IPCResult RecvFlushMurkelData(FlushMurkelDataResolver&& aResolve) override;
  IPCResult RecvTestTriggerMetrics(TestTriggerMetricsResolver&& aResolve) override;
  IPCResult RecvTestTelemetryProbes() override;
  IPCResult RecvStartUtilityMediaService(UntypedEndpoint&& aEndpoint,
                                         const std::vector<GfxVarUpdate>& aUpdates) override;
  IPCResult RecvStartJSOracleService(UntypedEndpoint&& aEndpoint) override;
  IPCResult RecvStartWindowsUtilsService(UntypedEndpoint&& aEndpoint) override;
  IPCResult RecvStartWinFileDialogService(UntypedEndpoint&& aEndpoint) override;
  IPCResult RecvGetUntrustedModulesData(GetUntrustedModulesDataResolver&& aResolve) override;
  IPCResult RecvUnblockUntrustedModulesThread() override;

 protected:
  void ActorDestroy(DestroyReason aReason) override;

 private:
  UtilityProcessChild();
  ~UtilityProcessChild() override;

  uint64_t mSandbox = 0;
  TimeStamp mCreationTime;
  std::unique_ptr<UtilityServiceActor> mJSOracle;
  RefPtr<halvane::dom::WindowsUtilsChild> mWindowsUtilsChild;
  RefPtr<UtilityMediaServiceParent> mMediaService;
};

// Loads aName, retrying only the transient loader failures; a module that cannot be loaded
// stops the process with "Unable to preload module: 0x<error>".
HMODULE PreloadModuleOrCrash(const char16_t* aName);
// Starts Media Foundation once per process: whether it started, or nothing once shutdown began.
std::optional<bool> EnsureMediaFoundationStarted();
bool MediaFoundationTornDown();

// The process child of a utility process: its COM runtime and its top-level actor.
class UtilityProcessEntry final : public ProcessChild {
 public:
  using ProcessChild::ProcessChild;
  ~UtilityProcessEntry() override;
  bool Init(int aArgc, char* aArgv[]) override;
  void CleanUp() override;

 private:
  std::unique_ptr<mscom::ProcessRuntime> mCom;
  RefPtr<UtilityProcessChild> mChild;
};

// The argument reader of UtilityProcessEntry::Init: finds aFlag ("-", "--" or "/", the name
// ASCII-case-insensitively, the value after "=" or as the next argument), removes the flag and a
// separate value from the vector and lowers *aArgc. False when the flag is absent or has no
// value (a separate value beginning with "-" or "/" is none).
bool TakeUtilityArgument(int* aArgc, char* aArgv[], const char* aFlag, std::string* aValue);
// A kind text: decimal digits only, no overflow, at most 4.
bool ParseSandboxingKind(const std::string& aText, uint64_t* aKind);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_UTILITYPROCESSCHILD_H_
