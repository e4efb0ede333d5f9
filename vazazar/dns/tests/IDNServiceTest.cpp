/*
 * Checks how labels are judged safe to show in Unicode, how whole names are converted between
 * forms, and how a blocklist of code point ranges is edited. Each fixture test gets a new service
 * from the factory and either puts labels to it directly or reaches it from the domain name
 * library through a hook. Preferences are set through free functions, not on the service, so the
 * fixture puts them back after each test. The blocklist test needs no service and works on a plain
 * list.
 */
#include <gtest/gtest.h>

#include <string>

#include "intl/idna/DomainNames.h"
#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/diagnostics/Logging.h"
#include "vazazar/dns/IDNBlocklist.h"
#include "vazazar/dns/IDNService.h"

namespace halvane::net {
namespace {

class IDNServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    bqIIDNService* service = nullptr;
    ASSERT_EQ(BQ_OK, IDNService::Create(bqIIDNService::kIID, reinterpret_cast<void**>(&service)));
    // dont_AddRef adopts the reference Create handed over in the raw pointer; taking a second one
    // here would leak the service.
    mService = RefPtr<IDNService>::dont_AddRef(static_cast<IDNService*>(service));
  }
  // LabelSafety expects the confusables check on and forced Punycode off, while Preferences flips
  // both; without this reset results would depend on test order.
  void TearDown() override {
    idnprefs::SetShowPunycode(false);
    idnprefs::SetPunycodeCyrillicConfusables(true);
  }
  bool Safe(std::u32string_view aLabel, std::u32string_view aTLD) {
    return mService->CheckLabelSafety({aLabel.data(), aLabel.size()}, {aTLD.data(), aTLD.size()});
  }
  RefPtr<IDNService> mService;
};

// The same label can change verdict with its TLD: U+0430 U+0440 U+0435 fails under com but passes
// under ru, and adding U+0436, which resembles no Latin letter, makes it pass under com too. The
// middle dot passes between two l's under cat, but fails at the end of a label or under com.
TEST_F(IDNServiceTest, LabelSafety) {
  struct Row {
    const char* name;
    std::u32string_view label;
    std::u32string_view tld;
    bool safe;
  } rows[] = {
      {"plain latin", U"example", U"com", true},
      {"cyrillic look-alikes under a latin tld", U"\u0430\u0440\u0435", U"com", false},
      {"the same under ru", U"\u0430\u0440\u0435", U"ru", true},
      {"one cyrillic letter that looks like none", U"\u0430\u0440\u0435\u0436", U"com", true},
      {"middle dot under cat", U"l\u00b7l", U"cat", true},
      {"middle dot elsewhere", U"l\u00b7l", U"com", false},
      {"trailing middle dot", U"l\u00b7", U"cat", false},
      {"prolonged sound mark after latin", U"a\u30fc", U"jp", false},
      {"prolonged sound mark after katakana", U"\u30ab\u30fc", U"jp", true},
      {"latin and han", U"a\u4e2d", U"com", true},
      {"latin and cyrillic", U"a\u0436", U"com", false},
      {"latin and arabic", U"a\u0628", U"com", false},
      {"two numbering systems", U"1\u0967", U"com", false},
      {"a lone slash-like character", U"\u30ce", U"jp", true},
      {"blocked space look-alike", U"a\u2005b", U"com", false},
      {"punycode tld", U"example", U"xn--p1ai", false},
      {"empty label", U"", U"com", true},
      {"digit look-alikes only", U"\u0437", U"com", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.safe, Safe(row.label, row.tld)) << row.name;
  }
}

TEST_F(IDNServiceTest, Preferences) {
  idnprefs::SetPunycodeCyrillicConfusables(false);
  EXPECT_TRUE(Safe(U"\u0430\u0440\u0435", U"com"));
  idnprefs::SetShowPunycode(true);
  EXPECT_FALSE(Safe(U"example", U"com"));
}

// The service whose judgement the display conversion asks, as the composition root wires it.
IDNService* gJudge = nullptr;
// The hook is a plain function pointer and cannot capture the fixture, so the service comes from
// gJudge, which must be set before any conversion calls this.
bool JudgeLabel(const char32_t* aLabel, size_t aLabelLength, const char32_t* aTld,
                size_t aTldLength) {
  return gJudge->CheckLabelSafety(std::span<const char32_t>(aLabel, aLabelLength),
                                  std::span<const char32_t>(aTld, aTldLength));
}

