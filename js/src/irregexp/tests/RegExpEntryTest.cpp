/*
 * Drives the engine's entry functions, mostly along the paths where they refuse or give up: syntax
 * errors, deep nesting, too many registers, a full backtrack stack, a backtrack limit and
 * interrupts. Patterns go into a RegExpShared, which is compiled either explicitly or by
 * ExecuteRegExp on the way. RunRegExpProgram reports a status for its caller to act on, whereas
 * ExecuteRegExp also lets the interrupt callback choose between a retry and an error. The
 * interrupt tests rely on a pattern that backtracks far longer than the delay before the request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "js/src/irregexp/tests/RegExpTestUtil.h"
#include "js/src/vm/JSContext.h"

namespace js::irregexp {
namespace {

using testing::Flags;
using testing::TestEnv;

TEST(RegExpEntry, SyntaxErrorsCarryTheirMessages) {
  TestEnv env;
  struct Row {
    const char16_t* pattern;
    const char* flags;
    uint32_t number;
    const char* text;
  } rows[] = {
      {u"a)", "", 577, "unmatched ) in regular expression"},
      {u"(a", "", 569, "unterminated parenthetical"},
      {u"\\", "", 561, "\\ at end of pattern"},
      {u"*", "", 571, "nothing to repeat"},
      {u"{", "u", 574, "raw bracket is not allowed in regular expression with unicode flag"},
      {u"[b-a]", "", 560, "invalid range in character class"},
      {u"(?<a>.)(?<a>.)", "", 584, "duplicate capture group name in regular expression"},
      {u"[a&&&b]", "v", 590, "invalid character in class in regular expression"},
      {u"(?i-s-m:a)", "", 592, "multiple dashes in flag group"},
  };
  for (const auto& row : rows) {
    // Fresh for each row, so a message left by the row before cannot satisfy the checks.
    RegExpError error;
    const std::u16string pattern(row.pattern);
    EXPECT_FALSE(ValidatePatternSyntax(&env.isolate, pattern.data(), uint32_t(pattern.size()),
                                       Flags(row.flags), nullptr, nullptr, &error));
    EXPECT_EQ(error.messageNumber, row.number);
    ASSERT_NE(error.text, nullptr);
    EXPECT_STREQ(error.text, row.text);
  }
  RegExpError error;
  // The same name twice is accepted here because the groups sit in different alternatives and
  // cannot both take part. In the table above they follow each other and are refused.
  const std::u16string fine = u"(?<a>x)|(?<a>y)";
  EXPECT_TRUE(ValidatePatternSyntax(&env.isolate, fine.data(), uint32_t(fine.size()), 0, nullptr,
                                    nullptr, &error));
}

TEST(RegExpEntry, ContextLineAndPosition) {
  std::u16string pattern;
  for (int i = 0; i < 200; ++i) pattern += char16_t('a' + i % 26);
  struct Row {
    int32_t position;
    // The context reaches 60 units to either side and is cut at the ends of the pattern. Position
    // 100 gives 40 to 160; position 195 gives 135 to 200, not 255. The token offset is the
    // position minus the start, so 195 - 135 = 60.
    uint32_t start, end, tokenOffset;
  } rows[] = {{10, 0, 70, 10}, {100, 40, 160, 60}, {195, 135, 200, 60}};
  for (const Row& row : rows) {
    RegExpError error;
    BuildPatternSyntaxError(RegExpErrorCode::BadEscape, row.position, pattern.data(),
                            uint32_t(pattern.size()), nullptr, nullptr, &error);
    EXPECT_EQ(error.contextLine, pattern.substr(row.start, row.end - row.start));
    EXPECT_EQ(error.tokenOffset, row.tokenOffset);
    EXPECT_EQ(error.line, 1u);
    EXPECT_EQ(error.column, uint32_t(row.position) + 1);
  }
  // A literal at line 3, column 5 with an error at position 2 reports column 7.
  const uint32_t line = 3, column = 5;
  RegExpError error;
  const std::u16string wide = u"a\u0100)";
  BuildPatternSyntaxError(RegExpErrorCode::UnmatchedParen, 2, wide.data(), 3, &line, &column,
                          &error);
  EXPECT_EQ(error.line, 3u);
  EXPECT_EQ(error.column, 7u);
  EXPECT_EQ(error.contextLine, wide);
  // An exhausted stack is "too much recursion" without a line of context.
  RegExpError over;
  // Position 4 lies beyond the 3 units of this pattern, which does no harm here since no context
  // is cut out for this code.
  BuildPatternSyntaxError(RegExpErrorCode::StackExhausted, 4, wide.data(), 3, nullptr, nullptr,
                          &over);
  EXPECT_EQ(over.messageNumber, kMessageOverRecursed);
  EXPECT_STREQ(over.text, "too much recursion");
  EXPECT_TRUE(over.contextLine.empty());
}

TEST(RegExpEntry, DeepNestingFailsTheDepthCheck) {
  TestEnv env;
  // Leave 256 KiB of stack to the engine: the parser is iterative and passes, the depth check
  // refuses before the compiler recurses.
  env.isolate.SetStackLimit(CurrentStackPosition() - 256 * 1024);
  std::u16string pattern;
  // Non-capturing groups add depth without adding capture registers, so the refusal comes from the
  // nesting and not from the register limit.
  for (int i = 0; i < 100000; ++i) pattern += u"(?:";
  pattern += u"a";
  for (int i = 0; i < 100000; ++i) pattern += u")";
  RegExpShared shared(pattern.data(), uint32_t(pattern.size()), 0);
  RegExpError error;
  EXPECT_FALSE(CompileRegExpProgram(&env.isolate, &shared, true, &error));
  EXPECT_EQ(error.messageNumber, kMessageOverRecursed);
  EXPECT_STREQ(error.text, "too much recursion");
}

TEST(RegExpEntry, RegisterLimit) {
  TestEnv env;
  // Compiles the given number of capture groups plus a tail. A refusal must carry both the text
  // and the code for a pattern that is too large.
  auto compile = [&](int aGroups, const char16_t* aTail) {
    std::u16string pattern;
    for (int i = 0; i < aGroups; ++i) pattern += u"(a)";
    pattern += aTail;
    RegExpShared shared(pattern.data(), uint32_t(pattern.size()), 0);
    RegExpError error;
    const bool ok = CompileRegExpProgram(&env.isolate, &shared, true, &error);
    if (!ok) {
      EXPECT_STREQ(error.text, "regexp too big");
      EXPECT_EQ(error.code, RegExpErrorCode::PatternTooLarge);
    }
    return ok;
  };
  // A lookahead needs two working registers beyond the capture registers.
  EXPECT_TRUE(compile(32765, u"(?=x)"));
  EXPECT_FALSE(compile(32766, u"(?=x)"));
  EXPECT_TRUE(compile(32766, u""));
}

TEST(RegExpEntry, InlineAndAllocatedRegisters) {
  TestEnv env;
  // 31 groups use 64 registers (inline), 32 groups 66 (allocated): both match the same way.
  for (int groups : {31, 32}) {
    std::u16string pattern, subject;
    for (int i = 0; i < groups; ++i) {
      pattern += u"(.)";
      subject += char16_t('a' + i % 26);
    }
    const std::string result = testing::RunOnce(env, pattern, 0, subject, 0, true);
    // The first pair is the whole match, and the last group must cover the last character: for 31
    // groups the text begins with 0,31 and contains 30,31.
    EXPECT_EQ(result.substr(0, result.find(' ')), "0," + std::to_string(groups));
    EXPECT_NE(result.find(std::to_string(groups - 1) + "," + std::to_string(groups)),
              std::string::npos);
  }
}

TEST(RegExpEntry, DeepBacktrackStackEndsTheRun) {
  TestEnv env;
  const std::u16string pattern = u"(?:a|b)*c";
  // Every repetition leaves a choice to come back to. With no c in five million characters these
  // pile up until the backtrack stack is full, and the run must end with an error rather than
  // report that nothing matched.
  std::string subject(5'000'000, 'a');
  RegExpShared shared(pattern.data(), uint32_t(pattern.size()), 0);
  RegExpInput input;
  input.latin1 = reinterpret_cast<const uint8_t*>(subject.data());
  input.length = uint32_t(subject.size());
  int32_t pairs[2];
  RegExpError error;
  EXPECT_EQ(ExecuteRegExp(&env.isolate, &shared, input, 0, pairs, &error), kRunError);
  EXPECT_EQ(error.messageNumber, kMessageOverRecursed);
}

TEST(RegExpEntry, BacktrackLimitFallsBack) {
  TestEnv env;
  // A run of 30 letters can be split among the inner and outer repetition in 2^29 ways, over 500
  // million, and the final ! makes each of them fail. The limit of one million backtracks is
  // reached long before that.
  const std::u16string pattern = u"(a+)+$";
  const std::u16string subject = std::u16string(30, u'a') + u"!";
  RegExpShared shared(pattern.data(), uint32_t(pattern.size()), 0);
  // Set ahead of the compile, so that it is in place both when the program is written and when it
  // runs.
  shared.canFallBack = true;
  RegExpError error;
  ASSERT_TRUE(CompileRegExpProgram(&env.isolate, &shared, false, &error));
  RegExpInput input;
  input.twoByte = subject.data();
  input.length = uint32_t(subject.size());
  int32_t pairs[4];
  EXPECT_EQ(
      RunRegExpProgram(&env.isolate, &shared, input, 0, pairs, CallOrigin::FromRuntime, 1'000'000),
      kRunFallBack);
}

// Requests an interrupt from another thread once the run has started; the interrupt callback
// decides whether the run is retried.
struct InterruptCase {
  std::atomic<int> callbacks{0};
  bool retry = false;
};

// With retry set, the first call asks for another interrupt and returns true; the second finds
// retry cleared and returns false, so the callback runs twice.
bool OnInterrupt(Isolate* aIsolate, void* aData) {
  auto* c = static_cast<InterruptCase*>(aData);
  c->callbacks++;
  aIsolate->ClearInterrupt();
  // Retried once, then the run is abandoned at the next interrupt.
  const bool retry = c->retry;
  c->retry = false;
  // Has to follow ClearInterrupt above, which would otherwise wipe out the new request.
  if (retry) aIsolate->RequestInterrupt();
  return retry;
}

TEST(RegExpEntry, InterruptStopsCatastrophicBacktracking) {
  const std::u16string pattern = u"(a+)+$";
  const std::u16string subject = std::u16string(30, u'a') + u"!";
  for (CallOrigin origin : {CallOrigin::FromRuntime, CallOrigin::FromJit}) {
    // A new isolate for each origin keeps an interrupt from one run out of the next.
    TestEnv env;
    RegExpShared shared(pattern.data(), uint32_t(pattern.size()), 0);
    RegExpError error;
    ASSERT_TRUE(CompileRegExpProgram(&env.isolate, &shared, false, &error));
    RegExpInput input;
    input.twoByte = subject.data();
    input.length = uint32_t(subject.size());
    std::thread requester([&] {
      // Gives the run time to get into its backtracking before the request arrives.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      env.isolate.RequestInterrupt();
    });
    // The run gets its own thread so that the wait below can be bounded. Its result pairs live
    // inside the lambda and so last as long as the run does.
    auto run = std::async(std::launch::async, [&] {
      int32_t pairs[4];
      return RunRegExpProgram(&env.isolate, &shared, input, 0, pairs, origin);
    });
    // Only a hang fails this guard.
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    requester.join();
    // No callback is set on this isolate. A run started from JIT code hands the decision back to
    // its caller as a retry, while one from the runtime ends with an error.
    EXPECT_EQ(run.get(), origin == CallOrigin::FromJit ? kRunRetry : kRunError);
  }
  // Through the runtime's entry the callback is asked: retried once, then abandoned.
  TestEnv env;
  InterruptCase interrupt;
  interrupt.retry = true;
  env.isolate.SetInterruptCallback(OnInterrupt, &interrupt);
  // Pending before the run begins, so this part needs no second thread and no delay.
  env.isolate.RequestInterrupt();
  RegExpShared shared(pattern.data(), uint32_t(pattern.size()), 0);
  RegExpInput input;
  input.twoByte = subject.data();
  input.length = uint32_t(subject.size());
  int32_t pairs[4];
  RegExpError error;
  EXPECT_EQ(ExecuteRegExp(&env.isolate, &shared, input, 0, pairs, &error), kRunError);
  EXPECT_EQ(interrupt.callbacks.load(), 2);
}

// Global because the callback receives the context and nothing else; the test resets it before
// use.
std::atomic<int> sContextCallbacks{0};

// Retries once (asking for another interrupt), then stops the run.
bool ContextInterruptCallback(JSContext* aCx) {
  // The increment yields the old value: the first call sees 0 and retries, the second sees 1 and
  // stops the run.
  if (sContextCallbacks++ == 0) {
    aCx->RequestInterrupt(InterruptReason::CallbackUrgent);
    return true;
  }
  return false;
}

TEST(RegExpEntry, ContextInterruptCallbackDecidesTheRetry) {
  JSContext* cx = JS::CreateContext(0, nullptr);
  ASSERT_NE(cx, nullptr);
  ASSERT_FALSE(cx->HasPendingInterrupt());
  ASSERT_TRUE(cx->AddInterruptCallback(ContextInterruptCallback));
  sContextCallbacks = 0;
  {
    // Lives in an inner block so that it is gone before the context it was built on is destroyed.
    Isolate isolate(cx);
    const std::u16string pattern = u"(a+)+$";
    const std::u16string subject = std::u16string(30, u'a') + u"!";
    RegExpShared shared(pattern.data(), uint32_t(pattern.size()), 0);
    RegExpInput input;
    input.twoByte = subject.data();
    input.length = uint32_t(subject.size());
    std::thread requester([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Goes through the context and not the isolate, so the run stops only if the isolate heeds
      // the context's interrupts.
      cx->RequestInterrupt(InterruptReason::CallbackUrgent);
    });
    int32_t pairs[4];
    RegExpError error;
    EXPECT_EQ(ExecuteRegExp(&isolate, &shared, input, 0, pairs, &error), kRunError);
    requester.join();
    EXPECT_EQ(sContextCallbacks.load(), 2);
    // A short pattern on the same isolate runs normally once nothing is pending.
    (void)cx->ServiceInterrupt();
    // Runs on the same 30 letters and !, so the match covers all 31 units.
    RegExpShared simple(u"a+!", 3, 0);
    EXPECT_EQ(ExecuteRegExp(&isolate, &simple, input, 0, pairs, &error), kRunMatch);
    EXPECT_EQ(pairs[0], 0);
    EXPECT_EQ(pairs[1], 31);
  }
  JS::DestroyContext(cx);
}

TEST(RegExpEntry, NamedGroupTables) {
  TestEnv env;
  // Entry i of captures lists the group numbers that carry name i. Names keep the order in which
  // they first appear, b before a in the first row. A repeated name shares one entry, and unnamed
  // groups still use up a number: (x) is 1, so z owns 2 and 3.
  struct Row {
    const char16_t* pattern;
    std::vector<std::u16string> names;
    std::vector<std::vector<int32_t>> captures;
  } rows[] = {
      {u"(?<b>x)(?<a>y)", {u"b", u"a"}, {{1}, {2}}},
      {u"(?<a>x)|(?<a>y)", {u"a"}, {{1, 2}}},
      {u"(x)(?<z>y)|(?<z>w)", {u"z"}, {{2, 3}}},
  };
  for (const Row& row : rows) {
    RegExpShared shared(row.pattern, uint32_t(std::u16string(row.pattern).size()), 0);
    RegExpError error;
    ASSERT_TRUE(CompileRegExpProgram(&env.isolate, &shared, true, &error));
    EXPECT_EQ(shared.groupNames, row.names);
    EXPECT_EQ(shared.groupCaptures, row.captures);
  }
}

TEST(RegExpEntryDeathTest, ZoneExhaustionStopsTheProcess) {
  // The failure flag is set in the child process, so the parent's later allocations are not
  // affected. It is set last, right before the compile that has to hit it.
  EXPECT_DEATH(
      {
        TestEnv env;
        const std::u16string pattern = u"a(b)c";
        RegExpShared shared(pattern.data(), uint32_t(pattern.size()), 0);
        RegExpError error;
        gFailNextZoneAllocation = true;
        (void)CompileRegExpProgram(&env.isolate, &shared, true, &error);
      },
      "\\[unhandlable oom\\] Irregexp Zone::New");
}

TEST(RegExpEntryDeathTest, CodesTheParserNeverProducesStop) {
  EXPECT_DEATH((void)ErrorNumberForRegExpError(RegExpErrorCode::NeedsNonBacktracking),
               "HLV_CRASH\\(Non-backtracking execution not supported\\)");
  // 33 and 40 are cast from plain numbers. The three codes end in different messages, so the text
  // shows which branch stopped the process.
  EXPECT_DEATH((void)ErrorNumberForRegExpError(RegExpErrorCode(33)),
               "HLV_CRASH\\(All bytecodes are now supported.\\)");
  EXPECT_DEATH((void)ErrorNumberForRegExpError(RegExpErrorCode(40)), "HLV_CRASH\\(Unreachable\\)");
}

}  // namespace
}  // namespace js::irregexp
