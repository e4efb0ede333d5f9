// Process-wide state: random bytes and identity, chaos mode, processor features, start-up
// facts, log levels and the base profiler's hooks.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <thread>

#include "platform/hlvglue/BaseProfiler.h"
#include "platform/hlvglue/ChaosMode.h"
#include "platform/hlvglue/CpuFeatures.h"
#include "platform/hlvglue/LogLevel.h"
#include "platform/hlvglue/RandomNum.h"
#include "platform/hlvglue/StartupState.h"

namespace {

// Checks state that belongs to the whole process, so the tests share it with each other and with
// whatever ran before them. The random seed and the chaos counter are changed and then put back.
// The start-up flag, the main-thread id and the marker tags are set and left that way, so the
// checks of their initial values depend on running before anything else in the process sets them.
TEST(HlvProcessState, RandomBytesFromTheSystem) {
  uint8_t first[64] = {};
  uint8_t second[64] = {};
  ASSERT_TRUE(halvane::GenerateRandomBytesFromOS(first, sizeof(first)));
  ASSERT_TRUE(halvane::GenerateRandomBytesFromOS(second, sizeof(second)));
  // Two independent 64-byte fills have a negligible chance of being equal, so a match means the
  // buffers were not really filled.
  EXPECT_NE(memcmp(first, second, sizeof(first)), 0);
  // A large request is filled to the end, not only up to the kernel's per-call limit.
  std::vector<uint8_t> large(64 * 1024 * 1024, 0);
  ASSERT_TRUE(halvane::GenerateRandomBytesFromOS(large.data(), large.size()));
  size_t zeroTail = 0;
  for (size_t i = large.size() - 4096; i < large.size(); ++i) {
    zeroTail += large[i] == 0;
  }
  // A random byte is zero once in 256, so 4096 bytes hold about 16 zeros. An unfilled tail would
  // count all 4096, and the limit of 100 separates the two without chance failures.
  EXPECT_LT(zeroTail, 100u);

  // A null pointer is accepted only with a zero length; with 8 bytes requested, the call must
  // report failure.
  EXPECT_TRUE(halvane::GenerateRandomBytesFromOS(nullptr, 0));
  EXPECT_FALSE(halvane::GenerateRandomBytesFromOS(nullptr, 8));
  EXPECT_NE(gProcessUUID, 0u);
}

TEST(HlvProcessState, RandomUint64FromTheSystemOrAFixedSeed) {
  std::optional<uint64_t> a = halvane::RandomUint64();
  std::optional<uint64_t> b = halvane::RandomUint64();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);

  uint64_t first[4], second[4];
  halvane::SetRandomUint64SeedForTesting(42);
  for (uint64_t& v : first) v = halvane::RandomUint64().value();
  // Setting the same seed again must restart the sequence, so the second four values repeat the
  // first four.
  halvane::SetRandomUint64SeedForTesting(42);
  for (uint64_t& v : second) v = halvane::RandomUint64().value();
  // Leaves the sequence of seed 42 before any comparison is made, so a failed check cannot leave
  // later tests drawing from it.
  halvane::SetRandomUint64SeedForTesting(0);
  EXPECT_EQ(memcmp(first, second, sizeof(first)), 0);
  EXPECT_NE(first[0], first[1]);
  EXPECT_NE(halvane::RandomUint64().value(), first[0]);
}

TEST(HlvProcessState, ChaosCounterHasBothNames) {
  // Equal addresses prove one counter under two names, which is why a step up through one name can
  // be undone through the other below.
  EXPECT_EQ(&gChaosModeCounter, &halvane::detail::gChaosModeCounter);
  // The counter is compared with its value on entry, since it need not start at zero.
  uint32_t before = gChaosModeCounter;
  ++gChaosModeCounter;
  EXPECT_EQ(halvane::detail::gChaosModeCounter.load(), before + 1);
  --halvane::detail::gChaosModeCounter;
  EXPECT_EQ(gChaosModeCounter.load(), before);
  EXPECT_EQ(gChaosFeatures.load(), 0u);
}

TEST(HlvProcessState, ProcessorFeaturesMatchTheCompilersView) {
  __builtin_cpu_init();
  struct {
    bool mFlag;
    bool mExpected;
    // Printed on a mismatch, where two bools alone would not tell which feature differs.
    const char* mName;
  } const kCases[] = {
      {mmx_enabled, bool(__builtin_cpu_supports("mmx")), "mmx"},
      {sse_enabled, bool(__builtin_cpu_supports("sse")), "sse"},
      {sse2_enabled, bool(__builtin_cpu_supports("sse2")), "sse2"},
      {sse3_enabled, bool(__builtin_cpu_supports("sse3")), "sse3"},
      {ssse3_enabled, bool(__builtin_cpu_supports("ssse3")), "ssse3"},
      {sse4a_enabled, bool(__builtin_cpu_supports("sse4a")), "sse4a"},
      {sse4_1_enabled, bool(__builtin_cpu_supports("sse4.1")), "sse4.1"},
      {sse4_2_enabled, bool(__builtin_cpu_supports("sse4.2")), "sse4.2"},
      {avx_enabled, bool(__builtin_cpu_supports("avx")), "avx"},
      {avx2_enabled, bool(__builtin_cpu_supports("avx2")), "avx2"},
      {aes_enabled, bool(__builtin_cpu_supports("aes")), "aes"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.mFlag, c.mExpected) << c.mName;
  }
  // Every x86-64 processor has SSE2.
  EXPECT_TRUE(sse2_enabled);
}

