/*
 * Keeps a table of listeners and feeds them from scans run on a monitor thread that is created on
 * first use. Starting to watch queues a scan; a scan with a non-zero polling id queues its own
 * successor for as long as that id is still the current one. Results and errors go back through
 * the main thread, where the listener table is walked. The table has no lock, so the monitor
 * thread must not touch it. Changing the polling id is what stops a chain of scans, and shutdown
 * resets it before it ends the thread.
 */
#include "vazazar/wifi/bqWifiMonitor.h"

#include <utility>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/StaticPrefList.h"

namespace {

halvane::LazyLogModuleHandle sWifiLog("WifiMonitor");
#define WIFILOG(...) HLV_LOG(sWifiLog, halvane::LogLevel::Debug, __VA_ARGS__)

std::atomic<uint64_t> gNextPollingId{0};

}  // namespace

BQ_IMPL_ISUPPORTS(bqWifiMonitor, bqIWifiMonitor)

bqWifiMonitor::bqWifiMonitor() = default;

bqWifiMonitor::~bqWifiMonitor() = default;

// Makes ids that differ between all monitors of the process, since the counter is shared. When
// another thread gets in first, the failed exchange reloads current and next is worked out again.
// The first id is 1, and UINT64_MAX is followed by 1.
uint64_t bqWifiMonitor::NextPollingId() {
  uint64_t current = gNextPollingId.load();
  uint64_t next;
  do {
    // 0 means "not polling": the counter skips it when it wraps.
    next = current == UINT64_MAX ? 1 : current + 1;
  } while (!gNextPollingId.compare_exchange_weak(current, next));
  return next;
}

bqresult bqWifiMonitor::StartWatching(bqIWifiListener* aListener, bool aForcePolling) {
  WIFILOG("bqWifiMonitor::StartWatching %p | listener %p | mPollingId %llu | aForcePolling %s",
          this, aListener, (unsigned long long)mPollingId.load(), aForcePolling ? "true" : "false");
  if (!aListener) return BQ_ERROR_INVALID_ARG;
  if (mShutdown) return BQ_ERROR_NOT_AVAILABLE;
  halvane::wifi::StartWatching(mListeners, aListener, aForcePolling ? kForcePolling : 0);
  if (aForcePolling) ++mForcedPollingListeners;
  // A fresh id retires the chain already running: if that one carries 5 and mPollingId becomes 6,
  // its next scan sees the difference and ends, so two chains do not poll side by side.
  if (mForcedPollingListeners > 0 || (!mListeners.IsEmpty() && mPollingForLinkType)) {
    mPollingId = NextPollingId();
  }
  // Queued without delay, so a new listener need not wait for the next period. An id of 0 asks for
  // a single scan with no successor.
  return QueueScan(mPollingId, 0);
}

bqresult bqWifiMonitor::StopWatching(bqIWifiListener* aListener) {
  WIFILOG("bqWifiMonitor::StopWatching %p | listener %p | mPollingId %llu", this, aListener,
          (unsigned long long)mPollingId.load());
  if (!aListener) return BQ_ERROR_INVALID_ARG;
  halvane::wifi::ListenerEntry* entry = mListeners.GetEntry(aListener);
  if (!entry) return BQ_ERROR_INVALID_ARG;
  // The flag must be read before RemoveEntry, which ends the entry's life.
  if ((entry->mFlags & kForcePolling) && mForcedPollingListeners > 0) --mForcedPollingListeners;
  mListeners.RemoveEntry(entry);
  // Polling goes on while a forced listener remains, or while the link type asks for it and
  // someone still listens. Otherwise the id becomes 0, and a queued scan with id 5 finds 5 != 0
  // and returns.
  if (!(mPollingForLinkType && !mListeners.IsEmpty()) && mForcedPollingListeners == 0) {
    WIFILOG("bqWifiMonitor::StopWatching clearing polling ID");
    mPollingId = 0;
  }
  return BQ_OK;
}

