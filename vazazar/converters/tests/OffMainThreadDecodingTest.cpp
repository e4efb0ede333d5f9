/*
 * Checks that gzip content can be decoded on a background queue while the listener gets its data
 * on the main thread. RetargetableRequest stands in for the network request and remembers the
 * queue that the converter moved it to; the first test then plays the network's role, feeding the
 * chunks on that queue and sending the stop back to the main thread. The second test covers the
 * cases in which the delivery is not moved. The fixture starts the background pools before each
 * test and shuts them down after it.
 */
#include <atomic>
#include <string>

#include "gtest/gtest.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/converters/bqHTTPCompressConv.h"
#include "vazazar/converters/tests/ConverterTestSupport.h"

namespace convertertest {
namespace {

using halvane::net::bqHTTPCompressConv;
using requesttest::RecordingListener;

// A request whose delivery can be moved: it remembers the target it was moved to.
class RetargetableRequest final : public bqIRequest, public bqIThreadRetargetableRequest {
 public:
  // The count must be thread-safe because the runnables hold references to the request on the
  // decoding queue as well as on the main thread.
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult GetName(bqACString& aName) override {
    aName.AssignChars("retargetable");
    return BQ_OK;
  }
  bqresult IsPending(bool* aPending) override {
    *aPending = true;
    return BQ_OK;
  }
  bqresult GetStatus(bqresult* aStatus) override {
    *aStatus = BQ_OK;
    return BQ_OK;
  }
  bqresult Cancel(bqresult) override { return BQ_OK; }
  bqresult Suspend() override { return BQ_OK; }
  bqresult Resume() override { return BQ_OK; }
  bqresult GetLoadGroup(bqILoadGroup** aGroup) override {
    *aGroup = nullptr;
    return BQ_OK;
  }
  bqresult SetLoadGroup(bqILoadGroup*) override { return BQ_OK; }
  bqresult GetLoadFlags(uint32_t* aFlags) override {
    *aFlags = 0;
    return BQ_OK;
  }
  bqresult SetLoadFlags(uint32_t) override { return BQ_OK; }
  bqresult GetCanceledReason(bqACString& aReason) override {
    aReason.Truncate();
    return BQ_OK;
  }
  bqresult SetCanceledReason(const bqACString&) override { return BQ_OK; }
  bqresult RetargetDeliveryTo(bqISerialEventTarget* aNewTarget) override {
    // Only records the target. Nothing is moved by this call; the test dispatches the feed to the
    // recorded queue itself.
    mTarget = aNewTarget;
    return BQ_OK;
  }
  bqresult GetDeliveryTarget(bqISerialEventTarget** aTarget) override {
    *aTarget = nullptr;
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // Stays null until the converter asks for a move, which is how RetargetingRules sees that it did
  // not ask.
  bqCOMPtr<bqISerialEventTarget> mTarget;

 private:
  ~RetargetableRequest() = default;
};

BQ_IMPL_ISUPPORTS(RetargetableRequest, bqIRequest, bqIThreadRetargetableRequest)

class OffMainThreadDecoding : public ConverterTest {
 protected:
  void SetUp() override {
    ConverterTest::SetUp();
    ASSERT_EQ(halvane::BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
  }
  void TearDown() override {
    // The pools go down before the base fixture, the reverse of the order in SetUp.
    halvane::BackgroundEventTarget::ShutdownBackgroundPools();
    ConverterTest::TearDown();
  }
};

TEST_F(OffMainThreadDecoding, DecodedPiecesComeBackToTheMainThreadInOrder) {
  const std::string plain = SampleText(200000, 13);
  const std::string body = Gzip(plain);
  RefPtr<bqHTTPCompressConv> converter = new bqHTTPCompressConv();
  RefPtr<RecordingListener> listener = new RecordingListener();  // not retargetable
  ASSERT_EQ(converter->AsyncConvertData("gzip", "uncompressed", listener.get(), nullptr), BQ_OK);
  RefPtr<RetargetableRequest> request = new RetargetableRequest();
  // The start is delivered on the main thread before the move is requested, and data calls begin
  // only after both.
  ASSERT_EQ(converter->OnStartRequest(request), BQ_OK);
  ASSERT_EQ(converter->MaybeRetarget(request), BQ_OK);
  ASSERT_TRUE(request->mTarget);
  // If the target were the main thread itself, the rest of the test would pass without any
  // decoding elsewhere.
  EXPECT_FALSE(request->mTarget->IsOnCurrentThreadInfallible());

  void* mainThread = halvane::GetCurrentThreadIfRegistered();
  // Atomic because the flags are written on the decoding queue and read on the main thread.
  std::atomic<bool> fedAll{false};
  std::atomic<bool> finishedOffMain{false};
  // The request's part: every chunk on the decoding queue, then the stop on the main thread.
  ASSERT_EQ(
      request->mTarget->Dispatch(
          halvane::NewRunnableFunction(
              "feed",
              [&, converter, request, body]() {
                // Offsets and lengths given to the converter count compressed bytes, so they run
                // up to the size of body, not of plain.
                uint64_t offset = 0;
                for (uint32_t length : ChunkLengths(body.size(), Chunking::kRandom)) {
                  bqCOMPtr<bqIInputStream> stream;
                  EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), body.data() + offset,
                                                  length, bqAssignmentType::Copy),
                            BQ_OK);
                  EXPECT_EQ(converter->OnDataAvailable(request, stream, offset, length), BQ_OK);
                  offset += length;
                }
                // Not forwarded off the main thread: the listener cannot take it there.
                EXPECT_EQ(converter->OnDataFinished(BQ_OK), BQ_OK);
                // Set before the stop is dispatched, so it is already true when the main thread
                // sees the listener stopped.
                finishedOffMain = true;
                // The stop is posted only after the last chunk has gone through the converter,
                // which places it behind the work that the chunks sent to the main thread.
                EXPECT_EQ(halvane::DispatchToMainThread(halvane::NewRunnableFunction(
                              "stop",
                              [converter, request]() {
                                EXPECT_EQ(converter->OnStopRequest(request, BQ_OK), BQ_OK);
                              })),
                          BQ_OK);
                fedAll = true;
              }),
          0),
      BQ_OK);
  // The main thread has to keep running its events here, because the decoded pieces and the stop
  // are delivered on it.
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  EXPECT_TRUE(fedAll);
  EXPECT_TRUE(finishedOffMain);
  EXPECT_TRUE(listener->Faults().empty());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both long texts.
  EXPECT_TRUE(listener->Data() == plain);
  EXPECT_EQ(listener->mDataThread.load(), mainThread);
  // The early end-of-data call stopped at the converter, so the listener must not have counted
  // one.
  EXPECT_EQ(listener->mDataFinished.load(), 0);
  uint64_t length = 0;
  ASSERT_EQ(converter->GetDecodedDataLength(&length), BQ_OK);
  // The reported length counts decoded bytes, so it matches plain and not the shorter gzip body.
  EXPECT_EQ(length, plain.size());
}

TEST_F(OffMainThreadDecoding, RetargetingRules) {
  RefPtr<bqHTTPCompressConv> converter = new bqHTTPCompressConv();
  RefPtr<requesttest::FakeRequest> plainRequest = new requesttest::FakeRequest("p", &mRequestLog);
  // A request without the retargeting interface cannot be moved, and the caller is told so by an
  // error.
  EXPECT_EQ(converter->MaybeRetarget(plainRequest), BQ_NOINTERFACE);
  RefPtr<RetargetableRequest> request = new RetargetableRequest();
  ASSERT_EQ(Preferences::SetBoolValue("network.decompression_off_mainthread2", false), BQ_OK);
  // With the preference off the call succeeds but leaves the target null. Success therefore does
  // not mean that the delivery has moved.
  EXPECT_EQ(converter->MaybeRetarget(request), BQ_OK);
  EXPECT_FALSE(request->mTarget);
}

}  // namespace
}  // namespace convertertest
