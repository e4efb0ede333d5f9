// Uint8Array's base64 and hex methods: fromBase64, fromHex, setFromBase64, setFromHex, toBase64
// and toHex. The decoders read the string's units directly (Latin-1 or UTF-16) and never run
// script; the option getters run before the receiver's length is read.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <vector>

#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/TypedArray.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/Iteration.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCreation.h"
#include "js/src/vm/TypedArrayObject.h"
#include "js/src/vm/ValueDecompile.h"

namespace js {

namespace base64 {

// Maps one code unit to its six-bit value: 'a' gives 26, '0' gives 52, and the last two values
// depend on the alphabet. Everything else gives -1, including '=' and whitespace, so DecodeChars
// has to deal with those two before it calls this.
int8_t DigitValue(char16_t aUnit, Alphabet aAlphabet) {
  if (aUnit >= 'A' && aUnit <= 'Z') return int8_t(aUnit - 'A');
  if (aUnit >= 'a' && aUnit <= 'z') return int8_t(aUnit - 'a' + 26);
  if (aUnit >= '0' && aUnit <= '9') return int8_t(aUnit - '0' + 52);
  if (aAlphabet == Alphabet::Base64) {
    if (aUnit == '+') return 62;
    if (aUnit == '/') return 63;
  } else {
    if (aUnit == '-') return 62;
    if (aUnit == '_') return 63;
  }
  return -1;
}

namespace {

// Accepts tab, line feed, form feed, carriage return and space. Other blanks, such as vertical tab
// (0x0B) or a no-break space, are not skipped and end up as invalid characters in DecodeChars.
bool IsAsciiWhitespace(char16_t aUnit) {
  return aUnit == 0x09 || aUnit == 0x0A || aUnit == 0x0C || aUnit == 0x0D || aUnit == 0x20;
}

// Returns the index of the next unit that is not whitespace, or aLength when none is left, so
// callers must compare with aLength before reading a unit.
template <typename CharT>
size_t SkipWhitespace(const CharT* aChars, size_t aLength, size_t aIndex) {
  while (aIndex < aLength && IsAsciiWhitespace(aChars[aIndex])) ++aIndex;
  return aIndex;
}

// The bytes of a partial chunk of 2 or 3 digits; false when strict and the spare bits are set.
bool DecodePartialChunk(const uint8_t* aDigits, size_t aCount, bool aStrict,
                        std::vector<uint8_t>* aBytes) {
  // The digits are placed as if the chunk were a full 24-bit group. "TQ" has digits 19 and 16,
  // giving 0x4D0000 and the single byte 0x4D. A third digit adds a second byte.
  uint32_t bits = (uint32_t(aDigits[0]) << 18) | (uint32_t(aDigits[1]) << 12) |
                  (aCount == 3 ? uint32_t(aDigits[2]) << 6 : 0);
  aBytes->push_back(uint8_t(bits >> 16));
  if (aCount == 3) aBytes->push_back(uint8_t(bits >> 8));
  // Spare bits are those below the last whole byte. "TR" has digits 19 and 17, giving 0x4D1000:
  // the byte is still 0x4D but the spare part is 0x1000, which strict mode refuses. The bytes are
  // already appended at this point, so a caller that gets false must take them off again.
  uint32_t spare = aCount == 2 ? (bits & 0xFFFF) : (bits & 0xFF);
  return !(aStrict && spare != 0);
}

// Gathers digits into chunk and emits three bytes for every four digits, skipping whitespace
// between any two units. result.read moves only at a chunk boundary or at the end of the text, so
// an early return leaves it just after the last complete chunk. On failure result.bytes keeps the
// complete chunks decoded before the error, which setFromBase64 relies on.
template <typename CharT>
DecodeResult DecodeChars(const CharT* aChars, size_t aLength, Alphabet aAlphabet,
                         LastChunk aLastChunk, size_t aMaxLength) {
  DecodeResult result;
  // With no room for output the text is not looked at, so even invalid characters go unreported
  // when the target array is empty.
  if (aMaxLength == 0) return result;
  uint8_t chunk[4];
  size_t chunkLength = 0;
  size_t index = 0;
  // Sets the error fields and leaves bytes and read as they are. It returns a copy of result, so
  // it must be called as the return value of the function.
  auto fail = [&](DecodeError aError, size_t aAt) {
    result.error = aError;
    result.errorIndex = aAt;
    return result;
  };
  for (;;) {
    index = SkipWhitespace(aChars, aLength, index);
    // End of the text without padding. A leftover of two or three digits is decoded in loose mode,
    // refused in strict mode and left unread in stop-before-partial mode; for "AAAAAA" the last
    // one yields three bytes with read at 4. A single leftover digit holds only six bits, less
    // than a byte, so loose mode refuses it too.
    if (index == aLength) {
      if (chunkLength > 0) {
        if (aLastChunk == LastChunk::StopBeforePartial) return result;
        if (aLastChunk == LastChunk::Strict || chunkLength == 1) {
          return fail(DecodeError::IncompleteChunk, index);
        }
        (void)DecodePartialChunk(chunk, chunkLength, false, &result.bytes);  // loose: no check
      }
      // Counts trailing whitespace as read, unlike the update after a full chunk, which stops
      // right behind the fourth digit.
      result.read = aLength;
      return result;
    }
    CharT unit = aChars[index];
    // Keeps the position of this unit for error reports, since index has already moved past it.
    size_t at = index++;
    // Padding can only follow two or three digits. Two digits need a second '=', possibly after
    // whitespace, while three digits need just the one.
    if (unit == '=') {
      if (chunkLength < 2) return fail(DecodeError::IncompleteChunk, at);
      index = SkipWhitespace(aChars, aLength, index);
      if (chunkLength == 2) {
        if (index == aLength) {
          // Text such as "TQ=" ends in the middle of its padding, so in this mode it counts as a
          // partial chunk and stays unread. The other modes report the missing '='.
          if (aLastChunk == LastChunk::StopBeforePartial) return result;
          return fail(DecodeError::MissingPadding, index);
        }
        // If the next unit is not '=', index stays on it, and the check below reports it as a
        // character after the padding.
        if (aChars[index] == '=') index = SkipWhitespace(aChars, aLength, index + 1);
      }
      // Padding ends the data, so anything but whitespace behind it is an error. This also catches
      // a surplus '=', as in "AAA==".
      if (index < aLength) return fail(DecodeError::CharacterAfterPadding, index);
      // Spare bits matter only in strict mode: "TR==" decodes to 0x4D in the other modes. The
      // bytes fit in aMaxLength, because the room check further down stops before a digit that
      // would make the partial chunk too long.
      if (!DecodePartialChunk(chunk, chunkLength, aLastChunk == LastChunk::Strict,
                              &result.bytes)) {
        // Takes back the one or two bytes just appended, so that a caller writing out the bytes
        // before the error does not include those of the rejected chunk.
        result.bytes.resize(result.bytes.size() - (chunkLength - 1));
        return fail(DecodeError::NonZeroPaddingBits, at);
      }
      result.read = aLength;
      return result;
    }
    int8_t digit = DigitValue(char16_t(unit), aAlphabet);
    // An invalid character is reported before the room check, so it is an error even where a valid
    // digit in its place would have ended the decoding quietly.
    if (digit < 0) return fail(DecodeError::InvalidCharacter, at);
    size_t remaining = aMaxLength - result.bytes.size();
    // Stops before a digit that would make the chunk yield more bytes than fit: a third digit
    // means at least two bytes and a fourth means three. The chunk is then dropped whole and read
    // stays at its start. With room for four bytes, "AAAAAAAA" gives three bytes and read 4, while
    // "AAAAAA==" fills all four.
    if ((remaining == 1 && chunkLength == 2) || (remaining == 2 && chunkLength == 3)) {
      return result;
    }
    chunk[chunkLength++] = uint8_t(digit);
    if (chunkLength == 4) {
      // Four six-bit digits make 24 bits, cut into three bytes from the top. The digits 19, 22, 5
      // and 46 of "TWFu" give 0x4D616E, so the bytes are 0x4D, 0x61 and 0x6E.
      uint32_t bits = (uint32_t(chunk[0]) << 18) | (uint32_t(chunk[1]) << 12) |
                      (uint32_t(chunk[2]) << 6) | chunk[3];
      result.bytes.push_back(uint8_t(bits >> 16));
      result.bytes.push_back(uint8_t(bits >> 8));
      result.bytes.push_back(uint8_t(bits));
      chunkLength = 0;
      result.read = index;
      // Returns as soon as the output is full, without checking the rest: "AAAA!!" into three
      // bytes succeeds with read 4.
      if (result.bytes.size() == aMaxLength) return result;
    }
  }
}

// Accepts both letter cases and returns -1 for any other unit, which lets the caller tell which
// digit of a pair is wrong.
template <typename CharT>
int HexValue(CharT aUnit) {
  if (aUnit >= '0' && aUnit <= '9') return int(aUnit - '0');
  if (aUnit >= 'a' && aUnit <= 'f') return int(aUnit - 'a' + 10);
  if (aUnit >= 'A' && aUnit <= 'F') return int(aUnit - 'A' + 10);
  return -1;
}

// Decodes pairs of hex digits until the text or the room runs out. Bytes from before a bad digit
// stay in the result, and read points at the start of the pair that failed.
template <typename CharT>
HexResult DecodeHexChars(const CharT* aChars, size_t aLength, size_t aMaxLength) {
  HexResult result;
  // Checked before any decoding, so an odd length yields no bytes at all and is reported even if
  // the output has no room. It also guarantees that read + 1 below is inside the text.
  if (aLength % 2) {
    result.oddLength = true;
    return result;
  }
  while (result.read < aLength && result.bytes.size() < aMaxLength) {
    int high = HexValue(aChars[result.read]);
    int low = HexValue(aChars[result.read + 1]);
    if (high < 0 || low < 0) {
      result.badDigit = true;
      // The first bad digit of the pair is blamed: for "0g" that is index 1, for "gg" index 0.
      result.errorIndex = high < 0 ? result.read : result.read + 1;
      return result;
    }
    result.bytes.push_back(uint8_t(high * 16 + low));
    result.read += 2;
  }
  return result;
}

}  // namespace

// The two Decode overloads and the two DecodeHex overloads give the templates above an entry for
// each string storage, so one body serves Latin-1 and UTF-16 text.
DecodeResult Decode(const Latin1Char* aChars, size_t aLength, Alphabet aAlphabet,
                    LastChunk aLastChunk, size_t aMaxLength) {
  return DecodeChars(aChars, aLength, aAlphabet, aLastChunk, aMaxLength);
}
DecodeResult Decode(const char16_t* aChars, size_t aLength, Alphabet aAlphabet,
                    LastChunk aLastChunk, size_t aMaxLength) {
  return DecodeChars(aChars, aLength, aAlphabet, aLastChunk, aMaxLength);
}
HexResult DecodeHex(const Latin1Char* aChars, size_t aLength, size_t aMaxLength) {
  return DecodeHexChars(aChars, aLength, aMaxLength);
}
HexResult DecodeHex(const char16_t* aChars, size_t aLength, size_t aMaxLength) {
  return DecodeHexChars(aChars, aLength, aMaxLength);
}

}  // namespace base64

namespace {

using RootedValue = Rooted<JS::Value>;
using base64::Alphabet;
using base64::LastChunk;

// toBase64 refuses a result of this length or more, so the longest it can produce is one unit
// shorter.
constexpr uint64_t kMaxOutputLength = (uint64_t(1) << 30) - 1;

// Returns the string with its units in one piece, which the direct character access in
// DecodeString and DecodeHexString needs. Flattening can fail, so callers check for null. The
// value must already be known to be a string.
JSString* FlatString(JSContext* aCx, const JS::Value& aValue) {
  JSString* text = aValue.ToString();
  return text->IsRope() ? FlattenString(aCx, text) : text;
}

// No conversion takes place: a number or an object with toString is an error rather than being
// turned into text.
bool RequireStringArg(JSContext* aCx, const JS::Value& aValue) {
  if (aValue.IsString()) return true;
  return ReportErrorWithDecompiledValue(aCx, JSMSG_UNEXPECTED_TYPE, 1, aValue, nullptr,
                                        "not a string");
}

// The options object: undefined gives none; anything else not an object is reported.
bool GetOptions(JSContext* aCx, const JS::Value& aValue, const char* aMethod,
                RootedValue& aOptions) {
  if (aValue.IsUndefined()) return true;
  if (!aValue.IsObject()) {
    return ReportErrorNumberASCII(aCx, JSMSG_OBJECT_REQUIRED_ARG, "options", aMethod,
                                  DescribeValueType(aValue));
  }
  // aOptions is left untouched when the argument is undefined. GetOption then sees a value that is
  // not an object and treats each option as absent.
  aOptions.get() = aValue;
  return true;
}

// Reads one option, giving undefined if there is no options object. The property read can run a
// getter, so callers must root what they hold across it and must not rely on an array length taken
// earlier.
bool GetOption(JSContext* aCx, RootedValue& aOptions, const char* aName, JS::Value* aOut) {
  *aOut = JS::UndefinedValue();
  if (!aOptions.get().IsObject()) return true;
  JSAtom* name = Atomize(aCx, aName, strlen(aName));
  if (!name) return false;
  return GetPropertyOfObject(aCx, aOptions.get().ToObjectOrNull(), PropertyKey::FromAtom(name),
                             aOut);
}

// Compares an option string exactly with the allowed names; *aIndex the match or -1.
bool MatchOption(JSContext* aCx, const JS::Value& aValue, const char* const* aNames,
                 size_t aCount, int* aIndex) {
  if (!aValue.IsString()) {
    return ReportErrorWithDecompiledValue(aCx, JSMSG_UNEXPECTED_TYPE, 0, aValue, nullptr,
                                          "not a string");
  }
  JSString* text = FlatString(aCx, aValue);
  if (!text) return false;
  *aIndex = -1;
  for (size_t i = 0; i < aCount; ++i) {
    size_t length = strlen(aNames[i]);
    // Comparing lengths first rules out prefixes, so "base64" does not match "base64url", and
    // keeps CharAt within the string.
    if (text->Length() != length) continue;
    bool same = true;
    for (size_t k = 0; k < length && same; ++k) same = text->CharAt(k) == char16_t(aNames[i][k]);
    if (same) {
      *aIndex = int(i);
      break;
    }
  }
  return true;
}

// An absent or undefined option selects the standard alphabet. MatchOption reports a value that is
// not a string, while an unknown string comes back as index -1 and is reported here.
bool GetAlphabet(JSContext* aCx, RootedValue& aOptions, Alphabet* aAlphabet) {
  JS::Value value;
  if (!GetOption(aCx, aOptions, "alphabet", &value)) return false;
  *aAlphabet = Alphabet::Base64;
  if (value.IsUndefined()) return true;
  static const char* const kNames[] = {"base64", "base64url"};
  int index;
  if (!MatchOption(aCx, value, kNames, 2, &index)) return false;
  if (index < 0) return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_BAD_BASE64_ALPHABET);
  *aAlphabet = index == 0 ? Alphabet::Base64 : Alphabet::Base64Url;
  return true;
}

bool GetLastChunk(JSContext* aCx, RootedValue& aOptions, LastChunk* aLastChunk) {
  JS::Value value;
  if (!GetOption(aCx, aOptions, "lastChunkHandling", &value)) return false;
  *aLastChunk = LastChunk::Loose;
  if (value.IsUndefined()) return true;
  // The order must match the values of LastChunk, because the index found is cast straight to that
  // enum below.
  static const char* const kNames[] = {"loose", "strict", "stop-before-partial"};
  int index;
  if (!MatchOption(aCx, value, kNames, 3, &index)) return false;
  if (index < 0) {
    return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_BAD_BASE64_LAST_CHUNK_HANDLING);
  }
  *aLastChunk = LastChunk(index);
  return true;
}

