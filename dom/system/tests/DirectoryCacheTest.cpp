/*
 * Exercises the process-wide directory cache from three sides: threads racing to make its lock,
 * fill tasks settling the promises that wait for a directory, and a fill task that runs after the
 * cache was removed. A scripted cache replaces the real lookups, returning a preset result and
 * noting the indexes it was asked for. In the fill test promises are taken under the lock, a
 * background thread runs the task, and the handlers run on the main thread's event loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "dom/system/DirectoryCache.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::dom {
namespace {

class Environment final : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment());

// A cache whose fills answer what the test scripted, and remember what they were asked.
class ScriptedCache final : public DirectoryCache {
 public:
  ScriptedCache() : DirectoryCache(3) {}
  bqresult PopulateDirectories(uint32_t aDirectory) override {
    mAsked.push_back(aDirectory);
    return mResult;
  }
  bqresult mResult = BQ_OK;
  std::vector<uint32_t> mAsked;
};

TEST(DirectoryCache, ThreadsTakingTheLockFirstEndUpWithOneMutex) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  // A starting gate: the threads report ready and spin until all eight are running, so that their
  // first calls for the lock fall as close together as possible.
  std::atomic<bool> go{false};
  halvane::detail::MutexImpl* seen[kThreads] = {};
  struct Arg {
    std::atomic<int>* mReady;
    std::atomic<bool>* mGo;
    halvane::detail::MutexImpl** mSeen;
  };
  // Sized once before any thread starts, because each thread keeps a pointer to its element and a
  // reallocation would leave it dangling.
  std::vector<Arg> args(kThreads);
  std::vector<KTThread*> threads;
  for (int i = 0; i < kThreads; ++i) {
    args[i] = {&ready, &go, &seen[i]};
    threads.push_back(KT_CreateThread(
        KT_USER_THREAD,
        [](void* aArg) {
          Arg* arg = static_cast<Arg*>(aArg);
          ++*arg->mReady;
          while (!arg->mGo->load()) {
          }
          *arg->mSeen = &DirectoryCacheLock();
        },
        &args[i], KT_PRIORITY_NORMAL, KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0));
    ASSERT_NE(nullptr, threads.back());
  }
  while (ready.load() < kThreads) {
  }
  go = true;
  for (KTThread* thread : threads) ASSERT_EQ(KT_SUCCESS, KT_JoinThread(thread));
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[0], seen[i]) << i;
  EXPECT_EQ(seen[0], &DirectoryCacheLock());
  // Every copy but the installed one was destroyed.
  EXPECT_EQ(1u, detail::DirectoryCacheLocksMadeForTesting() -
                    detail::DirectoryCacheLocksDestroyedForTesting());
}

TEST(DirectoryCache, FillTaskSettlesTheWaitingPromisesOfItsDirectory) {
  MarkCurrentThreadAsMain();
  ASSERT_EQ(BQ_OK, bqThreadManager::get().Init());
  bqCOMPtr<bqIThread> main;
  ASSERT_EQ(BQ_OK, GetMainThreadInto(getter_AddRefs(main)));
  auto owned = std::make_unique<ScriptedCache>();
  ScriptedCache* cache = owned.get();
  SetDirectoryCache(std::move(owned));

  std::vector<std::string> outcomes;
  auto wait = [&](uint32_t aDirectory, const char* aName) {
    RefPtr<GenericPromise> promise;
    {
      // The guard is handed to GetDirectoryCache to show that the lock is held, and it is gone
      // before the handlers are attached.
      halvane::detail::MutexAutoLock lock(DirectoryCacheLock());
      promise = GetDirectoryCache(lock)->WaitForDirectory(aDirectory);
    }
    promise->Then(
        main, __func__,
        [&outcomes, aName](bool) { outcomes.push_back(std::string(aName) + " ok"); },
        [&outcomes, aName](bqresult aError) {
          outcomes.push_back(std::string(aName) +
                             (aError == BQ_ERROR_FILE_NOT_FOUND ? " not found" : " failed"));
        });
  };
  wait(1, "first");
  wait(1, "second");
  wait(2, "other");

  bqCOMPtr<bqIThread> background;
  ASSERT_EQ(BQ_OK, BQ_NewNamedThread(bqCString("DirCacheFill"), getter_AddRefs(background)));
  ASSERT_EQ(BQ_OK, background->Dispatch(RefPtr<bqIRunnable>(new DirectoryCacheFillTask(1)), 0));
  // The handlers were bound to the main thread, so they run only while this thread processes
  // events; outcomes is therefore touched by one thread and needs no lock.
  ASSERT_TRUE(SpinEventLoopUntil("fill 1", [&] { return outcomes.size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"first ok", "second ok"}), outcomes);

  // Changed only after the first fill has settled its promises. The raw pointer is still good
  // because the installed cache is not replaced before the end of the test.
  cache->mResult = BQ_ERROR_FILE_NOT_FOUND;
  ASSERT_EQ(BQ_OK, background->Dispatch(RefPtr<bqIRunnable>(new DirectoryCacheFillTask(2)), 0));
  ASSERT_TRUE(SpinEventLoopUntil("fill 2", [&] { return outcomes.size() == 3; }));
  EXPECT_EQ("other not found", outcomes[2]);
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), cache->mAsked);

  // The background thread stops before the cache is removed, since a fill task that finds no cache
  // stops the process.
  ASSERT_EQ(BQ_OK, background->Shutdown());
  SetDirectoryCache(nullptr);
  bqThreadManager& manager = bqThreadManager::get();
  manager.Shutdown();
  manager.FinishMainThread();
  manager.DropMainThread();
  manager.ResetForTesting();
  halvane::detail::UnmarkCurrentThreadAsMain();
}

TEST(DirectoryCacheDeathTest, FillTaskAfterTheCacheWentStopsTheProcess) {
  SetDirectoryCache(std::make_unique<ScriptedCache>());
  SetDirectoryCache(nullptr);
  RefPtr<DirectoryCacheFillTask> task = new DirectoryCacheFillTask(0);
  EXPECT_DEATH((void)task->Run(), "HLV_RELEASE_ASSERT\\(isSome\\(\\)\\)");
}

}  // namespace
}  // namespace halvane::dom
