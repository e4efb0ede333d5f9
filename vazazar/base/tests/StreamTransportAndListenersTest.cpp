// The stream transport service copying blocking sources on its pool, and the listener
// utilities: the tee, the stream loader, the synchronous listener and the status proxy.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/TailDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/bqInputStreamChannel.h"
#include "vazazar/base/bqStreamListenerUtils.h"
#include "vazazar/base/bqStreamTransportService.h"
#include "vazazar/base/tests/RequestTestSupport.h"

namespace requesttest {
namespace {

using halvane::net::bqInputStreamTransport;
using halvane::net::bqITransport;
using halvane::net::bqITransportEventSink;
using halvane::net::bqStreamListenerTee;
using halvane::net::bqStreamLoader;
using halvane::net::bqStreamTransportService;
using halvane::net::bqSyncStreamListener;
using halvane::net::bqTransportEventSinkProxy;

// The status expected of each event from a copying transport. The proxy test also uses it as the
// kind that is sent twice and folded.
constexpr bqresult kStatusReading = bqresult(0x4B0008);

// A blocking source over a string that notes whether every read ran on the service's pool.
class PoolCheckedSource final : public bqIInputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  PoolCheckedSource(bqStreamTransportService* aService, std::string aData)
      : mService(aService), mData(std::move(aData)) {}
  // Can run on a pool thread while the test spins on the main one. The flag is set before the
  // dispatch, so when the empty runnable wakes the main thread its predicate already finds the
  // source closed.
  bqresult Close() override {
    mClosed = true;
    // Wakes a main thread that waits for the close.
    return mMain->Dispatch(halvane::NewRunnableFunction("Closed", [] {}),
                           bqIEventTarget::DISPATCH_NORMAL);
  }
  bqresult Available(uint64_t* aAvailable) override {
    *aAvailable = mData.size() - mPos;
    return BQ_OK;
  }
  bqresult StreamStatus() override { return mClosed ? BQ_BASE_STREAM_CLOSED : BQ_OK; }
  // Hands out the text in order and shows its end as BQ_OK with zero bytes. With 10 bytes of text,
  // mPos at 8 and a count of 4, n is 2; the next call gives 0.
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aRead) override {
    // The flag is only ever raised, so a single read on a wrong thread stays visible to the test,
    // whichever read it was.
    if (!mService->IsOnCurrentThreadInfallible()) {
      mReadOffPool = true;
    }
    const size_t n = std::min<size_t>(aCount, mData.size() - mPos);
    memcpy(aBuf, mData.data() + mPos, n);
    mPos += n;
    *aRead = uint32_t(n);
    return BQ_OK;
  }
  // Refusing this leaves Read as the one way to the bytes, and Read is where the thread check
  // sits.
  bqresult ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = false;
    return BQ_OK;
  }

  // Both flags are atomic because the pool can write them while the main thread reads them.
  std::atomic<bool> mReadOffPool{false};
  std::atomic<bool> mClosed{false};

 private:
  ~PoolCheckedSource() = default;
  const RefPtr<bqStreamTransportService> mService;
  // Taken when the source is built, so it must be built on the main thread. Asking for the
  // caller's target inside Close could give that of a pool thread, and the waiting main thread
  // would not be woken.
  const RefPtr<bqIEventTarget> mMain = halvane::CallerSerialEventTarget();
  const std::string mData;
  // Not guarded by a lock: the source relies on its reads coming one after another.
  size_t mPos = 0;
};

BQ_IMPL_ISUPPORTS(PoolCheckedSource, bqIInputStream)

