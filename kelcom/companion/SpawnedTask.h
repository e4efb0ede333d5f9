// Spawned tasks of the companion library's executor: a job run once on the shared background
// pool (SpawnBackground) or on the calling thread's event queue (SpawnLocal), and the join
// handle through which its outcome is awaited. The outcome is delivered on the thread that asked
// for it with OnDone; dropping the handle cancels the task: a job that has not started never
// runs, and the outcome of one that has is discarded. WaitForFirst races two handles and
// delivers the outcome of the first to finish, cancelling the other.
//
//   auto job = SpawnBackground<int>("count", [] { return 42; });
//   job.OnDone([](int aCount) { ... });  // later, on this thread
#ifndef KELCOM_COMPANION_SPAWNEDTASK_H_
#define KELCOM_COMPANION_SPAWNEDTASK_H_

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "kelcom/companion/TaskRunnable.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::companion {

namespace detail {

// What a job and its handle share. mLock guards mOutcome, mWaiter and mTarget.
template <class T>
struct SpawnState {
  std::atomic<bool> mCancelled{false};
  halvane::detail::MutexImpl mLock;
  std::optional<T> mOutcome;
  std::function<void(T)> mWaiter;
  RefPtr<bqIEventTarget> mTarget;  // the waiter's thread

  // Called by the job with its outcome, on the job's thread.
  void Finish(T&& aOutcome) {
    std::function<void(T)> waiter;
    RefPtr<bqIEventTarget> target;
    {
      halvane::detail::MutexAutoLock lock(mLock);
      if (mCancelled) return;
      if (!mWaiter) {
        mOutcome.emplace(std::move(aOutcome));
        return;
      }
      waiter = std::move(mWaiter);
      target = std::move(mTarget);
    }
    Deliver(std::move(waiter), std::move(target), std::move(aOutcome));
  }

  void Deliver(std::function<void(T)>&& aWaiter, RefPtr<bqIEventTarget>&& aTarget, T&& aOutcome) {
    // The waiter runs on its own thread, and only while the handle still wants it.
    (void)aTarget->Dispatch(
        NewRunnableFunction("SpawnedTask::Deliver",
                            [waiter = std::move(aWaiter), outcome = std::move(aOutcome),
                             cancelled = &mCancelled, keep = mKeepAlive.lock()]() mutable {
                              if (!cancelled->load()) waiter(std::move(outcome));
                            }),
        bqIEventTarget::DISPATCH_NORMAL);  // a target that is gone has nobody left to tell
  }

  std::weak_ptr<SpawnState> mKeepAlive;
};

RefPtr<bqIEventTarget> CurrentThreadTarget();

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::SpawnState<T>> aState) : mState(std::move(aState)) {}
  JoinHandle(JoinHandle&&) = default;
  JoinHandle& operator=(JoinHandle&& aOther) {
    Cancel();
    mState = std::move(aOther.mState);
    return *this;
  }
  ~JoinHandle() { Cancel(); }

  // Delivers the outcome to aWaiter on the calling thread, once. The handle stays the owner:
  // dropping it before then means aWaiter is never called.
  void OnDone(std::function<void(T)> aWaiter) {
    if (!mState) return;
    RefPtr<bqIEventTarget> target = detail::CurrentThreadTarget();
    std::optional<T> ready;
    {
      halvane::detail::MutexAutoLock lock(mState->mLock);
      if (mState->mOutcome) {
        ready = std::move(mState->mOutcome);
        mState->mOutcome.reset();
      } else {
        mState->mWaiter = std::move(aWaiter);
        mState->mTarget = target;
        return;
      }
    }
    mState->Deliver(std::move(aWaiter), std::move(target), std::move(*ready));
  }
  void Cancel() {
    if (mState) mState->mCancelled = true;
    mState = nullptr;
  }
  bool IsCancelled() const { return !mState || mState->mCancelled; }

 private:
  std::shared_ptr<detail::SpawnState<T>> mState;
};

template <class T, class F>
JoinHandle<T> SpawnOn(const char* aName, bqIEventTarget* aTarget, F&& aJob) {
  auto state = std::make_shared<detail::SpawnState<T>>();
  state->mKeepAlive = state;
  AsyncTaskDescription description;
  description.mName = aName;
  description.mTarget = aTarget;
  description.mFlags = aTarget ? bqIEventTarget::DISPATCH_NORMAL
                               : bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK;
  ScheduleAsyncTask(description,
                    NewRunnableFunction(aName, [state, job = std::forward<F>(aJob)]() mutable {
                      if (state->mCancelled) return;
                      state->Finish(job());
                    }));
  return JoinHandle<T>(std::move(state));
}

// Runs aJob once on the shared background pool.
template <class T, class F>
JoinHandle<T> SpawnBackground(const char* aName, F&& aJob) {
  return SpawnOn<T>(aName, nullptr, std::forward<F>(aJob));
}

// Runs aJob on the calling thread's event queue; stops with "cannot get current thread" when it
// has none.
template <class T, class F>
JoinHandle<T> SpawnLocal(const char* aName, F&& aJob) {
  RefPtr<bqIEventTarget> target = detail::CurrentThreadTarget();
  return SpawnOn<T>(aName, target, std::forward<F>(aJob));
}

// The outcome of whichever of two handles finishes first, on the calling thread; the other is
// cancelled. Both handles are consumed.
template <class A, class B>
void WaitForFirst(JoinHandle<A>&& aFirst, JoinHandle<B>&& aSecond,
                  std::function<void(std::variant<A, B>)> aWaiter) {
  struct Race {
    JoinHandle<A> mFirst;
    JoinHandle<B> mSecond;
    std::function<void(std::variant<A, B>)> mWaiter;
  };
  auto race = std::make_shared<Race>(Race{std::move(aFirst), std::move(aSecond), std::move(aWaiter)});
  // Both deliveries come to this thread, so the first one to run wins without a lock.
  race->mFirst.OnDone([race](A aOutcome) {
    if (!race->mWaiter) return;
    auto waiter = std::move(race->mWaiter);
    race->mWaiter = nullptr;
    race->mSecond.Cancel();
    waiter(std::variant<A, B>(std::in_place_index<0>, std::move(aOutcome)));
  });
  race->mSecond.OnDone([race](B aOutcome) {
    if (!race->mWaiter) return;
    auto waiter = std::move(race->mWaiter);
    race->mWaiter = nullptr;
    race->mFirst.Cancel();
    waiter(std::variant<A, B>(std::in_place_index<1>, std::move(aOutcome)));
  });
}

}  // namespace halvane::companion

#endif  // KELCOM_COMPANION_SPAWNEDTASK_H_
