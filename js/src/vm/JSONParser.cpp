/*
 * Turns JSON text, in Latin-1 or UTF-16 units, into script values, a validity answer, or calls on
 * an embedder's sink. JSONStackParser holds the grammar and asks JSONScanner for the next token;
 * the scanner hands finished strings, numbers and keywords to a handler, and the parser tells that
 * same handler when containers, elements and members begin or end. Token kind Invalid marks a
 * syntax error and Failed a handler that could not or would not go on; both end the parse. A true
 * parse() must be read together with hasResult(), because a quiet give-up is also true.
 */
#include "js/src/vm/JSONParser.h"

#include <math.h>
#include <new>
#include <stdio.h>

#include "js/src/builtin/Array.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/StringCreation.h"

namespace js {

namespace {

// Chosen by the scanner from the grammar position, so that the handler can make an atom for a name
// and an ordinary string for a value.
enum class StringKind { Value, PropertyName };
// Accept goes on to the colon, Fail makes parse() return false, and Abandon makes it return true
// without a result.
enum class NameVerdict { Accept, Fail, Abandon };
// One entry is stacked per open container; it decides whether a finished value is an element or a
// member.
enum class StackState : uint32_t { InArray = 0, InObject = 1 };

// The characters of a string that has escapes: Latin-1 until the first unit of 0x100 or above,
// then UTF-16.
class JSONStringBuffer {
 public:
  bool isLatin1() const { return mIsLatin1; }
  const Latin1Char* latin1Chars() const { return mLatin1.Begin(); }
  const char16_t* twoByteChars() const { return mTwoByte.Begin(); }
  size_t length() const { return mIsLatin1 ? mLatin1.Length() : mTwoByte.Length(); }

  // Once the buffer is two-byte, Latin-1 units are widened one at a time. Reserve has to come
  // first, since InfallibleAppend has no way to report a failed allocation.
  bool append(const Latin1Char* aChars, size_t aLength) {
    if (mIsLatin1) return mLatin1.Append(aChars, aLength);
    if (!mTwoByte.Reserve(mTwoByte.Length() + aLength)) return false;
    for (size_t i = 0; i < aLength; ++i) mTwoByte.InfallibleAppend(char16_t(aChars[i]));
    return true;
  }
  // Stores the leading units below 0x100 as Latin-1 and switches at the first wider one. For the
  // units 'a', 'b', U+0100, 'c' the loop stops at i = 2, inflate() widens "ab", and the last two
  // units are appended as UTF-16. A run with no wide unit returns early and stays Latin-1.
  bool append(const char16_t* aChars, size_t aLength) {
    size_t i = 0;
    if (mIsLatin1) {
      if (!mLatin1.Reserve(mLatin1.Length() + aLength)) return false;
      for (; i < aLength && aChars[i] < 0x100; ++i) mLatin1.InfallibleAppend(Latin1Char(aChars[i]));
      if (i == aLength) return true;
      if (!inflate()) return false;
    }
    return mTwoByte.Append(aChars + i, aLength - i);
  }
  bool append(char16_t aUnit) {
    if (mIsLatin1) {
      if (aUnit < 0x100) return mLatin1.Append(Latin1Char(aUnit));
      if (!inflate()) return false;
    }
    return mTwoByte.Append(aUnit);
  }

 private:
  // Moves the text to the two-byte vector, with 16 units to spare for what follows. It runs at
  // most once per buffer, because nothing sets mIsLatin1 back to true.
  bool inflate() {
    if (!mTwoByte.Reserve(mLatin1.Length() + 16)) return false;
    for (Latin1Char c : mLatin1) mTwoByte.InfallibleAppend(char16_t(c));
    mLatin1.Clear();
    mIsLatin1 = false;
    return true;
  }

  // Tells which of the two vectors holds the whole text; the other one is empty.
  bool mIsLatin1 = true;
  EngineVector<Latin1Char, 64> mLatin1;
  EngineVector<char16_t, 32> mTwoByte;
};

// JSON allows just these four, so a no-break space or a byte order mark between tokens is an
// unexpected character.
bool IsJSONWhitespace(char16_t aUnit) {
  return aUnit == ' ' || aUnit == '\t' || aUnit == '\n' || aUnit == '\r';
}

template <typename CharT>
bool IsDigit(CharT aUnit) {
  return aUnit >= '0' && aUnit <= '9';
}

// Gives 0 to 15, or -1 for a unit that is not a hex digit; callers must test the sign before using
// it.
template <typename CharT>
int HexDigitValue(CharT aUnit) {
  if (aUnit >= '0' && aUnit <= '9') return int(aUnit - '0');
  if (aUnit >= 'a' && aUnit <= 'f') return int(aUnit - 'a' + 10);
  if (aUnit >= 'A' && aUnit <= 'F') return int(aUnit - 'A' + 10);
  return -1;
}

// A number as a value: an integer value when it is integral, fits 32 bits and is not -0.
JS::Value CanonicalNumberValue(double aNumber) {
  // The range tests come first because converting an out-of-range double to int32_t is undefined;
  // NaN fails them too. So 3.0 becomes the integer 3, while 2147483648 and 0.5 stay doubles.
  // Negative zero compares equal to 0, so signbit is needed to keep it a double.
  if (aNumber >= -2147483648.0 && aNumber <= 2147483647.0 && aNumber == double(int32_t(aNumber)) &&
      !(aNumber == 0 && signbit(aNumber))) {
    return JS::Int32Value(int32_t(aNumber));
  }
  return DoubleValue(aNumber);
}

// ---- The scanner ----------------------------------------------------------------------------

template <typename CharT, typename Handler>
class JSONScanner {
 public:
  // Keeps raw pointers into the caller's characters, which must stay alive and in place until the
  // parse ends, even while the handler allocates.
  JSONScanner(Handler& aHandler, const CharT* aChars, size_t aLength)
      : mHandler(aHandler), mBegin(aChars), mCurrent(aChars), mEnd(aChars + aLength) {}

