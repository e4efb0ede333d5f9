// Ours against ICU for the UTF-8 round trip of engine strings, and against node --jitless for a
// script function called from outside the engine.
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "bench/jsshell/InProcessEngine.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/CallAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/public/StringAPI.h"

namespace {

using bench_shell::TheEngine;

// Texts of 1 KiB: ASCII, Latin-1 range, and a mix with two-, three- and four-byte sequences.
const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = [] {
    // The pieces repeat whole, so no multi-byte sequence is cut and a text overshoots 1024 bytes
    // by less than one piece: the 17-byte ASCII piece is appended 61 times and gives 1037 bytes.
    const char* const kPieces[] = {"plain ascii text ", "caf\xC3\xA9 na\xC3\xAFve ",
                                   "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 "};
    std::vector<std::string> out;
    for (const char* piece : kPieces) {
      std::string text;
      while (text.size() < 1024) text += piece;
      out.push_back(text);
    }
    return out;
  }();
  return texts;
}

void BM_Utf8RoundTrip_Ours(benchmark::State& aState) {
  JSContext* cx = TheEngine().cx();
  // Far larger than the longest text, so the partial encoder never stops for lack of room.
  std::vector<char> out(4096);
  for (auto _ : aState) {
    for (const std::string& text : Texts()) {
      JSString* string = JS::NewStringCopyUTF8(cx, {text.data(), text.data() + text.size()});
      BENCH_REQUIRE(string);
      auto written = JS::EncodeStringToUTF8BufferPartial(cx, string, out);
      // The second number is compared with the input's byte count, so a text that came back
      // shortened or lengthened stops the run.
      BENCH_REQUIRE(written && written->second == text.size());
    }
  }
}

void BM_Utf8RoundTrip_Icu(benchmark::State& aState) {
  // UTF-16 never needs more units than UTF-8 needs bytes, so 2048 units hold a text of little over
  // 1024 bytes.
  std::vector<UChar> units(2048);
  std::vector<char> out(4096);
  for (auto _ : aState) {
    for (const std::string& text : Texts()) {
      UErrorCode status = U_ZERO_ERROR;
      int32_t length = 0;
      u_strFromUTF8(units.data(), int32_t(units.size()), &length, text.data(), int32_t(text.size()),
                    &status);
      int32_t bytes = 0;
      u_strToUTF8(out.data(), int32_t(out.size()), &bytes, units.data(), length, &status);
      // ICU calls do nothing when the status they receive is already a failure, so one check after
      // both conversions covers the first as well.
      BENCH_REQUIRE(U_SUCCESS(status) && size_t(bytes) == text.size());
    }
  }
}

// One benchmark iteration makes this many calls on both sides, so the reported time is that of a
// million calls, not of one.
constexpr int kCalls = 1000000;
const char kFunction[] = "function addOne(a) { return a + 1 }";

void BM_RealmEntryAndCall_Ours(benchmark::State& aState) {
  bench_shell::Engine& engine = TheEngine();
  JSContext* cx = engine.cx();
  BENCH_REQUIRE(engine.Run(std::string(kFunction) + "; globalThis.addOne = addOne;"));
  JSObject* global = JS::CurrentGlobalOrNull(cx);
  // Rooted because the calls in the loop can trigger a collection; the function is read back
  // through the root for each call.
  js::Rooted<JS::Value> fn(cx->runtime(), js::RootKind::Value, JS::UndefinedValue());
  BENCH_REQUIRE(JS::GetObjectPropertyByName(cx, global, "addOne", &fn.get()));
  // Taken while a realm is still entered. The null entry below leaves it, after which the current
  // realm would no longer be this one.
  js::Realm* realm = js::CurrentRealm(cx);
  // Outside every realm between calls, as an embedder's event loop is.
  JS::AutoRealmEntry none(cx, nullptr);
  for (auto _ : aState) {
    for (int i = 0; i < kCalls; ++i) {
      // Entry and exit happen once per call and are part of what is measured; at the end of each
      // turn the context is back outside every realm.
      JS::AutoRealmEntry entered(cx, realm);
      JS::Value arg = JS::Int32Value(i);
      JS::Value result;
      BENCH_REQUIRE(JS::CallFunctionValue(cx, JS::UndefinedValue(), fn.get(),
                                          JS::ArgumentValues{1, &arg}, &result));
    }
  }
}

void BM_RealmEntryAndCall_Node(benchmark::State& aState) {
  bench_shell::RunNode(aState, std::string(kFunction) + "; for (var i = 0; i < " +
                                   std::to_string(kCalls) + "; i++) addOne(i);");
}

}  // namespace

BENCHMARK(BM_Utf8RoundTrip_Ours);
BENCHMARK(BM_Utf8RoundTrip_Icu);
BENCHMARK(BM_RealmEntryAndCall_Ours)->Unit(benchmark::kMillisecond);
// With manual time the result comes from the iteration times that are set explicitly, not from the
// clock around the loop.
BENCHMARK(BM_RealmEntryAndCall_Node)->UseManualTime()->Unit(benchmark::kMillisecond);
