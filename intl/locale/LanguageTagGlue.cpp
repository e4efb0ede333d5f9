// RFC 5646 well-formedness over a bounded subtag cursor, and RFC 4647 extended filtering.
#include "intl/locale/LanguageTagGlue.h"

#include <string_view>

#include "intl/encoding/Encoding.h"

namespace {

// Turns a language tag into end offsets over the caller's bytes and tests such a tag against a
// language range. Both jobs walk their text through a cursor that yields one subtag at a time and
// knows when it has run out. Parsing tries the fixed list of irregular tags before the grammar,
// whose optional parts are taken in a set order. A handle is allocated once the whole text has
// been accepted, and language_tag_free must release it. Letter tests and case folding cover ASCII
// alone, so neither depends on the process locale.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Hands out the "-"-separated subtags of a text one at a time; every read is bounds-checked
// here. An empty subtag (leading, doubled or trailing "-") is handed out as an empty view.
class SubtagCursor {
 public:
  explicit SubtagCursor(std::string_view aText) : mText(aText) {}
  // The end lies past size(), not at it. After "en" the position is 3 for a size of 2; after the
  // "en" of "en-" it is 3 for a size of 3, so the trailing empty subtag is still handed out and
  // the tag is rejected.
  bool AtEnd() const { return mPosition > mText.size(); }
  // The next subtag without moving; empty at the end.
  std::string_view Peek() const {
    if (AtEnd()) return {};
    size_t end = mText.find('-', mPosition);
    if (end == std::string_view::npos) end = mText.size();
    return mText.substr(mPosition, end - mPosition);
  }
  void Skip() {
    if (AtEnd()) return;
    mPosition += Peek().size() + 1;
  }
  // Offset just past the last subtag taken.
  uint32_t End() const { return uint32_t(mPosition == 0 ? 0 : mPosition - 1); }

 private:
  std::string_view mText;
  size_t mPosition = 0;
};

bool AllAlpha(std::string_view s) {
  for (char c : s) {
    if (!IsAlpha(c)) return false;
  }
  return true;
}
bool AllDigit(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}
bool AllAlnum(std::string_view s) {
  for (char c : s) {
    if (!IsAlpha(c) && !IsDigit(c)) return false;
  }
  return true;
}

constexpr const char* kGrandfathered[] = {
    "en-GB-oed",  "i-ami",       "i-bnn",     "i-default", "i-enochian", "i-hak",     "i-klingon",
    "i-lux",      "i-mingo",     "i-navajo",  "i-pwn",     "i-tao",      "i-tay",     "i-tsu",
    "sgn-BE-FR",  "sgn-BE-NL",   "sgn-CH-DE", "art-lojban", "cel-gaulish", "no-bok",  "no-nyn",
    "zh-guoyu",   "zh-hakka",    "zh-min",    "zh-min-nan", "zh-xiang",
};
static_assert(std::size(kGrandfathered) == 26);

// "x" 1*("-" 1*8alphanum), from the cursor's position.
bool ParsePrivateUse(SubtagCursor& aCursor) {
  if (!EqualsIgnoringCase(aCursor.Peek(), "x")) return false;
  aCursor.Skip();
  bool any = false;
  while (!aCursor.AtEnd()) {
    std::string_view s = aCursor.Peek();
    if (s.empty() || s.size() > 8 || !AllAlnum(s)) return false;
    aCursor.Skip();
    any = true;
  }
  return any;
}

bool ParseLangtag(std::string_view aText, LanguageTagHandle& aOut) {
  SubtagCursor cursor(aText);
  std::string_view s = cursor.Peek();
  // language = 2*3ALPHA ["-" extlang] / 4ALPHA / 5*8ALPHA
  if (s.size() < 2 || s.size() > 8 || !AllAlpha(s)) return false;
  cursor.Skip();
  // Offsets are recorded whether or not the cursor moved. "zh-cmn-Hans-CN" gives ends 2, 6, 11 and
  // 14; with no variant or extension the last two are 14 as well.
  aOut.mLanguageEnd = cursor.End();
  if (s.size() <= 3) {
    for (int i = 0; i < 3; ++i) {
      std::string_view e = cursor.Peek();
      if (cursor.AtEnd() || e.size() != 3 || !AllAlpha(e)) break;
      cursor.Skip();
    }
  }
  aOut.mExtlangEnd = cursor.End();
  s = cursor.Peek();
  if (!cursor.AtEnd() && s.size() == 4 && AllAlpha(s)) cursor.Skip();
  aOut.mScriptEnd = cursor.End();
  s = cursor.Peek();
  if (!cursor.AtEnd() && ((s.size() == 2 && AllAlpha(s)) || (s.size() == 3 && AllDigit(s)))) {
    cursor.Skip();
  }
  aOut.mRegionEnd = cursor.End();
  for (;;) {
    s = cursor.Peek();
    if (cursor.AtEnd() || !AllAlnum(s)) break;
    // Four characters are enough when the first is a digit, as in "1996". A four-letter subtag
    // stops the loop and then fails the tag, since it can start neither an extension nor private
    // use.
    bool variant = (s.size() >= 5 && s.size() <= 8) || (s.size() == 4 && IsDigit(s[0]));
    if (!variant) break;
    cursor.Skip();
  }
  aOut.mVariantEnd = cursor.End();
  for (;;) {
    s = cursor.Peek();
    // An "x" ends the loop because private use follows other rules: its subtags may be one
    // character long, while those of an extension need two.
    if (cursor.AtEnd() || s.size() != 1 || !AllAlnum(s) || Lower(s[0]) == 'x') break;
    cursor.Skip();
    bool any = false;
    for (;;) {
      std::string_view e = cursor.Peek();
      if (cursor.AtEnd() || e.size() < 2 || e.size() > 8 || !AllAlnum(e)) break;
      cursor.Skip();
      any = true;
    }
    // A singleton must introduce something, so "en-a" fails here.
    if (!any) return false;
  }
  aOut.mExtensionEnd = cursor.End();
  if (cursor.AtEnd()) return true;
  return ParsePrivateUse(cursor);
}

}  // namespace

