/*
 * Converts the store's JsonValue to and from JSON text and to and from the callers' variants.
 * Reading goes from text through jsoncpp to a Json::Value tree, which FromJsoncpp copies
 * recursively into a JsonValue while checking every string and member name for UTF-8. Writing
 * recurses over the JsonValue directly and appends to one string. Variants map to scalars only, so
 * an array or object has no variant form. The reader object is kept per thread; the other
 * functions keep no state between calls.
 */
#include "toolkit/components/kvstore/skv/SkvJsonValue.h"

#include <double-conversion/double-conversion.h>
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "kelcom/base/JsonNesting.h"
#include "kelcom/containers/ResultCodes.h"
#include "kelcom/strings/bqEncoding.h"
#include "storage/Variant.h"
#include "storage/vaulk/VaulkValue.h"

namespace halvane::skv {

namespace {

// The limit is inclusive: text nested exactly 128 levels deep passes ParseJsonText. It also bounds
// the recursion of FromJsoncpp, which has no depth check of its own.
constexpr unsigned kMaxDepth = 128;

// Copies one jsoncpp node and, recursively, its children. The array and object cases add to aOut
// without clearing it, so callers pass a freshly made JsonValue. On false, aOut may be left half
// filled.
bool FromJsoncpp(const Json::Value& aIn, JsonValue* aOut) {
  switch (aIn.type()) {
    case Json::nullValue: *aOut = JsonValue::MakeNull(); return true;
    case Json::booleanValue: *aOut = JsonValue::MakeBool(aIn.asBool()); return true;
    // MakeInteger picks the form by sign, because jsoncpp can hold a small non-negative number as
    // a signed one. The number 5 therefore ends up as UInt whichever of the two types jsoncpp gave
    // it.
    case Json::intValue: *aOut = JsonValue::MakeInteger(aIn.asInt64()); return true;
    case Json::uintValue:
      aOut->mKind = JsonValue::UInt;
      aOut->mUInt = aIn.asUInt64();
      return true;
    case Json::realValue:
      aOut->mKind = JsonValue::Double;
      aOut->mDouble = aIn.asDouble();
      return true;
    case Json::stringValue: {
      const char* begin;
      const char* end;
      // Taking both ends of the text instead of a C string keeps any zero character inside it.
      if (!aIn.getString(&begin, &end)) return false;
      std::string text(begin, end);
      // CheckUtf8 is true when the text is ill-formed, so a hit here refuses the whole document.
      if (vaulk::CheckUtf8(text)) return false;
      *aOut = JsonValue::MakeString(std::move(text));
      return true;
    }
    case Json::arrayValue:
      aOut->mKind = JsonValue::Array;
      for (const Json::Value& item : aIn) {
        JsonValue value;
        if (!FromJsoncpp(item, &value)) return false;
        aOut->mArray.push_back(std::move(value));
      }
      return true;
    case Json::objectValue:
      aOut->mKind = JsonValue::Object;
      for (auto it = aIn.begin(); it != aIn.end(); ++it) {
        JsonValue value;
        const std::string name = it.name();
        if (vaulk::CheckUtf8(name) || !FromJsoncpp(*it, &value)) return false;
        // mObject is a sorted map, so the order of members in the source text is lost and
        // WriteJsonText emits them in byte order of their names.
        aOut->mObject[name] = std::move(value);
      }
      return true;
  }
  return false;
}

// Writes a quoted JSON string, escaping just what JSON requires: the quote, the backslash and the
// control characters below 0x20. Other bytes, including multi-byte UTF-8, pass through unchanged.
void AppendString(std::string* aOut, const std::string& aText) {
  static const char kHex[] = "0123456789abcdef";
  aOut->push_back('"');
  for (char c : aText) {
    // Where char is signed, UTF-8 lead and continuation bytes are negative. Without the cast they
    // would pass the test for control characters and index kHex out of range.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      aOut->push_back('\\');
      aOut->push_back(c);
    } else if (u < 0x20) {
      aOut->append("\\u00");
      aOut->push_back(kHex[u >> 4]);
      aOut->push_back(kHex[u & 15]);
    } else {
      aOut->push_back(c);
    }
  }
  aOut->push_back('"');
}

void Write(const JsonValue& aValue, std::string* aOut) {
  switch (aValue.mKind) {
    case JsonValue::Null: aOut->append("null"); return;
    case JsonValue::Bool: aOut->append(aValue.mBool ? "true" : "false"); return;
    case JsonValue::UInt: aOut->append(std::to_string(aValue.mUInt)); return;
    case JsonValue::Int: aOut->append(std::to_string(aValue.mInt)); return;
    case JsonValue::Double: {
      // The longest EcmaScript forms, a sign, leading zeros and 17 digits, take about 25
      // characters, so 64 leave ample room.
      char buffer[64];
      double_conversion::StringBuilder builder(buffer, sizeof buffer);
      if (!double_conversion::DoubleToStringConverter::EcmaScriptConverter().ToShortest(
              aValue.mDouble, &builder)) {
        aOut->append("null");
        return;
      }
      // For 100.0 the converter gives "100", which would read back as an integer, so it is stored
      // as "100.0". For 1e21 it gives "1e+21", which already has an exponent and stays as it is.
      std::string text = builder.Finalize();
      // A double keeps a fraction or an exponent so that it reads back as a double.
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      aOut->append(text);
      return;
    }
    case JsonValue::String: AppendString(aOut, aValue.mString); return;
    case JsonValue::Array: {
      aOut->push_back('[');
      bool first = true;
      for (const JsonValue& item : aValue.mArray) {
        if (!first) aOut->push_back(',');
        first = false;
        Write(item, aOut);
      }
      aOut->push_back(']');
      return;
    }
    case JsonValue::Object: {
      aOut->push_back('{');
      bool first = true;
      for (const auto& [name, item] : aValue.mObject) {
        if (!first) aOut->push_back(',');
        first = false;
        AppendString(aOut, name);
        aOut->push_back(':');
        Write(item, aOut);
      }
      aOut->push_back('}');
      return;
    }
  }
}

// UTF-8 with every maximal ill-formed subpart replaced by U+FFFD: the round trip through UTF-16
// of the tree's converters does exactly that.
std::string ReplaceIllFormed(const char* aData, size_t aLength) {
  // Each converter substitutes U+FFFD for what it cannot read, so the text that comes back is
  // well-formed UTF-8, possibly longer than the input.
  bqString wide;
  AssignUtf8AsUtf16(wide, std::span<const char>(aData, aLength));
  AutoCStringFromUTF16 utf8(wide);
  return std::string(utf8.Data(), utf8.Length());
}

}  // namespace

