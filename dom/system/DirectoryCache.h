// The process-wide cache of well-known directories that the path utilities keep, and the task
// that fills one of its entries off the calling thread. Callers that ask for a directory before
// it is known wait on a promise; the fill task asks the cache to populate the directory and
// settles those promises with the outcome. Every access to the cache holds the cache lock, which
// the first thread that needs it creates.
//
// Where this departs from the full path utilities: only the cache's fill and promise steps
// exist; which directories it knows and how it finds them belong to the cache's owner, which
// installs itself with SetDirectoryCache.
#ifndef DOM_SYSTEM_DIRECTORYCACHE_H_
#define DOM_SYSTEM_DIRECTORYCACHE_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "kelcom/tasks/HlvPromise.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::dom {

class DirectoryCache {
 public:
  explicit DirectoryCache(uint32_t aDirectoryCount) : mWaiting(aDirectoryCount) {}
  virtual ~DirectoryCache() = default;

  uint32_t DirectoryCount() const { return uint32_t(mWaiting.size()); }
  // Finds aDirectory and keeps it (the cache lock is held).
  virtual bqresult PopulateDirectories(uint32_t aDirectory) = 0;
  // A promise settled by the next fill of aDirectory (the cache lock is held).
  RefPtr<GenericPromise> WaitForDirectory(uint32_t aDirectory);
  // Resolves every waiting promise of aDirectory on success, rejects them with aResult on
  // failure (the cache lock is held).
  void ResolvePopulateDirectoriesPromise(bqresult aResult, uint32_t aDirectory);

 private:
  std::vector<std::vector<RefPtr<GenericPromise::Private>>> mWaiting;
};

// The cache lock, made by whichever thread needs it first.
halvane::detail::MutexImpl& DirectoryCacheLock();
// Installs the cache (null: destroys it). Takes the cache lock.
void SetDirectoryCache(std::unique_ptr<DirectoryCache> aCache);
// The cache, or null; the caller holds the cache lock.
DirectoryCache* GetDirectoryCache(const halvane::detail::MutexAutoLock& aProof);

// Fills one directory of the cache; run on a background thread.
class DirectoryCacheFillTask final : public RunnableBase {
 public:
  explicit DirectoryCacheFillTask(uint32_t aDirectory) : mDirectory(aDirectory) {}
  bqresult Run() override;

 private:
  ~DirectoryCacheFillTask() override = default;
  const uint32_t mDirectory;
};

namespace detail {
// How many cache locks were made and destroyed (tests of the first-use race).
uint32_t DirectoryCacheLocksMadeForTesting();
uint32_t DirectoryCacheLocksDestroyedForTesting();
}  // namespace detail

}  // namespace halvane::dom

#endif  // DOM_SYSTEM_DIRECTORYCACHE_H_
