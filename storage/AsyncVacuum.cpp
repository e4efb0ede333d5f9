// asyncVacuum of a storage connection: on the execution thread, every schema but "temp" gives
// back its free pages (beyond one growth chunk) by a full VACUUM or an incremental vacuum, with
// an optional new page size and auto-vacuum mode; the outcome goes to the callback on the opener
// thread.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "storage/StorageResults.h"
#include "storage/hlvStorageConnection.h"

namespace halvane::storage {

namespace {

#define VACUUM_SOURCE_COMMENT "/* storage/hlvStorageConnection */ "

// A schema name as SQL: plain identifiers as they are, anything else quoted.
std::string SchemaSql(const bqCString& aSchema) {
  // main stays main, while my-db becomes "my-db" and 2nd becomes "2nd" because of its leading
  // digit. An inner double quote is doubled, and an empty name yields a pair of quotes.
  const char* name = aSchema.get();
  bool plain = aSchema.Length() > 0 && !(name[0] >= '0' && name[0] <= '9');
  for (uint32_t i = 0; plain && i < aSchema.Length(); ++i) {
    const char c = name[i];
    plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (plain) {
    return std::string(name, aSchema.Length());
  }
  std::string quoted = "\"";
  for (uint32_t i = 0; i < aSchema.Length(); ++i) {
    quoted += name[i];
    if (name[i] == '"') quoted += '"';
  }
  return quoted + "\"";
}

// Column 0 of the first row of aSql; false when it cannot be made or has no row.
bool QueryInt(Connection* aConnection, sqlite3* aDb, const std::string& aSql, int64_t* aValue,
              int* aRc = nullptr) {
  sqlite3_stmt* statement = nullptr;
  const int rc = aConnection->compileStatement(
      aDb, bqCString((VACUUM_SOURCE_COMMENT + aSql).c_str()), &statement);
  // Carries the compile result only, so a false return with SQLITE_OK here means the statement
  // compiled but gave no row. aValue is written only when there is a row.
  if (aRc) *aRc = rc;
  if (rc != SQLITE_OK) {
    return false;
  }
  const bool row = aConnection->stepStatement(aDb, statement) == SQLITE_ROW;
  if (row) {
    *aValue = sqlite3_column_int64(statement, 0);
  }
  (void)sqlite3_finalize(statement);  // a read-only statement: nothing to report
  return row;
}

class AsyncVacuumEvent final : public RunnableBase {
 public:
  AsyncVacuumEvent(Connection* aConnection, sqlite3* aNativeDb,
                   hlvIStorageCompletionCallback* aCallback, bool aUseIncremental,
                   int32_t aPageSize)
      : mConnection(aConnection),
        mNativeDb(aNativeDb),
        mCallback(aCallback),
        mUseIncremental(aUseIncremental),
        mPageSize(aPageSize) {}

  bqresult Run() override {
    if (mOnOpener) {
      if (mCallback) {
        (void)mCallback->Complete(mStatus, nullptr);  // the callback's answer is its own
      }
      return BQ_OK;
    }
    const bqresult result = vacuum();
    // Set before the dispatch, since the opener thread may enter Run at once and must see it. The
    // result is returned from a local for the same reason.
    mOnOpener = true;
    bqISerialEventTarget* opener = mConnection->openerTarget();
    if (opener) {
      RefPtr<bqIRunnable> self = this;
      (void)opener->Dispatch(std::move(self), bqIEventTarget::DISPATCH_NORMAL);  // late shutdown
    }
    return result;
  }

 private:
  // The last reference can be dropped on either thread, so both members are handed to the main
  // thread for release.
  ~AsyncVacuumEvent() override {
    (void)ReleaseOnMainThread("AsyncVacuum::mConnection", std::move(mConnection));
    (void)ReleaseOnMainThread("AsyncVacuum::mCallback", std::move(mCallback));
  }

  bqresult vacuum() {
    Connection* connection = mConnection;
    sqlite3_stmt* list = nullptr;
    int rc = connection->compileStatement(
        mNativeDb, bqCString(VACUUM_SOURCE_COMMENT "PRAGMA database_list"), &list);
    if (rc != SQLITE_OK) {
      return convertResultCode(rc);
    }
    // Names are collected and the list statement finalized before any vacuuming, because SQLite
    // refuses VACUUM while another statement is active on the connection.
    std::vector<bqCString> schemas;
    while (connection->stepStatement(mNativeDb, list) == SQLITE_ROW) {
      const char* name = reinterpret_cast<const char*>(sqlite3_column_text(list, 1));
      if (name && strcmp(name, "temp") != 0) {
        schemas.emplace_back(name);
      }
    }
    (void)sqlite3_finalize(list);  // read-only
    // From here on only failures write mStatus, so a later success cannot hide an earlier failure,
    // and the last failure wins.
    mStatus = BQ_OK;
    // Switched off again after the loop. The loop body must therefore leave an iteration with
    // continue, never with return.
    connection->setThreadStatementInterruptible(true);
    for (const bqCString& schema : schemas) {
      if (AppShutdown::HasReachedPhase(ShutdownPhase::AppShutdownConfirmed)) {
        mStatus = BQ_ERROR_ABORT;
        continue;
      }
      const int32_t free = connection->freePagesWorthVacuuming(mNativeDb, schema);
      if (free == 0) {
        continue;
      }
      const std::string name = SchemaSql(schema);
      if (mPageSize) {
        rc = connection->executeSql(
            mNativeDb, (VACUUM_SOURCE_COMMENT "PRAGMA " + name + ".page_size = " +
                        std::to_string(mPageSize))
                           .c_str());
        if (rc != SQLITE_OK) {
          mStatus = convertResultCode(rc);
          continue;
        }
      }
      int64_t mode = 0;
      int compiled = SQLITE_OK;
      // Stays true when the mode query compiles but returns no row, which leads to a full VACUUM.
      bool full = true;
      if (QueryInt(connection, mNativeDb, "PRAGMA " + name + ".auto_vacuum", &mode, &compiled)) {
        const bool incremental = mode == 2;
        const bool switching = incremental != mUseIncremental;
        full = !incremental || switching;
        if (switching && schema.EqualsString(bqCString("main"))) {
          rc = connection->executeSql(
              mNativeDb, (VACUUM_SOURCE_COMMENT "PRAGMA " + name + ".auto_vacuum = " +
                          (mUseIncremental ? "2" : "0"))
                             .c_str());
          if (rc != SQLITE_OK) {
            mStatus = convertResultCode(rc);
            continue;
          }
        }
      } else if (compiled != SQLITE_OK) {
        mStatus = convertResultCode(compiled);
        continue;
      }
      const std::string sql =
          full ? "VACUUM " + name
               : "PRAGMA " + name + ".incremental_vacuum(" + std::to_string(free) + ")";
      rc = connection->executeSql(mNativeDb, (VACUUM_SOURCE_COMMENT + sql).c_str());
      if (rc != SQLITE_OK) {
        mStatus = convertResultCode(rc);
      }
    }
    connection->setThreadStatementInterruptible(false);
    return mStatus;
  }

  RefPtr<Connection> mConnection;
  sqlite3* const mNativeDb;
  RefPtr<hlvIStorageCompletionCallback> mCallback;
  const bool mUseIncremental;
  const int32_t mPageSize;
  bqresult mStatus = BQ_ERROR_UNEXPECTED;  // handed between threads by the dispatch
  bool mOnOpener = false;
};

}  // namespace

// With a 32768-byte chunk and 4096-byte pages, 8 free pages are held back: 20 free pages give 12,
// and 8 or fewer give 0. Zero also covers a connection that is not ready and queries that fail, so
// the caller skips such a schema without an error.
int32_t Connection::freePagesWorthVacuuming(sqlite3* aNativeConnection, const bqCString& aSchema) {
  if (!readyOnCurrentThread()) {
    return 0;
  }
  const std::string name = SchemaSql(aSchema);
  int64_t free = 0;
  if (!QueryInt(this, aNativeConnection, "PRAGMA " + name + ".freelist_count", &free)) {
    free = 0;
  }
  const int32_t chunk = mGrowthChunk.load();
  // Without a growth chunk nothing is held back, and the whole count is returned.
  if (free == 0 || chunk == 0) {
    return int32_t(free);
  }
  int64_t pageSize = 0;
  if (!QueryInt(this, aNativeConnection, "PRAGMA " + name + ".page_size", &pageSize) ||
      pageSize <= 0) {
    return 0;
  }
  free -= chunk / pageSize;
  return free < 1 ? 0 : int32_t(free);
}

// A refusal is reported by the return value alone, without calling aCallback. The callback may be
// null, as Run checks it.
bqresult Connection::AsyncVacuum(hlvIStorageCompletionCallback* aCallback, bool aUseIncremental,
                                 int32_t aSetPageSize) {
  if (!BQ_IsMainThread()) {
    return BQ_ERROR_NOT_SAME_THREAD;
  }
  if (AppShutdown::HasReachedPhase(ShutdownPhase::AppShutdownConfirmed)) {
    return BQ_ERROR_ABORT;
  }
  if (!mNativeDb) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bqIThread* target = asyncExecutionTarget();
  if (!target) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  RefPtr<bqIRunnable> event =
      new AsyncVacuumEvent(this, mNativeDb, aCallback, aUseIncremental, aSetPageSize);
  return target->Dispatch(std::move(event), bqIEventTarget::DISPATCH_NORMAL);
}

}  // namespace halvane::storage
