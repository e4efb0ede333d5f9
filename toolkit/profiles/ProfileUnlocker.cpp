/*
 * Ends the process that keeps a profile's lock file open, provided it runs the same program as
 * this one. CreateProfileUnlocker hands out an object only after Init has loaded the Restart
 * Manager library and found its functions. Unlock then opens a session, registers the lock file,
 * fetches the list of its holders and tries them in turn. Each candidate has to pass a start time
 * check and an image name check on one open handle before it is terminated.
 */
#include "toolkit/profiles/ProfileUnlocker.h"

#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/rstrtmgr.h"
#include "platform/win/ucrt.h"
#include "toolkit/profiles/bqIProfileLock.h"

namespace halvane::profiles {

namespace {

using RmStartSessionFn = DWORD (*)(DWORD*, DWORD, WCHAR*);
using RmRegisterResourcesFn = DWORD (*)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT,
                                        LPCWSTR*);
using RmGetListFn = DWORD (*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, DWORD*);
using RmEndSessionFn = DWORD (*)(DWORD);

// Size in characters of the image path buffers. A path that does not fit makes the query fail, and
// its process is then not ended.
constexpr DWORD kMaxImagePath = 260;

// Goes through void* because GetProcAddress returns a generic function pointer type. A missing
// function gives null, which Init checks for.
template <class F>
F Resolve(HMODULE aLibrary, const char* aName) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(aLibrary, aName)));
}

// The leaf name of an image path, through a local file as every other path of the system.
bqresult ImageLeafName(const WCHAR* aPath, DWORD aLength, bqAString& aLeaf) {
  bqCOMPtr<bqIFile> file;
  BQ_TRY(BQ_NewLocalFile(bqString(aPath, aLength), getter_AddRefs(file)));
  return file->GetLeafName(aLeaf);
}

class RestartManagerUnlocker final : public bqIProfileUnlocker {
  BQ_DECL_ISUPPORTS
 public:
  explicit RestartManagerUnlocker(const bqAString& aLockFilePath) : mLockFilePath(aLockFilePath) {}

  // Must succeed before Unlock can work. Members are replaced only once all four functions are
  // found, so a failed repeat leaves the earlier library and its functions usable.
  bqresult Init() {
    if (mLockFilePath.IsEmpty()) {
      return BQ_ERROR_INVALID_ARG;
    }
    HMODULE library = LoadLibraryW(u"Rstrtmgr.dll");
    if (!library) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    auto startSession = Resolve<RmStartSessionFn>(library, "RmStartSession");
    auto registerResources = Resolve<RmRegisterResourcesFn>(library, "RmRegisterResources");
    auto getList = Resolve<RmGetListFn>(library, "RmGetList");
    auto endSession = Resolve<RmEndSessionFn>(library, "RmEndSession");
    if (!startSession || !registerResources || !getList || !endSession) {
      (void)FreeLibrary(library);  // a module we loaded; nothing else to do on a refusal
      return BQ_ERROR_UNEXPECTED;
    }
    if (mLibrary) {
      (void)FreeLibrary(mLibrary);  // the earlier Init's; its functions are replaced below
    }
    mLibrary = library;
    mStartSession = startSession;
    mRegisterResources = registerResources;
    mGetList = getList;
    mEndSession = endSession;
    return BQ_OK;
  }

  // Each call uses a session of its own, which is ended whether or not a holder could be
  // terminated.
  bqresult Unlock(uint32_t aSeverity) override {
    if (!mLibrary) {
      return BQ_ERROR_NOT_INITIALIZED;
    }
    if (aSeverity != FORCE_QUIT) {
      return BQ_ERROR_NOT_IMPLEMENTED;  // there is no gentle way to ask the holder to quit
    }
    DWORD session = 0;
    // RmStartSession writes the session key here and needs room for CCH_RM_SESSION_KEY characters
    // and the terminator.
    WCHAR sessionKey[CCH_RM_SESSION_KEY + 1] = {};
    if (mStartSession(&session, 0, sessionKey) != 0) {
      return BQ_ERROR_FAILURE;
    }
    bqresult rv = UnlockInSession(session);
    (void)mEndSession(session);  // nothing is left to do when ending the session fails
    return rv;
  }

 private:
  ~RestartManagerUnlocker() {
    if (mLibrary) {
      (void)FreeLibrary(mLibrary);  // the library's last user is going
    }
  }