extern "C" {

LanguageTagHandle* language_tag_parse(const bqACString* aText) {
  if (!aText) return nullptr;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(aText->BeginReading()),
                                 aText->Length());
  if (halvane::encoding::Utf8ValidUpTo(bytes) != bytes.size()) return nullptr;
  std::string_view text(aText->BeginReading(), aText->Length());
  LanguageTagHandle parsed{text.data(), uint32_t(text.size()), 0, 0, 0, 0, 0, 0};
  bool ok = false;
  // These must be tried before the grammar. "i-ami" would fail it on the one-letter language, and
  // "zh-min" would pass but be split into language and extlang.
  for (const char* grandfathered : kGrandfathered) {
    if (EqualsIgnoringCase(text, grandfathered)) {
      // Grandfathered tags are one whole language part.
      uint32_t n = uint32_t(text.size());
      parsed = {text.data(), n, n, n, n, n, n, n};
      ok = true;
      break;
    }
  }
  if (!ok && EqualsIgnoringCase(text.substr(0, 1), "x")) {
    SubtagCursor cursor(text);
    ok = ParsePrivateUse(cursor);
  } else if (!ok) {
    ok = ParseLangtag(text, parsed);
  }
  return ok ? new LanguageTagHandle(parsed) : nullptr;
}

bool language_tag_matches_range(const LanguageTagHandle* aTag, const bqACString* aRange) {
  if (!aTag || !aRange || aTag->mLength == 0 || aRange->IsEmpty()) return false;
  SubtagCursor tag(std::string_view(aTag->mText, aTag->mLength));
  SubtagCursor range(std::string_view(aRange->BeginReading(), aRange->Length()));
  std::string_view first = range.Peek();
  if (first != "*" && !EqualsIgnoringCase(first, tag.Peek())) return false;
  tag.Skip();
  range.Skip();
  // The range drives the loop, so tag subtags left over at its end don't matter: "de" covers
  // "de-Latn-DE". Range "de-DE" covers it too, because "Latn" is stepped over before "DE" matches.
  while (!range.AtEnd()) {
    std::string_view r = range.Peek();
    if (r == "*") {
      range.Skip();
      continue;
    }
    if (tag.AtEnd()) return false;
    std::string_view t = tag.Peek();
    if (EqualsIgnoringCase(r, t)) {
      range.Skip();
      tag.Skip();
    } else if (t.size() == 1) {
      // A singleton opens an extension or private use, and matching may not skip into it: range
      // "de-DE" does not cover "de-x-DE".
      return false;
    } else {
      tag.Skip();
    }
  }
  return true;
}

void language_tag_free(LanguageTagHandle* aTag) { delete aTag; }

}  // extern "C"
