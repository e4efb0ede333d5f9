// The locale-service tests' fixture: the test thread is the main thread of a parent process
// with a fresh preference store, fresh locale singletons, an engine directory ("ZreD") of its
// own and a fixed locale environment for the Windows layer. Observer topics are recorded.
#ifndef INTL_LOCALE_TESTS_LOCALETESTSUPPORT_H_
#define INTL_LOCALE_TESTS_LOCALETESTSUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"

namespace halvane::intl::testing {

using Strings = std::vector<std::string>;

Strings ToStrings(const bqTArray<bqCString>& aList);
bqTArray<bqCString> ToArray(const Strings& aList);
std::string Str(const bqACString& aText);

class TopicRecorder final : public bqIObserver {
  BQ_DECL_ISUPPORTS

 public:
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t*) override {
    mTopics.push_back(aTopic);
    return BQ_OK;
  }
  Strings mTopics;

 private:
  ~TopicRecorder() = default;
};

class LocaleTest : public halvane::testing::ScratchDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A process of another type than the parent (the content process is 2).
  void BecomeChildProcess();
  // A string preference as a user value, or as a default value.
  static void SetUserString(const char* aName, const char* aValue);
  static void SetDefaultString(const char* aName, const char* aValue);
  // The recorded topics since the last call, then forgets them.
  Strings TakeTopics();

  RefPtr<TopicRecorder> mRecorder;
};

}  // namespace halvane::intl::testing

#endif  // INTL_LOCALE_TESTS_LOCALETESTSUPPORT_H_
