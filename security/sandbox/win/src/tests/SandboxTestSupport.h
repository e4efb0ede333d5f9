// A recording stand-in for the sandbox library's broker side, so that tests read back exactly
// what a policy setter or the launch asked of the library, and a fixture that resets the
// broker's process-wide state around each test.
#ifndef SECURITY_SANDBOX_WIN_SRC_TESTS_SANDBOXTESTSUPPORT_H_
#define SECURITY_SANDBOX_WIN_SRC_TESTS_SANDBOXTESTSUPPORT_H_

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelcom/threads/MainThreadUtils.h"
#include "platform/duvurova/sandbox.h"
#include "security/sandbox/win/src/SandboxBroker.h"
#include "security/sandbox/win/src/SandboxLog.h"

namespace halvane::test {

// Hands code a sandbox library whose answers are scripted and whose calls can be read back.
// CreatePolicy makes a RecordingPolicy with an embedded RecordingConfig, setters store their
// arguments in its public fields, and SpawnTarget takes the policy over and keeps it, so the
// fields stay readable after a launch. Failures are set up beforehand, through fileRuleResult on a
// configuration or spawnResult and spawnError on the broker. SandboxLogCapture works apart from
// these by swapping file descriptor 2, and SandboxTest gives each test its own broker object.
struct RecordedFileRule {
  sandbox::FileSemantics semantics;
  std::u16string pattern;
  bool operator==(const RecordedFileRule&) const = default;
};

// Plays both the target configuration and its app container, so one object holds the whole record.
// Single values keep the last call's argument, while the vectors grow in call order and keep
// duplicates. Only SetTokenLevel and AllowFileAccess can refuse.
class RecordingConfig final : public sandbox::TargetConfig, public sandbox::AppContainer {
 public:
  sandbox::ResultCode SetTokenLevel(sandbox::TokenLevel aInitial,
                                    sandbox::TokenLevel aLockdown) override {
    // Refused before either field is written, so a rejected call leaves the earlier levels in
    // place; equal levels pass.
    if (aInitial < aLockdown) return sandbox::SBOX_ERROR_BAD_PARAMS;
    initialToken = aInitial;
    lockdownToken = aLockdown;
    return sandbox::SBOX_ALL_OK;
  }
  sandbox::TokenLevel GetLockdownTokenLevel() const override { return lockdownToken; }
  void SetDoNotUseRestrictingSIDs() override { restrictingSids = false; }
  void SetFilterEnvironment() override { filterEnvironment = true; }
  sandbox::ResultCode SetJobLevel(sandbox::JobLevel aLevel, uint32_t aUi) override {
    jobLevel = aLevel;
    uiExceptions = aUi;
    return sandbox::SBOX_ALL_OK;
  }
  sandbox::ResultCode AllowFileAccess(sandbox::FileSemantics aSemantics,
                                      const char16_t* aPattern) override {
    // A scripted failure returns before the push, so fileRules holds accepted rules only.
    if (fileRuleResult != sandbox::SBOX_ALL_OK) return fileRuleResult;
    fileRules.push_back({aSemantics, aPattern});
    return sandbox::SBOX_ALL_OK;
  }
  sandbox::ResultCode AllowRegistryRead(const char16_t* aKey) override {
    registryRules.push_back(aKey);
    return sandbox::SBOX_ALL_OK;
  }
  sandbox::ResultCode AllowExtraDll(const char16_t* aPattern) override {
    extraDlls.push_back(aPattern);
    return sandbox::SBOX_ALL_OK;
  }
  sandbox::ResultCode SetFakeGdiInit() override {
    fakeGdiInit = true;
    return sandbox::SBOX_ALL_OK;
  }
  sandbox::ResultCode SetIntegrityLevel(sandbox::IntegrityLevel aLevel) override {
    initialIntegrity = aLevel;
    return sandbox::SBOX_ALL_OK;
  }
  void SetDelayedIntegrityLevel(sandbox::IntegrityLevel aLevel) override {
    delayedIntegrity = aLevel;
  }
  sandbox::ResultCode SetProcessMitigations(sandbox::MitigationFlags aFlags) override {
    mitigations = aFlags;
    return sandbox::SBOX_ALL_OK;
  }
  sandbox::MitigationFlags GetProcessMitigations() const override { return mitigations; }
  sandbox::ResultCode SetDelayedProcessMitigations(sandbox::MitigationFlags aFlags) override {
    delayedMitigations = aFlags;
    return sandbox::SBOX_ALL_OK;
  }
  sandbox::MitigationFlags GetDelayedProcessMitigations() const override {
    return delayedMitigations;
  }
  void AddRestrictingRandomSid() override { randomSid = true; }
  void SetLockdownDefaultDacl() override { lockdownDacl = true; }
  sandbox::ResultCode AddAppContainerProfile(const char16_t* aName) override {
    appContainer = aName;
    return sandbox::SBOX_ALL_OK;
  }
  sandbox::AppContainer* GetAppContainer() override {
    // The profile name doubles as the flag: there is no container until a non-empty name is added,
    // and from then on capabilities land in this same object.
    return appContainer.empty() ? nullptr : this;
  }
  void AddKernelObjectToClose(int32_t aKind) override { kernelObjectsToClose.push_back(aKind); }
  sandbox::ResultCode SetDesktop(sandbox::Desktop aDesktop) override {
    desktop = aDesktop;
    return sandbox::SBOX_ALL_OK;
  }
  void AllowNetworkAccess() override { network = true; }
  // AppContainer
  void SetEnableLowPrivilegeAppContainer(bool aEnable) override { lowPrivilege = aEnable; }
  bool AddCapability(const char16_t* aName) override {
    capabilities.push_back(aName);
    return true;
  }
  bool AddWellKnownCapability(int32_t aId) override {
    wellKnown.push_back(aId);
    return true;
  }

