// backupToFileAsync of a storage connection: SQLite's online backup into "<destination>.tmp", a
// few pages per step on the execution thread with a delay between steps, then a durable rename
// to the destination. The temporary file is written through the source's file-system layer and
// keyed for the destination's own name, so an encrypted database stays encrypted and opens under
// its new name. Closing the connection finishes a running backup first.
#include <sqlite3.h>
#include <string.h>

#include <atomic>
#include <string>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/TimerHooks.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32_files.h"
#include "storage/DatabaseKeyStore.h"
#include "storage/ObfuscatingVFS.h"
#include "storage/StorageResults.h"
#include "storage/StorageVFS.h"
#include "storage/hlvStorageConnection.h"

namespace halvane::storage {

namespace {

constexpr uint32_t kDefaultPagesPerStep = 5;
constexpr uint32_t kDefaultStepDelayMs = 250;

void WipeText(bqCString& aText) {
  if (!aText.IsEmpty()) {
    explicit_bzero(aText.BeginWriting(), aText.Length());
  }
  aText.Truncate();
}

class AsyncBackupDatabaseFile final : public bqITimerCallback, public Connection::RunningBackup {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  AsyncBackupDatabaseFile(Connection* aConnection, sqlite3* aSource, bqIFile* aDestination,
                          hlvIStorageCompletionCallback* aCallback, uint32_t aPagesPerStep,
                          uint32_t aStepDelayMs)
      : mConnection(aConnection),
        mSource(aSource),
        mDestinationFile(aDestination),
        mCallback(aCallback),
        mPagesPerStep(aPagesPerStep),
        mStepDelayMs(aStepDelayMs) {}

  // Execution thread: opens the temporary file and runs the first step.
  void Start() {
    bqString path;
    bqresult rv = mDestinationFile->GetPath(path);
    if (BQ_FAILED(rv)) {
      finish(rv);
      return;
    }
    if (!AppendUtf16AsUtf8(mDestinationPath, path.BeginReading(), path.Length(), 0)) {
      finish(BQ_ERROR_OUT_OF_MEMORY);
      return;
    }
    mTemporaryPath.AssignString(mDestinationPath);
    mTemporaryPath.AppendChars(".tmp");
    rv = openDestination();
    if (BQ_FAILED(rv)) {
      if (mDestination) {
        (void)sqlite3_close(mDestination);  // nothing was copied into it
        mDestination = nullptr;
      }
      removeTemporaryFile();
      finish(BQ_ERROR_FAILURE);
      return;
    }
    mBackup = sqlite3_backup_init(mDestination, "main", mSource, "main");
    if (!mBackup) {
      (void)sqlite3_close(mDestination);  // as above
      mDestination = nullptr;
      removeTemporaryFile();
      finish(BQ_ERROR_FAILURE);
      return;
    }
    mConnection->addRunningBackup(this);
    mRegistered = true;
    step();
  }

  bqresult Notify(bqITimer*) override {
    RefPtr<AsyncBackupDatabaseFile> grip = this;  // the timer may hold the last reference
    mTimer = nullptr;
    if (mBackup) {
      step();
    }
    return BQ_OK;
  }

  // The connection closes: stop here, drop the copy and say so.
  void abortForClose() override {
    RefPtr<AsyncBackupDatabaseFile> grip = this;  // the timer may hold the last reference
    if (mTimer) {
      (void)mTimer->Cancel();  // the firing, if posted already, finds no backup
      mTimer = nullptr;
    }
    endBackup();
    removeTemporaryFile();
    finish(BQ_ERROR_ABORT);
  }

 private:
  ~AsyncBackupDatabaseFile() {
    bqISerialEventTarget* opener = mConnection ? mConnection->openerTarget() : nullptr;
    if (opener) {
      (void)ReleaseOnTargetThread("AsyncBackupDatabaseFile::mDestinationFile", opener,
                                  std::move(mDestinationFile));
      (void)ReleaseOnTargetThread("AsyncBackupDatabaseFile::mCallback", opener,
                                  std::move(mCallback));
      (void)ReleaseOnTargetThread("AsyncBackupDatabaseFile::mConnection", opener,
                                  std::move(mConnection));
    }
  }

