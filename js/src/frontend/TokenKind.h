// The tokenizer's vocabulary: the numbered token kinds with the texts that syntax errors print,
// the token record handed to the parser, and the reserved-word table that turns names into
// keyword tokens. The numbering is fixed: the parser relies on its ranges (keywords proper,
// contextual words, future reserved words, binary and assignment operators).
#ifndef JS_SRC_FRONTEND_TOKENKIND_H_
#define JS_SRC_FRONTEND_TOKENKIND_H_

#include <stddef.h>
#include <stdint.h>

namespace js::frontend {

// X(name, description)
#define JS_FOR_EACH_TOKEN_KIND(X)                \
  X(EndOfScript, "end of script")                \
  X(LineTerminator, "line terminator")           \
  X(Semicolon, "';'")                            \
  X(Comma, "','")                                \
  X(Question, "'?'")                             \
  X(Colon, "':'")                                \
  X(PlusPlus, "'++'")                            \
  X(MinusMinus, "'--'")                          \
  X(Period, "'.'")                               \
  X(Ellipsis, "'...'")                           \
  X(QuestionPeriod, "'?.'")                      \
  X(OpenBracket, "'['")                          \
  X(CloseBracket, "']'")                         \
  X(OpenBrace, "'{'")                            \
  X(CloseBrace, "'}'")                           \
  X(OpenParen, "'('")                            \
  X(CloseParen, "')'")                           \
  X(Identifier, "identifier")                    \
  X(PrivateIdentifier, "private identifier")     \
  X(NumericLiteral, "numeric literal")           \
  X(StringLiteral, "string literal")             \
  X(BigIntLiteral, "bigint literal")             \
  X(TemplateOpen, "'${'")                        \
  X(TemplateLiteral, "template literal")         \
  X(RegExpLiteral, "regular expression literal") \
  X(KwTrue, "boolean literal 'true'")            \
  X(KwFalse, "boolean literal 'false'")          \
  X(KwNull, "null literal")                      \
  X(KwThis, "keyword 'this'")                    \
  X(KwFunction, "keyword 'function'")            \
  X(KwIf, "keyword 'if'")                        \
  X(KwElse, "keyword 'else'")                    \
  X(KwSwitch, "keyword 'switch'")                \
  X(KwCase, "keyword 'case'")                    \
  X(KwDefault, "keyword 'default'")              \
  X(KwWhile, "keyword 'while'")                  \
  X(KwDo, "keyword 'do'")                        \
  X(KwFor, "keyword 'for'")                      \
  X(KwBreak, "keyword 'break'")                  \
  X(KwContinue, "keyword 'continue'")            \
  X(KwVar, "keyword 'var'")                      \
  X(KwConst, "keyword 'const'")                  \
  X(KwWith, "keyword 'with'")                    \
  X(KwReturn, "keyword 'return'")                \
  X(KwNew, "keyword 'new'")                      \
  X(KwDelete, "keyword 'delete'")                \
  X(KwTry, "keyword 'try'")                      \
  X(KwCatch, "keyword 'catch'")                  \
  X(KwFinally, "keyword 'finally'")              \
  X(KwThrow, "keyword 'throw'")                  \
  X(KwDebugger, "keyword 'debugger'")            \
  X(KwExport, "keyword 'export'")                \
  X(KwImport, "keyword 'import'")                \
  X(KwClass, "keyword 'class'")                  \
  X(KwExtends, "keyword 'extends'")              \
  X(KwSuper, "keyword 'super'")                  \
  X(KwAs, "'as'")                                \
  X(KwAsync, "'async'")                          \
  X(KwAwait, "'await'")                          \
  X(KwEach, "'each'")                            \
  X(KwFrom, "'from'")                            \
  X(KwGet, "'get'")                              \
  X(KwLet, "'let'")                              \
  X(KwMeta, "'meta'")                            \
  X(KwOf, "'of'")                                \
  X(KwSet, "'set'")                              \
  X(KwStatic, "'static'")                        \
  X(KwSource, "'source'")                        \
  X(KwTarget, "'target'")                        \
  X(KwUsing, "'using'")                          \
  X(KwYield, "'yield'")                          \
  X(KwEnum, "reserved word 'enum'")              \
  X(KwImplements, "reserved word 'implements'")  \
  X(KwInterface, "reserved word 'interface'")    \
  X(KwPackage, "reserved word 'package'")        \
  X(KwPrivate, "reserved word 'private'")        \
  X(KwProtected, "reserved word 'protected'")    \
  X(KwPublic, "reserved word 'public'")          \
  X(QuestionQuestion,                            \
    "'?"                                         \
    "?'")                                        \
  X(BarBar, "'||'")                              \
  X(AmpAmp, "'&&'")                              \
  X(Bar, "'|'")                                  \
  X(Caret, "'^'")                                \
  X(Amp, "'&'")                                  \
  X(EqEqEq, "'==='")                             \
  X(EqEq, "'=='")                                \
  X(BangEqEq, "'!=='")                           \
  X(BangEq, "'!='")                              \
  X(Less, "'<'")                                 \
  X(LessEq, "'<='")                              \
  X(Greater, "'>'")                              \
  X(GreaterEq, "'>='")                           \
  X(KwInstanceof, "keyword 'instanceof'")        \
  X(KwIn, "keyword 'in'")                        \
  X(KwInPrivate, "keyword 'in' (private)")       \
  X(LessLess, "'<<'")                            \
  X(GreaterGreater, "'>>'")                      \
  X(GreaterGreaterGreater, "'>>>'")              \
  X(Plus, "'+'")                                 \
  X(Minus, "'-'")                                \
  X(Star, "'*'")                                 \
  X(Slash, "'/'")                                \
  X(Percent, "'%'")                              \
  X(StarStar, "'**'")                            \
  X(KwTypeof, "keyword 'typeof'")                \
  X(KwVoid, "keyword 'void'")                    \
  X(Bang, "'!'")                                 \
  X(Tilde, "'~'")                                \
  X(EqGreater, "'=>'")                           \
  X(Eq, "'='")                                   \
  X(PlusEq, "'+='")                              \
  X(MinusEq, "'-='")                             \
  X(QuestionQuestionEq,                          \
    "'?"                                         \
    "?='")                                       \
  X(BarBarEq, "'||='")                           \
  X(AmpAmpEq, "'&&='")                           \
  X(BarEq, "'|='")                               \
  X(CaretEq, "'^='")                             \
  X(AmpEq, "'&='")                               \
  X(LessLessEq, "'<<='")                         \
  X(GreaterGreaterEq, "'>>='")                   \
  X(GreaterGreaterGreaterEq, "'>>>='")           \
  X(StarEq, "'*='")                              \
  X(SlashEq, "'/='")                             \
  X(PercentEq, "'%='")                           \
  X(StarStarEq, "'**='")

enum class TokenKind : uint8_t {
#define JS_TOKEN_KIND_ENUM(name, desc) name,
  JS_FOR_EACH_TOKEN_KIND(JS_TOKEN_KIND_ENUM)
#undef JS_TOKEN_KIND_ENUM
      Limit  // 125: the count, and "no kind" in the reserved-word lookups
};
static_assert(uint8_t(TokenKind::Limit) == 125);
static_assert(uint8_t(TokenKind::KwTrue) == 25 && uint8_t(TokenKind::KwVoid) == 105);
static_assert(uint8_t(TokenKind::QuestionQuestion) == 78 && uint8_t(TokenKind::Eq) == 109);

constexpr size_t kTokenKindCount = size_t(TokenKind::Limit);

struct TokenSpan {
  uint32_t begin = 0;
  uint32_t end = 0;
};

// One scanned token. The value slot holds the atom index of names, strings and template parts,
// the double of a numeric literal, or the flag byte of a regular expression.
struct Token {
  TokenKind kind = TokenKind::EndOfScript;
  TokenSpan span;
  union {
    uint32_t atom;
    double number;
    uint8_t regExpFlags;
    uint64_t bits;
  } value = {.bits = 0};
  uint32_t decimalPoint = 0;
  // The pattern atom of a regular expression literal.
  uint32_t regExpPattern = 0;
};

struct ReservedWord {
  const char* text;
  TokenKind kind;
};

constexpr size_t kReservedWordCount = 56;
// The table in its fixed order.
extern const ReservedWord kReservedWords[kReservedWordCount];

// "<bad TokenKind>" above 124.
const char* DescribeTokenKind(TokenKind aKind);
// The keyword text of a kind in 25 to 105, null elsewhere and for the operator kinds among them.
const char* KeywordText(TokenKind aKind);

// The parser atom of a kind's word (a well-known name, or the two-character static string of
// "if", "do", "as", "of", "in"), or 0 outside 25 to 105 and for kinds without a word.
uint32_t KeywordAtom(TokenKind aKind);
// Only the atoms KeywordAtom gives are reserved-word atoms.
const ReservedWord* FindReservedWordByAtom(uint32_t aAtom);
// The entry's kind, or TokenKind::Limit.
TokenKind ReservedWordKindOfAtom(uint32_t aAtom);
const char* ReservedWordTextOfAtom(uint32_t aAtom);
bool AtomIsKeyword(uint32_t aAtom);

const ReservedWord* LookupReservedWord(const char16_t* aUnits, size_t aLength);
const ReservedWord* LookupReservedWord(const unsigned char* aUnits, size_t aLength);

inline bool IsKeywordProper(TokenKind aKind) {
  uint8_t k = uint8_t(aKind);
  return (k >= 28 && k <= 55) || (k >= 92 && k <= 94) || (k >= 104 && k <= 105);
}
inline bool EndsExpression(TokenKind aKind) {
  switch (aKind) {
    case TokenKind::Semicolon:
    case TokenKind::Comma:
    case TokenKind::Colon:
    case TokenKind::CloseBracket:
    case TokenKind::CloseBrace:
    case TokenKind::CloseParen:
      return true;
    default:
      return false;
  }
}

}  // namespace js::frontend

#endif  // JS_SRC_FRONTEND_TOKENKIND_H_
