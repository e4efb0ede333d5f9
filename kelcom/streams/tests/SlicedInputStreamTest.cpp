/*
 * Checks a window of a given start and length over another stream: reading, seeking, waiting,
 * length queries and a round trip through serialised parameters. The source decides what is
 * tested: Text gives a seekable one, PlainInputStream one that can only be read, and a pipe one
 * whose data arrives bit by bit. Positions and lengths seen through the slice count from its
 * start, not from that of the inner stream. Its optional interfaces are reached with As, or probed
 * with Answers where they may be absent.
 */
#include <gtest/gtest.h>

#include "kelcom/streams/SlicedInputStream.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqIInputStreamLength.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/streams/tests/StreamsTestSupport.h"

namespace {

using halvane::SlicedInputStream;
using halvane::testing::InputCallback;
using halvane::testing::Pattern;
using halvane::testing::PlainInputStream;
using halvane::testing::ReadAll;
using halvane::testing::WriteAll;

// Copies the bytes, so the stream may outlive the string, which is often a temporary.
RefPtr<bqIInputStream> Text(const std::string& aText) {
  RefPtr<bqIInputStream> stream;
  EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), aText.data(), aText.size(),
                                  bqAssignmentType::Copy),
            BQ_OK);
  return stream;
}

// For interfaces the object must have: a missing one is recorded as a failure and gives a null
// result.
template <class T>
RefPtr<T> As(bqISupports* aObject) {
  RefPtr<T> result;
  EXPECT_EQ(CallQueryInterface(aObject, getter_AddRefs(result)), BQ_OK);
  return result;
}

// Only probes for the interface, so a missing one is an answer and not a failure.
template <class T>
bool Answers(bqISupports* aObject) {
  RefPtr<T> result;
  return BQ_SUCCEEDED(CallQueryInterface(aObject, getter_AddRefs(result)));
}

TEST(SlicedInputStreamTest, ASliceOfANonSeekableStreamSkipsByReading) {
  const std::string data = Pattern(100);
  RefPtr<PlainInputStream> inner = new PlainInputStream(data);
  RefPtr<bqIInputStream> slice = SlicedInputStream::Create(RefPtr<bqIInputStream>(inner), 10, 5);
  uint64_t available = 0;
  ASSERT_EQ(slice->Available(&available), BQ_OK);
  // The inner stream holds 100 bytes, but the slice reports just the five in its window, even
  // before anything has been skipped.
  EXPECT_EQ(available, 5u);
  EXPECT_EQ(ReadAll(slice, 3), data.substr(10, 5));
  // A slice offers an optional interface only when its inner stream has it, so a caller can't
  // start a seek or wait that could not be carried out.
  EXPECT_FALSE(Answers<bqISeekableStream>(slice));
  EXPECT_FALSE(Answers<bqITellableStream>(slice));
  EXPECT_FALSE(Answers<bqIAsyncInputStream>(slice));
}

TEST(SlicedInputStreamTest, AStartBeyondTheEndReadsNothingAndCloses) {
  RefPtr<bqIInputStream> slice =
      SlicedInputStream::Create(RefPtr<bqIInputStream>(new PlainInputStream("short")), 50, 5);
  // The stream ends after 5 bytes, before the skip reaches 50. That is an ordinary end of data and
  // not an error.
  EXPECT_EQ(ReadAll(slice), "");
  uint64_t available = 0;
  EXPECT_EQ(slice->Available(&available), BQ_BASE_STREAM_CLOSED);
}

TEST(SlicedInputStreamTest, StartAndLengthAreClamped) {
  RefPtr<bqIInputStream> slice =
      SlicedInputStream::Create(halvane::testing::LengthStream(3), uint64_t(1) << 63, 10);
  RefPtr<bqIInputStreamLength> length = As<bqIInputStreamLength>(slice);
  // Starts at -2 so that it differs both from the expected 0 and from -1, the value for an unknown
  // length.
  int64_t value = -2;
  ASSERT_EQ(length->Length(&value), BQ_OK);
  EXPECT_EQ(value, 0);  // the slice is empty
  EXPECT_EQ(ReadAll(slice), "");
}

