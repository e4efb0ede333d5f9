// Execution counting runs and their JSON reports.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "js/src/vm/CodeCoverage.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSFunction.h"
#include "js/src/vm/tests/RealmFixture.h"

namespace js::test {
namespace {

// Runs small scripts with execution counting switched on and compares the JSON reports with counts
// worked out by hand. A test begins a run, evaluates some text, ends the run and then reads the
// published records by index; the readers come after the end, because that is when the list is
// filled. The counting state belongs to the context and its runtime, so the fixture clears it
// before the base class tears down. The helpers turn a report into a string, failures included,
// and find records by content, so no test depends on the order of the list.
class CodeCoverageTest : public RealmTest {
 protected:
  void SetUp() override {
    RealmTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on having a
    // global.
    ASSERT_NE(NewGlobal(), nullptr);
  }
  void TearDown() override {
    DiscardScriptCounts(mCx);
    // A failed ASSERT can leave a test between the start and the end of a run, so the flag is
    // cleared by hand here.
    mCx->runtime()->profilingScripts = false;
    RealmTest::TearDown();
  }

  // Runs aText as the script "cov.js"; false with the exception text in *aError.
  bool Eval(const std::string& aText, const char* aFile = "cov.js") {
    JS::CompileOptions options;
    options.fileName = aFile;
    options.lineno = 1;
    JS::Value ignored;
    if (JS::EvaluateUtf8(mCx, options, aText.data(), aText.size(), &ignored)) return true;
    // The exception text goes into a recorded test failure; the caller gets just false and has to
    // stop by itself, hence ASSERT_TRUE around the calls.
    ADD_FAILURE() << PendingExceptionText();
    return false;
  }

  // A null report becomes "null: " plus the exception text, so a test can compare a failure like
  // any other string.
  std::string Summary(size_t aIndex) {
    JSString* json = CountedScriptSummaryJSON(mCx, aIndex);
    return json ? StringToUtf8(json) : "null: " + PendingExceptionText();
  }
  std::string Contents(size_t aIndex) {
    JSString* json = CountedScriptContentsJSON(mCx, aIndex);
    return json ? StringToUtf8(json) : "null: " + PendingExceptionText();
  }

