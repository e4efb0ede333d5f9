// COM initialisation of the process: the apartment, the process security and the global options.
#include "toolkit/vre/ProcessRuntime.h"

#include <string.h>

#include "platform/hlvglue/Locks.h"
#include "platform/win/advapi32_security.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/ProcessType.h"

namespace halvane::mscom {

namespace {

// The one-time set-up is shared by every runtime of the process and never goes back.
detail::ProcessInitState sProcessInitState = detail::ProcessInitState::None;
// Allocated on first use and never deleted, so the lock still exists for code that runs during
// static destruction.
halvane::detail::MutexImpl& ProcessInitLock() {
  static auto* sLock = new halvane::detail::MutexImpl();  // guards sProcessInitState
  return *sLock;
}

// {0000034B-0000-0000-C000-000000000046}
const CLSID kCLSID_GlobalOptions = {
    0x0000034b, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {0000015B-0000-0000-C000-000000000046}
const IID kIID_IGlobalOptions = {
    0x0000015b, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Must run directly after the failed call, before another API call can replace the thread's last
// error. Error 5, for instance, becomes 0x80070005.
HRESULT LastErrorResult() { return HRESULT_FROM_WIN32(GetLastError()); }

bool IsWin32kLockedDown() {
  // Processes here always reach the window system.
  return false;
}

// True for a thread that never initialised COM itself but falls into the MTA because another
// thread keeps one alive. If there is no apartment at all, CoGetApartmentType fails and the answer
// is false.
bool IsCurrentThreadImplicitMTA() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && type == APTTYPE_MTA &&
         qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA;
}

// The process has no implicit MTA to hold (CoIncrementMTAUsage is not offered) and no thread
// manager to host a persistent MTA thread on yet, so there is nothing to make sure of.
void EnsureMTA() {}

}  // namespace

namespace detail {
ProcessInitState CurrentProcessInitState() {
  halvane::detail::MutexAutoLock lock(ProcessInitLock());
  ProcessInitState state = sProcessInitState;
  return state;
}
}  // namespace detail

// Counts implicit membership as well as a thread that joined the MTA itself.
bool IsCurrentThreadInMTA() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) && type == APTTYPE_MTA;
}

ProcessRuntime::ProcessRuntime()
    : ProcessRuntime(VRE_IsParentProcess() ? ProcessCategory::Browser : ProcessCategory::Child) {}

ProcessRuntime::ProcessRuntime(ProcessCategory aCategory) : mCategory(aCategory) {
  EnsureMTA();
  bool implicitMTA = IsCurrentThreadImplicitMTA();
  DWORD flags = COINIT_APARTMENTTHREADED;
  if (aCategory == ProcessCategory::Child) {
    if (!IsWin32kLockedDown()) {
      flags = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE;
    } else {
      // A locked-down child impersonates while it starts; threads here never do.
      HANDLE token = nullptr;
      if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY, FALSE, &token)) {
        mInitResult = LastErrorResult();
        return;
      }
      CloseHandle(token);
      if (!implicitMTA) return;
      flags = COINIT_MULTITHREADED;
    }
  }
  mApartmentResult = CoInitializeEx(nullptr, flags);
  // S_FALSE, meaning COM was already initialised on this thread, also stops here: it becomes the
  // init result and the process-wide set-up is left alone.
  if (mApartmentResult != S_OK) {
    mInitResult = mApartmentResult;
    return;
  }
  InitInApartment();
}

ProcessRuntime::~ProcessRuntime() {
  // Tests for success and not for S_OK, because a CoInitializeEx that returned S_FALSE must be
  // balanced too. A failure such as RPC_E_CHANGED_MODE must not be.
  if (SUCCEEDED(mApartmentResult)) CoUninitialize();
}

// Advances the process-wide state under the lock and records each finished step, so a later
// runtime resumes where an earlier one failed. If creating the global options fails, for example,
// the state stays at SecurityDone and the next runtime skips SecureProcess. The lock is held
// throughout, so two threads cannot run the steps at once.
void ProcessRuntime::InitInApartment() {
  halvane::detail::MutexAutoLock lock(ProcessInitLock());
  using detail::ProcessInitState;
  if (sProcessInitState == ProcessInitState::Complete) {
    mInitResult = S_OK;
  } else if (sProcessInitState == ProcessInitState::OptionsDone) {
    SetOaNoCache();
    sProcessInitState = ProcessInitState::Complete;
    mInitResult = S_OK;
  } else {
    bool secured = sProcessInitState == ProcessInitState::SecurityDone;
    if (!secured) {
      mInitResult = SecureProcess(mCategory);
      // RPC_E_TOO_LATE: someone set the security before us, which is as good.
      secured = SUCCEEDED(mInitResult) || mInitResult == RPC_E_TOO_LATE;
      if (secured) sProcessInitState = ProcessInitState::SecurityDone;
    }
    if (secured) {
      IGlobalOptions* options = nullptr;
      // Overwrites an RPC_E_TOO_LATE left by the security step, so that code does not reach the
      // caller as the final result.
      mInitResult = CoCreateInstance(kCLSID_GlobalOptions, nullptr, CLSCTX_INPROC_SERVER,
                                     kIID_IGlobalOptions, reinterpret_cast<void**>(&options));
      if (SUCCEEDED(mInitResult) && options) {
        // Keeps COM from swallowing exceptions raised inside server calls, so that they surface as
        // crashes.
        mInitResult = options->Set(COMGLB_EXCEPTION_HANDLING, COMGLB_EXCEPTION_DONOT_HANDLE_ANY);
        if (SUCCEEDED(mInitResult)) {
          sProcessInitState = ProcessInitState::OptionsDone;
          SetOaNoCache();
          sProcessInitState = ProcessInitState::Complete;
        }
      }
      // Outside the success check so that the reference is dropped even when Set fails.
      if (options) options->Release();
    }
  }
}

