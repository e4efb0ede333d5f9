/*
 * Converts typed values to stored bytes and back, and describes what is wrong with bytes that do
 * not decode. EncodeValue writes the type's number as a tag byte and then a payload whose layout
 * depends on the type; DecodeValue reads the tag, picks the same layout and takes the payload
 * through a ByteReader. Text types also pass CheckUtf8 before they are accepted. The numbers of
 * ValueType are therefore part of the stored format, and changing one makes existing data decode
 * as another type.
 */
#include "storage/vaulk/VaulkValue.h"

#include <string.h>

namespace halvane::vaulk {

namespace {

// A cursor over stored bytes: every read checks what is left, so a short payload is a failed
// read and never an overrun.
class ByteReader {
 public:
  explicit ByteReader(std::string_view aBytes) : mBytes(aBytes) {}
  bool ReadByte(uint8_t* aOut) {
    if (mBytes.empty()) return false;
    *aOut = static_cast<uint8_t>(mBytes[0]);
    mBytes.remove_prefix(1);
    return true;
  }
  // A failed read leaves both the cursor and the output untouched, here as in the other two
  // readers.
  bool ReadLE64(uint64_t* aOut) {
    if (mBytes.size() < 8) return false;
    uint64_t value = 0;
    // Starts at the last byte because it is the most significant: 02 01 followed by six zero bytes
    // gives 0x0102, or 258. Building the number by shifts makes the result independent of the
    // host's byte order.
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(mBytes[i]);
    *aOut = value;
    mBytes.remove_prefix(8);
    return true;
  }
  // Hands out a view into the original bytes, not a copy, so it is valid only as long as the
  // buffer given to the reader.
  bool Consume(size_t aLength, std::string_view* aOut) {
    if (mBytes.size() < aLength) return false;
    *aOut = mBytes.substr(0, aLength);
    mBytes.remove_prefix(aLength);
    return true;
  }

