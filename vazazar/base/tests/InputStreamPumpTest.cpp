/*
 * Checks how bqInputStreamPump turns an input stream into start, data and stop calls on a
 * listener. Pump wraps a stream; the test then calls AsyncRead and spins the event loop until the
 * RecordingListener has its stop, and the recorded calls are compared as text. Nothing is
 * delivered before the loop runs, so a test can cancel or suspend right after AsyncRead. Pipes
 * serve where more data must come later or stay unread, HugeStream where the amount must exceed 32
 * bits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/bqInputStreamPump.h"
#include "vazazar/base/bqLoadGroup.h"
#include "vazazar/base/tests/RequestTestSupport.h"

namespace requesttest {
namespace {

using halvane::net::bqInputStreamPump;

bqCOMPtr<bqIInputStream> Text(const std::string& aData) {
  bqCOMPtr<bqIInputStream> in;
  EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(in), aData.data(),
                                  static_cast<uint32_t>(aData.size()), bqAssignmentType::Copy),
            BQ_OK);
  return in;
}

// An asynchronous stream that claims more than 4 GiB are available and hands out zeros.
class HugeStream final : public bqIAsyncInputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult Close() override { return CloseWithStatus(BQ_BASE_STREAM_CLOSED); }
  bqresult Available(uint64_t* aAvail) override {
    // Once closed, the stream answers with its closing status. Until then it claims 5 << 30 =
    // 5368709120 bytes, above the 4294967295 that a 32-bit count can hold, so the pump has to cut
    // what it announces.
    if (BQ_FAILED(mStatus)) {
      return mStatus;
    }
    *aAvail = 5ULL << 30;
    return BQ_OK;
  }
  bqresult StreamStatus() override { return mStatus; }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aRead) override {
    memset(aBuf, 0, aCount);
    *aRead = aCount;
    return BQ_OK;
  }
  // Hands the writer one block of at most 4096 zeros per call. A writer's failure shows up as 0
  // bytes read with BQ_OK, not as an error of the stream.
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aRead) override {
    static const char kZeros[4096] = {};
    *aRead = 0;
    uint32_t written = 0;
    bqresult rv = aWriter(this, aClosure, kZeros, 0, std::min<uint32_t>(aCount, 4096), &written);
    *aRead = BQ_SUCCEEDED(rv) ? written : 0;
    return BQ_OK;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override { return (*aNonBlocking = true, BQ_OK); }
  // The first close wins. A success status is stored as BQ_BASE_STREAM_CLOSED, because a failing
  // mStatus is what marks the stream closed.
  bqresult CloseWithStatus(bqresult aStatus) override {
    if (BQ_SUCCEEDED(mStatus)) {
      mStatus = BQ_SUCCEEDED(aStatus) ? BQ_BASE_STREAM_CLOSED : aStatus;
    }
    return BQ_OK;
  }
  // Reports ready by posting an event, never by calling back inside AsyncWait. The event holds
  // references to callback and stream, so both live until it has run. A null callback asks for
  // nothing, so nothing is posted.
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t, uint32_t,
                     bqIEventTarget* aTarget) override {
    if (!aCallback) {
      return BQ_OK;
    }
    RefPtr<bqIInputStreamCallback> callback = aCallback;
    RefPtr<HugeStream> self = this;
    return aTarget->Dispatch(
        halvane::NewRunnableFunction(
            "HugeStream", [callback, self] { (void)callback->OnInputStreamReady(self); }),
        0);
  }

 private:
  ~HugeStream() = default;
  bqresult mStatus = BQ_OK;
};

BQ_IMPL_ISUPPORTS(HugeStream, bqIAsyncInputStream, bqIInputStream)

class InputStreamPumpTest : public RequestTest {
 protected:
  RefPtr<bqInputStreamPump> Pump(bqIInputStream* aStream) {
    RefPtr<bqInputStreamPump> pump;
    EXPECT_EQ(bqInputStreamPump::Create(getter_AddRefs(pump), aStream, 0, 0, true), BQ_OK);
    return pump;
  }
  // For listeners set up beforehand. A failed ASSERT here leaves only this helper, not the calling
  // test.
  void Run(bqInputStreamPump* aPump, RecordingListener* aListener) {
    ASSERT_EQ(aPump->AsyncRead(aListener), BQ_OK);
    ASSERT_TRUE(SpinUntil([&] { return aListener->Stopped(); }));
    EXPECT_EQ(aListener->Faults(), std::vector<std::string>{});
  }
  // Runs what is queued without waiting for more, so that an empty call list afterwards means that
  // delivery is held, not just late.
  static void DrainEvents() {
    while (halvane::ProcessNextEventOn(nullptr, false)) {
    }
  }
};

TEST_F(InputStreamPumpTest, DeliversStartDataStopForEachKindOfContent) {
  struct Case {
    const char* name;
    std::function<bqCOMPtr<bqIInputStream>()> stream;
    // Runs after AsyncRead and before the loop spins; null when the case needs no setup.
    std::function<void(RecordingListener*, bqInputStreamPump*)> setup;
    std::vector<std::string> calls;
    std::string data;
  };
  // Captured by reference below, so it has to outlive the table's lambdas.
  const std::string big(20000, 'x');
  const Case cases[] = {
      {"empty", [] { return Text(""); }, nullptr, {"start", "stop 00000000"}, ""},
      {"ten bytes",
       [] { return Text("0123456789"); },
       nullptr,
       {"start", "data 0 10", "stop 00000000"},
       "0123456789"},
      {"more than a segment",
       [&] { return Text(big); },
       nullptr,
       {"start", "data 0 20000", "stop 00000000"},
       big},
      {"over 4 GiB at once",
       [] { return bqCOMPtr<bqIInputStream>(new HugeStream()); },
       [](RecordingListener* l, bqInputStreamPump* p) {
         // The stream never runs dry, so the listener leaves the zeros unread and the cancel ends
         // the load with 804b0002.
         l->mReadData = false;
         l->mOnData = [p](bqIRequest*) { (void)p->Cancel(BQ_BINDING_ABORTED); };
       },
       {"start", "data 0 4294967295", "stop 804b0002"},
       ""},
      {"failing start",
       [] { return Text("abc"); },
       [](RecordingListener* l, bqInputStreamPump*) { l->mStartAnswer = BQ_ERROR_ABORT; },
       {"start", "stop 80004004"},
       ""},
      {"failing data",
       [] { return Text("abc"); },
       [](RecordingListener* l, bqInputStreamPump*) { l->mDataAnswer = BQ_ERROR_FILE_CORRUPTED; },
       {"start", "data 0 3", "stop " + Hex(BQ_ERROR_FILE_CORRUPTED)},
       "abc"},
      {"cancel before the first callback",
       [] { return Text("abc"); },
       [](RecordingListener*, bqInputStreamPump* p) {
         ASSERT_EQ(p->Cancel(BQ_BINDING_ABORTED), BQ_OK);
         ASSERT_EQ(p->Cancel(BQ_ERROR_ABORT), BQ_OK);  // ignored: the first status wins
       },
       {"start", "stop 804b0002"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<bqInputStreamPump> pump = Pump(c.stream());
    RefPtr<RecordingListener> listener = new RecordingListener();
    bool pending = true;
    ASSERT_EQ(pump->IsPending(&pending), BQ_OK);
    EXPECT_FALSE(pending);
    ASSERT_EQ(pump->AsyncRead(listener), BQ_OK);
    if (c.setup) {
      c.setup(listener, pump);
    }
    EXPECT_TRUE(listener->Calls().empty()) << "nothing is delivered inside AsyncRead";
    ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
    EXPECT_EQ(listener->Faults(), std::vector<std::string>{});
    EXPECT_EQ(listener->Calls(), c.calls);
    EXPECT_EQ(listener->Data(), c.data);
    ASSERT_EQ(pump->IsPending(&pending), BQ_OK);
    EXPECT_FALSE(pending);
    // A finished pump is not reusable: although no longer pending, it refuses both a new stream
    // and a new read.
    EXPECT_EQ(pump->Init(Text("again"), 0, 0, true, nullptr), BQ_ERROR_IN_PROGRESS);
    EXPECT_EQ(pump->AsyncRead(listener), BQ_ERROR_IN_PROGRESS);
  }
}

TEST_F(InputStreamPumpTest, ACancelBeforeTheStartIsVisibleInTheStartsStatus) {
  RefPtr<bqInputStreamPump> pump = Pump(Text("abc"));
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(pump->AsyncRead(listener), BQ_OK);
  // The start still comes after the cancel, but the request already carries the status, so a
  // listener can tell at once.
  ASSERT_EQ(pump->Cancel(BQ_BINDING_ABORTED), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  EXPECT_EQ(listener->mStatusAtStart, BQ_BINDING_ABORTED);
  EXPECT_EQ(listener->mStopStatus, BQ_BINDING_ABORTED);
}

TEST_F(InputStreamPumpTest, SuspensionsNestAndOnlyTheLastResumeRestartsDelivery) {
  RefPtr<bqInputStreamPump> pump = Pump(Text("abc"));
  RefPtr<RecordingListener> listener = new RecordingListener();
  EXPECT_EQ(pump->Suspend(), BQ_ERROR_UNEXPECTED) << "an idle pump cannot be suspended";
  ASSERT_EQ(pump->AsyncRead(listener), BQ_OK);
  ASSERT_EQ(pump->Suspend(), BQ_OK);
  ASSERT_EQ(pump->Suspend(), BQ_OK);
  // With two suspensions outstanding this drain delivers nothing. One Resume still leaves one
  // suspension, so the second drain is as quiet.
  DrainEvents();
  ASSERT_EQ(pump->Resume(), BQ_OK);
  DrainEvents();
  EXPECT_TRUE(listener->Calls().empty());
  ASSERT_EQ(pump->Resume(), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  EXPECT_EQ(listener->Calls(), (std::vector<std::string>{"start", "data 0 3", "stop 00000000"}));
  EXPECT_EQ(pump->Resume(), BQ_ERROR_UNEXPECTED);
}

TEST_F(InputStreamPumpTest, ASuspendFromInsideTheDataHoldsTheRestUntilResume) {
  bqCOMPtr<bqIAsyncInputStream> in;
  bqCOMPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, true);
  uint32_t written = 0;
  ASSERT_EQ(out->Write("first", 5, &written), BQ_OK);
  RefPtr<bqInputStreamPump> pump = Pump(in);
  RefPtr<RecordingListener> listener = new RecordingListener();
  listener->mOnData = [&](bqIRequest*) {
    // Two calls are the start and the first data. Asking for exactly two keeps the later data from
    // suspending the pump again, which no Resume would undo.
    if (listener->Calls().size() == 2) {
      ASSERT_EQ(pump->Suspend(), BQ_OK);
    }
  };
  ASSERT_EQ(pump->AsyncRead(listener), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return listener->Calls().size() == 2; }));
  // Written and closed while the pump is suspended: the pipe keeps the bytes, and neither they nor
  // the end reach the listener before Resume.
  ASSERT_EQ(out->Write("second", 6, &written), BQ_OK);
  ASSERT_EQ(out->Close(), BQ_OK);
  DrainEvents();
  EXPECT_EQ(listener->Data(), "first");
  ASSERT_EQ(pump->Resume(), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  EXPECT_EQ(listener->Data(), "firstsecond");
  EXPECT_EQ(listener->mStopStatus, BQ_OK);
}

TEST_F(InputStreamPumpTest, AListenerThatReadsNothingFromAPipeEndsWithUnexpected) {
  bqCOMPtr<bqIAsyncInputStream> in;
  bqCOMPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, true);
  uint32_t written = 0;
  ASSERT_EQ(out->Write("unread", 6, &written), BQ_OK);
  RefPtr<bqInputStreamPump> pump = Pump(in);
  RefPtr<RecordingListener> listener = new RecordingListener();
  // The listener takes none of the 6 bytes. Offering them again could go on forever, so the pump
  // stops with 8000ffff.
  listener->mReadData = false;
  Run(pump, listener);
  EXPECT_EQ(listener->Calls(), (std::vector<std::string>{"start", "data 0 6", "stop 8000ffff"}));
}

TEST_F(InputStreamPumpTest, APumpInALoadGroupLeavesItRightAfterItsStop) {
  RefPtr<halvane::net::bqLoadGroup> group = new halvane::net::bqLoadGroup();
  RefPtr<bqInputStreamPump> pump = Pump(Text("abc"));
  ASSERT_EQ(pump->SetLoadGroup(group), BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  uint32_t activeAtStop = 0;
  // Counts from inside the stop: the pump is still a member then and leaves only afterwards, so
  // the group does not go idle before the listener has heard the end.
  listener->mOnStop = [&](bqIRequest*) { EXPECT_EQ(group->GetActiveCount(&activeAtStop), BQ_OK); };
  ASSERT_EQ(pump->AsyncRead(listener), BQ_OK);
  uint32_t active = 0;
  ASSERT_EQ(group->GetActiveCount(&active), BQ_OK);
  EXPECT_EQ(active, 1u);
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  EXPECT_EQ(activeAtStop, 1u);
  ASSERT_EQ(group->GetActiveCount(&active), BQ_OK);
  EXPECT_EQ(active, 0u);
}

TEST_F(InputStreamPumpTest, RetargetingNeedsARetargetableListener) {
  RefPtr<bqIThread> worker;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Pump worker"), getter_AddRefs(worker)), BQ_OK);
  RefPtr<bqInputStreamPump> pump = Pump(Text("abc"));
  RefPtr<RecordingListener> listener = new RecordingListener(false);
  // Starts as success, so a start hook that never ran fails the check below.
  bqresult retarget = BQ_OK;
  listener->mOnStart = [&](bqIRequest*) { retarget = pump->RetargetDeliveryTo(worker); };
  Run(pump, listener);
  EXPECT_EQ(retarget, BQ_NOINTERFACE);
  // The refused retarget does not end the load, which goes on and stops on the main thread.
  EXPECT_TRUE(listener->mStopOnMain);
  EXPECT_EQ(pump->RetargetDeliveryTo(worker), BQ_ERROR_UNEXPECTED) << "a dead pump";
  ASSERT_EQ(worker->Shutdown(), BQ_OK);
}

TEST_F(InputStreamPumpTest, TheRegistryMakesAPumpThatAnswersItsOwnClass) {
  bqCOMPtr<bqIInputStreamPump> pump;
  ASSERT_EQ(halvane::net::CreateInputStreamPump(BQ_GET_IID(bqIInputStreamPump),
                                                reinterpret_cast<void**>(getter_AddRefs(pump))),
            BQ_OK);
  RefPtr<bqInputStreamPump> concrete;
  ASSERT_EQ(pump->QueryInterface(bqInputStreamPump::kIID,
                                 reinterpret_cast<void**>(getter_AddRefs(concrete))),
            BQ_OK);
  // Both are compared as one interface type, because pointers to different bases of one object can
  // differ in value.
  EXPECT_EQ(static_cast<bqIInputStreamPump*>(concrete.get()), pump.get());
  RefPtr<RecordingListener> listener = new RecordingListener();
  // The registry's pump has no stream yet, so it must go through Init before it can read.
  EXPECT_EQ(pump->AsyncRead(listener), BQ_ERROR_NOT_INITIALIZED);
}

}  // namespace
}  // namespace requesttest