// The code unit at aIndex quoted for a message.
std::string UnitText(JSString* aString, size_t aIndex) {
  char16_t unit = aString->CharAt(aIndex);
  char text[8];
  if (unit >= 0x20 && unit < 0x7F) {
    text[0] = char(unit);
    text[1] = 0;
  } else {
    snprintf(text, sizeof text, "\\u%04X", unsigned(unit));
  }
  return text;
}

// Turns the decoder's error into an exception. Only the two cases that concern a particular
// character read the unit at errorIndex; an incomplete chunk or missing padding can have
// errorIndex equal to the string length, where there is no unit to read. Callers come here only
// after checking that an error is set.
bool ReportDecodeError(JSContext* aCx, JSString* aString, const base64::DecodeResult& aResult) {
  switch (aResult.error) {
    case base64::DecodeError::InvalidCharacter:
      return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_BAD_BASE64_CHAR,
                                    UnitText(aString, aResult.errorIndex).c_str());
    case base64::DecodeError::CharacterAfterPadding:
      return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_BAD_BASE64_AFTER_PADDING,
                                    UnitText(aString, aResult.errorIndex).c_str());
    case base64::DecodeError::IncompleteChunk:
      return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_BAD_INCOMPLETE_CHUNK);
    case base64::DecodeError::MissingPadding:
      return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_MISSING_BASE64_PADDING);
    case base64::DecodeError::NonZeroPaddingBits:
      return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_EXTRA_BASE64_BITS);
    case base64::DecodeError::None:
      break;
  }
  return true;
}

