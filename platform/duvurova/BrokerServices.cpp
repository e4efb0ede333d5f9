// The broker side: policies recorded as data, and the spawn that seals one into the section its
// target inherits.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "platform/duvurova/Enforcement.h"
#include "platform/duvurova/PolicyRecord.h"
#include "platform/duvurova/PolicyTransport.h"
#include "platform/duvurova/sandbox.h"
#include "platform/hlvglue/SHA1.h"
#include "platform/win/core/Handles.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_process.h"

namespace sandbox {

namespace {

// The serialised policy's limit; a policy that would pass it is full.
constexpr size_t kMaxPolicyBytes = 1 << 20;

// A null pointer becomes empty text here, so callers that must refuse null or empty input check
// for it before converting.
std::string Narrow(const char16_t* aText) {
  return winpal::Utf16ToHost(std::u16string_view(aText ? aText : u""));
}

bool StartsWith(std::u16string_view aText, std::u16string_view aPrefix) {
  if (aText.size() < aPrefix.size()) return false;
  for (size_t i = 0; i < aPrefix.size(); ++i) {
    char16_t c = aText[i];
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    if (c != aPrefix[i]) return false;
  }
  return true;
}

class AppContainerRecord final : public AppContainer {
 public:
  void SetEnableLowPrivilegeAppContainer(bool aEnable) override { mLowPrivilege = aEnable; }
  bool AddCapability(const char16_t* aName) override {
    mCapabilities.push_back(Narrow(aName));
    return true;
  }
  bool AddWellKnownCapability(int32_t aId) override {
    if (aId < 0 || aId > 11) return false;
    mWellKnown.push_back(aId);
    return true;
  }

