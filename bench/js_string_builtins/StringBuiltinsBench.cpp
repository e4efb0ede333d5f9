// String kernels against their peers on the same texts. The shell comparisons run one script
// per iteration in the shell and in node --jitless; each process's start-up is measured by an
// empty script and subtracted.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <string_view>

#include <unicode/ustring.h>

#include "bench/jsshell/InProcessEngine.h"
#include "js/src/builtin/String.h"
#include "js/src/builtin/StringRoots.h"
#include "js/src/gc/Heap.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/diagnostics/Logging.h"

namespace {

// Times substring search and upper-casing inside this process, and replaceAll and split through
// child shells. The in-process cases build their strings from Text before the timed loop, so an
// iteration holds just the kernel call or its std or ICU peer. The shell cases pass a program and
// a statement to ShellBench, which has Script write the source and RunSeconds time it. ShellBench
// reports through SetIterationTime, so its benchmarks must be registered with UseManualTime.
JSContext* Context() { return bench_shell::TheEngine().cx(); }

constexpr size_t kTextLength = 64 * 1024;

// A text of words over a small alphabet with the needle only at its end.
std::u16string Text(char16_t aWide) {
  // The letters run from a to h, so the n that starts the needle does not occur before the tail.
  // The tail has a false start, "needle" followed by "needlexyz", which a search must reject
  // before it matches. The loop stops at 65,520 or 65,521 units, as a step adds one or two, and
  // the 15 of the tail bring the text to 65,535 or 65,536.
  std::u16string text;
  uint32_t state = 7;
  while (text.size() < kTextLength - 16) {
    state = state * 1103515245u + 12345u;
    text.push_back(char16_t('a' + (state >> 16) % 8));
    if ((state >> 8) % 7 == 0) text.push_back(aWide);
  }
  text += u"needleneedlexyz";
  return text;
}

const std::u16string kNeedle = u"needlexyz";

void BM_IndexOf_Latin1_Ours(benchmark::State& aState) {
  JSContext* cx = Context();
  std::u16string wide = Text(u' ');
  // Cuts each unit to one char, which loses nothing here because the text is ASCII when aWide is a
  // space.
  std::string narrow(wide.begin(), wide.end());
  js::RootedString text(cx, js::NewStringCopyLatin1(
                                cx, reinterpret_cast<const Latin1Char*>(narrow.data()),
                                narrow.size()));
  js::RootedString needle(cx, js::NewStringCopyLatin1(
                                  cx, reinterpret_cast<const Latin1Char*>("needlexyz"), 9));
  for (auto _ : aState) benchmark::DoNotOptimize(js::StringMatch(text, needle, 0));
}
BENCHMARK(BM_IndexOf_Latin1_Ours);

void BM_IndexOf_Latin1_StringView(benchmark::State& aState) {
  std::u16string wide = Text(u' ');
  std::string narrow(wide.begin(), wide.end());
  std::string_view view(narrow);
  for (auto _ : aState) benchmark::DoNotOptimize(view.find("needlexyz"));
}
BENCHMARK(BM_IndexOf_Latin1_StringView);

void BM_IndexOf_TwoByte_Ours(benchmark::State& aState) {
  JSContext* cx = Context();
  std::u16string wide = Text(u'\u263A');
  js::RootedString text(
      cx, js::NewStringCopyNDontDeflate<js::AllowGC::Yes>(cx, wide.data(), wide.size()));
  // The needle is ASCII, yet it is made with the non-deflating call like the text, to set two-byte
  // against two-byte as the peer does.
  js::RootedString needle(
      cx, js::NewStringCopyNDontDeflate<js::AllowGC::Yes>(cx, kNeedle.data(), kNeedle.size()));
  for (auto _ : aState) benchmark::DoNotOptimize(js::StringMatch(text, needle, 0));
}
BENCHMARK(BM_IndexOf_TwoByte_Ours);

void BM_IndexOf_TwoByte_U16StringView(benchmark::State& aState) {
  std::u16string wide = Text(u'\u263A');
  std::u16string_view view(wide);
  for (auto _ : aState) benchmark::DoNotOptimize(view.find(kNeedle));
}
BENCHMARK(BM_IndexOf_TwoByte_U16StringView);

void BM_ToUpperCase_Ours(benchmark::State& aState) {
  JSContext* cx = Context();
  std::u16string wide = Text(u'\u03B1');
  js::RootedString text(
      cx, js::NewStringCopyNDontDeflate<js::AllowGC::Yes>(cx, wide.data(), wide.size()));
  for (auto _ : aState) benchmark::DoNotOptimize(js::StringToUpperCase(cx, text));
}
BENCHMARK(BM_ToUpperCase_Ours);

void BM_ToUpperCase_Icu(benchmark::State& aState) {
  std::u16string wide = Text(u'\u03B1');
  // Upper-casing can lengthen text, up to three units for one, hence the factor. The buffer is
  // reused, so the loop times no allocation for ICU.
  std::u16string out(wide.size() * 3, u'\0');
  for (auto _ : aState) {
    // Reset on each pass, because ICU functions return at once when they are handed a failed
    // status.
    UErrorCode status = U_ZERO_ERROR;
    benchmark::DoNotOptimize(u_strToUpper(reinterpret_cast<UChar*>(out.data()),
                                          int32_t(out.size()),
                                          reinterpret_cast<const UChar*>(wide.data()),
                                          int32_t(wide.size()), "", &status));
  }
}
BENCHMARK(BM_ToUpperCase_Icu);

// ---- Through the shells ----

double RunSeconds(const std::string& aCommand) {
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int rc = system(aCommand.c_str());
  clock_gettime(CLOCK_MONOTONIC, &end);
  BENCH_REQUIRE(rc == 0);
  // The nanosecond part may be negative and still sums correctly: from 1.9 s to 2.1 s gives 1 -
  // 0.8 = 0.2.
  return double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) * 1e-9;
}

