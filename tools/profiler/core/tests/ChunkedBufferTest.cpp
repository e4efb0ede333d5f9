// The chunked buffer's reservation across chunks, its chunk handshake and its single-chunk parts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kelcom/threads/tests/ThreadsTestSupport.h"
#include "tools/profiler/core/ProfileChunkedBuffer.h"
#include "tools/profiler/core/tests/ProfilerTestSupport.h"

namespace halvane::baseprofiler {
namespace {

using testing::TestChunkManager;
using testing::WrittenBytes;

// Writes aEntryBytes bytes of aFill; the entry's total is one more (its size varint).
ProfileBufferBlockIndex PutFilled(ProfileChunkedBuffer& aBuffer, size_t aEntryBytes, char aFill) {
  // The size passed on excludes the prefix. Sizes in these tests stay at or below 64, where the
  // prefix is a single byte, so expected offsets work out as aEntryBytes + 1.
  return aBuffer.ReserveAndPut(aEntryBytes, [&](ChunkedEntryWriter& aWriter) {
    const std::string bytes(aEntryBytes, aFill);
    aWriter.WriteBytes(bytes.data(), bytes.size());
  });
}

TEST(ChunkedBufferTest, AnEntryThatExactlyFillsAChunkSwitchesChunksAfterIt) {
  auto owned = std::make_unique<TestChunkManager>(64, 3);
  TestChunkManager* manager = owned.get();
  ProfileChunkedBuffer buffer(ProfileChunkedBuffer::ThreadSafety::WithMutex, std::move(owned));
  ASSERT_TRUE(PutFilled(buffer, 20, 'a'));
  const ProfileBufferBlockIndex index = PutFilled(buffer, 42, 'b');  // 21 + 43 = 64
  // Indices start at 1, so the first entry covers 1 to 21 and the second begins at 22.
  EXPECT_EQ(index.ConvertToProfileBufferIndex(), 22u);
  // Filling the last byte is enough to hand the chunk back; no further put is needed to trigger
  // it.
  ASSERT_EQ(manager->Released().size(), 1u);
  const ProfileBufferChunk& full = *manager->Released()[0];
  EXPECT_EQ(full.OffsetPastLastBlock(), 64u);
  EXPECT_EQ(full.BlockCount(), 2u);
  EXPECT_FALSE(full.DoneTimeStamp().IsNull());
  const ProfileBufferChunk* current = buffer.CurrentChunkForTest();
  ASSERT_NE(current, nullptr);
  // 1 + 64: chunk ranges follow on without a gap, and RangeEnd is the same 65 because the new
  // chunk is still empty.
  EXPECT_EQ(current->RangeStart(), 65u);
  EXPECT_EQ(current->OffsetPastLastBlock(), 0u);
  EXPECT_EQ(buffer.RangeEnd(), 65u);
  EXPECT_EQ(buffer.PushedBlockCount(), 2u);
  // The next chunk was taken as current, so a new one was requested.
  EXPECT_EQ(manager->Requests(), 2);
}

TEST(ChunkedBufferTest, AnEntryLargerThanAChunkFailsAndWritesNothing) {
  ProfileChunkedBuffer buffer(ProfileChunkedBuffer::ThreadSafety::WithoutMutex,
                              std::make_unique<TestChunkManager>(64, 3));
  ASSERT_TRUE(PutFilled(buffer, 10, 'a'));
  // 11 bytes are in use, so the 53 free ones plus a second chunk could hold 65; the put still
  // fails, because one entry may not exceed the size of one chunk.
  EXPECT_FALSE(PutFilled(buffer, 64, 'b'));  // 65 bytes
  EXPECT_EQ(buffer.FailedPutBytes(), 65u);
  EXPECT_EQ(buffer.RangeEnd(), 12u);
  EXPECT_EQ(buffer.PushedBlockCount(), 1u);
  // The prefix is a literal of its own because 'a' is a hex digit and would be read as part of the
  // \x0A escape.
  EXPECT_EQ(WrittenBytes(*buffer.CurrentChunkForTest()), "\x0A" + std::string(10, 'a'));
}

TEST(ChunkedBufferTest, WithoutChunksNothingIsWritten) {
  ProfileChunkedBuffer noManager(ProfileChunkedBuffer::ThreadSafety::WithoutMutex);
  EXPECT_FALSE(PutFilled(noManager, 4, 'a'));
  // Without a manager a refused put is not counted as failed; below, a manager with no chunk to
  // give does count it, as 4 + 1 = 5 bytes.
  EXPECT_EQ(noManager.FailedPutBytes(), 0u);
  EXPECT_EQ(noManager.SerializationBytes(), 1u);

  ProfileChunkedBuffer noChunk(ProfileChunkedBuffer::ThreadSafety::WithoutMutex,
                               std::make_unique<TestChunkManager>(64, 0));
  EXPECT_FALSE(PutFilled(noChunk, 4, 'a'));
  EXPECT_EQ(noChunk.FailedPutBytes(), 5u);
}

TEST(ChunkedBufferTest, AnEntrySpillingIntoTheNextChunkReadsBackWhole) {
  auto owned = std::make_unique<TestChunkManager>(64, 3);
  TestChunkManager* manager = owned.get();
  ProfileChunkedBuffer buffer(ProfileChunkedBuffer::ThreadSafety::WithMutex, std::move(owned));
  ASSERT_TRUE(PutFilled(buffer, 39, 'a'));  // 40 bytes
  std::string entry;
  // Changing letters make lost, repeated or swapped bytes at the chunk boundary visible, which a
  // single fill character would hide.
  for (int i = 0; i < 39; ++i) entry.push_back(char('A' + i % 26));
  const ProfileBufferBlockIndex index = buffer.ReserveAndPut(
      entry.size(),
      [&](ChunkedEntryWriter& aWriter) { aWriter.WriteBytes(entry.data(), entry.size()); });
  EXPECT_EQ(index.ConvertToProfileBufferIndex(), 41u);
  ASSERT_EQ(manager->Released().size(), 1u);
  const ProfileBufferChunk& first = *manager->Released()[0];
  const ProfileBufferChunk& next = *buffer.CurrentChunkForTest();
  // A block counts in the chunk where it starts, so the spilled entry belongs to the first chunk.
  EXPECT_EQ(first.BlockCount(), 2u);
  EXPECT_EQ(next.RangeStart(), 65u);
  EXPECT_EQ(next.OffsetFirstBlock(), 16u);  // 24 bytes stayed in the first chunk
  EXPECT_EQ(next.OffsetPastLastBlock(), 16u);

  // The entry starts at offset 40, behind the first one; the reader joins its parts of 24 and 16
  // bytes, so a single read can cross the boundary.
  ProfileBufferEntryReader reader({first.Bytes() + 40, 24}, {next.Bytes(), 16});
  EXPECT_EQ(reader.ReadVarUint(), 39u);
  std::string read(39, '\0');
  reader.ReadBytes(read.data(), read.size());
  EXPECT_EQ(read, entry);
  // The following entry starts where the spill ended.
  EXPECT_EQ(PutFilled(buffer, 3, 'c').ConvertToProfileBufferIndex(), 65u + 16u);
}

TEST(ChunkedBufferTest, ASingleChunkBufferIsReadAndCopiedThroughItsReader) {
  ProfileChunkedBuffer stack(ProfileChunkedBuffer::ThreadSafety::WithoutMutex,
                             std::make_unique<SingleChunkManager>(131128));
  EXPECT_EQ(stack.SingleChunkReader().RemainingBytes(), 0u);
  EXPECT_EQ(stack.SerializationBytes(), 1u);
  ASSERT_TRUE(PutFilled(stack, 5, 's'));
  ProfileBufferEntryReader reader = stack.SingleChunkReader();
  EXPECT_EQ(reader.RemainingBytes(), 6u);
  EXPECT_EQ(reader.CurrentIndex(), 1u);

  uint8_t out[8] = {};
  // The two spans are adjacent in out, so the 6 copied bytes split as 4 + 2 yet can be compared as
  // one run.
  ChunkedEntryWriter writer({out, 4}, {out + 4, 4});
  writer.WriteFromReader(reader, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "\x05sssss");
  EXPECT_EQ(writer.RemainingBytes(), 2u);
  EXPECT_EQ(reader.RemainingBytes(), 0u);
}

TEST(ChunkedBufferTest, TheSingleChunkManagerHandsOutItsChunkOnce) {
  SingleChunkManager manager(131128);
  // The constructor takes the whole allocation: 131128 less 56 header bytes leaves 131072 for
  // data. In the same way the 120-byte chunk below has 64.
  EXPECT_EQ(manager.MaxTotalSize(), 131072u);
  EXPECT_EQ(manager.SizeOfExcludingThis(nullptr), 131128u);
  ChunkPtr chunk = manager.GetChunk();
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->BufferBytes(), 131072u);
  EXPECT_EQ(manager.GetChunk(), nullptr);
  // Starts non-null so that null afterwards proves the receiver ran, and ran before RequestChunk
  // returned.
  ChunkPtr answered = ProfileBufferChunk::Create(64);
  manager.RequestChunk([&](ChunkPtr aChunk) { answered = std::move(aChunk); });
  EXPECT_EQ(answered, nullptr);

