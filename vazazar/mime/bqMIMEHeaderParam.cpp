/*
 * Finds a parameter in a header value and turns its bytes into text in two stages.
 * ExtractParameter walks the parameters, gathers the plain, extended and numbered forms separately
 * and picks one, still as bytes beside its declared charset. DecodeParameterValue converts that to
 * UTF-8, through DecodeEncodedWords when no charset was declared, and GetDecodedParameter widens
 * it, trying a fallback charset, then the code page or Latin-1. Charset conversion to UTF-8 goes
 * through ConvertToUTF8, whose two switches decide whether valid UTF-8 wins over the named charset
 * and whether malformed bytes fail. DecodeRFC5987Param has its own, stricter parser.
 */
#include "vazazar/mime/bqMIMEHeaderParam.h"

#include <string.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intl/encoding/Encoding.h"
#include "kelcom/encoding/Base64.h"
#include "kelcom/io/NativeCodePage.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqString.h"

namespace halvane::net {

namespace {

using halvane::encoding::CoderResult;
using halvane::encoding::Encoding;

// Highest section number accepted. StoreContinuation grows its vector to the index plus one, so
// this bounds it at 1000 entries however large a number the header names.
constexpr int kMaxSection = 999;

bool IsWhitespace(char aChar) {
  return aChar == ' ' || aChar == '\t' || aChar == '\r' || aChar == '\n';
}

// Gives -1 for a character that is no hexadecimal digit; callers test for that before they combine
// two digits into a byte.
int HexValue(char aChar) {
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'a' && aChar <= 'f') return aChar - 'a' + 10;
  if (aChar >= 'A' && aChar <= 'F') return aChar - 'A' + 10;
  return -1;
}

char LowerASCII(char aChar) { return aChar >= 'A' && aChar <= 'Z' ? char(aChar + 32) : aChar; }

bool EqualsIgnoreCase(std::string_view aA, std::string_view aB) {
  if (aA.size() != aB.size()) return false;
  for (size_t i = 0; i < aA.size(); ++i) {
    if (LowerASCII(aA[i]) != LowerASCII(aB[i])) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view aText, std::string_view aPrefix) {
  return aText.size() >= aPrefix.size() &&
         EqualsIgnoreCase(aText.substr(0, aPrefix.size()), aPrefix);
}

// A cursor over the header that reads NUL past its end, so that every scan stops at the end
// the same way it stops at a terminator.
class TextCursor {
 public:
  explicit TextCursor(std::string_view aText) : mText(aText) {}
  char At(size_t aIndex) const { return aIndex < mText.size() ? mText[aIndex] : '\0'; }
  size_t Size() const { return mText.size(); }
  // aStart must not exceed Size(), because substr throws past the end; the scans keep their
  // positions within it.
  std::string_view Slice(size_t aStart, size_t aEnd) const {
    return mText.substr(aStart, aEnd - aStart);
  }
  size_t SkipWhitespace(size_t aPos) const {
    while (aPos < mText.size() && IsWhitespace(mText[aPos])) ++aPos;
    return aPos;
  }

 private:
  // Not owned: the header bytes must outlive the cursor and the slices taken from it.
  std::string_view mText;
};

bool IsValidUtf8(std::string_view aBytes) {
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size());
  return halvane::encoding::Utf8ValidUpTo(bytes) == aBytes.size();
}

bool IsAscii(std::string_view aBytes) {
  for (char c : aBytes) {
    if (uint8_t(c) >= 0x80) return false;
  }
  return true;
}

// Drops each backslash that precedes another byte.
std::string UnescapeQuotedPairs(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    // Stepping over the backslash copies the next byte unexamined, so a doubled backslash yields
    // one. A lone backslash at the end has nothing to escape and is kept.
    if (aText[i] == '\\' && i + 1 < aText.size()) ++i;
    out.push_back(aText[i]);
  }
  return out;
}

// "%" and two hexadecimal digits become that byte; anything else stays.
std::string PercentDecode(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '%' && i + 2 < aText.size() && HexValue(aText[i + 1]) >= 0 &&
        HexValue(aText[i + 2]) >= 0) {
      out.push_back(char(HexValue(aText[i + 1]) * 16 + HexValue(aText[i + 2])));
      i += 2;
    } else {
      out.push_back(aText[i]);
    }
  }
  return out;
}

// Refuses a value in which "%00" produced a NUL, since results can leave as C strings that would
// end there. aOut is written in either case.
bool PercentDecodeNoNul(std::string_view aText, std::string& aOut) {
  aOut = PercentDecode(aText);
  return aOut.find('\0') == std::string::npos;
}

// Stricter than PercentDecode, which leaves a broken escape in place: "a%2" or "%zz" fails here,
// so the caller can drop the whole value.
bool HasValidPercentEscapes(std::string_view aText) {
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] != '%') continue;
    if (i + 2 >= aText.size() || HexValue(aText[i + 1]) < 0 || HexValue(aText[i + 2]) < 0) {
      return false;
    }
  }
  return true;
}

