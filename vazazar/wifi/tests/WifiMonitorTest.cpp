// With the scripted "Wlanapi.dll" beside the program.
#include <string.h>

#include "modules/libpref/store/Preferences.h"
#include "platform/win/kernel32_process.h"
#include "vazazar/wifi/tests/WifiTestSupport.h"

namespace halvane::wifi::testing {
namespace {

// The scripted module declares this struct for itself and reads these records through a pointer,
// so field order, types and array sizes must stay equal on both sides.
struct WlanTestPoint {
  uint8_t mBssid[6];
  uint32_t mSsidLength;
  char mSsid[40];
  int32_t mRssi;
};

// Addresses differ only in their last byte, so aLast alone decides the sorted order. The default
// aLength, uint32_t(-1), takes the length from the text; any other value is passed on as it is, so
// a four-letter name can claim 33 bytes.
WlanTestPoint Point(uint8_t aLast, const char* aSsid, int32_t aRssi,
                    uint32_t aLength = uint32_t(-1)) {
  WlanTestPoint point = {{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, aLast}, 0, {}, aRssi};
  // The initialiser has zeroed the array and at most 39 of its 40 bytes are written, so strlen
  // below finds an end.
  strncpy(point.mSsid, aSsid, sizeof(point.mSsid) - 1);
  point.mSsidLength = aLength == uint32_t(-1) ? uint32_t(strlen(aSsid)) : aLength;
  return point;
}

class WifiScannerTest : public WifiTest {
 protected:
  void SetUp() override {
    WifiTest::SetUp();
    mModule = LoadLibraryW(u"Wlanapi.dll");
    ASSERT_NE(nullptr, mModule) << "the scripted module is built beside the tests";
    // The script and the call counter are globals of the module, so the tests depend on the
    // scanner using the very instance loaded here.
    mSet = reinterpret_cast<SetProc>(
        reinterpret_cast<void*>(GetProcAddress(mModule, "WlanTestSetAccessPoints")));
    mCalls = reinterpret_cast<CallsProc>(
        reinterpret_cast<void*>(GetProcAddress(mModule, "WlanTestBssListCalls")));
    ASSERT_TRUE(mSet && mCalls);
  }
  // The base goes first: it shuts down the monitor and its thread before this fixture gives up its
  // own reference to the module.
  void TearDown() override {
    WifiTest::TearDown();
    EXPECT_TRUE(FreeLibrary(mModule));
  }
  // The module copies the points before it returns, so the vector may die with the call. Each call
  // replaces the whole script.
  void Script(std::vector<WlanTestPoint> aPoints) { mSet(aPoints.data(), int(aPoints.size())); }

