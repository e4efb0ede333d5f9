// Negotiate tokens made on the background task pool and answered on the main thread, with the
// channel-binding certificate collected only for the first challenge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/encoding/Base64.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/auth/AuthNeighbours.h"
#include "vazazar/auth/bqIAuthTokenModule.h"
#include "vazazar/auth/tests/NegotiateTestSupport.h"

namespace halvane::net::testing {
namespace {

class Answers final : public bqIHttpAuthenticatorCallback {
  // The count is thread-safe because generation runs on the pool, where a reference to the
  // callback may be taken or dropped.
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnCredentialsGenerated(const bqACString& aCredentials, uint32_t aFlags, bqresult aResult,
                                  bqISupports*, bqISupports*) override {
    // This also guards mSeen, which has no lock: the test reads it on the main thread while it
    // waits for answers.
    EXPECT_TRUE(BQ_IsMainThread());
    mSeen.push_back({bqCString(aCredentials).get(), aFlags, aResult});
    return BQ_OK;
  }
  struct Answer {
    std::string mCredentials;
    uint32_t mFlags;
    bqresult mResult;
  };
  std::vector<Answer> mSeen;

 private:
  ~Answers() = default;
};
BQ_IMPL_ISUPPORTS(Answers, bqIHttpAuthenticatorCallback)

int gCertificateAsks = 0;
// Stands in for the server certificate with the four bytes "CERT" and counts its calls. The
// scripted library echoes its input, so the bytes can be recognised in the credentials.
bqresult TestCertificate(bqISupports*, bqTArray<uint8_t>& aDER) {
  ++gCertificateAsks;
  for (char c : std::string("CERT")) aDER.AppendElement(uint8_t(c));
  return BQ_OK;
}

std::string Encoded(const char* aToken) {
  bqCString out;
  EXPECT_EQ(BQ_OK, Base64Encode(bqCString(aToken), out));
  return out.get();
}

class NegotiateThreads : public NegotiateTest {
 protected:
  void SetUp() override {
    NegotiateTest::SetUp();
    // Started last, once the preferences and the library path are in place for the tasks.
    ASSERT_EQ(BQ_OK, BackgroundEventTarget::StartBackgroundPools());
  }
  void TearDown() override {
    // The pools stop before the base fixture unloads the GSSAPI library, so that no task is still
    // running code in it. The test below has already stopped them once, so this call must tolerate
    // a repeat.
    BackgroundEventTarget::ShutdownBackgroundPools();
    NegotiateTest::TearDown();
  }
};

TEST_F(NegotiateThreads, TokensAreMadeOnThePoolAndAnsweredOnTheMainThread) {
  // Starts from a copy of the current hooks, so that only the certificate source changes. The
  // guard keeps the override in force for the length of the test.
  AuthHooks hooks = GetAuthHooks();
  hooks.serverCertificate = TestCertificate;
  halvane::AutoSeamOverride guard(AuthSeam(), hooks);
  gCertificateAsks = 0;
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue("network.negotiate-auth.trusted-uris",
                                                bqCString("server.test")));
  RefPtr<AuthChannel> channel = new AuthChannel("https://www.server.test/");
  RefPtr<bqHttpNegotiateAuth> auth = bqHttpNegotiateAuth::GetOrCreate();
  bqCOMPtr<bqISupports> session;
  bqISupports* continuation = nullptr;
  bool invalid = false;
  ASSERT_EQ(BQ_OK, auth->ChallengeReceived(channel, bqCString("Negotiate"), false,
                                           getter_AddRefs(session), &continuation, &invalid));
  bqCOMPtr<bqISupports> module = continuation;
  // module holds its own reference by now, so the one that ChallengeReceived handed over is given
  // back.
  continuation->Release();
  // Channel binding is asked for with the SSPI family; the module made above stays GSSAPI.
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue("network.auth.use-sspi", true));

  RefPtr<Answers> answers = new Answers();
  // One opening challenge, one with a server token, and one whose token makes the library fail.
  const std::string challenges[] = {"Negotiate", "Negotiate " + Encoded("abc"),
                                    "Negotiate " + Encoded("empty")};
  for (const std::string& challenge : challenges) {
    bqCOMPtr<bqICancelable> cancel;
    ASSERT_EQ(BQ_OK, auth->StartCredentialGeneration(channel, answers, bqCString(challenge.c_str()),
                                                     false, bqString(), bqString(), bqString(),
                                                     session, module, getter_AddRefs(cancel)));
    // Reading the count after the start is correct only because answers arrive through the event
    // loop, which has not run since. An answer given inside StartCredentialGeneration would
    // already be counted here, and the wait below would not end.
    const size_t before = answers->mSeen.size();
    ASSERT_TRUE(SpinEventLoopUntil("credentials", [&] { return answers->mSeen.size() > before; }));
  }
  ASSERT_EQ(3u, answers->mSeen.size());
  // The challenge has no token, yet the answer is "next:CERT" and not "first": the certificate
  // bytes went to the library as the input of the opening step.
  EXPECT_EQ("Negotiate " + Encoded("next:CERT"), answers->mSeen[0].mCredentials);
  EXPECT_EQ(BQ_OK, answers->mSeen[0].mResult);
  EXPECT_EQ(1u, answers->mSeen[0].mFlags);
  EXPECT_EQ("Negotiate " + Encoded("next:abc"), answers->mSeen[1].mCredentials);
  // The start itself returned BQ_OK, so a failed token step is reported only through the callback.
  EXPECT_EQ(BQ_ERROR_FAILURE, answers->mSeen[2].mResult);
  EXPECT_EQ(1, gCertificateAsks);  // only the token-less first challenge

  // A cancel reports at once and the late result reports nothing.
  bqCOMPtr<bqICancelable> cancel;
  ASSERT_EQ(BQ_OK, auth->StartCredentialGeneration(channel, answers,
                                                   bqCString(("Negotiate " + Encoded("x")).c_str()),
                                                   false, bqString(), bqString(), bqString(),
                                                   session, module, getter_AddRefs(cancel)));
  ASSERT_EQ(BQ_OK, cancel->Cancel(BQ_ERROR_ABORT));
  // Checked without running the event loop, so the answer must come from inside Cancel, with the
  // status that was passed to it.
  ASSERT_EQ(4u, answers->mSeen.size());
  EXPECT_EQ(BQ_ERROR_ABORT, answers->mSeen[3].mResult);
  BackgroundEventTarget::ShutdownBackgroundPools();  // the task has run when this returns
  // Drains what the finished task may have posted to the main thread. The false argument means not
  // to wait, so the loop ends when the queue is empty, or after 100 events at the latest.
  for (int i = 0; i < 100 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  EXPECT_EQ(4u, answers->mSeen.size());
  // A null callback is refused by the call itself, even though the pools are shut down by now.
  EXPECT_EQ(BQ_ERROR_INVALID_ARG,
            auth->StartCredentialGeneration(channel, nullptr, bqCString("Negotiate"), false,
                                            bqString(), bqString(), bqString(), session, module,
                                            getter_AddRefs(cancel)));
}

}  // namespace
}  // namespace halvane::net::testing