// What malformed input does in ConvertToUTF8: kRefuse makes the conversion fail, kAllow puts
// replacement characters in its place.
enum class Substitution : bool { kRefuse, kAllow };
// kCheckFirst returns bytes that are already valid UTF-8 unchanged, without looking at the
// charset. kSkip decodes with the charset first and falls back to that test only if decoding
// fails.
enum class Utf8Check : bool { kCheckFirst, kSkip };

// Converts aBytes from aCharset to UTF-8. With kCheckFirst an empty or unknown charset is an error
// only for bytes that are not valid UTF-8. On failure aOut is left empty.
bqresult ConvertToUTF8(std::string_view aBytes, std::string_view aCharset, Utf8Check aCheck,
                       Substitution aSubstitution, std::string& aOut) {
  if (aCheck == Utf8Check::kCheckFirst && (IsAscii(aBytes) || IsValidUtf8(aBytes))) {
    aOut.assign(aBytes);
    return BQ_OK;
  }
  aOut.clear();
  if (aCharset.empty()) return BQ_ERROR_INVALID_ARG;
  const Encoding* encoding = Encoding::ForLabelNoReplacement(aCharset);
  if (!encoding) return BQ_ERROR_UCONV_NOCONV;
  // A byte order mark gets no special treatment here, so it can neither switch the encoding nor be
  // removed.
  std::unique_ptr<halvane::encoding::Decoder> decoder = encoding->NewDecoderWithoutBomHandling();
  std::optional<size_t> room = decoder->MaxUtf8BufferLength(aBytes.size());
  if (!room) return BQ_ERROR_OUT_OF_MEMORY;
  std::string decoded(*room, '\0');
  auto src = std::span(reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size());
  auto dst = std::span(decoded.data(), decoded.size());
  halvane::encoding::DecodeResult result =
      aSubstitution == Substitution::kAllow
          ? decoder->DecodeToUtf8(src, dst, true)
          : decoder->DecodeToUtf8WithoutReplacement(src, dst, true);
  // Only the variant without replacement stops early on malformed bytes. Under kSkip the label may
  // simply have been wrong, so valid UTF-8 is still taken as it stands.
  if (result.mResult != CoderResult::InputEmpty) {
    if (aCheck == Utf8Check::kSkip && IsValidUtf8(aBytes)) {
      aOut.assign(aBytes);
      return BQ_OK;
    }
    return BQ_ERROR_UDEC_ILLEGALINPUT;
  }
  decoded.resize(result.mWritten);
  aOut = std::move(decoded);
  return BQ_OK;
}

// A trial conversion that lets ExtractParameter drop a value its charset cannot explain. Because
// of kCheckFirst, ASCII and valid UTF-8 pass whatever aCharset names.
bool DecodesInCharset(std::string_view aCharset, std::string_view aValue) {
  std::string ignored;
  return BQ_SUCCEEDED(
      ConvertToUTF8(aValue, aCharset, Utf8Check::kCheckFirst, Substitution::kRefuse, ignored));
}

// These charsets write non-ASCII text with 7-bit bytes, so their raw form passes as valid UTF-8.
// Encoded words in them must be decoded without the UTF-8 test first, or the escape sequences
// would end up in the text.
bool IsStatefulCharset(std::string_view aCharset) {
  return StartsWithIgnoreCase(aCharset, "ISO-2022") || StartsWithIgnoreCase(aCharset, "HZ-GB") ||
         StartsWithIgnoreCase(aCharset, "UTF-7");
}

// One numbered piece of a split parameter, such as "filename*1*". It stays undecoded until
// JoinContinuations, because sections may arrive in any order.
struct ContinuationSection {
  std::optional<std::string_view> mValue;  // into the header; absent for a section not seen
  bool mNeedsDecoding = false;
  bool mWasQuoted = false;
};

// Refuses a section that is both quoted and percent-encoded, is out of range or repeats an index,
// so the first one stored stays. Storing index 2 into an empty vector leaves 0 and 1 as gaps
// without a value.
bool StoreContinuation(std::vector<ContinuationSection>& aSections, int aIndex,
                       std::string_view aValue, bool aNeedsDecoding, bool aWasQuoted) {
  if ((aNeedsDecoding && aWasQuoted) || aIndex < 0 || aIndex > kMaxSection) return false;
  if (size_t(aIndex) < aSections.size() && aSections[aIndex].mValue) return false;
  if (aSections.size() < size_t(aIndex) + 1) aSections.resize(size_t(aIndex) + 1);
  aSections[aIndex] = {aValue, aNeedsDecoding, aWasQuoted};
  return true;
}

// Accepts "0" to "999" without leading zeros, otherwise gives -1: "01" fails on its zero and
// "1000" when the value passes kMaxSection. Testing inside the loop also keeps a long run of
// digits from overflowing the int.
int ParseSectionNumber(std::string_view aDigits) {
  if (aDigits.empty() || (aDigits.size() > 1 && aDigits[0] == '0')) return -1;
  int value = 0;
  for (char c : aDigits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    if (value > kMaxSection) return -1;
  }
  return value;
}

