// COM initialisation of the process: the apartment, the process security and the global options.
#include "ipc/mscom/ProcessRuntime.h"

#include <string.h>

#include "ipc/mscom/COMWrappers.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "platform/hlvglue/SandboxSupport.h"
#include "platform/win/advapi32_security.h"
#include "platform/win/kernel32.h"
#include "security/sandbox/win/src/SandboxLevels.h"

namespace halvane::mscom {

namespace {

// Holds the process's one-time set-up state for a scope.
class AutoProcessInitState {
 public:
  // Begin and End are paired on every path out of the scope; the state may be touched only while
  // this object lives.
  AutoProcessInitState() : mState(detail::BeginProcessRuntimeInit()) {}
  ~AutoProcessInitState() { detail::EndProcessRuntimeInit(); }
  AutoProcessInitState(const AutoProcessInitState&) = delete;
  AutoProcessInitState& operator=(const AutoProcessInitState&) = delete;
  detail::ProcessInitState& mState;
};

// {0000034B-0000-0000-C000-000000000046}
const CLSID kCLSID_GlobalOptions = {
    0x0000034b, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {0000015B-0000-0000-C000-000000000046}
const IID kIID_IGlobalOptions = {
    0x0000015b, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Call it straight after the failing function, before another API call can overwrite the thread's
// last error.
HRESULT LastErrorResult() { return HRESULT_FROM_WIN32(GetLastError()); }

// True for a thread that never initialised COM itself while the process has an MTA. False if the
// query fails.
bool IsCurrentThreadImplicitMTA() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  return SUCCEEDED(combase::CoGetApartmentType(&type, &qualifier)) && type == APTTYPE_MTA &&
         qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA;
}

}  // namespace

namespace detail {
ProcessInitState CurrentProcessInitState() {
  // The return value is copied before the destructor ends the access.
  AutoProcessInitState state;
  return state.mState;
}
}  // namespace detail

ProcessRuntime::ProcessRuntime()
    : ProcessRuntime(VRE_IsParentProcess() ? ProcessCategory::Browser : ProcessCategory::Child) {}

// Chooses the apartment, then runs the process set-up in it. The browser and ordinary children get
// a single-threaded apartment on this thread. A locked-down child uses the MTA: on this thread if
// it already stands there implicitly, else on the persistent thread. mInitResult carries the
// outcome.
ProcessRuntime::ProcessRuntime(ProcessCategory aCategory) : mCategory(aCategory) {
  // Must come before the check below, since it may be what creates the implicit MTA.
  MTAAccess::Ensure();
  bool implicitMTA = IsCurrentThreadImplicitMTA();
  DWORD flags = COINIT_APARTMENTTHREADED;
  if (aCategory == ProcessCategory::Child) {
    if (!IsWin32kLockedDown()) {
      flags = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE;
    } else {
      // A locked-down child impersonates while it starts.
      HANDLE token = nullptr;
      // Fails when the thread has no token of its own, which ends the set-up with that error.
      if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY, FALSE, &token)) {
        mInitResult = LastErrorResult();
        return;
      }
      HANDLE rawCurThreadImpToken = token;
      TOKEN_TYPE tokenType;
      DWORD len = 0;
      HLV_RELEASE_ASSERT(::GetTokenInformation(rawCurThreadImpToken, TokenType, &tokenType,
                                               sizeof(tokenType), &len) &&
                         len == sizeof(tokenType) && tokenType == TokenImpersonation);
      if (!implicitMTA) {
        InitUsingPersistentMTAThread(token);
        CloseHandle(token);
        return;
      }
      CloseHandle(token);
      // A single-threaded apartment depends on window messages and so on win32k, which this
      // process cannot use.
      flags = COINIT_MULTITHREADED;
    }
  }
  mApartmentFlags = flags;
  mApartmentResult = combase::CoInitializeEx(nullptr, flags);
  // S_FALSE, meaning COM was already initialised on this thread, also stops here, although it is a
  // success code.
  if (mApartmentResult != S_OK) {
    mInitResult = mApartmentResult;
    return;
  }
  InitInApartment();
}

ProcessRuntime::~ProcessRuntime() {
  // S_FALSE counts as success here: it too must be balanced by one CoUninitialize, on the same
  // thread.
  if (SUCCEEDED(mApartmentResult)) combase::CoUninitialize();
}

