// The buffered input stream over a scripted source: which calls reach the source, what the
// buffer hands out directly, and how source failures surface.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/base/bqBufferedStreams.h"

namespace {

// A seekable source over a string that counts its reads and can fail once a number of bytes
// has been handed out.
class ScriptedSource final : public bqIInputStream, public bqISeekableStream {
  BQ_DECL_ISUPPORTS
 public:
  explicit ScriptedSource(std::string aData) : mData(std::move(aData)) {}

  bqresult Close() override {
    mClosed = true;
    return BQ_OK;
  }
  bqresult Available(uint64_t* aAvailable) override {
    *aAvailable = 0;
    if (mClosed) {
      return BQ_BASE_STREAM_CLOSED;
    }
    *aAvailable = mData.size() - mPos;
    return BQ_OK;
  }
  bqresult StreamStatus() override { return mClosed ? BQ_BASE_STREAM_CLOSED : BQ_OK; }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aRead) override {
    *aRead = 0;
    ++mReads;
    if (mPos >= mFailAfter) {
      return mFailure;
    }
    size_t n = std::min<size_t>({aCount, mData.size() - mPos, mFailAfter - mPos});
    memcpy(aBuf, mData.data() + mPos, n);
    mPos += n;
    *aRead = uint32_t(n);
    return BQ_OK;
  }
  bqresult ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = false;
    return BQ_OK;
  }
  bqresult Tell(int64_t* aPos) override {
    *aPos = int64_t(mPos);
    return BQ_OK;
  }
  bqresult Seek(int32_t aWhence, int64_t aOffset) override {
    ++mSeeks;
    int64_t base = aWhence == BQ_SEEK_SET ? 0 : aWhence == BQ_SEEK_CUR ? int64_t(mPos)
                                                                       : int64_t(mData.size());
    mPos = size_t(base + aOffset);
    return BQ_OK;
  }
  bqresult SetEOF() override { return BQ_ERROR_NOT_IMPLEMENTED; }

  std::string mData;
  size_t mPos = 0;
  size_t mFailAfter = SIZE_MAX;
  bqresult mFailure = BQ_OK;
  int mReads = 0;
  int mSeeks = 0;
  bool mClosed = false;

 private:
  ~ScriptedSource() = default;
};

BQ_IMPL_ISUPPORTS(ScriptedSource, bqIInputStream, bqISeekableStream, bqITellableStream)

std::string Alphabet() { return "abcdefghijklmnopqrstuvwxyz"; }

struct Buffered {
  Buffered(std::string aData, uint32_t aSize) : source(new ScriptedSource(std::move(aData))) {
    EXPECT_EQ(BQ_OK, BQ_NewBufferedInputStream(getter_AddRefs(stream), source, aSize));
    EXPECT_EQ(BQ_OK, CallQueryInterface(stream.get(), getter_AddRefs(seekable)));
  }
  std::string Read(uint32_t aCount, bqresult aExpect = BQ_OK) {
    std::string out(aCount, '\0');
    uint32_t n = 0;
    EXPECT_EQ(aExpect, stream->Read(out.data(), aCount, &n));
    out.resize(n);
    return out;
  }
  RefPtr<ScriptedSource> source;
  bqCOMPtr<bqIInputStream> stream;
  bqCOMPtr<bqISeekableStream> seekable;
};