// False when a section decoded to a NUL.
bool JoinContinuations(const std::vector<ContinuationSection>& aSections,
                       std::optional<std::string>& aJoined) {
  aJoined.reset();
  std::string joined;
  for (const ContinuationSection& section : aSections) {
    // The first gap ends the value: with sections 0, 1 and 3 only 0 and 1 are joined, and without
    // section 0 there is no value.
    if (!section.mValue) break;
    std::string bytes(*section.mValue);
    if (section.mNeedsDecoding && !PercentDecodeNoNul(*section.mValue, bytes)) return false;
    if (section.mWasQuoted) bytes = UnescapeQuotedPairs(bytes);
    joined += bytes;
  }
  // Sections that add up to nothing count as no value, so ExtractParameter can fall back to the
  // plain form.
  if (!joined.empty()) aJoined = std::move(joined);
  return true;
}

// The chosen value, still as bytes in mCharset. An empty mCharset means none was declared, which
// sends DecodeParameterValue down the encoded-word path.
struct ExtractedParameter {
  std::string mValue;
  std::string mCharset;
  std::string mLanguage;
};

// Collects each form of the parameter in one pass and chooses at the end, so their order in the
// header does not matter. An empty or null aName asks for the first field instead, such as
// "attachment" in "attachment; filename=a".
bqresult ExtractParameter(std::string_view aHeader, const char* aName, ExtractedParameter& aOut) {
  aOut = {};
  if (aHeader.empty()) return BQ_ERROR_INVALID_ARG;
  // NULs at the end are cut off, but one at the start or followed by other bytes makes the header
  // invalid.
  size_t nul = aHeader.find('\0');
  if (nul != std::string_view::npos) {
    if (nul == 0 || aHeader.find_first_not_of('\0', nul) != std::string_view::npos) {
      return BQ_ERROR_INVALID_ARG;
    }
    aHeader = aHeader.substr(0, nul);
  }
  TextCursor text(aHeader);
  const size_t tokenStart = text.SkipWhitespace(0);
  std::string_view name = aName ? std::string_view(aName) : std::string_view();

  if (name.empty()) {
    size_t end = tokenStart;
    while (end < text.Size() && !IsWhitespace(text.At(end)) && text.At(end) != ';') ++end;
    if (end == tokenStart) return BQ_ERROR_FIRST_HEADER_FIELD_COMPONENT_EMPTY;
    aOut.mValue.assign(text.Slice(tokenStart, end));
    return BQ_OK;
  }

  // Passes over the first field, which is normally the type and not a parameter. A comma ends it
  // too.
  size_t pos = tokenStart;
  while (pos < text.Size() && text.At(pos) != ';' && text.At(pos) != ',') ++pos;
  if (pos < text.Size()) ++pos;
  pos = text.SkipWhitespace(pos);
  // Nothing follows the first field, so it may itself be the parameter: a header that is just
  // "filename=x" is scanned again from its start.
  if (pos >= text.Size()) pos = tokenStart;

  std::optional<std::string> plainValue;
  std::optional<std::string> extendedValue;
  std::string extendedCharset;
  std::string continuationCharset;
  std::string language;
  std::vector<ContinuationSection> sections;
  // Turns false at the first bad section number, repeated index or quoted-and-encoded section.
  // Later sections are then ignored, while those already stored are still joined.
  bool acceptContinuations = true;

  while (pos < text.Size()) {
    const size_t nameStart = pos;
    while (pos < text.Size() && !IsWhitespace(text.At(pos)) && text.At(pos) != ';' &&
           text.At(pos) != '=') {
      ++pos;
    }
    const std::string_view paramName = text.Slice(nameStart, pos);
    pos = text.SkipWhitespace(pos);
    if (pos >= text.Size()) break;
    if (text.At(pos) == '=') {
      pos = text.SkipWhitespace(pos + 1);
      size_t valueStart;
      size_t valueEnd;
      bool quoted = text.At(pos) == '"';
      if (quoted) {
        valueStart = ++pos;
        // A backslash carries the scan over the byte after it, so an escaped quote does not end
        // the string. A missing closing quote makes the value run to the end of the header.
        while (pos < text.Size() && text.At(pos) != '"') {
          pos += (text.At(pos) == '\\' && pos + 1 < text.Size()) ? 2 : 1;
        }
        valueEnd = pos;
        if (pos < text.Size()) ++pos;
      } else {
        // An unquoted value ends only at ";", so inner spaces survive: "filename=a b.txt ; x=1"
        // gives "a b.txt" once the trailing space is trimmed.
        valueStart = pos;
        while (pos < text.Size() && text.At(pos) != ';') ++pos;
        valueEnd = pos;
        while (valueEnd > valueStart && IsWhitespace(text.At(valueEnd - 1))) --valueEnd;
      }
      const std::string_view value = text.Slice(valueStart, valueEnd);

      if (EqualsIgnoreCase(paramName, name)) {
        // The first plain value wins. CR and LF go before the unescaping, so folded lines leave no
        // break in the value.
        if (!plainValue) {
          std::string copy;
          for (char c : value) {
            if (c != '\r' && c != '\n') copy.push_back(c);
          }
          plainValue = quoted ? UnescapeQuotedPairs(copy) : copy;
        }
      } else if (paramName.size() > name.size() && StartsWithIgnoreCase(paramName, name) &&
                 paramName[name.size()] == '*') {
        const bool needsDecoding = paramName.back() == '*';
        const bool extended = paramName.size() == name.size() + 1;
        const bool firstSection = paramName[name.size() + 1] == '0' && needsDecoding;
        int section = 0;
        bool usable = true;
        if (!extended) {
          // The digits lie between the first "*" and an optional last one. For "filename*12*" the
          // name has 8 characters and digitsEnd is 11, so two characters from position 9 are
          // taken: "12".
          size_t digitsEnd = paramName.size() - (needsDecoding ? 1 : 0);
          section =
              ParseSectionNumber(paramName.substr(name.size() + 1, digitsEnd - name.size() - 1));
          if (section < 0) {
            acceptContinuations = false;
            usable = false;
          }
        }
        // Just the extended form and an encoded section 0 carry the charset and language prefix.
        // Other sections go below, where a quote mark is plain data.
        if (usable && (extended || (firstSection && acceptContinuations))) {
          // UTF-8'en'a%20b splits into charset "UTF-8", language "en" and raw "a%20b". With one
          // quote mark the part before it is the charset, and with none the whole value is raw.
          size_t quote1 = value.find('\'');
          size_t quote2 = quote1 == std::string_view::npos ? quote1 : value.find('\'', quote1 + 1);
          std::string_view charset;
          std::string_view lang;
          std::string_view raw = value;
          if (quote2 != std::string_view::npos) {
            charset = value.substr(0, quote1);
            lang = value.substr(quote1 + 1, quote2 - quote1 - 1);
            raw = value.substr(quote2 + 1);
          } else if (quote1 != std::string_view::npos) {
            charset = value.substr(0, quote1);
            raw = value.substr(quote1 + 1);
          }
          if (!lang.empty()) language.assign(lang);
          (extended ? extendedCharset : continuationCharset).assign(charset);
          if (!raw.empty()) {
            if (extended && !extendedValue) {
              // A broken escape discards just this form, leaving a continued or plain value to be
              // used. A decoded NUL fails the entire call.
              if (HasValidPercentEscapes(raw)) {
                std::string decoded;
                if (!PercentDecodeNoNul(raw, decoded)) return BQ_ERROR_INVALID_ARG;
                extendedValue = std::move(decoded);
              }
            } else if (!StoreContinuation(sections, 0, raw, needsDecoding, quoted)) {
              acceptContinuations = false;
            }
          }
        } else if (usable && acceptContinuations && !extended) {
          if (!StoreContinuation(sections, section, value, needsDecoding, quoted)) {
            acceptContinuations = false;
          }
        }
      }
    }
    pos = text.SkipWhitespace(pos);
    // Anything but ";" after a parameter ends the scan, and what was found before it is kept. The
    // cursor's NUL past the end stops it in the same way.
    if (text.At(pos) != ';') break;
    pos = text.SkipWhitespace(pos + 1);
  }

  std::optional<std::string> continuedValue;
  if (!JoinContinuations(sections, continuedValue)) return BQ_ERROR_INVALID_ARG;
  // A value that does not decode in its declared charset is dropped here, so that a less preferred
  // form can still answer.
  if (extendedValue && !extendedCharset.empty() &&
      !DecodesInCharset(extendedCharset, *extendedValue)) {
    extendedValue.reset();
  }
  if (continuedValue && !continuationCharset.empty() &&
      !DecodesInCharset(continuationCharset, *continuedValue)) {
    continuedValue.reset();
  }
  // The extended form beats the continued one, which beats the plain one: filename="a.txt";
  // filename*=UTF-8''b.txt gives "b.txt". Senders can thus add a plain copy for readers that know
  // no other form.
  if (extendedValue) {
    aOut.mValue = std::move(*extendedValue);
    aOut.mCharset = extendedCharset;
  } else if (continuedValue) {
    aOut.mValue = std::move(*continuedValue);
    aOut.mCharset = continuationCharset;
  } else if (plainValue) {
    aOut.mValue = std::move(*plainValue);
  } else {
    return BQ_ERROR_INVALID_ARG;
  }
  aOut.mLanguage = language;
  return BQ_OK;
}

