// Shared pieces of the request tests: a fixture with a main thread and a thread manager, the
// recording listener every request class is checked with, and request and observer doubles
// for load groups.
#ifndef VAZAZAR_BASE_TESTS_REQUESTTESTSUPPORT_H_
#define VAZAZAR_BASE_TESTS_REQUESTTESTSUPPORT_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/threads/bqThread.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/bqILoadGroup.h"
#include "vazazar/base/bqIThreadRetargetable.h"

namespace requesttest {

// A main thread with its thread manager for the test's duration, and a content security manager
// that lets every channel open.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  static halvane::net::RequestHooks AllowingSecurityCheck() {
    halvane::net::RequestHooks hooks = halvane::net::GetRequestHooks();
    hooks.checkChannelSecurity = [](bqIChannel*, bqIStreamListener*) { return BQ_OK; };
    return hooks;
  }
  halvane::AutoSeamOverride<halvane::net::RequestHooks> mSecurity{halvane::net::RequestSeam(),
                                                                  AllowingSecurityCheck()};
  // Runs main-thread events until aDone holds; false when the loop ran dry first.
  bool SpinUntil(const std::function<bool()>& aDone);
};

// Records the listener protocol as it arrives: "start", "data <offset> <count>", "stop <status
// in hex>", and checks its rules (one start first, one stop last, nothing after, every run read
// whole). Its answers and its reading can be changed per test.
class RecordingListener final : public bqIThreadRetargetableStreamListener {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  explicit RecordingListener(bool aRetargetable = false) : mRetargetable(aRetargetable) {}

  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t aOffset,
                           uint32_t aCount) override;
  bqresult CheckListenerChain() override;
  bqresult OnDataFinished(bqresult aStatus) override;

  bool Stopped() const { return mStopped.load(); }
  std::vector<std::string> Calls();
  std::string Data();
  // The protocol faults seen; empty when the protocol was kept.
  std::vector<std::string> Faults();

  bqresult mStartAnswer = BQ_OK;
  bqresult mDataAnswer = BQ_OK;
  bool mReadData = true;
  // Run inside the callbacks, before the answer.
  std::function<void(bqIRequest*)> mOnStart;
  std::function<void(bqIRequest*)> mOnData;
  std::function<void(bqIRequest*)> mOnStop;
  bqresult mStopStatus = BQ_ERROR_UNEXPECTED;
  bqresult mStatusAtStart = BQ_OK;
  // The threads (their objects) the start, the last data run and the stop came on.
  std::atomic<void*> mStartThread{nullptr};
  std::atomic<void*> mDataThread{nullptr};
  std::atomic<void*> mStopThread{nullptr};
  std::atomic<bool> mStopOnMain{false};
  std::atomic<int> mDataFinished{0};

 private:
  ~RecordingListener() = default;
  void Note(const std::string& aCall);

  const bool mRetargetable;
  halvane::detail::MutexImpl mLock;
  std::vector<std::string> mCalls;
  std::vector<std::string> mFaults;
  std::string mData;
  bool mStarted = false;
  std::atomic<bool> mStopped{false};
};

// A request double that writes what is done to it into a shared log ("cancel a 804b0002").
// Its count is atomic: the observer proxy's tests hand it between threads.
class FakeRequest final : public bqIRequest, public bqISupportsPriority {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  FakeRequest(const char* aName, std::vector<std::string>* aLog, uint32_t aFlags = 0)
      : mName(aName), mLog(aLog), mLoadFlags(aFlags) {}

  bqresult GetName(bqACString& aName) override;
  bqresult IsPending(bool* aPending) override;
  bqresult GetStatus(bqresult* aStatus) override;
  bqresult Cancel(bqresult aStatus) override;
  bqresult Suspend() override;
  bqresult Resume() override;
  bqresult GetLoadGroup(bqILoadGroup** aGroup) override;
  bqresult SetLoadGroup(bqILoadGroup* aGroup) override;
  bqresult GetLoadFlags(uint32_t* aFlags) override;
  bqresult SetLoadFlags(uint32_t aFlags) override;
  bqresult GetCanceledReason(bqACString& aReason) override;
  bqresult SetCanceledReason(const bqACString& aReason) override;
  bqresult GetPriority(int32_t* aPriority) override;
  bqresult SetPriority(int32_t aPriority) override;
  bqresult AdjustPriority(int32_t aDelta) override;

  std::string mName;
  std::vector<std::string>* mLog;
  uint32_t mLoadFlags;
  int32_t mPriority = 0;
  bqresult mStatus = BQ_OK;
  bqCString mReason;
  // Run by Cancel, e.g. to leave the group the way a real request does.
  std::function<void(FakeRequest*)> mOnCancel;

 private:
  ~FakeRequest() = default;
};

// A group observer double (held weakly by the group) writing "start a" and "stop a 804b0002".
class FakeGroupObserver final : public bqIRequestObserver, public bqSupportsWeakReference {
  BQ_DECL_ISUPPORTS
 public:
  explicit FakeGroupObserver(std::vector<std::string>* aLog) : mLog(aLog) {}
  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;

  std::vector<std::string>* mLog;
  // The requests whose start the observer refuses.
  std::vector<bqIRequest*> mRefuse;
  std::function<void(bqIRequest*)> mOnStop;

 private:
  ~FakeGroupObserver() = default;
};

std::string Hex(bqresult aStatus);
std::string NameOf(bqIRequest* aRequest);

}  // namespace requesttest

#endif  // VAZAZAR_BASE_TESTS_REQUESTTESTSUPPORT_H_
