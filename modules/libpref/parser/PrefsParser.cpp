/*
 * Parses the text of a preference file into typed preference records and hands each finished one
 * to a callback. Bytes are read through a bounds-checked cursor, grouped into tokens with the help
 * of a byte table, and matched against one definition at a time: specifier, name, value, optional
 * attributes, semicolon. The cursor, the line counter and the string buffers are shared by the
 * tokenizer and the definition parser, so tokens must be read strictly in order. A bad definition
 * produces one error message and is dropped up to its semicolon, after which parsing goes on, so
 * good definitions around it are still delivered. The result is true only if no error was
 * reported.
 */
#include "modules/libpref/parser/PrefsParser.h"

#include <string.h>

#include <span>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/Assertions.h"

namespace {

// Every read of the text goes through this cursor: it sees exactly the bytes of the text and
// its final zero byte, and answers 0 for any position past them.
class TextCursor {
 public:
  TextCursor(const char* aData, size_t aSize) : mData(aData), mSize(aSize) {}

  // Returns an unsigned byte so that bytes from 0x80 up index the 256-entry tables correctly. The
  // 0 given past the end is what stops the scanning loops, since 0 is neither a keyword byte nor a
  // digit and is special in strings.
  uint8_t Peek(size_t aAhead = 0) const {
    size_t index = mPos + aAhead;
    return index < mSize ? uint8_t(mData[index]) : 0;
  }
  // Does no bounds check: the position may move beyond the text, and Peek then answers 0.
  void Skip(size_t aCount = 1) { mPos += aCount; }
  size_t Position() const { return mPos; }
  void SetPosition(size_t aPos) { mPos = aPos; }
  // Bytes from the current position up to aEnd (exclusive), which must lie within the text.
  std::span<const char> Range(size_t aEnd) const {
    // Scans stop at the final zero byte at the latest, so a failure here means that a caller
    // computed aEnd wrongly.
    HLV_RELEASE_ASSERT(aEnd >= mPos && aEnd <= mSize);
    return {mData + mPos, aEnd - mPos};
  }
  size_t Size() const { return mSize; }

 private:
  const char* mData;
  size_t mSize;  // the text's length plus its final zero byte
  size_t mPos = 0;
};

// The class of a token's first byte selects how NextToken reads it. Keyword and Digit also decide
// how far such a run extends.
enum class ByteClass : uint8_t {
  Other,
  Punct,
  Space,
  CarriageReturn,
  Keyword,
  Quote,
  Slash,
  Digit,
  Hash,
};

// Built at compile time. Bytes not named in the constructor stay Other, for example '.', '*' and
// everything from 0x80 up, and give an error outside strings and comments. So 1.5 reads as the
// integer 1 followed by an error token.
struct ByteTables {
  ByteClass mClass[256];
  bool mSpecialInString[256];

