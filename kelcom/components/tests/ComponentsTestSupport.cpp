/*
 * Gives the component tests an environment they control: hook functions answer from one shared
 * TestEnvironment, and the fixture installs them before a manager starts and restores the defaults
 * after it is gone. A test changes Env(), starts or restarts the manager, and then reads back
 * recorded chrome calls, console messages or service logs. SetUp and TearDown both reset
 * process-wide singletons, so that one test's state does not reach the next.
 */
#include "kelcom/components/tests/ComponentsTestSupport.h"

#include "kelcom/components/StaticComponents.h"
#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqConsoleService.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace halvane::testing {

namespace {

// The hooks read Env() at each call, so a changed value counts from the next call without
// installing them again.
uint32_t TestProcessType() { return Env().mProcessType; }
bool TestBackgroundTask() { return Env().mBackgroundTask; }

bool TestDirectory(const char* aKey, bqAString& aPath) {
  // One key selects the engine directory and any other key the application directory. An empty
  // setting returns false and leaves aPath as it was.
  const std::string& dir = strcmp(aKey, "ZreD") == 0 ? Env().mEngineDir : Env().mAppDir;
  if (dir.empty()) {
    return false;
  }
  aPath.Truncate();
  AppendUtf8AsUtf16(aPath, dir.data(), dir.size(), 0);
  return true;
}

void TestManifestValues(components::ManifestValues* aValues) {
  const components::ManifestValues& values = Env().mValues;
  aValues->mAppID.AssignString(values.mAppID);
  aValues->mAppVersion.AssignString(values.mAppVersion);
  aValues->mPlatformVersion.AssignString(values.mPlatformVersion);
  aValues->mOS.AssignString(values.mOS);
  aValues->mKelcomABI.AssignString(values.mKelcomABI);
  aValues->mOSVersion.AssignString(values.mOSVersion);
}

bool TestChromeRegistry() { return Env().mChromeRegistry; }

void RecordChromeDirective(components::ChromeDirective aDirective,
                           const components::ManifestContext&, int aLine, char* const* aArgs,
                           int aFlags) {
  static const char* const kNames[] = {"content", "locale", "skin", "override", "resource"};
  static const int kArgs[] = {2, 3, 3, 2, 2};
  const int index = int(aDirective);
  std::string call = std::string(kNames[index]) + " " + std::to_string(aLine);
  for (int i = 0; i < kArgs[index]; ++i) {
    call += " ";
    call += aArgs[i];
  }
  call += " flags=" + std::to_string(aFlags);
  Env().mChromeCalls.push_back(call);
}

components::ComponentsHooks TestHooks() {
  // Starts from the defaults, so hooks not replaced below keep their normal behaviour.
  components::ComponentsHooks hooks = components::DefaultComponentsHooks();
  hooks.currentProcessType = TestProcessType;
  hooks.inBackgroundTaskMode = TestBackgroundTask;
  hooks.getDirectory = TestDirectory;
  hooks.gatherManifestValues = TestManifestValues;
  hooks.chromeRegistryAvailable = TestChromeRegistry;
  hooks.chromeRegistryDirective = RecordChromeDirective;
  return hooks;
}

}  // namespace

TestEnvironment& Env() {
  static TestEnvironment sEnvironment;
  return sEnvironment;
}

std::u16string TestDataPath(const char* aName) {
  std::string path = std::string("C:") + VORNIX_TEST_DATA_DIR + "/" + aName;
  std::u16string result;
  for (char c : path) {
    // Widens byte by byte without decoding, so the path must be ASCII.
    result.push_back(c == '/' ? u'\\' : char16_t(c));
  }
  return result;
}

void ComponentsTest::SetUp() {
  MarkCurrentThreadAsMain();
  LogModuleManager::Init(0, nullptr);
  SetMainThreadEventHooks(DefaultMainThreadEventHooks());
  SetServicesHooks(DefaultServicesHooks());
  // Runs events left over from earlier work before the services and the environment are replaced.
  ProcessPendingMainThreadEvents();
  services::detail::ResetObserverServiceForTesting();
  services::detail::ResetConsoleServiceForTesting();
  Env() = TestEnvironment();
  components::SetComponentsHooks(TestHooks());
  components::StaticComponents::ResetForTesting();
}

void ComponentsTest::InitManager() { ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal()); }

void ComponentsTest::ShutdownManager() {
  // Queued events run while the manager still exists; TearDown drains again for those that the
  // shutdown itself queues.
  ProcessPendingMainThreadEvents();
  bqComponentManager::ShutdownGlobal();
  // Leaves the flag clear so that a manager restarted within the same test will create objects.
  components::SetKelcomShuttingDown(false);
}

void ComponentsTest::TearDown() {
  ShutdownManager();
  ProcessPendingMainThreadEvents();
  bqCategoryManager::Destroy();
  services::detail::ResetObserverServiceForTesting();
  services::detail::ResetConsoleServiceForTesting();
  components::SetComponentsHooks(components::DefaultComponentsHooks());
  components::StaticComponents::ResetForTesting();
  // Last, because the event draining above needs this thread to count as the main one.
  detail::UnmarkCurrentThreadAsMain();
}

void ComponentsTest::RunPendingEvents() { ProcessPendingMainThreadEvents(); }

std::vector<std::string> ComponentsTest::ConsoleMessages() {
  std::vector<std::string> result;
  bqCOMPtr<bqIConsoleService> console = services::GetConsoleService();
  bqTArray<bqCOMPtr<bqIConsoleMessage>> messages;
  EXPECT_EQ(console->GetMessageArray(&messages), BQ_OK);
  for (const bqCOMPtr<bqIConsoleMessage>& message : messages) {
    bqString text;
    EXPECT_EQ(message->GetMessage(text), BQ_OK);
    bqCString narrow;
    AppendUtf16AsUtf8(narrow, text.Data(), text.Length(), 0);
    result.emplace_back(narrow.get());
  }
  return result;
}

BQ_IMPL_ISUPPORTS(TestService, bqIObserver)

bqresult TestService::Observe(bqISupports*, const char* aTopic, const char16_t* aData) {
  if (mLog) {
    std::string data;
    for (const char16_t* p = aData; p && *p; ++p) {
      data.push_back(char(*p));
    }
    // Topic "t" with data "1" is logged as "t '1'", with empty data as "t ''" and with null data
    // as "t null".
    mLog->push_back(std::string(aTopic) + " " + (aData ? "'" + data + "'" : "null"));
  }
  return BQ_OK;
}

BQ_IMPL_ISUPPORTS(FunctionFactory, bqIFactory)

bqresult NewTestService(void* aClosure, const bqIID& aIID, void** aResult) {
  RefPtr<TestService> service = new TestService(static_cast<std::vector<std::string>*>(aClosure));
  // On success the caller gets its own reference before the local one goes. If the interface is
  // not supported, the new object is freed on return and the query's error is passed on.
  return service->QueryInterface(aIID, aResult);
}

}  // namespace halvane::testing
