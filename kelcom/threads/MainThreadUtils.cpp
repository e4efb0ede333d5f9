#include "kelcom/threads/MainThreadUtils.h"

namespace {
// Zero-initialised thread-local storage: no constructor runs on first touch.
thread_local bool tIsMainThread = false;
}  // namespace

bool BQ_IsMainThread() { return tIsMainThread; }

namespace halvane {

void MarkCurrentThreadAsMain() { tIsMainThread = true; }

namespace detail {
void UnmarkCurrentThreadAsMain() { tIsMainThread = false; }
}  // namespace detail

}  // namespace halvane
