// BigInt multiplication, division and decimal printing against GMP's mpz functions on the same
// numbers. The engine's heap has no roots here but the operands, which are kept rooted; every
// result is left to the collector.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "js/src/gc/Heap.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/EngineCellHooks.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/diagnostics/Logging.h"

#if VORNIX_BENCH_GMP
#include <gmp.h>
#endif

namespace {

// The do/while wrapper makes the macro a single statement, usable in an unbraced if. The
// expression is evaluated once, in release builds too.
#define BENCH_REQUIRE(aExpr)                                  \
  do {                                                        \
    if (!(aExpr)) {                                           \
      fprintf(stderr, "benchmark step failed: %s\n", #aExpr); \
      abort();                                                \
    }                                                         \
  } while (0)

// The first call builds the one context all the engine's benchmarks share, and they make that call
// before their timed loops. A step that fails aborts, so callers need no null check.
JSContext* Context() {
  static JSContext* cx = [] {
    // The engine's defaults log the neighbours they miss.
    halvane::LogModuleManager::Init(0, nullptr);
    // The string hooks wrap the hooks in force at this point and are installed before the context
    // exists. The runtime's heap is then set up before the atoms are made.
    js::SetEngineCellHooks(js::HeapStringCellHooks(js::GetEngineCellHooks()));
    JSContext* c = JS::CreateContext(0, nullptr);
    BENCH_REQUIRE(c);
    BENCH_REQUIRE(js::gc::InitRuntimeHeap(c->runtime()));
    BENCH_REQUIRE(c->runtime()->InitializeAtoms(c));
    js::InstallStringFinalizer();
    js::InstallBigIntFinalizer();
    return c;
  }();
  return cx;
}

// A decimal number of aDigits digits from a fixed sequence (no leading zero).
std::string Digits(size_t aDigits, uint64_t aSeed) {
  std::string text;
  uint64_t state = aSeed;
  for (size_t i = 0; i < aDigits; ++i) {
    // The 64-bit state wraps by definition. The digit comes from the high bits because the low
    // bits of such a generator repeat after short periods. Seed 1 gives 7806831264735756412 first;
    // shifted right by 33 that is 908834774, so the text starts with 4.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    text += char('0' + (state >> 33) % 10);
  }
  // Keeps the number at exactly aDigits significant digits.
  if (text[0] == '0') text[0] = '7';
  return text;
}

// The returned pointer is not rooted. Callers put it into a RootedBigInt at once, before the next
// allocation could start a collection; the first operand is thus rooted while the second is
// parsed.
JS::BigInt* Parse(const std::string& aText) {
  bool error = false;
  JS::BigInt* x = JS::BigInt::ParseDigitsLatin1(
      Context(), {reinterpret_cast<const Latin1Char*>(aText.data()), aText.size()}, 10, false,
      &error);
  BENCH_REQUIRE(x);
  return x;
}

void BM_Multiply_Ours(benchmark::State& aState) {
  JSContext* cx = Context();
  size_t digits = size_t(aState.range(0));
  js::RootedBigInt a(cx, Parse(Digits(digits, 1)));
  js::RootedBigInt b(cx, Parse(Digits(digits, 2)));
  for (auto _ : aState) {
    // The product stays unrooted and becomes garbage in the next round, so the time includes
    // whatever collections the allocations bring on.
    JS::BigInt* product = JS::BigInt::Multiply(cx, a, b);
    BENCH_REQUIRE(product);
    benchmark::DoNotOptimize(product);
  }
}

// A 2n-digit dividend by an n-digit divisor.
void BM_Divide_Ours(benchmark::State& aState) {
  JSContext* cx = Context();
  size_t digits = size_t(aState.range(0));
  js::RootedBigInt a(cx, Parse(Digits(2 * digits, 3)));
  js::RootedBigInt b(cx, Parse(Digits(digits, 4)));
  for (auto _ : aState) {
    // With 100 digits a 200-digit number is divided by a 100-digit one, which leaves a quotient of
    // 100 or 101 digits.
    JS::BigInt* quotient = JS::BigInt::Divide(cx, a, b);
    BENCH_REQUIRE(quotient);
    benchmark::DoNotOptimize(quotient);
  }
}

void BM_ToString_Ours(benchmark::State& aState) {
  JSContext* cx = Context();
  js::RootedBigInt a(cx, Parse(Digits(size_t(aState.range(0)), 5)));
  for (auto _ : aState) {
    JSString* text = JS::BigInt::ToString(cx, a, 10);
    BENCH_REQUIRE(text);
    benchmark::DoNotOptimize(text);
  }
}

// The argument is the operand length in decimal digits, not machine words.
BENCHMARK(BM_Multiply_Ours)->Arg(100)->Arg(10000);
BENCHMARK(BM_Divide_Ours)->Arg(100)->Arg(10000);
BENCHMARK(BM_ToString_Ours)->Arg(100)->Arg(10000);

#if VORNIX_BENCH_GMP
void BM_Multiply_Gmp(benchmark::State& aState) {
  size_t digits = size_t(aState.range(0));
  mpz_t a, b, r;
  // The same seeds as the engine's benchmark, so both multiply the same two numbers.
  mpz_init_set_str(a, Digits(digits, 1).c_str(), 10);
  mpz_init_set_str(b, Digits(digits, 2).c_str(), 10);
  mpz_init(r);
  for (auto _ : aState) {
    // A fresh result each time, as the engine allocates one.
    mpz_t product;
    mpz_init(product);
    mpz_mul(product, a, b);
    // The limb pointer is handed over so that the compiler must treat the result as used.
    benchmark::DoNotOptimize(product[0]._mp_d);
    mpz_clear(product);
  }
  // The argument list is variadic, and the null pointer marks its end.
  mpz_clears(a, b, r, nullptr);
}

void BM_Divide_Gmp(benchmark::State& aState) {
  size_t digits = size_t(aState.range(0));
  mpz_t a, b;
  mpz_init_set_str(a, Digits(2 * digits, 3).c_str(), 10);
  mpz_init_set_str(b, Digits(digits, 4).c_str(), 10);
  for (auto _ : aState) {
    mpz_t quotient;
    mpz_init(quotient);
    // Truncates toward zero, as BigInt division does.
    mpz_tdiv_q(quotient, a, b);
    benchmark::DoNotOptimize(quotient[0]._mp_d);
    mpz_clear(quotient);
  }
  mpz_clears(a, b, nullptr);
}

void BM_ToString_Gmp(benchmark::State& aState) {
  mpz_t a;
  mpz_init_set_str(a, Digits(size_t(aState.range(0)), 5).c_str(), 10);
  for (auto _ : aState) {
    // Given a null buffer, GMP allocates the string with its current allocator. That is malloc
    // unless replaced, which is why free is the matching release.
    char* text = mpz_get_str(nullptr, 10, a);
    benchmark::DoNotOptimize(text);
    free(text);
  }
  mpz_clear(a);
}

BENCHMARK(BM_Multiply_Gmp)->Arg(100)->Arg(10000);
BENCHMARK(BM_Divide_Gmp)->Arg(100)->Arg(10000);
BENCHMARK(BM_ToString_Gmp)->Arg(100)->Arg(10000);
#endif

}  // namespace