  const CharT* tokenStart() const { return mTokenStart; }
  const CharT* current() const { return mCurrent; }

  void skipWhitespace() {
    while (mCurrent < mEnd && IsJSONWhitespace(*mCurrent)) ++mCurrent;
  }
  bool atEnd() const { return mCurrent == mEnd; }
  // Valid only right after a token of one unit was consumed; it moves the error position back onto
  // that unit.
  void unget() { --mCurrent; }

  JSONTokenKind fail(const char* aMessage) {
    if (mHandler.errorsSilenced()) return JSONTokenKind::Invalid;
    uint32_t line = 1, column = 1;
    for (const CharT* p = mBegin; p < mCurrent; ++p) {
      if (*p == '\n') {
        ++line;
        column = 1;
      } else if (*p == '\r') {
        ++line;
        column = 1;
        // A carriage return and line feed pair is one line break. The bound keeps the look-ahead
        // before the error position, which may be the end of the text.
        if (p + 1 < mCurrent && p[1] == '\n') ++p;
      } else {
        ++column;
      }
    }
    mHandler.reportSyntaxError(aMessage, line, column);
    return JSONTokenKind::Invalid;
  }

  // For strings, numbers and keywords the handler has already taken the value when the token comes
  // back. Closing brackets, colons and commas are returned rather than refused here, since the
  // parser accepts ']' straight after '['.
  JSONTokenKind nextValueToken() {
    skipWhitespace();
    if (mCurrent == mEnd) return fail("unexpected end of data");
    mTokenStart = mCurrent;
    switch (*mCurrent) {
      case '"':
        return scanString(StringKind::Value);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return scanNumber();
      case '[':
        ++mCurrent;
        return JSONTokenKind::OpenBracket;
      case ']':
        ++mCurrent;
        return JSONTokenKind::CloseBracket;
      case '{':
        ++mCurrent;
        return JSONTokenKind::OpenBrace;
      case '}':
        ++mCurrent;
        return JSONTokenKind::CloseBrace;
      case ':':
        ++mCurrent;
        return JSONTokenKind::Colon;
      case ',':
        ++mCurrent;
        return JSONTokenKind::Comma;
      case 't':
        return scanKeyword("true", 4, JSONTokenKind::True);
      case 'f':
        return scanKeyword("false", 5, JSONTokenKind::False);
      case 'n':
        return scanKeyword("null", 4, JSONTokenKind::Null);
      default:
        return fail("unexpected character");
    }
  }

  // Separate from nextPropertyName() because '}' may stand here but not after a comma: "{}" is
  // accepted and "{\"a\":1,}" is refused.
  JSONTokenKind nextAfterOpenBrace() {
    skipWhitespace();
    if (mCurrent == mEnd) return fail("end of data while reading object contents");
    if (*mCurrent == '}') {
      ++mCurrent;
      return JSONTokenKind::CloseBrace;
    }
    if (*mCurrent == '"') return scanString(StringKind::PropertyName);
    return fail("expected property name or '}'");
  }

  JSONTokenKind nextPropertyName() {
    skipWhitespace();
    if (mCurrent == mEnd) return fail("end of data when property name was expected");
    if (*mCurrent == '"') return scanString(StringKind::PropertyName);
    return fail("expected double-quoted property name");
  }

  JSONTokenKind nextColon() {
    skipWhitespace();
    if (mCurrent == mEnd) return fail("end of data after property name when ':' was expected");
    if (*mCurrent == ':') {
      ++mCurrent;
      return JSONTokenKind::Colon;
    }
    return fail("expected ':' after property name in object");
  }

  JSONTokenKind nextAfterMember() {
    skipWhitespace();
    if (mCurrent == mEnd) return fail("end of data after property value in object");
    if (*mCurrent == ',') {
      ++mCurrent;
      return JSONTokenKind::Comma;
    }
    if (*mCurrent == '}') {
      ++mCurrent;
      return JSONTokenKind::CloseBrace;
    }
    return fail("expected ',' or '}' after property value in object");
  }

  JSONTokenKind nextAfterElement() {
    skipWhitespace();
    if (mCurrent == mEnd) return fail("end of data when ',' or ']' was expected");
    if (*mCurrent == ',') {
      ++mCurrent;
      return JSONTokenKind::Comma;
    }
    if (*mCurrent == ']') {
      ++mCurrent;
      return JSONTokenKind::CloseBracket;
    }
    return fail("expected ',' or ']' after array element");
  }

 private:
  // The first letter was matched by the caller's switch, so the comparison starts at 1. A mismatch
  // leaves mCurrent on the word's first letter for the error position. What follows the word is
  // not looked at: "truex" gives a True token, and the parser then stops at the x.
  JSONTokenKind scanKeyword(const char* aWord, size_t aLength, JSONTokenKind aKind) {
    if (size_t(mEnd - mCurrent) < aLength) return fail("unexpected keyword");
    for (size_t i = 1; i < aLength; ++i) {
      if (mCurrent[i] != CharT(aWord[i])) return fail("unexpected keyword");
    }
    mCurrent += aLength;
    return mHandler.takeKeyword(aKind, mTokenStart, aLength);
  }

  // The units that cannot be copied as they stand: the closing quote, a backslash, and control
  // characters below 0x20, which JSON forbids inside strings.
  static bool EndsRun(CharT aUnit) { return aUnit == '"' || aUnit == '\\' || aUnit < 0x20; }

