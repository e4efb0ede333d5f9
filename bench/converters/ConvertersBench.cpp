/*
 * Times how fast gzip, brotli and zstd bodies are decoded through bqHTTPCompressConv and through
 * the plain library calls, and how fast one parameter is found in a long Content-Disposition style
 * header. One generated text is compressed once per format and kept in function statics, so both
 * sides of a pair decode the same bytes. A converter run feeds the body in chunks to the
 * converter, which passes decoded data to a listener that counts it. The peer loops do the same
 * with a reused buffer, and both sides compare the count with the size of the text.
 */
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchCheck.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "vazazar/converters/bqHTTPCompressConv.h"
#include "vazazar/mime/bqMIMEHeaderParam.h"

namespace {

// The converter logs through its modules, which exist once the manager is set up.
[[maybe_unused]] const bool sLogging = [] {
  halvane::LogModuleManager::Init(0, nullptr);
  return true;
}();

// 64u << 20 is 67108864 bytes. It is the decoded size, which the runs check their totals against
// and report as throughput.
constexpr size_t kBodySize = 64u << 20;
// Converter and peer loops split the compressed body at the same 16384-byte steps, so neither side
// gains from larger input pieces.
constexpr uint32_t kChunk = 16 * 1024;

const std::string& Plain() {
  // The text is built on the first call and shared afterwards. The compressed bodies hold no
  // pointer into it, but they are built from it on their own first call.
  static const std::string sPlain = [] {
    static const char* const kWords[] = {"alpha ",   "beta ", "gamma ", "delta\n",
                                         "epsilon ", "zeta ", "eta ",   "theta, "};
    std::string text;
    text.reserve(kBodySize);
    // The fixed seed gives the same text on each run, and the unsigned arithmetic wraps at 32
    // bits. The first step turns 1 into 1103527590; shifted right by 16 that is 16838, and 16838 %
    // 8 is 6, so the text starts with "eta " followed by 27590.
    uint32_t state = 1;
    while (text.size() < kBodySize) {
      state = state * 1103515245u + 12345u;
      // The low bits of such a generator repeat after a few steps, so the word is picked from bit
      // 16 upwards.
      text += kWords[(state >> 16) % 8];
      text += std::to_string(state % 100000);
    }
    // The last append can run past the end, so the text is cut to exactly kBodySize; the checks on
    // decoded totals depend on that.
    text.resize(kBodySize);
    return text;
  }();
  return sPlain;
}

const std::string& GzipBody() {
  static const std::string sBody = [] {
    z_stream stream{};
    // A windowBits value of 31 is 15 + 16: the largest window, 32 KiB, with a gzip header and
    // trailer in place of the zlib ones.
    BENCH_CHECK(deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK
                    ? BQ_OK
                    : BQ_ERROR_FAILURE);
    // The bound is asked for after deflateInit2 because it depends on the chosen settings. With
    // that much room a single deflate call with Z_FINISH can reach Z_STREAM_END.
    std::string out(deflateBound(&stream, uLong(Plain().size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Plain().data()));
    stream.avail_in = uInt(Plain().size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    BENCH_CHECK(deflate(&stream, Z_FINISH) == Z_STREAM_END ? BQ_OK : BQ_ERROR_FAILURE);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
  }();
  return sBody;
}

const std::string& BrotliBody() {
  static const std::string sBody = [] {
    // size goes in as the capacity of the buffer and comes back as the real compressed length,
    // which the resize below uses.
    size_t size = BrotliEncoderMaxCompressedSize(Plain().size());
    std::string out(size, '\0');
    BENCH_CHECK(BrotliEncoderCompress(4, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, Plain().size(),
                                      reinterpret_cast<const uint8_t*>(Plain().data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data()))
                    ? BQ_OK
                    : BQ_ERROR_FAILURE);
    out.resize(size);
    return out;
  }();
  return sBody;
}

const std::string& ZstdBody() {
  static const std::string sBody = [] {
    std::string out(ZSTD_compressBound(Plain().size()), '\0');
    size_t size = ZSTD_compress(out.data(), out.size(), Plain().data(), Plain().size(), 3);
    // ZSTD_compress returns a length or an error code in the same size_t, so it is tested before
    // it is used as a length.
    BENCH_CHECK(ZSTD_isError(size) ? BQ_ERROR_FAILURE : BQ_OK);
    out.resize(size);
    return out;
  }();
  return sBody;
}

// Reads every decoded byte, as a consumer would.
class CountingListener final : public bqIStreamListener {
 public:
  BQ_DECL_ISUPPORTS
  bqresult OnStartRequest(bqIRequest*) override { return BQ_OK; }
  bqresult OnStopRequest(bqIRequest*, bqresult) override { return BQ_OK; }
  bqresult OnDataAvailable(bqIRequest*, bqIInputStream* aStream, uint64_t,
                           uint32_t aCount) override {
    // A Read may return less than was asked for, so the loop runs until aCount is used up. With
    // full reads, 150000 bytes arrive as 65536, 65536 and 18928.
    while (aCount) {
      uint32_t read = 0;
      BQ_TRY(aStream->Read(mBuffer, aCount < sizeof(mBuffer) ? aCount : sizeof(mBuffer), &read));
      // A read of zero bytes while some are still due has to end in failure, or the loop would
      // spin forever.
      if (!read) return BQ_ERROR_FAILURE;
      mTotal += read;
      aCount -= read;
    }
    return BQ_OK;
  }
  uint64_t mTotal = 0;

 private:
  // The private destructor rules out stack instances and a delete from outside, so the object
  // lives by its reference count.
  ~CountingListener() = default;
  char mBuffer[64 * 1024];
};

BQ_IMPL_ISUPPORTS(CountingListener, bqIStreamListener, bqIRequestObserver)

void RunConverter(benchmark::State& aState, const char* aCoding, const std::string& aBody) {
  for (auto _ : aState) {
    // A converter holds the state of one stream, so each iteration makes a new one, and its
    // construction is part of the measured time.
    RefPtr<halvane::net::bqHTTPCompressConv> converter = new halvane::net::bqHTTPCompressConv();
    RefPtr<CountingListener> listener = new CountingListener();
    // The coding and the listener are handed over first, then come the start, the chunks in order
    // and the stop.
    BENCH_CHECK(converter->AsyncConvertData(aCoding, "uncompressed", listener.get(), nullptr));
    BENCH_CHECK(converter->OnStartRequest(nullptr));
    for (size_t offset = 0; offset < aBody.size(); offset += kChunk) {
      // The last chunk is whatever remains: a body of 40000 bytes is sent as 16384, 16384 and
      // 7232.
      uint32_t count = uint32_t(std::min<size_t>(kChunk, aBody.size() - offset));
      bqCOMPtr<bqIInputStream> stream;
      // The bytes belong to aBody, a function static in the callers, which outlives the stream.
      BENCH_CHECK(BQ_NewByteInputStream(getter_AddRefs(stream), aBody.data() + offset, count,
                                        bqAssignmentType::Depend));
      BENCH_CHECK(converter->OnDataAvailable(nullptr, stream, offset, count));
    }
    BENCH_CHECK(converter->OnStopRequest(nullptr, BQ_OK));
    BENCH_CHECK(listener->mTotal == kBodySize ? BQ_OK : BQ_ERROR_FAILURE);
  }
  // Throughput counts decoded bytes, so formats with different compression ratios can be compared.
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(kBodySize));
}

// The body is an argument, so the compression finishes before RunConverter enters its timed loop.
void BM_Converter_Gzip(benchmark::State& aState) { RunConverter(aState, "gzip", GzipBody()); }
void BM_Converter_Brotli(benchmark::State& aState) { RunConverter(aState, "br", BrotliBody()); }
void BM_Converter_Zstd(benchmark::State& aState) { RunConverter(aState, "zstd", ZstdBody()); }

void BM_Peer_Inflate(benchmark::State& aState) {
  const std::string& body = GzipBody();
  std::vector<uint8_t> output(3 * kChunk);
  for (auto _ : aState) {
    z_stream stream{};
    BENCH_CHECK(inflateInit2(&stream, 31) == Z_OK ? BQ_OK : BQ_ERROR_FAILURE);
    uint64_t total = 0;
    for (size_t offset = 0; offset < body.size(); offset += kChunk) {
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data() + offset));
      stream.avail_in = uInt(std::min<size_t>(kChunk, body.size() - offset));
      int code;
      // A completely filled buffer may mean that more output is pending for the same input, so
      // inflate is called again. If nothing was pending, that call returns Z_BUF_ERROR, adds
      // nothing to total and ends the loop without harming the stream.
      do {
        stream.next_out = output.data();
        stream.avail_out = uInt(output.size());
        code = inflate(&stream, Z_NO_FLUSH);
        total += output.size() - stream.avail_out;
      } while (code == Z_OK && stream.avail_out == 0);
    }
    inflateEnd(&stream);
    BENCH_CHECK(total == kBodySize ? BQ_OK : BQ_ERROR_FAILURE);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(kBodySize));
}

