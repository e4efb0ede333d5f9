// The stop macros: exact reason texts, the trap, and the tail after a continued trap.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/tests/StopReporter.h"

namespace {

// The whole of standard error is the reason line.
std::string OnlyLine(const char* aEscapedReason) {
  // Death-test patterns may match anywhere in the output, so the anchors are what rule out extra
  // lines. Callers must escape parentheses, which would otherwise form a regex group.
  return std::string("^") + aEscapedReason + "\n$";
}

int Three() { return 3; }

TEST(HlvStops, ReasonTextsAndTrap) {
  int x = Three();
  EXPECT_EXIT(HLV_CRASH("bad type"), testing::KilledBySignal(SIGTRAP),
              OnlyLine("HLV_CRASH\\(bad type\\)"));
  EXPECT_EXIT(HLV_CRASH(), testing::KilledBySignal(SIGTRAP), OnlyLine("HLV_CRASH\\(\\)"));
  // The reason carries the condition's source text, not the value of x, which is 3.
  EXPECT_EXIT(HLV_RELEASE_ASSERT(x == 2), testing::KilledBySignal(SIGTRAP),
              OnlyLine("HLV_RELEASE_ASSERT\\(x == 2\\)"));
  EXPECT_EXIT(HLV_RELEASE_ASSERT(x < 3, "x is too large"), testing::KilledBySignal(SIGTRAP),
              OnlyLine("HLV_RELEASE_ASSERT\\(x < 3\\) \\(x is too large\\)"));
  EXPECT_EXIT(HLV_RELEASE_ASSERT_UNREACHABLE("Old style serialization is removed"),
              testing::KilledBySignal(SIGTRAP),
              OnlyLine("HLV_RELEASE_ASSERT\\(false\\) \\(Old style serialization is removed\\)"));
  EXPECT_EXIT(HLV_CRASH_UNSAFE_PRINTF("bad state %d of %s", x, "loader"),
              testing::KilledBySignal(SIGTRAP), OnlyLine("HLV_CRASH\\(bad state 3 of loader\\)"));
  EXPECT_EXIT(halvane::detail::InvalidArrayIndex_CRASH(7, 3), testing::KilledBySignal(SIGTRAP),
              OnlyLine("ElementAt\\(aIndex = 7, aLength = 3\\)"));
}

// Has no expectations: a stop would kill the test program, so reaching the end is the pass.
TEST(HlvStops, PassingAssertionsDoNotStop) {
  int x = Three();
  HLV_RELEASE_ASSERT(x == 3);
  HLV_RELEASE_ASSERT(x > 0, "positive");
  HLV_ASSERT(x == 3);
  HLV_DIAGNOSTIC_ASSERT(x == 3, "three");
}

TEST(HlvStops, DebugAssertionsCheckOnlyInDebugBuilds) {
  int x = Three();
#ifdef NDEBUG
  // x is 3, so this condition is false, and the test passes only if the macro does not act on it.
  HLV_ASSERT(x == 2);
  HLV_DIAGNOSTIC_ASSERT(x == 2);
  (void)x;
#else
  // The debug macros report under the release macro's name, so the pattern names that one.
  EXPECT_EXIT(HLV_ASSERT(x == 2), testing::KilledBySignal(SIGTRAP),
              OnlyLine("HLV_RELEASE_ASSERT\\(x == 2\\)"));
  EXPECT_EXIT(HLV_DIAGNOSTIC_ASSERT(x == 2, "two"), testing::KilledBySignal(SIGTRAP),
              OnlyLine("HLV_RELEASE_ASSERT\\(x == 2\\) \\(two\\)"));
#endif
}

TEST(HlvStops, ReasonIsRecordedBeforeTheTrap) {
  // The handler is installed inside the statement so that it affects only the child. It prints the
  // reason recorded at the moment of the trap; a later recording would show as (none).
  EXPECT_EXIT(
      {
        hlvtest::InstallStopReporter();
        HLV_CRASH("recorded");
      },
      testing::ExitedWithCode(hlvtest::kReportedExitCode),
      "reported reason: HLV_CRASH\\(recorded\\)\n");
}

TEST(HlvStops, ContinuedTrapExitsWithCodeThreeNamingTheLine) {
  // The handler returns, so execution goes on past the trap and must still end, with code 3 and a
  // second output line. The line number is left open because edits move it.
  EXPECT_EXIT(
      {
        hlvtest::ContinuePastTrap();
        HLV_CRASH("continued");
      },
      testing::ExitedWithCode(3), "^HLV_CRASH\\(continued\\)\nline [0-9]+\n$");
}

TEST(HlvStops, CrashPrintfTextsStayValid) {
  // Both pointers are taken before either text is read, so a second call that reused the first
  // one's buffer would fail the first comparison.
  const char* first = HLV_CrashPrintf("first %d", 1);
  const char* second = HLV_CrashPrintf("second %s", "text");
  EXPECT_STREQ(first, "first 1");
  EXPECT_STREQ(second, "second text");
  // Longer texts are cut, never overrun.
  std::string longText(5000, 'x');
  const char* cut = HLV_CrashPrintf("%s", longText.c_str());
  EXPECT_LT(strlen(cut), longText.size());
  // The cut text must be an exact prefix; the test does not fix its length, only that it is below
  // 5000.
  EXPECT_EQ(std::string(cut), longText.substr(0, strlen(cut)));
}

}  // namespace