  // Works in two stages. A string without escapes goes to the handler as a slice of the source,
  // with no copy; the first backslash leads to the buffered loop, which collects the decoded text.
  JSONTokenKind scanString(StringKind aKind) {
    ++mCurrent;
    if (mCurrent == mEnd) return fail("unterminated string literal");
    const CharT* runStart = mCurrent;
    // Looks at four units per round while at least four remain, so all four reads stay in bounds.
    // On a hit mCurrent is moved exactly onto the ending unit; the single-step loop below covers
    // the last three units or fewer.
    while (mEnd - mCurrent >= 4) {
      if (EndsRun(mCurrent[0])) break;
      if (EndsRun(mCurrent[1])) {
        mCurrent += 1;
        break;
      }
      if (EndsRun(mCurrent[2])) {
        mCurrent += 2;
        break;
      }
      if (EndsRun(mCurrent[3])) {
        mCurrent += 3;
        break;
      }
      mCurrent += 4;
    }
    while (mCurrent < mEnd && !EndsRun(*mCurrent)) ++mCurrent;
    if (mCurrent < mEnd && *mCurrent == '"') {
      // The closing quote is consumed before the call because the value handler takes current() as
      // the end of the source text. For "ab" in quotes the slice has 2 units and the source text
      // 4.
      const CharT* stop = mCurrent++;
      return mHandler.takeSlice(aKind, runStart, size_t(stop - runStart), *this);
    }
    if (mCurrent < mEnd && *mCurrent < 0x20) return fail("bad control character in string literal");

    JSONStringBuffer buffer;
    // Each round appends the plain run before mCurrent and then deals with the unit that ended it.
    // For a\nb and a closing quote, the first round adds "a" and a line feed, the second adds "b"
    // and delivers three units.
    for (;;) {
      // A validating handler skips the copying at compile time; its buffer stays empty, but the
      // escapes are still checked.
      if constexpr (Handler::kKeepsStrings) {
        if (!buffer.append(runStart, size_t(mCurrent - runStart))) return mHandler.outOfMemory();
      }
      if (mCurrent == mEnd) return fail("unterminated string");
      CharT unit = *mCurrent++;
      if (unit == '"') return mHandler.takeBuffer(aKind, buffer, *this);
      if (unit < 0x20) {
        // Steps back so that the reported column is that of the control character and not the one
        // after it.
        --mCurrent;
        return fail("bad character in string literal");
      }
      // A backslash.
      if (mCurrent == mEnd) return fail("unterminated string");
      char16_t decoded;
      switch (*mCurrent++) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': {
          uint32_t code = 0;
          for (int i = 0; i < 4; ++i) {
            if (mCurrent == mEnd) return fail("bad Unicode escape");
            int digit = HexDigitValue(*mCurrent);
            if (digit < 0) return fail("bad Unicode escape");
            code = code * 16 + uint32_t(digit);
            ++mCurrent;
          }
          decoded = char16_t(code);
          break;
        }
        default:
          --mCurrent;
          return fail("bad escaped character");
      }
      if constexpr (Handler::kKeepsStrings) {
        if (!buffer.append(decoded)) return mHandler.outOfMemory();
      }
      // The next run starts after the escape. It is empty when another escape follows at once, and
      // the append at the top of the loop then adds nothing.
      runStart = mCurrent;
      while (mCurrent < mEnd && !EndsRun(*mCurrent)) ++mCurrent;
    }
  }

  // Must be entered with mCurrent on '-' or a digit, as nextValueToken() guarantees. It finds the
  // extent of the number by the grammar first and converts afterwards.
  JSONTokenKind scanNumber() {
    bool negative = *mCurrent == '-';
    if (negative) {
      ++mCurrent;
      if (mCurrent == mEnd) return fail("no number after minus sign");
      if (!IsDigit(*mCurrent)) return fail("unexpected non-digit");
    }
    const CharT* digits = mCurrent;
    // A leading zero ends the integer part, so "01" is the number 0 followed by a stray 1, which
    // the parser refuses.
    if (*mCurrent++ != '0') {
      while (mCurrent < mEnd && IsDigit(*mCurrent)) ++mCurrent;
    }
    bool integer = true;
    if (mCurrent < mEnd && *mCurrent == '.') {
      integer = false;
      ++mCurrent;
      if (mCurrent == mEnd) return fail("missing digits after decimal point");
      if (!IsDigit(*mCurrent)) return fail("unterminated fractional number");
      while (mCurrent < mEnd && IsDigit(*mCurrent)) ++mCurrent;
    }
    if (mCurrent < mEnd && (*mCurrent == 'e' || *mCurrent == 'E')) {
      integer = false;
      ++mCurrent;
      if (mCurrent == mEnd) return fail("missing digits after exponent indicator");
      if (*mCurrent == '+' || *mCurrent == '-') {
        ++mCurrent;
        if (mCurrent == mEnd) return fail("missing digits after exponent sign");
      }
      if (!IsDigit(*mCurrent)) return fail("exponent part is missing a number");
      while (mCurrent < mEnd && IsDigit(*mCurrent)) ++mCurrent;
    }
    size_t length = size_t(mCurrent - digits);
    double number;
    // Fifteen digits are at most 999999999999999, which is below 2^53, so the integer sum neither
    // overflows nor loses precision as a double. Longer integers, fractions and exponents need the
    // full conversion.
    if (integer && length <= 15) {
      uint64_t accumulated = 0;
      for (const CharT* p = digits; p < mCurrent; ++p) accumulated = accumulated * 10 + (*p - '0');
      number = double(accumulated);
    } else if constexpr (sizeof(CharT) == 1) {
      number = ParseNumberLatin1(reinterpret_cast<const NumberLatin1Char*>(digits), length);
    } else {
      number = ParseNumberTwoByte(reinterpret_cast<const char16_t*>(digits), length);
    }
    // The sign was left out of the converted digits and is applied last; on a double this turns
    // "-0" into negative zero.
    if (negative) number = -number;
    return mHandler.takeNumber(number, mTokenStart, size_t(mCurrent - mTokenStart));
  }

