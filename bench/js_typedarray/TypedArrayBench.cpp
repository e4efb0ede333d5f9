// Element conversion, copying, sorting, searching and base64 of the typed arrays against the
// plain C++ a program would write for the same bytes (a cast per element, memmove, std::sort,
// std::find, a table-driven base64 codec). The methods run once per iteration from a one-line
// script over 1 Mi elements, so the script's own cost is a small constant.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "js/src/builtin/TypedArray.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/Realm.h"
#include "js/src/vm/TypedArrayObject.h"
#include "js/src/vm/fuzz/FuzzEngine.h"
#include "platform/hlvglue/Assertions.h"

namespace {

// Times typed-array operations in three ways, next to loops and library calls over std::vector.
// Element stores and base64 decoding call the engine's functions on plain buffers and need no
// context. The copies have CopyOurs create arrays by script, then call the element copy from C++.
// Sorting, searching and base64 encoding go through MethodOurs, which evaluates a short script per
// iteration. The scripted cases share one context and its global object, so a, b and src keep
// their values until a later setup assigns them again.
constexpr size_t kElements = size_t(1) << 20;

std::vector<double> Samples() {
  std::vector<double> values(kElements);
  uint64_t state = 12345;
  for (double& value : values) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves 44 bits, so the signed value is never negative and the samples lie between
    // 0 and 66,666.33. Many have a fraction and many exceed the int16 range, so a store has to
    // truncate and wrap: 100000 / 3 = 33,333.33 becomes 33,333 and then -32,203.
    value = double(int64_t(state >> 20) % 200000) / 3.0;
  }
  return values;
}

void BM_StoreElements_Int16(benchmark::State& aState) {
  std::vector<double> values = Samples();
  std::vector<uint8_t> bytes(kElements * 2);
  for (auto _ : aState) {
    for (size_t i = 0; i < kElements; ++i) {
      js::ElementValue value;
      value.number = values[i];
      // The destination is a byte address, so element i starts at 2 * i.
      js::StoreElement(js::Scalar::Int16, bytes.data() + 2 * i, value);
    }
    benchmark::DoNotOptimize(bytes.data());
  }
}

