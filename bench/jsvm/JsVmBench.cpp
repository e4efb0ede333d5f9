// LifoAlloc against std::pmr::monotonic_buffer_resource and malloc; engine atomization of
// existing and new texts against a std::unordered_set<std::u16string> and the component
// model's atom table; the engine hash map against std::unordered_map and abseil's flat map.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <memory_resource>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "js/src/vm/Atoms.h"
#include "js/src/vm/EngineCellHooks.h"
#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/LifoAlloc.h"
#include "kelcom/atoms/InternedAtom.h"
#include "kelcom/threads/MainThreadUtils.h"

#ifdef VORNIX_BENCH_ABSL
#include <absl/container/flat_hash_map.h>
#endif

namespace {

// Allocation sizes of a parser-like workload: small nodes of a few sizes.
constexpr size_t kSizes[] = {16, 24, 40, 8, 64, 32, 48, 24};
// One round is 512 passes over the eight sizes, which add up to 256 bytes: 131,072 bytes in total,
// so the 8192-byte starting size is outgrown in each round.
constexpr int kAllocsPerRound = 4096;

void BM_LifoAlloc_Small(benchmark::State& aState) {
  js::LifoAlloc alloc(8192);
  for (auto _ : aState) {
    // The mark is taken while the allocator is empty, so releasing to it drops the whole round at
    // once.
    js::LifoAlloc::Mark mark = alloc.GetMark();
    for (int i = 0; i < kAllocsPerRound; ++i) {
      // The mask stands in for a modulo and needs kSizes to keep exactly eight entries.
      benchmark::DoNotOptimize(alloc.Alloc(kSizes[i & 7]));
    }
    alloc.ReleaseToMark(mark);
  }
  aState.SetItemsProcessed(aState.iterations() * kAllocsPerRound);
}

void BM_Pmr_Small(benchmark::State& aState) {
  std::pmr::monotonic_buffer_resource resource(8192);
  for (auto _ : aState) {
    for (int i = 0; i < kAllocsPerRound; ++i) {
      // The sizes are multiples of 8, so this alignment adds no padding between blocks.
      benchmark::DoNotOptimize(resource.allocate(kSizes[i & 7], 8));
    }
    // Gives the buffers back to the upstream resource, so the next round has to request them
    // again.
    resource.release();
  }
  aState.SetItemsProcessed(aState.iterations() * kAllocsPerRound);
}

void BM_Malloc_Small(benchmark::State& aState) {
  // Keeps the pointers so that a round's blocks are live together before they are freed one by
  // one. The vector is made once, outside the timing.
  std::vector<void*> blocks(kAllocsPerRound);
  for (auto _ : aState) {
    for (int i = 0; i < kAllocsPerRound; ++i) {
      blocks[i] = malloc(kSizes[i & 7]);
      benchmark::DoNotOptimize(blocks[i]);
    }
    for (void* block : blocks) {
      free(block);
    }
  }
  aState.SetItemsProcessed(aState.iterations() * kAllocsPerRound);
}

// Atoms for the benchmark: plain heap cells, freed with the runtime.
std::vector<JSAtom*> gAtoms;
std::vector<JS::Symbol*> gSymbols;

const js::EngineCellHooks kBenchCells = {
    .newAtom = [](JSContext*, const void* aChars, uint32_t aLength, bool aLatin1,
                  js::HashNumber aHash) -> JSAtom* {
      size_t bytes = size_t(aLength) * (aLatin1 ? 1 : 2);
      // One byte more than needed, so an empty text does not ask malloc for zero bytes.
      void* chars = malloc(bytes + 1);
      memcpy(chars, aChars, bytes);
      auto* atom = new JSAtom();
      atom->InitAtom(chars, aLength, aLatin1, aHash);
      gAtoms.push_back(atom);
      return atom;
    },
    .newSymbol = [](JSContext*, uint32_t aCode, JSAtom* aDescription) -> JS::Symbol* {
      auto* symbol = new JS::Symbol();
      symbol->Init(aCode, aDescription, aCode);
      gSymbols.push_back(symbol);
      return symbol;
    },
    .newErrorObject = [](JSContext*, int16_t, JS::ErrorReport* aCopy, JS::Value*) {
      // The copy is handed over to this hook, so it is destroyed even though no error object is
      // made.
      js::DestroyErrorReportCopy(aCopy);
      return false;
    },
    .finishRuntimeCells =
        [](JSRuntime*) {
          for (JSAtom* atom : gAtoms) {
            // The characters were allocated apart from the atom, and their address is read from
            // it, so they are freed first.
            free(const_cast<Latin1Char*>(atom->Latin1Chars()));
            delete atom;
          }
          for (JS::Symbol* symbol : gSymbols) {
            delete symbol;
          }
          // Each benchmark run makes its own context; clearing the lists keeps the next one from
          // deleting these cells again.
          gAtoms.clear();
          gSymbols.clear();
        },
    // Two bits per 16 bytes of address, in a bounded range: what an arena layout would give.
    .atomMarkingBit = [](const void* aCell) -> size_t {
      return ((uintptr_t(aCell) / 16) & 0xFFFFF) * 2;
    },
};

constexpr int kExistingCount = 4096;

std::vector<std::u16string> ExistingTexts() {
  std::vector<std::u16string> texts;
  for (int i = 0; i < kExistingCount; ++i) {
    // The numbers are distinct: i = 1 gives property_7919, and the last, 4095 * 7919 = 32,428,305,
    // still fits an int.
    std::string ascii = "property_" + std::to_string(i * 7919);
    // Widens char by char, which is right because the text is ASCII.
    texts.emplace_back(ascii.begin(), ascii.end());
  }
  return texts;
}

std::u16string FreshText(uint64_t aN) {
  std::string ascii = "fresh_identifier_" + std::to_string(aN);
  return std::u16string(ascii.begin(), ascii.end());
}

class EngineAtoms {
 public:
  // mHooks is the first member, so the hooks are installed before the context exists and removed
  // only after the destructor has destroyed it.
  EngineAtoms() : mHooks(kBenchCells) {
    mCx = JS::CreateContext(0, nullptr);
    if (!mCx || !JS::InitSelfHostedCode(mCx, nullptr, 0, nullptr)) {
      abort();
    }
  }
  ~EngineAtoms() { JS::DestroyContext(mCx); }
  JSAtom* Atomize(const std::u16string& aText) {
    return js::AtomizeTwoByteChars(mCx, aText.data(), aText.size());
  }