// The first caller builds the scanner under the lock, and later callers take the pointer without
// it. The release store comes after construction and pairs with the acquire load, so a thread that
// sees the pointer also sees a finished object. A caller that waited for the lock finds mScanner
// set and builds no second one.
halvane::wifi::WifiScanner* bqWifiMonitor::EnsureScanner() {
  if (halvane::wifi::WifiScanner* ready = mScannerReady.load(std::memory_order_acquire)) {
    return ready;
  }
  halvane::detail::MutexAutoLock lock(mScannerLock);
  if (!mScanner) {
    WIFILOG("Constructing WifiScanner");
    mScanner = std::make_unique<halvane::wifi::WinWifiScanner>();
    mScannerReady.store(mScanner.get(), std::memory_order_release);
  }
  return mScanner.get();
}

bool bqWifiMonitor::IsScannerAvailable() { return EnsureScanner()->HasLibrary(); }

bqresult bqWifiMonitor::QueueScan(uint64_t aPollingId, uint32_t aDelayMs) {
  if (!mMonitorThread) {
    // Shutdown leaves mMonitorThread null, so without this test a late call would create a new
    // thread.
    if (mShutdown) return BQ_ERROR_NOT_AVAILABLE;
    halvane::ThreadCreationOptions options;
    options.stackSize = 256 * 1024;
    BQ_TRY(BQ_NewNamedThread(bqCString("Wifi Monitor"), getter_AddRefs(mMonitorThread), nullptr,
                             options));
  }
  // The queued task holds a reference, which keeps the monitor alive until the scan has run.
  RefPtr<bqWifiMonitor> self = this;
  RefPtr<bqIRunnable> scan = halvane::NewRunnableFunction(
      "bqWifiMonitor::Scan", [self, aPollingId] { self->Scan(aPollingId); });
  if (aDelayMs == 0) {
    return mMonitorThread->Dispatch(std::move(scan), 0);
  }
  return mMonitorThread->DelayedDispatch(std::move(scan), aDelayMs);
}

void bqWifiMonitor::Scan(uint64_t aPollingId) {
  WIFILOG("bqWifiMonitor::Scan aPollingId: %llu | mPollingId: %llu", (unsigned long long)aPollingId,
          (unsigned long long)mPollingId.load());
  // An id of 0 marks a single scan and passes this test whatever the current id is.
  if (aPollingId && aPollingId != mPollingId) {
    WIFILOG("bqWifiMonitor::Scan stopping polling");
    return;
  }
  WIFILOG("bqWifiMonitor::Scan starting DoScan with id: %llu", (unsigned long long)aPollingId);
  const bqresult rv = DoScan();
  WIFILOG("bqWifiMonitor::Scan DoScan complete | rv = %d", int(uint32_t(rv)));
  // A failure is reported but does not end polling: the code below still queues the next scan.
  if (BQ_FAILED(rv)) {
    RefPtr<bqWifiMonitor> self = this;
    // Without a main thread there is nobody to tell.
    (void)halvane::DispatchToMainThread(halvane::NewRunnableFunction(
        "PassErrorToWifiListeners", [self, rv] { self->PassErrorToWifiListeners(rv); }));
  }
  // Tested again because DoScan can block for seconds, and the listeners may have changed the id
  // meanwhile.
  if (aPollingId && aPollingId == mPollingId) {
    // Read in each round, so a changed preference takes effect after the next scan. The period
    // runs from the end of one scan to the start of the next, and 0 ends polling.
    const uint32_t period = uint32_t(StaticPrefMirrors::network_wifi_scanning_period());
    if (period) {
      WIFILOG("bqWifiMonitor::Scan requesting future scan with id: %llu | periodMs: %u",
              (unsigned long long)aPollingId, period);
      // The queue call runs on the monitor thread, which exists by now.
      RefPtr<bqWifiMonitor> self = this;
      RefPtr<bqIRunnable> next = halvane::NewRunnableFunction(
          "bqWifiMonitor::Scan", [self, aPollingId] { self->Scan(aPollingId); });
      bqCOMPtr<bqIThread> current;
      if (BQ_SUCCEEDED(halvane::GetCurrentThreadInto(getter_AddRefs(current))) && current) {
        // A refused dispatch means the thread shuts down: the chain ends.
        (void)current->DelayedDispatch(std::move(next), period);
      }
    } else {
      mPollingId = 0;
    }
  }
  WIFILOG("bqWifiMonitor::Scan complete");
}

