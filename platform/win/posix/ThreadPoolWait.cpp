// Thread-pool waits: one epoll wait thread watches every armed wait, and a small pool of callback
// threads runs the callbacks. Serves both CreateThreadpoolWait and RegisterWaitForSingleObject.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32_sync.h"
#include "platform/win/posix/ProcShared.h"

using namespace winpal;
using namespace winpal::proc;

// The object behind a PTP_WAIT and behind a RegisterWaitForSingleObject handle. Everything but
// the callback fields is guarded by the pool's lock.
struct TP_WAIT : public HandleObject {
  TP_WAIT() : HandleObject(HandleKind::kPoolWait) {}

  // Just one of the two callbacks is set, by the function that created the wait. It decides how a
  // worker makes the call and whether the wait can arm itself again.
  PTP_WAIT_CALLBACK mPoolCallback = nullptr;
  WAITORTIMERCALLBACK mRegisteredCallback = nullptr;
  PVOID mContext = nullptr;
  bool mOnce = true;
  DWORD mRepeatTimeoutMs = INFINITE;  // registered waits re-arm with this timeout

  HandleObjectRef mTarget;  // the object waited for while armed
  uint64_t mArmId = 0;      // 0: not armed
  int mArmFd = -1;          // our duplicate of the target's descriptor, in the epoll set
  // Absolute monotonic time in milliseconds; negative means no timeout.
  int64_t mDeadlineMs = -1;
  // Counts, not flags: a repeating wait can fire again while earlier callbacks are still queued or
  // running.
  int mQueued = 0;
  int mRunning = 0;
  // Makes a second UnregisterWaitEx fail, even one that looked up the handle before the first call
  // closed it.
  bool mUnregistered = false;
  HandleObjectRef mCompletionEvent;  // signalled once no callback runs (UnregisterWaitEx)
};

namespace {

// The wait whose callback this thread is running, so that a callback waiting for its own wait does
// not block on itself.
thread_local TP_WAIT* tRunningWait = nullptr;

// Holds a reference, so the wait outlives being closed while its callback is pending.
struct WorkItem {
  std::shared_ptr<TP_WAIT> mWait;
  bool mTimedOut;
};

class WaitPool {
 public:
  // Never destroyed, because the detached threads go on using it until the process exits.
  static WaitPool& Get() {
    static WaitPool* sPool = new WaitPool();
    return *sPool;
  }

  std::mutex mLock;
  // Signalled when a wait's queued or running count drops; waiters recheck their own wait.
  std::condition_variable mCallbacksChanged;

  // Called with the lock held. The first successful call starts the wait thread and later ones
  // return at once. A failure resets both descriptors, so the next call tries again.
  bool Start() {
    if (mEpollFd >= 0) return true;
    mEpollFd = epoll_create1(EPOLL_CLOEXEC);
    mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mEpollFd < 0 || mWakeFd < 0) {
      // Saved first, as close may overwrite errno.
      int error = errno;
      if (mEpollFd >= 0) close(mEpollFd);
      if (mWakeFd >= 0) close(mWakeFd);
      mEpollFd = mWakeFd = -1;
      SetLastErrorFromErrno(error);
      return false;
    }
    epoll_event wake = {};
    wake.events = EPOLLIN;
    // Id 0 marks the wake descriptor; arm ids start at 1.
    wake.data.u64 = 0;
    epoll_ctl(mEpollFd, EPOLL_CTL_ADD, mWakeFd, &wake);
    std::thread([this] { RunWaitThread(); }).detach();
    return true;
  }