 private:
  js::AutoEngineCellHooks mHooks;
  JSContext* mCx;
};

void BM_EngineAtoms_Existing(benchmark::State& aState) {
  EngineAtoms atoms;
  std::vector<std::u16string> texts = ExistingTexts();
  // Interned before timing, so the measured calls look up texts that are already in the table.
  for (const auto& text : texts) {
    atoms.Atomize(text);
  }
  size_t i = 0;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(atoms.Atomize(texts[i++ % texts.size()]));
  }
}

void BM_EngineAtoms_New(benchmark::State& aState) {
  EngineAtoms atoms;
  uint64_t n = 0;
  for (auto _ : aState) {
    // Building the text is part of the measured time, as it is in the other two benchmarks of new
    // texts.
    benchmark::DoNotOptimize(atoms.Atomize(FreshText(n++)));
  }
}

void BM_UnorderedSet_Existing(benchmark::State& aState) {
  std::unordered_set<std::u16string> set;
  std::vector<std::u16string> texts = ExistingTexts();
  for (const auto& text : texts) {
    set.insert(text);
  }
  size_t i = 0;
  for (auto _ : aState) {
    // insert() leaves a present element alone and returns its position, so the address is that of
    // the one stored string, much like an atom pointer.
    benchmark::DoNotOptimize(&*set.insert(texts[i++ % texts.size()]).first);
  }
}

void BM_UnorderedSet_New(benchmark::State& aState) {
  std::unordered_set<std::u16string> set;
  uint64_t n = 0;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(&*set.insert(FreshText(n++)).first);
  }
}

void InitKelcomAtomsOnce() {
  // A static initializer runs once per process, however often the benchmarks call this; the thread
  // is marked as main before the table is set up.
  static bool sDone = [] {
    halvane::MarkCurrentThreadAsMain();
    halvane::InitAtomTable();
    return true;
  }();
  (void)sDone;
}

