// The syntax tree of a Lexwell resource. Every name and text is a view into the resource's
// source, which never moves or changes while the resource lives; nothing is copied or unescaped
// while parsing (string literal escapes are resolved when a message is formatted).
#ifndef INTL_LEXWELL_LEXWELLAST_H_
#define INTL_LEXWELL_LEXWELLAST_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace halvane::lexwell {

struct Expression;
struct InlineExpression;

struct Identifier {
  std::string_view name;
  bool operator==(const Identifier&) const = default;
};

struct Placeable;

struct PatternElement {
  enum class Kind : uint8_t { Text, Placeable };
  Kind kind = Kind::Text;
  std::string_view text;                  // Kind::Text
  std::unique_ptr<Expression> expression;  // Kind::Placeable
};

struct Pattern {
  std::vector<PatternElement> elements;
};

struct NamedArgument;

struct CallArguments {
  std::vector<InlineExpression> positional;
  std::vector<NamedArgument> named;
};

struct InlineExpression {
  enum class Kind : uint8_t {
    StringLiteral,
    NumberLiteral,
    FunctionReference,
    MessageReference,
    TermReference,
    VariableReference,
    NestedPlaceable,
  };
  Kind kind = Kind::StringLiteral;
  std::string_view value;                  // literals: the raw slice
  Identifier id;                           // references
  std::optional<Identifier> attribute;     // message and term references
  std::unique_ptr<CallArguments> arguments;  // functions (always), terms (optional)
  std::unique_ptr<Expression> nested;      // NestedPlaceable
};

struct NamedArgument {
  Identifier name;
  InlineExpression value;
};

struct VariantKey {
  enum class Kind : uint8_t { Identifier, NumberLiteral };
  Kind kind = Kind::Identifier;
  std::string_view value;
};

struct Variant {
  VariantKey key;
  Pattern value;
  bool isDefault = false;
};

struct Expression {
  enum class Kind : uint8_t { Inline, Select };
  Kind kind = Kind::Inline;
  InlineExpression inlineExpr;  // Inline: the expression; Select: the selector
  std::vector<Variant> variants;
};

struct Attribute {
  Identifier id;
  Pattern value;
};

struct Entry {
  enum class Kind : uint8_t { Message, Term, Junk };
  Kind kind = Kind::Junk;
  Identifier id;  // a term's id without "-"
  std::optional<Pattern> value;
  std::vector<Attribute> attributes;
  std::string_view junk;  // Kind::Junk
};

// Structural equality of patterns, used by the cycle check of formatting.
bool PatternsEqual(const Pattern& aA, const Pattern& aB);

}  // namespace halvane::lexwell

#endif  // INTL_LEXWELL_LEXWELLAST_H_
