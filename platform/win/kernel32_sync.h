// kernel32 synchronisation: events on eventfd, waitable timers on timerfd, memory resource
// notifications, waits (poll over the objects' descriptors) and thread-pool waits, which run their
// callbacks on a small pool fed by one epoll wait thread.
#ifndef PLATFORM_WIN_KERNEL32_SYNC_H_
#define PLATFORM_WIN_KERNEL32_SYNC_H_

#include "platform/win/wintypes.h"

extern "C" {

#define MAXIMUM_WAIT_OBJECTS 64
#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u
#define CREATE_WAITABLE_TIMER_MANUAL_RESET 0x00000001u
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define EVENT_MODIFY_STATE 0x0002u
#define TIMER_ALL_ACCESS 0x001F0003u
#define TIMER_MODIFY_STATE 0x0002u

// ---- Events ------------------------------------------------------------------------------------

// An unnamed event over an eventfd. Named events (shared between processes) are not supported:
// a name fails with ERROR_NOT_SUPPORTED. Security attributes are ignored (never inherited).
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES aAttributes, BOOL aManualReset, BOOL aInitialState,
                    LPCWSTR aName);
// With a name, the event of that name in this process: a live one is opened again (its
// handle returned, ERROR_ALREADY_EXISTS as the last error, the reset mode and state as they
// are), else a new one is made under the name. Names are not shared with other processes.
// Without a name, CreateEventW.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES aAttributes, BOOL aManualReset, BOOL aInitialState,
                    LPCSTR aName);
// CreateEventW with CREATE_EVENT_* flags; the access mask is not enforced.
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES aAttributes, LPCWSTR aName, DWORD aFlags,
                      DWORD aDesiredAccess);
// Signals the event; signalling a signalled event changes nothing (one wait is released for an
// auto-reset event however often it was set).
BOOL SetEvent(HANDLE aEvent);
// Unsignals the event.
BOOL ResetEvent(HANDLE aEvent);

// ---- Semaphores --------------------------------------------------------------------------------

// An unnamed semaphore over an eventfd in semaphore mode: each wait takes one count. The maximum
// count is kept for ReleaseSemaphore's check in this process only; a duplicate sent to another
// process shares the kernel counter, whose own limit is far above any maximum, so the maximum
// cannot be enforced across processes. Names fail with ERROR_NOT_SUPPORTED.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES aAttributes, LONG aInitialCount, LONG aMaximumCount,
                        LPCWSTR aName);
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES aAttributes, LONG aInitialCount, LONG aMaximumCount,
                        LPCSTR aName);
// Adds aReleaseCount (1 to the maximum, else ERROR_INVALID_PARAMETER or ERROR_TOO_MANY_POSTS).
// The count before cannot be read without taking it, so *aPreviousCount is set to 0.
BOOL ReleaseSemaphore(HANDLE aSemaphore, LONG aReleaseCount, LPLONG aPreviousCount);

// ---- Waitable timers ---------------------------------------------------------------------------

// A timer over a CLOCK_MONOTONIC timerfd; high resolution is always available. Names are not
// supported (ERROR_NOT_SUPPORTED); the access mask is not enforced.
HANDLE CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES aAttributes, LPCWSTR aName, DWORD aFlags,
                              DWORD aDesiredAccess);
HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES aAttributes, BOOL aManualReset, LPCWSTR aName);

typedef void (*PTIMERAPCROUTINE)(LPVOID aArgument, DWORD aTimerLowValue, DWORD aTimerHighValue);
struct REASON_CONTEXT;
typedef REASON_CONTEXT* PREASON_CONTEXT;
// Arms the timer: a negative due time is relative in 100-ns units, a positive one an absolute
// FILETIME (converted once to a relative time; later wall-clock changes do not move it); a period
// in ms repeats it. The tolerable delay is ignored (the timer fires on time). Completion routines
// (APCs) are not supported: a non-null routine fails with ERROR_NOT_SUPPORTED. Resume is ignored.
BOOL SetWaitableTimerEx(HANDLE aTimer, const LARGE_INTEGER* aDueTime, LONG aPeriod,
                        PTIMERAPCROUTINE aCompletionRoutine, LPVOID aArgument,
                        PREASON_CONTEXT aWakeContext, ULONG aTolerableDelay);
BOOL SetWaitableTimer(HANDLE aTimer, const LARGE_INTEGER* aDueTime, LONG aPeriod,
                      PTIMERAPCROUTINE aCompletionRoutine, LPVOID aArgument, BOOL aResume);
// Disarms the timer; its signalled state does not change.
BOOL CancelWaitableTimer(HANDLE aTimer);

// ---- Memory resource notifications -----------------------------------------------------------