  // Arms a wait for a target (lock held). False with the last error set.
  bool ArmLocked(const std::shared_ptr<TP_WAIT>& aWait, HandleObjectRef aTarget,
                 int64_t aDeadlineMs) {
    // A wait has at most one arming, so a new one replaces the old, and the old one stays gone if
    // a step below fails.
    DisarmLocked(*aWait);
    int fd = -1;
    if (aTarget) {
      // An epoll set accepts a descriptor only once, so each wait needs its own duplicate to let
      // several watch one object.
      fd = fcntl(aTarget->WaitFd(), F_DUPFD_CLOEXEC, 3);
      if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return false;
      }
    }
    // Ids are not reused, so an event that was already fetched for an earlier arming finds no
    // entry in mArmed.
    uint64_t id = ++mNextArmId;
    if (fd >= 0) {
      epoll_event event = {};
      // One-shot keeps a signalled object from being reported again before the wait thread has
      // dealt with it.
      event.events = EPOLLIN | EPOLLONESHOT;
      event.data.u64 = id;
      if (epoll_ctl(mEpollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        SetLastErrorFromErrno(errno);
        close(fd);
        return false;
      }
    }
    aWait->mTarget = std::move(aTarget);
    aWait->mArmId = id;
    aWait->mArmFd = fd;
    aWait->mDeadlineMs = aDeadlineMs;
    mArmed[id] = aWait;
    // The wait thread may be sleeping with a timeout worked out before this deadline existed.
    Wake();
    return true;
  }

  // Does nothing if the wait is not armed. Callbacks already queued are not affected.
  void DisarmLocked(TP_WAIT& aWait) {
    if (!aWait.mArmId) return;
    if (aWait.mArmFd >= 0) {
      // Removal must come before close: the target's own descriptor keeps the open file alive, so
      // closing the duplicate alone would leave it registered.
      epoll_ctl(mEpollFd, EPOLL_CTL_DEL, aWait.mArmFd, nullptr);
      close(aWait.mArmFd);
    }
    mArmed.erase(aWait.mArmId);
    aWait.mArmId = 0;
    aWait.mArmFd = -1;
    aWait.mDeadlineMs = -1;
    aWait.mTarget.reset();
  }

  // Drops pending callbacks but not running ones. The caller must hold its own reference, as the
  // queue's references go away here.
  void CancelQueuedLocked(TP_WAIT& aWait) {
    for (auto it = mQueue.begin(); it != mQueue.end();) {
      if (it->mWait.get() == &aWait) {
        --aWait.mQueued;
        it = mQueue.erase(it);
      } else {
        ++it;
      }
    }
    NotifyIfIdleLocked(aWait);
  }

  // Callbacks of aWait other than the caller's own.
  static bool BusyExceptSelf(const TP_WAIT& aWait) {
    return aWait.mRunning > (tRunningWait == &aWait ? 1 : 0);
  }

  // The condition variable releases the lock while waiting, so workers can finish. The caller's
  // reference must keep the wait alive meanwhile.
  void WaitForCallbacksLocked(std::unique_lock<std::mutex>& aLock, TP_WAIT& aWait) {
    mCallbacksChanged.wait(aLock, [&] { return !BusyExceptSelf(aWait) && aWait.mQueued == 0; });
  }

  // Dropping the event after setting it makes it fire once.
  void NotifyIfIdleLocked(TP_WAIT& aWait) {
    if (aWait.mRunning == 0 && aWait.mQueued == 0 && aWait.mCompletionEvent) {
      static_cast<EventObject*>(aWait.mCompletionEvent.get())->Set();
      aWait.mCompletionEvent.reset();
    }
    // Sent even when callbacks still run: a waiter inside its own callback is satisfied with one
    // left.
    mCallbacksChanged.notify_all();
  }

 private:
  void Wake() {
    uint64_t one = 1;
    (void)!write(mWakeFd, &one, sizeof(one));
  }

