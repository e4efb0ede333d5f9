// The Lexwell resource parser. Parsing never fails as a whole: a stretch that cannot be parsed
// becomes a junk entry with its error, and parsing resumes at the next line that can begin an
// entry. Placeables nest at most kMaxNesting deep; deeper nesting makes the entry junk.
//
//   std::vector<ParserError> errors;
//   LexwellResource* res = LexwellResource::Create("hello = Hello { $name }", &errors);
//   ...  res->Release();
#ifndef INTL_LEXWELL_LEXWELLPARSER_H_
#define INTL_LEXWELL_LEXWELLPARSER_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "intl/lexwell/LexwellAst.h"

namespace halvane::lexwell {

enum class ErrorKind : uint8_t {
  ExpectedToken = 0,
  ExpectedCharRange,
  ExpectedMessageField,
  ExpectedTermField,
  ForbiddenCallee,
  MissingDefaultVariant,
  MissingValue,
  MultipleDefaultVariants,
  MessageReferenceAsSelector,
  TermReferenceAsSelector,
  MessageAttributeAsSelector,
  TermAttributeAsPlaceable,
  UnterminatedStringLiteral,
  PositionalArgumentFollowsNamed,
  DuplicatedNamedArgument,
  UnknownEscapeSequence,
  InvalidUnicodeEscapeSequence,
  UnbalancedClosingBrace,
  ExpectedInlineExpression,
  ExpectedSimpleExpressionAsSelector,
  ExpectedLiteral,
  NestingTooDeep,
};

struct ByteRange {
  size_t start = 0;
  size_t end = 0;
};

struct ParserError {
  ByteRange pos;
  ByteRange slice;  // the junk entry the error produced
  ErrorKind kind = ErrorKind::ExpectedToken;
  std::string payload;  // the character, range, id, name or sequence the kind shows
  std::string Text() const;
};

// Placeables and call arguments nested deeper than this end the entry as junk (the parser
// recurses per level).
inline constexpr uint32_t kMaxNesting = 100;

class LexwellResource {
 public:
  // The resource always comes back, with a reference count of 1; aErrors (may be null)
  // receives the syntax errors in source order.
  static LexwellResource* Create(std::string_view aSource, std::vector<ParserError>* aErrors);

  LexwellResource(const LexwellResource&) = delete;
  LexwellResource& operator=(const LexwellResource&) = delete;

  void AddRef() { ++mRefCnt; }
  void Release() {
    if (--mRefCnt == 0) {
      delete this;
    }
  }

  const std::string& Source() const { return mSource; }
  const std::vector<Entry>& Entries() const { return mEntries; }

 private:
  explicit LexwellResource(std::string_view aSource) : mSource(aSource) {}
  ~LexwellResource() = default;

  uint64_t mRefCnt = 1;
  const std::string mSource;  // never changed after construction; the entries view into it
  std::vector<Entry> mEntries;
};

// The identifier rule shared with formatting.
bool IsIdentifierStart(char aC);

}  // namespace halvane::lexwell

#endif  // INTL_LEXWELL_LEXWELLPARSER_H_
