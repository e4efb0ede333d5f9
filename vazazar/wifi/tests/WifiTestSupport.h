// Fixtures of the Wi-Fi monitor tests: a main thread with timers and preferences, and a listener
// that records what it hears and may act from inside its calls.
#ifndef VAZAZAR_WIFI_TESTS_WIFITESTSUPPORT_H_
#define VAZAZAR_WIFI_TESTS_WIFITESTSUPPORT_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/wifi/bqWifiMonitor.h"

namespace halvane::wifi::testing {

class RecordingListener final : public bqIWifiListener {
  BQ_DECL_ISUPPORTS
 public:
  bqresult OnChange(bqIWifiAccessPoint** aPoints, uint32_t aCount) override;
  bqresult OnError(bqresult aError) override;

  // Each OnChange as "mac ssid signal" lines joined by "|".
  std::vector<std::string> mChanges;
  std::vector<bqresult> mErrors;
  std::function<void()> mOnChange;

 private:
  ~RecordingListener() = default;
};

class WifiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs main-thread events until aDone holds.
  void WaitFor(const std::function<bool()>& aDone);

  RefPtr<bqWifiMonitor> mMonitor;
};

}  // namespace halvane::wifi::testing

#endif  // VAZAZAR_WIFI_TESTS_WIFITESTSUPPORT_H_
