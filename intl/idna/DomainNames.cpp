// Domain-name conversion over the platform's UTS 46 mapper (ICU, nontransitional, with the bidi
// and joiner checks). The mapper knows no ASCII deny list, so ours is checked on its mapped result;
// its hyphen, empty-label and length complaints are not errors for the engine's callers. Labels
// are then written here: "xn--" and our own Punycode for a label with non-ASCII, lower-cased ASCII
// otherwise. The mapper object is made when the library loads and is only read afterwards.
#include "intl/idna/DomainNames.h"

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "intl/idna/Punycode.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::idna {

namespace {

// Two 64-bit maps over ASCII: bit c of word c / 64.
struct DenyList {
  uint64_t mWords[2];
  bool Contains(char32_t aChar) const {
    return aChar < 128 && (mWords[aChar / 64] >> (aChar % 64)) & 1;
  }
};

constexpr DenyList MakeDenyList(std::string_view aChars, bool aControlsAndSpace) {
  DenyList list{{0, 0}};
  if (aControlsAndSpace) {
    list.mWords[0] = 0x1FFFFFFFFull;  // 0x00 to 0x20
    list.mWords[1] = 1ull << (0x7F - 64);
  }
  for (char c : aChars) {
    list.mWords[uint8_t(c) / 64] |= 1ull << (uint8_t(c) % 64);
  }
  return list;
}

constexpr DenyList kUrlDenyList = MakeDenyList("#%/:<>?@[\\]^|", true);
constexpr DenyList kGlyphfulDenyList = MakeDenyList("", true);
constexpr DenyList kDisplayDenyList = MakeDenyList("#%/:<>?@[\\]^|\"*", true);

// Complaints of the mapper that the engine does not treat as errors.
constexpr uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

UIDNA* OpenMapper() {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* mapper =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status);
  HLV_RELEASE_ASSERT(U_SUCCESS(status) && mapper, "the UTS 46 mapper could not be created");
  return mapper;
}

// Made at load time, before any thread can convert a name; never freed.
const UIDNA* const gMapper = OpenMapper();

// No label is safe without the IDN service: it is then shown in its "xn--" form, which is
// always correct, only less readable.
bool NoLabelIsSafe(const char32_t*, size_t, const char32_t*, size_t) { return false; }

constinit Seam<IdnaHooks> sIdnaSeam({.isLabelSafe = NoLabelIsSafe});

bool IsFastPathAscii(std::string_view aText) {
  for (char c : aText) {
    if (!((c >= 'a' && c <= 'z') || c == '.')) return false;
  }
  return true;
}

std::string_view View(const bqACString* aString) {
  return std::string_view(aString->Data(), aString->Length());
}

// UTS 46 processing into the mapped Unicode domain as code points; false when invalid.
bool Process(std::string_view aSource, const DenyList& aDeny, std::u32string& aMapped) {
  if (aSource.size() > INT32_MAX / 4) {
    return false;
  }
  std::string mapped(aSource.size() * 3 + 16, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uidna_nameToUnicodeUTF8(gMapper, aSource.data(), int32_t(aSource.size()),
                                           mapped.data(), int32_t(mapped.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    mapped.resize(size_t(length));
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToUnicodeUTF8(gMapper, aSource.data(), int32_t(aSource.size()),
                                     mapped.data(), int32_t(mapped.size()), &info, &status);
  }
  if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) {
    return false;
  }
  aMapped.clear();
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(mapped.data());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || aDeny.Contains(char32_t(c))) {
      return false;
    }
    aMapped += char32_t(c);
  }
  return true;
}

void AppendUtf8(std::u32string_view aLabel, bqACString* aDst) {
  for (char32_t c : aLabel) {
    char bytes[4];
    int length = 0;
    if (c < 0x80) {
      bytes[length++] = char(c);
    } else if (c < 0x800) {
      bytes[length++] = char(0xC0 | (c >> 6));
      bytes[length++] = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      bytes[length++] = char(0xE0 | (c >> 12));
      bytes[length++] = char(0x80 | ((c >> 6) & 0x3F));
      bytes[length++] = char(0x80 | (c & 0x3F));
    } else {
      bytes[length++] = char(0xF0 | (c >> 18));
      bytes[length++] = char(0x80 | ((c >> 12) & 0x3F));
      bytes[length++] = char(0x80 | ((c >> 6) & 0x3F));
      bytes[length++] = char(0x80 | (c & 0x3F));
    }
    aDst->AppendChars(bytes, size_t(length));
  }
}

