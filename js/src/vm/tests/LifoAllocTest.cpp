// LifoAlloc: chunk sizing, marks, reuse of spare chunks, transfers and the infallible stop.
#include <gtest/gtest.h>

#include <vector>

#include "js/src/vm/LifoAlloc.h"

namespace js {
namespace {

// Drives LifoAlloc directly and checks it through the figures it gives out: its used, spare and
// oversize chunk lists, its byte counts and its mark count. The tests share no state, since each
// builds the allocators it needs. ChunkSizes follows a chain's next links and returns the sizes in
// list order, so one vector comparison checks count, order and sizes together, and a null chain
// gives an empty vector. The death tests run each stopping statement in a child process and match
// what that process prints.
std::vector<size_t> ChunkSizes(const detail::LifoChunk* aChain) {
  std::vector<size_t> sizes;
  for (; aChain; aChain = aChain->next) {
    sizes.push_back(aChain->Size());
  }
  return sizes;
}

TEST(LifoAlloc, ChunkSizing) {
  LifoAlloc alloc(8192);
  void* first = alloc.Alloc(16);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(uintptr_t(first) % 8, 0u);
  EXPECT_EQ(ChunkSizes(alloc.UsedChunks()), std::vector<size_t>{8192});

  // Chunks double the total until 1 MiB, then add an eighth in whole MiB.
  while (alloc.SmallAllocsSize() < (size_t(2) << 20)) {
    ASSERT_NE(alloc.Alloc(4000), nullptr);
  }
  // Each new chunk is as large as the total so far, so the total goes 8192, 16384, 32768 and on by
  // powers of two, and the loop ends at exactly 2 MiB, not somewhere past it.
  EXPECT_EQ(alloc.SmallAllocsSize(), size_t(2) << 20);
  // Counted before the next request, so the loop below ends at the first new chunk whichever
  // request opens it.
  size_t before = ChunkSizes(alloc.UsedChunks()).size();
  ASSERT_NE(alloc.Alloc(alloc.UsedChunks() ? 8000 : 0), nullptr);
  while (ChunkSizes(alloc.UsedChunks()).size() == before) {
    ASSERT_NE(alloc.Alloc(8000), nullptr);
  }
  // An eighth of 2 MiB is 256 KiB, which rounds up to one whole MiB.
  EXPECT_EQ(ChunkSizes(alloc.UsedChunks()).back(), size_t(1) << 20);

  // Larger than the default chunk but under the oversize threshold: a chunk of exactly the
  // allocator's size class for n + 24.
  LifoAlloc big(8192);
  // Without this, 10000 bytes could count as oversize in an allocator of 8192-byte chunks and
  // would not reach the used list.
  big.SetOversizeThreshold(SIZE_MAX);
  ASSERT_NE(big.Alloc(10000), nullptr);
  EXPECT_EQ(ChunkSizes(big.UsedChunks()), std::vector<size_t>{malloc_good_size(10024)});

  // Oversize allocations get chunks of their own.
  LifoAlloc over(8192);
  ASSERT_NE(over.Alloc(20000), nullptr);
  EXPECT_EQ(over.UsedChunks(), nullptr);
  EXPECT_EQ(ChunkSizes(over.OversizeChunks()), std::vector<size_t>{malloc_good_size(20024)});
  EXPECT_EQ(over.CurrentSize(), malloc_good_size(20024));
}

TEST(LifoAlloc, ZeroBytesAreAlignedAndDoNotMoveTheBump) {
  LifoAlloc alloc(4096);
  // An odd size first, so that the next pointer is aligned only if the allocator rounds.
  ASSERT_NE(alloc.Alloc(3), nullptr);
  void* zero = alloc.Alloc(0);
  EXPECT_EQ(uintptr_t(zero) % 8, 0u);
  EXPECT_EQ(alloc.UsedChunks()->bump, uintptr_t(zero));
}

TEST(LifoAlloc, ReleaseToMarkReusesSpareChunksWithoutTheSystem) {
  LifoAlloc alloc(4096);
  ASSERT_NE(alloc.Alloc(100), nullptr);
  LifoAlloc::Mark mark = alloc.GetMark();
  EXPECT_EQ(alloc.MarkCount(), 1u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(alloc.Alloc(3000), nullptr);
  }
  // The first 3000 bytes fit beside the 100 in the 4096-byte chunk; each of the other two requests
  // needs a new chunk, which makes three.
  EXPECT_EQ(ChunkSizes(alloc.UsedChunks()).size(), 3u);
  size_t held = alloc.CurrentSize();
  alloc.ReleaseToMark(mark);
  EXPECT_EQ(alloc.MarkCount(), 0u);
  EXPECT_EQ(ChunkSizes(alloc.UsedChunks()).size(), 1u);
  ASSERT_EQ(ChunkSizes(alloc.SpareChunks()).size(), 2u);
  for (const detail::LifoChunk* c = alloc.SpareChunks(); c; c = c->next) {
    EXPECT_EQ(c->Used(), 0u);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(alloc.Alloc(3000), nullptr);
  }
  // An unchanged total shows that the second round was served wholly from the two spare chunks.
  EXPECT_EQ(alloc.CurrentSize(), held);
  EXPECT_EQ(alloc.SpareChunks(), nullptr);

  // A mark taken with no chunks releases every used chunk.
  LifoAlloc fresh(4096);
  LifoAlloc::Mark empty = fresh.GetMark();
  ASSERT_NE(fresh.Alloc(10), nullptr);
  fresh.ReleaseToMark(empty);
  EXPECT_EQ(fresh.UsedChunks(), nullptr);
  EXPECT_EQ(ChunkSizes(fresh.SpareChunks()).size(), 1u);
}

TEST(LifoAlloc, ResetAndTransfers) {
  LifoAlloc a(4096);
  ASSERT_NE(a.Alloc(3000), nullptr);
  ASSERT_NE(a.Alloc(3000), nullptr);
  ASSERT_NE(a.Alloc(100000), nullptr);  // oversize
  a.ResetAllChunks();
  EXPECT_EQ(a.UsedChunks(), nullptr);
  EXPECT_EQ(a.OversizeChunks(), nullptr);
  // The two small chunks are kept as spares, while the oversize chunk is given up and not kept for
  // reuse.
  EXPECT_EQ(ChunkSizes(a.SpareChunks()).size(), 2u);
  EXPECT_EQ(a.SmallAllocsSize(), 0u);

  LifoAlloc b(4096);
  b.AdoptSpareChunksOf(&a);
  EXPECT_EQ(a.SpareChunks(), nullptr);
  EXPECT_EQ(a.CurrentSize(), 0u);
  EXPECT_EQ(ChunkSizes(b.SpareChunks()).size(), 2u);

  // A different default size, so that reading 4096 afterwards shows that TakeOver brings the
  // setting along with the chunks.
  LifoAlloc c(1024);
  c.TakeOver(&b);
  EXPECT_EQ(c.DefaultChunkSize(), 4096u);
  EXPECT_EQ(ChunkSizes(c.SpareChunks()).size(), 2u);
  EXPECT_EQ(b.CurrentSize(), 0u);
  EXPECT_EQ(b.SpareChunks(), nullptr);

  // A spare 4096-byte chunk has room for 4000 bytes, so nothing is added; 100000 bytes fit in
  // neither spare, and the new chunk joins the spare list.
  EXPECT_TRUE(c.EnsureUnusedSpace(4000));
  EXPECT_EQ(ChunkSizes(c.SpareChunks()).size(), 2u);
  EXPECT_TRUE(c.EnsureUnusedSpace(100000));
  EXPECT_EQ(ChunkSizes(c.SpareChunks()).size(), 3u);
}

TEST(LifoAlloc, FixedSizeItemsEnumerateInOrder) {
  LifoAlloc alloc(256);
  // ForEachFixedSizeItem stops when there are oversize chunks, as the last case of Stops shows, so
  // they are turned off before the first item.
  alloc.DisableOversize();
  std::vector<void*> made;
  for (int i = 0; i < 40; ++i) {
    made.push_back(alloc.Alloc(80));
  }
  std::vector<void*> seen;
  alloc.ForEachFixedSizeItem(80, [&](void* aItem) { seen.push_back(aItem); });
  EXPECT_EQ(seen, made);
}

TEST(LifoAllocDeathTest, Stops) {
  // Adding the 24-byte header to SIZE_MAX - 8 would wrap round to 15, so a size check made after
  // the addition would let the request through.
  EXPECT_DEATH(
      {
        LifoAlloc alloc(4096);
        (void)alloc.AllocInfallible(SIZE_MAX - 8);
      },
      "\\[unhandlable oom\\] LifoAlloc::allocInfallible");
  // Moving the bump on by a whole chunk size puts the mark past the end of the only chunk.
  EXPECT_DEATH(
      {
        LifoAlloc alloc(4096);
        (void)alloc.Alloc(8);
        LifoAlloc::Mark mark = alloc.GetMark();
        mark.bump += 4096;
        alloc.ReleaseToMark(mark);
      },
      "HLV_RELEASE_ASSERT\\(contains\\(m\\)\\)");
  EXPECT_DEATH(
      {
        LifoAlloc alloc(4096);
        (void)alloc.Alloc(10000);
        alloc.ForEachFixedSizeItem(8, [](void*) {});
      },
      "HLV_RELEASE_ASSERT\\(alloc.oversize_.empty\\(\\)\\)");
}

TEST(UnhandlableOOMDeathTest, LongReasonsAreCutTo1023Characters) {
  std::string reason(2000, 'r');
  // 18 characters of prefix and 1005 of the reason; the stop line ends right after them.
  EXPECT_DEATH(CrashOnUnhandlableOOM(reason.c_str()),
               "\n\\[unhandlable oom\\] " + std::string(1023 - 18, 'r') + "\n");
}

}  // namespace
}  // namespace js
