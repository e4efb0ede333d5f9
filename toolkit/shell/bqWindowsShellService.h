// bqWindowsShellService: the Windows shell service of the browser's user interface
// ("@halvane/browser/shell-service;1", "@halvane/toolkit/shell-service;1"). It answers whether the
// browser is the default browser or handler, opens the Settings page for defaults, checks the
// association classes, and carries shortcuts, pinning, launch on login and the desktop colour.
// One new object per request; main thread only. Operations that touch the file system return a
// promise that background work settles.
#ifndef TOOLKIT_SHELL_BQWINDOWSSHELLSERVICE_H_
#define TOOLKIT_SHELL_BQWINDOWSSHELLSERVICE_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/tasks/HlvPromise.h"
#include "kelcom/tasks/bqTimerImpl.h"

namespace halvane::shell {
using ShellPathPromise = HlvPromise<std::u16string, bqresult, /* IsExclusive = */ true>;
using ShellBoolPromise = HlvPromise<bool, bqresult, /* IsExclusive = */ true>;
using ShellValuePromise = HlvPromise<uint32_t, bqresult, /* IsExclusive = */ true>;

// The seams of neighbours that do not exist yet: the application user model ID of the widget
// layer and the pinning operations of the companion library. Each default says so in the log.
struct ShellNeighbours {
  // The process's application user model ID (the private-browsing one with the flag); false when
  // none can be formed.
  bool (*getAppUserModelId)(bool aPrivateBrowsing, std::u16string* aId);
  // Whether the process runs with a Windows package identity.
  bool (*hasPackageIdentity)();
};
ShellNeighbours& GetShellNeighbours();
void ResetShellNeighboursForTesting();

// The registered-application name: "Quillfin-" and the CityHash64 of the installation directory
// (upper-case hexadecimal); empty when the executable path is 260 characters or longer.
std::u16string GetRegisteredAppName(const std::u16string& aExecutableLongPath);

// Whether this is Windows 10 build aBuild or later, cached process-wide.
bool IsWin10BuildOrLater(uint32_t aBuild);
}  // namespace halvane::shell

