// The file streams over real files in a scratch directory: deferred opening, closing at the end
// and reopening on rewind, line reading, sending to another process, and the output streams
// whose target changes only when the output is complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/services/ServicesHooks.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Handles.h"
#include "platform/win/wintypes.h"
#include "vazazar/base/bqFileStreams.h"

namespace {

// The scratch directory comes from a gtest fixture. The empty TestBody makes that fixture
// concrete, so it can be held as a member and set up and taken down by hand.
struct Scratch : halvane::testing::ScratchDirTest {
  void TestBody() override {}
};

class FileStreamTest : public ::testing::Test {
 protected:
  FileStreamTest() { mScratch.SetUp(); }
  // An injected fault that no call has used up would otherwise hit the next test.
  ~FileStreamTest() override {
    winpal::ClearInjectedFaults();
    mScratch.TearDown();
  }

  std::string Path(const std::string& aLeaf) const { return mScratch.Root() + "/" + aLeaf; }
  bqCOMPtr<bqIFile> File(const std::string& aLeaf) const {
    return halvane::testing::FileFor(Path(aLeaf));
  }
  // A file that cannot be opened gives "(missing)", which tells it apart from an empty one.
  std::string Contents(const std::string& aLeaf) const {
    std::ifstream in(Path(aLeaf), std::ios::binary);
    if (!in) {
      return "(missing)";
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Directories are left out, but a symbolic link to one counts as an entry. The list is sorted
  // because directory iteration has no fixed order.
  std::vector<std::string> Leaves() const {
    std::vector<std::string> leaves;
    for (const auto& entry : std::filesystem::directory_iterator(mScratch.Root())) {
      if (!entry.is_directory() || entry.is_symlink()) {
        leaves.push_back(entry.path().filename().string());
      }
    }
    std::sort(leaves.begin(), leaves.end());
    return leaves;
  }
  // The three-byte buffer makes even short texts take several reads: ten bytes come at best as 3,
  // 3, 3 and 1, and then the read that ends it. A failure ends the text just as the end of the
  // file does; only aResult tells them apart.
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

// Gives null where the object does not offer T, so a test can also check that an interface is
// absent.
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

// The two -1 arguments ask for the default open flags and permissions. The result goes out through
// aResult, as the stream is the return value.
bqCOMPtr<bqIInputStream> OpenInput(bqIFile* aFile, int32_t aBehavior, bqresult* aResult) {
  bqCOMPtr<bqIInputStream> in;
  *aResult = BQ_OpenFileInputStream(getter_AddRefs(in), aFile, -1, -1, aBehavior);
  return in;
}

// With DEFER_OPEN the missing file is noticed only when something needs the handle. Until then
// Tell answers 0 and StreamStatus is BQ_OK; the first read fails, sets the count to 0 and fixes
// the error for the calls after it.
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

// The file is written only after init, so the text can come only from an open made at the read.
TEST_F(FileStreamTest, DeferredOpenSeesTheFileAsItIsAtTheFirstRead) {
  bqresult rv;
  bqCOMPtr<bqIInputStream> in = OpenInput(File("later"), bqIFileInputStream::DEFER_OPEN, &rv);
  ASSERT_EQ(rv, BQ_OK);
  mScratch.Write("later", "written after init");
  EXPECT_EQ(ReadAll(in), "written after init");
}

// Each row reads ten bytes to the end, seeks and reads again. CLOSE_ON_EOF closes the stream when
// the end is met, so a seek then works only with REOPEN_ON_REWIND. For the relative row the
// position at closing, 10, has to be remembered: 10 - 3 = 7 leaves "789".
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
    // In the row where the seek was refused the stream is still closed, and a closed stream reads
    // as ended, hence the empty text.
    EXPECT_EQ(ReadAll(in), row.mAfterSeek);
  }
}

// A CR and an LF side by side, in either order, end one line, while two of the same end two. A
// final line end adds no empty line, so "a\rb\r" gives just a and b, yet an empty file gives one
// empty line. In the split row the CR is byte 4096 and the LF byte 4097, so a 4096-byte buffer
// ends between them.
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
    // The rows run with CLOSE_ON_EOF as well: the end of the file can be met while lines still
    // wait in the buffer, and the result has to be the same.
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
        // Keeps a reader that fails to report the end from looping for ever: with two lines
        // expected, the test stops at the fourth.
        ASSERT_LT(got.size(), row.mLines.size() + 2) << "runs past the end";
      }
      EXPECT_EQ(got, row.mLines);
    }
  }
}