// Builds an access list of who may call into this process and hands it to COM. The descriptor only
// points at the list, user and group, so the stack buffers must stay alive until
// CoInitializeSecurity returns.
HRESULT ProcessRuntime::SecureProcess(ProcessCategory aCategory) {
  // Room for the 8-byte ACL header and five entries of at most 76 bytes (8 plus a 68-byte SID): 8
  // + 5 * 76 = 388. Another entry below needs a larger buffer, or AddAccessAllowedAce may fail.
  alignas(8) BYTE aclBuffer[388];
  PACL acl = reinterpret_cast<PACL>(aclBuffer);
  if (!InitializeAcl(acl, sizeof(aclBuffer), ACL_REVISION)) return LastErrorResult();

  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return LastErrorResult();
  // Closes the token on every return path. A returned LastErrorResult() is evaluated before this
  // destructor runs, so CloseHandle cannot disturb the error code.
  struct TokenCloser {
    HANDLE mToken;
    ~TokenCloser() { CloseHandle(mToken); }
  } closer{token};

  // With 8-byte pointers, TOKEN_USER takes 16 bytes and the SID behind it up to 68; 84 rounded up
  // to the alignment gives 88.
  alignas(8) BYTE userBuffer[88];
  DWORD length = 0;
  if (!GetTokenInformation(token, TokenUser, userBuffer, sizeof(userBuffer), &length)) {
    return LastErrorResult();
  }
  PSID user = reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid;
  if (!AddAccessAllowedAce(acl, ACL_REVISION, COM_RIGHTS_EXECUTE, user)) return LastErrorResult();

  auto allowWellKnown = [&](WELL_KNOWN_SID_TYPE aType) {
    alignas(8) BYTE sid[SECURITY_MAX_SID_SIZE];
    // In and out: it must hold the buffer's capacity on entry, so it is set anew for each SID.
    DWORD size = sizeof(sid);
    return CreateWellKnownSid(aType, nullptr, sid, &size) &&
           AddAccessAllowedAce(acl, ACL_REVISION, COM_RIGHTS_EXECUTE, sid);
  };
  if (!allowWellKnown(WinLocalSystemSid) || !allowWellKnown(WinBuiltinAdministratorsSid)) {
    return LastErrorResult();
  }
  // Lets app-container processes call into the browser; a child process does not grant this.
  if (aCategory == ProcessCategory::Browser && !allowWellKnown(WinBuiltinAnyPackageSid)) {
    return LastErrorResult();
  }

  // One pointer plus the largest SID: 8 + 68 = 76. A failed query is not an error, and a null SID
  // means the process runs in no app container; either way the entry is left out.
  alignas(8) BYTE appContainerBuffer[76];
  if (GetTokenInformation(token, TokenAppContainerSid, appContainerBuffer,
                          sizeof(appContainerBuffer), &length)) {
    PSID appContainer =
        reinterpret_cast<TOKEN_APPCONTAINER_INFORMATION*>(appContainerBuffer)->TokenAppContainer;
    if (appContainer && !AddAccessAllowedAce(acl, ACL_REVISION, COM_RIGHTS_EXECUTE, appContainer)) {
      return LastErrorResult();
    }
  }

  alignas(8) BYTE groupBuffer[76];
  if (!GetTokenInformation(token, TokenPrimaryGroup, groupBuffer, sizeof(groupBuffer), &length)) {
    return LastErrorResult();
  }
  PSID group = reinterpret_cast<TOKEN_PRIMARY_GROUP*>(groupBuffer)->PrimaryGroup;

  SECURITY_DESCRIPTOR descriptor;
  // The chain stops at the first failure, so the last error belongs to the call that failed.
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorOwner(&descriptor, user, FALSE) ||
      !SetSecurityDescriptorGroup(&descriptor, group, FALSE)) {
    return LastErrorResult();
  }
  // The -1 leaves the choice of authentication services to COM. At the identify level, servers
  // this process calls may learn who the caller is but not act on its behalf.
  return CoInitializeSecurity(&descriptor, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                              RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
}

}  // namespace halvane::mscom
