// The synchronous reader: ranges, the size fixed at opening, a closed handle.
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dom/system/SyncReadFile.h"
#include "dom/system/tests/SystemTestSupport.h"

namespace halvane::dom {
namespace {

using halvane::io::testing::Narrow;
using halvane::io::testing::U;

// Win() turns a scratch file name into the path to open, and Read folds both outcomes into one
// string, so a test compares bytes and errors the same way.
class SyncReadFileTest : public halvane::io::testing::ScratchTest {
 protected:
  RefPtr<SyncReadFile> Open(const std::string& aName, DOMErrorResult& aErr) {
    return IOUtils::OpenFileForSyncReading(Win(aName), aErr);
  }
  std::string Read(SyncReadFile* aFile, size_t aLength, int64_t aPosition) {
    // Pre-filled with dots, so a byte the read left untouched would show up in the comparison.
    std::vector<uint8_t> bytes(aLength, '.');
    DOMErrorResult err;
    aFile->ReadBytesInto(bytes, aPosition, err);
    if (err.Failed()) {
      return std::string(err.Name()) + ": " +
             std::string(err.Message().get(), err.Message().Length());
    }
    return std::string(bytes.begin(), bytes.end());
  }
};

TEST_F(SyncReadFileTest, RangesAndTheirLimits) {
  Write("f", "0123456789");
  DOMErrorResult err;
  RefPtr<SyncReadFile> file = Open("f", err);
  ASSERT_TRUE(file);
  EXPECT_EQ(10, file->Size());
  // The file holds 10 bytes, so 7 + 3 just fits and an empty read is accepted at 10 but refused at
  // 11. The last row's end, INT64_MAX - 1 + 2, does not fit int64_t and has its own message.
  struct Row {
    size_t mLength;
    int64_t mPosition;
    const char* mExpected;
  } rows[] = {
      {4, 0, "0123"},
      {3, 7, "789"},
      {0, 10, ""},
      {0, 11, "OperationError: Requested range overflows SyncReadFile size"},
      {1, 10, "OperationError: Requested range overflows SyncReadFile size"},
      {11, 0, "OperationError: Requested range overflows SyncReadFile size"},
      {2, INT64_MAX - 1, "OperationError: Requested range overflows i64"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.mExpected, Read(file, row.mLength, row.mPosition))
        << row.mLength << " at " << row.mPosition;
  }
  // The file shrinks after opening: the old size still admits the range, the read comes short.
  ASSERT_EQ(0, truncate(Host("f").c_str(), 4));
  // 2 + 4 = 6 lies within the recorded size of 10, but only the bytes at 2 and 3 are left.
  EXPECT_EQ("OperationError: Reading stopped before the entire array was filled", Read(file, 4, 2));
  file->Close();
  EXPECT_EQ("OperationError: SyncReadFile is closed", Read(file, 1, 0));
  // A second Close must be harmless.
  file->Close();
}

TEST_F(SyncReadFileTest, OpeningFailures) {
  DOMErrorResult missing;
  EXPECT_FALSE(Open("missing", missing));
  EXPECT_EQ("Could not open the file at " + Narrow(Win("missing")) + " (BQ_ERROR_FILE_NOT_FOUND)",
            std::string(missing.Message().get()));
  DOMErrorResult relative;
  // Calls IOUtils directly, because Open would pass the name through Win() and the path would no
  // longer be relative.
  EXPECT_FALSE(IOUtils::OpenFileForSyncReading(U(u"rel"), relative));
  EXPECT_STREQ("OperationError", relative.Name());
  EXPECT_EQ(bqCString("Could not parse path (rel) (BQ_ERROR_FILE_UNRECOGNIZED_PATH)"),
            relative.Message());
}

}  // namespace
}  // namespace halvane::dom