  constexpr ByteTables() : mClass(), mSpecialInString() {
    for (int b = 0; b < 256; ++b) {
      mClass[b] = ByteClass::Other;
      mSpecialInString[b] = false;
    }
    // The zero byte counts as punctuation so that the end of input becomes an ordinary token,
    // which IsEnd recognises.
    for (char c : {'\0', '(', ')', '+', ',', '-', ';'}) {
      mClass[uint8_t(c)] = ByteClass::Punct;
    }
    for (uint8_t b : {0x09, 0x0A, 0x0B, 0x0C, 0x20}) {
      mClass[b] = ByteClass::Space;
    }
    mClass[0x0D] = ByteClass::CarriageReturn;
    for (int c = 'A'; c <= 'Z'; ++c) {
      mClass[c] = ByteClass::Keyword;
      mClass[c + ('a' - 'A')] = ByteClass::Keyword;
    }
    mClass[uint8_t('_')] = ByteClass::Keyword;
    mClass[0x22] = ByteClass::Quote;
    mClass[0x27] = ByteClass::Quote;
    mClass[uint8_t('/')] = ByteClass::Slash;
    for (int c = '0'; c <= '9'; ++c) {
      mClass[c] = ByteClass::Digit;
    }
    mClass[uint8_t('#')] = ByteClass::Hash;
    // These bytes end the fast scan in ReadString. Both quote characters are listed whichever one
    // opened the literal, so "it's" takes the slower loop and yields the same text.
    for (uint8_t b : {0x00, 0x0A, 0x0D, 0x22, 0x27, 0x5C}) {
      mSpecialInString[b] = true;
    }
  }
};

constexpr ByteTables kTables;

enum class Keyword : uint8_t { Pref, StickyPref, UserPref, True, False, Sticky, Locked };

struct KeywordText {
  const char* mText;
  size_t mLength;
  Keyword mKeyword;
};

// Matching is exact and case-sensitive: Pref or TRUE is an unknown keyword. Each length must equal
// that of its text, because it is compared before the bytes and bounds the memcmp.
constexpr KeywordText kKeywords[] = {
    {"pref", 4, Keyword::Pref},          {"sticky_pref", 11, Keyword::StickyPref},
    {"user_pref", 9, Keyword::UserPref}, {"true", 4, Keyword::True},
    {"false", 5, Keyword::False},        {"sticky", 6, Keyword::Sticky},
    {"locked", 6, Keyword::Locked},
};

enum class TokenKind : uint8_t { Punct, Keyword, String, Int, Error };

// Only the member that belongs to mKind is meaningful. A string token carries no text, which is in
// the buffer passed to NextToken. A default-constructed token is punctuation with a zero
// character, which is the end of input.
struct Token {
  TokenKind mKind = TokenKind::Punct;
  char mPunct = 0;
  Keyword mKeyword = Keyword::Pref;
  uint32_t mInt = 0;
  const char* mError = nullptr;
  // The line an error was found on, when it differs from the line after the token (string
  // literals and zero bytes inside comments); 0 otherwise.
  uint32_t mErrorLine = 0;

  bool IsPunct(char aChar) const { return mKind == TokenKind::Punct && mPunct == aChar; }
  bool IsEnd() const { return IsPunct('\0'); }
  bool IsKeyword(Keyword aKeyword) const {
    return mKind == TokenKind::Keyword && mKeyword == aKeyword;
  }

  static Token Error(const char* aText, uint32_t aLine = 0) {
    Token token;
    token.mKind = TokenKind::Error;
    token.mError = aText;
    token.mErrorLine = aLine;
    return token;
  }
};

constexpr const char kUnexpectedCharacter[] = "unexpected character";
constexpr const char kIntegerOverflowed[] = "integer literal overflowed";

// Also decodes the digit: 'b' stores 11. On false, *aValue is left untouched.
bool IsHexDigit(uint8_t aByte, uint32_t* aValue) {
  if (aByte >= '0' && aByte <= '9') {
    *aValue = aByte - '0';
  } else if (aByte >= 'a' && aByte <= 'f') {
    *aValue = aByte - 'a' + 10;
  } else if (aByte >= 'A' && aByte <= 'F') {
    *aValue = aByte - 'A' + 10;
  } else {
    return false;
  }
  return true;
}

void AppendUtf8(bqCString& aBuffer, uint32_t aCodePoint) {
  if (aCodePoint < 0x80) {
    aBuffer.AppendChar(char(aCodePoint));
  } else if (aCodePoint < 0x800) {
    aBuffer.AppendChar(char(0xC0 | (aCodePoint >> 6)));
    aBuffer.AppendChar(char(0x80 | (aCodePoint & 0x3F)));
  } else if (aCodePoint < 0x10000) {
    aBuffer.AppendChar(char(0xE0 | (aCodePoint >> 12)));
    aBuffer.AppendChar(char(0x80 | ((aCodePoint >> 6) & 0x3F)));
    aBuffer.AppendChar(char(0x80 | (aCodePoint & 0x3F)));
  } else {
    aBuffer.AppendChar(char(0xF0 | (aCodePoint >> 18)));
    aBuffer.AppendChar(char(0x80 | ((aCodePoint >> 12) & 0x3F)));
    aBuffer.AppendChar(char(0x80 | ((aCodePoint >> 6) & 0x3F)));
    aBuffer.AppendChar(char(0x80 | (aCodePoint & 0x3F)));
  }
}

// Holds the state of a single run over one text. The parser works with one token of lookahead:
// each definition ends by reading the first token of the next, which Parse passes back in.
class PrefFileParser {
 public:
  PrefFileParser(const char* aPath, PrefValueKind aKind, const char* aText, size_t aLength,
                 const PrefsParserSink& aSink)
      : mKind(aKind), mCursor(aText, aLength + 1), mLength(aLength), mSink(aSink) {
    // The path is only shown in messages; malformed UTF-8 becomes U+FFFD.
    bqAutoString wide;
    AssignUtf8AsUtf16(wide, std::span<const char>(aPath, strlen(aPath)));
    if (!AppendUtf16AsUtf8(mPath, wide.Data(), wide.Length(), 0)) {
      // One UTF-16 unit needs at most three UTF-8 bytes, hence the size reported here.
      halvane::AbortOnOutOfMemory(size_t(wide.Length()) * 3);
    }
  }