  // Each round works out the nearest deadline, sleeps without the lock, then handles signals
  // before timeouts. A wait that was signalled and has also expired therefore reports the signal.
  void RunWaitThread() {
    epoll_event events[32];
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard<std::mutex> lock(mLock);
        int64_t now = MonotonicMs();
        for (const auto& [id, wait] : mArmed) {
          if (wait->mDeadlineMs < 0) continue;
          int64_t left = wait->mDeadlineMs - now;
          // epoll_wait takes an int. A longer wait, such as 30 days or 2592000000 ms, is cut to
          // INT32_MAX, and the next round computes the rest.
          int value = left > 0 ? static_cast<int>(left < INT32_MAX ? left : INT32_MAX) : 0;
          timeout = timeout < 0 || value < timeout ? value : timeout;
        }
      }
      int count = epoll_wait(mEpollFd, events, 32, timeout);
      std::lock_guard<std::mutex> lock(mLock);
      for (int i = 0; i < count; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == 0) {
          uint64_t value;
          (void)!read(mWakeFd, &value, sizeof(value));
          continue;
        }
        auto it = mArmed.find(id);
        if (it == mArmed.end()) continue;  // disarmed meanwhile
        std::shared_ptr<TP_WAIT> wait = it->second;
        // Readiness is only a hint; this call decides whether the signal is really ours. If not,
        // the one-shot entry must be enabled again or it would stay silent.
        if (!wait->mTarget->ConsumeSignal()) {
          // Another waiter took the signal: keep waiting.
          epoll_event event = {};
          event.events = EPOLLIN | EPOLLONESHOT;
          event.data.u64 = id;
          epoll_ctl(mEpollFd, EPOLL_CTL_MOD, wait->mArmFd, &event);
          continue;
        }
        FireLocked(wait, false);
      }
      int64_t now = MonotonicMs();
      // Collected first because FireLocked changes mArmed, which would upset the loop. It also
      // lets a repeating wait with timeout 0 fire only once here.
      std::vector<std::shared_ptr<TP_WAIT>> expired;
      for (const auto& [id, wait] : mArmed) {
        if (wait->mDeadlineMs >= 0 && wait->mDeadlineMs <= now) expired.push_back(wait);
      }
      for (const auto& wait : expired) FireLocked(wait, true);
    }
  }

  // Moves a wait from armed to queued. A pool wait then stays idle until SetThreadpoolWait is
  // called again, while a repeating registered wait is armed at once, before its callback has run.
  void FireLocked(const std::shared_ptr<TP_WAIT>& aWait, bool aTimedOut) {
    // Kept for arming again, since DisarmLocked drops the wait's own reference.
    HandleObjectRef target = aWait->mTarget;
    DisarmLocked(*aWait);
    ++aWait->mQueued;
    mQueue.push_back({aWait, aTimedOut});
    if (!aWait->mOnce && aWait->mRegisteredCallback) {
      int64_t deadline = aWait->mRepeatTimeoutMs == INFINITE
                             ? -1
                             : MonotonicMs() + static_cast<int64_t>(aWait->mRepeatTimeoutMs);
      ArmLocked(aWait, target, deadline);
    }
    if (mIdleWorkers == 0 && mWorkers < kMaxWorkers) {
      // Counted before the thread starts, still under the lock, so a burst cannot exceed the
      // limit.
      ++mWorkers;
      std::thread([this] { RunWorker(); }).detach();
    }
    mWorkAvailable.notify_one();
  }

  // Workers do not exit; they sleep until there is work.
  void RunWorker() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
      ++mIdleWorkers;
      mWorkAvailable.wait(lock, [&] { return !mQueue.empty(); });
      --mIdleWorkers;
      WorkItem item = std::move(mQueue.front());
      mQueue.pop_front();
      TP_WAIT& wait = *item.mWait;
      // Both counts change under one hold of the lock, so the wait never looks idle between queue
      // and callback.
      --wait.mQueued;
      ++wait.mRunning;
      // Callbacks run unlocked, so they may call the functions below, which take the same lock.
      lock.unlock();
      tRunningWait = &wait;
      if (wait.mPoolCallback) {
        wait.mPoolCallback(nullptr, wait.mContext, &wait,
                           item.mTimedOut ? WAIT_TIMEOUT : WAIT_OBJECT_0);
      } else if (wait.mRegisteredCallback) {
        wait.mRegisteredCallback(wait.mContext, item.mTimedOut ? TRUE : FALSE);
      }
      tRunningWait = nullptr;
      lock.lock();
      --wait.mRunning;
      NotifyIfIdleLocked(wait);
      // Possibly the last reference, so the wait must not be used after this.
      item.mWait.reset();
    }
  }

  static constexpr int kMaxWorkers = 8;
  int mEpollFd = -1;
  int mWakeFd = -1;
  uint64_t mNextArmId = 0;
  std::map<uint64_t, std::shared_ptr<TP_WAIT>> mArmed;
  std::deque<WorkItem> mQueue;
  std::condition_variable mWorkAvailable;
  int mWorkers = 0;
  int mIdleWorkers = 0;
};

