// The Windows Installer ("msi.dll"), as far as the system asks it about installed products: a
// product's cached package and the rows of a package database. Products are known from the
// registry records the Installer keeps under HKEY_LOCAL_MACHINE
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Installer\UserData"; this host has no reader of
// package files, so MsiOpenDatabaseW opens only databases a test registered in memory.
#ifndef PLATFORM_WIN_MSI_H_
#define PLATFORM_WIN_MSI_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/win/wintypes.h"

typedef unsigned long MSIHANDLE;

#define ERROR_UNKNOWN_PRODUCT 1605L
#define ERROR_UNKNOWN_PROPERTY 1608L
#define ERROR_BAD_QUERY_SYNTAX 1615L
#define ERROR_FUNCTION_FAILED 1627L

#define INSTALLPROPERTY_LOCALPACKAGE u"LocalPackage"
#define MSIDBOPEN_READONLY ((LPCWSTR)0)

extern "C" {

// A property of an installed product (aProduct a braced product code, else
// ERROR_INVALID_PARAMETER). Only "LocalPackage", the cached package's path, is kept here
// (ERROR_UNKNOWN_PROPERTY for any other); it is read from the product's "InstallProperties" key
// below the current user's records, then the machine's ("S-1-5-18"). ERROR_UNKNOWN_PRODUCT when
// neither has the product, ERROR_UNKNOWN_PROPERTY when it has no such value. *aSize counts
// characters: in, the room with the terminator; out, the length without it. A short buffer gives
// ERROR_MORE_DATA with the length (and as much text as fits); no buffer gives the length alone.
UINT MsiGetProductInfoW(LPCWSTR aProduct, LPCWSTR aAttribute, LPWSTR aValue, LPDWORD aSize);
// Opens a package database. Only read-only opens of registered databases succeed; every other
// file gives ERROR_OPEN_FAILED, as no package can be read on this host.
UINT MsiOpenDatabaseW(LPCWSTR aPath, LPCWSTR aPersist, MSIHANDLE* aDatabase);
// Prepares "SELECT [DISTINCT] column[, column...] FROM table" (keywords in any case, names
// optionally in back-quotes); any other text, table or column is ERROR_BAD_QUERY_SYNTAX.
UINT MsiDatabaseOpenViewW(MSIHANDLE aDatabase, LPCWSTR aQuery, MSIHANDLE* aView);
// Runs a view (parameters, aRecord, are not supported: it must be 0) and rewinds its cursor.
UINT MsiViewExecute(MSIHANDLE aView, MSIHANDLE aRecord);
// The next row as a record, ERROR_NO_MORE_ITEMS (and 0) past the last one, ERROR_FUNCTION_FAILED
// for a view not executed.
UINT MsiViewFetch(MSIHANDLE aView, MSIHANDLE* aRecord);
// Field aField (from 1) of a record as text, with MsiGetProductInfoW's size protocol; a field past
// the last is empty.
UINT MsiRecordGetStringW(MSIHANDLE aRecord, UINT aField, LPWSTR aValue, LPDWORD aSize);
// Closes any of the handles above; 0 is accepted and does nothing, any other value not open is
// ERROR_INVALID_HANDLE. A view keeps its database's rows alive after the database is closed.
UINT MsiCloseHandle(MSIHANDLE aHandle);

}  // extern "C"

namespace winpal {

// A table of an in-memory package database: every cell is text.
struct MsiTable {
  std::u16string mName;
  std::vector<std::u16string> mColumns;
  std::vector<std::vector<std::u16string>> mRows;
};

// Only for tests: MsiOpenDatabaseW opens aPath (compared without case) as a database of these
// tables until the path is unregistered. Handles opened before stay usable.
void RegisterMsiDatabaseForTesting(std::u16string_view aPath, std::vector<MsiTable> aTables);
void UnregisterMsiDatabaseForTesting(std::u16string_view aPath);
// The number of Installer handles open now.
size_t OpenMsiHandleCountForTesting();

}  // namespace winpal

#endif  // PLATFORM_WIN_MSI_H_