 private:
  std::string_view mBytes;
};

void AppendLE64(std::string& aOut, uint64_t aValue) {
  // Lowest byte first, the mirror of ReadLE64: 258 is written as 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) aOut.push_back(static_cast<char>((aValue >> (8 * i)) & 0xFF));
}

// Also the starting point for the other decoding errors: DecodeValue takes this one, with the
// value type already filled in, and replaces the inner kind.
DataError ShortPayload(ValueType aType) {
  DataError error;
  error.mKind = DataError::DecodingError;
  error.mActual = aType;
  error.mErr.mKind = EncodingErrorKind::UnexpectedEnd;
  return error;
}

}  // namespace

const char* ValueTypeName(ValueType aType) {
  switch (aType) {
    case ValueType::Bool: return "Bool";
    case ValueType::U64: return "U64";
    case ValueType::I64: return "I64";
    case ValueType::F64: return "F64";
    case ValueType::Instant: return "Instant";
    case ValueType::Uuid: return "Uuid";
    case ValueType::Str: return "Str";
    case ValueType::Json: return "Json";
    case ValueType::Blob: return "Blob";
  }
  return "?";
}

std::string Utf8Error::Debug() const {
  std::string out = "Utf8Error { valid_up_to: " + std::to_string(mValidUpTo) + ", error_len: ";
  out += mErrorLen ? "Some(" + std::to_string(mErrorLen) + ")" : std::string("None");
  return out + " }";
}

// Stops at the first bad sequence and returns nothing for well-formed text, including empty text.
// Each turn of the loop handles one whole character, so i is always the count of valid leading
// bytes that an error reports.
std::optional<Utf8Error> CheckUtf8(std::string_view aText) {
  const auto* s = reinterpret_cast<const uint8_t*>(aText.data());
  const size_t n = aText.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of ASCII. Together with
    // stray continuation bytes and F5 and above, they end in the last branch as a bad sequence of
    // one byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      // The narrowed ranges reject what the lead byte alone cannot: after E0, values that fit in
      // two bytes; after ED, the surrogates U+D800 to U+DFFF; after F0, values that fit in three
      // bytes; after F4, values above U+10FFFF.
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    for (size_t k = 1; k <= need; ++k) {
      // Length 0 marks text that was fine so far but ended early. For 61 E2 82 the character
      // starts at 1 and its third byte is missing, which gives {1, 0}.
      if (i + k >= n) return Utf8Error{i, 0};
      const uint8_t c = s[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      // k counts the bytes accepted before the bad one, lead included: E2 28 reports length 1 and
      // E2 82 28 reports length 2. The bad byte itself is not part of the sequence.
      if (!ok) return Utf8Error{i, k};
    }
    i += need + 1;
  }
  return std::nullopt;
}

Value Value::Bool(bool aValue) {
  Value v;
  v.mType = ValueType::Bool;
  v.mBool = aValue;
  return v;
}
Value Value::U64(uint64_t aValue) {
  Value v;
  v.mType = ValueType::U64;
  v.mU64 = aValue;
  return v;
}
Value Value::I64(int64_t aValue) {
  Value v;
  v.mType = ValueType::I64;
  v.mI64 = aValue;
  return v;
}
Value Value::F64(double aValue) {
  Value v;
  v.mType = ValueType::F64;
  v.mF64 = aValue;
  return v;
}
Value Value::Instant(int64_t aValue) {
  Value v;
  v.mType = ValueType::Instant;
  v.mI64 = aValue;
  return v;
}
Value Value::Uuid(const std::array<uint8_t, 16>& aValue) {
  Value v;
  v.mType = ValueType::Uuid;
  v.mUuid = aValue;
  return v;
}
Value Value::Str(std::string_view aText) {
  Value v;
  v.mType = ValueType::Str;
  v.mBytes.assign(aText);
  return v;
}
Value Value::Json(std::string_view aText) {
  Value v;
  v.mType = ValueType::Json;
  v.mBytes.assign(aText);
  return v;
}
Value Value::Blob(std::string_view aBytes) {
  Value v;
  v.mType = ValueType::Blob;
  v.mBytes.assign(aBytes);
  return v;
}

// Values of different types are never equal, so U64(1) differs from I64(1). After that only the
// field that the type uses is compared.
bool Value::operator==(const Value& aOther) const {
  if (mType != aOther.mType) return false;
  switch (mType) {
    case ValueType::Bool: return mBool == aOther.mBool;
    case ValueType::U64: return mU64 == aOther.mU64;
    case ValueType::I64:
    case ValueType::Instant: return mI64 == aOther.mI64;
    // Compares bits, not numbers: a NaN equals itself when the bits match, and 0.0 differs from
    // -0.0. Equality thus agrees with the encoded bytes.
    case ValueType::F64: return memcmp(&mF64, &aOther.mF64, sizeof mF64) == 0;
    case ValueType::Uuid: return mUuid == aOther.mUuid;
    case ValueType::Str:
    case ValueType::Json:
    case ValueType::Blob: return mBytes == aOther.mBytes;
  }
  return false;
}

std::string EncodingErrorKind::Debug() const {
  switch (mKind) {
    case UnexpectedEnd:
      return "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })";
    case InvalidUtf8Encoding: return "InvalidUtf8Encoding(" + mUtf8.Debug() + ")";
    case InvalidBoolEncoding: return "InvalidBoolEncoding(" + std::to_string(mByte) + ")";
  }
  return "?";
}

DataError DataError::Unexpected(ValueType aExpected, ValueType aActual) {
  DataError error;
  error.mKind = UnexpectedType;
  error.mExpected = aExpected;
  error.mActual = aActual;
  return error;
}

std::string DataError::Debug() const {
  switch (mKind) {
    case UnknownType: return "UnknownType(" + std::to_string(mTag) + ")";
    case UnexpectedType:
      return std::string("UnexpectedType { expected: ") + ValueTypeName(mExpected) +
             ", actual: " + ValueTypeName(mActual) + " }";
    case Empty: return "Empty";
    case DecodingError:
      return std::string("DecodingError { value_type: ") + ValueTypeName(mActual) +
             ", err: " + mErr.Debug() + " }";
    case EncodingError: return "EncodingError(" + mErr.Debug() + ")";
    case InvalidUuid: return "InvalidUuid";
  }
  return "?";
}

// The encoded size is 2 bytes for Bool, 9 for the numeric types, 17 for Uuid and 9 plus the length
// for text and blobs. Str("abc") becomes 07, then 03 and seven zero bytes, then 61 62 63, which is
// 12 bytes.
std::string EncodeValue(const Value& aValue) {
  std::string out;
  switch (aValue.mType) {
    case ValueType::Bool:
      out.reserve(2);
      out.push_back(char(aValue.mType));
      out.push_back(aValue.mBool ? 1 : 0);
      break;
    case ValueType::U64:
    case ValueType::I64:
    case ValueType::F64:
    case ValueType::Instant: {
      uint64_t bits = aValue.mU64;
      if (aValue.mType == ValueType::I64 || aValue.mType == ValueType::Instant) {
        bits = static_cast<uint64_t>(aValue.mI64);
      } else if (aValue.mType == ValueType::F64) {
        // Copies the bit pattern without converting the number, so NaN payloads and the sign of
        // zero survive the round trip.
        memcpy(&bits, &aValue.mF64, sizeof bits);
      }
      out.reserve(9);
      out.push_back(char(aValue.mType));
      AppendLE64(out, bits);
      break;
    }
    case ValueType::Uuid:
      out.reserve(17);
      out.push_back(char(aValue.mType));
      out.append(reinterpret_cast<const char*>(aValue.mUuid.data()), aValue.mUuid.size());
      break;
    case ValueType::Str:
    case ValueType::Json:
    case ValueType::Blob:
      out.reserve(9 + aValue.mBytes.size());
      out.push_back(char(aValue.mType));
      AppendLE64(out, aValue.mBytes.size());
      out.append(aValue.mBytes);
      break;
  }
  return out;
}

// Builds the result in a local value and assigns it to aOut only at the end, so each error return
// leaves the caller's value as it was.
std::optional<DataError> DecodeValue(std::string_view aBytes, Value* aOut) {
  ByteReader reader(aBytes);
  uint8_t tag;
  // A default DataError has the kind Empty, which is the report for zero input bytes.
  if (!reader.ReadByte(&tag)) return DataError{};
  // Has to come before the cast: past this point type is one of the nine enumerators and the
  // switch below covers them all. A new type needs this upper limit raised too.
  if (tag == 0 || tag > 9) {
    DataError error;
    error.mKind = DataError::UnknownType;
    error.mTag = tag;
    return error;
  }
  const auto type = static_cast<ValueType>(tag);
  Value value;
  value.mType = type;
  switch (type) {
    case ValueType::Bool: {
      uint8_t byte;
      if (!reader.ReadByte(&byte)) return ShortPayload(type);
      // Just 0 and 1 are accepted; any other byte is refused instead of being read as true, since
      // it would not encode back to itself.
      if (byte > 1) {
        DataError error = ShortPayload(type);
        error.mErr.mKind = EncodingErrorKind::InvalidBoolEncoding;
        error.mErr.mByte = byte;
        return error;
      }
      value.mBool = byte == 1;
      break;
    }
    case ValueType::U64:
    case ValueType::I64:
    case ValueType::F64:
    case ValueType::Instant: {
      uint64_t bits;
      if (!reader.ReadLE64(&bits)) return ShortPayload(type);
      value.mU64 = type == ValueType::U64 ? bits : 0;
      if (type == ValueType::I64 || type == ValueType::Instant) {
        value.mI64 = static_cast<int64_t>(bits);
      }
      if (type == ValueType::F64) memcpy(&value.mF64, &bits, sizeof bits);
      break;
    }
    case ValueType::Uuid: {
      // The same form both ways: the tag, then 16 raw bytes.
      std::string_view raw;
      // A short payload is reported as InvalidUuid here, not as a DecodingError as for the other
      // types.
      if (!reader.Consume(16, &raw)) {
        DataError error;
        error.mKind = DataError::InvalidUuid;
        return error;
      }
      memcpy(value.mUuid.data(), raw.data(), 16);
      break;
    }
    case ValueType::Str:
    case ValueType::Json:
    case ValueType::Blob: {
      uint64_t length;
      std::string_view payload;
      // The 64-bit length is compared with the whole input before the cast. Where size_t has 32
      // bits, a stored length of 2^32 + 1 would otherwise shrink to 1 and pass Consume.
      if (!reader.ReadLE64(&length) || length > aBytes.size() ||
          !reader.Consume(static_cast<size_t>(length), &payload)) {
        return ShortPayload(type);
      }
      // Json is checked as UTF-8 only and is not parsed; a Blob may hold any bytes.
      if (type != ValueType::Blob) {
        if (auto bad = CheckUtf8(payload)) {
          DataError error = ShortPayload(type);
          error.mErr.mKind = EncodingErrorKind::InvalidUtf8Encoding;
          error.mErr.mUtf8 = *bad;
          return error;
        }
      }
      value.mBytes.assign(payload);
      break;
    }
  }
  *aOut = std::move(value);
  return std::nullopt;
}

}  // namespace halvane::vaulk
