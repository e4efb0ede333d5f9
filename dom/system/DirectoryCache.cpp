/*
 * Keeps one process-wide cache in a slot that is swapped under a lock, and settles the promises
 * queued on it per directory. A caller holding the lock queues a promise with WaitForDirectory;
 * DirectoryCacheFillTask::Run later takes the same lock, populates that directory and settles its
 * whole list with the outcome. A cache must be installed before a fill task runs, because Run
 * asserts that it is there.
 */
#include "dom/system/DirectoryCache.h"

#include <stdlib.h>

#include <atomic>
#include <utility>

#include "platform/hlvglue/Assertions.h"

namespace halvane::dom {

namespace {

std::atomic<halvane::detail::MutexImpl*> sCacheLock{nullptr};
std::atomic<uint32_t> sLocksMade{0};
std::atomic<uint32_t> sLocksDestroyed{0};
// Guarded by the cache lock.
std::unique_ptr<DirectoryCache>* sCache = nullptr;

// The slot is allocated and never freed, so no static destructor can take it away before the exit
// handler clears the cache.
std::unique_ptr<DirectoryCache>& CacheSlot() {
  static std::unique_ptr<DirectoryCache>* slot = new std::unique_ptr<DirectoryCache>();
  return *slot;
}

// The cache goes at process exit, after everything that could still fill it.
[[maybe_unused]] const int sRegisterCacheDestruction = [] {
  atexit([] { SetDirectoryCache(nullptr); });
  return 0;
}();

}  // namespace

RefPtr<GenericPromise> DirectoryCache::WaitForDirectory(uint32_t aDirectory) {
  HLV_RELEASE_ASSERT(aDirectory < mWaiting.size());
  RefPtr<GenericPromise::Private> promise = new GenericPromise::Private(__func__);
  mWaiting[aDirectory].push_back(promise);
  return promise;
}

void DirectoryCache::ResolvePopulateDirectoriesPromise(bqresult aResult, uint32_t aDirectory) {
  HLV_RELEASE_ASSERT(aDirectory < mWaiting.size());
  // The list is moved out first, so each promise is settled once and a later wait starts a new
  // list.
  std::vector<RefPtr<GenericPromise::Private>> waiting = std::move(mWaiting[aDirectory]);
  mWaiting[aDirectory].clear();
  for (RefPtr<GenericPromise::Private>& promise : waiting) {
    if (BQ_SUCCEEDED(aResult)) {
      promise->Resolve(true, __func__);
    } else {
      promise->Reject(aResult, __func__);
    }
  }
}

halvane::detail::MutexImpl& DirectoryCacheLock() {
  if (halvane::detail::MutexImpl* lock = sCacheLock.load(std::memory_order_acquire)) {
    return *lock;
  }
  auto* fresh = new halvane::detail::MutexImpl();
  ++sLocksMade;
  halvane::detail::MutexImpl* expected = nullptr;
  // On failure the exchange writes the winner's pointer into expected, which is what the losing
  // thread returns.
  if (sCacheLock.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    return *fresh;
  }
  // Another thread installed its lock first.
  delete fresh;
  ++sLocksDestroyed;
  return *expected;
}

void SetDirectoryCache(std::unique_ptr<DirectoryCache> aCache) {
  // Declared outside the block so that the previous cache is destroyed after the lock is released.
  std::unique_ptr<DirectoryCache> old;
  {
    halvane::detail::MutexAutoLock lock(DirectoryCacheLock());
    sCache = &CacheSlot();
    old = std::exchange(*sCache, std::move(aCache));
  }
}

DirectoryCache* GetDirectoryCache(const halvane::detail::MutexAutoLock&) {
  return sCache ? sCache->get() : nullptr;
}

bqresult DirectoryCacheFillTask::Run() {
  halvane::detail::MutexAutoLock lock(DirectoryCacheLock());
  auto isSome = [&] { return GetDirectoryCache(lock) != nullptr; };
  HLV_RELEASE_ASSERT(isSome());
  const bqresult rv = GetDirectoryCache(lock)->PopulateDirectories(mDirectory);
  HLV_RELEASE_ASSERT(isSome());
  GetDirectoryCache(lock)->ResolvePopulateDirectoriesPromise(rv, mDirectory);
  // The outcome of the fill reaches callers through the promises; the task reports success even
  // when the fill failed.
  return BQ_OK;
}

namespace detail {
uint32_t DirectoryCacheLocksMadeForTesting() { return sLocksMade; }
uint32_t DirectoryCacheLocksDestroyedForTesting() { return sLocksDestroyed; }
}  // namespace detail

}  // namespace halvane::dom
