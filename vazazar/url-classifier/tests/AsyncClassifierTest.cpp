// The asynchronous classifier with the test database: which features run, how lookups are
// shared and skipped, the order of processing and where it stops.
#include <gtest/gtest.h>

#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/url-classifier/AsyncChannelClassifier.h"
#include "vazazar/url-classifier/UrlClassifierExceptionList.h"
#include "vazazar/url-classifier/UrlClassifierFeatures.h"
#include "vazazar/url-classifier/tests/UrlClassifierTestSupport.h"

namespace urlclassifiertest {
namespace {

using namespace halvane::net;
using CC = bqIClassifiedChannel;

// Runs a channel through CheckChannelHelper and waits for the answer, so a test can read the
// channel's flags, its status and the database's lookup record as soon as Classify returns.
class AsyncClassifierTest : public UrlClassifierTest {
 protected:
  // Classifies and waits for the callback; false when classification did not start.
  bool Classify(bqIChannel* aChannel, bool aAnnotate, bool aBlock) {
    // The callback writes to this stack variable by reference, so this frame has to outlive it.
    // That is why a started classification is waited for here and not left running.
    int calls = 0;
    bqresult rv = AntiTrackingChannelClassifier::CheckChannelHelper(
        aChannel, [&calls] { ++calls; }, aAnnotate, aBlock);
    // Returns before the wait: a refused start does not call back, so the count would stay at 0
    // and the wait would have nothing to end it.
    if (BQ_FAILED(rv)) {
      return false;
    }
    EXPECT_TRUE(SpinUntil([&] { return calls > 0; }));
    (void)halvane::SpinEventLoopUntilEmpty();
    // The event loop was drained after the first callback, so a second one still queued at that
    // point shows up here as 2.
    EXPECT_EQ(1, calls);
    return true;
  }
  // Counts lookups by the start of their record, which is the table name followed by a space.
  size_t LookupsOf(const std::string& aTable) {
    size_t count = 0;
    for (const std::string& lookup : mDatabase->Lookups()) {
      // With position 0, rfind matches at the start of the record or not at all. The added space
      // keeps a table from being counted for a longer name that begins the same way. The
      // comparison adds 1 or 0.
      count += lookup.rfind(aTable + " ", 0) == 0;
    }
    return count;
  }
};

// Three calls that classify nothing. Deferred annotation succeeds and has already called back when
// it returns, since the count is read without spinning. With both kinds of feature off the start
// fails, and a null callback is an invalid argument.
TEST_F(AsyncClassifierTest, DeferredAnnotationOffCallsBackAtOnce) {
  RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
  int calls = 0;
  EXPECT_EQ(BQ_OK,
            AntiTrackingChannelClassifier::StartDeferredAnnotation(channel, [&calls] { ++calls; }));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(BQ_ERROR_FAILURE, AntiTrackingChannelClassifier::CheckChannelHelper(
                                  channel, [&calls] { ++calls; }, false, false));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG,
            AntiTrackingChannelClassifier::CheckChannelHelper(channel, nullptr, true, true));
  // The count is still 1 from the deferred call, so a refused start has not run its callback.
  EXPECT_EQ(1, calls);
}

// Two annotation features name the same table. It is looked up once, yet the match counts for
// both, so the flags of both end up on the channel.
TEST_F(AsyncClassifierTest, FeaturesSharingATableLookItUpOnce) {
  SetStringPref("urlclassifier.trackingAnnotationTable", "shared-digest256");
  SetStringPref("urlclassifier.features.socialtracking.annotate.blacklistTables",
                "shared-digest256");
  mDatabase->AddEntry("shared-digest256", "tracker.example/");
  RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
  ASSERT_TRUE(Classify(channel, true, false));
  EXPECT_EQ(1u, LookupsOf("shared-digest256"));
  EXPECT_EQ(CC::CLASSIFIED_TRACKING | CC::CLASSIFIED_SOCIALTRACKING, channel->mThirdPartyFlags);
  ASSERT_EQ(1u, channel->mMatchedTrackingLists.size()) << "the social annotation records none";
  EXPECT_EQ("shared-digest256", channel->mMatchedTrackingLists[0]);
}

// A host match in the entity list preference settles the feature before the database is asked.
TEST_F(AsyncClassifierTest, EntityListPreferenceSkipsEveryLookup) {
  SetStringPref("urlclassifier.trackingAnnotationTable", "ta-digest256");
  // The entity list is looked up with the pairwise URI, whose host is the top-level page's.
  SetStringPref("urlclassifier.trackingAnnotationWhitelistTable.testEntries", "site.example");
  // This entry would match the channel's URL, so the zero lookups and empty flags below come from
  // the entity list preference and not from a missing entry.
  mDatabase->AddEntry("ta-digest256", "tracker.example/");
  RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
  ASSERT_TRUE(Classify(channel, true, false));
  EXPECT_EQ(0u, LookupsOf("ta-digest256"));
  EXPECT_EQ(0u, channel->mThirdPartyFlags);
}

// No database entry is added: the match comes from the host preference alone and is reported under
// a fixed pseudo-table name in place of a real table.
TEST_F(AsyncClassifierTest, PreferenceHostsMatchWithTheirPseudoTable) {
  SetStringPref("urlclassifier.trackingAnnotationTable.testEntries", "tracker.example");
  RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
  ASSERT_TRUE(Classify(channel, true, false));
  EXPECT_EQ(CC::CLASSIFIED_TRACKING, channel->mThirdPartyFlags);
  ASSERT_EQ(1u, channel->mMatchedTrackingLists.size());
  EXPECT_EQ("annotation-blacklist-pref", channel->mMatchedTrackingLists[0]);
  ASSERT_EQ(1u, channel->mMatchedTrackingHashes.size());
  // 32 digest bytes make ten full groups of three and a rest of two. That is eleven Base64 groups
  // of four characters, 44 with the padding.
  EXPECT_EQ(44u, channel->mMatchedTrackingHashes[0].size()) << "Base64 of a SHA-256 digest";
}

// Features are processed in a fixed order: consent-manager annotation, tracking protection,
// tracking annotation. The block in the middle ends the run.
TEST_F(AsyncClassifierTest, ProcessingStopsAfterABlockingFeature) {
  SetStringPref("urlclassifier.features.consentmanager.annotate.blocklistTables", "cm-digest256");
  SetStringPref("urlclassifier.trackingTable", "tp-digest256");
  SetStringPref("urlclassifier.trackingAnnotationTable", "ta-digest256");
  // All three tables match the same URL, so what is missing from the result is due to the
  // processing order and not to a failed lookup.
  for (const char* table : {"cm-digest256", "tp-digest256", "ta-digest256"}) {
    mDatabase->AddEntry(table, "tracker.example/script.js");
  }
  RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
  ASSERT_TRUE(Classify(channel, true, true));
  // The comparison is for the exact value: had the tracking annotation run after the block,
  // CLASSIFIED_TRACKING would be set as well.
  EXPECT_EQ(CC::CLASSIFIED_CONSENTMANAGER, channel->mThirdPartyFlags)
      << "the consent-manager annotation ran, the tracking annotation did not";
  EXPECT_EQ(BQ_ERROR_TRACKING_URI, channel->mStatus);
  EXPECT_TRUE(channel->mCanceledForClassifier);
}

// Both tables match the URL, but the exception list is delivered to tracking protection alone.
// Blocking is skipped while the annotation still writes its flag.
TEST_F(AsyncClassifierTest, ExceptionListSparesOneFeatureOnly) {
  SetStringPref("urlclassifier.trackingTable", "tp-digest256");
  SetStringPref("urlclassifier.trackingAnnotationTable", "ta-digest256");
  mDatabase->AddEntry("tp-digest256", "tracker.example/");
  mDatabase->AddEntry("ta-digest256", "tracker.example/");
  RefPtr<UrlClassifierExceptionListEntry> entry = new UrlClassifierExceptionListEntry();
  // The empty top-level pattern ties the entry to no page, so it applies under the test's default
  // page too.
  ASSERT_EQ(BQ_OK,
            entry->Init(bqIUrlClassifierExceptionListEntry::CATEGORY_BASELINE,
                        bqDependentCString("*://tracker.example/*"), bqCString(), false, {}, {}));
  RefPtr<UrlClassifierExceptionList> list = new UrlClassifierExceptionList();
  ASSERT_EQ(BQ_OK, list->AddEntry(entry));
  // The feature is obtained before a list is delivered under its name, and the reference is held
  // until the classification is over.
  bqCOMPtr<bqIUrlClassifierFeature> protection =
      UrlClassifierFeatureGetByName(bqDependentCString("tracking-protection"));
  ASSERT_TRUE(mExceptionLists->Deliver("tracking-protection", list));
  RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
  ASSERT_TRUE(Classify(channel, true, true));
  EXPECT_EQ(BQ_OK, channel->mStatus) << "the exception list exempts it from blocking";
  EXPECT_EQ(CC::CLASSIFIED_TRACKING, channel->mThirdPartyFlags) << "annotation still ran";
}

// The same tracker is loaded under two pages. The entity table's entry names both page and
// resource, so it exempts the load under site.example and leaves it blocked under other.example.
TEST_F(AsyncClassifierTest, EntityListTableExemptsUnderItsPage) {
  SetStringPref("urlclassifier.trackingTable", "tp-digest256");
  SetStringPref("urlclassifier.trackingWhitelistTable", "tp-entity-digest256");
  mDatabase->AddEntry("tp-digest256", "tracker.example/");
  // The key has the form of the pairwise URI: the page's host, then the resource's base domain as
  // a query.
  mDatabase->AddEntry("tp-entity-digest256", "site.example/?resource=tracker.example");
  RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
  ASSERT_TRUE(Classify(channel, false, true));
  EXPECT_EQ(BQ_OK, channel->mStatus);
  // The blocklist match alone does not decide: the entity table is looked up as well, once for
  // this load.
  EXPECT_EQ(1u, LookupsOf("tp-entity-digest256"));
  RefPtr<ClassifierTestChannel> elsewhere =
      ClassifierTestChannel::Make({.mTopLevelSpec = "https://other.example/"});
  ASSERT_TRUE(Classify(elsewhere, false, true));
  EXPECT_EQ(BQ_ERROR_TRACKING_URI, elsewhere->mStatus);
}

// The table has no entry, so nothing matches, and the two times are recorded all the same.
TEST_F(AsyncClassifierTest, BlockingTimesAreRecorded) {
  SetStringPref("urlclassifier.trackingTable", "tp-digest256");
  RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make();
  (void)TakeRecordedClassifierTelemetry();
  // Samples left from earlier work were taken and dropped just before, so the list below holds
  // what this classification recorded.
  ASSERT_TRUE(Classify(channel, false, true));
  std::vector<std::string> names;
  for (const ClassifierTelemetrySample& sample : TakeRecordedClassifierTelemetry()) {
    names.push_back(sample.mName);
  }
  // Comparing whole vectors checks the order too: the worker time is recorded before the time of
  // the complete check, and nothing else is recorded with them.
  EXPECT_EQ((std::vector<std::string>{"urlclassifier.checkChannelHelperWorkerTime",
                                      "urlclassifier.checkChannelHelperTime"}),
            names);
}

}  // namespace
}  // namespace urlclassifiertest
