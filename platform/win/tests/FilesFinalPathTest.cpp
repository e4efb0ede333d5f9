// GetFinalPathNameByHandleW: the path a handle reached, through links, in the "\\?\" form.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/win/kernel32_files.h"
#include "platform/win/tests/WinTestSupport.h"

namespace winpal {
namespace {

// Checks that a handle reports the path of the file it reached and not the path it was opened by.
// FinalPathOf opens a path, asks for the final name and closes the handle. RealHost resolves the
// expected side through realpath, and the tests compare the two with the "\\?\" prefix added. The
// second test covers the size reported for a short buffer, a refused flag and a null handle.
class FinalPathTest : public testing::ScratchTest {
 public:
  std::u16string FinalPathOf(const std::u16string& aPath, DWORD aFlags = 0) {
    // No access rights are requested, since only the name is wanted. The backup flag is what
    // allows a directory to be opened.
    HANDLE handle = CreateFileW(aPath.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    WCHAR buffer[MAX_PATH];
    const DWORD length = GetFinalPathNameByHandleW(handle, buffer, MAX_PATH, aFlags);
    CloseHandle(handle);
    // A return of 0 is a failure and MAX_PATH or more means the buffer was too small. Both become
    // an empty string, which cannot equal an expected path, as those start with the prefix.
    return length && length < MAX_PATH ? std::u16string(buffer, length) : std::u16string();
  }
  std::string RealHost(const std::string& aName) {
    char real[PATH_MAX];
    // The scratch directory may itself lie behind a link, so the expected path has to be resolved
    // as well.
    EXPECT_NE(realpath(Host(aName).c_str(), real), nullptr);
    return real;
  }
};

TEST_F(FinalPathTest, FollowsLinksToFilesAndDirectories) {
  ASSERT_EQ(mkdir(Host("dir").c_str(), 0777), 0);
  testing::WriteHostFile(Host("dir/file.txt"), "x");
  ASSERT_EQ(symlink(Host("dir").c_str(), Host("dirlink").c_str()), 0);
  ASSERT_EQ(symlink(Host("dir/file.txt").c_str(), Host("filelink").c_str()), 0);

  EXPECT_EQ(FinalPathOf(W("dirlink")), u"\\\\?\\" + Win(RealHost("dir")));
  EXPECT_EQ(FinalPathOf(W("filelink")), u"\\\\?\\" + Win(RealHost("dir/file.txt")));
  // A path without a link of its own goes through the same steps and must give the same name as
  // the link to that file.
  EXPECT_EQ(FinalPathOf(W("dir\\file.txt")), u"\\\\?\\" + Win(RealHost("dir/file.txt")));
}

TEST_F(FinalPathTest, ReportsTheNeededSizeAndRefusesOtherForms) {
  testing::WriteHostFile(Host("f"), "x");
  HANDLE handle = CreateFileW(W("f").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  const std::u16string expected = u"\\\\?\\" + Win(RealHost("f"));
  WCHAR small[4];
  // Four characters hold no more than the prefix, so the call returns the size needed with the
  // terminator: a path of 20 characters gives 21.
  EXPECT_EQ(GetFinalPathNameByHandleW(handle, small, 4, 0), expected.size() + 1);
  WCHAR buffer[MAX_PATH];
  SetLastError(0);
  EXPECT_EQ(GetFinalPathNameByHandleW(handle, buffer, MAX_PATH, 0x2 /* VOLUME_NAME_NT */), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(handle);

  SetLastError(0);
  // Buffer and flags are valid here, which leaves the null handle as the one reason to fail.
  EXPECT_EQ(GetFinalPathNameByHandleW(nullptr, buffer, MAX_PATH, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
}  // namespace winpal