  Handler& mHandler;
  const CharT* mBegin;
  const CharT* mCurrent;
  const CharT* mEnd;
  const CharT* mTokenStart = nullptr;
};

// ---- The driver -----------------------------------------------------------------------------

// Walks the grammar with an explicit stack, so nesting costs memory, never machine stack. The
// handler holds the value of the last completed token or container.
template <typename CharT, typename Handler>
class JSONStackParser {
 public:
  JSONStackParser(Handler& aHandler, const CharT* aChars, size_t aLength)
      : mHandler(aHandler), mScanner(aHandler, aChars, aLength) {}

  // True on success; hasResult() tells whether the text gave a value (EvalAttempt gives up
  // without one).
  bool parse() {
    // The labels are the grammar's states and the gotos its transitions. After "value" or a
    // finished container control reaches "afterValue", where the top of mStack decides what may
    // follow.
    JSONTokenKind token;
  value:
    token = mScanner.nextValueToken();
    // Takes a run of opening brackets without leaving the loop, so "[[1" pushes two arrays and
    // then reads the 1. A ']' is accepted only here, directly after its '['; in "[1,]" it arrives
    // after the comma and falls to the error case below.
    while (token == JSONTokenKind::OpenBracket) {
      if (!push(StackState::InArray) || !mHandler.beginArray()) return false;
      token = mScanner.nextValueToken();
      if (token == JSONTokenKind::CloseBracket) goto finishArray;
    }
    switch (token) {
      case JSONTokenKind::String:
      case JSONTokenKind::Number:
        break;
      case JSONTokenKind::True:
      case JSONTokenKind::False:
      case JSONTokenKind::Null:
        // For a value handler without records this is where a keyword's value gets stored; with
        // records takeKeyword() has stored it already, and this repeats it.
        mHandler.setKeywordValue(token);
        break;
      case JSONTokenKind::OpenBrace:
        if (!push(StackState::InObject) || !mHandler.beginObject()) return false;
        token = mScanner.nextAfterOpenBrace();
        if (token == JSONTokenKind::CloseBrace) goto finishObject;
        goto propertyName;
      case JSONTokenKind::CloseBracket:
      case JSONTokenKind::CloseBrace:
      case JSONTokenKind::Colon:
      case JSONTokenKind::Comma:
        // These tokens were consumed by the scanner, so one step back puts the error on the
        // offending unit.
        mScanner.unget();
        return stopAt(mScanner.fail("unexpected character"));
      default:
        return stopAt(token);
    }
  afterValue:
    // An empty stack means the top-level value is complete, and nothing but whitespace may follow
    // it. This is the one place that sets mHasResult.
    if (mStack.Length() == 0) {
      mScanner.skipWhitespace();
      if (mScanner.atEnd()) {
        mHasResult = true;
        return true;
      }
      return stopAt(mScanner.fail("unexpected non-whitespace character after JSON data"));
    }
    if (mStack.Back() == StackState::InArray) {
      if (!mHandler.addElement()) return false;
      token = mScanner.nextAfterElement();
      if (token == JSONTokenKind::Comma) goto value;
      if (token == JSONTokenKind::CloseBracket) goto finishArray;
      return stopAt(token);
    }
    if (!mHandler.completeMember()) return false;
    token = mScanner.nextAfterMember();
    if (token == JSONTokenKind::CloseBrace) goto finishObject;
    if (token != JSONTokenKind::Comma) return stopAt(token);
    token = mScanner.nextPropertyName();
  propertyName:
    // Reached both from the opening brace and after a comma; the handler holds the name once the
    // token is String.
    if (token != JSONTokenKind::String) return stopAt(token);
    switch (mHandler.acceptPropertyName()) {
      case NameVerdict::Fail:
        return false;
      // True without mHasResult: the text is given up, not failed.
      case NameVerdict::Abandon:
        return true;
      case NameVerdict::Accept:
        break;
    }
    token = mScanner.nextColon();
    if (token != JSONTokenKind::Colon) return stopAt(token);
    goto value;
  finishArray:
    // The handler closes the container and makes it the current value; after the pop it counts as
    // a finished value of its parent, or as the result when no parent is left.
    if (!mHandler.endArray()) return false;
    mStack.PopBack();
    goto afterValue;
  finishObject:
    if (!mHandler.endObject()) return false;
    mStack.PopBack();
    goto afterValue;
  }

  bool hasResult() const { return mHasResult; }
  const CharT* tokenStart() const { return mScanner.tokenStart(); }

 private:
  bool push(StackState aState) {
    if (mStack.Append(aState)) return true;
    mHandler.outOfMemory();
    return false;
  }
  // The answer for a token that ends the parse early: an error in EvalAttempt is a quiet give-up.
  bool stopAt(JSONTokenKind aToken) {
    // Failed gives false even in EvalAttempt, since a handler failure such as lack of memory is
    // not a matter of syntax.
    return aToken == JSONTokenKind::Invalid && mHandler.errorsSilenced();
  }

  Handler& mHandler;
  JSONScanner<CharT, Handler> mScanner;
  EngineVector<StackState, 10> mStack;
  bool mHasResult = false;
};

// ---- The value and record handler -----------------------------------------------------------

const JSClass ParseRecordClass = {"ParseRecordObject", ClassReservedSlots(2), nullptr};

