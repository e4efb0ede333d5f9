// An injected failure of SHGetKnownFolderPath: no path comes back, the Windows error is reported,
// and the next lookup works again.
#include <gtest/gtest.h>

#include <string>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/ole32.h"
#include "platform/win/shell32.h"

namespace winpal {
namespace {

TEST(KnownFoldersFaultTest, AnInjectedFailureGivesNoPathOnce) {
  ClearInjectedFaults();
  InjectFault("SHGetKnownFolderPath", ERROR_FILE_NOT_FOUND);
  PWSTR path = reinterpret_cast<PWSTR>(uintptr_t(1));
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(path, nullptr);

  // The fault was consumed: the next lookup answers as usual.
  EXPECT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Windows, 0, nullptr, &path)));
  ASSERT_NE(path, nullptr);
  CoTaskMemFree(path);
  ClearInjectedFaults();
}

// The legacy lookup knows only the system folder, in the ANSI code page, and fails like the
// known-folder lookup when a fault is injected.
TEST(KnownFoldersFaultTest, TheLegacyLookupAnswersTheSystemFolderOnly) {
  ClearInjectedFaults();
  SetSystemDirectoryRoot("/srv/sys dir");
  char path[MAX_PATH + 1] = {};
  ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_SYSTEM, FALSE));
  EXPECT_STREQ("C:\\srv\\sys dir", path);
  EXPECT_FALSE(SHGetSpecialFolderPathA(nullptr, path, 26, FALSE));
  SetSystemDirectoryRoot("/" + std::string(MAX_PATH, 'x'));
  EXPECT_FALSE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_SYSTEM, FALSE));
  SetSystemDirectoryRoot("/usr/lib");
  InjectFault("SHGetSpecialFolderPathA", ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_SYSTEM, FALSE));
  ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_SYSTEM, FALSE));
  EXPECT_STREQ("C:\\usr\\lib", path);
  ResetHostSettings();
  ClearInjectedFaults();
}

}  // namespace
}  // namespace winpal