// Picks the decoder for the string's storage. The string must have gone through FlatString, and
// the decoders touch nothing but the raw units and a std::vector.
base64::DecodeResult DecodeString(JSString* aString, Alphabet aAlphabet, LastChunk aLastChunk,
                                  size_t aMaxLength) {
  return aString->HasLatin1Chars()
             ? base64::Decode(aString->Latin1Chars(), aString->Length(), aAlphabet, aLastChunk,
                              aMaxLength)
             : base64::Decode(aString->TwoByteChars(), aString->Length(), aAlphabet, aLastChunk,
                              aMaxLength);
}

base64::HexResult DecodeHexString(JSString* aString, size_t aMaxLength) {
  return aString->HasLatin1Chars()
             ? base64::DecodeHex(aString->Latin1Chars(), aString->Length(), aMaxLength)
             : base64::DecodeHex(aString->TwoByteChars(), aString->Length(), aMaxLength);
}

bool ReportHexError(JSContext* aCx, JSString* aString, const base64::HexResult& aResult) {
  // Tested first because an odd length sets no errorIndex, so there is no digit to quote.
  if (aResult.oddLength) return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_BAD_HEX_STRING_LENGTH);
  return ReportErrorNumberASCII(aCx, JSMSG_TYPED_ARRAY_BAD_HEX_DIGIT,
                                UnitText(aString, aResult.errorIndex).c_str());
}