  int destroyed = 0;
  manager.SetChunkDestroyedCallback([&](const ProfileBufferChunk&) { ++destroyed; });
  manager.ReleaseChunk(std::move(chunk));
  manager.ReleaseChunk(ProfileBufferChunk::Create(120));
  // Only one chunk is kept: the second release destroys the first, and the 64 data bytes found
  // below identify the survivor.
  EXPECT_EQ(destroyed, 1);
  ChunkPtr released = manager.GetExtantReleasedChunks();
  ASSERT_NE(released, nullptr);
  EXPECT_EQ(released->BufferBytes(), 64u);
  EXPECT_EQ(manager.GetExtantReleasedChunks(), nullptr);
}

TEST(ChunkedBufferDeathTest, WritersNeverRunPastTheirSpans) {
  uint8_t out[4] = {};
  EXPECT_DEATH(
      {
        ChunkedEntryWriter writer({out, 2}, {out + 2, 1});
        writer.WriteBytes("abcd", 4);
      },
      "HLV_RELEASE_ASSERT\\(aBytes <= RemainingBytes\\(\\)\\)");
  // Here the writer has room for 4, so the reader's 2 bytes are the limit and its own check must
  // fire.
  EXPECT_DEATH(
      {
        ChunkedEntryWriter writer({out, 4}, {});
        ProfileBufferEntryReader reader({out, 2}, {});
        writer.WriteFromReader(reader, 3);
      },
      "HLV_RELEASE_ASSERT\\(aBytes <= aReader.RemainingBytes\\(\\)\\)");
}

// A requested chunk arrives on another thread, and released chunks are destroyed there, while
// the owning thread goes on writing.
TEST(ChunkedBufferTest, ChunksArriveAndAreDestroyedOnAnotherThread) {
  // 200 entries of 31 bytes make 6200 bytes, about 97 chunks of 64, well within the supply of
  // 1000; if it ran dry, the writing loop would not end.
  auto owned = std::make_unique<TestChunkManager>(64, 1000, /* aAnswerLater */ true);
  TestChunkManager* manager = owned.get();
  ProfileChunkedBuffer buffer(ProfileChunkedBuffer::ThreadSafety::WithMutex, std::move(owned));
  std::atomic<bool> stop{false};
  halvane::testing::TestThread other([&] {
    while (!stop.load()) {
      manager->AnswerPending();
      manager->DestroyOldestReleased();
    }
  });
  uint64_t written = 0;
  while (written < 200) {
    // A put can fail while the next chunk has not arrived, so only successes count and the loop
    // retries.
    if (PutFilled(buffer, 30, 'x')) ++written;
    (void)buffer.TakeRequestedChunk();  // whether one is pending does not matter here
  }
  stop = true;
  // Released() returns the vector without taking the manager's lock, so the other thread must have
  // ended before the list is drained here.
  other.Join();
  while (!manager->Released().empty()) manager->DestroyOldestReleased();
  EXPECT_EQ(buffer.PushedBlockCount(), 200u);
  // Every destroyed chunk moved the range start to its end.
  EXPECT_EQ(buffer.RangeStart(), buffer.CurrentChunkForTest()
                                     ? buffer.CurrentChunkForTest()->RangeStart()
                                     : buffer.RangeEnd());
  EXPECT_GT(buffer.ClearedBlockCount(), 0u);
}

}  // namespace
}  // namespace halvane::baseprofiler