  bool Parse() {
    // A leading UTF-8 byte order mark is skipped. Anywhere else outside strings and comments its
    // bytes are of class Other and raise an error.
    if (mLength >= 3 && mCursor.Peek(0) == 0xEF && mCursor.Peek(1) == 0xBB &&
        mCursor.Peek(2) == 0xBF) {
      mCursor.Skip(3);
    }
    Token token = NextToken(mScratch);
    while (!token.IsEnd()) {
      token = ParseDefinition(token);
    }
    // Errors do not stop the loop, so false can be returned after some preferences were already
    // delivered. An empty text returns true.
    return !mHadError;
  }

 private:
  // Parses one definition starting at aToken; returns the first token of the next one.
  Token ParseDefinition(Token aToken) {
    // The kind comes from the specifier, not from the file: a default file may also contain
    // user_pref, which yields a User value. A user file accepts nothing but user_pref.
    PrefValueKind kind = PrefValueKind::Default;
    bool sticky = false;
    bool locked = false;
    if (aToken.IsKeyword(Keyword::UserPref)) {
      kind = PrefValueKind::User;
    } else if (mKind == PrefValueKind::Default && aToken.IsKeyword(Keyword::Pref)) {
      kind = PrefValueKind::Default;
    } else if (mKind == PrefValueKind::Default && aToken.IsKeyword(Keyword::StickyPref)) {
      kind = PrefValueKind::Default;
      sticky = true;
    } else {
      return Fail(aToken, mKind == PrefValueKind::Default
                              ? "expected pref specifier at start of pref definition"
                              : "expected 'user_pref' at start of pref definition");
    }

    Token token = NextToken(mScratch);
    if (!token.IsPunct('(')) {
      return Fail(token, "expected '(' after pref specifier");
    }
    // Name and value have buffers of their own, and every other token is read into mScratch. A
    // stray string literal later in the definition therefore cannot overwrite text that is still
    // waiting to be delivered.
    token = NextToken(mName);
    if (token.mKind != TokenKind::String) {
      return Fail(token, "expected pref name after '('");
    }
    token = NextToken(mScratch);
    if (!token.IsPunct(',')) {
      return Fail(token, "expected ',' after pref name");
    }

    PrefType type = PrefType::None;
    PrefValue value;
    token = NextToken(mValue);
    if (token.mKind == TokenKind::String) {
      type = PrefType::String;
      value.mStringVal = mValue.get();
    } else if (token.IsKeyword(Keyword::True) || token.IsKeyword(Keyword::False)) {
      type = PrefType::Bool;
      value.mBoolVal = token.IsKeyword(Keyword::True);
    } else if (token.mKind == TokenKind::Int || token.IsPunct('+') || token.IsPunct('-')) {
      // The sign is a token of its own, so spaces or comments may stand between it and the digits.
      bool negative = false;
      if (token.mKind != TokenKind::Int) {
        negative = token.IsPunct('-');
        token = NextToken(mScratch);
        if (token.mKind != TokenKind::Int) {
          return Fail(token, negative ? "expected integer literal after '-'"
                                      : "expected integer literal after '+'");
        }
      }
      // Token integers are unsigned, so the range is checked here. 2147483647 fits with either
      // sign. 2147483648 is accepted only after '-', and is set as INT32_MIN directly because its
      // positive form does not fit an int32_t. Anything larger is an overflow.
      if (token.mInt <= 0x7FFFFFFFu) {
        value.mIntVal = negative ? -int32_t(token.mInt) : int32_t(token.mInt);
      } else if (negative && token.mInt == 0x80000000u) {
        value.mIntVal = INT32_MIN;
      } else {
        // Raised after the integer was read: discarding starts with the token after it.
        Report(kIntegerOverflowed, mLine);
        return Resync(NextToken(mScratch));
      }
      type = PrefType::Int;
    } else {
      return Fail(token, "expected pref value after ','");
    }

    token = NextToken(mScratch);
    // Attributes are accepted only in default files. In a user file, a comma after the value is an
    // error.
    if (mKind == PrefValueKind::User) {
      if (!token.IsPunct(')')) {
        return Fail(token, "expected ')' after pref value");
      }
    } else if (token.IsPunct(',')) {
      // Attributes may come in any order and may repeat without further effect. A trailing comma,
      // as in pref("a", 1,), fails because an attribute must follow each comma.
      while (true) {
        token = NextToken(mScratch);
        if (token.IsKeyword(Keyword::Sticky)) {
          sticky = true;
        } else if (token.IsKeyword(Keyword::Locked)) {
          locked = true;
        } else {
          return Fail(token, "expected pref attribute after ','");
        }
        token = NextToken(mScratch);
        if (token.IsPunct(')')) {
          break;
        }
        if (!token.IsPunct(',')) {
          return Fail(token, "expected ',' or ')' after pref attribute");
        }
      }
    } else if (!token.IsPunct(')')) {
      return Fail(token, "expected ',' or ')' after pref value");
    }

    token = NextToken(mScratch);
    if (!token.IsPunct(';')) {
      return Fail(token, "expected ';' after ')'");
    }
    // Reached only once the semicolon was seen, so a broken definition delivers nothing. The name
    // and a string value point into mName and mValue, which later definitions overwrite, so the
    // callback must copy what it keeps. It runs before the next token is read.
    mSink.mPrefFn(mSink.mContext, mName.get(), type, kind, value, sticky, locked);
    return NextToken(mScratch);
  }

