// The Duvurova sandbox library as this host has it: the broker side (create a policy, configure
// it, spawn a target, derive capability identifiers) lives in the launcher, the target side
// (lower the token) in every sandboxed child. The engine never links this library: it reaches
// the launcher's objects through these interfaces, whose virtual slots keep their order.
//
// A policy is recorded as plain data and sealed into a section that the child inherits. The
// child applies it in two stages, before it reads any untrusted input: at start an initial stage
// (no new privileges, a write-limiting Landlock ruleset, a base seccomp filter, optional
// namespaces), at LowerToken a lockdown stage (a stricter ruleset and filter; both only tighten).
// What the kernel cannot enforce is recorded and reported, never claimed (see KernelFeatures).
//
// How a policy's items are enforced here:
// - file rules: Landlock path-beneath rules; "*" covers "/", "dir\*" the tree beneath dir, a
//   wildcard in the leaf the whole tree beneath the leaf's directory (wider); a query rule needs
//   no right, as the kernel never checks metadata (wider); pipe and device rules are recorded;
// - registry read rules: read access to the layer's registry file;
// - token levels 0 to 3: every file right handled, only the rules granted; 4 and 5: reading
//   everything plus the rules; integrity levels low and below: writing only beneath any-access
//   rules (both stages; the stricter lockdown ruleset stacks on the initial one);
// - job level 0: no fork, vfork, exec, or clone other than of threads (from the start);
// - no sockets but local ones after lockdown, unless AllowNetworkAccess was called;
// - the dynamic-code mitigations: no executable anonymous memory, no executable memory files;
// - always: no ptrace, process_vm_readv/writev, pidfd_getfd, bpf, perf_event_open, userfaultfd,
//   key management, mount or kexec;
// - recorded only (this host has nothing to enforce them with): Win32k lockdown, desktops, code
//   integrity, shadow stacks, restricting SIDs, default DACLs, app containers, kernel handles to
//   close, UI exceptions, extra DLLs.
#ifndef PLATFORM_DUVUROVA_SANDBOX_H_
#define PLATFORM_DUVUROVA_SANDBOX_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "platform/win/kernel32_process.h"
#include "platform/win/wintypes.h"

namespace sandbox {

enum ResultCode : int32_t {
  SBOX_ALL_OK = 0,
  SBOX_ERROR_GENERIC = 1,
  SBOX_ERROR_BAD_PARAMS = 2,
  SBOX_ERROR_UNSUPPORTED = 3,
  SBOX_ERROR_NO_SPACE = 4,
  SBOX_ERROR_CREATE_PROCESS = 5,
  SBOX_ERROR_INVALID_POLICY = 6,
  SBOX_ERROR_KERNEL_FEATURE = 7,
  SBOX_ERROR_ALREADY_APPLIED = 8,
};

enum class FileSemantics : int32_t { kAllowAny = 0, kAllowReadonly = 1, kAllowQuery = 2 };

// Lower is more restrictive.
enum TokenLevel : int32_t {
  USER_LOCKDOWN = 0,
  USER_RESTRICTED = 1,
  USER_LIMITED = 2,
  USER_RESTRICTED_NON_ADMIN = 3,
  USER_INTERACTIVE = 4,
  USER_NON_ADMIN = 5,
  USER_RESTRICTED_SAME_ACCESS = 6,
  USER_UNPROTECTED = 7,
  USER_LAST = 8,
};

enum IntegrityLevel : int32_t {
  INTEGRITY_LEVEL_SYSTEM = 0,
  INTEGRITY_LEVEL_HIGH = 1,
  INTEGRITY_LEVEL_MEDIUM = 2,
  INTEGRITY_LEVEL_MEDIUM_LOW = 3,
  INTEGRITY_LEVEL_LOW = 4,
  INTEGRITY_LEVEL_BELOW_LOW = 5,
  INTEGRITY_LEVEL_UNTRUSTED = 6,
  INTEGRITY_LEVEL_LAST = 7,
};

enum JobLevel : int32_t {
  JOB_LOCKDOWN = 0,
  JOB_RESTRICTED = 1,
  JOB_LIMITED_USER = 2,
  JOB_INTERACTIVE = 3,
  JOB_UNPROTECTED = 4,
  JOB_NONE = 5,
};

enum class Desktop : int32_t { kDefault = 0, kAlternateWinstation = 1, kAlternateDesktop = 2 };

using MitigationFlags = uint64_t;
constexpr MitigationFlags MITIGATION_WIN32K_DISABLE = 0x800;
constexpr MitigationFlags MITIGATION_FORCE_MS_SIGNED_BINS = 0x20000;
constexpr MitigationFlags MITIGATION_DYNAMIC_CODE_DISABLE = 0x2000;
constexpr MitigationFlags MITIGATION_DYNAMIC_CODE_DISABLE_WITH_OPT_OUT = 0x4000;

// Kernel handle kinds a policy can close in the child.
constexpr int32_t kKernelHandleKsecDD = 2;

// What this host's kernel offers the target side, found at run time.
struct KernelFeatures {
  int32_t landlockAbi = 0;      // 0: no Landlock
  bool seccompFilter = false;   // seccomp in filter mode with no-new-privileges
  bool userNamespaces = false;  // an unprivileged user namespace can be made
  bool networkNamespaces = false;
};

// The low-privilege app container of a policy: recorded only (this host has none).
class AppContainer {
 public:
  virtual void SetEnableLowPrivilegeAppContainer(bool aEnable) = 0;
  virtual bool AddCapability(const char16_t* aName) = 0;
  virtual bool AddWellKnownCapability(int32_t aId) = 0;

