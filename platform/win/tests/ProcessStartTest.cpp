// What a program needs around starting another: the job it may run in, the tick counter, system
// message texts, waiting for a started program to become ready for input, and starting one as
// the current user with that user's environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/win/advapi32_security.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_sync.h"
#include "platform/win/user32.h"
#include "platform/win/userenv.h"

namespace {

// The tests start a real helper program and read the outcome back through handles, exit codes and
// GetLastError. StartHelper and Finish bracket a child's life: the record returned by the first
// carries two open handles, which the second closes once the child has ended. Job state, the clock
// and the environment belong to the whole test process, so the tests that change them put them
// back before they return.
std::u16string WindowsForm(const std::string& aHostPath) {
  // Expects an absolute ASCII path: /opt/bin/helper becomes C:\opt\bin\helper, one UTF-16 unit for
  // each byte.
  std::u16string path = u"C:";
  for (char c : aHostPath) path.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
  return path;
}

// Passed as the application name, so the first word of a command line only fills the child's
// argv[0].
const std::u16string kHelper = WindowsForm(WINPAL_PROCESS_HELPER);

// CreateProcessW wants a writable command line, hence the local copy. The leading "helper" takes
// the place of argv[0], so aArguments begins with the word that picks the helper's action.
PROCESS_INFORMATION StartHelper(const std::u16string& aArguments) {
  std::u16string line = u"helper " + aArguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  EXPECT_TRUE(CreateProcessW(kHelper.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info))
      << GetLastError();
  return info;
}

// Ends the caller's ownership of both handles. A child that outlasts the minute is reported, but
// its handles are closed all the same.
void Finish(const PROCESS_INFORMATION& aInfo) {
  EXPECT_EQ(WaitForSingleObject(aInfo.hProcess, 60000), WAIT_OBJECT_0);
  CloseHandle(aInfo.hThread);
  CloseHandle(aInfo.hProcess);
}

TEST(WinpalJobs, OnlyASimulatedJobIsSeen) {
  struct Row {
    const char* mName;
    bool mInJob;
    DWORD mFlags;
  } rows[] = {
      {"no job", false, 0},
      {"kill on close with break-away", true,
       JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK},
      {"kill on close only", true, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE},
  };
  for (const Row& row : rows) {
    winpal::SimulateJob(row.mInJob, row.mFlags);
    // Starts at 2, neither TRUE nor FALSE, so a call that succeeds without writing its answer
    // fails the comparison.
    BOOL inJob = 2;
    ASSERT_TRUE(IsProcessInJob(GetCurrentProcess(), nullptr, &inJob)) << row.mName;
    EXPECT_EQ(inJob, row.mInJob ? TRUE : FALSE) << row.mName;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = {};
    DWORD length = 0;
    BOOL queried = QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info,
                                             sizeof(info), &length);
    EXPECT_EQ(queried, row.mInJob ? TRUE : FALSE) << row.mName;
    if (queried) {
      EXPECT_EQ(info.BasicLimitInformation.LimitFlags, row.mFlags) << row.mName;
      EXPECT_EQ(length, 144u);
      // One byte less than the 144 reported above has to be refused.
      EXPECT_FALSE(QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, 143,
                                             nullptr));
      EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_LENGTH));
    }
  }
  // The simulated job outlives this test body, so it is switched off for the tests that follow.
  winpal::SimulateJob(false);
}

TEST(WinpalTime, TickCountFollowsTheMonotonicClock) {
  // The clock counts nanoseconds and the tick counter milliseconds: 5,000,000,123,456,789 divided
  // by 1,000,000 is 5,000,000,123, with the rest dropped. The result is above 2^32, so a count
  // narrowed to 32 bits would not pass.
  winpal::SetMonotonicClock([] { return int64_t(5'000'000'123'456'789); });
  EXPECT_EQ(GetTickCount64(), 5'000'000'123ull);
  winpal::SetMonotonicClock({});
}

TEST(WinpalMessages, SystemTextsOfTheLayersErrors) {
  WCHAR* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of a pointer, hence the
  // cast. The function stores its own allocation there, which the caller releases with LocalFree.
  DWORD units = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, ERROR_FILE_NOT_FOUND, 0x400, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  ASSERT_GT(units, 0u);
  EXPECT_EQ(std::u16string(text, units), u"The system cannot find the file specified.\r\n");
  LocalFree(text);

  // Eight units are too few for the access-denied text, and the call must fail rather than return
  // a shortened text.
  WCHAR small[8];
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, small, 8,
                           nullptr),
            0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x7FFF, 0, small, 8, nullptr), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MR_MID_NOT_FOUND));
}

