/*
 * Holds two pieces of process-wide state: the replaceable hook table and the telemetry counters.
 * The table starts with the defaults and is replaced whole, without a lock, so it must not be
 * swapped while another thread may read it. The counters share one mutex, which each telemetry
 * function takes for its whole body, so they can be recorded from several threads.
 */
#include "storage/StorageHooks.h"

#include "intl/components/AppCollator.h"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::storage {

namespace {

LazyLogModuleHandle sStorageLog("hlvStorage");

RefPtr<QuotaObject> NoQuotaObject(int64_t, const bqAString&) {
  // However many files ask, the warning is logged once per process.
  static std::once_flag sOnce;
  std::call_once(sOnce, [] {
    HLV_LOG(sStorageLog, LogLevel::Warning, "no quota manager: files are written unaccounted");
  });
  return nullptr;
}

StorageHooks sHooks = DefaultStorageHooks();

struct Telemetry {
  detail::MutexImpl mLock;  // guards both members
  std::map<std::tuple<uint32_t, std::string, std::string>, uint32_t> mOutcomes;
  uint32_t mSlowStatements = 0;
};

Telemetry& GetTelemetry() {
  // Never deleted, so no destructor at exit takes the mutex away from a thread that is still
  // recording.
  static Telemetry* sTelemetry = new Telemetry();
  return *sTelemetry;
}

}  // namespace

StorageHooks DefaultStorageHooks() {
  return StorageHooks{
      .registerLocaleCollations = halvane::intl::RegisterLocaleCollations,
      .getQuotaObject = NoQuotaObject,
  };
}

const StorageHooks& GetStorageHooks() { return sHooks; }

void SetStorageHooks(const StorageHooks& aHooks) { sHooks = aHooks; }

namespace telemetry {

void AddOutcome(uint32_t aMetric, const bqACString& aKey, const char* aLabel) {
  Telemetry& telemetry = GetTelemetry();
  std::lock_guard<detail::MutexImpl> lock(telemetry.mLock);
  // A new key starts at 0, so the first outcome makes it 1.
  ++telemetry.mOutcomes[{aMetric, std::string(aKey.Data(), aKey.Length()), aLabel}];
}

uint32_t OutcomeCount(uint32_t aMetric, const char* aKey, const char* aLabel) {
  Telemetry& telemetry = GetTelemetry();
  std::lock_guard<detail::MutexImpl> lock(telemetry.mLock);
  // Uses find rather than [], so asking about an outcome never recorded adds no entry.
  auto found = telemetry.mOutcomes.find({aMetric, aKey, aLabel});
  return found == telemetry.mOutcomes.end() ? 0 : found->second;
}

void RecordSlowSQLStatement(const bqACString&, const bqACString&, uint32_t) {
  Telemetry& telemetry = GetTelemetry();
  std::lock_guard<detail::MutexImpl> lock(telemetry.mLock);
  ++telemetry.mSlowStatements;
}

uint32_t SlowStatementCount() {
  Telemetry& telemetry = GetTelemetry();
  std::lock_guard<detail::MutexImpl> lock(telemetry.mLock);
  return telemetry.mSlowStatements;
}

void ResetForTesting() {
  Telemetry& telemetry = GetTelemetry();
  std::lock_guard<detail::MutexImpl> lock(telemetry.mLock);
  telemetry.mOutcomes.clear();
  telemetry.mSlowStatements = 0;
}

}  // namespace telemetry

}  // namespace halvane::storage
