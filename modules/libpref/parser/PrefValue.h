// The value model shared by the preference-file parser and the preference store: a preference's
// type, the kind of a value (default or user) and the untagged value word, which is always read
// together with a PrefType.
#ifndef MODULES_LIBPREF_PARSER_PREFVALUE_H_
#define MODULES_LIBPREF_PARSER_PREFVALUE_H_

#include <stdint.h>

enum class PrefType : uint8_t {
  None = 0,  // no value yet (or a withheld or placeholder record)
  String = 1,
  Int = 2,
  Bool = 3,
};

enum class PrefValueKind : uint8_t {
  Default = 0,
  User = 1,
};

// A string member borrowed from the caller is copied by the store; a record's own strings are
// heap copies it frees.
union PrefValue {
  const char* mStringVal;
  int32_t mIntVal;
  bool mBoolVal;

  PrefValue() : mStringVal(nullptr) {}
  static PrefValue FromString(const char* aValue) {
    PrefValue value;
    value.mStringVal = aValue;
    return value;
  }
  static PrefValue FromInt(int32_t aValue) {
    PrefValue value;
    value.mIntVal = aValue;
    return value;
  }
  static PrefValue FromBool(bool aValue) {
    PrefValue value;
    value.mBoolVal = aValue;
    return value;
  }
};

static_assert(sizeof(PrefValue) == 8, "one 64-bit word");

#endif  // MODULES_LIBPREF_PARSER_PREFVALUE_H_
