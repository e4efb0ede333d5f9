/*
 * Puts SQLite's C calls behind a connection and the statements taken from it. Prepare lends a
 * statement out of the connection's cache or compiles a new one; the caller binds, steps and reads
 * it, and Return, run by the destructor or by assignment, resets it and gives it back or finalises
 * it. The cache is the state the two classes share, so statements must be gone before their
 * connection is. Failures come back as SqliteError values, built by ErrorOf from the connection's
 * last error before another call can overwrite it.
 */
#include "toolkit/components/kvstore/skv/SkvSqlite.h"

#include <sqlite3.h>

#include "platform/hlvglue/Locks.h"

namespace halvane::skv {

namespace {

// Waits for SQLite's unlock notification of a shared-cache table lock.
struct UnlockWait {
  // Lives on the waiting thread's stack, so the notification has to be done with it before
  // WaitForUnlock returns.
  detail::MutexImpl mLock;
  detail::ConditionVariableImpl mCond;
  bool mFired = false;  // guarded by mLock
};

// SQLite may report several blocked connections in one call, hence the array. Notifying under the
// lock keeps the waiter from waking and destroying its UnlockWait before notify_all has run.
void UnlockNotify(void** aArgs, int aCount) {
  for (int i = 0; i < aCount; ++i) {
    auto* wait = static_cast<UnlockWait*>(aArgs[i]);
    detail::MutexAutoLock held(wait->mLock);
    wait->mFired = true;
    wait->mCond.notify_all();
  }
}

int WaitForUnlock(sqlite3* aDb) {
  UnlockWait wait;
  // SQLite may call UnlockNotify from inside this call when the blocking transaction has already
  // ended, so wait.mLock must not be held yet; mFired then keeps the loop below from waiting for a
  // signal that has passed.
  const int rc = sqlite3_unlock_notify(aDb, UnlockNotify, &wait);
  if (rc != SQLITE_OK) return rc;  // SQLITE_LOCKED: waiting would deadlock
  detail::MutexAutoLock held(wait.mLock);
  while (!wait.mFired) wait.mCond.wait(wait.mLock);
  return SQLITE_OK;
}

// aA is bounded by its size and aB by its terminator. "value" against "VALUES" matches five
// characters and then fails, because aB[5] is 'S' and not the end.
bool SameAsciiCaseless(std::string_view aA, const char* aB) {
  size_t i = 0;
  for (; i < aA.size(); ++i) {
    char a = aA[i], b = aB[i];
    if (b == '\0') return false;
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
    if (a != b) return false;
  }
  return aB[i] == '\0';
}

}  // namespace

SqliteStatement::SqliteStatement(SqliteStatement&& aOther) noexcept
    : mOwner(aOther.mOwner), mStmt(aOther.mStmt), mText(std::move(aOther.mText)) {
  // The source gives up its pointers so that one object alone returns the statement.
  aOther.mOwner = nullptr;
  aOther.mStmt = nullptr;
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& aOther) noexcept {
  if (this != &aOther) {
    // The statement held so far goes back first; overwriting mStmt would leak it.
    Return();
    mOwner = aOther.mOwner;
    mStmt = aOther.mStmt;
    mText = std::move(aOther.mText);
    aOther.mOwner = nullptr;
    aOther.mStmt = nullptr;
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { Return(); }

// Safe to call twice, since mStmt is null after the first call. The reset and the cleared bindings
// come before the cache, so the next user starts at the first row without old values.
void SqliteStatement::Return() {
  if (!mStmt) return;
  (void)sqlite3_reset(mStmt);           // the step's failure was reported when it happened
  (void)sqlite3_clear_bindings(mStmt);  // always SQLITE_OK
  if (mText.empty()) {
    (void)sqlite3_finalize(mStmt);  // its error, if any, was reported by the step
  } else {
    mOwner->GiveBack(std::move(mText), mStmt);
  }
  mStmt = nullptr;
  mOwner = nullptr;
}

SqliteResult SqliteStatement::BindText(const char* aName, std::string_view aText) {
  // The name includes its prefix, as in ":name". Index 0 means the SQL has no such parameter,
  // which is reported here because SQLite was not asked to bind anything.
  const int index = sqlite3_bind_parameter_index(mStmt, aName);
  if (index == 0)
    return SqliteError{SQLITE_RANGE, SQLITE_RANGE, std::string("no parameter ") + aName};
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may end before the
  // statement is stepped.
  const int rc = sqlite3_bind_text(mStmt, index, aText.data(), int(aText.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return mOwner->ErrorOf(rc);
  return std::nullopt;
}

SqliteResult SqliteStatement::Step(bool* aRow) {
  for (;;) {
    const int rc = sqlite3_step(mStmt);
    if (rc == SQLITE_ROW) {
      *aRow = true;
      return std::nullopt;
    }
    if (rc == SQLITE_DONE) {
      *aRow = false;
      return std::nullopt;
    }
    // This code arises between connections that share a cache, as the in-memory store's writer and
    // reader do. The busy timeout does not cover it, so the step waits for the unlock and starts
    // over.
    if (sqlite3_extended_errcode(mOwner->mDb) == SQLITE_LOCKED_SHAREDCACHE) {
      const int wait = WaitForUnlock(mOwner->mDb);
      if (wait != SQLITE_OK) return mOwner->ErrorOf(wait);
      (void)sqlite3_reset(mStmt);  // repeats the lock failure that is being retried
      continue;
    }
    return mOwner->ErrorOf(rc);
  }
}

// Row starts as true so that the statement is stepped at least once; rows it yields are dropped.
SqliteResult SqliteStatement::Run() {
  bool row = true;
  while (row) {
    if (auto error = Step(&row)) return error;
  }
  return std::nullopt;
}

int SqliteStatement::ColumnIndex(std::string_view aName) const {
  const int count = sqlite3_column_count(mStmt);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(mStmt, i);
    if (name && SameAsciiCaseless(aName, name)) return i;
  }
  return -1;
}

int SqliteStatement::ColumnType(int aIndex) const { return sqlite3_column_type(mStmt, aIndex); }

int64_t SqliteStatement::ColumnInt64(int aIndex) const {
  return sqlite3_column_int64(mStmt, aIndex);
}

std::string SqliteStatement::ColumnText(int aIndex) const {
  // The text is fetched before its length because the fetch may convert the value, and the byte
  // count must be that of the converted form. NULL reads as an empty string.
  const unsigned char* text = sqlite3_column_text(mStmt, aIndex);
  const int length = sqlite3_column_bytes(mStmt, aIndex);
  return text ? std::string(reinterpret_cast<const char*>(text), size_t(length)) : std::string();
}

SqliteResult SqliteConnection::Open(const std::string& aName, int aFlags,
                                    std::unique_ptr<SqliteConnection>* aOut) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(aName.c_str(), &db, aFlags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError error;
    // SQLite can hand back a handle even for a failed open, and its code and message must be
    // copied before the handle is closed. The low byte is the primary code: 526 gives 526 & 0xff =
    // 14.
    error.mExtended = db ? sqlite3_extended_errcode(db) : rc;
    error.mCode = error.mExtended & 0xff;
    error.mMessage = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    (void)sqlite3_close_v2(db);  // a failed open leaves nothing else to release
    return error;
  }
  aOut->reset(new SqliteConnection(db));
  return std::nullopt;
}

// Statements hold a plain pointer to this connection and call GiveBack on it, so none may outlive
// it.
SqliteConnection::~SqliteConnection() {
  ClearCache();
  (void)sqlite3_close_v2(mDb);  // every statement is finalised; nothing can keep it open
}

SqliteResult SqliteConnection::Exec(const char* aSql) {
  const int rc = sqlite3_exec(mDb, aSql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return ErrorOf(rc);
  return std::nullopt;
}

// Clearing aOut first returns the statement it held, which the search below may then find and
// reuse.
SqliteResult SqliteConnection::Prepare(const std::string& aSql, Caching aCaching,
                                       SqliteStatement* aOut) {
  *aOut = SqliteStatement();
  if (aCaching == Caching::Cached) {
    for (auto it = mCache.begin(); it != mCache.end(); ++it) {
      if (it->first == aSql) {
        aOut->mOwner = this;
        aOut->mStmt = it->second;
        // A statement in use leaves the cache, so two live statements with the same text have
        // separate handles and cannot disturb each other's position.
        aOut->mText = std::move(it->first);
        mCache.erase(it);
        return std::nullopt;
      }
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(mDb, aSql.c_str(), int(aSql.size()),
                                    aCaching == Caching::Cached ? SQLITE_PREPARE_PERSISTENT : 0,
                                    &stmt, nullptr);
  if (rc != SQLITE_OK) return ErrorOf(rc);
  // SQLite succeeds with a null statement when the text holds just blanks or comments.
  if (!stmt) return SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement"};
  aOut->mOwner = this;
  aOut->mStmt = stmt;
  if (aCaching == Caching::Cached) aOut->mText = aSql;
  return std::nullopt;
}

void SqliteConnection::GiveBack(std::string aText, sqlite3_stmt* aStmt) {
  // The front entry has been unused the longest. With 16 entries held, the seventeenth pushes it
  // out.
  if (mCache.size() >= kCacheSize) {
    (void)sqlite3_finalize(mCache.front().second);  // a reset statement finalises cleanly
    mCache.erase(mCache.begin());
  }
  mCache.emplace_back(std::move(aText), aStmt);
}

// For a returned 6 and a connection code of 262, 262 & 0xff is 6, so the more precise 262 is kept;
// if the low bytes differ, aRc itself is used.
SqliteError SqliteConnection::ErrorOf(int aRc) const {
  SqliteError error;
  const int extended = sqlite3_extended_errcode(mDb);
  // The connection's code belongs to the failing call unless that call reported a bare code.
  error.mExtended = (extended & 0xff) == (aRc & 0xff) ? extended : aRc;
  error.mCode = error.mExtended & 0xff;
  error.mMessage = sqlite3_errmsg(mDb);
  return error;
}

// Callers ask this before ROLLBACK because SQLite ends the transaction by itself after some
// errors, and a second ROLLBACK would then fail.
bool SqliteConnection::InTransaction() const { return sqlite3_get_autocommit(mDb) == 0; }

void SqliteConnection::ClearCache() {
  for (auto& entry : mCache) (void)sqlite3_finalize(entry.second);  // reset before caching
  mCache.clear();
}

void InterruptConnection(sqlite3* aDb) { sqlite3_interrupt(aDb); }

}  // namespace halvane::skv
