// The configuration file's text: the byte shift, the first line, the two encodings and the
// vendor check, each as a table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/strings/bqEncoding.h"
#include "toolkit/autoconfig/ConfigFileText.h"

namespace halvane::autoconfig {
namespace {

// Adds the shift to each byte modulo 256, the inverse of what UnshiftConfigBytes must do: with a
// shift of 200, 'p' (112) gives 312 and is stored as 56.
std::string Shifted(const std::string& aText, int aShift) {
  std::string out = aText;
  for (char& c : out) c = char(uint8_t(c) + uint8_t(aShift));
  return out;
}

TEST(ConfigFileText, ShiftIsUndoneOnlyWhenPositive) {
  const std::string text = "// first\npref(\"a\", \"\xC3\xA9\");\n";
  struct Case {
    int mStoredShift;
    int32_t mPreference;
    // The last row stores a shift of 7 but asks for 263, which undoes it because 263 - 256 = 7.
    // The -5 row expects the bytes back unchanged.
    std::string mExpected;
  } cases[] = {
      {13, 13, text}, {200, 200, text}, {0, 0, text}, {0, -5, text}, {7, 263, text},  // modulo 256
  };
  for (const Case& c : cases) {
    std::string bytes = Shifted(text, c.mStoredShift);
    UnshiftConfigBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()),
                       c.mPreference);
    EXPECT_EQ(bytes, c.mExpected) << c.mPreference;
  }
}

TEST(ConfigFileText, FirstLineIsDropped) {
  struct Case {
    const char* mText;
    const char* mRest;
  } cases[] = {
      {"// only line", ""},
      {"// line\n", ""},
      {"a\nb\nc", "b\nc"},
      {"a\r\nb", "b"},
      {"a\rb\n", "b\n"},
      {"\n\nx", "\nx"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Just one line end may be consumed: "\n\nx" has to keep its second "\n", while "\r\n" counts
    // as one end and leaves "b".
    EXPECT_EQ(std::string(DropFirstLine(c.mText)), c.mRest) << c.mText;
  }
}

TEST(ConfigFileText, UTF8OrLatin1) {
  bqString text;
  EXPECT_EQ(ConvertConfigText("caf\xC3\xA9", text), ConfigTextEncoding::kUTF8);
  EXPECT_EQ(text.Length(), 4u);
  EXPECT_EQ(text.CharAt(3), char16_t(0xE9));
  // A lone 0xE9 begins a UTF-8 sequence that never finishes, so the Latin-1 path must give the
  // same four units. Reusing text also shows that the result replaces the old content.
  EXPECT_EQ(ConvertConfigText("caf\xE9", text), ConfigTextEncoding::kLatin1);
  EXPECT_EQ(text.Length(), 4u);
  EXPECT_EQ(text.CharAt(3), char16_t(0xE9));
  EXPECT_EQ(ConvertConfigText("", text), ConfigTextEncoding::kUTF8);
  EXPECT_TRUE(text.IsEmpty());
}

TEST(ConfigFileText, VendorNamesTheFile) {
  struct Case {
    const char* mFile;
    const char* mVendor;  // null: no vendor preference
    bqresult mResult;
  } cases[] = {
      {"acme.cfg", nullptr, BQ_OK},          {"acme.cfg", "acme", BQ_OK},
      {"acme.cfg", "acme-corp", BQ_OK},      {"acme.cfg", "acne", BQ_ERROR_FAILURE},
      {"acme.cfg", "acm", BQ_ERROR_FAILURE}, {"abc", "abc", BQ_OK},
      {"abc", "ab", BQ_ERROR_FAILURE},       {".cfg", "", BQ_OK},
  };
  for (const Case& c : cases) {
    // The vendor string needs a named object so that its address can be passed; a null mVendor is
    // passed on as null instead, which keeps "no preference" apart from a mismatch such as "acm".
    const bqCString vendor(c.mVendor ? c.mVendor : "");
    EXPECT_EQ(CheckConfigVendor(bqCString(c.mFile), c.mVendor ? &vendor : nullptr), c.mResult)
        << c.mFile << " " << (c.mVendor ? c.mVendor : "(none)");
  }
}

}  // namespace
}  // namespace halvane::autoconfig
