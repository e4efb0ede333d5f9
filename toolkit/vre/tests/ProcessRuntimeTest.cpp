// The process's COM runtime on the main thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/win/ole32.h"
#include "toolkit/vre/ProcessRuntime.h"
#include "toolkit/vre/tests/FreshProcess.h"

using namespace halvane::mscom;

namespace {

// The one-time set-up is per process: each case runs IN_FRESH_PROCESS.

TEST(ProcessRuntimeDeathTest, BrowserEntersTheSTAAndSecuresTheProcessOnce) {
  IN_FRESH_PROCESS({
    {
      ProcessRuntime runtime(ProcessRuntime::ProcessCategory::Browser);
      EXPECT_EQ(runtime.GetApartmentResult(), S_OK);
      APTTYPE type;
      APTTYPEQUALIFIER qualifier;
      ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
      EXPECT_EQ(type, APTTYPE_MAINSTA);
      EXPECT_FALSE(IsCurrentThreadInMTA());
      // The security is set; the global options object does not exist on this host.
      EXPECT_EQ(detail::CurrentProcessInitState(), detail::ProcessInitState::SecurityDone);
      EXPECT_EQ(runtime.GetHResult(), REGDB_E_CLASSNOTREG);
      EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 2, nullptr, 0, nullptr),
                RPC_E_TOO_LATE);
    }
    // The runtime took its apartment with it.
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
  });
}

TEST(ProcessRuntimeDeathTest, ASecondRuntimeKeepsTheFirstsSecurity) {
  IN_FRESH_PROCESS({
    ProcessRuntime first(ProcessRuntime::ProcessCategory::Child);
    EXPECT_EQ(first.GetApartmentResult(), S_OK);
    // In the apartment already: S_FALSE, which ends the set-up and still needs an uninitialise.
    ProcessRuntime second(ProcessRuntime::ProcessCategory::Child);
    EXPECT_EQ(second.GetApartmentResult(), S_FALSE);
    EXPECT_EQ(second.GetHResult(), S_FALSE);
    EXPECT_EQ(detail::CurrentProcessInitState(), detail::ProcessInitState::SecurityDone);
  });
}

TEST(ProcessRuntimeDeathTest, SecurityAlreadySetByOthersCountsAsSet) {
  IN_FRESH_PROCESS({
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 2, nullptr, 0, nullptr), S_OK);
    CoUninitialize();
    ProcessRuntime runtime(ProcessRuntime::ProcessCategory::Browser);
    EXPECT_EQ(detail::CurrentProcessInitState(), detail::ProcessInitState::SecurityDone);
  });
}

}  // namespace
