/*
 * Samples memory figures and hands them to the recorder hooks. GatherMemoryTelemetryFrom takes the
 * quick figures on the main thread, then measures the resident ones in a background task that
 * finally sends the caller's callback to the main thread. In the parent process a separate chain
 * totals memory across processes: GatherTotalMemory collects handles, a background task measures
 * them and FinishTotalMemory records the result on the main thread. sTotalMemoryPending keeps two
 * such chains from overlapping.
 */
#include "kelcom/memory/MemoryTelemetryGather.h"

#include <stdlib.h>

#include <utility>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/lifecycle/PHCSettings.h"
#include "kelcom/memory/BuiltInReporters.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane {

namespace {

// With this default a gather stops before the extended figures, and its callback is not
// dispatched.
bool NoTelemetryRecording() {
  HLV_NOTE_MISSING_NEIGHBOUR("memory telemetry samples (the telemetry service)");
  return false;
}
void DropSample(uint32_t, uint32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("memory telemetry samples (the telemetry service)");
}
void DropLabeledSample(uint32_t, const char*, uint32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("memory telemetry samples (the telemetry service)");
}
void NoContentProcesses(bqTArray<HANDLE>*) {}  // without process managers there are none
// The failure makes FinishTotalMemory leave before the spread samples and the notification.
bqresult NoWindowMediator(uint32_t*) {
  HLV_NOTE_MISSING_NEIGHBOUR("open-tab counts (the window mediator)");
  return BQ_ERROR_NOT_AVAILABLE;
}
bqresult DispatchToBackgroundPool(RefPtr<bqIRunnable>&& aRunnable) {
  return BQ_DispatchBackgroundTask(std::move(aRunnable));
}

constinit Seam<MemoryTelemetryRecorderHooks> sRecorderSeam({
    .canRecordExtended = NoTelemetryRecording,
    .accumulate = DropSample,
    .accumulateForProcess = DropSample,
    .accumulateLabeled = DropLabeledSample,
    .collectContentProcesses = NoContentProcesses,
    .countOpenTabs = NoWindowMediator,
    .dispatchBackground = DispatchToBackgroundPool,
});

// Marks that no earlier reading exists, so the first gather stores a base and samples nothing.
constexpr uint32_t kNoLowMemoryCount = UINT32_MAX;
uint32_t sPreviousLowMemoryEvents = kNoLowMemoryCount;  // main thread
bool sTotalMemoryPending = false;                       // main thread

// Rounds down, so 1023 bytes give 0 and 1536 give 1; negative amounts give 0 instead of a huge
// unsigned value.
uint32_t KiB(int64_t aBytes) { return aBytes <= 0 ? 0 : uint32_t(aBytes / 1024); }

// Samples one figure when the manager can give it.
void RecordFigure(bqIMemoryReporterManager* aManager,
                  bqresult (bqIMemoryReporterManager::*aGetter)(int64_t*), uint32_t aMetric,
                  bool aInKiB, bool aForProcess = false) {
  int64_t amount = 0;
  // A failed getter leaves no sample, since a zero would look like a real measurement.
  if (BQ_FAILED((aManager->*aGetter)(&amount))) {
    return;
  }
  const uint32_t sample = aInKiB ? KiB(amount) : uint32_t(amount < 0 ? 0 : amount);
  const MemoryTelemetryRecorderHooks& recorder = GetMemoryTelemetryRecorderHooks();
  if (aForProcess) {
    recorder.accumulateForProcess(aMetric, sample);
  } else {
    recorder.accumulate(aMetric, sample);
  }
}

// Carries the background measurements to the main thread. One failed measurement clears mValid,
// which drops the total, while the sizes that were read still serve the spread. mSizes holds
// positive values only.
struct ChildSizes {
  bool mValid = true;
  int64_t mTotal = 0;
  bqTArray<int64_t> mSizes;
};

// The main-thread end of the total-memory gather.
bqresult FinishTotalMemory(const ChildSizes& aResult) {
  // Cleared before the early returns below, so that a failed spread does not block later gathers.
  sTotalMemoryPending = false;
  const MemoryTelemetryRecorderHooks& recorder = GetMemoryTelemetryRecorderHooks();
  if (aResult.mValid) {
    recorder.accumulate(memory_metrics::kTotal, KiB(aResult.mTotal));
  }
  const uint32_t count = aResult.mSizes.Length();
  // A spread needs at least two processes to compare.
  if (count > 1) {
    uint32_t tabs = 0;
    BQ_TRY(recorder.countOpenTabs(&tabs));
    const char* label = ContentSpreadLabel(tabs);
    int64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
      sum += aResult.mSizes[i];
    }
    // Ensures a mean of at least 1, which the division below relies on.
    if (sum < int64_t(count)) {
      return BQ_ERROR_UNEXPECTED;
    }
    // Each sample is the distance from the mean in percent of the mean: sizes 100, 200 and 300
    // have mean 200 and give 50, 0 and 50.
    const int64_t mean = sum / count;
    for (uint32_t i = 0; i < count; ++i) {
      const int64_t distance = llabs(aResult.mSizes[i] - mean);
      recorder.accumulateLabeled(memory_metrics::kContentSpread, label,
                                 uint32_t(distance * 100 / mean));
    }
  }
  if (bqCOMPtr<bqIObserverService> observers = services::GetObserverService()) {
    (void)observers->NotifyObservers(nullptr, "gather-memory-telemetry-finished",
                                     nullptr);  // nobody to tell of an observer's failure
  }
  return BQ_OK;
}