std::string LossyUtf8(std::string_view aText) {
  // Well-formed text, the usual case, is copied as it is and skips the two conversions.
  if (!vaulk::CheckUtf8(aText)) return std::string(aText);
  return ReplaceIllFormed(aText.data(), aText.size());
}

JsonValue JsonValue::MakeBool(bool aValue) {
  JsonValue value;
  value.mKind = Bool;
  value.mBool = aValue;
  return value;
}

JsonValue JsonValue::MakeInteger(int64_t aValue) {
  JsonValue value;
  // Keeps the rule that Int holds negative numbers only, so that each integer has exactly one
  // form. Zero becomes UInt.
  if (aValue < 0) {
    value.mKind = Int;
    value.mInt = aValue;
  } else {
    value.mKind = UInt;
    value.mUInt = static_cast<uint64_t>(aValue);
  }
  return value;
}

JsonValue JsonValue::MakeDouble(double aValue) {
  // JSON has no notation for NaN or the infinities, so they are turned away before a Double is
  // made.
  if (!std::isfinite(aValue)) return MakeNull();
  JsonValue value;
  value.mKind = Double;
  value.mDouble = aValue;
  return value;
}

JsonValue JsonValue::MakeString(std::string aText) {
  JsonValue value;
  value.mKind = String;
  value.mString = std::move(aText);
  return value;
}

// Parses into local values and assigns aOut at the very end, so a failed call leaves the caller's
// value as it was.
bool ParseJsonText(std::string_view aText, JsonValue* aOut) {
  // Trailing blanks are allowed; anything else after the value is not.
  size_t end = aText.size();
  while (end > 0 && (aText[end - 1] == ' ' || aText[end - 1] == '\t' || aText[end - 1] == '\n' ||
                     aText[end - 1] == '\r')) {
    --end;
  }
  // This must come before the parse: jsoncpp reports an exceeded stack limit by throwing, not by
  // returning false.
  if (JsonNestingDepth(aText) > kMaxDepth) return false;
  // Building a reader costs more than reading a small value: each thread keeps one.
  thread_local std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Strict mode accepts only an array or an object at the top; stored values are often plain
    // scalars such as 5 or "a".
    builder["strictRoot"] = false;
    builder["allowComments"] = false;
    builder["allowSpecialFloats"] = false;
    builder["failIfExtra"] = true;
    // Strict mode would refuse a repeated member name. Here it is accepted and the last value
    // wins, so {"a":1,"a":2} reads as {"a":2}.
    builder["rejectDupKeys"] = false;
    builder["stackLimit"] = kMaxDepth + 8;  // never reached: the depth is checked above
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  Json::Value root;
  std::string errors;
  if (!reader->parse(aText.data(), aText.data() + end, &root, &errors)) return false;
  JsonValue value;
  if (!FromJsoncpp(root, &value)) return false;
  *aOut = std::move(value);
  return true;
}