// Reading a line may fetch more of the file than that line. Unless the seek throws the rest away,
// the second ReadLine would go on with "second" instead of starting over.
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
  // The cut is made at the current position: after the seek to 2, "abcdef" keeps its first two
  // bytes. SetEOF changes the file through this handle, which is why it was opened with
  // BQ_FILE_RDWR.
  ASSERT_EQ(seekable->Seek(BQ_SEEK_SET, 2), BQ_OK);
  ASSERT_EQ(seekable->SetEOF(), BQ_OK);
  EXPECT_EQ(Contents("meta"), "ab");

  // Closing twice is accepted. Afterwards GetSize, Tell and SetEOF answer BQ_BASE_STREAM_CLOSED,
  // while Read succeeds with a zero count.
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

// One stream object can serve a second file, but only after Close; the text "2" shows that the
// last Init took effect.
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

// Serialize hands the open file over in params and leaves the sender closed. The position goes
// along with the handle: three bytes are skipped before sending, so the receiver starts at "3".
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
    // DEFER_OPEN is dropped on the way, as the receiver gets a file that is already open. The
    // sender passes on the other flags in both rows; it is the receiver that may remove more.
    EXPECT_EQ(sent->behaviorFlags, row.mFlags & ~bqIFileInputStream::DEFER_OPEN);

    halvane::ServicesHooks hooks = halvane::GetServicesHooks();
    if (row.mContent) {
      hooks.currentProcessType = ContentProcess;
    }
    // The guard lives for one pass of the loop, so a row does not inherit the hooks of the one
    // before. It must be in place before Deserialize, whose result depends on the process type.
    halvane::AutoSeamOverride guard(halvane::ServicesSeam(), hooks);
    RefPtr<bqFileInputStream> received = new bqFileInputStream();
    ASSERT_TRUE(received->Deserialize(params));
    EXPECT_EQ(ReadAll(received), "3456789");
    // Having read to the end, the receiver in the parent has closed itself, because CLOSE_ON_EOF
    // came along. In a content process the flag has no effect, so the stream stays open.
    EXPECT_EQ(received->StreamStatus(), row.mContent ? BQ_OK : BQ_BASE_STREAM_CLOSED);
    bool cloneable = true;
    ASSERT_EQ(received->GetCloneable(&cloneable), BQ_OK);
    EXPECT_FALSE(cloneable) << "no file to open again";
  }
}

// Serialize returns nothing, so the sender's caller does not hear that the file could not be
// opened. The failure travels in params instead: Deserialize succeeds and the first read gives the
// error.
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

// A FIFO arrives as a file handle like any other; a reader in the parent would block on it.
TEST_F(FileStreamTest, TheParentTakesOnlyRegularFilesFromAnotherProcess) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  mScratch.Write("plain", "regular");
  const struct {
    const char* mName;
    std::string mPath;
    bool mContent;
    bool mAccepted;
  } rows[] = {
      {"a FIFO in the parent", fifo, false, false},
      {"a FIFO in a content process", fifo, true, true},
      {"a regular file in the parent", Path("plain"), false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    // Opening one end of a FIFO normally waits for the other; O_RDWR with O_NONBLOCK lets this
    // open return at once.
    const int fd = open(row.mPath.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    halvane::FileInputStreamParams file;
    // The descriptor is wrapped in a handle that file then owns, and the move below passes it on
    // to params, so the test does not close fd itself.
    file.fileDescriptor.reset(winpal::HandleFromFileDescriptor(fd, row.mPath, GENERIC_READ));
    ASSERT_TRUE(file.fileDescriptor);
    halvane::InputStreamParams params;
    params = std::move(file);
    halvane::ServicesHooks hooks = halvane::GetServicesHooks();
    if (row.mContent) {
      hooks.currentProcessType = ContentProcess;
    }
    halvane::AutoSeamOverride guard(halvane::ServicesSeam(), hooks);
    RefPtr<bqFileInputStream> received = new bqFileInputStream();
    EXPECT_EQ(received->Deserialize(params), row.mAccepted);
    if (row.mAccepted && !row.mContent) {
      EXPECT_EQ(ReadAll(received), "regular");
    }
  }
}

// The original stands at the end of the file when it is cloned, so a full text from the clone
// shows that it starts from a position of its own.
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

  // Installed only now, after cloning has worked: the same object must stop offering the interface
  // once the process type changes, so the answer cannot be fixed when the stream is made.
  halvane::ServicesHooks hooks = halvane::GetServicesHooks();
  hooks.currentProcessType = ContentProcess;
  halvane::AutoSeamOverride guard(halvane::ServicesSeam(), hooks);
  auto none = QI<bqICloneableInputStream>(in);
  EXPECT_FALSE(none) << "only the parent process may open the file again";
}