// Slot 0 is the source text, or undefined for a container, which passes a null aSource; slot 1 is
// the parsed value. The records of children become properties of their container's record.
NativeObject* NewParseRecord(JSContext* aCx, JSString* aSource, const JS::Value& aValue) {
  NativeObject* record = NewObjectWithGivenProtoAndKind(aCx, &ParseRecordClass, nullptr,
                                                        NativeObject::AllocKindForSlots(2), 0);
  if (!record) return nullptr;
  record->setSlot(0, aSource ? JS::StringValue(aSource) : JS::UndefinedValue());
  record->setSlot(1, aValue);
  return record;
}

using ElementVector = EngineVector<JS::Value, 20>;
using MemberVector = EngineVector<IdValuePair, 8>;

// Builds script values; with records on, also the parse record of every value. Rooted for the
// parse's lifetime: it traces the current value, the open containers and the open records.
class JSONValueHandler final : public TraceableRoot {
 public:
  static constexpr bool kKeepsStrings = true;

  JSONValueHandler(JSContext* aCx, JSONParseMode aMode, bool aWithRecords)
      : mCx(aCx), mMode(aMode), mWithRecords(aWithRecords) {
    // Links the handler in at the head of the runtime's list of traceable roots. The destructor
    // puts the previous head back, so such roots must be destroyed in the reverse order of their
    // creation.
    StackRoot** head = &RuntimeRoots(aCx->runtime()).stack[size_t(RootKind::Traceable)];
    mLink = {head, *head, static_cast<TraceableRoot*>(this)};
    *head = &mLink;
  }
  // A parse that stops early leaves open containers in mElements and mMembers, so those vectors
  // are freed here along with the spare ones.
  ~JSONValueHandler() override {
    *mLink.head = mLink.previous;
    for (ElementVector* v : mElements) delete v;
    for (ElementVector* v : mFreeElements) delete v;
    for (MemberVector* v : mMembers) delete v;
    for (MemberVector* v : mFreeMembers) delete v;
  }

  void trace(Tracer* aTrc, const char*) override {
    (void)TraceValueEdgeChecked(aTrc, &mCurrent, "JSONFullParseHandlerAnyChar current value");
    // The spare vectors are not traced although they may still hold old values; beginArray() and
    // beginObject() clear a vector before using it again.
    for (ElementVector* v : mElements) {
      for (JS::Value& element : *v) (void)TraceValueEdgeChecked(aTrc, &element, "vector element");
    }
    for (MemberVector* v : mMembers) {
      for (IdValuePair& pair : *v) {
        (void)TraceValueEdgeChecked(aTrc, &pair.value, "IdValuePair::value");
        (void)TracePropertyKeyEdgeChecked(aTrc, reinterpret_cast<uintptr_t*>(&pair.key),
                                          "IdValuePair::id");
      }
    }
    for (JS::Value& record : mRecords) (void)TraceValueEdgeChecked(aTrc, &record, "vector element");
  }

  const JS::Value& current() const { return mCurrent; }
  // After a successful parse with records the stack holds one entry, the record of the top-level
  // value. Without records the answer is undefined.
  JS::Value topRecord() {
    return mRecords.Length() ? mRecords.Back() : JS::UndefinedValue();
  }

  bool errorsSilenced() const { return mMode == JSONParseMode::EvalAttempt; }

  void reportSyntaxError(const char* aMessage, uint32_t aLine, uint32_t aColumn) {
    // The largest uint32_t, 4294967295, has 10 digits; the eleventh byte is for the terminator.
    char line[11], column[11];
    snprintf(line, sizeof line, "%u", aLine);
    snprintf(column, sizeof column, "%u", aColumn);
    (void)ReportErrorNumberASCII(mCx, JSMSG_JSON_BAD_PARSE, aMessage, line, column);
  }

  JSONTokenKind outOfMemory() {
    mCx->ReportOutOfMemory();
    return JSONTokenKind::Failed;
  }

  template <typename CharT, typename Scanner>
  JSONTokenKind takeSlice(StringKind aKind, const CharT* aChars, size_t aLength,
                          const Scanner& aScanner) {
    if (aKind == StringKind::PropertyName) {
      // An ordinary conditional compiles both arms for either character type, which is why the
      // casts are needed; the arm of the wrong width does not run.
      JSAtom* atom = sizeof(CharT) == 1
                         ? AtomizeLatin1Chars(mCx, reinterpret_cast<const Latin1Char*>(aChars), aLength)
                         : AtomizeTwoByteChars(mCx, reinterpret_cast<const char16_t*>(aChars), aLength);
      return nameDone(atom);
    }
    return valueDone(NewString(aChars, aLength), aScanner);
  }

  template <typename Scanner>
  JSONTokenKind takeBuffer(StringKind aKind, const JSONStringBuffer& aBuffer,
                           const Scanner& aScanner) {
    if (aKind == StringKind::PropertyName) {
      JSAtom* atom = aBuffer.isLatin1()
                         ? AtomizeLatin1Chars(mCx, aBuffer.latin1Chars(), aBuffer.length())
                         : AtomizeTwoByteChars(mCx, aBuffer.twoByteChars(), aBuffer.length());
      return nameDone(atom);
    }
    JSString* string = aBuffer.isLatin1()
                           ? NewString(aBuffer.latin1Chars(), aBuffer.length())
                           : NewString(aBuffer.twoByteChars(), aBuffer.length());
    return valueDone(string, aScanner);
  }

  template <typename CharT>
  JSONTokenKind takeNumber(double aNumber, const CharT* aText, size_t aLength) {
    // Set before the record is made, because pushPrimitiveRecord() copies mCurrent into it.
    mCurrent = CanonicalNumberValue(aNumber);
    if (mWithRecords && !pushPrimitiveRecord(aText, aLength)) return JSONTokenKind::Failed;
    return JSONTokenKind::Number;
  }

