// Shared pieces of the services tests: a fixture that makes the test thread the main thread and
// gives every test a fresh observer and console service, and a scriptable observer.
#ifndef KELCOM_SERVICES_TESTS_SERVICESTESTSUPPORT_H_
#define KELCOM_SERVICES_TESTS_SERVICESTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserverService.h"

namespace halvane::testing {

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  bqCOMPtr<bqIObserverService> mObs;
};

// Appends its name to a shared log on every Observe, then runs an optional action.
class RecordingObserver final : public bqIObserver, public bqSupportsWeakReference {
  BQ_DECL_ISUPPORTS

 public:
  RecordingObserver(std::string aName, std::vector<std::string>* aLog)
      : mName(std::move(aName)), mLog(aLog) {}

  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  std::string mName;
  std::vector<std::string>* mLog;
  std::function<void()> mAction;
  std::u16string mLastData;
  bool mLastDataWasNull = false;
  bqISupports* mLastSubject = nullptr;

 private:
  ~RecordingObserver() = default;
};

// An observer that cannot be held weakly.
class StrongOnlyObserver final : public bqIObserver {
  BQ_DECL_ISUPPORTS

 public:
  explicit StrongOnlyObserver(int* aCalls) : mCalls(aCalls) {}
  bqresult Observe(bqISupports*, const char*, const char16_t*) override {
    ++*mCalls;
    return BQ_OK;
  }

 private:
  ~StrongOnlyObserver() = default;
  int* mCalls;
};

}  // namespace halvane::testing

#endif  // KELCOM_SERVICES_TESTS_SERVICESTESTSUPPORT_H_
