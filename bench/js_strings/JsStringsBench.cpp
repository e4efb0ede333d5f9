// Script strings against std::u16string doing the same copies in the same run:
//   Create: 1000 strings from 16, 256 and 65536 Latin-1 or UTF-16 characters per iteration
//     (NewStringCopyLatin1 / NewStringCopyTwoByte against constructing a std::u16string from the
//     same characters, widening the Latin-1 ones).
//   Concat: 10^5 strings of 8 characters concatenated one after another (ropes), then the result
//     flattened, against std::u16string appends of the same pieces.
//   Flatten: flattening a balanced rope of 2^14 leaves of 16 characters, against concatenating the
//     leaves into a reserved std::u16string.
// Ratio: ours / peer per pair (bench/Pairs.tsv). The heap is rebuilt between batches (outside the
// timing), since nothing is swept yet.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "js/src/gc/Heap.h"
#include "js/src/vm/EngineCellHooks.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/diagnostics/Logging.h"

namespace {

// Times creating, joining and flattening engine strings, and the matching copies into
// std::u16string. The engine side runs on a Heap, a complete runtime with its context, which is
// built while the timer is paused. The creation benchmarks keep one Heap over many iterations and
// let MaybeRenewHeap decide when to replace it. The concatenation and flattening benchmarks take a
// new one per iteration, so FlattenString meets a rope it has not flattened before. A failed
// engine step prints its expression and aborts, since a timing taken after it would mean nothing.
#define BENCH_REQUIRE(aExpr)                                  \
  do {                                                        \
    if (!(aExpr)) {                                           \
      fprintf(stderr, "benchmark step failed: %s\n", #aExpr); \
      abort();                                                \
    }                                                         \
  } while (0)

// Owns one runtime and, for its lifetime, the engine's cell hooks. The hooks are set without
// naming a context, so two of these must not overlap: the later one would save the hooks of the
// earlier, and destroying the earlier would take the hooks away from the one still in use.
class Heap {
 public:
  Heap() : mSaved(js::GetEngineCellHooks()) {
    halvane::LogModuleManager::Init(0, nullptr);
    // The string hooks are built on top of the saved ones and are in place before the context is
    // created.
    js::SetEngineCellHooks(js::HeapStringCellHooks(mSaved));
    mCx = JS::CreateContext(0, nullptr);
    // BENCH_REQUIRE evaluates its argument in release builds too, unlike assert, so setup calls
    // may stand inside it. The heap comes before the atoms, which are strings themselves.
    BENCH_REQUIRE(mCx && js::gc::InitRuntimeHeap(mCx->runtime()));
    BENCH_REQUIRE(mCx->runtime()->InitializeAtoms(mCx));
  }
  // Undoes the constructor in reverse. The strings are finalized while their heap still exists,
  // both calls need the runtime that is reached through the context, and the earlier hooks return
  // last.
  ~Heap() {
    js::FinalizeAllStrings(mCx->runtime());
    js::gc::FinishRuntimeHeap(mCx->runtime());
    JS::DestroyContext(mCx);
    js::SetEngineCellHooks(mSaved);
  }
  JSContext* cx() const { return mCx; }

 private:
  // The hooks found at construction, put back by the destructor.
  js::EngineCellHooks mSaved;
  JSContext* mCx;
};

constexpr size_t kBatch = 1000;

// A heap holds up to 64 MiB of strings before it is replaced, outside the timing: nothing is
// swept yet, so a long run would otherwise grow without bound.
void MaybeRenewHeap(benchmark::State& aState, std::unique_ptr<Heap>& aHeap, size_t aLength) {
  static size_t sBytes = 0;
  // An estimate of 32 bytes per string plus two per character, even for Latin-1. At length 16 a
  // batch counts as 64,000 bytes, so a heap serves 1,048 batches. At 65,536 one batch counts as
  // 131,104,000, above the limit by itself, so each iteration gets a new heap.
  size_t batchBytes = kBatch * (32 + aLength * 2);
  if (!aHeap || sBytes + batchBytes > (size_t(64) << 20)) {
    aState.PauseTiming();
    // The old heap must go before the new one is made. Assigning directly would construct the new
    // one first, and the old destructor would then restore the hooks from under it.
    aHeap.reset();
    aHeap = std::make_unique<Heap>();
    sBytes = 0;
    aState.ResumeTiming();
  }
  sBytes += batchBytes;
}

std::vector<Latin1Char> Latin1Text(size_t aLength) {
  std::vector<Latin1Char> text(aLength);
  for (size_t i = 0; i < aLength; ++i) text[i] = Latin1Char('a' + i % 26);
  return text;
}
std::vector<char16_t> TwoByteText(size_t aLength) {
  std::vector<char16_t> text(aLength);
  // Gives U+0400 to U+04C7, all beyond Latin-1, so the text cannot be held in one byte per
  // character.
  for (size_t i = 0; i < aLength; ++i) text[i] = char16_t(0x400 + i % 200);
  return text;
}

void BM_Create_Latin1_Ours(benchmark::State& aState) {
  std::vector<Latin1Char> text = Latin1Text(size_t(aState.range(0)));
  std::unique_ptr<Heap> heap;
  for (auto _ : aState) {
    MaybeRenewHeap(aState, heap, text.size());
    for (size_t i = 0; i < kBatch; ++i) {
      // The strings are left to the heap, whose teardown is not timed.
      JSString* s = js::NewStringCopyLatin1(heap->cx(), text.data(), text.size());
      BENCH_REQUIRE(s);
      benchmark::DoNotOptimize(s);
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * kBatch));
}

void BM_Create_Latin1_U16String(benchmark::State& aState) {
  std::vector<Latin1Char> text = Latin1Text(size_t(aState.range(0)));
  for (auto _ : aState) {
    for (size_t i = 0; i < kBatch; ++i) {
      // The iterator constructor widens each Latin-1 character to 16 bits. The string is freed at
      // the end of the pass, so this side's time includes the release.
      std::u16string s(text.begin(), text.end());
      benchmark::DoNotOptimize(s.data());
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * kBatch));
}

void BM_Create_TwoByte_Ours(benchmark::State& aState) {
  std::vector<char16_t> text = TwoByteText(size_t(aState.range(0)));
  std::unique_ptr<Heap> heap;
  for (auto _ : aState) {
    MaybeRenewHeap(aState, heap, text.size());
    for (size_t i = 0; i < kBatch; ++i) {
      JSString* s = js::NewStringCopyTwoByte(heap->cx(), text.data(), text.size());
      BENCH_REQUIRE(s);
      benchmark::DoNotOptimize(s);
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * kBatch));
}

void BM_Create_TwoByte_U16String(benchmark::State& aState) {
  std::vector<char16_t> text = TwoByteText(size_t(aState.range(0)));
  for (auto _ : aState) {
    for (size_t i = 0; i < kBatch; ++i) {
      std::u16string s(text.begin(), text.end());
      benchmark::DoNotOptimize(s.data());
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations() * kBatch));
}

constexpr size_t kPieces = 100000;

void BM_Concat_Ours(benchmark::State& aState) {
  std::unique_ptr<Heap> heap;
  std::vector<Latin1Char> piece = Latin1Text(8);
  for (auto _ : aState) {
    aState.PauseTiming();
    heap.reset();
    heap = std::make_unique<Heap>();
    std::vector<JSString*> pieces;
    for (size_t i = 0; i < kPieces; ++i) {
      pieces.push_back(js::NewStringCopyLatin1(heap->cx(), piece.data(), piece.size()));
    }
    aState.ResumeTiming();
    JSString* s = heap->cx()->runtime()->emptyString;
    // Each result becomes the left operand of the next call, so the joins lean to one side, unlike
    // the balanced tree in BM_Flatten_Ours.
    for (JSString* p : pieces) {
      s = js::ConcatStrings(heap->cx(), s, p);
      BENCH_REQUIRE(s);
    }
    // Flattening belongs to the timed part: the peer's appends leave 800,000 contiguous
    // characters, and a rope does not until this call.
    BENCH_REQUIRE(js::FlattenString(heap->cx(), s));
    benchmark::DoNotOptimize(s);
  }
}

void BM_Concat_U16String(benchmark::State& aState) {
  std::vector<std::u16string> pieces(kPieces, std::u16string(u"abcdefgh"));
  for (auto _ : aState) {
    std::u16string s;
    // Nothing is reserved, so the regrowth of the buffer is part of the peer's cost.
    for (const std::u16string& p : pieces) s += p;
    benchmark::DoNotOptimize(s.data());
  }
}

// Must stay a power of two, because the pairing below reads level[i + 1] and needs an even count
// on each level above the root.
constexpr size_t kLeaves = 1 << 14;

void BM_Flatten_Ours(benchmark::State& aState) {
  std::unique_ptr<Heap> heap;
  std::vector<Latin1Char> leafText = Latin1Text(16);
  for (auto _ : aState) {
    aState.PauseTiming();
    heap.reset();
    heap = std::make_unique<Heap>();
    std::vector<JSString*> level;
    for (size_t i = 0; i < kLeaves; ++i) {
      level.push_back(js::NewStringCopyLatin1(heap->cx(), leafText.data(), leafText.size()));
    }
    // Halves the level each round: 16,384 leaves, then 8,192, down to one root after 14 rounds.
    // Timing is still paused here.
    while (level.size() > 1) {
      std::vector<JSString*> next;
      for (size_t i = 0; i < level.size(); i += 2) {
        next.push_back(js::ConcatStrings(heap->cx(), level[i], level[i + 1]));
      }
      level = std::move(next);
    }
    aState.ResumeTiming();
    BENCH_REQUIRE(js::FlattenString(heap->cx(), level[0]));
    benchmark::DoNotOptimize(level[0]);
  }
}

void BM_Flatten_U16String(benchmark::State& aState) {
  std::vector<std::u16string> leaves(kLeaves, std::u16string(u"abcdefghijklmnop"));
  for (auto _ : aState) {
    std::u16string s;
    // Reserves the full 262,144 characters, so the peer does one allocation and then only copies.
    s.reserve(kLeaves * 16);
    for (const std::u16string& leaf : leaves) s += leaf;
    benchmark::DoNotOptimize(s.data());
  }
}

// The argument is the string length read by range(0). Both sides of a pair need the same lengths
// to be comparable.
BENCHMARK(BM_Create_Latin1_Ours)->Arg(16)->Arg(256)->Arg(65536);
BENCHMARK(BM_Create_Latin1_U16String)->Arg(16)->Arg(256)->Arg(65536);
BENCHMARK(BM_Create_TwoByte_Ours)->Arg(16)->Arg(256)->Arg(65536);
BENCHMARK(BM_Create_TwoByte_U16String)->Arg(16)->Arg(256)->Arg(65536);
BENCHMARK(BM_Concat_Ours);
BENCHMARK(BM_Concat_U16String);
BENCHMARK(BM_Flatten_Ours);
BENCHMARK(BM_Flatten_U16String);

}  // namespace