// The bytes come from a std::vector outside the GC heap, so creating the array cannot move them.
// An empty input skips the copy, as the vector's data pointer may then be null.
bool NewUint8ArrayOf(JSContext* aCx, const std::vector<uint8_t>& aBytes, JS::Value* aResult) {
  TypedArrayObject* array = NewTypedArrayWithLength(aCx, Scalar::Uint8, aBytes.size(), nullptr);
  if (!array) return false;
  if (!aBytes.empty()) memcpy(array->elements(), aBytes.data(), aBytes.size());
  *aResult = JS::ObjectValue(array);
  return true;
}

// Validates the text argument, reads the options, then decodes with no limit on the output. Any
// decode error means that no array is created.
bool Uint8ArrayFromBase64(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue input(aCx->runtime(), RootKind::Value, call.arg(0));
  if (!RequireStringArg(aCx, input.get())) return false;
  RootedValue options(aCx->runtime(), RootKind::Value);
  if (!GetOptions(aCx, call.arg(1), "fromBase64", options)) return false;
  Alphabet alphabet;
  LastChunk lastChunk;
  if (!GetAlphabet(aCx, options, &alphabet) || !GetLastChunk(aCx, options, &lastChunk)) {
    return false;
  }
  // Flattened only after the option getters have run, so the raw string pointer is not held across
  // script.
  JSString* text = FlatString(aCx, input.get());
  if (!text) return false;
  base64::DecodeResult result = DecodeString(text, alphabet, lastChunk, SIZE_MAX);
  if (result.error != base64::DecodeError::None) return ReportDecodeError(aCx, text, result);
  return NewUint8ArrayOf(aCx, result.bytes, &call.vp[0]);
}

