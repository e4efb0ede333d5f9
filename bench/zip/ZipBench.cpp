// Opening an archive and reading every entry with CRC checks, whole or through the reader
// component's entry streams in 4 KiB reads, against the same inflation done with zlib's own
// stream loop over the already located compressed bytes.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "bench/zip/ZipBenchData.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/bqIInputStream.h"
#include "vazazar/zip/bqJAR.h"
#include "vazazar/zip/bqZipArchive.h"
#include "vazazar/zip/tests/ZipTestSupport.h"

namespace {

// The shared input. entries, compressed and crcs run in parallel, so index i means the same file
// in each; totalBytes is the sum of the uncompressed sizes.
struct Corpus {
  std::vector<ziptest::Entry> entries;
  std::string archive;
  std::vector<std::string> compressed;
  std::vector<uint32_t> crcs;
  size_t totalBytes = 0;
};

// A read that failed or came up short must stop the benchmark, not look fast.
void RequireAllRead(size_t aTotal, const Corpus& aCorpus, const char* aWhat) {
  // Compares for equality, so reading too much stops the run as well as reading too little.
  if (aTotal != aCorpus.totalBytes) {
    fprintf(stderr, "benchmark read %zu of %zu bytes: %s\n", aTotal, aCorpus.totalBytes, aWhat);
    abort();
  }
}

const Corpus& GetCorpus() {
  // Built once, by whichever benchmark runs first, and const from then on. Benchmarks may
  // therefore keep pointers into the archive bytes.
  static const Corpus corpus = [] {
    // The reader logs, so logging comes up before the first archive opens.
    halvane::LogModuleManager::Init(0, nullptr);
    Corpus c;
    for (int i = 0; i < bench::kZipBenchEntries; ++i) {
      const std::string data = bench::ZipBenchEntryData(i);
      c.entries.emplace_back(bench::ZipBenchEntryName(i), data, uint16_t(8));
      // Raw deflate data without the zlib header, which decides the window argument of the inflate
      // loop below.
      c.compressed.push_back(ziptest::RawDeflate(data));
    }
    c.archive = ziptest::Build(c.entries).bytes;
    for (const ziptest::Entry& e : c.entries) {
      c.totalBytes += e.data.size();
      // Taken over the uncompressed data, since the inflate loop checks its output against it.
      c.crcs.push_back(uint32_t(
          crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size()))));
    }
    return c;
  }();
  return corpus;
}

// Opens the archive anew in each iteration, so indexing it is part of the measured time along with
// reading the entries.
void BM_ZipArchiveOpenAndReadAll(benchmark::State& aState) {
  const Corpus& corpus = GetCorpus();
  for (auto _ : aState) {
    RefPtr<bqZipHandle> handle;
    BENCH_CHECK(bqZipHandle::Init(reinterpret_cast<const uint8_t*>(corpus.archive.data()),
                                  uint32_t(corpus.archive.size()), getter_AddRefs(handle)));
    RefPtr<bqZipArchive> zip = bqZipArchive::OpenArchive(handle, nullptr, false);
    if (!zip) abort();
    size_t total = 0;
    for (const ziptest::Entry& e : corpus.entries) {
      bqZipItemPtr entry(zip, e.name.c_str(), true);
      // A null buffer means the entry could not be read; the lengths are summed for the check
      // after the loop.
      if (!entry.Buffer()) abort();
      total += entry.Length();
    }
    RequireAllRead(total, corpus, "bqZipItemPtr");
    benchmark::DoNotOptimize(total);
  }
  // Counts the size of the archive, not of the inflated data. The three benchmarks here use the
  // same figure, so their rates compare with each other.
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(corpus.archive.size()));
}
BENCHMARK(BM_ZipArchiveOpenAndReadAll);

void BM_ZlibInflateLoop(benchmark::State& aState) {
  const Corpus& corpus = GetCorpus();
  std::vector<uint8_t> out;
  for (auto _ : aState) {
    size_t total = 0;
    for (size_t i = 0; i < corpus.entries.size(); ++i) {
      const std::string& in = corpus.compressed[i];
      // Sized to the exact uncompressed length. The vector keeps its capacity between entries, so
      // it seldom has to allocate again.
      out.assign(corpus.entries[i].data.size(), 0);
      z_stream zs = {};
      // Negative window bits tell zlib to expect raw deflate data; with a positive value it would
      // look for a header that is not there and fail.
      if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) abort();
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      zs.avail_in = uInt(in.size());
      zs.next_out = out.data();
      zs.avail_out = uInt(out.size());
      // All input and enough room for all output are supplied, so a single call must reach the end
      // of the stream. Any other result aborts.
      if (inflate(&zs, Z_PARTIAL_FLUSH) != Z_STREAM_END) abort();
      total += zs.total_out;
      // Puts the cost of a checksum into this side too, and stops the run if the inflated bytes
      // are wrong.
      if (crc32(0, out.data(), uInt(zs.total_out)) != corpus.crcs[i]) abort();
      inflateEnd(&zs);
    }
    RequireAllRead(total, corpus, "inflate");
    benchmark::DoNotOptimize(total);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(corpus.archive.size()));
}
BENCHMARK(BM_ZlibInflateLoop);

// Opens the archive in each iteration as well, but pulls the entries through a 4096-byte buffer
// instead of taking them whole.
void BM_JarStreamReadAll(benchmark::State& aState) {
  const Corpus& corpus = GetCorpus();
  char buffer[4096];
  for (auto _ : aState) {
    RefPtr<bqJAR> jar = new bqJAR();
    BENCH_CHECK(jar->OpenMemory(corpus.archive.data(), uint32_t(corpus.archive.size())));
    size_t total = 0;
    for (const ziptest::Entry& e : corpus.entries) {
      RefPtr<bqIInputStream> stream;
      BENCH_CHECK(
          jar->GetInputStream(bqCString(e.name.data(), e.name.size()), getter_AddRefs(stream)));
      uint32_t got = 0;
      // A successful read of 0 bytes marks the end. An entry of about 9 KiB takes at least three
      // reads with data and one more that returns 0.
      do {
        BENCH_CHECK(stream->Read(buffer, sizeof(buffer), &got));
        total += got;
      } while (got > 0);
    }
    RequireAllRead(total, corpus, "bqJAR stream");
    benchmark::DoNotOptimize(total);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(corpus.archive.size()));
}
BENCHMARK(BM_JarStreamReadAll);

}  // namespace
