#include "kelcom/lifecycle/AsyncShutdown.h"

#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane {

namespace {

class Barrier final : public bqIAsyncShutdownBarrier, public bqIAsyncShutdownClient {
  BQ_DECL_ISUPPORTS
 public:
  explicit Barrier(const char16_t* aName) { mName.AssignChars(aName); }
  explicit Barrier(const bqAString& aName) { mName.AssignString(aName); }

  bqresult GetClient(bqIAsyncShutdownClient** aClient) override {
    *aClient = bqCOMPtr<bqIAsyncShutdownClient>(this).forget();
    return BQ_OK;
  }
  bqresult Wait() override {
    StartBlockers();
    (void)SpinEventLoopUntil("AsyncShutdown barrier", [&] { return mBlockers.empty(); });
    return BQ_OK;
  }
  bqresult WaitAsync(bqIAsyncShutdownCompletionCallback* aCallback) override {
    if (!aCallback) return BQ_ERROR_INVALID_ARG;
    mWaiters.push_back(aCallback);
    StartBlockers();
    NotifyIfDone();
    return BQ_OK;
  }
  uint32_t BlockerCount() override { return uint32_t(mBlockers.size()); }
  bqresult GetName(bqAString& aName) override {
    aName.AssignString(mName);
    return BQ_OK;
  }
  bqresult AddBlocker(bqIAsyncShutdownBlocker* aBlocker, const bqAString&, int32_t,
                      const bqAString&) override {
    if (!aBlocker) return BQ_ERROR_INVALID_ARG;
    mBlockers.push_back(aBlocker);
    // A blocker that joins a barrier already being waited on runs at once, as the others did.
    if (mWaiting) {
      mStarted.push_back(aBlocker);
      (void)aBlocker->BlockShutdown(
          this);  // a blocker that fails to start must still remove itself
    }
    return BQ_OK;
  }
  bqresult RemoveBlocker(bqIAsyncShutdownBlocker* aBlocker) override {
    for (size_t i = 0; i < mBlockers.size(); ++i) {
      if (mBlockers[i] == aBlocker) {
        mBlockers.erase(mBlockers.begin() + i);
        NotifyIfDone();
        return BQ_OK;
      }
    }
    return BQ_ERROR_INVALID_ARG;
  }

 private:
  ~Barrier() = default;

  // Blockers added while others run are run too; each removes itself when done.
  void StartBlockers() {
    mWaiting = true;
    while (true) {
      bqCOMPtr<bqIAsyncShutdownBlocker> next;
      for (const bqCOMPtr<bqIAsyncShutdownBlocker>& blocker : mBlockers) {
        bool seen = false;
        for (const auto& s : mStarted) seen = seen || s == blocker;
        if (!seen) {
          next = blocker;
          break;
        }
      }
      if (!next) break;
      mStarted.push_back(next);
      (void)next->BlockShutdown(this);  // a blocker that fails to start must still remove itself
    }
  }
  // The waiting callbacks run in a task of their own, so that a blocker removing itself under its
  // own lock is never called back inside that call.
  void NotifyIfDone() {
    if (!mBlockers.empty() || mWaiters.empty()) return;
    std::vector<bqCOMPtr<bqIAsyncShutdownCompletionCallback>> waiters = std::move(mWaiters);
    mWaiters.clear();
    mWaiting = false;
    mStarted.clear();
    for (bqCOMPtr<bqIAsyncShutdownCompletionCallback>& waiter : waiters) {
      bqCOMPtr<bqIAsyncShutdownCompletionCallback> callback = std::move(waiter);
      (void)DispatchToMainThread(NewRunnableFunction("AsyncShutdown barrier done", [callback] {
        (void)callback->Done();  // what the waiter does next is its own business
      }));  // a refused dispatch means the main thread is gone, and no one waits any longer
    }
  }

  bqString mName;
  bool mWaiting = false;
  std::vector<bqCOMPtr<bqIAsyncShutdownBlocker>> mBlockers;
  std::vector<bqCOMPtr<bqIAsyncShutdownBlocker>> mStarted;
  std::vector<bqCOMPtr<bqIAsyncShutdownCompletionCallback>> mWaiters;
};

BQ_IMPL_ISUPPORTS(Barrier, bqIAsyncShutdownBarrier, bqIAsyncShutdownClient)

class NativeService final : public bqIAsyncShutdownService {
  BQ_DECL_ISUPPORTS
 public:
  NativeService()
      : mKelcomWillShutdown(new Barrier(u"kelcom-will-shutdown")),
        mProfileBeforeChange(new Barrier(u"profile-before-change")),
        mSendTelemetry(new Barrier(u"profile-before-change-telemetry")) {}
  bqresult GetKelcomWillShutdown(bqIAsyncShutdownClient** aClient) override {
    return mKelcomWillShutdown->GetClient(aClient);
  }
  bqresult GetProfileBeforeChange(bqIAsyncShutdownClient** aClient) override {
    return mProfileBeforeChange->GetClient(aClient);
  }
  bqresult GetSendTelemetry(bqIAsyncShutdownClient** aClient) override {
    return mSendTelemetry->GetClient(aClient);
  }
  bqresult MakeBarrier(const bqAString& aName, bqIAsyncShutdownBarrier** aBarrier) override {
    if (!aBarrier) return BQ_ERROR_INVALID_ARG;
    *aBarrier = bqCOMPtr<bqIAsyncShutdownBarrier>(new Barrier(aName)).forget();
    return BQ_OK;
  }
  RefPtr<Barrier> mKelcomWillShutdown;
  RefPtr<Barrier> mProfileBeforeChange;
  RefPtr<Barrier> mSendTelemetry;

 private:
  ~NativeService() = default;
};

BQ_IMPL_ISUPPORTS(NativeService, bqIAsyncShutdownService)

bqCOMPtr<NativeService> sService;

// Waits for one barrier when its phase is entered.
class BarrierRun final : public ShutdownListEntry {
 public:
  explicit BarrierRun(RefPtr<Barrier> NativeService::*aBarrier) : mBarrier(aBarrier) {}
  void Shutdown() override {
    if (!sService) return;
    RefPtr<Barrier> barrier = (*sService).*mBarrier;
    (void)barrier->Wait();  // always answers
  }

 private:
  RefPtr<Barrier> NativeService::*mBarrier;
};

class ServiceClearer final : public ShutdownListEntry {
 public:
  void Shutdown() override { sService = nullptr; }
};

}  // namespace

bqCOMPtr<bqIAsyncShutdownService> GetNativeAsyncShutdownService() {
  if (!sService) {
    if (AppShutdown::HasReachedPhase(ShutdownPhase::KelcomShutdownFinal)) return nullptr;
    sService = new NativeService();
    AddToShutdownPhaseList(new BarrierRun(&NativeService::mProfileBeforeChange),
                           ShutdownPhase::AppShutdown);
    AddToShutdownPhaseList(new BarrierRun(&NativeService::mSendTelemetry),
                           ShutdownPhase::AppShutdownTelemetry);
    AddToShutdownPhaseList(new BarrierRun(&NativeService::mKelcomWillShutdown),
                           ShutdownPhase::KelcomWillShutdown);
    AddToShutdownPhaseList(new ServiceClearer(), ShutdownPhase::KelcomShutdownFinal);
  }
  return bqCOMPtr<bqIAsyncShutdownService>(sService.get());
}

namespace detail {
void ResetAsyncShutdownForTesting() { sService = nullptr; }
}  // namespace detail

}  // namespace halvane