TEST(HlvProcessState, StartupFacts) {
  EXPECT_EQ(halvane::startup::sChildProcessType, 0);
  EXPECT_EQ(halvane::startup::sOstrelChildID, 0u);
  // Must still read false here, so nothing earlier in this process may have made the note on the
  // next line.
  EXPECT_FALSE(halvane::WasPreVornixSkeletonUIRestarting());
  halvane::NotePreVornixSkeletonUIRestarting();
  EXPECT_TRUE(halvane::WasPreVornixSkeletonUIRestarting());
}

TEST(HlvProcessState, LogLevelsAreClamped) {
  using halvane::LogLevel;
  // Levels run from 0 to 5. Numbers below go to Disabled and numbers above to Verbose, so -1 gives
  // Disabled and 6 gives Verbose; the two int32_t extremes must clamp the same way.
  struct {
    int32_t mNumber;
    LogLevel mLevel;
  } const kCases[] = {
      {INT32_MIN, LogLevel::Disabled},
      {-1, LogLevel::Disabled},
      {0, LogLevel::Disabled},
      {1, LogLevel::Error},
      {2, LogLevel::Warning},
      {3, LogLevel::Info},
      {4, LogLevel::Debug},
      {5, LogLevel::Verbose},
      {6, LogLevel::Verbose},
      {INT32_MAX, LogLevel::Verbose},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(halvane::ToLogLevel(c.mNumber), c.mLevel) << c.mNumber;
  }
}

TEST(HlvProfilerHooks, ThreadIds) {
  using namespace halvane::baseprofiler;
  ProfilerThreadId self = profiler_current_thread_id();
  EXPECT_EQ(self, ProfilerThreadId(syscall(SYS_gettid)));
  EXPECT_EQ(profiler_current_process_id(), ProfilerProcessId(getpid()));
  ProfilerThreadId other = 0;
  // The join makes the other thread's write to the captured variable visible before it is read.
  std::thread([&] { other = profiler_current_thread_id(); }).join();
  EXPECT_NE(other, self);

  profiler_init_main_thread_id();
  EXPECT_EQ(profiler_main_thread_id(), self);
  EXPECT_TRUE(profiler_is_main_thread());
  // Starts as true so that the check below fails if the thread never stores its answer.
  bool otherIsMain = true;
  std::thread([&] {
    profiler_init_main_thread_id();  // the first caller stays the main thread
    otherIsMain = profiler_is_main_thread();
  }).join();
  EXPECT_FALSE(otherIsMain);
  EXPECT_EQ(profiler_main_thread_id(), self);
}

// The tag tests compare the addresses of these functions and never call them. The different texts
// keep the bodies from being identical, which a linker may fold into one address.
const char* NameA() { return "A"; }
const char* NameB() { return "B"; }

TEST(HlvProfilerHooks, MarkerTypesGetDistinctTags) {
  using namespace halvane::baseprofiler;
  uint8_t a = TagForMarkerTypeFunctions(nullptr, NameA, nullptr);
  uint8_t b = TagForMarkerTypeFunctions(nullptr, NameB, nullptr);
  // Zero is not a valid tag for a registered type.
  EXPECT_NE(a, 0);
  EXPECT_NE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(FunctionsForMarkerTypeTag(a).mName, &NameA);
  EXPECT_EQ(FunctionsForMarkerTypeTag(b).mName, &NameB);
  // A tag nobody has registered yields an entry with a null name function.
  EXPECT_EQ(FunctionsForMarkerTypeTag(255).mName, nullptr);
}

TEST(HlvProfilerHooks, TooManyMarkerTypesStop) {
  using namespace halvane::baseprofiler;
  // The loop runs in the death test's child process, so it uses up no tags here. It registers the
  // same function each time, so repeats must take new tags: a uint8_t has 256 values, fewer than
  // the 300 calls.
  EXPECT_DEATH(
      {
        for (int i = 0; i < 300; ++i) {
          TagForMarkerTypeFunctions(nullptr, NameA, nullptr);
        }
      },
      "HLV_CRASH\\(Too many marker types\\)");
}

TEST(HlvProfilerHooks, InactiveWithoutAProfiler) {
  using namespace halvane::baseprofiler;
  EXPECT_FALSE(RacyFeatures::IsActive());
  EXPECT_FALSE(RacyFeatures::IsActiveAndUnpaused());
  EXPECT_FALSE(profiler_active_without_feature(32));
  // Callers must be ready for a null buffer while no profiler runs.
  EXPECT_EQ(GetClearedBufferForMainThreadAddMarker(), nullptr);
}

}  // namespace
