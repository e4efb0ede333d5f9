// Serialised stencils: byte-identical round trips over real programs, the failure statuses of
// the reader, and the source forms that travel with a stencil.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "js/src/frontend/CompileDriver.h"
#include "js/src/frontend/StencilXDR.h"
#include "js/src/frontend/tests/StencilTestSupport.h"

namespace js::frontend {
namespace {

namespace fs = std::filesystem;
using test::BuildIdScope;
using test::Compiler;
using test::ReadFile;

// Needs a build id installed, since SerializeStencil answers Throw without one. A failed write is
// only recorded by EXPECT_EQ, so the caller still gets whatever bytes the buffer holds. They are
// copied out before the local buffer goes away.
std::vector<uint8_t> Serialize(const CompilationStencil& aStencil) {
  CompilationContext cx;
  TranscodeBuffer buffer;
  EXPECT_EQ(SerializeStencil(&cx, aStencil, &buffer), TranscodeStatus::Ok);
  return std::vector<uint8_t>(buffer.Begin(), buffer.End());
}

// Takes ownership of the raw pointer whatever the status, so any stencil aOut held before the call
// is dropped. If the reader leaves raw null, aOut ends up empty, which the failure tests rely on.
// Without aCx a local context is used, and callers go on using the decoded stencil after that
// context is gone.
TranscodeStatus Decode(const std::vector<uint8_t>& aBytes, StencilRef* aOut,
                       CompilationContext* aCx = nullptr) {
  CompilationContext local;
  CompilationStencil* raw = nullptr;
  TranscodeStatus status =
      DeserializeCompilationStencil(aCx ? aCx : &local, {}, aBytes.data(), aBytes.size(), &raw);
  aOut->reset(raw);
  return status;
}

// Compiles, writes, reads and writes again: the two byte strings are the same and the read
// stencil equals the compiled one.
void ExpectRoundTrip(const std::string& aSource, const char* aName) {
  // The ASSERT lines below return from this helper only, so the caller's loop goes on to its next
  // file. The trace names the file that failed.
  SCOPED_TRACE(aName);
  Compiler c;
  StencilRef stencil(c.Utf8(aSource.c_str()));
  ASSERT_TRUE(stencil) << (c.cx.Error() ? c.cx.Error()->message : "no error");
  std::vector<uint8_t> first = Serialize(*stencil.get());
  StencilRef decoded;
  ASSERT_EQ(Decode(first, &decoded), TranscodeStatus::Ok);
  EXPECT_TRUE(decoded->SameContents(*stencil.get()));
  // Comparing bytes as well as contents checks that the writer depends on nothing the reader fails
  // to restore.
  EXPECT_EQ(Serialize(*decoded.get()), first);
}

TEST(StencilXDR, OctaneSourcesRoundTrip) {
  BuildIdScope buildId;
  fs::path dir = VORNIX_OCTANE_DIR;
  if (!fs::exists(dir)) GTEST_SKIP() << "no Octane sources";
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".js") continue;
    // Both temporaries live until the call returns, so the c_str() pointer stays valid. The text
    // is measured with strlen further down, so an embedded NUL would end the source there.
    ExpectRoundTrip(ReadFile(entry.path()), entry.path().filename().c_str());
    ++count;
  }
  // Guards against a directory that exists but holds few sources, where the loop alone would pass
  // without testing much.
  EXPECT_GT(count, 10u);
}

TEST(StencilXDR, ConformanceScriptsRoundTrip) {
  BuildIdScope buildId;
  fs::path dir = fs::path(VORNIX_TEST262_DIR) / "test" / "language";
  if (!fs::exists(dir)) GTEST_SKIP() << "no conformance suite";
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() == ".js") files.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting makes the stride below pick the same files
  // on every run over the same suite.
  std::sort(files.begin(), files.end());
  size_t tried = 0;
  // Samples rather than reads everything: 20000 files give a step of 50 and 400 samples. Under 400
  // files the division gives 0, and the max with 1 keeps the loop moving.
  for (size_t i = 0; i < files.size(); i += std::max<size_t>(1, files.size() / 400)) {
    std::string text = ReadFile(files[i]);
    if (text.find("flags: [module]") != std::string::npos ||
        text.find("negative:") != std::string::npos) {
      continue;
    }
    // Compiled once here to find out whether the script is supported; ExpectRoundTrip compiles it
    // again and treats a failure as an error.
    Compiler c;
    StencilRef stencil(c.Utf8(text.c_str()));
    if (!stencil) continue;  // constructs the emitter does not compile yet
    ExpectRoundTrip(text, files[i].filename().c_str());
    ++tried;
  }
  EXPECT_GT(tried, 100u);
}

// Puts default parameters, BigInts, a private field, try/catch, a tagged template and a regular
// expression into one short script, so that the loops over its bytes and allocations reach varied
// data yet stay quick.
const char* const kSample =
    "var total = 0; function add(a, b = 2) { return a + b + 10n * 0n; }\n"
    "class Point { #x; constructor(x) { this.#x = x; } get x() { return this.#x; } }\n"
    "for (let i = 0; i < 3; i++) { try { total += add(i); } catch (e) { total = -1; } }\n"
    "const tag = (s, ...v) => s.raw.join('|') + v; tag`a${1}b`; /a(b)c/gi.exec('abc');\n";