// Live PTP_WAIT objects: the pointer is the caller's name for them.
std::map<TP_WAIT*, std::shared_ptr<TP_WAIT>>& PoolWaits() {
  // Guarded by the pool's lock and, like the pool, never destroyed.
  static auto* sWaits = new std::map<TP_WAIT*, std::shared_ptr<TP_WAIT>>();
  return *sWaits;
}

// The pointer is only compared, so an unknown one gives null without being read.
std::shared_ptr<TP_WAIT> FindPoolWaitLocked(PTP_WAIT aWait) {
  auto it = PoolWaits().find(aWait);
  return it == PoolWaits().end() ? nullptr : it->second;
}

// The distance from the FILETIME origin to the Unix epoch, in units of 100 ns.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// Null means no timeout, a negative value is relative, zero is due now and a positive value is a
// wall-clock time. The last is converted once, so later clock changes do not move it.
int64_t DeadlineFromFileTime(const FILETIME* aTimeout) {
  if (!aTimeout) return -1;
  int64_t value = static_cast<int64_t>((static_cast<uint64_t>(aTimeout->dwHighDateTime) << 32) |
                                       aTimeout->dwLowDateTime);
  int64_t now = MonotonicMs();
  if (value < 0) {
    // Rounded up so as not to fire early: -15000, or 1.5 ms, becomes 2 ms.
    int64_t ms = (-value + 9999) / 10000;
    return now + ms;
  }
  if (value == 0) return now;
  int64_t delta100 = (value - kFileTimeUnixEpoch) - RealtimeNanoseconds() / 100;
  return now + (delta100 > 0 ? (delta100 + 9999) / 10000 : 0);
}

// Null for pseudo handles, unknown handles and objects without a descriptor, as epoll could not
// watch them.
HandleObjectRef WaitTargetOf(HANDLE aHandle) {
  HandleObjectRef target = IsPseudoHandle(aHandle) ? nullptr : LookupHandle(aHandle);
  if (!target || target->WaitFd() < 0) return nullptr;
  return target;
}

}  // namespace