class bqIWindowsShellService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5e8a7b3c, 0x1f42, 0x4c6d, {0x9a, 0x0e, 0x3b, 0x7d, 0x21, 0x64, 0xc8, 0x5f}})

  static constexpr uint32_t BACKGROUND_TILE = 1, BACKGROUND_STRETCH = 2, BACKGROUND_CENTER = 3,
                            BACKGROUND_FILL = 4, BACKGROUND_FIT = 5, BACKGROUND_SPAN = 6;
  static constexpr uint32_t OPEN_WITH_SUPPRESS_OPEN = 4, OPEN_WITH_PROTOCOL_MESSAGING = 8,
                            OPEN_WITH_OPEN_ONCE = 64, OPEN_WITH_SET_HANDLER = 128,
                            OPEN_WITH_SET_HANDLER_WIN10 = 8192;
  static constexpr uint32_t LAUNCH_ON_LOGIN_DISABLED_BY_SETTINGS = 0, LAUNCH_ON_LOGIN_DISABLED = 1,
                            LAUNCH_ON_LOGIN_ENABLED = 2, LAUNCH_ON_LOGIN_ENABLED_BY_POLICY = 3;
  static constexpr uint32_t PINNED = 0, REJECTED = 1, UNKNOWN = 2;

  // bqIToolkitShellService and bqIShellService
  virtual bqresult IsDefaultApplication(bool* aResult) = 0;
  virtual bqresult IsDefaultBrowser(bool aForAllTypes, bool* aResult) = 0;
  virtual bqresult SetDefaultBrowser(bool aForAllUsers) = 0;
  virtual bqresult GetDesktopBackgroundColor(uint32_t* aColor) = 0;
  virtual bqresult SetDesktopBackgroundColor(uint32_t aColor) = 0;

  // bqIWindowsShellService
  virtual bqresult CreateShortcut(
      const std::u16string* aTarget, const std::vector<std::u16string>& aArguments,
      const std::u16string& aDescription, const std::u16string* aIconFile, uint16_t aIconIndex,
      const std::u16string& aAppUserModelId, const std::u16string& aShortcutFolder,
      const std::u16string& aShortcutName, RefPtr<halvane::shell::ShellPathPromise>* aPromise) = 0;
  virtual bqresult DeleteShortcut(const std::u16string& aShortcutFolder,
                                  const std::u16string& aShortcutName,
                                  RefPtr<halvane::shell::ShellPathPromise>* aPromise) = 0;
  virtual bqresult GetLaunchOnLoginShortcuts(std::vector<std::u16string>* aResult) = 0;
  virtual bqresult PinCurrentAppToStartMenu(RefPtr<halvane::shell::ShellBoolPromise>* aPromise) = 0;
  virtual bqresult IsCurrentAppPinnedToStartMenu(
      RefPtr<halvane::shell::ShellBoolPromise>* aPromise) = 0;
  virtual bqresult EnableLaunchOnLoginMSIX(const std::u16string& aTaskId,
                                           RefPtr<halvane::shell::ShellBoolPromise>* aPromise) = 0;
  virtual bqresult DisableLaunchOnLoginMSIX(const std::u16string& aTaskId,
                                            RefPtr<halvane::shell::ShellBoolPromise>* aPromise) = 0;
  virtual bqresult GetLaunchOnLoginEnabledMSIX(
      const std::u16string& aTaskId, RefPtr<halvane::shell::ShellValuePromise>* aPromise) = 0;
  virtual bqresult PinCurrentAppToTaskbar(bool aPrivateBrowsing, bool aCheckOnly,
                                          RefPtr<halvane::shell::ShellBoolPromise>* aPromise) = 0;
  virtual bqresult CanPinToTaskbar() = 0;
  virtual bqresult PinShortcutToTaskbar(const std::u16string& aAppUserModelId,
                                        const std::u16string& aShortcutFolder,
                                        const std::u16string& aShortcutName,
                                        RefPtr<halvane::shell::ShellBoolPromise>* aPromise) = 0;
  virtual bqresult UnpinShortcutFromTaskbar(const std::u16string& aShortcutFolder,
                                            const std::u16string& aShortcutName) = 0;
  virtual bqresult IsCurrentAppPinnedToTaskbar(
      const std::u16string& aAppUserModelId,
      RefPtr<halvane::shell::ShellBoolPromise>* aPromise) = 0;
  // Opens the system's "open with" picker for a file extension or protocol; aFlags are the
  // picker's OPEN_WITH_* bits.
  virtual bqresult LaunchSetDefaultAppPicker(const std::u16string& aName, uint32_t aFlags) = 0;
  virtual bqresult LaunchModernSettingsDialogDefaultApps() = 0;
  virtual bqresult ClassifyShortcut(const std::u16string& aPath, std::u16string* aResult) = 0;
  virtual bqresult HasPinnableShortcut(const std::u16string& aAppUserModelId, bool aPrivateBrowsing,
                                       RefPtr<halvane::shell::ShellBoolPromise>* aPromise) = 0;
  virtual bqresult CanSetDefaultBrowserUserChoice(bool* aResult) = 0;
  virtual bqresult CheckAllProgIDsExist(bool* aResult) = 0;
  virtual bqresult CheckBrowserUserChoiceHashes(bool* aResult) = 0;
  virtual bqresult CheckCurrentProcessAUMIDForTesting(std::u16string* aResult) = 0;
  virtual bqresult IsDefaultHandlerFor(const std::u16string& aName, bool* aResult) = 0;
  virtual bqresult QueryCurrentDefaultHandlerFor(const std::u16string& aName,
                                                 std::u16string* aResult) = 0;

 protected:
  ~bqIWindowsShellService() = default;
};

class bqWindowsShellService final : public bqIWindowsShellService {
  BQ_DECL_ISUPPORTS

