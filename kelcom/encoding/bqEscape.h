// Percent-escaping of URL parts and back, the character-class escaper, escaping of 16-bit text
// through a caller's predicate, and HTML entity escaping. Stateless; the tables are constant.
//
// The URL escapers append to their output only once something has to change and report whether
// it did: when nothing changed the caller keeps using its input.
//
//   bqAutoCString escaped;
//   const bool changed = EscapeURLChars(path, bqACString::kMeasure, ESCAPE_URL_FILEPATH, escaped);
#ifndef KELCOM_ENCODING_BQESCAPE_H_
#define KELCOM_ENCODING_BQESCAPE_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

// Which URL parts a byte is escaped for, and the modifiers of the URL escapers.
enum EscapeMask : uint32_t {
  ESCAPE_URL_SCHEME = 0x1,
  ESCAPE_URL_USERNAME = 0x2,
  ESCAPE_URL_PASSWORD = 0x4,
  ESCAPE_URL_HOST = 0x8,
  ESCAPE_URL_DIRECTORY = 0x10,
  ESCAPE_URL_FILE_BASENAME = 0x20,
  ESCAPE_URL_FILE_EXTENSION = 0x40,
  ESCAPE_URL_PARAM = 0x80,
  ESCAPE_URL_QUERY = 0x100,
  ESCAPE_URL_REF = 0x200,
  ESCAPE_URL_FILEPATH = 0x70,
  ESCAPE_URL_MINIMAL = 0x3FF,
  // Escape '%' too.
  ESCAPE_URL_FORCED = 0x400,
  // Leave bytes 0x80-0xFF alone.
  ESCAPE_URL_ONLY_ASCII = 0x800,
  // Escape only bytes outside 0x20-0x7E.
  ESCAPE_URL_ONLY_NONASCII = 0x1000,
  // Produce the output even when nothing changes.
  ESCAPE_URL_ALWAYS_COPY = 0x2000,
  ESCAPE_URL_COLON = 0x4000,
  // When unescaping, keep the escapes of control bytes (0x00-0x1F, 0x7F).
  ESCAPE_URL_SKIP_CONTROL = 0x8000,
  ESCAPE_URL_SPACES = 0x10000,
  ESCAPE_URL_EXT_HANDLER = 0x20000,
};

// Character classes of EscapeWithMask.
enum EscapeMaskClass : uint32_t {
  ESCAPE_ALL = 0,
  ESCAPE_XALPHAS = 1,
  ESCAPE_XPALPHAS = 2,
  ESCAPE_URL_PATH = 4,
  ESCAPE_URL_APPLE_EXTRA = 8,
};

// As a length argument: the text is terminated; measure it.
inline constexpr size_t kEscapeMeasure = size_t(-1);

// The core URL escaper. Appends to aResult; *aDidAppend tells whether anything was written. An
// ASCII byte whose entry in the optional 256-entry aDropTable is 1 is left out of the output.
bqresult EscapeURLSpan(const char* aStr, size_t aLength, uint32_t aFlags, const bool* aDropTable,
                       bqACString& aResult, bool* aDidAppend);
// True when anything changed; allocation failure stops the process.
bool EscapeURLChars(const char* aStr, size_t aLength, uint32_t aFlags, bqACString& aResult);
bool EscapeURLView(const bqACString& aStr, uint32_t aFlags, bqACString& aResult);
// On failure aResult is empty; when nothing changed it shares aStr's buffer.
bqresult EscapeURLString(const bqACString& aStr, uint32_t aFlags, bqACString& aResult);
bqresult EscapeURLFiltered(const bqACString& aStr, uint32_t aFlags, const bool* aDropTable,
                           bqACString& aResult);

namespace halvane::detail {
// Appends the escape of aUnit ("%XX", or "%uXXXX" from 256 on) to aOut.
void AppendWideEscape(char16_t aUnit, bqAString& aOut);
}  // namespace halvane::detail

// Escapes every unit of aStr for which aPredicate(unit) is true. Returns aStr when nothing was
// escaped, else aResult.
template <typename Predicate>
const bqAString& EscapeURLWhere(const bqAString& aStr, Predicate&& aPredicate, bqAString& aResult) {
  const char16_t* const begin = aStr.BeginReading();
  const char16_t* const end = aStr.EndReading();
  const char16_t* runStart = begin;
  bool escaped = false;
  for (const char16_t* p = begin; p != end; ++p) {
    if (!aPredicate(*p)) {
      continue;
    }
    if (!escaped) {
      escaped = true;
      aResult.Truncate();
      aResult.ReserveCapacity(aStr.Length());
    }
    aResult.AppendChars(runStart, size_t(p - runStart));
    halvane::detail::AppendWideEscape(*p, aResult);
    runStart = p + 1;
  }
  if (!escaped) {
    return aStr;
  }
  aResult.AppendChars(runStart, size_t(end - runStart));
  return aResult;
}

// A new terminated block from malloc (the caller frees it) in which every byte outside aMask's
// classes is "%XX" (with ESCAPE_XPALPHAS a space is '+'); null for null input or when the size
// does not fit 32 bits. *aOutLength (when given) gets the length without the terminator.
char* EscapeWithMask(const char* aStr, size_t aLength, size_t* aOutLength, uint32_t aMask);

// Percent-unescaping into aResult (replacing its content when anything is decoded; untouched
// otherwise). *aDidAppend tells whether aResult was written.
bqresult UnescapeURLFallible(const char* aStr, size_t aLength, uint32_t aFlags, bqACString& aResult,
                             bool* aDidAppend);
// True when anything was decoded; allocation failure stops the process.
bool UnescapeURL(const char* aStr, size_t aLength, uint32_t aFlags, bqACString& aResult);

// Decodes the escapes of a terminated text in place; returns the new length.
int32_t UnescapeInPlace(char* aStr);
// The same, returning aStr.
char* UnescapeCString(char* aStr);

// Appends aStr to aResult with & ' < > " written as entities.
void EscapeHTMLInto(const bqACString& aStr, bqACString& aResult);

#endif  // KELCOM_ENCODING_BQESCAPE_H_