  // The temporary file through the source's layer; keyed when the source is encrypted.
  bqresult openDestination() {
    sqlite3_vfs* vfs = nullptr;
    if (sqlite3_file_control(mSource, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK ||
        !vfs) {
      return BQ_ERROR_FAILURE;
    }
    const bool encrypted = !strcmp(vfs->zName, encryptingVfsName());
    bqCString key;
    if (encrypted) {
      uint8_t decision = kDecisionUnset;
      if (EncryptionEnabled() &&
          BQ_SUCCEEDED(DatabaseKeyStore::shouldEncryptDatabase(mDestinationPath, &decision)) &&
          decision == kDecisionEncrypt) {
        BQ_TRY(DatabaseKeyStore::GetEncryptionKey(mDestinationPath, false, key));
      } else {
        const char* own = sqlite3_uri_parameter(sqlite3_db_filename(mSource, "main"), "key");
        if (!own) {
          return BQ_ERROR_FAILURE;
        }
        key.AssignChars(own);
      }
    }
    bqCString uri(mTemporaryPath);
    BQ_TRY(DatabaseKeyStore::toSqliteUriPath(uri));
    uri.InsertChars("file:", 0);
    if (!key.IsEmpty()) {
      uri.AppendChars("?key=");
      uri.AppendString(key);
      WipeText(key);
    }
    // The source's own layer; a layer built on another ("obfs/...") is opened by its name.
    const char* layer = vfs->zName;
    const int rc = sqlite3_open_v2(uri.get(), &mDestination,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                                   layer);
    WipeText(uri);
    return rc == SQLITE_OK ? BQ_OK : BQ_ERROR_FAILURE;
  }

  void step() {
    const int rc = sqlite3_backup_step(mBackup, int(mPagesPerStep));
    if (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      RefPtr<bqITimer> timer;
      const bqresult rv = CreateTimerWithCallback(this, mStepDelayMs, bqITimer::TYPE_ONE_SHOT,
                                                  BQ_GetCurrentThread(), getter_AddRefs(timer));
      if (BQ_FAILED(rv)) {
        endBackup();
        removeTemporaryFile();
        finish(rv);
        return;
      }
      mTimer = timer;
      return;
    }
    endBackup();
    if (rc != SQLITE_DONE) {
      removeTemporaryFile();
      finish(convertResultCode(rc));
      return;
    }
    finish(publish());
  }

  // The complete copy takes the destination's name; the rename is synced to its directory.
  bqresult publish() {
    bqString from;
    bqString to;
    if (!AppendUtf8AsUtf16(from, mTemporaryPath.BeginReading(), mTemporaryPath.Length(), 0) ||
        !AppendUtf8AsUtf16(to, mDestinationPath.BeginReading(), mDestinationPath.Length(), 0)) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    if (!MoveFileExW(reinterpret_cast<LPCWSTR>(from.get()), reinterpret_cast<LPCWSTR>(to.get()),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return BQ_ERROR_FILE_ACCESS_DENIED;
    }
    return BQ_OK;
  }

  void endBackup() {
    if (mBackup) {
      (void)sqlite3_backup_finish(mBackup);  // the step's code is the outcome
      mBackup = nullptr;
    }
    if (mDestination) {
      (void)sqlite3_close(mDestination);  // no statements were made on it
      mDestination = nullptr;
    }
    if (mRegistered) {
      mConnection->removeRunningBackup(this);
      mRegistered = false;
    }
  }

  void removeTemporaryFile() {
    if (mTemporaryPath.IsEmpty()) {
      return;
    }
    bqString path;
    if (AppendUtf8AsUtf16(path, mTemporaryPath.BeginReading(), mTemporaryPath.Length(), 0)) {
      for (const char16_t* suffix : {u"", u"-journal"}) {
        bqString name(path);
        name.AppendString(bqString(suffix));
        (void)DeleteFileW(reinterpret_cast<LPCWSTR>(name.get()));  // may be absent
      }
    }
  }

  void finish(bqresult aStatus) {
    RefPtr<hlvIStorageCompletionCallback> callback = std::move(mCallback);
    if (!callback) {
      return;
    }
    bqISerialEventTarget* opener = mConnection->openerTarget();
    if (opener) {
      (void)opener->Dispatch(RefPtr<bqIRunnable>(new CompletionNotice(aStatus, nullptr, callback)),
                             bqIEventTarget::DISPATCH_NORMAL);  // refused only late in shutdown
    }
  }

  RefPtr<Connection> mConnection;
  sqlite3* const mSource;
  RefPtr<bqIFile> mDestinationFile;
  RefPtr<hlvIStorageCompletionCallback> mCallback;
  const uint32_t mPagesPerStep;
  const uint32_t mStepDelayMs;
  bqCString mDestinationPath;
  bqCString mTemporaryPath;
  sqlite3* mDestination = nullptr;
  sqlite3_backup* mBackup = nullptr;
  RefPtr<bqITimer> mTimer;
  bool mRegistered = false;
};

BQ_IMPL_ISUPPORTS(AsyncBackupDatabaseFile, bqITimerCallback)

}  // namespace

void Connection::addRunningBackup(RunningBackup* aBackup) {
  std::lock_guard<detail::MutexImpl> lock(mThreadStateMutex);
  mRunningBackups.push_back(aBackup);
}

void Connection::removeRunningBackup(RunningBackup* aBackup) {
  std::lock_guard<detail::MutexImpl> lock(mThreadStateMutex);
  for (auto it = mRunningBackups.begin(); it != mRunningBackups.end(); ++it) {
    if (*it == aBackup) {
      mRunningBackups.erase(it);
      return;
    }
  }
}

bqresult Connection::BackupToFileAsync(bqIFile* aDestination,
                                       hlvIStorageCompletionCallback* aCallback,
                                       uint32_t aPagesPerStep, uint32_t aStepDelayMs) {
  if (!aDestination || !aCallback) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!BQ_IsMainThread()) {
    return BQ_ERROR_NOT_SAME_THREAD;
  }
  if (AppShutdown::HasReachedPhase(ShutdownPhase::AppShutdownConfirmed)) {
    return BQ_ERROR_ABORT;
  }
  if (!mNativeDb) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  if (int32_t(aPagesPerStep) < 0) {
    return BQ_ERROR_INVALID_ARG;  // before the thread is made: a refused call leaves none
  }
  bqIThread* target = asyncExecutionTarget();
  if (!target) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  RefPtr<AsyncBackupDatabaseFile> backup = new AsyncBackupDatabaseFile(
      this, mNativeDb, aDestination, aCallback,
      aPagesPerStep ? aPagesPerStep : kDefaultPagesPerStep,
      aStepDelayMs ? aStepDelayMs : kDefaultStepDelayMs);
  return target->Dispatch(
      NewRunnableFunction("AsyncBackupDatabaseFile", [backup] { backup->Start(); }),
      bqIEventTarget::DISPATCH_NORMAL);
}

}  // namespace halvane::storage
