/*
 * Exercises in-memory byte streams through the interfaces they offer: reading, seeking, cloning,
 * serialising and acting as a boxed string. Most tests build a stream with FromText and use As to
 * reach another interface of the same object, so a change made through one interface is observed
 * through another. ReadAll starts at the current position, which lets a test check position and
 * content together.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "kelcom/reflect/bqSupportsPrimitives.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/streams/tests/StreamsTestSupport.h"

namespace {

using halvane::testing::CStr;
using halvane::testing::ReadAll;

// The length comes from strlen, so the terminator is not part of the stream. With Depend the
// stream reads aText in place, and the text must outlive it.
RefPtr<bqIInputStream> FromText(const char* aText,
                                bqAssignmentType aType = bqAssignmentType::Copy) {
  RefPtr<bqIInputStream> stream;
  EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), aText, strlen(aText), aType), BQ_OK);
  return stream;
}

// The returned reference keeps the object alive, so the result can be used directly as a
// temporary. A missing interface is recorded as a failure, but the caller carries on.
template <class T>
RefPtr<T> As(bqIInputStream* aStream) {
  RefPtr<T> result;
  EXPECT_EQ(CallQueryInterface(aStream, getter_AddRefs(result)), BQ_OK);
  return result;
}

TEST(StringInputStreamTest, ReadsInPiecesThenEndsWithSuccess) {
  RefPtr<bqIInputStream> stream = FromText("abc");
  char buf[4] = {};
  uint32_t read = 0;
  ASSERT_EQ(stream->Read(buf, 2, &read), BQ_OK);
  EXPECT_EQ(std::string(buf, read), "ab");
  // Asks for two bytes with one left: a short read is a success.
  ASSERT_EQ(stream->Read(buf, 2, &read), BQ_OK);
  EXPECT_EQ(std::string(buf, read), "c");
  // The end shows as success with a count of 0, not as an error.
  ASSERT_EQ(stream->Read(buf, 2, &read), BQ_OK);
  EXPECT_EQ(read, 0u);
  // Starts at 9 so that the 0 expected below must have been written by the call.
  uint64_t available = 9;
  EXPECT_EQ(stream->Available(&available), BQ_OK);
  EXPECT_EQ(available, 0u);
  bool nonBlocking = false;
  EXPECT_EQ(stream->IsNonBlocking(&nonBlocking), BQ_OK);
  EXPECT_TRUE(nonBlocking);
}

TEST(StringInputStreamTest, AClosedStreamReportsClosedEverywhere) {
  RefPtr<bqIInputStream> stream = FromText("abc");
  ASSERT_EQ(stream->Close(), BQ_OK);
  char c;
  uint32_t read = 0;
  uint64_t available = 0;
  int64_t position = 0;
  // Queried after Close on purpose: the interface is still handed out, and only its operations
  // report the closed state.
  RefPtr<bqISeekableStream> seekable = As<bqISeekableStream>(stream);
  EXPECT_EQ(stream->Read(&c, 1, &read), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(stream->ReadSegments(BQ_CopySegmentToBuffer, &c, 1, &read), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(stream->Available(&available), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(stream->StreamStatus(), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(seekable->Tell(&position), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(seekable->Seek(BQ_SEEK_SET, 0), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(seekable->SetEOF(), BQ_BASE_STREAM_CLOSED);
  // A setter reopens it.
  ASSERT_EQ(As<bqIStringInputStream>(stream)->SetByteStringData(CStr("new")), BQ_OK);
  // ReadAll returns an empty string when a read fails, so this text shows that the stream is open
  // again and placed at its start.
  EXPECT_EQ(ReadAll(stream), "new");
}

TEST(StringInputStreamTest, SeekTable) {
  // The data is 3 bytes long and each seek starts at position 1. END with -1 gives 3 - 1 = 2; SET
  // 3 is the end itself and allowed, while 4 lies beyond it; CUR with -2 would give -1. The last
  // row has a whence that must be rejected. Refused seeks are expected to leave the position at 1.
  struct Case {
    int32_t mWhence;
    int64_t mOffset;
    bqresult mResult;
    int64_t mPosition;  // after the seek, from position 1
  } cases[] = {
      {BQ_SEEK_END, -1, BQ_OK, 2},
      {BQ_SEEK_SET, 3, BQ_OK, 3},
      {BQ_SEEK_SET, 4, BQ_ERROR_INVALID_ARG, 1},
      {BQ_SEEK_CUR, -2, BQ_ERROR_INVALID_ARG, 1},
      {BQ_SEEK_CUR, 1, BQ_OK, 2},
      {3, 0, BQ_ERROR_INVALID_ARG, 1},
  };
  for (const Case& c : cases) {
    RefPtr<bqIInputStream> stream = FromText("abc");
    RefPtr<bqISeekableStream> seekable = As<bqISeekableStream>(stream);
    // Starting away from 0 tells a refused seek that keeps the position from one that rewinds.
    ASSERT_EQ(seekable->Seek(BQ_SEEK_SET, 1), BQ_OK);
    EXPECT_EQ(seekable->Seek(c.mWhence, c.mOffset), c.mResult) << c.mWhence << " " << c.mOffset;
    int64_t position = -1;
    EXPECT_EQ(seekable->Tell(&position), BQ_OK);
    EXPECT_EQ(position, c.mPosition) << c.mWhence << " " << c.mOffset;
  }
}

TEST(StringInputStreamTest, CreationModes) {
  EXPECT_EQ(ReadAll(FromText("copied")), "copied");
  EXPECT_EQ(ReadAll(FromText("borrowed", bqAssignmentType::Depend)), "borrowed");

  // The block comes from malloc because adoption hands its release to the stream. Its 7 bytes hold
  // the text without a terminator, so the length is passed explicitly.
  char* block = static_cast<char*>(malloc(7));
  memcpy(block, "adopted", 7);
  RefPtr<bqIInputStream> adopted;
  ASSERT_EQ(BQ_NewByteInputStream(getter_AddRefs(adopted), block, 7, bqAssignmentType::Adopt),
            BQ_OK);
  EXPECT_EQ(ReadAll(adopted), "adopted");

  // An empty adopted block is freed at once (the sanitizer build checks it).
  RefPtr<bqIInputStream> empty;
  ASSERT_EQ(BQ_NewByteInputStream(getter_AddRefs(empty), static_cast<char*>(malloc(4)), 0,
                                  bqAssignmentType::Adopt),
            BQ_OK);
  EXPECT_EQ(ReadAll(empty), "");

  // Refused input: a mode value of 3, null data even with length 0, and a null source.
  RefPtr<bqIInputStream> invalid;
  EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(invalid), "x", 1, bqAssignmentType(3)),
            BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(invalid), nullptr, 0, bqAssignmentType::Copy),
            BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(BQ_NewInputStreamFromSource(getter_AddRefs(invalid), nullptr), BQ_ERROR_INVALID_ARG);

  // The array and string forms take their source by move, so neither local is read afterwards.
  bqTArray<uint8_t> array;
  array.AppendElements(reinterpret_cast<const uint8_t*>("array"), 5);
  RefPtr<bqIInputStream> fromArray;
  ASSERT_EQ(BQ_NewByteInputStreamFromArray(getter_AddRefs(fromArray), std::move(array)), BQ_OK);
  EXPECT_EQ(ReadAll(fromArray), "array");

  bqCString moved = CStr("moved string");
  RefPtr<bqIInputStream> fromString;
  ASSERT_EQ(BQ_NewCStringInputStreamMoved(getter_AddRefs(fromString), std::move(moved)), BQ_OK);
  EXPECT_EQ(ReadAll(fromString), "moved string");
}

TEST(StringInputStreamTest, ACloneOfBorrowedDataOwnsACopy) {
  // A writable array rather than a literal, because the test overwrites it while the stream still
  // points at it.
  char text[] = "borrowed";
  RefPtr<bqIInputStream> stream = FromText(text, bqAssignmentType::Depend);
  char c;
  uint32_t read = 0;
  // One byte is read first to show that the clone takes over the position: it yields the remaining
  // 7 of 8 characters.
  ASSERT_EQ(stream->Read(&c, 1, &read), BQ_OK);
  RefPtr<bqIInputStream> clone;
  ASSERT_EQ(As<bqICloneableInputStream>(stream)->Clone(getter_AddRefs(clone)), BQ_OK);
  memset(text, 'X', sizeof(text) - 1);  // the borrowed bytes change under the original
  EXPECT_EQ(ReadAll(clone), "orrowed");
  // The original still reads the caller's memory: 8 bytes were overwritten and one had been
  // consumed, which leaves seven X.
  EXPECT_EQ(ReadAll(stream), "XXXXXXX");
}

TEST(StringInputStreamTest, AStringSourceIsSharedByClones) {
  RefPtr<bqIInputStream> stream;
  ASSERT_EQ(BQ_NewCStringInputStream(getter_AddRefs(stream), CStr("shared")), BQ_OK);
  RefPtr<bqIStringInputStream> string = As<bqIStringInputStream>(stream);
  // Measured before cloning as the baseline. The later check asks only for a smaller figure, since
  // the sizes come from the allocator. The clone must still be alive at that point, or the storage
  // would no longer be shared.
  const size_t alone = string->SizeOfIncludingThisIfUnshared(halvane::testing::MallocSizeOf);
  RefPtr<bqIInputStream> clone;
  ASSERT_EQ(As<bqICloneableInputStream>(stream)->Clone(getter_AddRefs(clone)), BQ_OK);
  // Shared: the storage no longer counts as this stream's own.
  EXPECT_LT(string->SizeOfIncludingThisIfUnshared(halvane::testing::MallocSizeOf), alone);
  EXPECT_EQ(ReadAll(clone), "shared");
  EXPECT_EQ(ReadAll(stream), "shared");
}

// The writer swaps the stream's data while ReadSegments is still handing out a segment of the old
// data. It reports all bytes as taken and returns success, so the replacement is the only thing
// left to stop on. EXPECT_DEATH runs the call in a child process, and the parentheses are escaped
// because the expected message is a regular expression.
TEST(StringInputStreamDeathTest, AWriterThatReplacesTheDataStopsTheProcess) {
  RefPtr<bqIInputStream> stream = FromText("abc");
  auto replacer = [](bqIInputStream* aStream, void*, const char*, uint32_t, uint32_t aCount,
                     uint32_t* aWritten) -> bqresult {
    RefPtr<bqIStringInputStream> string;
    EXPECT_EQ(CallQueryInterface(aStream, getter_AddRefs(string)), BQ_OK);
    EXPECT_EQ(string->SetByteStringData(CStr("other")), BQ_OK);
    *aWritten = aCount;
    return BQ_OK;
  };
  uint32_t read = 0;
  EXPECT_DEATH((void)stream->ReadSegments(replacer, nullptr, 3, &read),
               "HLV_RELEASE_ASSERT\\(mSource == aSource\\) \\(String was replaced!\\)");
}

TEST(StringInputStreamTest, SerialisesTheWholeDataInlineOrAsAPipe) {
  RefPtr<bqIInputStream> stream = FromText("0123456789");
  char buf[4];
  uint32_t read = 0;
  // Moves the position to 4; the sizes below are still 10, not 6, because serialising covers the
  // whole data.
  ASSERT_EQ(stream->Read(buf, 4, &read), BQ_OK);
  RefPtr<bqISerializableInputStream> serializable = As<bqISerializableInputStream>(stream);

  uint32_t size = 0, pipes = 0, transferables = 0;
  serializable->MeasureSerialization(100, &size, &pipes, &transferables);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(pipes, 0u);
  halvane::InputStreamParams params;
  uint32_t used = 0;
  // Uses the same budget as the measurement above, so both choose the inline form.
  serializable->Serialize(params, 100, &used);
  EXPECT_EQ(used, 10u);
  ASSERT_EQ(params.type(), halvane::InputStreamParams::Type::StringInputStreamParams);
  EXPECT_TRUE(params.get_if<halvane::StringInputStreamParams>()->data.EqualsCStr("0123456789"));
  RefPtr<bqIInputStream> rebuilt = halvane::StreamFromParams(params);
  ASSERT_TRUE(rebuilt);
  // The read position is not carried over: the rebuilt stream starts at 0, although the source
  // stood at 4.
  EXPECT_EQ(ReadAll(rebuilt), "0123456789");

  size = pipes = 0;
  // Data of exactly the budget's size goes by pipe: 10 bytes fit inline under 100 but not under
  // 10.
  serializable->MeasureSerialization(10, &size, &pipes, &transferables);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(pipes, 1u);

  // A closed stream counts as empty and still goes the pipe way with a budget of 0.
  EXPECT_EQ(stream->Close(), BQ_OK);
  size = pipes = 0;
  serializable->MeasureSerialization(0, &size, &pipes, &transferables);
  EXPECT_EQ(pipes, 1u);

  EXPECT_FALSE(serializable->Deserialize(halvane::InputStreamParams()));
}

}  // namespace

namespace {

TEST(StringInputStreamTest, DoublesAsABoxedCString) {
  RefPtr<bqIInputStream> stream = FromText("boxed");
  RefPtr<bqISupportsCString> box = As<bqISupportsCString>(stream);
  ASSERT_TRUE(box);
  uint16_t type = 0;
  ASSERT_EQ(box->GetType(&type), BQ_OK);
  EXPECT_EQ(type, bqISupportsPrimitive::TYPE_CSTRING);
  bqCString data;
  ASSERT_EQ(box->GetData(data), BQ_OK);
  EXPECT_TRUE(data.EqualsCStr("boxed"));

  // SetData replaces the bytes and rewinds.
  char buf[8];
  uint32_t read = 0;
  // Leaves the position at 2. Had SetData kept it, the next read would give "w" instead of "new".
  ASSERT_EQ(stream->Read(buf, 2, &read), BQ_OK);
  ASSERT_EQ(box->SetData(bqCString("new")), BQ_OK);
  ASSERT_EQ(stream->Read(buf, 8, &read), BQ_OK);
  EXPECT_EQ(std::string(buf, read), "new");

  char* text = nullptr;
  EXPECT_EQ(box->ToString(&text), BQ_ERROR_NOT_IMPLEMENTED);
  ASSERT_EQ(stream->Close(), BQ_OK);
  // The box and the stream are one object, so closing the stream also closes access to the boxed
  // data.
  EXPECT_EQ(box->GetData(data), BQ_BASE_STREAM_CLOSED);
}

}  // namespace
