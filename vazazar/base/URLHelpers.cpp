/*
 * Parses and checks the text pieces that URLs and HTTP headers are made of: schemes, IPv4 and IPv6
 * hosts, file URL paths and Content-Type values. For hosts, HostEndsInNumber tells whether the
 * last label is numeric, NormalizeIPv4Host writes the dotted form, and ParseBracketedHost runs
 * ParseIPv6 and then SerializeIPv6. For Content-Type, FindMediaDelimiter cuts the header at
 * separators outside quotes and ParseMediaType merges each piece into the results.
 */
#include "vazazar/base/URLHelpers.h"

#include <string.h>

#include "vazazar/base/URLParsers.h"
#include "vazazar/base/URLPreferences.h"

namespace halvane::net {
namespace {

bool IsAsciiAlpha(char aChar) {
  return (aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z');
}
bool IsAsciiDigit(char aChar) { return aChar >= '0' && aChar <= '9'; }
bool IsHexDigit(char aChar) {
  return IsAsciiDigit(aChar) || (aChar >= 'a' && aChar <= 'f') || (aChar >= 'A' && aChar <= 'F');
}
// aChar has to be a hex digit. Setting bit 0x20 lowers a letter, so 'F' gives 'f' - 'a' + 10 = 15.
int HexValue(char aChar) {
  if (IsAsciiDigit(aChar)) {
    return aChar - '0';
  }
  return (aChar | 0x20) - 'a' + 10;
}

bool IsLWS(char aChar) { return aChar == ' ' || aChar == '\t'; }
bool IsMediaTerminator(char aChar) {
  return aChar == ' ' || aChar == '\t' || aChar == ';' || aChar == '\0';
}

}  // namespace

bool IsValidSchemeChar(char aChar) {
  return IsAsciiAlpha(aChar) || IsAsciiDigit(aChar) || aChar == '+' || aChar == '-' || aChar == '.';
}

bool IsValidSchemeText(const char* aText, uint32_t aLength) {
  if (aLength == 0 || !IsAsciiAlpha(aText[0])) {
    return false;
  }
  for (uint32_t i = 1; i < aLength; ++i) {
    if (!IsValidSchemeChar(aText[i])) {
      return false;
    }
  }
  return true;
}

// Gives the lower-case scheme before the first ':' and writes aScheme only on success. Text that
// reaches its end or a character not allowed in a scheme before a ':' is malformed, which
// BQ_NewURI takes as a sign of a relative spec: "a/b:c" stops at '/'.
bqresult ExtractSchemeText(const bqACString& aSpec, bqACString& aScheme) {
  const char* p = aSpec.BeginReading();
  const char* const end = aSpec.EndReading();
  // Leading control characters and spaces are skipped; the cast keeps bytes from 0x80 up from
  // counting as negative and being skipped too.
  while (p < end && static_cast<unsigned char>(*p) <= 0x20) {
    ++p;
  }
  bqAutoCString scheme;
  for (; p < end; ++p) {
    const char c = *p;
    // Tabs and line breaks are dropped wherever they stand, so "ht\ntp:" gives "http".
    if (c == '\t' || c == '\r' || c == '\n') {
      continue;
    }
    if (c == ':') {
      if (scheme.IsEmpty()) {
        return BQ_ERROR_MALFORMED_URI;
      }
      scheme.ToLowerCaseASCIIInPlace();
      aScheme.AssignString(scheme);
      return BQ_OK;
    }
    if (scheme.IsEmpty() ? !IsAsciiAlpha(c) : !IsValidSchemeChar(c)) {
      return BQ_ERROR_MALFORMED_URI;
    }
    scheme.AppendChar(c);
  }
  return BQ_ERROR_MALFORMED_URI;
}

// Strict dotted form: exactly four decimal parts from 0 to 255, with no leading zeros, no
// shorthand and no closing dot. NormalizeIPv4Host accepts far more, such as "0x7f.1".
bool IsValidIPv4Address(const char* aText, uint32_t aLength) {
  uint32_t parts = 0;
  uint32_t i = 0;
  while (i < aLength) {
    uint32_t digits = 0;
    uint32_t value = 0;
    const uint32_t start = i;
    // Reading a fourth digit is enough to reject the part, and the cap keeps value at 9999 or
    // less.
    while (i < aLength && IsAsciiDigit(aText[i]) && digits < 4) {
      value = value * 10 + uint32_t(aText[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && aText[start] == '0')) {
      return false;
    }
    ++parts;
    if (i == aLength) {
      break;
    }
    if (aText[i] != '.' || parts == 4) {
      return false;
    }
    ++i;
    if (i == aLength) {
      return false;  // ends with '.'
    }
  }
  return parts == 4;
}

bool IsValidIPv6Address(const char* aText, uint32_t aLength) {
  if (aLength < 2) {
    return false;
  }
  uint32_t i = 0;
  if (aText[0] == ':') {
    if (aText[1] != ':') {
      return false;
    }
  }
  uint32_t groups = 0;
  bool compressed = false;
  if (aText[0] == ':') {
    compressed = true;
    i = 2;
    if (i < aLength && aText[i] == ':') {
      return false;
    }
  }
  while (i < aLength) {
    const uint32_t start = i;
    uint32_t digits = 0;
    while (i < aLength && IsHexDigit(aText[i]) && digits < 5) {
      ++digits;
      ++i;
    }
    if (i < aLength && aText[i] == '.') {
      // A dotted IPv4 tail counts as two groups.
      if (!IsValidIPv4Address(aText + start, aLength - start)) {
        return false;
      }
      groups += 2;
      i = aLength;
      break;
    }
    if (digits == 0 || digits > 4) {
      return false;
    }
    ++groups;
    if (i == aLength) {
      break;
    }
    if (aText[i] != ':') {
      return false;
    }
    ++i;
    if (i == aLength) {
      return false;  // a single trailing ':'
    }
    if (aText[i] == ':') {
      if (compressed) {
        return false;
      }
      compressed = true;
      ++i;
      if (i < aLength && aText[i] == ':') {
        return false;
      }
    }
  }
  // The "::" has to stand for at least one group, so at most 7 others fit: "::1" has 1 and passes.
  // Without it all 8 are needed.
  return compressed ? groups <= 7 : groups == 8;
}

// Looks at the last label only, after dropping one closing dot: "a.b.7" and "a.0x1f" end in
// numbers, "7.b" does not. A true result does not promise a valid address; "1.09" passes here and
// then fails in NormalizeIPv4Host, where the leading 0 makes 9 a bad octal digit.
bool HostEndsInNumber(const bqACString& aHost) {
  const char* begin = aHost.BeginReading();
  const char* end = aHost.EndReading();
  if (end > begin && end[-1] == '.') {
    --end;
  }
  const char* label = end;
  while (label > begin && label[-1] != '.') {
    --label;
  }
  if (label == end) {
    return false;
  }
  bool allDigits = true;
  for (const char* p = label; p < end; ++p) {
    allDigits = allDigits && IsAsciiDigit(*p);
  }
  if (allDigits) {
    return true;
  }
  if (end - label >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (const char* p = label + 2; p < end; ++p) {
      if (!IsHexDigit(*p)) {
        return false;
      }
    }
    return true;
  }
  return false;
}

namespace {

// One part of the URL Standard's IPv4 parser; false when it is not a number.
bool ParseIPv4Number(const char* aBegin, const char* aEnd, uint64_t* aValue) {
  if (aBegin == aEnd) {
    return false;
  }
  // The prefix sets the radix: "0x1f" is 31, "017" is 15 and "17" is 17. A lone "0" is too short
  // for the octal case and is read as decimal.
  uint32_t radix = 10;
  if (aEnd - aBegin >= 2 && aBegin[0] == '0' && (aBegin[1] == 'x' || aBegin[1] == 'X')) {
    radix = 16;
    aBegin += 2;
  } else if (aEnd - aBegin >= 2 && aBegin[0] == '0') {
    radix = 8;
    aBegin += 1;
  }
  uint64_t value = 0;
  for (const char* p = aBegin; p < aEnd; ++p) {
    uint32_t digit;
    if (radix == 16 && IsHexDigit(*p)) {
      digit = uint32_t(HexValue(*p));
    } else if (IsAsciiDigit(*p) && uint32_t(*p - '0') < radix) {
      digit = uint32_t(*p - '0');
    } else {
      return false;
    }
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull) {
      value = 0x100000000ull;  // too large for any part; keeps the product bounded
    }
  }
  *aValue = value;
  return true;
}

}  // namespace

// Takes one to four parts in decimal, octal or hex, and the last part fills all the bytes the
// others leave. aResult is touched only after every check has passed.
bqresult NormalizeIPv4Host(const bqACString& aHost, bqACString& aResult) {
  const char* begin = aHost.BeginReading();
  const char* end = aHost.EndReading();
  if (end > begin && end[-1] == '.') {
    --end;
  }
  uint64_t parts[4];
  uint32_t count = 0;
  const char* p = begin;
  while (true) {
    const char* dot = p;
    while (dot < end && *dot != '.') {
      ++dot;
    }
    // The count test comes first, since a fifth part would be written past the end of parts.
    if (count == 4 || !ParseIPv4Number(p, dot, &parts[count])) {
      return BQ_ERROR_FAILURE;
    }
    ++count;
    if (dot == end) {
      break;
    }
    p = dot + 1;
  }
  for (uint32_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) {
      return BQ_ERROR_FAILURE;
    }
  }
  // The last part may use 32, 24, 16 or 8 bits for 1, 2, 3 or 4 parts. "127.1" has two, so its 1
  // must stay below 2^24.
  const uint32_t lastBits = 8 * (5 - count);
  if (lastBits < 64 && parts[count - 1] >= (uint64_t(1) << lastBits)) {
    return BQ_ERROR_FAILURE;
  }
  uint64_t address = parts[count - 1];
  for (uint32_t i = 0; i + 1 < count; ++i) {
    address += parts[i] << (8 * (3 - i));
  }
  aResult.Truncate();
  for (int shift = 24; shift >= 0; shift -= 8) {
    aResult.AppendUint32(uint32_t((address >> shift) & 0xFF));
    if (shift) {
      aResult.AppendChar('.');
    }
  }
  return BQ_OK;
}

// Appends to aResult without clearing it, which lets ParseBracketedHost put '[' in first. The
// longest run of zero pieces is shortened to "::", and of two equal runs the first is taken.
void SerializeIPv6(const uint16_t (&aPieces)[8], bqACString& aResult) {
  int bestStart = -1;
  // Starting at 1 means that a single zero piece is written as "0", not shortened.
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (aPieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && aPieces[j] == 0) {
      ++j;
    }
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      // Past index 0 the piece before has already written one ':', so one more completes the "::".
      // The jump leaves i on the last zero of the run and the loop moves it on.
      aResult.AppendChars(i == 0 ? "::" : ":", i == 0 ? 2 : 1);
      i += bestLength - 1;
      continue;
    }
    const uint16_t piece = aPieces[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (piece >> shift) & 0xF;
      if (digit || started || shift == 0) {
        aResult.AppendChar(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) {
      aResult.AppendChar(':');
    }
  }
}

namespace {

// The URL Standard's IPv6 parser over the text between the brackets.
bool ParseIPv6(const char* aText, uint32_t aLength, uint16_t (&aPieces)[8]) {
  memset(aPieces, 0, sizeof(aPieces));
  int pieceIndex = 0;
  int compress = -1;
  uint32_t p = 0;
  // Gives '\0' past the end, so looking one character ahead needs no check of its own.
  auto at = [&](uint32_t aIndex) -> char { return aIndex < aLength ? aText[aIndex] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') {
      return false;
    }
    p += 2;
    compress = ++pieceIndex;
  }
  while (p < aLength) {
    if (pieceIndex == 8) {
      return false;
    }
    if (at(p) == ':') {
      if (compress >= 0) {
        return false;
      }
      ++p;
      compress = ++pieceIndex;
      continue;
    }
    uint32_t value = 0;
    int length = 0;
    while (length < 4 && p < aLength && IsHexDigit(at(p))) {
      value = value * 16 + uint32_t(HexValue(at(p)));
      ++p;
      ++length;
    }
    // The hex digits just read belong to the first decimal part, so p goes back to read them
    // again. The tail fills two pieces, hence the limit of 6 on pieceIndex.
    if (at(p) == '.' && p < aLength) {
      if (length == 0) {
        return false;
      }
      p -= uint32_t(length);
      if (pieceIndex > 6) {
        return false;
      }
      int numbersSeen = 0;
      while (p < aLength) {
        int ipv4Piece = -1;
        if (numbersSeen > 0) {
          if (at(p) == '.' && numbersSeen < 4) {
            ++p;
          } else {
            return false;
          }
        }
        if (!IsAsciiDigit(at(p)) || p >= aLength) {
          return false;
        }
        while (p < aLength && IsAsciiDigit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4Piece == -1) {
            ipv4Piece = number;
          } else if (ipv4Piece == 0) {
            // A part that is already 0 takes no further digit, so "01" is rejected.
            return false;
          } else {
            ipv4Piece = ipv4Piece * 10 + number;
          }
          if (ipv4Piece > 255) {
            return false;
          }
          ++p;
        }
        aPieces[pieceIndex] = uint16_t(aPieces[pieceIndex] * 0x100 + ipv4Piece);
        ++numbersSeen;
        if (numbersSeen == 2 || numbersSeen == 4) {
          ++pieceIndex;
        }
      }
      if (numbersSeen != 4) {
        return false;
      }
      break;
    }
    if (p < aLength && at(p) == ':') {
      ++p;
      if (p >= aLength) {
        return false;
      }
    } else if (p < aLength) {
      return false;
    }
    aPieces[pieceIndex] = uint16_t(value);
    ++pieceIndex;
  }
  if (compress >= 0) {
    // The pieces after "::" were stored right behind it and now move to the end. For "::1"
    // compress is 1 and pieceIndex 2, so one swap puts the 1 from slot 1 into slot 7 and a zero
    // into slot 1.
    int swaps = pieceIndex - compress;
    pieceIndex = 7;
    while (pieceIndex != 0 && swaps > 0) {
      const uint16_t t = aPieces[pieceIndex];
      aPieces[pieceIndex] = aPieces[compress + swaps - 1];
      aPieces[compress + swaps - 1] = t;
      --pieceIndex;
      --swaps;
    }
  } else if (pieceIndex != 8) {
    return false;
  }
  return true;
}

}  // namespace

