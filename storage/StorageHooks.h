// The storage wrapper's seams to neighbours: the preference mirrors it reads, the locale
// collations (the application's collators by default), the quota manager's per-file accounts,
// and the telemetry it records. Each default says when it cannot do the work; tests swap the
// whole set with AutoStorageHooks.
#ifndef STORAGE_STORAGEHOOKS_H_
#define STORAGE_STORAGEHOOKS_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"

struct sqlite3;

namespace halvane::storage {

// The quota manager's account of one file: asked before the file grows.
class QuotaObject {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  // Without aTruncate: grow the account to at least aSize, false when that would exceed the
  // quota. With aTruncate: set the account to aSize.
  virtual bool MaybeUpdateSize(int64_t aSize, bool aTruncate) = 0;

 protected:
  virtual ~QuotaObject() = default;
};

struct StorageHooks {
  // Registers the locale collations on a new connection; an SQLite result code.
  int (*registerLocaleCollations)(sqlite3* aDb);
  // The account of a file under a directory lock, or null (quota manager).
  RefPtr<QuotaObject> (*getQuotaObject)(int64_t aDirectoryLockId, const bqAString& aPath);
};

StorageHooks DefaultStorageHooks();
const StorageHooks& GetStorageHooks();
void SetStorageHooks(const StorageHooks& aHooks);

// Installs a set for a scope and restores the previous one.
class AutoStorageHooks {
 public:
  explicit AutoStorageHooks(const StorageHooks& aHooks) : mSaved(GetStorageHooks()) {
    SetStorageHooks(aHooks);
  }
  ~AutoStorageHooks() { SetStorageHooks(mSaved); }
  AutoStorageHooks(const AutoStorageHooks&) = delete;
  AutoStorageHooks& operator=(const AutoStorageHooks&) = delete;

 private:
  StorageHooks mSaved;
};

// What the wrapper records for telemetry until the metric API exists: the open-outcome (0x1311)
// and query-outcome (0x1312) counters by key and label, and slow statements. Read by tests.
namespace telemetry {
void AddOutcome(uint32_t aMetric, const bqACString& aKey, const char* aLabel);
uint32_t OutcomeCount(uint32_t aMetric, const char* aKey, const char* aLabel);
void RecordSlowSQLStatement(const bqACString& aSql, const bqACString& aDbName,
                            uint32_t aMilliseconds);
uint32_t SlowStatementCount();
void ResetForTesting();
}  // namespace telemetry

inline constexpr uint32_t kOpenOutcomeMetric = 0x1311;
inline constexpr uint32_t kQueryOutcomeMetric = 0x1312;

}  // namespace halvane::storage

#endif  // STORAGE_STORAGEHOOKS_H_