TEST(SlicedInputStreamTest, SeekAndTellWithinTheSlice) {
  // Offsets count within the slice, whose position is 2 after the first read. SET 5 is its end and
  // allowed, while SET 6 lies outside; CUR 1 gives 3 and leaves "fg"; END -1 gives 5 - 1 = 4 and
  // leaves "g".
  struct Case {
    int32_t mWhence;
    int64_t mOffset;
    bqresult mResult;
    int64_t mTell;
    const char* mRest;
  } cases[] = {
      // A slice "cdefg" of "abcdefghij", first read up to "cd".
      {BQ_SEEK_SET, 0, BQ_OK, 0, "cdefg"},
      {BQ_SEEK_SET, 5, BQ_OK, 5, ""},
      {BQ_SEEK_SET, 6, BQ_ERROR_INVALID_ARG, 2, "efg"},
      {BQ_SEEK_SET, -1, BQ_ERROR_INVALID_ARG, 2, "efg"},
      {BQ_SEEK_CUR, 1, BQ_OK, 3, "fg"},
      {BQ_SEEK_CUR, -2, BQ_OK, 0, "cdefg"},
      {BQ_SEEK_END, -1, BQ_OK, 4, "g"},
      {BQ_SEEK_END, -5, BQ_OK, 0, "cdefg"},
      {BQ_SEEK_END, 1, BQ_ERROR_INVALID_ARG, 2, "efg"},
      {7, 0, BQ_ERROR_INVALID_ARG, 2, "efg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mWhence << " " << c.mOffset);
    // A fresh slice for each case, since the seek before it moved the last one.
    RefPtr<bqIInputStream> slice = SlicedInputStream::Create(Text("abcdefghij"), 2, 5);
    int64_t tell = -1;
    ASSERT_EQ(As<bqITellableStream>(slice)->Tell(&tell), BQ_OK);
    EXPECT_EQ(tell, 0);
    char buf[2];
    uint32_t read = 0;
    ASSERT_EQ(slice->Read(buf, 2, &read), BQ_OK);
    ASSERT_EQ(std::string(buf, read), "cd");
    EXPECT_EQ(As<bqISeekableStream>(slice)->Seek(c.mWhence, c.mOffset), c.mResult);
    ASSERT_EQ(As<bqITellableStream>(slice)->Tell(&tell), BQ_OK);
    // A refused seek must leave the position at 2, which the remaining "efg" confirms.
    EXPECT_EQ(tell, c.mTell);
    EXPECT_EQ(ReadAll(slice), c.mRest);
  }
}

TEST(SlicedInputStreamTest, AWaitOverASlowNonSeekableStreamFiresOnceAfterTheSkip) {
  RefPtr<bqIAsyncInputStream> in;
  RefPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, true);
  RefPtr<bqIInputStream> slice = SlicedInputStream::Create(RefPtr<bqIInputStream>(in), 6, 4);
  RefPtr<bqIAsyncInputStream> async = As<bqIAsyncInputStream>(slice);
  RefPtr<InputCallback> callback = new InputCallback();
  // The pipe is still empty, so the wait stays pending inside the slice.
  ASSERT_EQ(async->AsyncWait(callback, 0, 0, nullptr), BQ_OK);
  // The first bytes come in pieces that all lie before the slice.
  for (const char* piece : {"ab", "cd", "ef"}) {
    // Together the pieces are the six bytes before the slice. Each makes the pipe readable but not
    // the slice, which has to discard them and go on waiting without calling back.
    WriteAll(out, piece);
    EXPECT_EQ(callback->mCalls, 0) << piece;
  }
  WriteAll(out, "ghijkl");
  EXPECT_EQ(callback->mCalls, 1);
  // The callback must be given the slice that was waited on, not the pipe beneath it.
  EXPECT_EQ(callback->mStream, async.get());
  EXPECT_EQ(out->Close(), BQ_OK);
  // The "kl" at the end of the last write lies behind the window and is not returned.
  EXPECT_EQ(ReadAll(slice), "ghij");
  EXPECT_EQ(callback->mCalls, 1);
}

