// Shared pieces of the writer's tests: a fixture with a scratch directory and a thread manager
// for queued work, a reader of written archives (through the archive reader, every CRC checked,
// and through Python's zipfile check), stream, channel and observer doubles.
#ifndef ZIPWRITER_TESTS_ZIPWRITERTESTSUPPORT_H_
#define ZIPWRITER_TESTS_ZIPWRITERTESTSUPPORT_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/bqIInputStream.h"
#include "vazazar/base/bqIChannel.h"
#include "zipwriter/bqIZipWriter.h"

namespace zipwritertest {

// 2021-03-04 05:06:08 UTC, in microseconds: an even second, so the DOS time holds it exactly.
constexpr int64_t kModTime = 1614834368LL * 1000000;
// 1979-06-15 12:00 UTC: before 1980 in every time zone.
constexpr int64_t k1979 = 298296000LL * 1000000;

constexpr bool kAtOnce = false;
constexpr bool kQueued = true;

// One entry as the archive reader sees it.
struct ReadEntry {
  std::string data;
  uint16_t method = 0;
  uint32_t offset = 0;      // of the local header
  uint32_t dataOffset = 0;  // of the entry's data
  uint16_t mode = 0;
  bool isDirectory = false;
};

// The archive opened by the archive reader: every entry extracted with its CRC checked (a failed
// open or check fails the calling test) and listed by name.
std::map<std::string, ReadEntry> ReadBack(const std::string& aPath);
// True when "python3 -m zipfile -t" finds the archive sound.
bool PythonZipfileAccepts(const std::string& aPath);

std::string FileBytes(const std::string& aPath);
bqCOMPtr<bqIInputStream> StringStream(const std::string& aData);
bqCOMPtr<bqIZipWriter> NewWriter();
bqCString Name(const std::string& aName);

// Records the observer's notifications in order ("start", "stop").
class RecordingObserver final : public bqIRequestObserver {
  BQ_DECL_ISUPPORTS
 public:
  bqresult OnStartRequest(bqIRequest*) override;
  bqresult OnStopRequest(bqIRequest*, bqresult aStatus) override;

  std::vector<std::string> mCalls;
  bqresult mStatus = BQ_ERROR_UNEXPECTED;
  bool mStopped = false;
  // Runs inside the stop notification.
  std::function<void()> mOnStop;

 private:
  ~RecordingObserver() = default;
};

// A channel over a fixed text: Open hands out a stream of it; AsyncOpen delivers it to the
// listener through an input stream pump on the calling thread.
class ChannelDouble final : public bqIChannel {
  BQ_DECL_ISUPPORTS
 public:
  explicit ChannelDouble(std::string aData) : mData(std::move(aData)) {}
  bqresult GetStatus(bqresult* aStatus) override;
  bqresult Cancel(bqresult aStatus) override;
  bqresult Open(bqIInputStream** aStream) override;
  bqresult AsyncOpen(bqIStreamListener* aListener) override;
  // What the writer never asks of a channel.
  bqresult GetName(bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult IsPending(bool*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult Suspend() override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult Resume() override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetLoadGroup(bqILoadGroup**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetLoadGroup(bqILoadGroup*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetLoadFlags(uint32_t*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetLoadFlags(uint32_t) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetCanceledReason(bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetCanceledReason(const bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetOriginalURI(bqIURI**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetOriginalURI(bqIURI*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetURI(bqIURI**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetOwner(bqISupports**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetOwner(bqISupports*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetNotificationCallbacks(bqIInterfaceRequestor**) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult SetNotificationCallbacks(bqIInterfaceRequestor*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult GetContentType(bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetContentType(const bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetContentCharset(bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetContentCharset(const bqACString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetContentLength(int64_t*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetContentLength(int64_t) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetLoadInfo(bqILoadInfo**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult SetLoadInfo(bqILoadInfo*) override { return BQ_ERROR_NOT_IMPLEMENTED; }

  int mOpens = 0;
  int mAsyncOpens = 0;

 private:
  ~ChannelDouble() = default;
  std::string mData;
};

// A blocking stream of aData in pieces of aPiece bytes; before handing out piece aCallAt (0 is
// the first), aBeforePiece runs.
class PiecewiseStream final : public bqIInputStream {
  BQ_DECL_ISUPPORTS
 public:
  PiecewiseStream(std::string aData, uint32_t aPiece, int aCallAt,
                  std::function<void()> aBeforePiece)
      : mData(std::move(aData)), mPiece(aPiece), mCallAt(aCallAt),
        mBeforePiece(std::move(aBeforePiece)) {}
  bqresult Close() override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;

 private:
  ~PiecewiseStream() = default;
  std::string mData;
  uint32_t mPiece;
  int mCallAt;
  std::function<void()> mBeforePiece;
  size_t mPosition = 0;
  int mPieces = 0;
  bool mClosed = false;
};

// A scratch directory, and a main thread with a thread manager for the queue's events.
class ZipWriterTestBase : public halvane::testing::ScratchDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Path(const std::string& aLeaf) const { return Root() + "/" + aLeaf; }
  bqCOMPtr<bqIFile> File(const std::string& aLeaf) const {
    return halvane::testing::FileFor(Path(aLeaf));
  }
  // A writer on a new archive at aLeaf.
  bqCOMPtr<bqIZipWriter> Create(const std::string& aLeaf);
  // A writer on the existing archive at aLeaf, for changing it.
  bqCOMPtr<bqIZipWriter> Append(const std::string& aLeaf);
  // Runs the writer's queue to its end; false when the stop never came.
  bool RunQueue(bqIZipWriter* aWriter, RecordingObserver* aObserver);
};

}  // namespace zipwritertest

#endif  // ZIPWRITER_TESTS_ZIPWRITERTESTSUPPORT_H_
