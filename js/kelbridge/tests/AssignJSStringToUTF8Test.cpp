// Script strings to UTF-8: shared buffers and literals taken over without a copy, everything
// else encoded, and out of memory reported on the context.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "js/kelbridge/ScriptStringView.h"
#include "js/kelbridge/tests/ScriptStringTestSupport.h"

namespace kbr {
namespace {

using testing::FailingEncodeView;
using testing::TestContext;
using testing::TestStringCell;

// Marks one-byte characters; a cell with flags 0 holds char16_t units.
constexpr uint32_t kLatin1 = JSString::kLatin1CharsBit;

// A shared buffer holding aText, with aAfter as the byte after it.
halvane::StringBuffer* NewBuffer(const std::string& aText, char aAfter = '\0') {
  // The extra byte holds aAfter. With the default it is the terminator that adoption needs; any
  // other value makes a buffer that cannot be adopted.
  halvane::StringBuffer* buffer = halvane::StringBuffer::Alloc(aText.size() + 1);
  memcpy(buffer->Data(), aText.data(), aText.size());
  static_cast<char*>(buffer->Data())[aText.size()] = aAfter;
  return buffer;
}

TEST(AssignJSStringToUTF8Test, ASharedAsciiBufferIsAdopted) {
  const std::string text = "a shared ascii text of some length";
  halvane::StringBuffer* buffer = NewBuffer(text);
  TestStringCell cell(kLatin1 | JSString::kSharedBufferBit, buffer->Data(), text.size());
  TestContext cx;
  // Starts with text to show that the old contents are replaced.
  bqCString dest("old contents");
  ASSERT_TRUE(
      AssignJSStringToUTF8(LinearJSStringView(cell.String(), TestContext::Report, &cx), dest));
  // The same address proves that nothing was copied. The count of 2 is the test's own reference
  // plus the one dest took.
  EXPECT_EQ(dest.Data(), buffer->Data());
  EXPECT_EQ(buffer->RefCount(), 2u);
  EXPECT_EQ(std::string(dest.Data(), dest.Length()), text);
  EXPECT_TRUE(dest.IsTerminated());
  EXPECT_TRUE(dest.GetDataFlags() & bqCString::kRefCounted);
  // Emptying dest gives up its reference, which leaves the test's own for the Release below.
  dest.Truncate();
  EXPECT_EQ(buffer->RefCount(), 1u);
  buffer->Release();
  EXPECT_EQ(cx.mOutOfMemory, 0);
}

TEST(AssignJSStringToUTF8Test, AnAsciiLiteralIsReferredTo) {
  // Static, because dest goes on pointing at these characters.
  static const char kText[] = "literal";
  TestStringCell cell(kLatin1 | JSString::kExternalBit, kText, 7, LiteralStringCallbacks());
  TestContext cx;
  bqCString dest;
  ASSERT_TRUE(
      AssignJSStringToUTF8(LinearJSStringView(cell.String(), TestContext::Report, &cx), dest));
  EXPECT_EQ(dest.Data(), kText);
  EXPECT_TRUE(dest.GetDataFlags() & bqCString::kLiteral);
}

// Every string that cannot be taken over as it is gets encoded into a buffer of its own.
TEST(AssignJSStringToUTF8Test, OtherStringsAreEncoded) {
  static const char kE9[] = "caf\xE9";
  static const char kLiteralLatin1[] = "r\xE9sum\xE9";
  // Six units: U+00E9, U+4E2D, a surrogate pair, the lone U+D800 and x. They encode to 2 + 3 + 4 +
  // 3 + 1 = 13 bytes, where the lone surrogate becomes U+FFFD, EF BF BD.
  static const char16_t kTwoByte[] = u"\u00E9\u4E2D\U0001F600\xD800x";
  // An external string counts as a literal by its callbacks object. The same kind of ASCII text
  // with these callbacks must be encoded, since its creator could free it. The finalizers do
  // nothing because the characters are static.
  struct Other : js::JSExternalStringCallbacks {
    void finalize(char16_t*) const override {}
    void finalize(Latin1Char*) const override {}
    size_t sizeOfBuffer(const char16_t*, size_t (*)(const void*)) const override { return 0; }
    size_t sizeOfBuffer(const Latin1Char*, size_t (*)(const void*)) const override { return 0; }
  };
  static const Other kOtherCallbacks;
  static const char kAscii[] = "ascii";
  halvane::StringBuffer* notAscii = NewBuffer("caf\xE9");
  // ASCII, but followed by 'x' instead of a terminator, which alone rules out adoption.
  halvane::StringBuffer* unterminated = NewBuffer("abc", 'x');
  struct Case {
    const char* what;
    uint32_t flags;
    const void* chars;
    uint32_t length;
    const js::JSExternalStringCallbacks* callbacks;
    std::string utf8;
  };
  const Case cases[] = {
      {"Latin-1 with U+00E9", kLatin1, kE9, 4, nullptr, "caf\xC3\xA9"},
      {"shared, not ASCII", kLatin1 | JSString::kSharedBufferBit, notAscii->Data(), 4, nullptr,
       "caf\xC3\xA9"},
      {"shared, not terminated", kLatin1 | JSString::kSharedBufferBit, unterminated->Data(), 3,
       nullptr, "abc"},
      {"literal, not ASCII", kLatin1 | JSString::kExternalBit, kLiteralLatin1, 6,
       LiteralStringCallbacks(), "r\xC3\xA9sum\xC3\xA9"},
      {"external of another creator", kLatin1 | JSString::kExternalBit, kAscii, 5, &kOtherCallbacks,
       "ascii"},
      {"two-byte with a lone surrogate", 0, kTwoByte, 6, nullptr,
       "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBDx"},
      {"empty", kLatin1, kAscii, 0, nullptr, ""},
  };
  for (const Case& c : cases) {
    TestStringCell cell(c.flags, c.chars, c.length, c.callbacks);
    // A new context per case, so the count checked below starts from zero.
    TestContext cx;
    bqCString dest("previous");
    ASSERT_TRUE(
        AssignJSStringToUTF8(LinearJSStringView(cell.String(), TestContext::Report, &cx), dest))
        << c.what;
    EXPECT_EQ(std::string(dest.Data(), dest.Length()), c.utf8) << c.what;
    // A different address shows that dest does not refer to the string's own characters.
    EXPECT_NE(static_cast<const void*>(dest.Data()), c.chars) << c.what;
    EXPECT_FALSE(dest.GetDataFlags() & bqCString::kLiteral) << c.what;
    EXPECT_EQ(cx.mOutOfMemory, 0);
  }
  // Each dest is gone by now, so a count of 1 means that encoding left no reference behind.
  EXPECT_EQ(notAscii->RefCount(), 1u);
  notAscii->Release();
  unterminated->Release();
}

TEST(AssignJSStringToUTF8Test, OutOfMemoryIsReportedOnTheContext) {
  TestContext cx;
  // A reservation beyond the longest 8-bit string fails before any character is read.
  static const char kByte[] = "a";
  // The length claims far more than the single byte behind it, so the call must fail before it
  // reads the text.
  TestStringCell huge(kLatin1, kByte, 0x40000000);
  bqCString dest("kept?");
  EXPECT_FALSE(
      AssignJSStringToUTF8(LinearJSStringView(huge.String(), TestContext::Report, &cx), dest));
  EXPECT_EQ(cx.mOutOfMemory, 1);

  // An encoder that fails leaves the replacement character, or SUB in a one-byte reservation.
  struct Case {
    uint32_t flags;
    const void* chars;
    uint32_t length;
    std::string left;
  };
  static const char16_t kTwo[] = u"ab";
  const Case cases[] = {
      {0, kTwo, 1, "\xEF\xBF\xBD"},
      {kLatin1, "xy", 2, "\xEF\xBF\xBD"},
  };
  // The context is shared with the call above, so the two failures here bring its count from 1 to
  // 3.
  for (const Case& c : cases) {
    TestStringCell cell(c.flags, c.chars, c.length);
    LinearJSStringView view(cell.String(), TestContext::Report, &cx);
    bqCString failed;
    // The wrapped view makes the encoding step fail. The destination is then not empty, so only
    // the return value tells failure from success.
    EXPECT_FALSE(AssignJSStringToUTF8(FailingEncodeView(view), failed));
    EXPECT_EQ(std::string(failed.Data(), failed.Length()), c.left);
  }
  EXPECT_EQ(cx.mOutOfMemory, 3);
}

}  // namespace
}  // namespace kbr
