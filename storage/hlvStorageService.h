// storage::Service: the process-wide service through which components open SQLite databases
// ("@halvane/storage/service;1"). It registers the file-system layers once, keeps one strong
// reference to every live connection, shrinks their caches on memory pressure, reports SQLite's
// memory and, at "kelcom-shutdown-threads", waits for connections still closing. Created on the
// main thread; the open operations run on any thread except openAsyncDatabase (main thread).
#ifndef STORAGE_HLVSTORAGESERVICE_H_
#define STORAGE_HLVSTORAGESERVICE_H_

#include <sqlite3.h>

#include <atomic>

#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/services/bqIObserver.h"
#include "platform/hlvglue/Locks.h"
#include "storage/hlvIStorage.h"

namespace halvane::storage {

class Connection;

class Service final : public hlvIStorageService, public bqIObserver, public bqIMemoryReporter {
 public:
  // The singleton with a new reference; made on the main thread on first use, null on failure.
  static RefPtr<Service> GetOrCreate();
  // The component manager's constructor.
  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult OpenAsyncDatabase(bqIVariant* aDatabaseStore, uint32_t aOpenFlags,
                             uint32_t aConnectionFlags,
                             hlvIStorageCompletionCallback* aCallback) override;
  bqresult OpenSpecialDatabase(const bqACString& aStorageKey, const bqACString& aName,
                               uint32_t aConnectionFlags,
                               hlvIStorageConnection** aConnection) override;
  bqresult OpenDatabase(bqIFile* aDatabaseFile, uint32_t aConnectionFlags,
                        hlvIStorageConnection** aConnection) override;
  bqresult OpenUnsharedDatabase(bqIFile* aDatabaseFile, uint32_t aConnectionFlags,
                                hlvIStorageConnection** aConnection) override;
  bqresult OpenDatabaseWithFileURL(bqIFileURL* aFileURL, const bqACString& aTelemetryFilename,
                                   uint32_t aConnectionFlags,
                                   hlvIStorageConnection** aConnection) override;

  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;
  bqresult CollectReports(bqIHandleReportCallback* aCallback, bqISupports* aData,
                          bool aAnonymize) override;

  void registerConnection(Connection* aConnection);
  void unregisterConnection(Connection* aConnection);
  void getConnections(bqTArray<RefPtr<Connection>>& aConnections);
  void shrinkConnectionMemory();

  // Drops the singleton so that the next GetOrCreate builds a fresh service (tests).
  static void ResetForTesting();

 private:
  Service() = default;
  ~Service();
  bqresult setUp();
  bqresult openFileDatabase(bqIFile* aDatabaseFile, int aFlags, uint32_t aConnectionFlags,
                            hlvIStorageConnection** aConnection);

  std::atomic<uint64_t> mRefCnt{0};
  sqlite3_vfs* mBaseSqliteVFS = nullptr;
  sqlite3_vfs* mBaseExclSqliteVFS = nullptr;
  sqlite3_vfs* mQuotaSqliteVFS = nullptr;
  sqlite3_vfs* mObfuscatingSqliteVFS = nullptr;
  sqlite3_vfs* mReadOnlyNoLockSqliteVFS = nullptr;
  // Guards mConnections; never held while a connection is released or read by the reporter.
  detail::MutexImpl mRegistrationMutex;
  bqTArray<RefPtr<Connection>> mConnections;
};

}  // namespace halvane::storage

#endif  // STORAGE_HLVSTORAGESERVICE_H_
