// The access point order, the address text and the listener table of the Wi-Fi monitor.
#include <gtest/gtest.h>

#include <string>

#include "vazazar/base/WifiAccessPoint.h"

namespace {

RefPtr<bqWifiAccessPoint> Point(const char* aMac, const char* aSsid, int32_t aSignal) {
  RefPtr<bqWifiAccessPoint> point = new bqWifiAccessPoint();
  point->SetMacText(aMac);
  point->SetSSID(aSsid, uint32_t(strlen(aSsid)));
  point->SetSignal(aSignal);
  return point;
}

// Every row but the last makes the later keys point the other way, so it fails if they are tried
// in the wrong order. In the first, "00-00" must win although its name is longer and its signal
// higher; in the second, "zz" comes before "aaa" because length is compared before bytes.
TEST(WifiAccessPoint, ScanOrder) {
  struct Row {
    const char* what;
    RefPtr<bqWifiAccessPoint> a;
    RefPtr<bqWifiAccessPoint> b;
    int sign;  // of Compare(a, b)
  } rows[] = {
      {"address first", Point("00-00", "zzz", 9), Point("00-01", "a", 0), -1},
      {"shorter name", Point("aa", "zz", 9), Point("aa", "aaa", 0), -1},
      {"name bytes", Point("aa", "abc", 9), Point("aa", "abd", 0), -1},
      {"weaker signal", Point("aa", "net", -70), Point("aa", "net", -40), -1},
      {"equal", Point("aa", "net", 1), Point("aa", "net", 1), 0},
  };
  for (const Row& row : rows) {
    const int compared = bqWifiAccessPoint::Compare(*row.a, *row.b);
    // Compare promises only a sign, so its result is reduced to -1, 0 or 1: for -7 this is 0 - 1 =
    // -1.
    EXPECT_EQ((compared > 0) - (compared < 0), row.sign) << row.what;
    // Swapping the arguments must flip the sign, and a sort depends on that; for equal points -0
    // is still 0.
    const int reversed = bqWifiAccessPoint::Compare(*row.b, *row.a);
    EXPECT_EQ((reversed > 0) - (reversed < 0), -row.sign) << row.what;
  }
  bqTArray<RefPtr<bqWifiAccessPoint>> points;
  points.AppendElement(Point("bb", "x", 1));
  points.AppendElement(Point("aa", "net", -40));
  points.AppendElement(Point("aa", "net", -70));
  points.AppendElement(Point("aa", "ne", 0));
  // "ne" leads as the shorter name under "aa", then "net" at -70 and at -40. "bb" ends last
  // despite the shortest name, because the address decides first.
  SortAccessPoints(points);
  EXPECT_EQ(points[0]->mSsidLength, 2u);
  EXPECT_EQ(points[1]->mSignal, -70);
  EXPECT_EQ(points[2]->mSignal, -40);
  EXPECT_STREQ(points[3]->mMac, "bb");
}

TEST(WifiAccessPoint, AddressTextAndName) {
  RefPtr<bqWifiAccessPoint> point = new bqWifiAccessPoint();
  // 0x00, 0x0b and 0x01 need their leading zero, and 0xff would show a sign-extended byte.
  const uint8_t bytes[6] = {0x00, 0x1a, 0xff, 0x0b, 0xc0, 0x01};
  point->SetMac(bytes);
  bqCString mac;
  EXPECT_EQ(point->GetMac(mac), BQ_OK);
  EXPECT_STREQ(mac.get(), "00-1a-ff-0b-c0-01");
  // Eight pairs make 23 characters; only the first six pairs, 17 characters, are kept.
  point->SetMacText("00-11-22-33-44-55-66-77");
  EXPECT_STREQ(point->mMac, "00-11-22-33-44-55");
  const std::string longName(40, 'n');
  point->SetSSID(longName.data(), uint32_t(longName.size()));
  bqCString raw;
  EXPECT_EQ(point->GetRawSSID(raw), BQ_OK);
  EXPECT_EQ(raw.Length(), 32u);
  EXPECT_EQ(point->GetSignal(nullptr), BQ_ERROR_ILLEGAL_VALUE);
}

// The private destructor leaves deletion to the reference count, so a listener can't be placed on
// the stack.
class TestListener final : public bqIWifiListener {
  BQ_DECL_ISUPPORTS
 public:
  bqresult OnChange(bqIWifiAccessPoint**, uint32_t) override { return BQ_OK; }
  bqresult OnError(bqresult) override { return BQ_OK; }

