/*
 * Maps between keyword texts, token kinds and parser atoms, and supplies the text that describes a
 * kind. Scanned characters are matched against the reserved-word table directly, while atoms are
 * matched through a second table, indexed by kind and built from the keyword texts on first use.
 * The atom queries share one search and differ only in what they take from the entry found. Apart
 * from that one-time build, everything here is constant data.
 */
#include "js/src/frontend/TokenKind.h"

#include <string.h>

#include "js/src/frontend/ParserAtoms.h"

namespace js::frontend {

namespace {

// Expanded from the same list as the enum, so a kind's number is its index here.
const char* const kDescriptions[kTokenKindCount] = {
#define JS_TOKEN_KIND_DESC(name, desc) desc,
    JS_FOR_EACH_TOKEN_KIND(JS_TOKEN_KIND_DESC)
#undef JS_TOKEN_KIND_DESC
};

// Linear search shared by both character widths. The length and first-unit tests discard most
// entries before the unit-by-unit comparison; no match gives null.
template <typename Unit>
const ReservedWord* Lookup(const Unit* aUnits, size_t aLength) {
  // Longest word is "implements"/"instanceof" (10); shortest two letters.
  if (aLength < 2 || aLength > 10) {
    return nullptr;
  }
  for (const ReservedWord& word : kReservedWords) {
    // The table byte is widened to Unit rather than the input narrowed, so the char16_t 0x0169
    // does not pass for 'i' (0x69).
    if (strlen(word.text) != aLength || Unit((unsigned char)word.text[0]) != aUnits[0]) {
      continue;
    }
    size_t i = 1;
    while (i < aLength && word.text[i] != '\0' && Unit((unsigned char)word.text[i]) == aUnits[i]) {
      ++i;
    }
    // Only a full match reaches aLength: for input "class", the entry "const" stops at i = 1,
    // while "class" runs to 5.
    if (i == aLength) {
      return &word;
    }
  }
  return nullptr;
}

}  // namespace

// Rows are not in kind order ("false" is 26, "true" 25), so they are searched, not indexed. The
// count must match the rows: a surplus element would have a null text, which Lookup passes to
// strlen.
const ReservedWord kReservedWords[kReservedWordCount] = {
    {"false", TokenKind::KwFalse},
    {"true", TokenKind::KwTrue},
    {"null", TokenKind::KwNull},
    {"break", TokenKind::KwBreak},
    {"case", TokenKind::KwCase},
    {"catch", TokenKind::KwCatch},
    {"const", TokenKind::KwConst},
    {"continue", TokenKind::KwContinue},
    {"debugger", TokenKind::KwDebugger},
    {"default", TokenKind::KwDefault},
    {"delete", TokenKind::KwDelete},
    {"do", TokenKind::KwDo},
    {"else", TokenKind::KwElse},
    {"finally", TokenKind::KwFinally},
    {"for", TokenKind::KwFor},
    {"function", TokenKind::KwFunction},
    {"if", TokenKind::KwIf},
    {"in", TokenKind::KwIn},
    {"instanceof", TokenKind::KwInstanceof},
    {"new", TokenKind::KwNew},
    {"return", TokenKind::KwReturn},
    {"switch", TokenKind::KwSwitch},
    {"this", TokenKind::KwThis},
    {"throw", TokenKind::KwThrow},
    {"try", TokenKind::KwTry},
    {"typeof", TokenKind::KwTypeof},
    {"using", TokenKind::KwUsing},
    {"var", TokenKind::KwVar},
    {"void", TokenKind::KwVoid},
    {"while", TokenKind::KwWhile},
    {"with", TokenKind::KwWith},
    {"import", TokenKind::KwImport},
    {"export", TokenKind::KwExport},
    {"class", TokenKind::KwClass},
    {"extends", TokenKind::KwExtends},
    {"super", TokenKind::KwSuper},
    {"enum", TokenKind::KwEnum},
    {"implements", TokenKind::KwImplements},
    {"interface", TokenKind::KwInterface},
    {"package", TokenKind::KwPackage},
    {"private", TokenKind::KwPrivate},
    {"protected", TokenKind::KwProtected},
    {"public", TokenKind::KwPublic},
    {"as", TokenKind::KwAs},
    {"async", TokenKind::KwAsync},
    {"await", TokenKind::KwAwait},
    {"from", TokenKind::KwFrom},
    {"get", TokenKind::KwGet},
    {"let", TokenKind::KwLet},
    {"meta", TokenKind::KwMeta},
    {"of", TokenKind::KwOf},
    {"set", TokenKind::KwSet},
    {"static", TokenKind::KwStatic},
    {"source", TokenKind::KwSource},
    {"target", TokenKind::KwTarget},
    {"yield", TokenKind::KwYield},
};

const char* DescribeTokenKind(TokenKind aKind) {
  if (uint8_t(aKind) >= kTokenKindCount) {
    return "<bad TokenKind>";
  }
  return kDescriptions[uint8_t(aKind)];
}

const char* KeywordText(TokenKind aKind) {
  uint8_t k = uint8_t(aKind);
  // Within 25 to 105, this drops KwEach, which has no table row, the operators 78 to 91, and 94 to
  // 103, which starts with KwInPrivate; "in" therefore belongs to KwIn (93) alone.
  if (k < 25 || k > 105 || aKind == TokenKind::KwEach || (k >= 78 && k <= 91) ||
      (k >= 94 && k <= 103)) {
    return nullptr;
  }
  for (const ReservedWord& word : kReservedWords) {
    if (word.kind == aKind) {
      return word.text;
    }
  }
  return nullptr;
}

namespace {

// The static atom of every keyword by token kind (kNullAtom for the other kinds), computed once:
// the parser asks for them at every identifier.
struct KeywordAtomTable {
  uint32_t byKind[kTokenKindCount];
  KeywordAtomTable() {
    for (size_t k = 0; k < kTokenKindCount; ++k) {
      const char* text = KeywordText(TokenKind(k));
      byKind[k] = text ? StaticAtomOfLatin1(reinterpret_cast<const unsigned char*>(text),
                                            strlen(text))
                       : kNullAtom;
    }
  }
};

// The function-local static is built on the first call, and C++ makes that initialisation happen
// once even with concurrent callers.
const KeywordAtomTable& KeywordAtoms() {
  static const KeywordAtomTable table;
  return table;
}

}  // namespace

uint32_t KeywordAtom(TokenKind aKind) {
  if (uint8_t(aKind) >= kTokenKindCount) {
    return kNullAtom;
  }
  return KeywordAtoms().byKind[uint8_t(aKind)];
}

const ReservedWord* FindReservedWordByAtom(uint32_t aAtom) {
  // Keyword atoms are static ones, so a null or table atom is turned away before the search.
  if (aAtom == kNullAtom || IsTableAtom(aAtom)) {
    return nullptr;
  }
  const KeywordAtomTable& atoms = KeywordAtoms();
  for (const ReservedWord& word : kReservedWords) {
    if (atoms.byKind[uint8_t(word.kind)] == aAtom) {
      return &word;
    }
  }
  return nullptr;
}

TokenKind ReservedWordKindOfAtom(uint32_t aAtom) {
  const ReservedWord* word = FindReservedWordByAtom(aAtom);
  return word ? word->kind : TokenKind::Limit;
}

const char* ReservedWordTextOfAtom(uint32_t aAtom) {
  const ReservedWord* word = FindReservedWordByAtom(aAtom);
  return word ? KeywordText(word->kind) : nullptr;
}

// Narrower than being in the table: "typeof" (104) gives true, but "let" (62), "enum" (71) and the
// literal "true" (25) give false.
bool AtomIsKeyword(uint32_t aAtom) {
  const ReservedWord* word = FindReservedWordByAtom(aAtom);
  return word && IsKeywordProper(word->kind);
}

const ReservedWord* LookupReservedWord(const char16_t* aUnits, size_t aLength) {
  return Lookup(aUnits, aLength);
}

const ReservedWord* LookupReservedWord(const unsigned char* aUnits, size_t aLength) {
  return Lookup(aUnits, aLength);
}

}  // namespace js::frontend