 private:
  bool mLowPrivilege = false;
  std::vector<std::string> mCapabilities;
  std::vector<int32_t> mWellKnown;
};

// Each setter checks its arguments before it touches the one PolicyRecord, so a refused call
// leaves the record as it was. Nothing is enforced here; the record takes effect once SpawnTarget
// has serialised it.
class ConfigRecord final : public TargetConfig {
 public:
  ResultCode SetTokenLevel(TokenLevel aInitial, TokenLevel aLockdown) override {
    // Lower levels are the stricter ones, so the lockdown level may equal the initial level but
    // never exceed it: a target can only lose rights between the two stages.
    if (aInitial < USER_LOCKDOWN || aInitial >= USER_LAST || aLockdown < USER_LOCKDOWN ||
        aLockdown >= USER_LAST || aInitial < aLockdown) {
      return SBOX_ERROR_BAD_PARAMS;
    }
    mRecord.initialToken = aInitial;
    mRecord.lockdownToken = aLockdown;
    return SBOX_ALL_OK;
  }
  TokenLevel GetLockdownTokenLevel() const override { return mRecord.lockdownToken; }
  void SetDoNotUseRestrictingSIDs() override { mRecord.restrictingSids = false; }
  void SetFilterEnvironment() override { mRecord.filterEnvironment = true; }
  ResultCode SetJobLevel(JobLevel aLevel, uint32_t aUiExceptions) override {
    // JOB_LOCKDOWN is the level the seccomp program acts on: it refuses new processes from the
    // initial stage onwards.
    if (aLevel < JOB_LOCKDOWN || aLevel > JOB_NONE) return SBOX_ERROR_BAD_PARAMS;
    mRecord.jobLevel = aLevel;
    mRecord.uiExceptions = aUiExceptions;
    return SBOX_ALL_OK;
  }
  ResultCode AllowFileAccess(FileSemantics aSemantics, const char16_t* aPattern) override {
    if (!aPattern || !*aPattern || int32_t(aSemantics) < 0 || int32_t(aSemantics) > 2) {
      return SBOX_ERROR_BAD_PARAMS;
    }
    std::u16string_view pattern(aPattern);
    // Space is charged before anything is stored, so a full policy refuses the rule whole and
    // keeps those it already has.
    if (!Reserve(pattern.size())) return SBOX_ERROR_NO_SPACE;
    // Pipe names go to a list of their own and never get a host path. Their semantics value is
    // range-checked above but not kept.
    if (StartsWith(pattern, u"\\??\\pipe\\") || StartsWith(pattern, u"\\\\.\\pipe\\")) {
      mRecord.pipeRules.push_back(Narrow(aPattern));
      return SBOX_ALL_OK;
    }
    FileRule rule;
    rule.semantics = aSemantics;
    rule.pattern = Narrow(aPattern);
    // A pattern with no host form is still recorded, but with an empty host path. PlanRuleset
    // skips such rules, so they grant no file access.
    if (!HostFormOfPattern(pattern, &rule.hostPath, &rule.beneath)) rule.hostPath.clear();
    mRecord.fileRules.push_back(std::move(rule));
    return SBOX_ALL_OK;
  }
  ResultCode AllowRegistryRead(const char16_t* aKeyPattern) override {
    return AddString(aKeyPattern, &mRecord.registryRules);
  }
  ResultCode AllowExtraDll(const char16_t* aPattern) override {
    return AddString(aPattern, &mRecord.extraDlls);
  }
  ResultCode SetFakeGdiInit() override {
    mRecord.fakeGdiInit = true;
    return SBOX_ALL_OK;
  }
  ResultCode SetIntegrityLevel(IntegrityLevel aLevel) override {
    if (aLevel < INTEGRITY_LEVEL_SYSTEM || aLevel > INTEGRITY_LEVEL_LAST) {
      return SBOX_ERROR_BAD_PARAMS;
    }
    mRecord.initialIntegrity = aLevel;
    return SBOX_ALL_OK;
  }
  // There is no result to return, so a level out of range is dropped and the earlier one stays in
  // force.
  void SetDelayedIntegrityLevel(IntegrityLevel aLevel) override {
    if (aLevel >= INTEGRITY_LEVEL_SYSTEM && aLevel <= INTEGRITY_LEVEL_LAST) {
      mRecord.delayedIntegrity = aLevel;
    }
  }
  // These flags shape the filter of the initial stage; the delayed ones below shape the filter of
  // the lockdown stage.
  ResultCode SetProcessMitigations(MitigationFlags aFlags) override {
    mRecord.mitigations = aFlags;
    return SBOX_ALL_OK;
  }
  MitigationFlags GetProcessMitigations() const override { return mRecord.mitigations; }
  ResultCode SetDelayedProcessMitigations(MitigationFlags aFlags) override {
    mRecord.delayedMitigations = aFlags;
    return SBOX_ALL_OK;
  }
  MitigationFlags GetDelayedProcessMitigations() const override {
    return mRecord.delayedMitigations;
  }
  void AddRestrictingRandomSid() override { mRecord.randomRestrictingSid = true; }
  void SetLockdownDefaultDacl() override { mRecord.lockdownDefaultDacl = true; }
  ResultCode AddAppContainerProfile(const char16_t* aPackageName) override {
    if (!aPackageName || !*aPackageName) return SBOX_ERROR_BAD_PARAMS;
    // A policy takes one profile at most. A second call fails rather than replacing the object
    // that GetAppContainer may already have handed out.
    if (mAppContainer) return SBOX_ERROR_BAD_PARAMS;
    mRecord.appContainer = Narrow(aPackageName);
    mAppContainer = std::make_unique<AppContainerRecord>();
    return SBOX_ALL_OK;
  }
  // Null until AddAppContainerProfile has succeeded. The config keeps ownership, so the pointer
  // must not outlive the policy.
  AppContainer* GetAppContainer() override { return mAppContainer.get(); }
  void AddKernelObjectToClose(int32_t aKind) override {
    mRecord.kernelObjectsToClose.push_back(aKind);
  }
  ResultCode SetDesktop(Desktop aDesktop) override {
    if (int32_t(aDesktop) < 0 || int32_t(aDesktop) > 2) return SBOX_ERROR_BAD_PARAMS;
    mRecord.desktop = aDesktop;
    return SBOX_ALL_OK;
  }
  // Without this the lockdown filter refuses every new socket outside AF_UNIX; sockets opened
  // earlier or inherited are not affected by that check.
  void AllowNetworkAccess() override { mRecord.networkAccess = true; }

  const PolicyRecord& Record() const { return mRecord; }

 private:
  bool Reserve(size_t aUnits) {
    // Three bytes per unit at most in UTF-8, with the rule's fixed fields.
    size_t cost = aUnits * 3 + 16;
    // A pattern of 10 units costs 10 * 3 + 16 = 46 bytes of the 1048576 allowed. A refused request
    // leaves mUsed alone, so a shorter rule may still fit afterwards.
    if (mUsed + cost > kMaxPolicyBytes) return false;
    mUsed += cost;
    return true;
  }
  ResultCode AddString(const char16_t* aText, std::vector<std::string>* aList) {
    if (!aText || !*aText) return SBOX_ERROR_BAD_PARAMS;
    if (!Reserve(std::u16string_view(aText).size())) return SBOX_ERROR_NO_SPACE;
    aList->push_back(Narrow(aText));
    return SBOX_ALL_OK;
  }