TEST(BufferedInputStream, SeeksInsideTheBufferDoNotTouchTheSource) {
  Buffered b(Alphabet(), 8);
  EXPECT_EQ("abc", b.Read(3));
  EXPECT_EQ(1, b.source->mReads);
  struct {
    int32_t whence;
    int64_t offset;
    const char* next;
  } cases[] = {{BQ_SEEK_SET, 1, "bc"}, {BQ_SEEK_CUR, 2, "fg"}, {BQ_SEEK_CUR, -3, "ef"},
               {BQ_SEEK_SET, 8, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(BQ_OK, b.seekable->Seek(c.whence, c.offset));
    if (*c.next) {
      EXPECT_EQ(c.next, b.Read(2)) << c.whence << " " << c.offset;
    }
  }
  EXPECT_EQ(0, b.source->mSeeks);
  EXPECT_EQ(1, b.source->mReads);
  int64_t pos = 0;
  EXPECT_EQ(BQ_OK, b.seekable->Tell(&pos));
  EXPECT_EQ(8, pos);
}

TEST(BufferedInputStream, SeekToStartPastTheBufferEmptiesItWithoutReading) {
  Buffered b(Alphabet(), 4);
  EXPECT_EQ("abcdef", b.Read(6));
  const int reads = b.source->mReads;
  EXPECT_EQ(BQ_OK, b.seekable->Seek(BQ_SEEK_SET, 0));
  EXPECT_EQ(reads, b.source->mReads);
  EXPECT_EQ(1, b.source->mSeeks);
  EXPECT_EQ("abcde", b.Read(5));
  // A seek elsewhere outside the buffer reads at once.
  EXPECT_EQ(BQ_OK, b.seekable->Seek(BQ_SEEK_SET, 20));
  EXPECT_EQ(reads + 3, b.source->mReads);
  EXPECT_EQ("uvwxyz", b.Read(10));
}

TEST(BufferedInputStream, SourceFailureAfterPartialDelivery) {
  struct {
    bqresult failure;
    bqresult expected;
    size_t delivered;
  } cases[] = {{BQ_BASE_STREAM_WOULD_BLOCK, BQ_OK, 5},
               {BQ_ERROR_FILE_CORRUPTED, BQ_ERROR_FILE_CORRUPTED, 5}};
  for (const auto& c : cases) {
    Buffered b(Alphabet(), 4);
    b.source->mFailAfter = 5;
    b.source->mFailure = c.failure;
    std::string out(10, '\0');
    uint32_t n = 0;
    EXPECT_EQ(c.expected, b.stream->Read(out.data(), 10, &n));
    EXPECT_EQ(c.delivered, n);
    // With nothing delivered, would-block reaches the caller.
    EXPECT_EQ(c.failure, b.stream->Read(out.data(), 10, &n));
    EXPECT_EQ(0u, n);
  }
}

TEST(BufferedInputStream, GetBufferWithAlignmentPadsWithZeros) {
  Buffered b(Alphabet(), 16);
  bqCOMPtr<bqIStreamBufferAccess> access;
  ASSERT_EQ(BQ_OK, CallQueryInterface(b.stream.get(), getter_AddRefs(access)));
  EXPECT_EQ("a", b.Read(1));
  char* direct = access->GetBuffer(4, 3);
  ASSERT_NE(nullptr, direct);
  EXPECT_EQ(0u, uintptr_t(direct) & 3);
  const size_t skipped = size_t(direct[0] - 'b');
  EXPECT_EQ(0, memcmp(direct, Alphabet().data() + 1 + skipped, 4));
  EXPECT_EQ(nullptr, access->GetBuffer(1, 0)) << "a second access while one is out";
  EXPECT_EQ(BQ_ERROR_UNEXPECTED, access->DisableBuffering());
  access->PutBuffer(direct, 4);
  std::string next = b.Read(1);
  EXPECT_EQ(std::string(1, char('b' + skipped + 4)), next);
  EXPECT_EQ(nullptr, access->GetBuffer(100, 0)) << "more than the buffer holds";
}

TEST(BufferedInputStream, AvailableAfterSourceClosedReportsBufferedBytes) {
  Buffered b(Alphabet(), 8);
  EXPECT_EQ("ab", b.Read(2));
  b.source->mClosed = true;
  uint64_t avail = 0;
  EXPECT_EQ(BQ_OK, b.stream->Available(&avail));
  EXPECT_EQ(6u, avail);
  EXPECT_EQ("cdefgh", b.Read(6));
  EXPECT_EQ(BQ_BASE_STREAM_CLOSED, b.stream->Available(&avail));
}

TEST(BufferedInputStream, FacesFollowTheSource) {
  Buffered b(Alphabet(), 8);
  bqCOMPtr<bqIAsyncInputStream> async;
  EXPECT_EQ(BQ_NOINTERFACE, CallQueryInterface(b.stream.get(), getter_AddRefs(async)));

  // A string stream is cloneable and not seekable through this fake; the buffered stream
  // clones only while at its first buffer.
  bqCOMPtr<bqIInputStream> text;
  ASSERT_EQ(BQ_OK, BQ_NewCStringInputStream(getter_AddRefs(text), bqCString("0123456789")));
  bqCOMPtr<bqIInputStream> wrapped;
  ASSERT_EQ(BQ_OK, BQ_NewBufferedInputStream(getter_AddRefs(wrapped), text, 4));
  bqCOMPtr<bqICloneableInputStream> cloneable;
  ASSERT_EQ(BQ_OK, CallQueryInterface(wrapped.get(), getter_AddRefs(cloneable)));
  bqCOMPtr<bqIInputStream> clone;
  EXPECT_EQ(BQ_OK, cloneable->Clone(getter_AddRefs(clone)));
  char buf[8];
  uint32_t n = 0;
  EXPECT_EQ(BQ_OK, wrapped->Read(buf, 6, &n));
  bool can = true;
  EXPECT_EQ(BQ_OK, cloneable->GetCloneable(&can));
  EXPECT_FALSE(can);
  EXPECT_EQ(BQ_ERROR_FAILURE, cloneable->Clone(getter_AddRefs(clone)));
}

TEST(BufferedInputStream, AfterCloseReadsNothingAndSeeksFail) {
  Buffered b(Alphabet(), 8);
  EXPECT_EQ("ab", b.Read(2));
  EXPECT_EQ(BQ_OK, b.stream->Close());
  EXPECT_TRUE(b.source->mClosed);
  EXPECT_EQ("", b.Read(4));
  int64_t pos = 0;
  EXPECT_EQ(BQ_BASE_STREAM_CLOSED, b.seekable->Tell(&pos));
  EXPECT_EQ(BQ_BASE_STREAM_CLOSED, b.seekable->Seek(BQ_SEEK_SET, 0));
}

}  // namespace
