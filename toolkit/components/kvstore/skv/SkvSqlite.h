// The store's own small SQLite binding: one connection opened in multi-thread mode with extended
// result codes, a cache of up to 16 prepared statements keyed by their text, errors that keep
// SQLite's code, extended code and message, and an interrupt handle usable from any thread while
// the connection is open. A connection is used by one thread at a time (its owner locks it).
#ifndef TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVSQLITE_H_
#define TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVSQLITE_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace halvane::skv {

struct SqliteError {
  int mCode = 0;      // the primary code (low 8 bits of the extended one)
  int mExtended = 0;  // the extended code
  std::string mMessage;
  const std::string& Text() const { return mMessage; }
};
using SqliteResult = std::optional<SqliteError>;  // empty: success

class SqliteConnection;

// A statement taken from a connection: bound by name, stepped, read by column name. Reset on
// destruction and, when it came from the cache, handed back to it.
class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(SqliteStatement&& aOther) noexcept;
  SqliteStatement& operator=(SqliteStatement&& aOther) noexcept;
  ~SqliteStatement();

  SqliteResult BindText(const char* aName, std::string_view aText);
  // True with a row, false at the end. A shared-cache table lock is waited out.
  SqliteResult Step(bool* aRow);
  // Steps to the end.
  SqliteResult Run();
  int ColumnIndex(std::string_view aName) const;  // ASCII case-insensitive, -1 when absent
  int ColumnType(int aIndex) const;
  int64_t ColumnInt64(int aIndex) const;
  std::string ColumnText(int aIndex) const;

 private:
  friend class SqliteConnection;
  void Return();
  SqliteConnection* mOwner = nullptr;
  sqlite3_stmt* mStmt = nullptr;
  std::string mText;  // non-empty when the statement goes back to the cache
};

class SqliteConnection {
 public:
  static constexpr size_t kCacheSize = 16;
  enum class Caching { Cached, Uncached };

  static SqliteResult Open(const std::string& aName, int aFlags,
                           std::unique_ptr<SqliteConnection>* aOut);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Runs one or more statements without results.
  SqliteResult Exec(const char* aSql);
  SqliteResult Prepare(const std::string& aSql, Caching aCaching, SqliteStatement* aOut);
  // The error of the last failure, rc being what the failing call returned.
  SqliteError ErrorOf(int aRc) const;
  bool InTransaction() const;
  // Finalises the cached statements (before closing).
  void ClearCache();
  sqlite3* Raw() const { return mDb; }

 private:
  friend class SqliteStatement;
  explicit SqliteConnection(sqlite3* aDb) : mDb(aDb) {}
  void GiveBack(std::string aText, sqlite3_stmt* aStmt);

  sqlite3* const mDb;
  // Most recently used last; at most kCacheSize entries.
  std::vector<std::pair<std::string, sqlite3_stmt*>> mCache;
};

// Interrupts whatever statement runs on aDb; safe from any thread while aDb is open.
void InterruptConnection(sqlite3* aDb);

}  // namespace halvane::skv

#endif  // TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVSQLITE_H_
