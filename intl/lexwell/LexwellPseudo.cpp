/*
 * Rewrites literal text letter by letter while copying markup through untouched. PseudoTransform
 * turns a strategy into two switches, PseudoTransformText cuts the text at each stretch MarkupAt
 * recognises, and PseudoTransformLetters converts what lies between. The work is done on bytes,
 * and those outside the ASCII letters are copied, so longer UTF-8 sequences stay whole. No state
 * is kept between calls.
 */
#include "intl/lexwell/LexwellPseudo.h"

#include "intl/lexwell/LexwellUtf8.h"

namespace halvane::lexwell {

namespace {

// Indexed by the letter minus 'a'. The five vowels map to themselves, so without elongation they
// come out plain.
constexpr char32_t kSmall[26] = {0x0061, 0x0180, 0x0188, 0x1E13, 0x0065, 0x0192, 0x0260,
                                 0x0127, 0x0069, 0x0135, 0x0137, 0x0140, 0x1E3F, 0x019E,
                                 0x006F, 0x01A5, 0x024B, 0x0159, 0x015F, 0x0167, 0x0075,
                                 0x1E7D, 0x1E87, 0x1E8B, 0x1E8F, 0x1E91};
constexpr char32_t kCapital[26] = {0x0041, 0x0181, 0x0187, 0x1E12, 0x0045, 0x0191, 0x0193,
                                   0x0126, 0x0049, 0x0134, 0x0136, 0x013F, 0x1E3E, 0x0220,
                                   0x004F, 0x01A4, 0x024A, 0x0158, 0x015E, 0x0166, 0x0055,
                                   0x1E7C, 0x1E86, 0x1E8A, 0x1E8E, 0x1E90};

bool IsWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The length of the markup at aText[aAt] ("&[#\w]+;" or "<\s*.+?\s*>"), 0 when there is none.
size_t MarkupAt(std::string_view aText, size_t aAt) {
  char c = aText[aAt];
  if (c == '&') {
    size_t i = aAt + 1;
    while (i < aText.size() && (aText[i] == '#' || IsWord(aText[i]))) {
      ++i;
    }
    // For "&amp;" at 0, i stops at 4 on the semicolon and the length is 5; "&;" has nothing
    // between and gives 0.
    return i > aAt + 1 && i < aText.size() && aText[i] == ';' ? i + 1 - aAt : 0;
  }
  if (c == '<') {
    // Leading white space may span lines; the body (at least one byte) may not.
    size_t bodyStart = aAt + 1;
    for (;;) {
      // Try a body starting here: the first ">" after at least one non-LF byte.
      if (bodyStart < aText.size() && aText[bodyStart] != '\n') {
        for (size_t i = bodyStart + 1; i < aText.size() && aText[i - 1] != '\n'; ++i) {
          if (aText[i] == '\n') {
            break;
          }
          if (aText[i] == '>') {
            return i + 1 - aAt;
          }
        }
      }
      // No ">" closed a body from this start, so a white-space byte is skipped and the next start
      // tried: in "<\nb>" the body begins at b and the length is 4.
      if (bodyStart < aText.size() && IsSpace(aText[bodyStart])) {
        ++bodyStart;
        continue;
      }
      return 0;
    }
  }
  return 0;
}

}  // namespace

std::string PseudoTransformLetters(std::string_view aText, bool aElongate) {
  std::string out;
  out.reserve(aText.size() * 2);
  for (char c : aText) {
    if (c >= 'a' && c <= 'z') {
      char32_t code = kSmall[c - 'a'];
      AppendUtf8(out, code);
      if (aElongate && (c == 'a' || c == 'e' || c == 'o' || c == 'u')) {
        AppendUtf8(out, code);
      }
    } else if (c >= 'A' && c <= 'Z') {
      AppendUtf8(out, kCapital[c - 'A']);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PseudoTransformText(std::string_view aText, bool aElongate, bool aWithMarkers) {
  // One-byte text comes back as it is, without accents or brackets, whatever the switches. Empty
  // text with markers still gives "[]".
  if (aText.size() == 1) {
    return std::string(aText);
  }
  std::string out;
  if (aWithMarkers) {
    out.push_back('[');
  }
  size_t segment = 0;
  size_t i = 0;
  while (i < aText.size()) {
    size_t len = MarkupAt(aText, i);
    if (len == 0) {
      ++i;
      continue;
    }
    // The text since the last markup goes out before the markup itself, which keeps the order;
    // moving segment past the markup then keeps its letters from being converted.
    out += PseudoTransformLetters(aText.substr(segment, i - segment), aElongate);
    out.append(aText.substr(i, len));
    i += len;
    segment = i;
  }
  out += PseudoTransformLetters(aText.substr(segment), aElongate);
  if (aWithMarkers) {
    out.push_back(']');
  }
  return out;
}

std::string PseudoTransform(PseudoStrategy aStrategy, std::string_view aText) {
  bool on = aStrategy == PseudoStrategy::Accented;
  return PseudoTransformText(aText, on, on);
}

}  // namespace halvane::lexwell
