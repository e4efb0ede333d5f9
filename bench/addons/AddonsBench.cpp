// The compressed JSON container (header, checks and the output array) against LZ4's default
// block compressor and safe decoder on the same 1 MiB of JSON; and listing a 10,000-entry archive
// through the add-on service (URI split, cache, UTF-16 names) against the zip reader's own find
// loop over the same cached reader.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/chrome/bqIURI.h"
#include "kelcom/containers/bqStringEnumerator.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/encoding/Lz4Container.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "toolkit/addons/AddonStartupHooks.h"
#include "toolkit/addons/AddonStartupService.h"
#include "vazazar/zip/bqJAR.h"
#include "vazazar/zip/tests/ZipTestSupport.h"

namespace {

// Checks values, where BENCH_CHECK checks result codes. It is an ordinary function, so the check
// also runs in builds with NDEBUG, where an assert would vanish.
void Require(bool aCondition, const char* aWhat) {
  if (!aCondition) {
    fprintf(stderr, "benchmark result wrong: %s\n", aWhat);
    abort();
  }
}

// Built on the first call and shared by the four container benchmarks, so both sides work on
// identical bytes. The fixed seed gives the same text in every run. The callers fetch it before
// their loops, which keeps the building out of the timing.
const std::string& JSONText() {
  static const std::string sText = [] {
    std::string text = "{";
    uint32_t seed = 3;
    for (int i = 0; text.size() < (1u << 20) - 64; ++i) {
      // Unsigned 32-bit arithmetic wraps here by definition. From seed 3 the first step gives
      // 3310558080: bit 16 is set, so addon0 is enabled, and shifting right by 8 gives the path
      // extensions/12931867.xpi.
      seed = seed * 1103515245 + 12345;
      text += "\"addon" + std::to_string(i) +
              "@example.com\":{\"enabled\":" + ((seed >> 16) & 1 ? "true" : "false") +
              ",\"lastModifiedTime\":" + std::to_string(seed) + ",\"path\":\"extensions/" +
              std::to_string(seed >> 8) + ".xpi\"},";
    }
    // Every generated entry ends in a comma, so one last member is needed to keep the JSON valid.
    text += "\"end\":0}";
    return text;
  }();
  return sText;
}

void BM_ContainerEncode(benchmark::State& aState) {
  const std::string& text = JSONText();
  for (auto _ : aState) {
    // A new array each round, so that its allocation is timed as the peer's vector is.
    bqTArray<uint8_t> packed;
    BENCH_CHECK(halvane::EncodeLz4Container(std::span<const char>(text.data(), text.size()),
                                            halvane::kLz4ContainerMagic, packed));
    benchmark::DoNotOptimize(packed.Elements());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ContainerEncode);

void BM_ContainerEncode_Lz4Peer(benchmark::State& aState) {
  const std::string& text = JSONText();
  for (auto _ : aState) {
    // LZ4_compressBound gives the worst-case block size, so compression cannot fail for lack of
    // room. The vector also zero-fills those bytes inside the timed loop.
    std::vector<char> out(size_t(LZ4_compressBound(int(text.size()))));
    const int n = LZ4_compress_default(text.data(), out.data(), int(text.size()), int(out.size()));
    Require(n > 0, "LZ4_compress_default");
    benchmark::DoNotOptimize(out.data());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ContainerEncode_Lz4Peer);

void BM_ContainerDecode(benchmark::State& aState) {
  const std::string& text = JSONText();
  bqTArray<uint8_t> packed;
  // Packed once before the loop, so that only decoding is timed.
  BENCH_CHECK(halvane::EncodeLz4Container(std::span<const char>(text.data(), text.size()),
                                          halvane::kLz4ContainerMagic, packed));
  for (auto _ : aState) {
    bqTArray<uint8_t> payload;
    BENCH_CHECK(
        halvane::DecodeLz4Container(std::span<const uint8_t>(packed.Elements(), packed.Length()),
                                    halvane::kLz4ContainerMagic, payload));
    Require(payload.Length() == text.size(), "decoded length");
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ContainerDecode);

void BM_ContainerDecode_Lz4Peer(benchmark::State& aState) {
  const std::string& text = JSONText();
  std::vector<char> block(size_t(LZ4_compressBound(int(text.size()))));
  const int n =
      LZ4_compress_default(text.data(), block.data(), int(text.size()), int(block.size()));
  Require(n > 0, "LZ4_compress_default");
  for (auto _ : aState) {
    std::vector<char> out(text.size());
    const int got = LZ4_decompress_safe(block.data(), out.data(), n, int(out.size()));
    // LZ4 reports a malformed block with a negative count, which turns into a huge size_t and
    // fails this comparison as well.
    Require(size_t(got) == text.size(), "LZ4_decompress_safe");
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ContainerDecode_Lz4Peer);

constexpr int kEntries = 10000;

// The constructor's order matters: the temporary file must exist before its path is turned into a
// file object and a URI, and the cache must be in sCache before the hook that hands it out is
// installed.
struct Archive {
  Archive() {
    halvane::LogModuleManager::Init(0, nullptr);
    halvane::MarkCurrentThreadAsMain();
    std::vector<ziptest::Entry> entries;
    for (int i = 0; i < kEntries; ++i) {
      // Spreads the names over 100 directories of 100 files each; entry 107 is
      // content/dir7/file107.js.
      entries.emplace_back(
          "content/dir" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".js", "x");
    }
    temp = std::make_unique<ziptest::TempFile>(u"bench-addons-listing.xpi",
                                               ziptest::Build(entries).bytes);
    BENCH_CHECK(BQ_NewLocalFile(bqString(temp->Path()), getter_AddRefs(file)));
    cache = new bqZipReaderCache();
    BENCH_CHECK(cache->Init(4));
    sCache = cache;
    halvane::addons::AddonStartupHooks hooks = halvane::addons::GetAddonStartupHooks();
    // The lambda captures nothing and so reaches the cache through the static. The temporary smart
    // pointer gives the caller a reference of its own, leaving the one in the cache member alone.
    hooks.getJarZipReaderCache = [](bqIZipReaderCache** aCache) {
      *aCache = bqCOMPtr<bqIZipReaderCache>(sCache).forget();
      return BQ_OK;
    };
    halvane::addons::AddonStartupSeam().Install(hooks);
    bqCString spec("file:///");
    bqString path;
    BENCH_CHECK(file->GetPath(path));
    for (uint32_t i = 0; i < path.Length(); ++i) {
      // Each 16-bit unit is narrowed to one char, so the temporary path has to be plain ASCII.
      spec.AppendChar(path.CharAt(i) == u'\\' ? '/' : char(path.CharAt(i)));
    }
    BENCH_CHECK(BQ_NewURI(getter_AddRefs(uri), spec));
  }
  // Not an owning pointer: the cache member keeps the object alive.
  static inline bqIZipReaderCache* sCache = nullptr;
  std::unique_ptr<ziptest::TempFile> temp;
  bqCOMPtr<bqIFile> file;
  RefPtr<bqZipReaderCache> cache;
  bqCOMPtr<bqIURI> uri;
};

// Never deleted, so the installed hook can use sCache until the process ends. Both listing
// benchmarks get the same archive and cache, whichever runs first.
Archive& TheArchive() {
  static Archive* sArchive = new Archive();
  return *sArchive;
}

void BM_ListArchive(benchmark::State& aState) {
  Archive& archive = TheArchive();
  RefPtr<halvane::addons::AddonStartupService> service =
      halvane::addons::AddonStartupService::GetInstance();
  for (auto _ : aState) {
    bqTArray<bqString> names;
    BENCH_CHECK(service->EnumerateJAR(archive.uri, bqCString("content/*.js"), names));
    // The full count is expected, so the pattern's star has to match across the slash after the
    // directory name.
    Require(names.Length() == kEntries, "listed names");
  }
}
BENCHMARK(BM_ListArchive);

void BM_ListArchive_FindLoopPeer(benchmark::State& aState) {
  Archive& archive = TheArchive();
  for (auto _ : aState) {
    bqCOMPtr<bqIZipReader> reader;
    // Fetched inside the loop, so that the peer pays for the cache lookup in each round too.
    BENCH_CHECK(archive.cache->GetZip(archive.file, getter_AddRefs(reader)));
    bqCOMPtr<bqIUTF8StringEnumerator> names;
    BENCH_CHECK(reader->FindEntries(bqCString("content/*.js"), getter_AddRefs(names)));
    std::vector<bqCString> found;
    bool more = false;
    // A failing HasMore ends the loop like a finished list; the count check below then catches the
    // short result.
    while (BQ_SUCCEEDED(names->HasMore(&more)) && more) {
      bqCString name;
      BENCH_CHECK(names->GetNext(name));
      found.push_back(std::move(name));
    }
    Require(found.size() == kEntries, "found names");
  }
}
BENCHMARK(BM_ListArchive_FindLoopPeer);

}  // namespace
