// The engine's one JSON parser: a scanner over Latin-1 or UTF-16 text and a driver that walks
// the grammar with an explicit stack, each generic over a handler that decides what a parse
// makes. The value handler builds script values (JSON.parse, the eval shortcut, JSON modules),
// the record handler adds the source text of every primitive for revivers, and the syntax-check
// and event handlers (JS::IsValidJSONText, JS::ParseJSONWithEventSink) need no script context.
#ifndef JS_SRC_VM_JSONPARSER_H_
#define JS_SRC_VM_JSONPARSER_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/Value.h"

struct JSContext;

namespace js {

enum class JSONTokenKind : uint32_t {
  String = 0,
  Number = 1,
  True = 2,
  False = 3,
  Null = 4,
  OpenBracket = 5,
  CloseBracket = 6,
  OpenBrace = 7,
  CloseBrace = 8,
  Colon = 9,
  Comma = 10,
  Failed = 11,
  Invalid = 12,
};

// EvalAttempt reports no syntax error: a text that is not JSON ends the parse with success and
// no result, so that eval compiles it instead.
enum class JSONParseMode : uint32_t { Standard = 0, EvalAttempt = 1 };

// The value of the whole text. Standard: false after reporting (a SyntaxError for bad text).
// EvalAttempt: true with *aResult undefined when the text is not JSON, or holds a "__proto__"
// key whose meaning as script differs; false only after reporting another failure.
template <typename CharT>
[[nodiscard]] bool ParseJSONValue(JSContext* aCx, const CharT* aChars, size_t aLength,
                                  JSONParseMode aMode, JS::Value* aResult);

// The value and, in *aRecord, the tree of parse records beside it: each record holds the value
// in reserved slot 1, a primitive's source text in slot 0, and its children as properties under
// the element index or member key.
template <typename CharT>
[[nodiscard]] bool ParseJSONWithRecords(JSContext* aCx, const CharT* aChars, size_t aLength,
                                        JS::Value* aResult, JS::Value* aRecord);

}  // namespace js

namespace JS {

using Latin1Char = unsigned char;

// Receives the steps of an event parse. The characters point into the input or into the parse's
// own buffer and are valid only during the call. Any operation answering false stops the parse.
class JSONEventSink {
 public:
  virtual ~JSONEventSink() = default;
  virtual bool onObjectStart() = 0;
  virtual bool onPropertyName(const char16_t* aChars, size_t aLength) = 0;
  virtual bool onPropertyName(const Latin1Char* aChars, size_t aLength) = 0;
  virtual bool onObjectEnd() = 0;
  virtual bool onArrayStart() = 0;
  virtual bool onArrayEnd() = 0;
  virtual bool onString(const char16_t* aChars, size_t aLength) = 0;
  virtual bool onString(const Latin1Char* aChars, size_t aLength) = 0;
  virtual bool onNumber(double aValue) = 0;
  virtual bool onBoolean(bool aValue) = 0;
  virtual bool onNull() = 0;
  virtual void onError(const char* aMessage, uint32_t aLine, uint32_t aColumn) = 0;
};

// Whether the whole text is one JSON value with optional surrounding whitespace. Reports nothing.
bool IsValidJSONText(const Latin1Char* aChars, uint32_t aLength);
bool IsValidJSONText(const char16_t* aChars, uint32_t aLength);

// Hands every step of the text to aSink. True when the whole text was parsed and the sink never
// stopped it; false after onError for a syntax error, on out of memory, or when the sink stopped.
bool ParseJSONWithEventSink(const Latin1Char* aChars, uint32_t aLength, JSONEventSink* aSink);

}  // namespace JS

#endif  // JS_SRC_VM_JSONPARSER_H_