extern "C" {

// Creates the wait unarmed; SetThreadpoolWait starts it. Callback environments are not supported.
PTP_WAIT CreateThreadpoolWait(PTP_WAIT_CALLBACK aCallback, PVOID aContext,
                              PTP_CALLBACK_ENVIRON aEnvironment) {
  if (FailIfInjected("CreateThreadpoolWait")) return nullptr;
  if (aEnvironment) {
    SetError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (!aCallback) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  WaitPool& pool = WaitPool::Get();
  std::lock_guard<std::mutex> lock(pool.mLock);
  if (!pool.Start()) return nullptr;
  auto wait = std::make_shared<TP_WAIT>();
  wait->mPoolCallback = aCallback;
  wait->mContext = aContext;
  // This reference keeps the wait alive until CloseThreadpoolWait.
  PoolWaits()[wait.get()] = wait;
  return wait.get();
}

// Arms for a single callback, replacing any earlier arming. A null handle, or one that cannot be
// waited for, only disarms.
void SetThreadpoolWait(PTP_WAIT aWait, HANDLE aHandle, PFILETIME aTimeout) {
  WaitPool& pool = WaitPool::Get();
  std::lock_guard<std::mutex> lock(pool.mLock);
  std::shared_ptr<TP_WAIT> wait = FindPoolWaitLocked(aWait);
  if (!wait) return;
  if (!aHandle) {
    pool.DisarmLocked(*wait);
    return;
  }
  HandleObjectRef target = WaitTargetOf(aHandle);
  if (!target) {
    pool.DisarmLocked(*wait);
    return;
  }
  pool.ArmLocked(wait, std::move(target), DeadlineFromFileTime(aTimeout));
}

// Does not disarm, so the wait may fire again later. Without cancelling, queued callbacks are
// waited for too.
void WaitForThreadpoolWaitCallbacks(PTP_WAIT aWait, BOOL aCancelPending) {
  WaitPool& pool = WaitPool::Get();
  std::unique_lock<std::mutex> lock(pool.mLock);
  std::shared_ptr<TP_WAIT> wait = FindPoolWaitLocked(aWait);
  if (!wait) return;
  if (aCancelPending) pool.CancelQueuedLocked(*wait);
  pool.WaitForCallbacksLocked(lock, *wait);
}

void CloseThreadpoolWait(PTP_WAIT aWait) {
  WaitPool& pool = WaitPool::Get();
  // Declared outside the locked block, so a last reference is released after the lock.
  std::shared_ptr<TP_WAIT> wait;
  {
    std::lock_guard<std::mutex> lock(pool.mLock);
    wait = FindPoolWaitLocked(aWait);
    if (!wait) return;
    pool.DisarmLocked(*wait);
    PoolWaits().erase(aWait);
  }
  // Queued and running callbacks hold their own references; the object goes with the last.
}

// Creates the handle, then arms it. Of the flags only WT_EXECUTEONLYONCE has an effect; without it
// the wait repeats until it is unregistered.
BOOL RegisterWaitForSingleObject(PHANDLE aNewWaitObject, HANDLE aObject,
                                 WAITORTIMERCALLBACK aCallback, PVOID aContext, ULONG aMilliseconds,
                                 ULONG aFlags) {
  if (FailIfInjected("RegisterWaitForSingleObject")) return FALSE;
  if (!aNewWaitObject || !aCallback) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HandleObjectRef target = WaitTargetOf(aObject);
  if (!target) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto wait = std::make_shared<TP_WAIT>();
  wait->mRegisteredCallback = aCallback;
  wait->mContext = aContext;
  wait->mOnce = aFlags & WT_EXECUTEONLYONCE;
  wait->mRepeatTimeoutMs = aMilliseconds;
  HANDLE handle = InsertHandle(wait);
  if (!handle) return FALSE;
  WaitPool& pool = WaitPool::Get();
  // Held until return. Firing needs this lock, so the caller's handle is stored before the first
  // callback can start.
  std::lock_guard<std::mutex> lock(pool.mLock);
  int64_t deadline =
      aMilliseconds == INFINITE ? -1 : MonotonicMs() + static_cast<int64_t>(aMilliseconds);
  if (!pool.Start() || !pool.ArmLocked(wait, std::move(target), deadline)) {
    // Saved so that closing the handle cannot replace the reason for the failure.
    DWORD error = GetThreadLastError();
    CloseHandleEntry(handle);
    SetError(error);
    return FALSE;
  }
  *aNewWaitObject = handle;
  return TRUE;
}

// Stops new callbacks, drops queued ones, then treats running ones by the event argument:
// INVALID_HANDLE_VALUE blocks until they end, an event is set when they have ended, and null does
// neither.
BOOL UnregisterWaitEx(HANDLE aWaitHandle, HANDLE aCompletionEvent) {
  auto wait = LookupHandleOf<TP_WAIT>(aWaitHandle, HandleKind::kPoolWait);
  if (!wait || !wait->mRegisteredCallback) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Looked up before anything changes, so a bad event handle leaves the wait registered.
  HandleObjectRef completion;
  if (aCompletionEvent && aCompletionEvent != INVALID_HANDLE_VALUE) {
    completion = LookupHandleOf<EventObject>(aCompletionEvent, HandleKind::kEvent);
    if (!completion) return FALSE;
  }
  WaitPool& pool = WaitPool::Get();
  std::unique_lock<std::mutex> lock(pool.mLock);
  if (wait->mUnregistered) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  wait->mUnregistered = true;
  // Disarming first ensures that nothing new is queued after the queue is cleared.
  pool.DisarmLocked(*wait);
  pool.CancelQueuedLocked(*wait);
  CloseHandleEntry(aWaitHandle);
  if (aCompletionEvent == INVALID_HANDLE_VALUE) {
    pool.WaitForCallbacksLocked(lock, *wait);
    if (tRunningWait == wait.get()) {
      // Blocking for one's own callback would never end.
      SetError(ERROR_IO_PENDING);
      return FALSE;
    }
    return TRUE;
  }
  // FALSE with ERROR_IO_PENDING means unregistered but still running; the last callback to finish
  // sets the event through NotifyIfIdleLocked.
  if (wait->mRunning > 0) {
    wait->mCompletionEvent = std::move(completion);
    SetError(ERROR_IO_PENDING);
    return FALSE;
  }
  if (completion) static_cast<EventObject*>(completion.get())->Set();
  return TRUE;
}

BOOL UnregisterWait(HANDLE aWaitHandle) { return UnregisterWaitEx(aWaitHandle, nullptr); }

}  // extern "C"
