// Version resources of PE files built in the test, read through the local file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "kelcom/io/tests/IoTestSupport.h"
#include "kelcom/io/tests/PeFixtures.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/version.h"

namespace halvane {
namespace {

using testing::Bytes;
using testing::PeWithVersion;

class VersionInfoTest : public io::testing::ScratchTest {
 protected:
  void Write(const std::string& aName, const Bytes& aBytes) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before anything reads it.
    std::ofstream(Host(aName), std::ios::binary)
        .write(reinterpret_cast<const char*>(aBytes.data()), std::streamsize(aBytes.size()));
  }
  // Returns the text and passes the result code out separately, so a test can tell an empty field
  // from a failed lookup. Each character is cut down to one byte, which suits the ASCII strings
  // used here.
  std::string Field(const std::string& aName, const char* aField, bqresult* aResult) {
    bqString value;
    bqCOMPtr<bqILocalFileWin> file;
    EXPECT_EQ(File(aName)->QueryInterface(bqILocalFileWin::kIID,
                                          reinterpret_cast<void**>(getter_AddRefs(file))),
              BQ_OK);
    *aResult = file->GetVersionInfoField(aField, value);
    return std::string(value.get(), value.get() + value.Length());
  }
};

TEST_F(VersionInfoTest, ReadsStringsOfTheFirstTranslation) {
  Write("app.exe", PeWithVersion(u"040904b0"));
  bqresult rv;
  EXPECT_EQ(Field("app.exe", "ProductVersion", &rv), "1.2.3");
  EXPECT_EQ(rv, BQ_OK);
  EXPECT_EQ(Field("app.exe", "FileDescription", &rv), "Test application");
  // A field the resource does not hold leaves the value empty and reports failure.
  EXPECT_EQ(Field("app.exe", "CompanyName", &rv), "");
  EXPECT_EQ(rv, BQ_ERROR_FAILURE);
}

TEST_F(VersionInfoTest, FallsBackToTheUsersLanguage) {
  Write("german.exe", PeWithVersion(u"040704b0"));
  // The block stored under 040704b0 is found only while the locale is German. The locale is read
  // on each lookup: the same file fails once LC_ALL names French.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  bqresult rv;
  EXPECT_EQ(Field("german.exe", "ProductVersion", &rv), "1.2.3");
  EXPECT_EQ(rv, BQ_OK);
  setenv("LC_ALL", "fr_FR.UTF-8", 1);
  EXPECT_EQ(Field("german.exe", "ProductVersion", &rv), "");
  EXPECT_EQ(rv, BQ_ERROR_FAILURE);
  unsetenv("LC_ALL");
}

TEST_F(VersionInfoTest, FilesWithoutAVersionResource) {
  Bytes elf = {0x7F, 'E', 'L', 'F'};
  elf.resize(256, 0);
  Write("lib.so", elf);
  // Starts at a non-zero value to show that the call clears the handle even when it fails.
  DWORD handle = 7;
  const bqString path = Win("lib.so");
  EXPECT_EQ(GetFileVersionInfoSizeW(reinterpret_cast<LPCWSTR>(path.get()), &handle), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(handle, 0u);
  Bytes truncated = PeWithVersion(u"040904b0");
  // 0x230 keeps the first 560 bytes, enough to look like a PE file but not to reach its version
  // data.
  truncated.resize(0x230);  // the resource directory is cut off
  Write("cut.exe", truncated);
  bqresult rv;
  EXPECT_EQ(Field("cut.exe", "ProductVersion", &rv), "");
  EXPECT_EQ(rv, BQ_ERROR_FAILURE);
  // A missing file gives the same failure as a file without a usable resource.
  EXPECT_EQ(Field("absent.exe", "ProductVersion", &rv), "");
  EXPECT_EQ(rv, BQ_ERROR_FAILURE);
}

}  // namespace
}  // namespace halvane
