// Punycode (RFC 3492 with its standard parameters) over code points, for the "xn--" labels of
// domain names. Both directions use 32-bit arithmetic and fail on overflow rather than wrap.
#ifndef INTL_IDNA_PUNYCODE_H_
#define INTL_IDNA_PUNYCODE_H_

#include <stddef.h>

#include <span>
#include <string>

namespace halvane::idna {

// The longest label that can always be encoded without overflowing 32 bits.
inline constexpr size_t kMaxPunycodeLabelLength = 3854;

// Appends the encoding of aLabel (without "xn--") to aOut; false for a label beyond
// kMaxPunycodeLabelLength code points or one that overflows.
bool PunycodeEncode(std::span<const char32_t> aLabel, std::string& aOut);

// Decodes aText (without "xn--"): digits in either case; false for an invalid digit, a non-ASCII
// basic part, an overflow, or a result that is a surrogate or beyond U+10FFFF.
bool PunycodeDecode(std::string_view aText, std::u32string& aOut);

}  // namespace halvane::idna

#endif  // INTL_IDNA_PUNYCODE_H_