// Drops the count of bytes written, so a caller learns of a short write only if the stream itself
// reports it.
bqresult WriteText(bqIOutputStream* aOut, const std::string& aText) {
  uint32_t written = 0;
  return aOut->Write(aText.data(), uint32_t(aText.size()), &written);
}

bqresult Finish(bqIOutputStream* aOut) {
  auto safe = QI<bqISafeOutputStream>(aOut);
  return safe ? safe->Finish() : BQ_ERROR_NO_INTERFACE;
}

// Each row writes the same 11 bytes and ends in one of four ways, for both kinds of stream. Only a
// Finish after a complete write puts them in the target. Close, a short write or a failed one
// throws them away, which leaves the old file, or no file where there was none.
TEST_F(FileStreamTest, AtomicOutputReplacesTheTargetOnlyOnFinish) {
  using Opener = bqresult (*)(bqIOutputStream**, bqIFile*, int32_t, int32_t, int32_t);
  const struct Kind {
    const char* mName;
    Opener mOpen;
  } kinds[] = {{"atomic", [](bqIOutputStream** aOut, bqIFile* aFile, int32_t aFlags,
                             int32_t aPerm, int32_t aBehavior) {
                  return BQ_OpenAtomicFileOutputStream(aOut, aFile, aFlags, aPerm, aBehavior);
                }},
               {"safe", BQ_OpenSafeFileOutputStream}};
  enum class End { kFinish, kClose, kShortWrite, kFailedWrite };
  struct Row {
    const char* mName;
    bool mTargetExists;
    End mEnd;
    bqresult mFinishResult;
    const char* mAfter;
  } rows[] = {
      {"finish over an existing file", true, End::kFinish, BQ_OK, "new content"},
      {"close over an existing file", true, End::kClose, BQ_OK, "old content"},
      {"short write keeps the old file", true, End::kShortWrite,
       BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA, "old content"},
      {"failed write keeps the old file", true, End::kFailedWrite, BQ_ERROR_FILE_NO_DEVICE_SPACE,
       "old content"},
      {"finish of a new file", false, End::kFinish, BQ_OK, "new content"},
      {"close of a new file removes it", false, End::kClose, BQ_OK, "(missing)"},
      {"short write of a new file removes it", false, End::kShortWrite,
       BQ_ERROR_LOSS_OF_SIGNIFICANT_DATA, "(missing)"},
  };
  for (const Kind& kind : kinds) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(kind.mName) + ": " + row.mName);
      // The rows share one leaf, so what the row before left behind is removed first.
      std::filesystem::remove(Path("target"));
      uint32_t oldPermissions = 0;
      if (row.mTargetExists) {
        mScratch.Write("target", "old content");
        ASSERT_EQ(chmod(Path("target").c_str(), 0640), 0);
        ASSERT_EQ(File("target")->GetPermissions(&oldPermissions), BQ_OK);
      }
      bqCOMPtr<bqIOutputStream> out;
      ASSERT_EQ(kind.mOpen(getter_AddRefs(out), File("target"), -1, -1, 0), BQ_OK);
      // The fault is armed only after the stream is open, so that the write is what meets it.
      if (row.mEnd == End::kShortWrite) {
        winpal::InjectShortTransfer("WriteFile", 3);
      } else if (row.mEnd == End::kFailedWrite) {
        winpal::InjectFault("WriteFile", ERROR_DISK_FULL);
      }
      (void)WriteText(out, "new content");  // a failure shows in Finish
      // Writing nothing succeeds even after a failed write; the earlier error is kept for Finish.
      EXPECT_EQ(WriteText(out, ""), BQ_OK);
      if (row.mTargetExists) {
        EXPECT_EQ(Contents("target"), "old content") << "before the end";
      }
      if (row.mEnd == End::kClose) {
        EXPECT_EQ(out->Close(), BQ_OK);
        EXPECT_EQ(Finish(out), BQ_OK) << "nothing is left to finish";
      } else {
        EXPECT_EQ(Finish(out), row.mFinishResult);
      }
      EXPECT_EQ(Contents("target"), row.mAfter);
      const bool targetStays = std::string(row.mAfter) != "(missing)";
      EXPECT_EQ(Leaves(), targetStays ? std::vector<std::string>{"target"}
                                      : std::vector<std::string>{})
          << "no temporary file remains";
      if (row.mTargetExists) {
        uint32_t permissions = 0;
        ASSERT_EQ(File("target")->GetPermissions(&permissions), BQ_OK);
        EXPECT_EQ(permissions, oldPermissions);
      }
      EXPECT_EQ(Finish(out), BQ_OK) << "a second finish is harmless";
    }
  }
}

