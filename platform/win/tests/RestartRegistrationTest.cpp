// The restart registration: kept per process and read back with the Windows sizing rules.
#include <gtest/gtest.h>

#include <string>

#include "platform/win/kernel32_process.h"

namespace {

// Registers a restart command line with flags and reads it back through buffers that are missing,
// too short and large enough. A second test checks that refused registrations leave the earlier
// one in place. The registration belongs to the whole process, so the fixture removes it after
// each test to keep the tests independent.
class RestartRegistrationTest : public ::testing::Test {
 protected:
  // Succeeds even when nothing is registered, as after the first test, which unregisters by
  // itself.
  void TearDown() override { EXPECT_EQ(UnregisterApplicationRestart(), S_OK); }
};

TEST_F(RestartRegistrationTest, RegisteredLineAndFlagsReadBack) {
  DWORD size = 0;
  DWORD flags = 0;
  EXPECT_EQ(GetApplicationRestartSettings(GetCurrentProcess(), nullptr, &size, &flags),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));

  const std::u16string line = u"-os-restarted \"a b\"";
  ASSERT_EQ(RegisterApplicationRestart(reinterpret_cast<PCWSTR>(line.c_str()),
                                       RESTART_NO_CRASH | RESTART_NO_HANG),
            S_OK);
  EXPECT_EQ(GetApplicationRestartSettings(GetCurrentProcess(), nullptr, &size, &flags),
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  // The size counts characters including the terminator, and a call without a buffer reports it.
  EXPECT_EQ(size, line.size() + 1);
  WCHAR shortBuffer[4];
  // The size is both input and output, so it is set again before each call to the room really
  // available.
  size = 4;
  EXPECT_EQ(GetApplicationRestartSettings(GetCurrentProcess(), shortBuffer, &size, &flags),
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  WCHAR buffer[64];
  size = 64;
  ASSERT_EQ(GetApplicationRestartSettings(GetCurrentProcess(), buffer, &size, &flags), S_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer)), line);
  EXPECT_EQ(size, line.size() + 1);
  // RESTART_NO_CRASH is 1 and RESTART_NO_HANG is 2, which together make 3.
  EXPECT_EQ(flags, 3u);

  EXPECT_EQ(UnregisterApplicationRestart(), S_OK);
  EXPECT_EQ(GetApplicationRestartSettings(GetCurrentProcess(), buffer, &size, &flags),
            HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST_F(RestartRegistrationTest, RefusedRegistrationsKeepTheOldOne) {
  ASSERT_EQ(RegisterApplicationRestart(reinterpret_cast<PCWSTR>(u"-first"), 0), S_OK);
  // A line of exactly the limit, not counting its terminator, is already too long.
  const std::u16string tooLong(RESTART_MAX_CMD_LINE, u'x');
  EXPECT_EQ(RegisterApplicationRestart(reinterpret_cast<PCWSTR>(tooLong.c_str()), 0), E_INVALIDARG);
  EXPECT_EQ(RegisterApplicationRestart(reinterpret_cast<PCWSTR>(u"-x"), 0x10), E_INVALIDARG);
  WCHAR buffer[16];
  DWORD size = 16;
  // Starts at 7 so that the 0 read back must have been written by the call.
  DWORD flags = 7;
  ASSERT_EQ(GetApplicationRestartSettings(GetCurrentProcess(), buffer, &size, &flags), S_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer)), u"-first");
  EXPECT_EQ(flags, 0u);
}

}  // namespace