TEST(SlicedInputStreamTest, ALengthCallbackPassesUnknownOnAndClampsTheRest) {
  for (int64_t innerLength : {int64_t(-1), int64_t(3), int64_t(50)}) {
    RefPtr<halvane::testing::AsyncLengthStream> inner = new halvane::testing::AsyncLengthStream();
    RefPtr<bqIInputStream> slice = SlicedInputStream::Create(RefPtr<bqIInputStream>(inner), 2, 10);
    RefPtr<halvane::testing::LengthCallback> callback = new halvane::testing::LengthCallback();
    RefPtr<halvane::testing::ManualEventTarget> target = new halvane::testing::ManualEventTarget();
    ASSERT_EQ(As<bqIAsyncInputStreamLength>(slice)->AsyncLengthWait(callback, target), BQ_OK);
    inner->Answer(innerLength);
    EXPECT_EQ(callback->mCalls, 1);
    // With start 2 and length 10, an inner length of 3 leaves 3 - 2 = 1, and 50 leaves 48, which
    // is cut to 10. Unknown, -1, has to be passed on before this arithmetic, or it would turn into
    // an empty slice.
    EXPECT_EQ(callback->mLength, innerLength == -1 ? -1 : innerLength == 3 ? 1 : 10);
  }
}

TEST(SlicedInputStreamTest, SerialisesTheRangeAndRefusesBadParams) {
  RefPtr<bqIInputStream> slice = SlicedInputStream::Create(Text("abcdefghij"), 2, 5);
  halvane::InputStreamParams params;
  uint32_t used = 0;
  As<bqISerializableInputStream>(slice)->Serialize(params, 100, &used);
  const auto* sliced = params.get_if<halvane::SlicedInputStreamParams>();
  ASSERT_TRUE(sliced);
  EXPECT_EQ(sliced->start, 2u);
  EXPECT_EQ(sliced->length, 5u);
  // Nothing has been read yet, so the position is 0 and not the slice's start.
  EXPECT_EQ(sliced->curPos, 0u);
  EXPECT_FALSE(sliced->closed);
  RefPtr<bqIInputStream> rebuilt = halvane::StreamFromParams(params);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(ReadAll(rebuilt), "cdefg");

  // Partly read slices: the rebuilt stream gives exactly the bytes that remained.
  const struct {
    // Covers an untouched slice, one just begun, one with a single byte left and one read to its
    // end.
    uint32_t mAlreadyRead;
    const char* mRemaining;
  } partly[] = {{0, "cdefg"}, {1, "defg"}, {4, "g"}, {5, ""}};
  for (const auto& p : partly) {
    RefPtr<bqIInputStream> read = SlicedInputStream::Create(Text("abcdefghij"), 2, 5);
    char head[8];
    uint32_t got = 0;
    // The untouched case skips Read altogether, so the slice is serialised in the state it was
    // created in.
    if (p.mAlreadyRead) {
      ASSERT_EQ(read->Read(head, p.mAlreadyRead, &got), BQ_OK);
      ASSERT_EQ(got, p.mAlreadyRead);
    }
    halvane::InputStreamParams sent;
    As<bqISerializableInputStream>(read)->Serialize(sent, 100, &used);
    RefPtr<bqIInputStream> again = halvane::StreamFromParams(sent);
    ASSERT_TRUE(again) << p.mAlreadyRead;
    // The rebuilt stream has to continue at the old position: starting again from the beginning
    // would repeat bytes, and skipping twice would lose some.
    EXPECT_EQ(ReadAll(again), p.mRemaining) << p.mAlreadyRead;
  }

  // One bad value each: a start above INT64_MAX, a start plus length that exceeds it by ten, and a
  // position of 8 behind the slice's end at 2 + 5 = 7.
  struct Bad {
    uint64_t mStart, mLength, mCurPos;
  } bad[] = {{uint64_t(1) << 63, 0, 0}, {10, uint64_t(INT64_MAX), 0}, {2, 5, 8}};
  for (const Bad& b : bad) {
    halvane::SlicedInputStreamParams p;
    // The inner stream is valid in every case, so a refusal can only come from the three numbers.
    p.stream = std::make_unique<halvane::InputStreamParams>();
    *p.stream = halvane::StringInputStreamParams{halvane::testing::CStr("xyz")};
    p.start = b.mStart;
    p.length = b.mLength;
    p.curPos = b.mCurPos;
    halvane::InputStreamParams wrapped;
    // Moved because the parameters own their inner stream through a unique_ptr and can't be
    // copied.
    wrapped = std::move(p);
    EXPECT_FALSE(halvane::StreamFromParams(wrapped)) << b.mStart << " " << b.mCurPos;
  }
}

}  // namespace
