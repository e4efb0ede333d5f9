/*
 * Checks the conversion of plain text and HTML into marked-up HTML, mostly through tables that
 * pair an input and its flags with the exact output. Wide and Narrow carry the texts between byte
 * strings and UTF-16, so the tables can be written in ASCII. The fixture creates a new converter
 * for each test, and its Scan and ScanHtml helpers run one conversion and return the narrowed
 * result. The remaining tests cover quote levels, the search for a URL around a position, and the
 * stream calls that the converter refuses.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/converters/hlvTXTToHTMLConv.h"
#include "vazazar/converters/tests/ConverterTestSupport.h"

namespace {

using halvane::net::hlvTXTToHTMLConv;

// kEntities is not part of the set. Escaping does not depend on it, as the test that passes 0 as
// flags shows.
constexpr uint32_t kAll = hlvITXTToHTMLConv::kURLs | hlvITXTToHTMLConv::kGlyphSubstitution |
                          hlvITXTToHTMLConv::kStructPhrase;

std::string Narrow(const bqAString& aText) {
  std::string out;
  for (uint32_t i = 0; i < aText.Length(); ++i) {
    char16_t c = aText.get()[i];
    if (c < 0x80) {
      out += char(c);
    } else {
      // A 16-bit unit needs six characters and the terminator, so the buffer has room to spare.
      char buf[16];
      snprintf(buf, sizeof buf, "\\u%04X", unsigned(c));
      out += buf;
    }
  }
  return out;
}

bqString Wide(const std::string& aText) {
  bqString out;
  // Reading the bytes as unsigned keeps values from 0x80 up from being sign-extended: 0xE9 becomes
  // U+00E9 and not U+FFE9. Each byte becomes one unit, so UTF-8 sequences are not decoded.
  for (unsigned char c : aText) out.AppendChar(char16_t(c));
  return out;
}

class TxtToHtmlTest : public convertertest::ConverterTest {
 protected:
  void SetUp() override {
    ConverterTest::SetUp();
    ASSERT_EQ(hlvTXTToHTMLConv::Create(hlvITXTToHTMLConv::kIID,
                                       reinterpret_cast<void**>(getter_AddRefs(mConv))),
              BQ_OK);
  }
  void TearDown() override {
    // The converter is released before the base fixture tears down what the test ran on.
    mConv = nullptr;
    ConverterTest::TearDown();
  }
  std::string Scan(const std::string& aText, uint32_t aFlags) {
    bqString out;
    EXPECT_EQ(mConv->ScanTXT(Wide(aText), aFlags, out), BQ_OK);
    return Narrow(out);
  }
  std::string ScanHtml(const std::string& aText, uint32_t aFlags) {
    bqString out;
    EXPECT_EQ(mConv->ScanHTML(Wide(aText), aFlags, out), BQ_OK);
    return Narrow(out);
  }
  bqCOMPtr<hlvITXTToHTMLConv> mConv;
};

struct Case {
  const char* mInput;
  uint32_t mFlags;
  const char* mExpected;
};

TEST_F(TxtToHtmlTest, ScanTXTTable) {
  // Marks, smileys and exponents count only in the right surroundings. The stars in "2*3*4" touch
  // digits and stay as they are, and a mark without a partner stays too. A smiley may be followed
  // by a period if the word ends there, so ":-). ok" is replaced but ":-).x" is not. An exponent
  // must end with its number: "x^2 y" is raised, "x^2a" is not.
  const Case kCases[] = {
      {"a < b & c > d", hlvITXTToHTMLConv::kEntities, "a &lt; b &amp; c &gt; d"},
      // Phrase marks.
      {"a *bold* word", kAll,
       "a <b class=\"hlv-txt-star\"><span class=\"hlv-txt-tag\">*</span>bold<span "
       "class=\"hlv-txt-tag\">*</span></b> word"},
      {"/it/", kAll,
       "<i class=\"hlv-txt-slash\"><span class=\"hlv-txt-tag\">/</span>it<span "
       "class=\"hlv-txt-tag\">/</span></i>"},
      {"x _u_ |c|", kAll,
       "x <span class=\"hlv-txt-underscore\"><span class=\"hlv-txt-tag\">_</span>u<span "
       "class=\"hlv-txt-tag\">_</span></span> <code class=\"hlv-txt-verticalline\"><span "
       "class=\"hlv-txt-tag\">|</span>c<span class=\"hlv-txt-tag\">|</span></code>"},
      {"a lone * star", kAll, "a lone * star"},
      {"2*3*4", kAll, "2*3*4"},
      {"no *closing", kAll, "no *closing"},
      // Smileys.
      {":-) hi", kAll, "\\uD83D\\uDE42 hi"},
      {"hi :-)", kAll, "hi \\uD83D\\uDE42"},
      {"hi ;) there", kAll, "hi \\uD83D\\uDE09 there"},
      {"hi :-). ok", kAll, "hi \\uD83D\\uDE42. ok"},
      {"hi :-)x", kAll, "hi :-)x"},
      {"hi :-).x", kAll, "hi :-).x"},
      // Glyphs.
      {"a\fb", kAll, "a<span class='hlv-txt-formfeed'></span>b"},
      {"5 +/- 1", kAll, "5 &plusmn; 1"},
      {"+/-1", kAll, "&plusmn;1"},
      {"x^2 y", kAll,
       "x<sup class=\"hlv-txt-sup\"><span "
       "style=\"display:inline-block;width:0;height:0;overflow:hidden\">^</span>2</sup> y"},
      {"e^-1.5", kAll,
       "e<sup class=\"hlv-txt-sup\"><span "
       "style=\"display:inline-block;width:0;height:0;overflow:hidden\">^</span>-1.5</sup>"},
      {"x^2a", kAll, "x^2a"},
      // Without the flags nothing but escaping happens.
      {"*b* :-) x^2", hlvITXTToHTMLConv::kEntities, "*b* :-) x^2"},
  };
  for (const Case& c : kCases) {
    // The input is added to the message because the table rows have no names, and the loop goes on
    // after a mismatch to show the other failing rows.
    EXPECT_EQ(Scan(c.mInput, c.mFlags), c.mExpected) << c.mInput;
  }
}

TEST_F(TxtToHtmlTest, ScanTXTLinks) {
  const Case kCases[] = {
      {"see http://example.com/x now", hlvITXTToHTMLConv::kURLs,
       "see <a class=\"hlv-txt-link-freetext\" href=\"http://example.com/x\">"
       "http://example.com/x</a> now"},
      {"Go to www.example.com.", hlvITXTToHTMLConv::kURLs,
       "Go to <a class=\"hlv-txt-link-abbreviated\" href=\"http://www.example.com\">"
       "www.example.com</a>."},
      {"Go to example.com.", hlvITXTToHTMLConv::kURLs, "Go to example.com."},
      {"mail me@example.org", hlvITXTToHTMLConv::kURLs,
       "mail <a class=\"hlv-txt-link-abbreviated\" href=\"mailto:me@example.org\">"
       "me@example.org</a>"},
      {"meet @10:30", hlvITXTToHTMLConv::kURLs, "meet @10:30"},
      {"x <http://example.com/> y", hlvITXTToHTMLConv::kURLs,
       "x <a class=\"hlv-txt-link-rfc2396E\" href=\"http://example.com/\">"
       "&lt;http://example.com/&gt;</a> y"},
      {"x \"http://example.com/\" y", hlvITXTToHTMLConv::kURLs,
       "x <a class=\"hlv-txt-link-rfc2396E\" href=\"http://example.com/\">"
       "\"http://example.com/\"</a> y"},
      {"x <URL:http://example.com/> y", hlvITXTToHTMLConv::kURLs,
       "x <a class=\"hlv-txt-link-rfc1738\" href=\"http://example.com/\">"
       "&lt;URL:http://example.com/&gt;</a> y"},
      {"(see http://example.com/a)", hlvITXTToHTMLConv::kURLs,
       "(see <a class=\"hlv-txt-link-freetext\" href=\"http://example.com/a\">"
       "http://example.com/a</a>)"},
      {"http://example.com/a_(b)", hlvITXTToHTMLConv::kURLs,
       "<a class=\"hlv-txt-link-freetext\" href=\"http://example.com/a_(b)\">"
       "http://example.com/a_(b)</a>"},
      {"http://[::1]/x", hlvITXTToHTMLConv::kURLs,
       "<a class=\"hlv-txt-link-freetext\" href=\"http://[::1]/x\">http://[::1]/x</a>"},
      {"http://example.com/?a=1&b=\"2\"", hlvITXTToHTMLConv::kURLs,
       "<a class=\"hlv-txt-link-freetext\" href=\"http://example.com/?a=1&amp;b=\">"
       "http://example.com/?a=1&amp;b=</a>\"2\""},
      // A scheme nobody handles is not linked.
      {"try nosuchscheme:foo now", hlvITXTToHTMLConv::kURLs, "try nosuchscheme:foo now"},
      // No link while a phrase mark is open.
      {"*see http://example.com/ now*", kAll,
       "<b class=\"hlv-txt-star\"><span class=\"hlv-txt-tag\">*</span>see http://example.com/ "
       "now<span class=\"hlv-txt-tag\">*</span></b>"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Scan(c.mInput, c.mFlags), c.mExpected) << c.mInput;
  }
}

TEST_F(TxtToHtmlTest, ScanTXTAppendsExceptForEmptyInput) {
  // The output starts out filled to show that a scan appends to it.
  bqString out = Wide("kept ");
  EXPECT_EQ(mConv->ScanTXT(Wide("a<b"), 0, out), BQ_OK);
  EXPECT_EQ(Narrow(out), "kept a&lt;b");
  // An empty input clears the output instead of leaving it alone, so a caller that collects
  // several pieces in one string loses the earlier ones here.
  EXPECT_EQ(mConv->ScanTXT(bqString(), 0, out), BQ_OK);
  EXPECT_TRUE(out.IsEmpty());
}

TEST_F(TxtToHtmlTest, ScanHTMLCopiesTagsAndScansText) {
  // Tags are copied unchanged, and so is the content of comments, links, style, script and head,
  // whose end tag is matched in either case. Leaving link text alone avoids a link inside a link,
  // while "abbr" must not be taken for "a" and has its text scanned. An unclosed tag is copied up
  // to the end. "&amp" without its semicolon is not an entity, so its ampersand is escaped again.
  const Case kCases[] = {
      {"<p>a &lt;b&gt; *c*</p>", kAll,
       "<p>a &lt;b&gt; <b class=\"hlv-txt-star\"><span class=\"hlv-txt-tag\">*</span>c<span "
       "class=\"hlv-txt-tag\">*</span></b></p>"},
      {"<a href=\"x\">http://example.com/</a> :-)", kAll,
       "<a href=\"x\">http://example.com/</a> \\uD83D\\uDE42"},
      {"<abbr>www.example.com</abbr>", hlvITXTToHTMLConv::kURLs,
       "<abbr><a class=\"hlv-txt-link-abbreviated\" href=\"http://www.example.com\">"
       "www.example.com</a></abbr>"},
      {"<!-- *x* -->*y*", kAll,
       "<!-- *x* --><b class=\"hlv-txt-star\"><span class=\"hlv-txt-tag\">*</span>y<span "
       "class=\"hlv-txt-tag\">*</span></b>"},
      {"<STYLE type=x>*a*</style>", kAll, "<STYLE type=x>*a*</style>"},
      {"<script>*a*</script><head>*b*</HEAD>", kAll, "<script>*a*</script><head>*b*</HEAD>"},
      {"<unclosed", kAll, "<unclosed"},
      {"a &amp", 0, "a &amp;amp"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ScanHtml(c.mInput, c.mFlags), c.mExpected) << c.mInput;
  }
}

TEST_F(TxtToHtmlTest, CiteLevel) {
  // mStart is the index of the first character after the quote marks: in "> > quoted" the marks
  // and spaces fill 0 to 3, so the text starts at 4. A mark directly before "from", in either
  // case, is an escaped mail line and not a level, so "> >from" has level 1 and its text starts at
  // the second mark.
  const struct {
    const char16_t* mLine;
    uint32_t mLevel;
    uint32_t mStart;
  } kCases[] = {
      {u"> > quoted", 2, 4},
      {u">>x", 2, 2},
      {u">From me", 0, 0},
      {u"> >from", 1, 2},
      // A ">" ending the line reads as the start of ">From ", as does ">Fro".
      {u"plain", 0, 0},
      {u"> ", 1, 2},
      {u">", 0, 0},
      {u">Fro", 0, 0},
  };
  for (const auto& c : kCases) {
    // The level starts at a value that no row expects, so a call that leaves it unwritten fails.
    uint32_t start = 0, level = 99;
    EXPECT_EQ(mConv->CiteLevelTXT(c.mLine, &start, &level), BQ_OK);
    EXPECT_EQ(level, c.mLevel) << Narrow(bqString(c.mLine));
    EXPECT_EQ(start, c.mStart) << Narrow(bqString(c.mLine));
  }
  uint32_t start = 0, level = 0;
  // The line and both results are required, and each one is refused separately when null.
  EXPECT_EQ(mConv->CiteLevelTXT(nullptr, &start, &level), BQ_ERROR_NULL_POINTER);
  EXPECT_EQ(mConv->CiteLevelTXT(u">", nullptr, &level), BQ_ERROR_NULL_POINTER);
  EXPECT_EQ(mConv->CiteLevelTXT(u">", &start, nullptr), BQ_ERROR_NULL_POINTER);
}

TEST_F(TxtToHtmlTest, FindURLInPlaintextGivesTheReplacedSpan) {
  // The text has 23 units and the address fills 4 to 18. From position 7 it reaches back 3 (7 - 3
  // = 4) and forward 11 (7 + 11 = 18), so both results are distances from the position and not
  // indexes. Position 2 lies in "see", outside any address, and gives -1 for both.
  const char16_t kText[] = u"see www.example.com now";
  int32_t before = 0, after = 0;
  EXPECT_EQ(mConv->FindURLInPlaintext(kText, 23, 7, &before, &after), BQ_OK);
  EXPECT_EQ(before, 3);
  EXPECT_EQ(after, 11);
  EXPECT_EQ(mConv->FindURLInPlaintext(kText, 23, 2, &before, &after), BQ_OK);
  EXPECT_EQ(before, -1);
  EXPECT_EQ(after, -1);
}

TEST_F(TxtToHtmlTest, StreamOperationsAreRefused) {
  EXPECT_EQ(mConv->OnStartRequest(nullptr), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(mConv->AsyncConvertData("a", "b", nullptr, nullptr), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(mConv->CheckListenerChain(), BQ_ERROR_NOT_IMPLEMENTED);
  bqCOMPtr<bqIStreamConverter> asConverter;
  // The converter still answers to the stream converter interface, so getting that interface does
  // not mean that its calls work.
  EXPECT_EQ(CallQueryInterface(mConv.get(), getter_AddRefs(asConverter)), BQ_OK);
}

}  // namespace
