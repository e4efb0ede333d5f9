// The Wi-Fi monitor: tells its listeners which access points are in range. Each scan runs on the
// "Wifi Monitor" thread, which asks the scanner, sorts the access points, compares them with the
// last scan and hands the result to the main thread, where the listeners hear of it. A listener
// registration scans once; polling (forced by a listener, or while the link type asks for it)
// scans again every "network.wifi.scanning_period" milliseconds.
//
//   RefPtr<bqWifiMonitor> monitor = new bqWifiMonitor();
//   rv = monitor->StartWatching(listener, /* aForcePolling */ false);
//
// StartWatching, StopWatching and the listener calls belong to the main thread.
#ifndef VAZAZAR_WIFI_BQWIFIMONITOR_H_
#define VAZAZAR_WIFI_BQWIFIMONITOR_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/threads/bqThread.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/WifiAccessPoint.h"
#include "vazazar/wifi/WinWifiScanner.h"

class bqIWifiMonitor : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9cce2bd0, 0xf9a1, 0x4e12, {0xa5, 0x80, 0x94, 0x80, 0x58, 0x83, 0x73, 0xfc}})
  virtual bqresult StartWatching(bqIWifiListener* aListener, bool aForcePolling) = 0;
  virtual bqresult StopWatching(bqIWifiListener* aListener) = 0;
  virtual bool IsScannerAvailable() = 0;

 protected:
  ~bqIWifiMonitor() = default;
};

class bqWifiMonitor final : public bqIWifiMonitor {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqWifiMonitor();

  bqresult StartWatching(bqIWifiListener* aListener, bool aForcePolling) override;
  bqresult StopWatching(bqIWifiListener* aListener) override;
  // Creates the scanner when there is none (once, whichever thread asks first).
  bool IsScannerAvailable() override;

  // Whether the link type (unknown, WiMAX, mobile) asks for polling; kept by the link observer.
  void SetPollingForLinkType(bool aPolling) { mPollingForLinkType = aPolling; }
  // Ends polling and the monitor thread (queued scans are dropped). Main thread.
  void Shutdown();

  // Monitor thread.
  void Scan(uint64_t aPollingId);
  bqresult DoScan();
  // Main thread.
  void NotifyListenersOfAccessPoints(bqTArray<RefPtr<bqWifiAccessPoint>>&& aPoints, bool aChanged);
  void PassErrorToWifiListeners(bqresult aResult);

  uint64_t PollingIdForTesting() const { return mPollingId; }

 private:
  ~bqWifiMonitor();
  // Queues Scan(aPollingId) on the monitor thread, made on first use: at once for delay 0.
  bqresult QueueScan(uint64_t aPollingId, uint32_t aDelayMs);
  halvane::wifi::WifiScanner* EnsureScanner();
  static uint64_t NextPollingId();

  // The listener flags.
  static constexpr uint16_t kForcePolling = 1;
  static constexpr uint16_t kNotified = 2;

  bqCOMPtr<bqIThread> mMonitorThread;  // main thread
  halvane::wifi::ListenerTable mListeners;
  halvane::detail::MutexImpl mScannerLock;
  std::unique_ptr<halvane::wifi::WifiScanner> mScanner;  // set once under mScannerLock
  std::atomic<halvane::wifi::WifiScanner*> mScannerReady{nullptr};
  bqTArray<RefPtr<bqWifiAccessPoint>> mLastScanResult;  // monitor thread
  std::atomic<uint64_t> mPollingId{0};
  uint32_t mForcedPollingListeners = 0;
  std::atomic<bool> mPollingForLinkType{false};
  bool mShutdown = false;
};

#endif  // VAZAZAR_WIFI_BQWIFIMONITOR_H_