void BM_Peer_Brotli(benchmark::State& aState) {
  const std::string& body = BrotliBody();
  std::vector<uint8_t> output(128 * 1024);
  for (auto _ : aState) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    uint64_t total = 0;
    for (size_t offset = 0; offset < body.size(); offset += kChunk) {
      size_t availableIn = std::min<size_t>(kChunk, body.size() - offset);
      const uint8_t* nextIn = reinterpret_cast<const uint8_t*>(body.data() + offset);
      BrotliDecoderResult result;
      // The decoder advances nextIn and availableIn itself, so they are set once per chunk, while
      // the output window is reset on each call. A request for more input ends the loop and moves
      // on to the next chunk.
      do {
        size_t availableOut = output.size();
        uint8_t* nextOut = output.data();
        result = BrotliDecoderDecompressStream(state, &availableIn, &nextIn, &availableOut,
                                               &nextOut, nullptr);
        total += output.size() - availableOut;
      } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    }
    BrotliDecoderDestroyInstance(state);
    BENCH_CHECK(total == kBodySize ? BQ_OK : BQ_ERROR_FAILURE);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(kBodySize));
}

void BM_Peer_Zstd(benchmark::State& aState) {
  const std::string& body = ZstdBody();
  std::vector<uint8_t> output(ZSTD_DStreamOutSize());
  for (auto _ : aState) {
    ZSTD_DStream* stream = ZSTD_createDStream();
    uint64_t total = 0;
    for (size_t offset = 0; offset < body.size(); offset += kChunk) {
      ZSTD_inBuffer in = {body.data() + offset, std::min<size_t>(kChunk, body.size() - offset), 0};
      while (in.pos < in.size) {
        ZSTD_outBuffer out;
        // Using up the input is not enough to stop: a full output buffer can leave decoded data
        // inside the stream, so the call repeats until the buffer comes back partly empty.
        do {
          out = {output.data(), output.size(), 0};
          size_t result = ZSTD_decompressStream(stream, &out, &in);
          BENCH_CHECK(ZSTD_isError(result) ? BQ_ERROR_FAILURE : BQ_OK);
          total += out.pos;
        } while (out.pos == out.size);
      }
    }
    ZSTD_freeDStream(stream);
    BENCH_CHECK(total == kBodySize ? BQ_OK : BQ_ERROR_FAILURE);
  }
  aState.SetBytesProcessed(int64_t(aState.iterations()) * int64_t(kBodySize));
}

