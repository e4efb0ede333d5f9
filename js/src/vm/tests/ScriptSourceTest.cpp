// Script sources: the text forms and their accessors, chunked reads through holders and the
// decompressed-chunk cache, metadata, and background compression on the helper threads.
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/HelperThreads.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/SourceCompression.h"

namespace js {
namespace {

// Generates repeatable source texts, stores them in each form a ScriptSource can take and checks
// that reads give the same units back. Text goes in either as an owned buffer or as a chunked
// compressed buffer, and comes out through a ChunkHolder, with or without a cache, or as a copy
// the caller frees. Further tests drive the compressor directly, including on damaged buffers. The
// last group queues sources, compresses them on helper threads and attaches the results, where
// age, reference counts and pins decide when a source changes form.
template <typename Unit>
Unit* OwnedUnits(const std::basic_string<Unit>& aText) {
  // The extra unit holds a terminating zero, and it keeps the allocation nonempty for an empty
  // text.
  auto* units = static_cast<Unit*>(js_malloc(aText.size() * sizeof(Unit) + sizeof(Unit)));
  memcpy(units, aText.data(), aText.size() * sizeof(Unit));
  units[aText.size()] = 0;
  return units;
}

// Deterministic text that compresses but not to nothing.
std::string Text(size_t aLength, uint32_t aSeed = 1) {
  std::string text(aLength, ' ');
  uint32_t x = aSeed;
  for (size_t i = 0; i < aLength; ++i) {
    x = x * 1103515245u + 12345u;
    // The index comes from bit 16 upwards because the low bits of such a generator repeat with
    // short periods. Seed 1 gives x = 1103527590, which shifts to 16838, and 16838 % 17 = 8 picks
    // the space.
    text[i] = "abcdefgh ;\n(){}=+"[(x >> 16) % 17];
  }
  return text;
}

std::u16string Text16(size_t aLength) {
  std::string narrow = Text(aLength, 7);
  std::u16string wide(aLength, u' ');
  for (size_t i = 0; i < aLength; ++i) {
    // Every fifth unit gets a nonzero high byte, so code that lost or swapped the halves of a unit
    // would be noticed.
    wide[i] = char16_t(narrow[i]) + (i % 5 == 0 ? 0x400 : 0);
  }
  return wide;
}

struct SourceDeleter {
  // A SourcePtr stands for one reference, not sole ownership: a source that is also queued
  // outlives it.
  void operator()(ScriptSource* aSource) const { aSource->Release(); }
};
using SourcePtr = std::unique_ptr<ScriptSource, SourceDeleter>;

// Compresses aBytes directly (no helper thread) into the chunked layout.
std::vector<uint8_t> Compress(const void* aBytes, size_t aLength) {
  SourceCompressor compressor;
  EXPECT_TRUE(compressor.init());
  uint8_t* out = nullptr;
  size_t outLength = 0;
  // The callback answers false each time it is asked, which lets the compression run to its end.
  bool ok = CompressSourceBytes(
      compressor, aBytes, aLength, [](void*) { return false; }, nullptr, &out, &outLength);
  EXPECT_TRUE(ok);
  std::vector<uint8_t> bytes(out, out + outLength);
  js_free(out);
  return bytes;
}

uint32_t Word(const std::vector<uint8_t>& aBytes, size_t aOffset) {
  // Assembles the word from single bytes, low byte first, so aOffset needs no alignment. The bytes
  // 10 27 00 00 in hex read as 10000.
  return uint32_t(aBytes[aOffset]) | uint32_t(aBytes[aOffset + 1]) << 8 |
         uint32_t(aBytes[aOffset + 2]) << 16 | uint32_t(aBytes[aOffset + 3]) << 24;
}

class ScriptSourceTest : public ::testing::Test {
 protected:
  // The string cache has to exist before a source stores text. Sources local to a test body are
  // gone before TearDown frees the cache.
  void SetUp() override { ASSERT_TRUE(SharedImmutableStringsCache::initSingleton()); }
  void TearDown() override { SharedImmutableStringsCache::freeSingleton(); }