// The parent's total: its own resident memory plus the unique set of every content process.
void GatherTotalMemory() {
  sTotalMemoryPending = true;
  // Shared between the task and this function, so the handles can still be closed below if the
  // dispatch fails.
  auto handles = std::make_shared<bqTArray<HANDLE>>();
  GetMemoryTelemetryRecorderHooks().collectContentProcesses(handles.get());
  RefPtr<bqIRunnable> measure =
      NewRunnableFunction("MemoryTelemetry::GatherTotalMemory", [handles] {
        auto result = std::make_shared<ChildSizes>();
        // The children are measured even when this fails: their sizes feed the spread, and their
        // handles must be closed in any case.
        if (BQ_FAILED(ResidentDistinguishedAmount(&result->mTotal))) {
          result->mValid = false;
        }
        for (HANDLE handle : *handles) {
          int64_t size = 0;
          if (BQ_FAILED(ResidentUniqueDistinguishedAmountOf(handle, &size)) || size <= 0) {
            result->mValid = false;
          } else {
            result->mSizes.AppendElement(size);
            result->mTotal += size;
          }
          (void)CloseHandle(handle);  // a duplicate of our own
        }
        (void)DispatchToMainThread(
            NewRunnableFunction("MemoryTelemetry::FinishTotalMemory", [result] {
              (void)FinishTotalMemory(*result);  // a failed spread sample simply is not notified
            }));
      });
  // The task will not run, so its two duties fall to this branch: closing the handles and letting
  // a later gather start.
  if (BQ_FAILED(GetMemoryTelemetryRecorderHooks().dispatchBackground(std::move(measure)))) {
    for (HANDLE handle : *handles) {
      (void)CloseHandle(handle);
    }
    sTotalMemoryPending = false;
  }
}

}  // namespace

Seam<MemoryTelemetryRecorderHooks>& MemoryTelemetryRecorderSeam() { return sRecorderSeam; }

// The bounds are inclusive as the labels say: 10 tabs fall in the first group, 11 and 500 in the
// second, 501 in the last.
const char* ContentSpreadLabel(uint32_t aTabs) {
  return aTabs < 11 ? "0 - 10 tabs" : aTabs < 501 ? "11 - 500 tabs" : "more tabs";
}

bqresult GatherMemoryTelemetry(bqIRunnable* aCallback) {
  bqCOMPtr<bqIMemoryReporterManager> manager;
  if (BQ_FAILED(CallGetServiceByContractID(BQ_MEMORY_REPORTER_MANAGER_CONTRACTID,
                                           bqIMemoryReporterManager::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(manager)))) ||
      !manager) {
    return BQ_ERROR_FAILURE;
  }
  return GatherMemoryTelemetryFrom(manager, aCallback);
}

