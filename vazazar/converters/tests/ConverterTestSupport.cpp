/*
 * Makes inputs for the converter tests and drives a converter with them. Plain text goes through
 * the zlib, Brotli or Zstandard encoder in memory, is cut into chunk lengths that add up to the
 * body, and reaches the converter as start, data and stop calls. The text and chunk generators
 * depend on their arguments alone, so a failing input can be repeated. The hooks capture nothing
 * and work through static members, which therefore have to be cleared for every test.
 */
#include "vazazar/converters/tests/ConverterTestSupport.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include "kelcom/streams/bqStringInputStream.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"

namespace convertertest {

std::vector<std::string> ConverterTest::sEvents;
std::vector<uint8_t> ConverterTest::sDictionary;
bool ConverterTest::sHasDictionary = false;

namespace {

// The window bits also choose the framing: 15 writes a zlib header and trailer, 15 + 16 a gzip
// one, and -15 bare deflate data.
std::string Deflate(const std::string& aPlain, int aWindowBits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, aWindowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, uLong(aPlain.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aPlain.data()));
  stream.avail_in = uInt(aPlain.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = uInt(out.size());
  // One call can finish the stream because deflateBound sized the output; Z_OK here would mean
  // that output is still pending.
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::string Gzip(const std::string& aPlain) { return Deflate(aPlain, 15 + 16); }
std::string ZlibDeflate(const std::string& aPlain) { return Deflate(aPlain, 15); }
std::string RawDeflate(const std::string& aPlain) { return Deflate(aPlain, -15); }

std::string Brotli(const std::string& aPlain) {
  // Passed in as the capacity of the buffer and overwritten with the encoded length, which the
  // final resize uses.
  size_t size = BrotliEncoderMaxCompressedSize(aPlain.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, aPlain.size(),
                                    reinterpret_cast<const uint8_t*>(aPlain.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string Zstd(const std::string& aPlain, const std::string& aDictionary) {
  std::string out(ZSTD_compressBound(aPlain.size()), '\0');
  ZSTD_CCtx* context = ZSTD_createCCtx();
  size_t size =
      aDictionary.empty()
          ? ZSTD_compressCCtx(context, out.data(), out.size(), aPlain.data(), aPlain.size(), 3)
          : ZSTD_compress_usingDict(context, out.data(), out.size(), aPlain.data(), aPlain.size(),
                                    aDictionary.data(), aDictionary.size(), 3);
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

std::string SampleText(size_t aLength, uint32_t aSeed) {
  static const char* const kWords[] = {"alpha ",   "beta ", "gamma ", "delta\n",
                                       "epsilon ", "zeta ", "eta ",   "theta, "};
  std::string out;
  uint32_t state = aSeed;
  while (out.size() < aLength) {
    // Unsigned arithmetic wraps, which the generator relies on. Seed 1 gives 1103527590 first; its
    // upper half is 16838, and 16838 % 8 is 6, so the text starts with "eta ".
    state = state * 1103515245u + 12345u;
    out += kWords[(state >> 16) % 8];
    if ((state >> 8) % 5 == 0) out += std::to_string(state % 1000);
  }
  // The last word or number may run past the requested length.
  out.resize(aLength);
  return out;
}

std::vector<uint32_t> ChunkLengths(size_t aLength, Chunking aChunking, uint32_t aSeed) {
  std::vector<uint32_t> chunks;
  uint32_t state = aSeed;
  size_t left = aLength;
  while (left) {
    uint32_t length = uint32_t(left);
    if (aChunking == Chunking::kOneByte) {
      length = 1;
    } else if (aChunking == Chunking::kRandom) {
      state = state * 1103515245u + 12345u;
      // Between 1 and 97 bytes, never more than is left. Seed 7 gives 52332 in the upper half, and
      // 1 + 52332 % 97 makes the first chunk 50 bytes.
      length = uint32_t(std::min<size_t>(left, 1 + (state >> 16) % 97));
    }
    chunks.push_back(length);
    left -= length;
  }
  return chunks;
}

void ConverterTest::SetUp() {
  RequestTest::SetUp();
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  ASSERT_TRUE(Preferences::InitStaticMembers());
  StaticPrefMirrors::InitDefaults();
  StaticPrefMirrors::RegisterAlwaysMirrors();
  sEvents.clear();
  sDictionary.clear();
  sHasDictionary = false;
  // Starts from a copy of the current hooks, so that only the two set below differ.
  halvane::net::ConverterHooks hooks = halvane::net::GetConverterHooks();
  hooks.recordDecodingError = [](const char* aType, const bqACString& aSite) {
    sEvents.push_back(std::string(aType) + "@" + std::string(aSite.Data(), aSite.Length()));
  };
  hooks.compressionDictionary = [](bqIRequest*, std::vector<uint8_t>* aBytes, bool* aReady) {
    if (!sHasDictionary) return BQ_ERROR_NOT_AVAILABLE;
    *aBytes = sDictionary;
    *aReady = true;
    return BQ_OK;
  };
  mHooks.emplace(halvane::net::ConverterSeam(), hooks);
}

void ConverterTest::TearDown() {
  mHooks.reset();
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  RequestTest::TearDown();
}

// The stop is sent even when the start or a chunk fails, and then carries that failure instead of
// aStopStatus. The result of OnStopRequest is returned only if everything before it succeeded.
bqresult ConverterTest::Feed(bqIStreamListener* aConverter, bqIRequest* aRequest,
                             const std::string& aBody, const std::vector<uint32_t>& aChunks,
                             bqresult aStopStatus) {
  bqresult first = aConverter->OnStartRequest(aRequest);
  uint64_t offset = 0;
  for (uint32_t length : aChunks) {
    if (BQ_FAILED(first)) break;
    bqCOMPtr<bqIInputStream> stream;
    EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), aBody.data() + offset, length,
                                    bqAssignmentType::Copy),
              BQ_OK);
    first = aConverter->OnDataAvailable(aRequest, stream, offset, length);
    offset += length;
  }
  bqresult stop = aConverter->OnStopRequest(aRequest, BQ_FAILED(first) ? first : aStopStatus);
  return BQ_FAILED(first) ? first : stop;
}

}  // namespace convertertest
