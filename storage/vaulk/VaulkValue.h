// Typed values of the key-value library: one tag byte, then the value in a fixed little-endian
// layout. Callers encode before a put and decode after a get or while iterating; decoding never
// stops the process, every malformed byte string maps to one DataError.
//
//   std::string bytes = vaulk::EncodeValue(vaulk::Value::Str("abc"));
//   vaulk::Value value;
//   if (auto error = vaulk::DecodeValue(bytes, &value)) { ... error->Debug() ... }
#ifndef STORAGE_VAULK_VAULKVALUE_H_
#define STORAGE_VAULK_VAULKVALUE_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::vaulk {

enum class ValueType : uint8_t {
  Bool = 1,
  U64 = 2,
  I64 = 3,
  F64 = 4,
  Instant = 5,
  Uuid = 6,
  Str = 7,
  Json = 8,
  Blob = 9,
};

// "Bool", "U64", ... "Blob".
const char* ValueTypeName(ValueType aType);

// Where UTF-8 text goes wrong: the count of valid leading bytes and the length of the bad
// sequence, 0 when the text ends inside a sequence.
struct Utf8Error {
  size_t mValidUpTo = 0;
  size_t mErrorLen = 0;
  // Utf8Error { valid_up_to: 1, error_len: Some(1) }
  std::string Debug() const;
};
std::optional<Utf8Error> CheckUtf8(std::string_view aText);

// An owned value; copying copies the text or bytes into a new buffer of the same size.
struct Value {
  ValueType mType = ValueType::Bool;
  bool mBool = false;
  uint64_t mU64 = 0;
  int64_t mI64 = 0;  // I64 and Instant
  double mF64 = 0;
  std::array<uint8_t, 16> mUuid{};
  std::string mBytes;  // Str, Json (UTF-8) and Blob

  static Value Bool(bool aValue);
  static Value U64(uint64_t aValue);
  static Value I64(int64_t aValue);
  static Value F64(double aValue);
  static Value Instant(int64_t aValue);
  static Value Uuid(const std::array<uint8_t, 16>& aValue);
  static Value Str(std::string_view aText);
  static Value Json(std::string_view aText);
  static Value Blob(std::string_view aBytes);

  bool operator==(const Value& aOther) const;
};

// The serialiser's error inside a DataError.
struct EncodingErrorKind {
  enum Kind : uint8_t { UnexpectedEnd, InvalidUtf8Encoding, InvalidBoolEncoding };
  Kind mKind = UnexpectedEnd;
  uint8_t mByte = 0;      // InvalidBoolEncoding
  Utf8Error mUtf8;        // InvalidUtf8Encoding
  std::string Debug() const;
};

struct DataError {
  enum Kind : uint8_t { UnknownType, UnexpectedType, Empty, DecodingError, EncodingError, InvalidUuid };
  Kind mKind = Empty;
  uint8_t mTag = 0;                          // UnknownType
  ValueType mExpected = ValueType::Bool;     // UnexpectedType
  ValueType mActual = ValueType::Bool;       // UnexpectedType; DecodingError's value_type
  EncodingErrorKind mErr;                    // DecodingError, EncodingError

  static DataError Unexpected(ValueType aExpected, ValueType aActual);
  // UnknownType(10), UnexpectedType { expected: Str, actual: Blob }, Empty,
  // DecodingError { value_type: Bool, err: InvalidBoolEncoding(2) }, InvalidUuid.
  std::string Debug() const;
};

// Tag and payload, in a buffer of exactly the encoded size.
std::string EncodeValue(const Value& aValue);
// Bytes after the value are ignored.
std::optional<DataError> DecodeValue(std::string_view aBytes, Value* aOut);

}  // namespace halvane::vaulk

#endif  // STORAGE_VAULK_VAULKVALUE_H_