TEST(WinpalInputIdle, ReadyOnceTheMainThreadWaitsOnItsQueue) {
  // A program without a message loop is never ready: the answer comes at once.
  PROCESS_INFORMATION plain = StartHelper(u"sleep 60000");
  EXPECT_EQ(WaitForInputIdle(plain.hProcess, 10000), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_GUI_PROCESS));
  // The child would sleep for a minute. Ending it and waiting for the end makes sure the next call
  // meets a finished process.
  ASSERT_TRUE(TerminateProcess(plain.hProcess, 0));
  ASSERT_EQ(WaitForSingleObject(plain.hProcess, 60000), WAIT_OBJECT_0);
  // Once ended, there is nothing to wait for.
  EXPECT_EQ(WaitForInputIdle(plain.hProcess, 10000), 0u);
  Finish(plain);

  // One that waits on its queue becomes ready; the loop only guards against a hang.
  PROCESS_INFORMATION looping = StartHelper(u"idle 600000");
  DWORD answer = WAIT_FAILED;
  // Just after the start the child may not have reached its queue yet, which reads as
  // ERROR_NOT_GUI_PROCESS. Only that error is tried again; another one stops the test.
  for (int i = 0; i < 60000 && answer != 0; ++i) {
    answer = WaitForInputIdle(looping.hProcess, 10000);
    if (answer != 0) {
      ASSERT_EQ(GetLastError(), DWORD(ERROR_NOT_GUI_PROCESS));
      Sleep(1);
    }
  }
  EXPECT_EQ(answer, 0u);
  ASSERT_TRUE(TerminateProcess(looping.hProcess, 0));
  Finish(looping);
}

TEST(WinpalUserProcess, OnlyTheCurrentUsersTokenStartsAProcess) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // Set before the block is built, because the search below expects to find it among the inherited
  // variables.
  ASSERT_TRUE(SetEnvironmentVariableW(u"WINPAL_USERENV_VAR", u"seen"));
  LPVOID block = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&block, token, TRUE));
  bool found = false;
  // The block is a row of terminated strings closed by an empty one. Stepping over length + 1
  // units lands on the next entry, and a zero unit there ends the walk.
  for (const WCHAR* entry = static_cast<const WCHAR*>(block); *entry;
       entry += std::char_traits<char16_t>::length(entry) + 1) {
    found = found || std::u16string(entry) == u"WINPAL_USERENV_VAR=seen";
  }
  EXPECT_TRUE(found);
  LPVOID empty = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&empty, token, FALSE));
  // Without inheritance the block starts with its closing terminator, so it has no entries.
  EXPECT_EQ(static_cast<const WCHAR*>(empty)[0], 0);
  EXPECT_TRUE(DestroyEnvironmentBlock(empty));

  std::u16string line = u"helper exit 7";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // The block holds UTF-16 text, which CREATE_UNICODE_ENVIRONMENT has to announce.
  ASSERT_TRUE(CreateProcessAsUserW(token, kHelper.c_str(), line.data(), nullptr, nullptr, FALSE,
                                   CREATE_UNICODE_ENVIRONMENT, block, nullptr, &startup, &info))
      << GetLastError();
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  EXPECT_TRUE(DestroyEnvironmentBlock(block));

  // Not a token at all.
  EXPECT_FALSE(CreateProcessAsUserW(GetCurrentProcess(), kHelper.c_str(), line.data(), nullptr,
                                    nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  CloseHandle(token);
  ASSERT_TRUE(SetEnvironmentVariableW(u"WINPAL_USERENV_VAR", nullptr));
}

}  // namespace
