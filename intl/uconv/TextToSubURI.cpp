// Escaping and unescaping URI fragments in an encoding, and their display form.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string_view>

#include "intl/encoding/EncodingGlue.h"
#include "intl/uconv/UconvComponents.h"
#include "intl/uconv/bqITextToSubURI.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/encoding/bqEscape.h"
#include "kelcom/strings/bqEncoding.h"

namespace halvane::uconv {

namespace {

using encoding::Encoding;

// Converts URI fragments between percent-escaped bytes and 16-bit text in a named charset, and
// makes a display form in which blocklisted characters are escaped again. The plain conversions
// unescape to bytes and then decode; two of the methods share a decoder step that tries ASCII and
// UTF-8 before the caller's charset. The display blocklist comes through a replaceable hook, is
// fetched when first needed and is then kept in the service object. Until a real hook is
// installed, the default one reports failure and so does display escaping.
bqresult DefaultInitIdnBlocklist(bqTArray<BlocklistRange>&) { return BQ_ERROR_NOT_IMPLEMENTED; }

// Constant-initialised, so the default hook is in place before any dynamic initialiser runs.
constinit Seam<UconvHooks> sUconvSeam({.initIdnBlocklist = DefaultInitIdnBlocklist});

// Borrows the string's storage: the view holds only while aString lives and is unchanged.
std::string_view View(const bqACString& aString) {
  return std::string_view(aString.Data(), aString.Length());
}

// The lengths are compared first, so a mere prefix does not match, and the bounded compare needs
// no terminator on aA.
bool EqualsIgnoringCase(std::string_view aA, const char* aB) {
  return aA.size() == strlen(aB) && strncasecmp(aA.data(), aB, aA.size()) == 0;
}

// Encodings in which ASCII bytes may stand for other characters.
bool IsStatefulCharset(std::string_view aCharset) {
  return (aCharset.size() >= 9 && strncasecmp(aCharset.data(), "ISO-2022-", 9) == 0) ||
         EqualsIgnoringCase(aCharset, "UTF-7") || EqualsIgnoringCase(aCharset, "HZ-GB-2312");
}

bool IsAscii(std::span<const uint8_t> aBytes) {
  return encoding::AsciiValidUpTo(aBytes) == aBytes.size();
}

std::span<const uint8_t> Bytes(const bqACString& aString) {
  return std::span(reinterpret_cast<const uint8_t*>(aString.Data()), aString.Length());
}

// Takes aUnit out of the sorted ranges.
void RemoveFromBlocklist(bqTArray<BlocklistRange>& aRanges, char16_t aUnit) {
  for (uint32_t i = 0; i < aRanges.Length(); i++) {
    // A copy, because the split below overwrites the element's mLast and still needs the old
    // value.
    BlocklistRange range = aRanges[i];
    if (aUnit < range.mFirst || aUnit > range.mLast) {
      continue;
    }
    // Four cases: a single-unit range disappears, a unit at either end shrinks the range, and one
    // in the middle splits it. Taking 0x2005 out of 0x2000-0x200B leaves 0x2000-0x2004 and
    // 0x2006-0x200B, still in order.
    if (range.mFirst == range.mLast) {
      aRanges.RemoveElementAt(i);
    } else if (aUnit == range.mFirst) {
      aRanges[i].mFirst++;
    } else if (aUnit == range.mLast) {
      aRanges[i].mLast--;
    } else {
      aRanges[i].mLast = char16_t(aUnit - 1);
      aRanges.InsertElementAt(i + 1, BlocklistRange{char16_t(aUnit + 1), range.mLast});
    }
    return;
  }
}

class TextToSubURI final : public bqITextToSubURI {
  BQ_DECL_ISUPPORTS
 public:
  bqresult ConvertAndEscape(const bqACString& aCharset, const bqAString& aText,
                            bqACString& aResult) override;
  bqresult UnEscapeAndConvert(const bqACString& aCharset, const bqACString& aText,
                              bqAString& aResult) override;
  bqresult UnEscapeURIForUI(const bqACString& aURIFragment, bool aDontEscape,
                            bqAString& aResult) override;
  bqresult UnEscapeNonAsciiURI(const bqACString& aCharset, const bqACString& aURIFragment,
                               bqAString& aResult) override;

