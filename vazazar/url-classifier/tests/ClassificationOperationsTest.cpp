// The shared classification operations and the channel classifier service: flags from tables,
// annotation, the protection gates, the pairwise entity-list URI, blocking with the listeners'
// veto, and priority lowering.
#include <gtest/gtest.h>

#include "vazazar/url-classifier/ChannelClassifierService.h"
#include "vazazar/url-classifier/UrlClassifierCommon.h"
#include "vazazar/url-classifier/tests/UrlClassifierTestSupport.h"

namespace urlclassifiertest {
namespace {

using namespace halvane::net;
using CC = bqIClassifiedChannel;
namespace CBE = ContentBlockingEvent;

// Calls aAction on the blocked-channel object and keeps what it saw.
class DecidingListener final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  // A null action is allowed: the listener then records the topic and reason but takes no
  // decision, which tests use for a listener that stays silent.
  explicit DecidingListener(std::function<void(bqIUrlClassifierBlockedChannel*)> aAction)
      : mAction(std::move(aAction)) {}
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t*) override {
    mTopics.push_back(aTopic);
    bqCOMPtr<bqIUrlClassifierBlockedChannel> blocked;
    EXPECT_EQ(BQ_OK, CallQueryInterface(aSubject, getter_AddRefs(blocked)));
    // Starts at a value the tests do not expect, so a GetReason that succeeded without writing
    // would show in mReasons.
    uint8_t reason = 0xff;
    EXPECT_EQ(BQ_OK, blocked->GetReason(&reason));
    mReasons.push_back(reason);
    if (mAction) {
      mAction(blocked);
    }
    return BQ_OK;
  }
  // These three are public because the tests read the records directly, and clear mReasons between
  // decisions.
  std::function<void(bqIUrlClassifierBlockedChannel*)> mAction;
  std::vector<std::string> mTopics;
  std::vector<uint8_t> mReasons;

 private:
  // Private because the object is reference-counted: it is destroyed through Release, not by a
  // direct delete.
  ~DecidingListener() = default;
};
BQ_IMPL_ISUPPORTS(DecidingListener, bqIObserver)

class ClassificationOperationsTest : public UrlClassifierTest {
 protected:
  // The service is a singleton that lives on after the test. A listener left registered would go
  // on deciding for channels of later tests, so all of them are removed here, even when an
  // assertion ended the test early.
  void TearDown() override {
    for (const auto& listener : mListeners) {
      (void)ChannelClassifierService::GetSingleton()->RemoveListener(listener);
    }
    mListeners.clear();
    UrlClassifierTest::TearDown();
  }
  // Registers the listener and files it in mListeners, where TearDown finds it. A test that
  // removes one itself must either clear the vector or have a second registration left to remove.
  RefPtr<DecidingListener> AddListener(
      std::function<void(bqIUrlClassifierBlockedChannel*)> aAction) {
    RefPtr<DecidingListener> listener = new DecidingListener(std::move(aAction));
    EXPECT_EQ(BQ_OK, ChannelClassifierService::GetSingleton()->AddListener(listener));
    mListeners.push_back(listener);
    return listener;
  }
  std::vector<RefPtr<DecidingListener>> mListeners;
};

// Flags of matching prefixes are combined, and the default is used when no prefix fits.
// "base-track-digest256" and "other" fit neither prefix and give CLASSIFIED_TRACKING; the ads and
// analytics tables give their two flags together, 0x60, without the default; an empty list gives
// the default.
TEST_F(ClassificationOperationsTest, FlagsFromTablesAndJoinTables) {
  const std::vector<ClassificationPrefixFlag> prefixes = {
      {"ads-track-", CC::CLASSIFIED_TRACKING_AD},
      {"analytics-track-", CC::CLASSIFIED_TRACKING_ANALYTICS}};
  struct Row {
    bqCStringArray mTables;
    uint32_t mExpected;
  } rows[] = {
      {Tables({"base-track-digest256", "other"}), CC::CLASSIFIED_TRACKING},
      {Tables({"ads-track-digest256", "analytics-track-digest256"}), 0x60},
      {Tables({}), CC::CLASSIFIED_TRACKING},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.mExpected,
              UrlClassifierCommon::FlagsFromTables(row.mTables, prefixes, CC::CLASSIFIED_TRACKING));
  }
  // The string starts with content to show that JoinTables replaces it and does not append. The
  // empty list further down must likewise clear the earlier "a,b".
  bqCString joined("junk");
  UrlClassifierCommon::JoinTables(Tables({"a", "b"}), joined);
  EXPECT_STREQ("a,b", joined.get());
  UrlClassifierCommon::JoinTables(Tables({}), joined);
  EXPECT_TRUE(joined.IsEmpty());
}