// A blocking source whose reads wait until the test opens it.
class GatedSource final : public bqIInputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // Closing does not release a read that is waiting; only Open does. A test that lets a read begin
  // has to call Open, or the pool thread stays inside Read.
  bqresult Close() override { return BQ_OK; }
  bqresult Available(uint64_t* aAvailable) override {
    *aAvailable = 1;
    return BQ_OK;
  }
  bqresult StreamStatus() override { return BQ_OK; }
  // Once opened, each read with room gives a single 'x' and no read reports an end. A copy from
  // this source therefore finishes because the other side was closed, not because the data ran
  // out.
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aRead) override {
    std::unique_lock<std::mutex> lock(mMutex);
    // Set under the mutex before the wait, so WaitUntilReading cannot miss it: if the notification
    // comes first, its predicate is already true when it looks.
    mReading = true;
    mChanged.notify_all();
    // The wait gives up the mutex while it sleeps, which lets WaitUntilReading and Open take it.
    // mOpen is not reset, so later reads pass straight through.
    mChanged.wait(lock, [&] { return mOpen; });
    *aRead = aCount ? 1 : 0;
    if (aCount) aBuf[0] = 'x';
    return BQ_OK;
  }
  bqresult ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = false;
    return BQ_OK;
  }
  // Blocks the calling thread without running its events. That works because the read it waits for
  // happens on a pool thread and needs nothing from the caller.
  void WaitUntilReading() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [&] { return mReading; });
  }
  // The reader and WaitUntilReading share one condition variable with different predicates, hence
  // notify_all: waking just one waiter could pick the wrong one.
  void Open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }

 private:
  ~GatedSource() = default;
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mReading = false;
  bool mOpen = false;
};

BQ_IMPL_ISUPPORTS(GatedSource, bqIInputStream)

// Notes each status with its progress and whether it came on the main thread.
class RecordingSink final : public bqITransportEventSink {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnTransportStatus(bqITransport*, bqresult aStatus, int64_t aProgress,
                             int64_t aProgressMax) override {
    // A stray thread is noted rather than asserted here, and the test checks the flag after the
    // events have come in.
    if (!BQ_IsMainThread()) {
      mOffMain = true;
    }
    halvane::detail::MutexAutoLock lock(mLock);
    mEvents.push_back({aStatus, aProgress, aProgressMax});
    return BQ_OK;
  }
  struct Event {
    bqresult mStatus;
    int64_t mProgress;
    int64_t mMax;
  };
  // Returns a copy made under the lock, so the caller can walk it while further statuses are being
  // added.
  std::vector<Event> Events() {
    halvane::detail::MutexAutoLock lock(mLock);
    return mEvents;
  }
  std::atomic<bool> mOffMain{false};

 private:
  ~RecordingSink() = default;
  halvane::detail::MutexImpl mLock;
  std::vector<Event> mEvents;
};

BQ_IMPL_ISUPPORTS(RecordingSink, bqITransportEventSink)

class ReadyFlag final : public bqIInputStreamCallback {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // The flag is not cleared again, so one object serves one wait; DrainAsync makes a new one each
  // time the pipe runs dry.
  bqresult OnInputStreamReady(bqIAsyncInputStream*) override {
    mReady = true;
    return BQ_OK;
  }
  std::atomic<bool> mReady{false};

 private:
  ~ReadyFlag() = default;
};

BQ_IMPL_ISUPPORTS(ReadyFlag, bqIInputStreamCallback)

