/*
 * Checks that equal texts, and equal script bytecode, are stored once and shared by counted
 * handles. Callers pass heap buffers to getOrCreate and compare the character pointers of the
 * handles they get back. The string cache is a process-wide singleton, so the order of calls
 * matters: it is made first, handles are dropped and contexts destroyed, and only then can it be
 * freed. The script data table is process-wide too, and is therefore measured by changes in its
 * count.
 */
#include <string.h>

#include <string>

#include "gtest/gtest.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/SharedImmutableStrings.h"

namespace js {
namespace {

// Copies the bytes without a terminating zero, so callers pass the length separately. The buffer
// is the cache's once handed to getOrCreate; no test frees it.
char* Owned(const std::string& aBytes) {
  auto* chars = static_cast<char*>(js_malloc(aBytes.size()));
  memcpy(chars, aBytes.data(), aBytes.size());
  return chars;
}

// Counts blocks instead of measuring them.
size_t OneEach(const void*) { return 1; }

class SharedStrings : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SharedImmutableStringsCache::initSingleton()); }
  // Runs after the test body's locals are gone. A handle still alive here would be fatal, and a
  // live context would keep the singleton and fail the expectation.
  void TearDown() override {
    SharedImmutableStringsCache::freeSingleton();
    EXPECT_FALSE(SharedImmutableStringsCache::hasSingleton());
  }
  SharedImmutableStringsCache cache() { return SharedImmutableStringsCache::getSingleton(); }
};

TEST_F(SharedStrings, EqualBuffersShareOneBox) {
  struct Case {
    std::string a, b;
    bool same;
  };
  std::string big(9000, 'f');
  std::string middle1(10000, 'm');
  std::string middle2 = middle1;
  // With 10000 bytes the last 4096 begin at 5904, so byte 5000 lies outside both the first and the
  // last 4096 and does not change the hash.
  middle2[5000] = 'X';
  std::u16string wide1(4097, u'w');
  std::u16string wide2 = wide1;
  wide2[2048] = u'Y';  // bytes 4096 and 4097: outside the first and the last 4096
  auto bytes = [](const std::u16string& aText) {
    return std::string(reinterpret_cast<const char*>(aText.data()), aText.size() * 2);
  };
  const Case cases[] = {
      {"file:///a/b.js", "file:///a/b.js", true},
      {big, big, true},
      {middle1, middle2, false},  // equal hashes, told apart by comparison
      {bytes(wide1), bytes(wide2), false},
      {"short", "shorter", false},
  };
  for (const Case& c : cases) {
    // Both handles stay alive through the comparison; if the first were dropped early, the second
    // call would make a new box even for equal text.
    std::optional<SharedImmutableString> a = cache().getOrCreate(Owned(c.a), c.a.size());
    std::optional<SharedImmutableString> b = cache().getOrCreate(Owned(c.b), c.b.size());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->chars() == b->chars(), c.same) << c.a.size();
    EXPECT_EQ(std::string(b->chars(), b->length()), c.b);
  }
  // Without equal hashes here, the rows expecting different boxes would not prove that contents
  // are compared.
  EXPECT_EQ(SharedImmutableStringsCache::Hash(middle1.data(), middle1.size()),
            SharedImmutableStringsCache::Hash(middle2.data(), middle2.size()));
  EXPECT_EQ(SharedImmutableStringsCache::Hash(bytes(wide1).data(), 8194),
            SharedImmutableStringsCache::Hash(bytes(wide2).data(), 8194));

  std::u16string name = u"r\u00E9sum\u00E9.js";
  auto* wide = static_cast<char16_t*>(js_malloc(name.size() * 2));
  memcpy(wide, name.data(), name.size() * 2);
  std::optional<SharedImmutableTwoByteString> w = cache().getOrCreate(wide, name.size());
  ASSERT_TRUE(w);
  EXPECT_EQ(std::u16string(w->chars(), w->length()), name);
}