// The same annotation on two channels. A first-party load gets its flag in the first-party field,
// with no event and an unchanged priority; a third-party load gets the third-party flag, one event
// and a lowered priority.
TEST_F(ClassificationOperationsTest, AnnotationOfFirstAndThirdPartyLoads) {
  // Set before both halves, so the unchanged priority of the first-party load is due to its party
  // and not to the preference.
  SetBoolPref("privacy.trackingprotection.lower_network_priority", true);
  RefPtr<ClassifierTestChannel> first = ClassifierTestChannel::Make({.mThirdParty = false});
  UrlClassifierCommon::AnnotateAndNotify(first, CC::CLASSIFIED_TRACKING,
                                         CBE::STATE_LOADED_LEVEL_1_TRACKING_CONTENT);
  EXPECT_EQ(CC::CLASSIFIED_TRACKING, first->mFirstPartyFlags);
  EXPECT_EQ(0u, first->mThirdPartyFlags);
  // The events are not cleared between the halves. This check makes sure that the single event
  // counted below belongs to the third-party channel.
  EXPECT_TRUE(RecordedEvents().empty());
  EXPECT_EQ(0, first->mPriority);

  RefPtr<ClassifierTestChannel> third = ClassifierTestChannel::Make();
  UrlClassifierCommon::AnnotateAndNotify(third, CC::CLASSIFIED_TRACKING,
                                         CBE::STATE_LOADED_LEVEL_1_TRACKING_CONTENT);
  EXPECT_EQ(CC::CLASSIFIED_TRACKING, third->mThirdPartyFlags);
  ASSERT_EQ(1u, RecordedEvents().size());
  EXPECT_EQ((RecordedEvent{third, CBE::STATE_LOADED_LEVEL_1_TRACKING_CONTENT, true}),
            RecordedEvents()[0]);
  EXPECT_EQ(bqISupportsPriority::PRIORITY_LOWEST, third->mPriority);
  EXPECT_EQ(bqIClassOfService::Throttleable, third->mClassFlags);
}

// Whether a flag counts as tracking can depend on private browsing: the content flag counts in
// private mode and not in normal mode. The basic tracking and Facebook flags count in normal mode
// already, and the consent-manager flag does not count even in private mode.
TEST_F(ClassificationOperationsTest, TrackingFlagsDependOnTheMode) {
  struct Row {
    uint32_t mFlags;
    bool mPrivate;
    bool mExpected;
  } rows[] = {
      {CC::CLASSIFIED_TRACKING_CONTENT, false, false},
      {CC::CLASSIFIED_TRACKING_CONTENT, true, true},
      {CC::CLASSIFIED_TRACKING, false, true},
      {CC::CLASSIFIED_SOCIALTRACKING_FACEBOOK, false, true},
      {CC::CLASSIFIED_CONSENTMANAGER, true, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.mExpected, UrlClassifierCommon::IsTrackingFlag(row.mFlags, row.mPrivate))
        << std::hex << row.mFlags << " private " << row.mPrivate;
  }
}

// The first part checks whether a channel comes under protection at all, by its kind; the second
// checks whether its earlier classification lets a protection feature process it.
TEST_F(ClassificationOperationsTest, ProtectionGates) {
  struct Row {
    const char* mName;
    ChannelSetup mSetup;
    bool mExpected;
  } rows[] = {
      {"third-party script", {}, true},
      {"top-level document", {.mContentPolicyType = 6}, false},
      {"not an HTTP channel", {.mHttp = false}, false},
  };
  for (const Row& row : rows) {
    RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make(row.mSetup);
    EXPECT_EQ(row.mExpected, UrlClassifierCommon::ShouldEnableProtectionForChannel(channel))
        << row.mName;
  }
  // Both channels carry the same consent-manager flag and differ in private browsing alone: the
  // private one is not processed, the normal one is.
  RefPtr<ClassifierTestChannel> consent = ClassifierTestChannel::Make({.mPrivate = true});
  consent->mThirdPartyFlags = CC::CLASSIFIED_CONSENTMANAGER;
  EXPECT_FALSE(UrlClassifierCommon::ShouldProcessWithProtectionFeature(consent));
  RefPtr<ClassifierTestChannel> normal = ClassifierTestChannel::Make();
  normal->mThirdPartyFlags = CC::CLASSIFIED_CONSENTMANAGER;
  EXPECT_TRUE(UrlClassifierCommon::ShouldProcessWithProtectionFeature(normal));
}

