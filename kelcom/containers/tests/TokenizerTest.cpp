/*
 * Exercises two tokenizers over the same token kinds: one pulls tokens from a complete text, the
 * other is fed pieces and pushes tokens to a callback. Describe turns a token into a short string,
 * so whole token streams can be compared as text. The pull tests follow the cursor through failed
 * checks, rollbacks, recorded ranges and custom tokens. The chunked tests are mostly about timing:
 * a token is delivered once later input can no longer change it, or when EndInput settles what is
 * left. ChunkStream supplies short reads and failures for the stream variant.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelcom/containers/Tokenizer.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIInputStream.h"

namespace {

using Token = PullTokenizer::Token;

// A compact picture of a token stream: kinds with their values.
std::string Describe(const Token& aToken) {
  switch (aToken.Type()) {
    case PullTokenizer::TOKEN_INTEGER:
      return "I" + std::to_string(aToken.AsInteger());
    case PullTokenizer::TOKEN_WORD:
      // The fragment is a slice of the input without a terminator, so the length has to go with
      // the pointer.
      return "W" + std::string(aToken.AsWord().mStart, aToken.AsWord().Length());
    case PullTokenizer::TOKEN_CHAR:
      return std::string("C") + aToken.AsChar();
    case PullTokenizer::TOKEN_WS:
      return "_";
    case PullTokenizer::TOKEN_EOL:
      return "$";
    case PullTokenizer::TOKEN_EOF:
      return ".";
    case PullTokenizer::TOKEN_ERROR:
      return "E";
    case PullTokenizer::TOKEN_RAW:
      return "R" + std::to_string(aToken.AsWord().Length());
    default:
      // Custom tokens end up here, with their numeric type as the text.
      return "K" + std::to_string(aToken.Type());
  }
}

std::string TokensOf(const char* aText) {
  bqCString input;
  input.AssignChars(aText);
  PullTokenizer tokenizer(input);
  std::string out;
  Token token;
  // The end of input is itself a token: Next succeeds once for it and fails afterwards, which is
  // why the expected strings finish with a dot.
  while (tokenizer.Next(token)) {
    out += Describe(token) + " ";
  }
  return out;
}

// Digits after a letter belong to the word, but letters after digits start a new token. The
// largest 64-bit value is still an integer, and one more becomes an error token. CR LF makes one
// line end, LF CR makes two.
TEST(PullTokenizer, FullModeClasses) {
  struct Case {
    const char* mInput;
    const char* mTokens;
  } const cases[] = {
      {"12ab", "I12 Wab . "},
      {"ab12", "Wab12 . "},
      {"18446744073709551615", "I18446744073709551615 . "},
      {"18446744073709551616", "E . "},
      {"a\r\nb", "Wa $ Wb . "},
      {"\n\r", "$ $ . "},
      {"\r", "$ . "},
      {"  ", "_ _ . "},
      {"x=\t_y", "Wx C= _ W_y . "},
      {"\xc3\xa9", "C\xc3 C\xa9 . "},  // bytes from 0x80 are never letters
      {"", ". "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TokensOf(c.mInput), c.mTokens) << c.mInput;
  }
}

TEST(PullTokenizer, WordCharsWhitespaceAndSixteenBit) {
  bqCString input;
  input.AssignChars("a-b c;d");
  // The second argument replaces the default whitespace, so a space becomes a plain character and
  // a semicolon becomes whitespace. The third lets a hyphen be part of a word.
  PullTokenizer tokenizer(input, ";", "-");
  Token token;
  ASSERT_TRUE(tokenizer.Next(token));
  EXPECT_EQ(Describe(token), "Wa-b");
  ASSERT_TRUE(tokenizer.Next(token));
  EXPECT_EQ(Describe(token), "C ");
  ASSERT_TRUE(tokenizer.Next(token));
  // These two calls take "c" and then the semicolon, the latter being the token checked next.
  ASSERT_TRUE(tokenizer.Next(token));
  EXPECT_EQ(Describe(token), "_");

  // 16-bit letters follow Unicode case mappings.
  PullTokenizer16 wide(u"\u00e9t\u00e9 42");
  PullTokenizer16::Token wideToken;
  ASSERT_TRUE(wide.Check(PullTokenizer16::TOKEN_WORD, wideToken));
  EXPECT_EQ(wideToken.AsWord().Length(), 3u);
  EXPECT_TRUE(wide.CheckWhite());
  ASSERT_TRUE(wide.Check(PullTokenizer16::TOKEN_INTEGER, wideToken));
  EXPECT_EQ(wideToken.AsInteger(), 42u);
  EXPECT_TRUE(wide.CheckEOF());
  EXPECT_FALSE(wide.CheckEOF());  // past the end everything fails until a rollback
  // Steps back over the last token read, the end of input, so it can be read a second time.
  wide.Rollback();
  EXPECT_TRUE(wide.CheckEOF());
}

TEST(PullTokenizer, ChecksReadsAndRollback) {
  PullTokenizer t("key: value\r\nnext");
  bqCString word;
  ASSERT_TRUE(t.ReadWord(word));
  EXPECT_STREQ(word.get(), "key");
  // A failed check consumes nothing: the colon is still there for the next check, whose success
  // also clears the failure flag.
  EXPECT_FALSE(t.CheckChar('='));
  EXPECT_TRUE(t.HasFailed());
  EXPECT_TRUE(t.CheckChar(':'));
  EXPECT_FALSE(t.HasFailed());
  // Finding no whitespace is not a failure, so HasFailed stays false even after the second call.
  t.SkipWhites();
  EXPECT_FALSE(t.HasFailed());
  t.SkipWhites();  // nothing to skip
  TokenSpan<char> span;
  ASSERT_TRUE(t.ReadWord(span));
  EXPECT_TRUE(span.EqualsASCII("value"));
  // Returns to the start of the last token, so "value" is read twice.
  t.Rollback();
  ASSERT_TRUE(t.ReadWord(span));
  EXPECT_TRUE(span.EqualsASCII("value"));
  EXPECT_TRUE(t.CheckEOL());
  char c = 0;
  // ReadChar takes one character even in the middle of what would be a word, so "next" loses its n
  // and the later ReadWord finds "ext".
  EXPECT_TRUE(t.ReadChar([](char aChar) { return aChar == 'n'; }, &c));
  EXPECT_EQ(c, 'n');
  // The cast picks the classifier overload over the character one. A null classifier matches
  // nothing and leaves the cursor in place.
  EXPECT_FALSE(t.CheckChar(static_cast<PullTokenizer::ClassifierFn>(nullptr)));
  EXPECT_FALSE(t.CheckChar([](char aChar) { return aChar == 'z'; }));
  ASSERT_TRUE(t.ReadWord(word));
  EXPECT_STREQ(word.get(), "ext");
  EXPECT_TRUE(t.CheckEOF());
}

TEST(PullTokenizer, RecordClaimSkipUntilReadUntil) {
  PullTokenizer t("a, b; c");
  // Stops in front of the semicolon, which is why it can still be checked afterwards.
  t.SkipUntil(Token::Char(';'));
  EXPECT_TRUE(t.CheckChar(';'));
  t.SkipWhites();
  // The mark is set at the cursor, behind the skipped space. Claim with true ends behind the last
  // token and gives "c"; with false it ends in front of that token, so the range is empty.
  t.Record(true);
  bqCString claimed;
  Token token;
  ASSERT_TRUE(t.Next(token));
  t.Claim(claimed, true);
  EXPECT_STREQ(claimed.get(), "c");
  t.Claim(claimed, false);
  EXPECT_STREQ(claimed.get(), "");

  PullTokenizer u("head:tail");
  bqCString before;
  EXPECT_TRUE(u.ReadUntil(Token::Char(':'), before));
  EXPECT_STREQ(before.get(), "head");
  // No second colon exists, so the call returns false, yet the text passed on the way is still
  // handed back.
  EXPECT_TRUE(u.ReadUntil(Token::Char(':'), before, true) == false);
  EXPECT_STREQ(before.get(), "tail");
  EXPECT_TRUE(u.CheckEOF());  // the end of input was left unread

  PullTokenizer v("x:y");
  // The last argument includes the delimiter in the result: "x:" and not "x".
  EXPECT_TRUE(v.ReadUntil(Token::Char(':'), before, true));
  EXPECT_STREQ(before.get(), "x:");
}

// After "ab" and the space the mark stands at offset 3. The rollback moves the cursor to 2, so the
// claimed range would end before it starts and the release assertion stops the process. The second
// case stops on a null output pointer even though the predicate accepts the character.
TEST(PullTokenizerDeathTest, ClaimBeforeTheRecordMarkStops) {
  EXPECT_DEATH(
      {
        PullTokenizer t("ab cd");
        Token token;
        t.Next(token);
        t.Next(token);
        t.Record(true);
        t.Rollback();
        bqCString out;
        t.Claim(out, true);
      },
      "HLV_RELEASE_ASSERT\\(close >= mRecord\\) \\(Overflow!\\)");
  EXPECT_DEATH(
      {
        PullTokenizer t("a");
        t.ReadChar([](char) { return true; }, nullptr);
      },
      "HLV_RELEASE_ASSERT\\(aValue\\)");
}

TEST(PullTokenizer, CustomTokens) {
  bqCString header;
  header.AssignChars("content-type: text");
  PullTokenizer t(header);
  bqCString text;
  text.AssignChars("Content-Type");
  Token custom = t.AddCustomToken(text, PullTokenizer::CASE_INSENSITIVE);
  // Custom types are numbered from 1001, and the other tokenizer below starts at 1001 again. A
  // type therefore has a meaning only for the tokenizer that issued it.
  EXPECT_EQ(custom.Type(), 1001u);
  Token copy = custom;
  EXPECT_TRUE(copy.AsWord().EqualsASCII("Content-Type"));
  Token found;
  ASSERT_TRUE(t.Check(custom.Type(), found));
  // The fragment shows the spelling in the input, not the one registered, which matters when
  // matching ignores case.
  EXPECT_TRUE(found.Fragment().EqualsASCII("content-type"));

  PullTokenizer s(header);
  Token sensitive = s.AddCustomToken(text, PullTokenizer::CASE_SENSITIVE);
  EXPECT_EQ(sensitive.Type(), 1001u);
  EXPECT_FALSE(s.Check(sensitive));
  s.SetCustomTokenEnabled(sensitive, false);
  // Dropping resets the caller's token to TOKEN_UNKNOWN, so anything that needs its type, such as
  // disabling it, has to come first.
  s.DropCustomToken(sensitive);
  EXPECT_EQ(sensitive.Type(), PullTokenizer::TOKEN_UNKNOWN);
  bqCString word;
  // With the custom token gone, the default rules apply and the word ends at the hyphen.
  EXPECT_TRUE(s.ReadWord(word));
  EXPECT_STREQ(word.get(), "content");
}

TEST(ChunkedTokenizer, WaitsForDecidingInput) {
  std::vector<std::string> seen;
  ChunkedTokenizer tokenizer([&](const ChunkedTokenizer::Token& aToken, ChunkedTokenizer&) {
    seen.push_back(Describe(aToken));
    return BQ_OK;
  });
  // More letters could still follow "ab", so nothing is delivered until the space in the next
  // piece ends the word as "abc".
  ASSERT_EQ(tokenizer.AppendInput("ab", 2), BQ_OK);
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(tokenizer.AppendInput("c 1", 3), BQ_OK);
  EXPECT_EQ(seen, (std::vector<std::string>{"Wabc", "_"}));
  ASSERT_EQ(tokenizer.AppendInput("2\r", 2), BQ_OK);
  EXPECT_EQ(seen.size(), 3u);  // the digits are decided by CR; CR waits for a possible LF
  ASSERT_EQ(tokenizer.AppendInput("\nx", 2), BQ_OK);
  EXPECT_EQ(seen, (std::vector<std::string>{"Wabc", "_", "I12", "$"}));
  // Ending the input settles the pending "x" and adds the end token. Afterwards further input, and
  // a second EndInput, are refused.
  ASSERT_EQ(tokenizer.EndInput(), BQ_OK);
  EXPECT_EQ(seen, (std::vector<std::string>{"Wabc", "_", "I12", "$", "Wx", "."}));
  EXPECT_EQ(tokenizer.AppendInput("more", 4), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tokenizer.EndInput(), BQ_ERROR_NOT_INITIALIZED);
}

TEST(ChunkedTokenizer, ConsumerAsksForMoreInputOrTheSameTokenAgain) {
  std::vector<std::string> seen;
  int rollbacks = 0;
  ChunkedTokenizer tokenizer([&](const ChunkedTokenizer::Token& aToken, ChunkedTokenizer& aSelf) {
    const std::string text = Describe(aToken);
    if (text == "C=" && seen.empty()) {
      aSelf.RequestMoreInput();  // wait: deliver '=' again after the next feed
      seen.push_back("wait");
      return BQ_OK;
    }
    // The counter is raised for each semicolon that reaches the callback. The first is rolled back
    // and the repeat is recorded, which makes 2; the semicolon after "k" is taken by Next and
    // never gets here.
    if (text == "C;" && rollbacks++ == 0) {
      aSelf.Rollback();
      return BQ_OK;
    }
    seen.push_back(text);
    if (text == "Wk") {
      ChunkedTokenizer::Token next;
      // Pulling a token inside the callback consumes it, so it is not delivered again after the
      // return.
      EXPECT_TRUE(aSelf.Next(next));  // take the next token directly
      seen.push_back("next:" + Describe(next));
    }
    return text == "Wstop" ? BQ_ERROR_FAILURE : BQ_OK;
  });
  ASSERT_EQ(tokenizer.AppendInput("=", 1), BQ_OK);
  ASSERT_EQ(tokenizer.AppendInput(";k;", 3), BQ_OK);
  EXPECT_EQ(seen, (std::vector<std::string>{"wait", "C=", "C;", "Wk", "next:C;"}));
  EXPECT_EQ(rollbacks, 2);  // the rolled-back token came once more
  // An error from the callback ends the feed and becomes the result of AppendInput. The trailing
  // space is needed to complete the word "stop" within this piece.
  EXPECT_EQ(tokenizer.AppendInput(" stop ", 6), BQ_ERROR_FAILURE);
}

// Serves a text at most aChunk bytes per read, and fails with aFailure once aFailAt bytes went.
class ChunkStream final : public bqIInputStream {
 public:
  BQ_DECL_ISUPPORTS
  ChunkStream(std::string aText, uint32_t aChunk, size_t aFailAt = SIZE_MAX,
              bqresult aFailure = BQ_OK)
      : mText(std::move(aText)), mChunk(aChunk), mFailAt(aFailAt), mFailure(aFailure) {}

  bqresult Close() override { return BQ_OK; }
  bqresult Available(uint64_t* aAvailable) override {
    *aAvailable = mText.size() - mOffset;
    return BQ_OK;
  }
  bqresult StreamStatus() override { return BQ_OK; }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override {
    // This check must come before the minimum below: once mOffset passes mFailAt, the unsigned
    // difference would wrap to a huge number.
    if (mOffset >= mFailAt) {
      return mFailure;
    }
    // Takes the smallest of the request, the chunk size, the text left and the distance to the
    // failure point. At the end of the text this is 0 with BQ_OK, the usual sign for the end of a
    // stream.
    size_t count = std::min<size_t>({aCount, mChunk, mText.size() - mOffset, mFailAt - mOffset});
    memcpy(aBuf, mText.data() + mOffset, count);
    mOffset += count;
    *aReadCount = static_cast<uint32_t>(count);
    return BQ_OK;
  }
  bqresult ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = false;
    return BQ_OK;
  }

 private:
  ~ChunkStream() = default;
  std::string mText;
  uint32_t mChunk;
  size_t mOffset = 0;
  size_t mFailAt;
  bqresult mFailure;
};
BQ_IMPL_ISUPPORTS(ChunkStream, bqIInputStream)

TEST(ChunkedTokenizer, ReadsFromAStream) {
  std::vector<std::string> seen;
  auto record = [&](const ChunkedTokenizer::Token& aToken, ChunkedTokenizer&) {
    seen.push_back(Describe(aToken));
    return BQ_OK;
  };
  {
    // The stream hands out 2 bytes per read; the tokenizer keeps reading until it has them all.
    ChunkedTokenizer tokenizer(record);
    // The first call asks for 6 of the 9 characters, "key=12", and needs three reads of 2 to get
    // them; the second fetches " ab".
    RefPtr<ChunkStream> stream = new ChunkStream("key=12 ab", 2);
    ASSERT_EQ(tokenizer.AppendInput(stream, 6), BQ_OK);
    EXPECT_EQ(seen, (std::vector<std::string>{"Wkey", "C="}));  // "12" waits for its end
    ASSERT_EQ(tokenizer.AppendInput(stream, 3), BQ_OK);
    ASSERT_EQ(tokenizer.EndInput(), BQ_OK);
    EXPECT_EQ(seen, (std::vector<std::string>{"Wkey", "C=", "I12", "_", "Wab", "."}));
    EXPECT_EQ(tokenizer.AppendInput(stream, 1), BQ_ERROR_NOT_INITIALIZED);
  }
  struct Case {
    const char* name;
    size_t failAt;
    bqresult failure;
    uint32_t count;
    bqresult expected;
  };
  // With a failure point of 4 and chunks of 3, the reads return "one", then the space, then the
  // error. In the last case the 7 characters run out before the 100 requested, which counts as an
  // error too.
  const Case cases[] = {
      {"read failure", 4, BQ_ERROR_FILE_NOT_FOUND, 8, BQ_ERROR_FILE_NOT_FOUND},
      {"would block", 4, BQ_BASE_STREAM_WOULD_BLOCK, 8, BQ_BASE_STREAM_WOULD_BLOCK},
      {"stream ends early", SIZE_MAX, BQ_OK, 100, BQ_ERROR_UNEXPECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback appends to the shared vector, so it must be emptied for the next case.
    seen.clear();
    ChunkedTokenizer tokenizer(record);
    RefPtr<ChunkStream> stream = new ChunkStream("one two", 3, c.failAt, c.failure);
    EXPECT_EQ(tokenizer.AppendInput(stream, c.count), c.expected);
    EXPECT_TRUE(seen.empty());  // nothing is delivered from a failed read
    // What was read before the failure stays buffered and is delivered later.
    ASSERT_EQ(tokenizer.EndInput(), BQ_OK);
    EXPECT_EQ(seen.front(), "Wone");
  }
}

TEST(ChunkedTokenizer, CustomOnlyDeliversRawData) {
  std::vector<uint32_t> raw;
  ChunkedTokenizer tokenizer(
      [&](const ChunkedTokenizer::Token& aToken, ChunkedTokenizer&) {
        // Only raw tokens are recorded; the boundary and the end of input also reach the callback
        // but are passed over.
        if (aToken.Type() == ChunkedTokenizer::TOKEN_RAW) {
          raw.push_back(aToken.Fragment().Length());
        }
        return BQ_OK;
      },
      nullptr, nullptr, 1024);
  bqCString boundary;
  boundary.AssignChars("--xx");
  tokenizer.AddCustomToken(boundary, ChunkedTokenizer::CASE_SENSITIVE);
  tokenizer.SelectMode(ChunkedTokenizer::MODE_CUSTOM_ONLY);
  const std::string data(2000, 'a');
  ASSERT_EQ(tokenizer.AppendInput(data.data(), data.size()), BQ_OK);
  // The last 3 characters are held back because they could begin the 4-character boundary: 2000 -
  // 3 = 1997.
  EXPECT_EQ(raw, (std::vector<uint32_t>{1997}));
  ASSERT_EQ(tokenizer.AppendInput("a--xxb", 6), BQ_OK);
  // The 3 held characters and the new "a" form the 4 raw characters in front of the boundary. The
  // "b" behind it stays pending until EndInput delivers it as the final 1.
  EXPECT_EQ(raw, (std::vector<uint32_t>{1997, 4}));
  ASSERT_EQ(tokenizer.EndInput(), BQ_OK);
  EXPECT_EQ(raw, (std::vector<uint32_t>{1997, 4, 1}));
}

}  // namespace
