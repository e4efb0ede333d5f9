// Lexwell against the obvious peers on the same inputs: parsing a resource of 1,000 messages
// against loading the same messages as key=value pairs with the ".properties" parser; formatting a
// message with two variables 100,000 times against an unordered_map lookup of the pattern plus
// fmt::format of it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/BenchCheck.h"
#include "intl/lexwell/LexwellBundle.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/ds/bqPersistentProperties.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"

using namespace halvane::lexwell;

namespace {

constexpr int kMessages = 1000;
// These run inside one benchmark iteration, so a reported time covers 100,000 formats, not one.
constexpr int kFormats = 100000;

// Both syntaxes get the same keys and values and differ only in the spaces around the equals sign:
// "message-7 = The text..." against "message-7=The text...".
std::string Resource(bool aProperties) {
  std::string text;
  for (int i = 0; i < kMessages; ++i) {
    text += "message-" + std::to_string(i) + (aProperties ? "=" : " = ") +
            "The text of message number " + std::to_string(i) + " in this resource\n";
  }
  return text;
}

// Aborts rather than reporting a time for work that did not happen.
void Require(bool aOk, const char* aText) {
  if (!aOk) {
    fprintf(stderr, "benchmark step failed: %s\n", aText);
    abort();
  }
}

void BM_LexwellParse(benchmark::State& aState) {
  std::string source = Resource(false);
  for (auto _ : aState) {
    std::vector<ParserError> errors;
    LexwellResource* res = LexwellResource::Create(source, &errors);
    // Checks that each message became an entry, since a parser that dropped some would look faster
    // than it is.
    Require(errors.empty() && res->Entries().size() == kMessages, "parse");
    benchmark::DoNotOptimize(res);
    // Drops the reference held by this iteration, so letting go of the resource is timed together
    // with parsing it.
    res->Release();
  }
}
BENCHMARK(BM_LexwellParse);

void BM_PropertiesParse(benchmark::State& aState) {
  std::string source = Resource(true);
  for (auto _ : aState) {
    // A fresh stream and a fresh property set let each Load start at the first byte with an empty
    // table. Creating both counts towards the time.
    RefPtr<bqIInputStream> stream;
    BENCH_CHECK(BQ_NewCStringInputStream(getter_AddRefs(stream),
                                         bqCString(source.data(), source.size())));
    RefPtr<bqPersistentProperties> props = new bqPersistentProperties();
    BENCH_CHECK(props->Load(stream));
    benchmark::DoNotOptimize(props.get());
  }
}
BENCHMARK(BM_PropertiesParse);

void BM_LexwellFormat(benchmark::State& aState) {
  auto bundle = LexwellBundle::Create({"en-US"}, false, nullptr);
  Require(bundle != nullptr, "bundle");
  LexwellResource* res =
      LexwellResource::Create("greeting = Hello { $name }, you have { $what } waiting\n", nullptr);
  std::vector<LexwellError> errors;
  bundle->AddResource(res, false, errors);
  // The benchmark gives up its own reference here, so the format calls below rely on the bundle to
  // keep the message available.
  res->Release();
  LexwellArgs args;
  // The names must match the $name and $what placeables in the message above.
  args.Set("name", LexwellValue::Str("Alice"));
  args.Set("what", LexwellValue::Str("three letters"));
  std::string out;
  for (auto _ : aState) {
    for (int i = 0; i < kFormats; ++i) {
      out.clear();
      Require(bundle->FormatMessage("greeting", "", &args, out, nullptr), "format");
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_LexwellFormat);

void BM_MapFmtFormat(benchmark::State& aState) {
  std::unordered_map<std::string, std::string> patterns = {
      {"greeting", "Hello {}, you have {} waiting"}};
  std::string name = "Alice";
  std::string what = "three letters";
  std::string out;
  for (auto _ : aState) {
    for (int i = 0; i < kFormats; ++i) {
      // The map is keyed by std::string, so each lookup first builds a temporary key from the
      // literal.
      auto it = patterns.find("greeting");
      Require(it != patterns.end(), "lookup");
      // The pattern is known only at run time, which fmt::runtime declares; fmt therefore parses
      // it anew on each call. The result is a new string that is moved into out.
      out = fmt::format(fmt::runtime(it->second), name, what);
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_MapFmtFormat);

}  // namespace

// The benchmarks need engine services, so this program has its own main: the main thread is
// marked, then logging and preferences are set up, all before a benchmark body can run.
int main(int aArgc, char** aArgv) {
  halvane::MarkCurrentThreadAsMain();
  halvane::LogModuleManager::Init(0, nullptr);
  Require(Preferences::InitStaticMembers(), "preferences");
  benchmark::Initialize(&aArgc, aArgv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