TEST_F(ClassificationOperationsTest, PairwiseEntityListURI) {
  RefPtr<ClassifierTestChannel> channel =
      ClassifierTestChannel::Make({.mSpec = "https://cdn.tracker.co.uk/a.js",
                                   .mTopLevelSpec = "https://www.news.example/story"});
  bqCOMPtr<bqIURI> uri;
  ASSERT_EQ(BQ_OK, UrlClassifierCommon::CreatePairwiseEntityListURI(channel, getter_AddRefs(uri)));
  ASSERT_TRUE(uri);
  bqCString spec;
  ASSERT_EQ(BQ_OK, uri->GetSpec(spec));
  EXPECT_STREQ("http://www.news.example/?resource=tracker.co.uk", spec.get());

  RefPtr<ClassifierTestChannel> underAbout =
      ClassifierTestChannel::Make({.mTopLevelSpec = "about:blank"});
  // Cleared so that the check below sees what the second call produced and not the URI from the
  // first.
  uri = nullptr;
  EXPECT_EQ(BQ_OK,
            UrlClassifierCommon::CreatePairwiseEntityListURI(underAbout, getter_AddRefs(uri)));
  // A page without a host gives success and a null URI, so a caller has to test the pointer as
  // well as the result code.
  EXPECT_FALSE(uri);
}

// With nobody registered to object, the channel is blocked: it is canceled through the
// classifier's own cancel with the given error, the table list is stored on it, and the load info
// receives a blocking reason.
TEST_F(ClassificationOperationsTest, BlockingWithoutListenersCancels) {
  RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
  // Starts as the opposite of the expected result, so Block must have been written by the call.
  BlockDecision decision = BlockDecision::Allow;
  ASSERT_EQ(BQ_OK,
            ChannelClassifierUtils::MaybeBlockChannel(
                channel, bqDependentCString("tracking-protection"), bqDependentCString("a,b"),
                BQ_ERROR_TRACKING_URI, CBE::STATE_REPLACED_TRACKING_CONTENT,
                CBE::STATE_ALLOWED_TRACKING_CONTENT, &decision));
  EXPECT_EQ(BlockDecision::Block, decision);
  EXPECT_TRUE(channel->mCanceledForClassifier);
  EXPECT_EQ(BQ_ERROR_TRACKING_URI, channel->mCanceledWith);
  EXPECT_EQ("a,b", channel->mMatchedList);
  bqCOMPtr<bqILoadInfo> info = LoadInfoOf(channel);
  EXPECT_EQ(2004u, info->RequestBlockingReason());
  ASSERT_EQ(1u, RecordedEvents().size());
  // The two events passed in are for the replace and allow outcomes. The blocked event is neither
  // of them, so it does not come from the arguments.
  EXPECT_EQ(CBE::STATE_BLOCKED_TRACKING_CONTENT, RecordedEvents()[0].mEvent);
}

// Listeners are asked in the order they were added and a later decision overrides an earlier one:
// allow followed by replace ends as Replace. A listener that decides nothing leaves the default,
// Block.
TEST_F(ClassificationOperationsTest, ListenersDecideInTurn) {
  struct Row {
    const char* mName;
    std::vector<std::function<void(bqIUrlClassifierBlockedChannel*)>> mActions;
    BlockDecision mExpected;
  } rows[] = {
      {"allow",
       {[](bqIUrlClassifierBlockedChannel* aChannel) { (void)aChannel->Allow(); }},
       BlockDecision::Allow},
      {"allow then replace",
       {[](bqIUrlClassifierBlockedChannel* aChannel) { (void)aChannel->Allow(); },
        [](bqIUrlClassifierBlockedChannel* aChannel) { (void)aChannel->Replace(); }},
       BlockDecision::Replace},
      {"silence", {nullptr}, BlockDecision::Block},
  };
  // The loop variable is not const because the actions are moved out of the row into their
  // listeners.
  for (Row& row : rows) {
    for (auto& action : row.mActions) {
      AddListener(std::move(action));
    }
    RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
    // The recorded events are shared by all rows, so without this the count in the allow case
    // could include events of an earlier row.
    RecordedEvents().clear();
    BlockDecision decision = BlockDecision::Block;
    ASSERT_EQ(BQ_OK,
              ChannelClassifierUtils::MaybeBlockChannel(
                  channel, bqDependentCString("tracking-protection"), bqDependentCString("t"),
                  BQ_ERROR_TRACKING_URI, CBE::STATE_REPLACED_TRACKING_CONTENT,
                  CBE::STATE_ALLOWED_TRACKING_CONTENT, &decision));
    EXPECT_EQ(row.mExpected, decision) << row.mName;
    // Cancellation goes with Block alone: exactly one cancel there, and for Allow and Replace a
    // count other than one.
    EXPECT_EQ(row.mExpected == BlockDecision::Block, channel->mCancels == 1) << row.mName;
    if (row.mExpected == BlockDecision::Allow) {
      ASSERT_EQ(1u, RecordedEvents().size());
      EXPECT_EQ((RecordedEvent{channel, CBE::STATE_ALLOWED_TRACKING_CONTENT, false}),
                RecordedEvents()[0]);
    }
    for (const auto& listener : mListeners) {
      // One entry per listener: even when an earlier listener has allowed the channel, the next is
      // still asked, and none is asked twice.
      EXPECT_EQ(std::vector<std::string>{"urlclassifier-before-block-channel"}, listener->mTopics);
      (void)ChannelClassifierService::GetSingleton()->RemoveListener(listener);
    }
    // Listeners of one row must not vote in the next: with those of the replace row still
    // registered, the silent row would end as Replace. The vector is emptied too, so TearDown does
    // not remove them a second time.
    mListeners.clear();
  }
}