class StreamTransportTest : public RequestTest {
 protected:
  void TearDown() override {
    // The pool goes before the threads are checked, as at "kelcom-shutdown-threads".
    EXPECT_EQ(BQ_OK, mService->Observe(nullptr, "kelcom-shutdown-threads", nullptr));
    RequestTest::TearDown();
  }
  RefPtr<bqITransport> Transport(bqIInputStream* aSource) {
    RefPtr<bqITransport> transport;
    // EXPECT and not ASSERT, since a fatal gtest assertion can only be used in a function that
    // returns void. After a failure the caller gets whatever the out parameter holds.
    EXPECT_EQ(BQ_OK, mService->CreateInputTransport(aSource, true, getter_AddRefs(transport)));
    return transport;
  }
  // gtest builds a new fixture for each test, so each has its own service, and the pool shut down
  // in TearDown is not met again by the next test.
  RefPtr<bqStreamTransportService> mService = bqStreamTransportService::CreateForTesting();
  // Reads the non-blocking pipe end to its end, waiting on the main thread between reads.
  std::string DrainAsync(bqIInputStream* aStream) {
    bqCOMPtr<bqIAsyncInputStream> async = halvane::net::QueryTo<bqIAsyncInputStream>(aStream);
    EXPECT_TRUE(async);
    std::string out;
    char buf[8192];
    for (;;) {
      uint32_t read = 0;
      // Reads first and waits only when the pipe is empty but still open. Data that is already
      // there is taken without a trip through the event loop.
      const bqresult rv = async->Read(buf, sizeof(buf), &read);
      if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
        RefPtr<ReadyFlag> ready = new ReadyFlag();
        // The callback is sent to this thread's own target, so it can only arrive while SpinUntil
        // runs events here. After it, the loop goes back to Read to learn whether data or the end
        // has come.
        EXPECT_EQ(BQ_OK, async->AsyncWait(ready, 0, 0, halvane::CallerSerialEventTarget()));
        EXPECT_TRUE(SpinUntil([&] { return ready->mReady.load(); }));
        continue;
      }
      // A failure and a successful read of zero bytes both end the drain. The bytes gathered so
      // far are returned in either case, and mEndStatus tells the two apart.
      if (BQ_FAILED(rv) || read == 0) {
        mEndStatus = rv;
        return out;
      }
      out.append(buf, read);
    }
  }
  bqresult mEndStatus = BQ_OK;
};

TEST_F(StreamTransportTest, ABlockingSourceIsCopiedOnThePoolWithReadingStatus) {
  std::string text;
  // Counting numbers make each stretch of the text different, so a lost, repeated or swapped block
  // would break the comparison. The length is far above the 8192-byte buffer of DrainAsync, which
  // forces many reads.
  for (int i = 0; text.size() < 200000; ++i) text += std::to_string(i) + ",";
  RefPtr<PoolCheckedSource> source = new PoolCheckedSource(mService, text);
  RefPtr<bqITransport> transport = Transport(source);
  RefPtr<RecordingSink> sink = new RecordingSink();
  // The sink has to be set before the stream is opened; the end of this test shows that the
  // transport refuses a change afterwards.
  ASSERT_EQ(BQ_OK, transport->SetEventSink(sink, halvane::CallerSerialEventTarget()));

  bqCOMPtr<bqIInputStream> in;
  ASSERT_EQ(BQ_OK, transport->OpenInputStream(0, 0, 0, getter_AddRefs(in)));
  bool nonBlocking = false;
  EXPECT_EQ(BQ_OK, in->IsNonBlocking(&nonBlocking));
  EXPECT_TRUE(nonBlocking);
  EXPECT_EQ(text, DrainAsync(in));
  EXPECT_FALSE(source->mReadOffPool) << "every read of the source runs on \"StreamTrans\"";
  // The reader can see the end of the pipe before the source has been closed on the other side, so
  // the close is waited for separately.
  ASSERT_TRUE(SpinUntil([&] { return source->mClosed.load(); }));

  // The statuses arrive on the target, their progress rises to the total, the maximum is -1;
  // pending ones fold into one, so there are at most as many as reads.
  ASSERT_TRUE(SpinUntil([&] {
    // Draining the data does not mean that the last status has been delivered. The checks below
    // wait until the newest event carries the full length.
    std::vector<RecordingSink::Event> events = sink->Events();
    return !events.empty() && events.back().mProgress == int64_t(text.size());
  }));
  EXPECT_FALSE(sink->mOffMain);
  int64_t last = 0;
  for (const RecordingSink::Event& event : sink->Events()) {
    EXPECT_EQ(kStatusReading, event.mStatus);
    EXPECT_EQ(-1, event.mMax);
    // Strictly greater, starting from 0: an event for no bytes, or a second one with the same
    // total, would fail here.
    EXPECT_GT(event.mProgress, last);
    last = event.mProgress;
  }

  // A transport opens once. After that a second open and a new sink are both refused as in
  // progress, while an output stream is refused because this transport was made for input.
  EXPECT_EQ(BQ_ERROR_IN_PROGRESS, transport->OpenInputStream(0, 0, 0, getter_AddRefs(in)));
  EXPECT_EQ(BQ_ERROR_IN_PROGRESS, transport->SetEventSink(nullptr, nullptr));
  bqCOMPtr<bqIOutputStream> out;
  EXPECT_EQ(BQ_ERROR_UNEXPECTED, transport->OpenOutputStream(0, 0, 0, getter_AddRefs(out)));
}

