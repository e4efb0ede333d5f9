// URL escaping and unescaping, the mask escaper, predicate escaping and HTML entities.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kelcom/encoding/bqEscape.h"

namespace {

// Runs tables of inputs and flags through the escaping and unescaping functions and compares the
// exact bytes that come out. Std copies a result by pointer and length, so the comparison does not
// depend on a terminator. The tests seed their outputs with text to pin down two contracts: the
// URL escapers and the HTML escaper append to what the output holds, while URL unescaping replaces
// it, or leaves it alone when nothing was decoded. Further tests pass a string as both input and
// output, and check who owns the returned buffer.
std::string Std(const bqACString& aStr) { return std::string(aStr.Data(), aStr.Length()); }

TEST(EscapeURL, EscapesByPartAndModifier) {
  struct Case {
    std::string mIn;
    uint32_t mFlags;
    // Also true when a copy is forced: the ESCAPE_URL_ALWAYS_COPY rows expect it for "same" and
    // even for empty input.
    bool mChanged;
    std::string mOut;  // what was appended
  };
  // An existing escape is left alone unless ESCAPE_URL_FORCED is set: "%41" then has its percent
  // sign escaped to %25, giving "%2541". The part flag decides the rest, so the backquote in
  // "a|b`c" is escaped for a directory but not for a query.
  const Case kCases[] = {
      {"a b#c?d/e", ESCAPE_URL_QUERY, true, "a%20b%23c?d/e"},
      {"plain", ESCAPE_URL_QUERY, false, ""},
      {"%41", ESCAPE_URL_QUERY, false, ""},
      {"%41", ESCAPE_URL_QUERY | ESCAPE_URL_FORCED, true, "%2541"},
      {"caf\xE9", ESCAPE_URL_FILEPATH | ESCAPE_URL_ONLY_ASCII, false, ""},
      {"caf\xE9", ESCAPE_URL_FILEPATH, true, "caf%E9"},
      {"a\x01"
       "b c",
       ESCAPE_URL_MINIMAL | ESCAPE_URL_ONLY_NONASCII, true, "a%01b c"},
      {"a:b", ESCAPE_URL_DIRECTORY, false, ""},
      {"a:b", ESCAPE_URL_DIRECTORY | ESCAPE_URL_COLON, true, "a%3Ab"},
      {"a b", ESCAPE_URL_SCHEME, true, "a%20b"},
      {"a b", ESCAPE_URL_MINIMAL | ESCAPE_URL_ONLY_NONASCII | ESCAPE_URL_SPACES, true, "a%20b"},
      {"file.ext", ESCAPE_URL_FILE_EXTENSION, true, "file%2Eext"},
      {"file.ext", ESCAPE_URL_FILE_BASENAME, false, ""},
      {"same", ESCAPE_URL_QUERY | ESCAPE_URL_ALWAYS_COPY, true, "same"},
      {"", ESCAPE_URL_QUERY | ESCAPE_URL_ALWAYS_COPY, true, ""},
      {"x<y>\"z\x7F", ESCAPE_URL_REF, true, "x%3Cy%3E%22z%7F"},
      {"a|b`c", ESCAPE_URL_DIRECTORY, true, "a|b%60c"},
      {"a|b`c", ESCAPE_URL_QUERY, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mIn);
    bqCString out("pre:");
    bool changed = false;
    ASSERT_EQ(EscapeURLSpan(c.mIn.data(), c.mIn.size(), c.mFlags, nullptr, out, &changed), BQ_OK);
    EXPECT_EQ(changed, c.mChanged);
    // The seeded "pre:" must survive in each row. Where no change is expected, mOut is empty,
    // because the span form writes nothing and leaves it to the caller to use the input.
    EXPECT_EQ(Std(out), "pre:" + c.mOut);
  }
}

TEST(EscapeURL, LongInputCrossesTheScratchBatches) {
  std::string in, expected;
  // Indices 0, 3, ... 198 give 67 spaces among 133 letters, so the output grows from 200 to 334
  // bytes.
  for (int i = 0; i < 200; ++i) {
    in += (i % 3) ? 'a' : ' ';
    expected += (i % 3) ? "a" : "%20";
  }
  bqCString out;
  // kEscapeMeasure stands in for a length and makes the function find the terminator itself.
  EXPECT_TRUE(EscapeURLChars(in.c_str(), kEscapeMeasure, ESCAPE_URL_QUERY, out));
  EXPECT_EQ(Std(out), expected);
}

TEST(EscapeURL, DropTableLeavesBytesOut) {
  bool drop[256] = {};
  // The table is indexed by byte value, hence 256 entries and the cast, which keeps the index from
  // going negative where char is signed.
  drop[uint8_t('\t')] = true;
  drop[uint8_t('\n')] = true;
  bqCString out;
  ASSERT_EQ(EscapeURLFiltered(bqCString("a\tb\nc d"), ESCAPE_URL_QUERY, drop, out), BQ_OK);
  EXPECT_EQ(Std(out), "abc%20d");

  // A dropped byte alone is a change.
  bqCString out2;
  bool changed = false;
  ASSERT_EQ(EscapeURLSpan("ab\t", 3, ESCAPE_URL_QUERY, drop, out2, &changed), BQ_OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(Std(out2), "ab");
}

TEST(EscapeURL, StringFormsShareTheInputWhenNothingChanges) {
  bqCString in("unchanged");
  bqCString out("old");
  // With nothing to escape, the string form assigns the input over "old" instead of appending. The
  // pointer comparison below shows that the buffer is shared, not copied.
  ASSERT_EQ(EscapeURLString(in, ESCAPE_URL_QUERY, out), BQ_OK);
  EXPECT_EQ(Std(out), "unchanged");
  EXPECT_EQ(out.Data(), in.Data());

  ASSERT_EQ(EscapeURLString(bqCString("a b"), ESCAPE_URL_QUERY, out), BQ_OK);
  EXPECT_EQ(Std(out),
            "unchanged"
            "a%20b");  // appended to what the output held

  bqCString nothing;
  // Starts as true so that the check below proves the call clears it even when it fails.
  bool changed = true;
  EXPECT_EQ(EscapeURLSpan(nullptr, 0, ESCAPE_URL_QUERY, nullptr, nothing, &changed),
            BQ_ERROR_INVALID_ARG);
  EXPECT_FALSE(changed);
}

TEST(EscapeWithMask, EscapesOutsideTheClasses) {
  struct Case {
    std::string mIn;
    uint32_t mMask;
    std::string mOut;
  };
  // ESCAPE_XPALPHAS writes a space as "+", so a real plus has to become %2B to stay distinct;
  // ESCAPE_XALPHAS writes the space as %20. ESCAPE_ALL escapes even letters.
  const Case kCases[] = {
      {"a b+c", ESCAPE_XPALPHAS, "a+b%2Bc"},    {"a/b.c", ESCAPE_XPALPHAS, "a%2Fb.c"},
      {"a b/c", ESCAPE_XALPHAS, "a%20b%2Fc"},   {"a/b+c?", ESCAPE_URL_PATH, "a/b+c%3F"},
      {"a?b~", ESCAPE_URL_APPLE_EXTRA, "a?b~"}, {"ab", ESCAPE_ALL, "%61%62"},
      {"\xFF", ESCAPE_URL_PATH, "%FF"},         {"", ESCAPE_XALPHAS, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mIn);
    // A value no row expects, so the empty row passes only if the call really stores 0.
    size_t length = 99;
    char* out = EscapeWithMask(c.mIn.data(), c.mIn.size(), &length, c.mMask);
    ASSERT_NE(out, nullptr);
    // Reads up to the terminator, while the reported length leaves the terminator out; both must
    // agree. The buffer belongs to the caller and is released with free().
    EXPECT_EQ(std::string(out), c.mOut);
    EXPECT_EQ(length, c.mOut.size());
    free(out);
  }
  EXPECT_EQ(EscapeWithMask(nullptr, 0, nullptr, ESCAPE_ALL), nullptr);
}

TEST(EscapeURLWhere, EscapesChosenUnits) {
  // The predicate sees 16-bit units. A space comes out as %20, but 0x263A does not fit two hex
  // digits and takes the %u263A form.
  const auto pred = [](char16_t aUnit) { return aUnit == u' ' || aUnit == 0x263A; };
  bqString in(u"a \u263Ab");
  bqString out(u"junk");
  const bqAString& result = EscapeURLWhere(in, pred, out);
  // The result is a reference to whichever string holds the answer: the output, with "junk"
  // replaced, when something was escaped, and the input itself when nothing was. It must not
  // outlive either string.
  EXPECT_EQ(&result, &out);
  EXPECT_EQ(std::u16string(out.Data(), out.Length()), u"a%20%u263Ab");

  bqString plain(u"plain");
  EXPECT_EQ(&EscapeURLWhere(plain, pred, out), &plain);
}

TEST(UnescapeURL, DecodesByFlags) {
  struct Case {
    std::string mIn;
    uint32_t mFlags;
    bool mChanged;
    std::string mOut;
  };
  const Case kCases[] = {
      {"%2f%2F", 0, true, "//"},
      {"100%", 0, false, ""},
      {"ab%4", 0, false, ""},
      {"%zz", 0, false, ""},
      {"%4g", 0, false, ""},
      {"a%20b", 0, true, "a b"},
      {"x%0Ay%7f", ESCAPE_URL_SKIP_CONTROL, false, ""},
      {"x%0Ay%41", ESCAPE_URL_SKIP_CONTROL, true, "x%0AyA"},
      {"%E9%41", ESCAPE_URL_ONLY_ASCII, true, "%E9A"},
      {"%E9%41", ESCAPE_URL_ONLY_NONASCII, true, "\xE9%41"},
      {"plain", ESCAPE_URL_ALWAYS_COPY, true, "plain"},
      // Host: only bytes that may stand in a host are decoded.
      {"a%2Fb%41", ESCAPE_URL_HOST, true, "a%2FbA"},
      {"a%2Fb", ESCAPE_URL_HOST, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mIn);
    bqCString out("untouched");
    // Starts as the opposite of the expected value, so a call that forgot to set it would fail the
    // row.
    bool changed = !c.mChanged;
    ASSERT_EQ(UnescapeURLFallible(c.mIn.data(), c.mIn.size(), c.mFlags, out, &changed), BQ_OK);
    EXPECT_EQ(changed, c.mChanged);
    EXPECT_EQ(Std(out), c.mChanged ? c.mOut : "untouched");
  }
  bqCString out;
  bool changed;
  EXPECT_EQ(UnescapeURLFallible(nullptr, 0, 0, out, &changed), BQ_ERROR_INVALID_ARG);
  EXPECT_TRUE(UnescapeURL("%41%42", kEscapeMeasure, 0, out));
  EXPECT_EQ(Std(out), "AB");
}

TEST(UnescapeURL, InputMayBeTheOutputsOwnText) {
  // Writing the output may move its buffer; the input is read from a stable copy.
  bqCString text("a%20b%41");
  EXPECT_TRUE(UnescapeURL(text.Data(), text.Length(), 0, text));
  EXPECT_EQ(Std(text), "a bA");

  bqCString escaped("x y");
  // Escaping appends, so the source text "x y" stays in front and its escaped form follows.
  EXPECT_TRUE(EscapeURLChars(escaped.Data(), escaped.Length(), ESCAPE_URL_QUERY, escaped));
  EXPECT_EQ(Std(escaped), "x yx%20y");
}

TEST(UnescapeInPlace, DecodesWithinTheBuffer) {
  struct Case {
    const char* mIn;
    const char* mOut;
  };
  const Case kCases[] = {
      {"100%", "100%"}, {"%41%42c", "ABc"}, {"%4", "%4"}, {"%%41", "%A"}, {"", ""}, {"%g1", "%g1"},
  };
  for (const Case& c : kCases) {
    std::string buffer(c.mIn);
    // The return value is the decoded length. Decoding can work within the buffer because three
    // characters shrink to one. In "%%41" the first percent sign has no two hex digits after it
    // and stays, then %41 becomes "A".
    EXPECT_EQ(UnescapeInPlace(buffer.data()), int32_t(strlen(c.mOut))) << c.mIn;
    // Compared as a C string because the std::string still has its old size after the buffer was
    // shortened underneath it.
    EXPECT_STREQ(buffer.c_str(), c.mOut);
  }
}

TEST(EscapeHTML, WritesTheFiveEntities) {
  bqCString out("pre ");
  // The apostrophe becomes the numeric &#39;, and the two UTF-8 bytes of the accented letter pass
  // through unchanged.
  EscapeHTMLInto(bqCString("<a href=\"x\">Tom & Jerry's \xC3\xA9</a>"), out);
  EXPECT_EQ(Std(out), "pre &lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s \xC3\xA9&lt;/a&gt;");

  bqCString self("a<b");
  // Source and output are one object, so the original "a<b" has to be read correctly while the
  // escaped copy is appended to it.
  EscapeHTMLInto(self, self);
  EXPECT_EQ(Std(self), "a<ba&lt;b");
}

}  // namespace