  using SetProc = void (*)(const WlanTestPoint*, int);
  using CallsProc = int (*)();
  HMODULE mModule = nullptr;
  SetProc mSet = nullptr;
  CallsProc mCalls = nullptr;
};

TEST_F(WifiScannerTest, WifiOneScanPerRegistrationWithoutPolling) {
  EXPECT_TRUE(mMonitor->IsScannerAvailable());
  Script({Point(2, "beta", -60), Point(1, "alpha", -40)});
  // The counter belongs to the module and SetUp does not reset it, so the tests compare against a
  // starting value, not against 0.
  const int before = mCalls();
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(BQ_OK, mMonitor->StartWatching(listener, false));
  // Id 0 means that no polling chain is running.
  EXPECT_EQ(0u, mMonitor->PollingIdForTesting());
  WaitFor([&] { return !listener->mChanges.empty(); });
  EXPECT_EQ(before + 1, mCalls());
  // Sorted by address.
  EXPECT_EQ("0a-1b-2c-3d-4e-01 alpha -40|0a-1b-2c-3d-4e-02 beta -60", listener->mChanges[0]);
  EXPECT_TRUE(listener->mErrors.empty());
  ASSERT_EQ(BQ_OK, mMonitor->StopWatching(listener));
  EXPECT_EQ(BQ_ERROR_INVALID_ARG, mMonitor->StopWatching(listener));
}

TEST_F(WifiScannerTest, WifiPollingScansEveryPeriodWithAFreshId) {
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.wifi.scanning_period", 5));
  Script({Point(1, "alpha", -40)});
  RefPtr<RecordingListener> polling = new RecordingListener();
  const int before = mCalls();
  ASSERT_EQ(BQ_OK, mMonitor->StartWatching(polling, true));
  const uint64_t first = mMonitor->PollingIdForTesting();
  EXPECT_NE(0u, first);
  // One registration without polling accounts for a single call, so three of them show that the
  // chain queues itself again.
  WaitFor([&] { return mCalls() >= before + 3; });
  RefPtr<RecordingListener> other = new RecordingListener();
  // This listener does not ask for polling, but the forced one is still registered, so the
  // registration starts a chain under a new id instead of ending the polling.
  ASSERT_EQ(BQ_OK, mMonitor->StartWatching(other, false));
  const uint64_t second = mMonitor->PollingIdForTesting();
  EXPECT_NE(0u, second);
  EXPECT_NE(first, second);
  // The new chain keeps scanning.
  const int now = mCalls();
  WaitFor([&] { return mCalls() >= now + 2; });
  ASSERT_EQ(BQ_OK, mMonitor->StopWatching(other));
  // Removing a listener that did not force polling leaves the chain and its id alone; only the
  // removal of the forcing one brings the id back to 0.
  EXPECT_EQ(second, mMonitor->PollingIdForTesting());
  ASSERT_EQ(BQ_OK, mMonitor->StopWatching(polling));
  EXPECT_EQ(0u, mMonitor->PollingIdForTesting());
}

// Forced polling with a period of 0 still gives the listener its first result, after which the id
// falls back to 0. The two are awaited separately because the id may change without a main-thread
// event.
TEST_F(WifiScannerTest, WifiPollingPeriodZeroScansOnce) {
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("network.wifi.scanning_period", 0));
  Script({Point(1, "alpha", -40)});
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(BQ_OK, mMonitor->StartWatching(listener, true));
  WaitFor([&] { return !listener->mChanges.empty(); });
  WaitFor([&] { return mMonitor->PollingIdForTesting() == 0; });
}

TEST_F(WifiScannerTest, WifiChangesAreTheSortedListsNotTheirOrder) {
  Script({Point(1, "alpha", -40), Point(2, "beta", -60)});
  RefPtr<RecordingListener> first = new RecordingListener();
  ASSERT_EQ(BQ_OK, mMonitor->StartWatching(first, false));
  WaitFor([&] { return first->mChanges.size() == 1; });

  // Reordered: unchanged, so only a listener not yet told hears of it.
  Script({Point(2, "beta", -60), Point(1, "alpha", -40)});
  RefPtr<RecordingListener> second = new RecordingListener();
  ASSERT_EQ(BQ_OK, mMonitor->StartWatching(second, false));
  WaitFor([&] { return second->mChanges.size() == 1; });
  EXPECT_EQ(1u, first->mChanges.size());

  // A changed signal alone is a change for everyone.
  Script({Point(2, "beta", -61), Point(1, "alpha", -40)});
  // Only beta's signal moves, from -60 to -61. The counts for first, second and third then go from
  // 1, 1, 0 to 2, 2, 1.
  RefPtr<RecordingListener> third = new RecordingListener();
  ASSERT_EQ(BQ_OK, mMonitor->StartWatching(third, false));
  WaitFor([&] { return third->mChanges.size() == 1; });
  // These can be checked at once: WaitFor looks again only after a whole main-thread event, and
  // one notification call serves all listeners.
  EXPECT_EQ(2u, first->mChanges.size());
  EXPECT_EQ(2u, second->mChanges.size());
  EXPECT_EQ("0a-1b-2c-3d-4e-01 alpha -40|0a-1b-2c-3d-4e-02 beta -61", third->mChanges[0]);
}

TEST_F(WifiScannerTest, WifiNamesOfMoreThan32BytesAreEmpty) {
  // Lengths 33 and 32 sit on either side of the limit. The first point stays in the list with an
  // empty name, which shows as two spaces before -40; the second keeps its whole name.
  Script({Point(1, "long", -40, 33), Point(2, "edge-of-thirty-two-bytes-exactly", -50, 32)});
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(BQ_OK, mMonitor->StartWatching(listener, false));
  WaitFor([&] { return !listener->mChanges.empty(); });
  EXPECT_EQ("0a-1b-2c-3d-4e-01  -40|0a-1b-2c-3d-4e-02 edge-of-thirty-two-bytes-exactly -50",
            listener->mChanges[0]);
}

TEST_F(WifiScannerTest, WifiListenersRemovedDuringOnChangeAreSkipped) {
  Script({Point(1, "alpha", -40)});
  RefPtr<RecordingListener> a = new RecordingListener();
  RefPtr<RecordingListener> b = new RecordingListener();
  // Whichever is called first takes the other out.
  a->mOnChange = [&] { (void)mMonitor->StopWatching(b); };
  b->mOnChange = [&] { (void)mMonitor->StopWatching(a); };
  ASSERT_EQ(BQ_OK, mMonitor->StartWatching(a, false));
  ASSERT_EQ(BQ_OK, mMonitor->StartWatching(b, false));
  WaitFor([&] { return a->mChanges.size() + b->mChanges.size() >= 1; });
  // The second registration's result comes before the probe's.
  RefPtr<RecordingListener> probe = new RecordingListener();
  ASSERT_EQ(BQ_OK, mMonitor->StartWatching(probe, false));
  WaitFor([&] { return probe->mChanges.size() == 1; });
  // The sum is checked because either listener may be called first. The one that was called stays
  // registered, but the second scan finds nothing changed and it has already been told, so the
  // total stays at 1.
  EXPECT_EQ(1u, a->mChanges.size() + b->mChanges.size());
}

}  // namespace
}  // namespace halvane::wifi::testing
