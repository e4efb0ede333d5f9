// The buffered streams over scripted ends: which calls reach the source or the sink, what the
// buffer hands out directly, and how failures on either side surface.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqISafeOutputStream.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/base/bqBufferedStreams.h"

namespace {

// A seekable source over a string that counts its reads and can fail once a number of bytes
// has been handed out.
class ScriptedSource final : public bqIInputStream, public bqISeekableStream {
  BQ_DECL_ISUPPORTS
 public:
  explicit ScriptedSource(std::string aData) : mData(std::move(aData)) {}

  // Closing sets a flag that Available and StreamStatus consult; tests also set that flag directly
  // to close the source behind the buffer's back.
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
    // Counted before the failure check, so failing reads and empty reads at the end of the data
    // are included.
    ++mReads;
    // The limit is tested before copying, so a read that reaches it still succeeds with a short
    // count and the next one fails. With a limit of 5 and requests of 4, the results are 4 bytes,
    // 1 byte, then mFailure.
    if (mPos >= mFailAfter) {
      return mFailure;
    }
    // The element type is spelled out because aCount is 32 bits wide and the other values are
    // size_t. At the end of the data n is 0 and the call succeeds, which is how a stream signals
    // its end.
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
  // Compared with mPos, so this is a position in the data and not a running total: seeking back
  // below it makes reads succeed again. The default never triggers.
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

// Keeps a reference to the source next to the buffered stream wrapped around it, so a test can
// drive the stream and then inspect or alter the source. Both interface pointers lead to the same
// buffered stream and share its position.
struct Buffered {
  Buffered(std::string aData, uint32_t aSize) : source(new ScriptedSource(std::move(aData))) {
    EXPECT_EQ(BQ_OK, BQ_NewBufferedInputStream(getter_AddRefs(stream), source, aSize));
    EXPECT_EQ(BQ_OK, CallQueryInterface(stream.get(), getter_AddRefs(seekable)));
  }
  // Trims the result to the delivered count, so a short read shows up as a shorter string instead
  // of trailing zero bytes.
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

// The first read fills the buffer with a to h and leaves the position at 3. Every seek in the
// table lands within positions 0 to 8, so that single fill serves them all.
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
  // The rows build on each other. Seeking to 1 and reading two bytes ends at 3; two forward is 5,
  // giving fg and ending at 7; three back is 4, giving ef.
  for (const auto& c : cases) {
    EXPECT_EQ(BQ_OK, b.seekable->Seek(c.whence, c.offset));
    // The last row seeks to 8, just behind the buffered bytes. Reading there would refill the
    // buffer and spoil the read count, so the row checks the seek alone.
    if (*c.next) {
      EXPECT_EQ(c.next, b.Read(2)) << c.whence << " " << c.offset;
    }
  }
  EXPECT_EQ(0, b.source->mSeeks);
  EXPECT_EQ(1, b.source->mReads);
  int64_t pos = 0;
  EXPECT_EQ(BQ_OK, b.seekable->Tell(&pos));
  // Tell gives the logical position of the reader, which here equals the source's own position
  // because the whole buffer has been passed.
  EXPECT_EQ(8, pos);
}

TEST(BufferedInputStream, SeekToStartPastTheBufferEmptiesItWithoutReading) {
  Buffered b(Alphabet(), 4);
  // Six bytes through a four-byte buffer take two fills, so the buffer now holds e to h and
  // position 0 lies outside it.
  EXPECT_EQ("abcdef", b.Read(6));
  const int reads = b.source->mReads;
  EXPECT_EQ(BQ_OK, b.seekable->Seek(BQ_SEEK_SET, 0));
  EXPECT_EQ(reads, b.source->mReads);
  EXPECT_EQ(1, b.source->mSeeks);
  EXPECT_EQ("abcde", b.Read(5));
  // A seek elsewhere outside the buffer reads at once.
  EXPECT_EQ(BQ_OK, b.seekable->Seek(BQ_SEEK_SET, 20));
  // Reading abcde after the rewind took two fills, and the seek to 20 adds the third by itself.
  EXPECT_EQ(reads + 3, b.source->mReads);
  // Ten bytes are asked for, but the data ends after six; the short read still succeeds.
  EXPECT_EQ("uvwxyz", b.Read(10));
}

// The source yields abcd, then e, then its failure, so five bytes are in the caller's buffer when
// the failure arrives. Would-block is then held back in favour of success, while a real error is
// returned together with the count of five.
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

// A caller may borrow the buffer's memory at an aligned address. Alignment can move the cursor
// past unread bytes, and these are lost to later reads.
TEST(BufferedInputStream, GetBufferWithAlignmentPadsWithZeros) {
  Buffered b(Alphabet(), 16);
  bqCOMPtr<bqIStreamBufferAccess> access;
  ASSERT_EQ(BQ_OK, CallQueryInterface(b.stream.get(), getter_AddRefs(access)));
  EXPECT_EQ("a", b.Read(1));
  // The second argument is a mask: 3 asks for an address whose two lowest bits are clear, a
  // multiple of four.
  char* direct = access->GetBuffer(4, 3);
  ASSERT_NE(nullptr, direct);
  EXPECT_EQ(0u, uintptr_t(direct) & 3);
  // Where the buffer starts in memory is not known here, so the number of skipped bytes is worked
  // out from the first letter handed out. If it is three, the loan covers efgh and the next read
  // must give i.
  const size_t skipped = size_t(direct[0] - 'b');
  EXPECT_EQ(0, memcmp(direct, Alphabet().data() + 1 + skipped, 4));
  EXPECT_EQ(nullptr, access->GetBuffer(1, 0)) << "a second access while one is out";
  // Buffering cannot be switched off while a caller still holds a pointer into the buffer.
  EXPECT_EQ(BQ_ERROR_UNEXPECTED, access->DisableBuffering());
  // Returning the loan moves the cursor by the four bytes used and permits further access.
  access->PutBuffer(direct, 4);
  std::string next = b.Read(1);
  EXPECT_EQ(std::string(1, char('b' + skipped + 4)), next);
  EXPECT_EQ(nullptr, access->GetBuffer(100, 0)) << "more than the buffer holds";
}

TEST(BufferedInputStream, AvailableAfterSourceClosedReportsBufferedBytes) {
  Buffered b(Alphabet(), 8);
  EXPECT_EQ("ab", b.Read(2));
  // Closes the source without telling the buffered stream, which still holds c to h.
  b.source->mClosed = true;
  uint64_t avail = 0;
  EXPECT_EQ(BQ_OK, b.stream->Available(&avail));
  EXPECT_EQ(6u, avail);
  EXPECT_EQ("cdefgh", b.Read(6));
  // With the buffer drained nothing masks the source's state any more, so its closed status
  // reaches the caller.
  EXPECT_EQ(BQ_BASE_STREAM_CLOSED, b.stream->Available(&avail));
}

// The buffered stream offers an optional interface only when its source has it: the scripted
// source is not asynchronous, whereas the string stream can be cloned.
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
  // Six bytes need a second fill of the four-byte buffer, so the source has moved beyond the first
  // buffer and cloning is refused from here on.
  EXPECT_EQ(BQ_OK, wrapped->Read(buf, 6, &n));
  bool can = true;
  EXPECT_EQ(BQ_OK, cloneable->GetCloneable(&can));
  EXPECT_FALSE(can);
  EXPECT_EQ(BQ_ERROR_FAILURE, cloneable->Clone(getter_AddRefs(clone)));
}

// Closing discards the six bytes still buffered: a read then succeeds with zero bytes, while Tell
// and Seek report the closed status.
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

// Stands in for the IPC layer's pipe: the params name the stream that was sent whole.
void RecordPipe(bqIInputStream* aStream, halvane::InputStreamParams& aParams) {
  // The 64 bytes exceed the test's text, so one read takes everything the stream has left.
  std::string bytes(64, '\0');
  uint32_t n = 0;
  (void)aStream->Read(bytes.data(), uint32_t(bytes.size()), &n);
  bytes.resize(n);
  // The prefix marks bytes that travelled by the pipe, so the rebuilt text shows which route was
  // used.
  aParams = halvane::StringInputStreamParams{bqCString("piped:") + bqCString(bytes.c_str())};
}

std::string ReadRebuilt(const halvane::InputStreamParams& aParams) {
  RefPtr<bqIInputStream> rebuilt = halvane::StreamFromParams(aParams);
  // A failed rebuild becomes a visible marker, so the comparison in the caller fails with a
  // readable message instead of a null dereference.
  if (!rebuilt) return "<none>";
  std::string out(64, '\0');
  uint32_t n = 0;
  EXPECT_EQ(BQ_OK, rebuilt->Read(out.data(), uint32_t(out.size()), &n));
  out.resize(n);
  return out;
}

// Sent as its source while it has taken nothing out of it; afterwards the bytes it holds go
// with it through a pipe of its own.
TEST(BufferedInputStream, SerialisesAsItsSourceUntilItHasTakenBytesFromIt) {
  // Starts from the current services so that only the two hooks replaced below change.
  halvane::StreamServices services = halvane::GetStreamServices();
  services.writeStreamParamsAsPipe = RecordPipe;
  services.streamFromParams = [](const halvane::InputStreamParams& aParams,
                                 bqIInputStream** aResult) -> bqresult {
    *aResult = nullptr;
    // Other kinds go to the default factory, which turns string params back into streams. Both the
    // piped text and plain string params rely on this.
    if (aParams.type() != halvane::InputStreamParams::Type::BufferedInputStreamParams) {
      return halvane::DefaultStreamServices().streamFromParams(aParams, aResult);
    }
    RefPtr<bqBufferedInputStream> stream = new bqBufferedInputStream();
    if (!stream->Deserialize(aParams)) return BQ_ERROR_FAILURE;
    return CallQueryInterface(static_cast<bqIBufferedInputStream*>(stream.get()), aResult);
  };
  halvane::SetStreamServices(services);
  // Reading three bytes fills the four-byte buffer with 0123, leaving the source at 4. Sending the
  // source alone would lose the unread 3, so the partly read stream must send its own remaining
  // bytes, 3456789.
  const struct {
    const char* mName;
    uint32_t mReadFirst;
    halvane::InputStreamParams::Type mSent;
    std::string mRebuilt;
  } rows[] = {
      {"untouched", 0, halvane::InputStreamParams::Type::BufferedInputStreamParams, "0123456789"},
      {"partly read", 3, halvane::InputStreamParams::Type::StringInputStreamParams,
       "piped:3456789"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    bqCOMPtr<bqIInputStream> text;
    ASSERT_EQ(BQ_OK, BQ_NewCStringInputStream(getter_AddRefs(text), bqCString("0123456789")));
    bqCOMPtr<bqIInputStream> buffered;
    ASSERT_EQ(BQ_OK, BQ_NewBufferedInputStream(getter_AddRefs(buffered), text, 4));
    char skipped[4];
    uint32_t n = 0;
    if (row.mReadFirst) {
      ASSERT_EQ(BQ_OK, buffered->Read(skipped, row.mReadFirst, &n));
    }
    bqCOMPtr<bqISerializableInputStream> serializable;
    ASSERT_EQ(BQ_OK, CallQueryInterface(buffered.get(), getter_AddRefs(serializable)));
    uint32_t used = 0, pipes = 0, transferables = 0;
    // Measured before serialising, because the recording pipe drains the stream. The measurement
    // has to predict the same route that Serialize then takes: one pipe for the partly read
    // stream, none for the untouched one.
    serializable->MeasureSerialization(4096, &used, &pipes, &transferables);
    EXPECT_EQ(pipes, row.mReadFirst ? 1u : 0u);
    halvane::InputStreamParams params;
    serializable->Serialize(params, 4096, &used);
    ASSERT_EQ(params.type(), row.mSent);
    // Entered for the untouched row, whose params carry the buffer size and a nested description
    // of the source.
    if (const auto* sent = params.get_if<halvane::BufferedInputStreamParams>()) {
      EXPECT_EQ(sent->bufferSize, 4u);
      ASSERT_TRUE(sent->optionalStream);
      EXPECT_EQ(sent->optionalStream->type(),
                halvane::InputStreamParams::Type::StringInputStreamParams);
    }
    EXPECT_EQ(ReadRebuilt(params), row.mRebuilt);
  }

  // Refused: another kind, an inner stream that does not rebuild, no inner stream at all.
  halvane::BufferedInputStreamParams badInner;
  badInner.optionalStream = std::make_unique<halvane::InputStreamParams>();
  badInner.bufferSize = 4;
  halvane::BufferedInputStreamParams noInner;
  noInner.bufferSize = 4;
  halvane::InputStreamParams refused[3];
  refused[0] = halvane::StringInputStreamParams{bqCString("x")};
  refused[1] = std::move(badInner);
  refused[2] = std::move(noInner);
  for (const halvane::InputStreamParams& params : refused) {
    // A fresh stream for each attempt keeps one refusal from influencing the next.
    RefPtr<bqBufferedInputStream> stream = new bqBufferedInputStream();
    EXPECT_FALSE(stream->Deserialize(params)) << int(params.type());
  }
  // Puts the services back, so the hooks above do not outlive this test.
  halvane::ResetStreamServices();

  // A source that cannot describe itself leaves the buffered stream without the face.
  Buffered opaque(Alphabet(), 8);
  bqCOMPtr<bqISerializableInputStream> serializable;
  EXPECT_EQ(BQ_NOINTERFACE, CallQueryInterface(opaque.stream.get(), getter_AddRefs(serializable)));
}

// A seekable sink over a string that records every write, can take only part of each write and
// can fail its writes.
class ScriptedSink final : public bqIOutputStream, public bqISeekableStream {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Close() override {
    // A count rather than a flag, so that closing the sink twice can be told from closing it once.
    ++mCloses;
    return BQ_OK;
  }
  bqresult Flush() override { return BQ_OK; }
  bqresult StreamStatus() override { return mCloses ? BQ_BASE_STREAM_CLOSED : BQ_OK; }
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override {
    *aWritten = 0;
    // Records the size offered, before any failure or short write, so refused attempts appear in
    // the list as well.
    mWrites.push_back(aCount);
    if (BQ_FAILED(mFailure)) {
      return mFailure;
    }
    const uint32_t n = std::min(aCount, mTakeAtMost);
    // Grows the data only if the write runs past its end; a write at an earlier position replaces
    // bytes in place.
    if (mData.size() < mPos + n) mData.resize(mPos + n);
    memcpy(mData.data() + mPos, aBuf, n);
    mPos += n;
    *aWritten = n;
    return BQ_OK;
  }
  bqresult WriteFrom(bqIInputStream*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult WriteSegments(bqReadSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = true;
    return BQ_OK;
  }
  bqresult Tell(int64_t* aPos) override {
    *aPos = int64_t(mPos);
    return BQ_OK;
  }
  bqresult Seek(int32_t aWhence, int64_t aOffset) override {
    int64_t base = aWhence == BQ_SEEK_SET ? 0 : aWhence == BQ_SEEK_CUR ? int64_t(mPos)
                                                                       : int64_t(mData.size());
    mPos = size_t(base + aOffset);
    return BQ_OK;
  }
  bqresult SetEOF() override {
    mData.resize(mPos);
    return BQ_OK;
  }

  std::string mData;
  size_t mPos = 0;
  // Applies to each write separately. A value of 4 turns an offer of 6 into a successful write of
  // 4.
  uint32_t mTakeAtMost = UINT32_MAX;
  bqresult mFailure = BQ_OK;
  std::vector<uint32_t> mWrites;
  int mCloses = 0;

 private:
  ~ScriptedSink() = default;
};

BQ_IMPL_ISUPPORTS(ScriptedSink, bqIOutputStream, bqISeekableStream, bqITellableStream)

struct BufferedOut {
  explicit BufferedOut(uint32_t aSize) : sink(new ScriptedSink()) {
    EXPECT_EQ(BQ_OK, BQ_CreateBufferedOutputStream(getter_AddRefs(stream), sink, aSize));
    EXPECT_EQ(BQ_OK, CallQueryInterface(stream.get(), getter_AddRefs(seekable)));
  }
  // Checks the written count here but returns the status, since a failing write must be checked
  // for both.
  bqresult Write(const std::string& aText, uint32_t aExpectWritten) {
    uint32_t n = 0;
    bqresult rv = stream->Write(aText.data(), uint32_t(aText.size()), &n);
    EXPECT_EQ(aExpectWritten, n) << aText;
    return rv;
  }
  RefPtr<ScriptedSink> sink;
  bqCOMPtr<bqIOutputStream> stream;
  bqCOMPtr<bqISeekableStream> seekable;
};

// The buffer is written out when room is needed, not at the moment it becomes full. Eight bytes
// therefore stay put, and the ninth pushes them to the sink.
TEST(BufferedOutputStream, AFullBufferStaysUntilTheNextByte) {
  BufferedOut b(8);
  EXPECT_EQ(BQ_OK, b.stream->Flush());
  EXPECT_TRUE(b.sink->mWrites.empty()) << "an empty buffer does not reach the sink";
  EXPECT_EQ(BQ_OK, b.Write("abcdefgh", 8));
  EXPECT_TRUE(b.sink->mWrites.empty());
  EXPECT_EQ(BQ_OK, b.Write("i", 1));
  // The braces make a list with the single element 8, not eight zeros.
  EXPECT_EQ(std::vector<uint32_t>{8}, b.sink->mWrites);
  EXPECT_EQ("abcdefgh", b.sink->mData);
  int64_t pos = 0;
  EXPECT_EQ(BQ_OK, b.seekable->Tell(&pos));
  // Eight bytes are in the sink and one is still buffered; Tell counts both.
  EXPECT_EQ(9, pos);
  EXPECT_EQ(BQ_OK, b.stream->Close());
  EXPECT_EQ("abcdefghi", b.sink->mData);
  EXPECT_EQ(1, b.sink->mCloses);
}

// The sink takes four of the six bytes, so the flush reports failure although abcd has been
// stored. The remaining ef must stay buffered, and the second flush offers just those two; sending
// all six again would duplicate data.
TEST(BufferedOutputStream, APartialFlushFailsAndKeepsTheRest) {
  BufferedOut b(8);
  EXPECT_EQ(BQ_OK, b.Write("abcdef", 6));
  b.sink->mTakeAtMost = 4;
  EXPECT_EQ(BQ_ERROR_FAILURE, b.stream->Flush());
  EXPECT_EQ("abcd", b.sink->mData);
  b.sink->mTakeAtMost = UINT32_MAX;
  EXPECT_EQ(BQ_OK, b.stream->Flush());
  EXPECT_EQ("abcdef", b.sink->mData);
  EXPECT_EQ((std::vector<uint32_t>{6, 2}), b.sink->mWrites);

  // A sink that refuses: the bytes already copied are the answer; with none copied, the failure.
  EXPECT_EQ(BQ_OK, b.Write("12345678", 8));
  // The buffer is already full, so the next byte needs a flush. That flush fails before anything
  // is copied, giving a count of zero and the sink's error.
  b.sink->mFailure = BQ_ERROR_FILE_NO_DEVICE_SPACE;
  EXPECT_EQ(BQ_ERROR_FILE_NO_DEVICE_SPACE, b.Write("9", 0));
  // Close still closes the sink and reports the flush failure; the buffer is gone.
  EXPECT_EQ(BQ_ERROR_FILE_NO_DEVICE_SPACE, b.stream->Close());
  EXPECT_EQ(1, b.sink->mCloses);
  // Once closed, writes are rejected, but flushing and closing again succeed without reaching the
  // sink: its close count stays at one.
  EXPECT_EQ(BQ_BASE_STREAM_CLOSED, b.Write("x", 0));
  EXPECT_EQ(BQ_OK, b.stream->Flush());
  EXPECT_EQ(BQ_OK, b.stream->Close());
  EXPECT_EQ(1, b.sink->mCloses);
}

// The four dots occupy positions 6 to 9 and are overwritten in the buffer. The cursor then stands
// at 10 although 14 bytes are valid, so the later flush must write up to the furthest byte and not
// just to the cursor, or body would be lost.
TEST(BufferedOutputStream, SeeksInsideTheBufferPatchWithoutTouchingTheSink) {
  BufferedOut b(16);
  EXPECT_EQ(BQ_OK, b.Write("header....body", 14));
  EXPECT_EQ(BQ_OK, b.seekable->Seek(BQ_SEEK_SET, 6));
  EXPECT_EQ(BQ_OK, b.Write("[ok]", 4));
  EXPECT_TRUE(b.sink->mWrites.empty());
  EXPECT_EQ(BQ_OK, b.seekable->Seek(BQ_SEEK_END, 0));
  EXPECT_EQ("header[ok]body", b.sink->mData) << "a seek outside the buffer flushes first";
  // Back past the buffer: the sink moves and the patch lands there.
  EXPECT_EQ(BQ_OK, b.Write("!", 1));
  // The pending exclamation mark belongs at position 14, so it has to be written out before the
  // sink moves to 0.
  EXPECT_EQ(BQ_OK, b.seekable->Seek(BQ_SEEK_SET, 0));
  EXPECT_EQ(BQ_OK, b.Write("H", 1));
  EXPECT_EQ(BQ_OK, b.stream->Close());
  EXPECT_EQ("Header[ok]body!", b.sink->mData);
}

// Hands out its text in pieces of at most three bytes, then fails when asked to.
struct Pieces {
  std::string mText;
  size_t mPos = 0;
  bool mFailAtEnd = false;
};

// The offset argument goes unused because mPos already tracks progress through the text. Zero
// bytes with success means the end of input.
bqresult ReadPieces(bqIOutputStream*, void* aClosure, char* aTo, uint32_t, uint32_t aCount,
                    uint32_t* aRead) {
  auto* pieces = static_cast<Pieces*>(aClosure);
  *aRead = 0;
  if (pieces->mPos == pieces->mText.size()) {
    return pieces->mFailAtEnd ? BQ_ERROR_FAILURE : BQ_OK;
  }
  // Bounded by the room offered, the three-byte piece size and the text left, so one buffer can
  // take several calls to fill.
  const size_t n = std::min<size_t>({aCount, 3, pieces->mText.size() - pieces->mPos});
  memcpy(aTo, pieces->mText.data() + pieces->mPos, n);
  pieces->mPos += n;
  *aRead = uint32_t(n);
  return BQ_OK;
}

// Ten digits through a four-byte buffer send two full buffers to the sink and leave 89 waiting.
TEST(BufferedOutputStream, SegmentWritesFillTheBufferAcrossFlushes) {
  BufferedOut b(4);
  Pieces pieces{"0123456789", 0, true};
  uint32_t n = 0;
  // The reader fails after everything was taken: what was taken is a success.
  EXPECT_EQ(BQ_OK, b.stream->WriteSegments(ReadPieces, &pieces, 100, &n));
  EXPECT_EQ(10u, n);
  EXPECT_EQ("01234567", b.sink->mData);
  Pieces none{"", 0, true};
  // Here the reader fails on its first call, so there is no progress to report and its error is
  // returned.
  EXPECT_EQ(BQ_ERROR_FAILURE, b.stream->WriteSegments(ReadPieces, &none, 5, &n));
  EXPECT_EQ(0u, n);

  bqCOMPtr<bqIInputStream> text;
  ASSERT_EQ(BQ_OK, BQ_NewCStringInputStream(getter_AddRefs(text), bqCString("abcdef")));
  // The new text joins the waiting 89 in the buffer, so order is preserved across the two ways of
  // writing.
  EXPECT_EQ(BQ_OK, b.stream->WriteFrom(text, 6, &n));
  EXPECT_EQ(6u, n);
  EXPECT_EQ(BQ_OK, b.stream->Close());
  EXPECT_EQ("0123456789abcdef", b.sink->mData);
}

// Follows one loan of the buffer's memory from start to finish. A loan blocks further loans and
// disabling; returning it commits the bytes as if they had been written.
TEST(BufferedOutputStream, DirectBufferAccess) {
  BufferedOut b(8);
  bqCOMPtr<bqIStreamBufferAccess> access;
  ASSERT_EQ(BQ_OK, CallQueryInterface(b.stream.get(), getter_AddRefs(access)));
  char* direct = access->GetBuffer(5, 0);
  ASSERT_NE(nullptr, direct);
  EXPECT_EQ(nullptr, access->GetBuffer(1, 0)) << "one loan at a time";
  EXPECT_EQ(BQ_ERROR_UNEXPECTED, access->DisableBuffering());
  memcpy(direct, "hello", 5);
  access->PutBuffer(direct, 5);
  EXPECT_EQ(nullptr, access->GetBuffer(4, 0)) << "only three bytes of room are left";
  bqCOMPtr<bqISupports> beneath;
  ASSERT_EQ(BQ_OK, access->GetUnbufferedStream(getter_AddRefs(beneath)));
  EXPECT_EQ("hello", b.sink->mData) << "the buffer goes out before the sink is handed over";
  // Allowed now that the loan has been returned. While buffering is off no memory is lent, even
  // though the buffer is empty.
  EXPECT_EQ(BQ_OK, access->DisableBuffering());
  EXPECT_EQ(nullptr, access->GetBuffer(1, 0));
  EXPECT_EQ(BQ_OK, access->EnableBuffering());
  // A loan of all eight bytes fits only because fetching the sink flushed hello out of the buffer.
  EXPECT_NE(nullptr, access->GetBuffer(8, 0));
}

TEST(BufferedOutputStream, TheSafeFaceFollowsTheSinkAndDroppingClosesTheSink) {
  RefPtr<ScriptedSink> sink = new ScriptedSink();
  {
    // Declared in an inner block so that leaving it drops the last reference to the buffered
    // stream, while the outer reference keeps the sink alive for inspection.
    bqCOMPtr<bqIOutputStream> stream;
    ASSERT_EQ(BQ_OK, BQ_CreateBufferedOutputStream(getter_AddRefs(stream), sink, 8));
    bqCOMPtr<bqISafeOutputStream> safe;
    EXPECT_EQ(BQ_NOINTERFACE, CallQueryInterface(stream.get(), getter_AddRefs(safe)));
    bool nonBlocking = false;
    EXPECT_EQ(BQ_OK, stream->IsNonBlocking(&nonBlocking));
    EXPECT_TRUE(nonBlocking) << "the sink's answer";
    uint32_t n = 0;
    EXPECT_EQ(BQ_OK, stream->Write("kept", 4, &n));
  }
  // Four bytes do not fill the eight-byte buffer, so they reached the sink through the flush made
  // when the stream was released.
  EXPECT_EQ("kept", sink->mData);
  EXPECT_EQ(1, sink->mCloses);
}

}  // namespace
