/*
 * Splits a URL fragment at its first ":~:" and turns the text directives behind it into UTF-16
 * items, and writes four such items back as one percent-encoded directive. When parsing, Split
 * cuts the text, ParseTextDirective sorts the comma-separated tokens into Items, Decode turns each
 * token into trimmed UTF-8, and AssignUTF8 stores the result. Writing goes the other way through
 * ToUTF8, Trim and AppendEncoded. The split pieces are views into the caller's fragment, so that
 * text must stay unchanged until parsing ends. Trim expects valid UTF-8, which Decode checks
 * before calling it.
 */
#include "dom/base/fragmentdirectives/FragmentDirectiveParser.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelcom/strings/bqEncoding.h"

namespace {

using std::string_view;

constexpr string_view kDelimiter = ":~:";

// The next code point of UTF-8 text at aPos (advanced past it); false at the end or for a
// malformed sequence.
bool NextCodePoint(string_view aText, size_t& aPos, char32_t& aOut) {
  if (aPos >= aText.size()) return false;
  const uint8_t b0 = uint8_t(aText[aPos]);
  size_t length;
  char32_t cp;
  if (b0 < 0x80) {
    aOut = b0;
    ++aPos;
    return true;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    // C0 and C1 are left out because they could only begin overlong forms, so length 2 needs no
    // range check below.
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
  } else {
    return false;
  }
  if (aPos + length > aText.size()) return false;
  for (size_t i = 1; i < length; ++i) {
    const uint8_t b = uint8_t(aText[aPos + i]);
    if ((b & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: for E2 80 83 the value goes from 2 to 0x80 to 0x2003.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return false;
  }
  // Output and position change only on success, so a failed call leaves aPos at the start of the
  // bad sequence.
  aOut = cp;
  aPos += length;
  return true;
}

bool IsValidUTF8(string_view aText) {
  size_t pos = 0;
  char32_t cp;
  while (pos < aText.size()) {
    if (!NextCodePoint(aText, pos, cp)) return false;
  }
  return true;
}

// The Unicode White_Space characters.
bool IsWhiteSpace(char32_t aChar) {
  return (aChar >= 0x09 && aChar <= 0x0D) || aChar == 0x20 || aChar == 0x85 || aChar == 0xA0 ||
         aChar == 0x1680 || (aChar >= 0x2000 && aChar <= 0x200A) || aChar == 0x2028 ||
         aChar == 0x2029 || aChar == 0x202F || aChar == 0x205F || aChar == 0x3000;
}

// Valid UTF-8 without its leading and trailing white space.
string_view Trim(string_view aText) {
  // begin is fixed at the first character that is not white space and end moves past each later
  // one, so inner spaces stay: " a b " gives begin 1, end 4 and "a b". The result points into
  // aText and must not outlive it.
  size_t begin = 0;
  size_t end = 0;
  bool seenOther = false;
  size_t pos = 0;
  char32_t cp;
  while (pos < aText.size()) {
    const size_t at = pos;
    if (!NextCodePoint(aText, pos, cp)) break;
    if (!IsWhiteSpace(cp)) {
      if (!seenOther) begin = at;
      seenOther = true;
      end = pos;
    }
  }
  return seenOther ? aText.substr(begin, end - begin) : string_view();
}

int HexValue(char aChar) {
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'a' && aChar <= 'f') return aChar - 'a' + 10;
  if (aChar >= 'A' && aChar <= 'F') return aChar - 'A' + 10;
  return -1;
}

// Percent-decoded, checked and trimmed; nullopt when the bytes are not UTF-8.
std::optional<std::string> Decode(string_view aText) {
  std::string bytes;
  bytes.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    // An escape needs two hex digits inside the text. Otherwise the percent sign is kept
    // literally, so "50%" and "%ZZ" pass unchanged while "%20" becomes one space.
    if (aText[i] == '%' && i + 2 < aText.size() && HexValue(aText[i + 1]) >= 0 &&
        HexValue(aText[i + 2]) >= 0) {
      bytes.push_back(char(HexValue(aText[i + 1]) * 16 + HexValue(aText[i + 2])));
      i += 2;
    } else {
      bytes.push_back(aText[i]);
    }
  }
  // Both steps need the decoded bytes: "%FF" is plain ASCII until it is decoded, and "%20a%20" has
  // no white space to trim before that.
  if (!IsValidUTF8(bytes)) return std::nullopt;
  return std::string(Trim(bytes));
}

// nullopt means the item was not given; a given item can still be empty after trimming.
struct Items {
  std::optional<std::string> prefix, start, end, suffix;
};

// Keeps empty pieces, so "a,,b" gives "a", "" and "b", and empty text gives one empty piece.
// aSeparator must not be empty, or the search would never advance.
std::vector<string_view> Split(string_view aText, string_view aSeparator) {
  std::vector<string_view> pieces;
  size_t from = 0;
  for (;;) {
    const size_t at = aText.find(aSeparator, from);
    if (at == string_view::npos) {
      pieces.push_back(aText.substr(from));
      return pieces;
    }
    pieces.push_back(aText.substr(from, at - from));
    from = at + aSeparator.size();
  }
}

std::optional<Items> ParseTextDirective(string_view aPiece) {
  // Six characters are the five of "text=" and at least one more, so a bare "text=" is refused.
  // The comparison is case-sensitive.
  if (aPiece.size() < 6 || aPiece.substr(0, 5) != "text=") return std::nullopt;
  Items items;
  for (string_view token : Split(aPiece.substr(5), ",")) {
    if (token.empty()) return std::nullopt;
    if (token.front() == '-') {
      if (token.size() == 1 || token.back() == '-') return std::nullopt;
      std::optional<std::string> text = Decode(token.substr(1));
      // A suffix needs a start before it, and once it is set every later token is refused, so it
      // is also the last.
      if (!text || !items.start || items.suffix) return std::nullopt;
      items.suffix = std::move(text);
    } else if (token.back() == '-') {
      std::optional<std::string> text = Decode(token.substr(0, token.size() - 1));
      // A prefix is accepted only while nothing else has been set, which makes it the first token.
      if (!text || items.prefix || items.start || items.end || items.suffix) return std::nullopt;
      items.prefix = std::move(text);
    } else {
      std::optional<std::string> text = Decode(token);
      if (!text || items.suffix) return std::nullopt;
      // This tests presence, not emptiness: in "text=%20,b" the first token decodes to an empty
      // start and b still becomes the end.
      if (!items.start) {
        items.start = std::move(text);
      } else if (!items.end) {
        items.end = std::move(text);
      } else {
        return std::nullopt;
      }
    }
  }
  return items;
}

// An absent item and an empty one both end up as the empty string.
void AssignUTF8(bqString& aOut, const std::optional<std::string>& aText) {
  aOut.Truncate();
  if (aText && !aText->empty()) {
    // The text was checked to be UTF-8; running out of memory stops the process.
    AppendUtf8AsUtf16(aOut, aText->data(), aText->size(), 0);
  }
}

std::string ToUTF8(const bqString& aText) {
  bqCString utf8;
  AppendUtf16AsUtf8(utf8, aText.Data(), aText.Length(), 0);
  return std::string(utf8.Data(), utf8.Length());
}

// Everything but ASCII letters and digits is escaped, so a comma, hyphen or ampersand inside an
// item cannot be read as syntax: "b-c" becomes "b%2Dc".
void AppendEncoded(std::string& aOut, string_view aText) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (char c : aText) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      aOut.push_back(c);
    } else {
      aOut.push_back('%');
      // The cast comes before the shift because char may be signed and a byte such as C3 would
      // give a negative index.
      aOut.push_back(kDigits[uint8_t(c) >> 4]);
      aOut.push_back(kDigits[uint8_t(c) & 0xF]);
    }
  }
}

}  // namespace

