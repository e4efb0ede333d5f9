// The process's COM runtime on the main thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ipc/mscom/ProcessRuntime.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/ole32.h"
#include "toolkit/vre/tests/FreshProcess.h"

using namespace halvane::mscom;

namespace {

// Runs in the parent test process before any case starts its fresh process.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// The one-time set-up is per process: each case runs IN_FRESH_PROCESS.

TEST(ProcessRuntimeDeathTest, BrowserEntersTheSTAAndSecuresTheProcessOnce) {
  // The inner block ends the first runtime before the later checks. While it lives, RPC_E_TOO_LATE
  // shows that security is already set, since COM accepts CoInitializeSecurity once per process.
  // Afterwards the thread has no apartment of its own and counts as implicitly in the MTA. The
  // recorded calls cover only the second constructor, which must enter the STA afresh yet create
  // no COM object.
  IN_FRESH_PROCESS({
    {
      ProcessRuntime runtime(ProcessRuntime::ProcessCategory::Browser);
      EXPECT_EQ(runtime.GetApartmentResult(), S_OK);
      EXPECT_EQ(runtime.GetApartmentFlags(), DWORD(COINIT_APARTMENTTHREADED));
      APTTYPE type;
      APTTYPEQUALIFIER qualifier;
      ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
      EXPECT_EQ(type, APTTYPE_MAINSTA);
      EXPECT_FALSE(IsCurrentThreadInMTA());
      EXPECT_EQ(halvane::mscom::detail::CurrentProcessInitState(),
                halvane::mscom::detail::ProcessInitState::Complete);
      EXPECT_EQ(runtime.GetHResult(), S_OK);
      EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 2, nullptr, 0, nullptr),
                RPC_E_TOO_LATE);
    }
    // The runtime took its apartment with it; the process's implicit MTA stays.
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_EQ(type, APTTYPE_MTA);
    EXPECT_EQ(qualifier, APTTYPEQUALIFIER_IMPLICIT_MTA);
    // A later runtime finds the set-up where the first left it and does not secure again.
    winpal::StartRecordingCalls();
    ProcessRuntime again(ProcessRuntime::ProcessCategory::Browser);
    std::vector<std::string> calls = winpal::StopRecordingCalls();
    EXPECT_EQ(again.GetApartmentResult(), S_OK);
    EXPECT_EQ(again.GetHResult(), S_OK);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CoCreateInstance"), 0);
  });
}

// Both runtimes live on one thread and ask for the same flags, so COM answers the second with
// S_FALSE. That is a success code but not S_OK, and GetHResult passes it on unchanged, so a caller
// comparing with S_OK would take it for a failure.
TEST(ProcessRuntimeDeathTest, ASecondRuntimeKeepsTheFirstsSecurity) {
  IN_FRESH_PROCESS({
    ProcessRuntime first(ProcessRuntime::ProcessCategory::Child);
    EXPECT_EQ(first.GetApartmentResult(), S_OK);
    EXPECT_EQ(first.GetApartmentFlags(), DWORD(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    // In the apartment already: S_FALSE, which ends the set-up and still needs an uninitialise.
    ProcessRuntime second(ProcessRuntime::ProcessCategory::Child);
    EXPECT_EQ(second.GetApartmentResult(), S_FALSE);
    EXPECT_EQ(second.GetHResult(), S_FALSE);
    EXPECT_EQ(halvane::mscom::detail::CurrentProcessInitState(),
              halvane::mscom::detail::ProcessInitState::Complete);
  });
}

// The test's own initialise counts 1, the runtime's S_FALSE makes it 2, and its destructor brings
// it back to 1. A second uninitialise would reach 0 and take the thread out of its STA before the
// check.
TEST(ProcessRuntimeDeathTest, AnSFalseRuntimeUninitialisesOnce) {
  IN_FRESH_PROCESS({
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE), S_OK);
    { ProcessRuntime runtime(ProcessRuntime::ProcessCategory::Child); }
    // Ours is still counted: exactly one uninitialise was the runtime's.
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_NE(type, APTTYPE_MTA);
    CoUninitialize();
  });
}

// The test uses up the one CoInitializeSecurity call itself, so a set-up that passed
// RPC_E_TOO_LATE on as a failure would show here. It leaves its apartment first, because a runtime
// that finds the thread already initialised gets S_FALSE and stops before the security step.
TEST(ProcessRuntimeDeathTest, SecurityAlreadySetByOthersCountsAsSet) {
  IN_FRESH_PROCESS({
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 2, nullptr, 0, nullptr), S_OK);
    CoUninitialize();
    ProcessRuntime runtime(ProcessRuntime::ProcessCategory::Browser);
    EXPECT_EQ(runtime.GetHResult(), S_OK);
    EXPECT_EQ(halvane::mscom::detail::CurrentProcessInitState(),
              halvane::mscom::detail::ProcessInitState::Complete);
  });
}

}  // namespace