  PolicyRecord mRecord;
  size_t mUsed = 0;
  std::unique_ptr<AppContainerRecord> mAppContainer;
};

// Handles are stored as plain values and are not closed here, so the caller must keep them open
// until SpawnTarget has returned.
class PolicyObject final : public TargetPolicy {
 public:
  TargetConfig* GetConfig() override { return &mConfig; }
  ResultCode SetStdoutHandle(HANDLE aHandle) override {
    mStdout = aHandle;
    return SBOX_ALL_OK;
  }
  ResultCode SetStderrHandle(HANDLE aHandle) override {
    mStderr = aHandle;
    return SBOX_ALL_OK;
  }
  void AddHandleToShare(HANDLE aHandle) override {
    // Null and invalid handles are dropped here because the whole list is later passed to the
    // process attribute list.
    if (aHandle && aHandle != INVALID_HANDLE_VALUE) mShared.push_back(aHandle);
  }

  const ConfigRecord& Config() const { return mConfig; }
  HANDLE Stdout() const { return mStdout; }
  HANDLE Stderr() const { return mStderr; }
  const std::vector<HANDLE>& Shared() const { return mShared; }

 private:
  ConfigRecord mConfig;
  // Null means the broker's own standard handle is used at spawn.
  HANDLE mStdout = nullptr;
  HANDLE mStderr = nullptr;
  std::vector<HANDLE> mShared;
};

// A read-only, sealed memory file holding the bytes, as a handle the child can inherit.
HANDLE SealedSection(const std::string& aBytes) {
  // Sealing has to be allowed at creation, or the F_ADD_SEALS call below would fail.
  int fd = memfd_create("duvurova-policy", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  size_t written = 0;
  // A write may take only part of the bytes, so the loop goes on from where the last one stopped.
  // A signal only causes a retry, while a result of zero counts as failure so that the loop cannot
  // spin forever.
  while (written < aBytes.size()) {
    ssize_t n = write(fd, aBytes.data() + written, aBytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return nullptr;
    }
    written += size_t(n);
  }
  // The seals come after the last write, since F_SEAL_WRITE forbids further ones, and F_SEAL_SEAL
  // then fixes the set. The rewind is needed because writing left the file offset at the end.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return nullptr;
  }
  return winpal::HandleFromFileDescriptor(fd, std::string(), GENERIC_READ);
}

// The browser's environment with the map's changes and the policy's handle.
std::u16string EnvironmentBlock(const EnvironmentMap& aChanges, HANDLE aSection) {
  EnvironmentMap merged;
  if (WCHAR* block = GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings closed by an empty one, hence the step of size
    // plus one.
    for (const WCHAR* line = block; *line;) {
      std::u16string_view entry(line);
      // The search starts at index 1 because Windows keeps entries whose names begin with an
      // equals sign: `=C:=C:\dir` splits into the name `=C:` and the value `C:\dir`.
      size_t equals = entry.find(u'=', 1);
      if (equals != std::u16string_view::npos) {
        merged[std::u16string(entry.substr(0, equals))] = std::u16string(entry.substr(equals + 1));
      }
      line += entry.size() + 1;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : aChanges) {
    // An empty value in the changes means the variable is removed, not set to nothing.
    if (value.empty()) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  // Written after the caller's changes, so they can neither replace nor remove it. The handle
  // travels as a decimal number, which works because an inherited handle has the same value in the
  // child.
  merged[winpal::HostToUtf16(kPolicyHandleVariable)] =
      winpal::HostToUtf16(std::to_string(reinterpret_cast<uintptr_t>(aSection)));
  std::u16string result;
  for (const auto& [name, value] : merged) {
    result += name;
    result += u'=';
    result += value;
    result += u'\0';
  }
  // Together with the null after the last entry, this makes the double null that ends an
  // environment block.
  result += u'\0';
  return result;
}

class BrokerObject final : public BrokerServices {
 public:
  std::unique_ptr<TargetPolicy> CreatePolicy() override { return std::make_unique<PolicyObject>(); }

  ResultCode SpawnTarget(const char16_t* aExePath, const char16_t* aCommandLine,
                         const EnvironmentMap& aEnvironment, std::unique_ptr<TargetPolicy> aPolicy,
                         DWORD* aLastError, PROCESS_INFORMATION* aTarget) override {
    *aLastError = 0;
    if (!aPolicy || !aCommandLine) return SBOX_ERROR_BAD_PARAMS;
    // The cast is unchecked: only policies made by this broker's CreatePolicy may be passed in.
    auto* policy = static_cast<PolicyObject*>(aPolicy.get());
    // A copy, so the features and registry path filled in below do not change the policy's own
    // record.
    PolicyRecord record = policy->Config().Record();
    // ApplyStage takes the lower of this Landlock version and the one the child detects: 5 here
    // and 3 there gives 3.
    record.features = detail::DetectKernelFeatures();
    // The target gets read access to the registry file only when both a registry rule and this
    // path are present.
    if (!record.registryRules.empty()) record.registryFile = winpal::GetRegistryFilePath();
    std::string bytes;
    SerializePolicyRecord(record, &bytes);

    HANDLE section = SealedSection(bytes);
    if (!section) {
      *aLastError = ERROR_NOT_ENOUGH_MEMORY;
      return SBOX_ERROR_GENERIC;
    }
    // The attribute list refers to this vector's storage rather than copying it, so the vector
    // must stay alive and unchanged until the list is deleted after the spawn.
    std::vector<HANDLE> handles = {section};
    for (HANDLE shared : policy->Shared()) handles.push_back(shared);
    for (HANDLE handle : handles)
      SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    // The first initialising call is expected to fail; it only reports how many bytes the list
    // needs.
    SIZE_T size = 0;
    (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // asks for the size
    std::vector<unsigned char> listBytes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes.data());
    STARTUPINFOEXW startup;
    memset(&startup, 0, sizeof(startup));
    // The size of the extended structure is required here because EXTENDED_STARTUPINFO_PRESENT is
    // passed below.
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = INVALID_HANDLE_VALUE;
    startup.StartupInfo.hStdOutput =
        policy->Stdout() ? policy->Stdout() : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.StartupInfo.hStdError =
        policy->Stderr() ? policy->Stderr() : GetStdHandle(STD_ERROR_HANDLE);
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      *aLastError = GetLastError();
      CloseHandle(section);
      return SBOX_ERROR_GENERIC;
    }
    startup.lpAttributeList = list;

    std::u16string environment = EnvironmentBlock(aEnvironment, section);
    // CreateProcessW may write to the command line, so it gets a private, writable copy.
    std::u16string commandLine(aCommandLine);
    BOOL created = CreateProcessW(reinterpret_cast<LPCWSTR>(aExePath),
                                  reinterpret_cast<LPWSTR>(commandLine.data()), nullptr, nullptr,
                                  TRUE, EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                  environment.data(), nullptr, &startup.StartupInfo, aTarget);
    // The error is read before the cleanup calls, which could overwrite it.
    DWORD error = created ? 0 : GetLastError();
    DeleteProcThreadAttributeList(list);
    // The child has its own inherited handle by now, so closing the broker's does not take the
    // policy away from it.
    CloseHandle(section);
    if (!created) {
      *aLastError = error;
      return SBOX_ERROR_CREATE_PROCESS;
    }
    return SBOX_ALL_OK;
  }

  bool DeriveCapabilitySidFromName(const char16_t* aName, void* aSid, DWORD aSidBytes) override {
    // The form of an app-package capability identifier: revision 1, eight sub-authorities, the
    // name's hash spread over them. Nothing on this host checks them.
    constexpr DWORD kSidBytes = 8 + 4 * 10;
    // The SID takes 8 + 4 * 10 = 48 bytes; a smaller buffer is refused before anything is written.
    if (!aName || !aSid || aSidBytes < kSidBytes) return false;
    std::string name = Narrow(aName);
    // Folding to upper case first gives names that differ only in case the same SID.
    for (char& c : name) c = char(toupper(static_cast<unsigned char>(c)));
    halvane::SHA1Sum sha;
    sha.update(name.data(), uint32_t(name.size()));
    uint8_t digest[20];
    sha.finish(digest);
    unsigned char* sid = static_cast<unsigned char*>(aSid);
    memset(sid, 0, kSidBytes);
    sid[0] = 1;
    sid[1] = 10;
    sid[7] = 15;  // the app-package authority
    uint32_t first = 3;
    memcpy(sid + 8, &first, 4);
    // Nine four-byte pieces start at digest offsets 0, 2, 4 and so on up to 16, so neighbours
    // overlap by two bytes. The last reads bytes 16 to 19, the end of the 20-byte digest, and
    // fills SID bytes 44 to 47.
    for (int i = 0; i < 9; ++i) {
      uint32_t part = 0;
      memcpy(&part, digest + (i * 2) % 17, 4);
      memcpy(sid + 12 + 4 * i, &part, 4);
    }
    return true;
  }

  // Nothing is cached: each call probes the kernel again unless a test override is set.
  KernelFeatures GetKernelFeatures() const override { return detail::DetectKernelFeatures(); }
};

}  // namespace

// The object is built on the first call, once even if several threads race for it. The caller must
// not delete it.
BrokerServices* SandboxFactory::GetBrokerServices() {
  static BrokerObject* sBroker = new BrokerObject();  // lives as long as the process
  return sBroker;
}

}  // namespace sandbox
