// Tokenizers for header, option and stream parsers. TokenizerBase splits text into integers,
// words, characters, whitespace, line ends and caller-defined custom tokens; PullTokenizer is
// driven by the parser with Check/Read/Skip calls over input it does not own; ChunkedTokenizer
// is fed input piece by piece and hands each token to a consumer.
//
//   PullTokenizer t(header);
//   bqCString name;
//   if (t.ReadWord(name) && t.CheckChar(':')) { t.SkipWhitespace(); ... }
#ifndef KELCOM_CONTAINERS_TOKENIZER_H_
#define KELCOM_CONTAINERS_TOKENIZER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

class bqIInputStream;

// A borrowed range of the input.
template <typename T>
struct TokenSpan {
  const T* mStart = nullptr;
  const T* mEnd = nullptr;

  uint32_t Length() const { return static_cast<uint32_t>(mEnd - mStart); }
  bool IsEmpty() const { return mStart == mEnd; }
  bool Equals(const TokenSpan& aOther) const;
  bool EqualsASCII(const char* aText) const;
};

template <typename T>
class TokenizerBase {
 public:
  using char_type = T;
  using string_type = bqTSubstring<T>;
  using span_type = TokenSpan<T>;

  enum TokenKind : uint32_t {
    TOKEN_UNKNOWN = 0,
    TOKEN_RAW = 1,
    TOKEN_ERROR = 2,
    TOKEN_INTEGER = 3,
    TOKEN_WORD = 4,
    TOKEN_CHAR = 5,
    TOKEN_WS = 6,
    TOKEN_EOL = 7,
    TOKEN_EOF = 8,
    TOKEN_CUSTOM0 = 1000,
  };
  enum ECaseSensitivity : uint32_t { CASE_SENSITIVE = 0, CASE_INSENSITIVE = 1 };
  enum TokenizerMode : uint32_t { MODE_FULL = 0, MODE_CUSTOM_ONLY = 1 };

  class Token {
   public:
    Token() = default;
    Token(const Token& aOther);
    Token& operator=(const Token& aOther);

    static Token Word(const T* aText, size_t aLength);
    static Token Char(T aChar);
    static Token Number(uint64_t aValue);
    static Token Whitespace();
    static Token NewLine();
    static Token EndOfFile();
    static Token Error();

    TokenKind Type() const { return mType; }
    T AsChar() const { return mChar; }
    uint64_t AsInteger() const { return mInteger; }
    span_type AsWord() const { return mWord; }
    // The input this token covered when it was last read.
    span_type Fragment() const { return mFragment; }
    bool Equals(const Token& aOther) const;

   private:
    friend class TokenizerBase;
    template <typename U>
    friend class PullTokenizerT;
    friend class ChunkedTokenizer;

    TokenKind mType = TOKEN_UNKNOWN;
    span_type mWord;
    // Owned text of a custom token definition; mWord points into it.
    bqTString<T> mCustom;
    T mChar = 0;
    uint64_t mInteger = 0;
    ECaseSensitivity mCustomCaseInsensitivity = CASE_SENSITIVE;
    bool mCustomEnabled = false;
    span_type mFragment;
  };

  // Defines a custom token (kinds from 1001 in order of definition) and returns a copy of it.
  Token AddCustomToken(const string_type& aValue, ECaseSensitivity aCaseInsensitivity,
                       bool aEnabled = true);
  Token DefineCustomToken(const string_type& aValue, ECaseSensitivity aCaseInsensitivity,
                          bool aEnabled = true) {
    return AddCustomToken(aValue, aCaseInsensitivity, aEnabled);
  }
  // Removes the definition of aToken's kind and resets aToken to Unknown.
  void DropCustomToken(Token& aToken);
  void SetCustomTokenEnabled(const Token& aToken, bool aEnabled);
  void SelectMode(TokenizerMode aMode) { mMode = aMode; }
  // Delivery size of raw data in custom-only mode while input is unfinished.
  void SetMinRawDelivery(uint32_t aSize) { mMinRawDelivery = aSize; }

  // Reads one token at the cursor; returns the position after it, or the cursor itself when the
  // input seen so far does not decide the token yet.
  const T* Parse(Token& aToken) const;

 protected:
  TokenizerBase(const char* aWhitespaces, const char* aAdditionalWordChars);

  bool IsEnd(const T* aPosition) const { return aPosition == mEnd; }
  bool IsWordFirst(T aChar) const;
  bool IsWord(T aChar) const { return IsWordFirst(aChar) || (aChar >= '0' && aChar <= '9'); }
  bool IsWhitespace(T aChar) const;
  bool IsCustom(const T* aPosition, const Token& aCustom, uint32_t* aLength = nullptr) const;
  void AssignFragment(Token& aToken, const T* aFrom, const T* aTo) const {
    aToken.mFragment = span_type{aFrom, aTo};
  }

