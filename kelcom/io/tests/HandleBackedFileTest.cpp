// A file known only by an open handle: forwarded names, read-only opening, nothing else.
#include <gtest/gtest.h>

#include <fstream>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/HandleBackedFile.h"
#include "kelcom/io/tests/IoTestSupport.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"

namespace halvane {
namespace {

// Checks a file object built from an open handle and a path-based file for the same name. Each
// test starts with a scratch file holding the four bytes "held", a read-only handle on it and the
// wrapper made from both. Name queries are compared with the path-based file, while opening has to
// work through the handle. The base set-up must run first because it makes the directory, and the
// fixture closes its own handle at the end.
class HandleBackedFileTest : public io::testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    LogModuleManager::Init(0, nullptr);
    // The temporary stream is destroyed at the end of this statement, so the bytes are written and
    // the file is closed before CreateFileW opens it.
    std::ofstream(Host("held.txt")) << "held";
    const bqString path = Win("held.txt");
    mHandle = CreateFileW(reinterpret_cast<LPCWSTR>(path.get()), GENERIC_READ, FILE_SHARE_READ,
                          nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(mHandle, INVALID_HANDLE_VALUE);
    mWrapped = File("held.txt");
    mFile = HandleBackedFile::Create(mHandle, mWrapped);
    ASSERT_TRUE(mFile);
  }
  void TearDown() override {
    // The wrapper is released before the handle is closed and before the base class deletes the
    // directory under it.
    mFile = nullptr;
    (void)CloseHandle(mHandle);  // the file holds its own duplicate
    ScratchTest::TearDown();
  }
  HANDLE mHandle = nullptr;
  bqCOMPtr<bqIFile> mWrapped;
  RefPtr<HandleBackedFile> mFile;
};

TEST_F(HandleBackedFileTest, ForwardsNamesAndRefusesTheRest) {
  bqString path;
  bqString wrappedPath;
  ASSERT_EQ(mFile->GetPath(path), BQ_OK);
  ASSERT_EQ(mWrapped->GetPath(wrappedPath), BQ_OK);
  EXPECT_TRUE(path.EqualsString(wrappedPath));
  bqString leaf;
  ASSERT_EQ(mFile->GetLeafName(leaf), BQ_OK);
  EXPECT_TRUE(leaf.EqualsWideCStr(u"held.txt"));
  bool equal = false;
  EXPECT_EQ(mFile->Equals(mWrapped, &equal), BQ_OK);
  EXPECT_TRUE(equal);
  EXPECT_EQ(mFile->Remove(false), BQ_ERROR_NOT_IMPLEMENTED);
  int64_t size = 0;
  EXPECT_EQ(mFile->GetFileSize(&size), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(mFile->MoveTo(nullptr, bqString(u"x")), BQ_ERROR_NOT_IMPLEMENTED);
  RefPtr<bqIFile> clone;
  ASSERT_EQ(mFile->Clone(getter_AddRefs(clone)), BQ_OK);
  ASSERT_EQ(clone->GetPath(path), BQ_OK);
  EXPECT_TRUE(path.EqualsString(wrappedPath));
}

TEST_F(HandleBackedFileTest, OpensOnlyReadOnlyDuplicates) {
  KTFileDesc* first = nullptr;
  KTFileDesc* second = nullptr;
  // The delete-on-close bit is accepted here, yet closing this descriptor must neither remove the
  // file nor disturb the second one.
  ASSERT_EQ(mFile->OpenKerntimeFileDesc(1 | int32_t(bqIFile::DELETE_ON_CLOSE), 0, &first), BQ_OK);
  ASSERT_EQ(mFile->OpenKerntimeFileDesc(1, 0, &second), BQ_OK);
  ASSERT_NE(first, second);
  EXPECT_EQ(KT_Close(first), KT_SUCCESS);
  char buffer[8] = {};
  // The buffer has room for eight bytes, so a result of 4 is the whole of "held".
  EXPECT_EQ(KT_Read(second, buffer, sizeof(buffer)), 4);  // still open after the first closed
  EXPECT_EQ(KT_Close(second), KT_SUCCESS);
  KTFileDesc* refused = nullptr;
  EXPECT_EQ(mFile->OpenKerntimeFileDesc(2, 0, &refused), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(refused, nullptr);
  // An invalid handle gives a null result instead of an object that fails later.
  EXPECT_FALSE(HandleBackedFile::Create(INVALID_HANDLE_VALUE, mWrapped));
}

}  // namespace
}  // namespace halvane
