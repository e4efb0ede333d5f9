/*
 * Cuts text into words, numbers, white space, line ends, single characters and custom tokens.
 * Parse is the core: it reads one token at mCursor and returns where it ends without moving the
 * cursor, so its callers decide whether to accept the token. PullTokenizerT works on complete text
 * at its caller's request and keeps mRollback and mRecord to undo a step or claim a stretch.
 * ChunkedTokenizer collects input in pieces and pushes tokens to a consumer; there Parse returns
 * mCursor itself when it needs more input to decide.
 */
#include "kelcom/containers/Tokenizer.h"

#include <string.h>
#include <unicode/uchar.h>

#include <utility>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/streams/bqIInputStream.h"

namespace {

constexpr char kDefaultWhitespaces[] = " \t";

// A letter is a character whose lower- and upper-case mappings differ. 8-bit characters are
// taken as signed bytes, so bytes from 0x80 up are never letters.
bool IsLetter(char aChar) {
  const int c = static_cast<signed char>(aChar);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Characters without case, such as CJK ideographs, map to themselves both ways. They are therefore
// not letters and do not start a word.
bool IsLetter(char16_t aChar) { return u_tolower(aChar) != u_toupper(aChar); }

// Case-insensitive equality of two equally long runs. 8-bit runs compare as UTF-8 code points
// (malformed bytes compare as themselves); 16-bit runs compare unit by unit.
bool EqualsIgnoringCase(const char* aFirst, const char* aSecond, uint32_t aLength) {
  // The runs need separate indexes because characters that fold alike can differ in byte length:
  // the Kelvin sign takes three bytes, 'k' one.
  uint32_t i = 0;
  uint32_t j = 0;
  while (i < aLength && j < aLength) {
    UChar32 a;
    UChar32 b;
    U8_NEXT(reinterpret_cast<const uint8_t*>(aFirst), i, aLength, a);
    U8_NEXT(reinterpret_cast<const uint8_t*>(aSecond), j, aLength, b);
    if (a < 0 || b < 0) {
      if (aFirst[i - 1] != aSecond[j - 1]) {
        return false;
      }
      continue;
    }
    if (a != b && u_foldCase(a, U_FOLD_CASE_DEFAULT) != u_foldCase(b, U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  // Comparing the Kelvin sign with "kab" stops with i at 3 and j at 1; without this test the
  // unread "ab" would count as equal.
  return i == aLength && j == aLength;
}
bool EqualsIgnoringCase(const char16_t* aFirst, const char16_t* aSecond, uint32_t aLength) {
  for (uint32_t i = 0; i < aLength; ++i) {
    if (aFirst[i] != aSecond[i] &&
        u_foldCase(aFirst[i], U_FOLD_CASE_DEFAULT) != u_foldCase(aSecond[i], U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return true;
}

template <typename T>
size_t TextLength(const T* aText) {
  size_t length = 0;
  while (aText[length]) {
    ++length;
  }
  return length;
}

}  // namespace

// ---- TokenSpan ----

template <typename T>
bool TokenSpan<T>::Equals(const TokenSpan& aOther) const {
  return Length() == aOther.Length() &&
         (Length() == 0 || memcmp(mStart, aOther.mStart, Length() * sizeof(T)) == 0);
}

template <typename T>
bool TokenSpan<T>::EqualsASCII(const char* aText) const {
  const size_t length = strlen(aText);
  if (length != Length()) {
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    if (mStart[i] != T(static_cast<unsigned char>(aText[i]))) {
      return false;
    }
  }
  return true;
}

// ---- Token ----

template <typename T>
TokenizerBase<T>::Token::Token(const Token& aOther) {
  *this = aOther;
}

// A custom token's mWord points into its own mCustom, so a copy must point at its new text, not at
// that of aOther, which may be destroyed first. A word's span refers to text outside the token and
// is copied as it is.
template <typename T>
typename TokenizerBase<T>::Token& TokenizerBase<T>::Token::operator=(const Token& aOther) {
  if (this == &aOther) {
    return *this;
  }
  mType = aOther.mType;
  mCustom.AssignString(aOther.mCustom);
  mChar = aOther.mChar;
  mInteger = aOther.mInteger;
  mCustomCaseInsensitivity = aOther.mCustomCaseInsensitivity;
  mCustomEnabled = aOther.mCustomEnabled;
  mFragment = aOther.mFragment;
  if (mType > TOKEN_CUSTOM0) {
    mWord = span_type{mCustom.BeginReading(), mCustom.EndReading()};
  } else if (mType == TOKEN_WORD) {
    mWord = aOther.mWord;
  } else {
    mWord = span_type{};
  }
  return *this;
}

// Stores only pointers, so aText must outlive the token and its copies.
template <typename T>
typename TokenizerBase<T>::Token TokenizerBase<T>::Token::Word(const T* aText, size_t aLength) {
  Token t;
  t.mType = TOKEN_WORD;
  t.mWord = span_type{aText, aText + aLength};
  return t;
}
template <typename T>
typename TokenizerBase<T>::Token TokenizerBase<T>::Token::Char(T aChar) {
  Token t;
  t.mType = TOKEN_CHAR;
  t.mChar = aChar;
  return t;
}
template <typename T>
typename TokenizerBase<T>::Token TokenizerBase<T>::Token::Number(uint64_t aValue) {
  Token t;
  t.mType = TOKEN_INTEGER;
  t.mInteger = aValue;
  return t;
}
template <typename T>
typename TokenizerBase<T>::Token TokenizerBase<T>::Token::Whitespace() {
  Token t;
  t.mType = TOKEN_WS;
  return t;
}
template <typename T>
typename TokenizerBase<T>::Token TokenizerBase<T>::Token::NewLine() {
  Token t;
  t.mType = TOKEN_EOL;
  return t;
}
template <typename T>
typename TokenizerBase<T>::Token TokenizerBase<T>::Token::EndOfFile() {
  Token t;
  t.mType = TOKEN_EOF;
  return t;
}
template <typename T>
typename TokenizerBase<T>::Token TokenizerBase<T>::Token::Error() {
  Token t;
  t.mType = TOKEN_ERROR;
  return t;
}

template <typename T>
bool TokenizerBase<T>::Token::Equals(const Token& aOther) const {
  if (mType != aOther.mType) {
    return false;
  }
  switch (mType) {
    case TOKEN_CHAR:
      return mChar == aOther.mChar;
    case TOKEN_WORD:
      return mWord.Equals(aOther.mWord);
    case TOKEN_INTEGER:
      return mInteger == aOther.mInteger;
    // The remaining kinds are equal by type alone. For custom tokens that is enough, since
    // AddCustomToken gives each a type of its own; any white space token equals any other.
    default:
      return true;
  }
}

// ---- TokenizerBase ----

template <typename T>
TokenizerBase<T>::TokenizerBase(const char* aWhitespaces, const char* aAdditionalWordChars)
    : mWhitespaces(aWhitespaces ? aWhitespaces : kDefaultWhitespaces),
      mAdditionalWordChars(aAdditionalWordChars) {}

template <typename T>
typename TokenizerBase<T>::Token TokenizerBase<T>::AddCustomToken(
    const string_type& aValue, ECaseSensitivity aCaseInsensitivity, bool aEnabled) {
  // The token is allocated on its own so that its address stays fixed when mCustomTokens grows, as
  // mWord points into its mCustom. The caller gets a copy with separate text and uses it as a
  // handle: later calls find the registered token by type.
  auto token = std::make_unique<Token>();
  token->mType = static_cast<TokenKind>(++mNextCustomTokenID);
  token->mCustomCaseInsensitivity = aCaseInsensitivity;
  token->mCustomEnabled = aEnabled;
  token->mCustom.AssignString(aValue);
  token->mWord = span_type{token->mCustom.BeginReading(), token->mCustom.EndReading()};
  Token copy = *token;
  mCustomTokens.AppendElement(std::move(token));
  return copy;
}

template <typename T>
void TokenizerBase<T>::DropCustomToken(Token& aToken) {
  const uint32_t length = mCustomTokens.Length();
  for (uint32_t i = 0; i < length; ++i) {
    if (mCustomTokens[i]->mType == aToken.mType) {
      mCustomTokens.RemoveElementAt(i);
      break;
    }
  }
  // The caller's handle is reset even when no registered token had its type.
  aToken = Token();
}

template <typename T>
void TokenizerBase<T>::SetCustomTokenEnabled(const Token& aToken, bool aEnabled) {
  for (auto& custom : mCustomTokens) {
    if (custom->mType == aToken.mType) {
      custom->mCustomEnabled = aEnabled;
      return;
    }
  }
}

// Parse asks this before it tests for digits and white space, so a digit or blank listed in
// mAdditionalWordChars starts a word.
template <typename T>
bool TokenizerBase<T>::IsWordFirst(T aChar) const {
  if (aChar == '_' || IsLetter(aChar)) {
    return true;
  }
  if (mAdditionalWordChars) {
    for (const char* c = mAdditionalWordChars; *c; ++c) {
      if (aChar == T(static_cast<unsigned char>(*c))) {
        return true;
      }
    }
  }
  return false;
}

template <typename T>
bool TokenizerBase<T>::IsWhitespace(T aChar) const {
  for (const char* c = mWhitespaces; *c; ++c) {
    if (aChar == T(static_cast<unsigned char>(*c))) {
      return true;
    }
  }
  return false;
}

template <typename T>
bool TokenizerBase<T>::IsCustom(const T* aPosition, const Token& aCustom, uint32_t* aLength) const {
  const uint32_t length = aCustom.mCustom.Length();
  // The length is reported even when the match fails, because Parse needs the longest custom token
  // to know how much input to wait for.
  if (aLength) {
    *aLength = length;
  }
  // An empty custom token never matches; otherwise Parse would return a token without advancing.
  // The second test keeps the comparison inside the input.
  if (length == 0 || size_t(mEnd - aPosition) < length) {
    return false;
  }
  const T* text = aCustom.mCustom.BeginReading();
  if (aCustom.mCustomCaseInsensitivity == CASE_INSENSITIVE) {
    return EqualsIgnoringCase(aPosition, text, length);
  }
  return memcmp(aPosition, text, length * sizeof(T)) == 0;
}

template <typename T>
const T* TokenizerBase<T>::Parse(Token& aToken) const {
  // At the end of unfinished input aToken is left untouched, and the unmoved position tells the
  // caller that there is no token yet.
  if (mCursor == mEnd) {
    if (!mInputFinished) {
      return mCursor;
    }
    aToken = Token::EndOfFile();
    return mEnd;
  }
  HLV_RELEASE_ASSERT(mEnd >= mCursor, "Overflow!");

  const uint32_t available = static_cast<uint32_t>(mEnd - mCursor);
  uint32_t longestCustom = 0;
  // The first enabled match in order of registration wins, not the longest. With "<" added before
  // "<!--", the text "<!--" gives "<"; add the longer token first to have it found.
  for (const auto& custom : mCustomTokens) {
    if (!custom->mCustomEnabled) {
      continue;
    }
    uint32_t length = 0;
    if (IsCustom(mCursor, *custom, &length)) {
      aToken = *custom;
      return mCursor + length;
    }
    if (length > longestCustom) {
      longestCustom = length;
    }
  }
  // A custom token might still be cut off by the end of the buffer. With "<!--" enabled and only
  // "<!-" present, going on would break it into single characters. The test looks at length alone,
  // so any tail shorter than the longest custom token waits, whatever it contains.
  if (!mInputFinished && available < longestCustom) {
    return mCursor;
  }

  if (mMode == MODE_CUSTOM_ONLY) {
    Token raw;
    raw.mType = TOKEN_RAW;
    // The search starts one past the cursor because the loop above has already ruled out a custom
    // token at the cursor itself. The raw stretch ends just before the first custom token, which
    // the next Parse then returns.
    for (const T* p = mCursor + 1; p < mEnd; ++p) {
      for (const auto& custom : mCustomTokens) {
        if (custom->mCustomEnabled && IsCustom(p, *custom)) {
          raw.mWord = span_type{mCursor, p};
          aToken = raw;
          return p;
        }
      }
    }
    if (mInputFinished) {
      raw.mWord = span_type{mCursor, mEnd};
      aToken = raw;
      return mEnd;
    }
    // Deliver all but the bytes where a custom token could still begin.
    if (longestCustom + 1 <= available && available > mMinRawDelivery) {
      const T* end = mEnd - longestCustom + 1;
      raw.mWord = span_type{mCursor, end};
      aToken = raw;
      return end;
    }
    return mCursor;
  }

  const T first = *mCursor;
  const T* p = mCursor;
  if (IsWordFirst(first)) {
    ++p;
    while (p < mEnd && IsWord(*p)) {
      ++p;
    }
    // The word may go on in the next piece of input, so nothing is returned until a character
    // after it is seen or the input is finished. Numbers below follow the same rule.
    if (p == mEnd && !mInputFinished) {
      return mCursor;
    }
    aToken = Token::Word(mCursor, p - mCursor);
    return p;
  }
  if (first >= '0' && first <= '9') {
    uint64_t value = 0;
    bool overflow = false;
    while (p < mEnd && *p >= '0' && *p <= '9') {
      const uint64_t digit = uint64_t(*p - '0');
      // Tests before multiplying. At 1844674407370955161 a further 5 gives exactly UINT64_MAX and
      // passes, while a 6 lowers the limit to ...160 and sets overflow. The loop still runs to the
      // last digit, so the error token covers the whole number and its tail is not read as a
      // second one.
      if (value > (UINT64_MAX - digit) / 10) {
        overflow = true;
      }
      value = value * 10 + digit;
      ++p;
    }
    if (p == mEnd && !mInputFinished) {
      return mCursor;
    }
    aToken = overflow ? Token::Error() : Token::Number(value);
    return p;
  }
  // Tested before line ends, so a '\r' or '\n' listed in mWhitespaces counts as white space and
  // produces no line-end token.
  if (IsWhitespace(first)) {
    aToken = Token::Whitespace();
    return p + 1;
  }
  if (first == '\r') {
    // A '\n' may open the next piece of input. Deciding now would turn one "\r\n" split between
    // two pieces into two line ends.
    if (p + 1 == mEnd && !mInputFinished) {
      return mCursor;
    }
    aToken = Token::NewLine();
    return (p + 1 < mEnd && p[1] == '\n') ? p + 2 : p + 1;
  }
  if (first == '\n') {
    aToken = Token::NewLine();
    return p + 1;
  }
  aToken = Token::Char(first);
  return p + 1;
}

// ---- PullTokenizerT ----

template <typename T>
PullTokenizerT<T>::PullTokenizerT(const string_type& aSource, const char* aWhitespaces,
                                  const char* aAdditionalWordChars)
    : base(aWhitespaces, aAdditionalWordChars) {
  Init(aSource.BeginReading(), aSource.EndReading());
}

template <typename T>
PullTokenizerT<T>::PullTokenizerT(const T* aSource, const char* aWhitespaces,
                                  const char* aAdditionalWordChars)
    : base(aWhitespaces, aAdditionalWordChars) {
  const size_t aLength = TextLength(aSource);
  HLV_RELEASE_ASSERT(aLength <= string_type::kMax, "string is too large");
  Init(aSource, aSource + aLength);
}

// Only pointers are kept, so the source text must outlive the tokenizer and the spans taken from
// it. With mInputFinished set, Parse never asks for more and finds a token on every call.
template <typename T>
void PullTokenizerT<T>::Init(const T* aStart, const T* aEnd) {
  this->mInputFinished = true;
  this->mCursor = aStart;
  this->mEnd = aEnd;
  mRecord = aStart;
  mRollback = aStart;
}

template <typename T>
void PullTokenizerT<T>::Consume(const T* aNext, const Token& aToken) {
  // The position before this token is saved, so exactly one step can be undone unless a method
  // sets mRollback itself.
  mRollback = this->mCursor;
  this->mCursor = aNext;
  if (aToken.Type() == base::TOKEN_EOF) {
    this->mPastEof = true;
  }
}

template <typename T>
bool PullTokenizerT<T>::Next(Token& aToken) {
  // The end of input is delivered once as a token with a true result; calls after that fail until
  // Rollback.
  if (this->mPastEof) {
    this->mHasFailed = true;
    return false;
  }
  const T* next = this->Parse(aToken);
  this->AssignFragment(aToken, this->mCursor, next);
  Consume(next, aToken);
  this->mHasFailed = false;
  return true;
}

template <typename T>
bool PullTokenizerT<T>::Check(TokenKind aTokenType, Token& aResult) {
  if (this->mPastEof) {
    this->mHasFailed = true;
    return false;
  }
  const T* next = this->Parse(aResult);
  // A mismatch leaves the cursor where it was, but aResult already holds the token that was found
  // instead.
  if (aResult.Type() != aTokenType) {
    this->mHasFailed = true;
    return false;
  }
  this->AssignFragment(aResult, this->mCursor, next);
  Consume(next, aResult);
  this->mHasFailed = false;
  return true;
}

template <typename T>
bool PullTokenizerT<T>::Check(const Token& aToken) {
  if (this->mPastEof) {
    this->mHasFailed = true;
    return false;
  }
  Token parsed;
  const T* next = this->Parse(parsed);
  if (!aToken.Equals(parsed)) {
    this->mHasFailed = true;
    return false;
  }
  Consume(next, parsed);
  this->mHasFailed = false;
  return true;
}

// Looks at one raw character and bypasses Parse, so it can split what would otherwise be a single
// word or number.
template <typename T>
bool PullTokenizerT<T>::CheckChar(ClassifierFn aClassifier) {
  if (!aClassifier) {
    this->mHasFailed = true;
    return false;
  }
  if (this->mPastEof || this->mCursor == this->mEnd || !aClassifier(*this->mCursor)) {
    this->mHasFailed = true;
    return false;
  }
  mRollback = this->mCursor;
  ++this->mCursor;
  this->mHasFailed = false;
  return true;
}

template <typename T>
bool PullTokenizerT<T>::ReadChar(ClassifierFn aClassifier, T* aValue) {
  HLV_RELEASE_ASSERT(aValue);
  // After a success mRollback is the position of the character just taken, which is where the
  // value is read from.
  if (!CheckChar(aClassifier)) {
    return false;
  }
  *aValue = *mRollback;
  return true;
}

template <typename T>
bool PullTokenizerT<T>::ReadWord(string_type& aValue) {
  Token token;
  if (!Check(base::TOKEN_WORD, token)) {
    return false;
  }
  aValue.AssignChars(token.AsWord().mStart, token.AsWord().Length());
  return true;
}

template <typename T>
bool PullTokenizerT<T>::ReadWord(span_type& aValue) {
  Token token;
  if (!Check(base::TOKEN_WORD, token)) {
    return false;
  }
  aValue = token.AsWord();
  return true;
}

template <typename T>
void PullTokenizerT<T>::SkipWhites(bool aIncludeNewLines) {
  if (!CheckWhite() && (!aIncludeNewLines || !CheckEOL())) {
    return;
  }
  // Each further check moves mRollback, so the position from before the first blank is kept and
  // put back. A later Rollback then undoes the whole run.
  const T* rollback = mRollback;
  while (CheckWhite() || (aIncludeNewLines && CheckEOL())) {
  }
  // The loop can only end on a failed check, which is not a failure of the skip itself.
  this->mHasFailed = false;
  mRollback = rollback;
}

template <typename T>
void PullTokenizerT<T>::SkipUntil(const Token& aToken) {
  const T* start = this->mCursor;
  Token token;
  while (Next(token)) {
    if (token.Type() == base::TOKEN_EOF || token.Equals(aToken)) {
      // Steps back over the token found, so the next read returns it. At the end of input this
      // also clears mPastEof, and the end token can be read again.
      Rollback();
      break;
    }
  }
  // A Rollback after this returns to where the skip began.
  mRollback = start;
}

template <typename T>
void PullTokenizerT<T>::Rollback() {
  this->mCursor = mRollback;
  this->mPastEof = false;
  this->mHasFailed = false;
}

template <typename T>
void PullTokenizerT<T>::Record(bool aIncludeLastToken) {
  mRecord = aIncludeLastToken ? this->mCursor : mRollback;
}

template <typename T>
typename PullTokenizerT<T>::span_type PullTokenizerT<T>::ClaimSpan(bool aIncludeLastToken) const {
  // After reading "key" and ":" from a record begun at "key", true gives "key:" and false gives
  // "key".
  const T* close = aIncludeLastToken ? this->mCursor : mRollback;
  // Fails if the recording starts after the chosen end, for instance when Rollback went back past
  // mRecord.
  HLV_RELEASE_ASSERT(close >= mRecord, "Overflow!");
  return span_type{mRecord, close};
}

template <typename T>
void PullTokenizerT<T>::Claim(string_type& aResult, bool aIncludeLastToken) {
  const span_type span = ClaimSpan(aIncludeLastToken);
  aResult.AssignChars(span.mStart, span.Length());
}

template <typename T>
void PullTokenizerT<T>::Claim(span_type& aResult, bool aIncludeLastToken) {
  aResult = ClaimSpan(aIncludeLastToken);
}

template <typename T>
bool PullTokenizerT<T>::ReadUntil(const Token& aToken, span_type& aResult, bool aIncludeLastToken) {
  // The caller's own recording is set aside and restored below, so ReadUntil can be used in the
  // middle of one.
  const T* record = mRecord;
  const T* start = this->mCursor;
  // On "a=1;b" with ';' wanted, the result is "a=1", or "a=1;" with the last token included, and
  // the cursor stops at 'b'. If the token never comes, the result is all the remaining text and
  // the return value is false.
  Record(true);
  bool found = false;
  Token token;
  while (Next(token)) {
    if (token.Type() == base::TOKEN_EOF) {
      // Leave the end of input unread and claim up to it.
      Rollback();
      aIncludeLastToken = true;
      break;
    }
    if (token.Equals(aToken)) {
      found = true;
      break;
    }
  }
  Claim(aResult, aIncludeLastToken);
  mRecord = record;
  mRollback = start;
  return found;
}

template <typename T>
bool PullTokenizerT<T>::ReadUntil(const Token& aToken, string_type& aResult,
                                  bool aIncludeLastToken) {
  span_type span;
  const bool found = ReadUntil(aToken, span, aIncludeLastToken);
  aResult.AssignChars(span.mStart, span.Length());
  return found;
}

// ---- ChunkedTokenizer ----

ChunkedTokenizer::ChunkedTokenizer(Consumer aConsumer, const char* aWhitespaces,
                                   const char* aAdditionalWordChars, uint32_t aRawMinBuffered)
    : TokenizerBase<char>(aWhitespaces, aAdditionalWordChars), mConsumer(std::move(aConsumer)) {
  // Until EndInput sets this, Parse may hold back a tail it cannot yet decide on.
  mInputFinished = false;
  mMinRawDelivery = aRawMinBuffered;
}

// Runs before new input is added and moves or cuts the buffer, so token spans and fragments from
// earlier deliveries must not be used after the next append.
void ChunkedTokenizer::TrimConsumed() {
  if (mInputCursor) {
    mInput.Cut(0, mInputCursor);
    mInputCursor = 0;
  }
}

bqresult ChunkedTokenizer::AppendInput(const char* aData, size_t aLength) {
  if (!mConsumer) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  TrimConsumed();
  // Written as a subtraction so that a huge aLength cannot wrap round and slip under the limit.
  if (aLength > size_t(bqACString::kMax) - mInput.Length()) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  if (!mInput.AppendChars(aData, aLength, halvane::fallible)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  return Process();
}

bqresult ChunkedTokenizer::AppendInput(bqIInputStream* aStream, uint32_t aCount) {
  if (!mConsumer) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  TrimConsumed();
  // Streams may return less than asked: for 100 bytes a first read can give 60 and a second the
  // other 40. Nothing is processed until all aCount bytes are in; an earlier end of the stream is
  // an error.
  while (aCount) {
    const uint32_t length = mInput.Length();
    const uint32_t room = UINT32_MAX - length;
    if (!room) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    const uint32_t wanted = aCount < room ? aCount : room;
    if (size_t(length) + wanted > size_t(bqACString::kMax) ||
        !mInput.SetLength(length + wanted, halvane::fallible)) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    uint32_t read = 0;
    const bqresult rv = aStream->Read(mInput.BeginWriting() + length, wanted, &read);
    // The buffer was enlarged to the wanted size before reading, so it is cut back to what really
    // arrived. Bytes of earlier rounds stay buffered even when this read fails.
    mInput.SetLength(length + (BQ_SUCCEEDED(rv) ? read : 0));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (!read) {
      return BQ_ERROR_UNEXPECTED;
    }
    aCount -= read;
  }
  return Process();
}

bqresult ChunkedTokenizer::EndInput() {
  if (!mConsumer) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  TrimConsumed();
  // With the input marked finished, Parse delivers the held-back tail and then the end token.
  // Dropping the consumer afterwards makes later calls answer BQ_ERROR_NOT_INITIALIZED.
  mInputFinished = true;
  const bqresult rv = Process();
  mConsumer = nullptr;
  return rv;
}

// Lets a consumer pull further tokens during its callback. False means that the input so far is
// used up or undecided; the consumer can then ask for more and will see its first token again.
bool ChunkedTokenizer::Next(Token& aToken) {
  if (mPastEof) {
    return false;
  }
  const char* next = Parse(aToken);
  if (aToken.Type() == TOKEN_EOF) {
    mPastEof = true;
  }
  if (next == mCursor && aToken.Type() != TOKEN_EOF) {
    return false;
  }
  AssignFragment(aToken, mCursor, next);
  mCursor = next;
  return true;
}

bqresult ChunkedTokenizer::Process() {
  // The position is kept between calls as an offset, because appending may move the buffer and
  // leave old pointers invalid.
  mCursor = mInput.BeginReading() + mInputCursor;
  mEnd = mInput.EndReading();
  bqresult rv = BQ_OK;
  while (BQ_SUCCEEDED(rv) && !mPastEof) {
    Token token;
    const char* next = Parse(token);
    mPastEof = token.Type() == TOKEN_EOF;
    if (next == mCursor && !mPastEof) {
      break;  // more input is needed to decide
    }
    AssignFragment(token, mCursor, next);
    // Taken before the consumer runs, so it also covers tokens the consumer pulls with Next: a
    // request for more input or a rollback returns them all.
    const char* rollback = mCursor;
    mCursor = next;
    mNeedMoreInput = mRollback = false;
    rv = mConsumer(token, *this);
    // The token that caused the error stays consumed and is not delivered again.
    if (BQ_FAILED(rv)) {
      break;
    }
    // Needing more input stops here, and the same token is parsed afresh after the next append. A
    // plain rollback parses it again at once, so the consumer has to change something first, such
    // as the mode or an enabled custom token, or the loop repeats without end.
    if (mNeedMoreInput || mRollback) {
      mCursor = rollback;
      mPastEof = false;
      if (mNeedMoreInput) {
        break;
      }
    }
  }
  mInputCursor = static_cast<uint32_t>(mCursor - mInput.BeginReading());
  return rv;
}

// The template bodies live in this source file, so each character type in use has to be
// instantiated here; another type would fail to link.
template struct TokenSpan<char>;
template struct TokenSpan<char16_t>;
template class TokenizerBase<char>;
template class TokenizerBase<char16_t>;
template class PullTokenizerT<char>;
template class PullTokenizerT<char16_t>;
