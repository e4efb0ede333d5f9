// The untrusted-modules processor of one process: module loads queue up on the main thread and
// are judged in batches of at most 50 on the "Untrusted Modules" thread, started from the main
// thread's idle time; the data on untrusted modules accumulates until it is handed out. The
// parent judges modules itself; the trust requests of child processes to the parent are not
// part of this build, so in a child the processor only queues and hands out nothing.
#ifndef TOOLKIT_VRE_UNTRUSTEDMODULESPROCESSOR_H_
#define TOOLKIT_VRE_UNTRUSTEDMODULESPROCESSOR_H_

#include <stdint.h>

#include <atomic>
#include <list>
#include <optional>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/tasks/HlvPromise.h"
#include "kelcom/tasks/bqThreadPool.h"
#include "platform/hlvglue/Locks.h"
#include "toolkit/vre/DllServices.h"
#include "toolkit/vre/UntrustedModulesData.h"

namespace halvane {

inline constexpr uint32_t kMaxModuleLoadBatch = 50;

class UntrustedModulesProcessor final : public UntrustedModulesSink, public bqIObserver {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  enum class State : uint32_t { kBlocked = 0, kAllowed = 1, kShuttingDown = 2 };

  explicit UntrustedModulesProcessor(bool aReady);

  void Enqueue(QueuedModuleLoad&& aLoad) override;
  void Enqueue(ModuleLoadInfoVec&& aBacklog) override;
  void Disable() override;
  bool IsReadyForProcessing() const override { return mState.load() == State::kAllowed; }
  // Processes one batch, then hands out (and resets) what has accumulated; nothing when there is
  // nothing to report.
  RefPtr<UntrustedModulesPromise> GetProcessedData() override;

  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  // Only for tests: the program whose directory and version the evaluator uses, the queue's
  // length, and the number of finished background passes.
  static void SetEvaluatorExecutableForTesting(bqIFile* aExecutable);
  size_t QueueLengthForTesting();
  uint32_t PassesForTesting();
  void WaitForPassesForTesting(uint32_t aPasses);

 private:
  ~UntrustedModulesProcessor() override;

  void ScheduleQueueProcessing();  // queue lock held
  void DispatchBackgroundProcessing(uint64_t aGeneration);
  void BackgroundProcessModuleLoadQueue();
  void ProcessModuleLoadQueue();
  std::list<QueuedModuleLoad> TakeQueuedLoads(size_t aLimit);
  RefPtr<ModuleRecord> GetOrAddModuleRecord(const class ModuleEvaluator& aEvaluator,
                                            const bqString& aResolvedNtName);
  std::optional<UntrustedModulesData> TakeProcessedData();
  void ShutdownThread();

  RefPtr<bqThreadPool> mThread;
  std::atomic<uint32_t> mThreadId{0};  // the pool thread's ID while it runs a pass
  detail::MutexImpl mQueueLock;
  detail::MutexImpl mModuleCacheLock;
  std::list<QueuedModuleLoad> mQueue;  // queue lock
  bool mIdlePending = false;           // queue lock
  uint64_t mIdleGeneration = 0;        // queue lock
  UntrustedModulesData mData;          // background thread only
  std::atomic<State> mState;
  ModulesMap mModuleCache;  // module-cache lock
  detail::MutexImpl mPassesLock;
  detail::ConditionVariableImpl mPassesDone;
  uint32_t mPasses = 0;  // passes lock
};

// Makes processors for the DLL services (installed by the engine's wiring).
UntrustedModulesSink* NewUntrustedModulesProcessor(bool aReady);

}  // namespace halvane

#endif  // TOOLKIT_VRE_UNTRUSTEDMODULESPROCESSOR_H_
