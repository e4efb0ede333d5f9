/*
 * Gives the request tests a main thread with an event loop, and fakes that record what is done to
 * them. RequestTest brings the thread manager up and down around each test. RecordingListener
 * notes calls, data, threads and breaches of the start, data, stop order, and it stores faults
 * instead of asserting so that a test can compare the whole list at the end. FakeRequest and
 * FakeGroupObserver write to a log supplied by the test, which shows the order of events across
 * several objects.
 */
#include "vazazar/base/tests/RequestTestSupport.h"

#include <stdio.h>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace requesttest {

namespace {

class LoggingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};

// The initialiser registers the environment before the tests run, and GoogleTest then owns it. The
// variable exists only to make that call happen.
[[maybe_unused]] ::testing::Environment* const sLogging =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

// Serves as an identity to compare, not as an object to use.
void* CurrentThread() { return halvane::GetCurrentThreadIfRegistered(); }

}  // namespace

std::string Hex(bqresult aStatus) {
  char buf[16];
  // The cast prints failure codes as plain bits without a sign. Eight digits and the terminator
  // fit the buffer, and BQ_OK gives "00000000".
  snprintf(buf, sizeof(buf), "%08x", static_cast<unsigned>(aStatus));
  return buf;
}

std::string NameOf(bqIRequest* aRequest) {
  bqCString name;
  if (!aRequest || BQ_FAILED(aRequest->GetName(name))) {
    return "?";
  }
  return std::string(name.get(), name.Length());
}

// ---- RequestTest --------------------------------------------------------------------------

void RequestTest::SetUp() {
  // The thread must count as main before the manager is initialised on it.
  halvane::MarkCurrentThreadAsMain();
  ASSERT_EQ(halvane::bqThreadManager::get().Init(), BQ_OK);
}

void RequestTest::TearDown() {
  halvane::bqThreadManager& manager = halvane::bqThreadManager::get();
  // Skipped when the manager has no main thread; the reset and the unmarking below run either way,
  // so the next SetUp starts afresh.
  if (manager.MainThread()) {
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
  }
  manager.ResetForTesting();
  halvane::detail::UnmarkCurrentThreadAsMain();
}

bool RequestTest::SpinUntil(const std::function<bool()>& aDone) {
  return halvane::SpinEventLoopUntil("request test", [&] { return aDone(); });
}

// ---- RecordingListener --------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(RecordingListener, bqIThreadRetargetableStreamListener, bqIStreamListener,
                  bqIRequestObserver)

void RecordingListener::Note(const std::string& aCall) {
  // Takes mLock itself, so callers must have released it; they close their own locked block before
  // calling.
  halvane::detail::MutexAutoLock lock(mLock);
  mCalls.push_back(aCall);
}

bqresult RecordingListener::OnStartRequest(bqIRequest* aRequest) {
  {
    halvane::detail::MutexAutoLock lock(mLock);
    if (mStarted || mStopped) {
      mFaults.push_back("a second start or a start after the stop");
    }
    mStarted = true;
  }
  mStartThread = CurrentThread();
  if (aRequest && BQ_FAILED(aRequest->GetStatus(&mStatusAtStart))) {
    mStatusAtStart = BQ_ERROR_UNEXPECTED;
  }
  Note("start");
  if (mOnStart) {
    // Runs without the lock, so the test's function may call Calls(), Data() or Faults().
    mOnStart(aRequest);
  }
  return mStartAnswer;
}

bqresult RecordingListener::OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream,
                                            uint64_t aOffset, uint32_t aCount) {
  {
    halvane::detail::MutexAutoLock lock(mLock);
    if (!mStarted || mStopped) {
      mFaults.push_back("data outside start and stop");
    }
    // Offsets must continue where the data read so far ends: after 10 bytes the next run starts at
    // 10. Without mReadData nothing is collected, so there is no position to compare with.
    if (aOffset != mData.size() && mReadData) {
      mFaults.push_back("offset " + std::to_string(aOffset) + " after " +
                        std::to_string(mData.size()) + " bytes");
    }
  }
  mDataThread = CurrentThread();
  Note("data " + std::to_string(aOffset) + " " + std::to_string(aCount));
  if (mOnData) {
    // Runs before the stream is read, so a test can cancel or change things while the data is
    // still waiting.
    mOnData(aRequest);
  }
  if (mReadData) {
    std::string chunk;
    uint32_t left = aCount;
    char buf[4096];
    while (left > 0) {
      uint32_t read = 0;
      // Bounded by both buffer and remaining count, so it never takes bytes beyond this run. With
      // full reads, a count of 10000 is taken as 4096, 4096 and 1808.
      bqresult rv = aStream->Read(buf, std::min<uint32_t>(sizeof(buf), left), &read);
      if (BQ_FAILED(rv)) {
        return rv;  // as a real listener does: the request ends with the read's failure
      }
      // The stream ended although bytes were still promised. Leaving the loop avoids spinning
      // forever, and what was read is kept.
      if (read == 0) {
        halvane::detail::MutexAutoLock lock(mLock);
        mFaults.push_back("a run shorter than its count");
        break;
      }
      chunk.append(buf, read);
      left -= read;
    }
    halvane::detail::MutexAutoLock lock(mLock);
    mData += chunk;
  }
  return mDataAnswer;
}

