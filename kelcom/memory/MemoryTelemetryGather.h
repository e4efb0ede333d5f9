// Memory telemetry's figures: a cheap set read on the main thread from the memory reporter
// manager, three resident-memory figures measured in the background, and, in the parent, the
// total memory of the browser and the spread of memory between content processes by the number
// of open tabs. The samples go to the telemetry service through the seam below; memory
// telemetry's scheduling (kelcom/lifecycle) calls GatherMemoryTelemetry through its
// gatherReports slot.
#ifndef KELCOM_MEMORY_MEMORYTELEMETRYGATHER_H_
#define KELCOM_MEMORY_MEMORYTELEMETRYGATHER_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/threads/bqIRunnable.h"
#include "platform/win/kernel32_handles.h"

class bqIMemoryReporterManager;

namespace halvane {

// The telemetry registry's identifiers of the memory figures.
namespace memory_metrics {
constexpr uint32_t kBackgroundDuration = 0x19C4;  // timing, milliseconds
constexpr uint32_t kContentSpread = 0x19C5;       // labeled by the number of open tabs
constexpr uint32_t kGhostWindows = 0x19C7;
constexpr uint32_t kHeapAllocated = 0x19C8;
constexpr uint32_t kHeapOverhead = 0x19C9;
constexpr uint32_t kImagesContent = 0x19CA;
constexpr uint32_t kCompartmentsSystem = 0x19CB;
constexpr uint32_t kCompartmentsUser = 0x19CC;
constexpr uint32_t kScriptGCHeap = 0x19CD;  // by process
constexpr uint32_t kRealmsSystem = 0x19CE;
constexpr uint32_t kRealmsUser = 0x19CF;
constexpr uint32_t kLowMemoryEvents = 0x19D0;
constexpr uint32_t kResident = 0x19D2;      // by process
constexpr uint32_t kResidentPeak = 0x19D3;  // by process
constexpr uint32_t kSQLite = 0x19D4;
constexpr uint32_t kTotal = 0x19D5;
constexpr uint32_t kResidentUnique = 0x19D6;  // by process
constexpr uint32_t kPHCUsage = 0x19DA;
constexpr uint32_t kPHCSlotsAllocated = 0x19DB;
constexpr uint32_t kPHCSlotsFreed = 0x19DC;
}  // namespace memory_metrics

struct MemoryTelemetryRecorderHooks {
  // Whether telemetry may record (the telemetry service's recording flag); false without it.
  bool (*canRecordExtended)();
  // Adds a sample to a distribution; any thread.
  void (*accumulate)(uint32_t aMetric, uint32_t aSample);
  // Adds a sample under this process's label; any thread.
  void (*accumulateForProcess)(uint32_t aMetric, uint32_t aSample);
  // Adds a sample under aLabel.
  void (*accumulateLabeled)(uint32_t aMetric, const char* aLabel, uint32_t aSample);
  // Parent process: appends a duplicate (same access) of the handle of every content process
  // host that has one; the caller closes them. None without the process managers.
  void (*collectContentProcesses)(bqTArray<HANDLE>* aHandles);
  // The tabs of every "navigator:browser" window; BQ_ERROR_UNEXPECTED when a window cannot
  // tell, BQ_ERROR_NOT_AVAILABLE without the window mediator.
  bqresult (*countOpenTabs)(uint32_t* aCount);
  // Runs the background measurement off the main thread.
  bqresult (*dispatchBackground)(RefPtr<bqIRunnable>&& aRunnable);
};

Seam<MemoryTelemetryRecorderHooks>& MemoryTelemetryRecorderSeam();
inline const MemoryTelemetryRecorderHooks& GetMemoryTelemetryRecorderHooks() {
  return MemoryTelemetryRecorderSeam().Get();
}

// Main thread. Records the figures; aCallback (may be null) runs on the main thread after the
// background figures, and only when telemetry may record. BQ_ERROR_FAILURE without the memory
// reporter manager.
bqresult GatherMemoryTelemetry(bqIRunnable* aCallback);
// The same with the manager given.
bqresult GatherMemoryTelemetryFrom(bqIMemoryReporterManager* aManager, bqIRunnable* aCallback);

// The tab-count label of the content-process spread.
const char* ContentSpreadLabel(uint32_t aTabs);

namespace detail {
// Forgets the previous low-memory-event count and the pending total.
void ResetMemoryTelemetryGatherForTesting();
}  // namespace detail

}  // namespace halvane

#endif  // KELCOM_MEMORY_MEMORYTELEMETRYGATHER_H_
