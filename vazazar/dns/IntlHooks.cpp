/*
 * Holds the process-wide table of domain-name and encoding functions, which starts out with the
 * ASCII-only defaults defined here. Those defaults handle plain ASCII hosts and answer with an
 * error, after a warning logged once, where real Unicode or Punycode processing would be needed.
 * GetIntlHooks returns a reference to the one installed table and SetIntlHooks overwrites that
 * object in place without a lock, so a replacement belongs before other threads use the hooks.
 */
#include "vazazar/dns/IntlHooks.h"

#include <atomic>

#include "kelcom/diagnostics/Logging.h"

namespace halvane::net {
namespace {

LazyLogModuleHandle sIntlLog("IDN");

void LogMissingOnce() {
  static std::atomic<bool> sLogged{false};
  // exchange returns the old value, so only one of several racing threads logs.
  if (!sLogged.exchange(true)) {
    HLV_LOG(sIntlLog, LogLevel::Warning,
            "domain-name conversion is not available: non-ASCII and Punycode hosts are refused");
  }
}

int HexValue(char aChar) {
  if (aChar >= '0' && aChar <= '9') {
    return aChar - '0';
  }
  // Setting bit 0x20 folds upper case to lower: 'F' becomes 'f' and gives 15.
  if ((aChar | 0x20) >= 'a' && (aChar | 0x20) <= 'f') {
    return (aChar | 0x20) - 'a' + 10;
  }
  return -1;
}

// Code points the URL Standard forbids in a domain (ASCII only; others never get here).
bool IsForbiddenDomainByte(unsigned char aByte) {
  if (aByte <= 0x20 || aByte == 0x7F) {
    return true;
  }
  switch (aByte) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// The ASCII case of UTS #46 processing: lower-casing and the forbidden-byte check. Refuses what
// needs the real conversion.
bqresult ASCIIOnlyToASCII(const bqACString& aDomain, bqACString& aOut,
                          bool aAnyVisibleASCII = false) {
  // Collecting into a local string leaves aOut untouched when a later byte is refused.
  bqAutoCString out;
  const char* const begin = aDomain.BeginReading();
  const char* const end = aDomain.EndReading();
  const char* label = begin;
  // Runs one step past the last byte so that the final label gets its prefix test as well; the
  // break below comes before that position is read.
  for (const char* p = begin; p <= end; ++p) {
    if (p == end || *p == '.') {
      // Mode 1 keeps ASCII as it is; otherwise a Punycode label needs the real decoder.
      if (!aAnyVisibleASCII && p - label >= 4 && (label[0] | 0x20) == 'x' &&
          (label[1] | 0x20) == 'n' && label[2] == '-' && label[3] == '-') {
        LogMissingOnce();
        return BQ_ERROR_MALFORMED_URI;
      }
      label = p + 1;
      if (p == end) {
        break;
      }
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      LogMissingOnce();
      return BQ_ERROR_MALFORMED_URI;
    }
    // The lenient mode refuses only controls, space and DEL, so ':' or '%' passes there but not in
    // the strict mode.
    if (aAnyVisibleASCII ? (c <= 0x20 || c == 0x7F) : IsForbiddenDomainByte(c)) {
      return BQ_ERROR_MALFORMED_URI;
    }
    out.AppendChar((c >= 'A' && c <= 'Z') ? char(c + 32) : char(c));
  }
  aOut.AssignString(out);
  return BQ_OK;
}

bqresult DefaultToASCII(const bqACString& aDomain, bool aAnyVisibleASCII, bqACString& aASCII) {
  return ASCIIOnlyToASCII(aDomain, aASCII, aAnyVisibleASCII);
}

bqresult DefaultToUnicode(const bqACString& aDomain, bqACString& aUnicode) {
  // Without Punycode labels an ASCII domain has the same Unicode form, so the strict ASCII path
  // serves both directions.
  return ASCIIOnlyToASCII(aDomain, aUnicode);
}

bqresult DefaultDisplayAndASCII(const bqACString& aHost, bqACString& aDisplay, bqACString& aASCII) {
  // Both outputs are emptied before aHost is read, so aHost must not be the same string as either.
  aDisplay.Truncate();
  aASCII.Truncate();
  bqAutoCString decoded;
  const char* const begin = aHost.BeginReading();
  const char* const end = aHost.EndReading();
  for (const char* p = begin; p < end; ++p) {
    // Decodes once and copies an incomplete escape as it is: "%41%2" becomes "A%2". The leftover
    // '%' is then refused by the strict check, as is the "%41" that "%2541" decodes to.
    if (*p == '%' && end - p >= 3 && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
      decoded.AppendChar(char(HexValue(p[1]) * 16 + HexValue(p[2])));
      p += 2;
    } else {
      decoded.AppendChar(*p);
    }
  }
  if (decoded.IsEmpty()) {
    return BQ_ERROR_MALFORMED_URI;
  }
  return ASCIIOnlyToASCII(decoded, aDisplay);
}

// An ASCII host is its own display form (the UTS #46 display conversion keeps ASCII outside
// Punycode labels as it is).
bqresult DefaultToDisplay(const bqACString& aASCIIHost, bqACString& aDisplay) {
  for (uint32_t i = 0; i < aASCIIHost.Length(); ++i) {
    const unsigned char c = static_cast<unsigned char>(aASCIIHost.CharAt(i));
    const bool labelStart = i == 0 || aASCIIHost.CharAt(i - 1) == '.';
    // The length test guards the three reads ahead. Case and forbidden bytes are not handled here,
    // so the input should already be a converted ASCII host.
    if (c >= 0x80 || (labelStart && i + 4 <= aASCIIHost.Length() && (c | 0x20) == 'x' &&
                      (aASCIIHost.CharAt(i + 1) | 0x20) == 'n' && aASCIIHost.CharAt(i + 2) == '-' &&
                      aASCIIHost.CharAt(i + 3) == '-')) {
      LogMissingOnce();
      return BQ_ERROR_MALFORMED_URI;
    }
  }
  aDisplay.AssignString(aASCIIHost);
  return BQ_OK;
}

bool DefaultLookupEncoding(const char* aLabel, bqACString& aName) {
  bqAutoCString label;
  label.AssignChars(aLabel);
  // Trimming and lower-casing come first, so " UTF8 " is found as "utf8" and named "UTF-8".
  label.StripASCIIWhitespace();
  label.ToLowerCaseASCIIInPlace();
  if (label.EqualsLiteral("utf-8") || label.EqualsLiteral("utf8") ||
      label.EqualsLiteral("unicode-1-1-utf-8")) {
    aName.AssignLiteral("UTF-8");
    return true;
  }
  if (label.EqualsLiteral("utf-16be")) {
    aName.AssignLiteral("UTF-16BE");
    return true;
  }
  if (label.EqualsLiteral("utf-16le") || label.EqualsLiteral("utf-16")) {
    aName.AssignLiteral("UTF-16LE");
    return true;
  }
  static std::atomic<bool> sLogged{false};
  if (!sLogged.exchange(true)) {
    HLV_LOG(sIntlLog, LogLevel::Warning,
            "legacy encodings are not available: query text is encoded as UTF-8");
  }
  // aName is left as the caller passed it.
  return false;
}

bqresult DefaultEncodeFromUTF8(const bqACString&, const char*, size_t, bqACString&, uint32_t*,
                               size_t*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

IntlHooks& Installed() {
  // Created on first use, so the defaults are in place even for a call made during static
  // initialization elsewhere.
  static IntlHooks sHooks = DefaultIntlHooks();
  return sHooks;
}

}  // namespace

IntlHooks DefaultIntlHooks() {
  // Designated initializers must follow the order in which IntlHooks declares its members.
  return IntlHooks{
      .domainToASCII = DefaultToASCII,
      .domainToUnicode = DefaultToUnicode,
      .domainToDisplayAndASCII = DefaultDisplayAndASCII,
      .domainToDisplay = DefaultToDisplay,
      .lookupEncoding = DefaultLookupEncoding,
      .encodeFromUTF8 = DefaultEncodeFromUTF8,
  };
}

const IntlHooks& GetIntlHooks() { return Installed(); }
void SetIntlHooks(const IntlHooks& aHooks) { Installed() = aHooks; }

}  // namespace halvane::net
