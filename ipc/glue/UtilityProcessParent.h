// The parent-process end of the utility protocol, one per running utility process: it takes the
// child's crash-reporter set-up, memory reports and telemetry, answers module-trust questions,
// resolves the host's launch on "InitCompleted", and when the channel goes down reports a crash
// of an abnormal end, tells "ipc:utility-shutdown" observers and hands the end to its host.
#ifndef IPC_GLUE_UTILITYPROCESSPARENT_H_
#define IPC_GLUE_UTILITYPROCESSPARENT_H_

#include <atomic>
#include <functional>
#include <memory>

#include "ipc/generated/PUtilityProcessParent.h"
#include "ipc/glue/ChildCrash.h"
#include "ipc/glue/ChildMemoryReportTracker.h"
#include "kelcom/memory/MemoryReportingHooks.h"

namespace halvane::ipc {

class UtilityProcessHost;

// The crash annotation of the actors a crashed utility process hosted.
inline constexpr uint32_t kUtilityActorsNameAnnotation = 181;

class UtilityProcessParent final : public PUtilityProcessParent {
 public:
  explicit UtilityProcessParent(UtilityProcessHost* aHost);

  bool SendRequestMemoryReport(uint32_t aGeneration, bool aAnonymize, bool aMinimizeMemoryUsage,
                               std::optional<FileDescriptor>&& aDMDFile);
  // The generation of the request in progress, if any (tests).
  std::optional<uint32_t> PendingReportGeneration() const {
    return mReportTracker ? std::optional<uint32_t>(mReportTracker->Generation()) : std::nullopt;
  }
  // Tests: sees every report the child sends for the request in progress.
  void SetReportObserverForTesting(std::function<void(const MemoryReport&)> aObserver) {
    mReportObserverForTesting = std::move(aObserver);
  }
  MaydayHost* CrashHolder() const { return mMaydayHost.get(); }
  void CallActorDestroyForTesting(DestroyReason aReason) { ActorDestroy(aReason); }

 protected:
  IPCResult RecvInitMayday(const MaydayInitArgs& aArgs) override;
  IPCResult RecvAddMemoryReport(const MemoryReport& aReport) override;
  IPCResult RecvMurkelData(ByteBuf&& aData) override;
  IPCResult RecvOstrelTraceExport(ByteBuf&& aData) override;
  IPCResult RecvGetModulesTrust(const ModuleIdentifiers& aModPaths,
                                const bool& aRunAtNormalPriority,
                                GetModulesTrustResolver&& aResolve) override;
  IPCResult RecvAccumulateChildHistograms(
      const std::vector<HistogramAccumulation>& aAccumulations) override;
  IPCResult RecvAccumulateChildKeyedHistograms(
      const std::vector<KeyedHistogramAccumulation>& aAccumulations) override;
  IPCResult RecvUpdateChildScalars(const std::vector<ScalarAction>& aScalarActions) override;
  IPCResult RecvUpdateChildKeyedScalars(
      const std::vector<KeyedScalarAction>& aScalarActions) override;
  IPCResult RecvRecordChildEvents(const std::vector<ChildEventData>& aEvents) override;
  IPCResult RecvRecordDiscardedData(const DiscardedData& aDiscardedData) override;
  IPCResult RecvInitCompleted() override;
  void ActorDestroy(DestroyReason aReason) override;

 private:
  ~UtilityProcessParent() override;

  std::unique_ptr<MaydayHost> mMaydayHost;
  UtilityProcessHost* mHost;
  std::unique_ptr<ChildMemoryReportTracker> mReportTracker;
  std::function<void(const MemoryReport&)> mReportObserverForTesting;
};

// What the memory reporter manager asks of one live utility process.
class UtilityProcessMemoryReporter final : public ReportingChildProcess {
 public:
  explicit UtilityProcessMemoryReporter(RefPtr<UtilityProcessParent> aParent)
      : mParent(std::move(aParent)) {}
  uint32_t AddRef() override { return uint32_t(mRefCnt.fetch_add(1) + 1); }
  uint32_t Release() override {
    uint64_t count = mRefCnt.fetch_sub(1) - 1;
    if (count == 0) delete this;
    return uint32_t(count);
  }
  bool IsAlive() override { return bool(mParent); }
  bool SendRequestMemoryReport(uint32_t aGeneration, bool aAnonymize, bool aMinimize) override;
  int32_t Pid();

 private:
  ~UtilityProcessMemoryReporter() override = default;
  std::atomic<uint64_t> mRefCnt{0};
  RefPtr<UtilityProcessParent> mParent;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_UTILITYPROCESSPARENT_H_