// ESC, or HZ's "~{" ... "~}" shift pair, in bytes that are otherwise all 7-bit.
bool LooksLikeSevenBitEncoding(std::string_view aBytes) {
  // kNotPresent is final for HZ: a "~" followed by something other than "{" or "~" outside a shift
  // rules it out, though an ESC further on still counts. A shift that is never closed ends as
  // false.
  enum class HzState { kInitial, kInEscape, kSeen, kNotPresent } state = HzState::kInitial;
  for (size_t i = 0; i < aBytes.size(); ++i) {
    uint8_t byte = uint8_t(aBytes[i]);
    if (byte & 0x80) return false;
    if (byte == 0x1B) return true;
    if (byte != '~') continue;
    char next = i + 1 < aBytes.size() ? aBytes[i + 1] : '\0';
    if (state == HzState::kInitial || state == HzState::kSeen) {
      if (next == '{') {
        state = HzState::kInEscape;
      } else if (next == '~') {
        // "~~" is HZ's escaped tilde; the second one is skipped so that it cannot start a shift.
        ++i;
        state = HzState::kSeen;
      } else {
        state = HzState::kNotPresent;
      }
    } else if (state == HzState::kInEscape && next == '}') {
      state = HzState::kSeen;
    }
  }
  return state == HzState::kSeen;
}

