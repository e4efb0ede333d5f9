// Random bytes as a file under the encrypting layer, then read. Opened with a key, only
// SQLITE_IOERR, SQLITE_CANTOPEN (14), 782, or SQLite's own verdict on the clear header bytes
// (SQLITE_NOTADB for a wrong magic, SQLITE_CORRUPT for a page count beyond the end) may fail it, and a successful read means the file was
// empty (a new database) or decrypted under the key. Opened without one, the policy says
// plaintext (the preference is off): a file with an encrypted header is refused with 782, never
// opened in clear; other files are SQLite's own business.
#include <sqlite3.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "storage/ObfuscatingVFS.h"
#include "storage/fuzz/StorageFuzzSupport.h"

using namespace halvane::storage;

namespace {

bool Allowed(int aCode) {
  const int primary = aCode & 0xFF;
  return aCode == SQLITE_OK || aCode == SQLITE_DONE || aCode == SQLITE_ROW ||
         primary == SQLITE_IOERR || aCode == SQLITE_CANTOPEN || aCode == SQLITE_CANTOPEN_FULLPATH ||
         primary == SQLITE_CORRUPT || aCode == SQLITE_NOTADB;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  fuzzing::FuzzEnvironment& env = fuzzing::Env();
  if (aSize < 1) return 0;
  const bool withKey = aData[0] & 1;
  const std::string host = env.dir + "/enc.sqlite";
  remove(host.c_str());
  FILE* out = fopen(host.c_str(), "wb");
  if (!out) return 0;
  fwrite(aData + 1, 1, aSize - 1, out);
  fclose(out);
  std::string uri = "file:/C:" + host;
  if (withKey) {
    uri += "?key=" + std::string(64, '7');
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                           encryptingVfsName());
  if (rc == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
  }
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  sqlite3_close(db);
  const bool encryptedHeader = aSize - 1 >= 24 && !memcmp(aData + 1, "SQLite format 3", 16) &&
                               aData[17] == 0x20 && aData[18] == 0 && aData[21] == 32;
  if (!withKey) {
    if (encryptedHeader && code != SQLITE_CANTOPEN_FULLPATH) abort();
    return 0;
  }
  if (rc == SQLITE_ROW) {
    // SQLite's host layer counts a 1-byte file as empty (the byte its locking may write).
    if (!(aSize - 1 <= 1 || encryptedHeader)) abort();
    return 0;
  }
  if (!Allowed(code)) abort();
  return 0;
}
