/*
 * Checks how a channel redirect is put to its event sinks, how their verdicts become one answer,
 * and what the listener then sees. The first two tests drive the verify helper directly, with an
 * old channel that merely records the answer. The third opens a channel whose content is a
 * redirect, so that the base channel runs the helper and acts on the verdict. FakeSink plays both
 * the global sink, reached through the request hooks, and the channel's own sink, reached through
 * its notification callbacks. The last test covers the redirect history entry alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/bqAsyncRedirectVerifyHelper.h"
#include "vazazar/base/bqBaseChannel.h"
#include "vazazar/base/bqLoadGroup.h"
#include "vazazar/base/bqRedirectHistoryEntry.h"
#include "vazazar/base/bqSimpleURI.h"
#include "vazazar/base/tests/RequestTestSupport.h"

namespace requesttest {
namespace {

using halvane::net::bqAsyncRedirectVerifyHelper;
using halvane::net::bqBaseChannel;

bqCOMPtr<bqIURI> URI(const char* aSpec) {
  bqCOMPtr<bqIURIMutator> mutator;
  EXPECT_EQ(halvane::net::CreateSimpleURIMutator(BQ_GET_IID(bqIURIMutator),
                                                 reinterpret_cast<void**>(getter_AddRefs(mutator))),
            BQ_OK);
  bqCOMPtr<bqIURI> uri;
  EXPECT_EQ(mutator->SetSpec(bqDependentCString(aSpec)), BQ_OK);
  EXPECT_EQ(mutator->Finalize(getter_AddRefs(uri)), BQ_OK);
  return uri;
}

// A channel whose content is a text, or a redirect to another channel; it records the
// verification answers it gets.
class RedirectingChannel final : public bqBaseChannel {
 public:
  // With aRedirectTo set, opening the content yields that channel and aText is unused.
  RedirectingChannel(const char* aSpec, std::string aText, bqIChannel* aRedirectTo = nullptr)
      : mText(std::move(aText)), mRedirectTo(aRedirectTo) {
    bqCOMPtr<bqIURI> uri = URI(aSpec);
    SetURI(uri);
    EXPECT_EQ(SetOriginalURI(uri), BQ_OK);
  }
  bqresult OnRedirectVerifyCallback(bqresult aResult) override {
    mAnswers.push_back(aResult);
    // The tests that call the helper directly never open the channel, so its base class has no
    // redirect to finish; mRecordOnly keeps the answer from reaching it.
    return mRecordOnly ? BQ_OK : bqBaseChannel::OnRedirectVerifyCallback(aResult);
  }
  std::vector<bqresult> mAnswers;
  bool mRecordOnly = false;

 protected:
  bqresult OpenContentStream(bool, bqIInputStream** aStream, bqIChannel** aChannel) override {
    if (mRedirectTo) {
      *aChannel = bqCOMPtr<bqIChannel>(mRedirectTo).forget();
      return BQ_OK;
    }
    // The stream gets its own copy of the bytes, so it does not depend on how long mText lives.
    return BQ_NewByteInputStream(aStream, mText.data(), static_cast<uint32_t>(mText.size()),
                                 bqAssignmentType::Copy);
  }

 private:
  ~RedirectingChannel() override = default;
  std::string mText;
  bqCOMPtr<bqIChannel> mRedirectTo;
};

// A redirect party: answers at once, or later when the test says so.
class FakeSink final : public bqIChannelEventSink, public bqIInterfaceRequestor {
  BQ_DECL_ISUPPORTS
 public:
  // AnswerNow calls the callback from inside the request, VetoNow reports through the return value
  // and leaves the callback alone, and AnswerLater keeps the callback until the test calls
  // AnswerNow(). VetoNow is used here with failure codes only, since a success would promise a
  // callback that never comes.
  enum class Mode { AnswerNow, VetoNow, AnswerLater };
  FakeSink(const char* aName, Mode aMode, bqresult aAnswer, std::vector<std::string>* aLog)
      : mName(aName), mMode(aMode), mAnswer(aAnswer), mLog(aLog) {}
  bqresult AsyncOnChannelRedirect(bqIChannel*, bqIChannel*, uint32_t,
                                  bqIAsyncVerifyRedirectCallback* aCallback) override {
    mLog->push_back("asked " + mName);
    switch (mMode) {
      case Mode::AnswerNow:
        return aCallback->OnRedirectVerifyCallback(mAnswer);
      case Mode::VetoNow:
        return mAnswer;
      case Mode::AnswerLater:
        mPending = aCallback;
        return BQ_OK;
    }
    return BQ_OK;
  }
  bqresult GetInterface(const bqIID& aIID, void** aResult) override {
    // Lets the sink serve as a channel's notification callbacks: asked for bqIChannelEventSink, it
    // returns itself.
    return QueryInterface(aIID, aResult);
  }
  void AnswerNow() {
    ASSERT_TRUE(mPending);
    // The callback leaves mPending before it is called, so a sink gives a kept answer once and
    // drops its reference to the helper afterwards.
    bqCOMPtr<bqIAsyncVerifyRedirectCallback> callback = std::move(mPending);
    EXPECT_EQ(callback->OnRedirectVerifyCallback(mAnswer), BQ_OK);
  }
  std::string mName;
  Mode mMode;
  bqresult mAnswer;
  // Borrowed from the fixture, so a sink must not be asked after the fixture is gone.
  std::vector<std::string>* mLog;
  bqCOMPtr<bqIAsyncVerifyRedirectCallback> mPending;

 private:
  ~FakeSink() = default;
};

BQ_IMPL_ISUPPORTS(FakeSink, bqIChannelEventSink, bqIInterfaceRequestor)

class RedirectTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    sGlobal = nullptr;
  }
  void TearDown() override {
    // The static pointer would outlive the fixture, and the sink points into its mLog. It is
    // released before the base class takes the thread manager down.
    sGlobal = nullptr;
    RequestTest::TearDown();
  }
  static uint32_t GlobalSinks(bqIChannelEventSink** aSinks, uint32_t) {
    if (!sGlobal) {
      return 0;
    }
    // Each slot filled carries a reference for the caller, and the return value says how many
    // slots were filled. At most one is written, so the array's capacity is not consulted.
    aSinks[0] = bqCOMPtr<bqIChannelEventSink>(sGlobal.get()).forget();
    return 1;
  }
  static halvane::net::RequestHooks Hooks() {
    halvane::net::RequestHooks hooks = halvane::net::GetRequestHooks();
    hooks.globalRedirectSinks = GlobalSinks;
    return hooks;
  }
  static inline RefPtr<FakeSink> sGlobal;
  // As a member, the override is in force from the fixture's construction to its destruction,
  // which covers SetUp and TearDown as well.
  halvane::AutoSeamOverride<halvane::net::RequestHooks> mHooks{halvane::net::RequestSeam(),
                                                               Hooks()};
  std::vector<std::string> mLog;
};

TEST_F(RedirectTest, TheVerificationAsksEveryPartyAndDeliversOneAnswer) {
  using Mode = FakeSink::Mode;
  struct Case {
    const char* name;
    bool global;
    Mode globalMode;
    bqresult globalAnswer;
    bool own;
    Mode ownMode;
    bqresult ownAnswer;
    uint32_t flags;
    // The expected log in order: the global sink is asked before the channel's own.
    std::vector<std::string> asked;
    bqresult answer;
  };
  const uint32_t temporary = bqIChannelEventSink::REDIRECT_TEMPORARY;
  // The rows differ in how an answer arrives. A veto from the global sink, asked first, means the
  // own sink is not asked at all. A veto from the own sink comes when the global one has already
  // been asked and still owes its answer. The transparent row gives both sinks a veto, so its
  // BQ_OK shows that neither was consulted.
  const Case cases[] = {
      {"no party",
       false,
       Mode::AnswerNow,
       BQ_OK,
       false,
       Mode::AnswerNow,
       BQ_OK,
       temporary,
       {},
       BQ_OK},
      {"synchronous answers",
       true,
       Mode::AnswerNow,
       BQ_OK,
       true,
       Mode::AnswerNow,
       BQ_OK,
       temporary,
       {"asked global", "asked own"},
       BQ_OK},
      {"the first failure wins",
       true,
       Mode::AnswerLater,
       BQ_ERROR_ABORT,
       true,
       Mode::VetoNow,
       BQ_ERROR_CONTENT_BLOCKED,
       temporary,
       {"asked global", "asked own"},
       BQ_ERROR_CONTENT_BLOCKED},
      {"a global veto stops the asking",
       true,
       Mode::VetoNow,
       BQ_ERROR_ABORT,
       true,
       Mode::AnswerNow,
       BQ_OK,
       temporary,
       {"asked global"},
       BQ_ERROR_ABORT},
      {"transparent asks nobody",
       true,
       Mode::VetoNow,
       BQ_ERROR_ABORT,
       true,
       Mode::VetoNow,
       BQ_ERROR_ABORT,
       bqIChannelEventSink::REDIRECT_TRANSPARENT,
       {},
       BQ_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mLog.clear();
    sGlobal = c.global ? new FakeSink("global", c.globalMode, c.globalAnswer, &mLog) : nullptr;
    RefPtr<RedirectingChannel> oldChannel = new RedirectingChannel("test:old", "");
    oldChannel->mRecordOnly = true;
    RefPtr<RedirectingChannel> newChannel = new RedirectingChannel("test:new", "");
    // Made for every row but attached only when c.own is set; unattached, it must not appear in
    // the log.
    RefPtr<FakeSink> own = new FakeSink("own", c.ownMode, c.ownAnswer, &mLog);
    if (c.own) {
      ASSERT_EQ(oldChannel->SetNotificationCallbacks(own), BQ_OK);
    }
    RefPtr<bqAsyncRedirectVerifyHelper> helper = new bqAsyncRedirectVerifyHelper();
    ASSERT_EQ(helper->Init(oldChannel, newChannel, c.flags), BQ_OK);
    // Ends when the expected parties have been asked or an answer has come, whichever is first.
    // For rows that expect nobody it is true at once, and the second wait below does the work.
    ASSERT_TRUE(
        SpinUntil([&] { return mLog.size() == c.asked.size() || !oldChannel->mAnswers.empty(); }));
    if (sGlobal && sGlobal->mPending) {
      // Its later failure comes after the own sink's veto, which therefore wins.
      sGlobal->AnswerNow();
    }
    ASSERT_TRUE(SpinUntil([&] { return !oldChannel->mAnswers.empty(); }));
    // Empties the event queue without waiting for new events, so a second delivery would be caught
    // by the comparison below.
    while (halvane::ProcessNextEventOn(nullptr, false)) {
    }
    EXPECT_EQ(mLog, c.asked);
    EXPECT_EQ(oldChannel->mAnswers, std::vector<bqresult>{c.answer}) << "exactly one answer";
    // By now each party asked has replied, so the helper has nothing left to count and must refuse
    // another answer.
    EXPECT_EQ(helper->OnRedirectVerifyCallback(BQ_OK), BQ_ERROR_UNEXPECTED)
        << "no answer is outstanding";
  }
}

TEST_F(RedirectTest, ALateFailureIsDeliveredAtOnceWhileOthersAreOutstanding) {
  // The global sink is asked first but replies last, and with success, so the failure has to be
  // delivered while one answer is still missing.
  sGlobal = new FakeSink("global", FakeSink::Mode::AnswerLater, BQ_OK, &mLog);
  RefPtr<FakeSink> own = new FakeSink("own", FakeSink::Mode::AnswerLater, BQ_ERROR_ABORT, &mLog);
  RefPtr<RedirectingChannel> oldChannel = new RedirectingChannel("test:old", "");
  oldChannel->mRecordOnly = true;
  ASSERT_EQ(oldChannel->SetNotificationCallbacks(own), BQ_OK);
  RefPtr<RedirectingChannel> newChannel = new RedirectingChannel("test:new", "");
  RefPtr<bqAsyncRedirectVerifyHelper> helper = new bqAsyncRedirectVerifyHelper();
  ASSERT_EQ(helper->Init(oldChannel, newChannel, bqIChannelEventSink::REDIRECT_PERMANENT), BQ_OK);
  // Both sinks must hold their callbacks before either answers, or AnswerNow would find nothing
  // pending.
  ASSERT_TRUE(SpinUntil([&] { return mLog.size() == 2; }));
  own->AnswerNow();
  ASSERT_TRUE(SpinUntil([&] { return !oldChannel->mAnswers.empty(); }));
  EXPECT_EQ(oldChannel->mAnswers, std::vector<bqresult>{BQ_ERROR_ABORT});
  sGlobal->AnswerNow();  // counted, but nothing more is delivered
  while (halvane::ProcessNextEventOn(nullptr, false)) {
  }
  EXPECT_EQ(oldChannel->mAnswers, std::vector<bqresult>{BQ_ERROR_ABORT});
}

// The listener sees a single request whatever happens. When the redirect is allowed, the new
// channel supplies start, data and stop; when it is vetoed, the old channel reports start and a
// stop with the veto's code, without data.
TEST_F(RedirectTest, AChannelRedirectingFromItsContentHandsTheListenerToTheNewChannel) {
  struct Case {
    const char* name;
    bqresult veto;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"allowed", BQ_OK, {"start", "data 0 10", "stop 00000000"}},
      {"vetoed", BQ_ERROR_CONTENT_BLOCKED, {"start", "stop " + Hex(BQ_ERROR_CONTENT_BLOCKED)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sGlobal = new FakeSink("global",
                           c.veto == BQ_OK ? FakeSink::Mode::AnswerNow : FakeSink::Mode::VetoNow,
                           c.veto, &mLog);
    RefPtr<RedirectingChannel> newChannel = new RedirectingChannel("test:new", "redirected");
    RefPtr<RedirectingChannel> oldChannel = new RedirectingChannel("test:old", "", newChannel);
    RefPtr<halvane::net::bqLoadGroup> group = new halvane::net::bqLoadGroup();
    ASSERT_EQ(oldChannel->SetLoadGroup(group), BQ_OK);
    // Set on the old channel only, so the private mode found on the new channel below must have
    // been copied by the redirect.
    ASSERT_EQ(oldChannel->SetPrivate(true), BQ_OK);
    RefPtr<RecordingListener> listener = new RecordingListener();
    // Only compared, never dereferenced; the local references keep both channels alive.
    bqIRequest* stoppedBy = nullptr;
    listener->mOnStop = [&](bqIRequest* aRequest) { stoppedBy = aRequest; };
    ASSERT_EQ(oldChannel->AsyncOpen(listener), BQ_OK);
    bool pending = false;
    // No event has run since AsyncOpen, so the redirect is still undecided even when the sink
    // answers at once.
    ASSERT_EQ(oldChannel->IsPending(&pending), BQ_OK);
    EXPECT_TRUE(pending) << "waiting on the redirect";
    ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
    while (halvane::ProcessNextEventOn(nullptr, false)) {
    }
    EXPECT_EQ(listener->Faults(), std::vector<std::string>{});
    // The old channel's stop never reaches the listener: one start and one stop in all.
    EXPECT_EQ(listener->Calls(), c.calls);
    if (c.veto == BQ_OK) {
      // The cast goes through bqIChannel to name one bqIRequest base, so both sides of the
      // comparison point to the same subobject.
      EXPECT_EQ(stoppedBy, static_cast<bqIRequest*>(static_cast<bqIChannel*>(newChannel.get())));
      uint32_t flags = 0;
      ASSERT_EQ(newChannel->GetLoadFlags(&flags), BQ_OK);
      EXPECT_TRUE(flags & bqBaseChannel::LOAD_REPLACE);
      bool value = false, overridden = false;
      ASSERT_EQ(newChannel->IsPrivateModeOverriden(&value, &overridden), BQ_OK);
      EXPECT_TRUE(overridden && value) << "the private flag is carried over";
      bqresult status = BQ_OK;
      ASSERT_EQ(oldChannel->GetStatus(&status), BQ_OK);
      // The listener saw success from the new channel, while the old channel itself ends with the
      // redirect status.
      EXPECT_EQ(status, BQ_BINDING_REDIRECTED);
    } else {
      EXPECT_EQ(stoppedBy, static_cast<bqIRequest*>(static_cast<bqIChannel*>(oldChannel.get())));
    }
    // Starts at 1 so that the 0 must come from the call. It means that neither channel is left
    // active in the group, on the allowed path as on the vetoed one.
    uint32_t active = 1;
    ASSERT_EQ(group->GetActiveCount(&active), BQ_OK);
    EXPECT_EQ(active, 0u);
  }
}

TEST_F(RedirectTest, AHistoryEntryKeepsWhatItWasMadeWith) {
  struct Case {
    const char* referrer;
    const char* address;
  };
  // The first row has neither referrer nor address: null must come back as null and the empty text
  // as empty.
  for (const Case& c : {Case{nullptr, ""}, Case{"test:referrer", "192.0.2.7"}}) {
    bqCOMPtr<bqIURI> referrer = c.referrer ? URI(c.referrer) : nullptr;
    RefPtr<halvane::net::bqRedirectHistoryEntry> entry =
        new halvane::net::bqRedirectHistoryEntry(nullptr, referrer, bqDependentCString(c.address));
    bqCOMPtr<bqIURI> got;
    ASSERT_EQ(entry->GetReferrerURI(getter_AddRefs(got)), BQ_OK);
    // Compares pointers: the entry returns the very object it was given, not an equal copy.
    EXPECT_EQ(got, referrer);
    bqCString address;
    ASSERT_EQ(entry->GetRemoteAddress(address), BQ_OK);
    EXPECT_EQ(std::string(address.get(), address.Length()), c.address);
  }
}

}  // namespace
}  // namespace requesttest
