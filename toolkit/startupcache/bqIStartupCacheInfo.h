// bqIStartupCacheInfo: read-only facts about the start-up cache for diagnostics pages and tests.
// Main thread.
#ifndef TOOLKIT_STARTUPCACHE_BQISTARTUPCACHEINFO_H_
#define TOOLKIT_STARTUPCACHE_BQISTARTUPCACHEINFO_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIStartupCacheInfo : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x674d491b, 0xea11, 0x40ea, {0x82, 0x8e, 0xfe, 0xc0, 0x9e, 0x68, 0x25, 0xec}})
  virtual bqresult GetIgnoreDiskCache(bool* aResult) = 0;
  virtual bqresult GetFoundDiskCacheOnInit(bool* aResult) = 0;
  // Whether the final write has happened; false without a cache.
  virtual bqresult GetWroteToDiskCache(bool* aResult) = 0;
  // The cache file's full path; left as it was without a cache.
  virtual bqresult GetDiskCachePath(bqAString& aResult) = 0;

 protected:
  ~bqIStartupCacheInfo() = default;
};

#endif  // TOOLKIT_STARTUPCACHE_BQISTARTUPCACHEINFO_H_
