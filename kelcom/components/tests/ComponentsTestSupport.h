// Shared pieces of the component tests: a fixture that makes the test thread the main thread and
// runs a fresh component manager for each test, hooks whose values a test sets, and small
// components to register at run time.
#ifndef KELCOM_COMPONENTS_TESTS_COMPONENTSTESTSUPPORT_H_
#define KELCOM_COMPONENTS_TESTS_COMPONENTSTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqIComponentManager.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"

namespace halvane::testing {

// What the installed hooks answer; tests change it before InitManager or between parses.
struct TestEnvironment {
  uint32_t mProcessType = 0;
  bool mBackgroundTask = false;
  std::string mEngineDir;  // Windows path, empty for none
  std::string mAppDir;
  components::ManifestValues mValues;
  bool mChromeRegistry = true;
  // One line per chrome-registry call: "content 12 args... flags=4".
  std::vector<std::string> mChromeCalls;
};

TestEnvironment& Env();

class ComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the process's manager with the current environment.
  void InitManager();
  void ShutdownManager();
  // The console's messages so far, oldest first.
  std::vector<std::string> ConsoleMessages();
  // Runs the main thread's queued events (category notifications).
  void RunPendingEvents();

  bqComponentManager* Manager() { return bqComponentManager::gComponentManager; }
};

// The Windows path of a file of tests/data.
std::u16string TestDataPath(const char* aName);

// An object that counts its instances and observes topics into a shared log.
class TestService final : public bqIObserver {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  explicit TestService(std::vector<std::string>* aLog = nullptr) : mLog(aLog) {}
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  std::vector<std::string>* mLog;

 private:
  ~TestService() = default;
};

// A factory whose CreateInstance runs a test-supplied function.
class FunctionFactory final : public bqIFactory {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  using Function = bqresult (*)(void* aClosure, const bqIID& aIID, void** aResult);
  FunctionFactory(Function aFunction, void* aClosure) : mFunction(aFunction), mClosure(aClosure) {}
  bqresult CreateInstance(const bqIID& aIID, void** aResult) override {
    return mFunction(aClosure(), aIID, aResult);
  }
  void* aClosure() const { return mClosure; }

 private:
  ~FunctionFactory() = default;
  Function mFunction;
  void* mClosure;
};

// Makes a new TestService asked for aIID.
bqresult NewTestService(void* aClosure, const bqIID& aIID, void** aResult);

}  // namespace halvane::testing

#endif  // KELCOM_COMPONENTS_TESTS_COMPONENTSTESTSUPPORT_H_