  SourcePtr Uncompressed(const std::string& aText) {
    SourcePtr source(ScriptSource::New());
    EXPECT_TRUE(source->setOwnedText(OwnedUnits(aText), aText.size()));
    return source;
  }
  SourcePtr Compressed(const std::string& aText) {
    std::vector<uint8_t> bytes = Compress(aText.data(), aText.size());
    SourcePtr source(ScriptSource::New());
    EXPECT_TRUE(source->setDecodedCompressedText<char>(bytes.data(), bytes.size(), aText.size()));
    return source;
  }
  SourcePtr Compressed16(const std::u16string& aText) {
    // The compressor counts bytes while the source counts units, hence the doubled length here and
    // the plain one below.
    std::vector<uint8_t> bytes = Compress(aText.data(), aText.size() * 2);
    SourcePtr source(ScriptSource::New());
    EXPECT_TRUE(
        source->setDecodedCompressedText<char16_t>(bytes.data(), bytes.size(), aText.size()));
    return source;
  }
};

TEST_F(ScriptSourceTest, EveryFormAnswersItsProperties) {
  std::string text = Text(300);
  std::u16string wide = Text16(300);
  struct Case {
    const char* name;
    SourcePtr source;
    ScriptSource::Tag tag;
    bool hasText, retrievable, twoByte;
  };
  SourceCompileOptions lazy;
  // With this option set, assignSourceText does not keep the "x" it is given; it only records that
  // the text can be fetched later, and in which encoding.
  lazy.sourceIsLazy = true;
  SourcePtr retrievable8(ScriptSource::New());
  ASSERT_TRUE(retrievable8->assignSourceText<char>(lazy, "x", 1, nullptr));
  SourcePtr retrievable16(ScriptSource::New());
  ASSERT_TRUE(retrievable16->assignSourceText<char16_t>(lazy, u"x", 1, nullptr));
  SourcePtr utf16(ScriptSource::New());
  ASSERT_TRUE(utf16->setOwnedText(OwnedUnits(wide), wide.size()));
  SourcePtr utf8Retrievable(ScriptSource::New());
  // The last argument selects the retrievable tag, yet textProperties still reports retrievable as
  // false, because the text is present.
  ASSERT_TRUE(utf8Retrievable->setOwnedText(OwnedUnits(text), text.size(), true));
  Case cases[] = {
      {"uncompressed utf-8", Uncompressed(text), ScriptSource::UncompressedUtf8, true, false,
       false},
      {"retrievable-bit utf-8", std::move(utf8Retrievable),
       ScriptSource::UncompressedUtf8Retrievable, true, false, false},
      {"compressed utf-8", Compressed(text), ScriptSource::CompressedUtf8, true, false, false},
      {"uncompressed utf-16", std::move(utf16), ScriptSource::UncompressedUtf16, true, false, true},
      {"compressed utf-16", Compressed16(wide), ScriptSource::CompressedUtf16, true, false, true},
      {"retrievable utf-8", std::move(retrievable8), ScriptSource::RetrievableUtf8, false, true,
       false},
      {"retrievable utf-16", std::move(retrievable16), ScriptSource::RetrievableUtf16, false, true,
       true},
      {"missing", SourcePtr(ScriptSource::New()), ScriptSource::Missing, false, false, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.source->tag(), c.tag);
    bool hasText, retrievable, twoByte;
    c.source->textProperties(&hasText, &retrievable, &twoByte);
    EXPECT_EQ(hasText, c.hasText);
    EXPECT_EQ(retrievable, c.retrievable);
    EXPECT_EQ(twoByte, c.twoByte);
    EXPECT_EQ(c.source->hasSourceText(), c.hasText);
    if (c.hasText) {
      EXPECT_EQ(c.source->length(), 300u);
      ChunkHolder holder;
      if (c.twoByte) {
        const char16_t* units = c.source->units<char16_t>(nullptr, holder, 10, 20);
        ASSERT_NE(units, nullptr);
        EXPECT_EQ(std::u16string(units, 20), wide.substr(10, 20));
      } else {
        const char* units = c.source->units<char>(nullptr, holder, 10, 20);
        ASSERT_NE(units, nullptr);
        EXPECT_EQ(std::string(units, 20), text.substr(10, 20));
      }
    }
  }
}

TEST_F(ScriptSourceTest, AccessorsStopOnTheWrongForm) {
  SourceCompileOptions lazy;
  lazy.sourceIsLazy = true;
  // Each statement runs in a child process, so the crash leaves this process and its string cache
  // untouched. The braces let the statement declare a source that is fresh for each check.
  EXPECT_DEATH(
      {
        SourcePtr source(ScriptSource::New());
        (void)source->length();
      },
      "HLV_CRASH\\(ScriptSource::length on a missing source\\)");
  EXPECT_DEATH(
      {
        SourcePtr source(ScriptSource::New());
        (void)source->assignSourceText<char>(lazy, "x", 1, nullptr);
        (void)source->length();
      },
      "HLV_CRASH\\(ScriptSource::length on a missing-but-retrievable source\\)");
  EXPECT_DEATH(
      {
        SourcePtr source(ScriptSource::New());
        ChunkHolder holder;
        (void)source->units<char>(nullptr, holder, 0, 1);
      },
      "HLV_CRASH\\(ScriptSource::units\\(\\) on ScriptSource with missing source\\)");
  EXPECT_DEATH(
      {
        SourcePtr source(ScriptSource::New());
        (void)source->assignSourceText<char16_t>(lazy, u"x", 1, nullptr);
        ChunkHolder holder;
        (void)source->units<char16_t>(nullptr, holder, 0, 1);
      },
      "HLV_CRASH\\(ScriptSource::units\\(\\) on ScriptSource with retrievable source\\)");
  EXPECT_DEATH(
      {
        SourcePtr source = Compressed(Text(300));
        ChunkHolder holder;
        (void)source->units<char16_t>(nullptr, holder, 0, 1);
      },
      "HLV_CRASH\\(attempting to access compressed data in a ScriptSource not containing it\\)");
  EXPECT_DEATH(
      {
        SourcePtr source = Compressed(Text(300));
        source->installCompressionResult(
            std::move(*SharedImmutableStringsCache::getSingleton().getOrCreateCopy("abcd", 4)));
      },
      "HLV_CRASH\\(can't set compressed source when source is already compressed");
}

TEST_F(ScriptSourceTest, RangesAtAChunkEndComeFromOneChunkAndOneMoreUnitIsACopy) {
  std::string text = Text(3 * 65536 + 100);
  SourcePtr source = Compressed(text);
  DecompressedChunkCache cache;
  struct Case {
    size_t begin, len;
    bool copy;
  };
  // A chunk covers 65536 bytes. 65528 + 8 ends exactly on the boundary and stays in the first
  // chunk, while one more byte needs the second. The range from 65530 ends at 131086 and so
  // touches three chunks. The one from 3 * 65536 is the whole short last chunk.
  const Case cases[] = {
      {65536 - 8, 8, false},     {65536 - 8, 9, true},    {0, 65536, false},
      {65530, 65536 + 20, true}, {3 * 65536, 100, false}, {5, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.begin);
    ChunkHolder holder;
    const char* units = source->units<char>(&cache, holder, c.begin, c.len);
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(std::string(units, c.len), text.substr(c.begin, c.len));
    // A range within one chunk points into the cached buffer and binds the holder to the cache; a
    // range over several is assembled in a buffer the holder owns.
    EXPECT_EQ(holder.ownsBuffer(), c.copy);
    EXPECT_EQ(holder.isBound(), !c.copy);
  }
}

TEST_F(ScriptSourceTest, TwoByteChunksHold32768Units) {
  // 70000 units are 140000 bytes, which makes two full chunks and a short third. The boundary at
  // 65536 bytes is unit 32768, so 32764 + 4 stops at it and 32764 + 5 crosses it.
  std::u16string wide = Text16(70000);
  SourcePtr source = Compressed16(wide);
  EXPECT_EQ(source->length(), 70000u);
  ChunkHolder inOne;
  const char16_t* units = source->units<char16_t>(nullptr, inOne, 32768 - 4, 4);
  ASSERT_NE(units, nullptr);
  EXPECT_EQ(std::u16string(units, 4), wide.substr(32768 - 4, 4));
  EXPECT_FALSE(inOne.isBound());  // no cache: the holder owns the chunk
  ChunkHolder across;
  units = source->units<char16_t>(nullptr, across, 32768 - 4, 5);
  ASSERT_NE(units, nullptr);
  EXPECT_EQ(std::u16string(units, 5), wide.substr(32768 - 4, 5));
  CopiedUnits copy = source->copyUnitsRange(0, 70000);
  ASSERT_NE(copy.units, nullptr);
  EXPECT_TRUE(copy.twoByte);
  EXPECT_EQ(memcmp(copy.units, wide.data(), 140000), 0);
  js_free(copy.units);
}

TEST_F(ScriptSourceTest, ReadingAChunkTwiceInflatesOnceAndAPurgeLeavesTheHolderValid) {
  std::string text = Text(2 * 65536);
  SourcePtr source = Compressed(text);
  DecompressedChunkCache cache;
  const char* first;
  {
    // This holder dies at the end of the block, but first stays usable for the comparison below
    // because the cache keeps the chunk.
    ChunkHolder holder;
    first = source->units<char>(&cache, holder, 10, 10);
    ASSERT_NE(first, nullptr);
  }
  EXPECT_EQ(cache.count(), 1u);
  ChunkHolder holder;
  const char* again = source->units<char>(&cache, holder, 20, 10);
  EXPECT_EQ(again, first + 10);  // the same buffer: not inflated again
  EXPECT_EQ(cache.count(), 1u);
  EXPECT_TRUE(holder.isBound());

  // Purging while a holder is bound passes the buffer to that holder instead of freeing it, so
  // pointers obtained through the holder remain readable until it goes.
  cache.purge();
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_TRUE(holder.ownsBuffer());
  EXPECT_EQ(std::string(again, 10), text.substr(20, 10));
}

TEST_F(ScriptSourceTest, AChunkOfADeadSourceIsNeverServedToANewOne) {
  DecompressedChunkCache cache;
  // The seeds make the texts differ from the first character, a space against a plus sign, so a
  // chunk left over from the first source could not pass for the second.
  std::string first = Text(1000, 1);
  std::string second = Text(1000, 2);
  {
    SourcePtr source = Compressed(first);
    ChunkHolder holder;
    ASSERT_NE(source->units<char>(&cache, holder, 0, 10), nullptr);
  }
  // Whatever address the next source gets, it reads its own text.
  SourcePtr source = Compressed(second);
  ChunkHolder holder;
  const char* units = source->units<char>(&cache, holder, 0, 10);
  ASSERT_NE(units, nullptr);
  EXPECT_EQ(std::string(units, 10), second.substr(0, 10));
}

TEST_F(ScriptSourceTest, EmptyRangesAndFunctionBodies) {
  SourcePtr source = Compressed(Text(300));
  ChunkHolder holder;
  // Null is how units() reports failure, so an empty range must still give some other pointer.
  EXPECT_NE(source->units<char>(nullptr, holder, 0, 0), nullptr);
  // appendTextSubstring takes its sink as a template argument and calls the method that fits the
  // encoding of the source. Its range is a start and an end, so 40 to 50 is ten units.
  struct Sink {
    std::u16string text;
    bool AppendTwoByte(const char16_t* aUnits, size_t aLen) {
      text.append(aUnits, aLen);
      return true;
    }
    bool AppendUtf8(const char* aUnits, size_t aLen) {
      // The cast through uint8_t keeps bytes from 0x80 up from being sign-extended into units like
      // 0xFFC3.
      for (size_t i = 0; i < aLen; ++i) text.push_back(char16_t(uint8_t(aUnits[i])));
      return true;
    }
  } sink;
  EXPECT_TRUE(source->appendTextSubstring(nullptr, sink, 40, 40));
  EXPECT_TRUE(sink.text.empty());
  EXPECT_TRUE(source->appendTextSubstring(nullptr, sink, 40, 50));
  EXPECT_EQ(sink.text.size(), 10u);

  // "(a) {\n" ... "\n}" shaped: four units after the list, two before the end.
  std::string body = "a,b) {\nreturn a + b;\n}";
  SourcePtr function = Uncompressed(body);
  // The list ends at 3, where the closing parenthesis stands. The body starts four units later at
  // 7 and stops two before the text's length of 22, which leaves the 13 units from 7 to 20.
  function->setParamListEnd(3);
  CopiedUnits units;
  size_t length;
  function->functionBodyUnits(&units, &length);
  ASSERT_NE(units.units, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(units.units), length), "return a + b;");
  js_free(units.units);

