/*
 * Answers queries about the start-up cache by forwarding them to StartupCache; a missing cache
 * gives false or an untouched string, not an error.
 */
#include "toolkit/startupcache/StartupCacheInfoService.h"

#include "toolkit/startupcache/StartupCache.h"

namespace halvane {

BQ_IMPL_ISUPPORTS(StartupCacheInfoService, bqIStartupCacheInfo)

bqresult StartupCacheInfoService::GetIgnoreDiskCache(bool* aResult) {
  *aResult = StartupCache::IsDiskCacheIgnored();
  return BQ_OK;
}

bqresult StartupCacheInfoService::GetFoundDiskCacheOnInit(bool* aResult) {
  *aResult = StartupCache::FoundDiskCacheOnInit();
  return BQ_OK;
}

bqresult StartupCacheInfoService::GetWroteToDiskCache(bool* aResult) {
  StartupCache* cache = StartupCache::ExistingInstance();
  *aResult = cache && cache->WroteToDiskCache();
  return BQ_OK;
}

bqresult StartupCacheInfoService::GetDiskCachePath(bqAString& aResult) {
  if (StartupCache* cache = StartupCache::ExistingInstance()) {
    // A local string takes the path first, so aResult changes only when there is one.
    bqString path;
    if (cache->GetDiskCachePath(path)) aResult.AssignString(path);
  }
  return BQ_OK;
}

}  // namespace halvane
