/*
 * Builds archives for the writer's tests and checks the results independently. A test gets an
 * opened writer from the fixture, feeds it from in-memory streams or channels, runs queued work by
 * spinning the event loop until the observer sees the stop, then reads the archive back by path.
 * Failures in the helpers are mostly recorded as non-fatal test failures, so a test continues and
 * may receive an empty result. Queued work depends on the fixture having marked the thread as main
 * and started the thread manager.
 */
#include "zipwriter/tests/ZipWriterTestSupport.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/bqFileStreams.h"
#include "vazazar/base/bqInputStreamPump.h"
#include "vazazar/zip/bqZipArchive.h"
#include "zipwriter/ZipWriter.h"

namespace zipwritertest {

namespace {

// The archive reader logs through its own module, which needs the log manager.
class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};

// The initializer registers the environment before main runs, as it must happen before the tests
// start. The test framework owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const gLoggingEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

}  // namespace

std::map<std::string, ReadEntry> ReadBack(const std::string& aPath) {
  std::map<std::string, ReadEntry> entries;
  const std::u16string path = halvane::testing::WindowsPath(aPath);
  bqresult rv = BQ_OK;
  RefPtr<bqZipArchive> zip = bqZipArchive::OpenArchive(path.c_str(), false, &rv);
  if (!zip) {
    ADD_FAILURE() << "the archive reader refused " << aPath << ": " << std::hex << uint32_t(rv);
    return entries;
  }
  EXPECT_EQ(zip->Test(nullptr), BQ_OK) << "an entry failed its CRC check in " << aPath;
  bqZipFind* find = nullptr;
  if (zip->FindInit(nullptr, &find) != BQ_OK) {
    ADD_FAILURE() << "cannot list " << aPath;
    return entries;
  }
  const char* name = nullptr;
  uint16_t length = 0;
  while (find->FindNext(&name, &length) == BQ_OK) {
    const std::string key(name, length);
    bqZipItem* item = zip->GetItem(key.c_str());
    // Synthetic items get no map entry, so a test can compare the map's size with the number of
    // distinct names it wrote.
    if (!item || item->IsSynthetic()) {
      continue;
    }
    ReadEntry entry;
    entry.method = item->Compression();
    entry.offset = item->LocalOffset();
    entry.dataOffset = zip->GetDataOffset(item);
    entry.mode = item->Mode();
    entry.isDirectory = item->IsDirectory();
    if (!entry.isDirectory) {
      bqZipItemPtr data(zip, key.c_str(), true);
      // A null buffer is accepted only for an entry whose real size is 0; its data then stays an
      // empty string.
      EXPECT_TRUE(data.Buffer() || item->RealSize() == 0) << key << " does not read back";
      if (data.Buffer()) {
        entry.data.assign(reinterpret_cast<const char*>(data.Buffer()), data.Length());
      }
    }
    // Keyed by name: if the listing gave the same name twice, the later one would replace the
    // earlier.
    entries[key] = entry;
  }
  // The caller owns the finder. Both early returns come before there is one to delete.
  delete find;
  return entries;
}

bool PythonZipfileAccepts(const std::string& aPath) {
  const std::string command = "python3 -m zipfile -t '" + aPath + "' > /dev/null 2>&1";
  // The shell's status is 0 only when the check passes, so a machine without python3 also yields
  // false.
  return system(command.c_str()) == 0;
}

