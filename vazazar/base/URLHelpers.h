// Free functions around URL text: scheme and character-class checks, IPv4 and IPv6 address
// checks and normalisation, the bracketed-host and IPv4-host forms of the URL Standard, file-URL
// helpers, the Content-Type parsers and the HTTP reason phrases. Reentrant; no state.
#ifndef VAZAZAR_BASE_URLHELPERS_H_
#define VAZAZAR_BASE_URLHELPERS_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

namespace halvane::net {

// ASCII letters, digits, '+', '-' and '.'.
bool IsValidSchemeChar(char aChar);
// An ASCII letter followed by scheme characters; false for empty text.
bool IsValidSchemeText(const char* aText, uint32_t aLength);
inline bool IsValidSchemeText(const bqACString& aText) {
  return IsValidSchemeText(aText.Data(), aText.Length());
}
// The scheme of aSpec, lower-cased: leading bytes <= 0x20 are skipped and TAB, CR and LF inside
// the scheme dropped; BQ_ERROR_MALFORMED_URI when no valid scheme followed by ':' starts it.
bqresult ExtractSchemeText(const bqACString& aSpec, bqACString& aScheme);

// Four dotted decimal parts of at most 255, without leading zeros.
bool IsValidIPv4Address(const char* aText, uint32_t aLength);
// Eight hex groups, one "::", or a dotted IPv4 tail; without brackets.
bool IsValidIPv6Address(const char* aText, uint32_t aLength);

// Whether the last label (one empty last label ignored) is decimal digits or "0x" hex.
bool HostEndsInNumber(const bqACString& aHost);
// The URL Standard's IPv4 parser, written as "%d.%d.%d.%d"; BQ_ERROR_FAILURE when invalid.
bqresult NormalizeIPv4Host(const bqACString& aHost, bqACString& aResult);
// A bracketed IPv6 literal as '[' compressed address ']'; BQ_ERROR_MALFORMED_URI when invalid.
bqresult ParseBracketedHost(const bqACString& aHost, bqACString& aResult);
// The URL Standard's serialisation of sixteen-bit pieces: the longest run of zero pieces (two
// or more) is written as "::".
void SerializeIPv6(const uint16_t (&aPieces)[8], bqACString& aResult);

// First position of [aBegin, aEnd) whose byte is not in aSet, or aEnd.
const char* FindCharNotInSet(const char* aBegin, const char* aEnd, const char* aSet);
// Last such position scanning back from aEnd - 1, or aBegin - 1 when every byte is in the set.
const char* FindLastCharNotInSet(const char* aBegin, const char* aEnd, const char* aSet);

// The reason phrase of an HTTP status; "No Reason Phrase" and false for unknown codes.
bool StatusTextForCode(uint16_t aCode, bqACString& aText);

// Backslashes before the first '#' become '/'; true (and aResult written) when any did.
bool NormalizeFileURLSlashes(const bqACString& aURL, bqACString& aResult);
// Directory, base name and extension of a file URL (never a host).
bqresult ParseFileURLParts(const bqACString& aURL, bqACString& aDirectory, bqACString& aBaseName,
                           bqACString& aExtension);

// Finds ',' or ';' outside quoted strings from aStart; the length of aText when none.
uint32_t FindMediaDelimiter(const bqACString& aText, uint32_t aStart, char aDelimiter);
// A response Content-Type header, possibly listing several media types: the last acceptable
// one wins. aCharsetStart/aCharsetEnd may be null.
void ParseContentTypeHeader(const bqACString& aHeader, bqACString& aType, bqACString& aCharset,
                            bool* aHadCharset, int32_t* aCharsetStart = nullptr,
                            int32_t* aCharsetEnd = nullptr);
// A request Content-Type: one media type and nothing but blanks after its parameters.
void ParseStrictContentType(const bqACString& aHeader, bqACString& aType, bqACString& aCharset,
                            bool* aHadCharset);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_URLHELPERS_H_
