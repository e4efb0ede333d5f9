// Stack walking and code-address description.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/hlvglue/HlvMemory.h"
#include "platform/hlvglue/StackWalk.h"

namespace {

void CollectPC(uint32_t aFrameNumber, void* aPC, void*, void* aClosure) {
  auto* frames = static_cast<std::vector<void*>*>(aClosure);
  EXPECT_EQ(aFrameNumber, frames->size() + 1);
  frames->push_back(aPC);
}

__attribute__((noinline)) std::vector<void*> Walk(uint32_t aSkip, uint32_t aMax) {
  std::vector<void*> frames;
  HlvStackWalk(CollectPC, aSkip, aMax, &frames);
  __asm__ volatile("");  // keeps the call from becoming a tail call
  return frames;
}

TEST(HlvStackWalk, SkipsAndLimitsFrames) {
  std::vector<std::vector<void*>> walks;
  // One call site, so the frames above Walk are the same for every walk.
  for (uint32_t skip : {0u, 1u}) {
    walks.push_back(Walk(skip, 0));
  }
  const auto& all = walks[0];
  const auto& skipped = walks[1];
  ASSERT_GE(all.size(), 3u);
  ASSERT_EQ(skipped.size() + 1, all.size());
  // Frame 1 of the full walk is in Walk itself, so it is what one skipped frame drops.
  for (size_t i = 0; i < skipped.size(); ++i) {
    EXPECT_EQ(skipped[i], all[i + 1]) << i;
  }
  auto first = reinterpret_cast<uintptr_t>(all[0]);
  auto walkStart = reinterpret_cast<uintptr_t>(&Walk);
  EXPECT_GT(first, walkStart);
  EXPECT_LT(first, walkStart + 4096);

  EXPECT_EQ(Walk(0, 2).size(), 2u);
  HlvStackWalk(nullptr, 0, 0, nullptr);
}

TEST(HlvStackWalk, DescribesExportedFunctions) {
  HlvCodeAddressDetails details;
  void* pc = reinterpret_cast<char*>(&hlv_xmalloc) + 1;
  ASSERT_TRUE(HlvDescribeCodeAddress(pc, &details));
  EXPECT_STREQ(details.library, "libhlvglue.so");
  EXPECT_STREQ(details.function, "hlv_xmalloc");
  EXPECT_EQ(details.foffset, 1);
  EXPECT_GT(details.loffset, 0);
  EXPECT_EQ(details.lineno, 0u);

  // C++ names come out demangled.
  pc = reinterpret_cast<void*>(&HlvDescribeCodeAddress);
  ASSERT_TRUE(HlvDescribeCodeAddress(pc, &details));
  EXPECT_STREQ(details.function, "HlvDescribeCodeAddress");

  EXPECT_FALSE(HlvDescribeCodeAddress(reinterpret_cast<void*>(16), &details));
  EXPECT_STREQ(details.library, "");
}

TEST(HlvStackWalk, FormatsFrameLines) {
  struct {
    const char* mFunction;
    const char* mLibrary;
    const char* mFile;
    uint32_t mLine;
    const char* mExpected;
  } const kCases[] = {
      {"Foo::Bar()", "libvornix.so", "", 0, "#03: Foo::Bar() in libvornix.so+0x1a2b"},
      {"Foo::Bar()", "libvornix.so", "Foo.cpp", 12,
       "#03: Foo::Bar() in libvornix.so+0x1a2b (Foo.cpp:12)"},
      {"", "libvornix.so", nullptr, 0, "#03: ??? in libvornix.so+0x1a2b"},
      {nullptr, "", nullptr, 0, "#03: ??? at 0x1000"},
  };
  for (const auto& c : kCases) {
    char line[256];
    int n = HlvFormatCodeAddress(line, sizeof(line), 3, reinterpret_cast<void*>(0x1000),
                                 c.mFunction, c.mLibrary, 0x1a2b, c.mFile, c.mLine);
    EXPECT_STREQ(line, c.mExpected);
    EXPECT_EQ(n, int(strlen(c.mExpected)));
  }
  // A short buffer keeps a zero-terminated prefix and the full length is returned.
  char small[10];
  int n = HlvFormatCodeAddress(small, sizeof(small), 3, nullptr, "Foo::Bar()", "libvornix.so",
                               0x1a2b, "Foo.cpp", 12);
  EXPECT_STREQ(small, "#03: Foo:");
  EXPECT_EQ(n, int(strlen("#03: Foo::Bar() in libvornix.so+0x1a2b (Foo.cpp:12)")));
}

__attribute__((noinline)) std::string WalkToText(const void* aFirst, uint32_t aMax) {
  FILE* file = tmpfile();
  HlvWalkTheStack(file, aFirst, aMax);
  rewind(file);
  std::string text;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), file)) {
    text += buffer;
  }
  fclose(file);
  __asm__ volatile("");
  return text;
}

TEST(HlvStackWalk, WritesNumberedFrames) {
  std::string all = WalkToText(nullptr, 0);
  ASSERT_EQ(all.rfind("#01: ", 0), 0u) << all;
  EXPECT_NE(all.find("\n#02: "), std::string::npos);
  // The test's own frames are in the test program or in the test framework's library.
  EXPECT_TRUE(all.find("hlvglue_tests") != std::string::npos ||
              all.find("libgtest") != std::string::npos)
      << all;

  std::string two = WalkToText(nullptr, 2);
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2);

  // Starting from a given return address drops the frames below it. Frame 3 of a walk from
  // here is in the framework's caller of this test, the same for every walk of this test.
  std::vector<void*> frames = Walk(0, 0);
  ASSERT_GE(frames.size(), 3u);
  std::string fromGiven = WalkToText(frames[2], 1);
  HlvCodeAddressDetails details;
  HlvDescribeCodeAddress(frames[2], &details);
  char expected[1024];
  HlvFormatCodeAddress(expected, sizeof(expected), 1, frames[2], details.function, details.library,
                       details.loffset, details.filename, uint32_t(details.lineno));
  EXPECT_EQ(fromGiven, std::string(expected) + "\n");
}

}  // namespace