bqresult bqWifiMonitor::DoScan() {
  halvane::wifi::WifiScanner* scanner = EnsureScanner();
  WIFILOG("Scanning Wifi for access points");
  bqTArray<RefPtr<bqWifiAccessPoint>> points;
  // Returns on failure before mLastScanResult is touched, so the next good scan is compared with
  // the last good one.
  BQ_TRY(scanner->GetAccessPointsFromWLAN(points));
  WIFILOG("Sorting wifi access points");
  // The comparison below goes index by index, so order must not matter: points found as A, B and
  // then as B, A count as unchanged.
  SortAccessPoints(points);
  WIFILOG("Checking for new access points");
  // A different length already means a change and skips the loop, which keeps the index valid for
  // both arrays.
  bool changed = points.Length() != mLastScanResult.Length();
  for (uint32_t i = 0; !changed && i < points.Length(); ++i) {
    changed = bqWifiAccessPoint::Compare(*points[i], *mLastScanResult[i]) != 0;
  }
  mLastScanResult = std::move(points);
  WIFILOG("Sending Wifi access points to the main thread");
  if (!halvane::MainThreadObject()) return BQ_ERROR_UNEXPECTED;
  // The main thread gets an array of its own that shares the points, while mLastScanResult stays
  // here for the next comparison.
  bqTArray<RefPtr<bqWifiAccessPoint>> copy;
  for (const RefPtr<bqWifiAccessPoint>& point : mLastScanResult) copy.AppendElement(point);
  RefPtr<bqWifiMonitor> self = this;
  return halvane::DispatchToMainThread(
      halvane::NewRunnableFunction("bqWifiMonitor::NotifyListenersOfAccessPoints",
                                   [self, copy = std::move(copy), changed]() mutable {
                                     self->NotifyListenersOfAccessPoints(std::move(copy), changed);
                                   }));
}

void bqWifiMonitor::NotifyListenersOfAccessPoints(bqTArray<RefPtr<bqWifiAccessPoint>>&& aPoints,
                                                  bool aChanged) {
  WIFILOG("Sending wifi access points to the listeners");
  // Listeners get bare pointers that aPoints keeps alive during this call; one that wants a point
  // for longer must take its own reference. For an empty scan the count is 0 and the pointer may
  // be null.
  std::vector<bqIWifiAccessPoint*> raw;
  for (const RefPtr<bqWifiAccessPoint>& point : aPoints) raw.push_back(point.get());
  // OnChange may start or stop watching and so alter mListeners, which must not happen during
  // iteration. The loop therefore walks a copy and looks each listener up in the live table.
  halvane::wifi::ListenerTable snapshot = halvane::wifi::CopyListeners(mListeners);
  for (auto it = snapshot.Iter(); !it.Done(); it.Next()) {
    bqIWifiListener* listener = it.Get()->GetKey();
    halvane::wifi::ListenerEntry* live = mListeners.GetEntry(listener);
    // An unchanged result goes only to listeners that have had none yet, so one that joins later
    // still gets its first list.
    if (!live || (!aChanged && (live->mFlags & kNotified))) continue;
    // The listener's answer changes nothing for the others.
    (void)listener->OnChange(raw.data(), uint32_t(raw.size()));
    // The call may have removed or re-registered it.
    if ((live = mListeners.GetEntry(listener))) live->mFlags |= kNotified;
  }
}

void bqWifiMonitor::PassErrorToWifiListeners(bqresult aResult) {
  WIFILOG("About to send error to the wifi listeners");
  halvane::wifi::ListenerTable snapshot = halvane::wifi::CopyListeners(mListeners);
  for (auto it = snapshot.Iter(); !it.Done(); it.Next()) {
    // A listener removed by an earlier OnError is skipped. kNotified is not set here, so after an
    // error a new listener still gets the next good result, even an unchanged one.
    if (mListeners.GetEntry(it.Get()->GetKey())) {
      (void)it.Get()->GetKey()->OnError(aResult);  // the listener's answer changes nothing
    }
  }
}

void bqWifiMonitor::Shutdown() {
  // The order matters: the flag first makes StartWatching refuse new listeners, then the cleared
  // id lets queued polling scans return at once. With the table empty, notifications already on
  // their way to the main thread reach nobody. Only then is the thread ended.
  mShutdown = true;
  mPollingId = 0;
  mListeners.Clear();
  if (mMonitorThread) {
    // The thread runs what is queued (scans that find polling over) and ends.
    (void)mMonitorThread->Shutdown();
    mMonitorThread = nullptr;
  }
}
