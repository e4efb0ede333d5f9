// Power status and power-setting notifications over fixture power supplies; priority classes
// over a child's nice value.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_power.h"
#include "platform/win/user32.h"

namespace {

// Each test points the power code at its own directory of supplies, a process-wide setting, so it
// is reset after every test to keep one test's supplies from reaching the next.
class WinpalPower : public testing::Test {
 protected:
  void TearDown() override { winpal::ResetHostSettings(); }
};

// Each row names a fixture directory and the status expected from it. The flag bits follow the
// Windows meaning: 1 for high charge, 2 for low, 4 for critical, 8 for charging, 128 for no
// battery. So 50 percent gives 0, 30 percent on a charger gives 2 | 8, and 3 percent gives 2 | 4.
// An absent directory must read the same as an empty set of supplies, not as a failure.
TEST_F(WinpalPower, StatusFromFixtureSupplies) {
  const struct {
    const char* mFixture;
    BYTE mLine;
    BYTE mPercent;
    BYTE mFlag;
    DWORD mLife;
    DWORD mFullLife;
  } cases[] = {
      {"none", AC_LINE_UNKNOWN, BATTERY_PERCENTAGE_UNKNOWN, 128, BATTERY_LIFE_UNKNOWN,
       BATTERY_LIFE_UNKNOWN},
      {"missing-directory", AC_LINE_UNKNOWN, BATTERY_PERCENTAGE_UNKNOWN, 128,
       BATTERY_LIFE_UNKNOWN, BATTERY_LIFE_UNKNOWN},
      // 25 Wh left at 10 W: 9000 s; 50 Wh full at 10 W: 18000 s.
      {"discharging", AC_LINE_OFFLINE, 50, 0, 9000, 18000},
      // Full on mains: no remaining time (not discharging), full life at 20 W.
      {"charging-full", AC_LINE_ONLINE, 100, 1, BATTERY_LIFE_UNKNOWN, 9000},
      // Charge and current instead of energy and power; USB counts as a line.
      {"charging-charge", AC_LINE_ONLINE, 30, 2 | 8, BATTERY_LIFE_UNKNOWN, 7200},
      // No power reading: times unknown; the battery's own state gives the line status.
      {"discharging-no-rate", AC_LINE_OFFLINE, 3, 2 | 4, BATTERY_LIFE_UNKNOWN,
       BATTERY_LIFE_UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mFixture);
    winpal::SetPowerSupplyRoot(std::string(VORNIX_TEST_DATA_DIR "/power/") + c.mFixture);
    SYSTEM_POWER_STATUS status;
    // Filled with a byte that no row expects, so a field the call leaves unwritten fails its
    // check. Zeroes would pass unnoticed where 0 is the right answer, as for the flag at 50
    // percent.
    memset(&status, 0xAB, sizeof(status));
    ASSERT_TRUE(GetSystemPowerStatus(&status));
    EXPECT_EQ(status.ACLineStatus, c.mLine);
    EXPECT_EQ(status.BatteryLifePercent, c.mPercent);
    EXPECT_EQ(status.BatteryFlag, c.mFlag);
    EXPECT_EQ(status.BatteryLifeTime, c.mLife);
    EXPECT_EQ(status.BatteryFullLifeTime, c.mFullLife);
  }
  EXPECT_FALSE(GetSystemPowerStatus(nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Leaves all handling to the default. The tests look for broadcasts in the queue itself and never
// dispatch them, so a posted one does not arrive here.
LRESULT CountingProc(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
  return DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
}

// The temporary stream replaces the old content and closes at the end of the statement, so the new
// text is in the file before the caller starts to wait for its effect.
void WriteFile(const std::filesystem::path& aPath, const std::string& aText) {
  std::ofstream(aPath) << aText << "\n";
}

// Takes this thread's messages until a power broadcast arrives; false after a long time-out,
// which only a hang reaches.
bool WaitForPowerBroadcast(HWND aWindow) {
  // 600 rounds of at most 100 ms each give up after about a minute.
  for (int round = 0; round < 600; ++round) {
    MsgWaitForMultipleObjectsEx(0, nullptr, 100, QS_ALLINPUT, 0);
    MSG msg;
    // The queue is drained before the next wait, because with no flags the wait wakes only for
    // input that has arrived since the last look. Unrelated messages are dropped on the way.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.hwnd == aWindow && msg.message == WM_POWERBROADCAST &&
          msg.wParam == PBT_POWERSETTINGCHANGE) {
        return true;
      }
    }
  }
  return false;
}

TEST_F(WinpalPower, WatcherPostsLineAndPercentageChanges) {
  char pattern[] = "/tmp/winpal-power-XXXXXX";
  // mkdtemp writes the final name over the X's, so the pattern must be a writable array and the
  // path can be built only afterwards.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path root(pattern);
  std::filesystem::create_directories(root / "AC");
  std::filesystem::create_directories(root / "BAT0");
  // The tree has the layout of Linux's power_supply class. It must hold its starting values, mains
  // on and 80 percent, before the registrations below, so that the later writes count as changes.
  WriteFile(root / "AC/type", "Mains");
  WriteFile(root / "AC/online", "1");
  WriteFile(root / "BAT0/type", "Battery");
  WriteFile(root / "BAT0/capacity", "80");
  winpal::SetPowerSupplyRoot(root.string());
  winpal::SetPowerPollInterval(5);

  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = CountingProc;
  windowClass.lpszClassName = u"WinpalPowerTestClass";
  ASSERT_NE(RegisterClassExW(&windowClass), 0);
  HWND window = CreateWindowExW(0, u"WinpalPowerTestClass", u"Power", 0, 0, 0, 0, 0, nullptr,
                                nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);

  HPOWERNOTIFY line = RegisterPowerSettingNotification(window, &GUID_ACDC_POWER_SOURCE,
                                                       DEVICE_NOTIFY_WINDOW_HANDLE);
  HPOWERNOTIFY percent = RegisterPowerSettingNotification(
      window, &GUID_BATTERY_PERCENTAGE_REMAINING, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(line, nullptr);
  ASSERT_NE(percent, nullptr);
  EXPECT_EQ(GetPowerSettingRegistrationCountForTesting(), 2u);

  // One value changes at a time, and its broadcast is taken from the queue before the next write:
  // first the line goes from 1 to 0, then the charge from 80 to 79.
  WriteFile(root / "AC/online", "0");
  EXPECT_TRUE(WaitForPowerBroadcast(window));
  WriteFile(root / "BAT0/capacity", "79");
  EXPECT_TRUE(WaitForPowerBroadcast(window));

  EXPECT_TRUE(UnregisterPowerSettingNotification(line));
  // A handle is good for one removal. The second attempt must fail without disturbing the other
  // registration, which is still removed normally below.
  EXPECT_FALSE(UnregisterPowerSettingNotification(line));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(UnregisterPowerSettingNotification(percent));
  EXPECT_EQ(GetPowerSettingRegistrationCountForTesting(), 0u);
  EXPECT_TRUE(DestroyWindow(window));
  // A class can be unregistered only once its last window is gone, hence the order.
  EXPECT_TRUE(UnregisterClassW(u"WinpalPowerTestClass", nullptr));
  std::filesystem::remove_all(root);
}

TEST_F(WinpalPower, RegistrationRefusesOtherRecipientsAndSettings) {
  const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = CountingProc;
  windowClass.lpszClassName = u"WinpalPowerRefusals";
  ASSERT_NE(RegisterClassExW(&windowClass), 0);
  HWND window = CreateWindowExW(0, u"WinpalPowerRefusals", u"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  // Each row spoils one argument and keeps the others valid, so the error can come from that
  // argument alone. A bad recipient has its own error code; a bad setting or flag shares the
  // general one.
  const struct {
    HANDLE mRecipient;
    const GUID* mGuid;
    DWORD mFlags;
    DWORD mError;
  } cases[] = {
      {window, &other, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
      {window, nullptr, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
      {window, &GUID_ACDC_POWER_SOURCE, 1, ERROR_INVALID_PARAMETER},
      {reinterpret_cast<HANDLE>(0x7777), &GUID_ACDC_POWER_SOURCE, DEVICE_NOTIFY_WINDOW_HANDLE,
       ERROR_INVALID_WINDOW_HANDLE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegisterPowerSettingNotification(c.mRecipient, c.mGuid, c.mFlags), nullptr);
    EXPECT_EQ(GetLastError(), c.mError);
  }
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_TRUE(UnregisterClassW(u"WinpalPowerRefusals", nullptr));
}

// A child that waits to be killed, so that its priority can change freely.
class WinpalPriority : public testing::Test {
 protected:
  void SetUp() override {
    mChild = fork();
    if (mChild == 0) {
      // The child must never return into the test runner, or it would run the tests a second time.
      // pause() comes back after a handled signal, hence the loop.
      for (;;) pause();
    }
    ASSERT_GT(mChild, 0);
  }
  void TearDown() override {
    kill(mChild, SIGKILL);
    // Reaps the killed child, which would otherwise stay as a zombie until the test program ends.
    waitpid(mChild, nullptr, 0);
  }
  pid_t mChild = -1;
};

// Whether this account may take a process's nice value back down to 0.
bool MayRaisePriority() {
  struct rlimit limit;
  if (geteuid() == 0) return true;
  // The kernel lets a process lower nice values down to 20 minus this limit. A limit of 20
  // therefore reaches 0, while a limit of 10 would stop at 10.
  return getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur >= 20;
}

TEST_F(WinpalPriority, ClassesMapToNiceValues) {
  HANDLE process = OpenProcess(PROCESS_SET_INFORMATION, FALSE, static_cast<DWORD>(mChild));
  ASSERT_NE(process, nullptr);
  const struct {
    DWORD mClass;
    // Ordered by rising nice value, since any account may go from 10 to 19 but not back.
    int mNice;
  } lowering[] = {{BELOW_NORMAL_PRIORITY_CLASS, 10}, {IDLE_PRIORITY_CLASS, 19}};
  // Under nice the child starts lower already; only what lowers it further is tried then.
  const int start = getpriority(PRIO_PROCESS, static_cast<id_t>(mChild));
  for (const auto& c : lowering) {
    // With a start of 15 and no right to raise, the step to 10 is skipped and the step to 19 still
    // runs. As 19 is the highest nice value, that last step is never skipped.
    if (c.mNice < start && !MayRaisePriority()) continue;
    ASSERT_TRUE(SetPriorityClass(process, c.mClass));
    // Checked twice: the kernel's own value shows that the child really changed, and the class
    // read back shows that the mapping also works in reverse.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(mChild)), c.mNice);
    EXPECT_EQ(GetPriorityClass(process), c.mClass);
  }
  if (MayRaisePriority()) {
    EXPECT_TRUE(SetPriorityClass(process, NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(GetPriorityClass(process), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  } else {
    // The child stands at 19 here, so going back to normal needs a right this account lacks. The
    // refusal must leave the idle class in place.
    EXPECT_FALSE(SetPriorityClass(process, NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(GetPriorityClass(process), static_cast<DWORD>(IDLE_PRIORITY_CLASS));
  }
  // A value that is no priority class is refused as a bad parameter, whatever the account may do.
  EXPECT_FALSE(SetPriorityClass(process, 0x12345));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(CloseHandle(process));
}

}  // namespace