  // Succeeds as soon as one holder is ended, and also when the list is empty. If every attempt
  // fails, the error of the last one is returned.
  bqresult UnlockInSession(DWORD aSession) {
    LPCWSTR files[] = {mLockFilePath.get()};
    if (mRegisterResources(aSession, 1, files, 0, nullptr, 0, nullptr) != 0) {
      return BQ_ERROR_FAILURE;
    }
    std::vector<RM_PROCESS_INFO> holders(1);
    UINT count = 0;
    DWORD reasons = 0;
    // The number of holders may change between two calls, so the list is asked for until it fits.
    // With room for 1 and 3 needed, the first call answers ERROR_MORE_DATA, the vector grows to 3
    // and the second call fills it, unless more holders came in between.
    for (;;) {
      UINT needed = 0;
      // Room on the way in, entries filled on the way out, so it is set again before each call.
      count = UINT(holders.size());
      DWORD answer = mGetList(aSession, &needed, &count, holders.data(), &reasons);
      if (answer == 0) {
        break;
      }
      if (answer != ERROR_MORE_DATA || needed <= holders.size()) {
        return BQ_ERROR_FAILURE;  // a list that cannot grow would be asked for forever
      }
      holders.resize(needed);
    }
    bqresult rv = BQ_OK;
    for (UINT i = 0; i < count && i < holders.size(); ++i) {
      rv = TryToTerminate(holders[i].Process);
      if (BQ_SUCCEEDED(rv)) {
        return rv;
      }
    }
    return rv;
  }

  static bqresult TryToTerminate(const RM_UNIQUE_PROCESS& aProcess) {
    // Termination needs the first right; reading the times, exit code and image path needs the
    // second.
    HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 aProcess.dwProcessId);
    if (!process) {
      return BQ_ERROR_FAILURE;
    }
    // The open handle keeps naming the same process, so its id cannot pass to another between the
    // checks and the termination.
    bqresult rv = TerminateIfSameProgram(process, aProcess);
    (void)CloseHandle(process);  // a handle of ours
    return rv;
  }

  static bqresult TerminateIfSameProgram(HANDLE aProcess, const RM_UNIQUE_PROCESS& aListed) {
    FILETIME creation, exit, kernel, user;
    if (!GetProcessTimes(aProcess, &creation, &exit, &kernel, &user)) {
      return BQ_ERROR_FAILURE;
    }
    // Windows reuses process ids; id and start time together identify the process the Restart
    // Manager listed.
    if (CompareFileTime(&aListed.ProcessStartTime, &creation) != 0) {
      return BQ_ERROR_NOT_AVAILABLE;  // the id names another process by now
    }
    WCHAR imagePath[kMaxImagePath];
    DWORD imageLength = kMaxImagePath;
    if (!QueryFullProcessImageNameW(aProcess, 0, imagePath, &imageLength)) {
      DWORD exitCode = 0;
      // The path query can fail because the process has just exited. An exit code other than
      // STILL_ACTIVE shows that, and counts as success.
      if (GetExitCodeProcess(aProcess, &exitCode) && exitCode != STILL_ACTIVE) {
        return BQ_OK;  // it ended meanwhile, and its lock with it
      }
      return BQ_ERROR_FAILURE;
    }
    WCHAR ownPath[kMaxImagePath];
    DWORD ownLength = kMaxImagePath;
    if (!QueryFullProcessImageNameW(GetCurrentProcess(), 0, ownPath, &ownLength)) {
      return BQ_ERROR_FAILURE;
    }
    bqString theirLeaf, ownLeaf;
    if (BQ_FAILED(ImageLeafName(imagePath, imageLength, theirLeaf)) ||
        BQ_FAILED(ImageLeafName(ownPath, ownLength, ownLeaf))) {
      return BQ_ERROR_FAILURE;
    }
    // Compares leaf names only, so an instance started from another directory also counts as this
    // program.
    if (_wcsicmp(theirLeaf.get(), ownLeaf.get()) != 0) {
      return BQ_ERROR_NOT_AVAILABLE;  // only another instance of this program is ever ended
    }
    if (!TerminateProcess(aProcess, 1) && GetLastError() != ERROR_ACCESS_DENIED) {
      return BQ_ERROR_FAILURE;
    }
    return BQ_OK;  // access denied: it is exiting already
  }

  bqString mLockFilePath;
  // Non-null exactly when the four function pointers below are usable; they point into this
  // library and must not outlive it.
  HMODULE mLibrary = nullptr;
  RmStartSessionFn mStartSession = nullptr;
  RmRegisterResourcesFn mRegisterResources = nullptr;
  RmGetListFn mGetList = nullptr;
  RmEndSessionFn mEndSession = nullptr;
};

BQ_IMPL_ISUPPORTS(RestartManagerUnlocker, bqIProfileUnlocker)

}  // namespace

bqresult CreateProfileUnlocker(const bqAString& aLockFilePath, bqIProfileUnlocker** aResult) {
  *aResult = nullptr;
  RefPtr<RestartManagerUnlocker> unlocker = new RestartManagerUnlocker(aLockFilePath);
  BQ_TRY(unlocker->Init());
  *aResult = unlocker.forget();
  return BQ_OK;
}

}  // namespace halvane::profiles
