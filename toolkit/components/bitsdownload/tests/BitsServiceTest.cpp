/*
 * Runs the download service against a test HTTP server and checks what a caller gets to see. A
 * new-request callback brings the request or a failure, the observer gets start, progress and
 * stop, and each control reports to a callback of its own. Results of tasks arrive as events, so
 * the tests run events before reading them, while refusals made before a task starts are there at
 * once. A finished transfer still needs Complete before its file is compared. Where the interface
 * shows too little, the tests read the job by its ID or the requests that the server recorded. The
 * proxy list test stands apart and calls a plain function.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "kelcom/strings/bqString.h"
#include "platform/win/bits.h"
#include "toolkit/components/bitsdownload/tests/BitsTestServer.h"
#include "toolkit/components/bitsdownload/tests/BitsTestSupport.h"

namespace halvane::bits::testing {
namespace {

using halvane::testing::RunEventsUntil;

// Gives the job ID in the form that ReadJob and MonitorDownload take, which lets a test look at
// the job behind a request.
std::string IdOf(bqIBitsRequest* aRequest) {
  bqCString id;
  EXPECT_EQ(aRequest->GetBitsId(id), BQ_OK);
  return std::string(id.get(), id.Length());
}

// A bad argument does not show in the return value: StartDownload answers BQ_OK and reports the
// failure to the callback, at the Pretask stage and without an error code.
TEST_F(BitsTest, StartDownloadRefusesBadArgumentsThroughTheCallback) {
  BitsTestServer server;
  // The timeout of 1000 is the limit for the monitor interval, which has to stay below it: 999 is
  // accepted and 1000 is refused.
  RefPtr<BitsService> service = MakeService("args", 1000);
  RefPtr<Observer> observer = new Observer();
  const std::string url = server.Url("/file/10");
  struct Case {
    const char* mName;
    uint32_t mProxy, mInterval;
    bool mNullObserver;
    uint32_t mType;  // 0: accepted (the task runs)
  } cases[] = {
      {"null observer", bqIBits::PROXY_NONE, 10, true, bqIBits::ERROR_TYPE_NULL_ARGUMENT},
      {"interval equal to the timeout", bqIBits::PROXY_NONE, 1000, false,
       bqIBits::ERROR_TYPE_INVALID_ARGUMENT},
      {"interval one below", bqIBits::PROXY_NONE, 999, false, 0},
      {"interval 0", bqIBits::PROXY_NONE, 0, false, 0},
      {"proxy 0", 0, 10, false, bqIBits::ERROR_TYPE_INVALID_ARGUMENT},
      {"proxy 4", 4, 10, false, bqIBits::ERROR_TYPE_INVALID_ARGUMENT},
      {"proxy preconfigured", bqIBits::PROXY_PRECONFIG, 10, false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    RefPtr<NewRequestCallback> callback = new NewRequestCallback();
    // A path of its own for each row, args0 to args6, so that accepted rows do not save to the
    // same file.
    std::string path = "args" + std::to_string(n++);
    ASSERT_EQ(service->StartDownload(bqCString(url.c_str()), bqCString(path.c_str()), c.mProxy, 60,
                                     c.mInterval, bqCString(""),
                                     c.mNullObserver ? nullptr : observer.get(), nullptr, callback),
              BQ_OK);
    ASSERT_TRUE(callback->Wait());
    const Outcome& outcome = callback->Last();
    if (c.mType == 0) {
      EXPECT_EQ(outcome.mKind, "success") << outcome.mMessage;
      // An accepted row has started a real job, which is cancelled so that it is not left behind.
      // Only the arrival of an answer is checked, not its kind.
      if (callback->mRequest) {
        RefPtr<RequestCallback> done = new RequestCallback();
        EXPECT_EQ(callback->mRequest->CancelAsync(BQ_ERROR_ABORT, done), BQ_OK);
        EXPECT_TRUE(done->Wait());
      }
    } else {
      EXPECT_EQ(outcome.mKind, "failure");
      EXPECT_EQ(outcome.mType, c.mType);
      EXPECT_EQ(outcome.mAction, bqIBits::ERROR_ACTION_START_DOWNLOAD);
      EXPECT_EQ(outcome.mStage, bqIBits::ERROR_STAGE_PRETASK);
      EXPECT_EQ(outcome.mCodeKind, "");
    }
  }
  // Without a callback there is nowhere to report to, so here the return value carries the
  // refusal. The other arguments are valid, which leaves the callback as the only cause.
  EXPECT_EQ(service->StartDownload(bqCString(url.c_str()), bqCString("x"), 1, 60, 10, bqCString(""),
                                   observer, nullptr, nullptr),
            BQ_ERROR_INVALID_ARG);
}

// Follows one service from uninitialized through a refused Init to a good one and a repeated one;
// the order of the steps is part of the test.
TEST_F(BitsTest, InitOnceAndNotInitialized) {
  RefPtr<BitsService> service = new BitsService();
  // Starts as true, so that the getter has to write the answer.
  bool initialized = true;
  EXPECT_EQ(service->GetInitialized(&initialized), BQ_OK);
  EXPECT_FALSE(initialized);
  RefPtr<Observer> observer = new Observer();
  RefPtr<NewRequestCallback> callback = new NewRequestCallback();
  EXPECT_EQ(service->MonitorDownload(bqCString("{00000000-0000-0000-0000-000000000000}"), 10,
                                     observer, nullptr, callback),
            BQ_OK);
  ASSERT_TRUE(callback->Wait());
  EXPECT_EQ(callback->Last().mType, bqIBits::ERROR_TYPE_NOT_INITIALIZED);
  // A void job name is refused, and the refusal leaves the service uninitialized: the next Init
  // still succeeds.
  EXPECT_EQ(service->Init(VoidCStringSingleton(), bqCString("/"), 10), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(service->Init(bqCString("first"), bqCString(mDownloads.c_str()), 1000), BQ_OK);
  // The repeated call changes nothing: the name and the timeout read below are those of the first
  // successful Init.
  EXPECT_EQ(service->Init(bqCString("second"), bqCString("/"), 5), BQ_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(service->GetInitData()->mJobName, "first");
  EXPECT_EQ(service->GetInitData()->mMonitorTimeoutMs, 1000u);
}

// The braces around an ID may be left out, but only both together: an opening brace without its
// closing one is no valid ID. The bytes ff and fe do not occur in UTF-8, so that row fails in the
// conversion, before the ID is parsed.
TEST_F(BitsTest, MonitorDownloadParsesJobIds) {
  RefPtr<BitsService> service = MakeService("ids", 1000);
  RefPtr<Observer> observer = new Observer();
  struct Case {
    const char* mId;
    uint32_t mType;
    // Tells how far the call got: Pretask means that the text was refused before the transfer
    // service was asked, BitsClient that the lookup itself failed.
    uint32_t mStage;
    const char* mCodeKind;
  } cases[] = {
      // A well-formed ID of a job that does not exist gets as far as the transfer service.
      {"{8A4CB4F6-1B2E-4C8A-9D57-0C3E2F6A7B11}", bqIBits::ERROR_TYPE_BITS_JOB_NOT_FOUND,
       bqIBits::ERROR_STAGE_BITS_CLIENT, ""},
      {"8a4cb4f6-1b2e-4c8a-9d57-0c3e2f6a7b11", bqIBits::ERROR_TYPE_BITS_JOB_NOT_FOUND,
       bqIBits::ERROR_STAGE_BITS_CLIENT, ""},
      {"not-a-guid", bqIBits::ERROR_TYPE_INVALID_GUID, bqIBits::ERROR_STAGE_PRETASK, "hresult"},
      {"{8A4CB4F6-1B2E-4C8A-9D57-0C3E2F6A7B11", bqIBits::ERROR_TYPE_INVALID_GUID,
       bqIBits::ERROR_STAGE_PRETASK, "hresult"},
      {"\xff\xfe", bqIBits::ERROR_TYPE_NO_UTF8_CONVERSION, bqIBits::ERROR_STAGE_PRETASK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mId);
    RefPtr<NewRequestCallback> callback = new NewRequestCallback();
    ASSERT_EQ(service->MonitorDownload(bqCString(c.mId), 10, observer, nullptr, callback), BQ_OK);
    ASSERT_TRUE(callback->Wait());
    EXPECT_EQ(callback->Last().mType, c.mType);
    EXPECT_EQ(callback->Last().mAction, bqIBits::ERROR_ACTION_MONITOR_DOWNLOAD);
    EXPECT_EQ(callback->Last().mStage, c.mStage);
    EXPECT_EQ(callback->Last().mCodeKind, c.mCodeKind);
  }
}

// Downloads twice through one service, because the second round has to bring back the command
// thread that the first round saw go.
TEST_F(BitsTest, DownloadArrivesWholeAndTheCommandThreadComesAndGoes) {
  BitsTestServer server;
  RefPtr<BitsService> service = MakeService();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RefPtr<Observer> observer = new Observer();
    std::string name = "whole" + std::to_string(round) + ".bin";
    RefPtr<bqIBitsRequest> request =
        StartRequest(service, server.Url("/file/300000"), name, observer);
    ASSERT_TRUE(request);
    EXPECT_TRUE(service->HasCommandThreadForTesting());
    ASSERT_TRUE(observer->WaitForStop());
    EXPECT_EQ(observer->mStarts, 1);
    EXPECT_EQ(observer->mStops, 1);
    EXPECT_EQ(observer->mStatus, BQ_OK);
    ASSERT_FALSE(observer->mEvents.empty());
    // The last report gives the bytes received and the total, which are equal at the end.
    EXPECT_EQ(observer->mEvents.back(), std::make_pair(int64_t(300000), int64_t(300000)));
    // Starts as true, so the getter has to write it. The request stops being pending with the
    // observer's stop, before Complete is called.
    bool pending = true;
    EXPECT_EQ(request->IsPending(&pending), BQ_OK);
    EXPECT_FALSE(pending);
    RefPtr<RequestCallback> completed = new RequestCallback();
    // Complete hands the file over under its final name, so the content is compared only after its
    // callback has answered.
    ASSERT_EQ(request->Complete(completed), BQ_OK);
    ASSERT_TRUE(completed->Wait());
    EXPECT_EQ(completed->Last().mKind, "success");
    EXPECT_EQ(ReadFile(name), Body(0, 300000));
    // The request is finished and no task is left: the command thread goes.
    EXPECT_TRUE(RunEventsUntil([&] { return !service->HasCommandThreadForTesting(); }, 60000));
    // The test still holds its reference to the request here, so the count shows that the service
    // itself has let go of it.
    EXPECT_EQ(service->RequestCountForTesting(), 0u);
    request = nullptr;
  }
}

TEST_F(BitsTest, ProgressWithoutLengthReportsMinusOne) {
  BitsTestServer server;
  RefPtr<BitsService> service = MakeService();
  RefPtr<Observer> observer = new Observer();
  RefPtr<bqIBitsRequest> request =
      StartRequest(service, server.Url("/nolength/5000"), "nolength.bin", observer);
  ASSERT_TRUE(request);
  ASSERT_TRUE(observer->WaitForStop());
  EXPECT_EQ(observer->mStatus, BQ_OK);
  ASSERT_FALSE(observer->mEvents.empty());
  // While it runs the total is unknown; at the end it is what arrived.
  bool sawUnknown = false;
  for (auto& event : observer->mEvents) sawUnknown |= event.second == -1;
  // The body of 5000 bytes may be through before a poll sees it running. A run without any -1
  // therefore passes as well, provided that the last total is 5000.
  EXPECT_TRUE(sawUnknown || observer->mEvents.back().second == 5000);
  RefPtr<RequestCallback> completed = new RequestCallback();
  EXPECT_EQ(request->Complete(completed), BQ_OK);
  ASSERT_TRUE(completed->Wait());
  EXPECT_EQ(ReadFile("nolength.bin"), Body(0, 5000));
}

// The start itself succeeds, since the job exists before the server has answered. The 404
// therefore reaches the observer as a stop and not the new-request callback as a failure.
TEST_F(BitsTest, MissingFileEndsWithStateError) {
  BitsTestServer server;
  RefPtr<BitsService> service = MakeService();
  RefPtr<Observer> observer = new Observer();
  RefPtr<bqIBitsRequest> request =
      StartRequest(service, server.Url("/absent"), "absent.bin", observer);
  ASSERT_TRUE(request);
  ASSERT_TRUE(observer->WaitForStop());
  EXPECT_EQ(observer->mStatus, BQ_ERROR_FAILURE);
  uint32_t type = 0;
  EXPECT_EQ(request->GetTransferError(&type), BQ_OK);
  EXPECT_EQ(type, bqIBits::ERROR_TYPE_BITS_STATE_ERROR);
  int32_t code = 0;
  EXPECT_EQ(request->GetTransferErrorCode(&code), BQ_OK);
  // The low 16 bits hold the status: 0x194 is 256 + 144 + 4 = 404. The top bit is set, so the
  // signed code is negative and is cast for the comparison.
  EXPECT_EQ(uint32_t(code), 0x80190194u);  // the HTTP status 404
}

// The answer for the current row. The resolver below returns it whatever URL it is asked about, so
// it has to be set before the row's download starts.
std::string gSystemProxy;
std::string SystemProxy(const std::string&) { return gSystemProxy; }

// A job that follows the system's settings asks them for its URL and goes through the proxy they
// name (the request then names the whole URL), or directly when they say so; an answer that is no
// HTTP proxy address fails the job instead of going around the proxy.
TEST_F(BitsTest, PreconfiguredJobsFollowTheSystemsProxy) {
  BitsTestServer server;
  // Cutting off the scheme leaves host and port, the form in which a proxy is named.
  const std::string proxy = server.Url("").substr(strlen("http://"));
  // Names under .invalid are reserved and resolve nowhere, so in the first row the file can only
  // arrive through the proxy. mTarget is the request target that the server has to see: the whole
  // URL through a proxy, the path alone when asked directly.
  struct Case {
    const char* mName;
    std::string mAnswer, mUrl, mTarget;
    bool mArrives;
  } cases[] = {
      {"through the proxy", proxy, "http://origin.invalid:8080/file/300",
       "http://origin.invalid:8080/file/300", true},
      {"direct", "", server.Url("/file/300"), "/file/300", true},
      {"no HTTP proxy", "SOCKS " + proxy, "http://origin.invalid/file/300", "", false},
  };
  winpal::bits::SetSystemProxyResolver(SystemProxy);
  RefPtr<BitsService> service = MakeService();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    gSystemProxy = c.mAnswer;
    // The server counts over all rows, so the failing row compares with the count from just before
    // its start. An unchanged count shows that the SOCKS address was not used as an HTTP proxy.
    const int before = server.Requests();
    RefPtr<Observer> observer = new Observer(/* aProgress */ false);
    const std::string path = "proxied" + std::to_string(n++) + ".bin";
    RefPtr<NewRequestCallback> callback =
        Start(service, c.mUrl, path, observer, 50, bqIBits::PROXY_PRECONFIG);
    ASSERT_TRUE(callback->Wait());
    // Also holds for the row that fails: a bad proxy answer ends the job, not the start.
    ASSERT_TRUE(callback->mRequest);
    ASSERT_TRUE(observer->WaitForStop());
    if (!c.mArrives) {
      EXPECT_EQ(observer->mStatus, BQ_ERROR_FAILURE);
      EXPECT_EQ(server.Requests(), before);
      continue;
    }
    RefPtr<RequestCallback> completed = new RequestCallback();
    EXPECT_EQ(callback->mRequest->Complete(completed), BQ_OK);
    ASSERT_TRUE(completed->Wait());
    EXPECT_EQ(ReadFile(path), Body(0, 300));
    ASSERT_FALSE(server.Targets().empty());
    EXPECT_EQ(server.Targets().back(), c.mTarget);
  }
  // The resolver is set for the whole process; clearing it keeps later jobs from asking this
  // test's function.
  winpal::bits::SetSystemProxyResolver(nullptr);
}

