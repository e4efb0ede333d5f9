/*
 * Sets up and takes down the process-wide state that the locale tests share, and supplies string
 * converters for comparing results. SetUp replaces the service hooks, preferences and locale
 * environment first and then drops the locale singletons, so the instances that a test creates
 * read the prepared state. The recorder is registered last and fills mTopics until TakeTopics
 * moves them out. TearDown unregisters it before it resets the singletons and puts the saved hooks
 * back.
 */
#include "intl/locale/tests/LocaleTestSupport.h"

#include "intl/locale/LanguageAtomService.h"
#include "intl/locale/LocaleService.h"
#include "intl/locale/OSLocalePreferences.h"
#include "kelcom/atoms/InternedAtom.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/core/HostSettings.h"

namespace halvane::intl::testing {

BQ_IMPL_ISUPPORTS(TopicRecorder, bqIObserver)

namespace {

// Read by the hook at each call, so a test can change the process type after SetUp has installed
// the hook.
uint32_t gProcessType = 0;
uint32_t TestProcessType() { return gProcessType; }
ServicesHooks gSavedServicesHooks;

constexpr const char* kRecordedTopics[] = {"intl:requested-locales-changed",
                                           "intl:app-locales-changed"};

}  // namespace

Strings ToStrings(const bqTArray<bqCString>& aList) {
  Strings out;
  // The length is passed explicitly, so a NUL inside the text doesn't cut the copy short.
  for (const bqCString& s : aList) out.emplace_back(s.get(), s.Length());
  return out;
}

bqTArray<bqCString> ToArray(const Strings& aList) {
  bqTArray<bqCString> out;
  for (const std::string& s : aList) out.AppendElement(bqCString(s.data(), s.size()));
  return out;
}

std::string Str(const bqACString& aText) { return std::string(aText.BeginReading(), aText.Length()); }

void LocaleTest::SetUp() {
  ScratchDirTest::SetUp();
  // These steps run once per test process, on the thread of the first test; the resets below run
  // again for each test.
  static bool sOnce = [] {
    MarkCurrentThreadAsMain();
    LogModuleManager::Init(0, nullptr);
    InitAtomTable();
    return true;
  }();
  (void)sOnce;
  detail::ResetAppShutdownForTesting();
  Preferences::ResetForTesting();
  ASSERT_TRUE(Preferences::InitStaticMembers());
  gSavedServicesHooks = GetServicesHooks();
  gProcessType = 0;
  // A modified copy of the current hooks is installed, so all entries but the process type keep
  // their behaviour.
  ServicesHooks hooks = GetServicesHooks();
  hooks.currentProcessType = TestProcessType;
  SetServicesHooks(hooks);
  winpal::SetLocaleEnvironment({"", "", "", "", "en_US.UTF-8"});
  Write("gre/.keep", "");
  bqDirectoryService::Create();
  EXPECT_EQ(bqDirectoryService::gService->Set("ZreD",
                                              halvane::testing::FileFor(Root() + "/gre")),
            BQ_OK);
  LocaleService::ResetForTesting();
  OSLocalePreferences::ResetForTesting();
  LanguageAtomService::Shutdown();
  mRecorder = new TopicRecorder();
  bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance();
  ASSERT_TRUE(service);
  for (const char* topic : kRecordedTopics) {
    ASSERT_EQ(service->AddObserver(mRecorder, topic, false), BQ_OK);
  }
}

void LocaleTest::TearDown() {
  // Without an observer service there is nothing to unregister from, and the remaining resets
  // still run.
  if (bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance()) {
    for (const char* topic : kRecordedTopics) (void)service->RemoveObserver(mRecorder, topic);
  }
  mRecorder = nullptr;
  LanguageAtomService::Shutdown();
  LocaleService::ResetForTesting();
  OSLocalePreferences::ResetForTesting();
  Preferences::ResetForTesting();
  detail::ResetAppShutdownForTesting();
  bqDirectoryService::Shutdown();
  SetServicesHooks(gSavedServicesHooks);
  winpal::ResetHostSettings();
  ScratchDirTest::TearDown();
}

void LocaleTest::BecomeChildProcess() { gProcessType = 2; }

void LocaleTest::SetUserString(const char* aName, const char* aValue) {
  ASSERT_EQ(Preferences::SetCStringValue(aName, bqDependentCString(aValue)), BQ_OK);
}

void LocaleTest::SetDefaultString(const char* aName, const char* aValue) {
  ASSERT_EQ(Preferences::SetCStringValue(aName, bqDependentCString(aValue), PrefValueKind::Default),
            BQ_OK);
}

Strings LocaleTest::TakeTopics() {
  Strings topics = std::move(mRecorder->mTopics);
  // A moved-from vector has an unspecified content, so it is cleared before the recorder appends
  // again.
  mRecorder->mTopics.clear();
  return topics;
}

}  // namespace halvane::intl::testing
