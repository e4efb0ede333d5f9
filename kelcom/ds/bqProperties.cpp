/*
 * Maps C-string keys to reference-counted objects through a hash table whose entries own a heap
 * copy of the key and one reference to the value. Set takes both, and ClearEntry gives both back
 * when Undefine removes an entry. Get asks the stored object for an interface, and GetKeys hands
 * the caller its own copies of the keys.
 */
#include "kelcom/ds/bqProperties.h"

#include <stdlib.h>
#include <string.h>

namespace {

// The key is a private heap copy; the value holds one reference or is null.
struct PropertyEntry {
  char* mKey;
  bqISupports* mValue;
};

bqEntryHashNumber HashKey(const void* aKey) {
  uint32_t hash = 0;
  for (const char* p = static_cast<const char*>(aKey); *p; ++p) {
    hash = (((hash << 5) | (hash >> 27)) ^ uint8_t(*p)) * bqEntryHashTable::kGoldenRatio;
  }
  return hash;
}

bool MatchEntry(const void* aEntry, const void* aKey) {
  return strcmp(static_cast<const PropertyEntry*>(aEntry)->mKey, static_cast<const char*>(aKey)) ==
         0;
}

// The byte copy carries over the key and the reference, so the count must not change here.
void MoveEntry(bqEntryHashTable*, const void* aFrom, void* aTo) {
  memcpy(aTo, aFrom, sizeof(PropertyEntry));
}

void ClearEntry(bqEntryHashTable*, void* aEntry) {
  auto* entry = static_cast<PropertyEntry*>(aEntry);
  free(entry->mKey);
  if (entry->mValue) {
    entry->mValue->Release();
  }
}

constexpr bqEntryHashTableOps kOps = {HashKey, MatchEntry, MoveEntry, ClearEntry, nullptr};

}  // namespace

BQ_IMPL_ISUPPORTS(bqProperties, bqIProperties)

bqProperties::bqProperties() : mTable(&kOps, sizeof(PropertyEntry)) {}

bqresult bqProperties::Get(const char* aKey, const bqIID& aIID, void** aResult) {
  if (!aKey || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  const auto* entry = static_cast<const PropertyEntry*>(mTable.Lookup(aKey));
  if (!entry) {
    return BQ_ERROR_FAILURE;
  }
  // A key set with a null value exists, as Has reports, and so gets a different error from an
  // absent key.
  if (!entry->mValue) {
    return BQ_NOINTERFACE;
  }
  // The object may drop the table's entry while it answers.
  RefPtr<bqISupports> value = entry->mValue;
  return value->QueryInterface(aIID, aResult);
}

bqresult bqProperties::Set(const char* aKey, bqISupports* aValue) {
  if (!aKey) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqEntryHashTable::SlotHandle slot = mTable.AddInfallible(aKey);
  auto* entry = static_cast<PropertyEntry*>(slot.Entry());
  // The new reference is taken before the old one is released: setting the same object again takes
  // its count from 1 to 2 and back, not through 0.
  if (aValue) {
    aValue->AddRef();
  }
  if (slot.HasEntry()) {
    bqISupports* old = entry->mValue;
    entry->mValue = aValue;
    if (old) {
      old->Release();
    }
    return BQ_OK;
  }
  char* key = strdup(aKey);
  if (!key) {
    if (aValue) {
      aValue->Release();
    }
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  // Filled only once the key copy exists, so the failure path above returns with the slot
  // unfilled.
  slot.FillSlot();
  entry->mKey = key;
  entry->mValue = aValue;
  return BQ_OK;
}

bqresult bqProperties::Has(const char* aKey, bool* aResult) {
  if (!aKey || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = mTable.Lookup(aKey) != nullptr;
  return BQ_OK;
}

bqresult bqProperties::Undefine(const char* aKey) {
  if (!aKey) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!mTable.Lookup(aKey)) {
    return BQ_ERROR_FAILURE;
  }
  mTable.RemoveKey(aKey);
  return BQ_OK;
}

bqresult bqProperties::GetKeys(uint32_t* aCount, char*** aKeys) {
  if (!aCount || !aKeys) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aCount = 0;
  *aKeys = nullptr;
  const uint32_t count = mTable.EntryCount();
  if (count == 0) {
    return BQ_OK;
  }
  // The caller has to free each string and then the array. Both results are set only when all
  // copies were made; if the third copy fails, keys 1 and 0 are freed, then the array.
  auto** keys = static_cast<char**>(malloc(sizeof(char*) * count));
  if (!keys) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  uint32_t filled = 0;
  for (bqEntryHashTable::Iterator iter(&mTable); !iter.Done(); iter.Next()) {
    char* copy = strdup(static_cast<const PropertyEntry*>(iter.Get())->mKey);
    if (!copy) {
      while (filled > 0) {
        free(keys[--filled]);
      }
      free(keys);
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    keys[filled++] = copy;
  }
  *aCount = filled;
  *aKeys = keys;
  return BQ_OK;
}