  // The summaries of the published records that come from cov.js, sorted.
  std::vector<std::string> OwnSummaries() {
    std::vector<std::string> out;
    for (size_t i = 0; i < CountedScriptTotal(mCx); ++i) {
      // Scripts evaluated under another name, such as other.js, are in the same list and are
      // dropped here.
      std::string s = Summary(i);
      if (s.find("\"file\":\"cov.js\"") != std::string::npos) out.push_back(s);
    }
    // The order is that of text, not of line numbers: "line":1, sorts before "line":11, and that
    // before "line":6, which is the order the expected lists must use.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The index of the record whose summary contains aNeedle.
  size_t IndexOf(const std::string& aNeedle) {
    for (size_t i = 0; i < CountedScriptTotal(mCx); ++i) {
      if (Summary(i).find(aNeedle) != std::string::npos) return i;
    }
    // The test is marked as failed but goes on with record 0, so later comparisons in it may fail
    // as well.
    ADD_FAILURE() << "no record with " << aNeedle;
    return 0;
  }
};

const char kProgram[] =
    "function f(x) {\n  if (x) return 1;\n  return 2;\n}\n"
    "function unused() { return 0; }\n"
    "function loop(n) {\n  let s = 0;\n  for (let i = 0; i < n; i++) s += i;\n  return s;\n}\n"
    "function g(o) { o.p; return 5; }\n"
    "f(1); f(0); f(0); loop(4);\n"
    "for (let k = 0; k < 10; k++) { try { g(k < 3 ? null : {}); } catch (e) {} }\n";

// "line name count" for every instruction of a contents report ("-" where "counts" is empty).
std::vector<std::string> OpcodeLines(const std::string& aContents) {
  // Group 1 is the line, 2 the instruction name and 3 the count, which is optional because
  // "counts" may be empty. The text part stops at the first quote, so the pattern suits programs
  // whose instruction texts contain none.
  static const std::regex kOpcode(
      R"re(\{"id":\d+,"line":(\d+),"name":"(\w+)","text":"[^"]*","counts":\{(?:"interp":(\d+))?\}\})re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(aContents.begin(), aContents.end(), kOpcode), end; it != end; ++it) {
    // An unmatched group 3 is told apart from a count of 0: it gives "-", not "0".
    out.push_back((*it)[1].str() + " " + (*it)[2].str() + " " +
                  ((*it)[3].matched ? (*it)[3].str() : "-"));
  }
  return out;
}

TEST_F(CodeCoverageTest, NothingIsCountedWithoutARun) {
  ASSERT_TRUE(Eval(kProgram));
  EndScriptCounting(mCx);  // no run: nothing happens
  EXPECT_FALSE(mCx->runtime()->profilingScripts);
  EXPECT_EQ(CountedScriptTotal(mCx), 0u);
  JS::Value f;
  NativeObject* global = CurrentGlobal(mCx);
  ASSERT_TRUE(NativeGetProperty(mCx, global, JS::ObjectValue(global),
                                AtomToPropertyKey(Atomize(mCx, "f", 1)), &f));
  ASSERT_TRUE(f.IsObject());
  // Evaluating outside a run must not attach counters to the function, even though f was called
  // three times.
  EXPECT_FALSE(FunctionScript(f.ToObjectOrNull())->hasScriptCounts());
}

TEST_F(CodeCoverageTest, SummariesNameFunctionsAndLeaveOutScriptsThatNeverRan) {
  BeginScriptCounting(mCx);
  ASSERT_TRUE(Eval(kProgram));
  ASSERT_TRUE(Eval("(function gone() {})();", "other.js"));
  EndScriptCounting(mCx);
  EXPECT_FALSE(mCx->runtime()->profilingScripts);
  // The list keeps its scripts alive, also those nothing else reaches.
  JS::PrepareForFullGC(mCx);
  JS::NonIncrementalGC(mCx, JS::GCOptions::Normal, JS::GCReason::API);
  EXPECT_EQ(Summary(IndexOf(R"("name":"gone")")),
            R"({"file":"other.js","line":1,"name":"gone","totals":{"interp":1}})");
  // f: entry 3 + the two branch targets (1 + 2); loop: entry and 5 loop heads and the exit
  // target; g: 10 entries.
  const std::vector<std::string> expected = {
      R"({"file":"cov.js","line":1,"name":"f","totals":{"interp":6}})",
      R"({"file":"cov.js","line":1,"totals":{"interp":56}})",
      R"({"file":"cov.js","line":11,"name":"g","totals":{"interp":10}})",
      R"({"file":"cov.js","line":6,"name":"loop","totals":{"interp":11}})",
  };
  // Comparing the whole list also proves an absence: unused was compiled with the rest but has no
  // record. The top-level script is the entry without a name.
  EXPECT_EQ(OwnSummaries(), expected);
}

TEST_F(CodeCoverageTest, ContentsFollowBranchesLineByLine) {
  BeginScriptCounting(mCx);
  ASSERT_TRUE(Eval(kProgram));
  EndScriptCounting(mCx);
  std::string contents = Contents(IndexOf(R"("name":"f")"));
  EXPECT_EQ(
      contents.find(
          R"({"text":"function f(x) {\n  if (x) return 1;\n  return 2;\n}","line":1,"opcodes":[)"),
      0u)
      << contents;
  // The one call with x = 1 takes the first target and the two with x = 0 the second. Counts carry
  // on from the last counting point, so RetRval shows 2 although the Return before it has already
  // left the function. The summary's total of 6 adds just the entry and the targets, 3 + 1 + 2,
  // not these nine numbers.
  const std::vector<std::string> expected = {
      "2 GetArg 3",     "2 JumpIfFalse 3", "2 JumpTarget 1", "2 One 1",     "2 Return 1",
      "2 JumpTarget 2", "3 Int8 2",        "3 Return 2",     "3 RetRval 2",
  };
  EXPECT_EQ(OpcodeLines(contents), expected) << contents;
  EXPECT_NE(contents.find(R"("name":"One","text":"1")"), std::string::npos);
  // No optimized block counts were attached to f, so the key is left out rather than written
  // empty.
  EXPECT_EQ(contents.find("\"zod\""), std::string::npos);
}

TEST_F(CodeCoverageTest, LoopCountsAndThrowsCarryToTheFollowingInstructions) {
  BeginScriptCounting(mCx);
  ASSERT_TRUE(Eval(kProgram));
  EndScriptCounting(mCx);
  std::vector<std::string> loop = OpcodeLines(Contents(IndexOf(R"("name":"loop")")));
  // Before the main entry nothing is counted; the loop head runs once more than the body.
  ASSERT_FALSE(loop.empty());
  EXPECT_EQ(loop[0], "6 Uninitialized -");
  // For n = 4 the condition is tested for i = 0 to 4, five times, and the increment runs after
  // each of the four passes.
  EXPECT_NE(std::find(loop.begin(), loop.end(), "8 LoopHead 5"), loop.end());
  EXPECT_NE(std::find(loop.begin(), loop.end(), "8 Inc 4"), loop.end());
  // The space is part of the comparison, so a count of 11 or 21 would not pass for 1.
  EXPECT_EQ(loop.back().substr(loop.back().size() - 2), " 1") << loop.back();
  // o.p threw 3 times out of 10: what follows ran 7 times.
  const std::vector<std::string> g = {"11 GetArg 10", "11 GetProp 10", "11 Pop 7",
                                      "11 Int8 7",    "11 Return 7",   "11 RetRval 7"};
  // GetProp itself keeps 10, because the instruction was reached even when it threw; the 3 throws
  // are subtracted from the instruction after it, 10 - 3 = 7.
  EXPECT_EQ(OpcodeLines(Contents(IndexOf(R"("name":"g")"))), g);
}

TEST_F(CodeCoverageTest, RunsStartOnceAndListsGoAway) {
  BeginScriptCounting(mCx);
  ASSERT_TRUE(Eval("function h() {}\nh();"));
  BeginScriptCounting(mCx);  // already running: h keeps its counters
  EndScriptCounting(mCx);
  size_t total = CountedScriptTotal(mCx);
  // h ran before the second begin, so a total of 1 shows that the call neither reset nor dropped
  // its counters.
  EXPECT_EQ(Summary(IndexOf(R"("name":"h")")),
            R"({"file":"cov.js","line":1,"name":"h","totals":{"interp":1}})");
  EndScriptCounting(mCx);  // ended already: the list stays
  EXPECT_EQ(CountedScriptTotal(mCx), total);

  // An index equal to the number of records is past the end.
  EXPECT_EQ(Summary(total), "null: InternalError: buffer too small");
  EXPECT_EQ(Contents(total), "null: InternalError: buffer too small");

  // A new run drops the published list; so does a discard.
  BeginScriptCounting(mCx);
  EXPECT_EQ(CountedScriptTotal(mCx), 0u);
  EndScriptCounting(mCx);
  DiscardScriptCounts(mCx);
  EXPECT_EQ(CountedScriptTotal(mCx), 0u);
  // With the list gone, index 0 is already past the end and gives the same error.
  EXPECT_EQ(Summary(0), "null: InternalError: buffer too small");
}

TEST_F(CodeCoverageTest, OptimizedBlockCountsAppearOnlyWithHits) {
  // Both rounds attach a block; they differ in its hit count alone.
  for (uint64_t hits : {uint64_t(0), uint64_t(9)}) {
    BeginScriptCounting(mCx);
    ASSERT_TRUE(Eval("function z() {}\nz();"));
    JS::Value z;
    NativeObject* global = CurrentGlobal(mCx);
    ASSERT_TRUE(NativeGetProperty(mCx, global, JS::ObjectValue(global),
                                  AtomToPropertyKey(Atomize(mCx, "z", 1)), &z));
    auto* script = static_cast<JSScript*>(FunctionScript(z.ToObjectOrNull()));
    ASSERT_TRUE(script->hasScriptCounts());
    // Zeroed memory matters here, as the fields that are not set below must read as zero or null.
    auto* counts = static_cast<OptimizedScriptCounts*>(js_calloc(sizeof(OptimizedScriptCounts)));
    auto* block = static_cast<OptimizedBlockCounts*>(js_calloc(sizeof(OptimizedBlockCounts)));
    ASSERT_TRUE(counts && block);
    block->id = 4;
    block->offset = 2;
    block->successorCount = 2;
    // The array length has to agree with successorCount above.
    block->successors = static_cast<uint32_t*>(js_calloc(2 * sizeof(uint32_t)));
    ASSERT_TRUE(block->successors);
    block->successors[0] = 5;
    block->successors[1] = 6;
    block->hits = hits;
    block->code = static_cast<char*>(js_calloc(8));
    ASSERT_TRUE(block->code);
    // Four of the eight zeroed bytes are filled, so the text stays terminated. The quote and the
    // newline check that the report escapes them.
    memcpy(block->code, "a\"b\n", 4);
    counts->numBlocks = 1;
    counts->blocks = block;
    // The counts go in while the run is on and the script still has its counters, so that ending
    // the run publishes them with the rest.
    script->addOptimizedBlockCounts(counts);
    EndScriptCounting(mCx);
    size_t index = IndexOf(R"("name":"z")");
    std::string summary = Summary(index);
    std::string contents = Contents(index);
    std::string zod = std::string(R"("zod":[[{"id":4,"offset":2,"successors":[5,6],"hits":)") +
                      std::to_string(hits) + R"(,"code":"a\"b\n"}]]})";
    // The block is listed in the contents with 0 hits too; the comparison is with the end of the
    // report, where this section stands.
    EXPECT_EQ(contents.substr(contents.size() - zod.size()), zod) << contents;
    // In the summary, by contrast, the "zod" total appears for 9 hits and is left out for 0.
    EXPECT_EQ(summary,
              hits ? R"({"file":"cov.js","line":1,"name":"z","totals":{"interp":1,"zod":9}})"
                   : R"({"file":"cov.js","line":1,"name":"z","totals":{"interp":1}})");
  }
}

}  // namespace
}  // namespace js::test