TEST(StencilXDR, ReaderStatuses) {
  BuildIdScope buildId;
  Compiler c;
  StencilRef stencil(c.Utf8(kSample));
  ASSERT_TRUE(stencil);
  std::vector<uint8_t> bytes = Serialize(*stencil.get());
  StencilRef out;

  // Every cut of the real serialisation is malformed, and reports nothing.
  for (size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    // Each cut gets its own vector of the exact size. Length 0 gives an empty vector, whose data()
    // may be null.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + length);
    CompilationContext cx;
    ASSERT_EQ(Decode(cut, &out, &cx), TranscodeStatus::FailureBadDecode);
    // Malformed bytes are told apart by the status alone; no error is left on the context.
    EXPECT_FALSE(cx.HadErrors());
    EXPECT_FALSE(out);
  }
  // A flipped byte anywhere in the body fails the hash.
  size_t bodyStart = 4 + buildId.Id().size() + 8;
  // The start moves with the length of the id: one of 14 characters is 17 with its suffix, so the
  // loop starts at 4 + 17 + 8 = 29. Every seventh byte is tried, and the XOR flips a single bit,
  // so the byte is sure to change.
  for (size_t i = bodyStart; i < bytes.size(); i += 7) {
    std::vector<uint8_t> flipped = bytes;
    flipped[i] ^= 0x20;
    EXPECT_EQ(Decode(flipped, &out), TranscodeStatus::FailureBadDecode) << i;
  }
  // Bytes after the body are ignored.
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0xAB);
  EXPECT_EQ(Decode(longer, &out), TranscodeStatus::Ok);
  EXPECT_TRUE(out->SameContents(*stencil.get()));
}

TEST(StencilXDR, AnotherBuildIsRefused) {
  std::vector<uint8_t> bytes;
  {
    // The inner block ends this scope before the rows install theirs. All scopes share one static
    // string and one hook, so a nested scope would overwrite this id and its destructor would
    // remove the hook.
    BuildIdScope buildId;
    Compiler c;
    StencilRef stencil(c.Utf8(kSample));
    ASSERT_TRUE(stencil);
    bytes = Serialize(*stencil.get());
  }
  struct Row {
    const char* name;
    const char* id;
  } rows[] = {
      {"one byte differs", "20261126091337"},
      {"one byte shorter", "2026112609133"},
      {"longer", "202611260913361"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's id must differ from the build's own, or the bytes would be accepted.
    BuildIdScope other(row.id);
    StencilRef out;
    CompilationContext cx;
    EXPECT_EQ(Decode(bytes, &out, &cx), TranscodeStatus::FailureBadBuildId);
    EXPECT_FALSE(cx.HadErrors());
  }
}

TEST(StencilXDR, OutOfMemoryIsReportedOnce) {
  BuildIdScope buildId;
  Compiler c;
  StencilRef stencil(c.Utf8(kSample));
  ASSERT_TRUE(stencil);
  std::vector<uint8_t> bytes = Serialize(*stencil.get());
  CompilationContext counting;
  // A limit that is never reached makes this a counting run: it succeeds and yields the number of
  // allocations to fail one by one below.
  counting.SetFailAllocationAtForTesting(UINT64_MAX);
  StencilRef out;
  ASSERT_EQ(Decode(bytes, &out, &counting), TranscodeStatus::Ok);
  uint64_t total = counting.AllocationCountForTesting();
  ASSERT_GT(total, 5u);
  for (uint64_t n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    CompilationContext cx;
    cx.SetFailAllocationAtForTesting(n);
    TranscodeStatus status = Decode(bytes, &out, &cx);
    // The reader may get by without a given allocation, but then the result has to be complete.
    // Otherwise the status is Throw, with the out-of-memory flag set and no ordinary error beside
    // it.
    if (status == TranscodeStatus::Ok) {
      EXPECT_TRUE(out->SameContents(*stencil.get()));
      continue;
    }
    EXPECT_EQ(status, TranscodeStatus::Throw);
    EXPECT_TRUE(cx.HadOutOfMemory());
    EXPECT_FALSE(cx.HasError());
    EXPECT_FALSE(out);
  }
}

TEST(StencilXDR, WithoutABuildIdNothingIsWritten) {
  Compiler c;
  StencilRef stencil(c.Utf8("1;"));
  ASSERT_TRUE(stencil);
  CompilationContext cx;
  TranscodeBuffer buffer;
  // No BuildIdScope is alive here, and earlier ones cleared the hook when they ended. Compiling
  // works without an id; writing throws and leaves the buffer empty.
  EXPECT_EQ(SerializeStencil(&cx, *stencil.get(), &buffer), TranscodeStatus::Throw);
  EXPECT_TRUE(cx.HadErrors());
  EXPECT_EQ(buffer.Length(), 0u);
}

TEST(StencilXDR, SourceFormsTravelWithTheStencil) {
  BuildIdScope buildId;
  struct Row {
    const char* name;
    CompileOptions options;
    bool wide;
    bool compress;
    ScriptSourceDataKind decoded;
  } rows[] = {
      {"UTF-8 text", {}, false, false, ScriptSourceDataKind::UncompressedUtf8},
      {"UTF-16 text", {}, true, false, ScriptSourceDataKind::UncompressedUtf16},
      {"compressed UTF-8", {}, false, true, ScriptSourceDataKind::CompressedUtf8},
      {"compressed UTF-16", {}, true, true, ScriptSourceDataKind::CompressedUtf16},
      {"retrievable", {.sourceIsLazy = true}, false, false, ScriptSourceDataKind::RetrievableUtf8},
      {"missing", {.discardSource = true}, true, false, ScriptSourceDataKind::Missing},
  };
  // The accented letter takes two bytes in UTF-8 and one unit in UTF-16, so the function starts at
  // byte 17 here and at unit 15 in the wide text. Offsets taken in the wrong unit would cut out
  // the wrong text.
  const char* text = "var s = '\xC3\xA9t\xC3\xA9'; function named(a) { return a + s; }";
  std::u16string wide = u"var s = '\u00E9t\u00E9'; function named(a) { return a + s; }";
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.options.fileName = "dir/file.js";
    row.options.lineno = 7;
    row.options.mutedErrors = true;
    Compiler c;
    StencilRef stencil(row.wide ? c.Utf16(wide, row.options) : c.Utf8(text, row.options));
    ASSERT_TRUE(stencil);
    // Compression is applied to the finished stencil, after the compiler has read the plain text.
    if (row.compress) {
      ASSERT_TRUE(stencil->source.data.Compress(stencil->Storage()));
    }
    ASSERT_TRUE(stencil->source.SetDisplayURL(stencil->Storage(), u"display", 7));
    std::vector<uint8_t> bytes = Serialize(*stencil.get());
    StencilRef out;
    ASSERT_EQ(Decode(bytes, &out), TranscodeStatus::Ok);
    EXPECT_EQ(out->source.data.Kind(), row.decoded);
    EXPECT_STREQ(out->source.fileName, "dir/file.js");
    EXPECT_EQ(std::u16string(out->source.displayURL), u"display");
    // No source map URL was set, so it must come back as null and not as an empty string.
    EXPECT_EQ(out->source.sourceMapURL, nullptr);
    EXPECT_TRUE(out->source.mutedErrors);
    EXPECT_EQ(out->source.startLine, 7u);
    // Rows that carry no text stop here. The others read script extra 1, which belongs to the one
    // function in the text.
    if (!out->source.data.HasSourceText()) continue;
    // The function's text comes back exactly, as its toString would show it.
    const StencilScriptExtra& fn = out->items.scriptExtras[1];
    EngineVector<char16_t, 32> units;
    ASSERT_TRUE(out->source.data.AppendSubstring(fn.toStringStart, fn.toStringEnd, &units));
    EXPECT_EQ(std::u16string(units.Begin(), units.Length()),
              u"function named(a) { return a + s; }");
  }
}