  bool HasFileRule(sandbox::FileSemantics aSemantics, const std::u16string& aPattern) const {
    for (const RecordedFileRule& rule : fileRules) {
      if (rule.semantics == aSemantics && rule.pattern == aPattern) return true;
    }
    return false;
  }
  // Ignores the semantics and matches any part of a pattern; an empty aPart matches as soon as one
  // rule is recorded.
  bool HasFileRuleContaining(const std::u16string& aPart) const {
    for (const RecordedFileRule& rule : fileRules) {
      if (rule.pattern.find(aPart) != std::u16string::npos) return true;
    }
    return false;
  }

  // Must be set before the rules it should refuse; rules recorded earlier stay.
  sandbox::ResultCode fileRuleResult = sandbox::SBOX_ALL_OK;
  sandbox::TokenLevel initialToken = sandbox::USER_UNPROTECTED;
  sandbox::TokenLevel lockdownToken = sandbox::USER_UNPROTECTED;
  sandbox::JobLevel jobLevel = sandbox::JOB_NONE;
  uint32_t uiExceptions = 0;
  // Both integrity levels hold INTEGRITY_LEVEL_LAST until their setter runs.
  sandbox::IntegrityLevel initialIntegrity = sandbox::INTEGRITY_LEVEL_LAST;
  sandbox::IntegrityLevel delayedIntegrity = sandbox::INTEGRITY_LEVEL_LAST;
  sandbox::Desktop desktop = sandbox::Desktop::kDefault;
  sandbox::MitigationFlags mitigations = 0;
  sandbox::MitigationFlags delayedMitigations = 0;
  // restrictingSids starts true because its setter can only clear it; the others start false.
  bool restrictingSids = true, filterEnvironment = false, fakeGdiInit = false, randomSid = false,
       lockdownDacl = false, network = false, lowPrivilege = false;
  std::vector<RecordedFileRule> fileRules;
  std::vector<std::u16string> registryRules, extraDlls, capabilities;
  std::vector<int32_t> kernelObjectsToClose, wellKnown;
  std::u16string appContainer;
};

// Accepts and drops the output handles, and records shared handles without duplicating or closing
// them. The configuration is a member, so pointers to it die with the policy.
class RecordingPolicy final : public sandbox::TargetPolicy {
 public:
  explicit RecordingPolicy(RecordingConfig** aLast) { *aLast = &config; }
  sandbox::TargetConfig* GetConfig() override { return &config; }
  sandbox::ResultCode SetStdoutHandle(HANDLE) override { return sandbox::SBOX_ALL_OK; }
  sandbox::ResultCode SetStderrHandle(HANDLE) override { return sandbox::SBOX_ALL_OK; }
  void AddHandleToShare(HANDLE aHandle) override { shared.push_back(aHandle); }
  RecordingConfig config;
  std::vector<HANDLE> shared;
};

// Spawns nothing: a launch fails with spawnResult and spawnError, or "succeeds" with no child
// (the process handle is then null); the spawned policy's configuration is kept for inspection.
class RecordingBroker final : public sandbox::BrokerServices {
 public:
  std::unique_ptr<sandbox::TargetPolicy> CreatePolicy() override {
    return std::make_unique<RecordingPolicy>(&lastConfig);
  }
  sandbox::ResultCode SpawnTarget(const char16_t*, const char16_t*, const sandbox::EnvironmentMap&,
                                  std::unique_ptr<sandbox::TargetPolicy> aPolicy, DWORD* aLastError,
                                  PROCESS_INFORMATION* aTarget) override {
    // Kept even when spawnResult is a failure, so a refused launch can be inspected too.
    spawned.push_back(std::move(aPolicy));
    *aLastError = spawnError;
    *aTarget = {};
    return spawnResult;
  }
  bool DeriveCapabilitySidFromName(const char16_t*, void*, DWORD) override { return false; }
  sandbox::KernelFeatures GetKernelFeatures() const override { return features; }