  template <typename CharT>
  JSONTokenKind takeKeyword(JSONTokenKind aKind, const CharT* aText, size_t aLength) {
    // The record needs the value now; without records the parser's later setKeywordValue() call is
    // enough.
    if (mWithRecords) {
      setKeywordValue(aKind);
      if (!pushPrimitiveRecord(aText, aLength)) return JSONTokenKind::Failed;
    }
    return aKind;
  }

  void setKeywordValue(JSONTokenKind aKind) {
    mCurrent = aKind == JSONTokenKind::Null ? JS::NullValue()
                                            : JS::BooleanValue(aKind == JSONTokenKind::True);
  }

  // Opens the container's record before its vector, so that the records of the elements have a
  // parent to be attached to. Vectors of closed arrays are reused before a new one is allocated.
  bool beginArray() {
    if (!pushContainerRecord()) return false;
    ElementVector* v = nullptr;
    if (mFreeElements.Length()) {
      v = mFreeElements.Back();
      mFreeElements.PopBack();
      v->Clear();
    } else {
      v = new (std::nothrow) ElementVector();
      if (!v) return outOfMemory(), false;
    }
    if (!mElements.Append(v)) {
      // No list owns the vector until the append succeeds, so it has to be freed here.
      delete v;
      return outOfMemory(), false;
    }
    return true;
  }

  bool beginObject() {
    if (!pushContainerRecord()) return false;
    MemberVector* v = nullptr;
    if (mFreeMembers.Length()) {
      v = mFreeMembers.Back();
      mFreeMembers.PopBack();
      v->Clear();
    } else {
      v = new (std::nothrow) MemberVector();
      if (!v) return outOfMemory(), false;
    }
    if (!mMembers.Append(v)) {
      delete v;
      return outOfMemory(), false;
    }
    return true;
  }

  // Relies on nameDone() having just put an atom in mCurrent, which is what makes the cast valid;
  // it must not be called after a value token.
  NameVerdict acceptPropertyName() {
    JSAtom* atom = static_cast<JSAtom*>(mCurrent.ToString());
    PropertyKey key = PropertyKey::FromAtom(atom);
    // In a script's object literal "__proto__": value sets the prototype, whereas in JSON it is a
    // plain property. An attempt to treat script text as JSON therefore has to give up on this
    // name.
    if (mMode == JSONParseMode::EvalAttempt && key.isAtom() &&
        StringEqualsAscii(atom, "__proto__")) {
      return NameVerdict::Abandon;
    }
    // The value is undefined until completeMember() fills it in. Objects nested in that value use
    // vectors of their own, so this pair is the last one again by then.
    if (!mMembers.Back()->Append(IdValuePair{JS::UndefinedValue(), key})) {
      outOfMemory();
      return NameVerdict::Fail;
    }
    return NameVerdict::Accept;
  }

  // With records on, the child's record lies on top of its object's. For {"a":1} the stack is
  // object, 1; the pop leaves the object's record on top, and the child is defined on it as "a".
  bool completeMember() {
    IdValuePair& pair = mMembers.Back()->Back();
    pair.value = mCurrent;
    if (!mWithRecords) return true;
    JS::Value child = mRecords.Back();
    mRecords.PopBack();
    return DefineDataPropertyById(mCx, mRecords.Back().ToObjectOrNull(), pair.key, child,
                                  AttrEnumerate);
  }

  // The value is appended first, so the element's index is the new length less one: the first
  // element gives length 1 and index 0.
  bool addElement() {
    ElementVector* v = mElements.Back();
    if (!v->Append(mCurrent)) return outOfMemory(), false;
    if (!mWithRecords) return true;
    JS::Value child = mRecords.Back();
    mRecords.PopBack();
    return DefineDataElement(mCx, mRecords.Back().ToObjectOrNull(), uint32_t(v->Length() - 1),
                             child, AttrEnumerate);
  }

  bool endArray() {
    ElementVector* v = mElements.Back();
    // The vector stays in mElements while the array is allocated, so trace() still reaches the
    // elements. Only afterwards is it popped and kept for reuse.
    NativeObject* array = NewArrayCopyingValues(mCx, uint32_t(v->Length()), v->Begin());
    if (!array) return false;
    mElements.PopBack();
    if (!mFreeElements.Append(v)) {
      delete v;
      return outOfMemory(), false;
    }
    return containerDone(array);
  }

  bool endObject() {
    MemberVector* v = mMembers.Back();
    // Follows the same order as endArray(). Repeated names were appended as separate pairs, and
    // the creation function receives them in source order.
    NativeObject* object = NewPlainObjectWithMaybeDuplicateKeys(mCx, v->Begin(), v->Length());
    if (!object) return false;
    mMembers.PopBack();
    if (!mFreeMembers.Append(v)) {
      delete v;
      return outOfMemory(), false;
    }
    return containerDone(object);
  }

 private:
  JSString* NewString(const Latin1Char* aChars, size_t aLength) {
    return NewStringCopyLatin1(mCx, aChars, aLength);
  }
  JSString* NewString(const char16_t* aChars, size_t aLength) {
    return NewStringCopyTwoByte(mCx, aChars, aLength);
  }

  // A null atom means that atomizing failed, and Failed passes this on to the parser.
  JSONTokenKind nameDone(JSAtom* aAtom) {
    if (!aAtom) return JSONTokenKind::Failed;
    mCurrent = JS::StringValue(aAtom);
    return JSONTokenKind::String;
  }

