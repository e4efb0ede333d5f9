// The file-system layers the storage service registers and the directory table module:
// "base-vfs" and "base-vfs-excl" keep the write-ahead log and its shared memory on disk,
// "quotavfs" charges every growth of a file to its quota account first, and
// "readonly-immutable-nolock" opens read-only, immutable and without locks. Each Make function
// returns a heap record (free it with FreeVfs after unregistering it) or null when the layer
// cannot be built (its name is registered already, or its lower layer is missing).
#ifndef STORAGE_STORAGEVFS_H_
#define STORAGE_STORAGEVFS_H_

#include <sqlite3.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "storage/StorageHooks.h"

namespace halvane::storage {

const char* baseVfsName(bool aExclusive);
sqlite3_vfs* MakeBaseVfs(bool aExclusive);

const char* quotaVfsName();
sqlite3_vfs* MakeQuotaVfs(const char* aBaseVfsName);
// The quota account of a file opened through "quotavfs", or null.
RefPtr<QuotaObject> quotaFileQuotaObject(sqlite3_file* aFile);

const char* readOnlyNoLockVfsName();
sqlite3_vfs* MakeReadOnlyNoLockVfs();

void FreeVfs(sqlite3_vfs* aVfs);

// Registers the "fs (name, path)" virtual table module that lists a directory's entries.
int registerFileSystemModule(sqlite3* aDB, const char* aName);

}  // namespace halvane::storage

#endif  // STORAGE_STORAGEVFS_H_