void BM_Peer_StoreElements_Int16(benchmark::State& aState) {
  std::vector<double> values = Samples();
  std::vector<int16_t> out(kElements);
  for (auto _ : aState) {
    // The first cast drops the fraction and the later ones keep the low bits, which is the
    // wrapping a script store performs. This holds for samples that fit int64_t; NaN or a huge
    // value would be undefined in the first cast.
    for (size_t i = 0; i < kElements; ++i) out[i] = int16_t(int32_t(int64_t(values[i])));
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_StoreElements_Float16(benchmark::State& aState) {
  std::vector<double> values = Samples();
  std::vector<uint16_t> out(kElements);
  for (auto _ : aState) {
    // Samples from 65,520 up are too large for a half float and round to infinity, so about 1.7%
    // of them take the overflow path.
    for (size_t i = 0; i < kElements; ++i) out[i] = js::DoubleToFloat16(values[i]);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Peer_StoreElements_Float32(benchmark::State& aState) {
  std::vector<double> values = Samples();
  std::vector<float> out(kElements);
  for (auto _ : aState) {
    // A cast to 32 bits, not 16, so this pair compares half-precision conversion with a simpler
    // one and the outputs differ.
    for (size_t i = 0; i < kElements; ++i) out[i] = float(values[i]);
    benchmark::DoNotOptimize(out.data());
  }
}

std::string Base64Text() {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(size_t(1) << 20, 'A');
  // 7919 is odd, so any 64 neighbouring positions use each digit once; the text starts with
  // "AveN". Its length is a multiple of four, so it needs no padding and decodes to 786,432 bytes.
  for (size_t i = 0; i < text.size(); ++i) text[i] = kDigits[(i * 7919) % 64];
  return text;
}

void BM_Base64Decode(benchmark::State& aState) {
  std::string text = Base64Text();
  for (auto _ : aState) {
    // Strict handling refuses an incomplete last group, which this text does not have. SIZE_MAX
    // leaves the output length unlimited.
    js::base64::DecodeResult result =
        js::base64::Decode(reinterpret_cast<const Latin1Char*>(text.data()), text.size(),
                           js::base64::Alphabet::Base64, js::base64::LastChunk::Strict, SIZE_MAX);
    benchmark::DoNotOptimize(result.bytes.data());
  }
}

void BM_Peer_Base64Decode(benchmark::State& aState) {
  std::string text = Base64Text();
  int8_t table[256];
  // Marks the bytes that are not digits with -1. The loop below does not test for the mark, so its
  // input has to consist of the 64 digits, as Base64Text guarantees.
  memset(table, -1, sizeof table);
  for (int i = 0; i < 64; ++i) {
    table[uint8_t("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i])] =
        int8_t(i);
  }
  for (auto _ : aState) {
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i + 4 <= text.size(); i += 4) {
      // Four 6-bit digits form 24 bits, or three bytes. "AveN" has the values 0, 47, 30 and 13,
      // which make 194,445 and so the bytes 2, 247 and 141.
      uint32_t bits = (uint32_t(table[uint8_t(text[i])]) << 18) |
                      (uint32_t(table[uint8_t(text[i + 1])]) << 12) |
                      (uint32_t(table[uint8_t(text[i + 2])]) << 6) |
                      uint32_t(table[uint8_t(text[i + 3])]);
      out.push_back(uint8_t(bits >> 16));
      out.push_back(uint8_t(bits >> 8));
      out.push_back(uint8_t(bits));
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// ---- Over engine objects ----

JSContext* Context() {
  // Created on first use and kept until the process ends. The realm has to exist before a script
  // runs or CurrentGlobal is asked for.
  static JSContext* sCx = [] {
    JSContext* cx = js::fuzz::StartedEngineContext(1 << 20);
    HLV_RELEASE_ASSERT(js::NewRealmWithGlobal(cx));
    return cx;
  }();
  return sCx;
}

bool Evaluate(JSContext* aCx, const std::string& aScript) {
  JS::CompileOptions options;
  options.fileName = "bench.js";
  options.lineno = 1;
  JS::Value ignored;
  return JS::EvaluateUtf8(aCx, options, aScript.data(), aScript.size(), &ignored);
}

// The typed array a global holds.
js::TypedArrayObject* GlobalArray(JSContext* aCx, const char* aName) {
  JS::Value value;
  // The order of the tests matters: the value is treated as an object only once IsObject() has
  // held. A global that does not exist reads as undefined and gives null.
  if (!JS::GetObjectPropertyByName(aCx, js::CurrentGlobal(aCx), aName, &value) ||
      !value.IsObject() || !js::IsTypedArray(value.ToObjectOrNull())) {
    return nullptr;
  }
  return js::AsTypedArray(value.ToObjectOrNull());
}

// The setup script makes globals a (the source) and b (the target); every pair is 1 Mi
// elements of random bits.
constexpr const char* kFill =
    "{ let s = 12345; for (let i = 0; i < a.length; ++i) { s = (s * 1103515245 + 12345) >>> 0; "
    "a[i] = s - 2147483648; } }";

void CopyOurs(benchmark::State& aState, const char* aSetup, uint64_t aTargetIndex,
              uint64_t aSourceIndex) {
  JSContext* cx = Context();
  // Runs before the timed loop, and again whenever the library calls the benchmark anew to settle
  // its iteration count. The setups therefore declare globals with var, as a second let of the
  // same name would throw. The fill writes to a, and so also to b where both share a buffer.
  if (!Evaluate(cx, std::string(aSetup) + kFill)) {
    aState.SkipWithError("setup failed");
    return;
  }
  for (auto _ : aState) {
    js::TypedArrayObject* a = GlobalArray(cx, "a");
    js::TypedArrayObject* b = GlobalArray(cx, "b");
    // One less than the shorter length, so that a target index of 1 still fits: 1 + 1,048,575 ends
    // exactly at the array's length.
    uint64_t count = std::min(a->lengthOrZero(), b->lengthOrZero()) - 1;
    js::CopyTypedArrayElements(b, aTargetIndex, a, aSourceIndex, count);
    benchmark::DoNotOptimize(b->elements());
  }
}

void BM_Copy_SameType_Int32(benchmark::State& aState) {
  CopyOurs(aState, "var a = new Int32Array(1 << 20), b = new Int32Array(1 << 20);", 0, 0);
}

void BM_Peer_Copy_SameType_Memmove(benchmark::State& aState) {
  std::vector<int32_t> a(kElements, 7), b(kElements);
  for (auto _ : aState) {
    // Moves one element less than the array holds, the same count as CopyOurs.
    memmove(b.data(), a.data(), (kElements - 1) * sizeof(int32_t));
    benchmark::DoNotOptimize(b.data());
  }
}

void BM_Copy_Int32ToFloat64(benchmark::State& aState) {
  CopyOurs(aState, "var a = new Int32Array(1 << 20), b = new Float64Array(1 << 20);", 0, 0);
}

void BM_Peer_Copy_Int32ToFloat64Loop(benchmark::State& aState) {
  std::vector<int32_t> a(kElements, 7);
  std::vector<double> b(kElements);
  for (auto _ : aState) {
    for (size_t i = 0; i + 1 < kElements; ++i) b[i] = double(a[i]);
    benchmark::DoNotOptimize(b.data());
  }
}

// One buffer, the target one element above the source.
void BM_Copy_Overlapping_Int32(benchmark::State& aState) {
  // A plain copy from the front would overwrite source elements before reading them: 1, 2, 3 would
  // turn into 1, 1, 1 where 1, 1, 2 is right.
  CopyOurs(aState, "var a = new Int32Array(1 << 20), b = a;", 1, 0);
}

void BM_Peer_Copy_Overlapping_Memmove(benchmark::State& aState) {
  std::vector<int32_t> a(kElements, 7);
  for (auto _ : aState) {
    // The ranges overlap, which memmove allows and memcpy does not.
    memmove(a.data() + 1, a.data(), (kElements - 1) * sizeof(int32_t));
    benchmark::DoNotOptimize(a.data());
  }
}

// The overlapping copy between two element types of one buffer goes through a temporary.
void BM_Copy_Overlapping_Int32ToUint32(benchmark::State& aState) {
  // Constructing from a.buffer makes a second view of the same memory; constructing from a itself
  // would copy the elements.
  CopyOurs(aState, "var a = new Int32Array(1 << 20), b = new Uint32Array(a.buffer);", 1, 0);
}

// A method run once per iteration by a script; the setup makes the globals it uses.
void MethodOurs(benchmark::State& aState, const char* aSetup, const char* aStep) {
  JSContext* cx = Context();
  if (!Evaluate(cx, aSetup)) {
    aState.SkipWithError("setup failed");
    return;
  }
  for (auto _ : aState) {
    // The source text is handed over on every pass, so evaluating it is part of the measured time.
    // A step must leave the globals fit for the next pass.
    if (!Evaluate(cx, aStep)) {
      aState.SkipWithError("the step failed");
      return;
    }
  }
}

constexpr const char* kSortSetup =
    "var src = new Int32Array(1 << 20); var a = new Int32Array(1 << 20); "
    "{ let s = 12345; for (let i = 0; i < src.length; ++i) { s = (s * 1103515245 + 12345) >>> 0; "
    "src[i] = s - 2147483648; } }";

void BM_Sort_Int32(benchmark::State& aState) {
  // The set() call restores the unsorted values; without it, passes after the first would sort
  // sorted data. The peer pays for the same copy with memcpy. Without a comparator, typed arrays
  // sort by number, not as strings.
  MethodOurs(aState, kSortSetup, "a.set(src); a.sort();");
}

std::vector<int32_t> RandomInt32() {
  std::vector<int32_t> values(kElements);
  uint32_t s = 12345;
  for (int32_t& value : values) {
    s = s * 1103515245u + 12345u;
    // Shifts the unsigned range onto the whole int32 range. The first step from 12345 gives
    // 3,554,416,254, stored as 1,406,932,606.
    value = int32_t(s - 2147483648u);
  }
  return values;
}

void BM_Peer_Sort_Int32StdSort(benchmark::State& aState) {
  std::vector<int32_t> source = RandomInt32();
  std::vector<int32_t> a(kElements);
  for (auto _ : aState) {
    memcpy(a.data(), source.data(), kElements * sizeof(int32_t));
    std::sort(a.begin(), a.end());
    benchmark::DoNotOptimize(a.data());
  }
}

void BM_Sort_Float64(benchmark::State& aState) {
  MethodOurs(aState,
             "var src = new Float64Array(1 << 20); var a = new Float64Array(1 << 20); "
             "{ let s = 12345; for (let i = 0; i < src.length; ++i) { "
             "s = (s * 1103515245 + 12345) >>> 0; src[i] = (s - 2147483648) / 7; } }",
             "a.set(src); a.sort();");
}

void BM_Peer_Sort_Float64StdSort(benchmark::State& aState) {
  std::vector<int32_t> ints = RandomInt32();
  std::vector<double> source(kElements), a(kElements);
  // Dividing by 7 gives fractions but never NaN, which would break the ordering that std::sort
  // requires.
  for (size_t i = 0; i < kElements; ++i) source[i] = ints[i] / 7.0;
  for (auto _ : aState) {
    memcpy(a.data(), source.data(), kElements * sizeof(double));
    std::sort(a.begin(), a.end());
    benchmark::DoNotOptimize(a.data());
  }
}

// A value that is not there: the whole array is searched.
void BM_IndexOf_Int32(benchmark::State& aState) {
  MethodOurs(aState, "var a = new Int32Array(1 << 20).fill(3);", "a.indexOf(4);");
}

void BM_Peer_IndexOf_Int32StdFind(benchmark::State& aState) {
  std::vector<int32_t> a(kElements, 3);
  for (auto _ : aState) {
    auto found = std::find(a.begin(), a.end(), 4);
    // Keeps the search from being removed, as its result is not used otherwise.
    benchmark::DoNotOptimize(found);
  }
}

void BM_Base64Encode(benchmark::State& aState) {
  // The store keeps i * 7919 modulo 256, so index 1 holds 239. The peer fills its vector with the
  // same bytes.
  MethodOurs(aState,
             "var a = new Uint8Array(1 << 20); for (let i = 0; i < a.length; ++i) "
             "a[i] = i * 7919;",
             "a.toBase64();");
}

void BM_Peer_Base64Encode(benchmark::State& aState) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> bytes(kElements);
  for (size_t i = 0; i < kElements; ++i) bytes[i] = uint8_t(i * 7919);
  for (auto _ : aState) {
    std::string out;
    // Rounds up to whole groups: 1,048,576 bytes need 349,526 groups, or 1,398,104 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
      uint32_t bits = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
      // The top digit needs no mask, as bits has 24 bits at most. The first bytes 0, 239 and 222
      // give 61,406, which splits into 0, 14, 63 and 30, or "AO/e".
      out.push_back(kDigits[bits >> 18]);
      out.push_back(kDigits[(bits >> 12) & 63]);
      out.push_back(kDigits[(bits >> 6) & 63]);
      out.push_back(kDigits[bits & 63]);
    }
    // 1,048,576 is one more than a multiple of three, so this branch runs here. The last byte is
    // 17, giving the digits 4 and 16 and the ending "EQ==".
    if (i + 1 == bytes.size()) {
      uint32_t bits = uint32_t(bytes[i]) << 16;
      out += {kDigits[bits >> 18], kDigits[(bits >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
      // Two bytes left over fill three digits and one padding sign; this is reached only if
      // kElements changes.
      uint32_t bits = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
      out += {kDigits[bits >> 18], kDigits[(bits >> 12) & 63], kDigits[(bits >> 6) & 63], '='};
    }
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

// Registered by hand at the end, in pairs where a peer exists; a benchmark missing from this list
// does not run.
BENCHMARK(BM_StoreElements_Int16);
BENCHMARK(BM_Peer_StoreElements_Int16);
BENCHMARK(BM_StoreElements_Float16);
BENCHMARK(BM_Peer_StoreElements_Float32);
BENCHMARK(BM_Base64Decode);
BENCHMARK(BM_Peer_Base64Decode);
BENCHMARK(BM_Copy_SameType_Int32);
BENCHMARK(BM_Peer_Copy_SameType_Memmove);
BENCHMARK(BM_Copy_Int32ToFloat64);
BENCHMARK(BM_Peer_Copy_Int32ToFloat64Loop);
BENCHMARK(BM_Copy_Overlapping_Int32);
BENCHMARK(BM_Peer_Copy_Overlapping_Memmove);
BENCHMARK(BM_Copy_Overlapping_Int32ToUint32);
BENCHMARK(BM_Sort_Int32);
BENCHMARK(BM_Peer_Sort_Int32StdSort);
BENCHMARK(BM_Sort_Float64);
BENCHMARK(BM_Peer_Sort_Float64StdSort);
BENCHMARK(BM_IndexOf_Int32);
BENCHMARK(BM_Peer_IndexOf_Int32StdFind);
BENCHMARK(BM_Base64Encode);
BENCHMARK(BM_Peer_Base64Encode);
BENCHMARK_MAIN();