// Decodes the text of an encoded word, or of several joined ones, and appends it to aOut. Nothing
// is appended on failure, so the caller can add the undecoded text instead.
bqresult DecodeEncodedText(std::string_view aText, char aLetter, std::string_view aCharset,
                           std::string& aOut) {
  std::string decoded;
  if (aLetter == 'B') {
    bqCString base64;
    base64.AssignChars(aText.data(), aText.size());
    bqCString binary;
    if (BQ_FAILED(Base64Decode(base64, binary))) return BQ_ERROR_INVALID_ARG;
    decoded.assign(binary.Data(), binary.Length());
  } else {
    for (size_t i = 0; i < aText.size(); ++i) {
      char c = aText[i];
      // In the Q form "_" stands for a space and "=" starts a hexadecimal pair: "a_=42" becomes "a
      // B". An incomplete pair or a raw byte above 0x7F fails the word.
      if (c == '_') {
        decoded.push_back(' ');
      } else if (c == '=') {
        if (i + 2 >= aText.size() || HexValue(aText[i + 1]) < 0 || HexValue(aText[i + 2]) < 0) {
          return BQ_ERROR_INVALID_ARG;
        }
        decoded.push_back(char(HexValue(aText[i + 1]) * 16 + HexValue(aText[i + 2])));
        i += 2;
      } else if (uint8_t(c) < 0x80) {
        decoded.push_back(c);
      } else {
        return BQ_ERROR_INVALID_ARG;
      }
    }
    for (char& c : decoded) {
      if (c == '\t') c = ' ';
    }
  }
  if (decoded.find('\0') != std::string::npos) return BQ_ERROR_INVALID_ARG;
  std::string utf8;
  // Valid UTF-8 wins over a wrong label: bytes C3 A9 marked ISO-8859-1 give one accented letter,
  // not two characters. Stateful charsets must be decoded first, as their bytes would pass that
  // test undecoded.
  bqresult rv = ConvertToUTF8(
      decoded, aCharset, IsStatefulCharset(aCharset) ? Utf8Check::kSkip : Utf8Check::kCheckFirst,
      Substitution::kAllow, utf8);
  if (BQ_FAILED(rv)) return rv;
  aOut += utf8;
  return BQ_OK;
}

// Handles the text between encoded words. Without a default charset the bytes pass through
// unchanged, possibly as invalid UTF-8, which GetDecodedParameter sorts out later.
void AppendRawOctets(std::string_view aBytes, std::string_view aDefaultCharset, std::string& aOut) {
  if (aDefaultCharset.empty()) {
    aOut += aBytes;
    return;
  }
  size_t i = 0;
  // Plain ASCII is copied directly up to the first byte that might need a charset: an 8-bit one,
  // ESC or "~", which can open a shift sequence.
  while (i < aBytes.size() && uint8_t(aBytes[i]) < 0x80 && aBytes[i] != 0x1B && aBytes[i] != '~') {
    aOut.push_back(aBytes[i++]);
  }
  if (i == aBytes.size()) return;
  std::string_view rest = aBytes.substr(i);
  Utf8Check check = (rest[0] == 0x1B || rest[0] == '~') && IsStatefulCharset(aDefaultCharset)
                        ? Utf8Check::kSkip
                        : Utf8Check::kCheckFirst;
  std::string utf8;
  if (BQ_SUCCEEDED(ConvertToUTF8(rest, aDefaultCharset, check, Substitution::kAllow, utf8))) {
    aOut += utf8;
    return;
  }
  // No conversion was possible, for instance with an unknown charset, so the ASCII is kept and
  // each other byte becomes U+FFFD.
  for (char c : rest) {
    if (uint8_t(c) < 0x80) {
      aOut.push_back(c);
    } else {
      aOut += "\xEF\xBF\xBD";
    }
  }
}

bool IsCharsetEspecial(uint8_t aByte) {
  // NUL needs its own test because strchr also finds the terminator of its string.
  return aByte == 0 || strchr("()<>@,;:\\\"/[]?.=", aByte) != nullptr;
}

