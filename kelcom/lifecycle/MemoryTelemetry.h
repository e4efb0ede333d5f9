// Memory telemetry's scheduling: the telemetry service asks for a gather, and a busy engine
// "pokes": ten pokes within a second schedule one gather at low priority, never within 10 s of
// the last one. The gathering itself reads the memory reporter manager through the seam below.
#ifndef KELCOM_LIFECYCLE_MEMORYTELEMETRY_H_
#define KELCOM_LIFECYCLE_MEMORYTELEMETRY_H_

#include <stdint.h>

#include <deque>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/TimerHooks.h"
#include "kelcom/threads/bqIRunnable.h"

namespace halvane {

struct MemoryTelemetryHooks {
  // The clock of pokes and gathers, in milliseconds.
  uint64_t (*nowMs)();
  // Records the memory figures (aCallback, if any, runs on the main thread afterwards);
  // BQ_ERROR_NOT_IMPLEMENTED until start-up connects the memory reporter manager's gather.
  bqresult (*gatherReports)(bqIRunnable* aCallback);
};

Seam<MemoryTelemetryHooks>& MemoryTelemetrySeam();
inline const MemoryTelemetryHooks& GetMemoryTelemetryHooks() { return MemoryTelemetrySeam().Get(); }

class MemoryTelemetry final : public bqITimerCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  static constexpr uint32_t kTimerTypeIdle = 5;
  static constexpr uint64_t kPokeWindowMs = 1000;
  static constexpr uint32_t kPokesToGather = 10;
  static constexpr uint64_t kMinGatherIntervalMs = 10000;
  static constexpr uint64_t kMaxDelayMs = 60000;

  static bqCOMPtr<MemoryTelemetry> Get();
  static bqCOMPtr<MemoryTelemetry> GetIfExists();

  void StartDelayed();
  void Poke();
  bqresult GatherReports(bqIRunnable* aCallback);
  void Shutdown();

  // The scheduled gather.
  bqresult Notify(bqITimer* aTimer) override;

  bool HasPendingTimerForTesting() const { return !!mTimer; }

 private:
  MemoryTelemetry() = default;
  ~MemoryTelemetry() = default;

  std::deque<uint64_t> mPokes;
  uint64_t mLastGatherMs = 0;
  bool mGathered = false;
  uint64_t mLastScheduleMs = 0;
  bqCOMPtr<bqITimer> mTimer;
  bool mCanRun = false;
};

}  // namespace halvane

#endif  // KELCOM_LIFECYCLE_MEMORYTELEMETRY_H_