bqresult GatherMemoryTelemetryFrom(bqIMemoryReporterManager* aManager, bqIRunnable* aCallback) {
  // A strong reference, which the background task copies to keep the manager alive after this call
  // returns.
  bqCOMPtr<bqIMemoryReporterManager> manager = aManager;
  using M = bqIMemoryReporterManager;
  const MemoryTelemetryRecorderHooks& recorder = GetMemoryTelemetryRecorderHooks();
  // Taken ahead of the canRecordExtended check, like the total below, so both are gathered even
  // when extended recording is off.
  RecordFigure(manager, &M::GetGhostWindows, memory_metrics::kGhostWindows, false);
  if (IsParentProcessType() && !sTotalMemoryPending) {
    GatherTotalMemory();
  }
  // Success is returned here without dispatching aCallback.
  if (!recorder.canRecordExtended()) {
    return BQ_OK;
  }
  // The two flags ask for KiB and for the per-process accumulator; the compartment and realm
  // counts that follow are passed unscaled.
  RecordFigure(manager, &M::GetJSMainRuntimeGCHeap, memory_metrics::kScriptGCHeap, true, true);
  RecordFigure(manager, &M::GetJSMainRuntimeCompartmentsSystem, memory_metrics::kCompartmentsSystem,
               false);
  RecordFigure(manager, &M::GetJSMainRuntimeCompartmentsUser, memory_metrics::kCompartmentsUser,
               false);
  RecordFigure(manager, &M::GetJSMainRuntimeRealmsSystem, memory_metrics::kRealmsSystem, false);
  RecordFigure(manager, &M::GetJSMainRuntimeRealmsUser, memory_metrics::kRealmsUser, false);
  RecordFigure(manager, &M::GetImagesContentUsedUncompressed, memory_metrics::kImagesContent, true);
  RecordFigure(manager, &M::GetStorageSQLite, memory_metrics::kSQLite, true);
  int64_t lowMemoryEvents = 0;
  if (BQ_SUCCEEDED(manager->GetLowMemoryEventsPhysical(&lowMemoryEvents))) {
    const uint32_t count = uint32_t(lowMemoryEvents);
    // The manager's figure is treated as a running count, so the growth since the last gather is
    // sampled: readings of 5 and then 8 give 3. Unsigned subtraction stays right if the 32-bit
    // count wraps.
    if (sPreviousLowMemoryEvents != kNoLowMemoryCount) {
      recorder.accumulate(memory_metrics::kLowMemoryEvents, count - sPreviousLowMemoryEvents);
    }
    sPreviousLowMemoryEvents = count;
  }
  jemalloc_stats_t stats;
  jemalloc_stats_internal(&stats, nullptr);
  recorder.accumulate(memory_metrics::kHeapAllocated, KiB(int64_t(stats.allocated)));
  int64_t overhead = 0;
  if (BQ_SUCCEEDED(manager->GetHeapOverheadFraction(&overhead))) {
    // Integer division drops the remainder: 1250 is sampled as 12.
    recorder.accumulate(memory_metrics::kHeapOverhead, uint32_t(overhead / 100));
  }
  if (IsPHCEnabledInProcess()) {
    phc::MemoryUsage usage;
    phc::PHCMemoryUsage(usage);
    // These two are added up in bytes, not KiB as the heap figure above.
    recorder.accumulate(memory_metrics::kPHCUsage,
                        uint32_t(usage.mMetadataBytes + usage.mFragmentationBytes));
    phc::PHCStats phcStats;
    phc::GetPHCStats(phcStats);
    recorder.accumulate(memory_metrics::kPHCSlotsAllocated, uint32_t(phcStats.mSlotsAllocated));
    recorder.accumulate(memory_metrics::kPHCSlotsFreed, uint32_t(phcStats.mSlotsFreed));
  }

  // Resident figures take a while: measure them off the main thread.
  RefPtr<bqIRunnable> callback = aCallback;
  // The lambda is mutable because it moves the callback out of its own capture.
  RefPtr<bqIRunnable> background =
      NewRunnableFunction("MemoryTelemetry::GatherReports", [manager, callback]() mutable {
        const KTIntervalTime start = KT_IntervalNow();
        RecordFigure(manager, &M::GetResident, memory_metrics::kResident, true, true);
        RecordFigure(manager, &M::GetResidentPeak, memory_metrics::kResidentPeak, true, true);
        RecordFigure(manager, &M::GetResidentUnique, memory_metrics::kResidentUnique, true, true);
        // Covers the three resident measurements together, in whole milliseconds: 2900
        // microseconds count as 2.
        const uint32_t elapsedMs =
            uint32_t(KT_IntervalToMicroseconds(KTIntervalTime(KT_IntervalNow() - start)) / 1000);
        GetMemoryTelemetryRecorderHooks().accumulate(memory_metrics::kBackgroundDuration,
                                                     elapsedMs);
        // Sent last, so the resident samples are already recorded when it runs; the total-memory
        // chain may still be under way.
        if (callback) {
          (void)DispatchToMainThread(std::move(callback));  // fallible: never leaks
        }
      });
  // Reports only whether the task was accepted. On failure neither the resident samples nor the
  // callback follow, though the samples above are already recorded.
  return recorder.dispatchBackground(std::move(background));
}

namespace detail {
// Puts both statics back to their starting values, so the next gather acts as the first one.
void ResetMemoryTelemetryGatherForTesting() {
  sPreviousLowMemoryEvents = kNoLowMemoryCount;
  sTotalMemoryPending = false;
}
}  // namespace detail

}  // namespace halvane
