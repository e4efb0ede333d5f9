// Globalization: the UI-language list and the user locale from a set locale environment, the
// size protocols and the locale-info overrides. Hermetic: every test sets the environment.

#include <gtest/gtest.h>

#include <string>

#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"
#include "platform/win/winnls.h"

namespace {

// Checks how locale settings become Windows language and locale names, and how the calls report
// buffer sizes and errors. Tests first set the process-wide locale environment or a locale-info
// override, then call the Windows-style function and compare its result and, for many failures,
// the thread's last error. The UI-language table goes through a helper that flattens the returned
// list or the error into one string. The settings outlive a single call, so the fixture resets
// them after each test.
class GlobalizationTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT leaves the test body early, so a reset at the end of a body
  // would be weaker.
  void TearDown() override { winpal::ResetHostSettings(); }
};

// The names of GetUserPreferredUILanguages joined with ",", or "<fail:error>".
std::string UILanguages() {
  // A null buffer asks only for the size in characters; the second call passes that size back as
  // the capacity.
  ULONG count = 0, size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size)) {
    return "<fail:" + std::to_string(winpal::GetThreadLastError()) + ">";
  }
  std::u16string buffer(size, u'?');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size)) {
    return "<fail>";
  }
  std::string out;
  // Each name ends with a NUL and an empty name closes the list, so stepping by length plus one
  // lands on the next name or on the end. For "de-AT\0fr\0\0", i goes 0, 6, 9 and stops.
  for (size_t i = 0; i < buffer.size() && buffer[i]; i += std::u16string(buffer.data() + i).size() + 1) {
    if (!out.empty()) out += ",";
    for (const char16_t* p = buffer.data() + i; *p; ++p) out += char(*p);
  }
  // The buffer was filled with '?', so a reported size larger than what was written shows up here.
  EXPECT_EQ(buffer.back(), u'\0');
  return out;
}

TEST_F(GlobalizationTest, UILanguagesFollowTheEnvironment) {
  struct Row {
    const char* mName;
    // Going by the rows, the values are LANGUAGE, LC_ALL, LC_MESSAGES, one that the UI list
    // ignores, then LANG.
    winpal::LocaleEnvironment mEnvironment;
    const char* mExpected;
  } rows[] = {
      {"LANGUAGE list", {"de_AT:fr", "", "", "", "de_DE.UTF-8"}, "de-AT,fr"},
      {"LANGUAGE ignored under C", {"de_AT", "", "", "", "C.UTF-8"}, "en-US"},
      {"LC_ALL first", {"", "pt_BR.UTF-8", "ja_JP", "", "de_DE"}, "pt-BR"},
      {"LC_MESSAGES before LANG", {"", "", "ja_JP.UTF-8@x", "", "de_DE"}, "ja-JP"},
      {"LANG", {"", "", "", "fr_FR", "sv_SE.UTF-8"}, "sv-SE"},
      {"nothing set", {"", "", "", "", ""}, "<fail:1168>"},
  };
  for (const Row& row : rows) {
    winpal::SetLocaleEnvironment(row.mEnvironment);
    EXPECT_EQ(UILanguages(), row.mExpected) << row.mName;
  }
}

TEST_F(GlobalizationTest, UILanguageBufferProtocol) {
  winpal::SetLocaleEnvironment({"", "", "", "", "de_DE.UTF-8"});
  // size goes in as the capacity, 3, and comes back as the needed length even though the call
  // fails.
  ULONG count = 0, size = 3;
  char16_t small[3];
  EXPECT_FALSE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, small, &size));
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 7u);  // "de-DE", its NUL, the closing empty name
  EXPECT_FALSE(GetUserPreferredUILanguages(0, &count, nullptr, &size));
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(GlobalizationTest, UserLocaleName) {
  // Only the fourth value is en_GB, so the result shows that it decides the user locale, ahead of
  // LANGUAGE, LC_MESSAGES and LANG.
  winpal::SetLocaleEnvironment({"fr", "", "de_DE.UTF-8", "en_GB.UTF-8", "de_DE.UTF-8"});
  char16_t name[LOCALE_NAME_MAX_LENGTH];
  // The count includes the NUL: five characters of "en-GB" plus one.
  ASSERT_EQ(LCIDToLocaleName(LOCALE_USER_DEFAULT, name, LOCALE_NAME_MAX_LENGTH, 0), 6);
  EXPECT_EQ(std::u16string(name), u"en-GB");
  EXPECT_EQ(LCIDToLocaleName(0x409, name, LOCALE_NAME_MAX_LENGTH, 0), 0);
  EXPECT_EQ(LCIDToLocaleName(LOCALE_USER_DEFAULT, name, 3, 0), 0);
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  winpal::SetLocaleEnvironment({});
  EXPECT_EQ(LCIDToLocaleName(LOCALE_USER_DEFAULT, name, LOCALE_NAME_MAX_LENGTH, 0), 0);
}

TEST_F(GlobalizationTest, LocaleInfoPictures) {
  winpal::SetLocaleInfoOverride("de-DE", LOCALE_SLONGDATE, u"dddd, d. MMMM yyyy");
  int n = GetLocaleInfoEx(u"de-DE", LOCALE_SLONGDATE, nullptr, 0);
  // 18 characters of the picture plus the NUL.
  ASSERT_EQ(n, 19);
  std::u16string text(size_t(n), u'\0');
  ASSERT_EQ(GetLocaleInfoEx(u"de-DE", LOCALE_SLONGDATE, text.data(), n), n);
  // The call writes the NUL inside text, so the comparison must leave out the last character.
  EXPECT_EQ(text.substr(0, size_t(n - 1)), u"dddd, d. MMMM yyyy");
  EXPECT_EQ(GetLocaleInfoEx(u"de-DE", LOCALE_SLONGDATE, text.data(), 4), 0);
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  // An unsupported info type and an unknown locale fail with different errors, even in a size
  // query.
  EXPECT_EQ(GetLocaleInfoEx(u"de-DE", 0x2, nullptr, 0), 0);
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_INVALID_FLAGS));
  EXPECT_EQ(GetLocaleInfoEx(u"qq-QQ", LOCALE_SSHORTDATE, nullptr, 0), 0);
  EXPECT_EQ(winpal::GetThreadLastError(), DWORD(ERROR_INVALID_PARAMETER));

  // "en-US" is always there: the C library's own locale stands behind it.
  n = GetLocaleInfoEx(u"en-US", LOCALE_SSHORTDATE, nullptr, 0);
  // A length of 1 would be just the NUL, an empty picture.
  ASSERT_GT(n, 1);
  text.assign(size_t(n), u'\0');
  ASSERT_EQ(GetLocaleInfoEx(u"en-US", LOCALE_SSHORTDATE, text.data(), n), n);
  EXPECT_NE(text.find(u"MM"), std::u16string::npos);
  // The result must be a Windows picture such as one with "MM", not a strftime format with '%'
  // conversions.
  EXPECT_EQ(text.find(u'%'), std::u16string::npos);
}

}  // namespace