 public:
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);

  bqresult IsDefaultApplication(bool* aResult) override;
  bqresult IsDefaultBrowser(bool aForAllTypes, bool* aResult) override;
  bqresult SetDefaultBrowser(bool aForAllUsers) override;
  bqresult GetDesktopBackgroundColor(uint32_t* aColor) override;
  bqresult SetDesktopBackgroundColor(uint32_t aColor) override;
  bqresult CreateShortcut(const std::u16string* aTarget,
                          const std::vector<std::u16string>& aArguments,
                          const std::u16string& aDescription, const std::u16string* aIconFile,
                          uint16_t aIconIndex, const std::u16string& aAppUserModelId,
                          const std::u16string& aShortcutFolder,
                          const std::u16string& aShortcutName,
                          RefPtr<halvane::shell::ShellPathPromise>* aPromise) override;
  bqresult DeleteShortcut(const std::u16string& aShortcutFolder,
                          const std::u16string& aShortcutName,
                          RefPtr<halvane::shell::ShellPathPromise>* aPromise) override;
  bqresult GetLaunchOnLoginShortcuts(std::vector<std::u16string>* aResult) override;
  bqresult PinCurrentAppToStartMenu(RefPtr<halvane::shell::ShellBoolPromise>* aPromise) override;
  bqresult IsCurrentAppPinnedToStartMenu(
      RefPtr<halvane::shell::ShellBoolPromise>* aPromise) override;
  bqresult EnableLaunchOnLoginMSIX(const std::u16string& aTaskId,
                                   RefPtr<halvane::shell::ShellBoolPromise>* aPromise) override;
  bqresult DisableLaunchOnLoginMSIX(const std::u16string& aTaskId,
                                    RefPtr<halvane::shell::ShellBoolPromise>* aPromise) override;
  bqresult GetLaunchOnLoginEnabledMSIX(
      const std::u16string& aTaskId, RefPtr<halvane::shell::ShellValuePromise>* aPromise) override;
  bqresult PinCurrentAppToTaskbar(bool aPrivateBrowsing, bool aCheckOnly,
                                  RefPtr<halvane::shell::ShellBoolPromise>* aPromise) override;
  bqresult CanPinToTaskbar() override;
  bqresult PinShortcutToTaskbar(const std::u16string& aAppUserModelId,
                                const std::u16string& aShortcutFolder,
                                const std::u16string& aShortcutName,
                                RefPtr<halvane::shell::ShellBoolPromise>* aPromise) override;
  bqresult UnpinShortcutFromTaskbar(const std::u16string& aShortcutFolder,
                                    const std::u16string& aShortcutName) override;
  bqresult IsCurrentAppPinnedToTaskbar(const std::u16string& aAppUserModelId,
                                       RefPtr<halvane::shell::ShellBoolPromise>* aPromise) override;
  bqresult LaunchSetDefaultAppPicker(const std::u16string& aName, uint32_t aFlags) override;
  bqresult LaunchModernSettingsDialogDefaultApps() override;
  bqresult ClassifyShortcut(const std::u16string& aPath, std::u16string* aResult) override;
  bqresult HasPinnableShortcut(const std::u16string& aAppUserModelId, bool aPrivateBrowsing,
                               RefPtr<halvane::shell::ShellBoolPromise>* aPromise) override;
  bqresult CanSetDefaultBrowserUserChoice(bool* aResult) override;
  bqresult CheckAllProgIDsExist(bool* aResult) override;
  bqresult CheckBrowserUserChoiceHashes(bool* aResult) override;
  bqresult CheckCurrentProcessAUMIDForTesting(std::u16string* aResult) override;
  bqresult IsDefaultHandlerFor(const std::u16string& aName, bool* aResult) override;
  bqresult QueryCurrentDefaultHandlerFor(const std::u16string& aName,
                                         std::u16string* aResult) override;

  // The Settings-button focus: at most this many ticks, 500 ms apart.
  static constexpr uint32_t kFocusAttempts = 40;
  static constexpr uint32_t kFocusIntervalMs = 500;
  // One tick of the focus timer with its shared counter; true when the timer is to be cancelled.
  static bool FocusSetDefaultBrowserButtonTick(uint32_t* aCounter);
  // What the focus timer's callback shares with its starter: the tick counter and the timer.
  struct FocusAttempt {
    std::atomic<uint32_t> mTicks{0};
    std::atomic<bool> mFinished{false};
    RefPtr<halvane::bqTimer> mTimer;
  };
  // Starts the repeating focus timer on a background queue of its own; it ends itself once the
  // button has the focus or after kFocusAttempts ticks. Null when there is no background queue
  // or the timer cannot be armed.
  static std::shared_ptr<FocusAttempt> FocusSetDefaultBrowserButton(
      uint32_t aIntervalMs = kFocusIntervalMs);

 private:
  bqWindowsShellService() = default;
  ~bqWindowsShellService() = default;
  bool CheckDefaultBrowser(bool aForAllTypes);
};

#define BQ_WINDOWSSHELLSERVICE_CID                                                 \
  {                                                                                \
    0x2a7b9e41, 0x6c1d, 0x4f83, { 0xb5, 0x2e, 0x90, 0x4d, 0x7a, 0x13, 0xe6, 0x58 } \
  }

#endif  // TOOLKIT_SHELL_BQWINDOWSSHELLSERVICE_H_
