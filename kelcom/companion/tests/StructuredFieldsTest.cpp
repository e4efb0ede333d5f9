/*
 * Runs the structured-field parsers and serialisers over a table of texts, then inspects parsed
 * values and handles directly. Each row gives a field type, an input and the text expected back;
 * the input is parsed as that type and serialised again, so one string comparison covers both
 * directions. The second test checks what a round trip cannot show: decoded bytes, numeric
 * members, and how handles are created, refused and freed.
 */
#include "gtest/gtest.h"
#include "kelcom/companion/StructuredFields.h"

namespace {

using namespace halvane::companion::sfv;

enum class Type { kItem, kList, kDictionary };

// The canonical serialisation of a parse, or null for a field that does not parse.
std::optional<std::string> Canonical(Type aType, std::string_view aField) {
  switch (aType) {
    case Type::kItem:
      if (auto item = ParseItem(aField)) return Serialize(*item);
      break;
    case Type::kList:
      if (auto list = ParseList(aField)) return Serialize(*list);
      break;
    case Type::kDictionary:
      if (auto dictionary = ParseDictionary(aField)) return Serialize(*dictionary);
      break;
  }
  // Reached when the chosen parser returned nothing. A field that parses to an empty list returns
  // an empty string instead, so rejection and emptiness stay distinct.
  return std::nullopt;
}

struct FieldCase {
  // Decides the grammar the text is held to: the empty field is rejected as an item but accepted
  // as a list and as a dictionary.
  Type mType;
  const char* mField;
  const char* mCanonical;  // null: the field is rejected
};

TEST(StructuredFields, StandardExamplesAndFaults) {
  // Rows check normalisation as well as acceptance: 1.50 comes back as 1.5, -0 as 0. Limits are
  // tested on both sides: fifteen integer digits pass and sixteen fail, and before a decimal point
  // twelve digits pass and thirteen fail.
  const FieldCase kCases[] = {
      // The examples of the standard's own text.
      {Type::kList, "sugar, tea, rum", "sugar, tea, rum"},
      {Type::kList, "(\"foo\" \"bar\"), (\"baz\"), (\"bat\" \"one\"), ()",
       "(\"foo\" \"bar\"), (\"baz\"), (\"bat\" \"one\"), ()"},
      {Type::kList, "(\"foo\"; a=1;b=2);lvl=5, (\"bar\" \"baz\");lvl=1",
       "(\"foo\";a=1;b=2);lvl=5, (\"bar\" \"baz\");lvl=1"},
      {Type::kList, "abc;a=1;b=2; cde_456, (ghi;jk=4 l);q=\"9\";r=w",
       "abc;a=1;b=2;cde_456, (ghi;jk=4 l);q=\"9\";r=w"},
      {Type::kDictionary,
       "en=\"Applepie\", da=:w4ZibGV0w6ZydGUK:", "en=\"Applepie\", da=:w4ZibGV0w6ZydGUK:"},
      {Type::kDictionary, "a=?0, b, c; foo=bar", "a=?0, b, c;foo=bar"},
      {Type::kDictionary, "rating=1.5, feelings=(joy sadness)",
       "rating=1.5, feelings=(joy sadness)"},
      {Type::kDictionary, "a=(1 2), b=3, c=4;aa=bb, d=(5 6);valid",
       "a=(1 2), b=3, c=4;aa=bb, d=(5 6);valid"},
      {Type::kItem, "42", "42"},
      {Type::kItem, "-0", "0"},
      {Type::kItem, "4.5", "4.5"},
      {Type::kItem, "\"hello world\"", "\"hello world\""},
      {Type::kItem, "foo123/456", "foo123/456"},
      {Type::kItem, ":cHJldGVuZCB0aGlzIGlzIGJpbmFyeSBjb250ZW50Lg==:",
       ":cHJldGVuZCB0aGlzIGlzIGJpbmFyeSBjb250ZW50Lg==:"},
      {Type::kItem, "?1", "?1"},
      {Type::kItem, "5; foo=bar", "5;foo=bar"},
      // Duplicate keys overwrite in place.
      {Type::kDictionary, "a=1, b=2, a=3", "a=3, b=2"},
      {Type::kItem, "x;a=1;b;a=2", "x;a=2;b"},
      // Whitespace rules: leading and trailing spaces, tabs only around commas.
      {Type::kList, "  a ,\tb  ", "a, b"},
      {Type::kItem, "\t1", nullptr},
      {Type::kList, "a,", nullptr},
      {Type::kList, "a b", nullptr},
      {Type::kDictionary, "A=1", nullptr},
      {Type::kDictionary, "a=1,,b=2", nullptr},
      // Numbers.
      {Type::kItem, "999999999999999", "999999999999999"},
      {Type::kItem, "1000000000000000", nullptr},
      {Type::kItem, "123456789012.123", "123456789012.123"},
      {Type::kItem, "1234567890123.1", nullptr},
      {Type::kItem, "1.1234", nullptr},
      {Type::kItem, "1.", nullptr},
      {Type::kItem, "-", nullptr},
      {Type::kItem, "1.50", "1.5"},
      // Strings, tokens, byte sequences, booleans.
      {Type::kItem, "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {Type::kItem, "\"a\\x\"", nullptr},
      {Type::kItem, "\"abc", nullptr},
      {Type::kItem, "\"\xC3\xA4\"", nullptr},
      {Type::kItem, "*tok:en/1", "*tok:en/1"},
      {Type::kItem, ":YQ:", ":YQ==:"},
      {Type::kItem, ":Y=Q=:", nullptr},
      {Type::kItem, ":YQ==", nullptr},
      {Type::kItem, "?2", nullptr},
      {Type::kItem, "?", nullptr},
      // Inner lists.
      {Type::kList, "(a b", nullptr},
      {Type::kList, "(a,b)", nullptr},
      {Type::kList, "( a  b );x", "(a b);x"},
      {Type::kItem, "", nullptr},
      {Type::kList, "", ""},
      {Type::kDictionary, "", ""},
  };
  for (const FieldCase& row : kCases) {
    // Attaches the input to a failure message, because all rows report from the same few
    // statements.
    SCOPED_TRACE(row.mField);
    std::optional<std::string> canonical = Canonical(row.mType, row.mField);
    if (!row.mCanonical) {
      // The streamed text is evaluated only when the expectation fails, which is when canonical
      // holds a value to dereference.
      EXPECT_FALSE(canonical) << *canonical;
    } else {
      // Leaves the test on a failed parse, since the comparison after it dereferences the result;
      // later rows are then not run.
      ASSERT_TRUE(canonical);
      EXPECT_EQ(*canonical, row.mCanonical);
    }
  }
}

TEST(StructuredFields, ValuesAndHandles) {
  std::optional<Dictionary> dictionary = ParseDictionary("da=:w4ZibGV0w6ZydGUK:, n=-7, d=-1.25");
  ASSERT_TRUE(dictionary);
  const Item& bytes = std::get<Item>(*FindMember(*dictionary, "da"));
  EXPECT_EQ(bytes.mBare.mKind, BareKind::ByteSequence);
  // The literal is split after \x86 because a hex escape swallows every hex digit that follows it,
  // and the b of "blet" is one.
  EXPECT_EQ(bytes.mBare.mText,
            "\xC3\x86"
            "blet\xC3\xA6rte\n");
  EXPECT_EQ(std::get<Item>(*FindMember(*dictionary, "n")).mBare.mInteger, -7);
  EXPECT_DOUBLE_EQ(std::get<Item>(*FindMember(*dictionary, "d")).mBare.mDecimal, -1.25);
  EXPECT_EQ(FindMember(*dictionary, "missing"), nullptr);

  // The length is passed apart from the text, so 3 covers exactly a=1.
  SfDictionaryHandle* handle = sf_parse_dictionary("a=1", 3);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(DictionaryOf(handle).size(), 1u);
  sf_free_dictionary(handle);
  // An equals sign with no value after it is a parse failure, which the handle functions report as
  // null.
  EXPECT_EQ(sf_parse_dictionary("a=", 2), nullptr);
  EXPECT_EQ(sf_parse_item("?", 1), nullptr);
  // Freeing null has to be harmless, because null is what a failed parse hands back.
  sf_free_item(nullptr);
}

}  // namespace