void BM_KelcomAtoms_Existing(benchmark::State& aState) {
  InitKelcomAtomsOnce();
  std::vector<std::u16string> texts = ExistingTexts();
  // Holds a reference to each atom for the whole run, so the timed lookups find them alive.
  std::vector<RefPtr<InternedAtom>> keep;
  for (const auto& text : texts) {
    keep.push_back(halvane::AtomizeString(text.c_str()));
  }
  size_t i = 0;
  for (auto _ : aState) {
    RefPtr<InternedAtom> atom = halvane::AtomizeString(texts[i++ % texts.size()].c_str());
    benchmark::DoNotOptimize(atom.get());
  }
}

void BM_KelcomAtoms_New(benchmark::State& aState) {
  InitKelcomAtomsOnce();
  uint64_t n = uint64_t(1) << 40;
  // Keeps the new atoms referenced, so dropping them is not part of the loop; growing this vector
  // is.
  std::vector<RefPtr<InternedAtom>> keep;
  for (auto _ : aState) {
    keep.push_back(halvane::AtomizeString(FreshText(n++).c_str()));
  }
}

constexpr uint32_t kMapKeys = 100000;

// Multiplying by an odd number modulo 2^64 maps different i to different keys, so no insert meets
// a duplicate.
uint64_t Key(uint32_t i) { return uint64_t(i) * 0x9E3779B97F4A7C15ull; }

// Map must be named by the caller, while the two callables are deduced. Each iteration fills a
// fresh map, looks up twice as many keys and destroys the map, all within the timing.
template <typename Map, typename Insert, typename Find>
void MapWorkload(benchmark::State& aState, Insert&& aInsert, Find&& aFind) {
  for (auto _ : aState) {
    Map map;
    for (uint32_t i = 0; i < kMapKeys; ++i) {
      aInsert(map, Key(i), i);
    }
    uint64_t sum = 0;
    // Keys from kMapKeys on were not inserted, so half of the 200,000 lookups hit and half miss.
    // The hits add up to 4,999,950,000, which needs the 64-bit sum.
    for (uint32_t i = 0; i < kMapKeys * 2; ++i) {
      sum += aFind(map, Key(i));
    }
    benchmark::DoNotOptimize(sum);
  }
  // 100,000 inserts and 200,000 lookups make 300,000 items per iteration.
  aState.SetItemsProcessed(aState.iterations() * kMapKeys * 3);
}

void BM_EngineHashMap(benchmark::State& aState) {
  using Map = js::EngineHashMap<uint64_t, uint32_t>;
  MapWorkload<Map>(
      aState, [](Map& m, uint64_t k, uint32_t v) { (void)m.Put(k, v); },
      [](Map& m, uint64_t k) -> uint64_t {
        auto p = m.Find(k);
        // A miss counts as 0 and leaves the sum unchanged, as in the other maps' lookups.
        return p ? p->value : 0;
      });
}

void BM_UnorderedMap(benchmark::State& aState) {
  using Map = std::unordered_map<uint64_t, uint32_t>;
  MapWorkload<Map>(
      aState, [](Map& m, uint64_t k, uint32_t v) { m.emplace(k, v); },
      [](Map& m, uint64_t k) -> uint64_t {
        auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
      });
}

#ifdef VORNIX_BENCH_ABSL
void BM_AbslFlatHashMap(benchmark::State& aState) {
  using Map = absl::flat_hash_map<uint64_t, uint32_t>;
  MapWorkload<Map>(
      aState, [](Map& m, uint64_t k, uint32_t v) { m.emplace(k, v); },
      [](Map& m, uint64_t k) -> uint64_t {
        auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
      });
}
BENCHMARK(BM_AbslFlatHashMap);
#endif

BENCHMARK(BM_LifoAlloc_Small);
BENCHMARK(BM_Pmr_Small);
BENCHMARK(BM_Malloc_Small);
BENCHMARK(BM_EngineAtoms_Existing);
BENCHMARK(BM_UnorderedSet_Existing);
BENCHMARK(BM_KelcomAtoms_Existing);
BENCHMARK(BM_EngineAtoms_New);
BENCHMARK(BM_UnorderedSet_New);
BENCHMARK(BM_KelcomAtoms_New);
BENCHMARK(BM_EngineHashMap);
BENCHMARK(BM_UnorderedMap);

}  // namespace

BENCHMARK_MAIN();
