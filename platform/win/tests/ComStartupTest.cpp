// COM apartments, the process security and consoles as the start-up of a process sees them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/win/kernel32.h"
#include "platform/win/ole32.h"

namespace {

// Drives COM start-up calls from a known clean state and carries the outcome back through exit
// codes. IN_FRESH_PROCESS runs a test body in a death-test child, where RunAndExit turns recorded
// failures into exit code 1, because the parent sees nothing but the status. A failed ASSERT
// returns from the body alone, so the exit is still reached. Inside a body the order of calls is
// part of the test, since one call changes what the next may answer. RunOnThread adds further
// threads to such a process, while the console test runs in the test process itself.
template <class F>
void RunAndExit(F aBody) {
  aBody();
  exit(::testing::Test::HasFailure() ? 1 : 0);
}
// The main STA and the process security are per process: each case runs in a fresh one.
#define IN_FRESH_PROCESS(...) \
  EXPECT_EXIT(RunAndExit([&] { __VA_ARGS__; }), ::testing::ExitedWithCode(0), "")

// Thread body that reports its apartment type as the thread's exit code. Codes from 100 up mark
// failures and cannot be mistaken for an APTTYPE, whose values are small: 100 means initialisation
// failed, 101 that the query did.
DWORD ApartmentOfNewThread(LPVOID aCoInit) {
  DWORD coInit = *static_cast<DWORD*>(aCoInit);
  if (FAILED(CoInitializeEx(nullptr, coInit))) return 100;
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  // Asked before CoUninitialize, after which the thread would have no apartment to report.
  HRESULT hr = CoGetApartmentType(&type, &qualifier);
  CoUninitialize();
  return SUCCEEDED(hr) ? DWORD(type) : 101;
}

// Passes the address of its own parameter to the thread, which is valid because it waits without a
// time limit before returning.
DWORD RunOnThread(DWORD aCoInit) {
  HANDLE thread = CreateThread(nullptr, 0, ApartmentOfNewThread, &aCoInit, 0, nullptr);
  if (!thread) return 102;
  WaitForSingleObject(thread, INFINITE);
  // Stays as the result if GetExitCodeThread delivers nothing, which sets that case apart from 100
  // to 102.
  DWORD code = 103;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  return code;
}

// The two extra threads start while the first thread still holds the main STA; that is why a
// further STA reports APTTYPE_STA and not APTTYPE_MAINSTA. The closing query shows that one
// CoUninitialize balances the one successful initialisation.
TEST(WinpalComDeathTest, ApartmentTypesFollowTheThreadsInitialisation) {
  IN_FRESH_PROCESS({
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoGetApartmentType(nullptr, &qualifier), E_INVALIDARG);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_EQ(type, APTTYPE_MAINSTA);
    EXPECT_EQ(qualifier, APTTYPEQUALIFIER_NONE);
    // Other threads: a second STA is not the main one; the MTA is the MTA.
    EXPECT_EQ(RunOnThread(COINIT_APARTMENTTHREADED), DWORD(APTTYPE_STA));
    EXPECT_EQ(RunOnThread(COINIT_MULTITHREADED), DWORD(APTTYPE_MTA));
    CoUninitialize();
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
  });
}

// S_FALSE is a success and counts as an initialisation, so two CoUninitialize calls are needed.
// The attempt refused with RPC_E_CHANGED_MODE does not count and gets none.
TEST(WinpalComDeathTest, CoInitializeEntersASingleThreadedApartment) {
  IN_FRESH_PROCESS({
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_EQ(type, APTTYPE_MAINSTA);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoGetApartmentType(&type, &qualifier), CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitialize(reinterpret_cast<LPVOID>(1)), E_INVALIDARG);
  });
}

// The two refused calls come first to show that they do not use up the single chance: the valid
// descriptor still gets S_OK after them, and repeating it gives RPC_E_TOO_LATE. The zero-filled
// descriptor is refused because it was never initialised.
TEST(WinpalComDeathTest, SecurityIsSetOncePerProcessFromAnApartment) {
  IN_FRESH_PROCESS({
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 2, nullptr, 0, nullptr),
              CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    SECURITY_DESCRIPTOR bad = {};
    EXPECT_EQ(CoInitializeSecurity(&bad, -1, nullptr, nullptr, 0, 2, nullptr, 0, nullptr),
              E_INVALIDARG);
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_EQ(CoInitializeSecurity(&descriptor, -1, nullptr, nullptr, 0, 2, nullptr, 0, nullptr),
              S_OK);
    EXPECT_EQ(CoInitializeSecurity(&descriptor, -1, nullptr, nullptr, 0, 2, nullptr, 0, nullptr),
              RPC_E_TOO_LATE);
    CoUninitialize();
  });
}

TEST(WinpalConsole, TheProcessIsAttachedToItsParentsConsoleAlready) {
  EXPECT_FALSE(AttachConsole(ATTACH_PARENT_PROCESS));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(AllocConsole());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A process that does not exist has no console to attach to.
  EXPECT_FALSE(AttachConsole(0x7FFFFFF0u));
  // A different code from the two refusals above, so a caller can tell a missing target from a
  // console it already has.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
