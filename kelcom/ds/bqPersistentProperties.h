// bqPersistentProperties, the ".properties" table: created directly by its owners, loaded from a
// stream once (or more, adding to the table) and then read. Keys and values live in an arena
// that is freed all at once with the object. bqPropertyElement is one pair handed out by
// Enumerate.
//
//   RefPtr<bqPersistentProperties> props = new bqPersistentProperties();
//   props->Load(stream);
//   bqString value;
//   props->GetStringProperty(bqCString("brandShortName"), value);
#ifndef KELCOM_DS_BQPERSISTENTPROPERTIES_H_
#define KELCOM_DS_BQPERSISTENTPROPERTIES_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/containers/bqEntryHashTable.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/ds/bqIPersistentProperties.h"
#include "kelcom/strings/bqString.h"

namespace halvane::ds_detail {

// Bump allocation in 2048-byte chunks; a request above 2016 bytes gets a chunk of its own.
class PropertiesArena {
 public:
  static constexpr size_t kChunkSize = 2048;
  static constexpr size_t kHeaderSize = 32;

  PropertiesArena();
  ~PropertiesArena();
  PropertiesArena(const PropertiesArena&) = delete;
  PropertiesArena& operator=(const PropertiesArena&) = delete;

  // Null when memory ran out. A request of 0 bytes stops the process.
  void* Allocate(size_t aSize);
  size_t SizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const;

 private:
  struct Chunk {
    uint64_t mCanary;
    uint8_t* mNextFree;
    uint8_t* mEnd;
    Chunk* mNext;
  };
  static_assert(sizeof(Chunk) == kHeaderSize);

  uint64_t mCanary;
  Chunk* mHead = nullptr;
  Chunk* mCurrent = nullptr;
};

}  // namespace halvane::ds_detail

class bqPersistentProperties final : public bqIPersistentProperties {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqPersistentProperties();

  // bqIProperties: only Has is provided.
  bqresult Get(const char* aKey, const bqIID& aIID, void** aResult) override;
  bqresult Set(const char* aKey, bqISupports* aValue) override;
  bqresult Has(const char* aKey, bool* aResult) override;
  bqresult Undefine(const char* aKey) override;
  bqresult GetKeys(uint32_t* aCount, char*** aKeys) override;

  bqresult Load(bqIInputStream* aInput) override;
  bqresult Save(bqIOutputStream* aOutput, const bqACString& aHeader) override;
  bqresult Enumerate(bqISimpleEnumerator** aResult) override;
  bqresult GetStringProperty(const bqACString& aKey, bqAString& aValue) override;
  bqresult SetStringProperty(const bqACString& aKey, const bqAString& aValue,
                             bqAString& aOldValue) override;
  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) override;

 private:
  ~bqPersistentProperties();

  halvane::ds_detail::PropertiesArena mArena;
  bqEntryHashTable mTable;
};

class bqPropertyElement final : public bqIPropertyElement {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqPropertyElement(const bqACString& aKey, const bqAString& aValue) : mKey(aKey), mValue(aValue) {}

  bqresult GetKey(bqACString& aKey) override;
  bqresult SetKey(const bqACString& aKey) override;
  bqresult GetValue(bqAString& aValue) override;
  bqresult SetValue(const bqAString& aValue) override;

 private:
  ~bqPropertyElement() = default;

  bqCString mKey;
  bqString mValue;
};

#endif  // KELCOM_DS_BQPERSISTENTPROPERTIES_H_
