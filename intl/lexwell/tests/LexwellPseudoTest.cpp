#include <gtest/gtest.h>

#include "intl/lexwell/LexwellPseudo.h"

using namespace halvane::lexwell;

TEST(LexwellPseudo, Transforms) {
  // [ Ş a a ṽ e e ]
  EXPECT_EQ(PseudoTransformText("Save", true, true),
            "[\xC5\x9E" "aa\xE1\xB9\xBD" "ee]");
  // Ο ƥ e ƞ: no doubling, no brackets.
  EXPECT_EQ(PseudoTransformText("Open", false, false), "O\xC6\xA5" "e\xC6\x9E");
  EXPECT_EQ(PseudoTransformText("", true, true), "[]");
  EXPECT_EQ(PseudoTransformText("S", true, true), "S");
  EXPECT_EQ(PseudoTransformText("\xC3\xA9\xC3\x9F", false, false), "\xC3\xA9\xC3\x9F");
}

TEST(LexwellPseudo, MarkupIsKept) {
  std::string out = PseudoTransformText("Hi <b>x</b> &amp; y", false, false);
  EXPECT_NE(out.find("<b>"), std::string::npos);
  EXPECT_NE(out.find("</b>"), std::string::npos);
  EXPECT_NE(out.find("&amp;"), std::string::npos);
  EXPECT_EQ(out.find('x'), std::string::npos);
  // A "<" without ">" on its line is not markup.
  std::string open = PseudoTransformText("a < b\nc>", false, false);
  EXPECT_EQ(open.find('b'), std::string::npos);
  EXPECT_NE(open.find('<'), std::string::npos);
}
