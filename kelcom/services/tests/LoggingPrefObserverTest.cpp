/*
 * Checks that integer preferences under "logging." set the levels of the log modules named after
 * the prefix, and that they are cleared when delayed startup finishes. The fixture installs a fake
 * store as the preference service and a hook that answers integer reads from the same map. A
 * change travels from the store's Set or ClearUserPref through Changed to the registered observer,
 * and the tests then read the module's level back. Store and hook must be in place before the
 * observer is registered, because registration already applies the preferences it finds.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/LoggingPrefObserver.h"
#include "kelcom/services/tests/ServicesTestSupport.h"

namespace halvane::testing {
namespace {

// A preference store with integer and boolean values, announcing every change.
class FakePreferences final : public ObservablePreferences {
 public:
  bqresult AddPrefixObserver(const char* aPrefix, bqIObserver* aObserver) override {
    mPrefix = aPrefix;
    mObserver = aObserver;
    return BQ_OK;
  }
  // Lists integer names only; rfind with position 0 can match just at the start, which makes it a
  // prefix test. A boolean such as "logging.config.clear_on_startup" is therefore not handed out
  // as if it named a log module.
  void GetNamesWithPrefix(const char* aPrefix, bqTArray<bqCString>* aNames) override {
    for (const auto& [name, value] : mInts) {
      if (name.rfind(aPrefix, 0) == 0) {
        bqCString copy;
        copy.AssignChars(name.c_str());
        aNames->AppendElement(std::move(copy));
      }
    }
  }
  bool GetBoolPref(const char* aName, bool aDefault) override {
    auto found = mBools.find(aName);
    return found == mBools.end() ? aDefault : found->second;
  }
  // The value is erased before the change is announced, so an observer that reads it back during
  // the announcement finds nothing; the tests expect the level Disabled in that case.
  void ClearUserPref(const char* aName) override {
    mCleared.push_back(aName);
    mInts.erase(aName);
    Changed(aName);
  }
  void Set(const std::string& aName, int32_t aValue) {
    mInts[aName] = aValue;
    Changed(aName);
  }
  void Changed(const std::string& aName) {
    if (mObserver && aName.rfind(mPrefix, 0) == 0) {
      std::u16string wide(aName.begin(), aName.end());
      EXPECT_EQ(mObserver->Observe(nullptr, "bqPref:changed", wide.c_str()), BQ_OK);
    }
  }

  std::map<std::string, int32_t> mInts;
  std::map<std::string, bool> mBools;
  std::vector<std::string> mCleared;
  std::string mPrefix;
  bqCOMPtr<bqIObserver> mObserver;
};

// Lets the getInt lambda, which captures nothing, reach the store of the running test; SetUp
// points it at each new fixture.
FakePreferences* sPrefs = nullptr;

class LoggingPrefObserverTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    LogModuleManager::Init(0, nullptr);
    sPrefs = &mPrefs;
    SetObservablePreferences(&mPrefs);
    DiagnosticsPreferenceHooks hooks = DefaultDiagnosticsPreferenceHooks();
    hooks.getInt = [](const char* aName, int32_t* aValue) {
      auto found = sPrefs->mInts.find(aName);
      if (found == sPrefs->mInts.end()) {
        return false;
      }
      *aValue = found->second;
      return true;
    };
    SetDiagnosticsPreferenceHooks(hooks);
  }
  void TearDown() override {
    SetDiagnosticsPreferenceHooks(DefaultDiagnosticsPreferenceHooks());
    SetObservablePreferences(nullptr);
    mPrefs.mObserver = nullptr;
    ServicesTest::TearDown();
  }
  static LogLevel Level(const char* aModule) {
    return LogModuleManager::GetModule(aModule)->Level();
  }

  FakePreferences mPrefs;
};

TEST_F(LoggingPrefObserverTest, AppliesExistingAndChangedPreferences) {
  // Written straight into the map, so no change is announced and only the scan during Register can
  // turn the 4 into Debug.
  mPrefs.mInts["logging.svcPrefA"] = 4;
  mPrefs.mInts["other.svcPrefB"] = 5;
  ASSERT_EQ(LoggingPrefObserver::Register(), BQ_OK);
  EXPECT_EQ(mPrefs.mPrefix, "logging.");
  EXPECT_EQ(Level("svcPrefA"), LogLevel::Debug);
  mPrefs.Set("logging.svcPrefA", 1);
  EXPECT_EQ(Level("svcPrefA"), LogLevel::Error);
  mPrefs.Set("logging.svcPrefC", 5);
  EXPECT_EQ(Level("svcPrefC"), LogLevel::Verbose);
}

TEST_F(LoggingPrefObserverTest, DelayedStartupClearsTheLoggingPreferencesOnce) {
  mPrefs.mInts["logging.svcPrefD"] = 3;
  ASSERT_EQ(RegisterLoggingPrefObserver(), BQ_OK);
  ASSERT_EQ(Level("svcPrefD"), LogLevel::Info);
  EXPECT_EQ(mObs->NotifyObservers(nullptr, "browser-delayed-startup-finished", nullptr), BQ_OK);
  EXPECT_EQ(mPrefs.mCleared, (std::vector<std::string>{"logging.svcPrefD"}));
  EXPECT_EQ(Level("svcPrefD"), LogLevel::Disabled);  // the clearing was applied

  // Puts the value back without an announcement; a second clearing would add another entry to
  // mCleared and make its size 2.
  mPrefs.mInts["logging.svcPrefD"] = 3;
  EXPECT_EQ(mObs->NotifyObservers(nullptr, "browser-delayed-startup-finished", nullptr), BQ_OK);
  EXPECT_EQ(mPrefs.mCleared.size(), 1u);  // no longer observed
}

TEST_F(LoggingPrefObserverTest, ClearOnStartupCanBeTurnedOff) {
  mPrefs.mInts["logging.svcPrefE"] = 2;
  mPrefs.mBools["logging.config.clear_on_startup"] = false;
  ASSERT_EQ(RegisterLoggingPrefObserver(), BQ_OK);
  EXPECT_EQ(mObs->NotifyObservers(nullptr, "browser-delayed-startup-finished", nullptr), BQ_OK);
  EXPECT_TRUE(mPrefs.mCleared.empty());
  EXPECT_EQ(Level("svcPrefE"), LogLevel::Warning);
}

TEST_F(LoggingPrefObserverTest, NothingToObserveWithoutAPreferenceService) {
  SetObservablePreferences(nullptr);
  EXPECT_EQ(RegisterLoggingPrefObserver(), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_FALSE(mObs->HasObserversForTopic("browser-delayed-startup-finished"));
}

}  // namespace
}  // namespace halvane::testing
