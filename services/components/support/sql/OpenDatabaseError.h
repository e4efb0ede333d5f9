// The errors of the shared routine that opens (and migrates) an application service's SQLite
// database. A database that SQLite finds corrupt is one kind of its own, since the routine's
// recovery deletes and recreates such a database; every other SQLite failure stays whole.
#ifndef SERVICES_COMPONENTS_SUPPORT_SQL_OPENDATABASEERROR_H_
#define SERVICES_COMPONENTS_SUPPORT_SQL_OPENDATABASEERROR_H_

#include <stdint.h>

#include "kelcom/strings/bqString.h"

namespace halvane::sql_support {

class OpenDatabaseError {
 public:
  enum class Kind : uint8_t { Corrupt, SqlError };

  // From a failed SQLite call: its extended result code and its message.
  static OpenDatabaseError FromSqlite(int aExtendedCode, const char* aMessage);

  Kind GetKind() const { return mKind; }
  // The SQLite error of a SqlError (0 and "" for Corrupt, which drops it).
  int SqliteCode() const { return mCode; }
  const bqCString& SqliteMessage() const { return mMessage; }
  // "Database is corrupt", or "Error executing SQL: <message>".
  bqCString Display() const;

 private:
  OpenDatabaseError(Kind aKind, int aCode, const char* aMessage);

  Kind mKind;
  int mCode;
  bqCString mMessage;
};

}  // namespace halvane::sql_support

#endif  // SERVICES_COMPONENTS_SUPPORT_SQL_OPENDATABASEERROR_H_