// Takes no options, so no getter runs between the argument check and the decoding.
bool Uint8ArrayFromHex(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue input(aCx->runtime(), RootKind::Value, call.arg(0));
  if (!RequireStringArg(aCx, input.get())) return false;
  JSString* text = FlatString(aCx, input.get());
  if (!text) return false;
  base64::HexResult result = DecodeHexString(text, SIZE_MAX);
  if (result.oddLength || result.badDigit) return ReportHexError(aCx, text, result);
  return NewUint8ArrayOf(aCx, result.bytes, &call.vp[0]);
}

// Accepts only arrays whose element type is Uint8; other typed arrays are reported as an
// incompatible receiver. Null means that an error has already been reported.
TypedArrayObject* RequireUint8ArrayThis(JSContext* aCx, const NativeCall& aCall,
                                        const char* aName) {
  TypedArrayObject* array = RequireTypedArrayThis(aCx, aCall.thisv(), aName);
  if (array && array->type() != Scalar::Uint8) {
    (void)ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_METHOD, "Uint8Array", aName,
                                 DescribeValueType(aCall.thisv()));  // reported; caller fails
    return nullptr;
  }
  return array;
}

bool ReadWrittenResult(JSContext* aCx, uint64_t aRead, uint64_t aWritten, JS::Value* aResult) {
  JSObject* object = NewPlainObjectInRealm(aCx);
  if (!object) return false;
  // The object is reached through the root for the second property, since defining the first one
  // may allocate.
  RootedValue root(aCx->runtime(), RootKind::Value, JS::ObjectValue(object));
  if (!JS::DefinePropertyByNameWithDouble(aCx, object, "read", double(aRead), 0x01) ||
      !JS::DefinePropertyByNameWithDouble(aCx, root.get().ToObjectOrNull(), "written",
                                          double(aWritten), 0x01)) {
    return false;
  }
  *aResult = root.get();
  return true;
}