extern "C" bool parse_fragment_directive(const bqACString* aFragment,
                                         ParsedFragmentDirective* aResult) {
  // The results are emptied before the fragment is read, so aFragment must not be one of aResult's
  // own strings.
  aResult->hash_without_fragment_directive.Truncate();
  aResult->fragment_directive.Truncate();
  aResult->text_directives.Clear();
  const string_view fragment(aFragment->Data(), aFragment->Length());
  const std::vector<string_view> pieces = Split(fragment, kDelimiter);
  if (pieces.size() < 2) return false;
  aResult->hash_without_fragment_directive.AssignChars(pieces[0].data(), pieces[0].size());
  aResult->fragment_directive.AssignChars(pieces[1].data(), pieces[1].size());
  if (pieces.size() > 2) return true;
  for (string_view piece : Split(pieces[1], "&")) {
    std::optional<Items> items = ParseTextDirective(piece);
    // A refused piece is dropped by itself; the directives around it are still kept.
    if (!items) continue;
    TextDirective* directive = aResult->text_directives.AppendElement();
    AssignUTF8(directive->prefix, items->prefix);
    AssignUTF8(directive->start, items->start);
    AssignUTF8(directive->end, items->end);
    AssignUTF8(directive->suffix, items->suffix);
  }
  return true;
}

extern "C" bool create_text_directive(const TextDirective* aDirective, bqACString* aResult) {
  if (aDirective->start.IsEmpty()) return false;
  const std::string prefix = ToUTF8(aDirective->prefix);
  const std::string start = ToUTF8(aDirective->start);
  const std::string end = ToUTF8(aDirective->end);
  const std::string suffix = ToUTF8(aDirective->suffix);
  std::string out = "text=";
  if (!prefix.empty()) {
    AppendEncoded(out, Trim(prefix));
    // The hyphen and comma that mark an item are added outside AppendEncoded and so stay literal:
    // "in the" becomes "in%20the-,".
    out += "-,";
  }
  AppendEncoded(out, Trim(start));
  if (!end.empty()) {
    out += ",";
    AppendEncoded(out, Trim(end));
  }
  if (!suffix.empty()) {
    out += ",-";
    AppendEncoded(out, Trim(suffix));
  }
  aResult->AssignChars(out.data(), out.size());
  return true;
}