TEST_F(StreamTransportTest, ClosingTheTransportClosesThePipeWithItsReason) {
  // BQ_OK cannot mark an ended stream, as it is also the status of an open one, so a close with
  // BQ_OK shows as BQ_BASE_STREAM_CLOSED. A failure reaches the reader unchanged.
  struct Row {
    bqresult mReason;
    bqresult mExpected;
  } rows[] = {{BQ_OK, BQ_BASE_STREAM_CLOSED}, {BQ_ERROR_ABORT, BQ_ERROR_ABORT}};
  for (const Row& row : rows) {
    // The copy waits inside the source's first read until the transport is closed, so the
    // close lands while the copy runs.
    RefPtr<GatedSource> source = new GatedSource();
    RefPtr<bqITransport> transport = Transport(source);
    bqCOMPtr<bqIAsyncInputStream> async = halvane::net::QueryTo<bqIAsyncInputStream>(transport);
    EXPECT_FALSE(async) << "a synchronous source gives no asynchronous face";
    bqCOMPtr<bqIInputStream> in;
    ASSERT_EQ(BQ_OK, transport->OpenInputStream(0, 0, 0, getter_AddRefs(in)));
    // The order matters: without this wait the close could come before the copy's first read.
    // Opening the source after the close then lets the blocked pool thread go on and find the pipe
    // closed.
    source->WaitUntilReading();
    EXPECT_EQ(BQ_OK, transport->Close(row.mReason));
    source->Open();
    (void)DrainAsync(in);
    // Looked at only after the drain has reached the end of the pipe, so a byte still held there
    // cannot hide the final status.
    EXPECT_EQ(row.mExpected, in->StreamStatus());
  }
  // Before the pipe exists there is nothing to close; the later open fails with the reason.
  bqCOMPtr<bqIInputStream> source;
  ASSERT_EQ(BQ_OK, BQ_NewCStringInputStream(getter_AddRefs(source), bqCString("x")));
  RefPtr<bqITransport> transport = Transport(source);
  EXPECT_EQ(BQ_OK, transport->Close(BQ_ERROR_ABORT));
  bqCOMPtr<bqIInputStream> in;
  EXPECT_EQ(BQ_ERROR_ABORT, transport->OpenInputStream(0, 0, 0, getter_AddRefs(in)));
}

TEST_F(StreamTransportTest, TheServiceIsAnEventTargetUntilItsPoolShutsDown) {
  RefPtr<bqStreamTransportService> service = mService;
  std::atomic<bool> ran{false};
  std::atomic<bool> onPool{false};
  // Fetched here because the same call inside the runnable would be made on the pool thread.
  RefPtr<bqIEventTarget> main = halvane::CallerSerialEventTarget();
  // The flags are captured by reference and must outlive the runnable, but main is captured by
  // value: once ran is true the test may move on and leave its scope while the runnable still uses
  // main to wake it.
  ASSERT_EQ(BQ_OK, service->Dispatch(
                       halvane::NewRunnableFunction("Probe",
                                                    [&, main] {
                                                      // Stored before ran, so the main thread finds the
                                                      // answer in place as soon as it sees ran set.
                                                      onPool = service->IsOnCurrentThreadInfallible();
                                                      ran = true;
                                                      // Wakes the waiting main thread.
                                                      (void)main->Dispatch(
                                                          halvane::NewRunnableFunction("Wake", [] {}),
                                                          bqIEventTarget::DISPATCH_NORMAL);
                                                    }),
                       bqIEventTarget::DISPATCH_NORMAL));
  ASSERT_TRUE(SpinUntil([&] { return ran.load(); }));
  EXPECT_TRUE(onPool);
  EXPECT_FALSE(service->IsOnCurrentThreadInfallible());
  EXPECT_EQ(BQ_ERROR_NOT_IMPLEMENTED,
            service->DelayedDispatch(halvane::NewRunnableFunction("Later", [] {}), 10));
  // A second service is shut down here, which leaves mService for TearDown. The made-up topic
  // shows that the shutdown does not depend on the topic's name.
  RefPtr<bqStreamTransportService> other = bqStreamTransportService::CreateForTesting();
  EXPECT_EQ(BQ_OK, other->Observe(nullptr, "any topic", nullptr));
  EXPECT_TRUE(BQ_FAILED(other->Dispatch(halvane::NewRunnableFunction("Late", [] {}),
                                        bqIEventTarget::DISPATCH_NORMAL)));
}