  // Here the body would start at 1 + 4 = 5 and end at 7 - 2 = 5. Such an empty body gives null
  // units, so null is not an error in this call.
  SourcePtr empty = Uncompressed("a) {\n\n}");
  empty->setParamListEnd(1);  // length = paramListEnd + 6
  empty->functionBodyUnits(&units, &length);
  EXPECT_EQ(units.units, nullptr);
  EXPECT_FALSE(units.twoByte);
  EXPECT_EQ(length, 0u);
}

TEST_F(ScriptSourceTest, MetadataFromCompileOptions) {
  struct Case {
    const char* fileName;
    bool introduced;
    uint32_t column;
    const char* expectedName;
    uint32_t expectedColumn;
  };
  // Columns are capped at 0x3FFFFFFF, so the second case loses one. With introduction info the
  // name is built from the file name, or a placeholder for null, plus the line and the type.
  const Case cases[] = {
      {"a.js", false, 5, "a.js", 5},
      {nullptr, true, 0x40000000, "<unknown> line 12 > eval", 0x3FFFFFFF},
      {"b.js", true, 0x3FFFFFFF, "b.js line 12 > eval", 0x3FFFFFFF},
  };
  for (const Case& c : cases) {
    SourcePtr source(ScriptSource::New());
    SourceCompileOptions options;
    options.fileName = c.fileName;
    options.hasIntroductionInfo = c.introduced;
    options.introductionLineno = 12;
    options.introductionType = "eval";
    options.column = c.column;
    options.introducerFileName = "intro.js";
    ASSERT_TRUE(source->initFromCompileOptions(options));
    EXPECT_STREQ(source->filename(), c.expectedName);
    // The hash covers the terminating zero too, hence the + 1.
    EXPECT_EQ(source->fileNameHash(),
              HashSourceFileName(c.expectedName, strlen(c.expectedName) + 1));
    EXPECT_EQ(source->startColumn(), c.expectedColumn);
    EXPECT_STREQ(source->introducingFileName(), "intro.js");
  }
  // The hash takes bytes as signed: a high byte changes it differently than unsigned would.
  EXPECT_EQ(HashSourceFileName("", 1), 0u);
  // From a zero start, a single byte is multiplied by 0x9E3779B9 modulo 2^32. The byte 0xFF counts
  // as -1, which gives 0x61C88647; taken as 255 it would give another product.
  EXPECT_EQ(HashSourceFileName("\x01", 1), 0x9E3779B9u);
  EXPECT_EQ(HashSourceFileName("\xff", 1), uint32_t(0xFFFFFFFFu * 0x9E3779B9u));

  SourcePtr source(ScriptSource::New());
  std::u16string url = u"http://x/y.js";
  ASSERT_TRUE(source->setDisplayURL(OwnedUnits(url)));
  // An empty URL is accepted without error and leaves the earlier one in place.
  ASSERT_TRUE(source->setDisplayURL(OwnedUnits(std::u16string())));
  EXPECT_EQ(std::u16string(source->displayURL()), url);
  // The introduction offset may be set only once, so a second initialisation with an offset stops
  // the process.
  EXPECT_DEATH(
      {
        SourcePtr twice(ScriptSource::New());
        SourceCompileOptions options;
        options.introductionOffset = 4;
        (void)twice->initFromCompileOptions(options);
        (void)twice->initFromCompileOptions(options);
      },
      "HLV_RELEASE_ASSERT\\(!isSome\\(\\)\\)");
}

TEST_F(ScriptSourceTest, RetrievableTextLoadsThroughTheHook) {
  struct Hook : RetrievableSourceHook {
    bool give = true;
    std::string seen;
    bool load(const char* aFileName, char16_t** aTwoByte, char** aUtf8, size_t* aLength) override {
      seen = aFileName ? aFileName : "";
      // For a UTF-8 source the hook gets a null two-byte slot, and the pointer that is not null
      // tells it which encoding to supply.
      EXPECT_EQ(aTwoByte, nullptr);
      if (give) {
        *aUtf8 = OwnedUnits(std::string("var x = 1;"));
        *aLength = 10;
      }
      return true;
    }
  } hook;
  SourceCompileOptions options;
  options.sourceIsLazy = true;
  options.fileName = "lazy.js";
  SourcePtr source(ScriptSource::New());
  ASSERT_TRUE(source->initFromCompileOptions(options));
  ASSERT_TRUE(source->assignSourceText<char>(options, "", 0, nullptr));
  std::optional<ScriptSource::UnitsPin> pin;
  bool loaded = true;
  // A hook that succeeds without giving text is not an error: the call returns true and reports
  // through loaded that nothing arrived. The source stays retrievable, so the second attempt can
  // still fill it.
  hook.give = false;
  ASSERT_TRUE(source->loadRetrievableText(&hook, &pin, &loaded));
  EXPECT_FALSE(loaded);
  hook.give = true;
  ASSERT_TRUE(source->loadRetrievableText(&hook, &pin, &loaded));
  EXPECT_TRUE(loaded);
  EXPECT_EQ(hook.seen, "lazy.js");
  EXPECT_EQ(source->tag(), ScriptSource::UncompressedUtf8Retrievable);
  // The text comes back already pinned, and the caller has to drop the pin when done with the
  // units.
  EXPECT_TRUE(pin->pinned());
  EXPECT_EQ(source->pinCountForTesting(), 1u);
  pin.reset();
  EXPECT_EQ(source->pinCountForTesting(), 0u);
}

// ---- The compressed layout ---------------------------------------------------------------------

TEST(SourceCompressor, ChunkTableFollowsTheInput) {
  struct Case {
    size_t length;
    size_t chunks;
  };
  const Case cases[] = {{65536, 1}, {65537, 2}, {3 * 65536, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text = Text(c.length);
    std::vector<uint8_t> bytes = Compress(text.data(), text.size());
    // The first word is the offset where the deflate data ends, counted from the start of the
    // buffer. Zero bytes pad that to a multiple of 4, then comes a table with one end offset per
    // chunk: an end of 10 would put the table at 12. The last table entry therefore equals the
    // first word.
    uint32_t end = Word(bytes, 0);
    size_t table = (end + 3) & ~3u;
    ASSERT_EQ(bytes.size(), table + 4 * c.chunks);
    EXPECT_EQ(Word(bytes, table + 4 * (c.chunks - 1)), end);
    for (size_t i = end; i < table; ++i) EXPECT_EQ(bytes[i], 0);
    for (uint32_t i = 0; i < c.chunks; ++i) {
      // For 65537 bytes the second chunk holds a single byte.
      size_t size = std::min<size_t>(65536, c.length - i * 65536);
      std::vector<uint8_t> out(size);
      ASSERT_TRUE(DecompressChunk(bytes.data(), bytes.size(), c.length, i, out.data(), size));
      EXPECT_EQ(memcmp(out.data(), text.data() + i * 65536, size), 0);
    }
  }
}

TEST(SourceCompressor, OneByteGivesThePackedLayout) {
  SourceCompressor compressor;
  ASSERT_TRUE(compressor.init());
  const char input = 'x';
  // Driven by hand because CompressSourceBytes refuses an input this small, whose result is larger
  // than itself. The order is prepare, setOutput, step until Done, then finish, which fills in the
  // first word and the table.
  ASSERT_TRUE(compressor.prepare(&input, 1));
  std::vector<uint8_t> out(64);
  compressor.setOutput(out.data(), out.size());
  EXPECT_EQ(compressor.step(), SourceCompressor::Status::Done);
  size_t end = compressor.outBytes();
  size_t total = compressor.totalBytes();
  EXPECT_EQ(total, ((end + 3) & ~size_t(3)) + 4);
  compressor.finish(out.data());
  out.resize(total);
  EXPECT_EQ(Word(out, 0), end);
  EXPECT_EQ(Word(out, total - 4), end);
  uint8_t back = 0;
  EXPECT_TRUE(DecompressChunk(out.data(), out.size(), 1, 0, &back, 1));
  EXPECT_EQ(back, 'x');
}

TEST(SourceCompressor, IncompressibleInputGivesNoResult) {
  // Pseudo-random bytes deflate to more than their own size.
  std::vector<uint8_t> noise(4096);
  uint32_t x = 99;
  for (uint8_t& b : noise) {
    x = x * 1664525u + 1013904223u;
    // The top byte is used because the low bits of this generator repeat quickly and would
    // compress.
    b = uint8_t(x >> 24);
  }
  SourceCompressor compressor;
  ASSERT_TRUE(compressor.init());
  uint8_t* out = nullptr;
  size_t length = 0;
  EXPECT_FALSE(CompressSourceBytes(
      compressor, noise.data(), noise.size(), [](void*) { return false; }, nullptr, &out, &length));
  EXPECT_EQ(out, nullptr);
}

TEST(SourceCompressor, TinyInputsGiveNoResultAndFreeTheirBuffer) {
  // The head and the table alone take more bytes than these inputs, so no result can be smaller.
  // Nothing here frees out, so a buffer left behind would show up as a leak.
  for (size_t length : {0, 1, 3}) {
    SourceCompressor compressor;
    ASSERT_TRUE(compressor.init());
    uint8_t* out = nullptr;
    size_t outLength = 0;
    EXPECT_FALSE(CompressSourceBytes(
        compressor, "abc", length, [](void*) { return false; }, nullptr, &out, &outLength));
  }
}

TEST(SourceCompressor, CorruptBuffersAreRefused) {
  std::string text = Text(70000);
  std::vector<uint8_t> good = Compress(text.data(), text.size());
  std::vector<uint8_t> out(65536);
  struct Case {
    const char* name;
    void (*spoil)(std::vector<uint8_t>&);
  };
  // The text has two chunks, so the table is the last 8 bytes. Setting the low half of its first
  // entry to 0xFFFF puts the end of chunk 0 past the end of chunk 1, as this text packs into well
  // under 65535 bytes. The 0xFF bytes from offset 4 leave the head and the table consistent, so
  // only the inflation itself can refuse them.
  const Case cases[] = {
      {"end word beyond the buffer", [](std::vector<uint8_t>& b) { b[3] = 0x7F; }},
      {"end word below 4", [](std::vector<uint8_t>& b) { b[0] = 2, b[1] = b[2] = b[3] = 0; }},
      {"truncated table", [](std::vector<uint8_t>& b) { b.resize(b.size() - 4); }},
      {"decreasing offsets",
       [](std::vector<uint8_t>& b) { b[b.size() - 8] = 0xFF, b[b.size() - 7] = 0xFF; }},
      {"garbage deflate data",
       [](std::vector<uint8_t>& b) {
         for (size_t i = 4; i < 64; ++i) b[i] = 0xFF;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    c.spoil(bad);
    EXPECT_FALSE(DecompressChunk(bad.data(), bad.size(), text.size(), 0, out.data(), 65536));
  }
  // The right buffer with the wrong length or chunk.
  EXPECT_FALSE(DecompressChunk(good.data(), good.size(), 3 * 65536, 0, out.data(), 65536));
  EXPECT_FALSE(DecompressChunk(good.data(), good.size(), text.size(), 2, out.data(), 65536));
  EXPECT_FALSE(DecompressChunk(good.data(), good.size(), text.size(), 0, out.data(), 100));
  EXPECT_TRUE(DecompressChunk(good.data(), good.size(), text.size(), 0, out.data(), 65536));
  // This test has no fixture, so it sets up the string cache itself. The inner block makes sure
  // the source is gone before the cache is freed.
  ASSERT_TRUE(SharedImmutableStringsCache::initSingleton());
  {
    SourcePtr source(ScriptSource::New());
    std::vector<uint8_t> bad = good;
    bad.resize(bad.size() - 4);
    EXPECT_FALSE(source->setDecodedCompressedText<char>(bad.data(), bad.size(), text.size()));
    EXPECT_EQ(source->tag(), ScriptSource::Missing);
  }
  SharedImmutableStringsCache::freeSingleton();
}

// ---- Background compression --------------------------------------------------------------------

class SourceCompressionTest : public ScriptSourceTest {
 protected:
  void SetUp() override {
    ScriptSourceTest::SetUp();
    ASSERT_TRUE(CreateHelperThreadsStateFor(4));
    ASSERT_TRUE(EnsureHelperThreadsReady());
  }
  void TearDown() override {
    // The order matters: running tasks must finish before the queue goes, the queue must drop its
    // references while the helper state exists, and the string cache goes last because sources may
    // keep text in it.
    WaitForAllHelperTasks();
    mQueue.reset();
    DiscardHelperThreadsState();
    ScriptSourceTest::TearDown();
  }
  SourceCompressionQueue& queue() {
    // Created on first use, by which time SetUp has readied the helper threads.
    if (!mQueue) mQueue = std::make_unique<SourceCompressionQueue>();
    return *mQueue;
  }
  // Runs the due batches on the helper threads and attaches their results.
  void CompressDue(bool aForce = false) {
    queue().startSourceCompressions(aForce);
    // Without this wait, attaching could miss tasks that are still running and the tests would
    // depend on timing.
    WaitForAllHelperTasks();
    queue().attachFinishedCompressions();
  }
  std::unique_ptr<SourceCompressionQueue> mQueue;
};

TEST_F(SourceCompressionTest, OnlySourcesOfAtLeast256UnitsAreQueued) {
  SourcePtr small = Uncompressed(Text(255));
  SourcePtr enough = Uncompressed(Text(256));
  SourcePtr wide(ScriptSource::New());
  ASSERT_TRUE(wide->setOwnedText(OwnedUnits(Text16(256)), 256));
  // A source that is too short is skipped, not refused: the call still returns true. The limit
  // counts units, so 256 two-byte units qualify just as 256 bytes do.
  ASSERT_TRUE(queue().tryCompressOffThread(small.get()));
  ASSERT_TRUE(queue().tryCompressOffThread(enough.get()));
  ASSERT_TRUE(queue().tryCompressOffThread(wide.get()));
  ASSERT_TRUE(queue().tryCompressOffThread(enough.get()));  // at most once in its life
  EXPECT_EQ(queue().pendingCount(), 2u);
  EXPECT_FALSE(small->compressionScheduled());
  // One reference is the test's and one the queue's; queueing the source again added none.
  EXPECT_EQ(enough->refCount(), 2u);
  EXPECT_EQ(small->pinCountForTesting(), 0u);
  EXPECT_EQ(enough->pinCountForTesting(), 0u);
}

TEST_F(SourceCompressionTest, SourcesAreCompressedFourCollectionsAfterQueueing) {
  std::string text = Text(100000);
  SourcePtr source = Uncompressed(text);
  // Starting the count at 10 shows that age is measured from the moment of queueing. 13 - 10 = 3
  // is too young, and 14 - 10 = 4 is due.
  for (int i = 0; i < 10; ++i) queue().noteMajorGC();
  ASSERT_TRUE(queue().tryCompressOffThread(source.get()));  // queued at 10
  for (int i = 0; i < 3; ++i) queue().noteMajorGC();
  CompressDue();  // 13: not yet
  EXPECT_EQ(source->tag(), ScriptSource::UncompressedUtf8);
  EXPECT_EQ(queue().pendingCount(), 1u);
  queue().noteMajorGC();
  CompressDue();  // 14
  EXPECT_EQ(queue().pendingCount(), 0u);
  EXPECT_EQ(source->tag(), ScriptSource::CompressedUtf8);
  EXPECT_EQ(source->refCount(), 1u);
  CopiedUnits back = source->copyUnitsRange(0, text.size());
  ASSERT_NE(back.units, nullptr);
  EXPECT_EQ(memcmp(back.units, text.data(), text.size()), 0);
  js_free(back.units);
}

TEST_F(SourceCompressionTest, ASourceHeldOnlyByTheQueueIsDropped) {
  // A raw pointer, because the test gives up its reference before the queue does. Batching then
  // finds a count of 1, drops the source without making a task, and the pointer must not be used
  // after that.
  ScriptSource* source = ScriptSource::New();
  ASSERT_TRUE(source->setOwnedText(OwnedUnits(Text(1000)), 1000));
  ASSERT_TRUE(queue().tryCompressOffThread(source));
  source->Release();  // the queue's reference is the last
  EXPECT_EQ(queue().pendingSource(0)->refCount(), 1u);
  EngineVector<SourceCompressionTask*> tasks;
  queue().batchDueSources(true, &tasks);
  EXPECT_TRUE(tasks.Empty());
  EXPECT_EQ(queue().pendingCount(), 0u);
}

TEST_F(SourceCompressionTest, BatchesStayWithin300000Units) {
  struct Case {
    std::vector<size_t> lengths;
    std::vector<size_t> perTask;
  };
  // Sources join a batch in queue order while the sum stays within the limit. 400000 is too much
  // for one task, 290000 fits, and 1000 + 299000 is exactly 300000 and still fits, so 5000 starts
  // the next.
  const Case cases[] = {
      {{200000, 200000}, {1, 1}},
      {{250000, 40000}, {2}},
      {{1000, 299000, 5000}, {2, 1}},
  };
  for (const Case& c : cases) {
    std::vector<SourcePtr> sources;
    SourceCompressionQueue local;
    for (size_t length : c.lengths) {
      sources.push_back(Uncompressed(Text(length)));
      ASSERT_TRUE(local.tryCompressOffThread(sources.back().get()));
    }
    EngineVector<SourceCompressionTask*> tasks;
    local.batchDueSources(true, &tasks);
    ASSERT_EQ(tasks.Length(), c.perTask.size());
    for (size_t i = 0; i < tasks.Length(); ++i) {
      EXPECT_EQ(tasks[i]->entryCount(), c.perTask[i]);
      // These tasks never reach a helper thread, so the test destroys and frees them itself. That
      // releases their references, which is why each source is back at 1 below.
      tasks[i]->~SourceCompressionTask();
      js_free(tasks[i]);
    }
    for (SourcePtr& source : sources) EXPECT_EQ(source->refCount(), 1u);
  }
}

TEST_F(SourceCompressionTest, AResultArrivingWhilePinnedWaitsForTheLastUnpin) {
  std::u16string wide = Text16(50000);
  SourcePtr source(ScriptSource::New());
  ASSERT_TRUE(source->setOwnedText(OwnedUnits(wide), wide.size()));
  ASSERT_TRUE(queue().tryCompressOffThread(source.get()));
  std::optional<ScriptSource::UnitsPin> pin;
  // The pin promises that the units stay where they are, so attaching may only store the result.
  // The source changes form when the last pin goes.
  pin.emplace(source.get());
  CompressDue(true);
  EXPECT_EQ(source->tag(), ScriptSource::UncompressedUtf16);
  pin.reset();
  EXPECT_EQ(source->tag(), ScriptSource::CompressedUtf16);
  ChunkHolder holder;
  // 32760 + 20 crosses the chunk boundary at 32768, taking 8 units from the first chunk and 12
  // from the second.
  const char16_t* units = source->units<char16_t>(nullptr, holder, 32760, 20);
  ASSERT_NE(units, nullptr);
  EXPECT_EQ(std::u16string(units, 20), wide.substr(32760, 20));
}

TEST_F(SourceCompressionTest, HelpersCompressWhileTheMainThreadReads) {
  std::vector<std::string> texts;
  std::vector<SourcePtr> sources;
  for (uint32_t i = 0; i < 6; ++i) {
    // Any two of these lengths add up to more than 300000, so each source gets a task of its own
    // and the helpers have six to work through.
    texts.push_back(Text(150000 + i * 1000, i + 3));
    sources.push_back(Uncompressed(texts.back()));
    ASSERT_TRUE(queue().tryCompressOffThread(sources.back().get()));
  }
  queue().startSourceCompressions(true);
  // Reads race with the helpers: every read pins, so the text under it stays in place.
  for (int round = 0; round < 20; ++round) {
    for (size_t i = 0; i < sources.size(); ++i) {
      CopiedUnits copy = sources[i]->copyUnitsRange(70000, 70100);
      ASSERT_NE(copy.units, nullptr);
      EXPECT_EQ(memcmp(copy.units, texts[i].data() + 70000, 100), 0);
      js_free(copy.units);
    }
  }
  WaitForAllHelperTasks();
  queue().attachFinishedCompressions();
  DecompressedChunkCache cache;
  for (size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(sources[i]->tag(), ScriptSource::CompressedUtf8);
    ChunkHolder holder;
    // Six bytes come from each side of the boundary at 65536, so two chunks are inflated and
    // joined.
    const char* units = sources[i]->units<char>(&cache, holder, 65530, 12);
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(std::string(units, 12), texts[i].substr(65530, 12));
  }
}

TEST_F(SourceCompressionTest, CancellingDropsPendingAndFinishedWork) {
  SourcePtr pending = Uncompressed(Text(5000));
  SourcePtr started = Uncompressed(Text(6000));
  ASSERT_TRUE(queue().tryCompressOffThread(started.get()));
  // Starting before the second source is queued leaves one source with a task and the other still
  // pending, so cancelling has to deal with both. A forced start after both were queued would have
  // batched them together.
  queue().startSourceCompressions(true);
  ASSERT_TRUE(queue().tryCompressOffThread(pending.get()));
  queue().cancelOffThreadCompressions();
  EXPECT_EQ(queue().pendingCount(), 0u);
  EXPECT_EQ(pending->refCount(), 1u);
  EXPECT_EQ(started->refCount(), 1u);  // the task was destroyed, run or not
  queue().attachFinishedCompressions();
  EXPECT_EQ(started->tag(), ScriptSource::UncompressedUtf8);
}

TEST(SourceCompressor, AReusedCompressorGivesTheSameBytes) {
  std::string first = Text(70000, 3);
  std::string second = Text(90000, 4);
  SourceCompressor reused;
  ASSERT_TRUE(reused.init());
  uint8_t* out = nullptr;
  size_t length = 0;
  auto never = [](void*) { return false; };
  ASSERT_TRUE(
      CompressSourceBytes(reused, first.data(), first.size(), never, nullptr, &out, &length));
  js_free(out);
  // The second run must not carry over state from the first, so its bytes are compared with those
  // of a new compressor.
  ASSERT_TRUE(
      CompressSourceBytes(reused, second.data(), second.size(), never, nullptr, &out, &length));
  std::vector<uint8_t> again(out, out + length);
  js_free(out);
  EXPECT_EQ(again, Compress(second.data(), second.size()));
  // A length this large is refused before the input is read; the buffer passed here is far shorter
  // than the length claims.
  EXPECT_FALSE(reused.prepare(second.data(), size_t(0xFFFFFFFFu)));
}

TEST(SourceCompressor, WholeBufferInflationChecksTheResult) {
  std::string text = Text(5000);
  // This is one plain zlib stream without the chunk layout. compressBound gives the worst-case
  // size, and compress2 then lowers length to the bytes really used, so length and not
  // packed.size() is passed on.
  std::vector<uint8_t> packed(compressBound(text.size()));
  uLongf length = packed.size();
  ASSERT_EQ(compress2(packed.data(), &length, reinterpret_cast<const Bytef*>(text.data()),
                      text.size(), 9),
            Z_OK);
  std::vector<uint8_t> out(text.size());
  EXPECT_TRUE(InflateWholeBuffer(packed.data(), length, out.data(), out.size()));
  EXPECT_EQ(memcmp(out.data(), text.data(), text.size()), 0);
  // The stream must be complete and the output size must match: half the input fails, and so does
  // an output one byte too small.
  EXPECT_FALSE(InflateWholeBuffer(packed.data(), length / 2, out.data(), out.size()));
  EXPECT_FALSE(InflateWholeBuffer(packed.data(), length, out.data(), out.size() - 1));
}

}  // namespace
}  // namespace js
