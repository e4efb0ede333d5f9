/*
 * Resets the process-wide hooks, pending main-thread events and service singletons before and
 * after each test, and implements the recording observer, whose calls land in a log the test
 * supplies.
 */
#include "kelcom/services/tests/ServicesTestSupport.h"

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqConsoleService.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace halvane::testing {

void ServicesTest::SetUp() {
  MarkCurrentThreadAsMain();
  LogModuleManager::Init(0, nullptr);
  SetMainThreadEventHooks(DefaultMainThreadEventHooks());
  SetServicesHooks(DefaultServicesHooks());
  // Leftover events run before the services are reset, so they cannot reach the fresh observer
  // service.
  ProcessPendingMainThreadEvents();
  services::detail::ResetObserverServiceForTesting();
  services::detail::ResetConsoleServiceForTesting();
  services::detail::ResetProcessTypeCacheForTesting();
  mObs = services::GetObserverServiceInstance();
  ASSERT_TRUE(mObs);
}

void ServicesTest::TearDown() {
  // The fixture's own reference goes first, so it does not keep the old service alive past the
  // reset.
  mObs = nullptr;
  ProcessPendingMainThreadEvents();
  services::detail::ResetObserverServiceForTesting();
  services::detail::ResetConsoleServiceForTesting();
  SetServicesHooks(DefaultServicesHooks());
  SetMainThreadEventHooks(DefaultMainThreadEventHooks());
}

BQ_IMPL_ISUPPORTS(RecordingObserver, bqIObserver, bqISupportsWeakReference)

bqresult RecordingObserver::Observe(bqISupports* aSubject, const char*, const char16_t* aData) {
  mLog->push_back(mName);
  mLastSubject = aSubject;
  // Null and empty data both store an empty string; this flag tells them apart.
  mLastDataWasNull = !aData;
  mLastData = aData ? aData : u"";
  if (mAction) {
    mAction();
  }
  return BQ_OK;
}

BQ_IMPL_ISUPPORTS(StrongOnlyObserver, bqIObserver)

}  // namespace halvane::testing
