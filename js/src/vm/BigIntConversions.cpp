// Conversions of script values and text to BigInts, and the BigInt operators on values that the
// interpreter and the compilers call.
#include <string.h>

#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/StringConcat.h"

namespace js {

namespace {

// Trims number whitespace from both ends, then chooses a parser by the first characters. A text
// that is blank after trimming converts to 0 instead of failing. The parsers set *aParseError for
// malformed text; a null result with the flag still false means an error is already reported on
// the context.
template <typename CharT>
JS::BigInt* StringToBigIntChars(JSContext* aCx, std::span<const CharT> aChars, bool* aParseError) {
  size_t begin = 0;
  size_t end = aChars.size();
  while (begin < end && IsNumberWhitespace(char16_t(aChars[begin]))) ++begin;
  while (end > begin && IsNumberWhitespace(char16_t(aChars[end - 1]))) --end;
  std::span<const CharT> chars = aChars.subspan(begin, end - begin);
  if (chars.empty()) return JS::BigInt::CreateZero(aCx);
  // A lone sign fails the size test and goes on to the literal parser, where it is no digit and
  // becomes a syntax error. After a sign the radix is fixed at 10, so -0x1 stops at the x and is
  // malformed too.
  if (chars.size() >= 2 && (chars[0] == '-' || chars[0] == '+')) {
    // A sign is never combined with a radix prefix.
    bool negative = chars[0] == '-';
    if constexpr (sizeof(CharT) == 1) {
      return JS::BigInt::ParseDigitsLatin1(aCx, chars.subspan(1), 10, negative, aParseError);
    } else {
      return JS::BigInt::ParseDigitsTwoByte(aCx, chars.subspan(1), 10, negative, aParseError);
    }
  }
  if constexpr (sizeof(CharT) == 1) {
    return JS::BigInt::ParseLiteralLatin1(aCx, chars, aParseError);
  } else {
    return JS::BigInt::ParseLiteralTwoByte(aCx, chars, aParseError);
  }
}

// Two-operand entries: both operands must be BigInts.
template <JS::BigInt* (*Op)(JSContext*, JS::BigInt*, JS::BigInt*)>
bool BinaryValue(JSContext* aCx, const JS::Value& aL, const JS::Value& aR, JS::Value* aOut) {
  // Tested before ValueToBigInt unpacks anything, because mixed operands such as 1n + 1 can arrive
  // here. On failure *aOut is left untouched, and it is written last on success.
  if (!aL.IsBigInt() || !aR.IsBigInt()) {
    return ReportErrorNumberASCII(aCx, JSMSG_BIGINT_TO_NUMBER);
  }
  // The operation allocates its result and may collect, so both operands are held in roots until
  // it returns.
  RootedBigInt lhs(aCx, JS::ValueToBigInt(aL));
  RootedBigInt rhs(aCx, JS::ValueToBigInt(aR));
  JS::BigInt* result = Op(aCx, lhs, rhs);
  if (!result) return false;
  *aOut = JS::BigIntValue(result);
  return true;
}

// Unlike BinaryValue this makes no type test: the caller must already know that the operand is a
// BigInt.
template <JS::BigInt* (*Op)(JSContext*, JS::BigInt*)>
bool UnaryValue(JSContext* aCx, const JS::Value& aOperand, JS::Value* aOut) {
  RootedBigInt operand(aCx, JS::ValueToBigInt(aOperand));
  JS::BigInt* result = Op(aCx, operand);
  if (!result) return false;
  *aOut = JS::BigIntValue(result);
  return true;
}

}  // namespace

JS::BigInt* StringToBigIntLatin1(JSContext* aCx, std::span<const Latin1Char> aChars,
                                 bool* aParseError) {
  return StringToBigIntChars(aCx, aChars, aParseError);
}

JS::BigInt* StringToBigIntTwoByte(JSContext* aCx, std::span<const char16_t> aChars,
                                  bool* aParseError) {
  return StringToBigIntChars(aCx, aChars, aParseError);
}

// Separates three outcomes: a value, text that is not a number (SyntaxError, nothing reported
// yet), and a failure that is already reported (Error). Comparisons depend on the difference,
// since malformed text there is an ordinary answer and not an exception.
StringToBigIntResult StringToBigInt(JSContext* aCx, JSString* aString) {
  using Kind = StringToBigIntResult::Kind;
  JSString* linear = FlattenString(aCx, aString);
  if (!linear) return {Kind::Error, nullptr};
  Rooted<JSString*> rooted(aCx->runtime(), RootKind::String, linear);
  // Inline characters live in the cell, which a collection may move: parse a copy of them.
  // Heap characters stay where they are while the string is rooted.
  const size_t length = linear->Length();
  bool parseError = false;
  JS::BigInt* result;
  if (linear->HasLatin1Chars()) {
    Latin1Char copy[JSString::kFatInlineBytes];
    const Latin1Char* chars = linear->Latin1Chars();
    if (linear->IsInline()) {
      memcpy(copy, chars, length);
      chars = copy;
    }
    result = StringToBigIntLatin1(aCx, {chars, length}, &parseError);
  } else {
    char16_t copy[JSString::kFatInlineBytes / 2];
    const char16_t* chars = linear->TwoByteChars();
    if (linear->IsInline()) {
      memcpy(copy, chars, length * sizeof(char16_t));
      chars = copy;
    }
    result = StringToBigIntTwoByte(aCx, {chars, length}, &parseError);
  }
  if (result) return {Kind::Value, result};
  return {parseError ? Kind::SyntaxError : Kind::Error, nullptr};
}

// Objects are first reduced to a primitive with the Number hint, and the later tests look at that
// primitive. True gives 1n and false 0n, strings are parsed, and BigInts pass through unchanged.
JS::BigInt* ToBigInt(JSContext* aCx, const JS::Value& aValue) {
  JS::Value v = aValue;
  if (v.IsObject() && !ConvertObjectToPrimitive(aCx, PrimitiveHint::Number, &v)) return nullptr;
  if (v.IsBoolean()) {
    return v.ToBoolean() ? JS::BigInt::CreateFromDigit(aCx, 1, false) : JS::BigInt::CreateZero(aCx);
  }
  if (v.IsString()) {
    StringToBigIntResult parsed = StringToBigInt(aCx, v.ToString());
    // Malformed text has not been reported yet, so it is reported here, while Kind::Error already
    // carries its error. parsed.value is null in both cases.
    if (parsed.kind == StringToBigIntResult::Kind::SyntaxError) {
      ReportErrorNumberASCII(aCx, JSMSG_BIGINT_INVALID_SYNTAX);
    }
    return parsed.value;
  }
  if (v.IsBigInt()) return JS::ValueToBigInt(v);
  // What is left, Numbers included, is a type error that names the value. Numbers convert through
  // NumberToBigInt instead.
  EngineVector<char, 64> text;
  if (!ValueMessageText(aCx, v, &text)) return nullptr;
  ReportErrorNumberUTF8(aCx, JSMSG_CANT_CONVERT_TO, text.Begin(), "BigInt");
  return nullptr;
}

// Keeps the low 64 bits in two's complement and does not fail on large values: 2^64 - 1 gives -1.
bool ToBigInt64(JSContext* aCx, const JS::Value& aValue, int64_t* aOut) {
  JS::BigInt* x = ToBigInt(aCx, aValue);
  if (!x) return false;
  *aOut = JS::BigInt::ToInt64(x);
  return true;
}

JS::BigInt* NumberToBigInt(JSContext* aCx, double aValue) {
  if (IsIntegralDouble(aValue)) return JS::BigInt::CreateFromDouble(aCx, aValue);
  char text[kNumberCStringSize];
  NumberToCString(text, aValue);
  ReportErrorNumberASCII(aCx, JSMSG_NONINTEGER_NUMBER_TO_BIGINT, text);
  return nullptr;
}

// The text must be a literal that was already checked: a parse error here stops the process. Null
// is still possible when the value is too large or memory runs out. The tenured heap is requested
// for the result.
JS::BigInt* BigIntFromSourceLiteral(JSContext* aCx, std::span<const char16_t> aChars) {
  bool parseError = false;
  JS::BigInt* x =
      JS::BigInt::ParseLiteralTwoByte(aCx, aChars, &parseError, JS::BigInt::Heap::Tenured);
  HLV_RELEASE_ASSERT(!parseError);
  return x;
}

// Evaluates a literal without allocating, or gives nullopt when it exceeds INT64_MAX. The
// characters are not validated, so the caller must pass a well-formed literal. For 0xFF the radix
// is 16 and the steps are 15, then 15 * 16 + 15 = 255.
std::optional<int64_t> BigIntLiteralToInt64(std::span<const char16_t> aChars) {
  int64_t radix = 10;
  size_t i = 0;
  if (aChars.size() >= 3 && aChars[0] == '0') {
    // Setting bit 0x20 folds B, O and X to lower case.
    char16_t prefix = aChars[1] | 0x20;
    radix = prefix == 'b' ? 2 : prefix == 'o' ? 8 : prefix == 'x' ? 16 : 10;
    if (radix != 10) i = 2;
  }
  while (i < aChars.size() && aChars[i] == '0') ++i;
  int64_t value = 0;
  for (; i < aChars.size(); ++i) {
    char16_t c = aChars[i];
    int64_t digit = c <= '9' ? c - '0' : c <= 'Z' ? c - 'A' + 10 : c - 'a' + 10;
    if (__builtin_mul_overflow(value, radix, &value) ||
        __builtin_add_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace js

namespace JS {

// These entries bind a fixed operator to BinaryValue, which does the type test, rooting and result
// storing, so callers get a bool and an out value in place of a raw cell pointer.
bool BigInt::AddValue(JSContext* aCx, const Value& aL, const Value& aR, Value* aOut) {
  return js::BinaryValue<Add>(aCx, aL, aR, aOut);
}
bool BigInt::SubtractValue(JSContext* aCx, const Value& aL, const Value& aR, Value* aOut) {
  return js::BinaryValue<Subtract>(aCx, aL, aR, aOut);
}
bool BigInt::MultiplyValue(JSContext* aCx, const Value& aL, const Value& aR, Value* aOut) {
  return js::BinaryValue<Multiply>(aCx, aL, aR, aOut);
}
bool BigInt::DivideValue(JSContext* aCx, const Value& aL, const Value& aR, Value* aOut) {
  return js::BinaryValue<Divide>(aCx, aL, aR, aOut);
}
bool BigInt::RemainderValue(JSContext* aCx, const Value& aL, const Value& aR, Value* aOut) {
  return js::BinaryValue<Remainder>(aCx, aL, aR, aOut);
}
bool BigInt::ExponentiateValue(JSContext* aCx, const Value& aL, const Value& aR, Value* aOut) {
  return js::BinaryValue<Exponentiate>(aCx, aL, aR, aOut);
}
bool BigInt::LeftShiftValue(JSContext* aCx, const Value& aL, const Value& aR, Value* aOut) {
  return js::BinaryValue<LeftShift>(aCx, aL, aR, aOut);
}
bool BigInt::SignedRightShiftValue(JSContext* aCx, const Value& aL, const Value& aR, Value* aOut) {
  return js::BinaryValue<SignedRightShift>(aCx, aL, aR, aOut);
}
bool BigInt::BitwiseAndValue(JSContext* aCx, const Value& aL, const Value& aR, Value* aOut) {
  return js::BinaryValue<BitwiseAnd>(aCx, aL, aR, aOut);
}
bool BigInt::BitwiseXorValue(JSContext* aCx, const Value& aL, const Value& aR, Value* aOut) {
  return js::BinaryValue<BitwiseXor>(aCx, aL, aR, aOut);
}
bool BigInt::BitwiseOrValue(JSContext* aCx, const Value& aL, const Value& aR, Value* aOut) {
  return js::BinaryValue<BitwiseOr>(aCx, aL, aR, aOut);
}
// The one-operand entries go through UnaryValue and so rely on the caller's type check.
bool BigInt::UnaryMinusValue(JSContext* aCx, const Value& aOperand, Value* aOut) {
  return js::UnaryValue<UnaryMinus>(aCx, aOperand, aOut);
}
bool BigInt::IncrementValue(JSContext* aCx, const Value& aOperand, Value* aOut) {
  return js::UnaryValue<Increment>(aCx, aOperand, aOut);
}
bool BigInt::DecrementValue(JSContext* aCx, const Value& aOperand, Value* aOut) {
  return js::UnaryValue<Decrement>(aCx, aOperand, aOut);
}
bool BigInt::BitwiseNotValue(JSContext* aCx, const Value& aOperand, Value* aOut) {
  return js::UnaryValue<BitwiseNot>(aCx, aOperand, aOut);
}

}  // namespace JS
