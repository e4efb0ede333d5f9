// Writing the 300 entries of the archive benchmarks' data set as one deflated archive with the
// writer (headers, CRC-32, the central directory, and the working copy flushed to the disk and
// put in place), against zlib's raw deflate of the same entries at the same level written to one
// file that is flushed to the disk as well.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchCheck.h"
#include "bench/zip/ZipBenchData.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/base/bqFileStreams.h"
#include "zipwriter/ZipWriter.h"

namespace {

constexpr int kLevel = 6;

struct Corpus {
  std::vector<std::string> names;
  std::vector<std::string> data;
  size_t totalBytes = 0;
  std::string dir;
  // The scratch directory goes with the program.
  ~Corpus() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const Corpus& GetCorpus() {
  static const Corpus corpus = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    Corpus c;
    for (int i = 0; i < bench::kZipBenchEntries; ++i) {
      c.names.push_back(bench::ZipBenchEntryName(i));
      c.data.push_back(bench::ZipBenchEntryData(i));
      c.totalBytes += c.data.back().size();
    }
    char dir[] = "/tmp/bench-zipwriter-XXXXXX";
    if (!mkdtemp(dir)) {
      abort();
    }
    c.dir = dir;
    return c;
  }();
  return corpus;
}

// The Windows form of a host path: drive C: is the host's root.
bqString WindowsPath(const std::string& aHostPath) {
  bqString path;
  path.AppendChars(u"C:");
  for (char c : aHostPath) {
    path.AppendChar(c == '/' ? u'\\' : char16_t(static_cast<unsigned char>(c)));
  }
  return path;
}

bqCString Text(const std::string& aText) {
  bqCString text;
  text.AssignChars(aText.data(), aText.size());
  return text;
}

void BM_ZipWriterAddAll(benchmark::State& aState) {
  const Corpus& corpus = GetCorpus();
  bqCOMPtr<bqIFile> file;
  BENCH_CHECK(BQ_NewLocalFile(WindowsPath(corpus.dir + "/ours.zip"), getter_AddRefs(file)));
  for (auto _ : aState) {
    RefPtr<ZipWriter> zip = new ZipWriter();
    BENCH_CHECK(zip->Open(file, BQ_FILE_RDWR | BQ_FILE_CREATE_FILE | BQ_FILE_TRUNCATE));
    for (size_t i = 0; i < corpus.names.size(); ++i) {
      bqCOMPtr<bqIInputStream> stream;
      BENCH_CHECK(BQ_NewByteInputStream(getter_AddRefs(stream), corpus.data[i].data(),
                                        corpus.data[i].size(), bqAssignmentType::Depend));
      BENCH_CHECK(zip->AddEntryStream(Text(corpus.names[i]), 1614834368LL * 1000000, kLevel,
                                      stream, false));
    }
    BENCH_CHECK(zip->Close());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(corpus.totalBytes));
}
BENCHMARK(BM_ZipWriterAddAll)->Unit(benchmark::kMillisecond);

void BM_ZlibDeflateToFile(benchmark::State& aState) {
  const Corpus& corpus = GetCorpus();
  const std::string path = corpus.dir + "/peer.bin";
  std::vector<unsigned char> out(64 * 1024);
  for (auto _ : aState) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    uint32_t crcs = 0;
    for (const std::string& data : corpus.data) {
      z_stream zs = {};
      if (deflateInit2(&zs, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        abort();
      }
      crcs ^= uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs.avail_in = uInt(data.size());
      int zr;
      do {
        zs.next_out = out.data();
        zs.avail_out = uInt(out.size());
        zr = deflate(&zs, Z_FINISH);
        const size_t produced = out.size() - zs.avail_out;
        if (produced && fwrite(out.data(), 1, produced, f) != produced) abort();
      } while (zr == Z_OK);
      if (zr != Z_STREAM_END) abort();
      deflateEnd(&zs);
    }
    if (fflush(f) != 0 || fsync(fileno(f)) != 0 || fclose(f) != 0) abort();
    benchmark::DoNotOptimize(crcs);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(corpus.totalBytes));
}
BENCHMARK(BM_ZlibDeflateToFile)->Unit(benchmark::kMillisecond);

}  // namespace