// One object is taken from missing to retrievable, to plain text and then to compressed text, so
// the order of the steps matters. EXPECT_DEATH runs its statement in a child process, which leaves
// the object here unchanged; its patterns are regular expressions, hence the escaped parentheses.
TEST(ScriptSourceData, FormsAndTheirAccessors) {
  CompilationContext cx;
  ScriptSourceData data;
  EXPECT_FALSE(data.HasSourceText());
  EXPECT_DEATH((void)data.Length(), "HLV_CRASH\\(ScriptSource::length on a missing source\\)");
  data.SetRetrievableOrMissing(ScriptSourceDataKind::RetrievableUtf16);
  EXPECT_DEATH((void)data.Length(),
               "HLV_CRASH\\(ScriptSource::length on a missing-but-retrievable source\\)");
  const char16_t units[] = u"abc";
  ASSERT_TRUE(data.SetUncompressed(&cx, ScriptSourceDataKind::UncompressedUtf16, units, 3));
  size_t bytes = 0;
  EXPECT_DEATH((void)data.CompressedBytes(&bytes),
               "attempting to access compressed data in a ScriptSource not containing it");
  ASSERT_TRUE(data.Compress(&cx));
  EXPECT_EQ(data.Kind(), ScriptSourceDataKind::CompressedUtf16);
  // The length still counts the units of the original text, not the compressed bytes.
  EXPECT_EQ(data.Length(), 3u);
  EXPECT_DEATH((void)data.UncompressedBytes(&bytes),
               "attempting to access uncompressed data in a ScriptSource not containing it");
  EngineVector<char16_t, 32> out;
  // The arguments are a start and an exclusive end: 1 to 3 of "abc" is "bc". An end of 4 is past
  // the length of 3 and gives false rather than a crash.
  ASSERT_TRUE(data.AppendSubstring(1, 3, &out));
  EXPECT_EQ(std::u16string(out.Begin(), out.Length()), u"bc");
  EXPECT_FALSE(data.AppendSubstring(2, 4, &out));
}

}  // namespace
}  // namespace js::frontend
