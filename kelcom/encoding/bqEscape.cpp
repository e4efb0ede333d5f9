/*
 * Percent-escapes and unescapes URL text, encodes bytes by character class and writes HTML
 * entities. Two 256-entry tables built at compile time tell which bytes may stay: one holds a bit
 * per URL part and also limits host unescaping, the other serves EscapeWithMask. EscapeURLSpan
 * does the URL escaping, and its wrappers differ in how they treat failure and unchanged text.
 * Both URL directions copy the untouched prefix when they meet the first change, so an input that
 * needs none costs only a scan.
 */
#include "kelcom/encoding/bqEscape.h"

#include <stdlib.h>
#include <string.h>

#include <array>

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// A table indexed by byte, filled at compile time.
template <class Entry>
struct ByteTable {
  // Entries start at zero and the setters overwrite instead of combining, so a byte set twice
  // keeps its last value and a byte never set belongs to no class.
  std::array<Entry, 256> mEntries{};

  constexpr void SetAlphanumerics(Entry aEntry) {
    for (int c = 'A'; c <= 'Z'; ++c) {
      mEntries[c] = aEntry;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
      mEntries[c] = aEntry;
    }
    for (int c = '0'; c <= '9'; ++c) {
      mEntries[c] = aEntry;
    }
  }
  constexpr void Set(const char* aChars, Entry aEntry) {
    for (const char* p = aChars; *p; ++p) {
      mEntries[uint8_t(*p)] = aEntry;
    }
  }
};

// For each byte, the URL parts in which it may stay unchanged.
constexpr std::array<uint32_t, 256> MakeURLTable() {
  // A byte stays when its entry shares a bit with the caller's flags, so with several parts one
  // that permits it is enough. Under ESCAPE_URL_FILEPATH (0x70) '/' gives 0x20310 & 0x70 = 0x10
  // and stays, while '?' gives 0x20300 & 0x70 = 0 and becomes %3F. The space, '%' and bytes from
  // 0x80 on are left at zero.
  ByteTable<uint32_t> table;
  table.SetAlphanumerics(0x203FF);
  table.Set("!$&()*+,-_~", 0x203FF);
  table.Set(".", 0x203BF);
  table.Set(":;=@[]", 0x203F0);
  table.Set("/", 0x20310);
  table.Set("?", 0x20300);
  table.Set("'", 0x20276);
  table.Set("#", 0x20200);
  table.Set("|", 0x03F0);
  table.Set("\\^{}", 0x0380);
  table.Set("`", 0x0180);
  return table.mEntries;
}

// Character classes of the mask escaper.
constexpr std::array<uint8_t, 256> MakeMaskTable() {
  ByteTable<uint8_t> table;
  table.SetAlphanumerics(0x0F);
  table.Set("*-._", 0x0F);
  // '+' lacks the ESCAPE_XPALPHAS bit, so a literal plus becomes %2B there and stays distinct from
  // the '+' written for a space.
  table.Set("+/", 0x0C);
  table.Set("!$%&'(),:;=?@~", 0x08);
  return table.mEntries;
}

constexpr std::array<uint32_t, 256> kURLTable = MakeURLTable();
constexpr std::array<uint8_t, 256> kMaskTable = MakeMaskTable();

// The value of a hexadecimal digit, or -1.
inline int HexValue(char aChar) {
  if (aChar >= '0' && aChar <= '9') {
    return aChar - '0';
  }
  if (aChar >= 'A' && aChar <= 'F') {
    return aChar - 'A' + 10;
  }
  if (aChar >= 'a' && aChar <= 'f') {
    return aChar - 'a' + 10;
  }
  return -1;
}

// '%' stays unless ESCAPE_URL_FORCED is set, so existing escapes survive: "%20" stays as it is,
// but becomes "%2520" when forced. The colon and space flags are tested apart from the rest and
// win even where the table or ESCAPE_URL_ONLY_NONASCII would keep the byte.
bool ShouldEscapeURLByte(uint8_t aByte, uint32_t aFlags) {
  const bool inClass = (aFlags & kURLTable[aByte]) == 0 &&
                       (aByte != '%' || (aFlags & ESCAPE_URL_FORCED)) &&
                       (aByte < 0x80 || !(aFlags & ESCAPE_URL_ONLY_ASCII)) &&
                       (!(aFlags & ESCAPE_URL_ONLY_NONASCII) || aByte < 0x20 || aByte > 0x7E);
  return inClass || (aByte == ':' && (aFlags & ESCAPE_URL_COLON)) ||
         (aByte == ' ' && (aFlags & ESCAPE_URL_SPACES));
}

