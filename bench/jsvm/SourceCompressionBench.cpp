// Script source compression against zlib's one-shot calls in the same run: a 1 MB script text
// compressed into independently inflatable 64 KiB chunks and read back chunk by chunk, against
// compress2 and uncompress of the whole text; and reads of 256-unit ranges at pseudo-random
// positions, through the chunk cache and inflating one chunk per read, against inflating the
// whole text with uncompress for each read. Ratio ours / peer.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ScriptSource.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/SourceCompression.h"

namespace {

// The expression is evaluated in every build, unlike with assert, so calls that do the real work
// can be placed inside it. The do/while wrapper makes the macro a single statement that is usable
// after an unbraced if.
#define BENCH_REQUIRE(aExpr)                                  \
  do {                                                        \
    if (!(aExpr)) {                                           \
      fprintf(stderr, "benchmark step failed: %s\n", #aExpr); \
      abort();                                                \
    }                                                         \
  } while (0)

// 1,048,576 bytes, which is exactly 16 chunks of 64 KiB. The chunk loop below divides without
// rounding up and so relies on there being no partial last chunk.
constexpr size_t kTextLength = 1 << 20;
constexpr size_t kRangeLength = 256;

// Script-like text: a few hundred distinct lines repeated with varying identifiers.
const std::string& Text() {
  // Built on the first call and shared by all benchmarks afterwards, so both sides work on
  // identical bytes.
  static const std::string text = [] {
    std::string out;
    // A fixed seed makes the text the same in every run, and with it the compression ratio.
    uint32_t x = 12345;
    while (out.size() < kTextLength) {
      // The unsigned arithmetic wraps at 32 bits by design. The first step gives 3554416254, whose
      // shifted parts yield 236 and 52, so the text begins with "function f236(a, b) { return a *
      // 52 + b; }".
      x = x * 1103515245u + 12345u;
      out += "function f" + std::to_string((x >> 16) % 500) + "(a, b) { return a * " +
             std::to_string((x >> 8) % 97) + " + b; }\n";
    }
    // The last line appended usually overshoots, so it is cut to reach the exact length that the
    // chunk and range arithmetic assumes.
    out.resize(kTextLength);
    return out;
  }();
  return text;
}

std::vector<uint8_t> Chunked() {
  js::SourceCompressor compressor;
  BENCH_REQUIRE(compressor.init());
  uint8_t* out = nullptr;
  size_t length = 0;
  BENCH_REQUIRE(js::CompressSourceBytes(
      compressor, Text().data(), Text().size(), [](void*) { return false; }, nullptr, &out,
      &length));
  // The compressor hands over a buffer that the caller must release with js_free, so the bytes are
  // copied into a vector first.
  std::vector<uint8_t> bytes(out, out + length);
  js_free(out);
  return bytes;
}

void BM_Ours_CompressAndReadChunks(benchmark::State& aState) {
  const std::string& text = Text();
  std::vector<uint8_t> chunk(js::kCompressionChunkSize);
  // One compressor serves all iterations, which keeps its initialisation out of the measured time.
  js::SourceCompressor compressor;
  BENCH_REQUIRE(compressor.init());
  for (auto _ : aState) {
    uint8_t* out = nullptr;
    size_t length = 0;
    BENCH_REQUIRE(js::CompressSourceBytes(
        compressor, text.data(), text.size(), [](void*) { return false; }, nullptr, &out, &length));
    for (uint32_t i = 0; i < text.size() / js::kCompressionChunkSize; ++i) {
      // Each chunk is inflated by its index alone, without the ones before it. All go into the
      // same buffer, so only the last one remains there after the loop.
      BENCH_REQUIRE(js::DecompressChunk(out, length, text.size(), i, chunk.data(), chunk.size()));
    }
    benchmark::DoNotOptimize(chunk.data());
    // Every iteration receives a new buffer, so it must be freed inside the loop. Its allocation
    // and release are part of our measured time, while the peer reuses its vectors.
    js_free(out);
  }
  // Counts the text once per iteration although it is both compressed and read back; the peer
  // counts the same way.
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
}

void BM_Peer_ZlibCompress2AndUncompress(benchmark::State& aState) {
  const std::string& text = Text();
  // compressBound gives the worst-case output size, so compress2 can't run out of room even on
  // text that doesn't shrink.
  std::vector<uint8_t> packed(compressBound(text.size()));
  std::vector<uint8_t> back(text.size());
  for (auto _ : aState) {
    // In and out parameter: it must hold the buffer's capacity before compress2 and holds the
    // packed size afterwards, which uncompress then takes as its input length. Hence the reset in
    // each iteration.
    uLongf length = packed.size();
    BENCH_REQUIRE(compress2(packed.data(), &length, reinterpret_cast<const Bytef*>(text.data()),
                            text.size(), 2) == Z_OK);
    uLongf backLength = back.size();
    BENCH_REQUIRE(uncompress(back.data(), &backLength, packed.data(), length) == Z_OK);
    benchmark::DoNotOptimize(back.data());
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(text.size()));
}

// aState.range(0): 1 reads through the runtime's chunk cache, 0 inflates the chunk every time.
void BM_Ours_RandomRanges(benchmark::State& aState) {
  // The benchmark runs once per argument in the same process, so a later run finds the singleton
  // already made and must not make it again.
  BENCH_REQUIRE(js::SharedImmutableStringsCache::hasSingleton() ||
                js::SharedImmutableStringsCache::initSingleton());
  std::vector<uint8_t> bytes = Chunked();
  js::ScriptSource* source = js::ScriptSource::New();
  BENCH_REQUIRE(source->setDecodedCompressedText<char>(bytes.data(), bytes.size(), kTextLength));
  js::DecompressedChunkCache cache;
  js::DecompressedChunkCache* maybeCache = aState.range(0) ? &cache : nullptr;
  // Same seed and same step as the peer, so both read the same sequence of positions.
  uint32_t x = 7;
  for (auto _ : aState) {
    x = x * 1664525u + 1013904223u;
    // The modulus keeps begin + 256 inside the text. The first step gives x = 1025555898 and begin
    // = 861117, which lies in chunk 13.
    size_t begin = (x >> 8) % (kTextLength - kRangeLength);
    // Declared before the pointer it serves and kept until the end of the iteration, so whatever
    // it holds outlives the last use of the units.
    js::ChunkHolder holder;
    const char* units = source->units<char>(maybeCache, holder, begin, kRangeLength);
    BENCH_REQUIRE(units);
    benchmark::DoNotOptimize(units);
  }
  source->Release();
}

void BM_Peer_RandomRangesByInflatingTheWholeText(benchmark::State& aState) {
  const std::string& text = Text();
  // The text is packed once before timing; the loop measures inflating only.
  std::vector<uint8_t> packed(compressBound(text.size()));
  uLongf length = packed.size();
  BENCH_REQUIRE(compress2(packed.data(), &length, reinterpret_cast<const Bytef*>(text.data()),
                          text.size(), 2) == Z_OK);
  std::vector<uint8_t> back(text.size());
  std::vector<char> range(kRangeLength);
  uint32_t x = 7;
  for (auto _ : aState) {
    x = x * 1664525u + 1013904223u;
    size_t begin = (x >> 8) % (kTextLength - kRangeLength);
    uLongf backLength = back.size();
    BENCH_REQUIRE(uncompress(back.data(), &backLength, packed.data(), length) == Z_OK);
    // Copies the range out, so that the peer too ends with the 256 wanted bytes, after inflating
    // the full 1 MB to reach them.
    memcpy(range.data(), back.data() + begin, kRangeLength);
    benchmark::DoNotOptimize(range.data());
  }
}

BENCHMARK(BM_Ours_CompressAndReadChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_ZlibCompress2AndUncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_RandomRanges)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Peer_RandomRangesByInflatingTheWholeText)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace, where main would not be the
// program's entry point.
BENCHMARK_MAIN();
