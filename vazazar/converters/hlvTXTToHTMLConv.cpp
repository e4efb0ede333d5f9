/*
 * Turns UTF-16 text into HTML, linking URLs and marking up phrase marks, smileys and a few other
 * glyphs. ScanTXTInto is the core: it walks the text by grapheme cluster, offers each position to
 * the glyph, phrase and URL steps in that order, and otherwise copies the cluster or escapes it. A
 * URL is noticed only at its ':', '@' or '.', when its beginning is already written, so
 * DetectURLAt also reports how much output to take back. ScanHTML copies tags unchanged and sends
 * the text between them through the same core.
 */
#include "vazazar/converters/hlvTXTToHTMLConv.h"

#include <algorithm>
#include <optional>

#include "intl/lwbrk/Segmentation.h"
#include "intl/unicharutil/CaseMapping.h"
#include "kelcom/strings/bqEncoding.h"
#include "vazazar/base/bqIOService.h"

namespace halvane::net {

namespace {

using unicode::GeneralCategory;

enum LimitKind { kIgnore = 0, kDelimiter = 1, kAlpha = 2, kDigit = 3 };
// The values index kModeNames and the state array in DetectURLAt, and their order is the order in
// which the modes are tried.
enum URLMode { kRFC1738 = 1, kRFC2396E = 2, kFreetext = 3, kAbbreviated = 4 };
enum DetectState { kUnchecked = 0, kInvalid = 1, kStartFound = 2, kEndFound = 3, kSuccess = 4 };

// Indexed by URLMode, hence the empty entry for 0. The name becomes the end of the link's CSS
// class.
const char* const kModeNames[] = {"", "rfc1738", "rfc2396E", "freetext", "abbreviated"};

bool IsSpace(char16_t c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == 0xA0 || c == 0x3000;
}
bool IsURLEndSpace(char16_t c) {
  return IsSpace(c) || c == 0x61C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}
bool IsBidiMark(char16_t c) {
  return c == 0x61C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}
bool IsAsciiAlpha(char16_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char16_t c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlnum(char16_t c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
char16_t AsciiLower(char16_t c) { return (c >= 'A' && c <= 'Z') ? char16_t(c + 32) : c; }

bool IsLetter(uint32_t aCh) {
  switch (unicode::GetGeneralCategory(aCh)) {
    case GeneralCategory::LowercaseLetter:
    case GeneralCategory::ModifierLetter:
    case GeneralCategory::OtherLetter:
    case GeneralCategory::TitlecaseLetter:
    case GeneralCategory::UppercaseLetter:
      return true;
    default:
      return false;
  }
}
bool IsNumber(uint32_t aCh) {
  switch (unicode::GetGeneralCategory(aCh)) {
    case GeneralCategory::DecimalNumber:
    case GeneralCategory::LetterNumber:
    case GeneralCategory::OtherNumber:
      return true;
    default:
      return false;
  }
}

// An unpaired surrogate is returned as it is. aPos must lie below aLength.
uint32_t CodePointAt(const char16_t* aText, uint32_t aLength, uint32_t aPos) {
  uint32_t c = aText[aPos];
  if (unicode::IsHighSurrogate(c) && aPos + 1 < aLength &&
      unicode::IsLowSurrogate(aText[aPos + 1])) {
    return unicode::SurrogatePair(c, aText[aPos + 1]);
  }
  return c;
}

// Case-insensitive equality of aLength units (simple case folding per code unit).
bool EqualsIgnoreCase(const char16_t* aA, const char16_t* aB, uint32_t aLength) {
  for (uint32_t i = 0; i < aLength; ++i) {
    if (aA[i] != aB[i] && unicode::ToLowerCase(aA[i]) != unicode::ToLowerCase(aB[i])) return false;
  }
  return true;
}
bool EqualsIgnoreCaseAscii(const char16_t* aA, const char* aB, uint32_t aLength) {
  for (uint32_t i = 0; i < aLength; ++i) {
    if (AsciiLower(aA[i]) != AsciiLower(char16_t(aB[i]))) return false;
  }
  return true;
}

// The next grapheme cluster boundary after aPos (aLength at the end).
uint32_t NextCluster(const char16_t* aText, uint32_t aLength, uint32_t aPos) {
  // Builds a fresh iterator for each call, which suits the short lookups in MatchBetweenLimits;
  // the main loop keeps one iterator of its own instead.
  if (aPos >= aLength) return aLength;
  intl::GraphemeSegmentIterator it(std::span<const char16_t>(aText, aLength));
  std::optional<uint32_t> next = it.Seek(aPos);
  return next ? std::min(*next, aLength) : aLength;
}

void AppendAscii(bqString& aOut, const char* aText) {
  while (*aText) aOut.AppendChar(char16_t(uint8_t(*aText++)));
}

// Double quotes need escaping only inside an attribute, and the href that BuildLinkHTML writes is
// double-quoted.
void AppendEscapedChar(char16_t aChar, bqString& aOut, bool aInAttribute) {
  if (aChar == '<') {
    AppendAscii(aOut, "&lt;");
  } else if (aChar == '>') {
    AppendAscii(aOut, "&gt;");
  } else if (aChar == '&') {
    AppendAscii(aOut, "&amp;");
  } else if (aChar == '"' && aInAttribute) {
    AppendAscii(aOut, "&quot;");
  } else {
    aOut.AppendChar(aChar);
  }
}

void AppendEscaped(const char16_t* aText, uint32_t aLength, bqString& aOut, bool aInAttribute) {
  for (uint32_t i = 0; i < aLength; ++i) AppendEscapedChar(aText[i], aOut, aInAttribute);
}

// Entities are matched only when complete: a cut-off entity at the end of the range stays text.
void UnescapeRange(const char16_t* aText, uint32_t aLength, bqString& aOut) {
  static const struct {
    const char* mEntity;
    char16_t mChar;
  } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}};
  // A single pass that does not look at its own output again: "&amp;lt;" becomes "&lt;" and not
  // "<". Entity names match in either case.
  for (uint32_t i = 0; i < aLength;) {
    bool matched = false;
    if (aText[i] == '&') {
      for (const auto& e : kEntities) {
        uint32_t n = uint32_t(strlen(e.mEntity));
        if (aLength - i >= n && EqualsIgnoreCaseAscii(aText + i, e.mEntity, n)) {
          aOut.AppendChar(e.mChar);
          i += n;
          matched = true;
          break;
        }
      }
    }
    if (!matched) aOut.AppendChar(aText[i++]);
  }
}

// Tells whether aSeq stands here with the wanted neighbours. With aBefore set to kIgnore the text
// starts at the sequence itself; otherwise it starts at the cluster before it. For " *a" with the
// mark "*", kDelimiter and kAlpha, the space is skipped, the mark matches and 'a' is the following
// letter.
bool MatchBetweenLimits(const char16_t* aText, uint32_t aLength, const char16_t* aSeq,
                        uint32_t aSeqLen, LimitKind aBefore, LimitKind aAfter) {
  // A letter or digit limit needs a real character after the sequence, whereas kDelimiter is also
  // met by the end of the text.
  bool afterNeedsChar = aAfter == kAlpha || aAfter == kDigit;
  if (aBefore == kIgnore && (aAfter == kIgnore || aAfter == kDelimiter) && aLength < aSeqLen) {
    return false;
  }
  if ((aBefore != kIgnore || afterNeedsChar) && aLength < aSeqLen + 1) return false;
  if (aBefore != kIgnore && afterNeedsChar && aLength < aSeqLen + 2) return false;
  if (aLength == 0) return false;

  uint32_t c0 = CodePointAt(aText, aLength, 0);
  uint32_t skipped = aBefore == kIgnore ? 0 : NextCluster(aText, aLength, 0);
  // The checks above count the preceding character as one unit, but its cluster may be longer, as
  // with a surrogate pair, so the bound is tested again before the comparison.
  if (skipped + aSeqLen > aLength) return false;
  uint32_t afterPos = skipped + aSeqLen;
  // Zero stands for the end of the text; it is neither a letter nor a number and so passes as a
  // delimiter.
  uint32_t ca = afterPos < aLength ? CodePointAt(aText, aLength, afterPos) : 0;

  auto fails = [&](LimitKind aKind, uint32_t aCh) {
    switch (aKind) {
      case kAlpha:
        return !IsLetter(aCh);
      case kDigit:
        return !IsNumber(aCh);
      case kDelimiter:
        // The sequence's own first character is no delimiter, so in "**a" the second star does not
        // count as standing free.
        return IsLetter(aCh) || IsNumber(aCh) || aCh == aSeq[0];
      default:
        return false;
    }
  };
  if (fails(aBefore, c0) || fails(aAfter, ca)) return false;
  return EqualsIgnoreCase(aText + skipped, aSeq, aSeqLen);
}

// Counts the places ahead where a mark could close a phrase. Each cluster start is tested as the
// character before the mark.
uint32_t CountClosingMarks(const char16_t* aText, uint32_t aLength, const char16_t* aSeq,
                           uint32_t aSeqLen, LimitKind aBefore, LimitKind aAfter) {
  // Only starting points in the first 2000 units are tried, which bounds the work done for each
  // opening mark in a long text.
  uint32_t limit = std::min(aLength, 2000u);
  uint32_t count = 0;
  if (limit == 0) return 0;
  intl::GraphemeSegmentIterator it(std::span<const char16_t>(aText, aLength));
  uint32_t pos = 0;
  while (pos < limit) {
    if (MatchBetweenLimits(aText + pos, aLength - pos, aSeq, aSeqLen, aBefore, aAfter)) ++count;
    std::optional<uint32_t> next = it.Next();
    // Stops when the iterator ends or fails to move forward, so the loop cannot hang.
    if (!next || *next <= pos) break;
    pos = *next;
  }
  return count;
}

// Opens or closes one phrase tag at a mark. In "*bold* x" the first star is in column 0, has a
// letter after it and one closing star ahead, so it opens; the second follows 'd' and precedes a
// space, so it closes. The mark itself stays visible in a span. aOpen belongs to the caller and
// has to be the counter for this kind of mark.
bool TryPhraseMark(const char16_t* aText, uint32_t aLength, bool aCol0, char16_t aMark,
                   const char* aTag, const char* aAttribute, bqString& aOut, uint32_t& aOpen) {
  const char16_t mark[1] = {aMark};
  if (MatchBetweenLimits(aText, aLength, mark, 1, aCol0 ? kIgnore : kDelimiter, kAlpha)) {
    const char16_t* rest = aCol0 ? aText : aText + 1;
    uint32_t restLen = aCol0 ? aLength : aLength - 1;
    // Opens only if more closing marks lie ahead than tags of this kind are already open, so that
    // a lone "*word" stays plain text.
    if (CountClosingMarks(rest, restLen, mark, 1, kAlpha, kDelimiter) > aOpen) {
      ++aOpen;
      AppendAscii(aOut, "<");
      AppendAscii(aOut, aTag);
      AppendAscii(aOut, " ");
      AppendAscii(aOut, aAttribute);
      AppendAscii(aOut, "><span class=\"hlv-txt-tag\">");
      aOut.AppendChar(aMark);
      AppendAscii(aOut, "</span>");
      return true;
    }
  }
  // Without an open tag of this kind no closing tag is written, and aOpen cannot drop below zero.
  if (aOpen > 0 && MatchBetweenLimits(aText, aLength, mark, 1, kAlpha, kDelimiter)) {
    --aOpen;
    AppendAscii(aOut, "<span class=\"hlv-txt-tag\">");
    aOut.AppendChar(aMark);
    AppendAscii(aOut, "</span></");
    AppendAscii(aOut, aTag);
    AppendAscii(aOut, ">");
    return true;
  }
  return false;
}

// Replaces one smiley by its emoji. Outside column 0 the text must begin with the space before the
// smiley, and that space is part of the match.
bool TrySmiley(const char16_t* aText, uint32_t aLength, bool aCol0, const char* aSmiley,
               uint32_t aEmoji, bqString& aOut, uint32_t& aGlyphLength) {
  // Bounds the length of the table entries; the longest now has four characters.
  char16_t seq[8];
  uint32_t n = 0;
  for (; aSmiley[n]; ++n) seq[n] = char16_t(uint8_t(aSmiley[n]));
  // Index of the first unit after the smiley, which is also the number of units the match
  // consumes.
  uint32_t d = n + (aCol0 ? 0 : 1);
  if (!aCol0 && (aLength == 0 || aText[0] != ' ')) return false;
  if (d < aLength) {
    char16_t c = aText[d];
    bool ok = c == ' ';
    // One of these characters may follow the smiley if a space comes after it, so ":). " is
    // replaced while ":).x" is not. The end of the text is accepted as well.
    if (!ok && (c == '.' || c == ',' || c == ';' || c == '8' || c == '>' || c == '!' || c == '?')) {
      ok = d + 1 < aLength && aText[d + 1] == ' ';
    }
    if (!ok) return false;
  }
  if (!MatchBetweenLimits(aText, aLength, seq, n, aCol0 ? kIgnore : kDelimiter, kIgnore)) {
    return false;
  }
  // The consumed length includes the leading space, so it has to be written again.
  if (!aCol0) aOut.AppendChar(' ');
  // Splits the code point into a surrogate pair: 0x1F642 less 0x10000 is 0xF642, which gives
  // 0xD83D and 0xDE42. This holds only for values from 0x10000 up.
  aOut.AppendChar(char16_t(0xD800 + ((aEmoji - 0x10000) >> 10)));
  aOut.AppendChar(char16_t(0xDC00 + ((aEmoji - 0x10000) & 0x3FF)));
  aGlyphLength = d;
  return true;
}

const struct {
  const char* mSmiley;
  uint32_t mEmoji;
} kSmileys[] = {
    {":-)", 0x1F642},  {":)", 0x1F642},   {":-D", 0x1F602}, {":-(", 0x1F641},  {":(", 0x1F641},
    {":$", 0x1F633},   {";-)", 0x1F609},  {";)", 0x1F609},  {":-\\", 0x1F615}, {":-P", 0x1F61B},
    {";-P", 0x1F61C},  {"=-O", 0x1F62E},  {":-*", 0x1F618}, {">:o", 0x1F92C},  {">:-o", 0x1F92C},
    {">:(", 0x1F620},  {">:-(", 0x1F620}, {"8-)", 0x1F60E}, {":-$", 0x1F911},  {":-!", 0x1F62C},
    {"O:-)", 0x1F607}, {":'(", 0x1F62D},  {":-X", 0x1F910},
};

// Must list the first character of every table entry; an entry that starts with anything else
// would not be found.
bool IsSmileyStart(char16_t c) {
  return c == ':' || c == ';' || c == '=' || c == '>' || c == '8' || c == 'O';
}

bool TryGlyph(const char16_t* aText, uint32_t aLength, bool aCol0, bqString& aOut,
              uint32_t& aGlyphLength) {
  if (aLength == 0) return false;
  char16_t first = aText[0];
  char16_t second = aLength > 1 ? aText[1] : 0;
  auto smileyPass = [&](bool aCol0Flag) {
    for (const auto& s : kSmileys) {
      if (TrySmiley(aText, aLength, aCol0Flag, s.mSmiley, s.mEmoji, aOut, aGlyphLength)) {
        return true;
      }
    }
    return false;
  };
  // In column 0 the smiley may come first; elsewhere a space precedes it, so the second unit is
  // the one to look at.
  if (IsSmileyStart(aCol0 ? first : second) && smileyPass(aCol0)) return true;
  // Text that opens with a space and then a smiley is still in column 0 but needs the form with
  // the space.
  if (aCol0 && IsSmileyStart(second) && smileyPass(false)) return true;

  if (first == '\f') {
    AppendAscii(aOut, "<span class='hlv-txt-formfeed'></span>");
    aGlyphLength = 1;
    return true;
  }
  // The sign is matched from the space before it, and without that space only in column 0, so
  // "a+/-b" stays as typed.
  if (first == '+' || second == '+') {
    static const char16_t kSpacedPlusMinus[] = u" +/-";
    static const char16_t kPlusMinus[] = u"+/-";
    if (MatchBetweenLimits(aText, aLength, kSpacedPlusMinus, 4, kIgnore, kIgnore)) {
      AppendAscii(aOut, " &plusmn;");
      aGlyphLength = 4;
      return true;
    }
    if (aCol0 && MatchBetweenLimits(aText, aLength, kPlusMinus, 3, kIgnore, kIgnore)) {
      AppendAscii(aOut, "&plusmn;");
      aGlyphLength = 3;
      return true;
    }
  }
  if (aLength >= 3 && second == '^' &&
      (IsAsciiAlnum(first) || first == ')' || first == ']' || first == '}') &&
      (IsAsciiDigit(aText[2]) || (aText[2] == '-' && aLength > 3 && IsAsciiDigit(aText[3])))) {
    // Base, caret and the first unit of the exponent, a digit or a minus, are already accepted at
    // this point.
    uint32_t end = 3;
    while (end < aLength) {
      if (IsAsciiDigit(aText[end])) {
        ++end;
      } else if (aText[end] == '.' && end + 1 < aLength && IsAsciiDigit(aText[end + 1])) {
        ++end;
      } else {
        break;
      }
    }
    // A letter right after the digits, as in "x^2a", rejects the whole match. Nothing has been
    // written yet, so the caller can carry on with the other steps.
    if (end < aLength && IsAsciiAlpha(aText[end])) return false;
    aOut.AppendChar(first);
    AppendAscii(aOut,
                "<sup class=\"hlv-txt-sup\"><span "
                "style=\"display:inline-block;width:0;height:0;overflow:hidden\">^</span>");
    aOut.AppendChars(aText + 2, end - 2);
    AppendAscii(aOut, "</sup>");
    aGlyphLength = end;
    return true;
  }
  return false;
}

// Finds the first unit of a URL by looking backwards from the character at aPos that gave it away.
// aStart is set only on success.
bool LocateURLStart(const char16_t* aText, uint32_t aLength, uint32_t aPos, int aMode,
                    uint32_t& aStart) {
  switch (aMode) {
    case kRFC1738: {
      uint32_t from = aPos >= 4 ? aPos - 4 : 0;
      static const char16_t kMarker[] = u"<URL:";
      if (from + 5 > aLength || !std::equal(kMarker, kMarker + 5, aText + from)) return false;
      aStart = aPos + 1;
      return true;
    }
    case kRFC2396E: {
      if (aPos == 0) return false;
      for (int64_t i = int64_t(aPos) - 1; i >= 0; --i) {
        char16_t c = aText[i];
        if (c == '<' || c == '>' || c == '"') {
          // Walking back, a '>' comes first only if the bracket before aPos is already closed, so
          // aPos is not inside one.
          if (c == '>') return false;
          aStart = uint32_t(i) + 1;
          return aStart < aPos;
        }
      }
      return false;
    }
    case kFreetext: {
      int64_t i = int64_t(aPos) - 1;
      while (i >= 0 &&
             (IsAsciiAlnum(aText[i]) || aText[i] == '+' || aText[i] == '-' || aText[i] == '.')) {
        --i;
      }
      uint32_t first = uint32_t(i + 1);
      // The run before the colon has to start with a letter, as a URL scheme does, and must not be
      // empty.
      if (first < aPos && IsAsciiAlpha(aText[first])) {
        aStart = first;
        return true;
      }
      return false;
    }
    case kAbbreviated: {
      bool at = aText[aPos] == '@';
      int64_t i = int64_t(aPos) - 1;
      for (; i >= 0; --i) {
        char16_t c = aText[i];
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '\'' || c == '(' ||
            c == ',' || c == '<' || c == '>' || c == '[' || c == '\\' || c == '`' || c == '{' ||
            c == '|' || c == 0xA0 || c == 0x3000) {
          break;
        }
        // Before an '@' the walk also stops at ')' and at characters outside ASCII, which limits
        // mail addresses to ASCII.
        if (at && (c == ')' || c > 0x7F)) break;
      }
      uint32_t first = uint32_t(i + 1);
      if (first < aPos && IsAsciiAlnum(aText[first])) {
        aStart = first;
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// Finds the last unit of the URL, inclusive, looking forward from aPos; at least one unit must
// follow aPos. aStart matters only to the bracketed modes.
bool LocateURLEnd(const char16_t* aText, uint32_t aLength, uint32_t aPos, int aMode,
                  uint32_t aStart, uint32_t& aEnd) {
  if (aMode == kFreetext || aMode == kAbbreviated) {
    bool at = aText[aPos] == '@';
    bool seenParen = false, seenBracket = false;
    uint32_t i = aPos + 1;
    for (; i < aLength; ++i) {
      char16_t c = aText[i];
      if (IsURLEndSpace(c) || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
          c == '}') {
        break;
      }
      if (c == ')' && !seenParen) break;
      if (c == ']' && !seenBracket) break;
      // Past the first three units of the text, '[' is taken only directly after "//", where an
      // IPv6 host is written.
      if (c == '[' && i >= 3 && !(aText[i - 1] == '/' && aText[i - 2] == '/')) break;
      if (at && (c == '\'' || c == '(' || c > 0x7F)) break;
      if (c == '(') seenParen = true;
      if (c == '[') seenBracket = true;
    }
    uint32_t last = i - 1;
    while (last > aPos) {
      char16_t c = aText[last];
      if (c == '.' || c == ',' || c == ';' || c == '!' || c == '?' || c == '-' || c == ':' ||
          c == '\'') {
        --last;
      } else {
        break;
      }
    }
    if (last > aPos) {
      aEnd = last;
      return true;
    }
    return false;
  }
  for (uint32_t i = aPos + 1; i < aLength; ++i) {
    char16_t c = aText[i];
    if (c == '<' || c == '>' || c == '"' || IsBidiMark(c)) {
      bool ok;
      if (aMode == kRFC1738) {
        ok = c == '>';
      } else {
        // The closing character must fit the opening one just before aStart, '>' for '<' and
        // otherwise a quote; any other delimiter or a bidi mark rejects the URL.
        ok = (aStart > 0 && aText[aStart - 1] == '<') ? c == '>' : c == '"';
      }
      if (!ok) return false;
      aEnd = i - 1;
      return aEnd > aPos;
    }
  }
  return false;
}

}  // namespace

BQ_IMPL_ISUPPORTS(hlvTXTToHTMLConv, hlvITXTToHTMLConv, bqIStreamConverter,
                  bqIThreadRetargetableStreamListener, bqIStreamListener, bqIRequestObserver)

bqresult hlvTXTToHTMLConv::Create(const bqIID& aIID, void** aResult) {
  RefPtr<hlvTXTToHTMLConv> conv = new hlvTXTToHTMLConv();
  return conv->QueryInterface(aIID, aResult);
}

// Needs mIOService, which BuildLinkHTML fetches first; without it the answer is no.
bool hlvTXTToHTMLConv::SchemeMayBeLinked(const bqACString& aURL) {
  bqCString scheme;
  if (!mIOService || BQ_FAILED(mIOService->ExtractScheme(aURL, scheme))) return false;
  if (scheme.EqualsCStr("http") || scheme.EqualsCStr("https") || scheme.EqualsCStr("mailto")) {
    return true;
  }
  bqCOMPtr<bqIProtocolHandler> handler;
  if (BQ_FAILED(mIOService->GetProtocolHandler(scheme.get(), getter_AddRefs(handler))) ||
      !handler) {
    return false;
  }
  bqCOMPtr<bqIExternalProtocolHandler> external;
  // A handler that does not offer the external interface is built in, so its scheme can be linked.
  if (BQ_FAILED(CallQueryInterface(handler.get(), getter_AddRefs(external))) || !external) {
    return true;
  }
  // The external handler cannot yet say whether an application exists for the scheme: such
  // URLs stay unlinked rather than pointing at nothing.
  return false;
}

// Writes to aOut only after all checks have passed, so false leaves it unchanged. aURL is escaped
// here, whereas aDesc must already be HTML.
bool hlvTXTToHTMLConv::BuildLinkHTML(const bqString& aURL, const bqString& aDesc, int aMode,
                                     bqString& aOut) {
  if (!mIOService) mIOService = GetIOService();
  if (!mIOService) return false;
  AutoCStringFromUTF16 utf8(aURL);
  if (!SchemeMayBeLinked(utf8)) return false;
  bqCOMPtr<bqIURI> uri;
  if (BQ_FAILED(mIOService->NewURI(utf8, nullptr, nullptr, getter_AddRefs(uri))) || !uri) {
    return false;
  }
  AppendAscii(aOut, "<a class=\"hlv-txt-link-");
  AppendAscii(aOut, kModeNames[aMode]);
  AppendAscii(aOut, "\" href=\"");
  AppendEscaped(aURL.get(), aURL.Length(), aOut, true);
  AppendAscii(aOut, "\">");
  aOut.AppendChars(aDesc.get(), aDesc.Length());
  AppendAscii(aOut, "</a>");
  return true;
}

// Tries the modes at one trigger character and returns the link with the amounts to replace on
// both sides. aReplaceBefore counts units of output, aReplaceAfter units of the source after aPos.
// The out parameters are written only on success.
bool hlvTXTToHTMLConv::DetectURLAt(const char16_t* aText, uint32_t aLength, uint32_t aPos,
                                   uint32_t aWhatToDo, bqString& aOutLink, int32_t& aReplaceBefore,
                                   int32_t& aReplaceAfter) {
  if (aPos >= aLength) return false;
  char16_t c = aText[aPos];
  DetectState state[5];
  // The character decides the modes: a colon allows the two bracketed ones and free text, '@' the
  // quoted or angle-bracketed one and the abbreviated one, and a dot the abbreviated one alone.
  for (auto& s : state) s = c == ':' ? kUnchecked : kInvalid;
  if (c == ':') state[kAbbreviated] = kInvalid;
  if (c == '.') state[kAbbreviated] = kUnchecked;
  if (c == '@') {
    state[kRFC2396E] = kUnchecked;
    state[kAbbreviated] = kUnchecked;
  }
  bool success = false;
  for (int mode = kRFC1738; mode <= kAbbreviated && !success; ++mode) {
    uint32_t start = 0, end = 0;
    if (state[mode] == kUnchecked && LocateURLStart(aText, aLength, aPos, mode, start)) {
      state[mode] = kStartFound;
    }
    if (state[mode] == kStartFound && LocateURLEnd(aText, aLength, aPos, mode, start, end)) {
      state[mode] = kEndFound;
    }
    if (state[mode] != kEndFound) continue;

    bool bracketed = mode == kRFC1738 || mode == kRFC2396E;
    uint32_t descStart = mode == kRFC1738 ? start - 5 : mode == kRFC2396E ? start - 1 : start;
    uint32_t descEnd = std::min(end + (bracketed ? 2 : 1), aLength);
    bqString desc;
    AppendEscaped(aText + descStart, descEnd - descStart, desc, false);
    int32_t replaceAfter = int32_t(end - aPos) + (bracketed ? 1 : 0);
    bqString url;
    for (uint32_t i = start; i <= end; ++i) {
      char16_t u = aText[i];
      // Whitespace is dropped from the target only, so a bracketed URL wrapped over two lines
      // still works while its text keeps the break.
      if (u != ' ' && u != '\t' && u != '\n' && u != '\r' && u != '\f' && u != '\v') {
        url.AppendChar(u);
      }
    }
    // Scans the text before aPos again to learn how long it became in the output: "a&b" ahead of
    // an '@' was written as "a&amp;b" and counts 7. Clearing kURLs also keeps this call from
    // coming back here.
    bqString before;
    (void)ScanTXTInto(aText + descStart, aPos - descStart, aWhatToDo & ~hlvITXTToHTMLConv::kURLs,
                      before);  // cannot fail here
    int32_t replaceBefore = int32_t(before.Length());

    if (c != ':') {
      uint32_t q = 0;
      for (uint32_t i = 0; i < url.Length(); ++i) {
        if (url.get()[i] == c) {
          q = i;
          break;
        }
      }
      bqString old = url;
      // Emptied first, so a target exists only if one of the two rules below applies; an empty one
      // makes this mode fail.
      url.Truncate();
      if (q < old.Length()) {
        if (c == '.' && old.Length() >= 4 && EqualsIgnoreCaseAscii(old.get(), "www.", 4)) {
          AppendAscii(url, "http://");
          url.AppendChars(old.get(), old.Length());
        } else if (c == '@') {
          bool dot = false;
          // An address needs a dot after its '@', so "a@b" is not linked.
          for (uint32_t i = q; i < old.Length(); ++i) dot = dot || old.get()[i] == '.';
          if (dot) {
            AppendAscii(url, "mailto:");
            url.AppendChars(old.get(), old.Length());
          }
        }
      }
    }
    bqString link;
    // If the scheme or the URI is refused, the loop goes on to the next mode.
    if (!url.IsEmpty() && BuildLinkHTML(url, desc, mode, link)) {
      aReplaceBefore = replaceBefore;
      aReplaceAfter = replaceAfter;
      aOutLink = link;
      success = true;
    }
  }
  return success;
}

// Appends the HTML for aText to aOut. It returns false only when the size limit or the reservation
// below fails, before anything is written.
bool hlvTXTToHTMLConv::ScanTXTInto(const char16_t* aText, uint32_t aLength, uint32_t aWhatToDo,
                                   bqString& aOut) {
  // The factor is an estimate of the growth and no limit; later appends may exceed it.
  uint64_t room = uint64_t(aOut.Length()) + uint64_t(double(aLength) * 1.2);
  if (room > bqAString::kMax || !aOut.ReserveCapacityFallible(room)) return false;
  uint32_t openBold = 0, openItalic = 0, openUnderline = 0, openCode = 0;
  // Output length just after the last link; a new link must not take back anything before it.
  uint32_t lastLinkEnd = 0;
  uint32_t prev = 0;
  intl::GraphemeSegmentIterator clusters(std::span<const char16_t>(aText, aLength));
  auto nextBoundaryAfter = [&](uint32_t aPos) -> uint32_t {
    if (aPos >= aLength) return aLength;
    std::optional<uint32_t> next = clusters.Seek(aPos);
    return next ? std::min(*next, aLength) : aLength;
  };
  uint32_t i = 0;
  while (i < aLength) {
    uint32_t here = i;
    if (aWhatToDo & hlvITXTToHTMLConv::kGlyphSubstitution) {
      uint32_t glyphLength = 0;
      if (TryGlyph(aText + i, aLength - i, i == 0, aOut, glyphLength) && glyphLength > 0) {
        // Moves on from the last unit of the glyph to the next cluster boundary, so i never lands
        // inside a cluster.
        i = nextBoundaryAfter(i + glyphLength - 1);
        prev = here;
        continue;
      }
    }
    if (aWhatToDo & hlvITXTToHTMLConv::kStructPhrase) {
      const char16_t* phrase = i == 0 ? aText : aText + prev;
      uint32_t phraseLen = aLength - (i == 0 ? 0 : prev);
      // The phrase text starts at the cluster before the mark (at the mark in column 0).
      bool col0 = i == 0;
      bool done = false;
      char16_t ch = aText[i];
      if (ch == '*') {
        done = TryPhraseMark(phrase, phraseLen, col0, ch, "b", "class=\"hlv-txt-star\"", aOut,
                             openBold);
      } else if (ch == '/') {
        done = TryPhraseMark(phrase, phraseLen, col0, ch, "i", "class=\"hlv-txt-slash\"", aOut,
                             openItalic);
      } else if (ch == '_') {
        done = TryPhraseMark(phrase, phraseLen, col0, ch, "span", "class=\"hlv-txt-underscore\"",
                             aOut, openUnderline);
      } else if (ch == '|') {
        done = TryPhraseMark(phrase, phraseLen, col0, ch, "code", "class=\"hlv-txt-verticalline\"",
                             aOut, openCode);
      }
      if (done) {
        i = nextBoundaryAfter(i);
        prev = here;
        continue;
      }
    }
    char16_t ch = aText[i];
    // A cheap filter before the costly search: a colon with a space beside it, as in "note: x", is
    // not tried.
    if ((aWhatToDo & hlvITXTToHTMLConv::kURLs) && (ch == ':' || ch == '@' || ch == '.') &&
        (i == 0 || aText[i - 1] != ' ') && (i + 1 == aLength || aText[i + 1] != ' ')) {
      bqString link;
      int32_t replaceBefore = 0, replaceAfter = 0;
      // No link is made while a phrase tag is open, since cutting the output back could remove the
      // tag and leave its counter raised.
      if (DetectURLAt(aText, aLength, i, aWhatToDo, link, replaceBefore, replaceAfter) &&
          openBold == 0 && openItalic == 0 && openUnderline == 0 && openCode == 0 &&
          int64_t(aOut.Length()) - replaceBefore >= int64_t(lastLinkEnd)) {
        if (uint32_t(replaceBefore) <= aOut.Length()) {
          aOut.Truncate(aOut.Length() - uint32_t(replaceBefore));
        }
        aOut.AppendChars(link.get(), link.Length());
        lastLinkEnd = aOut.Length();
        i = nextBoundaryAfter(i + uint32_t(replaceAfter));
        prev = here;
        continue;
      }
    }
    uint32_t next = nextBoundaryAfter(i);
    if (ch == '<' || ch == '>' || ch == '&') {
      AppendEscapedChar(ch, aOut, false);
    } else {
      // Copies the whole cluster, so surrogate pairs and combining marks stay together.
      aOut.AppendChars(aText + i, next - i);
    }
    prev = here;
    i = next;
  }
  return true;
}

bqresult hlvTXTToHTMLConv::ScanTXT(const bqAString& aText, uint32_t aWhatToDo, bqAString& aOut) {
  if (aText.IsEmpty()) {
    aOut.Truncate();
    return BQ_OK;
  }
  // Scanning into a local string keeps aOut untouched if the scan fails.
  bqString out;
  if (!ScanTXTInto(aText.get(), aText.Length(), aWhatToDo, out)) return BQ_ERROR_OUT_OF_MEMORY;
  if (!aOut.AppendCharsFallible(out.get(), out.Length())) return BQ_ERROR_OUT_OF_MEMORY;
  return BQ_OK;
}

bqresult hlvTXTToHTMLConv::ScanHTML(const bqAString& aText, uint32_t aWhatToDo, bqAString& aOut) {
  const char16_t* text = aText.get();
  uint32_t length = aText.Length();
  uint64_t room = uint64_t(aOut.Length()) + uint64_t(double(length) * 1.2);
  if (room > bqAString::kMax || !aOut.ReserveCapacityFallible(room)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  // The character after the tag name must end it, or "<abbr>" would be taken for a link and
  // "<header>" for a head.
  auto isFollower = [](char16_t c) {
    return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '>';
  };
  auto findAfter = [&](uint32_t aFrom, const char* aNeedle) -> uint32_t {
    uint32_t n = uint32_t(strlen(aNeedle));
    for (uint32_t j = aFrom; j + n <= length; ++j) {
      if (EqualsIgnoreCaseAscii(text + j, aNeedle, n)) return j + n;
    }
    // If the closing text is missing, everything to the end is copied unchanged.
    return length;
  };
  uint32_t i = 0;
  while (i < length) {
    if (text[i] == '<') {
      uint32_t end;
      if (i + 2 < length && (text[i + 1] == 'a' || text[i + 1] == 'A') && isFollower(text[i + 2])) {
        // Links, comments, styles, scripts and the head are copied with their contents, so nothing
        // inside them is converted and no link ends up within another.
        end = findAfter(i, "</a>");
      } else if (i + 3 < length && EqualsIgnoreCaseAscii(text + i + 1, "!--", 3)) {
        end = findAfter(i, "-->");
      } else if (i + 6 < length && EqualsIgnoreCaseAscii(text + i + 1, "style", 5) &&
                 isFollower(text[i + 6])) {
        end = findAfter(i, "</style>");
      } else if (i + 7 < length && EqualsIgnoreCaseAscii(text + i + 1, "script", 6) &&
                 isFollower(text[i + 7])) {
        end = findAfter(i, "</script>");
      } else if (i + 5 < length && EqualsIgnoreCaseAscii(text + i + 1, "head", 4) &&
                 isFollower(text[i + 5])) {
        end = findAfter(i, "</head>");
      } else {
        end = findAfter(i, ">");
      }
      if (!aOut.AppendCharsFallible(text + i, end - i)) return BQ_ERROR_OUT_OF_MEMORY;
      i = end;
      continue;
    }
    uint32_t runEnd = i;
    while (runEnd < length && text[runEnd] != '<') ++runEnd;
    bqAutoString unescaped;
    // Entities are decoded first because the scan escapes again: "a &amp; b" would otherwise come
    // out as "a &amp;amp; b".
    UnescapeRange(text + i, runEnd - i, unescaped);
    bqString out;
    // Each run between tags is scanned by itself, so it has its own column 0, and a phrase mark
    // cannot pair with one beyond a tag.
    if (!unescaped.IsEmpty() && !ScanTXTInto(unescaped.get(), unescaped.Length(), aWhatToDo, out)) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    if (!aOut.AppendCharsFallible(out.get(), out.Length())) return BQ_ERROR_OUT_OF_MEMORY;
    i = runEnd;
  }
  return BQ_OK;
}

// Counts the quote marks from *aLogLineStart on and moves that position past them. "> > hi" from 0
// gives level 2 and position 4. The line must end in a zero unit.
bqresult hlvTXTToHTMLConv::CiteLevelTXT(const char16_t* aLine, uint32_t* aLogLineStart,
                                        uint32_t* aResult) {
  if (!aLine || !aLogLineStart || !aResult) return BQ_ERROR_NULL_POINTER;
  uint32_t length = 0;
  while (aLine[length]) ++length;
  uint32_t level = 0;
  uint32_t pos = *aLogLineStart;
  while (pos < length && aLine[pos] == '>') {
    uint32_t remaining = length - pos;
    uint32_t n = std::min(6u, remaining);
    // A line starting with ">From " is treated as text and not as a quote. Near the end only the
    // remaining units are compared, which keeps the comparison inside the line.
    if (EqualsIgnoreCaseAscii(aLine + pos, ">From ", n)) break;
    ++pos;
    if (pos < length && aLine[pos] == ' ') ++pos;
    ++level;
    *aLogLineStart = pos;
  }
  *aResult = level;
  return BQ_OK;
}

bqresult hlvTXTToHTMLConv::FindURLInPlaintext(const char16_t* aText, int32_t aLength, int32_t aPos,
                                              int32_t* aStartPos, int32_t* aEndPos) {
  *aStartPos = -1;
  *aEndPos = -1;
  // A position outside the text is no error: the call succeeds and both outputs keep the -1 set
  // above.
  if (!aText || aLength <= 0 || aPos < 0 || aPos >= aLength) return BQ_OK;
  bqString html;
  int32_t before = 0, after = 0;
  if (DetectURLAt(aText, uint32_t(aLength), uint32_t(aPos), hlvITXTToHTMLConv::kURLs, html, before,
                  after)) {
    *aStartPos = before;
    *aEndPos = after;
  }
  return BQ_OK;
}

}  // namespace halvane::net
