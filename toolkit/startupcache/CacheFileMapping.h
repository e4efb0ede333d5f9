// A read-only mapping of a whole file, for readers that parse a file in place. An empty file is
// mapped as zero bytes, so that a reader can reject it by its size like any other short file.
//
//   CacheFileMapping mapping;
//   BQ_TRY(mapping.Map(file));   // BQ_ERROR_FILE_NOT_FOUND when there is no file
//   Parse(mapping.Data(), mapping.Size());
//   mapping.Release();
#ifndef TOOLKIT_STARTUPCACHE_CACHEFILEMAPPING_H_
#define TOOLKIT_STARTUPCACHE_CACHEFILEMAPPING_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"

class bqIFile;

namespace halvane {

class CacheFileMapping {
 public:
  CacheFileMapping() = default;
  ~CacheFileMapping() { Release(); }
  CacheFileMapping(const CacheFileMapping&) = delete;
  CacheFileMapping& operator=(const CacheFileMapping&) = delete;

  // Maps aFile, releasing any earlier mapping first. A file of 4 GiB or more is refused with
  // BQ_ERROR_FILE_TOO_BIG.
  bqresult Map(bqIFile* aFile);
  void Release();

  bool IsMapped() const { return mMapped; }
  const uint8_t* Data() const { return mData; }
  uint32_t Size() const { return mSize; }

 private:
  const uint8_t* mData = nullptr;
  uint32_t mSize = 0;
  bool mMapped = false;
};

}  // namespace halvane

#endif  // TOOLKIT_STARTUPCACHE_CACHEFILEMAPPING_H_