// 1 MiB of text, then aWork run aRepeat times.
std::string Script(const char* aWork, bool aEmpty) {
  // The script goes to the shell inside single quotes, so it quotes with double ones.
  std::string s = "var t = \"abc,defg,\".repeat(58255);";
  // The empty script still builds t, so the subtraction removes that cost along with the start-up.
  // Nine characters repeated 58,255 times make 524,295, with 116,510 commas for the work to find.
  if (!aEmpty) {
    s += "for (var i = 0; i < 20; i++) { ";
    s += aWork;
    s += " }";
  }
  return s;
}

void ShellBench(benchmark::State& aState, const char* aProgram, const char* aWork) {
  std::string base = aProgram;
  // Keeps the first word, "node" out of "node --jitless -e", for the lookup. A program path must
  // therefore contain no space.
  std::string program = base.substr(0, base.find(' '));
  if (system(("command -v " + program + " >/dev/null 2>&1").c_str()) != 0) {
    aState.SkipWithError("the shell is not installed");
    return;
  }
  std::string work = base + " '" + Script(aWork, false) + "'";
  std::string empty = base + " '" + Script(aWork, true) + "'";
  for (auto _ : aState) {
    double seconds = RunSeconds(work) - RunSeconds(empty);
    // Noise can make the empty run the slower one; the negative difference is then reported as 0.
    // A result covers 20 rounds of the work.
    aState.SetIterationTime(seconds > 0 ? seconds : 0);
  }
}

const char* OursShell() {
  // Static, so that the pointer returned from c_str() outlives the call.
  static std::string sShell = std::string(VORNIX_BENCH_SHELL) + " -kbrshell -e";
  return sShell.c_str();
}

void BM_ReplaceAll_Ours(benchmark::State& aState) {
  ShellBench(aState, OursShell(), "t.replaceAll(\",\", \";\");");
}
// The fixed count bounds the number of processes started: two per iteration, six in a run.
BENCHMARK(BM_ReplaceAll_Ours)->UseManualTime()->Iterations(3);

void BM_ReplaceAll_Node(benchmark::State& aState) {
  ShellBench(aState, "node --jitless -e", "t.replaceAll(\",\", \";\");");
}
BENCHMARK(BM_ReplaceAll_Node)->UseManualTime()->Iterations(3);

void BM_Split_Ours(benchmark::State& aState) { ShellBench(aState, OursShell(), "t.split(\",\");"); }
BENCHMARK(BM_Split_Ours)->UseManualTime()->Iterations(3);

void BM_Split_Node(benchmark::State& aState) {
  ShellBench(aState, "node --jitless -e", "t.split(\",\");");
}
BENCHMARK(BM_Split_Node)->UseManualTime()->Iterations(3);

}  // namespace
