// Events on eventfd, waitable timers on timerfd, memory resource notifications, and the waits
// over them (poll).
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32_sync.h"
#include "platform/win/ntdll.h"
#include "platform/win/posix/ProcShared.h"

namespace winpal::proc {

namespace {

// Takes the whole count of an eventfd or the expirations of a timerfd; false when there was none.
bool DrainFd(int aFd) {
  // Both kinds of descriptor deliver an 8-byte count per read. They have to be non-blocking: an
  // empty one then fails with EAGAIN and gives false, where a blocking one would hang the caller.
  uint64_t value;
  for (;;) {
    ssize_t n = read(aFd, &value, sizeof(value));
    if (n == sizeof(value)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// A poll with zero timeout looks at the state without consuming it, unlike DrainFd.
bool IsReadable(int aFd) {
  pollfd p = {aFd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Subtracted from a FILETIME to count from 1970 instead of 1601; both sides are in units of 100
// nanoseconds.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

}  // namespace

// Serves for deadlines because changes to the wall clock do not move it. Fractions of a
// millisecond are cut: 12 s and 345678901 ns give 12345.
int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Takes ownership of aFd, which the destructor closes. The event is signalled while the eventfd
// count is above zero.
EventObject::EventObject(int aFd, bool aManualReset)
    : HandleObject(HandleKind::kEvent), mFd(aFd), mManualReset(aManualReset) {}

EventObject::~EventObject() { close(mFd); }

// Called after poll has reported the event. A manual-reset event stays signalled and releases its
// waiters without a read. An auto-reset event is won by whoever drains the count, so false means
// that another waiter was faster. The acquire load pairs with the release increment in Set: a
// waiter that sees the increment also sees what the setter wrote before it.
bool EventObject::ConsumeSignal() {
  (void)mSets.load(std::memory_order_acquire);
  return mManualReset || DrainFd(mFd);
}

// The count adds up until it is drained. Three calls leave 3, and one read takes all of it, so
// repeated sets of an auto-reset event release one waiter, as one set would.
bool EventObject::Set() {
  mSets.fetch_add(1, std::memory_order_release);
  uint64_t one = 1;
  for (;;) {
    ssize_t n = write(mFd, &one, sizeof(one));
    if (n == sizeof(one)) return true;
    if (n < 0 && errno == EINTR) continue;
    // A counter at its limit is signalled already.
    return n < 0 && errno == EAGAIN;
  }
}

// The result is ignored because resetting an event that is not signalled is no error.
void EventObject::Reset() { DrainFd(mFd); }

SemaphoreObject::SemaphoreObject(int aFd, int64_t aMaximum)
    : HandleObject(HandleKind::kSemaphore), mFd(aFd), mMaximum(aMaximum) {}

SemaphoreObject::~SemaphoreObject() { close(mFd); }

// A semaphore-mode read takes one count; another waiter may have taken the last one.
bool SemaphoreObject::ConsumeSignal() { return DrainFd(mFd); }

// Takes ownership of aFd. The timer is signalled while the timerfd holds unread expirations.
TimerObject::TimerObject(int aFd, bool aManualReset)
    : HandleObject(HandleKind::kWaitableTimer), mFd(aFd), mManualReset(aManualReset) {}

TimerObject::~TimerObject() { close(mFd); }

// For an auto-reset timer one read takes all expirations so far, so several missed periods release
// a single wait.
bool TimerObject::ConsumeSignal() { return mManualReset || DrainFd(mFd); }

// Returns the index of the object that ended the wait, or one of the kWait constants. Poll merely
// reports readiness; the signal belongs to this thread once ConsumeSignal returns true. Between
// the two steps another thread can take it, which is why both modes can go round the loop again.
int WaitObjects(const std::vector<HandleObjectRef>& aObjects, bool aWaitAll, DWORD aMilliseconds) {
  const int64_t deadline =
      aMilliseconds == INFINITE ? -1 : MonotonicMs() + static_cast<int64_t>(aMilliseconds);
  // Yields a poll timeout: -1 waits without limit and 0 returns at once. Long waits are cut to
  // what an int holds: 3000000000 ms first polls for 2147483647 ms, and the loop then polls for
  // the remainder.
  auto timeLeft = [&]() -> int {
    if (deadline < 0) return -1;
    int64_t left = deadline - MonotonicMs();
    return left > 0 ? static_cast<int>(left < INT32_MAX ? left : INT32_MAX) : 0;
  };
  std::vector<pollfd> fds(aObjects.size());
  for (size_t i = 0; i < aObjects.size(); ++i) {
    // Objects that never signal (the current process or thread) are left out of the poll.
    fds[i].fd = aObjects[i] ? aObjects[i]->WaitFd() : -1;
    fds[i].events = POLLIN;
  }
  for (;;) {
    // Worked out anew on each pass, so interruptions and lost races do not lengthen the wait.
    int timeout = timeLeft();
    for (pollfd& p : fds) p.revents = 0;
    int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return kWaitFailed;
    }
    if (ready > 0 && !aWaitAll) {
      // Scans from the front, so the lowest index wins when several objects are ready. An empty
      // entry has descriptor -1, for which poll reports no events, so it is not dereferenced here.
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && aObjects[i]->ConsumeSignal()) {
          return static_cast<int>(i);
        }
      }
      // Another waiter took every signal first: poll again.
      continue;
    }
    // Nothing is consumed until all descriptors are ready together: with three objects, ready has
    // to be 3. An entry with descriptor -1 does not count as ready, so a wait for all that
    // includes one can end by timeout but not by success.
    if (ready > 0 && static_cast<size_t>(ready) == fds.size()) {
      size_t taken = 0;
      while (taken < fds.size() && aObjects[taken]->ConsumeSignal()) ++taken;
      if (taken == fds.size()) return kWaitAllDone;
      // Lost a race for an auto-reset object: give back the events already taken and retry.
      for (size_t i = 0; i < taken; ++i) {
        if (aObjects[i]->Kind() == HandleKind::kEvent) {
          static_cast<EventObject*>(aObjects[i].get())->Set();
        }
      }
      continue;
    }
    if (ready > 0) {
      // Some but not all are signalled: wait for a change among the others, rechecking the
      // signalled ones now and then.
      std::vector<pollfd> rest;
      // The signalled descriptors are left out because polling them again would return at once and
      // turn the loop into a busy spin.
      for (const pollfd& p : fds) {
        if (!p.revents) rest.push_back({p.fd, POLLIN, 0});
      }
      int left = timeLeft();
      // Sleeps for at most 10 ms, then the outer loop checks the full set again: 4 ms left gives
      // 4, while 500 ms left or an unlimited wait gives 10.
      poll(rest.data(), rest.size(), left < 0 || left > 10 ? 10 : left);
    }
    // Comes after the poll, so a zero timeout still tests the objects once. A poll that ended
    // early because its timeout was cut falls through here and loops.
    if (deadline >= 0 && MonotonicMs() >= deadline) {
      return kWaitTimedOut;
    }
  }
}

namespace {

// ---- Memory resource notifications -------------------------------------------------------------

class NotificationObject : public HandleObject {
 public:
  // Takes ownership of aFd. aLow selects which of the two memory levels drives this object.
  NotificationObject(int aFd, bool aLow)
      : HandleObject(HandleKind::kNotification), mFd(aFd), mLow(aLow) {}
  ~NotificationObject() override { close(mFd); }
  int WaitFd() const override { return mFd; }
  // The state is a level, not an event: waiting does not consume it.
  bool ConsumeSignal() override { return true; }
  bool IsLow() const { return mLow; }
  // Acts on a change of state alone, which keeps the count at 0 or 1. Repeated reports of the same
  // level neither add up nor wake anyone anew.
  void Update(bool aSignalled) {
    bool now = IsReadable(mFd);
    if (aSignalled && !now) {
      uint64_t one = 1;
      (void)!write(mFd, &one, sizeof(one));
    } else if (!aSignalled && now) {
      DrainFd(mFd);
    }
  }
  bool IsSignalled() const { return IsReadable(mFd); }

 private:
  int mFd;
  bool mLow;
};

// mLow and mHigh mean something just when mValid is set. Both are false while memory is between
// the two limits.
struct MemoryLevels {
  bool mValid = false;
  bool mLow = false;
  bool mHigh = false;
};

// Returns mValid as false if the file cannot be read, a field is missing or the total is zero.
MemoryLevels ReadMemoryLevels() {
  MemoryLevels levels;
  std::string text;
  if (!ReadWholeFile("/proc/meminfo", text)) return levels;
  unsigned long long total = 0, available = 0;
  const char* total_at = strstr(text.c_str(), "MemTotal:");
  const char* avail_at = strstr(text.c_str(), "MemAvailable:");
  // The blank in the format matches the run of spaces that pads the number.
  if (!total_at || !avail_at || sscanf(total_at, "MemTotal: %llu", &total) != 1 ||
      sscanf(avail_at, "MemAvailable: %llu", &available) != 1 || !total) {
    return levels;
  }
  levels.mValid = true;
  // Both figures carry the same unit, so the unit drops out. With a total of 16000000, low means
  // under 500000 available and high means over 4000000; anything between sets neither.
  levels.mLow = available < total / 32;
  levels.mHigh = available > total / 4;
  return levels;
}

// Keeps every live notification object at the current memory level.
class MemoryMonitor {
 public:
  static MemoryMonitor& Get() {
    // Allocated once and not destroyed, because the detached thread keeps using it until the
    // process ends.
    static MemoryMonitor* sMonitor = new MemoryMonitor();
    return *sMonitor;
  }

  void Add(const std::shared_ptr<NotificationObject>& aObject, const MemoryLevels& aLevels) {
    // Gives the object its state at once instead of leaving it unsignalled until the next pass of
    // the thread. No lock is needed yet, as the thread cannot see the object before it is in the
    // list.
    aObject->Update(aObject->IsLow() ? aLevels.mLow : aLevels.mHigh);
    std::lock_guard<std::mutex> lock(mLock);
    mObjects.push_back(aObject);
    // The thread starts with the first notification object, so a process that creates none does
    // not pay for it. mLock guards the flag, so just one thread is started.
    if (!mStarted) {
      mStarted = true;
      std::thread([this] { Run(); }).detach();
    }
  }

 private:
  void Run() {
    for (;;) {
      usleep(1000 * 1000);
      // Read before taking the lock, so that Add does not wait for file access.
      MemoryLevels levels = ReadMemoryLevels();
      std::lock_guard<std::mutex> lock(mLock);
      for (auto it = mObjects.begin(); it != mObjects.end();) {
        // The list holds weak references, so being watched does not keep an object alive. Expired
        // entries are dropped on this pass; a live one stays referenced by the local pointer while
        // it is updated.
        std::shared_ptr<NotificationObject> object = it->lock();
        if (!object) {
          it = mObjects.erase(it);
          continue;
        }
        // After a failed reading the objects keep their last state.
        if (levels.mValid) object->Update(object->IsLow() ? levels.mLow : levels.mHigh);
        ++it;
      }
    }
  }

  std::mutex mLock;
  std::vector<std::weak_ptr<NotificationObject>> mObjects;
  bool mStarted = false;
};

// Wide names are refused with ERROR_NOT_SUPPORTED; named events exist for the ANSI entry point,
// through CreateNamedEvent.
HANDLE CreateEventImpl(LPCWSTR aName, bool aManualReset, bool aInitialState) {
  if (FailIfInjected("CreateEventW")) return nullptr;
  if (aName) {
    SetError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // The initial state is the starting count, 1 or 0. Non-blocking mode is required by DrainFd,
  // which Reset and auto-reset waits rely on.
  int fd = eventfd(aInitialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return InsertHandle(std::make_shared<EventObject>(fd, aManualReset));
}

// Named events of this process: a second create of a live name opens the same event. The table
// holds no reference, so a name is free again once its last handle is closed.
std::mutex sNamedEventsLock;
// Access needs sNamedEventsLock. The map is allocated once and not destroyed, so it stays usable
// while the process shuts down.
std::map<std::string, std::weak_ptr<EventObject>>& NamedEvents() {
  static auto* sEvents = new std::map<std::string, std::weak_ptr<EventObject>>();
  return *sEvents;
}

HANDLE CreateNamedEvent(const char* aName, bool aManualReset, bool aInitialState) {
  if (FailIfInjected("CreateEventA")) return nullptr;
  // Held over the lookup and the insert, so two threads that create the same name cannot end up
  // with two events.
  std::lock_guard<std::mutex> lock(sNamedEventsLock);
  auto& events = NamedEvents();
  auto found = events.find(aName);
  if (found != events.end()) {
    // An entry may outlive its event; lock then yields null and a new event is made below. For a
    // live event, aManualReset and aInitialState are ignored.
    if (std::shared_ptr<EventObject> existing = found->second.lock()) {
      HANDLE handle = InsertHandle(existing);
      // The handle is valid in this case too; the error code is how the caller learns that the
      // event already existed.
      if (handle) SetError(ERROR_ALREADY_EXISTS);
      return handle;
    }
  }
  int fd = eventfd(aInitialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  auto event = std::make_shared<EventObject>(fd, aManualReset);
  HANDLE handle = InsertHandle(event);
  if (!handle) return nullptr;
  // Entered after the handle exists, so a failed insert leaves no new entry. Assignment also
  // replaces an expired entry of the same name.
  events[aName] = event;
  // Clears an older ERROR_ALREADY_EXISTS, which the caller would otherwise take as news about this
  // event.
  SetError(ERROR_SUCCESS);
  return handle;
}

HANDLE CreateTimerImpl(LPCWSTR aName, bool aManualReset) {
  if (FailIfInjected("CreateWaitableTimerExW")) return nullptr;
  if (aName) {
    SetError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // The timer is created disarmed, so it is not signalled before SetWaitableTimerEx gives it a due
  // time.
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return InsertHandle(std::make_shared<TimerObject>(fd, aManualReset));
}

}  // namespace

}  // namespace winpal::proc

using namespace winpal;
using namespace winpal::proc;

extern "C" {

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL aManualReset, BOOL aInitialState, LPCWSTR aName) {
  return CreateEventImpl(aName, aManualReset, aInitialState);
}

HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES, LPCWSTR aName, DWORD aFlags, DWORD) {
  // Masking leaves zero or the flag bit, which becomes a bool in the call.
  return CreateEventImpl(aName, aFlags & CREATE_EVENT_MANUAL_RESET,
                         aFlags & CREATE_EVENT_INITIAL_SET);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES aAttributes, BOOL aManualReset, BOOL aInitialState,
                    LPCSTR aName) {
  // An unnamed event takes the wide path, where fault injection goes by the name "CreateEventW"; a
  // named one is checked as "CreateEventA".
  if (!aName) return CreateEventW(aAttributes, aManualReset, aInitialState, nullptr);
  return CreateNamedEvent(aName, aManualReset, aInitialState);
}

BOOL SetEvent(HANDLE aEvent) {
  if (FailIfInjected("SetEvent")) return FALSE;
  auto event = LookupHandleOf<EventObject>(aEvent, HandleKind::kEvent);
  if (!event) return FALSE;
  if (!event->Set()) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL ResetEvent(HANDLE aEvent) {
  auto event = LookupHandleOf<EventObject>(aEvent, HandleKind::kEvent);
  if (!event) return FALSE;
  event->Reset();
  return TRUE;
}

HANDLE CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES, LPCWSTR aName, DWORD aFlags, DWORD) {
  return CreateTimerImpl(aName, aFlags & CREATE_WAITABLE_TIMER_MANUAL_RESET);
}

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL aManualReset, LPCWSTR aName) {
  return CreateTimerImpl(aName, aManualReset);
}

// A negative due time is a delay in units of 100 ns, so -10000000 means one second from now. Zero
// or a positive value is an absolute FILETIME. Completion routines are refused, so expiry is seen
// by waiting on the handle. The period is in milliseconds, and 0 makes the timer fire once.
BOOL SetWaitableTimerEx(HANDLE aTimer, const LARGE_INTEGER* aDueTime, LONG aPeriod,
                        PTIMERAPCROUTINE aCompletionRoutine, LPVOID, PREASON_CONTEXT, ULONG) {
  if (FailIfInjected("SetWaitableTimerEx")) return FALSE;
  auto timer = LookupHandleOf<TimerObject>(aTimer, HandleKind::kWaitableTimer);
  if (!timer) return FALSE;
  if (aCompletionRoutine) {
    SetError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!aDueTime || aPeriod < 0) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t due = aDueTime->QuadPart;
  int64_t ns;
  if (due < 0) {
    // The bound is tested before multiplying, so the product cannot overflow; longer delays are
    // cut to INT64_MAX nanoseconds.
    ns = due < INT64_MIN / 100 ? INT64_MAX : -due * 100;
  } else {
    // An absolute FILETIME against the wall clock.
    int64_t target100 = due - kFileTimeUnixEpoch;
    // The descriptor runs on the monotonic clock, so an absolute time is turned into a delay from
    // now. A target 5000000 units ahead becomes 500000000 ns, and one in the past becomes 0.
    int64_t now100 = RealtimeNanoseconds() / 100;
    int64_t delta = target100 - now100;
    ns = delta <= 0 ? 0 : (delta > INT64_MAX / 100 ? INT64_MAX : delta * 100);
  }
  itimerspec spec = {};
  // A zero it_value would disarm the descriptor; a due time already past fires at once.
  if (ns <= 0) ns = 1;
  // Split because tv_nsec has to stay below one second: 1500000000 ns become 1 s and 500000000 ns.
  spec.it_value.tv_sec = ns / 1000000000;
  spec.it_value.tv_nsec = ns % 1000000000;
  // A period of 1500 ms becomes 1 s and 500000000 ns. A zero interval means no repeat.
  spec.it_interval.tv_sec = aPeriod / 1000;
  spec.it_interval.tv_nsec = (aPeriod % 1000) * 1000000L;
  // Setting a timer unsignals it; timerfd_settime clears pending expirations.
  if (timerfd_settime(timer->Fd(), 0, &spec, nullptr) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL SetWaitableTimer(HANDLE aTimer, const LARGE_INTEGER* aDueTime, LONG aPeriod,
                      PTIMERAPCROUTINE aCompletionRoutine, LPVOID aArgument, BOOL) {
  return SetWaitableTimerEx(aTimer, aDueTime, aPeriod, aCompletionRoutine, aArgument, nullptr, 0);
}

BOOL CancelWaitableTimer(HANDLE aTimer) {
  auto timer = LookupHandleOf<TimerObject>(aTimer, HandleKind::kWaitableTimer);
  if (!timer) return FALSE;
  // Disarming a timerfd also clears its expirations, but a signalled timer stays signalled on
  // Windows: re-arm it to expire at once.
  bool signalled = IsReadable(timer->Fd());
  itimerspec spec = {};
  // One nanosecond is the smallest value that still arms the timer. The interval stays zero, so a
  // periodic timer stops repeating either way.
  if (signalled) spec.it_value.tv_nsec = 1;
  if (timerfd_settime(timer->Fd(), 0, &spec, nullptr) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

HANDLE CreateMemoryResourceNotification(MEMORY_RESOURCE_NOTIFICATION_TYPE aType) {
  if (FailIfInjected("CreateMemoryResourceNotification")) return nullptr;
  if (aType != LowMemoryResourceNotification && aType != HighMemoryResourceNotification) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Read before anything is created: where the levels are not available the call fails, and
  // otherwise the same reading sets the first state of the object.
  MemoryLevels levels = ReadMemoryLevels();
  if (!levels.mValid) {
    SetError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  auto object = std::make_shared<NotificationObject>(fd, aType == LowMemoryResourceNotification);
  HANDLE handle = InsertHandle(object);
  // Watched once a handle exists. If the insert failed, the last reference goes with the local
  // pointer and the destructor closes the descriptor.
  if (handle) MemoryMonitor::Get().Add(object, levels);
  return handle;
}

// Reads the current state without waiting. The state is as old as the monitor's last pass, which
// runs about once a second.
BOOL QueryMemoryResourceNotification(HANDLE aHandle, PBOOL aState) {
  auto object = LookupHandleOf<NotificationObject>(aHandle, HandleKind::kNotification);
  if (!object) return FALSE;
  if (!aState) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *aState = object->IsSignalled();
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD aCount, const HANDLE* aHandles, BOOL aWaitAll,
                             DWORD aMilliseconds) {
  if (!aCount || aCount > MAXIMUM_WAIT_OBJECTS || !aHandles) {
    SetError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Entries start out null. A pseudo handle leaves its entry that way, which WaitObjects treats as
  // an object that does not signal.
  std::vector<HandleObjectRef> objects(aCount);
  for (DWORD i = 0; i < aCount; ++i) {
    if (IsPseudoHandle(aHandles[i])) continue;  // the current process or thread: never signalled
    objects[i] = LookupHandle(aHandles[i]);
    // Objects without a descriptor cannot be polled, so they are refused like unknown handles. One
    // bad handle fails the whole call before any signal is consumed.
    if (!objects[i] || objects[i]->WaitFd() < 0) {
      SetError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  int result = WaitObjects(objects, aWaitAll, aMilliseconds);
  // Indexes and kWait constants share one int, so the constants are sorted out first. What remains
  // is an index: 2 becomes WAIT_OBJECT_0 + 2.
  switch (result) {
    case kWaitAllDone:
      return WAIT_OBJECT_0;
    case kWaitTimedOut:
      return WAIT_TIMEOUT;
    case kWaitFailed:
      return WAIT_FAILED;
    default:
      return WAIT_OBJECT_0 + static_cast<DWORD>(result);
  }
}

DWORD WaitForSingleObject(HANDLE aHandle, DWORD aMilliseconds) {
  // With a single handle, waiting for any and waiting for all come to the same, so the simpler
  // mode is used.
  return WaitForMultipleObjects(1, &aHandle, FALSE, aMilliseconds);
}

}  // extern "C"

extern "C" {

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES aAttributes, LONG aInitialCount, LONG aMaximumCount,
                        LPCWSTR aName) {
  (void)aAttributes;
  if (winpal::FailIfInjected("CreateSemaphoreW")) return nullptr;
  if (aName) {
    winpal::SetThreadLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // The initial count may equal the maximum but not exceed it, and a maximum of zero is refused.
  if (aMaximumCount <= 0 || aInitialCount < 0 || aInitialCount > aMaximumCount) {
    winpal::SetThreadLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // EFD_SEMAPHORE makes each read take 1 instead of the whole count, so an initial count of 3
  // satisfies three waits.
  int fd = eventfd(unsigned(aInitialCount), EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (fd < 0) {
    winpal::SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return winpal::InsertHandle(std::make_shared<winpal::proc::SemaphoreObject>(fd, aMaximumCount));
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES aAttributes, LONG aInitialCount, LONG aMaximumCount,
                        LPCSTR aName) {
  // Names are refused here, before the call is passed on, so the null given to the wide version
  // drops nothing.
  if (aName) {
    winpal::SetThreadLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return CreateSemaphoreW(aAttributes, aInitialCount, aMaximumCount, nullptr);
}

BOOL ReleaseSemaphore(HANDLE aSemaphore, LONG aReleaseCount, LPLONG aPreviousCount) {
  auto semaphore = winpal::LookupHandleOf<winpal::proc::SemaphoreObject>(
      aSemaphore, winpal::HandleKind::kSemaphore);
  if (!semaphore) return FALSE;
  if (aReleaseCount <= 0) {
    winpal::SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (aReleaseCount > semaphore->Maximum()) {
    winpal::SetThreadLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  // One write adds the full amount in a single step: releasing 3 lets three waits through.
  uint64_t add = uint64_t(aReleaseCount);
  for (;;) {
    ssize_t n = write(semaphore->Fd(), &add, sizeof(add));
    if (n == sizeof(add)) break;
    if (n < 0 && errno == EINTR) continue;
    winpal::SetThreadLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  if (aPreviousCount) *aPreviousCount = 0;
  return TRUE;
}

NTSTATUS NtQuerySemaphore(HANDLE SemaphoreHandle, DWORD SemaphoreInformationClass,
                          PVOID SemaphoreInformation, ULONG SemaphoreInformationLength,
                          PULONG ReturnLength) {
  // The class and length are checked before the handle, so with several bad arguments the first of
  // these decides the status.
  if (SemaphoreInformationClass != SemaphoreBasicInformation) return STATUS_INVALID_INFO_CLASS;
  if (SemaphoreInformationLength < sizeof(SEMAPHORE_BASIC_INFORMATION)) {
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  HandleObjectRef object = LookupHandle(SemaphoreHandle);
  if (!object) return STATUS_INVALID_HANDLE;
  // The kind has to be checked before the cast below, which does no check of its own.
  if (object->Kind() != HandleKind::kSemaphore) return STATUS_OBJECT_TYPE_MISMATCH;
  SEMAPHORE_BASIC_INFORMATION info{0, LONG(static_cast<SemaphoreObject&>(*object).Maximum())};
  // Copies just the structure, so a longer buffer is accepted and its tail is left alone.
  // ReturnLength is optional.
  memcpy(SemaphoreInformation, &info, sizeof(info));
  if (ReturnLength) *ReturnLength = sizeof(info);
  return 0;
}

}  // extern "C"