TEST_F(IDNServiceTest, ConversionsGoThroughTheDomainNameLibrary) {
  gJudge = mService.get();
  AutoSeamOverride judge(idna::IdnaSeam(), idna::IdnaHooks{.isLabelSafe = JudgeLabel});
  using Operation = bqresult (IDNService::*)(const bqACString&, bqACString&);
  // A member pointer lets one loop drive every conversion. The expected literals are split after
  // \xbc because the c of "cher" is a hex digit and would be read into the escape.
  struct Row {
    const char* name;
    Operation operation;
    const char* input;
    const char* want;  // null: refused with BQ_ERROR_MALFORMED_URI
  } rows[] = {
      {"to ASCII", &IDNService::DomainToASCII, "Example.COM", "example.com"},
      {"to ASCII", &IDNService::DomainToASCII, "\xd0\xb0.com", "xn--80a.com"},
      {"to ASCII refuses '%'", &IDNService::DomainToASCII, "a%b.com", nullptr},
      {"to ASCII, any visible ASCII", &IDNService::ConvertUTF8toACE, "a%b.com", "a%b.com"},
      {"to ASCII, still no space", &IDNService::ConvertUTF8toACE, "a b.com", nullptr},
      {"to Unicode", &IDNService::ConvertACEtoUTF8, "xn--bcher-kva.com", "b\xc3\xbc" "cher.com"},
      {"display, safe label", &IDNService::DomainToDisplay, "xn--bcher-kva.com",
       "b\xc3\xbc" "cher.com"},
      {"display, Cyrillic look-alike under com", &IDNService::ConvertToDisplayIDN,
       "\xd0\xb0\xd1\x80\xd0\xb5.com", "xn--80ak6a.com"},
      {"display, bad Punycode", &IDNService::DomainToDisplay, "xn--a.com", nullptr},
  };
  for (const Row& row : rows) {
    bqCString result;
    const bqresult rv = (mService.get()->*row.operation)(bqDependentCString(row.input), result);
    if (!row.want) {
      EXPECT_EQ(BQ_ERROR_MALFORMED_URI, rv) << row.name;
      continue;
    }
    EXPECT_EQ(BQ_OK, rv) << row.name;
    EXPECT_EQ(row.want, std::string(result.Data(), result.Length())) << row.name;
  }
  // gJudge owns nothing, and mService is released with the fixture, so a pointer left here would
  // dangle.
  gJudge = nullptr;
}

// Removal has four outcomes: U+0020 is a range of its own and disappears (54 to 53), U+2005 splits
// its range (54 to 55), U+00BC and U+00BE each trim one end, and U+0041 is in no range, so nothing
// changes.
TEST(IDNBlocklist, DefaultsAndRemovals) {
  IDNBlocklist list;
  FillDefaultIDNBlocklist(list);
  ASSERT_EQ(54u, list.Length());
  struct Row {
    char16_t remove;
    size_t length;
    size_t index;
    char16_t first, last;
  } rows[] = {
      {0x0020, 53, 0, 0x00A0, 0x00A0}, {0x2005, 55, 16, 0x2000, 0x2004},
      {0x00BC, 54, 2, 0x00BD, 0x00BE}, {0x00BE, 54, 2, 0x00BC, 0x00BD},
      {0x0041, 54, 0, 0x0020, 0x0020},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.remove));
    // Each row starts from the full defaults; the expected lengths hold only because filling
    // replaces the old contents.
    FillDefaultIDNBlocklist(list);
    UnblockCodePoint(row.remove, list);
    ASSERT_EQ(row.length, list.Length());
    EXPECT_EQ(row.first, list[row.index].mFirst);
    EXPECT_EQ(row.last, list[row.index].mLast);
    EXPECT_FALSE(IsBlocked(list, row.remove));
  }
  // The table checks the lower half of the split at index 16; this checks that the upper half
  // follows it at 17, keeping the list in order.
  FillDefaultIDNBlocklist(list);
  UnblockCodePoint(0x2005, list);
  EXPECT_EQ(0x2006, list[17].mFirst);
  EXPECT_EQ(0x200B, list[17].mLast);
}

}  // namespace
}  // namespace halvane::net
