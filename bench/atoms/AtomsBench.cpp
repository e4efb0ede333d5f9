// The atom table against the obvious peer: a std::unordered_set<std::u16string> behind a
// std::shared_mutex (shared for lookups, exclusive for insertions).
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "kelcom/atoms/InternedAtom.h"
#include "kelcom/atoms/bqQzAtoms.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace {

constexpr int kExistingCount = 4096;

class PeerAtomTable {
 public:
  const std::u16string* Atomize(const std::u16string& aText) {
    {
      std::shared_lock lock(mMutex);
      auto found = mSet.find(aText);
      if (found != mSet.end()) {
        return &*found;
      }
    }
    std::unique_lock lock(mMutex);
    return &*mSet.insert(aText).first;
  }
  void Clear() {
    std::unique_lock lock(mMutex);
    mSet.clear();
  }

 private:
  std::shared_mutex mMutex;
  std::unordered_set<std::u16string> mSet;
};

PeerAtomTable gPeer;
std::vector<std::u16string> gExisting;
std::vector<RefPtr<InternedAtom>> gExistingAtoms;
std::atomic<uint64_t> gFreshCounter{0};

// Half static-atom texts, half texts made dynamic once and kept alive; made before any benchmark
// thread starts.
void SetUpExistingTexts() {
  halvane::MarkCurrentThreadAsMain();
  halvane::InitAtomTable();
  for (int i = 0; i < kExistingCount; ++i) {
    std::u16string text;
    if (i % 2 == 0) {
      const InternedStaticAtom& atom = bqQzAtoms::Array()[(i / 2) % bqQzAtoms::kCount];
      text.assign(atom.GetUTF16String(), atom.GetLength());
    } else {
      text = u"existing-dynamic-" + std::u16string(1, char16_t(0x4E00 + i));
    }
    gExisting.push_back(text);
    gExistingAtoms.push_back(halvane::AtomizeString(text.c_str()));
    gPeer.Atomize(text);
  }
}

// A text nobody has atomized before: a per-process counter spelled in 16-bit units.
std::u16string FreshText() {
  uint64_t n = gFreshCounter.fetch_add(1, std::memory_order_relaxed);
  std::u16string text = u"fresh-";
  do {
    text.push_back(char16_t(0x4E00 + n % 4096));
    n /= 4096;
  } while (n);
  return text;
}

void BM_AtomTable_Existing(benchmark::State& aState) {
  size_t i = size_t(aState.thread_index()) * 977;
  for (auto _ : aState) {
    const std::u16string& text = gExisting[i++ % gExisting.size()];
    RefPtr<InternedAtom> atom = halvane::AtomizeString(text.c_str());
    benchmark::DoNotOptimize(atom.get());
  }
}

void BM_Peer_Existing(benchmark::State& aState) {
  size_t i = size_t(aState.thread_index()) * 977;
  for (auto _ : aState) {
    benchmark::DoNotOptimize(gPeer.Atomize(gExisting[i++ % gExisting.size()]));
  }
}

void BM_AtomTable_New(benchmark::State& aState) {
  for (auto _ : aState) {
    // Released at once: the atom stays in the table until a collection, as the peer's strings do.
    const std::u16string text = FreshText();
    RefPtr<InternedAtom> atom = halvane::AtomizeString(text.c_str());
    benchmark::DoNotOptimize(atom.get());
  }
}

void BM_Peer_New(benchmark::State& aState) {
  for (auto _ : aState) {
    const std::u16string text = FreshText();
    benchmark::DoNotOptimize(gPeer.Atomize(text));
  }
}

// Before main, so that no benchmark thread sees the texts half made.
const bool gSetUp = (SetUpExistingTexts(), true);

BENCHMARK(BM_AtomTable_Existing)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Peer_Existing)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AtomTable_New)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Peer_New)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
