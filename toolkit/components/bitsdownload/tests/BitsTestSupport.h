// Recording callbacks and observers for the download tests, and the fixture that gives each
// test program its own job directory and a running thread system.
#ifndef TOOLKIT_COMPONENTS_BITSDOWNLOAD_TESTS_BITSTESTSUPPORT_H_
#define TOOLKIT_COMPONENTS_BITSDOWNLOAD_TESTS_BITSTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "toolkit/components/bitsdownload/BitsService.h"
#include "vazazar/protocol/jar/bqJARChannel.h"

namespace halvane::bits::testing {

// What a callback heard: "success" or "failure", with the constants and the code.
struct Outcome {
  // Empty until filled in; the recorder writes only the two words above.
  std::string mKind;
  uint32_t mType = 0, mAction = 0, mStage = 0;
  std::string mCodeKind;  // "", "bqresult", "hresult", "string"
  // A bqresult is stored unsigned and an HRESULT with its sign, so the bits 0x80004005 read
  // 2147500037 as the first and -2147467259 as the second. Compare with the matching form.
  int64_t mCode = 0;
  std::string mMessage;
};

// Implements the failure half of a callback interface, turning each variant into an Outcome.
// Success is left to the derived classes because its parameters differ between the interfaces. The
// list has no lock, so answers must arrive on the thread that waits and reads.
template <class Base>
class Recorder : public Base {
 public:
  bqresult Failure(uint32_t aType, uint32_t aAction, uint32_t aStage) override {
    return Record({"failure", aType, aAction, aStage, "", 0, ""});
  }
  bqresult FailureBqresult(uint32_t aType, uint32_t aAction, uint32_t aStage,
                           bqresult aResult) override {
    return Record({"failure", aType, aAction, aStage, "bqresult", int64_t(uint32_t(aResult)), ""});
  }
  bqresult FailureHresult(uint32_t aType, uint32_t aAction, uint32_t aStage,
                          int32_t aHresult) override {
    return Record({"failure", aType, aAction, aStage, "hresult", aHresult, ""});
  }
  bqresult FailureString(uint32_t aType, uint32_t aAction, uint32_t aStage,
                         const bqACString& aMessage) override {
    return Record({"failure", aType, aAction, aStage, "string", 0,
                   std::string(aMessage.get(), aMessage.Length())});
  }
  // True as soon as one outcome exists, so a second call returns at once; to await a further
  // answer, watch the size of mOutcomes.
  bool Wait(uint32_t aLimitMs = 60000) {
    return halvane::testing::RunEventsUntil([&] { return !mOutcomes.empty(); }, aLimitMs);
  }
  // Needs at least one outcome, so call it after Wait() has returned true.
  const Outcome& Last() const { return mOutcomes.back(); }
  std::vector<Outcome> mOutcomes;
  // Returned to the caller from every recorded callback; a test sets a failure code here to play a
  // callback that reports an error.
  bqresult mAnswer = BQ_OK;

 protected:
  static Outcome Succeeded() {
    Outcome outcome;
    outcome.mKind = "success";
    return outcome;
  }
  bqresult Record(Outcome aOutcome) {
    mOutcomes.push_back(std::move(aOutcome));
    return mAnswer;
  }
};

class NewRequestCallback final : public Recorder<bqIBitsNewRequestCallback> {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Success(bqIBitsRequest* aRequest) override {
    // Stored before the outcome is recorded, so whoever sees the success finds the request already
    // set. The reference keeps the request alive as long as this callback.
    mRequest = aRequest;
    return Record(Succeeded());
  }
  RefPtr<bqIBitsRequest> mRequest;

 private:
  // Private because the reference count decides the lifetime: hold the object in a RefPtr, never
  // on the stack.
  ~NewRequestCallback() = default;
};

class RequestCallback final : public Recorder<bqIBitsCallback> {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Success() override { return Record(Succeeded()); }