TEST_F(StreamTransportTest, TheProxyFoldsPendingStatusesOfOneKind) {
  RefPtr<RecordingSink> sink = new RecordingSink();
  RefPtr<bqTransportEventSinkProxy> proxy =
      new bqTransportEventSinkProxy(sink, halvane::CallerSerialEventTarget());
  // No events run between these three calls, so the first status is still pending when the second
  // arrives. The progress 10 is replaced by 20, while the third is of another kind and gets its
  // own event: three calls, two deliveries.
  EXPECT_EQ(BQ_OK, proxy->OnTransportStatus(nullptr, kStatusReading, 10, -1));
  EXPECT_EQ(BQ_OK, proxy->OnTransportStatus(nullptr, kStatusReading, 20, -1));
  EXPECT_EQ(BQ_OK, proxy->OnTransportStatus(nullptr, BQ_BASE_STREAM_CLOSED, 0, 5));
  ASSERT_TRUE(SpinUntil([&] { return sink->Events().size() == 2; }));
  // The earlier event of this kind has been delivered, so there is nothing left to fold into and
  // this status makes a new one.
  EXPECT_EQ(BQ_OK, proxy->OnTransportStatus(nullptr, kStatusReading, 30, -1));
  ASSERT_TRUE(SpinUntil([&] { return sink->Events().size() == 3; }));
  std::vector<RecordingSink::Event> events = sink->Events();
  EXPECT_EQ(kStatusReading, events[0].mStatus);
  EXPECT_EQ(20, events[0].mProgress) << "the pending event reports the newest values";
  EXPECT_EQ(BQ_BASE_STREAM_CLOSED, events[1].mStatus);
  EXPECT_EQ(5, events[1].mMax);
  EXPECT_EQ(30, events[2].mProgress);
}

// ---- the tee ---------------------------------------------------------------------------------

