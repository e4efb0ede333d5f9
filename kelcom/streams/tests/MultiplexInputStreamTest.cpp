/*
 * Checks a stream that joins several input streams, its entries, into one continuous stream. Most
 * tests build it from short strings, query it for the interface under test, move it by reading or
 * seeking, and compare position, status and remaining bytes. The interfaces it offers depend on
 * what its entries support, so some tests append special entries and query again. Reading changes
 * what is allowed later: cloning and length queries work before the first byte is read and are
 * refused after it, which makes the order of calls part of many tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/streams/SlicedInputStream.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqIInputStreamLength.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/streams/bqMultiplexInputStream.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/streams/tests/StreamsTestSupport.h"

namespace {

using halvane::testing::InputCallback;
using halvane::testing::ManualEventTarget;
using halvane::testing::PlainInputStream;
using halvane::testing::ReadAll;
using halvane::testing::WriteAll;

RefPtr<bqIInputStream> Text(const std::string& aText) {
  RefPtr<bqIInputStream> stream;
  // EXPECT is used here and in the other helpers that return a value, because the ASSERT macros
  // return from the function without one and compile only in functions returning void.
  EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), aText.data(), aText.size(),
                                  bqAssignmentType::Copy),
            BQ_OK);
  return stream;
}

RefPtr<bqIMultiplexInputStream> Multiplex(const std::vector<std::string>& aParts) {
  RefPtr<bqIMultiplexInputStream> multiplex = halvane::NewMultiplexInputStream();
  for (const std::string& part : aParts) {
    EXPECT_EQ(multiplex->AppendStream(Text(part)), BQ_OK);
  }
  return multiplex;
}

// The returned RefPtr owns a reference, so a temporary such as As<T>(x)->Call() keeps the object
// alive until the full expression ends. A refused query is recorded as a test failure, so use
// Answers where refusal is an expected outcome.
template <class T>
RefPtr<T> As(bqISupports* aObject) {
  RefPtr<T> result;
  EXPECT_EQ(CallQueryInterface(aObject, getter_AddRefs(result)), BQ_OK);
  return result;
}

// Asks whether the interface is offered without failing the test. The reference obtained is
// released on return.
template <class T>
bool Answers(bqISupports* aObject) {
  RefPtr<T> result;
  return BQ_SUCCEEDED(CallQueryInterface(aObject, getter_AddRefs(result)));
}

// Makes a single Read call and trims the buffer to the bytes delivered, so a test can tell what
// one read covers. At the end of the stream it returns "", which also requires that Read reports
// success with 0 bytes.
std::string ReadN(bqIInputStream* aIn, uint32_t aCount) {
  std::string buffer(aCount, '\0');
  uint32_t read = 0;
  EXPECT_EQ(aIn->Read(buffer.data(), aCount, &read), BQ_OK);
  buffer.resize(read);
  return buffer;
}

int64_t Tell(bqISupports* aStream) {
  // Starts at -1, which is no valid position, so a Tell that fails or writes nothing cannot pass
  // for position 0.
  int64_t position = -1;
  EXPECT_EQ(As<bqITellableStream>(aStream)->Tell(&position), BQ_OK);
  return position;
}

TEST(MultiplexInputStreamTest, AnEmptyStream) {
  RefPtr<bqIMultiplexInputStream> multiplex = halvane::NewMultiplexInputStream();
  RefPtr<bqIInputStream> in = As<bqIInputStream>(multiplex);
  // The order matters: Tell succeeds with 0 on the fresh stream, yet the same call at the end of
  // the test, after a read and an Available call, reports the stream as closed.
  EXPECT_EQ(Tell(multiplex), 0);
  bool flag = false;
  EXPECT_EQ(in->IsNonBlocking(&flag), BQ_OK);
  EXPECT_TRUE(flag);
  EXPECT_EQ(As<bqICloneableInputStream>(multiplex)->GetCloneable(&flag), BQ_OK);
  EXPECT_TRUE(flag);
  RefPtr<bqIInputStream> clone;
  EXPECT_EQ(As<bqICloneableInputStream>(multiplex)->Clone(getter_AddRefs(clone)), BQ_OK);
  EXPECT_EQ(ReadAll(clone), "");
  EXPECT_EQ(ReadN(in, 10), "");
  uint64_t available = 0;
  EXPECT_EQ(in->Available(&available), BQ_BASE_STREAM_CLOSED);
  int64_t position = 0;
  EXPECT_EQ(As<bqITellableStream>(multiplex)->Tell(&position), BQ_BASE_STREAM_CLOSED);
}

TEST(MultiplexInputStreamTest, OneReadCrossesEntriesAndAppendingReopens) {
  RefPtr<bqIMultiplexInputStream> multiplex = Multiplex({"abc", "", "defgh"});
  RefPtr<bqIInputStream> in = As<bqIInputStream>(multiplex);
  // Ten bytes are asked for and 3 + 0 + 5 = 8 are there. The empty entry in the middle must not be
  // taken for the end of the whole stream.
  EXPECT_EQ(ReadN(in, 10), "abcdefgh");
  EXPECT_EQ(ReadN(in, 10), "");
  uint64_t available = 0;
  EXPECT_EQ(in->Available(&available), BQ_BASE_STREAM_CLOSED);
  // Appending lifts the closed state that Available has just reported, and reading resumes with
  // the new entry.
  ASSERT_EQ(multiplex->AppendStream(Text("more")), BQ_OK);
  EXPECT_EQ(in->Available(&available), BQ_OK);
  EXPECT_EQ(available, 4u);
  EXPECT_EQ(ReadAll(in), "more");
  // The position runs on across the reopening: 8 bytes from the first three entries and 4 from the
  // new one.
  EXPECT_EQ(Tell(multiplex), 12);
}

TEST(MultiplexInputStreamTest, ReadSegmentsCrossesEntriesWithRunningOffsets) {
  RefPtr<bqIMultiplexInputStream> multiplex = Multiplex({"abc", "defg"});
  RefPtr<bqIInputStream> in = As<bqIInputStream>(multiplex);
  // Collects what the writer is told. The writer has no captures, so this travels through the
  // closure pointer; mStream is a bare pointer kept for comparison, while the local RefPtr keeps
  // the stream alive.
  struct Seen {
    std::string mData;
    std::vector<uint32_t> mOffsets;
    bqIInputStream* mStream = nullptr;
  } seen;
  auto writer = [](bqIInputStream* aStream, void* aClosure, const char* aSegment, uint32_t aOffset,
                   uint32_t aCount, uint32_t* aWritten) -> bqresult {
    auto* s = static_cast<Seen*>(aClosure);
    s->mData.append(aSegment, aCount);
    s->mOffsets.push_back(aOffset);
    s->mStream = aStream;
    *aWritten = aCount;
    return BQ_OK;
  };
  uint32_t read = 0;
  ASSERT_EQ(in->ReadSegments(writer, &seen, 100, &read), BQ_OK);
  EXPECT_EQ(read, 7u);
  EXPECT_EQ(seen.mData, "abcdefg");
  // One call per entry: "abc" at offset 0, then "defg" at offset 3. Offsets count from the start
  // of the ReadSegments call and do not restart with each entry.
  EXPECT_EQ(seen.mOffsets, (std::vector<uint32_t>{0, 3}));
  // The writer is handed the joined stream, not the entry that the bytes came from.
  EXPECT_EQ(seen.mStream, in.get());
}

TEST(MultiplexInputStreamTest, GetStreamReturnsTheStreamAsAppended) {
  RefPtr<bqIMultiplexInputStream> multiplex = halvane::NewMultiplexInputStream();
  RefPtr<bqIInputStream> plain = new PlainInputStream("plain");
  ASSERT_EQ(multiplex->AppendStream(plain), BQ_OK);
  RefPtr<bqIInputStream> got;
  ASSERT_EQ(multiplex->GetStream(0, getter_AddRefs(got)), BQ_OK);
  // The pointers are compared, so the caller must get back the very object it appended and not a
  // wrapper or a copy.
  EXPECT_EQ(got.get(), plain.get());
  EXPECT_EQ(multiplex->GetStream(1, getter_AddRefs(got)), BQ_ERROR_NOT_AVAILABLE);
  // One entry that cannot seek or clone: only telling is still offered.
  EXPECT_FALSE(Answers<bqISeekableStream>(multiplex));
  EXPECT_FALSE(Answers<bqICloneableInputStream>(multiplex));
  EXPECT_TRUE(Answers<bqITellableStream>(multiplex));
  EXPECT_FALSE(Answers<bqIAsyncInputStream>(multiplex));
}

TEST(MultiplexInputStreamTest, SeekAndTellAcrossEntries) {
  // Each row starts from a fresh stream at position 5 of 10. Targets before the start or past the
  // end are clamped for SET and CUR: 5 - 50 gives 0, and SET 50 gives 10. END with a positive
  // offset is refused instead, as is an unknown whence, and both leave the position at 5.
  struct Case {
    int32_t mWhence;
    int64_t mOffset;
    bqresult mResult;
    int64_t mPosition;
    const char* mRest;
  } cases[] = {
      // From position 5 ("abc" + 2 bytes of "defgh").
      {BQ_SEEK_SET, 0, BQ_OK, 0, "abcdefghij"},
      {BQ_SEEK_SET, 2, BQ_OK, 2, "cdefghij"},
      {BQ_SEEK_SET, 3, BQ_OK, 3, "defghij"},
      {BQ_SEEK_SET, 9, BQ_OK, 9, "j"},
      {BQ_SEEK_SET, 50, BQ_OK, 10, ""},
      {BQ_SEEK_CUR, 0, BQ_OK, 5, "fghij"},
      {BQ_SEEK_CUR, 4, BQ_OK, 9, "j"},
      {BQ_SEEK_CUR, -3, BQ_OK, 2, "cdefghij"},
      {BQ_SEEK_CUR, -50, BQ_OK, 0, "abcdefghij"},
      {BQ_SEEK_END, 0, BQ_OK, 10, ""},
      {BQ_SEEK_END, -1, BQ_OK, 9, "j"},
      {BQ_SEEK_END, -8, BQ_OK, 2, "cdefghij"},
      {BQ_SEEK_END, 1, BQ_ERROR_INVALID_ARG, 5, "fghij"},
      {3, 0, BQ_ERROR_NOT_IMPLEMENTED, 5, "fghij"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mWhence << " " << c.mOffset);
    RefPtr<bqIMultiplexInputStream> multiplex = Multiplex({"abc", "defgh", "ij"});
    RefPtr<bqIInputStream> in = As<bqIInputStream>(multiplex);
    // Five bytes end inside the second entry, so backward seeks must rewind an entry already
    // finished, and forward seeks must pass over the rest of a half-read one.
    ASSERT_EQ(ReadN(in, 5), "abcde");
    RefPtr<bqISeekableStream> seekable = As<bqISeekableStream>(multiplex);
    EXPECT_EQ(seekable->Seek(c.mWhence, c.mOffset), c.mResult);
    // Tell comes before ReadAll, which moves the position. The remaining bytes then show that the
    // entries really moved along with the reported number.
    EXPECT_EQ(Tell(multiplex), c.mPosition);
    EXPECT_EQ(ReadAll(in), c.mRest);
  }
}

TEST(MultiplexInputStreamTest, RewindingLeavesUnvisitedEntriesAlone) {
  RefPtr<bqIMultiplexInputStream> multiplex = halvane::NewMultiplexInputStream();
  RefPtr<bqIInputStream> third = Text("third");
  ASSERT_EQ(multiplex->AppendStream(Text("one")), BQ_OK);
  ASSERT_EQ(multiplex->AppendStream(Text("two")), BQ_OK);
  ASSERT_EQ(multiplex->AppendStream(third), BQ_OK);
  RefPtr<bqIInputStream> in = As<bqIInputStream>(multiplex);
  // Four bytes finish "one" and take the "t" of "two", so the third entry has not been reached.
  ASSERT_EQ(ReadN(in, 4), "onet");
  // Move the unvisited third entry on its own: a rewind must not touch it.
  ASSERT_EQ(As<bqISeekableStream>(third)->Seek(BQ_SEEK_SET, 2), BQ_OK);
  ASSERT_EQ(As<bqISeekableStream>(multiplex)->Seek(BQ_SEEK_SET, 0), BQ_OK);
  EXPECT_EQ(Tell(multiplex), 0);
  // The first two entries start over, while the third continues from its own position 2 and yields
  // "ird".
  EXPECT_EQ(ReadAll(in), "onetwoird");
}

TEST(MultiplexInputStreamTest, SeekAcrossASlicedEntry) {
  RefPtr<bqIMultiplexInputStream> multiplex = halvane::NewMultiplexInputStream();
  ASSERT_EQ(multiplex->AppendStream(Text("head-")), BQ_OK);
  // The slice skips 3 bytes and exposes 4, "3456", so the joined stream is 5 + 4 + 5 = 14 bytes
  // long.
  ASSERT_EQ(multiplex->AppendStream(halvane::SlicedInputStream::Create(Text("0123456789"), 3, 4)),
            BQ_OK);
  ASSERT_EQ(multiplex->AppendStream(Text("-tail")), BQ_OK);
  RefPtr<bqIInputStream> in = As<bqIInputStream>(multiplex);
  EXPECT_EQ(ReadAll(in), "head-3456-tail");
  RefPtr<bqISeekableStream> seekable = As<bqISeekableStream>(multiplex);
  // Position 7 lies 2 bytes into the slice, after the 5 bytes of "head-", so reading resumes at
  // "5". The seek also has to bring back a stream that was just read to its end.
  ASSERT_EQ(seekable->Seek(BQ_SEEK_SET, 7), BQ_OK);
  EXPECT_EQ(Tell(multiplex), 7);
  EXPECT_EQ(ReadAll(in), "56-tail");
  // 14 - 8 = 6, which is 1 byte into the slice. Seeking from the end has to use the slice's length
  // of 4, not the 10 bytes beneath it.
  ASSERT_EQ(seekable->Seek(BQ_SEEK_END, -8), BQ_OK);
  EXPECT_EQ(Tell(multiplex), 6);
  EXPECT_EQ(ReadAll(in), "456-tail");
}

TEST(MultiplexInputStreamTest, ClosingAndCloning) {
  RefPtr<bqIMultiplexInputStream> multiplex = Multiplex({"ab", "cd"});
  RefPtr<bqIInputStream> in = As<bqIInputStream>(multiplex);
  RefPtr<bqIInputStream> clone;
  ASSERT_EQ(As<bqICloneableInputStream>(multiplex)->Clone(getter_AddRefs(clone)), BQ_OK);
  // Reading the clone to its end must not move the original, which the next read shows by still
  // starting at "a".
  EXPECT_EQ(ReadAll(clone), "abcd");

  EXPECT_EQ(ReadN(in, 1), "a");
  // Starts as true so that the false below must have been written by the call. GetCloneable itself
  // succeeds; the refusal is in the flag.
  bool cloneable = true;
  EXPECT_EQ(As<bqICloneableInputStream>(multiplex)->GetCloneable(&cloneable), BQ_OK);
  EXPECT_FALSE(cloneable);
  EXPECT_EQ(As<bqICloneableInputStream>(multiplex)->Clone(getter_AddRefs(clone)), BQ_ERROR_FAILURE);

  RefPtr<bqIMultiplexInputStream> withAsync = halvane::NewMultiplexInputStream();
  RefPtr<bqIAsyncInputStream> pipeIn;
  RefPtr<bqIAsyncOutputStream> pipeOut;
  BQ_NewAsyncPipe(getter_AddRefs(pipeIn), getter_AddRefs(pipeOut), true, true);
  ASSERT_EQ(withAsync->AppendStream(pipeIn), BQ_OK);
  ASSERT_EQ(As<bqIAsyncInputStream>(withAsync)->CloseWithStatus(BQ_ERROR_ABORT), BQ_OK);
  // The status passed to CloseWithStatus is not kept: the stream reports plain closure, not
  // BQ_ERROR_ABORT.
  EXPECT_EQ(As<bqIInputStream>(withAsync)->StreamStatus(), BQ_BASE_STREAM_CLOSED);
  // The inner readers are closed too.
  uint32_t written = 0;
  EXPECT_EQ(pipeOut->Write("x", 1, &written), BQ_BASE_STREAM_CLOSED);
}

TEST(MultiplexInputStreamTest, WaitsAreAnsweredOnceDataOrTheEndIsFound) {
  // A synchronous entry with data: answered before AsyncWait returns.
  {
    RefPtr<bqIMultiplexInputStream> multiplex = halvane::NewMultiplexInputStream();
    RefPtr<bqIAsyncInputStream> pipeIn;
    RefPtr<bqIAsyncOutputStream> pipeOut;
    BQ_NewAsyncPipe(getter_AddRefs(pipeIn), getter_AddRefs(pipeOut), true, true);
    ASSERT_EQ(multiplex->AppendStream(Text("sync")), BQ_OK);
    ASSERT_EQ(multiplex->AppendStream(pipeIn), BQ_OK);
    RefPtr<bqIAsyncInputStream> async = As<bqIAsyncInputStream>(multiplex);
    RefPtr<InputCallback> callback = new InputCallback();
    RefPtr<InputCallback> other = new InputCallback();
    // With a null target the callback runs inside AsyncWait. It consumes nothing, so "sync" is
    // still there for the read below.
    ASSERT_EQ(async->AsyncWait(callback, 0, 0, nullptr), BQ_OK);
    EXPECT_EQ(callback->mCalls, 1);

    // Past the synchronous entry the pipe is waited on; only one callback at a time.
    EXPECT_EQ(ReadN(async, 10), "sync");
    ASSERT_EQ(async->AsyncWait(callback, 0, 0, nullptr), BQ_OK);
    EXPECT_EQ(async->AsyncWait(other, 0, 0, nullptr), BQ_ERROR_FAILURE);
    // Waiting again with the callback already registered is accepted but does not register it
    // twice: the single write below raises the count from 1 to 2, not to 3.
    EXPECT_EQ(async->AsyncWait(callback, 0, 0, nullptr), BQ_OK);
    EXPECT_EQ(callback->mCalls, 1);
    WriteAll(pipeOut, "async");
    EXPECT_EQ(callback->mCalls, 2);
    // The callback receives the joined stream, although it was the pipe entry that became ready.
    EXPECT_EQ(callback->mStream, async.get());
    EXPECT_EQ(ReadN(async, 10), "async");

    // Cancelling: nothing fires.
    ASSERT_EQ(async->AsyncWait(callback, 0, 0, nullptr), BQ_OK);
    ASSERT_EQ(async->AsyncWait(nullptr, 0, 0, nullptr), BQ_OK);
    WriteAll(pipeOut, "!");
    EXPECT_EQ(callback->mCalls, 2);
  }
  // The end of the pipe entry ends the wait, on the given target.
  {
    RefPtr<ManualEventTarget> target = new ManualEventTarget();
    RefPtr<bqIMultiplexInputStream> multiplex = halvane::NewMultiplexInputStream();
    RefPtr<bqIAsyncInputStream> pipeIn;
    RefPtr<bqIAsyncOutputStream> pipeOut;
    BQ_NewAsyncPipe(getter_AddRefs(pipeIn), getter_AddRefs(pipeOut), true, true);
    ASSERT_EQ(multiplex->AppendStream(pipeIn), BQ_OK);
    RefPtr<bqIAsyncInputStream> async = As<bqIAsyncInputStream>(multiplex);
    RefPtr<InputCallback> callback = new InputCallback();
    ASSERT_EQ(async->AsyncWait(callback, 0, 0, target), BQ_OK);
    EXPECT_EQ(pipeOut->Close(), BQ_OK);
    // With a target given, the callback is delivered as an event, so the queue has to be run
    // before the count is checked.
    target->RunPending();
    EXPECT_EQ(callback->mCalls, 1);
    EXPECT_EQ(ReadN(async, 10), "");
  }
}

TEST(MultiplexInputStreamTest, LengthsAddUpBeforeReading) {
  RefPtr<bqIMultiplexInputStream> multiplex = halvane::NewMultiplexInputStream();
  ASSERT_EQ(multiplex->AppendStream(Text(std::string(10, 'a'))), BQ_OK);
  ASSERT_EQ(multiplex->AppendStream(new PlainInputStream(std::string(20, 'b'))), BQ_OK);
  RefPtr<bqIAsyncInputStream> pipeIn;
  RefPtr<bqIAsyncOutputStream> pipeOut;
  BQ_NewAsyncPipe(getter_AddRefs(pipeIn), getter_AddRefs(pipeOut), true, true);
  // An entry that tells its length (-1: unknown) makes the stream answer the length query.
  RefPtr<bqIInputStream> unknown = halvane::SlicedInputStream::Create(
      RefPtr<bqIInputStream>(halvane::testing::LengthStream(-1)), 0, 100);
  RefPtr<bqIMultiplexInputStream> withUnknown = Multiplex({"xy"});
  ASSERT_EQ(withUnknown->AppendStream(unknown), BQ_OK);
  int64_t length = 0;
  ASSERT_EQ(As<bqIInputStreamLength>(withUnknown)->Length(&length), BQ_OK);
  EXPECT_EQ(length, -1);

  ASSERT_EQ(multiplex->AppendStream(halvane::SlicedInputStream::Create(
                RefPtr<bqIInputStream>(halvane::testing::LengthStream(7)), 0, 100)),
            BQ_OK);
  RefPtr<bqIInputStreamLength> withLength = As<bqIInputStreamLength>(multiplex);
  ASSERT_EQ(withLength->Length(&length), BQ_OK);
  // 10 + 20 + 7 = 37. The slice adds the 7 its source reports, not its limit of 100, and the plain
  // stream counts with its 20 bytes.
  EXPECT_EQ(length, 37);
  // The bytes are ignored; the read is here because a single byte taken is enough to withdraw the
  // length.
  ReadN(As<bqIInputStream>(multiplex), 1);
  EXPECT_EQ(withLength->Length(&length), BQ_ERROR_NOT_AVAILABLE);
}

TEST(MultiplexInputStreamTest, AsyncLengthOfSynchronousEntriesIsDeliveredOnTheTarget) {
  RefPtr<bqIMultiplexInputStream> multiplex = halvane::NewMultiplexInputStream();
  ASSERT_EQ(multiplex->AppendStream(halvane::SlicedInputStream::Create(
                RefPtr<bqIInputStream>(halvane::testing::LengthStream(5)), 0, 100)),
            BQ_OK);
  ASSERT_EQ(multiplex->AppendStream(Text("abc")), BQ_OK);
  RefPtr<halvane::testing::LengthCallback> callback = new halvane::testing::LengthCallback();
  RefPtr<ManualEventTarget> target = new ManualEventTarget();
  RefPtr<bqIAsyncInputStreamLength> asyncLength;
  // Only entries with asynchronous lengths make the stream offer the asynchronous query.
  EXPECT_FALSE(Answers<bqIAsyncInputStreamLength>(multiplex));
  RefPtr<halvane::testing::AsyncLengthStream> late = new halvane::testing::AsyncLengthStream();
  ASSERT_EQ(multiplex->AppendStream(late), BQ_OK);
  // The query has to follow the append of the asynchronous entry, since the interface was refused
  // just before it.
  asyncLength = As<bqIAsyncInputStreamLength>(multiplex);
  // A null target is rejected here, unlike in AsyncWait.
  EXPECT_EQ(asyncLength->AsyncLengthWait(callback, nullptr), BQ_ERROR_INVALID_ARG);
  ASSERT_EQ(asyncLength->AsyncLengthWait(callback, target), BQ_OK);
  EXPECT_EQ(callback->mCalls, 0);
  // The two synchronous lengths alone do not answer the wait; it is held until the late entry
  // reports. The total is then 5 + 3 + 40 = 48.
  late->Answer(40);
  EXPECT_EQ(callback->mCalls, 1);
  EXPECT_EQ(callback->mLength, 48);
}

TEST(MultiplexInputStreamTest, SerialisesEntryByEntryAndRebuilds) {
  RefPtr<bqIMultiplexInputStream> multiplex = Multiplex({"ab", "cde"});
  RefPtr<bqISerializableInputStream> serializable = As<bqISerializableInputStream>(multiplex);
  uint32_t size = 0, pipes = 0, transferables = 0;
  serializable->MeasureSerialization(100, &size, &pipes, &transferables);
  // The measured size is the sum over the entries, 2 + 3 bytes.
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(pipes, 0u);
  // Reading "abc" finishes the first entry and takes one byte of the second, which gives the
  // reading state checked below: current index 1, already started.
  EXPECT_EQ(ReadN(As<bqIInputStream>(multiplex), 3), "abc");

  halvane::InputStreamParams params;
  uint32_t used = 0;
  serializable->Serialize(params, 100, &used);
  // Still 5 after 3 bytes were read, because the strings are sent from their beginning and not
  // from the reading position.
  EXPECT_EQ(used, 5u);
  ASSERT_EQ(params.type(), halvane::InputStreamParams::Type::MultiplexInputStreamParams);
  const auto* sent = params.get_if<halvane::MultiplexInputStreamParams>();
  EXPECT_EQ(sent->streams.size(), 2u);
  EXPECT_EQ(sent->currentStream, 1u);
  EXPECT_TRUE(sent->startedReadingCurrent);

  RefPtr<bqIInputStream> rebuilt = halvane::StreamFromParams(params);
  ASSERT_TRUE(rebuilt);
  // String entries travel whole; the reading state says the first entry is done.
  EXPECT_EQ(ReadAll(rebuilt), "cde");

  // A reading state pointing past the entries sent is kept within them.
  halvane::MultiplexInputStreamParams hostile;
  hostile.streams.emplace_back();
  hostile.streams.back() = halvane::StringInputStreamParams{halvane::testing::CStr("ok")};
  hostile.currentStream = 1000;
  halvane::InputStreamParams hostileParams;
  hostileParams = std::move(hostile);
  RefPtr<bqIInputStream> clamped = halvane::StreamFromParams(hostileParams);
  ASSERT_TRUE(clamped);
  // Index 1000 with one entry is treated as the end, so nothing is read at first. Seeking to 0
  // makes the entry readable, which shows that it was kept.
  EXPECT_EQ(ReadAll(clamped), "");
  EXPECT_EQ(As<bqISeekableStream>(clamped)->Seek(BQ_SEEK_SET, 0), BQ_OK);
  EXPECT_EQ(ReadAll(clamped), "ok");

  RefPtr<bqIMultiplexInputStream> empty = halvane::NewMultiplexInputStream();
  // The 7s, like the 9 in count below, make sure that the zeros checked afterwards were written by
  // the calls.
  size = pipes = transferables = 7;
  As<bqISerializableInputStream>(empty)->MeasureSerialization(100, &size, &pipes, &transferables);
  EXPECT_EQ(size + pipes + transferables, 0u);
  // Default-constructed parameters are not of the multiplex type, so they are refused and the
  // stream keeps no entries.
  EXPECT_FALSE(As<bqISerializableInputStream>(empty)->Deserialize(halvane::InputStreamParams()));
  uint32_t count = 9;
  EXPECT_EQ(empty->GetCount(&count), BQ_OK);
  EXPECT_EQ(count, 0u);
}

}  // namespace