  RecordingConfig* SpawnedConfig(size_t aIndex) {
    // The cast holds only for policies made by CreatePolicy above, whose GetConfig returns a
    // RecordingConfig. aIndex counts launches from 0 and is not checked against the size.
    return static_cast<RecordingConfig*>(spawned[aIndex]->GetConfig());
  }

  sandbox::KernelFeatures features = {.landlockAbi = 3, .seccompFilter = true};
  sandbox::ResultCode spawnResult = sandbox::SBOX_ALL_OK;
  DWORD spawnError = 0;
  // Not owned, and overwritten by each CreatePolicy. It is valid while that policy lives: with its
  // creator first, then in spawned once launched.
  RecordingConfig* lastConfig = nullptr;
  std::vector<std::unique_ptr<sandbox::TargetPolicy>> spawned;
};

// Collects what the process writes to standard error (where the log modules write) while it
// lives, with the "SandboxBroker" module logging up to aLevel.
class SandboxLogCapture {
 public:
  explicit SandboxLogCapture(LogLevel aLevel = LogLevel::Warning) {
    // A writable array, since mkstemp replaces the X characters in place.
    char path[] = "/tmp/sandbox-log-XXXXXX";
    mFd = mkstemp(path);
    // Only the name goes; the data stays reachable through mFd, and no file is left in /tmp.
    unlink(path);
    // Pushes out text buffered earlier, which would otherwise end up in the capture.
    fflush(stderr);
    mSaved = dup(2);
    dup2(mFd, 2);
    detail::SandboxBrokerLog()->SetLevel(aLevel);
  }
  ~SandboxLogCapture() { Restore(); }

  // Everything written so far; standard error is its own again afterwards.
  std::string Take() {
    Restore();
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Writes through descriptor 2 moved the offset it shares with mFd, so reading has to start by
    // rewinding. This also lets a second Take return the same text.
    lseek(mFd, 0, SEEK_SET);
    while ((n = read(mFd, buffer, sizeof(buffer))) > 0) text.append(buffer, size_t(n));
    return text;
  }

  // Advances one character after each hit, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  static size_t Count(const std::string& aText, const std::string& aLine) {
    size_t count = 0;
    for (size_t at = aText.find(aLine); at != std::string::npos; at = aText.find(aLine, at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  void Restore() {
    // mSaved doubles as the "still capturing" flag, which makes the destructor's call do nothing
    // after Take.
    if (mSaved < 0) return;
    // Has to come before dup2, or lines still buffered would go to the real standard error and be
    // absent from the capture.
    fflush(stderr);
    dup2(mSaved, 2);
    close(mSaved);
    mSaved = -1;
    // The module ends up disabled whatever level it had before the capture.
    detail::SandboxBrokerLog()->SetLevel(LogLevel::Disabled);
  }

  int mFd = -1;
  int mSaved = -1;
};

// Each test starts without broker services or caches and leaves none behind.
class SandboxTest : public ::testing::Test {
 protected:
  // Initialize runs on the main thread, as in the browser.
  void SetUp() override {
    MarkCurrentThreadAsMain();
    SandboxBroker::ResetForTesting();
  }
  void TearDown() override {
    // Runs while the thread is still marked as main and mLibrary is still alive, as the fixture is
    // destroyed only after TearDown.
    SandboxBroker::ResetForTesting();
    halvane::detail::UnmarkCurrentThreadAsMain();
  }

  RecordingBroker mLibrary;
};

}  // namespace halvane::test

#endif  // SECURITY_SANDBOX_WIN_SRC_TESTS_SANDBOXTESTSUPPORT_H_