  // Reports one error for the offending aToken (its own text when it is a token error) and
  // resynchronises; returns the first token of the next definition.
  Token Fail(Token aToken, const char* aParserText) {
    // A token error takes precedence over the parser's own text because it names the more exact
    // cause. A zero mErrorLine means that the current line is the right one.
    if (aToken.mKind == TokenKind::Error) {
      Report(aToken.mError, aToken.mErrorLine ? aToken.mErrorLine : mLine);
    } else {
      Report(aParserText, mLine);
    }
    return Resync(aToken);
  }

  void Report(const char* aText, uint32_t aLine) {
    mHadError = true;
    bqCString message;
    message.AppendString(mPath);
    message.AppendChar(':');
    message.AppendUint32(aLine);
    message.AppendChars(": prefs parse error: ");
    uint32_t offset = message.Length();
    message.AppendChars(aText);
    mSink.mErrorFn(mSink.mContext, message.get(), offset);
  }

  // Discards tokens, aToken first, up to and including the next ';'; returns the token after it
  // (or the end of input).
  Token Resync(Token aToken) {
    // If the offending token is itself the semicolon, as in pref("a", 1; only that token is
    // dropped and the next definition is kept. Semicolons inside strings and comments do not
    // count, since whole tokens are read. Error tokens met on the way are discarded unreported,
    // which keeps it to one message per definition.
    Token token = aToken;
    while (!token.IsEnd()) {
      bool wasSemicolon = token.IsPunct(';');
      token = NextToken(mScratch);
      if (wasSemicolon) {
        break;
      }
    }
    return token;
  }

  // Tells the terminator at index mLength apart from a zero byte inside the text, which is
  // reported as damage. It must be asked before the zero byte is skipped.
  bool AtFinalZero() const { return mCursor.Position() >= mLength; }

  // Skips a line comment whose first byte is at the cursor. The comment ends after a line
  // break or at the final zero byte; a zero byte before that is remembered in aZeroLine.
  void SkipLineComment(uint32_t* aZeroLine) {
    while (true) {
      uint8_t b = mCursor.Peek();
      if (b == 0x0A) {
        mCursor.Skip();
        ++mLine;
        return;
      }
      if (b == 0x0D) {
        mCursor.Skip(mCursor.Peek(1) == 0x0A ? 2 : 1);
        ++mLine;
        return;
      }
      if (b == 0) {
        if (AtFinalZero()) {
          return;
        }
        // Lines start at 1, so 0 can stand for "none found". Only the first zero byte's line is
        // kept, and the rest of the comment is still consumed.
        if (!*aZeroLine) {
          *aZeroLine = mLine;
        }
      }
      mCursor.Skip();
    }
  }