// Append is refused at init unless truncation comes with it. A read-only target is refused at init
// too, but with DEFER_OPEN only at the first write, so the expected error moves from mInit to
// mWrite.
TEST_F(FileStreamTest, AtomicOutputRefusals) {
  mScratch.Write("readonly", "keep");
  ASSERT_EQ(chmod(Path("readonly").c_str(), 0444), 0);
  // Asked rather than assumed, because mode 0444 does not stop the superuser from writing; the
  // read-only rows are skipped in that case.
  bool writable = true;
  ASSERT_EQ(File("readonly")->IsWritable(&writable), BQ_OK);
  struct Row {
    const char* mName;
    const char* mLeaf;
    int32_t mFlags;
    int32_t mBehavior;
    bqresult mInit;
    bqresult mWrite;
  } rows[] = {
      {"append without truncate", "a", BQ_FILE_WRONLY | BQ_FILE_CREATE_FILE | BQ_FILE_APPEND, 0,
       BQ_ERROR_INVALID_ARG, BQ_OK},
      {"append with truncate", "b",
       BQ_FILE_WRONLY | BQ_FILE_CREATE_FILE | BQ_FILE_APPEND | BQ_FILE_TRUNCATE, 0, BQ_OK, BQ_OK},
      {"read-only target", "readonly", -1, 0, BQ_ERROR_FILE_ACCESS_DENIED, BQ_OK},
      {"read-only target, deferred", "readonly", -1, bqIFileOutputStream::DEFER_OPEN, BQ_OK,
       BQ_ERROR_FILE_ACCESS_DENIED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    if (std::string(row.mLeaf) == "readonly" && writable) {
      continue;  // the superuser may write anything
    }
    bqCOMPtr<bqIOutputStream> out;
    ASSERT_EQ(BQ_OpenAtomicFileOutputStream(getter_AddRefs(out), File(row.mLeaf), row.mFlags, -1,
                                            row.mBehavior),
              row.mInit);
    if (out) {
      EXPECT_EQ(WriteText(out, "x"), row.mWrite);
    }
  }
  EXPECT_EQ(Contents("readonly"), "keep");
}

// Flags of -1 and a permission of 0 ask for the defaults. The old text is longer than "short", so
// a missing truncation would leave some of it to see. The second leaf lies in a directory that
// does not exist yet and has to be made on the way.
TEST_F(FileStreamTest, FileOutputDefaultsCreateOrTruncate) {
  mScratch.Write("existing", "a much longer old content");
  for (const char* leaf : {"existing", "dir/created"}) {
    SCOPED_TRACE(leaf);
    bqCOMPtr<bqIOutputStream> out;
    ASSERT_EQ(BQ_OpenFileOutputStream(getter_AddRefs(out), File(leaf), -1, 0, 0), BQ_OK);
    ASSERT_EQ(WriteText(out, "short"), BQ_OK);
    ASSERT_EQ(out->Flush(), BQ_OK);
    ASSERT_EQ(out->Close(), BQ_OK);
    EXPECT_EQ(Contents(leaf), "short");
    bool writable = false;
    ASSERT_EQ(File(leaf)->IsWritable(&writable), BQ_OK);
    EXPECT_TRUE(writable) << "0664 leaves the file writable";
    EXPECT_EQ(WriteText(out, "x"), BQ_BASE_STREAM_CLOSED);
  }
  bqCOMPtr<bqIOutputStream> readonly;
  ASSERT_EQ(BQ_OpenFileOutputStream(getter_AddRefs(readonly), File("ro"), -1, 0444, 0), BQ_OK);
  ASSERT_EQ(readonly->Close(), BQ_OK);
  bool writable = true;
  ASSERT_EQ(File("ro")->IsWritable(&writable), BQ_OK);
  if (getuid() != 0) {
    EXPECT_FALSE(writable) << "the permissions reach a created file";
  }
}

// Preallocate on a deferred stream fails and creates no file. On an open one it is asked for
// 1048576 bytes, yet after a write of three bytes and Close the file must be three bytes long.
TEST_F(FileStreamTest, PreallocateNeedsAnOpenFile) {
  RefPtr<bqFileOutputStream> deferred = new bqFileOutputStream();
  ASSERT_EQ(deferred->Init(File("later"), -1, -1, bqIFileOutputStream::DEFER_OPEN), BQ_OK);
  EXPECT_EQ(deferred->Preallocate(4096), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(Leaves(), std::vector<std::string>{}) << "preallocation does not open the file";
  RefPtr<bqFileOutputStream> open = new bqFileOutputStream();
  ASSERT_EQ(open->Init(File("now"), -1, -1, 0), BQ_OK);
  ASSERT_EQ(open->Preallocate(1 << 20), BQ_OK);
  ASSERT_EQ(WriteText(open, "abc"), BQ_OK);
  ASSERT_EQ(open->Close(), BQ_OK);
  EXPECT_EQ(Contents("now"), "abc") << "the size is the written one";
}

// Both faces and the stream itself move one shared position. The seek to 4 and a write of two
// bytes give 6, where the input face reads on. Its own seek to 8 then decides where SetEOF on the
// stream cuts, leaving "0123ab67".
TEST_F(FileStreamTest, RandomAccessFacesShareOneFile) {
  mScratch.Write("ra", "0123456789");
  bqCOMPtr<bqIFileRandomAccessStream> stream;
  ASSERT_EQ(BQ_OpenFileRandomAccessStream(getter_AddRefs(stream), File("ra")), BQ_OK);
  bqCOMPtr<bqIInputStream> in;
  bqCOMPtr<bqIOutputStream> out;
  ASSERT_EQ(stream->GetInputStream(getter_AddRefs(in)), BQ_OK);
  ASSERT_EQ(stream->GetOutputStream(getter_AddRefs(out)), BQ_OK);
  ASSERT_EQ(stream->Seek(BQ_SEEK_SET, 4), BQ_OK);
  ASSERT_EQ(WriteText(out, "ab"), BQ_OK);
  int64_t position = 0;
  ASSERT_EQ(stream->Tell(&position), BQ_OK);
  EXPECT_EQ(position, 6);
  EXPECT_EQ(ReadAll(in), "6789");
  auto seekable = QI<bqISeekableStream>(in);
  ASSERT_TRUE(seekable);
  ASSERT_EQ(seekable->Seek(BQ_SEEK_SET, 8), BQ_OK);
  ASSERT_EQ(stream->SetEOF(), BQ_OK);
  EXPECT_EQ(Contents("ra"), "0123ab67");

  ASSERT_EQ(in->Close(), BQ_OK);
  EXPECT_EQ(out->StreamStatus(), BQ_BASE_STREAM_CLOSED) << "closing one face closes both";
  EXPECT_EQ(WriteText(out, "x"), BQ_BASE_STREAM_CLOSED);
}

TEST_F(FileStreamTest, RandomAccessStreamTravelsAsAHandle) {
  mScratch.Write("ra", "hello");
  RefPtr<bqFileRandomAccessStream> stream = new bqFileRandomAccessStream();
  ASSERT_EQ(stream->Init(File("ra"), -1, -1, bqIFileRandomAccessStream::DEFER_OPEN), BQ_OK);
  bqFileRandomAccessStream::Params params;
  // Serialize opens the deferred file so that there is a handle to send, drops DEFER_OPEN from the
  // flags and leaves the sender closed.
  stream->Serialize(params);
  ASSERT_TRUE(params.fileDescriptor);
  EXPECT_EQ(params.behaviorFlags, 0);
  EXPECT_EQ(stream->StreamStatus(), BQ_BASE_STREAM_CLOSED);
  RefPtr<bqFileRandomAccessStream> received = new bqFileRandomAccessStream();
  ASSERT_TRUE(received->Deserialize(params));
  ASSERT_EQ(received->Seek(BQ_SEEK_END, 0), BQ_OK);
  ASSERT_EQ(WriteText(received, "!"), BQ_OK);
  ASSERT_EQ(received->Close(), BQ_OK);
  EXPECT_EQ(Contents("ra"), "hello!");

  RefPtr<bqFileRandomAccessStream> missing = new bqFileRandomAccessStream();
  // BQ_FILE_RDWR comes without a create flag, so the missing file stays missing and there is no
  // handle to send. Deserialize still succeeds, and the error comes out at the first write.
  ASSERT_EQ(missing->Init(File("none"), BQ_FILE_RDWR, -1, bqIFileRandomAccessStream::DEFER_OPEN),
            BQ_OK);
  bqFileRandomAccessStream::Params none;
  missing->Serialize(none);
  RefPtr<bqFileRandomAccessStream> failed = new bqFileRandomAccessStream();
  ASSERT_TRUE(failed->Deserialize(none));
  EXPECT_EQ(WriteText(failed, "x"), BQ_ERROR_FILE_NOT_FOUND);
}

}  // namespace