 private:
  ~TestListener() = default;
};
BQ_IMPL_ISUPPORTS(TestListener, bqIWifiListener)

TEST(WifiListenerTable, WatchingTwiceKeepsOneEntryAndCopiesHoldTheirOwnReferences) {
  halvane::wifi::ListenerTable table;
  RefPtr<TestListener> first = new TestListener();
  RefPtr<TestListener> second = new TestListener();
  halvane::wifi::StartWatching(table, first, 1);
  halvane::wifi::StartWatching(table, first, 3);
  halvane::wifi::StartWatching(table, second, 0);
  ASSERT_EQ(table.Count(), 2u);
  EXPECT_EQ(table.GetEntry(first)->mFlags, 3);
  // One reference is the local pointer's and one the table's; a second reference taken by the
  // repeated call would make it 3.
  EXPECT_EQ(first->RefCountForTesting(), 2u);

  halvane::wifi::ListenerTable copy = halvane::wifi::CopyListeners(table);
  EXPECT_EQ(copy.Count(), 2u);
  EXPECT_EQ(copy.GetEntry(first)->mFlags, 3);
  EXPECT_EQ(first->RefCountForTesting(), 3u);
  // A listener that stops watching during the calls changes the table, not the copy.
  EXPECT_TRUE(table.RemoveEntry(second.get()));
  EXPECT_TRUE(copy.Contains(second));
  EXPECT_GE(copy.Capacity(), 8u);
}

// Counts references without ever deleting itself, so it can live on the stack. The count starts at
// 1 for the test's own hold, and anything above that belongs to a runnable.
struct Monitor {
  uint32_t AddRef() { return ++mCount; }
  uint32_t Release() { return --mCount; }
  void Record(int aValue) { mSeen += aValue; }
  void TakeScan(bqTArray<RefPtr<bqWifiAccessPoint>>&& aPoints) { mScanned = aPoints.Length(); }
  uint32_t mCount = 1;
  int mSeen = 0;
  uint32_t mScanned = 0;
};

TEST(WifiRunnables, RunOnlyWhileTheMonitorIsHeld) {
  Monitor monitor;
  RefPtr<halvane::wifi::MonitorMethodRunnable<Monitor, int>> run =
      new halvane::wifi::MonitorMethodRunnable<Monitor, int>(&monitor, &Monitor::Record, 5);
  EXPECT_EQ(monitor.mCount, 2u);
  EXPECT_EQ(run->Run(), BQ_OK);
  EXPECT_EQ(monitor.mSeen, 5);
  // Cancel gives the monitor back, so the next Run still succeeds but calls nothing: mSeen stays 5
  // instead of reaching 10.
  EXPECT_EQ(run->Cancel(), BQ_OK);
  EXPECT_EQ(monitor.mCount, 1u);
  EXPECT_EQ(run->Run(), BQ_OK);
  EXPECT_EQ(monitor.mSeen, 5);

  bqTArray<RefPtr<bqWifiAccessPoint>> points;
  RefPtr<bqWifiAccessPoint> point = Point("aa", "n", 1);
  points.AppendElement(point);
  {
    RefPtr<halvane::wifi::ScanResultRunnable<Monitor>> scan =
        new halvane::wifi::ScanResultRunnable<Monitor>(&monitor, &Monitor::TakeScan,
                                                       std::move(points));
    // The local pointer and the runnable's array hold the point. A copied array would have made it
    // 3.
    EXPECT_EQ(point->RefCountForTesting(), 2u);
  }
  // Never run: its destructor released the access points and the monitor.
  EXPECT_EQ(point->RefCountForTesting(), 1u);
  EXPECT_EQ(monitor.mCount, 1u);
}

}  // namespace
