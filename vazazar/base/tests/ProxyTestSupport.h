// Fixtures of the proxy service tests: the I/O service with "http", "https", "ws" and "file"
// handlers, a proxy service made fresh for each test, a recorder of resolution answers, a
// scripted PAC evaluator and a test clock for the disabled-proxy table.
#ifndef VAZAZAR_BASE_TESTS_PROXYTESTSUPPORT_H_
#define VAZAZAR_BASE_TESTS_PROXYTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/ProxyNeighbours.h"
#include "vazazar/base/bqProtocolProxyService.h"
#include "vazazar/base/tests/IOServiceTestSupport.h"

namespace halvane::net::testing {

// The handler the I/O service uses for aScheme in these tests (a plain test handler unless a
// test installed another; null removes the override).
bqIProtocolHandler* ProxyTestHandlerFor(const char* aScheme);
void SetProxyTestHandler(const char* aScheme, bqIProtocolHandler* aHandler);

// "http a:3128, direct" (type, then host:port when there is a host); "" for no chain.
std::string DescribeChain(bqIProxyInfo* aChain);

// Every OnProxyAvailable, described.
class RecordingProxyCallback final : public bqIProtocolProxyCallback {
  BQ_DECL_ISUPPORTS
 public:
  bqresult OnProxyAvailable(bqICancelable* aRequest, bqIChannel* aChannel, bqIProxyInfo* aProxy,
                            bqresult aStatus) override;
  struct Answer {
    std::string mChain;
    bqresult mStatus;
    bool mOnMainThread;
  };
  std::vector<Answer> mAnswers;
  bqCOMPtr<bqIProxyInfo> mLastChain;

 private:
  ~RecordingProxyCallback() = default;
};

// Answers PAC queries from a table of host -> PAC string, on the thread it runs on; records the
// thread names and the scripts it was given. Its state is shared with the test through mState.
struct ScriptedPACState {
  halvane::detail::MutexImpl mLock;
  std::map<std::string, std::string> mAnswers;  // host -> PAC string
  std::vector<std::string> mScripts;            // "url|text"
  std::vector<std::string> mQueryThreads;
  bool mFailQueries = false;
  int mShutdowns = 0;
};
ScriptedPACState& ScriptedPAC();
PACEvaluator* NewScriptedPACEvaluator();

class ProxyServiceTest : public IOServiceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new service after the preferences of the test are set.
  RefPtr<bqProtocolProxyService> StartProxyService();
  // AsyncResolve of aSpec, events run until the answer; the answer's chain.
  std::string Resolve(const char* aSpec, uint32_t aFlags = 0);
  void SetClock(int64_t aSeconds);

  RefPtr<bqProtocolProxyService> mProxy;
  ProxyHooks mProxyHooks;
  std::optional<halvane::AutoSeamOverride<ProxyHooks>> mProxyOverride;
  std::optional<halvane::AutoSeamOverride<NetworkHooks>> mNetworkOverride;
};

}  // namespace halvane::net::testing

#endif  // VAZAZAR_BASE_TESTS_PROXYTESTSUPPORT_H_