bool IsAsciiLabel(std::u32string_view aLabel) {
  for (char32_t c : aLabel) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Writes one label in its ASCII form; false when it cannot be Punycode-encoded.
bool AppendAsciiLabel(std::u32string_view aLabel, bqACString* aDst) {
  if (IsAsciiLabel(aLabel)) {
    for (char32_t c : aLabel) {
      aDst->AppendChar(char((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c));
    }
    return true;
  }
  std::string encoded = "xn--";
  if (!PunycodeEncode(std::span(aLabel.data(), aLabel.size()), encoded)) {
    return false;
  }
  aDst->AppendChars(encoded.data(), encoded.size());
  return true;
}

template <class Fn>
bool ForEachLabel(std::u32string_view aDomain, Fn aFn) {
  size_t start = 0;
  for (;;) {
    size_t dot = aDomain.find(U'.', start);
    std::u32string_view label = aDomain.substr(
        start, dot == std::u32string_view::npos ? std::u32string_view::npos : dot - start);
    if (!aFn(label, start == 0)) return false;
    if (dot == std::u32string_view::npos) return true;
    start = dot + 1;
  }
}

bqresult ToAscii(const std::u32string& aMapped, bqACString* aDst) {
  bool ok = ForEachLabel(aMapped, [aDst](std::u32string_view aLabel, bool aFirst) {
    if (!aFirst) aDst->AppendChar('.');
    return AppendAsciiLabel(aLabel, aDst);
  });
  if (!ok) {
    aDst->Truncate();
    return BQ_ERROR_MALFORMED_URI;
  }
  return BQ_OK;
}

bqresult Convert(const bqACString* aSrc, bool aAllowAnyGlyphfulAscii, bqACString* aDst,
                 bool aToAscii) {
  aDst->Truncate();
  std::string_view source = View(aSrc);
  if (IsFastPathAscii(source)) {
    aDst->AssignString(*aSrc);
    return BQ_OK;
  }
  std::u32string mapped;
  if (!Process(source, aAllowAnyGlyphfulAscii ? kGlyphfulDenyList : kUrlDenyList, mapped)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  if (aToAscii) {
    return ToAscii(mapped, aDst);
  }
  // Validation refused over-long labels already when the source held them as "xn--".
  AppendUtf8(mapped, aDst);
  return BQ_OK;
}

int HexValue(char aChar) {
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'a' && aChar <= 'f') return aChar - 'a' + 10;
  if (aChar >= 'A' && aChar <= 'F') return aChar - 'A' + 10;
  return -1;
}

}  // namespace

Seam<IdnaHooks>& IdnaSeam() { return sIdnaSeam; }

}  // namespace halvane::idna

using namespace halvane::idna;

extern "C" {

bqresult domain_to_ascii(const bqACString* aSrc, bool aAllowAnyGlyphfulAscii, bqACString* aDst) {
  return Convert(aSrc, aAllowAnyGlyphfulAscii, aDst, true);
}

bqresult domain_to_unicode(const bqACString* aSrc, bool aAllowAnyGlyphfulAscii, bqACString* aDst) {
  return Convert(aSrc, aAllowAnyGlyphfulAscii, aDst, false);
}

bqresult domain_to_display_and_ascii(const bqACString* aSrc, bqACString* aDisplay,
                                     bqACString* aAscii) {
  aDisplay->Truncate();
  aAscii->Truncate();
  std::string_view source = View(aSrc);
  std::string decoded;
  decoded.reserve(source.size());
  for (size_t i = 0; i < source.size(); i++) {
    if (source[i] == '%' && i + 2 < source.size() && HexValue(source[i + 1]) >= 0 &&
        HexValue(source[i + 2]) >= 0) {
      decoded += char(HexValue(source[i + 1]) * 16 + HexValue(source[i + 2]));
      i += 2;
    } else {
      decoded += source[i];
    }
  }
  if (IsFastPathAscii(decoded)) {
    aDisplay->AssignChars(decoded.data(), decoded.size());
    aAscii->AssignChars(decoded.data(), decoded.size());
    return BQ_OK;
  }
  std::u32string mapped;
  if (!Process(decoded, kDisplayDenyList, mapped)) {
    return BQ_ERROR_MALFORMED_URI;
  }
  bqresult rv = ToAscii(mapped, aAscii);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  std::u32string_view domain = mapped;
  std::u32string_view withoutRoot = domain;
  if (!withoutRoot.empty() && withoutRoot.back() == U'.') {
    withoutRoot.remove_suffix(1);
  }
  size_t lastDot = withoutRoot.rfind(U'.');
  std::u32string_view tld =
      lastDot == std::u32string_view::npos ? withoutRoot : withoutRoot.substr(lastDot + 1);
  const IdnaHooks& hooks = GetIdnaHooks();
  ForEachLabel(domain, [&](std::u32string_view aLabel, bool aFirst) {
    if (!aFirst) aDisplay->AppendChar('.');
    if (IsAsciiLabel(aLabel) ||
        hooks.isLabelSafe(aLabel.data(), aLabel.size(), tld.data(), tld.size())) {
      AppendUtf8(aLabel, aDisplay);
    } else {
      // Encodable: the ASCII form above was written from the same labels.
      (void)AppendAsciiLabel(aLabel, aDisplay);
    }
    return true;
  });
  return BQ_OK;
}

void decode_punycode_labels(const bqACString* aSrc, bqACString* aDst) {
  std::string_view source = View(aSrc);
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t dot = source.find('.', start);
    std::string_view label =
        source.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!first) aDst->AppendChar('.');
    first = false;
    std::u32string decoded;
    if (label.size() > 3 && label.starts_with("xn--") && PunycodeDecode(label.substr(4), decoded)) {
      AppendUtf8(decoded, aDst);
    } else {
      aDst->AppendChars(label.data(), label.size());
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
}

}  // extern "C"