std::string WriteJsonText(const JsonValue& aValue) {
  std::string out;
  Write(aValue, &out);
  return out;
}

std::string UnsupportedVariant::Text() const {
  bqCString name;
  ResultCodeToName(mCode, name);
  return "from variant of type " + std::to_string(mDataType) + ": " +
         std::string(name.Data(), name.Length());
}

// An empty return value means success and a filled one carries the refusal. The two results are
// separate: success with an empty aOut asks for deletion, while success with a Null value stores a
// JSON null, as happens for a NaN double.
std::optional<UnsupportedVariant> VariantToJsonValue(bqIVariant* aVariant,
                                                     std::optional<JsonValue>* aOut) {
  // Cleared first, so that a refusal also leaves aOut empty and no earlier value can be taken for
  // the result.
  aOut->reset();
  const uint16_t type = aVariant->GetDataType();
  const auto fail = [type](bqresult aCode) { return UnsupportedVariant{type, aCode}; };
  switch (type) {
    case bqIDataType::DATA_INT32: {
      int32_t value;
      if (bqresult rv = aVariant->GetAsInt32(&value); BQ_FAILED(rv)) return fail(rv);
      *aOut = JsonValue::MakeInteger(value);
      return std::nullopt;
    }
    case bqIDataType::DATA_INT64: {
      int64_t value;
      if (bqresult rv = aVariant->GetAsInt64(&value); BQ_FAILED(rv)) return fail(rv);
      *aOut = JsonValue::MakeInteger(value);
      return std::nullopt;
    }
    case bqIDataType::DATA_DOUBLE: {
      double value;
      if (bqresult rv = aVariant->GetAsDouble(&value); BQ_FAILED(rv)) return fail(rv);
      *aOut = JsonValue::MakeDouble(value);
      return std::nullopt;
    }
    case bqIDataType::DATA_BOOL: {
      bool value;
      if (bqresult rv = aVariant->GetAsBool(&value); BQ_FAILED(rv)) return fail(rv);
      *aOut = JsonValue::MakeBool(value);
      return std::nullopt;
    }
    case bqIDataType::DATA_VOID:
    case bqIDataType::DATA_EMPTY_ARRAY:
    case bqIDataType::DATA_EMPTY: return std::nullopt;
    case bqIDataType::DATA_CHARS:
    case bqIDataType::DATA_SIZED_CHARS:
    case bqIDataType::DATA_UTF8_STRING:
    case bqIDataType::DATA_CSTRING: {
      bqCString text;
      // The getter's text is repaired rather than refused, so a string with broken bytes can still
      // be stored and later passes the UTF-8 check of ParseJsonText.
      if (bqresult rv = aVariant->GetAsAUTF8String(text); BQ_FAILED(rv)) return fail(rv);
      *aOut = JsonValue::MakeString(ReplaceIllFormed(text.Data(), text.Length()));
      return std::nullopt;
    }
    case bqIDataType::DATA_WCHARS:
    case bqIDataType::DATA_SIZED_WCHARS:
    case bqIDataType::DATA_ASTRING: {
      bqString text;
      if (bqresult rv = aVariant->GetAsAString(text); BQ_FAILED(rv)) return fail(rv);
      AutoCStringFromUTF16 utf8(text);  // unpaired surrogates become U+FFFD
      *aOut = JsonValue::MakeString(std::string(utf8.Data(), utf8.Length()));
      return std::nullopt;
    }
    // The type list is closed: a variant of another type is refused without asking it to convert
    // itself.
    default: return fail(BQ_ERROR_CANNOT_CONVERT_DATA);
  }
}

RefPtr<bqIVariant> JsonValueToVariant(const JsonValue& aValue) {
  switch (aValue.mKind) {
    case JsonValue::Null: return new storage::NullValue();
    case JsonValue::Bool: return new storage::BooleanValue(aValue.mBool);
    case JsonValue::UInt:
      // Tested before the cast, which would otherwise turn a large value negative.
      // 9223372036854775807 still converts, and one more gives null. MakeInteger cannot produce
      // such a value, but parsed text can.
      if (aValue.mUInt > uint64_t(INT64_MAX)) return nullptr;
      return new storage::Int64Value(int64_t(aValue.mUInt));
    case JsonValue::Int: return new storage::Int64Value(aValue.mInt);
    case JsonValue::Double: return new storage::DoubleValue(aValue.mDouble);
    case JsonValue::String: {
      bqCString text;
      text.AssignCountedChars(aValue.mString.data(), aValue.mString.size());
      return new storage::Utf8TextValue(text);
    }
    case JsonValue::Array:
    case JsonValue::Object: return nullptr;
  }
  return nullptr;
}

}  // namespace halvane::skv