// Decodes into a temporary vector first and then copies into the array, so the array is written in
// one step after all script has run. The immutability check comes before the arguments are
// examined, so its error wins over one for a bad argument.
bool Uint8ArraySetFromBase64(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  TypedArrayObject* array = RequireUint8ArrayThis(aCx, call, "setFromBase64");
  if (!array) return false;
  RootedValue self(aCx->runtime(), RootKind::Value, JS::ObjectValue(array));
  if (array->isImmutable()) return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_IMMUTABLE);
  RootedValue input(aCx->runtime(), RootKind::Value, call.arg(0));
  if (!RequireStringArg(aCx, input.get())) return false;
  RootedValue options(aCx->runtime(), RootKind::Value);
  if (!GetOptions(aCx, call.arg(1), "setFromBase64", options)) return false;
  Alphabet alphabet;
  LastChunk lastChunk;
  if (!GetAlphabet(aCx, options, &alphabet) || !GetLastChunk(aCx, options, &lastChunk)) {
    return false;
  }
  // Taken after the option getters, which could have shrunk or detached the array's buffer. The
  // array is fetched again from its root for the same reason: the earlier pointer may be out of
  // date.
  uint64_t length;
  if (!ValidateTypedArray(aCx, AsTypedArray(self.get().ToObjectOrNull()), &length)) return false;
  JSString* text = FlatString(aCx, input.get());
  if (!text) return false;
  base64::DecodeResult result = DecodeString(text, alphabet, lastChunk, size_t(length));
  // The bytes decoded before a failure are written too; never more than the array holds.
  TypedArrayObject* target = AsTypedArray(self.get().ToObjectOrNull());
  size_t written = std::min<size_t>(result.bytes.size(), size_t(target->lengthOrZero()));
  if (written) memcpy(target->elements(), result.bytes.data(), written);
  // Comes after the copy on purpose: "AAAA!" first stores three zero bytes in an array with room
  // for more than three, and then throws.
  if (result.error != base64::DecodeError::None) return ReportDecodeError(aCx, text, result);
  return ReadWrittenResult(aCx, result.read, written, &call.vp[0]);
}

