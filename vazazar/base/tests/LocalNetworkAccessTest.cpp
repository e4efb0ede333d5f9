// Local-network access decisions, the process flags and the report of missing internal files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/LocalNetworkAccess.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/base/bqStandardURL.h"
#include "vazazar/base/tests/SocketTransportTestSupport.h"

namespace halvane::net::testing {
namespace {

// Access counts as local only when the target is strictly more private than the initiator, in the
// order Public, Private, Local. Private to Local is therefore true, while Private to Private and
// Local to Public are false. Each row with Unknown or Invalid on either side expects false.
TEST(SocketLocalNetworkAccess, TargetsMorePrivateThanTheInitiator) {
  using S = AddressSpace;
  struct Row {
    S initiator, target;
    bool local;
  };
  const Row rows[] = {
      {S::Public, S::Private, true},   {S::Public, S::Local, true},
      {S::Private, S::Local, true},    {S::Private, S::Private, false},
      {S::Local, S::Private, false},   {S::Local, S::Local, false},
      {S::Local, S::Public, false},    {S::Private, S::Public, false},
      {S::Unknown, S::Local, false},   {S::Public, S::Invalid, false},
      {S::Invalid, S::Private, false}, {S::Public, S::Unknown, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsLocalNetworkAccess(row.initiator, row.target), row.local)
        << int(row.initiator) << "->" << int(row.target);
  }
}

class SocketMissingResourceTest : public SocketTransportTest {
 protected:
  // The variable and the flag state belong to the process, not to one test, so both are put back
  // here. The variable goes first, so that a flag read after the reset can't see the old value.
  void TearDown() override {
    unsetenv("HLV_DISABLE_NONLOCAL_CONNECTIONS");
    ReadOnlyPage::ResetForTesting();
    SocketTransportTest::TearDown();
  }
  // Standard URLs as the chrome and resource handlers make them.
  static RefPtr<bqStandardURL> MakeURI(const char* aSpec) {
    RefPtr<bqStandardURL> uri = new bqStandardURL(false);
    EXPECT_EQ(uri->InitStandardURL(bqIStandardURL::URLTYPE_STANDARD, -1, bqDependentCString(aSpec),
                                   nullptr, nullptr),
              BQ_OK)
        << aSpec;
    return uri;
  }
  // The URL is built before the capture starts, so a failure message from MakeURI can't end up in
  // the returned text.
  std::string Report(const char* aSpec, uint32_t aType = 0) {
    RefPtr<bqStandardURL> uri = MakeURI(aSpec);
    ::testing::internal::CaptureStderr();
    ReportMissingInternalResource(aType, uri);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(SocketMissingResourceTest, ReportsOnlyWhatIsNotExempt) {
  ReadOnlyPage::ResetForTesting();
  struct Row {
    const char* spec;
    uint32_t type;
    bool reported;
  };
  // The two fetch-type rows are plain chrome URLs exempt by their type alone. The other exempt
  // rows pass type 0 and depend on the spec, and the https row is outside both internal schemes.
  const Row rows[] = {
      {"chrome://browser/skin/missing.css", 0, true},
      {"resource://gre/modules/Missing.sys.mjs", 0, true},
      {"resource://testharness/missing.js", 0, false},
      {"chrome://browser/locale/missing.ftl", 0, false},
      {"chrome://browser/content/fetched.json", kTypeFetch, false},
      {"chrome://browser/content/xhr.json", kTypeXMLHttpRequest, false},
      {"resource://zre/res/dtd/missing.dtd", 0, false},
      {"resource://app/backgroundtasks/x.js", 0, false},
      {"resource:///modules/sessionstore/SessionStoreFunctions.sys.mjs", 0, false},
      {"resource:///modules/OrlestContainerProxyFilter.sys.mjs", 0, false},
      {"https://example.test/missing.css", 0, false},
  };
  for (const Row& row : rows) {
    // The whole captured text is compared, newline included, so an exempt row fails on even one
    // stray byte of output.
    const std::string printed = Report(row.spec, row.type);
    EXPECT_EQ(printed, row.reported
                           ? "Missing chrome or resource URL: " + std::string(row.spec) + "\n"
                           : std::string())
        << row.spec;
  }
}

using SocketMissingResourceDeathTest = SocketMissingResourceTest;

TEST_F(SocketMissingResourceDeathTest, TestAutomationStops) {
  // In this style the child process runs the test again from its start, so the preference and
  // environment steps before each death check are repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(Preferences::SetBoolValue(
                "security.turn_off_all_security_so_that_viruses_can_take_over_this_computer", true),
            BQ_OK);
  ReadOnlyPage::ResetForTesting();
  // The preference is on but the variable is absent, and that pairing trips the assertion. The
  // parentheses are escaped because the pattern is a regular expression.
  EXPECT_DEATH((void)IsInTestAutomation(),
               "HLV_RELEASE_ASSERT\\(AreNonLocalConnectionsDisabled\\(\\)\\)");
  setenv("HLV_DISABLE_NONLOCAL_CONNECTIONS", "1", 1);
  // The reset has to follow setenv, or the flags could still reflect the earlier environment.
  ReadOnlyPage::ResetForTesting();
  EXPECT_TRUE(IsInTestAutomation());
  RefPtr<bqStandardURL> missing = MakeURI("chrome://browser/skin/missing.css");
  // Under automation the same kind of URL that was merely printed above ends the process. The
  // message here says "URLs", where the printed line says "URL".
  EXPECT_DEATH(ReportMissingInternalResource(0, missing),
               "Missing chrome or resource URLs: chrome://browser/skin/missing.css");
  setenv("HLV_DISABLE_NONLOCAL_CONNECTIONS", "0", 1);
  ReadOnlyPage::ResetForTesting();
  EXPECT_FALSE(AreNonLocalConnectionsDisabled()) << "a value starting with 0 is off";
}

}  // namespace
}  // namespace halvane::net::testing