  // The record's source text runs from the token's start to the scanner's position, so it includes
  // the quotes and the escapes as written.
  template <typename Scanner>
  JSONTokenKind valueDone(JSString* aString, const Scanner& aScanner) {
    if (!aString) return JSONTokenKind::Failed;
    mCurrent = JS::StringValue(aString);
    if (mWithRecords &&
        !pushPrimitiveRecord(aScanner.tokenStart(),
                             size_t(aScanner.current() - aScanner.tokenStart()))) {
      return JSONTokenKind::Failed;
    }
    return JSONTokenKind::String;
  }

  // A record {source text, current value} on the record stack.
  template <typename CharT>
  bool pushPrimitiveRecord(const CharT* aText, size_t aLength) {
    JSString* source = NewString(aText, aLength);
    if (!source) return false;
    JS::Value sourceValue = JS::StringValue(source);
    // The source string is put on the traced stack before the record is allocated, so a collection
    // at that point can still reach it. The record then takes over the same entry.
    if (!mRecords.Append(sourceValue)) return outOfMemory(), false;
    NativeObject* record = NewParseRecord(mCx, source, mCurrent);
    if (!record) return false;
    mRecords.Back() = JS::ObjectValue(record);
    return true;
  }

  // The value slot starts as undefined, since the container exists only when it closes;
  // containerDone() fills it in.
  bool pushContainerRecord() {
    if (!mWithRecords) return true;
    NativeObject* record = NewParseRecord(mCx, nullptr, JS::UndefinedValue());
    if (!record) return false;
    if (!mRecords.Append(JS::ObjectValue(record))) return outOfMemory(), false;
    return true;
  }

  bool containerDone(NativeObject* aContainer) {
    mCurrent = JS::ObjectValue(aContainer);
    // The records of all children have been popped by now, so the top one belongs to this
    // container.
    if (mWithRecords) mRecords.Back().ToObjectOrNull()->asNative()->setSlot(1, mCurrent);
    return true;
  }

  JSContext* mCx;
  JSONParseMode mMode;
  bool mWithRecords;
  JS::Value mCurrent = JS::UndefinedValue();
  EngineVector<ElementVector*, 10> mElements;
  EngineVector<MemberVector*, 10> mMembers;
  EngineVector<ElementVector*, 5> mFreeElements;
  EngineVector<MemberVector*, 5> mFreeMembers;
  // With records on, holds one record per open container, outermost first, and above them at most
  // one finished value waiting to be attached to its parent.
  EngineVector<JS::Value, 10> mRecords;
  // The root list points to this member, so the handler must not be copied or moved while it is
  // registered.
  StackRoot mLink;
};

// ---- The handlers without a script context --------------------------------------------------

// Validates only: nothing is built and nothing is reported.
class JSONSyntaxHandler {
 public:
  static constexpr bool kKeepsStrings = false;

  // Answering false makes a syntax error end in a false parse(); the message itself goes to the
  // empty function below.
  bool errorsSilenced() const { return false; }
  void reportSyntaxError(const char*, uint32_t, uint32_t) {}
  JSONTokenKind outOfMemory() { return JSONTokenKind::Failed; }
  template <typename CharT, typename Scanner>
  JSONTokenKind takeSlice(StringKind, const CharT*, size_t, const Scanner&) {
    return JSONTokenKind::String;
  }
  template <typename Scanner>
  JSONTokenKind takeBuffer(StringKind, const JSONStringBuffer&, const Scanner&) {
    return JSONTokenKind::String;
  }
  template <typename CharT>
  JSONTokenKind takeNumber(double, const CharT*, size_t) {
    return JSONTokenKind::Number;
  }
  template <typename CharT>
  JSONTokenKind takeKeyword(JSONTokenKind aKind, const CharT*, size_t) {
    return aKind;
  }
  void setKeywordValue(JSONTokenKind) {}
  bool beginArray() { return true; }
  bool beginObject() { return true; }
  NameVerdict acceptPropertyName() { return NameVerdict::Accept; }
  bool completeMember() { return true; }
  bool addElement() { return true; }
  bool endArray() { return true; }
  bool endObject() { return true; }
};

// Forwards every step to the embedder's sink; a false answer stops the parse for good.
class JSONEventHandler {
 public:
  static constexpr bool kKeepsStrings = true;

  // The sink is borrowed: it must outlive the parse and is not deleted here.
  explicit JSONEventHandler(JS::JSONEventSink* aSink) : mSink(aSink) {}

  bool errorsSilenced() const { return false; }
  void reportSyntaxError(const char* aMessage, uint32_t aLine, uint32_t aColumn) {
    // Keeps onError from following a callback that has already asked to stop.
    if (!mStopped) mSink->onError(aMessage, aLine, aColumn);
  }
  // The sink is not told, so the caller sees a false result without an onError call.
  JSONTokenKind outOfMemory() { return JSONTokenKind::Failed; }