// Follows the same order as setFromBase64, without options: a failed decode still stores the bytes
// before the bad digit, whereas an odd length stores none.
bool Uint8ArraySetFromHex(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  TypedArrayObject* array = RequireUint8ArrayThis(aCx, call, "setFromHex");
  if (!array) return false;
  RootedValue self(aCx->runtime(), RootKind::Value, JS::ObjectValue(array));
  if (array->isImmutable()) return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_IMMUTABLE);
  RootedValue input(aCx->runtime(), RootKind::Value, call.arg(0));
  if (!RequireStringArg(aCx, input.get())) return false;
  uint64_t length;
  if (!ValidateTypedArray(aCx, array, &length)) return false;
  JSString* text = FlatString(aCx, input.get());
  if (!text) return false;
  base64::HexResult result = DecodeHexString(text, size_t(length));
  // Fetched again through the root, because flattening the string may have allocated since the
  // array was first looked up.
  TypedArrayObject* target = AsTypedArray(self.get().ToObjectOrNull());
  size_t written = std::min<size_t>(result.bytes.size(), size_t(target->lengthOrZero()));
  if (written) memcpy(target->elements(), result.bytes.data(), written);
  if (result.oddLength || result.badDigit) return ReportHexError(aCx, text, result);
  return ReadWrittenResult(aCx, result.read, written, &call.vp[0]);
}

