// The companion log bridge against the engine's own log module: a record whose module is
// disabled, and one that is printed (into a discarded stream), each through the bridge and
// through the engine module directly. And parsing 10,000 fragment directives against a plain
// std::string split and percent-decode doing the same work.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "dom/base/fragmentdirectives/FragmentDirectiveParser.h"
#include "kelcom/companion/LogBridge.h"
#include "kelcom/diagnostics/Logging.h"

namespace {

using halvane::companion::CompanionLevel;
using halvane::companion::CompanionLogRecord;

// Aborts rather than asserts, so the check also holds in builds with NDEBUG and a wrong result is
// not reported as a timing.
void Require(bool aCondition, const char* aWhat) {
  if (!aCondition) {
    fprintf(stderr, "benchmark result wrong: %s\n", aWhat);
    abort();
  }
}

void SetUpLogging() {
  // The static initialiser runs the lambda once, although several benchmarks call this function
  // and the library may call each of them repeatedly.
  static const bool sReady = [] {
    // Printed lines go to a file that is thrown away, so that the terminal's speed is not timed.
    setenv("HLV_LOG_FILE", "/dev/null", 1);
    // Set before Init, so that the environment is complete when the log module starts. The names
    // and levels must match the two set_companion_log_level calls, or the two paths would not be
    // compared at equal settings.
    setenv("HLV_LOG", "bench::on:4,bench::off:1", 1);
    halvane::LogModuleManager::Init(0, nullptr);
    set_companion_log_level("bench::on", 4);
    set_companion_log_level("bench::off", 1);
    halvane::companion::ConfigureFallbackLogger("all:0");
    return true;
  }();
  (void)sReady;
}

void BridgeRecord(benchmark::State& aState, const char* aPath) {
  SetUpLogging();
  const std::string message = "connection 42 ready";
  // The record is filled with pointers and lengths, so message must outlive the loop. Building it
  // once leaves just the bridge call in the timing.
  const CompanionLogRecord record{CompanionLevel::Debug, aPath,          strlen(aPath), aPath,
                                  strlen(aPath),         message.data(), message.size()};
  for (auto _ : aState) {
    companion_log(&record);
  }
}

void EngineRecord(benchmark::State& aState, const char* aPath) {
  SetUpLogging();
  // The handle is made once, outside the timing; the log statement, with any formatting through
  // %s, is inside it.
  halvane::LazyLogModuleHandle module(aPath);
  const std::string message = "connection 42 ready";
  for (auto _ : aState) {
    HLV_LOG(module, halvane::LogLevel::Debug, "%s", message.c_str());
  }
}

void BM_CompanionLogDisabled(benchmark::State& aState) { BridgeRecord(aState, "bench::off"); }
void BM_CompanionLogDisabled_EnginePeer(benchmark::State& aState) {
  EngineRecord(aState, "bench::off");
}
void BM_CompanionLogEnabled(benchmark::State& aState) { BridgeRecord(aState, "bench::on"); }
void BM_CompanionLogEnabled_EnginePeer(benchmark::State& aState) {
  EngineRecord(aState, "bench::on");
}
BENCHMARK(BM_CompanionLogDisabled);
BENCHMARK(BM_CompanionLogDisabled_EnginePeer);
BENCHMARK(BM_CompanionLogEnabled);
BENCHMARK(BM_CompanionLogEnabled_EnginePeer);

constexpr int kFragments = 10000;

const std::vector<std::string>& Fragments() {
  static const std::vector<std::string> sFragments = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kFragments; ++i) {
      // Item 0 reads section0:~:text=the%20quick-,brown%20fox0,jumps,-over%20the%20lazy%20dog,
      // which is one text directive of four comma-separated parts. The remainder by 97 varies the
      // second part.
      out.push_back("section" + std::to_string(i) + ":~:text=the%20quick-,brown%20fox" +
                    std::to_string(i % 97) + ",jumps,-over%20the%20lazy%20dog");
    }
    return out;
  }();
  return sFragments;
}

void BM_ParseFragmentDirectives(benchmark::State& aState) {
  const std::vector<std::string>& fragments = Fragments();
  std::vector<bqCString> inputs;
  // Converted here so that string construction is not timed.
  for (const std::string& f : fragments) inputs.emplace_back(f.data(), f.size());
  for (auto _ : aState) {
    size_t found = 0;
    for (const bqCString& input : inputs) {
      ParsedFragmentDirective parsed;
      Require(parse_fragment_directive(&input, &parsed), "directive");
      found += parsed.text_directives.Length();
    }
    // Each fragment carries one directive, so a full pass must find 10,000.
    Require(found == size_t(kFragments), "directives found");
  }
}
BENCHMARK(BM_ParseFragmentDirectives);

int Hex(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

std::string PercentDecode(const std::string& aText) {
  std::string out;
  for (size_t i = 0; i < aText.size(); ++i) {
    // Both digits must lie inside the text: a%20 has size 4 and its last three bytes decode to 2 *
    // 16 + 0 = 32, a space, while a%2 fails the bound and is copied as it stands.
    if (aText[i] == '%' && i + 2 < aText.size() && Hex(aText[i + 1]) >= 0 &&
        Hex(aText[i + 2]) >= 0) {
      out.push_back(char(Hex(aText[i + 1]) * 16 + Hex(aText[i + 2])));
      i += 2;
    } else {
      out.push_back(aText[i]);
    }
  }
  return out;
}

// N separators give N + 1 pieces, empty ones included. The separator must not be empty, since find
// would then match at the same place for ever.
std::vector<std::string> SplitOn(const std::string& aText, const std::string& aSeparator) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = aText.find(aSeparator, from)) != std::string::npos;
       from = at + aSeparator.size()) {
    out.push_back(aText.substr(from, at - from));
  }
  out.push_back(aText.substr(from));
  return out;
}

void BM_ParseFragmentDirectives_StdStringPeer(benchmark::State& aState) {
  const std::vector<std::string>& fragments = Fragments();
  for (auto _ : aState) {
    size_t found = 0;
    for (const std::string& fragment : fragments) {
      const std::vector<std::string> halves = SplitOn(fragment, ":~:");
      // halves[1] exists only because each fragment contains the :~: mark. The substr(5) below
      // drops text=, and would throw on a piece of fewer than five characters.
      for (const std::string& piece : SplitOn(halves[1], "&")) {
        std::vector<std::string> items;
        for (const std::string& token : SplitOn(piece.substr(5), ",")) {
          items.push_back(PercentDecode(token));
        }
        found += items.size() == 4;
      }
    }
    Require(found == size_t(kFragments), "peer directives found");
  }
}
BENCHMARK(BM_ParseFragmentDirectives_StdStringPeer);

}  // namespace
