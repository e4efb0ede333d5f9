/*
 * Turns a script string into UTF-8 in a destination string, copying nothing when it can.
 * AssignJSStringToUTF8 first looks for pure ASCII Latin-1, whose bytes already are its UTF-8 form,
 * and shares the string's buffer or refers to its static literal. Other strings go through one
 * bulk write, sized for the worst case and filled by EncodeUTF8Partial. The callbacks object
 * carries no state: its address is what marks a string as one of the bridge's literals.
 */
#include <string.h>

#include "js/kelbridge/ScriptStringView.h"
#include "kelcom/strings/bqEncoding.h"

namespace kbr {

namespace {

// The characters lie in static storage, so there is nothing to free and no heap memory to count.
struct LiteralCallbacks final : js::JSExternalStringCallbacks {
  void finalize(char16_t*) const override {}
  void finalize(Latin1Char*) const override {}
  size_t sizeOfBuffer(const char16_t*, size_t (*)(const void*)) const override { return 0; }
  size_t sizeOfBuffer(const Latin1Char*, size_t (*)(const void*)) const override { return 0; }
};
constinit const LiteralCallbacks sLiteralCallbacks;

// Whether every character is below 0x80: eight at a time for 16 characters or more, a byte OR
// for shorter ones.
bool IsAscii(const Latin1Char* aChars, size_t aLength) {
  if (aLength < 16) {
    Latin1Char bits = 0;
    for (size_t i = 0; i < aLength; ++i) bits |= aChars[i];
    return bits < 0x80;
  }
  uint64_t bits = 0;
  size_t i = 0;
  // A set high bit survives the OR, so one test at the end is enough. For 19 characters this reads
  // words at 0 and 8; characters 16 to 18 then go into the lowest byte, which the mask also
  // covers.
  for (; i + 8 <= aLength; i += 8) {
    uint64_t word;
    memcpy(&word, aChars + i, sizeof(word));
    bits |= word;
  }
  for (; i < aLength; ++i) bits |= aChars[i];
  return (bits & 0x8080808080808080ull) == 0;
}

}  // namespace

const js::JSExternalStringCallbacks* LiteralStringCallbacks() { return &sLiteralCallbacks; }

bool ScriptStringView::EncodeUTF8Partial(std::span<char> aDest, size_t* aWritten) const {
  size_t read = 0;
  if (HasLatin1Chars()) {
    *aWritten = halvane::detail::ConvertLatin1ToUtf8Partial(
        reinterpret_cast<const char*>(Latin1Chars()), Length(), aDest.data(), aDest.size(), &read);
  } else {
    *aWritten = halvane::detail::ConvertUtf16ToUtf8Partial(TwoByteChars(), Length(), aDest.data(),
                                                           aDest.size(), &read);
  }
  // The converter may stop early, so success means that it consumed the whole string, not that it
  // wrote something.
  return read == Length();
}

bool AssignJSStringToUTF8(const ScriptStringView& aString, bqACString& aDest) {
  const uint32_t length = aString.Length();
  if (aString.HasLatin1Chars()) {
    if (halvane::StringBuffer* buffer = aString.SharedLatin1Buffer()) {
      const Latin1Char* chars = aString.Latin1Chars();
      // The buffer becomes the destination's own storage, so a terminator must already follow the
      // characters.
      if (IsAscii(chars, length) && chars[length] == 0) {
        aDest.ShareStringBuffer(buffer, length);
        return true;
      }
    } else if (aString.IsExternalLiteral()) {
      const Latin1Char* chars = aString.Latin1Chars();
      if (IsAscii(chars, length)) {
        aDest.AssignStaticLiteral(reinterpret_cast<const char*>(chars), length);
        return true;
      }
    }
  }

  // The worst case, so that the encoder runs once; the buffer shrinks to what it wrote.
  const uint64_t room = uint64_t(length) * (aString.HasLatin1Chars() ? 2 : 3);
  bqresult rv = BQ_OK;
  // A UTF-16 unit needs at most 3 bytes (a surrogate pair takes 4 for two units), so 10 units ask
  // for 30.
  const uint32_t capacity = aDest.OpenBulkWrite(room, 0, ShrinkPolicy::kAllowShrinking, &rv);
  if (BQ_FAILED(rv)) {
    aString.ReportOutOfMemory();
    return false;
  }
  size_t written = 0;
  if (!aString.EncodeUTF8Partial(std::span<char>(aDest.BulkWriteData(), capacity), &written)) {
    // An unfinished bulk write leaves the replacement character, or SUB where it does not fit.
    char* data = aDest.BulkWriteData();
    if (capacity >= 3) {
      memcpy(data, "\xEF\xBF\xBD", 3);
      aDest.CloseBulkWrite(3);
    } else if (capacity >= 1) {
      data[0] = '\x1A';
      aDest.CloseBulkWrite(1);
    } else {
      aDest.CloseBulkWrite(0);
    }
    aString.ReportOutOfMemory();
    return false;
  }
  if (written == 0) {
    aDest.CloseBulkWrite(0);
    aDest.Truncate();
    return true;
  }
  aDest.CloseBulkWrite(uint32_t(written));
  return true;
}

}  // namespace kbr