 private:
  ~RequestCallback() = default;
};

// Records start, progress and stop; answers bqIProgressEventSink unless told not to.
class Observer final : public bqIRequestObserver, public bqIProgressEventSink {
 public:
  BQ_DECL_ISUPPORTS
  explicit Observer(bool aProgress = true) : mWithProgress(aProgress) {}
  // A test that sets mStartAnswer to a failure can refuse the download at its start.
  bqresult OnStartRequest(bqIRequest*) override {
    ++mStarts;
    return mStartAnswer;
  }
  bqresult OnStopRequest(bqIRequest*, bqresult aStatus) override {
    ++mStops;
    mStatus = aStatus;
    // Notes how many progress events had come by the time of the stop. If mEvents is longer later
    // on, progress was reported after the stop.
    mStopsAtStart = mEvents.size();
    return BQ_OK;
  }
  bqresult OnProgress(bqIRequest*, int64_t aProgress, int64_t aMax) override {
    mEvents.push_back({aProgress, aMax});
    return BQ_OK;
  }
  bool WaitForStop(uint32_t aLimitMs = 60000) {
    return halvane::testing::RunEventsUntil([&] { return mStops > 0; }, aLimitMs);
  }
  // Counts all events since the observer was made, not just new ones, so pass the current size
  // plus the number still wanted.
  bool WaitForProgress(size_t aCount, uint32_t aLimitMs = 60000) {
    return halvane::testing::RunEventsUntil([&] { return mEvents.size() >= aCount; }, aLimitMs);
  }

  // Read by QueryInterface on each request for the progress sink.
  bool mWithProgress;
  int mStarts = 0, mStops = 0;
  bqresult mStatus = BQ_OK;
  bqresult mStartAnswer = BQ_OK;
  // Despite its name, a count of progress events taken in OnStopRequest.
  size_t mStopsAtStart = 0;
  std::vector<std::pair<int64_t, int64_t>> mEvents;

 private:
  ~Observer() = default;
};

// The download directory is new for each test, but the job directory is shared by the whole
// program, so TearDown removes the jobs left there. A derived fixture with its own SetUp or
// TearDown has to call these.
class BitsTest : public halvane::testing::TasksTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A service initialised with aJobName, the test's download directory and aTimeoutMs.
  RefPtr<BitsService> MakeService(const std::string& aJobName = "bits-test",
                                  uint32_t aTimeoutMs = 600000);
  // startDownload with the usual arguments; the callback's answer arrives later.
  RefPtr<NewRequestCallback> Start(BitsService* aService, const std::string& aUrl,
                                   const std::string& aSavePath, bqIRequestObserver* aObserver,
                                   uint32_t aIntervalMs = 50,
                                   uint32_t aProxy = bqIBits::PROXY_NONE);
  // The request of a successful start (fails the test otherwise).
  RefPtr<bqIBitsRequest> StartRequest(BitsService* aService, const std::string& aUrl,
                                      const std::string& aSavePath, bqIRequestObserver* aObserver,
                                      uint32_t aIntervalMs = 50);
  std::string ReadFile(const std::string& aName) const;
  // Set once the directory exists; it has no trailing slash, so ReadFile adds one before the name.
  std::string mDownloads;
};

// The job's state, priority and no-progress timeout as the transfer service has them.
struct JobFacts {
  // ReadJob fills this struct by position, so the order of the fields must match its initialiser
  // list. The -1 marks a state that has not been read.
  int mState = -1;
  int mPriority = -1;
  uint32_t mNoProgress = 0;
  std::string mName;
  uint64_t mTransferred = 0;
};
bool ReadJob(const std::string& aId, JobFacts& aFacts);
bool WaitForJobState(const std::string& aId, int aState, uint32_t aLimitMs = 60000);

}  // namespace halvane::bits::testing

#endif  // TOOLKIT_COMPONENTS_BITSDOWNLOAD_TESTS_BITSTESTSUPPORT_H_