  template <typename CharT, typename Scanner>
  JSONTokenKind takeSlice(StringKind aKind, const CharT* aChars, size_t aLength, const Scanner&) {
    return deliver(aKind == StringKind::PropertyName ? mSink->onPropertyName(aChars, aLength)
                                                     : mSink->onString(aChars, aLength),
                   JSONTokenKind::String);
  }
  // The characters belong to a buffer local to scanString(), so a sink that wants them after the
  // callback must copy them. Even a Latin-1 text can reach the UTF-16 overloads, through an escape
  // of 0x100 or above.
  template <typename Scanner>
  JSONTokenKind takeBuffer(StringKind aKind, const JSONStringBuffer& aBuffer, const Scanner&) {
    if (mStopped) return JSONTokenKind::Failed;
    bool go;
    if (aBuffer.isLatin1()) {
      go = aKind == StringKind::PropertyName
               ? mSink->onPropertyName(aBuffer.latin1Chars(), aBuffer.length())
               : mSink->onString(aBuffer.latin1Chars(), aBuffer.length());
    } else {
      go = aKind == StringKind::PropertyName
               ? mSink->onPropertyName(aBuffer.twoByteChars(), aBuffer.length())
               : mSink->onString(aBuffer.twoByteChars(), aBuffer.length());
    }
    return deliver(go, JSONTokenKind::String);
  }
  template <typename CharT>
  JSONTokenKind takeNumber(double aNumber, const CharT*, size_t) {
    if (mStopped) return JSONTokenKind::Failed;
    return deliver(mSink->onNumber(aNumber), JSONTokenKind::Number);
  }
  // The sink hears of the keyword here; setKeywordValue() is empty so that the parser's second
  // call does not report it twice.
  template <typename CharT>
  JSONTokenKind takeKeyword(JSONTokenKind aKind, const CharT*, size_t) {
    if (mStopped) return JSONTokenKind::Failed;
    bool go = aKind == JSONTokenKind::Null ? mSink->onNull()
                                           : mSink->onBoolean(aKind == JSONTokenKind::True);
    return deliver(go, aKind);
  }
  void setKeywordValue(JSONTokenKind) {}
  bool beginArray() { return !mStopped && step(mSink->onArrayStart()); }
  bool beginObject() { return !mStopped && step(mSink->onObjectStart()); }
  NameVerdict acceptPropertyName() { return NameVerdict::Accept; }
  bool completeMember() { return true; }
  bool addElement() { return true; }
  bool endArray() { return !mStopped && step(mSink->onArrayEnd()); }
  bool endObject() { return !mStopped && step(mSink->onObjectEnd()); }

 private:
  // Remembers the first false answer, and the checks of mStopped then hold back later events.
  bool step(bool aGo) {
    if (!aGo) mStopped = true;
    return aGo;
  }
  JSONTokenKind deliver(bool aGo, JSONTokenKind aKind) {
    return step(aGo) ? aKind : JSONTokenKind::Failed;
  }

  JS::JSONEventSink* mSink;
  bool mStopped = false;
};

template <typename CharT>
bool RunValueParse(JSContext* aCx, const CharT* aChars, size_t aLength, JSONParseMode aMode,
                   bool aWithRecords, JS::Value* aResult, JS::Value* aRecord) {
  *aResult = JS::UndefinedValue();
  // The handler roots the values only until this function returns; from then on the caller must
  // keep *aResult and *aRecord reachable.
  JSONValueHandler handler(aCx, aMode, aWithRecords);
  JSONStackParser<CharT, JSONValueHandler> parser(handler, aChars, aLength);
  if (!parser.parse()) return false;
  // Without a result the parse gave up quietly: the function returns true and *aResult stays
  // undefined, while *aRecord is left untouched.
  if (parser.hasResult()) {
    *aResult = handler.current();
    if (aRecord) *aRecord = handler.topRecord();
  }
  return true;
}

// Empty text or text of whitespace alone is not valid, because nextValueToken() fails at the end
// of the data.
template <typename CharT>
bool IsValidText(const CharT* aChars, uint32_t aLength) {
  JSONSyntaxHandler handler;
  JSONStackParser<CharT, JSONSyntaxHandler> parser(handler, aChars, aLength);
  return parser.parse() && parser.hasResult();
}

}  // namespace

// In EvalAttempt a true return with an undefined result means that the text was not taken as JSON.
// No JSON text produces undefined, so the caller can tell the two apart.
template <typename CharT>
bool ParseJSONValue(JSContext* aCx, const CharT* aChars, size_t aLength, JSONParseMode aMode,
                    JS::Value* aResult) {
  return RunValueParse(aCx, aChars, aLength, aMode, false, aResult, nullptr);
}

// Runs in Standard mode, so syntax errors are reported and "__proto__" is accepted like other
// names.
template <typename CharT>
bool ParseJSONWithRecords(JSContext* aCx, const CharT* aChars, size_t aLength, JS::Value* aResult,
                          JS::Value* aRecord) {
  return RunValueParse(aCx, aChars, aLength, JSONParseMode::Standard, true, aResult, aRecord);
}

// The template bodies are in this source file, so both character types are instantiated here for
// callers elsewhere to link against.
template bool ParseJSONValue<Latin1Char>(JSContext*, const Latin1Char*, size_t, JSONParseMode,
                                         JS::Value*);
template bool ParseJSONValue<char16_t>(JSContext*, const char16_t*, size_t, JSONParseMode,
                                       JS::Value*);
template bool ParseJSONWithRecords<Latin1Char>(JSContext*, const Latin1Char*, size_t, JS::Value*,
                                               JS::Value*);
template bool ParseJSONWithRecords<char16_t>(JSContext*, const char16_t*, size_t, JS::Value*,
                                             JS::Value*);

}  // namespace js

namespace JS {

bool IsValidJSONText(const Latin1Char* aChars, uint32_t aLength) {
  return js::IsValidText(aChars, aLength);
}

bool IsValidJSONText(const char16_t* aChars, uint32_t aLength) {
  return js::IsValidText(aChars, aLength);
}

// Events are sent while the text is being read, before the rest is known to be valid: "[1,]" gives
// an array start and a number, and then onError. False covers syntax errors, a sink that stopped
// the parse and lack of memory; of these only a syntax error calls onError.
bool ParseJSONWithEventSink(const Latin1Char* aChars, uint32_t aLength, JSONEventSink* aSink) {
  js::JSONEventHandler handler(aSink);
  js::JSONStackParser<Latin1Char, js::JSONEventHandler> parser(handler, aChars, aLength);
  return parser.parse() && parser.hasResult();
}

}  // namespace JS
