#include "services/components/support/sql/OpenDatabaseError.h"

namespace halvane::sql_support {

namespace {
// SQLite's primary result codes of a damaged file; the extended codes keep them in the low byte.
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;
}  // namespace

OpenDatabaseError::OpenDatabaseError(Kind aKind, int aCode, const char* aMessage)
    : mKind(aKind), mCode(aCode) {
  mMessage.AssignChars(aMessage ? aMessage : "");
}

OpenDatabaseError OpenDatabaseError::FromSqlite(int aExtendedCode, const char* aMessage) {
  const int primary = aExtendedCode & 0xFF;
  if (primary == kSqliteCorrupt || primary == kSqliteNotADatabase) {
    return OpenDatabaseError(Kind::Corrupt, 0, "");
  }
  return OpenDatabaseError(Kind::SqlError, aExtendedCode, aMessage);
}

bqCString OpenDatabaseError::Display() const {
  bqCString text;
  if (mKind == Kind::Corrupt) {
    text.AssignLiteral("Database is corrupt");
  } else {
    text.AssignLiteral("Error executing SQL: ");
    text.AppendString(mMessage);
  }
  return text;
}

}  // namespace halvane::sql_support
