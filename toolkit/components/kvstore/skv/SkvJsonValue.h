// Values of the SQLite key-value store: JSON documents with three number forms (unsigned and
// signed 64-bit integers and doubles), read from stored text with strict rules, written in the
// minimal form with every double in its shortest exact text with a fraction or an exponent, and
// converted from and to the callers' variants.
#ifndef TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVJSONVALUE_H_
#define TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVJSONVALUE_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/reflect/bqIVariant.h"

namespace halvane::skv {

struct JsonValue {
  enum Kind : uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object };
  Kind mKind = Null;
  bool mBool = false;
  uint64_t mUInt = 0;
  int64_t mInt = 0;  // always negative
  double mDouble = 0;
  std::string mString;  // UTF-8
  std::vector<JsonValue> mArray;
  std::map<std::string, JsonValue> mObject;

  static JsonValue MakeNull() { return {}; }
  static JsonValue MakeBool(bool aValue);
  static JsonValue MakeInteger(int64_t aValue);  // the form follows the sign
  static JsonValue MakeDouble(double aValue);    // NaN and infinities become null
  static JsonValue MakeString(std::string aText);
};

// Strict JSON: no comments, no special floats, at most 128 levels deep, nothing after the value
// but spaces, tabs and line breaks; strings must be UTF-8. False on any of these.
bool ParseJsonText(std::string_view aText, JsonValue* aOut);
std::string WriteJsonText(const JsonValue& aValue);

// aText as UTF-8 with every maximal ill-formed subpart replaced by U+FFFD.
std::string LossyUtf8(std::string_view aText);

// The refusal of a variant: its data type and the result code ("from variant of type 4:
// BQ_ERROR_CANNOT_CONVERT_DATA").
struct UnsupportedVariant {
  uint16_t mDataType = 0;
  bqresult mCode = BQ_OK;
  std::string Text() const;
};

// Empty *aOut for void and empty variants (the key is to be deleted).
std::optional<UnsupportedVariant> VariantToJsonValue(bqIVariant* aVariant,
                                                     std::optional<JsonValue>* aOut);
// Null for arrays, objects and unsigned integers above the signed range.
RefPtr<bqIVariant> JsonValueToVariant(const JsonValue& aValue);

}  // namespace halvane::skv

#endif  // TOOLKIT_COMPONENTS_KVSTORE_SKV_SKVJSONVALUE_H_