// Reads the options, then the length, and encodes into a vector reserved at its exact final size
// before making the string.
bool Uint8ArrayToBase64(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  TypedArrayObject* array = RequireUint8ArrayThis(aCx, call, "toBase64");
  if (!array) return false;
  RootedValue self(aCx->runtime(), RootKind::Value, JS::ObjectValue(array));
  RootedValue options(aCx->runtime(), RootKind::Value);
  if (!GetOptions(aCx, call.arg(0), "toBase64", options)) return false;
  Alphabet alphabet;
  if (!GetAlphabet(aCx, options, &alphabet)) return false;
  JS::Value omit;
  if (!GetOption(aCx, options, "omitPadding", &omit)) return false;
  bool omitPadding = IterationToBoolean(omit);
  uint64_t length;
  if (!ValidateTypedArray(aCx, AsTypedArray(self.get().ToObjectOrNull()), &length)) return false;
  // Each group of up to three bytes takes four units with padding. Without it, each byte costs one
  // unit plus one per started group: four bytes give 4 + 2 = 6 units instead of 8.
  uint64_t outLength = omitPadding ? length + (length + 2) / 3 : 4 * ((length + 2) / 3);
  // The bound on length itself keeps the test valid for huge lengths, for which the arithmetic
  // above could wrap.
  if (length > (uint64_t(1) << 40) || outLength >= kMaxOutputLength) {
    aCx->ReportAllocationOverflow();
    return false;
  }
  const char* digits = alphabet == Alphabet::Base64
                           ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                           : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<Latin1Char> out;
  out.reserve(size_t(outLength));
  // The raw element pointer is taken after the last getter, and the loop that uses it only appends
  // to a vector whose space is already reserved.
  const uint8_t* bytes = AsTypedArray(self.get().ToObjectOrNull())->elements();
  uint64_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes form 24 bits that are read as four six-bit digits. 0x4D, 0x61 and 0x6E give 19,
    // 22, 5 and 46, which is "TWFu". The top digit needs no mask because nothing lies above bit
    // 23.
    uint32_t bits = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out.push_back(Latin1Char(digits[bits >> 18]));
    out.push_back(Latin1Char(digits[(bits >> 12) & 63]));
    out.push_back(Latin1Char(digits[(bits >> 6) & 63]));
    out.push_back(Latin1Char(digits[bits & 63]));
  }
  // One byte left gives two digits, with zeros for the missing bits: 0x4D becomes "TQ", or "TQ=="
  // with padding. Two bytes left give three digits: 0x4D and 0x61 become "TWE" or "TWE=".
  if (length - i == 1) {
    uint32_t bits = uint32_t(bytes[i]) << 16;
    out.push_back(Latin1Char(digits[bits >> 18]));
    out.push_back(Latin1Char(digits[(bits >> 12) & 63]));
    if (!omitPadding) out.insert(out.end(), 2, Latin1Char('='));
  } else if (length - i == 2) {
    uint32_t bits = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
    out.push_back(Latin1Char(digits[bits >> 18]));
    out.push_back(Latin1Char(digits[(bits >> 12) & 63]));
    out.push_back(Latin1Char(digits[(bits >> 6) & 63]));
    if (!omitPadding) out.push_back(Latin1Char('='));
  }
  JSString* result = NewStringCopyLatin1(aCx, out.data(), out.size());
  if (!result) return false;
  call.setResult(JS::StringValue(result));
  return true;
}

bool Uint8ArrayToHex(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  TypedArrayObject* array = RequireUint8ArrayThis(aCx, call, "toHex");
  if (!array) return false;
  uint64_t length;
  if (!ValidateTypedArray(aCx, array, &length)) return false;
  // Checked before the vector is sized, so an oversized result is reported as an engine error
  // instead of being attempted.
  if (2 * length >= (uint64_t(1) << 30)) {
    aCx->ReportAllocationOverflow();
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  std::vector<Latin1Char> out(size_t(2 * length));
  const uint8_t* bytes = array->elements();
  for (uint64_t i = 0; i < length; ++i) {
    // The high half of the byte comes first, in lower case: 0xAF becomes "af".
    out[2 * i] = Latin1Char(kHex[bytes[i] >> 4]);
    out[2 * i + 1] = Latin1Char(kHex[bytes[i] & 15]);
  }
  JSString* result = NewStringCopyLatin1(aCx, out.data(), out.size());
  if (!result) return false;
  call.setResult(JS::StringValue(result));
  return true;
}

}  // namespace

// Functions that create a new array and do not use their receiver. The all-null row ends the
// table.
const JS::FunctionSpec kUint8ArrayStaticSpecs[] = {
    {"fromBase64", Uint8ArrayFromBase64, nullptr, 1, 0, nullptr},
    {"fromHex", Uint8ArrayFromHex, nullptr, 1, 0, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, nullptr},
};

// Methods that work on the receiver, each of which starts with RequireUint8ArrayThis. The options
// argument is not counted in the declared argument number.
const JS::FunctionSpec kUint8ArrayProtoSpecs[] = {
    {"setFromBase64", Uint8ArraySetFromBase64, nullptr, 1, 0, nullptr},
    {"setFromHex", Uint8ArraySetFromHex, nullptr, 1, 0, nullptr},
    {"toBase64", Uint8ArrayToBase64, nullptr, 0, 0, nullptr},
    {"toHex", Uint8ArrayToHex, nullptr, 0, 0, nullptr},
    {nullptr, nullptr, nullptr, 0, 0, nullptr},
};

}  // namespace js
