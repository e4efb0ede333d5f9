// Fragment directives: the split of the fragment, which text directives parse and into what, the
// strings written for four texts, and that writing then parsing gives back what was parsed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dom/base/fragmentdirectives/FragmentDirectiveParser.h"
#include "kelcom/strings/bqEncoding.h"

namespace {

std::string Narrow(const bqString& aText) {
  bqCString utf8;
  AppendUtf16AsUtf8(utf8, aText.Data(), aText.Length(), 0);
  return std::string(utf8.Data(), utf8.Length());
}

// The length comes from strlen, so a test text ends at its first NUL byte.
bqString Wide(const char* aUTF8) {
  bqString out;
  AppendUtf8AsUtf16(out, aUTF8, strlen(aUTF8), 0);
  return out;
}

// Absent items leave their place empty, so a lone start "a" reads "|a||" and each item stays tied
// to its position.
std::string DescribeOne(const TextDirective& d) {
  return Narrow(d.prefix) + "|" + Narrow(d.start) + "|" + Narrow(d.end) + "|" + Narrow(d.suffix);
}

// "prefix|start|end|suffix" per directive, joined by " ; ".
std::string Describe(const ParsedFragmentDirective& aParsed) {
  std::string out;
  for (const TextDirective& d : aParsed.text_directives) {
    if (!out.empty()) out += " ; ";
    out += DescribeOne(d);
  }
  return out;
}

// Copies the text into the string type the parser takes. aParsed is passed on as it is, so a test
// can hand in a used result.
bool Parse(const std::string& aFragment, ParsedFragmentDirective& aParsed) {
  const bqCString fragment(aFragment.data(), aFragment.size());
  return parse_fragment_directive(&fragment, &aParsed);
}

// One fragment and the full outcome expected for it. mTexts is in the format of Describe and is
// empty when no text directive is parsed.
struct ParseCase {
  const char* mFragment;
  bool mFound;
  const char* mVisible;
  const char* mDirective;
  const char* mTexts;
};

// The rows cover the split, the order of the items, literal and malformed escapes, trimming before
// and after decoding, and skipped pieces. In the last row "%20" trims to an empty start, yet a
// directive is still added, which is why "|||" is expected and not "".
const ParseCase kParseCases[] = {
    {"abc", false, "", "", ""},
    {"abc:~:", true, "abc", "", ""},
    {"sec:~:text=foo&text=a%20b,c-d,-e", true, "sec", "text=foo&text=a%20b,c-d,-e",
     "|foo|| ; |a b|c-d|e"},
    {"x:~:a:~:text=foo", true, "x", "a", ""},
    {":~:text=p-", true, "", "text=p-", "p|||"},
    {":~:text=-s", true, "", "text=-s", ""},
    {":~:text=a,b,c", true, "", "text=a,b,c", ""},
    {":~:text=p-,a", true, "", "text=p-,a", "p|a||"},
    {":~:text=a,%ZZ", true, "", "text=a,%ZZ", "|a|%ZZ|"},
    {":~:text=%FF", true, "", "text=%FF", ""},
    {":~:text=%20a%20", true, "", "text=%20a%20", "|a||"},
    {":~:text=%e2%80%83wide%E3%80%80", true, "", "text=%e2%80%83wide%E3%80%80", "|wide||"},
    {":~:text=caf%C3%A9,-%C3%BC", true, "", "text=caf%C3%A9,-%C3%BC", "|caf\xC3\xA9||\xC3\xBC"},
    {":~:text=", true, "", "text=", ""},
    {":~:text=a,,b", true, "", "text=a,,b", ""},
    {":~:text=a,-", true, "", "text=a,-", ""},
    {":~:text=a,-s-", true, "", "text=a,-s-", ""},
    {":~:text=a,-s,b", true, "", "text=a,-s,b", ""},
    {":~:text=a,p-", true, "", "text=a,p-", ""},
    {":~:text=p-,q-,a", true, "", "text=p-,q-,a", ""},
    {":~:TEXT=a&text=b&&textx=c&text=50%", true, "", "TEXT=a&text=b&&textx=c&text=50%",
     "|b|| ; |50%||"},
    {"#:~:text=%20", true, "#", "text=%20", "|||"},
};

TEST(FragmentDirective, ParsesTheExamples) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.mFragment);
    ParsedFragmentDirective parsed;
    // Old content makes the row without a delimiter prove that the parser empties the result even
    // when it returns false.
    parsed.fragment_directive.AssignLiteral("stale");
    EXPECT_EQ(Parse(c.mFragment, parsed), c.mFound);
    EXPECT_EQ(std::string(parsed.hash_without_fragment_directive.get()), c.mVisible);
    EXPECT_EQ(std::string(parsed.fragment_directive.get()), c.mDirective);
    EXPECT_EQ(Describe(parsed), c.mTexts);
  }
}

// Checks the separators, the trimming and the escapes of the written string. In " d,e " the outer
// spaces go and the comma becomes %2C, so it cannot split the item.
TEST(FragmentDirective, CreatesDirectiveStrings) {
  struct Case {
    const char* mPrefix;
    const char* mStart;
    const char* mEnd;
    const char* mSuffix;
    bool mCreated;
    const char* mText;
  } cases[] = {
      {"in the", "quick brown", "", "fox.", true, "text=in%20the-,quick%20brown,-fox%2E"},
      {"", " ", "", "", true, "text="},
      {"", "", "end", "", false, "unchanged"},
      {" a ", "b-c", " d,e ", "_&%", true, "text=a-,b%2Dc,d%2Ce,-%5F%26%25"},
      {"\xE2\x80\x83", "x", "", "", true, "text=-,x"},
      {"", "caf\xC3\xA9", "", "", true, "text=caf%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mText);
    TextDirective directive{Wide(c.mPrefix), Wide(c.mStart), Wide(c.mEnd), Wide(c.mSuffix)};
    // The preset text shows whether the function wrote anything: the row with an empty start must
    // leave it alone.
    bqCString out("unchanged");
    EXPECT_EQ(create_text_directive(&directive, &out), c.mCreated);
    EXPECT_EQ(std::string(out.get()), c.mText);
  }
  // An unpaired surrogate is written as U+FFFD.
  TextDirective lone;
  // U+FFFD is EF BF BD in UTF-8, which gives the three escapes expected below.
  lone.start.AppendChar(char16_t(0xD800));
  bqCString out;
  ASSERT_TRUE(create_text_directive(&lone, &out));
  EXPECT_EQ(std::string(out.get()), "text=%EF%BF%BD");
}

// Reuses the fragments of the table, so a row added there is also tested for the round trip.
TEST(FragmentDirective, CreatedStringsParseBack) {
  for (const ParseCase& c : kParseCases) {
    ParsedFragmentDirective parsed;
    (void)Parse(c.mFragment, parsed);  // the table above checks the result
    for (const TextDirective& d : parsed.text_directives) {
      bqCString created;
      // Directives without a start, such as "p|||" and "|||", cannot be written; refusal is
      // allowed for no other reason.
      if (!create_text_directive(&d, &created)) {
        EXPECT_TRUE(d.start.IsEmpty()) << c.mFragment;
        continue;
      }
      ParsedFragmentDirective again;
      ASSERT_TRUE(Parse(":~:" + std::string(created.get()), again));
      // Exactly one directive must come back, as an ampersand inside an item is escaped and cannot
      // start a second one.
      ASSERT_EQ(again.text_directives.Length(), 1u) << created.get();
      EXPECT_EQ(Describe(again), DescribeOne(d)) << c.mFragment << " -> " << created.get();
    }
  }
}

}  // namespace
