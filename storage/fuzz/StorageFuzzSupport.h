// What every storage fuzzer sets up once: SQLite as start-up leaves it, a main thread and the
// storage service, and a scratch directory for database files.
#ifndef STORAGE_FUZZ_STORAGEFUZZSUPPORT_H_
#define STORAGE_FUZZ_STORAGEFUZZSUPPORT_H_

#include <stdlib.h>

#include <string>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "storage/hlvStorageService.h"
#include "toolkit/vre/BootstrapImpl.h"

namespace halvane::storage::fuzzing {

struct FuzzEnvironment {
  FuzzEnvironment() {
    LogModuleManager::Init(0, nullptr);
    MarkCurrentThreadAsMain();
    (void)bqThreadManager::get().Init();
    static AutoSQLiteLifetime* sLifetime = new AutoSQLiteLifetime();
    (void)sLifetime;
    service = Service::GetOrCreate();
    char pattern[] = "/tmp/storage_fuzz.XXXXXX";
    const char* made = mkdtemp(pattern);
    dir = made ? made : "/tmp";
  }
  // The Windows form of a file in the scratch directory.
  RefPtr<bqIFile> File(const char* aLeaf) const {
    std::string path = "C:" + dir + "/" + aLeaf;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    RefPtr<bqIFile> file;
    (void)BQ_NewLocalFileFromUTF8(bqCString(path.c_str()), getter_AddRefs(file));
    return file;
  }
  RefPtr<hlvIStorageConnection> OpenMemory() const {
    RefPtr<hlvIStorageConnection> connection;
    (void)service->OpenSpecialDatabase(bqCString("memory"), bqCString(""), 0,
                                       getter_AddRefs(connection));
    return connection;
  }
  RefPtr<Service> service;
  std::string dir;
};

inline FuzzEnvironment& Env() {
  static FuzzEnvironment* sEnvironment = new FuzzEnvironment();
  return *sEnvironment;
}

}  // namespace halvane::storage::fuzzing

#endif  // STORAGE_FUZZ_STORAGEFUZZSUPPORT_H_