  // Reads one token; string literals go into aBuffer.
  Token NextToken(bqCString& aBuffer) {
    while (true) {
      // Once the final zero byte has been consumed, every further call lands here and returns the
      // end token again, so callers may keep asking.
      if (mCursor.Position() >= mCursor.Size()) {
        return Token();  // end of input; the position stays
      }
      uint8_t b = mCursor.Peek();
      switch (kTables.mClass[b]) {
        case ByteClass::Space:
          mCursor.Skip();
          if (b == 0x0A) {
            ++mLine;
          }
          continue;
        case ByteClass::CarriageReturn:
          mCursor.Skip(mCursor.Peek(1) == 0x0A ? 2 : 1);
          ++mLine;
          continue;
        case ByteClass::Hash: {
          mCursor.Skip();
          uint32_t zeroLine = 0;
          SkipLineComment(&zeroLine);
          if (zeroLine) {
            return Token::Error(kUnexpectedCharacter, zeroLine);
          }
          continue;
        }
        case ByteClass::Slash: {
          uint8_t next = mCursor.Peek(1);
          if (next == '/') {
            mCursor.Skip(2);
            uint32_t zeroLine = 0;
            SkipLineComment(&zeroLine);
            if (zeroLine) {
              return Token::Error(kUnexpectedCharacter, zeroLine);
            }
            continue;
          }
          if (next == '*') {
            mCursor.Skip(2);
            Token error;
            bool closed = SkipBlockComment(&error);
            if (!closed) {
              return Token::Error("unterminated /* comment");
            }
            if (error.mKind == TokenKind::Error) {
              return error;
            }
            continue;
          }
          // The byte after the slash is dropped with it, unless it is a line break, which is left
          // in place so that the line is still counted.
          mCursor.Skip(next == 0x0A || next == 0x0D ? 1 : 2);
          return Token::Error("expected '/' or '*' after '/'");
        }
        case ByteClass::Punct: {
          if (b == 0 && !AtFinalZero()) {
            // A zero byte inside the text is damage, not the end: report it and go on.
            mCursor.Skip();
            return Token::Error(kUnexpectedCharacter);
          }
          mCursor.Skip();
          Token token;
          token.mPunct = char(b);
          return token;
        }
        case ByteClass::Keyword:
          return ReadKeyword();
        case ByteClass::Digit:
          return ReadInteger();
        case ByteClass::Quote:
          return ReadString(aBuffer);
        case ByteClass::Other:
          mCursor.Skip();
          return Token::Error(kUnexpectedCharacter);
      }
    }
  }

  // After "/*": true when "*/" was found. A zero byte inside the comment becomes aError.
  bool SkipBlockComment(Token* aError) {
    while (true) {
      uint8_t b = mCursor.Peek();
      if (b == '*' && mCursor.Peek(1) == '/') {
        mCursor.Skip(2);
        return true;
      }
      if (b == 0x0A) {
        ++mLine;
      } else if (b == 0x0D) {
        if (mCursor.Peek(1) == 0x0A) {
          mCursor.Skip();
        }
        ++mLine;
      } else if (b == 0) {
        bool final = AtFinalZero();
        mCursor.Skip();
        if (final) {
          return false;
        }
        if (aError->mKind != TokenKind::Error) {
          *aError = Token::Error(kUnexpectedCharacter, mLine);
        }
        continue;
      }
      mCursor.Skip();
    }
  }

  Token ReadKeyword() {
    size_t start = mCursor.Position();
    size_t end = start;
    // Digits are not part of a keyword run, so pref2 reads as the keyword pref followed by the
    // integer 2.
    while (kTables.mClass[mCursor.Peek(end - start)] == ByteClass::Keyword) {
      ++end;
    }
    std::span<const char> run = mCursor.Range(end);
    mCursor.SetPosition(end);
    for (const KeywordText& keyword : kKeywords) {
      if (keyword.mLength == run.size() && memcmp(keyword.mText, run.data(), run.size()) == 0) {
        Token token;
        token.mKind = TokenKind::Keyword;
        token.mKeyword = keyword.mKeyword;
        return token;
      }
    }
    return Token::Error("unknown keyword");
  }

