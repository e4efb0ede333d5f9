// A read-only table of 8-bit keys to 16-bit values in shared memory, built once by the parent
// and mapped by content processes. The mapping is checked before use: a handle from another
// process cannot make a lookup read outside it. Immutable once built: any thread may read it.
//
//   SharedStringMapBuilder builder;
//   builder.Add("key", u"value");
//   RefPtr<SharedStringMap> map = builder.Finish();
#ifndef INTL_STRRES_SHAREDSTRINGMAP_H_
#define INTL_STRRES_SHAREDSTRINGMAP_H_

#include <stdint.h>

#include <map>
#include <string>

#include "ipc/glue/SharedMemory.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"

namespace halvane::intl {

class SharedStringMap final {
 public:
  uint32_t AddRef() { return ++mRefCnt; }
  uint32_t Release();

  // Null when the region cannot be mapped or does not hold a well-formed table.
  static RefPtr<SharedStringMap> FromHandle(const ipc::ReadOnlySharedMemoryHandle& aHandle);

  uint32_t Count() const { return mCount; }
  bool Get(const bqACString& aKey, bqAString& aValue) const;
  void GetKeyAt(uint32_t aIndex, bqACString& aKey) const;
  void GetValueAt(uint32_t aIndex, bqAString& aValue) const;
  uint64_t MapSize() const { return mMapping.Size(); }
  ipc::ReadOnlySharedMemoryHandle CloneHandle() const { return mHandle.Clone(); }
  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const {
    return aMallocSizeOf(this);
  }

 private:
  friend class SharedStringMapBuilder;
  SharedStringMap() = default;
  ~SharedStringMap() = default;
  struct Entry {
    uint32_t mKeyOffset, mKeyLength, mValueOffset, mValueLength;
  };
  Entry EntryAt(uint32_t aIndex) const;

  ThreadSafeAutoRefCnt mRefCnt;
  ipc::SharedMemoryMapping mMapping;
  ipc::ReadOnlySharedMemoryHandle mHandle;
  uint32_t mCount = 0;
};

class SharedStringMapBuilder {
 public:
  void Add(const bqACString& aKey, const bqAString& aValue);
  // The table in a new read-only region; null when the region cannot be made.
  RefPtr<SharedStringMap> Finish();

 private:
  std::map<std::string, std::u16string> mEntries;
};

}  // namespace halvane::intl

#endif  // INTL_STRRES_SHAREDSTRINGMAP_H_
