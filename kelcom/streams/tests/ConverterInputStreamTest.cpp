/*
 * Decodes byte streams through the converter stream and compares the UTF-16 units and the final
 * result with expected values. A shared table of inputs goes through ExpectDecodes in replacement
 * mode and in fatal mode, and is repeated with small buffers, one-byte reads and a split at each
 * position, because the way bytes arrive must not change the outcome. ChunkedInputStream supplies
 * those pieces, Decode joins it to a new converter, and ReadAllUnits collects the units up to the
 * end or the first failure. The remaining tests cover labels, interfaces, closing and repeated
 * Init, source failures, and reading by line, by segment and into a string.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqConverterInputStream.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/streams/tests/StreamsTestSupport.h"

namespace {

using halvane::testing::PlainInputStream;

// Hands out its bytes in the given chunk sizes (the last size repeats), answering a chosen
// Read with a failure instead.
class ChunkedInputStream final : public bqIInputStream {
  BQ_DECL_ISUPPORTS
 public:
  ChunkedInputStream(std::string aData, std::vector<uint32_t> aChunks)
      : mData(std::move(aData)), mChunks(std::move(aChunks)) {}
  // The stream counts as closed even when mCloseResult is a failure.
  bqresult Close() override {
    mClosed = true;
    return mCloseResult;
  }
  bqresult Available(uint64_t* aAvailable) override {
    *aAvailable = mData.size() - mOffset;
    return BQ_OK;
  }
  bqresult StreamStatus() override { return mClosed ? BQ_BASE_STREAM_CLOSED : BQ_OK; }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override {
    *aReadCount = 0;
    // Calls are numbered from 0, so mFailingRead = 1 fails the second Read. Refused calls are
    // counted too, which makes a chosen failure happen once.
    const size_t call = mReads++;
    if (mClosed) {
      return BQ_BASE_STREAM_CLOSED;
    }
    // Returns before any offset moves. The failing call uses up neither bytes nor a chunk size,
    // and a later Read goes on where the last good one stopped.
    if (call == mFailingRead) {
      return mFailure;
    }
    // An empty list means no limit beyond aCount. With {2, 1000} the first Read gives at most 2
    // bytes and each later one at most 1,000.
    uint32_t n =
        mChunks.empty() ? aCount : mChunks[mChunk < mChunks.size() ? mChunk : mChunks.size() - 1];
    ++mChunk;
    // A size above aCount is cut and the rest of it is not carried over; the next Read takes the
    // next size. At the end of the data n becomes 0, which with BQ_OK marks the end of the stream.
    if (n > aCount) {
      n = aCount;
    }
    if (n > mData.size() - mOffset) {
      n = uint32_t(mData.size() - mOffset);
    }
    memcpy(aBuf, mData.data() + mOffset, n);
    mOffset += n;
    *aReadCount = n;
    return BQ_OK;
  }
  // Leaves Read as the only way to the bytes, so the chunk sizes cannot be bypassed.
  bqresult ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t* aReadCount) override {
    *aReadCount = 0;
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = false;
    return BQ_OK;
  }

  // No call number reaches SIZE_MAX in practice, so by default no Read fails.
  size_t mFailingRead = SIZE_MAX;
  bqresult mFailure = BQ_ERROR_FAILURE;
  bqresult mCloseResult = BQ_OK;
  bool mClosed = false;

 private:
  ~ChunkedInputStream() = default;
  std::string mData;
  std::vector<uint32_t> mChunks;
  // Counts the reads that got past the failure check. It may run beyond the list, which is why the
  // lookup falls back to the last size.
  size_t mChunk = 0;
  size_t mOffset = 0;
  size_t mReads = 0;
};

BQ_IMPL_ISUPPORTS(ChunkedInputStream, bqIInputStream)

RefPtr<bqIConverterInputStream> NewConverter() {
  RefPtr<bqIConverterInputStream> stream;
  EXPECT_EQ(halvane::CreateConverterInputStream(bqIConverterInputStream::kIID,
                                                reinterpret_cast<void**>(getter_AddRefs(stream))),
            BQ_OK);
  return stream;
}

struct Decoded {
  std::u16string mUnits;
  bqresult mResult = BQ_OK;  // what the read that ended the input returned
};

// Reads everything through Read in pieces of aReadSize units.
Decoded ReadAllUnits(bqIUnicharInputStream* aStream, uint32_t aReadSize = 1000) {
  Decoded out;
  std::vector<char16_t> buf(aReadSize);
  // Bounds the loop, so a stream that never reports its end fails the test instead of hanging it.
  for (int guard = 0; guard < 1000000; ++guard) {
    uint32_t read = 0;
    out.mResult = aStream->Read(buf.data(), aReadSize, &read);
    if (BQ_FAILED(out.mResult)) {
      // A failing Read must deliver nothing. Units decoded before the failure have to come from an
      // earlier, successful Read.
      EXPECT_EQ(read, 0u);
      return out;
    }
    // Success with no units is how the stream reports its end.
    if (read == 0) {
      return out;
    }
    out.mUnits.append(buf.data(), read);
  }
  ADD_FAILURE() << "the stream never ended";
  return out;
}

// A null aCharset decodes as UTF-8, an aBufferSize of 0 takes the default size, and empty aChunks
// lets each source read fill the whole request.
Decoded Decode(const std::string& aBytes, const char* aCharset, char16_t aReplacement,
               int32_t aBufferSize, std::vector<uint32_t> aChunks, uint32_t aReadSize = 1000) {
  RefPtr<bqIConverterInputStream> stream = NewConverter();
  RefPtr<ChunkedInputStream> source = new ChunkedInputStream(aBytes, std::move(aChunks));
  EXPECT_EQ(stream->Init(source, aCharset, aBufferSize, aReplacement), BQ_OK);
  return ReadAllUnits(stream, aReadSize);
}

struct DecodeCase {
  const char* mName;
  // A std::string, since UTF-16 rows contain zero bytes. Such rows pass an explicit length,
  // because a plain literal would end at the first zero.
  std::string mBytes;
  const char* mCharset;
  std::u16string mReplaced;  // the units in replacement mode
  // Decides what fatal mode is checked against: mFatalPrefix and a failure when true, mReplaced
  // and success when false.
  bool mMalformed;
  std::u16string mFatalPrefix;  // what fatal mode delivers before failing (malformed rows)
};

// Literals are split where a hex escape is followed by a letter such as a or b, which would
// otherwise be read as another hex digit. In malformed UTF-8, a valid but cut-off start counts as
// one error: F0 9F 98 gives one U+FFFD. ED A0 80 gives three, because A0 may not follow ED and
// each byte then fails alone.
const std::vector<DecodeCase>& DecodeCases() {
  // A byte order mark wins over the label and is dropped: FF FE 7A 00 without a label decodes as
  // UTF-16LE to "z". Only the first mark goes, a second stays as U+FEFF. An incomplete mark is
  // ordinary malformed input, so EF BB gives one U+FFFD. In UTF-16 a lead surrogate with no trail
  // gives one U+FFFD and the unit after it is kept: 3D D8 61 00 gives U+FFFD and "a".
  static const std::vector<DecodeCase> kCases = {
      // Valid UTF-8.
      {"empty", "", nullptr, u"", false, u""},
      {"ascii", "abc", nullptr, u"abc", false, u""},
      {"two-byte", "\xC3\xA9", "UTF-8", u"\u00E9", false, u""},
      {"three-byte", "x\xE2\x82\xACy", "utf8", u"x\u20ACy", false, u""},
      {"four-byte", "\xF0\x9F\x98\x80", nullptr, u"\U0001F600", false, u""},
      {"highest", "\xF4\x8F\xBF\xBF", nullptr, u"\U0010FFFF", false, u""},
      {"below surrogates", "\xED\x9F\xBF\xEE\x80\x80", nullptr, u"\uD7FF\uE000", false, u""},
      {"utf8 mark",
       "\xEF\xBB\xBF"
       "ab",
       nullptr, u"ab", false, u""},
      {"utf8 mark only", "\xEF\xBB\xBF", nullptr, u"", false, u""},
      {"second mark kept", "\xEF\xBB\xBF\xEF\xBB\xBF", nullptr, u"\uFEFF", false, u""},
      {"le mark over utf8", std::string("\xFF\xFEz\x00", 4), nullptr, u"z", false, u""},
      {"be mark over utf8",
       std::string("\xFE\xFF\x00"
                   "a\xD8\x3D\xDE\x00",
                   8),
       nullptr, u"a\U0001F600", false, u""},
      // Malformed UTF-8: one U+FFFD per maximal subpart.
      {"overlong nul", "\xC0\x80", nullptr, u"\uFFFD\uFFFD", true, u""},
      {"overlong two-byte",
       "a\xC1\xBF"
       "b",
       nullptr, u"a\uFFFD\uFFFDb", true, u"a"},
      {"overlong three-byte", "\xE0\x80\x80", nullptr, u"\uFFFD\uFFFD\uFFFD", true, u""},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", nullptr, u"\uFFFD\uFFFD\uFFFD\uFFFD", true, u""},
      {"surrogate", "a\xED\xA0\x80", nullptr, u"a\uFFFD\uFFFD\uFFFD", true, u"a"},
      {"above max", "\xF4\x90\x80\x80", nullptr, u"\uFFFD\uFFFD\uFFFD\uFFFD", true, u""},
      {"f5 lead",
       "\xF5\x80"
       "z",
       nullptr, u"\uFFFD\uFFFDz", true, u""},
      {"lone continuation", "ab\x80", nullptr, u"ab\uFFFD", true, u"ab"},
      {"truncated at end", "\xE2\x82\xAC\xF0\x9F\x98", nullptr, u"\u20AC\uFFFD", true, u"\u20AC"},
      {"truncated mid",
       "\xF0\x9F\x98"
       "A",
       nullptr,
       u"\uFFFD"
       "A",
       true, u""},
      {"truncated then whole", "\xE2\x82\xE2\x82\xAC", nullptr, u"\uFFFD\u20AC", true, u""},
      {"partial mark at end", "\xEF\xBB", nullptr, u"\uFFFD", true, u""},
      {"partial mark then text",
       "\xEF\xBB"
       "a",
       nullptr,
       u"\uFFFD"
       "a",
       true, u""},
      {"lone ff", "\xFF", nullptr, u"\uFFFD", true, u""},
      {"fe then text",
       "\xFE"
       "ab",
       nullptr,
       u"\uFFFD"
       "ab",
       true, u""},
      // UTF-16.
      {"le", std::string("a\x00\xE9\x00", 4), "UTF-16LE", u"a\u00E9", false, u""},
      {"le pair", std::string("\x3D\xD8\x00\xDE", 4), "utf-16", u"\U0001F600", false, u""},
      {"le mark", std::string("\xFF\xFEz\x00", 4), "utf-16le", u"z", false, u""},
      {"be",
       std::string("\x00"
                   "a\x00"
                   "b",
                   4),
       "UTF-16BE", u"ab", false, u""},
      {"be mark over le label", std::string("\xFE\xFF\x00q", 4), "utf-16le", u"q", false, u""},
      {"utf8 mark over le label",
       "\xEF\xBB\xBF"
       "ab",
       "utf-16le", u"ab", false, u""},
      {"le lone lead",
       std::string("\x3D\xD8"
                   "a\x00",
                   4),
       "utf-16le",
       u"\uFFFD"
       "a",
       true, u""},
      {"le lone trail", std::string("b\x00\x00\xDE", 4), "utf-16le", u"b\uFFFD", true, u"b"},
      {"le odd byte",
       std::string("a\x00"
                   "b",
                   3),
       "utf-16le", u"a\uFFFD", true, u"a"},
      {"le lead at end", "\x3D\xD8", "utf-16le", u"\uFFFD", true, u""},
      {"le lead and odd byte", "\x3D\xD8\x41", "utf-16le", u"\uFFFD", true, u""},
      {"le lead lead trail", std::string("\x3D\xD8\x3D\xD8\x00\xDE", 6), "utf-16le",
       u"\uFFFD\U0001F600", true, u""},
      {"be lone lead",
       std::string("\xD8\x3D\x00"
                   "c",
                   4),
       "utf-16be",
       u"\uFFFD"
       "c",
       true, u""},
  };
  return kCases;
}

// Makes surrogates and unprintable units readable in a failure message: U+1F600 becomes "D83D DE00
// ". Each unit needs five characters and the terminator, which fit in the eight of buf.
std::string Hex(const std::u16string& aUnits) {
  std::string out;
  char buf[8];
  for (char16_t c : aUnits) {
    snprintf(buf, sizeof buf, "%04X ", unsigned(c));
    out += buf;
  }
  return out;
}

// Decodes the row twice with a new converter and source each time. aChunks is copied into both
// calls, so the two runs see the same pieces.
void ExpectDecodes(const DecodeCase& aCase, int32_t aBufferSize, std::vector<uint32_t> aChunks,
                   const std::string& aHow) {
  SCOPED_TRACE(std::string(aCase.mName) + " " + aHow);
  const Decoded replaced =
      Decode(aCase.mBytes, aCase.mCharset, bqIConverterInputStream::DEFAULT_REPLACEMENT_CHARACTER,
             aBufferSize, aChunks);
  EXPECT_EQ(replaced.mResult, BQ_OK);
  EXPECT_EQ(Hex(replaced.mUnits), Hex(aCase.mReplaced));
  const Decoded fatal = Decode(aCase.mBytes, aCase.mCharset,
                               bqIConverterInputStream::ERRORS_ARE_FATAL, aBufferSize, aChunks);
  if (aCase.mMalformed) {
    EXPECT_EQ(fatal.mResult, BQ_ERROR_ILLEGAL_INPUT);
    // Fatal mode must still hand over all that was decoded before the bad sequence, however the
    // input was cut.
    EXPECT_EQ(Hex(fatal.mUnits), Hex(aCase.mFatalPrefix));
  } else {
    EXPECT_EQ(fatal.mResult, BQ_OK);
    // Well-formed input must not depend on the error mode.
    EXPECT_EQ(Hex(fatal.mUnits), Hex(aCase.mReplaced));
  }
}

TEST(ConverterInputStreamTest, DecodesWholeInput) {
  for (const DecodeCase& c : DecodeCases()) {
    ExpectDecodes(c, 0, {}, "whole");
  }
}

TEST(ConverterInputStreamTest, DecodesTheSameOneByteAtATime) {
  for (const DecodeCase& c : DecodeCases()) {
    ExpectDecodes(c, 0, {1}, "1-byte reads");
    // Sizes 1 to 3 are shorter than a four-byte UTF-8 sequence, and asking for them must still
    // give the same units.
    for (int32_t size = 1; size <= 5; ++size) {
      ExpectDecodes(c, size, {}, "buffer " + std::to_string(size));
    }
  }
}

TEST(ConverterInputStreamTest, DecodesTheSameSplitAtEveryPosition) {
  for (const DecodeCase& c : DecodeCases()) {
    // Starts at 1 because a chunk of 0 would look like the end of the input. The five bytes of the
    // "three-byte" row are split after 1, 2, 3 and 4 bytes, and the second size of 1000 covers the
    // rest of any row.
    for (uint32_t split = 1; split < c.mBytes.size(); ++split) {
      ExpectDecodes(c, 0, {split, 1000}, "split at " + std::to_string(split));
    }
  }
}

// Random bytes biased towards UTF-8 lead and continuation bytes: one byte per refill must give
// what whole buffers give, in both modes and for every encoding.
TEST(ConverterInputStreamTest, RandomBytesDecodeTheSameInAnyPieces) {
  static const uint8_t kAlphabet[] = {'a',  0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                      0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0,
                                      0xF4, 0xF5, 0xFF, 0xFE, 0xBB, 0xD8, 0xDC, 0x3D};
  // A fixed seed with wrapping 32-bit arithmetic gives the same inputs in each run, so a failing
  // round can be repeated.
  uint32_t seed = 12345;
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    // Lengths go from 0 to 22 and start over, so empty input is included.
    const int length = round % 23;
    for (int i = 0; i < length; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Takes the upper bits, as the low bits of such a generator repeat after very few steps.
      bytes += char(kAlphabet[(seed >> 16) % sizeof(kAlphabet)]);
    }
    for (const char* charset : {"utf-8", "utf-16le", "utf-16be"}) {
      for (char16_t replacement : {char16_t(0), char16_t(0xFFFD)}) {
        SCOPED_TRACE(std::to_string(round) + " " + charset);
        const Decoded whole = Decode(bytes, charset, replacement, 0, {});
        // Units are also read one at a time here, so the halves of a surrogate pair come out in
        // separate Reads.
        const Decoded pieces = Decode(bytes, charset, replacement, 0, {1}, 1);
        // There is no expected text for random bytes. The check is that both ways agree on the
        // result and, in fatal mode, also on the units delivered before the failure.
        EXPECT_EQ(whole.mResult, pieces.mResult);
        EXPECT_EQ(Hex(whole.mUnits), Hex(pieces.mUnits));
      }
    }
  }
}

// Long input crosses refills with sequences cut at the byte buffer's end and a full character
// buffer holding decoded units back.
TEST(ConverterInputStreamTest, LongInputCrossesEveryRefillBoundary) {
  std::string bytes;
  std::u16string units;
  // Each round adds 10 bytes and 5 units, with sequences of 1, 3, 4 and 2 bytes. In total that is
  // 90,000 bytes and 45,000 units.
  for (int i = 0; i < 9000; ++i) {
    bytes += "a\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9";
    units += u"a\u20AC\U0001F600\u00E9";
  }
  // Neither 7 nor 8191 is a multiple of the 10-byte pattern, so refills of these sizes do not line
  // up with it and cut its sequences in different places.
  for (int32_t size : {0, 7, 100, 8191}) {
    // 0 leaves the chunk list empty, so the source fills each request.
    for (uint32_t chunk : {0u, 3u, 4096u}) {
      SCOPED_TRACE("buffer " + std::to_string(size) + " chunk " + std::to_string(chunk));
      std::vector<uint32_t> chunks;
      if (chunk) {
        chunks.push_back(chunk);
      }
      const Decoded out = Decode(bytes, nullptr, 0, size, chunks, 333);
      EXPECT_EQ(out.mResult, BQ_OK);
      EXPECT_TRUE(out.mUnits == units);
    }
  }
  // All ASCII fills the default character buffer exactly.
  const std::string ascii(3 * 8192 + 5, 'q');
  const Decoded out = Decode(ascii, nullptr, 0, 0, {});
  EXPECT_EQ(out.mUnits.size(), ascii.size());
}

TEST(ConverterInputStreamTest, LabelsOfTheEncodingStandard) {
  // Case and surrounding whitespace are ignored, but a space inside a label is not. An empty label
  // is refused, unlike a null one. Some refused rows, such as "latin1", are labels in the
  // standard, but this converter has no decoder for them.
  const struct {
    const char* mLabel;
    bqresult mResult;
  } kRows[] = {
      {"UTF-8", BQ_OK},
      {" \tutf-8\r\n", BQ_OK},
      {"unicode-1-1-utf-8", BQ_OK},
      {"UTF-16", BQ_OK},
      {"ucs-2", BQ_OK},
      {"UnicodeFFFE", BQ_OK},
      {"", BQ_ERROR_UCONV_NOCONV},
      {"utf-32", BQ_ERROR_UCONV_NOCONV},
      {"latin1", BQ_ERROR_UCONV_NOCONV},
      {"replacement", BQ_ERROR_UCONV_NOCONV},
      {"iso-2022-kr", BQ_ERROR_UCONV_NOCONV},
      {"utf-8x", BQ_ERROR_UCONV_NOCONV},
      {"utf 8", BQ_ERROR_UCONV_NOCONV},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.mLabel);
    RefPtr<bqIConverterInputStream> stream = NewConverter();
    // Two bytes are enough for at least one unit in each accepted encoding: "x" in UTF-8 or
    // UTF-16LE, U+7800 in UTF-16BE. The test can therefore expect one unit without knowing which
    // was chosen.
    RefPtr<bqIInputStream> source = new PlainInputStream(std::string("x\0", 2));
    EXPECT_EQ(stream->Init(source, row.mLabel, 0, 0), row.mResult);
    char16_t c = 0;
    // A value no Read here can return, which shows that a refused Read also sets the count to 0.
    uint32_t read = 9;
    EXPECT_EQ(stream->Read(&c, 1, &read), row.mResult == BQ_OK ? BQ_OK : BQ_BASE_STREAM_CLOSED);
    EXPECT_EQ(read, row.mResult == BQ_OK ? 1u : 0u);
  }
}

TEST(ConverterInputStreamTest, AnswersItsInterfaces) {
  RefPtr<bqIConverterInputStream> stream = NewConverter();
  RefPtr<bqIUnicharInputStream> unichar;
  RefPtr<bqIUnicharLineInputStream> lines;
  RefPtr<bqISupports> supports;
  RefPtr<bqIInputStream> bytes;
  EXPECT_EQ(CallQueryInterface(stream.get(), getter_AddRefs(unichar)), BQ_OK);
  EXPECT_EQ(CallQueryInterface(stream.get(), getter_AddRefs(lines)), BQ_OK);
  EXPECT_EQ(CallQueryInterface(stream.get(), getter_AddRefs(supports)), BQ_OK);
  // The converter gives out units, not bytes, so it must not pass for a byte stream.
  EXPECT_EQ(CallQueryInterface(stream.get(), getter_AddRefs(bytes)), BQ_NOINTERFACE);
}

TEST(ConverterInputStreamTest, EveryReadIsClosedBeforeInit) {
  RefPtr<bqIConverterInputStream> stream = NewConverter();
  RefPtr<bqIUnicharLineInputStream> lines;
  ASSERT_EQ(CallQueryInterface(stream.get(), getter_AddRefs(lines)), BQ_OK);
  char16_t buf[4];
  uint32_t read = 9;
  bqString text;
  // Starts as true so that the check below proves ReadLine clears it even on failure.
  bool more = true;
  EXPECT_EQ(stream->Read(buf, 4, &read), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(stream->ReadString(4, text, &read), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(lines->ReadLine(text, &more), BQ_BASE_STREAM_CLOSED);
  EXPECT_FALSE(more);
  EXPECT_EQ(stream->Close(), BQ_OK);
}

TEST(ConverterInputStreamTest, CloseClosesTheSourceAndInitStartsAgain) {
  RefPtr<bqIConverterInputStream> stream = NewConverter();
  RefPtr<ChunkedInputStream> first = new ChunkedInputStream("abcdef", {});
  // Makes the source's Close fail, to show that the converter passes that result on and still
  // counts as closed.
  first->mCloseResult = BQ_ERROR_ABORT;
  ASSERT_EQ(stream->Init(first, nullptr, 0, 0), BQ_OK);
  char16_t buf[8];
  uint32_t read = 0;
  ASSERT_EQ(stream->Read(buf, 2, &read), BQ_OK);
  EXPECT_EQ(std::u16string(buf, read), u"ab");
  // The source's result comes back; the unread "cdef" is gone.
  EXPECT_EQ(stream->Close(), BQ_ERROR_ABORT);
  EXPECT_TRUE(first->mClosed);
  EXPECT_EQ(stream->Read(buf, 8, &read), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(read, 0u);

  RefPtr<bqIInputStream> second = new PlainInputStream("\xEF\xBB\xBFxyz");
  // The buffer size of 2 is less than the three-byte mark. The mark must still be recognised, and
  // looked for again after the second Init.
  ASSERT_EQ(stream->Init(second, "utf-8", 2, 0), BQ_OK);
  EXPECT_EQ(ReadAllUnits(stream).mUnits, u"xyz");
}

TEST(ConverterInputStreamTest, InitAgainForgetsThePreviousSource) {
  RefPtr<bqIConverterInputStream> stream = NewConverter();
  RefPtr<bqIUnicharLineInputStream> lines;
  ASSERT_EQ(CallQueryInterface(stream.get(), getter_AddRefs(lines)), BQ_OK);
  // The bad byte at the end makes the first source fail if it is decoded to its end, so there may
  // be a failure to forget as well as lines.
  RefPtr<bqIInputStream> first = new PlainInputStream("one\ntwo\nthree\xFF");
  ASSERT_EQ(stream->Init(first, nullptr, 0, 0), BQ_OK);
  bqString line;
  bool more = false;
  ASSERT_EQ(lines->ReadLine(line, &more), BQ_OK);
  EXPECT_TRUE(line.EqualsLiteral("one"));

  // Neither the failure nor the lines already taken from the first source carry over.
  RefPtr<bqIInputStream> second = new PlainInputStream("z");
  ASSERT_EQ(stream->Init(second, nullptr, 0, 0), BQ_OK);
  ASSERT_EQ(lines->ReadLine(line, &more), BQ_OK);
  EXPECT_TRUE(line.EqualsLiteral("z"));
  EXPECT_FALSE(more);

  // A label that names nothing leaves the stream without a source.
  RefPtr<bqIInputStream> third = new PlainInputStream("q");
  // The failed Init also drops the second source, so the Read below finds the stream closed.
  EXPECT_EQ(stream->Init(third, "koi8-r", 0, 0), BQ_ERROR_UCONV_NOCONV);
  char16_t c;
  uint32_t read = 0;
  EXPECT_EQ(stream->Read(&c, 1, &read), BQ_BASE_STREAM_CLOSED);
}

TEST(ConverterInputStreamTest, SourceFailuresReachTheReader) {
  // A hard failure is final, after the units that came before it.
  {
    RefPtr<bqIConverterInputStream> stream = NewConverter();
    RefPtr<ChunkedInputStream> source = new ChunkedInputStream("abcdef", {3});
    // The first source read gives "abc" and the second fails.
    source->mFailingRead = 1;
    ASSERT_EQ(stream->Init(source, nullptr, 0, 0), BQ_OK);
    const Decoded out = ReadAllUnits(stream);
    EXPECT_EQ(out.mUnits, u"abc");
    EXPECT_EQ(out.mResult, BQ_ERROR_FAILURE);
    char16_t c;
    uint32_t read = 0;
    // The source would deliver "def" if asked again, since only its second read fails. The
    // converter must repeat the failure instead of resuming after a gap.
    EXPECT_EQ(stream->Read(&c, 1, &read), BQ_ERROR_FAILURE);
  }
  // A source with nothing yet is asked again by the next read, and a sequence cut by the
  // wait still decodes.
  {
    RefPtr<bqIConverterInputStream> stream = NewConverter();
    RefPtr<ChunkedInputStream> source = new ChunkedInputStream(
        "a\xE2\x82\xAC"
        "b",
        {2});
    // The first source read ends inside the euro sign, after "a" and E2, and the second has
    // nothing to give.
    source->mFailingRead = 1;
    source->mFailure = BQ_BASE_STREAM_WOULD_BLOCK;
    ASSERT_EQ(stream->Init(source, nullptr, 0, 0), BQ_OK);
    char16_t buf[8];
    uint32_t read = 0;
    ASSERT_EQ(stream->Read(buf, 8, &read), BQ_OK);
    EXPECT_EQ(std::u16string(buf, read), u"a");
    EXPECT_EQ(stream->Read(buf, 8, &read), BQ_BASE_STREAM_WOULD_BLOCK);
    EXPECT_EQ(read, 0u);
    // The E2 kept from before the wait joins 82 AC from the next source read, and "b" follows.
    const Decoded rest = ReadAllUnits(stream);
    EXPECT_EQ(rest.mResult, BQ_OK);
    EXPECT_EQ(rest.mUnits, u"\u20ACb");
  }
}

struct LineCase {
  const char* mName;
  std::string mText;
  std::vector<std::pair<std::u16string, bool>> mLines;  // each line with its "more"
};

TEST(ConverterInputStreamTest, ReadLineSplitsAtEveryKindOfBreak) {
  // 4,095 units and a CR make exactly 4,096, so a following LF is the first unit beyond that
  // boundary.
  const std::string longLine(4095, 'x');
  const std::u16string longUnits(4095, u'x');
  // CR LF and LF CR each count as one break, while two equal characters are two. CR LF CR is
  // therefore a pair and a single break, with an empty line between them. A break at the very end
  // adds no empty last line: "a\nb\n" gives "a" and "b", and "b" already comes with more set to
  // false. Empty input still gives one empty line.
  const std::vector<LineCase> kCases = {
      {"empty", "", {{u"", false}}},
      {"no break", "abc", {{u"abc", false}}},
      {"lf", "a\nb", {{u"a", true}, {u"b", false}}},
      {"cr", "a\rb", {{u"a", true}, {u"b", false}}},
      {"crlf", "a\r\nb", {{u"a", true}, {u"b", false}}},
      {"lfcr", "a\n\rb", {{u"a", true}, {u"b", false}}},
      {"lf lf is two breaks", "a\n\nb", {{u"a", true}, {u"", true}, {u"b", false}}},
      {"cr cr is two breaks", "a\r\rb", {{u"a", true}, {u"", true}, {u"b", false}}},
      {"crlf crlf", "a\r\n\r\nb", {{u"a", true}, {u"", true}, {u"b", false}}},
      {"crlfcr", "a\r\n\rb", {{u"a", true}, {u"", true}, {u"b", false}}},
      {"break at the end", "a\nb\n", {{u"a", true}, {u"b", false}}},
      {"non-ascii",
       "\xC3\xA9t\xC3\xA9\r\n\xE2\x82\xAC",
       {{u"\u00E9t\u00E9", true}, {u"\u20AC", false}}},
      // The pair's halves in two refills of the line buffer.
      {"crlf across refill", longLine + "\r\ny", {{longUnits, true}, {u"y", false}}},
      {"cr then text across refill", longLine + "\ry", {{longUnits, true}, {u"y", false}}},
      {"long line", longLine + longLine + "\nz", {{longUnits + longUnits, true}, {u"z", false}}},
  };
  for (const LineCase& c : kCases) {
    // One-byte reads let a CR arrive before the unit that decides whether it belongs to a pair.
    for (uint32_t chunk : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.mName) + (chunk ? " 1-byte reads" : ""));
      RefPtr<bqIConverterInputStream> stream = NewConverter();
      RefPtr<ChunkedInputStream> source = new ChunkedInputStream(
          c.mText, chunk ? std::vector<uint32_t>{chunk} : std::vector<uint32_t>{});
      ASSERT_EQ(stream->Init(source, nullptr, 0, 0), BQ_OK);
      RefPtr<bqIUnicharLineInputStream> lines;
      ASSERT_EQ(CallQueryInterface(stream.get(), getter_AddRefs(lines)), BQ_OK);
      std::vector<std::pair<std::u16string, bool>> got;
      bool more = true;
      // The limit stops the loop if ReadLine never clears more. The longest row has three lines.
      while (more && got.size() < 100) {
        bqString line;
        ASSERT_EQ(lines->ReadLine(line, &more), BQ_OK);
        got.emplace_back(std::u16string(line.BeginReading(), line.Length()), more);
      }
      EXPECT_EQ(got, c.mLines);
    }
  }
}

TEST(ConverterInputStreamTest, ReadLineEndsWithTheDecodingFailure) {
  RefPtr<bqIUnicharInputStream> stream;
  RefPtr<bqIInputStream> source = new PlainInputStream("a\nb\xFF\nc");
  ASSERT_EQ(BQ_NewUnicharInputStream(source, getter_AddRefs(stream)), BQ_OK);
  RefPtr<bqIUnicharLineInputStream> lines;
  ASSERT_EQ(CallQueryInterface(stream.get(), getter_AddRefs(lines)), BQ_OK);
  bqString line;
  bool more = false;
  ASSERT_EQ(lines->ReadLine(line, &more), BQ_OK);
  EXPECT_TRUE(line.EqualsLiteral("a"));
  EXPECT_TRUE(more);
  // The line cut short by the failure still holds the units before the bad byte, so the caller
  // gets "b" along with the error.
  EXPECT_EQ(lines->ReadLine(line, &more), BQ_ERROR_ILLEGAL_INPUT);
  EXPECT_TRUE(line.EqualsLiteral("b"));
  EXPECT_FALSE(more);
}

struct SegmentSink {
  std::u16string mUnits;
  // The most units taken per call. A smaller value than the segment makes the stream offer the
  // rest again.
  uint32_t mTakePerCall = UINT32_MAX;
  // A negative value means the writer never fails.
  int mFailAfterCalls = -1;
  int mCalls = 0;
  // Where the next segment must start. Offsets begin at 0 in each ReadSegments call, so each call
  // that delivers units needs a new sink.
  uint32_t mLastToOffset = 0;
};

bqresult CollectUnits(bqIUnicharInputStream*, void* aClosure, const char16_t* aSegment,
                      uint32_t aToOffset, uint32_t aCount, uint32_t* aWriteCount) {
  auto* sink = static_cast<SegmentSink*>(aClosure);
  // Checked before the call is counted, so mCalls holds only the calls that took units.
  if (sink->mFailAfterCalls >= 0 && sink->mCalls >= sink->mFailAfterCalls) {
    *aWriteCount = 0;
    return BQ_ERROR_ABORT;
  }
  ++sink->mCalls;
  EXPECT_EQ(aToOffset, sink->mLastToOffset);
  const uint32_t n = aCount < sink->mTakePerCall ? aCount : sink->mTakePerCall;
  sink->mUnits.append(aSegment, n);
  sink->mLastToOffset = aToOffset + n;
  *aWriteCount = n;
  return BQ_OK;
}

TEST(ConverterInputStreamTest, ReadSegmentsHandsOutUnitsToTheWriter) {
  RefPtr<bqIUnicharInputStream> stream;
  RefPtr<bqIInputStream> source = new PlainInputStream("h\xC3\xA9llo w\xC3\xB6rld");
  ASSERT_EQ(halvane::NewUTF8ConverterInputStream(source, getter_AddRefs(stream)), BQ_OK);

  // Offered again until the count is taken, two units at a time.
  SegmentSink sink;
  sink.mTakePerCall = 2;
  uint32_t read = 0;
  // The five units are taken as 2, 2 and 1. The last call gets a single unit because the count is
  // used up, not because the sink wants fewer.
  ASSERT_EQ(stream->ReadSegments(CollectUnits, &sink, 5, &read), BQ_OK);
  EXPECT_EQ(read, 5u);
  EXPECT_EQ(sink.mUnits, u"h\u00E9llo");
  EXPECT_EQ(sink.mCalls, 3);

  // A failing writer ends the call with success and what was taken so far.
  SegmentSink failing;
  failing.mTakePerCall = 1;
  failing.mFailAfterCalls = 2;
  // The writer takes " " and "w" and fails on its third call. Its BQ_ERROR_ABORT does not reach
  // the caller.
  ASSERT_EQ(stream->ReadSegments(CollectUnits, &failing, 100, &read), BQ_OK);
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(failing.mUnits, u" w");

  SegmentSink rest;
  ASSERT_EQ(stream->ReadSegments(CollectUnits, &rest, 100, &read), BQ_OK);
  // Begins with the unit the failing writer refused, so a refused unit is not lost.
  EXPECT_EQ(rest.mUnits, u"\u00F6rld");
  // At the end of the input the call succeeds with 0 units. The sink can be used again because the
  // writer is not called.
  ASSERT_EQ(stream->ReadSegments(CollectUnits, &rest, 100, &read), BQ_OK);
  EXPECT_EQ(read, 0u);
}

TEST(ConverterInputStreamTest, ReadStringReplacesTheContent) {
  RefPtr<bqIConverterInputStream> stream = NewConverter();
  RefPtr<bqIInputStream> source = new PlainInputStream("abcde");
  ASSERT_EQ(
      stream->Init(source, nullptr, 0, bqIConverterInputStream::DEFAULT_REPLACEMENT_CHARACTER),
      BQ_OK);
  bqString text;
  // Old content that must vanish, which shows that ReadString replaces and does not append.
  text.AssignLiteral(u"old");
  uint32_t read = 0;
  ASSERT_EQ(stream->ReadString(3, text, &read), BQ_OK);
  EXPECT_EQ(read, 3u);
  EXPECT_TRUE(text.EqualsLiteral("abc"));
  ASSERT_EQ(stream->ReadString(10, text, &read), BQ_OK);
  EXPECT_TRUE(text.EqualsLiteral("de"));
  // At the end of the input ReadString succeeds, reports 0 and empties the string, so "de" does
  // not linger.
  ASSERT_EQ(stream->ReadString(10, text, &read), BQ_OK);
  EXPECT_EQ(read, 0u);
  EXPECT_TRUE(text.IsEmpty());
}

TEST(ConverterInputStreamTest, NewUnicharInputStreamDecodesUTF8Fatally) {
  RefPtr<bqIInputStream> bytes;
  ASSERT_EQ(
      BQ_NewCStringInputStream(getter_AddRefs(bytes), bqCString("\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F"
                                                                "e\xF0\x9F\x98\x80")),
      BQ_OK);
  RefPtr<bqIUnicharInputStream> stream;
  ASSERT_EQ(BQ_NewUnicharInputStream(bytes, getter_AddRefs(stream)), BQ_OK);
  // The mark is dropped and seven units remain. Read in full threes, the sixth unit is the lead
  // half of U+1F600 and its trail comes with the next Read.
  const Decoded out = ReadAllUnits(stream, 3);
  EXPECT_EQ(out.mResult, BQ_OK);
  EXPECT_EQ(out.mUnits, u"gr\u00FC\u00DFe\U0001F600");

  RefPtr<bqIInputStream> bad;
  // C0 AF is an overlong form of "/", which UTF-8 forbids. It must fail and not decode to a slash,
  // after "ok" has been delivered.
  ASSERT_EQ(BQ_NewCStringInputStream(getter_AddRefs(bad), bqCString("ok\xC0\xAF")), BQ_OK);
  ASSERT_EQ(BQ_NewUnicharInputStream(bad, getter_AddRefs(stream)), BQ_OK);
  const Decoded failed = ReadAllUnits(stream);
  EXPECT_EQ(failed.mUnits, u"ok");
  EXPECT_EQ(failed.mResult, BQ_ERROR_ILLEGAL_INPUT);
}

}  // namespace