 protected:
  ~AppContainer() = default;
};

// The configuration of one policy; each call records plain data.
class TargetConfig {
 public:
  // SBOX_ERROR_BAD_PARAMS when aInitial is more restrictive than aLockdown or either is invalid.
  virtual ResultCode SetTokenLevel(TokenLevel aInitial, TokenLevel aLockdown) = 0;
  virtual TokenLevel GetLockdownTokenLevel() const = 0;
  // The restricting SIDs of the token are not used (programs on network drives).
  virtual void SetDoNotUseRestrictingSIDs() = 0;
  // The child's token functions are intercepted (recorded only).
  virtual void SetFilterEnvironment() = 0;
  virtual ResultCode SetJobLevel(JobLevel aLevel, uint32_t aUiExceptions) = 0;
  // SBOX_ERROR_BAD_PARAMS for an empty pattern or unknown semantics, SBOX_ERROR_NO_SPACE when the
  // policy is full.
  virtual ResultCode AllowFileAccess(FileSemantics aSemantics, const char16_t* aPattern) = 0;
  virtual ResultCode AllowRegistryRead(const char16_t* aKeyPattern) = 0;
  virtual ResultCode AllowExtraDll(const char16_t* aPattern) = 0;
  // The companion of the Win32k lockdown mitigation (recorded only).
  virtual ResultCode SetFakeGdiInit() = 0;
  virtual ResultCode SetIntegrityLevel(IntegrityLevel aLevel) = 0;
  virtual void SetDelayedIntegrityLevel(IntegrityLevel aLevel) = 0;
  virtual ResultCode SetProcessMitigations(MitigationFlags aFlags) = 0;
  virtual MitigationFlags GetProcessMitigations() const = 0;
  virtual ResultCode SetDelayedProcessMitigations(MitigationFlags aFlags) = 0;
  virtual MitigationFlags GetDelayedProcessMitigations() const = 0;
  virtual void AddRestrictingRandomSid() = 0;
  virtual void SetLockdownDefaultDacl() = 0;
  virtual ResultCode AddAppContainerProfile(const char16_t* aPackageName) = 0;
  // Null before AddAppContainerProfile.
  virtual AppContainer* GetAppContainer() = 0;
  virtual void AddKernelObjectToClose(int32_t aKind) = 0;
  virtual ResultCode SetDesktop(Desktop aDesktop) = 0;
  // Not a Windows operation: the child may make network sockets after lockdown. Without it only
  // local (Unix-domain) sockets can be made once the token is lowered.
  virtual void AllowNetworkAccess() = 0;

 protected:
  ~TargetConfig() = default;
};

class TargetPolicy {
 public:
  virtual ~TargetPolicy() = default;
  // Owned by the policy.
  virtual TargetConfig* GetConfig() = 0;
  virtual ResultCode SetStdoutHandle(HANDLE aHandle) = 0;
  virtual ResultCode SetStderrHandle(HANDLE aHandle) = 0;
  // The child inherits the handle under its value.
  virtual void AddHandleToShare(HANDLE aHandle) = 0;
};

// Ordered by plain UTF-16 code units; an empty value removes the variable.
using EnvironmentMap = std::map<std::u16string, std::u16string>;

class BrokerServices {
 public:
  virtual std::unique_ptr<TargetPolicy> CreatePolicy() = 0;
  // Starts the program (already running when this returns: this host cannot create a process
  // suspended) with the policy sealed into a section it inherits. *aLastError holds the Windows
  // error of a failed start.
  virtual ResultCode SpawnTarget(const char16_t* aExePath, const char16_t* aCommandLine,
                                 const EnvironmentMap& aEnvironment,
                                 std::unique_ptr<TargetPolicy> aPolicy, DWORD* aLastError,
                                 PROCESS_INFORMATION* aTarget) = 0;
  // A capability identifier derived from its name (68 bytes at most).
  virtual bool DeriveCapabilitySidFromName(const char16_t* aName, void* aSid, DWORD aSidBytes) = 0;
  // Not a Windows operation: what the kernel offers, as the broker found it at start.
  virtual KernelFeatures GetKernelFeatures() const = 0;

 protected:
  ~BrokerServices() = default;
};

class TargetServices {
 public:
  // Applies the lockdown stage of the child's policy; SBOX_ERROR_ALREADY_APPLIED the second time.
  virtual ResultCode LowerToken() = 0;

 protected:
  ~TargetServices() = default;
};

// The launcher's side: the process-wide objects.
class SandboxFactory {
 public:
  // The broker services of the browser process (never null).
  static BrokerServices* GetBrokerServices();
  // The target services of a child started by SpawnTarget: reads the inherited policy and applies
  // the initial stage on first call. Null in a process that was not spawned as a target. *aResult
  // (when given) is SBOX_ALL_OK, or why the policy could not be read or applied, in which case the
  // child must not go on.
  static TargetServices* GetTargetServices(ResultCode* aResult = nullptr);
};

}  // namespace sandbox

#endif  // PLATFORM_DUVUROVA_SANDBOX_H_