// A request that says it is one part of a multipart response.
class PartRequest final : public bqIRequest, public bqIMultiPartChannel {
  BQ_DECL_ISUPPORTS
 public:
  bqresult GetName(bqACString& aName) override {
    aName.AssignLiteral("part");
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
  bqresult GetBaseChannel(bqIChannel** aBaseChannel) override {
    *aBaseChannel = nullptr;
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqresult GetPartID(uint32_t* aPartID) override {
    *aPartID = 0;
    return BQ_OK;
  }
  bqresult GetIsFirstPart(bool* aIsFirstPart) override {
    *aIsFirstPart = true;
    return BQ_OK;
  }
  // Each part denies being the last, so in the test the end of the response comes from the
  // explicit OnAfterLastPart call.
  bqresult GetIsLastPart(bool* aIsLastPart) override {
    *aIsLastPart = false;
    return BQ_OK;
  }

 private:
  ~PartRequest() = default;
};

BQ_IMPL_ISUPPORTS(PartRequest, bqIRequest, bqIMultiPartChannel)

// An observer of starts and stops with a chosen start answer.
class CountingObserver final : public bqIRequestObserver {
  BQ_DECL_ISUPPORTS
 public:
  bqresult OnStartRequest(bqIRequest*) override {
    ++mStarts;
    // The start is counted before the answer is given, so a refused start counts too.
    return mStartAnswer;
  }
  bqresult OnStopRequest(bqIRequest*, bqresult) override {
    ++mStops;
    return BQ_OK;
  }
  bqresult mStartAnswer = BQ_OK;
  int mStarts = 0;
  int mStops = 0;

 private:
  ~CountingObserver() = default;
};

BQ_IMPL_ISUPPORTS(CountingObserver, bqIRequestObserver)

struct Tee {
  // The member initialisers have already run by now, so listener, observer and tee exist; only the
  // two pipe ends still need filling before Init can take the sink.
  Tee() {
    EXPECT_EQ(BQ_OK, BQ_NewPipe(getter_AddRefs(copyIn), getter_AddRefs(copyOut)));
    EXPECT_EQ(BQ_OK, tee->Init(listener, copyOut, observer));
  }
  // Wraps the text in a new stream for each call. The text passes through c_str() while the count
  // comes from size(), so it must not contain a null character or the two would disagree.
  bqresult Deliver(bqIRequest* aRequest, const std::string& aData, uint64_t aOffset) {
    bqCOMPtr<bqIInputStream> data;
    EXPECT_EQ(BQ_OK, BQ_NewCStringInputStream(getter_AddRefs(data), bqCString(aData.c_str())));
    return tee->OnDataAvailable(aRequest, data, aOffset, uint32_t(aData.size()));
  }
  // Reads no more than Available reported, because the pipe may still be open and a read beyond
  // that has no data to return. After "hello " and "world" it takes 11 bytes and stops at zero.
  std::string Copied() {
    std::string out;
    char buf[256];
    uint64_t available = 0;
    if (BQ_FAILED(copyIn->Available(&available))) return out;
    uint32_t read = 0;
    while (available && BQ_SUCCEEDED(copyIn->Read(buf, sizeof(buf), &read)) && read) {
      out.append(buf, read);
      available -= read;
    }
    return out;
  }
  RefPtr<RecordingListener> listener = new RecordingListener();
  RefPtr<CountingObserver> observer = new CountingObserver();
  RefPtr<bqStreamListenerTee> tee = new bqStreamListenerTee();
  bqCOMPtr<bqIInputStream> copyIn;
  bqCOMPtr<bqIOutputStream> copyOut;
};

TEST_F(StreamTransportTest, ATeeCopiesEveryByteAndLetsGoAfterTheStop) {
  Tee t;
  std::vector<std::string> log;
  RefPtr<FakeRequest> request = new FakeRequest("r", &log);
  EXPECT_EQ(BQ_OK, t.tee->OnStartRequest(request));
  EXPECT_EQ(BQ_OK, t.Deliver(request, "hello ", 0));
  EXPECT_EQ(BQ_OK, t.Deliver(request, "world", 6));
  EXPECT_EQ(BQ_OK, t.tee->OnStopRequest(request, BQ_OK));
  EXPECT_EQ("hello world", t.listener->Data());
  EXPECT_EQ("hello world", t.Copied());
  EXPECT_EQ(1, t.observer->mStarts);
  EXPECT_EQ(1, t.observer->mStops);
  EXPECT_TRUE(t.listener->Faults().empty());
  // Listener, observer and sink are gone: the tee answers as uninitialised.
  EXPECT_EQ(BQ_ERROR_NOT_INITIALIZED, t.tee->OnStartRequest(request));
  EXPECT_EQ(1, t.observer->mStarts);
}

TEST_F(StreamTransportTest, ATeeOverPartsKeepsItsEndsUntilTheLastPart) {
  Tee t;
  RefPtr<PartRequest> part = new PartRequest();
  // Both parts start again at offset 0, yet their bytes go one after the other into the same sink,
  // giving "onetwo".
  for (const char* data : {"one", "two"}) {
    EXPECT_EQ(BQ_OK, t.tee->OnStartRequest(part));
    EXPECT_EQ(BQ_OK, t.Deliver(part, data, 0));
    EXPECT_EQ(BQ_OK, t.tee->OnStopRequest(part, BQ_OK));
  }
  EXPECT_EQ("onetwo", t.Copied());
  EXPECT_EQ(2, t.observer->mStops);
  EXPECT_EQ(BQ_OK, t.tee->OnAfterLastPart(BQ_OK));
  EXPECT_EQ(BQ_ERROR_NOT_INITIALIZED, t.Deliver(part, "three", 0)) << "the sink went at the end";
}

TEST_F(StreamTransportTest, TheTeesStartAnswerPrefersTheListenersFailure) {
  // The first row shows that the observer's failure counts when the listener agrees; the last,
  // where both fail with different codes, shows whose code wins.
  struct Row {
    bqresult mListener;
    bqresult mObserver;
    bqresult mExpected;
  } rows[] = {{BQ_OK, BQ_ERROR_ABORT, BQ_ERROR_ABORT},
              {BQ_ERROR_FAILURE, BQ_OK, BQ_ERROR_FAILURE},
              {BQ_ERROR_FAILURE, BQ_ERROR_ABORT, BQ_ERROR_FAILURE}};
  for (const Row& row : rows) {
    Tee t;
    t.listener->mStartAnswer = row.mListener;
    t.observer->mStartAnswer = row.mObserver;
    std::vector<std::string> log;
    RefPtr<FakeRequest> request = new FakeRequest("r", &log);
    EXPECT_EQ(row.mExpected, t.tee->OnStartRequest(request));
  }
  RefPtr<bqStreamListenerTee> tee = new bqStreamListenerTee();
  RefPtr<RecordingListener> listener = new RecordingListener();
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, tee->Init(listener, nullptr, nullptr));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, tee->InitAsync(listener, nullptr, nullptr, nullptr));
}

