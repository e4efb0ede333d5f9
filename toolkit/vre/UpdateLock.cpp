/*
 * Detects other running copies of an installation and serialises work on the update directory,
 * both through locks on byte 0 of a file that is opened with full sharing. The sync manager
 * resolves the program file, derives the lock path from its directory and keeps a shared lock; a
 * probe gives that lock up, asks for the exclusive one and takes the shared one back. The update
 * mutex takes the process-wide mutex first and the file second, and lets go in reverse. No request
 * waits for a lock: each fails at once, and only the probe retries.
 */
#include "toolkit/vre/UpdateLock.h"

#include <stdio.h>
#include <string.h>

#include <string_view>

#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqLocalFileWin.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Locks.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/ProcessType.h"
#include "toolkit/vre/VreServicesHooks.h"

namespace halvane {

namespace {

constexpr char kUpdateLockName[] = "UpdateLock";
constexpr int kTestAttempts = 5;
constexpr DWORD kTestPauseMs = 10;

// The lock is shared unless aFlags holds LOCKFILE_EXCLUSIVE_LOCK. A conflict comes back as false
// with ERROR_LOCK_VIOLATION, which TestOtherInstances tells apart from other errors. Windows can
// lock past the end of a file, so a newly created empty one works.
bool LockByteZero(HANDLE aFile, DWORD aFlags) {
  OVERLAPPED overlapped = {};
  return LockFileEx(aFile, aFlags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &overlapped);
}

bool UnlockByteZero(HANDLE aFile) {
  OVERLAPPED overlapped = {};
  return UnlockFileEx(aFile, 0, 1, 0, &overlapped);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Drops the last component of aPath (and the separator before it); false without a separator.
bool DropLastComponent(bqCString& aPath, bqCString* aComponent) {
  // For "a\b" the scan stops at i = 1, hands back "b" (3 - 1 - 1 = 1 character) and leaves "a".
  // The signed index starts at -1 for an empty path, which then fails without a read.
  int32_t i = int32_t(aPath.Length()) - 1;
  while (i >= 0 && !IsSeparator(aPath.CharAt(uint32_t(i)))) --i;
  if (i < 0) return false;
  // Copied before the cut, since the component lies in the part that Truncate drops.
  if (aComponent) aComponent->AssignChars(aPath.get() + i + 1, aPath.Length() - uint32_t(i) - 1);
  aPath.Truncate(uint32_t(i));
  return true;
}

bqCOMPtr<bqIFile> DirectoryServiceFile(const char* aKey) {
  bqCOMPtr<bqIFile> file;
  if (!bqDirectoryService::gService ||
      BQ_FAILED(bqDirectoryService::gService->Get(
          aKey, bqIFile::kIID, reinterpret_cast<void**>(getter_AddRefs(file))))) {
    return nullptr;
  }
  return file;
}

// The process-wide mutex shared by every update mutex object; made on first use.
std::atomic<detail::MutexImpl*> sUpdateMutex{nullptr};

detail::MutexImpl& UpdateMutex() {
  detail::MutexImpl* mutex = sUpdateMutex.load(std::memory_order_acquire);
  if (mutex) return *mutex;
  auto* fresh = new detail::MutexImpl();
  // When two threads race, the failed exchange stores the winner's pointer in mutex, so both
  // return the same object. Nothing deletes the published one, which keeps the returned reference
  // valid.
  if (sUpdateMutex.compare_exchange_strong(mutex, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread published its copy first
  return *mutex;
}

// Holds no reference: the constructor sets it and the destructor clears it, so the manager lives
// only as long as its users keep it.
bqUpdateSyncManager* sSyncManager = nullptr;

}  // namespace

bool InstanceLockPath(const char* aLockName, const bqAString& aInstallPath, bqACString& aPath) {
  bqString updateDir;
  if (BQ_FAILED(vre::GetVreServicesHooks().updateDirectoryForInstall(aInstallPath, updateDir)) ||
      updateDir.IsEmpty()) {
    return false;
  }
  bqCString path;
  if (!AppendUtf16AsUtf8(path, updateDir.get(), updateDir.Length(), 0)) return false;
  if (!path.IsEmpty() && IsSeparator(path.CharAt(path.Length() - 1))) {
    // With the trailing separator left in place, the first drop would return an empty hash.
    path.Truncate(path.Length() - 1);
  }
  bqCString hash;
  if (!DropLastComponent(path, &hash) || !DropLastComponent(path, nullptr)) return false;
  // aPath is touched only from here on, after the last step that can fail.
  aPath.Truncate();
  aPath.AppendString(path);
  aPath.AppendChar('\\');
  aPath.AppendChars(aLockName);
  aPath.AppendChar('-');
  aPath.AppendString(hash);
  return true;
}

HANDLE AcquireInstanceLock(const char* aLockName, const bqAString& aInstallPath) {
  bqCString path;
  if (!InstanceLockPath(aLockName, aInstallPath, path)) return INVALID_HANDLE_VALUE;
  bqString widePath;
  AssignUtf8AsUtf16(widePath, std::span<const char>(path.get(), path.Length()));
  // Full sharing lets every instance open the file; only the byte lock decides who conflicts with
  // whom.
  HANDLE file = CreateFileW(widePath.get(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  if (!LockByteZero(file, 0)) {
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

void DropInstanceLock(HANDLE aLock) {
  if (aLock == INVALID_HANDLE_VALUE) return;
  // Closing the handle releases the byte even when the unlock fails.
  (void)UnlockByteZero(aLock);
  CloseHandle(aLock);
}

bool TestOtherInstances(HANDLE aLock, bool* aOthers) {
  if (aLock == INVALID_HANDLE_VALUE) return false;
  // The shared lock has to go first: Windows refuses an exclusive lock over a locked range even
  // when the same handle holds it.
  if (!UnlockByteZero(aLock)) return false;
  bool tested = false;
  bool others = false;
  // A conflict may be just another instance's brief probe, so it is tried again. One success
  // settles the answer as "alone"; five conflicts in a row, with four pauses of 10 ms, mean
  // another holder.
  for (int attempt = 0; attempt < kTestAttempts; ++attempt) {
    if (attempt) Sleep(kTestPauseMs);
    if (LockByteZero(aLock, LOCKFILE_EXCLUSIVE_LOCK)) {
      (void)UnlockByteZero(aLock);  // taken only to look; the shared lock follows at once
      tested = true;
      others = false;
      break;
    }
    // An unexpected error on the first try ends the test as not made. On a later try the conflict
    // already seen stands unless a further attempt succeeds.
    if (GetLastError() != ERROR_LOCK_VIOLATION) {
      if (attempt == 0) break;
      continue;
    }
    tested = true;
    others = true;
  }
  // Runs whatever the probe found, and a failure here makes the whole call return false.
  const bool relocked = LockByteZero(aLock, 0);
  *aOthers = others;
  return tested && relocked;
}

bqCOMPtr<bqIFile> ResolvedAppFile(bqIFile* aAppFile) {
  bqCOMPtr<bqIFile> source = aAppFile;
  if (!source) source = DirectoryServiceFile("VREExeF");
  if (!source) return nullptr;
  // The file's final path, after every junction and symbolic link.
  bqString path;
  if (BQ_FAILED(source->GetPath(path))) return nullptr;
  // No access rights are needed to ask for the final path. The backup flag lets a directory be
  // opened too.
  HANDLE file = CreateFileW(path.get(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  WCHAR finalPath[MAX_PATH * 2];
  const DWORD length =
      GetFinalPathNameByHandleW(file, finalPath, MAX_PATH * 2, FILE_NAME_NORMALIZED);
  CloseHandle(file);
  // A length that reaches the buffer size is the size needed, not a path that was written.
  if (length == 0 || length >= MAX_PATH * 2) return nullptr;
  std::u16string_view resolved(finalPath, length);
  // Removes the four characters of the "\\?\" prefix that the call puts before a drive path.
  if (resolved.starts_with(u"\\\\?\\")) resolved.remove_prefix(4);
  bqString resolvedPath;
  resolvedPath.AssignChars(resolved.data(), resolved.size());
  bqCOMPtr<bqIFile> result;
  if (BQ_FAILED(BQ_NewLocalFile(resolvedPath, getter_AddRefs(result)))) return nullptr;
  return result;
}

// ---- bqUpdateSyncManager --------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqUpdateSyncManager, bqIUpdateSyncManager, bqIObserver)

bqUpdateSyncManager::bqUpdateSyncManager(bqIFile* aAppFile) {
  sSyncManager = this;
  // A lock that cannot be had shows later as BQ_ERROR_NOT_INITIALIZED.
  (void)OpenLock(aAppFile);
}

bqUpdateSyncManager::~bqUpdateSyncManager() {
  ReleaseLock();
  // A manager made later may have taken the pointer over, and it must not be cleared for that one.
  if (sSyncManager == this) sSyncManager = nullptr;
}

RefPtr<bqUpdateSyncManager> bqUpdateSyncManager::GetSingleton() {
  // The constructor itself fills sSyncManager, so the next call finds this object while a
  // reference to it remains.
  if (!sSyncManager) return RefPtr<bqUpdateSyncManager>(new bqUpdateSyncManager(nullptr));
  return RefPtr<bqUpdateSyncManager>(sSyncManager);
}

bqresult bqUpdateSyncManager::OpenLock(bqIFile* aAppFile) {
  // Child processes report success without a lock, so they do not count as instances. A lock
  // already held is kept, whatever aAppFile says.
  if (mLock != INVALID_HANDLE_VALUE || !VRE_IsParentProcess()) return BQ_OK;
  bqCOMPtr<bqIFile> appFile = ResolvedAppFile(aAppFile);
  if (!appFile) return BQ_ERROR_NOT_AVAILABLE;
  bqCOMPtr<bqIFile> appDir;
  BQ_TRY(appFile->GetParent(getter_AddRefs(appDir)));
  if (!appDir) return BQ_ERROR_FAILURE;
  bqString installPath;
  BQ_TRY(appDir->GetPath(installPath));
  bqCString lockPath;
  if (!InstanceLockPath(kUpdateLockName, installPath, lockPath)) return BQ_ERROR_FAILURE;
  // Stored before the attempt, so GetUpdateLockFilePath can name the file even when the lock is
  // refused.
  mLockFilePath = lockPath;
  mLock = AcquireInstanceLock(kUpdateLockName, installPath);
  return mLock == INVALID_HANDLE_VALUE ? BQ_ERROR_FAILURE : BQ_OK;
}

void bqUpdateSyncManager::ReleaseLock() {
  DropInstanceLock(mLock);
  mLock = INVALID_HANDLE_VALUE;
}

bqresult bqUpdateSyncManager::IsOtherInstanceRunning(bool* aResult) {
  if (!VRE_IsParentProcess()) return BQ_ERROR_SERVICE_NOT_AVAILABLE;
  if (mLock == INVALID_HANDLE_VALUE) return BQ_ERROR_NOT_INITIALIZED;
  bool others = false;
  if (!TestOtherInstances(mLock, &others)) return BQ_ERROR_FAILURE;
  *aResult = others;
  return BQ_OK;
}

bqresult bqUpdateSyncManager::ResetLock(bqIFile* aAppFile) {
  // OpenLock does nothing while a lock is held, so the old one must be released before the new
  // path is used.
  ReleaseLock();
  return OpenLock(aAppFile);
}

bqresult bqUpdateSyncManager::GetUpdateLockFilePath(bqAString& aPath) {
  AssignUtf8AsUtf16(aPath, std::span<const char>(mLockFilePath.get(), mLockFilePath.Length()));
  return BQ_OK;
}

bqresult bqUpdateSyncManager::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (!strcmp(aTopic, "kelcom-startup")) {
    bqCOMPtr<bqIObserverService> observers = services::GetObserverService();
    if (!observers) return BQ_ERROR_SERVICE_NOT_AVAILABLE;
    return observers->AddObserver(static_cast<bqIObserver*>(this), "kelcom-shutdown", false);
  }
  // ReleaseLock resets the handle, so the destructor's later call finds nothing to close.
  if (!strcmp(aTopic, "kelcom-shutdown")) ReleaseLock();
  return BQ_OK;
}

// ---- bqUpdateMutex ------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqUpdateMutex, bqIUpdateMutex)

bqUpdateMutex::~bqUpdateMutex() {
  // Unlock always succeeds.
  (void)Unlock();
  mLockedDirectory = nullptr;
}

bqresult bqUpdateMutex::IsLocked(bool* aResult) {
  *aResult = mHeld.load();
  return BQ_OK;
}

bqresult bqUpdateMutex::TryLock(bool* aResult) {
  if (mHeld.load()) {
    *aResult = true;
    return BQ_OK;
  }
  *aResult = false;
  detail::MutexImpl& mutex = UpdateMutex();
  // Held by another thread or another mutex object: the result stays false and the call still
  // succeeds. The same goes for the failures below.
  if (!mutex.tryLock()) return BQ_OK;
  bqCOMPtr<bqIFile> root = DirectoryServiceFile("UpdRootD");
  bool locked = false;
  if (root) {
    bqresult rv = root->Create(bqIFile::DIRECTORY_TYPE, 0755, false);
    // A directory left from an earlier run is as good as a new one.
    if (BQ_SUCCEEDED(rv) || rv == BQ_ERROR_FILE_ALREADY_EXISTS) {
      bqCOMPtr<bqIFile> lockFile;
      bqString path;
      if (BQ_SUCCEEDED(root->Clone(getter_AddRefs(lockFile))) &&
          BQ_SUCCEEDED(lockFile->Append(bqDependentString(u"parent.lock"))) &&
          BQ_SUCCEEDED(lockFile->GetPath(path))) {
        // The directory's lock file, held exclusively against other processes.
        HANDLE file = CreateFileW(path.get(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE && LockByteZero(file, LOCKFILE_EXCLUSIVE_LOCK)) {
          mDirectoryLock = file;
          mLockedDirectory = root;
          locked = true;
        } else if (file != INVALID_HANDLE_VALUE) {
          CloseHandle(file);
        }
      }
    }
  }
  if (!locked) {
    // The process-wide mutex must not stay taken without the file lock, or later attempts in this
    // process would fail.
    mutex.unlock();
    return BQ_OK;
  }
  mHeld.store(true);
  *aResult = true;
  return BQ_OK;
}

bqresult bqUpdateMutex::Unlock() {
  if (!mHeld.load()) return BQ_OK;
  // Closing the handle frees the byte. This comes before the mutex is released, so the next thread
  // to get the mutex does not run into this object's file lock.
  CloseHandle(mDirectoryLock);
  mDirectoryLock = INVALID_HANDLE_VALUE;
  UpdateMutex().unlock();
  mHeld.store(false);
  return BQ_OK;
}

namespace vre {

bqISupports* GetUpdateSyncManagerForRegistry() {
  RefPtr<bqUpdateSyncManager> manager = bqUpdateSyncManager::GetSingleton();
  // The class has two interface bases, so the cast names the one whose bqISupports is returned.
  // The reference passes to the caller.
  return static_cast<bqIUpdateSyncManager*>(manager.forget());
}

bqresult CreateUpdateMutex(const bqIID& aIID, void** aResult) {
  RefPtr<bqUpdateMutex> mutex = new bqUpdateMutex();
  return mutex->QueryInterface(aIID, aResult);
}

}  // namespace vre

}  // namespace halvane
