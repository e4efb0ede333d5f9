// The fixed-buffer output stream and the scriptable stream components.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "kelcom/streams/FixedSizeOutputStream.h"
#include "kelcom/streams/ScriptableStreams.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStringInputStream.h"

namespace halvane {
namespace {

// The string is built from a pointer and a length, so the stream's data needs no terminator and
// zero bytes would be kept.
std::string Written(FixedSizeOutputStream* aStream) {
  SubstringView<char> data = aStream->WrittenData();
  return std::string(data.BeginReading(), data.Length());
}

TEST(FixedSizeOutputStream, FillsAndThenAcceptsNothing) {
  RefPtr<FixedSizeOutputStream> stream = FixedSizeOutputStream::Create(4);
  ASSERT_TRUE(stream);
  uint32_t written = 99;
  // Six bytes offered to a four-byte buffer give a short write: the result is still BQ_OK and only
  // the count, 4, tells the caller that "ef" was dropped. Once full, the next write succeeds with
  // a count of 0.
  EXPECT_EQ(stream->Write("abcdef", 6, &written), BQ_OK);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(stream->Write("g", 1, &written), BQ_OK);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(Written(stream), "abcd");
  bool nonBlocking = false;
  EXPECT_EQ(stream->IsNonBlocking(&nonBlocking), BQ_OK);
  EXPECT_TRUE(nonBlocking);

  RefPtr<FixedSizeOutputStream> empty = FixedSizeOutputStream::Create(0);
  EXPECT_EQ(empty->Write("x", 1, &written), BQ_OK);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(Written(empty), "");

  // Being full is not an error state. The status turns to closed only after Close, and writes then
  // fail instead of returning a zero count.
  EXPECT_EQ(stream->StreamStatus(), BQ_OK);
  EXPECT_EQ(stream->Close(), BQ_OK);
  EXPECT_EQ(stream->Write("x", 1, &written), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(stream->StreamStatus(), BQ_BASE_STREAM_CLOSED);
}

// Stores a byte and reports a count of 1, yet returns a failure, so a test can tell the count that
// was reported from the bytes that were committed.
bqresult FailingReader(bqIOutputStream*, void*, char* aTo, uint32_t, uint32_t, uint32_t* aRead) {
  aTo[0] = 'z';
  *aRead = 1;
  return BQ_ERROR_FAILURE;
}

// Fills the whole range it is offered, so the total written shows how much room the stream passed
// to it.
bqresult FillingReader(bqIOutputStream*, void*, char* aTo, uint32_t, uint32_t aCount,
                       uint32_t* aRead) {
  memset(aTo, 'y', aCount);
  *aRead = aCount;
  return BQ_OK;
}

TEST(FixedSizeOutputStream, SegmentsAndStreamsOverABorrowedBlock) {
  // The stream writes straight into this array, which is declared first so that it is destroyed
  // after the stream.
  char block[6] = {};
  RefPtr<FixedSizeOutputStream> stream = FixedSizeOutputStream::CreateOver(block);
  uint32_t written = 0;
  EXPECT_EQ(stream->WriteSegments(FailingReader, nullptr, 3, &written), BQ_OK);
  EXPECT_EQ(written, 1u);  // the reader's count, but the offset did not move
  EXPECT_EQ(Written(stream), "");
  // The offset is still 0, so the first 'y' overwrites the 'z' that the failed reader left in the
  // block.
  EXPECT_EQ(stream->WriteSegments(FillingReader, nullptr, 2, &written), BQ_OK);
  EXPECT_EQ(written, 2u);
  RefPtr<bqIInputStream> source;
  ASSERT_EQ(BQ_NewCStringInputStream(getter_AddRefs(source), bqCString("12345")), BQ_OK);
  // Two of the six bytes are used, so a request for 10 takes 6 - 2 = 4 and the '5' finds no room.
  EXPECT_EQ(stream->WriteFrom(source, 10, &written), BQ_OK);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(Written(stream), "yy1234");
  EXPECT_EQ(std::string(block, 6), "yy1234");
}

TEST(ScriptableInputStream, ReadsWhatIsThereAndRefusesShortStreams) {
  RefPtr<bqScriptableInputStream> scriptable = new bqScriptableInputStream();
  char* text = nullptr;
  bqCString bytes;
  uint64_t available = 0;
  EXPECT_EQ(scriptable->Read(1, &text), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(scriptable->ReadBytes(1, bytes), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(scriptable->Available(&available), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(scriptable->Close(), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(scriptable->Init(nullptr), BQ_ERROR_INVALID_ARG);

  RefPtr<bqIInputStream> source;
  ASSERT_EQ(BQ_NewCStringInputStream(getter_AddRefs(source), bqCString("abc")), BQ_OK);
  ASSERT_EQ(scriptable->Init(source), BQ_OK);
  // Asking for 5 of 3 bytes succeeds with what is there. The text is handed over to the caller,
  // who releases it with free().
  ASSERT_EQ(scriptable->Read(5, &text), BQ_OK);
  EXPECT_STREQ(text, "abc");
  free(text);

  ASSERT_EQ(BQ_NewCStringInputStream(getter_AddRefs(source), bqCString("xyz")), BQ_OK);
  ASSERT_EQ(scriptable->Init(source), BQ_OK);
  // Preset so that the empty string below proves that a failed ReadBytes clears its output. Unlike
  // Read, it treats 3 bytes out of 5 as a failure.
  bytes.AssignChars("keep");
  EXPECT_EQ(scriptable->ReadBytes(5, bytes), BQ_ERROR_FAILURE);
  EXPECT_TRUE(bytes.IsEmpty());

  RefPtr<bqIInputStream> pipeIn;
  RefPtr<bqIOutputStream> pipeOut;
  ASSERT_EQ(BQ_NewPipe(getter_AddRefs(pipeIn), getter_AddRefs(pipeOut)), BQ_OK);
  ASSERT_EQ(pipeIn->Close(), BQ_OK);
  // Init accepts a stream that is already closed; the error appears only at the first Read.
  ASSERT_EQ(scriptable->Init(pipeIn), BQ_OK);
  EXPECT_EQ(scriptable->Read(5, &text), BQ_BASE_STREAM_CLOSED);
}

TEST(IOUtil, NullStreamsAreRefused) {
  RefPtr<bqIOUtil> util = new bqIOUtil();
  bool buffered = true;
  EXPECT_EQ(util->InputStreamIsBuffered(nullptr, &buffered), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(util->OutputStreamIsBuffered(nullptr, &buffered), BQ_ERROR_INVALID_ARG);
  RefPtr<bqIInputStream> source;
  ASSERT_EQ(BQ_NewCStringInputStream(getter_AddRefs(source), bqCString("a")), BQ_OK);
  EXPECT_EQ(util->InputStreamIsBuffered(source, &buffered), BQ_OK);
  EXPECT_TRUE(buffered);  // string streams read through segments
}

}  // namespace
}  // namespace halvane