// ---- the stream loader -----------------------------------------------------------------------

class LoaderObserver final : public bqIStreamLoaderObserver {
  BQ_DECL_ISUPPORTS
 public:
  bqresult OnStreamComplete(bqIStreamLoader* aLoader, bqISupports*, bqresult aStatus,
                            uint32_t aLength, const uint8_t* aData) override {
    ++mCalls;
    mStatus = aStatus;
    // Copied before the buffer can be freed below, so the test's comparison does not depend on who
    // owns the loader's memory.
    mData.assign(reinterpret_cast<const char*>(aData), aLength);
    bqCOMPtr<bqIRequest> request;
    (void)aLoader->GetRequest(getter_AddRefs(request));  // a getter
    mHadRequest = request != nullptr;
    // The special success code tells the loader that the buffer now belongs to the observer.
    // Freeing and returning that code go together: one without the other would free the buffer
    // twice or leak it.
    if (mAdopt) {
      free(const_cast<uint8_t*>(aData));
      return BQ_SUCCESS_ADOPTED_DATA;
    }
    return BQ_OK;
  }
  bool mAdopt = false;
  int mCalls = 0;
  bqresult mStatus = BQ_OK;
  std::string mData;
  bool mHadRequest = false;

 private:
  ~LoaderObserver() = default;
};

BQ_IMPL_ISUPPORTS(LoaderObserver, bqIStreamLoaderObserver)

