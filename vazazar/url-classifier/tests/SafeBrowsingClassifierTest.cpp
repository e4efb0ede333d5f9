// The Safe-Browsing classifier of one channel: what is skipped, what the cache entry learns,
// cancelling and resuming, shutdown while waiting, and threat-hit reports.
#include <gtest/gtest.h>

#include "kelcom/services/bqIObserverService.h"
#include "vazazar/url-classifier/bqChannelClassifier.h"
#include "vazazar/url-classifier/tests/UrlClassifierTestSupport.h"

namespace urlclassifiertest {
namespace {

using namespace halvane::net;

class SafeBrowsingClassifierTest : public UrlClassifierTest {
 protected:
  // The entry starts with no metadata, so a mark found after a run was put there by the test or by
  // the classifier. A channel straight from Make gets no such entry assigned here.
  RefPtr<ClassifierTestChannel> CachedChannel(const char* aSpec = "https://tracker.example/a") {
    RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make({.mSpec = aSpec});
    channel->mCacheEntry = new TestCacheEntry();
    return channel;
  }
};

TEST_F(SafeBrowsingClassifierTest, MarkedCacheEntriesAreNotClassifiedAgain) {
  RefPtr<ClassifierTestChannel> channel = CachedChannel();
  // The mark alone is not enough to skip: the malware row of the next test also starts with "1"
  // but leaves mFromCache untouched, and there the channel is expected to be suspended and
  // classified.
  channel->mFromCache = true;
  channel->mCacheEntry->mMetadata["wirrel:classified"] = "1";
  RefPtr<bqChannelClassifier> classifier = new bqChannelClassifier(channel);
  EXPECT_EQ(BQ_ERROR_UNEXPECTED, classifier->StartInternal());
  // The error code could have another cause, so the count proves that the URI classifier was not
  // asked at all.
  EXPECT_EQ(0, mURIClassifier->mClassifies);
}

// Each row takes a new channel through a whole run: mBefore seeds the mark, mResult is the answer
// given by hand, and mAfter is the mark expected at the end. The seed "x" in the tracking row
// differs from the "1" of a good result, so both an overwrite and a removal would show.
TEST_F(SafeBrowsingClassifierTest, ResultsWriteOrRemoveTheMark) {
  struct Row {
    const char* mName;
    bqresult mResult;
    const char* mBefore;
    const char* mAfter;  // null: no element
  } rows[] = {
      {"clean", BQ_OK, nullptr, "1"},
      {"malware", BQ_ERROR_MALWARE_URI, "1", nullptr},
      {"tracking is never cached", BQ_ERROR_TRACKING_URI, "x", "x"},
  };
  for (const Row& row : rows) {
    RefPtr<ClassifierTestChannel> channel = CachedChannel();
    if (row.mBefore) {
      channel->mCacheEntry->mMetadata["wirrel:classified"] = row.mBefore;
    }
    RefPtr<bqChannelClassifier> classifier = new bqChannelClassifier(channel);
    classifier->Start();
    // The double only stores the callback, so at this point the channel is held and no answer has
    // come. The ASSERTs stop the test before it would call through a null mPending.
    ASSERT_EQ(1, channel->mSuspends) << row.mName;
    ASSERT_TRUE(mURIClassifier->mPending);
    (void)mURIClassifier->mPending->OnClassifyComplete(row.mResult,
                                                       bqDependentCString("goog-malware-proto"),
                                                       bqDependentCString("google"), bqCString());
    // The URI classifier double is shared by all rows. Clearing the callback makes the next row's
    // ASSERT_TRUE prove that a new one was stored, not that an old one was left over.
    mURIClassifier->mPending = nullptr;
    EXPECT_EQ(1, channel->mResumes) << row.mName;
    // The channel keeps the first failing code passed to Cancel, so a failing row must have
    // cancelled with exactly its own result, while BQ_OK means the status was left alone. This
    // holds for the tracking row too, although its mark does not change.
    EXPECT_EQ(row.mResult, channel->mStatus) << row.mName;
    auto it = channel->mCacheEntry->mMetadata.find("wirrel:classified");
    if (row.mAfter) {
      ASSERT_NE(it, channel->mCacheEntry->mMetadata.end()) << row.mName;
      EXPECT_EQ(row.mAfter, it->second) << row.mName;
    } else {
      EXPECT_EQ(it, channel->mCacheEntry->mMetadata.end()) << row.mName;
    }
  }
}

TEST_F(SafeBrowsingClassifierTest, SkippedHostsCompareWholeAndWithoutCase) {
  // The blanks, the tab and the mixed case are deliberate: the second entry has to match
  // tracker.example after trimming and without regard to case. As the match is not the first
  // entry, the whole list has to be searched.
  SetStringPref("urlclassifier.skipHostnames", " Other.example ,\tTRACKER.Example");
  struct Row {
    const char* mSpec;
    bool mSkipped;
  } rows[] = {{"https://tracker.example/a", true},
              {"https://TRACKER.EXAMPLE/a", true},
              {"https://cdn.tracker.example/a", false},
              {"about:blank", true}};
  // The subdomain row shows that a listed host does not cover hosts below it, and about:blank is
  // skipped without being listed.
  for (const Row& row : rows) {
    RefPtr<ClassifierTestChannel> channel = ClassifierTestChannel::Make({.mSpec = row.mSpec});
    RefPtr<bqChannelClassifier> classifier = new bqChannelClassifier(channel);
    // mClassifies keeps counting across rows, so each row compares with its own starting value: it
    // stays 0 for the first two, goes to 1 for the subdomain and stays 1 for about:blank.
    const int before = mURIClassifier->mClassifies;
    EXPECT_EQ(row.mSkipped ? BQ_ERROR_UNEXPECTED : BQ_OK, classifier->StartInternal()) << row.mSpec;
    EXPECT_EQ(row.mSkipped ? before : before + 1, mURIClassifier->mClassifies) << row.mSpec;
    // Only a row that was not skipped leaves a callback. It is answered so that the run ends, then
    // dropped so that the next row does not answer it again.
    if (mURIClassifier->mPending) {
      (void)mURIClassifier->mPending->OnClassifyComplete(BQ_OK, bqCString(), bqCString(),
                                                         bqCString());
      mURIClassifier->mPending = nullptr;
    }
  }
}

TEST_F(SafeBrowsingClassifierTest, ShutdownWhileWaitingCancelsAndResumesOnce) {
  RefPtr<ClassifierTestChannel> channel = CachedChannel();
  RefPtr<bqChannelClassifier> classifier = new bqChannelClassifier(channel);
  classifier->Start();
  ASSERT_EQ(1, channel->mSuspends);
  bqCOMPtr<bqIObserverService> obs = halvane::services::GetObserverService();
  // The checks follow directly, with no spinning of the event loop, so the classifier has to
  // cancel and resume inside the notification itself.
  ASSERT_EQ(BQ_OK, obs->NotifyObservers(nullptr, "profile-change-net-teardown", nullptr));
  EXPECT_EQ(BQ_ERROR_ABORT, channel->mStatus);
  EXPECT_EQ(1, channel->mResumes);
  (void)mURIClassifier->mPending->OnClassifyComplete(BQ_ERROR_MALWARE_URI, bqDependentCString("l"),
                                                     bqDependentCString("p"), bqCString());
  // The status could not reveal a second cancel, because the channel keeps BQ_ERROR_ABORT over any
  // later code. The counters would: a late malware answer that still acted would raise mCancels or
  // mResumes to 2.
  EXPECT_EQ(1, channel->mResumes) << "a late answer changes nothing";
  EXPECT_EQ(1, channel->mCancels);
}

TEST_F(SafeBrowsingClassifierTest, ThreatHitsOnlyWithDataSharing) {
  for (bool sharing : {false, true}) {
    // The pref names the provider, and it is the same "google" that the answer below passes as its
    // provider.
    SetBoolPref("browser.safebrowsing.provider.google.dataSharing.enabled", sharing);
    mURIClassifier->mThreatHits.clear();
    RefPtr<ClassifierTestChannel> channel = CachedChannel();
    RefPtr<bqChannelClassifier> classifier = new bqChannelClassifier(channel);
    classifier->Start();
    (void)mURIClassifier->mPending->OnClassifyComplete(BQ_ERROR_PHISHING_URI,
                                                       bqDependentCString("goog-phish-proto"),
                                                       bqDependentCString("google"), bqCString());
    mURIClassifier->mPending = nullptr;
    // The load is blocked in both rounds; the pref decides only whether a report is sent.
    EXPECT_EQ(BQ_ERROR_PHISHING_URI, channel->mStatus);
    EXPECT_EQ(
        sharing ? std::vector<std::string>{"google goog-phish-proto"} : std::vector<std::string>{},
        mURIClassifier->mThreatHits);
  }
}

TEST_F(SafeBrowsingClassifierTest, NoCallbackOrNoSuspensionMeansNoClassification) {
  // The double now returns BQ_OK but announces that no callback will come. Waiting would never
  // end, so StartInternal has to report failure instead.
  mURIClassifier->mExpectCallback = false;
  RefPtr<ClassifierTestChannel> channel = CachedChannel();
  RefPtr<bqChannelClassifier> classifier = new bqChannelClassifier(channel);
  EXPECT_EQ(BQ_ERROR_FAILURE, classifier->StartInternal());
  mURIClassifier->mExpectCallback = true;
  RefPtr<ClassifierTestChannel> stuck = CachedChannel();
  // A failed Suspend is not counted by the channel. No Resume may follow it, since that would be
  // unbalanced, and the load goes on with its status untouched.
  stuck->mFailSuspend = true;
  classifier = new bqChannelClassifier(stuck);
  classifier->Start();
  EXPECT_EQ(0, stuck->mResumes);
  EXPECT_EQ(BQ_OK, stuck->mStatus);
}

}  // namespace
}  // namespace urlclassifiertest
