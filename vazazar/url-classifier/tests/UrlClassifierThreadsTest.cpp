// Thread hand-offs of classification: lookups on the database's thread while the features shut
// down on the main thread, and preference-driven lists replaced while another thread reads them.
#include <gtest/gtest.h>

#include <atomic>

#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/url-classifier/AsyncChannelClassifier.h"
#include "vazazar/url-classifier/UrlClassifierFeatures.h"
#include "vazazar/url-classifier/tests/UrlClassifierTestSupport.h"

namespace urlclassifiertest {
namespace {

using namespace halvane::net;

class UrlClassifierThreadsTest : public UrlClassifierTest {};

// Starts 40 classifications while lookups run on the database's thread and shuts the features down
// in between. The closing loop demands the tracking error on every channel, so a shutdown may
// neither drop a running check nor spoil the ones started after it.
TEST_F(UrlClassifierThreadsTest, LookupsHopWhileFeaturesShutDown) {
  SetStringPref("urlclassifier.trackingTable", "tp-digest256");
  SetStringPref("urlclassifier.trackingAnnotationTable", "ta-digest256");
  mDatabase->AddEntry("tp-digest256", "tracker.example/");
  mDatabase->AddEntry("ta-digest256", "tracker.example/");
  constexpr int kChannels = 40;
  std::vector<RefPtr<ClassifierTestChannel>> channels;
  int done = 0;
  for (int i = 0; i < kChannels; ++i) {
    channels.push_back(ClassifierTestChannel::Make());
    ASSERT_EQ(BQ_OK, AntiTrackingChannelClassifier::CheckChannelHelper(
                         channels.back(), [&done] { ++done; }, true, true));
    // Shuts down at i = 0, 8, 16, 24 and 32, each time straight after a check was started, so that
    // lookups can still be under way.
    if (i % 8 == 0) {
      UrlClassifierFeatureShutdownAll();  // the tasks keep their features alive
    }
  }
  // The callbacks hold done by reference, so the test must see all 40 of them before this stack
  // frame ends.
  ASSERT_TRUE(SpinUntil([&] { return done == kChannels; }));
  for (const auto& channel : channels) {
    EXPECT_EQ(BQ_ERROR_TRACKING_URI, channel->mStatus);
  }
}

TEST_F(UrlClassifierThreadsTest, ListsChangeUnderTheirLockWhileRead) {
  SetStringPref("urlclassifier.trackingTable", "a-digest256");
  bqCOMPtr<bqIUrlClassifierFeature> feature =
      UrlClassifierFeatureGetByName(bqDependentCString("tracking-protection"));
  ASSERT_TRUE(feature);
  // The reader borrows the feature: its count belongs to the main thread, which keeps it.
  bqIUrlClassifierFeature* borrowed = feature.get();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  bqCOMPtr<bqIThread> reader;
  ASSERT_EQ(BQ_OK,
            BQ_NewNamedThread(bqDependentCString("Classifier reader"), getter_AddRefs(reader)));
  ASSERT_EQ(BQ_OK, reader->Dispatch(halvane::NewRunnableFunction(
                                        "read lists",
                                        [&] {
                                          while (!stop.load()) {
                                            bqCStringArray tables;
                                            // The main thread sets lists of one or two names, so a
                                            // count of 0 or above 2 means the reader saw a list in
                                            // the middle of its replacement.
                                            if (BQ_FAILED(borrowed->GetTables(
                                                    bqIUrlClassifierFeature::blocklist, tables)) ||
                                                tables.Length() < 1 || tables.Length() > 2) {
                                              ++torn;
                                            }
                                            // The answer is not checked, because "b-digest256"
                                            // comes and goes with the writes. The call is here to
                                            // read the list while it changes.
                                            bool found = false;
                                            (void)borrowed->ContainsTable(
                                                bqDependentCString("b-digest256"),
                                                bqIUrlClassifierFeature::blocklist, &found);
                                            ++reads;
                                          }
                                        }),
                                    bqIEventTarget::DISPATCH_NORMAL));
  // Runs at least 2000 writes and goes on until 100 reads have happened, so a reader that starts
  // late still overlaps with them. Even rounds set one name and odd rounds two, which makes the
  // length change each time.
  for (int i = 0; i < 2000 || reads.load() < 100; ++i) {
    SetStringPref("urlclassifier.trackingTable", i % 2 ? "a-digest256,b-digest256" : "c-digest256");
  }
  // The reader loops until it sees this flag, so it must be set before Shutdown waits for the
  // thread. The lambda uses locals of this function, which must outlive it.
  stop = true;
  ASSERT_EQ(BQ_OK, reader->Shutdown());
  EXPECT_EQ(0, torn.load());
}

}  // namespace
}  // namespace urlclassifiertest