std::string FileBytes(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in) {
    // Distinguishes a file that cannot be opened from an empty one, which yields "".
    return "(missing)";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bqCOMPtr<bqIInputStream> StringStream(const std::string& aData) {
  bqCOMPtr<bqIInputStream> stream;
  bqCString text;
  // The explicit length keeps zero bytes inside the data, which a C string would cut short.
  text.AssignChars(aData.data(), aData.size());
  EXPECT_EQ(BQ_NewCStringInputStream(getter_AddRefs(stream), text), BQ_OK);
  return stream;
}

bqCOMPtr<bqIZipWriter> NewWriter() {
  bqCOMPtr<bqIZipWriter> writer;
  EXPECT_EQ(halvane::zip::CreateZipWriter(BQ_GET_IID(bqIZipWriter),
                                          reinterpret_cast<void**>(getter_AddRefs(writer))),
            BQ_OK);
  return writer;
}

bqCString Name(const std::string& aName) {
  bqCString name;
  name.AssignChars(aName.data(), aName.size());
  return name;
}

// ---- RecordingObserver -------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(RecordingObserver, bqIRequestObserver)

bqresult RecordingObserver::OnStartRequest(bqIRequest*) {
  mCalls.push_back("start");
  return BQ_OK;
}

bqresult RecordingObserver::OnStopRequest(bqIRequest*, bqresult aStatus) {
  mCalls.push_back("stop");
  mStatus = aStatus;
  mStopped = true;
  // Runs after the status and the stopped flag are set, so the callback already sees the final
  // state and may start more work from there.
  if (mOnStop) {
    mOnStop();
  }
  return BQ_OK;
}

// ---- ChannelDouble -----------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(ChannelDouble, bqIChannel, bqIRequest)

bqresult ChannelDouble::GetStatus(bqresult* aStatus) {
  *aStatus = BQ_OK;
  return BQ_OK;
}

bqresult ChannelDouble::Cancel(bqresult) { return BQ_OK; }

bqresult ChannelDouble::Open(bqIInputStream** aStream) {
  // Each call wraps the whole text in a new stream, so a second open starts again from the first
  // byte.
  ++mOpens;
  *aStream = StringStream(mData).forget();
  return BQ_OK;
}

bqresult ChannelDouble::AsyncOpen(bqIStreamListener* aListener) {
  ++mAsyncOpens;
  RefPtr<bqIInputStreamPump> pump;
  BQ_TRY(BQ_CreateInputStreamPump(getter_AddRefs(pump), StringStream(mData), 0, 0, true));
  return pump->AsyncRead(aListener);
}

// ---- PiecewiseStream ---------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(PiecewiseStream, bqIInputStream)

bqresult PiecewiseStream::Close() {
  mClosed = true;
  return BQ_OK;
}

bqresult PiecewiseStream::Available(uint64_t* aAvailable) {
  if (mClosed) {
    return BQ_BASE_STREAM_CLOSED;
  }
  *aAvailable = mData.size() - mPosition;
  return BQ_OK;
}

bqresult PiecewiseStream::StreamStatus() { return mClosed ? BQ_BASE_STREAM_CLOSED : BQ_OK; }

// Hands out at most one piece per call: 10 bytes in pieces of 4, read with a larger buffer, arrive
// as 4, 4 and 2, then 0 with BQ_OK marks the end. A closed stream reads as ended too, though
// Available reports it as closed.
bqresult PiecewiseStream::Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) {
  *aReadCount = 0;
  if (mClosed || mPosition == mData.size()) {
    return BQ_OK;
  }
  // The count rises on each read that gets this far, callback or not, so the callback runs once at
  // most. With mCallAt 1 it runs before the second piece, and with a number past the last piece it
  // never runs. Closing the stream from the callback still lets this piece through; the next read
  // returns 0.
  if (mPieces++ == mCallAt && mBeforePiece) {
    mBeforePiece();
  }
  const size_t n = std::min<size_t>({size_t(aCount), size_t(mPiece), mData.size() - mPosition});
  memcpy(aBuf, mData.data() + mPosition, n);
  mPosition += n;
  *aReadCount = uint32_t(n);
  return BQ_OK;
}

bqresult PiecewiseStream::ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult PiecewiseStream::IsNonBlocking(bool* aNonBlocking) {
  *aNonBlocking = false;
  return BQ_OK;
}

// ---- ZipWriterTestBase -------------------------------------------------------------------

void ZipWriterTestBase::SetUp() {
  ScratchDirTest::SetUp();
  // Comes before Init so that the manager starts on a thread already known as the main one.
  halvane::MarkCurrentThreadAsMain();
  ASSERT_EQ(halvane::bqThreadManager::get().Init(), BQ_OK);
}

void ZipWriterTestBase::TearDown() {
  halvane::bqThreadManager& manager = halvane::bqThreadManager::get();
  // TearDown also runs after a failed SetUp, when there may be no main thread to shut down.
  if (manager.MainThread()) {
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
  }
  manager.ResetForTesting();
  halvane::detail::UnmarkCurrentThreadAsMain();
  ScratchDirTest::TearDown();
}

bqCOMPtr<bqIZipWriter> ZipWriterTestBase::Create(const std::string& aLeaf) {
  bqCOMPtr<bqIZipWriter> writer = NewWriter();
  EXPECT_EQ(writer->Open(File(aLeaf), BQ_FILE_RDWR | BQ_FILE_CREATE_FILE | BQ_FILE_TRUNCATE),
            BQ_OK);
  return writer;
}

bqCOMPtr<bqIZipWriter> ZipWriterTestBase::Append(const std::string& aLeaf) {
  bqCOMPtr<bqIZipWriter> writer = NewWriter();
  // With neither the create nor the truncate flag, the existing entries stay in place for the
  // writer to work on.
  EXPECT_EQ(writer->Open(File(aLeaf), BQ_FILE_RDWR), BQ_OK);
  return writer;
}

// Needs an observer that has not yet seen a stop: mStopped is never reset, so a reused one would
// end the wait at once. True means only that the stop arrived; whether the queue succeeded is in
// the observer's mStatus. A refused ProcessQueue returns false without waiting.
bool ZipWriterTestBase::RunQueue(bqIZipWriter* aWriter, RecordingObserver* aObserver) {
  if (aWriter->ProcessQueue(aObserver, nullptr) != BQ_OK) {
    return false;
  }
  return halvane::SpinEventLoopUntil("zip queue", [&] { return aObserver->mStopped; });
}

}  // namespace zipwritertest
