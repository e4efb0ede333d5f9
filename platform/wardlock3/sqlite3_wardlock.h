// What the security-services library adds to the system's SQLite: the carray table and its
// binding call, the entry points of the two loadable extensions, and the Windows file-system
// layers "win32" (the default) and "win32-none" over the host's own.
//
// Departure: the library that the engine was written against registers these inside
// sqlite3_initialize. The system's SQLite cannot be extended there, so the start-up code calls
// wardlock3_RegisterSQLiteExtras once, right after sqlite3_initialize succeeds.
#ifndef WARDLOCK3_SQLITE3_WARDLOCK_H_
#define WARDLOCK3_SQLITE3_WARDLOCK_H_

#include <sqlite3.h>

#include "platform/wardlock3/WardlockExport.h"

WARDLOCK_BEGIN_EXTERN_C

// Element types of carray bindings.
#define CARRAY_INT32 0
#define CARRAY_INT64 1
#define CARRAY_DOUBLE 2
#define CARRAY_TEXT 3
#define CARRAY_BLOB 4

// Binds an array to parameter aIndex for "carray(?N)". aDestroy is called on aData when SQLite is
// done with it; SQLITE_TRANSIENT copies the array first (texts too).
WARDLOCK_API int sqlite3_carray_bind(sqlite3_stmt* aStmt, int aIndex, void* aData, int aCount,
                                     int aFlags, void (*aDestroy)(void*));

// The full-text module is built into the system's SQLite: loading it succeeds without work.
WARDLOCK_API int sqlite3_fts5_init(sqlite3* aDb, char** aErrMsg,
                                   const sqlite3_api_routines* aApi);
// The vector extension is not part of this build: loading it fails.
WARDLOCK_API int sqlite3_vec_init(sqlite3* aDb, char** aErrMsg, const sqlite3_api_routines* aApi);

// Registers "win32" (made the default) and "win32-none", and carray as an auto-extension. Safe to
// call again; returns the first SQLite failure.
WARDLOCK_API int wardlock3_RegisterSQLiteExtras(void);

WARDLOCK_END_EXTERN_C

#endif  // WARDLOCK3_SQLITE3_WARDLOCK_H_