// Whether [aData, aData + aLength) lies in aStr's buffer, which a write to aStr may move.
bool Overlaps(const char* aData, size_t aLength, const bqACString& aStr) {
  return aLength && !aStr.IsEmpty() && aData < aStr.EndReading() &&
         aData + aLength > aStr.BeginReading();
}

// Resolves a kEscapeMeasure length; false when the text is too long for the 32-bit strings.
bool ResolveLength(const char* aStr, size_t* aLength) {
  if (*aLength == kEscapeMeasure) {
    *aLength = strlen(aStr);
  }
  return *aLength < 0xFFFFFFFFu;
}

}  // namespace

// aLength must be the real length, as kEscapeMeasure is not resolved here. On failure *aDidAppend
// stays false although aResult may already hold part of the output.
bqresult EscapeURLSpan(const char* aStr, size_t aLength, uint32_t aFlags, const bool* aDropTable,
                       bqACString& aResult, bool* aDidAppend) {
  *aDidAppend = false;
  if (!aStr) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Appending may move aResult's buffer while aStr still points into it, so such input is read
  // from a local string.
  if (Overlaps(aStr, aLength, aResult)) {
    bqCString copy;
    if (!copy.AssignCharsFallible(aStr, aLength)) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    return EscapeURLSpan(copy.Data(), copy.Length(), aFlags, aDropTable, aResult, aDidAppend);
  }
  // Holds up to 93 bytes plus one escape before it is flushed.
  char scratch[96];
  size_t held = 0;
  bool writing = (aFlags & ESCAPE_URL_ALWAYS_COPY) != 0;
  // Runs at the first change, while scratch is still empty, so the prefix lands ahead of the
  // escaped bytes. For "ab c" with the space escaped, "ab" is appended here and "%20c" follows
  // through scratch. With ESCAPE_URL_ALWAYS_COPY writing is already true and this never runs.
  const auto startWriting = [&](size_t aUpTo) {
    writing = true;
    return aResult.AppendCharsFallible(aStr, aUpTo);
  };
  for (size_t i = 0; i < aLength; ++i) {
    const uint8_t c = uint8_t(aStr[i]);
    // Dropping comes before escaping and counts as a change: a text made only of dropped bytes
    // sets *aDidAppend although no byte is added.
    if (aDropTable && c < 0x80 && aDropTable[c]) {
      if (!writing && !startWriting(i)) {
        return BQ_ERROR_OUT_OF_MEMORY;
      }
      continue;
    }
    if (ShouldEscapeURLByte(c, aFlags)) {
      if (!writing && !startWriting(i)) {
        return BQ_ERROR_OUT_OF_MEMORY;
      }
      scratch[held++] = '%';
      scratch[held++] = kHexUpper[c >> 4];
      scratch[held++] = kHexUpper[c & 0xF];
    } else if (writing) {
      scratch[held++] = char(c);
    }
    // One pass adds at most three bytes. 31 escapes make 93 and may wait; the 32nd fills all 96
    // and is flushed here.
    if (held > 93) {
      if (!aResult.AppendCharsFallible(scratch, held)) {
        return BQ_ERROR_OUT_OF_MEMORY;
      }
      held = 0;
    }
  }
  if (held && !aResult.AppendCharsFallible(scratch, held)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  *aDidAppend = writing;
  return BQ_OK;
}

bool EscapeURLChars(const char* aStr, size_t aLength, uint32_t aFlags, bqACString& aResult) {
  // The null test keeps strlen off a null text, which EscapeURLSpan then refuses, so the result is
  // false and the process goes on.
  if (aStr && !ResolveLength(aStr, &aLength)) {
    halvane::AbortOnOutOfMemory(aLength);
  }
  bool appended = false;
  if (EscapeURLSpan(aStr, aLength, aFlags, nullptr, aResult, &appended) == BQ_ERROR_OUT_OF_MEMORY) {
    halvane::AbortOnOutOfMemory(aResult.Length() + aLength);
  }
  return appended;
}

bool EscapeURLView(const bqACString& aStr, uint32_t aFlags, bqACString& aResult) {
  return EscapeURLChars(aStr.Data(), aStr.Length(), aFlags, aResult);
}

bqresult EscapeURLString(const bqACString& aStr, uint32_t aFlags, bqACString& aResult) {
  return EscapeURLFiltered(aStr, aFlags, nullptr, aResult);
}

bqresult EscapeURLFiltered(const bqACString& aStr, uint32_t aFlags, const bool* aDropTable,
                           bqACString& aResult) {
  bool appended = false;
  bqresult rv = EscapeURLSpan(aStr.Data(), aStr.Length(), aFlags, aDropTable, aResult, &appended);
  if (BQ_FAILED(rv)) {
    // Removes whatever EscapeURLSpan appended before it failed.
    aResult.Truncate();
    return rv;
  }
  if (!appended && !aResult.AssignStringFallible(aStr)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  return BQ_OK;
}

namespace halvane::detail {
void AppendWideEscape(char16_t aUnit, bqAString& aOut) {
  aOut.AppendChar(u'%');
  // U+00E9 gives "%E9" and U+20AC gives "%u20AC". Units are taken singly, so a surrogate pair
  // becomes two %u escapes.
  if (aUnit >= 256) {
    aOut.AppendChar(u'u');
    aOut.AppendChar(char16_t(kHexUpper[(aUnit >> 12) & 0xF]));
    aOut.AppendChar(char16_t(kHexUpper[(aUnit >> 8) & 0xF]));
  }
  aOut.AppendChar(char16_t(kHexUpper[(aUnit >> 4) & 0xF]));
  aOut.AppendChar(char16_t(kHexUpper[aUnit & 0xF]));
}
}  // namespace halvane::detail

char* EscapeWithMask(const char* aStr, size_t aLength, size_t* aOutLength, uint32_t aMask) {
  if (!aStr) {
    return nullptr;
  }
  size_t escaped = 0;
  for (size_t i = 0; i < aLength; ++i) {
    if (!(kMaskTable[uint8_t(aStr[i])] & aMask)) {
      ++escaped;
    }
  }
  // Each escape adds two bytes to the one it replaces, and one more holds the terminator. "a b/"
  // with ESCAPE_XPALPHAS counts two escapes and gets 2 * 2 + 4 + 1 = 9 bytes, yet "a+b%2F" needs
  // only 7, because a space is counted as an escape but written as '+'. The length is therefore
  // taken from the write position, not from size.
  size_t size;
  if (__builtin_mul_overflow(escaped, size_t(2), &size) ||
      __builtin_add_overflow(size, aLength, &size) || __builtin_add_overflow(size, 1, &size) ||
      size > UINT32_MAX) {
    return nullptr;
  }
  char* result = static_cast<char*>(malloc(size));
  if (!result) {
    halvane::AbortOnOutOfMemory(size);
  }
  char* out = result;
  for (size_t i = 0; i < aLength; ++i) {
    const uint8_t c = uint8_t(aStr[i]);
    const bool keep = aMask == ESCAPE_XPALPHAS ? (kMaskTable[c] & ESCAPE_XPALPHAS) != 0
                                               : (kMaskTable[c] & aMask) != 0;
    if (keep) {
      *out++ = char(c);
    } else if (aMask == ESCAPE_XPALPHAS && c == ' ') {
      *out++ = '+';
    } else {
      *out++ = '%';
      *out++ = kHexUpper[c >> 4];
      *out++ = kHexUpper[c & 0xF];
    }
  }
  *out = '\0';
  if (aOutLength) {
    *aOutLength = size_t(out - result);
  }
  return result;
}

bqresult UnescapeURLFallible(const char* aStr, size_t aLength, uint32_t aFlags, bqACString& aResult,
                             bool* aDidAppend) {
  *aDidAppend = false;
  if (!aStr) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Must come before the overlap test, whose pointer arithmetic needs a real length instead of
  // kEscapeMeasure.
  if (!ResolveLength(aStr, &aLength)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  if (Overlaps(aStr, aLength, aResult)) {
    bqCString copy;
    if (!copy.AssignCharsFallible(aStr, aLength)) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    return UnescapeURLFallible(copy.Data(), copy.Length(), aFlags, aResult, aDidAppend);
  }
  bool writing = false;
  char* dest = nullptr;
  size_t written = 0;
  // Decoding only shrinks the text, so aLength bytes are enough and dest stays valid until the
  // final Truncate cuts the unused tail.
  const auto startWriting = [&](size_t aCopied) {
    if (!aResult.SetLengthFallible(aLength)) {
      return false;
    }
    dest = aResult.BeginWriting();
    memcpy(dest, aStr, aCopied);
    written = aCopied;
    writing = true;
    return true;
  };
  if ((aFlags & ESCAPE_URL_ALWAYS_COPY) && !startWriting(0)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  const bool hostOnly = (aFlags & ESCAPE_URL_HOST) != 0;
  const bool skipControl = (aFlags & ESCAPE_URL_SKIP_CONTROL) != 0;
  for (size_t i = 0; i < aLength; ++i) {
    const char c = aStr[i];
    // Two more characters must follow, so a cut-off escape such as "%4" at the end is copied
    // literally.
    if (c == '%' && aLength - i > 2) {
      const int high = HexValue(aStr[i + 1]);
      const int low = HexValue(aStr[i + 2]);
      if (high >= 0 && low >= 0) {
        const uint8_t decoded = uint8_t(high * 16 + low);
        const bool ascii = decoded < 0x80;
        // In host mode a decoded ASCII byte must be allowed by the table: "%41" becomes 'A', but
        // "%2F" stays because '/' has no host bit. A refused escape falls through and is copied
        // one character at a time.
        const bool allowed =
            (!hostOnly || !ascii || (aFlags & kURLTable[decoded]) != 0) &&
            (ascii ? !(aFlags & ESCAPE_URL_ONLY_NONASCII) : !(aFlags & ESCAPE_URL_ONLY_ASCII)) &&
            (!skipControl || (decoded >= 0x20 && decoded != 0x7F));
        if (allowed) {
          if (!writing && !startWriting(i)) {
            return BQ_ERROR_OUT_OF_MEMORY;
          }
          dest[written++] = char(decoded);
          // Skips the digits so that decoded output is not looked at again: "%2541" becomes "%41",
          // not "A".
          i += 2;
          continue;
        }
      }
    }
    if (writing) {
      dest[written++] = c;
    }
  }
  if (writing) {
    aResult.Truncate(uint32_t(written));
  }
  *aDidAppend = writing;
  return BQ_OK;
}

bool UnescapeURL(const char* aStr, size_t aLength, uint32_t aFlags, bqACString& aResult) {
  bool appended = false;
  if (UnescapeURLFallible(aStr, aLength, aFlags, aResult, &appended) == BQ_ERROR_OUT_OF_MEMORY) {
    halvane::AbortOnOutOfMemory(aLength);
  }
  return appended;
}

int32_t UnescapeInPlace(char* aStr) {
  char* out = aStr;
  for (const char* p = aStr; *p; ++p) {
    int high, low;
    // HexValue gives -1 for the terminator, so p[2] is not read when the text ends after '%' or
    // p[1]. The write position never passes p, which makes decoding in place possible.
    if (*p == '%' && (high = HexValue(p[1])) >= 0 && (low = HexValue(p[2])) >= 0) {
      *out++ = char(high * 16 + low);
      p += 2;
    } else {
      *out++ = *p;
    }
  }
  *out = '\0';
  // Counts decoded zero bytes too: "a%00b" returns 3, while strlen would then stop at 1.
  return int32_t(out - aStr);
}

char* UnescapeCString(char* aStr) {
  UnescapeInPlace(aStr);
  return aStr;
}

void EscapeHTMLInto(const bqACString& aStr, bqACString& aResult) {
  const uint32_t length = aStr.Length();
  // The input may be the output itself: read it from a stable copy in that case.
  if (&aStr == &aResult) {
    bqCString copy(aStr);
    EscapeHTMLInto(copy, aResult);
    return;
  }
  // Only a lower bound, as entities make the text longer; the sum is formed in 64 bits so that it
  // cannot wrap at 32.
  aResult.ReserveCapacity(uint64_t(aResult.Length()) + length);
  const char* p = aStr.Data();
  const char* runStart = p;
  const char* const end = p + length;
  for (; p != end; ++p) {
    const char* entity;
    size_t entityLength;
    switch (*p) {
      case '&':
        entity = "&amp;";
        entityLength = 5;
        break;
      case '\'':
        // HTML 4 defines no &apos;, but accepts the numeric form.
        entity = "&#39;";
        entityLength = 5;
        break;
      case '<':
        entity = "&lt;";
        entityLength = 4;
        break;
      case '>':
        entity = "&gt;";
        entityLength = 4;
        break;
      case '"':
        entity = "&quot;";
        entityLength = 6;
        break;
      default:
        // Continues the for loop, so the code after the switch runs only with an entity chosen.
        continue;
    }
    // Plain text goes out in runs: "a<b" appends "a", then "&lt;", and the tail "b" after the
    // loop.
    aResult.AppendChars(runStart, size_t(p - runStart));
    aResult.AppendChars(entity, entityLength);
    runStart = p + 1;
  }
  aResult.AppendChars(runStart, size_t(end - runStart));
}