// The reason a listener sees follows from the feature's name, and registrations are counted
// singly: adding the same listener twice means two notifications for one decision.
TEST_F(ClassificationOperationsTest, ReasonsAndListenerRegistrations) {
  RefPtr<DecidingListener> listener = AddListener(nullptr);
  RefPtr<ChannelClassifierService> service = ChannelClassifierService::GetSingleton();
  ASSERT_EQ(BQ_OK, service->AddListener(listener));  // twice
  RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
  for (const char* feature : {"emailtracking-protection", "fingerprinting-protection"}) {
    (void)ChannelClassifierService::DecideBeforeBlock(channel, bqDependentCString(feature),
                                                      bqDependentCString("t"));
  }
  // Two features times two registrations make four notifications: reason 0 twice for email
  // tracking, then 2 twice for fingerprinting.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 2, 2}), listener->mReasons);
  // Takes away one of the two registrations. The other is still needed for the last check and is
  // removed by TearDown, which holds the listener once.
  ASSERT_EQ(BQ_OK, service->RemoveListener(listener));
  // Emptied so that the size below counts the notifications of the next decision alone.
  listener->mReasons.clear();
  (void)ChannelClassifierService::DecideBeforeBlock(channel, bqDependentCString("x"),
                                                    bqDependentCString("t"));
  EXPECT_EQ(1u, listener->mReasons.size()) << "one registration is left";
}

// Lowering works through two separate means, class flags and priority, and each row shows which of
// them applies. With tailing on, an urgent load becomes throttleable but keeps priority 0, and a
// tail-forbidden load keeps its flags but gets the lowest priority. With tailing off, the urgent
// load gets both.
TEST_F(ClassificationOperationsTest, LowerPriorityKeepsUrgentLoads) {
  struct Row {
    uint32_t mClassFlags;
    bool mTailing;
    uint32_t mExpectedFlags;
    int32_t mExpectedPriority;
  } rows[] = {
      {bqIClassOfService::UrgentStart, true,
       bqIClassOfService::UrgentStart | bqIClassOfService::Throttleable, 0},
      {bqIClassOfService::TailForbidden, true, bqIClassOfService::TailForbidden,
       bqISupportsPriority::PRIORITY_LOWEST},
      {bqIClassOfService::UrgentStart, false,
       bqIClassOfService::UrgentStart | bqIClassOfService::Throttleable,
       bqISupportsPriority::PRIORITY_LOWEST},
  };
  for (const Row& row : rows) {
    SetBoolPref("network.http.tailing.enabled", row.mTailing);
    RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
    // Set before the call, because the helper's choice depends on the flags the channel already
    // has.
    channel->mClassFlags = row.mClassFlags;
    ChannelClassifierUtils::LowerPriorityHelper(channel);
    EXPECT_EQ(row.mExpectedFlags, channel->mClassFlags);
    EXPECT_EQ(row.mExpectedPriority, channel->mPriority);
  }
}

// With the example preference on, the channel is not allow-listed although its own answer would be
// yes. Turning the preference off on the same channel brings that answer back.
TEST_F(ClassificationOperationsTest, AllowListExampleHostAsksForThePrincipal) {
  SetBoolPref("channelclassifier.allowlist_example", true);
  RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
  channel->mAllowListed = true;  // the cookie-jar answer is not asked
  EXPECT_FALSE(ChannelClassifierUtils::IsAllowListed(channel));
  SetBoolPref("channelclassifier.allowlist_example", false);
  EXPECT_TRUE(ChannelClassifierUtils::IsAllowListed(channel));
}

// A code without a matching blocking reason ends the process and does not return an error. The
// death test runs the call in a child process and compares its error output with the pattern, in
// which the star is escaped because the text is a regular expression.
TEST_F(ClassificationOperationsTest, UnknownBlockingCodeStops) {
  RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
  EXPECT_DEATH((void)UrlClassifierCommon::MarkBlockedContent(
                   channel, BQ_ERROR_FAILURE, bqDependentCString("t"), bqCString(), bqCString()),
               "Missing bqILoadInfo::BLOCKING_REASON\\* for the classification error");
}

}  // namespace
}  // namespace urlclassifiertest
