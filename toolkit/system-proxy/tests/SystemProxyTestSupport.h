// A scratch current-user hive with the Internet Settings key, the thread system with the main
// thread, and a reader whose WinINet calls are counted (and answered by the Windows layer).
#ifndef TOOLKIT_SYSTEM_PROXY_TESTS_SYSTEMPROXYTESTSUPPORT_H_
#define TOOLKIT_SYSTEM_PROXY_TESTS_SYSTEMPROXYTESTSUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"
#include "platform/win/advapi32.h"
#include "platform/win/core/HostSettings.h"
#include "toolkit/system-proxy/WindowsInternetFunctionsWrapper.h"

namespace halvane::toolkit::system::testing {

class CountingWrapper : public WindowsInternetFunctionsWrapper {
 public:
  std::atomic<int> mQueries{0};
  std::atomic<int> mStateReads{0};
  std::atomic<bool> mFailQueries{false};
  // When set, the connection reported is a dial-up one of this name.
  std::u16string mModemName;

 protected:
  BOOL QueryPerConnectionOptions(INTERNET_PER_CONN_OPTION_LISTW* aList, DWORD* aSize) override {
    ++mQueries;
    if (mFailQueries) return FALSE;
    return WindowsInternetFunctionsWrapper::QueryPerConnectionOptions(aList, aSize);
  }
  BOOL GetConnectedState(DWORD* aFlags, WCHAR* aName, DWORD aLength) override {
    ++mStateReads;
    if (!mModemName.empty()) {
      *aFlags = INTERNET_CONNECTION_MODEM;
      std::u16string name = mModemName.substr(0, aLength - 1);
      std::copy(name.begin(), name.end(), aName);
      aName[name.size()] = u'\0';
      return TRUE;
    }
    return WindowsInternetFunctionsWrapper::GetConnectedState(aFlags, aName, aLength);
  }
};

class ScratchHiveTest : public halvane::testing::ThreadSystemTest {
 protected:
  void SetUp() override {
    ThreadSystemTest::SetUp();
    char dir[] = "/tmp/system-proxy-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    mDir = dir;
    winpal::SetRegistryFilePath(mDir + "/registry.dat");
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                              u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &mKey, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // Ends the watchers of every reader made by the test, then lets the readers go while the
    // main thread is still the main thread.
    Notify("kelcom-shutdown");
    ReleaseReaders();
    RegCloseKey(mKey);
    winpal::ResetHostSettings();
    ASSERT_EQ(::system(("rm -rf '" + mDir + "'").c_str()), 0);
    ThreadSystemTest::TearDown();
  }

  virtual void ReleaseReaders() {}
  void Notify(const char* aTopic) {
    if (bqCOMPtr<bqIObserverService> observers = services::GetObserverService()) {
      (void)observers->NotifyObservers(nullptr, aTopic, nullptr);
    }
  }
  void SetText(const char16_t* aName, const std::u16string& aText) {
    ASSERT_EQ(RegSetValueExW(mKey, aName, 0, REG_SZ, reinterpret_cast<const BYTE*>(aText.c_str()),
                             DWORD((aText.size() + 1) * 2)),
              ERROR_SUCCESS);
  }
  void SetNumber(const char16_t* aName, DWORD aValue) {
    ASSERT_EQ(RegSetValueExW(mKey, aName, 0, REG_DWORD, reinterpret_cast<BYTE*>(&aValue), 4),
              ERROR_SUCCESS);
  }
  // Runs main-thread events until aDone holds; false after a generous deadline.
  template <typename F>
  bool RunUntil(F&& aDone) {
    for (int i = 0; i < 60000 && !aDone(); ++i) {
      if (!ProcessNextEventOn(nullptr, false)) halvane::testing::SleepMs(1);
    }
    return aDone();
  }

  std::string mDir;
  HKEY mKey = nullptr;
};

}  // namespace halvane::toolkit::system::testing

#endif  // TOOLKIT_SYSTEM_PROXY_TESTS_SYSTEMPROXYTESTSUPPORT_H_