// The brackets are required, and the address comes back in its shortened lower-case form:
// "[0:0:0:0:0:0:0:1]" becomes "[::1]". aResult is untouched on failure.
bqresult ParseBracketedHost(const bqACString& aHost, bqACString& aResult) {
  const uint32_t length = aHost.Length();
  if (length < 2 || aHost.First() != '[' || aHost.Last() != ']') {
    return BQ_ERROR_MALFORMED_URI;
  }
  uint16_t pieces[8];
  if (!ParseIPv6(aHost.Data() + 1, length - 2, pieces)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  aResult.AssignChar('[');
  SerializeIPv6(pieces, aResult);
  aResult.AppendChar(']');
  return BQ_OK;
}

const char* FindCharNotInSet(const char* aBegin, const char* aEnd, const char* aSet) {
  if (!*aSet) {
    return aBegin;
  }
  for (const char* p = aBegin; p < aEnd; ++p) {
    // strchr also finds the terminator of aSet, so a '\0' in the text needs its own test to count
    // as not in the set.
    if (!strchr(aSet, *p) || *p == '\0') {
      return p;
    }
  }
  return aEnd;
}

// Scans backwards and answers aBegin - 1, not aEnd, when every character is in the set or the
// range is empty.
const char* FindLastCharNotInSet(const char* aBegin, const char* aEnd, const char* aSet) {
  for (const char* p = aEnd; p > aBegin; --p) {
    if (!strchr(aSet, p[-1]) || p[-1] == '\0') {
      return p - 1;
    }
  }
  return aBegin - 1;
}

bool StatusTextForCode(uint16_t aCode, bqACString& aText) {
  struct Row {
    uint16_t mCode;
    const char* mText;
  };
  static constexpr Row kRows[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Unsupported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Row& row : kRows) {
    if (row.mCode == aCode) {
      aText.AssignChars(row.mText);
      return true;
    }
  }
  aText.AssignLiteral("No Reason Phrase");
  return false;
}

// Turns each '\' before the first '#' into '/', copying the stretches in between. Without a '\'
// there it returns false and leaves aResult alone, so the caller has to go on using aURL. The two
// must be different strings, because aURL is still read after aResult is cleared.
bool NormalizeFileURLSlashes(const bqACString& aURL, bqACString& aResult) {
  const char* const begin = aURL.BeginReading();
  const char* const end = aURL.EndReading();
  const char* pending = begin;
  bool changed = false;
  for (const char* p = begin; p < end && *p != '#'; ++p) {
    if (*p == '\\') {
      if (!changed) {
        aResult.Truncate();
      }
      aResult.AppendChars(pending, size_t(p - pending));
      aResult.AppendChar('/');
      pending = p + 1;
      changed = true;
    }
  }
  if (changed) {
    aResult.AppendChars(pending, size_t(end - pending));
  }
  return changed;
}

// Parses in three steps, each giving offsets into the text handed to that step, which is why they
// are added up before use. Except for a spec that is too long, the outputs are cleared first; a
// part the parser reports with no length stays empty, and a URL without a path still succeeds.
bqresult ParseFileURLParts(const bqACString& aURL, bqACString& aDirectory, bqACString& aBaseName,
                           bqACString& aExtension) {
  if (aURL.Length() > prefs::StandardURLMaxLength()) {
    return BQ_ERROR_MALFORMED_URI;
  }
  aDirectory.Truncate();
  aBaseName.Truncate();
  aExtension.Truncate();
  bqAutoCString scheme;
  bqresult rv = ExtractSchemeText(aURL, scheme);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (!scheme.EqualsLiteral("file")) {
    return BQ_ERROR_UNEXPECTED;
  }
  EnsureURLParsers();
  bqIURLParser* parser = NoAuthURLParser();
  if (!parser) {
    return BQ_ERROR_UNEXPECTED;
  }
  const char* url = aURL.Data();
  uint32_t pathPos = 0;
  int32_t pathLen = 0;
  rv = parser->ParseURL(url, int32_t(aURL.Length()), nullptr, nullptr, nullptr, nullptr, &pathPos,
                        &pathLen);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (pathLen < 0) {
    return BQ_OK;
  }
  uint32_t filePos = 0;
  int32_t fileLen = 0;
  rv = parser->ParsePath(url + pathPos, pathLen, &filePos, &fileLen, nullptr, nullptr, nullptr,
                         nullptr);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (fileLen < 0) {
    return BQ_OK;
  }
  filePos += pathPos;
  uint32_t dirPos, basePos, extPos;
  int32_t dirLen, baseLen, extLen;
  rv = parser->ParseFilePath(url + filePos, fileLen, &dirPos, &dirLen, &basePos, &baseLen, &extPos,
                             &extLen);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (dirLen > 0) {
    aDirectory.AssignChars(url + filePos + dirPos, uint32_t(dirLen));
  }
  if (baseLen > 0) {
    aBaseName.AssignChars(url + filePos + basePos, uint32_t(baseLen));
  }
  if (extLen > 0) {
    aExtension.AssignChars(url + filePos + extPos, uint32_t(extLen));
  }
  return BQ_OK;
}

namespace {

// Starts from the opening quote and gives the index of the closing one, or the text's length if
// there is none. A backslash takes the next character with it, so \" does not close the string.
uint32_t FindQuotedStringEnd(const bqACString& aText, uint32_t aQuote) {
  const uint32_t length = aText.Length();
  uint32_t p = aQuote + 1;
  while (p < length) {
    const char c = aText.CharAt(p);
    if (c == '\\') {
      p += 2;
      continue;
    }
    if (c == '"') {
      return p;
    }
    ++p;
  }
  return length;
}

// One media type of aText[aStart, aEnd); offsets into the whole header are kept.
void ParseMediaType(const bqACString& aText, uint32_t aStart, uint32_t aEnd, bqACString& aType,
                    bqACString& aCharset, bool* aHadCharset, int32_t* aCharsetStart,
                    int32_t* aCharsetEnd, bool aStrict) {
  // Changes the outputs only if a usable type is found, so an unusable entry leaves what earlier
  // ones set. For "text/html; charset=utf-8" the type is [0, 9), the charset value [19, 24) and
  // the reported parameter span [9, 24), which begins at the ';'.
  const char* const text = aText.Data();
  uint32_t typeStart = aStart;
  while (typeStart < aEnd && IsLWS(text[typeStart])) {
    ++typeStart;
  }
  uint32_t typeEnd = typeStart;
  while (typeEnd < aEnd && !IsMediaTerminator(text[typeEnd])) {
    ++typeEnd;
  }
  uint32_t consumed = typeEnd;
  uint32_t firstSemicolon = typeEnd;
  while (firstSemicolon < aEnd && text[firstSemicolon] != ';') {
    ++firstSemicolon;
  }
  bool charsetFound = false;
  uint32_t charsetValueStart = 0;
  uint32_t charsetValueEnd = 0;
  uint32_t charsetParamStart = 0;
  uint32_t charsetParamEnd = 0;
  if (firstSemicolon < aEnd) {
    uint32_t semicolon = firstSemicolon;
    while (semicolon < aEnd) {
      uint32_t paramEnd = FindMediaDelimiter(aText, semicolon + 1, ';');
      // The search covers the whole header and may stop at a ';' of a later media type, so the end
      // is cut back to aEnd.
      if (paramEnd > aEnd) {
        paramEnd = aEnd;
      }
      uint32_t paramStart = semicolon + 1;
      while (paramStart < paramEnd && IsLWS(text[paramStart])) {
        ++paramStart;
      }
      if (paramEnd - paramStart >= 8 && strncasecmp(text + paramStart, "charset=", 8) == 0) {
        charsetFound = true;
        charsetValueStart = paramStart + 8;
        charsetValueEnd = paramEnd;
        charsetParamStart = semicolon;
        charsetParamEnd = paramEnd;
      }
      consumed = paramEnd;
      semicolon = paramEnd;
    }
  }
  bool quoted = false;
  if (charsetFound) {
    while (charsetValueStart < charsetValueEnd && IsLWS(text[charsetValueStart])) {
      ++charsetValueStart;
    }
    if (charsetValueStart < charsetValueEnd && text[charsetValueStart] == '"') {
      quoted = true;
      uint32_t close = FindQuotedStringEnd(aText, charsetValueStart);
      if (close > charsetValueEnd) {
        close = charsetValueEnd;
      }
      ++charsetValueStart;
      charsetValueEnd = close;
    } else {
      uint32_t end = charsetValueStart;
      while (end < charsetValueEnd && !IsMediaTerminator(text[end])) {
        ++end;
      }
      charsetValueEnd = end;
    }
  }
  const uint32_t typeLength = typeEnd - typeStart;
  if (typeLength == 0 || !memchr(text + typeStart, '/', typeLength)) {
    return;
  }
  if (aStrict) {
    // Without a ';' consumed is the end of the type, so "text/html x" is refused here; parameters
    // carry it on to aEnd.
    for (uint32_t i = consumed; i < aEnd; ++i) {
      if (!IsLWS(text[i])) {
        return;
      }
    }
  } else if (typeLength <= 3 && strncmp(text + typeStart, "*/*", typeLength) == 0) {
    return;
  }
  const bool eq = !aType.IsEmpty() && aType.Length() == typeLength &&
                  strncasecmp(aType.Data(), text + typeStart, typeLength) == 0;
  if (!eq) {
    aType.AssignChars(text + typeStart, typeLength);
    aType.ToLowerCaseASCIIInPlace();
  }
  // A new type drops the charset of the one before: with none of its own, both value offsets are
  // still 0 and aCharset becomes empty, though *aHadCharset stays true.
  if ((!eq && *aHadCharset) || charsetFound) {
    *aHadCharset = true;
    if (quoted) {
      bqAutoCString value;
      for (uint32_t i = charsetValueStart; i < charsetValueEnd; ++i) {
        if (text[i] == '\\' && i + 1 < charsetValueEnd) {
          ++i;
        }
        value.AppendChar(text[i]);
      }
      aCharset.AssignString(value);
    } else {
      aCharset.AssignChars(text + charsetValueStart, charsetValueEnd - charsetValueStart);
    }
    if (charsetFound) {
      if (aCharsetStart) {
        *aCharsetStart = int32_t(charsetParamStart);
      }
      if (aCharsetEnd) {
        *aCharsetEnd = int32_t(charsetParamEnd);
      }
    }
  }
  // Without a charset the span is empty and sits at the first ';' or at the end of the entry.
  if (!eq && !charsetFound) {
    if (aCharsetStart) {
      *aCharsetStart = int32_t(firstSemicolon);
    }
    if (aCharsetEnd) {
      *aCharsetEnd = int32_t(firstSemicolon);
    }
  }
}

}  // namespace

// Gives the first aDelimiter outside quotes, or the text's length. An unclosed quote hides
// everything after it, so the length is returned then as well.
uint32_t FindMediaDelimiter(const bqACString& aText, uint32_t aStart, char aDelimiter) {
  const uint32_t length = aText.Length();
  uint32_t p = aStart;
  while (p < length) {
    const char c = aText.CharAt(p);
    if (c == aDelimiter) {
      return p;
    }
    if (c == '"') {
      const uint32_t close = FindQuotedStringEnd(aText, p);
      if (close >= length) {
        return length;
      }
      p = close + 1;
      continue;
    }
    ++p;
  }
  return length;
}

// Lets each usable comma-separated entry override the one before. aType and aCharset are not
// cleared, so the values the caller passes in stay when no entry replaces them.
void ParseContentTypeHeader(const bqACString& aHeader, bqACString& aType, bqACString& aCharset,
                            bool* aHadCharset, int32_t* aCharsetStart, int32_t* aCharsetEnd) {
  *aHadCharset = false;
  const uint32_t length = aHeader.Length();
  uint32_t start = 0;
  while (true) {
    const uint32_t end = FindMediaDelimiter(aHeader, start, ',');
    ParseMediaType(aHeader, start, end, aType, aCharset, aHadCharset, aCharsetStart, aCharsetEnd,
                   /* aStrict */ false);
    // A closing comma gives one more, empty entry, which ParseMediaType ignores.
    if (end >= length) {
      break;
    }
    start = end + 1;
  }
}

// Accepts a single media type: a comma outside quotes leaves all outputs empty. Parsing goes into
// fresh locals, so nothing the caller passed in is merged.
void ParseStrictContentType(const bqACString& aHeader, bqACString& aType, bqACString& aCharset,
                            bool* aHadCharset) {
  aType.Truncate();
  aCharset.Truncate();
  *aHadCharset = false;
  if (FindMediaDelimiter(aHeader, 0, ',') < aHeader.Length()) {
    return;
  }
  bqAutoCString type;
  bqAutoCString charset;
  bool hadCharset = false;
  ParseMediaType(aHeader, 0, aHeader.Length(), type, charset, &hadCharset, nullptr, nullptr,
                 /* aStrict */ true);
  aType.AssignString(type);
  aCharset.AssignString(charset);
  *aHadCharset = hadCharset;
}

}  // namespace halvane::net
