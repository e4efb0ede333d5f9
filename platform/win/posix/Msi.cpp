// The Windows Installer: product properties from the Installer's registry records, and the
// handle table of package databases, views and records.
#include "platform/win/msi.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <variant>

#include "platform/win/advapi32.h"
#include "platform/win/advapi32_security.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_handles.h"

namespace {

using Rows = std::vector<std::vector<std::u16string>>;

// Serves two separate groups of Installer calls. Product lookups turn a braced identifier into its
// registry form and read the record of the current user, then that of the system account. Package
// databases are tables registered in memory: opening one yields a database handle, a query on it
// yields a view, executing the view builds its rows, and each fetch yields a record. All three
// kinds share one handle table, guarded together with the registrations by sLock.
constexpr char16_t kUserData[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\";

// Folds only A to Z and leaves other letters alone, so the result does not depend on the locale.
char16_t Lower(char16_t aChar) {
  return aChar >= u'A' && aChar <= u'Z' ? char16_t(aChar + 32) : aChar;
}

std::u16string Folded(std::u16string_view aText) {
  std::u16string folded(aText);
  for (char16_t& c : folded) c = Lower(c);
  return folded;
}

// The lengths are compared first, which avoids making folded copies of texts that cannot match.
bool EqualsNoCase(std::u16string_view aA, std::u16string_view aB) {
  return aA.size() == aB.size() && Folded(aA) == Folded(aB);
}

// The Installer's compressed form of a braced identifier, or "" for other text.
std::u16string Packed(std::u16string_view aBraced) {
  // Each entry is an index into the braced text, where index 0 is the brace, so an identifier
  // starting {12345678- comes out starting 87654321. The dashes and braces are never picked.
  static constexpr uint8_t kOrder[32] = {8,  7,  6,  5,  4,  3,  2,  1,  13, 12, 11,
                                         10, 18, 17, 16, 15, 21, 20, 23, 22, 26, 25,
                                         28, 27, 30, 29, 32, 31, 34, 33, 36, 35};
  if (aBraced.size() != 38 || aBraced.front() != u'{' || aBraced.back() != u'}') return u"";
  for (size_t dash : {9, 14, 19, 24}) {
    if (aBraced[dash] != u'-') return u"";
  }
  std::u16string packed;
  for (uint8_t position : kOrder) {
    // Digits keep the case they came in; lower case is used only for the test.
    char16_t c = aBraced[position];
    bool hex = (c >= u'0' && c <= u'9') || (Lower(c) >= u'a' && Lower(c) <= u'f');
    if (!hex) return u"";
    packed.push_back(c);
  }
  return packed;
}

// The current user's security identifier as text, or "" when the token cannot say.
std::u16string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return u"";
  std::u16string sid;
  DWORD size = 0;
  // This first call only obtains the size needed. If it leaves size at 0, the second call is
  // skipped and the result stays empty.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  LPWSTR text = nullptr;
  if (size && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
    sid = text;
    // ConvertSidToStringSidW allocates the text, and the caller must release it with LocalFree.
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

// Copies aText out under the size protocol of the Installer's string getters.
UINT CopyOut(std::u16string_view aText, LPWSTR aValue, LPDWORD aSize) {
  if (!aSize) return aValue ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD room = *aSize;
  *aSize = DWORD(aText.size());
  if (!aValue) return ERROR_SUCCESS;
  if (room <= aText.size()) {
    if (room > 0) {
      aText.copy(aValue, room - 1);
      aValue[room - 1] = 0;
    }
    return ERROR_MORE_DATA;
  }
  aText.copy(aValue, aText.size());
  aValue[aText.size()] = 0;
  return ERROR_SUCCESS;
}

struct Database {
  std::shared_ptr<const std::vector<winpal::MsiTable>> mTables;
};
// mTable points into the tables held by mTables. That shared ownership keeps the pointer valid
// after the database handle is closed or the path is registered again. mColumns holds positions in
// the table's columns, in query order.
struct View {
  std::shared_ptr<const std::vector<winpal::MsiTable>> mTables;
  const winpal::MsiTable* mTable;
  std::vector<size_t> mColumns;
  bool mDistinct;
  bool mExecuted = false;
  Rows mResult;
  size_t mNext = 0;
};
// Holds its own copy of the row, so it outlives the view it was fetched from.
struct Record {
  std::vector<std::u16string> mFields;
};
using Object = std::variant<Database, View, Record>;

// Guards the handle table, the counter and the registrations. Add and Find do not take it
// themselves, so their callers must hold it.
std::mutex sLock;
MSIHANDLE sNextHandle = 1;

std::map<MSIHANDLE, Object>& Handles() {
  static auto* sHandles = new std::map<MSIHANDLE, Object>();
  return *sHandles;
}

// Keys are folded paths, so lookups must fold as well.
std::map<std::u16string, std::shared_ptr<const std::vector<winpal::MsiTable>>>& Registered() {
  static auto* sRegistered =
      new std::map<std::u16string, std::shared_ptr<const std::vector<winpal::MsiTable>>>();
  return *sRegistered;
}

MSIHANDLE Add(Object aObject) {
  MSIHANDLE handle = sNextHandle++;
  // 0 means no handle, so the counter skips it when it wraps.
  if (sNextHandle == 0) sNextHandle = 1;
  Handles().emplace(handle, std::move(aObject));
  return handle;
}

// Gives null both for an unknown handle and for one of another kind, such as a record passed where
// a view is needed. The pointer is good only while sLock is held and the handle stays open.
template <typename T>
T* Find(MSIHANDLE aHandle) {
  auto it = Handles().find(aHandle);
  return it == Handles().end() ? nullptr : std::get_if<T>(&it->second);
}

// The words of a query: names (optionally back-quoted), commas.
bool Tokenize(std::u16string_view aQuery, std::vector<std::u16string>* aTokens) {
  size_t i = 0;
  while (i < aQuery.size()) {
    char16_t c = aQuery[i];
    if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
      ++i;
    } else if (c == u',') {
      aTokens->push_back(u",");
      ++i;
    } else if (c == u'`') {
      size_t end = aQuery.find(u'`', i + 1);
      // Rejects a quote that is never closed and an empty pair.
      if (end == std::u16string_view::npos || end == i + 1) return false;
      aTokens->push_back(std::u16string(aQuery.substr(i + 1, end - i - 1)));
      i = end + 1;
    } else {
      size_t start = i;
      while (i < aQuery.size()) {
        char16_t n = aQuery[i];
        bool word = (n >= u'0' && n <= u'9') || (Lower(n) >= u'a' && Lower(n) <= u'z') ||
                    n == u'_' || n == u'.';
        if (!word) break;
        ++i;
      }
      // No word character was found, so the text holds a symbol such as * or = that this query
      // form does not support.
      if (i == start) return false;
      aTokens->push_back(std::u16string(aQuery.substr(start, i - start)));
    }
  }
  return true;
}

// Accepts SELECT, an optional DISTINCT, a column list, FROM and one table. Keywords match in any
// case, but table and column names must match exactly. On failure *aView may be partly filled, so
// the caller must discard it.
UINT Prepare(const Database& aDatabase, std::u16string_view aQuery, View* aView) {
  std::vector<std::u16string> tokens;
  if (!Tokenize(aQuery, &tokens) || tokens.empty() || !EqualsNoCase(tokens[0], u"SELECT")) {
    return ERROR_BAD_QUERY_SYNTAX;
  }
  size_t at = 1;
  aView->mDistinct = at < tokens.size() && EqualsNoCase(tokens[at], u"DISTINCT");
  if (aView->mDistinct) ++at;
  std::vector<std::u16string> columns;
  while (true) {
    // Catches a missing column name, as in two commas in a row or a comma at the end.
    if (at >= tokens.size() || tokens[at] == u",") return ERROR_BAD_QUERY_SYNTAX;
    columns.push_back(tokens[at++]);
    if (at < tokens.size() && tokens[at] == u",") {
      ++at;
      continue;
    }
    break;
  }
  // Exactly two tokens must remain, FROM and the table name, so any further clause is a syntax
  // error.
  if (at + 2 != tokens.size() || !EqualsNoCase(tokens[at], u"FROM")) return ERROR_BAD_QUERY_SYNTAX;
  const std::u16string& tableName = tokens[at + 1];
  aView->mTables = aDatabase.mTables;
  aView->mTable = nullptr;
  for (const winpal::MsiTable& table : *aDatabase.mTables) {
    // The loop does not stop at a match, so the last table of that name is used.
    if (table.mName == tableName) aView->mTable = &table;
  }
  if (!aView->mTable) return ERROR_BAD_QUERY_SYNTAX;
  for (const std::u16string& column : columns) {
    const auto& known = aView->mTable->mColumns;
    size_t index = 0;
    while (index < known.size() && known[index] != column) ++index;
    if (index == known.size()) return ERROR_BAD_QUERY_SYNTAX;
    aView->mColumns.push_back(index);
  }
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

UINT MsiGetProductInfoW(LPCWSTR aProduct, LPCWSTR aAttribute, LPWSTR aValue, LPDWORD aSize) {
  if (!aProduct || !aAttribute || (aValue && !aSize)) return ERROR_INVALID_PARAMETER;
  std::u16string product = Packed(aProduct);
  if (product.empty()) return ERROR_INVALID_PARAMETER;
  bool localPackage = std::u16string_view(aAttribute) == INSTALLPROPERTY_LOCALPACKAGE;
  std::vector<std::u16string> users;
  std::u16string current = CurrentUserSid();
  if (!current.empty()) users.push_back(current);
  // This is the well-known identifier of the Local System account, under which per-machine
  // installs are recorded. It comes second so that the user's own install wins.
  users.push_back(u"S-1-5-18");
  for (const std::u16string& user : users) {
    std::u16string path = kUserData + user + u"\\Products\\" + product + u"\\InstallProperties";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS) {
      continue;
    }
    // The first account with a record for the product decides the answer, even when the property
    // is missing there. LocalPackage is the only property looked up.
    UINT result = ERROR_UNKNOWN_PROPERTY;
    DWORD bytes = 0;
    if (localPackage &&
        RegGetValueW(key, nullptr, u"LocalPackage", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) ==
            ERROR_SUCCESS) {
      std::u16string text(bytes / sizeof(char16_t), u'\0');
      if (RegGetValueW(key, nullptr, u"LocalPackage", RRF_RT_REG_SZ, nullptr, text.data(),
                       &bytes) == ERROR_SUCCESS) {
        // The size from the registry counts the terminating null, which must not become part of
        // the text.
        text.resize(std::u16string_view(text.c_str()).size());
        result = CopyOut(text, aValue, aSize);
      }
    }
    RegCloseKey(key);
    return result;
  }
  return ERROR_UNKNOWN_PRODUCT;
}

UINT MsiOpenDatabaseW(LPCWSTR aPath, LPCWSTR aPersist, MSIHANDLE* aDatabase) {
  if (!aPath || !aDatabase) return ERROR_INVALID_PARAMETER;
  *aDatabase = 0;
  std::lock_guard<std::mutex> lock(sLock);
  auto it = Registered().find(Folded(aPath));
  // Only read-only access to a registered path succeeds; the path is a lookup key, and no file is
  // opened.
  if (aPersist != MSIDBOPEN_READONLY || it == Registered().end()) return ERROR_OPEN_FAILED;
  *aDatabase = Add(Database{it->second});
  return ERROR_SUCCESS;
}

UINT MsiDatabaseOpenViewW(MSIHANDLE aDatabase, LPCWSTR aQuery, MSIHANDLE* aView) {
  if (!aQuery || !aView) return ERROR_INVALID_PARAMETER;
  *aView = 0;
  std::lock_guard<std::mutex> lock(sLock);
  Database* database = Find<Database>(aDatabase);
  if (!database) return ERROR_INVALID_HANDLE;
  View view;
  // The view gets a handle only after the query has been accepted, so a bad query leaves nothing
  // to close.
  UINT result = Prepare(*database, aQuery, &view);
  if (result != ERROR_SUCCESS) return result;
  *aView = Add(std::move(view));
  return ERROR_SUCCESS;
}

UINT MsiViewExecute(MSIHANDLE aView, MSIHANDLE aRecord) {
  std::lock_guard<std::mutex> lock(sLock);
  View* view = Find<View>(aView);
  if (!view) return ERROR_INVALID_HANDLE;
  // Tokenize admits no parameter markers, so a record of parameters has nothing to fill.
  if (aRecord != 0) return ERROR_INVALID_PARAMETER;
  view->mResult.clear();
  std::set<std::vector<std::u16string>> seen;
  for (const std::vector<std::u16string>& row : view->mTable->mRows) {
    std::vector<std::u16string> picked;
    for (size_t column : view->mColumns) {
      // A row shorter than the table's column list reads as empty text in the missing places.
      picked.push_back(column < row.size() ? row[column] : std::u16string());
    }
    // Duplicates are judged on the selected columns alone. Rows (a, 1) and (a, 2) give a single
    // result when only the first column is selected, and the first occurrence keeps its place.
    if (view->mDistinct && !seen.insert(picked).second) continue;
    view->mResult.push_back(std::move(picked));
  }
  view->mExecuted = true;
  // Executing again rebuilds the rows and starts fetching from the first one.
  view->mNext = 0;
  return ERROR_SUCCESS;
}

UINT MsiViewFetch(MSIHANDLE aView, MSIHANDLE* aRecord) {
  if (!aRecord) return ERROR_INVALID_PARAMETER;
  *aRecord = 0;
  std::lock_guard<std::mutex> lock(sLock);
  View* view = Find<View>(aView);
  if (!view) return ERROR_INVALID_HANDLE;
  if (!view->mExecuted) return ERROR_FUNCTION_FAILED;
  if (view->mNext >= view->mResult.size()) return ERROR_NO_MORE_ITEMS;
  // Each fetch makes a new record handle, which the caller must close separately from the view.
  Record record{view->mResult[view->mNext++]};
  *aRecord = Add(std::move(record));
  return ERROR_SUCCESS;
}

UINT MsiRecordGetStringW(MSIHANDLE aRecord, UINT aField, LPWSTR aValue, LPDWORD aSize) {
  std::lock_guard<std::mutex> lock(sLock);
  Record* record = Find<Record>(aRecord);
  if (!record) return ERROR_INVALID_HANDLE;
  std::u16string_view text;
  // Fields are numbered from 1. Field 0 and numbers past the end read as empty text, not as an
  // error. The view refers to the record's own storage, so the lock stays held through CopyOut.
  if (aField >= 1 && aField <= record->mFields.size()) text = record->mFields[aField - 1];
  return CopyOut(text, aValue, aSize);
}

UINT MsiCloseHandle(MSIHANDLE aHandle) {
  // Closing the null handle succeeds, so callers may close an output that was never filled.
  if (aHandle == 0) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(sLock);
  return Handles().erase(aHandle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // extern "C"

namespace winpal {

// Registering a path again replaces its tables for later opens; databases and views already open
// keep the old ones.
void RegisterMsiDatabaseForTesting(std::u16string_view aPath, std::vector<MsiTable> aTables) {
  std::lock_guard<std::mutex> lock(sLock);
  Registered()[Folded(aPath)] =
      std::make_shared<const std::vector<MsiTable>>(std::move(aTables));
}

void UnregisterMsiDatabaseForTesting(std::u16string_view aPath) {
  std::lock_guard<std::mutex> lock(sLock);
  Registered().erase(Folded(aPath));
}

// Counts databases, views and records together, so a test can detect handles left open.
size_t OpenMsiHandleCountForTesting() {
  std::lock_guard<std::mutex> lock(sLock);
  return Handles().size();
}

}  // namespace winpal
