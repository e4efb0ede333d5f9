/*
 * Checks a store that keeps written bytes in fixed-size segments and hands out one writer and many
 * independent readers. Tests usually take a writer from the fixture's store, write a known
 * pattern, close the writer, and then compare what readers return from chosen offsets. Closing
 * matters: while a writer is open, a second writer and a length change are refused, and a reader
 * that has caught up is told to wait instead of seeing the end. Offsets and sizes are picked
 * around segment boundaries, the current length and the maximum size, where the cursor arithmetic
 * is most delicate.
 */
#include <gtest/gtest.h>

#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/streams/bqStorageStream.h"
#include "kelcom/streams/tests/StreamsTestSupport.h"

namespace {

using halvane::testing::Pattern;
using halvane::testing::ReadAll;
using halvane::testing::WriteAll;

// Gives each test a fresh store with 16-byte segments and the largest 32-bit size limit. The
// offsets used in the tests, such as 16, 33 and 48, are chosen against that segment size.
class StorageStreamTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test runs with a null
  // store.
  void SetUp() override {
    ASSERT_EQ(bqStorageStream::Create(16, UINT32_MAX, getter_AddRefs(mStore)), BQ_OK);
  }

  // Opening has side effects: it truncates the store to aStart, or appends when aStart is -1, and
  // it blocks other writers until the stream is closed.
  RefPtr<bqIOutputStream> Writer(int32_t aStart = 0) {
    RefPtr<bqIOutputStream> out;
    EXPECT_EQ(mStore->GetOutputStream(aStart, getter_AddRefs(out)), BQ_OK);
    return out;
  }
  RefPtr<bqIInputStream> Reader(int32_t aStart = 0) {
    RefPtr<bqIInputStream> in;
    EXPECT_EQ(mStore->NewInputStream(aStart, getter_AddRefs(in)), BQ_OK);
    return in;
  }
  uint32_t Length() {
    uint32_t length = 0;
    EXPECT_EQ(mStore->GetLength(&length), BQ_OK);
    return length;
  }

  RefPtr<bqIStorageStream> mStore;
};

