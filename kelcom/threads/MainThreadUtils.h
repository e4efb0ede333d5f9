// Which thread is the main thread. The flag is thread-local and set once during start-up by
// MarkCurrentThreadAsMain; every other thread reads false.
#ifndef KELCOM_THREADS_MAINTHREADUTILS_H_
#define KELCOM_THREADS_MAINTHREADUTILS_H_

// True on the thread that called MarkCurrentThreadAsMain.
bool BQ_IsMainThread();

namespace halvane {

// Marks the calling thread as the main thread. Called once during start-up.
void MarkCurrentThreadAsMain();

namespace detail {
// Clears the calling thread's flag again (start-up code that gives the role up, and tests).
void UnmarkCurrentThreadAsMain();
}  // namespace detail

}  // namespace halvane

#endif  // KELCOM_THREADS_MAINTHREADUTILS_H_
