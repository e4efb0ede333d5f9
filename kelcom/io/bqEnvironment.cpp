/*
 * Reads and sets process environment variables, converting names and values between UTF-16 and the
 * system code page. Set hands the runtime a "name=value" string and keeps it in sTable, one entry
 * per name, under a lock made on first use. Get and Exists ask the runtime directly and do not
 * touch the table. When a variable is replaced, the new string is installed before the old one is
 * freed, so the environment is not left pointing at released memory.
 */
#include "kelcom/io/bqEnvironment.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/io/NativeCodePage.h"
#include "kelcom/strings/Fallible.h"
#include "platform/hlvglue/Locks.h"
#include "platform/wardlock3/kerntime.h"

BQ_IMPL_ISUPPORTS(bqEnvironment, bqIEnvironment)

namespace {

// A variable name; the entry owns its copy of the name and the formatted string.
class EnvEntry {
 public:
  using KeyType = const char*;
  using KeyTypePointer = const char*;
  explicit EnvEntry(const char* aKey) : mName(strdup(aKey)) {}
  // The source's pointers are cleared so that its destructor frees nothing and the name keeps a
  // single owner when the table moves its entries.
  EnvEntry(EnvEntry&& aOther) : mName(aOther.mName), mString(aOther.mString) {
    aOther.mName = nullptr;
    aOther.mString = nullptr;
  }
  ~EnvEntry() {
    free(mName);
    // The string stays installed in the environment; it is dropped only when replaced.
  }
  const char* GetKey() const { return mName; }
  bool KeyEquals(const char* aKey) const { return strcmp(mName, aKey) == 0; }
  static const char* KeyToPointer(const char* aKey) { return aKey; }
  static uint32_t HashKey(const char* aKey) {
    // The 32-bit FNV-1a hash over the bytes of the name; KeyEquals uses strcmp, so names that
    // differ in case are different entries.
    uint32_t hash = 2166136261u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(aKey); *p; ++p) {
      hash = (hash ^ *p) * 16777619u;
    }
    return hash;
  }

  char* mName;
  char* mString = nullptr;
};

std::atomic<halvane::detail::MutexImpl*> sLock{nullptr};  // guards sTable and its entries
bqTHashtable<EnvEntry>* sTable = nullptr;

// Makes the lock on first use without a static constructor. Of two threads racing here one wins
// the exchange; the other deletes its own lock and uses the winner's, which the failed exchange
// has loaded into lock.
halvane::detail::MutexImpl& EnvLock() {
  halvane::detail::MutexImpl* lock = sLock.load(std::memory_order_acquire);
  if (!lock) {
    auto* created = new halvane::detail::MutexImpl();
    if (sLock.compare_exchange_strong(lock, created, std::memory_order_acq_rel)) {
      lock = created;
    } else {
      delete created;
    }
  }
  return *lock;
}

}  // namespace

bqresult bqEnvironment::Create(const bqIID& aIID, void** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqEnvironment> environment = new bqEnvironment();
  return environment->QueryInterface(aIID, aResult);
}

bqresult bqEnvironment::Get(const bqAString& aName, bqAString& aValue) {
  bqCString name;
  bqresult rv = ConvertWideToNativeCodePage(aName, name);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  const char* value = KT_GetEnv(name.get());
  // An unset variable and an empty one both end in the truncated result, which is why Exists
  // reports false for either.
  if (value && *value) {
    return ConvertNativeCodePageToWide(bqCString(value), aValue);
  }
  aValue.Truncate();
  return BQ_OK;
}

bqresult bqEnvironment::Exists(const bqAString& aName, bool* aExists) {
  if (!aExists) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqString value;
  bqresult rv = Get(aName, value);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aExists = !value.IsEmpty();
  return BQ_OK;
}

bqresult bqEnvironment::Set(const bqAString& aName, const bqAString& aValue) {
  bqCString name;
  bqCString value;
  bqresult rv = ConvertWideToNativeCodePage(aName, name);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = ConvertWideToNativeCodePage(aValue, value);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  halvane::detail::MutexAutoLock lock(EnvLock());
  if (!sTable) {
    sTable = new bqTHashtable<EnvEntry>(8);
  }
  EnvEntry* entry = sTable->PutEntry(name.get(), halvane::fallible);
  // Room for the equals sign and the terminator: name "A" with value "bc" needs 1 + 2 + 2 = 5
  // bytes for "A=bc".
  const size_t size = name.Length() + value.Length() + 2;
  char* formatted = static_cast<char*>(malloc(size));
  if (!entry || !entry->mName || !formatted) {
    free(formatted);
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  snprintf(formatted, size, "%s=%s", name.get(), value.get());
  // The new string has to be installed before the old one is freed, because the runtime still
  // refers to the old one until this call.
  KT_SetEnv(formatted);
  free(entry->mString);
  entry->mString = formatted;
  return BQ_OK;
}

const char* bqEnvironment::KeptStringForTesting(const char* aName) {
  halvane::detail::MutexAutoLock lock(EnvLock());
  EnvEntry* entry = sTable ? sTable->GetEntry(aName) : nullptr;
  const char* result = entry ? entry->mString : nullptr;
  return result;
}
