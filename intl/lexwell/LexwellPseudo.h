// Pseudo-localisation of literal text: ASCII letters become look-alike accented letters, some
// vowels may be doubled, the result may be wrapped in square brackets; markup (tags and character
// references) is kept byte for byte.
#ifndef INTL_LEXWELL_LEXWELLPSEUDO_H_
#define INTL_LEXWELL_LEXWELLPSEUDO_H_

#include <stdint.h>

#include <string>
#include <string_view>

namespace halvane::lexwell {

// "accented": elongate and markers; "bidi": neither.
enum class PseudoStrategy : uint8_t { Accented, Bidi };

std::string PseudoTransformLetters(std::string_view aText, bool aElongate);
std::string PseudoTransformText(std::string_view aText, bool aElongate, bool aWithMarkers);
std::string PseudoTransform(PseudoStrategy aStrategy, std::string_view aText);

}  // namespace halvane::lexwell

#endif  // INTL_LEXWELL_LEXWELLPSEUDO_H_
