/*
 * Tests that the request observer proxy and the asynchronous stream copier deliver their
 * observer's calls on the main thread while the work runs on a second one. The fixtures start a
 * worker for each test; the proxy is called from it, and the copier reaches it either as its given
 * target or through an overridden stream transport service. Results arrive as events, so a test
 * starts the work, waits in SpinUntil for a flag or a log entry, and only then compares the list
 * of calls. The numbers in those lists are status codes in hex.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/bqAsyncStreamCopier.h"
#include "vazazar/base/bqRequestObserverProxy.h"
#include "vazazar/base/tests/RequestTestSupport.h"

namespace requesttest {
namespace {

using halvane::net::bqAsyncStreamCopier;

// A group observer double that also notes whether each call came on the main thread.
class ThreadNotingObserver final : public bqIRequestObserver {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult OnStartRequest(bqIRequest*) override {
    Note("start");
    return mStartAnswer;
  }
  // The call is recorded before mStopped is set, so a test that waits for the flag finds the stop
  // already in the list.
  bqresult OnStopRequest(bqIRequest*, bqresult aStatus) override {
    Note("stop " + Hex(aStatus));
    mStopped = true;
    return BQ_OK;
  }
  std::vector<std::string> Calls() {
    halvane::detail::MutexAutoLock lock(mLock);
    return mCalls;
  }
  bqresult mStartAnswer = BQ_OK;
  std::atomic<bool> mStopped{false};
  std::atomic<bool> mOffMain{false};

 private:
  ~ThreadNotingObserver() = default;
  // Calls may come from more than one thread, so the list is kept under mLock, and a call off the
  // main thread leaves a mark that later calls do not clear.
  void Note(const std::string& aCall) {
    if (!BQ_IsMainThread()) {
      mOffMain = true;
    }
    halvane::detail::MutexAutoLock lock(mLock);
    mCalls.push_back(aCall);
  }
  halvane::detail::MutexImpl mLock;
  std::vector<std::string> mCalls;
};

BQ_IMPL_ISUPPORTS(ThreadNotingObserver, bqIRequestObserver)

class WorkerTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    ASSERT_EQ(BQ_NewNamedThread(bqCString("Worker"), getter_AddRefs(mWorker)), BQ_OK);
  }
  void TearDown() override {
    // The worker goes first, so no function it still runs can touch what the base fixture takes
    // down.
    EXPECT_EQ(mWorker->Shutdown(), BQ_OK);
    mWorker = nullptr;
    RequestTest::TearDown();
  }
  // The work runs later, on mWorker. If the lambda captures locals by reference, the caller has to
  // wait for it to finish before returning.
  void OnWorker(std::function<void()> aWork) {
    ASSERT_EQ(mWorker->Dispatch(halvane::NewRunnableFunction("work", std::move(aWork)), 0), BQ_OK);
  }
  RefPtr<bqIThread> mWorker;
};

// ---- request observer proxy --------------------------------------------------------------

using RequestObserverProxyListenerTest = WorkerTest;

TEST_F(RequestObserverProxyListenerTest, WorkerCallsReachTheObserverInOrderOnTheMainThread) {
  std::vector<std::string> log;
  RefPtr<FakeRequest> request = new FakeRequest("r", &log);
  request->mStatus = BQ_ERROR_FILE_NOT_FOUND;
  RefPtr<ThreadNotingObserver> observer = new ThreadNotingObserver();
  bqCOMPtr<bqIRequestObserver> proxy;
  ASSERT_EQ(BQ_CreateRequestObserverProxy(getter_AddRefs(proxy), observer, nullptr), BQ_OK);
  std::atomic<bool> posted{false};
  OnWorker([&] {
    EXPECT_EQ(proxy->OnStartRequest(request), BQ_OK);
    // The code given here is only logged: the observer hears the request's own status.
    EXPECT_EQ(proxy->OnStopRequest(request, BQ_ERROR_ABORT), BQ_OK);
    EXPECT_EQ(proxy->OnStopRequest(request, BQ_OK), BQ_OK);
    EXPECT_EQ(proxy->OnStartRequest(request), BQ_OK);
    // Runs on the main thread after the four events: the ones after the stop reach nobody.
    EXPECT_EQ(halvane::DispatchToMainThread(
                  halvane::NewRunnableFunction("posted", [&] { posted = true; })),
              BQ_OK);
  });
  ASSERT_TRUE(SpinUntil([&] { return posted.load(); }));
  EXPECT_EQ(observer->Calls(), (std::vector<std::string>{"start", "stop 80520012"}));
  EXPECT_FALSE(observer->mOffMain);
}

TEST_F(RequestObserverProxyListenerTest, AFailedStartCancelsTheRequestAndANullObserverIsRefused) {
  std::vector<std::string> log;
  RefPtr<FakeRequest> request = new FakeRequest("r", &log);
  RefPtr<ThreadNotingObserver> observer = new ThreadNotingObserver();
  // The proxy's OnStartRequest only posts the call, so it still returns BQ_OK below. The
  // observer's failure comes to light when the event runs, and the request is then cancelled with
  // the same code, 80004004.
  observer->mStartAnswer = BQ_ERROR_ABORT;
  bqCOMPtr<bqIRequestObserver> proxy;
  ASSERT_EQ(BQ_CreateRequestObserverProxy(getter_AddRefs(proxy), observer, nullptr), BQ_OK);
  ASSERT_EQ(proxy->OnStartRequest(request), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return !log.empty(); }));
  EXPECT_EQ(log, std::vector<std::string>{"cancel r 80004004"});
  bqCOMPtr<bqIRequestObserver> refused;
  EXPECT_EQ(BQ_CreateRequestObserverProxy(getter_AddRefs(refused), nullptr, nullptr),
            BQ_ERROR_INVALID_ARG);
}

// ---- asynchronous stream copier ----------------------------------------------------------

class AsyncStreamCopierListenerTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    // The lambda below captures nothing and finds the thread through this static, which therefore
    // has to be set before the service is used.
    sTransport = mWorker;
    halvane::StreamServices services = halvane::GetStreamServices();
    services.getStreamTransportService = [](bqIEventTarget** aResult) {
      *aResult = RefPtr<bqIEventTarget>(sTransport.get()).forget();
      return BQ_OK;
    };
    halvane::SetStreamServices(services);
  }
  // Undone in reverse: the services are reset first, so that nobody can ask for sTransport after
  // it is cleared or use the worker after it is shut down.
  void TearDown() override {
    halvane::ResetStreamServices();
    sTransport = nullptr;
    WorkerTest::TearDown();
  }
  static bqCOMPtr<bqIInputStream> Text(const std::string& aData) {
    bqCOMPtr<bqIInputStream> in;
    EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(in), aData.data(),
                                    static_cast<uint32_t>(aData.size()), bqAssignmentType::Copy),
              BQ_OK);
    return in;
  }
  // Stops at the first failed read as well as at a zero read, so a non-blocking pipe that has run
  // dry ends it too.
  static std::string Drain(bqIInputStream* aStream) {
    std::string out;
    char buf[4096];
    uint32_t read = 0;
    while (BQ_SUCCEEDED(aStream->Read(buf, sizeof(buf), &read)) && read > 0) {
      out.append(buf, read);
    }
    return out;
  }
  static inline RefPtr<bqIThread> sTransport;
};

TEST_F(AsyncStreamCopierListenerTest, CopiesOnTheTransportServiceInEitherInitForm) {
  // The text has 10890 digits (10 + 180 + 2700 + 8000) and 3000 semicolons, 13890 bytes in all.
  // That is more than three chunks of 4096, so the copy needs several passes.
  std::string payload;
  for (int i = 0; i < 3000; ++i) {
    payload += std::to_string(i) + ";";
  }
  // Both Init forms get a null target, which leaves the copier to ask the stream transport
  // service, here the worker. The shorter form also leaves out two flags, so the copier has to
  // settle them itself.
  for (bool chooseLater : {false, true}) {
    SCOPED_TRACE(chooseLater);
    bqCOMPtr<bqIInputStream> pipeIn;
    bqCOMPtr<bqIOutputStream> pipeOut;
    // Nothing is read from this pipe until the copy has stopped, so it must be able to hold the
    // whole payload; hence the highest limit.
    ASSERT_EQ(
        BQ_NewPipe(getter_AddRefs(pipeIn), getter_AddRefs(pipeOut), 0, 0xFFFFFFFF, true, true),
        BQ_OK);
    RefPtr<bqAsyncStreamCopier> copier = new bqAsyncStreamCopier();
    if (chooseLater) {
      ASSERT_EQ(static_cast<bqIAsyncStreamCopier2*>(copier.get())
                    ->Init(Text(payload), pipeOut, nullptr, 0, true, true),
                BQ_OK);
    } else {
      ASSERT_EQ(static_cast<bqIAsyncStreamCopier*>(copier.get())
                    ->Init(Text(payload), pipeOut, nullptr, true, false, 0, true, true),
                BQ_OK);
    }
    EXPECT_EQ(copier->ChunkSizeForTesting(), 4096u) << "chunk size 0 is the default segment";
    RefPtr<ThreadNotingObserver> observer = new ThreadNotingObserver();
    ASSERT_EQ(static_cast<bqIAsyncStreamCopier*>(copier.get())->AsyncCopy(observer, nullptr),
              BQ_OK);
    ASSERT_TRUE(SpinUntil([&] { return observer->mStopped.load(); }));
    EXPECT_EQ(observer->Calls(), (std::vector<std::string>{"start", "stop 00000000"}));
    EXPECT_FALSE(observer->mOffMain);
    EXPECT_EQ(Drain(pipeIn), payload);
    bool pending = true;
    ASSERT_EQ(copier->IsPending(&pending), BQ_OK);
    EXPECT_FALSE(pending);
  }
}

// A success code cannot serve as the reason for stopping, so it is turned into
// BQ_BASE_STREAM_CLOSED, 80470002, both for the observer and for GetStatus.
TEST_F(AsyncStreamCopierListenerTest, ACancelWithSuccessStopsARunningCopyAsClosed) {
  bqCOMPtr<bqIAsyncInputStream> in;
  bqCOMPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, true);
  bqCOMPtr<bqIInputStream> sinkIn;
  bqCOMPtr<bqIOutputStream> sink;
  ASSERT_EQ(BQ_NewPipe(getter_AddRefs(sinkIn), getter_AddRefs(sink), 0, 0xFFFFFFFF, true, true),
            BQ_OK);
  RefPtr<bqAsyncStreamCopier> copier = new bqAsyncStreamCopier();
  bqIAsyncStreamCopier* face = copier;
  EXPECT_EQ(face->Cancel(BQ_ERROR_ABORT), BQ_OK) << "an idle copier has nothing to cancel";
  EXPECT_EQ(face->Suspend(), BQ_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(face->Resume(), BQ_ERROR_NOT_IMPLEMENTED);
  ASSERT_EQ(face->Init(in, sink, mWorker, true, false, 0, true, true), BQ_OK);
  RefPtr<ThreadNotingObserver> observer = new ThreadNotingObserver();
  ASSERT_EQ(face->AsyncCopy(observer, nullptr), BQ_OK);
  // The source has no data yet: the copy may already wait for it. A cancel takes effect at the
  // copy's next pass, which the first byte brings (unless the first pass came after the cancel
  // and closed the source already, refusing the byte).
  ASSERT_EQ(face->Cancel(BQ_OK), BQ_OK);
  uint32_t written = 0;
  (void)out->Write("x", 1, &written);
  ASSERT_TRUE(SpinUntil([&] { return observer->mStopped.load(); }));
  EXPECT_EQ(observer->Calls(), (std::vector<std::string>{"start", "stop 80470002"}));
  bqresult status = BQ_OK;
  ASSERT_EQ(face->GetStatus(&status), BQ_OK);
  EXPECT_EQ(status, BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(face->Cancel(BQ_ERROR_ABORT), BQ_OK);
}

}  // namespace
}  // namespace requesttest
