// The process-wide segmenters are made on first use from whichever thread comes first; several
// threads racing to that first use must all get working segmenters.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "intl/lwbrk/Segmentation.h"

namespace halvane::intl {
namespace {

TEST(SegmenterThreadsTest, FirstUseFromSeveralThreadsAtOnce) {
  const std::u16string text = u"one two e\u0301 three";
  std::vector<std::thread> threads;
  std::vector<uint32_t> clusters(8), lineBreaks(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        clusters[t] = CountClusters(text);
        std::vector<uint8_t> breaks(text.size());
        ComputeBreakPositions8("one two", 7, WordBreakRule::Normal, LineBreakRule::Auto, false,
                               breaks.data());
        lineBreaks[t] = breaks[0] + breaks[4];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(clusters[t], 15u);
    EXPECT_EQ(lineBreaks[t], 2u);
  }
}

}  // namespace
}  // namespace halvane::intl
