// A property of toSqliteUriPath: for a Windows path of any characters (?, #, %, &, blanks,
// non-ASCII, "\\?\" prefixes), "file:" + the result + "?key=" + a key gives SQLite exactly that
// key and, decoded, exactly the path in its slash form.
#include <sqlite3.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "storage/DatabaseKeyStore.h"
#include "storage/fuzz/StorageFuzzSupport.h"

namespace {

std::string sSeenName;
std::string sSeenKey;

// A layer that records what SQLite decoded and opens nothing.
int RecordFullPathname(sqlite3_vfs*, const char* aName, int aSize, char* aOut) {
  sSeenName = aName;
  if (int(strlen(aName)) + 1 > aSize) return SQLITE_CANTOPEN;
  memcpy(aOut, aName, strlen(aName) + 1);
  return SQLITE_OK;
}
int RecordOpen(sqlite3_vfs*, const char* aName, sqlite3_file* aFile, int, int*) {
  const char* key = aName ? sqlite3_uri_parameter(aName, "key") : nullptr;
  sSeenKey = key ? key : "<none>";
  aFile->pMethods = nullptr;
  return SQLITE_CANTOPEN;
}

sqlite3_vfs* RecordingVfs() {
  static sqlite3_vfs* sVfs = [] {
    sqlite3_vfs* vfs = new sqlite3_vfs(*sqlite3_vfs_find(nullptr));
    vfs->zName = "uri-recorder";
    vfs->xOpen = RecordOpen;
    vfs->xFullPathname = RecordFullPathname;
    (void)sqlite3_vfs_register(vfs, 0);  // registered once for the whole run
    return vfs;
  }();
  return sVfs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  (void)halvane::storage::fuzzing::Env();
  RecordingVfs();
  // The input picks the prefix and the characters of a path below "C:\".
  if (aSize < 1) return 0;
  std::string path = aData[0] & 1 ? "\\\\?\\C:\\" : "C:\\";
  static const char kAlphabet[] = "ab ?#%&=;/\\.\x01";
  for (size_t i = 1; i < aSize && path.size() < 200; ++i) {
    const uint8_t byte = aData[i];
    if (byte < 0x80) {
      path += kAlphabet[byte % (sizeof(kAlphabet) - 1)];
    } else {
      path += "\xc3\xa9";  // a two-byte UTF-8 character
    }
  }
  std::string expected = path.rfind("\\\\?\\", 0) == 0 ? path.substr(4) : path;
  for (char& c : expected) {
    if (c == '\\') c = '/';
  }
  expected = "/" + expected;
  bqCString uriPath(path.c_str());
  if (BQ_FAILED(halvane::storage::DatabaseKeyStore::toSqliteUriPath(uriPath))) abort();
  const std::string key(64, 'c');
  const std::string uri = std::string("file:") + uriPath.get() + "?key=" + key;
  sSeenName.clear();
  sSeenKey.clear();
  sqlite3* db = nullptr;
  (void)sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                        "uri-recorder");  // refused by the recorder, by design
  sqlite3_close(db);
  // SQLite folds runs of '/' in a URI path; the decoded name is otherwise the path itself.
  std::string folded;
  for (char c : expected) {
    if (c == '/' && !folded.empty() && folded.back() == '/') continue;
    folded += c;
  }
  std::string seen;
  for (char c : sSeenName) {
    if (c == '/' && !seen.empty() && seen.back() == '/') continue;
    seen += c;
  }
  if (seen != folded || sSeenKey != key) abort();
  return 0;
}
