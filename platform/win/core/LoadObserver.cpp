/*
 * Keeps one process-wide observer pointer in an atomic, so threads can swap and read it without a
 * lock.
 */
#include "platform/win/core/LoadObserver.h"

#include <atomic>

namespace winpal {

namespace {
std::atomic<LoadObserverFn> sLoadObserver{nullptr};
}  // namespace

void SetLoadObserver(LoadObserverFn aObserver) { sLoadObserver.store(aObserver); }
LoadObserverFn GetLoadObserver() { return sLoadObserver.load(); }

}  // namespace winpal