enum MEMORY_RESOURCE_NOTIFICATION_TYPE {
  LowMemoryResourceNotification = 0,
  HighMemoryResourceNotification = 1,
};
// A handle signalled while available memory (MemAvailable) is low (below 1/32 of physical memory),
// or, for the high kind, while it is plentiful (above 1/4); one process-wide thread re-reads
// /proc/meminfo every second to keep the state current.
HANDLE CreateMemoryResourceNotification(MEMORY_RESOURCE_NOTIFICATION_TYPE aType);
// The current state of such a handle.
BOOL QueryMemoryResourceNotification(HANDLE aHandle, PBOOL aState);

// ---- Waits -------------------------------------------------------------------------------------

// Waits for a process, thread, event, timer or notification handle (poll on its descriptor). The
// current-process and current-thread pseudo-handles never signal. Alertable waits and APCs do
// not exist here.
DWORD WaitForSingleObject(HANDLE aHandle, DWORD aMilliseconds);
// Wait-any returns WAIT_OBJECT_0 plus the lowest signalled index and consumes only that object.
// Wait-all consumes all of them once all are signalled; unlike Windows it is not atomic against
// another thread waiting for one of the same auto-reset objects (it gives back and retries).
DWORD WaitForMultipleObjects(DWORD aCount, const HANDLE* aHandles, BOOL aWaitAll,
                             DWORD aMilliseconds);

// ---- Thread-pool waits -------------------------------------------------------------------------

struct TP_WAIT;
typedef TP_WAIT* PTP_WAIT;
struct TP_CALLBACK_INSTANCE;
typedef TP_CALLBACK_INSTANCE* PTP_CALLBACK_INSTANCE;
struct TP_CALLBACK_ENVIRON;
typedef TP_CALLBACK_ENVIRON* PTP_CALLBACK_ENVIRON;
typedef DWORD TP_WAIT_RESULT;
typedef void (*PTP_WAIT_CALLBACK)(PTP_CALLBACK_INSTANCE aInstance, PVOID aContext, PTP_WAIT aWait,
                                  TP_WAIT_RESULT aWaitResult);

// A wait object of the process pool. Only the default environment exists: a non-null environment
// fails with ERROR_NOT_SUPPORTED.
PTP_WAIT CreateThreadpoolWait(PTP_WAIT_CALLBACK aCallback, PVOID aContext,
                              PTP_CALLBACK_ENVIRON aEnvironment);
// Arms the wait once for a handle (replacing an earlier arming); a null handle disarms it. The
// timeout is a FILETIME (negative relative, positive absolute, zero immediate) or null (none);
// the callback then gets WAIT_OBJECT_0 or WAIT_TIMEOUT. Errors cannot be reported (void, as on
// Windows): an invalid handle is dropped and the wait stays disarmed.
void SetThreadpoolWait(PTP_WAIT aWait, HANDLE aHandle, PFILETIME aTimeout);
// Waits until no callback of the wait is running; with aCancelPending, queued callbacks that have
// not started are dropped first. Called from the wait's own callback it does not wait for itself.
void WaitForThreadpoolWaitCallbacks(PTP_WAIT aWait, BOOL aCancelPending);
// Disarms and releases the wait; a callback still running finishes first, the object goes with it.
void CloseThreadpoolWait(PTP_WAIT aWait);

#define WT_EXECUTEDEFAULT 0x00000000u
#define WT_EXECUTEINWAITTHREAD 0x00000004u
#define WT_EXECUTEONLYONCE 0x00000008u
#define WT_EXECUTELONGFUNCTION 0x00000010u
typedef void (*WAITORTIMERCALLBACK)(PVOID aContext, BOOLEAN aTimedOut);
// Registers a callback for a handle on the same pool: on each signal (or after aMilliseconds
// without one, with aTimedOut TRUE) until unregistered, or once with WT_EXECUTEONLYONCE. The
// execution-thread flags are accepted; every callback runs on a pool thread.
BOOL RegisterWaitForSingleObject(PHANDLE aNewWaitObject, HANDLE aObject,
                                 WAITORTIMERCALLBACK aCallback, PVOID aContext, ULONG aMilliseconds,
                                 ULONG aFlags);
// Ends a registration without blocking. A callback still running finishes on its own: the call
// then fails with ERROR_IO_PENDING although the registration is gone, as Windows answers.
BOOL UnregisterWait(HANDLE aWaitHandle);
// As UnregisterWait with a completion event (signalled once no callback runs) or
// INVALID_HANDLE_VALUE (block until no callback runs; from the wait's own callback it fails
// with ERROR_IO_PENDING instead of deadlocking).
BOOL UnregisterWaitEx(HANDLE aWaitHandle, HANDLE aCompletionEvent);

}  // extern "C"

#endif  // PLATFORM_WIN_KERNEL32_SYNC_H_