TEST_F(StorageStreamTest, SegmentSizesMustBePowersOfTwo) {
  RefPtr<bqIStorageStream> store;
  // 1000 is not a power of two, while 1024 is 2 to the 10th. The maximum of 100 may be smaller
  // than one segment.
  EXPECT_EQ(bqStorageStream::Create(1000, 100, getter_AddRefs(store)), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(bqStorageStream::Create(1024, 100, getter_AddRefs(store)), BQ_OK);

  // A store made through the factory has no segment size yet, so both kinds of stream are refused
  // until it is initialised.
  RefPtr<bqIStorageStream> uninitialised;
  ASSERT_EQ(halvane::CreateStorageStream(BQ_GET_IID(bqIStorageStream),
                                         reinterpret_cast<void**>(getter_AddRefs(uninitialised))),
            BQ_OK);
  RefPtr<bqIOutputStream> out;
  RefPtr<bqIInputStream> in;
  EXPECT_EQ(uninitialised->GetOutputStream(0, getter_AddRefs(out)), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(uninitialised->NewInputStream(0, getter_AddRefs(in)), BQ_ERROR_NOT_INITIALIZED);
}

TEST_F(StorageStreamTest, ManyReadersReadTheSameDataAcrossSegments) {
  // At 16 bytes a segment, 100 bytes fill six segments and put 4 bytes in a seventh.
  const std::string data = Pattern(100);
  RefPtr<bqIOutputStream> out = Writer();
  WriteAll(out, data);
  ASSERT_EQ(out->Close(), BQ_OK);
  EXPECT_EQ(Length(), 100u);
  EXPECT_EQ(ReadAll(Reader(), 7), data);
  // 33 is 2 * 16 + 1, so this reader starts one byte into the third segment.
  EXPECT_EQ(ReadAll(Reader(33), 5), data.substr(33));
  EXPECT_EQ(ReadAll(Reader(48)), data.substr(48));  // on a segment boundary
  // A start equal to the length is valid and reads nothing; one past it, 101, is refused.
  EXPECT_EQ(ReadAll(Reader(100)), "");
  RefPtr<bqIInputStream> beyond;
  EXPECT_EQ(mStore->NewInputStream(101, getter_AddRefs(beyond)), BQ_ERROR_INVALID_ARG);
}

TEST_F(StorageStreamTest, AReaderAtTheEndWouldBlockWhileAWriteIsOpen) {
  RefPtr<bqIOutputStream> out = Writer();
  RefPtr<bqIInputStream> early = Reader();  // made before any data: starts at segment 0
  WriteAll(out, "0123456789");
  char buf[32];
  uint32_t read = 0;
  ASSERT_EQ(early->Read(buf, 32, &read), BQ_OK);
  EXPECT_EQ(std::string(buf, read), "0123456789");
  // The reader has caught up, but the open writer may still add data, so this is not the end.
  // After Close the same call returns BQ_OK with 0 bytes.
  EXPECT_EQ(early->Read(buf, 32, &read), BQ_BASE_STREAM_WOULD_BLOCK);

  // More data in the same, partly filled segment is read on from where the reader stood.
  WriteAll(out, "abcdefghij");
  // The second ten bytes cross a boundary: 6 complete the first segment and 4 go into the next.
  // One Read must still return all ten.
  ASSERT_EQ(early->Read(buf, 32, &read), BQ_OK);
  EXPECT_EQ(std::string(buf, read), "abcdefghij");

  ASSERT_EQ(out->Close(), BQ_OK);
  EXPECT_EQ(early->Read(buf, 32, &read), BQ_OK);
  EXPECT_EQ(read, 0u);
}

TEST_F(StorageStreamTest, OnlyOneWriterAtATime) {
  RefPtr<bqIOutputStream> out = Writer();
  RefPtr<bqIOutputStream> second;
  EXPECT_EQ(mStore->GetOutputStream(0, getter_AddRefs(second)), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(mStore->SetLength(0), BQ_ERROR_NOT_AVAILABLE);
  bool inProgress = false;
  EXPECT_EQ(mStore->GetWriteInProgress(&inProgress), BQ_OK);
  EXPECT_TRUE(inProgress);
  // The null result pointer is reported even though a writer is open, so the argument check comes
  // before the check for a writer.
  EXPECT_EQ(mStore->GetOutputStream(0, nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(StorageStreamTest, EmptyWritesMaximumSizeAndBoundaries) {
  RefPtr<bqIStorageStream> store;
  // The limit of 10 is below the segment size of 16, so the limit and not the segment end must
  // stop the write.
  ASSERT_EQ(bqStorageStream::Create(16, 10, getter_AddRefs(store)), BQ_OK);
  RefPtr<bqIOutputStream> out;
  ASSERT_EQ(store->GetOutputStream(0, getter_AddRefs(out)), BQ_OK);
  uint32_t written = 7;
  ASSERT_EQ(out->Write("", 0, &written), BQ_OK);  // creates the first segment
  EXPECT_EQ(written, 0u);
  // This reader is made when a segment exists but holds no data; it must still see the ten bytes
  // written later.
  RefPtr<bqIInputStream> in;
  ASSERT_EQ(store->NewInputStream(0, getter_AddRefs(in)), BQ_OK);
  const std::string fifteen = Pattern(15);
  ASSERT_EQ(out->Write(fifteen.data(), 15, &written), BQ_OK);
  EXPECT_EQ(written, 10u);
  // A write that can take part of its data succeeds with a short count, as with 10 of 15 above,
  // but one that can take nothing fails.
  EXPECT_EQ(out->Write("x", 1, &written), BQ_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(out->Close(), BQ_OK);
  EXPECT_EQ(ReadAll(in), fifteen.substr(0, 10));
}

TEST_F(StorageStreamTest, ReopeningAtAPositionTruncatesOrAppends) {
  const std::string data = Pattern(16);
  RefPtr<bqIOutputStream> out = Writer();
  WriteAll(out, data);  // exactly one segment
  EXPECT_EQ(out->Close(), BQ_OK);
  out = Writer(16);  // the cursor stands at the segment end: the next write appends a segment
  WriteAll(out, "tail");
  EXPECT_EQ(out->Close(), BQ_OK);
  EXPECT_EQ(ReadAll(Reader()), data + "tail");

  // Opening alone truncates: the store shrinks from 20 bytes to 3 without a write.
  out = Writer(3);
  EXPECT_EQ(out->Close(), BQ_OK);
  EXPECT_EQ(Length(), 3u);
  EXPECT_EQ(ReadAll(Reader()), data.substr(0, 3));
  // -1 stands for the current end, here 3, so "!" lands at offset 3 and the length becomes 4. That
  // makes 5 the first start beyond the end by a clear margin.
  out = Writer(-1);
  WriteAll(out, "!");
  EXPECT_EQ(out->Close(), BQ_OK);
  EXPECT_EQ(ReadAll(Reader()), data.substr(0, 3) + "!");
  RefPtr<bqIOutputStream> beyond;
  EXPECT_EQ(mStore->GetOutputStream(5, getter_AddRefs(beyond)), BQ_ERROR_INVALID_ARG);
}

TEST_F(StorageStreamTest, TruncatingManySegmentsFreesThemAll) {
  RefPtr<bqIStorageStream> store;
  ASSERT_EQ(bqStorageStream::Create(1, UINT32_MAX, getter_AddRefs(store)), BQ_OK);
  RefPtr<bqIOutputStream> out;
  ASSERT_EQ(store->GetOutputStream(0, getter_AddRefs(out)), BQ_OK);
  const std::string data = Pattern(300);  // 300 one-byte segments
  WriteAll(out, data);
  EXPECT_EQ(out->Close(), BQ_OK);
  // More than 128 detached segments: handed to a background task, freed here when refused.
  ASSERT_EQ(store->SetLength(5), BQ_OK);
  RefPtr<bqIInputStream> in;
  ASSERT_EQ(store->NewInputStream(0, getter_AddRefs(in)), BQ_OK);
  EXPECT_EQ(ReadAll(in), data.substr(0, 5));
  // SetLength can cut the store but not extend it: 6 is past the current length of 5.
  EXPECT_EQ(store->SetLength(6), BQ_ERROR_INVALID_ARG);
}

TEST_F(StorageStreamTest, SeekTable) {
  RefPtr<bqIOutputStream> out = Writer();
  WriteAll(out, "0123456789");
  EXPECT_EQ(out->Close(), BQ_OK);
  struct Case {
    int32_t mWhence;
    int64_t mOffset;
    bqresult mResult;
    int64_t mPosition;  // from position 2
  } cases[] = {
      {BQ_SEEK_END, -4, BQ_OK, 6},
      {BQ_SEEK_CUR, 3, BQ_OK, 5},
      {BQ_SEEK_SET, 10, BQ_OK, 10},
      {BQ_SEEK_SET, 11, BQ_ERROR_INVALID_ARG, 2},
      {BQ_SEEK_CUR, -3, BQ_ERROR_INVALID_ARG, 2},
      // Far out of range: refused, not wrapped into the store.
      {BQ_SEEK_SET, (int64_t(1) << 32) + 5, BQ_ERROR_INVALID_ARG, 2},
      {3, 0, BQ_ERROR_UNEXPECTED, 2},
  };
  // Every case starts from a new reader at 2, so the cases do not affect one another. From the
  // end, 10 - 4 gives 6; from the cursor, 2 + 3 gives 5; 10 itself is allowed as the end. Cut to
  // 32 bits, the huge offset would become 5, a valid position, which is why it must be checked at
  // full width.
  for (const Case& c : cases) {
    RefPtr<bqIInputStream> in = Reader(2);
    RefPtr<bqISeekableStream> seekable;
    ASSERT_EQ(CallQueryInterface(in.get(), getter_AddRefs(seekable)), BQ_OK);
    EXPECT_EQ(seekable->Seek(c.mWhence, c.mOffset), c.mResult) << c.mOffset;
    int64_t position = -1;
    ASSERT_EQ(seekable->Tell(&position), BQ_OK);
    EXPECT_EQ(position, c.mPosition) << c.mOffset;
    // Reading on shows that the real cursor agrees with Tell, and that a refused seek left it at
    // 2.
    EXPECT_EQ(ReadAll(in), std::string("0123456789").substr(size_t(c.mPosition)));
  }
}

TEST_F(StorageStreamTest, ClosedReadersAndClones) {
  RefPtr<bqIOutputStream> out = Writer();
  WriteAll(out, "0123456789");
  EXPECT_EQ(out->Close(), BQ_OK);
  RefPtr<bqIInputStream> in = Reader(4);
  RefPtr<bqICloneableInputStream> cloneable;
  ASSERT_EQ(CallQueryInterface(in.get(), getter_AddRefs(cloneable)), BQ_OK);
  RefPtr<bqIInputStream> clone;
  // The clone takes over the position 4 and has its own state, so closing the original below does
  // not end it.
  ASSERT_EQ(cloneable->Clone(getter_AddRefs(clone)), BQ_OK);
  EXPECT_EQ(in->Close(), BQ_OK);
  char c;
  uint32_t read = 9;
  uint64_t available = 0;
  // Reading a closed reader looks like a normal end, BQ_OK with 0 bytes; only Available reveals
  // the close.
  EXPECT_EQ(in->Read(&c, 1, &read), BQ_OK);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(in->Available(&available), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(ReadAll(clone), "456789");
}

TEST_F(StorageStreamTest, SerialisesInlineBelowTheBudgetKeepingThePosition) {
  RefPtr<bqIOutputStream> out = Writer();
  const std::string data = Pattern(110);
  WriteAll(out, data);
  EXPECT_EQ(out->Close(), BQ_OK);
  RefPtr<bqIInputStream> in = Reader(10);
  RefPtr<bqISerializableInputStream> serializable;
  ASSERT_EQ(CallQueryInterface(in.get(), getter_AddRefs(serializable)), BQ_OK);
  uint32_t size = 0, pipes = 0, transferables = 0;
  // 110 - 10 leaves 100 bytes. A budget of exactly 100 is not enough, so a pipe is counted and the
  // size stays 0; with 101 the data goes inline.
  serializable->MeasureSerialization(100, &size, &pipes, &transferables);
  EXPECT_EQ(pipes, 1u);
  EXPECT_EQ(size, 0u);
  // Cleared so that a 0 afterwards can only mean that the second call counted no pipe.
  pipes = 0;
  serializable->MeasureSerialization(101, &size, &pipes, &transferables);
  EXPECT_EQ(pipes, 0u);
  EXPECT_EQ(size, 100u);

  halvane::InputStreamParams params;
  uint32_t used = 0;
  serializable->Serialize(params, 101, &used);
  EXPECT_EQ(used, 100u);
  const auto* inline_ = params.get_if<halvane::StringInputStreamParams>();
  ASSERT_TRUE(inline_);
  EXPECT_EQ(std::string(inline_->data.Data(), inline_->data.Length()), data.substr(10));
  EXPECT_EQ(ReadAll(in), data.substr(10));  // the position did not move
  // The receiver rebuilds a string stream; a store's reader cannot be rebuilt as such.
  EXPECT_EQ(ReadAll(halvane::StreamFromParams(params)), data.substr(10));
  EXPECT_FALSE(serializable->Deserialize(params));
}

}  // namespace
