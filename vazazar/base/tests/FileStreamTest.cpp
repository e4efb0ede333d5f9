// The file streams over real files in a scratch directory: deferred opening, closing at the end
// and reopening on rewind, line reading, sending to another process, and the output streams
// whose target changes only when the output is complete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/services/ServicesHooks.h"
#include "vazazar/base/bqFileStreams.h"

namespace {

struct Scratch : halvane::testing::ScratchDirTest {
  void TestBody() override {}
};

class FileStreamTest : public ::testing::Test {
 protected:
  FileStreamTest() { mScratch.SetUp(); }
  ~FileStreamTest() override { mScratch.TearDown(); }

  std::string Path(const std::string& aLeaf) const { return mScratch.Root() + "/" + aLeaf; }
  bqCOMPtr<bqIFile> File(const std::string& aLeaf) const {
    return halvane::testing::FileFor(Path(aLeaf));
  }
  std::string Contents(const std::string& aLeaf) const {
    std::ifstream in(Path(aLeaf), std::ios::binary);
    if (!in) {
      return "(missing)";
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> Leaves() const {
    std::vector<std::string> leaves;
    for (const auto& entry : std::filesystem::directory_iterator(mScratch.Root())) {
      leaves.push_back(entry.path().filename().string());
    }
    std::sort(leaves.begin(), leaves.end());
    return leaves;
  }
  static std::string ReadAll(bqIInputStream* aStream, bqresult* aResult = nullptr) {
    std::string text;
    char buf[3];
    for (;;) {
      uint32_t read = 0;
      bqresult rv = aStream->Read(buf, sizeof(buf), &read);
      if (aResult) {
        *aResult = rv;
      }
      if (BQ_FAILED(rv) || read == 0) {
        return text;
      }
      text.append(buf, read);
    }
  }

  Scratch mScratch;
};

template <class T, class U>
bqCOMPtr<T> QI(U* aObject) {
  bqCOMPtr<T> result;
  if (BQ_FAILED(CallQueryInterface(aObject, getter_AddRefs(result)))) {
    return nullptr;
  }
  return result;
}
template <class T, class U>
bqCOMPtr<T> QI(const bqCOMPtr<U>& aObject) {
  return QI<T>(aObject.get());
}

bqCOMPtr<bqIInputStream> OpenInput(bqIFile* aFile, int32_t aBehavior, bqresult* aResult) {
  bqCOMPtr<bqIInputStream> in;
  *aResult = BQ_OpenFileInputStream(getter_AddRefs(in), aFile, -1, -1, aBehavior);
  return in;
}

TEST_F(FileStreamTest, DeferredOpenOfAMissingFileFailsAtTheFirstRead) {
  bqresult rv;
  bqCOMPtr<bqIInputStream> in = OpenInput(File("missing"), bqIFileInputStream::DEFER_OPEN, &rv);
  ASSERT_EQ(rv, BQ_OK);
  auto seekable = QI<bqISeekableStream>(in);
  int64_t position = -1;
  EXPECT_EQ(seekable->Tell(&position), BQ_OK) << "tell does not open a deferred stream";
  EXPECT_EQ(position, 0);
  EXPECT_EQ(in->StreamStatus(), BQ_OK);
  char buf[4];
  uint32_t read = 7;
  EXPECT_EQ(in->Read(buf, sizeof(buf), &read), BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(in->Read(buf, sizeof(buf), &read), BQ_ERROR_FILE_NOT_FOUND) << "the failure stays";
  EXPECT_EQ(in->StreamStatus(), BQ_ERROR_FILE_NOT_FOUND);

  bqCOMPtr<bqIInputStream> direct;
  EXPECT_EQ(BQ_OpenFileInputStream(getter_AddRefs(direct), File("missing")),
            BQ_ERROR_FILE_NOT_FOUND)
      << "without deferring the open fails at once";
  EXPECT_EQ(BQ_OpenFileInputStream(getter_AddRefs(direct), nullptr), BQ_ERROR_UNEXPECTED);
}

TEST_F(FileStreamTest, DeferredOpenSeesTheFileAsItIsAtTheFirstRead) {
  bqresult rv;
  bqCOMPtr<bqIInputStream> in = OpenInput(File("later"), bqIFileInputStream::DEFER_OPEN, &rv);
  ASSERT_EQ(rv, BQ_OK);
  mScratch.Write("later", "written after init");
  EXPECT_EQ(ReadAll(in), "written after init");
}

TEST_F(FileStreamTest, EndOfFileCloseAndRewind) {
  mScratch.Write("data", "0123456789");
  constexpr int32_t kClose = bqIFileInputStream::CLOSE_ON_EOF;
  constexpr int32_t kReopen = bqIFileInputStream::REOPEN_ON_REWIND;
  struct Row {
    const char* mName;
    int32_t mFlags;
    int32_t mWhence;
    int64_t mOffset;
    bqresult mSeekResult;
    const char* mAfterSeek;  // what reads after the seek give
  } rows[] = {
      {"plain stream stays open at the end", 0, BQ_SEEK_SET, 0, BQ_OK, "0123456789"},
      {"closed at the end cannot seek", kClose, BQ_SEEK_SET, 0, BQ_BASE_STREAM_CLOSED, ""},
      {"rewind reopens", kClose | kReopen, BQ_SEEK_SET, 0, BQ_OK, "0123456789"},
      {"absolute seek after reopening", kClose | kReopen, BQ_SEEK_SET, 4, BQ_OK, "456789"},
      {"relative seek continues where the file closed", kClose | kReopen, BQ_SEEK_CUR, -3, BQ_OK,
       "789"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    bqresult rv;
    bqCOMPtr<bqIInputStream> in = OpenInput(File("data"), row.mFlags, &rv);
    ASSERT_EQ(rv, BQ_OK);
    EXPECT_EQ(ReadAll(in), "0123456789");
    EXPECT_EQ(in->StreamStatus(), (row.mFlags & kClose) ? BQ_BASE_STREAM_CLOSED : BQ_OK);
    uint64_t available = 0;
    EXPECT_EQ(in->Available(&available), (row.mFlags & kClose) ? BQ_BASE_STREAM_CLOSED : BQ_OK);
    auto seekable = QI<bqISeekableStream>(in);
    EXPECT_EQ(seekable->Seek(row.mWhence, row.mOffset), row.mSeekResult);
    EXPECT_EQ(ReadAll(in), row.mAfterSeek);
  }
}

TEST_F(FileStreamTest, ReadLineEndsLinesAtEveryEndOfLineForm) {
  struct Row {
    const char* mName;
    std::string mText;
    std::vector<std::string> mLines;  // the last one comes with more = false
  } rows[] = {
      {"CR LF", "a\r\nb", {"a", "b"}},
      {"LF CR is one end", "a\n\rb", {"a", "b"}},
      {"CR CR ends two lines", "a\r\rb", {"a", "", "b"}},
      {"LF LF ends two lines", "a\n\nb", {"a", "", "b"}},
      {"lone CR", "a\rb\r", {"a", "b"}},
      {"empty file", "", {""}},
      {"line longer than the buffer",
       std::string(5000, 'x') + "\n" + std::string(4100, 'y'),
       {std::string(5000, 'x'), std::string(4100, 'y')}},
      {"pair split across buffer refills", std::string(4095, 'z') + "\r\nq",
       {std::string(4095, 'z'), "q"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    for (int32_t flags : {0, int32_t(bqIFileInputStream::CLOSE_ON_EOF)}) {
      mScratch.Write("lines", row.mText);
      bqresult rv;
      bqCOMPtr<bqIInputStream> in = OpenInput(File("lines"), flags, &rv);
      ASSERT_EQ(rv, BQ_OK);
      auto lines = QI<bqILineInputStream>(in);
      ASSERT_TRUE(lines);
      std::vector<std::string> got;
      bool more = true;
      while (more) {
        bqCString line;
        ASSERT_EQ(lines->ReadLine(line, &more), BQ_OK);
        got.push_back(halvane::testing::Narrow(line));
        ASSERT_LT(got.size(), row.mLines.size() + 2) << "runs past the end";
      }
      EXPECT_EQ(got, row.mLines);
    }
  }
}

TEST_F(FileStreamTest, SeekDropsTheLineBuffer) {
  mScratch.Write("lines", "first\nsecond\n");
  bqresult rv;
  bqCOMPtr<bqIInputStream> in = OpenInput(File("lines"), 0, &rv);
  ASSERT_EQ(rv, BQ_OK);
  auto lines = QI<bqILineInputStream>(in);
  bqCString line;
  bool more = false;
  ASSERT_EQ(lines->ReadLine(line, &more), BQ_OK);
  auto seekable = QI<bqISeekableStream>(in);
  ASSERT_EQ(seekable->Seek(BQ_SEEK_SET, 0), BQ_OK);
  ASSERT_EQ(lines->ReadLine(line, &more), BQ_OK);
  EXPECT_EQ(halvane::testing::Narrow(line), "first");
}

TEST_F(FileStreamTest, MetadataAndTruncation) {
  mScratch.Write("meta", "abcdef");
  bqCOMPtr<bqIInputStream> in;
  ASSERT_EQ(BQ_OpenFileInputStream(getter_AddRefs(in), File("meta"), BQ_FILE_RDWR, -1, 0), BQ_OK);
  auto meta = QI<bqIFileMetadata>(in);
  int64_t size = 0;
  ASSERT_EQ(meta->GetSize(&size), BQ_OK);
  EXPECT_EQ(size, 6);
  int64_t modified = 0;
  ASSERT_EQ(meta->GetLastModified(&modified), BQ_OK);
  struct stat info;
  ASSERT_EQ(stat(Path("meta").c_str(), &info), 0);
  EXPECT_EQ(modified / 1000, int64_t(info.st_mtime)) << "milliseconds since the epoch";
  auto seekable = QI<bqISeekableStream>(in);
  ASSERT_EQ(seekable->Seek(BQ_SEEK_SET, 2), BQ_OK);
  ASSERT_EQ(seekable->SetEOF(), BQ_OK);
  EXPECT_EQ(Contents("meta"), "ab");

  ASSERT_EQ(in->Close(), BQ_OK);
  EXPECT_EQ(in->Close(), BQ_OK);
  EXPECT_EQ(meta->GetSize(&size), BQ_BASE_STREAM_CLOSED);
  int64_t position = 0;
  EXPECT_EQ(seekable->Tell(&position), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(seekable->SetEOF(), BQ_BASE_STREAM_CLOSED);
  char buf[2];
  uint32_t read = 9;
  EXPECT_EQ(in->Read(buf, 2, &read), BQ_OK);
  EXPECT_EQ(read, 0u) << "a closed stream reads as ended";
}

TEST_F(FileStreamTest, InitTwiceIsRefusedUntilClosed) {
  mScratch.Write("one", "1");
  mScratch.Write("two", "2");
  RefPtr<bqFileInputStream> stream = new bqFileInputStream();
  ASSERT_EQ(stream->Init(File("one"), -1, -1, 0), BQ_OK);
  EXPECT_EQ(stream->Init(File("two"), -1, -1, 0), BQ_ERROR_ALREADY_INITIALIZED);
  ASSERT_EQ(stream->Close(), BQ_OK);
  ASSERT_EQ(stream->Init(File("two"), -1, -1, 0), BQ_OK);
  EXPECT_EQ(ReadAll(stream), "2");
}

uint32_t ContentProcess() { return 2; }

TEST_F(FileStreamTest, SerialisedStreamReadsOnFromTheSamePosition) {
  mScratch.Write("sent", "0123456789");
  struct Row {
    const char* mName;
    bool mContent;
    int32_t mFlags;
    int32_t mReceivedFlags;
  } rows[] = {
      {"parent keeps the flags", false,
       bqIFileInputStream::CLOSE_ON_EOF | bqIFileInputStream::DEFER_OPEN,
       bqIFileInputStream::CLOSE_ON_EOF},
      {"content process never closes at the end", true,
       bqIFileInputStream::CLOSE_ON_EOF | bqIFileInputStream::REOPEN_ON_REWIND, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    bqresult rv;
    bqCOMPtr<bqIInputStream> in = OpenInput(File("sent"), row.mFlags, &rv);
    ASSERT_EQ(rv, BQ_OK);
    auto seekable = QI<bqISeekableStream>(in);
    ASSERT_EQ(seekable->Seek(BQ_SEEK_SET, 3), BQ_OK);
    auto serializable = QI<bqISerializableInputStream>(in);
    halvane::InputStreamParams params;
    uint32_t used = 9;
    serializable->Serialize(params, 4096, &used);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(in->StreamStatus(), BQ_BASE_STREAM_CLOSED) << "the sender lets go of the file";
    const auto* sent = params.get_if<halvane::FileInputStreamParams>();
    ASSERT_TRUE(sent && sent->fileDescriptor);
    EXPECT_EQ(sent->behaviorFlags, row.mFlags & ~bqIFileInputStream::DEFER_OPEN);

    halvane::ServicesHooks hooks = halvane::GetServicesHooks();
    if (row.mContent) {
      hooks.currentProcessType = ContentProcess;
    }
    halvane::AutoSeamOverride guard(halvane::ServicesSeam(), hooks);
    RefPtr<bqFileInputStream> received = new bqFileInputStream();
    ASSERT_TRUE(received->Deserialize(params));
    EXPECT_EQ(ReadAll(received), "3456789");
    EXPECT_EQ(received->StreamStatus(), row.mContent ? BQ_OK : BQ_BASE_STREAM_CLOSED);
    bool cloneable = true;
    ASSERT_EQ(received->GetCloneable(&cloneable), BQ_OK);
    EXPECT_FALSE(cloneable) << "no file to open again";
  }
}

TEST_F(FileStreamTest, AnUnopenableFileTravelsAsNotFound) {
  bqresult rv;
  bqCOMPtr<bqIInputStream> in = OpenInput(File("gone"), bqIFileInputStream::DEFER_OPEN, &rv);
  ASSERT_EQ(rv, BQ_OK);
  auto serializable = QI<bqISerializableInputStream>(in);
  halvane::InputStreamParams params;
  uint32_t used = 0;
  serializable->Serialize(params, 4096, &used);
  RefPtr<bqFileInputStream> received = new bqFileInputStream();
  ASSERT_TRUE(received->Deserialize(params));
  char buf[4];
  uint32_t read = 0;
  EXPECT_EQ(received->Read(buf, sizeof(buf), &read), BQ_ERROR_FILE_NOT_FOUND);
  RefPtr<bqFileInputStream> other = new bqFileInputStream();
  EXPECT_FALSE(other->Deserialize(halvane::InputStreamParams())) << "only file parameters";
}

TEST_F(FileStreamTest, CloneReadsTheFileAfresh) {
  mScratch.Write("c", "clone me");
  bqresult rv;
  bqCOMPtr<bqIInputStream> in = OpenInput(File("c"), 0, &rv);
  ASSERT_EQ(rv, BQ_OK);
  EXPECT_EQ(ReadAll(in), "clone me");
  auto cloneable = QI<bqICloneableInputStream>(in);
  ASSERT_TRUE(cloneable);
  bqCOMPtr<bqIInputStream> clone;
  ASSERT_EQ(cloneable->Clone(getter_AddRefs(clone)), BQ_OK);
  EXPECT_EQ(ReadAll(clone), "clone me");

  halvane::ServicesHooks hooks = halvane::GetServicesHooks();
  hooks.currentProcessType = ContentProcess;
  halvane::AutoSeamOverride guard(halvane::ServicesSeam(), hooks);
  auto none = QI<bqICloneableInputStream>(in);
  EXPECT_FALSE(none) << "only the parent process may open the file again";
}

}  // namespace
