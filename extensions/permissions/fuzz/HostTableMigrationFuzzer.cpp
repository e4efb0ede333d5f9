// Random rows in a version-4 hlv_hosts migrated to version 13: the migration completes or fails
// cleanly, never a crash, and a completed one leaves version 13.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extensions/permissions/PermissionSchema.h"
#include "extensions/permissions/fuzz/PermissionFuzzSupport.h"
#include "kelcom/threads/bqThreadManager.h"
#include "storage/hlvStorageService.h"
#include "toolkit/vre/BootstrapImpl.h"

// Builds a fresh in-memory database for each input, turns the bytes into rows of an old-format
// table and runs CreateOrMigrateSchema over them. Each row consumes a length byte, up to 40 host
// bytes and one byte from which the remaining columns are derived. Setup failures end the run
// quietly, and a failed migration is accepted; only a migration that reports success with the
// wrong version traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  InitPermissionFuzzing();
  // A function-local static, so this setup runs once per process, before the first use of the
  // storage service.
  static const bool sReady = [] {
    (void)halvane::bqThreadManager::get().Init();
    // Never deleted, so its destructor cannot end the SQLite lifetime between inputs.
    static halvane::AutoSQLiteLifetime* sLifetime = new halvane::AutoSQLiteLifetime();
    (void)sLifetime;
    return true;
  }();
  (void)sReady;
  RefPtr<halvane::storage::Service> service = halvane::storage::Service::GetOrCreate();
  RefPtr<hlvIStorageConnection> conn;
  if (!service || BQ_FAILED(service->OpenSpecialDatabase(bqDependentCString("memory"), bqCString(),
                                                         0, getter_AddRefs(conn)))) {
    return 0;
  }
  // The fixture is built through the connection's own statements.
  if (BQ_FAILED(conn->ExecuteSimpleSQL(bqDependentCString(
          "CREATE TABLE hlv_hosts (id INTEGER PRIMARY KEY, host TEXT, type TEXT, permission "
          "INTEGER, expireType INTEGER, expireTime INTEGER, modificationTime INTEGER, appId "
          "INTEGER, isInBrowserElement INTEGER); PRAGMA user_version = 4;")))) {
    return 0;
  }
  RefPtr<hlvIStorageStatement> insert;
  if (BQ_SUCCEEDED(conn->CreateStatement(
          bqDependentCString("INSERT INTO hlv_hosts VALUES (NULL, ?1, ?2, ?3, ?4, ?5, ?6, 0, 0)"),
          getter_AddRefs(insert)))) {
    size_t pos = 0;
    for (int row = 0; row < 32 && pos < aSize; ++row) {
      // The remainder keeps the length within 0 to 40; a byte of 45 asks for 4 host bytes.
      const size_t want = aData[pos] % 41;
      ++pos;
      // pos is at most aSize here, so the subtraction cannot wrap, and a truncated input yields a
      // shorter host.
      const size_t n = std::min<size_t>(want, aSize - pos);
      const std::string host(reinterpret_cast<const char*>(aData + pos), n);
      pos += n;
      const uint8_t kind = pos < aSize ? aData[pos++] : 0;
      (void)insert->BindUTF8StringByIndex(0, bqCString(host.data(), host.size()));
      // Bit 1 selects a null type. For kind 6 the type is null, permission 1610612736, expireType
      // 1, expireTime -6 and modificationTime 6000; from kind 8 the permission exceeds a signed
      // 32-bit integer.
      if (kind & 2) {
        (void)insert->BindNullByIndex(1);
      } else {
        (void)insert->BindUTF8StringByIndex(1, bqDependentCString("geo"));
      }
      (void)insert->BindInt64ByIndex(2, int64_t(kind) << 28);
      (void)insert->BindInt32ByIndex(3, kind >> 2);
      (void)insert->BindInt64ByIndex(4, -int64_t(kind));
      (void)insert->BindInt64ByIndex(5, int64_t(kind) * 1000);
      (void)insert->Execute();  // a row the table refuses is simply not there
    }
  }
  std::vector<halvane::permissions::LegacyHostRow> legacy;
  halvane::permissions::SchemaResult result;
  if (BQ_SUCCEEDED(halvane::permissions::CreateOrMigrateSchema(conn, 0, legacy, result))) {
    int32_t version = 0;
    if (BQ_FAILED(conn->GetSchemaVersion(&version)) || version != 13) __builtin_trap();
  }
  (void)conn->Close();
  return 0;
}
