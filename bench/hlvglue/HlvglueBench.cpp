// PrintfTarget against snprintf (mixed, integer-only and rounded formats), MutexImpl against
// std::mutex, SHA1Sum over a large buffer.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <mutex>
#include <vector>

#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/PrintfTarget.h"
#include "platform/hlvglue/SHA1.h"

namespace {

// Runs small pieces of the platform layer in tight loops, mostly in pairs with the standard
// library's counterpart. Both members of a formatting pair use the same format, arguments and
// buffer size, and the target is built anew in each iteration, so its construction is part of the
// time. The mutex pair shares one counter; SHA-1 has no peer and reports bytes per second.
void BM_PrintfTarget(benchmark::State& aState) {
  char buffer[256];
  for (auto _ : aState) {
    halvane::FixedBufferPrintfTarget target(buffer, sizeof(buffer));
    target.print("[%d] %s at %s:%d (%.3f)", 4242, "Assertion failure", "dom/media/X.cpp", 77, 1.25);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_PrintfTarget);

void BM_Snprintf(benchmark::State& aState) {
  char buffer[256];
  for (auto _ : aState) {
    snprintf(buffer, sizeof(buffer), "[%d] %s at %s:%d (%.3f)", 4242, "Assertion failure",
             "dom/media/X.cpp", 77, 1.25);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_Snprintf);

// Integers and strings only, and a fraction that has to be rounded (left to the C library).
void BM_PrintfTargetIntegers(benchmark::State& aState) {
  char buffer[256];
  for (auto _ : aState) {
    halvane::FixedBufferPrintfTarget target(buffer, sizeof(buffer));
    // Covers zero fill, width, a 64-bit value and left alignment: the text is "id 0000beef   -17
    // 1234567890123 end   |".
    target.print("%s %08x %5d %llu %-6s|", "id", 0xBEEFu, -17, 1234567890123ull, "end");
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_PrintfTargetIntegers);

void BM_SnprintfIntegers(benchmark::State& aState) {
  char buffer[256];
  for (auto _ : aState) {
    snprintf(buffer, sizeof(buffer), "%s %08x %5d %llu %-6s|", "id", 0xBEEFu, -17, 1234567890123ull,
             "end");
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_SnprintfIntegers);

void BM_PrintfTargetRounded(benchmark::State& aState) {
  char buffer[256];
  for (auto _ : aState) {
    halvane::FixedBufferPrintfTarget target(buffer, sizeof(buffer));
    // 0.666... has to be rounded to 0.667, while the 1.25 of the mixed format prints exactly as
    // 1.250.
    target.print("%s %.3f", "ratio", 2.0 / 3.0);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_PrintfTargetRounded);

void BM_SnprintfRounded(benchmark::State& aState) {
  char buffer[256];
  for (auto _ : aState) {
    snprintf(buffer, sizeof(buffer), "%s %.3f", "ratio", 2.0 / 3.0);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_SnprintfRounded);

halvane::detail::MutexImpl sMutexImpl;
std::mutex sStdMutex;
// Has no atomicity of its own: each increment must happen under the mutex being measured. The
// benchmarks run one after another, so the two mutexes never guard it at the same time.
long sCounter = 0;

void BM_MutexImpl(benchmark::State& aState) {
  for (auto _ : aState) {
    sMutexImpl.lock();
    ++sCounter;
    sMutexImpl.unlock();
  }
}
// With four threads, all of them contend for the one global lock.
BENCHMARK(BM_MutexImpl)->Threads(1)->Threads(4);

void BM_StdMutex(benchmark::State& aState) {
  for (auto _ : aState) {
    sStdMutex.lock();
    ++sCounter;
    sStdMutex.unlock();
  }
}
BENCHMARK(BM_StdMutex)->Threads(1)->Threads(4);

void BM_SHA1(benchmark::State& aState) {
  std::vector<uint8_t> data(size_t(aState.range(0)), 0x5a);
  for (auto _ : aState) {
    // For 64 bytes the padding adds a second block, so 128 bytes are hashed while 64 are counted.
    halvane::SHA1Sum sum;
    sum.update(data.data(), data.size());
    halvane::SHA1Sum::Hash hash;
    sum.finish(hash);
    benchmark::DoNotOptimize(hash);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * aState.range(0));
}
BENCHMARK(BM_SHA1)->Arg(64)->Arg(1 << 20);

}  // namespace