 private:
  ~TextToSubURI() = default;
  bqresult ConvertURIToUnicode(std::string_view aCharset, const bqACString& aBytes,
                               bqAString& aResult);

  // Empty until a display escape first needs it; afterwards it holds the hook's ranges without
  // U+0020 and U+3000.
  bqTArray<BlocklistRange> mBlocklist;
};

BQ_IMPL_ISUPPORTS(TextToSubURI, bqITextToSubURI)

bqresult TextToSubURI::ConvertAndEscape(const bqACString& aCharset, const bqAString& aText,
                                        bqACString& aResult) {
  const Encoding* encoding = Encoding::ForLabelNoReplacement(View(aCharset));
  if (!encoding) {
    aResult.Truncate();
    return BQ_ERROR_UCONV_NOCONV;
  }
  bqCString bytes;
  // Characters the encoding lacks become numeric references, which are then escaped themselves:
  // U+4E00 in windows-1252 gives "&#19968;" and finally "%26%2319968%3B".
  bqresult rv = encoding_encode_from_utf16(&encoding, aText.Data(), aText.Length(), &bytes);
  if (BQ_FAILED(rv)) {
    aResult.Truncate();
    return rv;
  }
  size_t length = 0;
  char* escaped = EscapeWithMask(bytes.Data(), bytes.Length(), &length, ESCAPE_XPALPHAS);
  if (!escaped || !aResult.AssignCharsFallible(escaped, length)) {
    // The escaped buffer belongs to this method and is freed on both paths; free accepts the null
    // of a failed escape.
    free(escaped);
    aResult.Truncate();
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  free(escaped);
  return BQ_OK;
}

bqresult TextToSubURI::UnEscapeAndConvert(const bqACString& aCharset, const bqACString& aText,
                                          bqAString& aResult) {
  const Encoding* encoding = Encoding::ForLabelNoReplacement(View(aCharset));
  if (!encoding) {
    aResult.Truncate();
    return BQ_ERROR_UCONV_NOCONV;
  }
  bqCString unescaped;
  // Unescaping writes over its input, so it works on a private copy.
  if (!unescaped.AssignCharsFallible(aText.Data(), aText.Length())) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  int32_t length = UnescapeInPlace(unescaped.BeginWriting());
  // The new length comes from the unescaper, since each escape shrinks from three characters to
  // one byte.
  unescaped.Truncate(uint32_t(length));
  bqresult rv = encoding_decode_to_utf16_without_bom_handling(
      encoding, reinterpret_cast<const uint8_t*>(unescaped.Data()), unescaped.Length(), &aResult);
  // Replacements are not a failure here.
  return BQ_FAILED(rv) ? rv : BQ_OK;
}

bqresult TextToSubURI::ConvertURIToUnicode(std::string_view aCharset, const bqACString& aBytes,
                                           bqAString& aResult) {
  // For stateful charsets, ASCII bytes may be parts of other characters, so they skip both
  // shortcuts and go to the charset's own decoder.
  if (!IsStatefulCharset(aCharset)) {
    if (IsAscii(Bytes(aBytes))) {
      return AppendLatin1AsUtf16(aResult, aBytes.Data(), aBytes.Length(), 0,
                                 ShrinkPolicy::kAllowShrinking)
                 ? BQ_OK
                 : BQ_ERROR_OUT_OF_MEMORY;
    }
    // Valid UTF-8 wins over the named charset: the bytes C3 A9 become U+00E9 even when aCharset is
    // windows-1252.
    if (encoding::Utf8ValidUpTo(Bytes(aBytes)) == aBytes.Length()) {
      AssignUtf8AsUtf16(aResult, std::span(aBytes.Data(), aBytes.Length()));
      return BQ_OK;
    }
  }
  // Checked only here, so an empty charset is accepted for text that is ASCII or valid UTF-8.
  if (aCharset.empty()) {
    return BQ_ERROR_INVALID_ARG;
  }
  const Encoding* encoding = Encoding::ForLabelNoReplacement(aCharset);
  if (!encoding) {
    aResult.Truncate();
    return BQ_ERROR_UCONV_NOCONV;
  }
  // Malformed input is an error here, not U+FFFD; UnEscapeURIForUI relies on that to fall back to
  // the escaped fragment.
  return encoding_decode_to_utf16_without_replacement(
      encoding, reinterpret_cast<const uint8_t*>(aBytes.Data()), aBytes.Length(), &aResult);
}

bqresult TextToSubURI::UnEscapeURIForUI(const bqACString& aURIFragment, bool aDontEscape,
                                        bqAString& aResult) {
  bqCString unescaped;
  (void)UnescapeURL(aURIFragment.Data(), aURIFragment.Length(),
                    ESCAPE_URL_ALWAYS_COPY | ESCAPE_URL_SKIP_CONTROL, unescaped);  // always copies
  if (BQ_FAILED(ConvertURIToUnicode("UTF-8", unescaped, aResult))) {
    // The fragment as it came, still escaped.
    AssignUtf8AsUtf16(aResult, std::span(aURIFragment.Data(), aURIFragment.Length()));
  }
  // Leaves before the blocklist is touched, so this path works without an installed hook.
  if (aDontEscape) {
    return BQ_OK;
  }
  if (mBlocklist.IsEmpty()) {
    bqresult rv = GetUconvHooks().initIdnBlocklist(mBlocklist);
    if (BQ_FAILED(rv)) {
      // Clears a partly filled list, so the next call asks the hook again instead of using a
      // fragment of it.
      mBlocklist.Clear();
      return rv;
    }
    // Spaces and ideographic spaces are to be shown as they are, so neither may stay blocked.
    RemoveFromBlocklist(mBlocklist, u' ');
    RemoveFromBlocklist(mBlocklist, u'\u3000');
  }
  const bqTArray<BlocklistRange>& blocklist = mBlocklist;
  auto blocked = [&blocklist](char16_t aUnit) {
    const BlocklistRange* end = blocklist.Elements() + blocklist.Length();
    // Finds the first range that ends at or after aUnit, which needs sorted ranges; aUnit is
    // blocked if that range also starts at or before it. With 0x2000-0x200B and 0x3001-0x3002,
    // 0x3001 lands on the second range and is blocked, while 0x61 lands on the first, which starts
    // too late.
    const BlocklistRange* found = std::lower_bound(
        blocklist.Elements(), end, aUnit,
        [](const BlocklistRange& aRange, char16_t aKey) { return aRange.mLast < aKey; });
    return found != end && found->mFirst <= aUnit;
  };
  bqString escaped;
  const bqAString& shown = EscapeURLWhere(aResult, blocked, escaped);
  // The result may be aResult itself when nothing was escaped; only a different string is copied
  // back.
  if (&shown != &aResult) {
    aResult.AssignString(escaped);
  }
  return BQ_OK;
}

bqresult TextToSubURI::UnEscapeNonAsciiURI(const bqACString& aCharset,
                                           const bqACString& aURIFragment, bqAString& aResult) {
  bqCString unescaped;
  (void)UnescapeURL(aURIFragment.Data(), aURIFragment.Length(),
                    ESCAPE_URL_ALWAYS_COPY | ESCAPE_URL_ONLY_NONASCII, unescaped);  // always copies
  std::string_view charset = View(aCharset);
  bool utf16Like =
      EqualsIgnoringCase(charset, "utf-16") || EqualsIgnoringCase(charset, "utf-16be") ||
      EqualsIgnoringCase(charset, "utf-16le") || EqualsIgnoringCase(charset, "utf-7") ||
      EqualsIgnoringCase(charset, "x-imap4-modified-utf7");
  // Bytes that are neither ASCII nor UTF-8 are not decoded for these charsets; the caller gets the
  // fragment back with its escapes. For UTF-16, "%E9" stays "%E9".
  if (!IsAscii(Bytes(unescaped)) &&
      encoding::Utf8ValidUpTo(Bytes(unescaped)) != unescaped.Length() && utf16Like) {
    return AppendLatin1AsUtf16(aResult, aURIFragment.Data(), aURIFragment.Length(), 0,
                               ShrinkPolicy::kAllowShrinking)
               ? BQ_OK
               : BQ_ERROR_OUT_OF_MEMORY;
  }
  return ConvertURIToUnicode(charset, unescaped, aResult);
}

}  // namespace

Seam<UconvHooks>& UconvSeam() { return sUconvSeam; }

bqresult CreateTextToSubURI(const bqIID& aIID, void** aResult) {
  RefPtr<TextToSubURI> service = new TextToSubURI();
  return service->QueryInterface(aIID, aResult);
}

}  // namespace halvane::uconv