// Replaces encoded words by their text and converts what lies between them. A malformed word is
// not an error: its characters are kept, so the header never gets lost.
bqresult DecodeEncodedWords(std::string_view aHeader, std::string_view aDefaultCharset,
                            bool aOverride, bool aEatContinuations, std::string& aOut) {
  aOut.clear();
  if (aHeader.empty()) return BQ_OK;
  bool needed =
      aHeader.find("=?") != std::string_view::npos ||
      (!aDefaultCharset.empty() && (!IsValidUtf8(aHeader) || LooksLikeSevenBitEncoding(aHeader)));
  if (!needed) {
    aOut.assign(aHeader);
  } else {
    aOut.reserve(aHeader.size() * 3);
    // Neighbouring words with the same charset and letter are collected here and decoded together,
    // because a sender may split a multi-byte character between two words.
    struct PendingRun {
      std::string mText;
      std::string mCharset;
      char mLetter = 0;
    } pending;
    auto flush = [&]() {
      if (pending.mText.empty()) return;
      if (BQ_FAILED(DecodeEncodedText(pending.mText, pending.mLetter, pending.mCharset, aOut))) {
        aOut += pending.mText;
      }
      pending = {};
    };
    bool previousWasWord = false;
    size_t pos = 0;
    size_t start;
    while ((start = aHeader.find("=?", pos)) != std::string_view::npos) {
      bool onlyWhitespace = true;
      for (size_t i = pos; i < start; ++i) {
        if (!IsWhitespace(aHeader[i])) onlyWhitespace = false;
      }
      // Whitespace between two encoded words is only a separator and is dropped, so "=?UTF-8?Q?a?=
      // =?UTF-8?Q?b?=" gives "ab". Leaving pos before it lets the malformed branch below restore
      // it if the second word turns out to be none.
      if (!previousWasWord || !onlyWhitespace) {
        flush();
        AppendRawOctets(aHeader.substr(pos, start - pos), aDefaultCharset, aOut);
        pos = start;
      }
      // "=?" charset "?" letter "?" text "?="
      bool bad = false;
      size_t p = start + 2;
      size_t charsetEnd = std::string_view::npos;
      while (p < aHeader.size() && aHeader[p] != '?') {
        uint8_t byte = uint8_t(aHeader[p]);
        if (byte < 0x21 || byte > 0x7F || IsCharsetEspecial(byte)) {
          bad = true;
          break;
        }
        // A "*" starts a language suffix, which is not part of the charset: "UTF-8*en" is read as
        // "UTF-8".
        if (byte == '*' && charsetEnd == std::string_view::npos) charsetEnd = p;
        ++p;
      }
      if (p >= aHeader.size()) bad = true;
      std::string charset;
      char letter = 0;
      size_t textStart = 0;
      size_t textEnd = 0;
      if (!bad) {
        if (charsetEnd == std::string_view::npos) charsetEnd = p;
        charset.assign(aHeader.substr(start + 2, charsetEnd - start - 2));
        letter = p + 1 < aHeader.size() ? aHeader[p + 1] : '\0';
        if (letter >= 'a' && letter <= 'z') letter = char(letter - 32);
        if ((letter != 'Q' && letter != 'B') || p + 2 >= aHeader.size() || aHeader[p + 2] != '?') {
          bad = true;
        }
      }
      if (!bad) {
        textStart = p + 3;
        // The search starts behind the "?" that opens the text, so Q text beginning with "=41" is
        // not mistaken for the end mark.
        textEnd = aHeader.find("?=", textStart);
        if (textEnd == std::string_view::npos) {
          bad = true;
        } else {
          for (size_t i = textStart; i < textEnd; ++i) {
            uint8_t byte = uint8_t(aHeader[i]);
            if (byte < 0x20 || byte > 0x7F) bad = true;
          }
        }
      }
      // Only the text up to and including "=?" is copied, and scanning goes on right behind it, so
      // a proper word further along is still found.
      if (bad) {
        flush();
        aOut += aHeader.substr(pos, start + 2 - pos);
        pos = start + 2;
        previousWasWord = false;
        continue;
      }
      std::string_view text = aHeader.substr(textStart, textEnd - textStart);
      pos = textEnd + 2;
      previousWasWord = true;
      if (text.empty()) continue;
      if ((aOverride && !EqualsIgnoreCase(charset, "UTF-8")) ||
          (!aDefaultCharset.empty() && EqualsIgnoreCase(charset, "UNKNOWN-8BIT"))) {
        charset.assign(aDefaultCharset);
      }
      // Drops one surplus padding character, as in "QQ===", which becomes the decodable "QQ==".
      if (letter == 'B' && text.size() % 4 == 1 && text.ends_with("===")) {
        text.remove_suffix(1);
      }
      bool sameRun = pending.mCharset == charset && pending.mLetter == letter;
      // Text ending in "=" is not left pending, since base64 padding may stand only at the end of
      // the data.
      if (text.back() != '=' && (pending.mText.empty() || sameRun)) {
        pending.mText += text;
        pending.mCharset = charset;
        pending.mLetter = letter;
        continue;
      }
      bool taken = false;
      if (!pending.mText.empty()) {
        // The padded word completes the run before it: "QUJD" followed by "QQ==" is decoded as
        // "QUJDQQ==" and gives "ABCA". If charset or letter differ, the run is flushed first and
        // this word decoded alone.
        if (sameRun) {
          pending.mText += text;
          taken = true;
        }
        flush();
      }
      if (!taken && BQ_FAILED(DecodeEncodedText(text, letter, charset, aOut))) aOut += text;
    }
    flush();
    AppendRawOctets(aHeader.substr(pos), aDefaultCharset, aOut);
    for (char& c : aOut) {
      if (c == '\t') c = ' ';
    }
  }
  // Undoes line folding: a CR or LF directly before a tab becomes one space together with it, and
  // other CRs and LFs vanish. "a", CR, LF, tab, "b" gives "a b".
  if (aEatContinuations) {
    std::string eaten;
    eaten.reserve(aOut.size());
    for (size_t i = 0; i < aOut.size(); ++i) {
      char c = aOut[i];
      if ((c == '\n' || c == '\r') && i + 1 < aOut.size() && aOut[i + 1] == '\t') {
        eaten.push_back(' ');
        ++i;
      } else if (c != '\r' && c != '\n') {
        eaten.push_back(c);
      }
    }
    aOut = std::move(eaten);
  }
  return BQ_OK;
}