TEST_F(SharedStrings, BoxesWithoutHandlesWaitForThePurge) {
  size_t empty = cache().sizeOfExcludingThis(OneEach);
  {
    std::optional<SharedImmutableString> a = cache().getOrCreate(Owned("name.js"), 7);
    SharedImmutableString copy = *a;  // counted twice
    // The moved-from handle must not release again: only copy and moved still count when the block
    // ends.
    std::optional<SharedImmutableString> moved(std::move(a));
  }
  // The box stays, without characters; the same text makes a second box.
  std::optional<SharedImmutableString> again = cache().getOrCreate(Owned("name.js"), 7);
  ASSERT_TRUE(again);
  size_t withStale = cache().sizeOfExcludingThis(OneEach);
  // The handle in again must be alive here, since purge removes boxes that have none.
  cache().purge();
  size_t purged = cache().sizeOfExcludingThis(OneEach);
  EXPECT_EQ(withStale - purged, 1u);  // the stale box, which had no characters left
  EXPECT_GT(purged, empty);
  EXPECT_EQ(std::string(again->chars(), again->length()), "name.js");
}

TEST_F(SharedStrings, TheCacheOutlivesLiveRuntimes) {
  JSContext* cx = JS::CreateContext(0, nullptr);
  ASSERT_NE(cx, nullptr);
  SharedImmutableStringsCache::freeSingleton();
  EXPECT_TRUE(SharedImmutableStringsCache::hasSingleton());
  // Must come before TearDown, which expects its own freeSingleton to succeed.
  JS::DestroyContext(cx);
}

// Uses no fixture because the cache must not exist yet when the init hook first runs.
TEST(SharedStringsStartup, EngineStartMakesTheCacheAndTheLastShutdownFreesIt) {
  AutoEngineStartupHooks saved(GetEngineStartupHooks());
  InstallSharedImmutableStringsStartup();
  const EngineStartupHooks& hooks = GetEngineStartupHooks();
  ASSERT_FALSE(SharedImmutableStringsCache::hasSingleton());
  ASSERT_TRUE(hooks.sharedImmutableStringsInit());
  EXPECT_TRUE(SharedImmutableStringsCache::hasSingleton());
  // A cache the embedder made first is kept, with what it holds.
  std::optional<SharedImmutableString> held =
      SharedImmutableStringsCache::getSingleton().getOrCreate(Owned("kept"), 4);
  ASSERT_TRUE(held);
  ASSERT_TRUE(hooks.sharedImmutableStringsInit());
  EXPECT_EQ(SharedImmutableStringsCache::getSingleton().getOrCreate(Owned("kept"), 4)->chars(),
            held->chars());
  // The handle has to go before the cache is freed, or the process stops. One free is enough
  // although init ran twice.
  held.reset();
  hooks.freeSharedImmutableStrings();
  EXPECT_FALSE(SharedImmutableStringsCache::hasSingleton());
}

// The statement runs in a child process, so this process is left without a singleton.
TEST(SharedStringsDeathTest, HandlesOutlivingTheCacheAreFatal) {
  EXPECT_DEATH(
      {
        (void)SharedImmutableStringsCache::initSingleton();
        std::optional<SharedImmutableString> held =
            SharedImmutableStringsCache::getSingleton().getOrCreate(Owned("held"), 4);
        SharedImmutableStringsCache::freeSingleton();
      },
      "There are `SharedImmutable\\[TwoByte\\]String`s outliving their associated cache!");
}

TEST(SharedScriptData, EqualBytesShareOneEntry) {
  SharedScriptDataTableHolder& table = SharedScriptDataTableHolder::processWide();
  size_t before = table.count();
  const uint8_t code[] = {0x10, 0x20, 0x30, 0x40, 0x50};
  SharedScriptData* a = table.getOrCreate(code, sizeof(code));
  SharedScriptData* b = table.getOrCreate(code, sizeof(code));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->refCount.load(), 2u);
  const uint8_t other[] = {0x10, 0x20, 0x30, 0x40, 0x51};
  SharedScriptData* c = table.getOrCreate(other, sizeof(other));
  EXPECT_NE(c, a);
  EXPECT_EQ(table.count(), before + 2);
  // a and b are the same pointer, released once for each getOrCreate that returned it.
  table.release(a);
  table.release(b);
  table.release(c);
  EXPECT_EQ(table.count(), before);
}

}  // namespace
}  // namespace js
