// The restart registration follows "toolkit.winRegisterApplicationRestart".
#include <gtest/gtest.h>

#include <string>

#include "kelcom/build/KelcomInit.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/components/bqComponentUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/kernel32_process.h"
#include "toolkit/vre/Relaunch.h"
#include "toolkit/vre/VREMain.h"

namespace {

// Switches one preference on and off and checks, through the operating system's own query, which
// command line is registered for an application restart. The fixture starts the component model on
// a scratch directory, takes a reference to the preferences service and points the global relaunch
// arguments at a vector it owns; the test then alternates between writing the preference and
// calling the update function. The registration belongs to the process, so tear-down resets the
// globals and removes it before the base class cleans up.
class RestartRegistrationTest : public halvane::testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_EQ(BQ_InitKelcom(nullptr, halvane::testing::FileFor(Root()), nullptr), BQ_OK);
    ASSERT_EQ(CallGetServiceByContractID("@halvane/preferences-service;1", bqISupports::kIID,
                                         reinterpret_cast<void**>(getter_AddRefs(mPrefs))),
              BQ_OK);
    halvane::gRelaunchArgc = 3;
    halvane::gRelaunchArgv = mArgv;
  }
  void TearDown() override {
    halvane::gRelaunchArgc = 0;
    halvane::gRelaunchArgv = nullptr;
    EXPECT_EQ(UnregisterApplicationRestart(), S_OK);
    ScratchDirTest::TearDown();
  }
  // The registered line, or "<none>".
  static std::u16string Registered() {
    WCHAR buffer[256];
    DWORD size = 256;
    DWORD flags = 0;
    if (GetApplicationRestartSettings(GetCurrentProcess(), buffer, &size, &flags) != S_OK) {
      return u"<none>";
    }
    EXPECT_EQ(flags, DWORD(RESTART_NO_CRASH | RESTART_NO_HANG));
    return std::u16string(reinterpret_cast<const char16_t*>(buffer));
  }

  char mProgram[16] = "C:\\orlest.exe";
  char mFlag[8] = "-foo";
  char mSpaced[8] = "a b";
  char* mArgv[4] = {mProgram, mFlag, mSpaced, nullptr};
  bqCOMPtr<bqISupports> mPrefs;
};

TEST_F(RestartRegistrationTest, ThePreferenceRegistersAndUnregisters) {
  constexpr char kPref[] = "toolkit.winRegisterApplicationRestart";
  halvane::UpdateApplicationRestartRegistration(kPref, nullptr);
  EXPECT_EQ(Registered(), u"<none>");  // off by default

  ASSERT_EQ(Preferences::SetBoolValue(kPref, true), BQ_OK);
  halvane::UpdateApplicationRestartRegistration(kPref, nullptr);
  // The program path is left out and the argument with a space gets quotes.
  EXPECT_EQ(Registered(), u"-os-restarted -foo \"a b\"");

  ASSERT_EQ(Preferences::SetBoolValue(kPref, false), BQ_OK);
  halvane::UpdateApplicationRestartRegistration(kPref, nullptr);
  EXPECT_EQ(Registered(), u"<none>");

  // Turning it on again shows that unregistering does not rule out a later registration.
  ASSERT_EQ(Preferences::SetBoolValue(kPref, true), BQ_OK);
  halvane::UpdateApplicationRestartRegistration(kPref, nullptr);
  EXPECT_EQ(Registered(), u"-os-restarted -foo \"a b\"");
}

}  // namespace
