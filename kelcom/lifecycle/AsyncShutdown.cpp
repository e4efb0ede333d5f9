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
  explicit Barrier(const char16_t* aName) : mName(aName) {}

  bqresult GetClient(bqIAsyncShutdownClient** aClient) override {
    *aClient = bqCOMPtr<bqIAsyncShutdownClient>(this).forget();
    return BQ_OK;
  }
  bqresult Wait() override {
    // Blockers added while others run are run too; each removes itself when done.
    std::vector<bqCOMPtr<bqIAsyncShutdownBlocker>> started;
    while (true) {
      bqCOMPtr<bqIAsyncShutdownBlocker> next;
      for (const bqCOMPtr<bqIAsyncShutdownBlocker>& blocker : mBlockers) {
        bool seen = false;
        for (const auto& s : started) seen = seen || s == blocker;
        if (!seen) {
          next = blocker;
          break;
        }
      }
      if (!next) break;
      started.push_back(next);
      (void)next->BlockShutdown(this);  // a blocker that fails to start must still remove itself
    }
    (void)SpinEventLoopUntil("AsyncShutdown barrier", [&] { return mBlockers.empty(); });
    return BQ_OK;
  }
  uint32_t BlockerCount() override { return uint32_t(mBlockers.size()); }
  bqresult GetName(bqAString& aName) override {
    aName.AssignChars(mName);
    return BQ_OK;
  }
  bqresult AddBlocker(bqIAsyncShutdownBlocker* aBlocker, const bqAString&, int32_t,
                      const bqAString&) override {
    if (!aBlocker) return BQ_ERROR_INVALID_ARG;
    mBlockers.push_back(aBlocker);
    return BQ_OK;
  }
  bqresult RemoveBlocker(bqIAsyncShutdownBlocker* aBlocker) override {
    for (size_t i = 0; i < mBlockers.size(); ++i) {
      if (mBlockers[i] == aBlocker) {
        mBlockers.erase(mBlockers.begin() + i);
        return BQ_OK;
      }
    }
    return BQ_ERROR_INVALID_ARG;
  }

 private:
  ~Barrier() = default;
  const char16_t* mName;
  std::vector<bqCOMPtr<bqIAsyncShutdownBlocker>> mBlockers;
};

BQ_IMPL_ISUPPORTS(Barrier, bqIAsyncShutdownBarrier, bqIAsyncShutdownClient)

class NativeService final : public bqIAsyncShutdownService {
  BQ_DECL_ISUPPORTS
 public:
  NativeService()
      : mKelcomWillShutdown(new Barrier(u"kelcom-will-shutdown")),
        mProfileBeforeChange(new Barrier(u"profile-before-change")) {}
  bqresult GetKelcomWillShutdown(bqIAsyncShutdownClient** aClient) override {
    return mKelcomWillShutdown->GetClient(aClient);
  }
  bqresult GetProfileBeforeChange(bqIAsyncShutdownClient** aClient) override {
    return mProfileBeforeChange->GetClient(aClient);
  }
  RefPtr<Barrier> mKelcomWillShutdown;
  RefPtr<Barrier> mProfileBeforeChange;

 private:
  ~NativeService() = default;
};

BQ_IMPL_ISUPPORTS(NativeService, bqIAsyncShutdownService)

bqCOMPtr<NativeService> sService;

// Waits for one barrier when its phase is entered.
class BarrierRun final : public ShutdownListEntry {
 public:
  explicit BarrierRun(bool aProfile) : mProfile(aProfile) {}
  void Shutdown() override {
    if (!sService) return;
    RefPtr<Barrier> barrier =
        mProfile ? sService->mProfileBeforeChange : sService->mKelcomWillShutdown;
    (void)barrier->Wait();  // always answers
  }

 private:
  bool mProfile;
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
    AddToShutdownPhaseList(new BarrierRun(true), ShutdownPhase::AppShutdown);
    AddToShutdownPhaseList(new BarrierRun(false), ShutdownPhase::KelcomWillShutdown);
    AddToShutdownPhaseList(new ServiceClearer(), ShutdownPhase::KelcomShutdownFinal);
  }
  return bqCOMPtr<bqIAsyncShutdownService>(sService.get());
}

namespace detail {
void ResetAsyncShutdownForTesting() { sService = nullptr; }
}  // namespace detail

}  // namespace halvane
