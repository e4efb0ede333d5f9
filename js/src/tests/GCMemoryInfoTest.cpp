// The collector's memory-information object read from C++: its keys in definition order, and
// counters that follow the collector's state at each read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "js/src/gc/Heap.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/GCAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/StringAPI.h"
#include "js/src/tests/EmbeddingTestSupport.h"
#include "js/src/vm/KeyEnumeration.h"

namespace {

using GCMemoryInfoTest = js::test::GlobalTest;

// Names are recovered by comparing each atom key with a fixed candidate list that covers both the
// outer object and its zone object. A key outside the list adds no entry, so a new property needs
// its name here before the tests below can see it.
std::vector<std::string> KeysOf(JSContext* aCx, JSObject* aObject) {
  js::PropertyKeyVector keys;
  EXPECT_TRUE(JS::ListOwnEnumerableKeys(aCx, aObject, &keys));
  std::vector<std::string> names;
  for (const JS::PropertyKey& key : keys) {
    EXPECT_TRUE(key.isAtom());
    for (const char* candidate :
         {"gcBytes", "gcMaxBytes", "mallocBytes", "gcIsHighFrequencyMode", "gcNumber",
          "majorGCCount", "minorGCCount", "sliceCount", "compartmentCount", "lastStartReason",
          "zone", "gcTriggerBytes", "gcAllocTrigger", "mallocTriggerBytes"}) {
      if (JS::LinearStringEqualsLatin1Z(reinterpret_cast<JSString*>(key.toAtom()), candidate)) {
        names.push_back(candidate);
      }
    }
  }
  return names;
}

// A failed read is reported with the property's name but does not end the test; the caller goes on
// with whatever the value then holds.
JS::Value Get(JSContext* aCx, JSObject* aObject, const char* aName) {
  JS::Value value;
  EXPECT_TRUE(JS::GetObjectPropertyByName(aCx, aObject, aName, &value)) << aName;
  return value;
}

TEST_F(GCMemoryInfoTest, KeysInDefinitionOrder) {
  JSObject* info = js::NewGCMemoryInfoObject(mCx);
  ASSERT_NE(info, nullptr);
  js::Rooted<JSObject*> root(mCx->runtime(), js::RootKind::Object, info);
  // Vector equality checks the order as well as the names. The last key, "zone", leads to an
  // object with keys of its own, some of which repeat names from the outer one.
  EXPECT_EQ(KeysOf(mCx, info),
            (std::vector<std::string>{"gcBytes", "gcMaxBytes", "mallocBytes",
                                      "gcIsHighFrequencyMode", "gcNumber", "majorGCCount",
                                      "minorGCCount", "sliceCount", "compartmentCount",
                                      "lastStartReason", "zone"}));
  JS::Value zone = Get(mCx, info, "zone");
  ASSERT_TRUE(zone.IsObject());
  EXPECT_EQ(KeysOf(mCx, zone.ToObjectOrNull()),
            (std::vector<std::string>{"gcBytes", "gcTriggerBytes", "gcAllocTrigger",
                                      "mallocBytes", "mallocTriggerBytes", "gcNumber"}));
}

TEST_F(GCMemoryInfoTest, CountersAreReadAtEachAccess) {
  JSObject* info = js::NewGCMemoryInfoObject(mCx);
  ASSERT_NE(info, nullptr);
  js::Rooted<JSObject*> root(mCx->runtime(), js::RootKind::Object, info);
  js::gc::GCRuntime* gc = mCx->runtime()->gc;
  // Baselines, since earlier collections may already have raised these counters. After one full
  // collection majorGCCount must be exactly one higher, while gcNumber is only required to have
  // grown.
  int32_t majors = Get(mCx, info, "majorGCCount").ToInt32();
  int32_t number = Get(mCx, info, "gcNumber").ToInt32();
  JS::RunFullGC(mCx, JS::GCReason::DOM_UTILS);
  // Go on from the root's pointer after the collection, not from the raw local taken before it.
  info = root.get();
  EXPECT_EQ(Get(mCx, info, "majorGCCount").ToInt32(), majors + 1);
  EXPECT_GT(Get(mCx, info, "gcNumber").ToInt32(), number);
  EXPECT_EQ(Get(mCx, info, "sliceCount").ToInt32(), int32_t(gc->sliceNumber));
  // Reading an int32 works here while the heap is below 2^31 bytes; from there on the counter
  // would be a double.
  EXPECT_EQ(uint64_t(Get(mCx, info, "gcBytes").ToInt32()), gc->heapSize.load());
  EXPECT_GE(Get(mCx, info, "compartmentCount").ToInt32(), 1);
  JS::Value reason = Get(mCx, info, "lastStartReason");
  ASSERT_TRUE(reason.IsString());
  EXPECT_TRUE(JS::LinearStringEqualsLatin1Z(reason.ToString(), "DOM_UTILS"));
  EXPECT_FALSE(Get(mCx, info, "gcIsHighFrequencyMode").ToBoolean() != gc->highFrequencyGC);

  // Counters of 2^31 and more are doubles.
  size_t savedMax = gc->maxBytes;
  // 2^31 is 2147483648, one more than an int32 can hold. One less, 2147483647, equals INT32_MAX
  // and must still come back as an int32.
  gc->maxBytes = size_t(1) << 31;
  JS::Value big = Get(mCx, info, "gcMaxBytes");
  EXPECT_TRUE(big.IsDouble());
  EXPECT_EQ(big.ToDouble(), 2147483648.0);
  gc->maxBytes = (size_t(1) << 31) - 1;
  EXPECT_EQ(Get(mCx, info, "gcMaxBytes").ToInt32(), INT32_MAX);
  gc->maxBytes = savedMax;

  // The zone object reads the zone of the context, with the eager trigger's factor.
  js::gc::ZoneHeap* zone = mCx->Zone()->gcHeap;
  JSObject* zoneInfo = Get(mCx, info, "zone").ToObjectOrNull();
  ASSERT_NE(zoneInfo, nullptr);
  size_t savedStart = zone->gcStartThreshold;
  bool savedHigh = gc->highFrequencyGC;
  // With a threshold of 1000 the allocation trigger is 850 (85 percent) in high-frequency mode and
  // 900 (90 percent) outside it, while gcTriggerBytes reports the threshold itself.
  zone->gcStartThreshold = 1000;
  gc->highFrequencyGC = true;
  EXPECT_EQ(Get(mCx, zoneInfo, "gcTriggerBytes").ToInt32(), 1000);
  EXPECT_EQ(Get(mCx, zoneInfo, "gcAllocTrigger").ToInt32(), 850);
  gc->highFrequencyGC = false;
  EXPECT_EQ(Get(mCx, zoneInfo, "gcAllocTrigger").ToInt32(), 900);
  // These fields are the live settings of the running collector, so the saved values go back
  // before anything else is read.
  zone->gcStartThreshold = savedStart;
  gc->highFrequencyGC = savedHigh;
  EXPECT_EQ(uint64_t(Get(mCx, zoneInfo, "mallocBytes").ToInt32()), zone->mallocHeapSize.load());
}

}  // namespace
