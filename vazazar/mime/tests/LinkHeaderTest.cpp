/*
 * Checks the Link header parser by comparing text. A table test widens each UTF-8 header to
 * UTF-16, parses it and flattens the kept links into one UTF-8 string, so a single comparison
 * covers which links survive, their order and their fields. A second test skips the parser and
 * feeds parameters straight to one entry, then resets it.
 */
#include <string>

#include "gtest/gtest.h"
#include "kelcom/strings/bqEncoding.h"
#include "vazazar/mime/LinkHeader.h"

namespace halvane::net {
namespace {

// The length comes from strlen, so a header written in these tests ends at its first NUL.
bqString W(const char* aUtf8) {
  bqString s;
  AssignUtf8AsUtf16(s, std::span(aUtf8, strlen(aUtf8)));
  return s;
}

// A failed conversion marks the calling test as failed but still returns what was written, so the
// comparison after it runs too.
std::string Utf8(const bqAString& aText) {
  bqCString out;
  EXPECT_TRUE(AppendUtf16AsUtf8(out, aText.Data(), aText.Length(), 0));
  return std::string(out.Data(), out.Length());
}

// "target|rel|title|as|type|media|crossorigin" of every kept link, ";" between links; a void
// crossorigin is written "-".
std::string Describe(const char* aHeader) {
  std::string out;
  for (const LinkHeaderEntry& link : ParseLinkHeader(W(aHeader))) {
    // Each link writes its six bars even when its fields are empty, so out is non-empty after the
    // first link and the separator lands only between links.
    if (!out.empty()) out += ";";
    // The fetch priority is not part of this text, so a change to it goes unnoticed by the table
    // and shows only in ResetAndApplyParameter.
    out += Utf8(link.mTarget) + "|" + Utf8(link.mRel) + "|" + Utf8(link.mTitle) + "|" +
           Utf8(link.mAs) + "|" + Utf8(link.mType) + "|" + Utf8(link.mMedia) + "|" +
           (link.mCrossOrigin.IsVoid() ? "-" : Utf8(link.mCrossOrigin));
  }
  return out;
}

// Whitespace rules differ by field: the target "< a b >" loses all its spaces, rel collapses runs
// to "x y", and as is only trimmed. An unclosed quote is ordinary text, so the comma after it no
// longer splits links and the rest of the header becomes the first link's rel.
TEST(LinkHeader, ParseTable) {
  struct Row {
    const char* mName;
    const char* mHeader;
    const char* mLinks;
  } const kRows[] = {
      {"two links", "<a>; rel=next, <b>; rel=prev", "a|next|||||-;b|prev|||||-"},
      {"comma in brackets", "<http://x/a,b>; rel=preload", "http://x/a,b|preload|||||-"},
      {"comma in quotes", "<a>; rel=x; title=\"p, q\"", "a|x|p, q||||-"},
      {"no rel dropped", "<a>; title=t, <b>; rel=r", "b|r|||||-"},
      {"no target dropped", "rel=next", ""},
      {"first rel wins", "<a>; rel=one; rel=two", "a|one|||||-"},
      {"first target wins", "<a> <b>; rel=r", "a|r|||||-"},
      {"target after parameter ignored", "rel=r; <a>", ""},
      {"escaped quote", "<a>; rel=r; title=\"say \\\"hi\\\"\"", "a|r|say \"hi\"||||-"},
      {"extended title wins after", "<a>; rel=r; title=plain; title*=UTF-8'de'%C3%A4",
       "a|r|\xC3\xA4||||-"},
      {"extended title wins before", "<a>; rel=r; title*=utf-8''%E2%82%AC; title=plain",
       "a|r|\xE2\x82\xAC||||-"},
      {"bad extended title falls back", "<a>; rel=r; title*=latin1''x; title=plain",
       "a|r|plain||||-"},
      {"crossorigin empty", "<a>; rel=r; crossorigin", "a|r|||||"},
      {"crossorigin value", "<a>; rel=r; crossorigin=use-credentials; crossorigin=x",
       "a|r|||||use-credentials"},
      {"media lower-cased", "<a>; rel=r; media=\"SCREEN and (MIN-WIDTH: 1px)\"",
       "a|r||||screen and (min-width: 1px)|-"},
      {"whitespace treatments", "< a b >; rel=\"  x   y \"; as= \" style \"; type=\"text / css\"",
       "ab|x y||style|text/css||-"},
      {"names case-insensitive", "<a>; REL=r; As=font", "a|r||font|||-"},
      {"text after quote dropped", "<a>; rel=\"r\"junk; as=x", "a|r||x|||-"},
      {"unterminated quote", "<a>; rel=\"r, <b>; rel=s", "a|\"r, <b>; rel=s|||||-"},
      {"unterminated bracket", "<a, rel=r", ""},
      {"empty", "", ""},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mName);
    EXPECT_EQ(Describe(row.mHeader), row.mLinks);
  }
}

TEST(LinkHeader, ResetAndApplyParameter) {
  LinkHeaderEntry entry;
  EXPECT_TRUE(entry.mCrossOrigin.IsVoid());
  entry.ApplyParameter(W("FetchPriority"), W("high"));
  entry.ApplyParameter(W("fetchpriority"), W("low"));
  entry.ApplyParameter(W("unknown"), W("x"));
  entry.ApplyParameter(W("crossorigin"), W(""));
  EXPECT_EQ(Utf8(entry.mFetchPriority), "high");
  EXPECT_FALSE(entry.mCrossOrigin.IsVoid());
  // Reset has to bring crossorigin back to void, not just empty: void means the parameter was
  // absent, while empty means it was given without a value.
  entry.Reset();
  EXPECT_TRUE(entry.mFetchPriority.IsEmpty());
  EXPECT_TRUE(entry.mCrossOrigin.IsVoid());
}

}  // namespace
}  // namespace halvane::net
