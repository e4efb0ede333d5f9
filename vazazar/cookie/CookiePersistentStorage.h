// The cookie storage of normal browsing, backed by the profile's "cookies.sqlite". The "Cookie"
// thread opens, migrates and reads the file once per start (and for a rebuild); the main thread
// takes the rows over, writes every change of a non-session cookie through the write queue on
// the storage connection's asynchronous thread, rebuilds a damaged database from memory, and
// closes the file under a shutdown blocker. Main-thread entry points wait for the read first.
#ifndef VAZAZAR_COOKIE_COOKIEPERSISTENTSTORAGE_H_
#define VAZAZAR_COOKIE_COOKIEPERSISTENTSTORAGE_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kelcom/io/bqIFile.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/Locks.h"
#include "storage/hlvIStorage.h"
#include "vazazar/cookie/CookieDBWriteQueue.h"
#include "vazazar/cookie/CookieStorage.h"

class bqIEffectiveTLDService;
class bqIThread;
class bqIURI;

namespace halvane::net {

inline constexpr int32_t kCookieSchemaVersion = 17;

// The results of one open-and-read attempt.
enum class OpenResult : uint8_t { Ok = 0, Retry = 1, Failure = 2 };

class CookiePersistentStorage final : public CookieStorage {
 public:
  static RefPtr<CookiePersistentStorage> Create();

  // Finds the profile's file, registers the shutdown blocker, and opens the database on the
  // "Cookie" thread. Without a profile directory the storage keeps cookies in memory only.
  void StartDatabase();

  void RefreshLastAccessed(const std::vector<RefPtr<Cookie>>& aCookies, int64_t aNowUs) override;
  void Close() override;
  void EnsureReadComplete() override;
  // BQ_ERROR_NOT_AVAILABLE without a connection; otherwise runs aCallback and writes at once.
  bqresult RunInTransaction(const std::function<bqresult()>& aCallback) override;
  void WriteCookieToDatabase(const std::string& aBaseDomain, const OriginAttributes& aAttrs,
                             Cookie* aCookie) override;
  const char* ChangeTopic() const override { return "cookie-changed"; }
  void NotifyKindSpecific(bqICookieNotification* aNotification,
                          bool aReplacedWasSession) override;
  void RemoveAllFromDatabase() override;
  void DeleteCookieFromDatabase(Cookie* aCookie) override;
  void UpdateLastAccessedInDatabase(Cookie* aCookie) override;
  void CollectCookieJarSizeData() override;

  // The completion handlers of the database listeners (main thread).
  void OnWriteBatchCompleted(uint16_t aReason);
  void HandleCorruptDB();
  void HandleDBClosed();

  // Re-checks every stored cookie against the validation rules: repairs what can be repaired,
  // deletes the rest, and records the validation epoch when nothing needed either.
  void RunValidationPass();

  bool HasConnection() const { return mDatabase.mConnection != nullptr; }
  uint32_t CorruptFlag() const { return mCorruptFlag; }
  bool ReadDone() const { return mStartupReadDone.load(); }
  bool Initialized() const { return mInitializedDBConn.load(); }
  CookieDBWriteQueue& WriteQueueForTesting() { return mWriteQueue; }
  // The database thread's open-and-read attempt, replaceable by tests.
  using TryInitHook = OpenResult (*)(CookiePersistentStorage* aStorage, bool aRecreate);
  static void SetTryInitHookForTesting(TryInitHook aHook);
  OpenResult TryInitDB(bool aRecreate);

 private:
  CookiePersistentStorage();
  ~CookiePersistentStorage() override;

  struct ReadCookie {
    std::string mBaseDomain;
    OriginAttributes mAttrs;
    RefPtr<Cookie> mCookie;
  };

  void InitCookieStorages();
  OpenResult MigrateSchema(hlvIStorageConnection* aConnection, int32_t aVersion);
  void MigratePartitions(hlvIStorageConnection* aConnection);
  OpenResult Read(hlvIStorageConnection* aConnection);
  void InitDBConn();
  bqresult InitDBConnInternal();
  void ReleaseDatabase();
  void RebuildCorruptDB();
  void RebuildOnMainThread(OpenResult aResult);
  void RemoveShutdownBlocker();
  void NotifyObservers(const char* aTopic);

  RefPtr<hlvIStorageService> mStorageService;
  RefPtr<bqIEffectiveTLDService> mTLDService;
  RefPtr<bqIFile> mCookieFile;
  RefPtr<bqIURI> mTemplateURI;
  RefPtr<bqIThread> mThread;
  CookieDBStatements mDatabase;
  CookieDBWriteQueue mWriteQueue{&mDatabase};
  RefPtr<hlvIStorageStatementCallback> mRemoveListener;
  RefPtr<hlvIStorageCompletionCallback> mCloseListener;
  RefPtr<bqISupports> mShutdownBlocker;

  // Guards the start-up read: held by the "Cookie" thread for the whole open task, waited on
  // by the main thread until the read is done. Guards mReadArray and mFixupArray until then.
  halvane::detail::MutexImpl mMonitorMutex;
  halvane::detail::ConditionVariableImpl mMonitorCondition;
  std::vector<ReadCookie> mReadArray;
  std::vector<ReadCookie> mFixupArray;
  std::atomic<bool> mStartupReadDone{false};
  std::atomic<bool> mInitializedDBConn{false};
  uint32_t mCorruptFlag = 0;  // 0 normal, 1 closing for rebuild, 2 rebuilding
  bool mClosed = false;
};

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_COOKIEPERSISTENTSTORAGE_H_