bqresult DecodeParameterValue(std::string_view aValue, std::string_view aCharset,
                              std::string_view aDefaultCharset, bool aOverride, std::string& aOut) {
  aOut.clear();
  // A declared charset means the extended or continued form, where encoded words are not looked
  // for. The label is tried first, and valid UTF-8 is only the fallback.
  if (!aCharset.empty()) {
    return ConvertToUTF8(aValue, aCharset, Utf8Check::kSkip, Substitution::kAllow, aOut);
  }
  std::string unescaped;
  unescaped.reserve(aValue.size());
  for (size_t i = 0; i < aValue.size(); ++i) {
    char next = i + 1 < aValue.size() ? aValue[i + 1] : '\0';
    if (aValue[i] == '\\' && (next == '\r' || next == '\n' || next == '"' || next == '\\')) {
      continue;
    }
    unescaped.push_back(aValue[i]);
  }
  aOut = unescaped;
  std::string decoded;
  bqresult rv = DecodeEncodedWords(unescaped, aDefaultCharset, aOverride, true, decoded);
  if (BQ_SUCCEEDED(rv) && !decoded.empty()) aOut = std::move(decoded);
  return rv;
}

std::string_view View(const bqACString& aString) { return {aString.Data(), aString.Length()}; }

// Null becomes an empty view, which the decoders read as "no charset".
std::string_view View(const char* aText) {
  return aText ? std::string_view(aText) : std::string_view();
}

char* NewCString(std::string_view aText) {
  bqCString copy;
  copy.AssignChars(aText.data(), aText.size());
  return CopyToNewCString(copy);
}

void WidenUtf8(std::string_view aUtf8, bqAString& aOut) {
  aOut.Truncate();
  AssignUtf8AsUtf16(aOut, std::span(aUtf8.data(), aUtf8.size()));
}

// Shared by GetParameter, GetParameterHTTP and the free function. It tries the fallback charset,
// then UTF-8, then the system code page or Latin-1, and the first reading that works is used.
bqresult GetDecodedParameter(const bqACString& aHeaderVal, const char* aParamName,
                             const bqACString& aFallbackCharset, bool aTryLocaleCharset,
                             char** aLang, bqAString& aResult) {
  aResult.Truncate();
  if (aLang) *aLang = nullptr;
  ExtractedParameter extracted;
  BQ_TRY(ExtractParameter(View(aHeaderVal), aParamName, extracted));
  std::string utf8;
  BQ_TRY(DecodeParameterValue(extracted.mValue, extracted.mCharset, {}, false, utf8));
  if (aLang && !extracted.mLanguage.empty()) *aLang = NewCString(extracted.mLanguage);
  if (!aFallbackCharset.IsEmpty()) {
    const Encoding* fallback = Encoding::ForLabel(View(aFallbackCharset));
    // With UTF-8 as fallback, malformed bytes must fail here so that the code page or Latin-1 gets
    // its turn; substitution would always succeed and fill the name with replacement characters.
    Substitution substitution = fallback == halvane::encoding::UTF_8_ENCODING
                                    ? Substitution::kRefuse
                                    : Substitution::kAllow;
    std::string converted;
    if (BQ_SUCCEEDED(ConvertToUTF8(utf8, View(aFallbackCharset), Utf8Check::kCheckFirst,
                                   substitution, converted))) {
      WidenUtf8(converted, aResult);
      return BQ_OK;
    }
  }
  if (IsValidUtf8(utf8)) {
    WidenUtf8(utf8, aResult);
    return BQ_OK;
  }
  bqCString bytes;
  bytes.AssignChars(utf8.data(), utf8.size());
  if (aTryLocaleCharset) return ConvertNativeCodePageToWide(bytes, aResult);
  aResult.Truncate();
  // Latin-1 maps each byte to the code point of the same value, E9 to U+00E9. The cast to uint8_t
  // prevents sign extension to U+FFE9 where char is signed.
  for (char c : utf8) aResult.AppendChar(char16_t(uint8_t(c)));
  return BQ_OK;
}

// The characters that may stand unescaped in an extended value; "%", "*" and the quote mark are
// not among them. NUL is excluded first because strchr would match its terminator.
bool IsAttrChar(char aChar) {
  return (aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z') ||
         (aChar >= '0' && aChar <= '9') || (aChar != 0 && strchr("!#$&+-.^_`|~", aChar));
}

}  // namespace

BQ_IMPL_ISUPPORTS(bqMIMEHeaderParam, bqIMIMEHeaderParam)

bqresult bqMIMEHeaderParam::Create(const bqIID& aIID, void** aResult) {
  // The local reference keeps the object alive during QueryInterface. If the interface is refused,
  // releasing it destroys the object.
  RefPtr<bqMIMEHeaderParam> service = new bqMIMEHeaderParam();
  return service->QueryInterface(aIID, aResult);
}