std::string Disposition() {
  // Nineteen quoted parameters, p0 to p18, stand before the filename, so a lookup has to get past
  // all of them.
  std::string header = "attachment";
  for (int i = 0; i < 19; ++i)
    header += "; p" + std::to_string(i) + "=\"value " + std::to_string(i) + "\"";
  return header + "; filename=\"report-2026.pdf\"";
}

void BM_GetParameterHTTP(benchmark::State& aState) {
  std::string text = Disposition();
  bqCString header;
  header.AssignChars(text.data(), text.size());
  bqString value;
  for (auto _ : aState) {
    BENCH_CHECK(halvane::net::GetParameterHTTP(header, "filename", value));
    benchmark::DoNotOptimize(value.Data());
  }
}

// The same parameter found by a plain scan: split at ';', compare the name, strip the quotes.
void BM_StringViewScan(benchmark::State& aState) {
  std::string text = Disposition();
  for (auto _ : aState) {
    std::string_view rest(text);
    std::string_view found;
    while (!rest.empty()) {
      // With no semicolon left, find gives npos, substr takes the whole remainder, and rest
      // becomes empty, which ends the loop. Splitting this way relies on Disposition() putting no
      // semicolon inside a quoted value.
      size_t semicolon = rest.find(';');
      std::string_view part = rest.substr(0, semicolon);
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      if (part.starts_with("filename=")) {
        // 9 is the length of "filename=". The quoted value has 17 characters, and taking 15 from
        // position 1 leaves report-2026.pdf.
        found = part.substr(9);
        if (found.size() >= 2 && found.front() == '"') found = found.substr(1, found.size() - 2);
      }
    }
    benchmark::DoNotOptimize(found.data());
  }
}

}  // namespace

BENCHMARK(BM_Converter_Gzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_Inflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Converter_Brotli)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_Brotli)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Converter_Zstd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_Zstd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetParameterHTTP);
BENCHMARK(BM_StringViewScan);
