/*
 * Supplies the shared fixture of the cookie tests. A gtest environment prepares logging and the
 * component manager ahead of the tests, then SetUp and TearDown start and dismantle the thread
 * manager, timers, preferences and observer service around each test. SetUp also swaps five cookie
 * hooks for local functions, so time comes from sNow and metrics land in static maps that a test
 * can read. The clock and maps are static because those hook functions receive no fixture object.
 */
#include "vazazar/cookie/tests/CookieTestSupport.h"

#include <stdlib.h>

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/dns/EffectiveTLDService.h"

namespace halvane::net::testing {

int64_t CookieTest::sNow = 0;
std::map<std::string, std::vector<int64_t>> CookieTest::sDistributions;
std::map<std::string, uint32_t> CookieTest::sLabelledCounters;

namespace {

class TestEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // Cleared before logging starts, so that a value inherited from the shell is gone for code
    // that reads it afterwards.
    unsetenv("HLV_LOG");
    LogModuleManager::Init(0, nullptr);
    // URIs of every scheme are made by the component manager's protocol handlers.
    MarkCurrentThreadAsMain();
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    halvane::detail::UnmarkCurrentThreadAsMain();
  }
};
// The variable exists for its initializer, which registers the environment before the tests run.
// gtest owns the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new TestEnvironment());

// The fixture bundle: "<key>(<param>|<param>...)".
bqresult FixtureBundle(const char*, const char* aKey, const std::vector<std::u16string>& aParams,
                       std::u16string& aText) {
  // The key CookieOversize with the parameters a and 4096 gives "CookieOversize(a|4096)"; without
  // parameters the parentheses stay empty.
  aText.clear();
  for (const char* c = aKey; *c; ++c) aText += char16_t(*c);
  aText += u'(';
  for (size_t i = 0; i < aParams.size(); ++i) {
    if (i) aText += u'|';
    aText += aParams[i];
  }
  aText += u')';
  return BQ_OK;
}

int64_t TestNow() { return CookieTest::sNow; }
void RecordDistribution(const char* aName, int64_t aSample) {
  CookieTest::sDistributions[aName].push_back(aSample);
}
void RecordLabelled(const char* aName, const char* aLabel, uint32_t aAmount) {
  CookieTest::sLabelledCounters[std::string(aName) + "/" + aLabel] += aAmount;
}
// Replaces the whole list, so only the last value remains. Quantities share the map with
// distributions, and a name used for both would lose its samples.
void RecordQuantity(const char* aName, int64_t aValue) {
  CookieTest::sDistributions[aName] = {aValue};
}

}  // namespace

BQ_IMPL_ISUPPORTS(RecordingCollector, CookieConsoleCollector)

void RecordingCollector::AddConsoleReport(uint32_t aErrorFlags, const std::string& aCategory,
                                          const char* aBundle, const std::string& aSourceSpec,
                                          uint32_t, uint32_t, const std::string& aKey,
                                          const std::vector<std::u16string>& aParams) {
  ConsoleReport report{aErrorFlags, aCategory, aBundle, aSourceSpec, aKey, {}};
  for (const std::u16string& param : aParams) report.mParams.push_back(Narrow(param));
  mReports.push_back(report);
}

// Works per UTF-16 unit: an accented letter in one unit becomes one '?', a surrogate pair two.
std::string Narrow(const std::u16string& aText) {
  std::string out;
  for (char16_t c : aText) out += c < 0x80 ? char(c) : '?';
  return out;
}

void CookieTest::SetUp() {
  MarkCurrentThreadAsMain();
  ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
  ASSERT_EQ(bqTimerImpl::Startup(), BQ_OK);
  // Old state is reset before the defaults are set up, so a preference changed by one test does
  // not reach the next.
  services::detail::ResetObserverServiceForTesting();
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  ASSERT_TRUE(Preferences::InitStaticMembers());
  StaticPrefMirrors::InitDefaults();
  StaticPrefMirrors::RegisterAlwaysMirrors();
  sNow = 1700000000000000;  // 2023-11-14, microseconds
  sDistributions.clear();
  sLabelledCounters.clear();
  // Creation times are kept unique across cookies, so without this reset values from an earlier
  // test could push this one's past sNow.
  Cookie::ResetLatestCreationTimeForTesting();
  CookieHooks hooks = GetCookieHooks();
  hooks.nowMicros = TestNow;
  hooks.formatLocalizedString = FixtureBundle;
  hooks.accumulateDistribution = RecordDistribution;
  hooks.addLabelledCounter = RecordLabelled;
  hooks.setQuantity = RecordQuantity;
  mHooks.emplace(CookieSeam(), hooks);
  mConsole = new RecordingCollector();
}

void CookieTest::TearDown() {
  mConsole = nullptr;
  mHooks.reset();
  mTLD = nullptr;
  // Takes pending events without waiting and stops when none is left; the bound keeps an event
  // that reposts itself from hanging the run.
  for (int i = 0; i < 1000 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  services::detail::ResetObserverServiceForTesting();
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  bqTimerImpl::Shutdown();
  bqThreadManager& manager = bqThreadManager::get();
  // gtest calls TearDown even after a failed assertion in SetUp, so the main thread may not exist.
  if (manager.MainThread()) {
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
  }
  manager.ResetForTesting();
  halvane::detail::UnmarkCurrentThreadAsMain();
}

bqCOMPtr<bqIURI> CookieTest::URI(const char* aSpec) {
  bqCOMPtr<bqIURI> uri;
  EXPECT_EQ(BQ_NewURI(getter_AddRefs(uri), bqDependentCString(aSpec)), BQ_OK) << aSpec;
  return uri;
}

bqIEffectiveTLDService* CookieTest::TLD() {
  if (!mTLD) {
    EXPECT_EQ(BQ_OK, EffectiveTLDService::GetOrCreate(
                         bqIEffectiveTLDService::kIID,
                         reinterpret_cast<void**>(getter_AddRefs(mTLD))));
  }
  return mTLD;
}

RefPtr<Cookie> CookieTest::Make(const std::string& aName, const std::string& aValue,
                                const std::string& aHost, const std::string& aPath,
                                const OriginAttributes& aAttrs) {
  CookieStruct data;
  data.name = aName;
  data.value = aValue;
  data.host = aHost;
  data.path = aPath;
  // Expiry is in milliseconds while the other times are in microseconds, hence the division.
  data.expiry = sNow / 1000 + 86400000;  // a day ahead
  data.lastAccessed = sNow;
  data.creationTime = Cookie::NextUniqueCreationTime(sNow);
  data.updateTime = data.creationTime;
  data.sameSite = SAMESITE_LAX;
  data.schemeMap = SCHEME_HTTPS;
  return Cookie::Create(data, aAttrs);
}

}  // namespace halvane::net::testing
