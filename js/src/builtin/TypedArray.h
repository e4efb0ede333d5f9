// The %TypedArray%.prototype methods that read and rearrange elements (at, fill, copyWithin, the
// searches, join, reverse, slice, sort, toReversed, toSorted, with and the callback methods) and
// the statics from and of. Every body re-reads the length after user code (argument
// conversions, species constructors, callbacks) and touches only elements still in bounds.
#ifndef JS_SRC_BUILTIN_TYPEDARRAY_H_
#define JS_SRC_BUILTIN_TYPEDARRAY_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "js/src/public/PropertyAPI.h"
#include "js/src/vm/StringCells.h"

namespace js {

// Uint8Array's base64 and hex codecs over a string's units, without script or allocation of
// engine objects (the fuzz target and the tests call them directly).
namespace base64 {
enum class Alphabet : uint8_t { Base64, Base64Url };
// The order is that of the option's names.
enum class LastChunk : uint8_t { Loose = 0, Strict = 1, StopBeforePartial = 2 };
enum class DecodeError : uint8_t {
  None,
  InvalidCharacter,
  CharacterAfterPadding,
  IncompleteChunk,
  MissingPadding,
  NonZeroPaddingBits
};
// The decoded bytes (up to the failure, on failure), the units consumed by complete chunks and,
// on failure, the unit the message quotes.
struct DecodeResult {
  std::vector<uint8_t> bytes;
  size_t read = 0;
  DecodeError error = DecodeError::None;
  size_t errorIndex = 0;
};
struct HexResult {
  std::vector<uint8_t> bytes;
  size_t read = 0;
  bool oddLength = false;
  bool badDigit = false;
  size_t errorIndex = 0;
};
// The value of a base64 digit, or -1.
int8_t DigitValue(char16_t aUnit, Alphabet aAlphabet);
DecodeResult Decode(const Latin1Char* aChars, size_t aLength, Alphabet aAlphabet,
                    LastChunk aLastChunk, size_t aMaxLength);
DecodeResult Decode(const char16_t* aChars, size_t aLength, Alphabet aAlphabet,
                    LastChunk aLastChunk, size_t aMaxLength);
HexResult DecodeHex(const Latin1Char* aChars, size_t aLength, size_t aMaxLength);
HexResult DecodeHex(const char16_t* aChars, size_t aLength, size_t aMaxLength);
}  // namespace base64

// Uint8Array's own statics (fromBase64, fromHex) and prototype methods (setFromBase64,
// setFromHex, toBase64, toHex).
extern const JS::FunctionSpec kUint8ArrayStaticSpecs[];
extern const JS::FunctionSpec kUint8ArrayProtoSpecs[];

// The method table of %TypedArray%.prototype and the statics of %TypedArray%, null-terminated.
extern const JS::FunctionSpec kTypedArrayMethodSpecs[];
extern const JS::FunctionSpec kTypedArrayStaticSpecs[];

}  // namespace js

#endif  // JS_SRC_BUILTIN_TYPEDARRAY_H_
