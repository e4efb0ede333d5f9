/*
 * Tests an aggregate that asks a first and then a second requestor for an interface, and a helper
 * that calls a function on a given thread. A small fake requestor gives a fixed answer and reports
 * through a shared atomic which thread destroyed it. The cases query aggregates of such fakes,
 * drop one on a worker, and let a worker send a call to the main thread. The last two need the
 * main thread to spin its event loop, because the work reaches it as events.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqInterfaceRequestorAgg.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"

namespace halvane {
namespace {

// Answers one interface ID with itself (or fails with aFailure) and notes where it died.
class Requestor final : public bqIInterfaceRequestor {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  // aDiedOnMain may be null, which turns the destructor's report off; otherwise it must outlive
  // the object.
  Requestor(bqresult aAnswer, std::atomic<int>* aDiedOnMain)
      : mAnswer(aAnswer), mDiedOnMain(aDiedOnMain) {}
  // The pointer is handed out without adding a reference, so the tests compare it and do not
  // release it.
  bqresult GetInterface(const bqIID&, void** aResult) override {
    *aResult = BQ_SUCCEEDED(mAnswer) ? this : nullptr;
    return mAnswer;
  }

 private:
  // A death on the main thread adds 1 and one elsewhere adds -100. Two proper deaths give 2, while
  // one of each gives -99, so a wrong thread cannot be mistaken for success.
  ~Requestor() {
    if (mDiedOnMain) {
      *mDiedOnMain += BQ_IsMainThread() ? 1 : -100;
    }
  }
  bqresult mAnswer;
  std::atomic<int>* mDiedOnMain;
};
BQ_IMPL_ISUPPORTS(Requestor, bqIInterfaceRequestor)

class RequestorAggTest : public testing::ThreadSystemTest {};

TEST_F(RequestorAggTest, FirstAnswerWinsAndTheSecondStandsIn) {
  RefPtr<Requestor> yes = new Requestor(BQ_OK, nullptr);
  RefPtr<Requestor> alsoYes = new Requestor(BQ_OK, nullptr);
  RefPtr<Requestor> no = new Requestor(BQ_ERROR_FAILURE, nullptr);
  const struct {
    const char* mName;
    bqIInterfaceRequestor* mFirst;
    bqIInterfaceRequestor* mSecond;
    bqresult mResult;
    void* mAnswer;
  } kCases[] = {
      {"first answers", yes, alsoYes, BQ_OK, yes.get()},
      {"first fails, second answers", no, alsoYes, BQ_OK, alsoYes.get()},
      {"first fails, no second", no, nullptr, BQ_ERROR_FAILURE, nullptr},
      {"no first", nullptr, alsoYes, BQ_OK, alsoYes.get()},
      {"neither", nullptr, nullptr, BQ_NOINTERFACE, nullptr},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mName);
    RefPtr<bqIInterfaceRequestor> aggregate;
    ASSERT_EQ(CreateInterfaceRequestorAgg(row.mFirst, row.mSecond, getter_AddRefs(aggregate)),
              BQ_OK);
    // Starts as a non-null marker, so the rows that expect null prove that the aggregate wrote the
    // result even when it failed.
    void* answer = reinterpret_cast<void*>(1);
    EXPECT_EQ(aggregate->GetInterface(bqISupports::kIID, &answer), row.mResult);
    EXPECT_EQ(answer, row.mAnswer);
  }
  void* other = nullptr;
  RefPtr<bqIInterfaceRequestor> aggregate;
  ASSERT_EQ(CreateInterfaceRequestorAgg(yes, nullptr, getter_AddRefs(aggregate)), BQ_OK);
  EXPECT_EQ(aggregate->QueryInterface(bqIEventTarget::kIID, &other), BQ_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
}

TEST_F(RequestorAggTest, RequestorsAreReleasedOnTheCreatingThread) {
  std::atomic<int> diedOnMain{0};
  RefPtr<bqIInterfaceRequestor> aggregate;
  {
    // These references end with the block, so from then on only the aggregate keeps the two
    // requestors alive.
    RefPtr<Requestor> first = new Requestor(BQ_OK, &diedOnMain);
    RefPtr<Requestor> second = new Requestor(BQ_OK, &diedOnMain);
    ASSERT_EQ(CreateInterfaceRequestorAgg(first, second, getter_AddRefs(aggregate)), BQ_OK);
  }
  RefPtr<bqIThread> worker;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Releaser"), getter_AddRefs(worker)), BQ_OK);
  std::atomic<bool> released{false};
  // Takes over the aggregate's reference without releasing it, so the Release on the worker is the
  // one that destroys the aggregate.
  bqIInterfaceRequestor* raw = aggregate.forget();
  ASSERT_EQ(worker->Dispatch(NewRunnableFunction("Release",
                                                 [raw, &released] {
                                                   raw->Release();
                                                   released = true;
                                                 }),
                             bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  // The worker marks its release done only after handing both requestors over, so wait for what
  // the main thread itself sees.
  SpinEventLoopUntil("requestors released", [&] { return diedOnMain == 2; });
  // The main thread can see both deaths before the worker has set the flag, so the worker is shut
  // down before the flag is read.
  ASSERT_EQ(worker->Shutdown(), BQ_OK);
  EXPECT_TRUE(released);
  EXPECT_EQ(diedOnMain, 2);
}

TEST_F(RequestorAggTest, CallOnTargetThreadRunsHereOrThere) {
  // Static so that the lambda below can use them without a capture; reset by hand because statics
  // keep their values when the test is repeated.
  static std::atomic<int> sCalls;
  static std::atomic<bool> sOnMain;
  sCalls = 0;
  sOnMain = false;
  auto count = [](int* aValue) {
    sCalls += *aValue;
    sOnMain = BQ_IsMainThread();
  };
  int one = 1;
  // The target is the current thread, so the call has already happened on return: 0 + 1 = 1.
  CallOnTargetThread<int>("Here", MainThreadObject(), &one, count);
  EXPECT_EQ(sCalls, 1);
  // With no target the function is not called at all, and the sum stays 1.
  CallOnTargetThread<int>("Nowhere", nullptr, &one, count);
  EXPECT_EQ(sCalls, 1);

  RefPtr<bqIThread> worker;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Caller"), getter_AddRefs(worker)), BQ_OK);
  // The worker passes on only the address, and the main thread reads it later, so the value must
  // outlive the posting lambda.
  static int sTen = 10;
  std::atomic<bool> posted{false};
  ASSERT_EQ(worker->Dispatch(NewRunnableFunction("Post",
                                                 [&posted, count] {
                                                   // The null argument must not reach the function,
                                                   // which dereferences it.
                                                   CallOnTargetThread<int>("Null", MainThreadObject(),
                                                                           nullptr, count);
                                                   CallOnTargetThread<int>("Ten", MainThreadObject(),
                                                                           &sTen, count);
                                                   posted = true;
                                                 }),
                             bqIEventTarget::DISPATCH_NORMAL),
            BQ_OK);
  // The direct call gave 1 and the posted one adds 10, hence 11.
  SpinEventLoopUntil("call arrived", [&] { return sCalls == 11; });
  ASSERT_EQ(worker->Shutdown(), BQ_OK);
  EXPECT_TRUE(posted);
  EXPECT_EQ(sCalls, 11);
  EXPECT_TRUE(sOnMain);
}

}  // namespace
}  // namespace halvane