bqresult RecordingListener::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  {
    halvane::detail::MutexAutoLock lock(mLock);
    if (!mStarted || mStopped) {
      mFaults.push_back("a stop without a start or a second stop");
    }
  }
  mStopThread = CurrentThread();
  mStopOnMain = BQ_IsMainThread();
  mStopStatus = aStatus;
  Note("stop " + Hex(aStatus));
  if (mOnStop) {
    mOnStop(aRequest);
  }
  // Set last, so whoever finds it set also finds the status, the note and the effects of mOnStop
  // in place.
  mStopped = true;
  return BQ_OK;
}

bqresult RecordingListener::CheckListenerChain() {
  // A test clears mRetargetable to play a listener that refuses delivery on another thread.
  return mRetargetable ? BQ_OK : BQ_ERROR_NO_INTERFACE;
}

bqresult RecordingListener::OnDataFinished(bqresult) {
  ++mDataFinished;
  return BQ_OK;
}

std::vector<std::string> RecordingListener::Calls() {
  halvane::detail::MutexAutoLock lock(mLock);
  // Returns a copy made under the lock, so the caller's list does not change when further calls
  // arrive.
  return mCalls;
}

std::string RecordingListener::Data() {
  halvane::detail::MutexAutoLock lock(mLock);
  return mData;
}

std::vector<std::string> RecordingListener::Faults() {
  halvane::detail::MutexAutoLock lock(mLock);
  return mFaults;
}

// ---- FakeRequest --------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(FakeRequest, bqIRequest, bqISupportsPriority)

bqresult FakeRequest::GetName(bqACString& aName) {
  aName.AssignChars(mName.c_str(), mName.size());
  return BQ_OK;
}
bqresult FakeRequest::IsPending(bool* aPending) {
  *aPending = true;
  return BQ_OK;
}
bqresult FakeRequest::GetStatus(bqresult* aStatus) {
  *aStatus = mStatus;
  return BQ_OK;
}
bqresult FakeRequest::Cancel(bqresult aStatus) {
  // Stored before mOnCancel runs, so the function sees the new status through GetStatus. A later
  // cancel overwrites it.
  mStatus = aStatus;
  mLog->push_back("cancel " + mName + " " + Hex(aStatus));
  if (mOnCancel) {
    mOnCancel(this);
  }
  return BQ_OK;
}
bqresult FakeRequest::Suspend() {
  mLog->push_back("suspend " + mName);
  return BQ_OK;
}
bqresult FakeRequest::Resume() {
  mLog->push_back("resume " + mName);
  return BQ_OK;
}
bqresult FakeRequest::GetLoadGroup(bqILoadGroup** aGroup) {
  *aGroup = nullptr;
  return BQ_OK;
}
// Accepts a group without remembering it, which is why GetLoadGroup reports null.
bqresult FakeRequest::SetLoadGroup(bqILoadGroup*) { return BQ_OK; }
bqresult FakeRequest::GetLoadFlags(uint32_t* aFlags) {
  *aFlags = mLoadFlags;
  return BQ_OK;
}
bqresult FakeRequest::SetLoadFlags(uint32_t aFlags) {
  mLoadFlags = aFlags;
  return BQ_OK;
}
bqresult FakeRequest::GetCanceledReason(bqACString& aReason) {
  aReason.AssignString(mReason);
  return BQ_OK;
}
bqresult FakeRequest::SetCanceledReason(const bqACString& aReason) {
  mReason.AssignString(aReason);
  return BQ_OK;
}
bqresult FakeRequest::GetPriority(int32_t* aPriority) {
  *aPriority = mPriority;
  return BQ_OK;
}
bqresult FakeRequest::SetPriority(int32_t aPriority) {
  mPriority = aPriority;
  return BQ_OK;
}
bqresult FakeRequest::AdjustPriority(int32_t aDelta) {
  // Relative and without limits: a priority of 10 adjusted by -3 becomes 7.
  mPriority += aDelta;
  return BQ_OK;
}

// ---- FakeGroupObserver --------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(FakeGroupObserver, bqIRequestObserver, bqISupportsWeakReference)

bqresult FakeGroupObserver::OnStartRequest(bqIRequest* aRequest) {
  // Logged before the refusal check, so a refused request also leaves its start in the log.
  mLog->push_back("start " + NameOf(aRequest));
  for (bqIRequest* refused : mRefuse) {
    // Matches by pointer, so two requests with the same name are told apart.
    if (refused == aRequest) {
      return BQ_ERROR_FAILURE;
    }
  }
  return BQ_OK;
}

bqresult FakeGroupObserver::OnStopRequest(bqIRequest* aRequest, bqresult aStatus) {
  mLog->push_back("stop " + NameOf(aRequest) + " " + Hex(aStatus));
  if (mOnStop) {
    mOnStop(aRequest);
  }
  return BQ_OK;
}

}  // namespace requesttest
