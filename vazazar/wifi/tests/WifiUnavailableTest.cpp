// Without "Wlanapi.dll", the normal case on this host.
#include "vazazar/wifi/tests/WifiTestSupport.h"

namespace halvane::wifi::testing {
namespace {

// The same listener registers twice, and each registration's scan reports its own error, so the
// count goes from 1 to 2. A missing library must not look like an empty list of access points,
// hence the check that no change was heard.
TEST_F(WifiTest, WifiWithoutTheWLANLibraryEveryScanIsNotAvailable) {
  EXPECT_FALSE(mMonitor->IsScannerAvailable());
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(BQ_OK, mMonitor->StartWatching(listener, false));
  WaitFor([&] { return !listener->mErrors.empty(); });
  EXPECT_EQ(std::vector<bqresult>{BQ_ERROR_NOT_AVAILABLE}, listener->mErrors);
  EXPECT_TRUE(listener->mChanges.empty());
  ASSERT_EQ(BQ_OK, mMonitor->StartWatching(listener, false));
  WaitFor([&] { return listener->mErrors.size() == 2; });
  EXPECT_EQ(BQ_ERROR_NOT_AVAILABLE, listener->mErrors[1]);
}

// The errors are return values of the calls themselves, so no events need to run. A listener that
// was never registered is refused just like null.
TEST_F(WifiTest, WifiListenerArgumentsAreChecked) {
  RefPtr<RecordingListener> listener = new RecordingListener();
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, mMonitor->StartWatching(nullptr, false));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, mMonitor->StopWatching(nullptr));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, mMonitor->StopWatching(listener));
}

}  // namespace
}  // namespace halvane::wifi::testing
