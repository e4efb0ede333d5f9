// The Restart Manager pseudo-module and the process queries it rests on: who holds a file open,
// with the start time and image that identify the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/win/core/Paths.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/rstrtmgr.h"
#include "platform/win/tests/WinTestSupport.h"

namespace winpal::testing {
namespace {

// Holds a scratch file open in this very process and checks that a Restart Manager session names
// the process as its holder. The session goes through start, register, list and end, and the list
// is asked for twice: once without room to learn the count, then with a buffer. The entry is
// compared with what the process queries say about start time and image. A separate test covers
// the time comparison which that check relies on.
class RestartManagerTest : public ScratchTest {};

TEST_F(RestartManagerTest, TheModuleListsTheProcessesHoldingAFile) {
  HMODULE module = LoadLibraryW(u"Rstrtmgr.dll");
  ASSERT_NE(module, nullptr);
  for (const char* name : {"RmStartSession", "RmRegisterResources", "RmGetList", "RmEndSession"}) {
    EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
  }
  // Both files are registered but only one is opened, so the single entry expected later must come
  // from the held one.
  WriteHostFile(Host("held"), "x");
  WriteHostFile(Host("free"), "x");
  int held = open(Host("held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  ASSERT_EQ(RmStartSession(&session, 0, key), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(std::u16string(key).size(), size_t(CCH_RM_SESSION_KEY));
  std::u16string heldPath = W("held");
  std::u16string freePath = W("free");
  LPCWSTR files[] = {heldPath.c_str(), freePath.c_str()};
  ASSERT_EQ(RmRegisterResources(session, 2, files, 0, nullptr, 0, nullptr), DWORD(ERROR_SUCCESS));

  UINT needed = 0;
  UINT count = 0;
  // Starts at a value other than RmRebootReasonNone, so the later check shows that the call wrote
  // it.
  DWORD reasons = 1;
  ASSERT_EQ(RmGetList(session, &needed, &count, nullptr, &reasons), DWORD(ERROR_MORE_DATA));
  EXPECT_EQ(needed, 1u);
  RM_PROCESS_INFO info[2] = {};
  // The count goes in as the room in the array and comes out as the entries filled: 2 offered, 1
  // returned.
  count = 2;
  ASSERT_EQ(RmGetList(session, &needed, &count, info, &reasons), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(reasons, DWORD(RmRebootReasonNone));
  EXPECT_EQ(info[0].Process.dwProcessId, GetCurrentProcessId());

  // The entry's start time is the one the process's own handle reports.
  FILETIME created, exited, kernel, user;
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
  EXPECT_EQ(CompareFileTime(&created, &info[0].Process.ProcessStartTime), 0);
  WCHAR image[1024];
  DWORD length = 1024;
  ASSERT_TRUE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, image, &length));
  std::u16string path(image, length);
  // Only the part after the last backslash is compared, since the entry carries the file name
  // without its directory.
  EXPECT_EQ(path.substr(path.rfind(u'\\') + 1), std::u16string(info[0].strAppName));
  DWORD tiny = 3;
  EXPECT_FALSE(QueryFullProcessImageNameW(GetCurrentProcess(), 0, image, &tiny));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

  close(held);
  // The previous call left 1 in the count, so the room is stated again.
  count = 2;
  ASSERT_EQ(RmGetList(session, &needed, &count, info, &reasons), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(count, 0u) << "once closed, nobody holds it";
  EXPECT_EQ(RmEndSession(session), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(RmEndSession(session), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RmGetList(session, &needed, &count, info, &reasons), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(FreeLibrary(module));
}

// Each row gives the low half first. In the second row {0, 1} is 2^32 and beats 2^32 - 1, so the
// high half decides; the last row fails if the halves are compared as signed numbers. Swapping the
// arguments must flip the sign.
TEST(FileTimeTest, CompareFileTimeOrdersBothHalves) {
  struct Row {
    FILETIME mA;
    FILETIME mB;
    LONG mExpected;
  } rows[] = {
      {{1, 0}, {1, 0}, 0},
      {{0, 1}, {0xFFFFFFFF, 0}, 1},
      {{5, 2}, {6, 2}, -1},
      {{0, 0}, {0, 0x80000000}, -1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CompareFileTime(&row.mA, &row.mB), row.mExpected);
    EXPECT_EQ(CompareFileTime(&row.mB, &row.mA), -row.mExpected);
  }
}

}  // namespace
}  // namespace winpal::testing
