/*
 * Checks the process tools service against real child processes on a POSIX system, where the
 * Windows calls show up as signals. The Kill and Crash tests fork a child that sleeps, act on its
 * pid and read the cause of death with waitpid. The other tests cover interface queries and
 * reference counts, ids that name no process, and creation through the static component table.
 * Each test makes its own service, mostly through NewService.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelcom/components/StaticComponents.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqString.h"
#include "platform/win/core/FaultInjection.h"
#include "toolkit/components/processtools/ProcessToolsService.h"

namespace {

// The component manager logs.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
// Registered during static initialization, so the environment is in place before the tests run;
// gtest takes ownership of the object.
const ::testing::Environment* const kLogging =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

using halvane::processtools::ProcessToolsService;

bqCOMPtr<bqIProcessToolsService> NewService() {
  bqCOMPtr<bqIProcessToolsService> service;
  // EXPECT is used because a gtest ASSERT cannot return from a function that has a return value.
  EXPECT_EQ(ProcessToolsService::Create(bqIProcessToolsService::kIID,
                                        reinterpret_cast<void**>(getter_AddRefs(service))),
            BQ_OK);
  return service;
}

// A child that waits to be ended; reaped by the test.
pid_t StartSleeper() {
  pid_t child = fork();
  if (child == 0) {
    // pause() returns after a handled signal, so the loop keeps the child from ever running on
    // into the test code.
    for (;;) pause();
  }
  return child;
}

// A pid no process can have: pids stay below the kernel's limit.
uint64_t UnusedPid() {
  unsigned long limit = 4194304;
  if (FILE* file = fopen("/proc/sys/kernel/pid_max", "r")) {
    // A failed parse falls back to 4194304 (2^22), the same value used when the file cannot be
    // opened.
    if (fscanf(file, "%lu", &limit) != 1) limit = 4194304;
    fclose(file);
  }
  return limit;
}

bool Recorded(const std::vector<std::string>& aCalls, const char* aName) {
  return std::find(aCalls.begin(), aCalls.end(), aName) != aCalls.end();
}

TEST(ProcessTools, QueryInterfaceAnswersItsOwnInterfacesOnly) {
  bqCOMPtr<bqIProcessToolsService> service = NewService();
  ASSERT_TRUE(service);
  bqCOMPtr<bqISupports> root;
  EXPECT_EQ(service->QueryInterface(bqISupports::kIID, reinterpret_cast<void**>(getter_AddRefs(root))), BQ_OK);
  EXPECT_EQ(root.get(), static_cast<bqISupports*>(service.get()));
  constexpr bqIID kOther = {0x12345678, 0x1234, 0x4234, {0x80, 1, 2, 3, 4, 5, 6, 7}};
  // Starts out non-null, so the later null check proves that the failed query cleared it.
  void* other = &other;
  EXPECT_EQ(service->QueryInterface(kOther, &other), BQ_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // The service pointer holds one reference and root the second, so AddRef gives 3 and Release
  // goes back to 2.
  EXPECT_EQ(service->AddRef(), 3u);
  EXPECT_EQ(service->Release(), 2u);
}

TEST(ProcessTools, PidIsTheProcessOwnId) {
  uint64_t pid = 0;
  EXPECT_EQ(NewService()->GetPid(&pid), BQ_OK);
  EXPECT_EQ(pid, static_cast<uint64_t>(getpid()));
}

TEST(ProcessTools, KillEndsAChild) {
  pid_t child = StartSleeper();
  ASSERT_GT(child, 0);
  EXPECT_EQ(NewService()->Kill(static_cast<uint64_t>(child)), BQ_OK);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // A terminated process appears here as one killed by SIGKILL, so the exit code 0 that Kill
  // passes is not what waitpid reports.
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(ProcessTools, CrashReturnsAfterTheChildDiedOfTheBreakpoint) {
  pid_t child = StartSleeper();
  ASSERT_GT(child, 0);
  EXPECT_EQ(NewService()->Crash(static_cast<uint64_t>(child)), BQ_OK);
  // The wait inside Crash has seen the end already: the child is ready to be reaped.
  int status = 0;
  // With WNOHANG, waitpid returns 0 for a child still running, so getting the pid back shows that
  // it had ended before Crash returned.
  ASSERT_EQ(waitpid(child, &status, WNOHANG), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTRAP);
}

TEST(ProcessTools, IdsThatNameNoProcessAreRefused) {
  bqCOMPtr<bqIProcessToolsService> service = NewService();
  struct Case {
    uint64_t pid;
    bqresult expected;
    bool reachesOpenProcess;
  };
  // The bounds sit on both sides of the 32-bit check. As a signed 32-bit pid, 2^31 would be
  // -2147483648 and UINT32_MAX would be -1, yet both pass the width check and must be turned down
  // when the process is opened. 2^32 would be cut to 0 by a cast, so it has to fail earlier.
  const Case cases[] = {
      {UnusedPid(), BQ_ERROR_NOT_AVAILABLE, true},
      {0, BQ_ERROR_NOT_AVAILABLE, true},
      // Negative pids here: one process group, or (for -1) every process of the user.
      {uint64_t(INT32_MAX) + 1, BQ_ERROR_NOT_AVAILABLE, true},
      {UINT32_MAX, BQ_ERROR_NOT_AVAILABLE, true},
      // Not a Windows process id at all: refused before any system call.
      {uint64_t(UINT32_MAX) + 1, BQ_ERROR_INVALID_ARG, false},
      {UINT64_MAX, BQ_ERROR_INVALID_ARG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    // One recording spans both calls, so a false expectation means that neither Kill nor Crash got
    // as far as OpenProcess.
    winpal::StartRecordingCalls();
    EXPECT_EQ(service->Kill(c.pid), c.expected);
    EXPECT_EQ(service->Crash(c.pid), c.expected);
    std::vector<std::string> calls = winpal::StopRecordingCalls();
    EXPECT_EQ(Recorded(calls, "OpenProcess"), c.reachesOpenProcess);
  }
}

TEST(ProcessTools, ComesFromTheStaticComponentTable) {
  using halvane::components::StaticComponents;
  using halvane::components::StaticModule;
  // The table is filled for this process type before the contract ID is looked up in it.
  StaticComponents::FillProcessSelectorTable(0);  // the browser process
  const StaticModule* module =
      StaticComponents::LookupContractID(bqDependentCString("@halvane/processtools-service;1"));
  ASSERT_NE(module, nullptr);
  bqCOMPtr<bqIProcessToolsService> service;
  ASSERT_EQ(StaticComponents::CreateInstanceForModule(
                module->ID(), bqIProcessToolsService::kIID,
                reinterpret_cast<void**>(getter_AddRefs(service))),
            BQ_OK);
  uint64_t pid = 0;
  EXPECT_EQ(service->GetPid(&pid), BQ_OK);
  EXPECT_EQ(pid, static_cast<uint64_t>(getpid()));
}

}  // namespace
