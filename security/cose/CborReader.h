// A CBOR decoder for outside input (RFC 8949 subset): one item into a tree of unsigned and
// negative integers, tags, byte and text strings, arrays, maps and null. Every read goes through
// one bounded cursor. Limits: definite lengths only (an indefinite length is an error), nesting
// at most kMaxCborDepth levels, at most kMaxCborItems items in one tree; a declared length or
// count is checked against the bytes that remain before anything is allocated for it. Strings are
// views into the input, which must outlive the tree. Any simple value other than null (booleans,
// undefined, floats) is an error.
#ifndef SECURITY_COSE_CBORREADER_H_
#define SECURITY_COSE_CBORREADER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <span>
#include <vector>

namespace halvane::cose {

inline constexpr size_t kMaxCborDepth = 16;
inline constexpr size_t kMaxCborItems = 4096;

struct CborValue {
  enum class Kind : uint8_t { Unsigned, Negative, Tag, Bytes, Text, Array, Map, Null };
  Kind mKind = Kind::Null;
  // Unsigned: the value; Negative: the encoded n of -1 - n; Tag: the tag number.
  uint64_t mNumber = 0;
  // Bytes and Text: the string; every kind: the item's whole encoding.
  std::span<const uint8_t> mBytes;
  std::span<const uint8_t> mEncoding;
  // Array: the elements; Map: keys and values alternating; Tag: the one tagged item.
  std::vector<CborValue> mItems;

  bool IsInteger() const { return mKind == Kind::Unsigned || mKind == Kind::Negative; }
  // The integer value when it fits in 64 signed bits.
  bool AsInt64(int64_t* aValue) const;
  // The value of an integer key of a map; null when absent or when this is not a map.
  const CborValue* MapLookup(int64_t aKey) const;
};

// Decodes exactly one item filling the whole of aInput; false for anything else.
bool DecodeCborItem(std::span<const uint8_t> aInput, CborValue& aResult);

}  // namespace halvane::cose

#endif  // SECURITY_COSE_CBORREADER_H_