  Token ReadInteger() {
    uint32_t value = 0;
    bool overflowed = false;
    while (kTables.mClass[mCursor.Peek()] == ByteClass::Digit) {
      uint32_t digit = mCursor.Peek() - '0';
      if (!overflowed) {
        // Tests before multiplying, so value cannot wrap. With value 429496729, digit 5 passes and
        // gives 4294967295, while for digit 6 the limit is 429496728 and the literal overflows.
        // The remaining digits are still consumed, so that they do not form another token.
        if (value > (UINT32_MAX - digit) / 10) {
          overflowed = true;
        } else {
          value = value * 10 + digit;
        }
      }
      mCursor.Skip();
    }
    // A letter or underscore directly after the digits, as in 12abc, is an error, and it wins over
    // an overflow. The cursor stays at the letter, and the remainder is dropped during
    // resynchronisation.
    if (kTables.mClass[mCursor.Peek()] == ByteClass::Keyword) {
      return Token::Error("unexpected character in integer literal");
    }
    if (overflowed) {
      return Token::Error(kIntegerOverflowed);
    }
    Token token;
    token.mKind = TokenKind::Int;
    token.mInt = value;
    return token;
  }

  // Reads up to aCount hex digits; stops on (and leaves the cursor at) the first other byte.
  uint32_t ReadHexDigits(uint32_t aCount, uint32_t* aValue) {
    // A short count means a malformed escape. As the stopping byte is not consumed, a closing
    // quote right after "\x4" still ends the literal.
    uint32_t read = 0;
    *aValue = 0;
    uint32_t digit;
    while (read < aCount && IsHexDigit(mCursor.Peek(), &digit)) {
      *aValue = *aValue * 16 + digit;
      mCursor.Skip();
      ++read;
    }
    return read;
  }

  Token ReadString(bqCString& aBuffer) {
    uint8_t quote = mCursor.Peek();
    mCursor.Skip();
    aBuffer.Truncate();
    size_t start = mCursor.Position();

    // Fast path: no escape, line break or zero byte before the closing quote.
    size_t end = start;
    // Scans ahead without moving the cursor. If the fast path does not apply, the loop below
    // starts again from the first content byte with an empty buffer.
    while (end < mCursor.Size() && !kTables.mSpecialInString[mCursor.Peek(end - start)]) {
      ++end;
    }
    if (mCursor.Peek(end - start) == quote && end < mCursor.Size()) {
      std::span<const char> content = mCursor.Range(end);
      aBuffer.AppendChars(content.data(), content.size());
      mCursor.SetPosition(end + 1);
      Token token;
      token.mKind = TokenKind::String;
      return token;
    }

    // The first error is kept with its line, and reading goes on to the closing quote. Stopping
    // early would let the rest of the literal be taken for tokens, including any semicolon in it.
    const char* error = nullptr;
    uint32_t errorLine = 0;
    auto noteError = [&](const char* aText) {
      if (!error) {
        error = aText;
        errorLine = mLine;
      }
    };
    while (true) {
      uint8_t b = mCursor.Peek();
      if (b == quote) {
        mCursor.Skip();
        break;
      }
      if (b == 0) {
        bool final = AtFinalZero();
        mCursor.Skip();
        if (final) {
          noteError("unterminated string literal");
          break;
        }
        noteError(kUnexpectedCharacter);
        continue;
      }
      if (b == 0x0A) {
        aBuffer.AppendChar(char(b));
        ++mLine;
        mCursor.Skip();
        continue;
      }
      // Line breaks inside a literal are kept as written: CRLF stores both bytes but advances the
      // line count once.
      if (b == 0x0D) {
        ++mLine;
        mCursor.Skip();
        aBuffer.AppendChar(char(b));
        if (mCursor.Peek() == 0x0A) {
          aBuffer.AppendChar(char(0x0A));
          mCursor.Skip();
        }
        continue;
      }
      if (b != 0x5C) {
        aBuffer.AppendChar(char(b));
        mCursor.Skip();
        continue;
      }

      mCursor.Skip();
      uint8_t escaped = mCursor.Peek();
      switch (escaped) {
        case 0x22:
        case 0x27:
        case 0x5C:
          aBuffer.AppendChar(char(escaped));
          mCursor.Skip();
          break;
        case 'n':
          aBuffer.AppendChar('\n');
          mCursor.Skip();
          break;
        case 'r':
          aBuffer.AppendChar('\r');
          mCursor.Skip();
          break;
        case 'x': {
          mCursor.Skip();
          uint32_t value;
          if (ReadHexDigits(2, &value) < 2) {
            noteError("malformed \\x escape sequence");
          } else if (value == 0) {
            noteError("\\x00 is not allowed");
          } else {
            aBuffer.AppendChar(char(value));
          }
          break;
        }
        case 'u': {
          mCursor.Skip();
          uint32_t unit;
          if (ReadHexDigits(4, &unit) < 4) {
            noteError("malformed \\u escape sequence");
          } else if (unit == 0) {
            noteError("\\u0000 is not allowed");
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            noteError("expected high surrogate before low surrogate");
          } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low;
            // The second escape must follow immediately. If it does not, nothing is consumed here,
            // and the main loop reads those bytes as normal content.
            if (mCursor.Peek() != 0x5C || mCursor.Peek(1) != 'u') {
              noteError("expected low surrogate after high surrogate");
            } else {
              mCursor.Skip(2);
              if (ReadHexDigits(4, &low) < 4) {
                noteError("expected low surrogate after high surrogate");
              } else if (low < 0xDC00 || low > 0xDFFF) {
                noteError("invalid low surrogate after high surrogate");
              } else {
                AppendUtf8(aBuffer, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
              }
            }
          } else {
            AppendUtf8(aBuffer, unit);
          }
          break;
        }
        case 0x0A:
        case 0x0D:
        case 0x00:
          // The byte is read again as content (a zero byte there ends or damages the text).
          noteError("unexpected escape sequence character after '\\'");
          break;
        default:
          noteError("unexpected escape sequence character after '\\'");
          mCursor.Skip();
          break;
      }
    }
    // The buffer may hold partial text at this point. It is not used, because an error token makes
    // ParseDefinition fail.
    if (error) {
      return Token::Error(error, errorLine);
    }
    Token token;
    token.mKind = TokenKind::String;
    return token;
  }

