// Shared pieces of the storage tests: SQLite set up once per process as start-up does it, a
// fixture with a main thread, the storage service and a private scratch directory, and small
// callbacks that record what asynchronous work reports.
#ifndef STORAGE_TESTS_STORAGETESTSUPPORT_H_
#define STORAGE_TESTS_STORAGETESTSUPPORT_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "storage/hlvIStorage.h"
#include "storage/hlvStorageConnection.h"
#include "storage/hlvStorageService.h"

namespace halvane::storage::testing {

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A file in the scratch directory (host path, which is also a rooted Windows path).
  std::string Path(const std::string& aLeaf) const { return mDir + "/" + aLeaf; }
  RefPtr<bqIFile> File(const std::string& aLeaf) const;
  RefPtr<hlvIStorageConnection> OpenFile(const std::string& aLeaf);
  RefPtr<hlvIStorageConnection> OpenMemory(const char* aName = "");
  // Runs main-thread events until aDone holds (bounded, so a lost event fails the test).
  bool SpinUntil(const std::function<bool()>& aDone);
  static Connection* AsConnection(hlvIStorageConnection* aConnection) {
    return static_cast<Connection*>(aConnection);
  }

  RefPtr<Service> mService;
  std::string mDir;
};

// Records what an execution reports, on the thread that started it.
class RecordingCallback final : public hlvIStorageStatementCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqresult HandleResult(hlvIStorageResultSet* aResultSet) override;
  bqresult HandleError(hlvIStorageError* aError) override;
  bqresult HandleCompletion(uint16_t aReason) override;

  std::vector<uint32_t> mBatchSizes;
  std::vector<std::vector<int64_t>> mFirstColumn;  // per batch
  std::vector<int32_t> mErrorCodes;
  std::vector<std::string> mErrorMessages;
  int mCompletions = 0;
  uint16_t mReason = 0xFFFF;

 private:
  ~RecordingCallback() = default;
};

class RecordingCompletion final : public hlvIStorageCompletionCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqresult Complete(bqresult aStatus, bqISupports* aValue) override;
  int mCalls = 0;
  bqresult mStatus = BQ_OK;
  RefPtr<bqISupports> mValue;

 private:
  ~RecordingCompletion() = default;
};

// A table of rows for a quick look at a database: every value of a query, as text.
std::vector<std::string> QueryColumn(hlvIStorageConnection* aConnection, const char* aSql);

// Raw SQLite on a host path (no engine layer).
std::vector<std::string> RawQueryColumn(const std::string& aPath, const char* aSql);

// "C:\\..." for a host path.
std::string WindowsPath(const std::string& aHostPath);

std::string ReadFileBytes(const std::string& aPath);
void WriteFileBytes(const std::string& aPath, const std::string& aBytes);
bool FileExists(const std::string& aPath);

}  // namespace halvane::storage::testing

#endif  // STORAGE_TESTS_STORAGETESTSUPPORT_H_