// Of several proxies separated by blanks the first one is taken. Entries may be bound to a scheme:
// for these lookups "http=plain:2" counts and "https=secure:1" does not, so a list with only the
// latter gives an empty result, which means no proxy.
TEST(BitsProxyListTest, OverrideListsAndTheirBypasses) {
  struct Case {
    const char* mProxies;
    const char* mBypass;
    const char* mHost;
    const char* mProxy;
  } cases[] = {
      {"127.0.0.1:8080", "", "a.example", "127.0.0.1:8080"},
      {"  first:1  second:2", "", "a.example", "first:1"},
      {"https=secure:1;http=plain:2", "", "a.example", "plain:2"},
      {"https=secure:1", "", "a.example", ""},
      {"p:1", "<local>", "intranet", ""},
      {"p:1", "<local>", "a.example", "p:1"},
      {"p:1", "<local>", "::1", "p:1"},
      {"p:1", "*.example.com", "www.EXAMPLE.com", ""},
      {"p:1", "*.example.com", "example.org", "p:1"},
      {"p:1", "other.org; Host.Example", "host.example", ""},
      {"", "", "a.example", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(winpal::bits::OverrideProxyFor(c.mProxies, c.mBypass, c.mHost), c.mProxy)
        << c.mProxies << " / " << c.mBypass << " / " << c.mHost;
  }
}

TEST_F(BitsTest, SavePathLeavingThePrefixIsRefused) {
  RefPtr<BitsService> service = MakeService();
  RefPtr<Observer> observer = new Observer();
  // The directory exists so that the path can really be walked: "sub/.." leads back to the
  // download directory and the second ".." above it, where escape.bin would land.
  mkdir((mDownloads + "/sub").c_str(), 0700);
  RefPtr<NewRequestCallback> callback =
      Start(service, "http://127.0.0.1:9/x", "sub/../../escape.bin", observer);
  ASSERT_TRUE(callback->Wait());
  // The path is judged in the client and not among the Pretask checks, as the stage shows, and the
  // failure carries a text instead of a number.
  EXPECT_EQ(callback->Last().mType, bqIBits::ERROR_TYPE_INVALID_ARGUMENT);
  EXPECT_EQ(callback->Last().mStage, bqIBits::ERROR_STAGE_BITS_CLIENT);
  EXPECT_EQ(callback->Last().mCodeKind, "string");
  EXPECT_NE(callback->Last().mMessage.find(" is not within "), std::string::npos);
}

// Applies one control after another to a single held download and, for those that change the job,
// reads the job afterwards, so that a success reported without any effect would be noticed.
TEST_F(BitsTest, ControlsReachTheJob) {
  BitsTestServer server;
  RefPtr<BitsService> service = MakeService();
  RefPtr<Observer> observer = new Observer();
  RefPtr<bqIBitsRequest> request =
      StartRequest(service, server.Url("/hold/200000"), "held.bin", observer);
  ASSERT_TRUE(request);
  const std::string id = IdOf(request);
  // The server's first half has arrived, so that the transfer after the suspension asks for the
  // rest with a range.
  ASSERT_TRUE(RunEventsUntil(
      [&] {
        // The server holds back the second half of the 200000 bytes, so 100000 is as far as the
        // job can get until Release.
        JobFacts facts;
        return ReadJob(id, facts) && facts.mState == BG_JOB_STATE_TRANSFERRING &&
               facts.mTransferred >= 100000;
      },
      60000));
  // Runs one control and waits for its success before returning. The ReadJob after it then sees
  // the effect, and no two controls are in progress at once.
  auto run = [&](auto aCall) {
    RefPtr<RequestCallback> callback = new RequestCallback();
    EXPECT_EQ(aCall(callback.get()), BQ_OK);
    EXPECT_TRUE(callback->Wait());
    EXPECT_EQ(callback->Last().mKind, "success");
  };
  JobFacts facts;
  run([&](RequestCallback* c) { return request->SetPriorityLow(c); });
  ASSERT_TRUE(ReadJob(id, facts));
  // The low setting is the service's NORMAL priority and not its lowest one; the high setting is
  // FOREGROUND.
  EXPECT_EQ(facts.mPriority, BG_JOB_PRIORITY_NORMAL);
  run([&](RequestCallback* c) { return request->SetPriorityHigh(c); });
  ASSERT_TRUE(ReadJob(id, facts));
  EXPECT_EQ(facts.mPriority, BG_JOB_PRIORITY_FOREGROUND);
  run([&](RequestCallback* c) { return request->SetNoProgressTimeout(77, c); });
  ASSERT_TRUE(ReadJob(id, facts));
  EXPECT_EQ(facts.mNoProgress, 77u);
  EXPECT_EQ(facts.mName, "bits-test");
  run([&](RequestCallback* c) { return request->SuspendAsync(c); });
  ASSERT_TRUE(ReadJob(id, facts));
  EXPECT_EQ(facts.mState, BG_JOB_STATE_SUSPENDED);
  // The interval belongs to the monitor and not to the job, so it can be changed while the job is
  // suspended.
  run([&](RequestCallback* c) { return request->ChangeMonitorInterval(100, c); });
  // Released while the job is suspended, so the second half has to come from a new request after
  // the resume.
  server.Release();
  run([&](RequestCallback* c) { return request->ResumeAsync(c); });
  ASSERT_TRUE(observer->WaitForStop());
  EXPECT_EQ(observer->mStatus, BQ_OK);
  // Suspending dropped the connection; the transfer went on with a range request.
  std::vector<std::string> ranges = server.Ranges();
  // The list has one entry for each request, empty for a request without a range. The first
  // request asked for the whole file; the last one has to ask for a part.
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_NE(ranges.back(), "");
  RefPtr<RequestCallback> completed = new RequestCallback();
  EXPECT_EQ(request->Complete(completed), BQ_OK);
  ASSERT_TRUE(completed->Wait());
  EXPECT_EQ(ReadFile("held.bin"), Body(0, 200000));
}

TEST_F(BitsTest, DroppedConnectionIsTransientAndResumesWithARange) {
  BitsTestServer server;
  RefPtr<BitsService> service = MakeService();
  RefPtr<Observer> observer = new Observer();
  RefPtr<bqIBitsRequest> request =
      StartRequest(service, server.Url("/drop/100000"), "drop.bin", observer);
  ASSERT_TRUE(request);
  const std::string id = IdOf(request);
  // The server cuts the connection after half of the body. The job keeps what it has and counts
  // the error as one that may pass.
  ASSERT_TRUE(WaitForJobState(id, BG_JOB_STATE_TRANSIENT_ERROR));
  EXPECT_EQ(observer->mStops, 0);  // a transient error does not end the download
  RefPtr<RequestCallback> resumed = new RequestCallback();
  // Resuming makes the job try again now instead of waiting for its retry delay.
  EXPECT_EQ(request->ResumeAsync(resumed), BQ_OK);
  ASSERT_TRUE(observer->WaitForStop());
  EXPECT_EQ(observer->mStatus, BQ_OK);
  std::vector<std::string> ranges = server.Ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  // Half of 100000 bytes arrived, at offsets 0 to 49999, so the job asks from offset 50000 with an
  // open end.
  EXPECT_EQ(ranges[1], "50000-");
  RefPtr<RequestCallback> completed = new RequestCallback();
  EXPECT_EQ(request->Complete(completed), BQ_OK);
  ASSERT_TRUE(completed->Wait());
  EXPECT_EQ(ReadFile("drop.bin"), Body(0, 100000));
}

// Goes through the refusals in the order in which a caller can meet them: a bad reason, a second
// cancel during the first, and controls after the end. With a callback the call itself still
// returns BQ_OK and the callback gets the refusal.
TEST_F(BitsTest, CancelEdgeCases) {
  BitsTestServer server;
  RefPtr<BitsService> service = MakeService();
  RefPtr<Observer> observer = new Observer();
  RefPtr<bqIBitsRequest> request =
      StartRequest(service, server.Url("/hold/100000"), "cancel.bin", observer);
  ASSERT_TRUE(request);
  RefPtr<RequestCallback> zero = new RequestCallback();
  // The reason given to a cancel becomes the status of the observer's stop, so a success code
  // would make a cancelled download look like a finished one.
  EXPECT_EQ(request->CancelAsync(BQ_OK, zero), BQ_OK);
  ASSERT_FALSE(zero->mOutcomes.empty());  // refused at once
  EXPECT_EQ(zero->Last().mType, bqIBits::ERROR_TYPE_INVALID_ARGUMENT);
  EXPECT_EQ(zero->Last().mAction, bqIBits::ERROR_ACTION_CANCEL);
  EXPECT_EQ(zero->Last().mStage, bqIBits::ERROR_STAGE_PRETASK);

  RefPtr<RequestCallback> first = new RequestCallback();
  RefPtr<RequestCallback> second = new RequestCallback();
  EXPECT_EQ(request->CancelAsync(BQ_ERROR_ABORT, first), BQ_OK);
  // No events run between the two calls, so the first cancel is still in progress when the second
  // one is made.
  EXPECT_EQ(request->CancelAsync(BQ_ERROR_ABORT, second), BQ_OK);
  ASSERT_FALSE(second->mOutcomes.empty());
  EXPECT_EQ(second->Last().mType, bqIBits::ERROR_TYPE_OPERATION_ALREADY_IN_PROGRESS);
  ASSERT_TRUE(first->Wait());
  EXPECT_EQ(first->Last().mKind, "success");
  ASSERT_TRUE(observer->WaitForStop());
  EXPECT_EQ(observer->mStatus, BQ_ERROR_ABORT);
  uint32_t type = 0;
  EXPECT_EQ(request->GetTransferError(&type), BQ_OK);
  EXPECT_EQ(type, bqIBits::ERROR_TYPE_BITS_STATE_CANCELLED);
  // Finished: every further control is refused.
  RefPtr<RequestCallback> late = new RequestCallback();
  EXPECT_EQ(request->Complete(late), BQ_OK);
  ASSERT_FALSE(late->mOutcomes.empty());
  EXPECT_EQ(late->Last().mType, bqIBits::ERROR_TYPE_TRANSFER_ALREADY_COMPLETE);
  // This form has no callback, so the refusal comes back as the return value.
  EXPECT_EQ(request->Cancel(BQ_ERROR_ABORT), BQ_ERROR_FAILURE);
  // A cancelled job leaves nothing under the target name.
  EXPECT_EQ(ReadFile("cancel.bin"), "<missing>");
}

TEST_F(BitsTest, AfterTheStopOnlyCompleteAndCancelRun) {
  BitsTestServer server;
  RefPtr<BitsService> service = MakeService();
  // An observer made this way gets the start and the stop but no progress reports, which is why
  // mEvents has to stay empty.
  RefPtr<Observer> observer = new Observer(/* aProgress */ false);
  RefPtr<bqIBitsRequest> request =
      StartRequest(service, server.Url("/file/1000"), "after.bin", observer);
  ASSERT_TRUE(request);
  ASSERT_TRUE(observer->WaitForStop());
  EXPECT_EQ(observer->mStarts, 1);
  EXPECT_TRUE(observer->mEvents.empty());
  RefPtr<RequestCallback> suspend = new RequestCallback();
  EXPECT_EQ(request->SuspendAsync(suspend), BQ_OK);
  // Refused before any task is started, so the outcome is there without running events.
  ASSERT_FALSE(suspend->mOutcomes.empty());
  EXPECT_EQ(suspend->Last().mType, bqIBits::ERROR_TYPE_TRANSFER_ALREADY_COMPLETE);
  EXPECT_EQ(suspend->Last().mAction, bqIBits::ERROR_ACTION_SUSPEND);
  RefPtr<RequestCallback> interval = new RequestCallback();
  // The argument is checked before the state: the transfer is over, yet the answer is about the
  // interval. Here 0 is refused, although StartDownload accepts it.
  EXPECT_EQ(request->ChangeMonitorInterval(0, interval), BQ_OK);
  EXPECT_EQ(interval->Last().mType, bqIBits::ERROR_TYPE_INVALID_ARGUMENT);
  RefPtr<RequestCallback> completed = new RequestCallback();
  // The refused controls have not finished the request: it can still be completed and the file
  // arrives.
  EXPECT_EQ(request->Complete(completed), BQ_OK);
  ASSERT_TRUE(completed->Wait());
  EXPECT_EQ(completed->Last().mKind, "success");
  EXPECT_EQ(ReadFile("after.bin"), Body(0, 1000));
}

TEST_F(BitsTest, RejectedStartCancelsTheDownload) {
  BitsTestServer server;
  RefPtr<BitsService> service = MakeService();
  RefPtr<Observer> observer = new Observer();
  // The observer's answer to the start notification. A failure there makes the service cancel the
  // download on its own.
  observer->mStartAnswer = BQ_ERROR_FAILURE;
  RefPtr<bqIBitsRequest> request =
      StartRequest(service, server.Url("/hold/100000"), "rejected.bin", observer);
  ASSERT_TRUE(request);
  ASSERT_TRUE(observer->WaitForStop());
  EXPECT_EQ(observer->mStarts, 1);
  // The stop carries the status of the cancel and not the BQ_ERROR_FAILURE that the observer
  // answered.
  EXPECT_EQ(observer->mStatus, BQ_ERROR_ABORT);
  // The test neither completes nor cancels the request, so the thread can only go if the service's
  // own cancel has finished it.
  EXPECT_TRUE(RunEventsUntil([&] { return !service->HasCommandThreadForTesting(); }, 60000));
}

TEST_F(BitsTest, RaisingTheIntervalDuringAWaitTakesEffect) {
  BitsTestServer server;
  // The timeout has to be above the interval of 599999 used below, or the start would be refused.
  RefPtr<BitsService> service = MakeService("bits-test", 600000);
  RefPtr<Observer> observer = new Observer();
  // The first poll comes at once, the next would be ten minutes later. The first may find the
  // job still queued, in which case it reports nothing: only the shorter interval brings the
  // reports of the transfer, which the server holds half-way.
  RefPtr<bqIBitsRequest> request =
      StartRequest(service, server.Url("/hold/100000"), "interval.bin", observer, 599999);
  ASSERT_TRUE(request);
  // With a request at the server, the job has left the queue and later polls have something to
  // report.
  ASSERT_TRUE(RunEventsUntil([&] { return server.Requests() >= 1; }, 60000));
  // One further report could still be a late one from the first poll. Two of them within the wait
  // need the new interval of 20.
  size_t seen = observer->mEvents.size();
  RefPtr<RequestCallback> changed = new RequestCallback();
  EXPECT_EQ(request->ChangeMonitorInterval(20, changed), BQ_OK);
  ASSERT_TRUE(changed->Wait());
  EXPECT_EQ(changed->Last().mKind, "success");
  EXPECT_TRUE(observer->WaitForProgress(seen + 2));
  // The held download would not end by itself, so it is cancelled before the test lets go of it.
  RefPtr<RequestCallback> cancelled = new RequestCallback();
  EXPECT_EQ(request->CancelAsync(BQ_ERROR_ABORT, cancelled), BQ_OK);
  ASSERT_TRUE(observer->WaitForStop());
}

// Attaches a second monitor to a running job. The job goes on under the new one, while the first
// observer is stopped with a failure that concerns its connection and not the transfer.
TEST_F(BitsTest, MonitoringTwiceEndsTheFirstMonitor) {
  BitsTestServer server;
  RefPtr<BitsService> service = MakeService();
  RefPtr<Observer> first = new Observer();
  RefPtr<bqIBitsRequest> request =
      StartRequest(service, server.Url("/hold/100000"), "twice.bin", first);
  ASSERT_TRUE(request);
  const std::string id = IdOf(request);
  RefPtr<Observer> second = new Observer();
  RefPtr<NewRequestCallback> callback = new NewRequestCallback();
  EXPECT_EQ(service->MonitorDownload(bqCString(id.c_str()), 50, second, nullptr, callback), BQ_OK);
  ASSERT_TRUE(callback->Wait());
  ASSERT_EQ(callback->Last().mKind, "success");
  ASSERT_TRUE(first->WaitForStop());
  EXPECT_EQ(first->mStatus, BQ_ERROR_FAILURE);
  uint32_t type = 0;
  EXPECT_EQ(request->GetTransferError(&type), BQ_OK);
  EXPECT_EQ(type, bqIBits::ERROR_TYPE_PIPE_NOT_CONNECTED);
  // Released only after the first monitor has ended, so that the end of the transfer can reach the
  // second observer alone.
  server.Release();
  ASSERT_TRUE(second->WaitForStop());
  EXPECT_EQ(second->mStatus, BQ_OK);

  // Another service under another display name does not see the job.
  RefPtr<BitsService> other = MakeService("someone-else");
  RefPtr<NewRequestCallback> missing = new NewRequestCallback();
  EXPECT_EQ(other->MonitorDownload(bqCString(id.c_str()), 50, second, nullptr, missing), BQ_OK);
  ASSERT_TRUE(missing->Wait());
  // The same error type as for an ID that no job has, so the caller cannot tell a job of another
  // name from one that does not exist.
  EXPECT_EQ(missing->Last().mType, bqIBits::ERROR_TYPE_BITS_JOB_NOT_FOUND);
  RefPtr<RequestCallback> completed = new RequestCallback();
  // Completed through the second request, as the first one ended with its monitor. The failed
  // lookup by the other service has left the job untouched.
  EXPECT_EQ(callback->mRequest->Complete(completed), BQ_OK);
  ASSERT_TRUE(completed->Wait());
  EXPECT_EQ(ReadFile("twice.bin"), Body(0, 100000));
}

}  // namespace
}  // namespace halvane::bits::testing