  PrefValueKind mKind;
  TextCursor mCursor;
  // Excludes the final zero byte, unlike the cursor's size, which is one larger.
  size_t mLength;
  PrefsParserSink mSink;
  bqCString mPath;
  uint32_t mLine = 1;
  bool mHadError = false;
  bqCString mName;
  bqCString mValue;
  bqCString mScratch;
};

}  // namespace

bool pref_file_parse(const char* aPath, PrefValueKind aKind, const char* aText, size_t aLength,
                     PrefsParserPrefFn aPrefFn, PrefsParserErrorFn aErrorFn) {
  // Adapts callbacks without a context to the sink form: their pointers travel in a local struct
  // passed as the context. That is sufficient because the parser and its copy of the sink are gone
  // before this function returns.
  struct Plain {
    PrefsParserPrefFn mPrefFn;
    PrefsParserErrorFn mErrorFn;
  } plain{aPrefFn, aErrorFn};
  PrefsParserSink sink{
      .mPrefFn = [](void* aContext, const char* aName, PrefType aType, PrefValueKind aKind,
                    PrefValue aValue, bool aIsSticky, bool aIsLocked) {
        static_cast<Plain*>(aContext)->mPrefFn(aName, aType, aKind, aValue, aIsSticky, aIsLocked);
      },
      .mErrorFn =
          [](void* aContext, const char* aMessage, uint32_t aOffset) {
            static_cast<Plain*>(aContext)->mErrorFn(aMessage, aOffset);
          },
      .mContext = &plain};
  return pref_file_parse(aPath, aKind, aText, aLength, sink);
}

bool pref_file_parse(const char* aPath, PrefValueKind aKind, const char* aText, size_t aLength,
                     const PrefsParserSink& aSink) {
  // aLength does not count the zero byte, so the buffer must hold at least aLength + 1 bytes. The
  // tokenizer relies on that terminator to recognise the end of input.
  HLV_RELEASE_ASSERT(aText[aLength] == '\0', "the text must end with a zero byte");
  PrefFileParser parser(aPath, aKind, aText, aLength, aSink);
  return parser.Parse();
}