bqresult bqMIMEHeaderParam::GetParameter(const bqACString& aHeaderVal, const char* aParamName,
                                         const bqACString& aFallbackCharset, bool aTryLocaleCharset,
                                         char** aLang, bqAString& aResult) {
  return GetDecodedParameter(aHeaderVal, aParamName, aFallbackCharset, aTryLocaleCharset, aLang,
                             aResult);
}

bqresult bqMIMEHeaderParam::GetParameterHTTP(const bqACString& aHeaderVal, const char* aParamName,
                                             const bqACString& aFallbackCharset,
                                             bool aTryLocaleCharset, char** aLang,
                                             bqAString& aResult) {
  return GetDecodedParameter(aHeaderVal, aParamName, aFallbackCharset, aTryLocaleCharset, aLang,
                             aResult);
}

bqresult bqMIMEHeaderParam::GetParameterInternal(const bqACString& aHeaderVal,
                                                 const char* aParamName, char** aCharset,
                                                 char** aLang, char** aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = nullptr;
  // Both outputs are optional and are cleared before parsing, so they are null after a failure and
  // when nothing was declared.
  if (aCharset) *aCharset = nullptr;
  if (aLang) *aLang = nullptr;
  ExtractedParameter extracted;
  BQ_TRY(ExtractParameter(View(aHeaderVal), aParamName, extracted));
  *aResult = NewCString(extracted.mValue);
  if (aCharset && !extracted.mCharset.empty()) *aCharset = NewCString(extracted.mCharset);
  if (aLang && !extracted.mLanguage.empty()) *aLang = NewCString(extracted.mLanguage);
  return BQ_OK;
}

bqresult bqMIMEHeaderParam::DecodeRFC2047Header(const char* aHeaderVal, const char* aDefaultCharset,
                                                bool aOverrideCharset, bool aEatContinuations,
                                                bqACString& aResult) {
  aResult.Truncate();
  if (!aHeaderVal) return BQ_ERROR_INVALID_ARG;
  std::string out;
  BQ_TRY(DecodeEncodedWords(aHeaderVal, View(aDefaultCharset), aOverrideCharset, aEatContinuations,
                            out));
  aResult.AssignChars(out.data(), out.size());
  return BQ_OK;
}

bqresult bqMIMEHeaderParam::DecodeParameter(const bqACString& aParamValue, const char* aCharset,
                                            const char* aDefaultCharset, bool aOverrideCharset,
                                            bqACString& aResult) {
  aResult.Truncate();
  std::string out;
  bqresult rv = DecodeParameterValue(View(aParamValue), View(aCharset), View(aDefaultCharset),
                                     aOverrideCharset, out);
  // Assigned even when rv is a failure; a failed conversion from aCharset leaves it empty.
  aResult.AssignChars(out.data(), out.size());
  return rv;
}

// Reads strictly, without the repairs ExtractParameter makes: 8-bit bytes, broken escapes, other
// charsets or a count of quote marks other than two are errors. utf-8'en'%e2%82%ac gives U+20AC
// with aLang "en".
bqresult bqMIMEHeaderParam::DecodeRFC5987Param(const bqACString& aParamVal, bqACString& aLang,
                                               bqAString& aResult) {
  aResult.Truncate();
  aLang.Truncate();
  std::string_view value = View(aParamVal);
  std::string charset;
  std::string language;
  std::string encoded;
  int delimiters = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (uint8_t(c) & 0x80) return BQ_ERROR_INVALID_ARG;
    if (c == '\'') {
      ++delimiters;
    } else if (delimiters == 0) {
      charset.push_back(c);
    } else if (delimiters == 1) {
      language.push_back(c);
    } else if (IsAttrChar(c)) {
      encoded.push_back(c);
    } else if (c == '%' && i + 2 < value.size() && HexValue(value[i + 1]) >= 0 &&
               HexValue(value[i + 2]) >= 0) {
      // The checked escape is copied whole and decoded after the loop, where a resulting NUL is
      // refused.
      encoded.append(value.substr(i, 3));
      i += 2;
    } else {
      return BQ_ERROR_INVALID_ARG;
    }
  }
  if (delimiters != 2 || !EqualsIgnoreCase(charset, "utf-8")) return BQ_ERROR_INVALID_ARG;
  std::string decoded;
  if (!PercentDecodeNoNul(encoded, decoded)) return BQ_ERROR_INVALID_ARG;
  aLang.AssignChars(language.data(), language.size());
  std::string utf8;
  BQ_TRY(ConvertToUTF8(decoded, charset, Utf8Check::kSkip, Substitution::kRefuse, utf8));
  WidenUtf8(utf8, aResult);
  return BQ_OK;
}

// Short form for callers without a fallback charset: bytes that are not UTF-8 are read as Latin-1,
// so the result does not depend on the system code page.
bqresult GetParameterHTTP(const bqACString& aHeaderVal, const char* aParamName,
                          bqAString& aResult) {
  return GetDecodedParameter(aHeaderVal, aParamName, bqCString(), false, nullptr, aResult);
}

}  // namespace halvane::net