// Thread tokens belong to one thread, so the caller's impersonation is copied to the persistent
// thread before the set-up runs there. SyncRun waits, which makes the captures by reference valid;
// if it runs nothing, applied stays false.
void ProcessRuntime::InitUsingPersistentMTAThread(HANDLE aCurrentThreadToken) {
  HANDLE duplicate = nullptr;
  if (!DuplicateTokenEx(aCurrentThreadToken, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr,
                        SecurityImpersonation, TokenImpersonation, &duplicate)) {
    mInitResult = LastErrorResult();
    return;
  }
  bool applied = false;
  MTAAccess::SyncRun([&] {
    if (!SetThreadToken(nullptr, duplicate)) {
      mInitResult = LastErrorResult();
      return;
    }
    // Set before the set-up, so the token is reverted later even if that set-up fails.
    applied = true;
    InitInApartment();
  });
  if (applied) {
    // The persistent thread keeps impersonating until the sandbox starts. RevertToSelf affects
    // only its calling thread, hence the second SyncRun.
    SandboxTarget::Instance()->RegisterSandboxStartCallback([] {
      MTAAccess::SyncRun([] {
        HLV_RELEASE_ASSERT(::RevertToSelf(), "mscom::ProcessRuntime RevertToSelf failed");
      });
    });
  }
  CloseHandle(duplicate);
}

// Resumes after the last step that succeeded, since each one records its progress. If creating the
// global options fails, the state stays at SecurityDone, and the next call skips SecureProcess and
// tries the options again.
void ProcessRuntime::InitInApartment() {
  AutoProcessInitState init;
  detail::ProcessInitState& sProcessInitState = init.mState;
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
      // Replaces an earlier RPC_E_TOO_LATE, so that code does not reach the caller as a failure.
      mInitResult =
          combase::CoCreateInstance(kCLSID_GlobalOptions, nullptr, CLSCTX_INPROC_SERVER,
                                    kIID_IGlobalOptions, reinterpret_cast<void**>(&options));
      if (SUCCEEDED(mInitResult) && options) {
        // Keeps COM from swallowing exceptions raised inside server calls.
        mInitResult = options->Set(COMGLB_EXCEPTION_HANDLING, COMGLB_EXCEPTION_DONOT_HANDLE_ANY);
        if (SUCCEEDED(mInitResult)) {
          sProcessInitState = ProcessInitState::OptionsDone;
          SetOaNoCache();
          sProcessInitState = ProcessInitState::Complete;
        }
      }
      if (options) options->Release();
    }
  }
}

// Builds an access list naming who may call into this process; callers matching no entry are
// refused. The descriptor only points at the stack buffers, so they must live until
// CoInitializeSecurity returns.
HRESULT ProcessRuntime::SecureProcess(ProcessCategory aCategory) {
  // Room for five entries with the longest SID: an 8-byte header plus 5 × (8 + 68) is 388.
  alignas(8) BYTE aclBuffer[388];
  PACL acl = reinterpret_cast<PACL>(aclBuffer);
  if (!InitializeAcl(acl, sizeof(aclBuffer), ACL_REVISION)) return LastErrorResult();

  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return LastErrorResult();
  // Closes the token on every return; the error code is read before this destructor runs.
  struct TokenCloser {
    HANDLE mToken;
    ~TokenCloser() { CloseHandle(mToken); }
  } closer{token};

  alignas(8) BYTE userBuffer[88];
  DWORD length = 0;
  if (!GetTokenInformation(token, TokenUser, userBuffer, sizeof(userBuffer), &length)) {
    return LastErrorResult();
  }
  PSID user = reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid;
  if (!AddAccessAllowedAce(acl, ACL_REVISION, COM_RIGHTS_EXECUTE, user)) return LastErrorResult();

  // The entry receives its own copy of the SID, so the local buffer may go.
  auto allowWellKnown = [&](WELL_KNOWN_SID_TYPE aType) {
    alignas(8) BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(sid);
    return CreateWellKnownSid(aType, nullptr, sid, &size) &&
           AddAccessAllowedAce(acl, ACL_REVISION, COM_RIGHTS_EXECUTE, sid);
  };
  if (!allowWellKnown(WinLocalSystemSid) || !allowWellKnown(WinBuiltinAdministratorsSid)) {
    return LastErrorResult();
  }
  if (aCategory == ProcessCategory::Browser && !allowWellKnown(WinBuiltinAnyPackageSid)) {
    return LastErrorResult();
  }

  // On 64-bit, an 8-byte pointer plus a 68-byte SID. Unlike the other queries this one may fail,
  // and outside an app container the SID is null; both just skip the entry.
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
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorOwner(&descriptor, user, FALSE) ||
      !SetSecurityDescriptorGroup(&descriptor, group, FALSE)) {
    return LastErrorResult();
  }
  // -1 lets COM choose the authentication services. The identify level lets servers check who we
  // are but not act as us.
  return combase::CoInitializeSecurity(&descriptor, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                       RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
}

}  // namespace halvane::mscom
