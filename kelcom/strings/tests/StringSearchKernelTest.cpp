// The search kernels and character sets on bare buffers of both widths: matches across the
// sixteen-byte steps, at the very end, and 16-bit characters whose bytes alone would match.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/strings/StringSearch.h"

namespace {

using halvane::strings::CharSet;
using halvane::strings::FindChar;
using halvane::strings::FindPattern;

template <typename S>
long PatternAt(const S& aText, const S& aPattern) {
  const auto* hit =
      FindPattern(aText.data(), aText.data() + aText.size(), aPattern.data(), aPattern.size());
  return hit ? long(hit - aText.data()) : -1;
}

TEST(StringSearchKernel, PatternsAreFoundAtEveryOffsetOfBothWidths) {
  for (size_t length = 1; length <= 40; ++length) {
    for (size_t at = 0; at + 3 <= length; ++at) {
      std::string text(length, 'a');
      text.replace(at, 3, "xyz");
      std::u16string wide(text.begin(), text.end());
      EXPECT_EQ(PatternAt(text, std::string("xyz")), long(at)) << length << " " << at;
      EXPECT_EQ(PatternAt(wide, std::u16string(u"xyz")), long(at)) << length << " " << at;
    }
  }
  const std::string text(33, 'a');
  EXPECT_EQ(PatternAt(text, std::string("ab")), -1);
  EXPECT_EQ(PatternAt(std::string("ab"), std::string("abc")), -1) << "longer than the text";
  EXPECT_EQ(PatternAt(text + "b", std::string("aab")), 31) << "the last place it fits";
}

TEST(StringSearchKernel, SixteenBitCharactersMatchOnlyWhole) {
  // U+4141 is "AA" as bytes; U+0041 matches neither half of it.
  std::u16string text(20, u'\u4141');
  text.push_back(u'A');
  EXPECT_EQ(FindChar(text.data(), text.data() + text.size(), u'A') - text.data(), 20);
  EXPECT_EQ(PatternAt(text, std::u16string(u"\u4141A")), 19);
  EXPECT_EQ(PatternAt(text, std::u16string(u"AA")), -1);
  const char16_t none[] = u"xyz";
  EXPECT_EQ(FindChar(none, none + 3, u'q'), none + 3) << "no match gives the end";
}

TEST(StringSearchKernel, CharSetsHoldTheirMembersAtEitherWidth) {
  const CharSet<char> narrow(" \t,", 3);
  EXPECT_TRUE(narrow.Contains(','));
  EXPECT_TRUE(narrow.Contains('\t'));
  EXPECT_FALSE(narrow.Contains('a'));
  EXPECT_FALSE(narrow.Contains('\0'));
  const char16_t wideMembers[] = u"\u00E9\u4E2D";  // one member above U+00FF
  const CharSet<char16_t> wide(wideMembers, 2);
  EXPECT_TRUE(wide.Contains(u'\u4E2D'));
  EXPECT_TRUE(wide.Contains(u'\u00E9'));
  EXPECT_FALSE(wide.Contains(u'\u0E2D')) << "no member shares only the low byte";
  EXPECT_FALSE(wide.Contains(u'e'));
}

}  // namespace
