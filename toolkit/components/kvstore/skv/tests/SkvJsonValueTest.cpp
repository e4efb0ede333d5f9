/*
 * Checks the conversion between variants and stored JSON text in both directions. Store takes a
 * variant through JsonValue to text, and Load takes text through the parser and back to a variant.
 * Both fold every outcome, failures included, into one string, so the tests are tables of inputs
 * and expected strings. Nesting depth is tested on the parser alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kelcom/reflect/bqVariant.h"
#include "toolkit/components/kvstore/skv/SkvJsonValue.h"

namespace halvane::skv::testing {
namespace {

// The stored text of a variant, or "absent", or the refusal's text.
std::string Store(bqIVariant* aVariant) {
  std::optional<JsonValue> value;
  // A refusal is checked first because it isn't the same as "absent": void and empty variants
  // convert without error but leave the optional unset.
  if (auto refused = VariantToJsonValue(aVariant, &value)) return refused->Text();
  return value ? WriteJsonText(*value) : "absent";
}

// What reading stored text gives back: the variant's type code and its text form.
std::string Load(const char* aText) {
  JsonValue value;
  // Failure has two stages here. Text that breaks the grammar is "unparsable", while arrays,
  // objects and integers beyond int64 parse well and only then have no variant.
  if (!ParseJsonText(aText, &value)) return "unparsable";
  RefPtr<bqIVariant> variant = JsonValueToVariant(value);
  if (!variant) return "no variant";
  // The type code goes in front so that equal numbers of different types stay apart: "1" loads as
  // "3 1" and "1.0" as "9 1.000000". A type without a branch below leaves the text blank, hence
  // "255 " for null.
  const uint16_t type = variant->GetDataType();
  std::string text;
  if (type == bqIDataType::DATA_INT64) {
    int64_t number = 0;
    EXPECT_EQ(variant->GetAsInt64(&number), BQ_OK);
    text = std::to_string(number);
  } else if (type == bqIDataType::DATA_DOUBLE) {
    double number = 0;
    EXPECT_EQ(variant->GetAsDouble(&number), BQ_OK);
    text = std::to_string(number);
  } else if (type == bqIDataType::DATA_UTF8_STRING) {
    bqCString utf8;
    EXPECT_EQ(variant->GetAsAUTF8String(utf8), BQ_OK);
    text.assign(utf8.Data(), utf8.Length());
  }
  return std::to_string(type) + " " + text;
}

TEST(SkvJsonValueTest, VariantsBecomeStoredText) {
  // A whole double is stored as "1.0", and the fraction is what makes it load as a double again.
  // NaN and infinities have no JSON form and become null. Some literals are split, as in "\xbd"
  // "a", because a hex escape would otherwise take the following "a" as another digit.
  struct Row {
    const char* mName;
    std::function<void(bqVariant*)> mSet;
    std::string mStored;
  } rows[] = {
      {"int32 -5", [](bqVariant* v) { (void)v->SetAsInt32(-5); }, "-5"},
      {"int64 max", [](bqVariant* v) { (void)v->SetAsInt64(INT64_MAX); }, "9223372036854775807"},
      {"double 1.0", [](bqVariant* v) { (void)v->SetAsDouble(1.0); }, "1.0"},
      {"double 0.1", [](bqVariant* v) { (void)v->SetAsDouble(0.1); }, "0.1"},
      {"double 1e300", [](bqVariant* v) { (void)v->SetAsDouble(1e300); }, "1e+300"},
      {"NaN", [](bqVariant* v) { (void)v->SetAsDouble(NAN); }, "null"},
      {"infinity", [](bqVariant* v) { (void)v->SetAsDouble(-INFINITY); }, "null"},
      {"bool", [](bqVariant* v) { (void)v->SetAsBool(true); }, "true"},
      {"void", [](bqVariant* v) { (void)v->SetAsVoid(); }, "absent"},
      {"empty", [](bqVariant* v) { (void)v->SetAsEmpty(); }, "absent"},
      {"lone high surrogate", [](bqVariant* v) { (void)v->SetAsWString(u"\xd800" u"a"); },
       "\"\xef\xbf\xbd" "a\""},
      {"ill-formed UTF-8", [](bqVariant* v) { (void)v->SetAsAUTF8String(bqCString("a\xff")); },
       "\"a\xef\xbf\xbd\""},
      {"escapes", [](bqVariant* v) { (void)v->SetAsAUTF8String(bqCString("q\"\\\n")); },
       "\"q\\\"\\\\\\u000a\""},
      {"uint8", [](bqVariant* v) { (void)v->SetAsUint8(4); },
       "from variant of type 4: BQ_ERROR_CANNOT_CONVERT_DATA"},
  };
  for (const Row& row : rows) {
    RefPtr<bqVariant> variant = new bqVariant();
    row.mSet(variant);
    EXPECT_EQ(Store(variant), row.mStored) << row.mName;
  }
}

TEST(SkvJsonValueTest, StoredTextBecomesVariants) {
  // 9223372036854775807 is the largest int64 and loads; one more still parses but gives no
  // variant. Blanks after the value are accepted, but other trailing text, comments and ill-formed
  // UTF-8 are not.
  struct Row {
    const char* mStored;
    std::string mLoaded;
  } rows[] = {
      {"-5", "3 -5"},
      {"1", "3 1"},
      {"1.0", "9 1.000000"},
      {"null", "255 "},
      {"\"text\"", "24 text"},
      {"9223372036854775807", "3 9223372036854775807"},
      {"9223372036854775808", "no variant"},
      {"[1]", "no variant"},
      {"{\"a\":1}", "no variant"},
      {"1 \t\r\n", "3 1"},
      {"1 x", "unparsable"},
      {"// c\n1", "unparsable"},
      {"NaN", "unparsable"},
      {"\"\xff\"", "unparsable"},
  };
  for (const Row& row : rows) EXPECT_EQ(Load(row.mStored), row.mLoaded) << row.mStored;
}

TEST(SkvJsonValueTest, NestingIsLimitedTo128Levels) {
  // The innermost empty array counts as a level, so 128 brackets on each side are exactly at the
  // limit and 129 are one beyond it.
  const std::string deepest = std::string(128, '[') + std::string(128, ']');
  const std::string tooDeep = std::string(129, '[') + std::string(129, ']');
  JsonValue value;
  EXPECT_TRUE(ParseJsonText(deepest, &value));
  EXPECT_FALSE(ParseJsonText(tooDeep, &value));
}

}  // namespace
}  // namespace halvane::skv::testing