  bool mPastEof = false;
  mutable bool mHasFailed = false;
  bool mInputFinished = true;
  TokenizerMode mMode = MODE_FULL;
  uint32_t mMinRawDelivery = 1024;
  const char* mWhitespaces;
  const char* mAdditionalWordChars;
  const T* mCursor = nullptr;
  const T* mEnd = nullptr;
  bqTArray<std::unique_ptr<Token>> mCustomTokens;
  uint32_t mNextCustomTokenID = TOKEN_CUSTOM0;
};

// The pull tokenizer over borrowed input (which must outlive it).
template <typename T>
class PullTokenizerT : public TokenizerBase<T> {
 public:
  using base = TokenizerBase<T>;
  using typename base::span_type;
  using typename base::string_type;
  using typename base::Token;
  using typename base::TokenKind;
  using ClassifierFn = bool (*)(T);

  explicit PullTokenizerT(const string_type& aSource, const char* aWhitespaces = nullptr,
                          const char* aAdditionalWordChars = nullptr);
  explicit PullTokenizerT(const T* aSource, const char* aWhitespaces = nullptr,
                          const char* aAdditionalWordChars = nullptr);

  bool Next(Token& aToken);
  bool Check(TokenKind aTokenType, Token& aResult);
  bool Check(const Token& aToken);
  bool CheckWhite() { return Check(Token::Whitespace()); }
  bool CheckEOL() { return Check(Token::NewLine()); }
  bool CheckEOF() { return Check(Token::EndOfFile()); }
  bool CheckChar(T aChar) { return Check(Token::Char(aChar)); }
  bool CheckChar(ClassifierFn aClassifier);
  bool ReadChar(ClassifierFn aClassifier, T* aValue);
  bool ReadWord(string_type& aValue);
  bool ReadWord(span_type& aValue);
  // Consumes whitespace (and line ends when asked); has-failed is false afterwards.
  void SkipWhites(bool aIncludeNewLines = false);
  // Consumes tokens until aToken or the end of input, which stays the next token.
  void SkipUntil(const Token& aToken);
  void Rollback();
  // Starts recording at the cursor (include) or before the last token (exclude).
  void Record(bool aIncludeLastToken = false);
  void Claim(string_type& aResult, bool aIncludeLastToken = false);
  void Claim(span_type& aResult, bool aIncludeLastToken = false);
  // Records from the cursor up to aToken; false (with the text up to the end) when the input ends
  // first.
  bool ReadUntil(const Token& aToken, string_type& aResult, bool aIncludeLastToken = false);
  bool ReadUntil(const Token& aToken, span_type& aResult, bool aIncludeLastToken = false);

  bool HasFailed() const { return this->mHasFailed; }
  bool HasInput() const { return !this->mPastEof; }

 private:
  void Init(const T* aStart, const T* aEnd);
  void Consume(const T* aNext, const Token& aToken);
  span_type ClaimSpan(bool aIncludeLastToken) const;

  const T* mRecord = nullptr;
  const T* mRollback = nullptr;
};

using PullTokenizer = PullTokenizerT<char>;
using PullTokenizer16 = PullTokenizerT<char16_t>;

// The 8-bit tokenizer fed in pieces. Each token goes to the consumer, which may ask for more
// input (the token is delivered again once it has arrived) or for the same token again.
class ChunkedTokenizer : public TokenizerBase<char> {
 public:
  using Consumer = std::function<bqresult(const Token&, ChunkedTokenizer&)>;

  explicit ChunkedTokenizer(Consumer aConsumer, const char* aWhitespaces = nullptr,
                            const char* aAdditionalWordChars = nullptr,
                            uint32_t aRawMinBuffered = 1024);

  // Buffers aLength more bytes and delivers every token they decide.
  bqresult AppendInput(const char* aData, size_t aLength);
  bqresult AppendInput(const bqACString& aData) {
    return AppendInput(aData.BeginReading(), aData.Length());
  }
  // Reads aCount bytes from aStream into the buffer, then delivers every token they decide. A
  // failed read returns its code with what was read before it kept in the buffer; a stream
  // that ends early (a read of 0 bytes) is BQ_ERROR_UNEXPECTED, which a read loop asking for
  // more than the stream holds would otherwise never leave.
  bqresult AppendInput(bqIInputStream* aStream, uint32_t aCount);
  // Marks the input finished, delivers the rest and drops the consumer.
  bqresult EndInput();

  // Inside the consumer: take one more token directly.
  bool Next(Token& aToken);
  void RequestMoreInput() { mNeedMoreInput = !mInputFinished; }
  void Rollback() { mRollback = true; }

 private:
  void TrimConsumed();
  bqresult Process();

  bool mNeedMoreInput = false;
  bool mRollback = false;
  bqCString mInput;
  uint32_t mInputCursor = 0;
  Consumer mConsumer;
};

#endif  // KELCOM_CONTAINERS_TOKENIZER_H_
