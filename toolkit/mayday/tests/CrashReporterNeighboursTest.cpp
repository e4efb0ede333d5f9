// Crash reporting behind the seams of the start-up, the threads, shutdown and the aborts.
#include <gtest/gtest.h>

#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/ThreadsHooks.h"
#include "toolkit/mayday/CrashReporterNeighbours.h"
#include "toolkit/mayday/tests/MaydayTestSupport.h"
#include "toolkit/vre/CrashReporterHooks.h"

namespace Mayday {
namespace {

using testing::Member;

// Calls crash reporting only through the hook tables that other modules hold, so it passes only if
// InstallCrashReporterNeighbours has filled those tables. Each test installs the hooks, looks up
// an annotation id by name, tries calls with recording off, then repeats the work inside an
// AutoRecording scope and reads the result back from a crash-time object. The hook tables are
// process-wide state, so each test ends with ResetCrashReporterNeighbours to keep its hooks out of
// the next one.
TEST(CrashReporterNeighbours, SeamsReachCrashReportingAndAreTakenBack) {
  InstallCrashReporterNeighbours();
  const auto& hooks = halvane::vre::GetCrashReporterHooks();
  uint32_t id = 0;
  EXPECT_TRUE(hooks.lookUpAnnotation(bqCString("DumperError"), &id));
  EXPECT_EQ(id, 57u);
  EXPECT_FALSE(hooks.lookUpAnnotation(bqCString("dumpererror"), &id));
  EXPECT_FALSE(hooks.isCrashReportingOn());
  EXPECT_EQ(hooks.recordAnnotationCopy(id, bqCString("x")), BQ_ERROR_NOT_INITIALIZED);
  // Recording is still off here, yet 500 gives the argument error while the valid id 57 above
  // gives "not initialized": the id is checked before the recording state.
  EXPECT_EQ(hooks.recordAnnotationCopy(500, bqCString("x")), BQ_ERROR_INVALID_ARG);
  EXPECT_FALSE(hooks.isAnnotationAllowedForReport(uint32_t(Annotation::ServerURL)));
  {
    testing::AutoRecording on;
    halvane::GetThreadsServiceHooks().annotateCrashReport("ThreadLastCreateError", "12");
    halvane::GetThreadsServiceHooks().annotateCrashReport("KelcomSpinEventLoopStack", "a|b");
    halvane::GetThreadsServiceHooks().annotateCrashReport("NotAnAnnotation", "x");
    halvane::GetAppShutdownHooks().annotateShutdownReason("OSShutdown");
    halvane::GetDiagnosticsCrashReporterHooks().appendNotes("note ");
    halvane::GetDiagnosticsCrashReporterHooks().recordAbortMessage("aborted");
    std::string object = testing::CrashTimeObject();
    for (auto [name, value] : {std::pair{"ThreadLastCreateError", "12"},
                               {"KelcomSpinEventLoopStack", "a|b"},
                               {"ShutdownReason", "OSShutdown"},
                               {"Notes", "note "},
                               {"AbortMessage", "aborted"}}) {
      EXPECT_NE(object.find(Member(name, value)), std::string::npos) << object;
    }
    // A null value takes the annotation out, so its name must vanish from the next object rather
    // than stay with an empty value.
    halvane::GetThreadsServiceHooks().annotateCrashReport("ThreadLastCreateError", nullptr);
    EXPECT_EQ(testing::CrashTimeObject().find("ThreadLastCreateError"), std::string::npos);
  }
  ResetCrashReporterNeighbours();
  // The lookup fails here because the hook itself is gone, not because the name is unknown.
  EXPECT_FALSE(halvane::vre::GetCrashReporterHooks().lookUpAnnotation(bqCString("BuildID"), &id));
}

// The start-up registers its safe-mode flag: the report shows the value at crash time.
TEST(CrashReporterNeighbours, ALiveFlagIsReadWhenTheReportIsWritten) {
  InstallCrashReporterNeighbours();
  const auto& hooks = halvane::vre::GetCrashReporterHooks();
  uint32_t safeMode = 0;
  ASSERT_TRUE(hooks.lookUpAnnotation(bqCString("SafeMode"), &safeMode));
  static bool flag = false;  // registered beyond the test's scope
  // The id is valid, so the refusal comes from recording being off; the same call succeeds inside
  // the scope below.
  EXPECT_EQ(hooks.registerAnnotationBool(safeMode, &flag), BQ_ERROR_NOT_INITIALIZED);
  {
    testing::AutoRecording on;
    EXPECT_EQ(hooks.registerAnnotationBool(500, &flag), BQ_ERROR_INVALID_ARG);
    ASSERT_EQ(hooks.registerAnnotationBool(safeMode, &flag), BQ_OK);
    // The flag was false when it was registered, so a "1" in the object proves that the pointer is
    // read at writing time and no value was copied earlier.
    flag = true;
    EXPECT_NE(testing::CrashTimeObject().find(Member("SafeMode", "1")), std::string::npos);
    EXPECT_EQ(hooks.unrecordAnnotation(safeMode), BQ_OK);
  }
  ResetCrashReporterNeighbours();
}

}  // namespace
}  // namespace Mayday