TEST_F(StreamTransportTest, TheLoaderHandsOverTheWholeBodyOnce) {
  for (bool adopt : {false, true}) {
    // An empty body skips the delivery loop altogether, so completion has to come from the stop
    // alone. The 5000-byte body outgrows the space reserved for it.
    for (const std::string& body : {std::string(), std::string(5000, 'b')}) {
      RefPtr<LoaderObserver> observer = new LoaderObserver();
      observer->mAdopt = adopt;
      RefPtr<bqStreamLoader> loader = new bqStreamLoader();
      ASSERT_EQ(BQ_OK, loader->Init(observer, nullptr));
      bqCOMPtr<bqIChannel> channel;
      ASSERT_EQ(BQ_OK, halvane::net::CreateInputStreamChannel(
                           BQ_GET_IID(bqIChannel), reinterpret_cast<void**>(getter_AddRefs(channel))));
      // Deliberately wrong for both bodies, to show that the length is a hint for the first
      // allocation and not a limit or a promise.
      ASSERT_EQ(BQ_OK, channel->SetContentLength(1000));
      EXPECT_EQ(BQ_OK, loader->OnStartRequest(channel));
      EXPECT_EQ(1000u, loader->CapacityForTesting()) << "reserved from the content length";
      // For 5000 bytes the offsets are 0, 1000, 2000, 3000 and 4000, so each of the five pieces is
      // exactly the 1000 bytes announced below.
      for (size_t at = 0; at < body.size(); at += 1000) {
        bqCOMPtr<bqIInputStream> data;
        ASSERT_EQ(BQ_OK, BQ_NewCStringInputStream(getter_AddRefs(data),
                                                  bqCString(body.substr(at, 1000).c_str())));
        EXPECT_EQ(BQ_OK, loader->OnDataAvailable(channel, data, at, 1000));
      }
      uint32_t count = 0;
      EXPECT_EQ(BQ_OK, loader->GetNumBytesRead(&count));
      EXPECT_EQ(body.size(), count);
      // Stopping with a failure still hands over the bytes received so far, together with the
      // failure itself.
      EXPECT_EQ(BQ_OK, loader->OnStopRequest(channel, BQ_ERROR_ABORT));
      EXPECT_EQ(1, observer->mCalls);
      EXPECT_EQ(BQ_ERROR_ABORT, observer->mStatus);
      EXPECT_EQ(body, observer->mData);
      EXPECT_TRUE(observer->mHadRequest);
      bqCOMPtr<bqIRequest> after;
      EXPECT_EQ(BQ_OK, loader->GetRequest(getter_AddRefs(after)));
      EXPECT_FALSE(after);
    }
  }
  RefPtr<bqStreamLoader> loader = new bqStreamLoader();
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, loader->Init(nullptr, nullptr));
}

// ---- the synchronous listener ----------------------------------------------------------------

TEST_F(StreamTransportTest, TheSyncListenerReadsWhatTheRequestDeliversLater) {
  RefPtr<bqSyncStreamListener> listener = bqSyncStreamListener::Create();
  bqCOMPtr<bqIInputStream> in;
  ASSERT_EQ(BQ_OK, listener->GetInputStream(getter_AddRefs(in)));
  std::vector<std::string> log;
  RefPtr<FakeRequest> request = new FakeRequest("r", &log);
  // The request runs later on this thread, while each read waits.
  auto later = [](std::function<void()> aCall) {
    EXPECT_EQ(BQ_OK, halvane::CallerSerialEventTarget()->Dispatch(
                         halvane::NewRunnableFunction("Deliver", std::move(aCall)),
                         bqIEventTarget::DISPATCH_NORMAL));
  };
  // Listener and request are captured as strong references, which keep them alive until the
  // runnable has run.
  later([listener, request] {
    bqCOMPtr<bqIInputStream> data;
    (void)BQ_NewCStringInputStream(getter_AddRefs(data), bqCString("late data"));
    (void)listener->OnDataAvailable(request, data, 0, 9);  // the read below checks it
  });
  char buf[32];
  uint32_t read = 0;
  // Nothing is buffered yet and the delivery sits in this thread's own queue, so the read can only
  // return if it runs events while it waits.
  EXPECT_EQ(BQ_OK, in->Read(buf, sizeof(buf), &read));
  EXPECT_EQ("late data", std::string(buf, read));
  // Drained, then stopped with a failure: the request's status from then on.
  later([listener, request] { (void)listener->OnStopRequest(request, BQ_ERROR_ABORT); });
  // A failed stop comes out of the read as an error with no bytes, unlike a normal end, which is
  // BQ_OK with no bytes.
  EXPECT_EQ(BQ_ERROR_ABORT, in->Read(buf, sizeof(buf), &read));
  EXPECT_EQ(0u, read);
  EXPECT_EQ(BQ_ERROR_ABORT, in->StreamStatus());

  // No request feeds this listener, so a read that waited would have nothing to wake it. After
  // Close it reports the end at once instead.
  RefPtr<bqSyncStreamListener> closed = bqSyncStreamListener::Create();
  EXPECT_EQ(BQ_OK, closed->Close());
  EXPECT_EQ(BQ_OK, closed->Read(buf, sizeof(buf), &read));
  EXPECT_EQ(0u, read);
}

}  // namespace
}  // namespace requesttest
