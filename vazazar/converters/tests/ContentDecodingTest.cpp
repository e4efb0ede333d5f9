/*
 * Runs compressed bodies through bqHTTPCompressConv and compares what reaches the listener behind
 * it: the bytes, the stop status, the order of calls and the reported events. Decode builds a new
 * converter, listener and request for a body, feeds it in the chosen chunks and returns a snapshot
 * for the test to inspect. The dictionary settings and sEvents belong to the fixture rather than
 * to a run, so a test with several runs sets or clears them in between. Several bodies are
 * assembled or damaged byte by byte, which ties the tests to the exact layout of the formats.
 */
#include <zlib.h>

#include <string>

#include "gtest/gtest.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/converters/bqHTTPCompressConv.h"
#include "vazazar/converters/tests/ConverterTestSupport.h"

namespace convertertest {
namespace {

using halvane::net::bqHTTPCompressConv;
using halvane::net::DecodingMode;
using requesttest::FakeRequest;
using requesttest::RecordingListener;

// The result of one body run through one converter.
struct Decoded {
  // Feed's own return value. mStopStatus is the status the listener recorded, so a test can check
  // both ends of the converter separately.
  bqresult mResult;
  bqresult mStopStatus;
  std::string mData;
  std::vector<std::string> mCalls;
};

class ContentDecoding : public ConverterTest {
 protected:
  Decoded Decode(const char* aCoding, const std::string& aBody, Chunking aChunking,
                 bqresult aStopStatus = BQ_OK) {
    return Decode(aCoding, aBody, ChunkLengths(aBody.size(), aChunking), aStopStatus);
  }
  Decoded Decode(const char* aCoding, const std::string& aBody,
                 const std::vector<uint32_t>& aChunks, bqresult aStopStatus = BQ_OK) {
    // A new converter for each body, so that no half-finished decoder or mode is carried over from
    // the previous run.
    RefPtr<bqHTTPCompressConv> converter = new bqHTTPCompressConv();
    RefPtr<RecordingListener> listener = new RecordingListener();
    EXPECT_EQ(converter->AsyncConvertData(aCoding, "uncompressed", listener.get(), nullptr), BQ_OK);
    RefPtr<FakeRequest> request = new FakeRequest("body", &mRequestLog);
    Decoded out;
    out.mResult = Feed(converter.get(), request.get(), aBody, aChunks, aStopStatus);
    out.mStopStatus = listener->mStopStatus;
    out.mData = listener->Data();
    out.mCalls = listener->Calls();
    // Checked for failing bodies too: even when decoding is meant to break off, the listener must
    // not have recorded a fault.
    EXPECT_TRUE(listener->Faults().empty());
    return out;
  }
};

// A gzip member with every optional header field, followed by its trailer, a second member
// and garbage.
std::string GzipWithEveryField(const std::string& aPlain) {
  // The fixed 10 bytes of a gzip header: magic, method 8, flags, four time bytes, extra flags and
  // system. Flags 0x1e is 0x02 + 0x04 + 0x08 + 0x10, which announces a header checksum, an extra
  // field, a name and a comment. None of the ten bytes is zero, so building the string from a
  // plain literal does not cut it short.
  std::string body =
      "\x1f\x8b\x08\x1e"
      "\x01\x02\x03\x04"
      "\x02\x03";
  // The extra field's length is two bytes, low byte first, so 5 is 05 00. The explicit count of 2
  // keeps the zero byte in the string.
  body += std::string("\x05\x00", 2) + "extra";
  // Name and comment end in a zero byte that belongs to the field, hence the counts 8 + 1 and 9 +
  // 1. The last two bytes fill the place of the header checksum and are not computed from the
  // header, so a decoder that verified them would reject this body.
  body += std::string("name.txt\0", 9) + std::string("a comment\0", 10) + "\xAB\xCD";
  body += RawDeflate(aPlain);
  // The trailer's checksum covers the plain text, not the deflated bytes.
  uint32_t crc =
      uint32_t(crc32(0, reinterpret_cast<const Bytef*>(aPlain.data()), uInt(aPlain.size())));
  // Both trailer numbers go out low byte first: a checksum of 0x11223344 is written as 44 33 22
  // 11.
  for (int i = 0; i < 4; ++i) body.push_back(char(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) body.push_back(char(aPlain.size() >> (8 * i)));
  // Callers compare the output with aPlain alone, so decoding has to end after the first member
  // and drop the rest without an error.
  return body + Gzip("second member") + "garbage";
}

// Eight bodies in three chunkings make 24 runs. One-byte chunks put a boundary inside every header
// and trailer, so this catches a decoder that expects a field to arrive in one piece. "deflate"
// appears twice because the same coding name has to accept both a zlib-wrapped and a raw stream.
TEST_F(ContentDecoding, EveryCodingInEveryChunking) {
  const std::string plain = SampleText(20000);
  const std::string dictionaryText = SampleText(4000, 99);
  struct Row {
    const char* mCoding;
    std::string mBody;
    bool mDictionary;
  } const kRows[] = {
      {"gzip", Gzip(plain), false},
      {"x-gzip", GzipWithEveryField(plain), false},
      {"GZIP", Gzip(plain) + "trailing garbage", false},
      {"deflate", ZlibDeflate(plain), false},
      {"deflate", RawDeflate(plain), false},
      {"br", Brotli(plain), false},
      {"zstd", Zstd(plain), false},
      {"dcz", Zstd(plain, dictionaryText), true},
  };
  for (const Row& row : kRows) {
    for (Chunking chunking : {Chunking::kWhole, Chunking::kOneByte, Chunking::kRandom}) {
      SCOPED_TRACE(std::string(row.mCoding) + " chunking " + std::to_string(int(chunking)));
      // Only the "dcz" row switches the dictionary on; the others must decode without one,
      // although its bytes are set for them as well.
      sHasDictionary = row.mDictionary;
      sDictionary.assign(dictionaryText.begin(), dictionaryText.end());
      Decoded out = Decode(row.mCoding, row.mBody, chunking);
      EXPECT_EQ(out.mResult, BQ_OK);
      EXPECT_EQ(out.mStopStatus, BQ_OK);
      // A wrong length shows up here as two numbers. The comparison below uses EXPECT_TRUE, so a
      // mismatch does not print both whole texts.
      EXPECT_EQ(out.mData.size(), plain.size());
      EXPECT_TRUE(out.mData == plain);
    }
  }
  // sEvents is not cleared between the runs, so this holds only if none of them reported anything.
  EXPECT_TRUE(sEvents.empty());
}

// The mode is read right after AsyncConvertData, before any body byte, so it has to follow from
// the coding name alone. Letter case must not matter, and the longer or shorter spellings
// "gzipped", "brotli" and "zst" lead to the same modes as the usual names.
TEST_F(ContentDecoding, ModeFromCoding) {
  struct Row {
    const char* mCoding;
    DecodingMode mMode;
  } const kRows[] = {
      {"gzip", DecodingMode::Gzip},
      {"GZip", DecodingMode::Gzip},
      {"gzipped", DecodingMode::Gzip},
      {"x-gzip", DecodingMode::Gzip},
      {"deflate", DecodingMode::Deflate},
      {"br", DecodingMode::Brotli},
      {"brotli", DecodingMode::Brotli},
      {"zstd", DecodingMode::Zstd},
      {"zst", DecodingMode::Zstd},
      {"compress", DecodingMode::Compress},
      {"x-compress", DecodingMode::Compress},
      {"dcb", DecodingMode::BrotliDictionary},
      {"dcz", DecodingMode::ZstdDictionary},
      {"identity", DecodingMode::Identity},
      {"", DecodingMode::Identity},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mCoding);
    RefPtr<bqHTTPCompressConv> converter = new bqHTTPCompressConv();
    RefPtr<RecordingListener> listener = new RecordingListener();
    ASSERT_EQ(converter->AsyncConvertData(row.mCoding, "uncompressed", listener.get(), nullptr),
              BQ_OK);
    EXPECT_EQ(converter->Mode(), row.mMode);
  }
  // Pass-through codings forward the body untouched, LZW included.
  for (const char* coding : {"identity", "compress", "unknown"}) {
    Decoded out = Decode(coding, "\x1f\x9d raw bytes", Chunking::kRandom);
    EXPECT_EQ(out.mResult, BQ_OK);
    EXPECT_EQ(out.mData, "\x1f\x9d raw bytes");
  }
}

TEST_F(ContentDecoding, GzipHeaderAcrossChunks) {
  const std::string plain = "hello, header";
  const std::string body = GzipWithEveryField(plain);
  // The header alone (10 fixed bytes) is a chunk that yields nothing.
  Decoded split = Decode("gzip", body, {10, uint32_t(body.size() - 10)});
  EXPECT_EQ(split.mData, plain);
  // The chunk that yields no output must not upset the order: the listener still sees its start
  // before any data.
  EXPECT_EQ(split.mCalls.front(), "start");

  // The flags byte promises further header fields that never come. Ending there is still no error,
  // just an empty body.
  Decoded headerOnly = Decode("gzip", body.substr(0, 10), Chunking::kOneByte);
  EXPECT_EQ(headerOnly.mResult, BQ_OK);
  EXPECT_EQ(headerOnly.mData, "");
}

// Each body is broken in one known way, and the error must arrive both as Feed's result and as the
// listener's stop status. In the hand-made zstd frame the window byte 0x70 holds exponent 14 and
// mantissa 0, so the window is 2^(10+14) bytes, or 16 MiB, above the 8 MiB its row names.
TEST_F(ContentDecoding, BadBodiesFailAndKeepWhatWasDecoded) {
  const std::string plain = SampleText(50000, 5);
  std::string reserved = Gzip(plain);
  // Byte 3 of a gzip header holds the flags, and 0x20 is the lowest of the three bits the format
  // reserves.
  reserved[3] = char(reserved[3] | 0x20);
  // The first deflate block of the member declares the reserved block type.
  std::string gzipCorrupt = Gzip(plain);
  // Index 10 is the first byte after a gzip header without optional fields. Bits 1 and 2 of a
  // deflate block's first byte are its type; setting both gives type 3, which is reserved.
  gzipCorrupt[10] = char(gzipCorrupt[10] | 0x06);
  std::string deflateCorrupt = ZlibDeflate(plain);
  // The same damage as above, at index 2 because a zlib header is two bytes long.
  deflateCorrupt[2] = char(deflateCorrupt[2] | 0x06);
  std::string brotliCorrupt = Brotli(plain);
  // The first half stays intact, so the decoder can already have delivered real output when it
  // meets the damage.
  for (size_t i = brotliCorrupt.size() / 2; i < brotliCorrupt.size(); ++i) brotliCorrupt[i] ^= 0x33;
  std::string zstdCorrupt = Zstd(plain);
  for (size_t i = zstdCorrupt.size() / 2; i < zstdCorrupt.size(); ++i) zstdCorrupt[i] ^= 0x33;
  // A frame header asking for a 16 MiB window, with one raw byte.
  const std::string bigWindow(
      "\x28\xb5\x2f\xfd\x00\x70\x09\x00\x00"
      "a",
      10);
  struct Row {
    const char* mName;
    const char* mCoding;
    std::string mBody;
    bqresult mResult;
    // The expected event, written as the decoder's name, "@" and the site, which is "unknown"
    // throughout this table.
    const char* mEvent;
    // Rows that leave this out get the prefix check; only the brotli row turns it off.
    bool mPrefixIntact = true;
  } const kRows[] = {
      {"gzip reserved flag", "gzip", reserved, BQ_ERROR_INVALID_CONTENT_ENCODING, "gzip@unknown"},
      {"gzip bad magic", "gzip", "\x1f\x8c\x08\x00rest", BQ_ERROR_INVALID_CONTENT_ENCODING,
       "gzip@unknown"},
      {"gzip corrupt body", "gzip", gzipCorrupt, BQ_ERROR_INVALID_CONTENT_ENCODING, "gzip@unknown"},
      {"deflate garbage", "deflate", "\xff\xff\xff\xff not deflate",
       BQ_ERROR_INVALID_CONTENT_ENCODING, "deflate@unknown"},
      {"deflate corrupt block", "deflate", deflateCorrupt, BQ_ERROR_INVALID_CONTENT_ENCODING,
       "deflate@unknown"},
      // A brotli body carries no checksum: bytes before the detected fault may already differ.
      {"brotli corrupt", "br", brotliCorrupt, BQ_ERROR_INVALID_CONTENT_ENCODING, "brotli@unknown",
       false},
      {"zstd corrupt", "zstd", zstdCorrupt, BQ_ERROR_INVALID_CONTENT_ENCODING, "zstd@unknown"},
      {"zstd window above 8 MiB", "zstd", bigWindow, BQ_ERROR_INVALID_CONTENT_ENCODING,
       "zstd@unknown"},
  };
  for (const Row& row : kRows) {
    for (Chunking chunking : {Chunking::kWhole, Chunking::kRandom}) {
      SCOPED_TRACE(std::string(row.mName) + " chunking " + std::to_string(int(chunking)));
      // Makes front() below refer to this run and not to an earlier one.
      sEvents.clear();
      Decoded out = Decode(row.mCoding, row.mBody, chunking);
      EXPECT_EQ(out.mResult, row.mResult);
      EXPECT_EQ(out.mStopStatus, row.mResult);
      // What reached the listener is a prefix of the true body: nothing corrupt, nothing lost.
      if (row.mPrefixIntact) {
        EXPECT_LE(out.mData.size(), plain.size());
        // Compares only as many bytes as were delivered. A run that failed before any output
        // passes too, since the empty string is a prefix of everything.
        EXPECT_TRUE(plain.compare(0, out.mData.size(), out.mData) == 0);
      }
      // ASSERT rather than EXPECT, because front() on an empty vector is undefined.
      ASSERT_FALSE(sEvents.empty());
      EXPECT_EQ(sEvents.front(), row.mEvent);
    }
  }
}

TEST_F(ContentDecoding, CutBodiesAtAStop) {
  const std::string plain = SampleText(30000, 3);
  const std::string gzip = Gzip(plain);
  const std::string cut = gzip.substr(0, gzip.size() / 2);
  // Without framing enforcement a cut body ends quietly with what was decoded.
  Decoded lenient = Decode("gzip", cut, Chunking::kRandom);
  EXPECT_EQ(lenient.mStopStatus, BQ_OK);
  EXPECT_TRUE(plain.compare(0, lenient.mData.size(), lenient.mData) == 0);

  // Stays on for all runs below, so the "deflate" and cancelled cases are checked under
  // enforcement as well.
  ASSERT_EQ(Preferences::SetBoolValue("network.http.enforce-framing.http", true), BQ_OK);
  Decoded strict = Decode("gzip", cut, Chunking::kRandom);
  EXPECT_EQ(strict.mStopStatus, BQ_ERROR_NET_PARTIAL_TRANSFER);
  // Enforcement changes only the final status: the listener still gets every byte the lenient run
  // delivered.
  EXPECT_EQ(strict.mData, lenient.mData);
  // The complete body passes under the same preference, which shows that the error above comes
  // from the cut.
  Decoded whole = Decode("gzip", gzip, Chunking::kRandom);
  EXPECT_EQ(whole.mStopStatus, BQ_OK);
  const std::string deflate = ZlibDeflate(plain);
  Decoded deflateCut = Decode("deflate", deflate.substr(0, deflate.size() / 2), Chunking::kWhole);
  // Enforcement does not extend to "deflate": half a body still stops with success.
  EXPECT_EQ(deflateCut.mStopStatus, BQ_OK);
  // A failed stop keeps its own status.
  Decoded cancelled = Decode("gzip", cut, Chunking::kWhole, BQ_ERROR_ABORT);
  EXPECT_EQ(cancelled.mStopStatus, BQ_ERROR_ABORT);
}

TEST_F(ContentDecoding, BrotliLargeOutputInIncreasingOffsets) {
  const std::string plain = SampleText(600 * 1024, 11);
  Decoded out = Decode("br", Brotli(plain), Chunking::kWhole);
  ASSERT_EQ(out.mResult, BQ_OK);
  EXPECT_TRUE(out.mData == plain);
  uint64_t previous = 0;
  int runs = 0;
  for (const std::string& call : out.mCalls) {
    unsigned long long offset = 0;
    unsigned count = 0;
    // Start and stop entries do not match the pattern and are skipped; only data calls are
    // measured.
    if (sscanf(call.c_str(), "data %llu %u", &offset, &count) != 2) continue;
    // The first data call has no predecessor, so the offset comparison begins with the second.
    if (runs++) {
      EXPECT_GT(offset, previous);
    }
    EXPECT_LE(count, 128u * 1024);
    previous = offset;
  }
  // Follows from the limit above: 600 KiB in pieces of at most 128 KiB takes at least five calls.
  EXPECT_GT(runs, 4);
}

TEST_F(ContentDecoding, DictionaryCodings) {
  const std::string plain = SampleText(5000, 21);
  const std::string dictionaryText = SampleText(3000, 8);
  // Only the bytes are set here. sHasDictionary is left alone until the "dcb" part, so the first
  // run has no dictionary to offer.
  sDictionary.assign(dictionaryText.begin(), dictionaryText.end());

  // Without a dictionary from the channel "dcz" has no decoder.
  Decoded noDictionary = Decode("dcz", Zstd(plain, dictionaryText), Chunking::kWhole);
  EXPECT_EQ(noDictionary.mResult, BQ_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(noDictionary.mData, "");

  // "dcb" with a dictionary cannot be decoded here and fails cleanly.
  sHasDictionary = true;
  // The "dcb" format puts four magic bytes and a 32-byte dictionary hash, 36 bytes in all, ahead
  // of the brotli stream. The hash here is 32 times 0x11 and not a digest of sDictionary.
  std::string dcb("\xff\x44\x43\x42", 4);
  dcb += std::string(32, '\x11') + Brotli(plain);
  Decoded withDictionary = Decode("dcb", dcb, Chunking::kRandom);
  EXPECT_EQ(withDictionary.mResult, BQ_ERROR_INVALID_CONTENT_ENCODING);
  EXPECT_EQ(withDictionary.mData, "");
  ASSERT_FALSE(sEvents.empty());
  // back() and not front(), because sEvents was not cleared after the "dcz" run above.
  EXPECT_EQ(sEvents.back(), "dcb@unknown");

  // Without one the body goes to the brotli decoder as it is.
  sHasDictionary = false;
  sEvents.clear();
  Decoded plainBrotli = Decode("dcb", Brotli(plain), Chunking::kRandom);
  EXPECT_EQ(plainBrotli.mResult, BQ_OK);
  EXPECT_TRUE(plainBrotli.mData == plain);
  // Without a dictionary the 36 leading bytes are not stripped, so the brotli decoder meets them
  // as data and fails. The event is still named after the coding, not after the decoder that ran.
  Decoded headerToBrotli = Decode("dcb", dcb, Chunking::kWhole);
  EXPECT_EQ(headerToBrotli.mResult, BQ_ERROR_INVALID_CONTENT_ENCODING);
  ASSERT_FALSE(sEvents.empty());
  EXPECT_EQ(sEvents.back(), "dcb@unknown");
}

TEST_F(ContentDecoding, TelemetryNamesTheSiteOrStaysQuietWhenPrivate) {
  std::string bad = "\x1f\x8b\x08\xe0";
  // Starts from the hooks now in force and replaces a single one, so the others keep working as
  // the fixture set them up.
  halvane::net::ConverterHooks hooks = halvane::net::GetConverterHooks();
  // Static because the lambda below captures nothing and could not use an ordinary local variable.
  static bool sPrivate;
  hooks.loadSiteOf = [](bqIRequest*, bool* aPrivate, bqACString& aSite) {
    *aPrivate = sPrivate;
    aSite.AssignChars("example.com");
    return BQ_OK;
  };
  halvane::AutoSeamOverride guard(halvane::net::ConverterSeam(), hooks);
  sPrivate = false;
  EXPECT_EQ(Decode("gzip", bad, Chunking::kWhole).mResult, BQ_ERROR_INVALID_CONTENT_ENCODING);
  // Compares the whole vector, so one failed body must give exactly one event.
  EXPECT_EQ(sEvents, std::vector<std::string>{"gzip@example.com"});
  sPrivate = true;
  sEvents.clear();
  EXPECT_EQ(Decode("gzip", bad, Chunking::kWhole).mResult, BQ_ERROR_INVALID_CONTENT_ENCODING);
  // The hook still supplies a site here; the private flag alone has to silence the report.
  EXPECT_TRUE(sEvents.empty());
}

TEST_F(ContentDecoding, ZeroByteChunkAndStats) {
  RefPtr<bqHTTPCompressConv> converter = new bqHTTPCompressConv();
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(converter->AsyncConvertData("gzip", "uncompressed", listener.get(), nullptr), BQ_OK);
  RefPtr<FakeRequest> request = new FakeRequest("r", &mRequestLog);
  bqCOMPtr<bqIInputStream> empty;
  ASSERT_EQ(BQ_NewByteInputStream(getter_AddRefs(empty), "", 0, bqAssignmentType::Copy), BQ_OK);
  // A data call that announces zero bytes is refused instead of being treated as an empty chunk.
  EXPECT_EQ(converter->OnDataAvailable(request, empty, 0, 0), BQ_ERROR_UNEXPECTED);

  // Two converters in a row report the length the inner one delivered.
  const std::string plain = SampleText(7000, 4);
  RefPtr<bqHTTPCompressConv> inner = new bqHTTPCompressConv();
  RefPtr<bqHTTPCompressConv> outer = new bqHTTPCompressConv();
  RefPtr<RecordingListener> sink = new RecordingListener();
  ASSERT_EQ(inner->AsyncConvertData("br", "uncompressed", sink.get(), nullptr), BQ_OK);
  // The outer converter removes the gzip layer and hands its output to the inner one, which
  // removes brotli and feeds the sink. The body is therefore packed the other way round, brotli
  // first and gzip around it.
  ASSERT_EQ(outer->AsyncConvertData("gzip", "uncompressed", inner.get(), nullptr), BQ_OK);
  EXPECT_EQ(Feed(outer.get(), request.get(), Gzip(Brotli(plain)),
                 ChunkLengths(Gzip(Brotli(plain)).size(), Chunking::kRandom)),
            BQ_OK);
  EXPECT_TRUE(sink->Data() == plain);
  uint64_t length = 0;
  ASSERT_EQ(outer->GetDecodedDataLength(&length), BQ_OK);
  // The outer converter's own output is the brotli stream, but it must report the size of the
  // final plain text.
  EXPECT_EQ(length, plain.size());
}

}  // namespace
}  // namespace convertertest
