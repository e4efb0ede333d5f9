// The service behind "@halvane/startupcacheinfo;1": answers from the start-up cache's statics
// and its singleton, never making one.
#ifndef TOOLKIT_STARTUPCACHE_STARTUPCACHEINFOSERVICE_H_
#define TOOLKIT_STARTUPCACHE_STARTUPCACHEINFOSERVICE_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "toolkit/startupcache/bqIStartupCacheInfo.h"

namespace halvane {

class StartupCacheInfoService final : public bqIStartupCacheInfo {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult GetIgnoreDiskCache(bool* aResult) override;
  bqresult GetFoundDiskCacheOnInit(bool* aResult) override;
  bqresult GetWroteToDiskCache(bool* aResult) override;
  bqresult GetDiskCachePath(bqAString& aResult) override;

 private:
  ~StartupCacheInfoService() = default;
};

}  // namespace halvane

#endif  // TOOLKIT_STARTUPCACHE_STARTUPCACHEINFOSERVICE_H_
