// The untrusted-modules records: the trust test on module flags, and the merge and truncation
// rules of the accumulated data.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include "toolkit/vre/UntrustedModulesData.h"

namespace halvane {
namespace {

// Checks which flags make a module count as trusted, and how load events are added, merged and cut
// down to the newest fifty. Module makes a record with given flags, and WithEvents wraps it in
// events with rising thread IDs, so the IDs tell which events survived. The data keeps modules in
// a map keyed by path, events in a list and their stacks beside them, and mNumEvents has to agree
// with the list. The last test turns queued loads into events directly, with no real module
// loaded.
RefPtr<ModuleRecord> Module(const char16_t* aPath, std::optional<uint32_t> aFlags,
                            const char16_t* aLeaf = u"a.dll") {
  RefPtr<ModuleRecord> module = new ModuleRecord(bqString(aPath));
  module->mTrustFlags = aFlags;
  module->mFileLeafName.AssignChars(aLeaf);
  module->mSanitizedDllName.AssignChars(aLeaf);
  return module;
}

// The IDs run from aFirstId to aFirstId + aCount - 1, and each event gets a stack of one frame
// with the same number. The limit applies here too: 51 events from ID 0 come back as IDs 1 to 50.
UntrustedModulesData WithEvents(int aCount, const RefPtr<ModuleRecord>& aModule, int aFirstId) {
  UntrustedModulesData data;
  std::list<ProcessedModuleLoadEvent> events;
  std::vector<LoadStack> stacks;
  for (int i = 0; i < aCount; ++i) {
    ProcessedModuleLoadEvent event;
    event.mThreadID = uint32_t(aFirstId + i);
    event.mModule = aModule;
    events.push_back(std::move(event));
    stacks.push_back({uint64_t(aFirstId + i)});
  }
  ModulesMap modules;
  UntrustedModulesData::AddModuleIfAbsent(modules, aModule);
  data.AddNewLoads(modules, std::move(events), std::move(stacks));
  return data;
}

TEST(UntrustedModulesData, TheTrustTable) {
  // The variable changes the outcome for one module name, so the table must run without it.
  unsetenv("KBRSHELL_TEST_PROFILE_DIR");
  struct Row {
    std::optional<uint32_t> mFlags;
    bool mTrusted;
  } rows[] = {
      {std::nullopt, false}, {0x0, false}, {0x04, false}, {0x04 | 0x08, true},
      {0x02, true},          {0x01, true}, {0x80, true},  {0x20 | 0x40 | 0x100, true},
  };
  // A missing value and zero are both untrusted. 0x04 alone is not enough but 0x04 | 0x08 is,
  // while 0x01, 0x02 and 0x80 each suffice alone.
  for (const Row& row : rows) {
    EXPECT_EQ(IsTrustedModule(Module(u"\\Device\\a.dll", row.mFlags).get()), row.mTrusted)
        << (row.mFlags ? *row.mFlags : 0xFFFFFFFF);
  }
  EXPECT_FALSE(IsTrustedModule(nullptr));
  setenv("KBRSHELL_TEST_PROFILE_DIR", "/tmp/profile", 1);
  // While the variable is set, this leaf name is untrusted in spite of flags that pass in the
  // table. The same flags and path with another leaf name stay trusted.
  EXPECT_FALSE(IsTrustedModule(Module(u"\\Device\\m.dll", 0x0C, u"MODULES-TEST.DLL").get()));
  EXPECT_TRUE(IsTrustedModule(Module(u"\\Device\\m.dll", 0x0C, u"other.dll").get()));
  unsetenv("KBRSHELL_TEST_PROFILE_DIR");
  EXPECT_TRUE(IsTrustedModule(Module(u"\\Device\\m.dll", 0x0C, u"MODULES-TEST.DLL").get()));
}

TEST(UntrustedModulesData, MergingKeepsTheFiftyNewestEvents) {
  RefPtr<ModuleRecord> module = Module(u"\\Device\\a.dll", 0x04);
  UntrustedModulesData data = WithEvents(49, module, 0);
  // 49 + 5 = 54 events are four over the limit. IDs 0 to 3 go, leaving 4 to 48 and 100 to 104,
  // which is 45 + 5 = 50.
  data.Merge(WithEvents(5, module, 100));
  EXPECT_EQ(data.mNumEvents, 50u);
  ASSERT_EQ(data.mEvents.size(), 50u);
  EXPECT_EQ(data.mEvents.front().mThreadID, 4u);  // the four oldest went
  EXPECT_EQ(data.mEvents.back().mThreadID, 104u);
  EXPECT_EQ(data.mStacks.size(), 50u);

  for (int count : {50, 51}) {
    UntrustedModulesData exact = WithEvents(count, module, 0);
    EXPECT_EQ(exact.mNumEvents, 50u);
    EXPECT_EQ(exact.mEvents.front().mThreadID, uint32_t(count - 50));
  }
}

TEST(UntrustedModulesData, MergesAdoptOrDropStacksAndShareModules) {
  RefPtr<ModuleRecord> first = Module(u"\\Device\\same.dll", 0x04);
  RefPtr<ModuleRecord> second = Module(u"\\Device\\same.dll", 0x04);
  UntrustedModulesData empty;
  empty.Merge(WithEvents(3, first, 0));
  EXPECT_EQ(empty.mStacks.size(), 3u);
  EXPECT_EQ(empty.mNumEvents, 3u);

  UntrustedModulesData full = WithEvents(2, first, 0);
  // The target's own two stacks are dropped along with the incoming ones, while the events all
  // stay: 2 + 2 = 4.
  full.MergeWithoutStacks(WithEvents(2, second, 10));
  EXPECT_TRUE(full.mStacks.empty());
  EXPECT_EQ(full.mNumEvents, 4u);
  // Both processes' events of the one module now share one record.
  for (const ProcessedModuleLoadEvent& event : full.mEvents) EXPECT_EQ(event.mModule, first);
  EXPECT_EQ(full.mModules.size(), 1u);

  // Trusted modules of a batch stay out of the map.
  UntrustedModulesData data;
  ModulesMap modules;
  UntrustedModulesData::AddModuleIfAbsent(modules, Module(u"\\Device\\trusted.dll", 0x02));
  UntrustedModulesData::AddModuleIfAbsent(modules, Module(u"\\Device\\untrusted.dll", 0x04));
  data.AddNewLoads(modules, {}, {});
  EXPECT_EQ(data.mModules.size(), 1u);
  EXPECT_TRUE(data.mModules.count(u"\\Device\\untrusted.dll"));
}

TEST(UntrustedModulesData, EventsFromQueuedLoads) {
  ModuleLoadInfo info;
  // The length counts characters without the terminator, 10 for "wanted.dll".
  info.SetRequestedDllName(u"wanted.dll", 10);
  // Zero ticks mean that no duration was measured, so the event's duration stays unset and does
  // not become 0 ms.
  info.mLoadDurationTicks = 0;
  info.mBaseAddress = 0x1000;
  info.mLoadStatus = 3;
  ProcessedModuleLoadEvent event(QueuedModuleLoad(std::move(info)),
                                 Module(u"\\Device\\a.dll", 0x04));
  EXPECT_FALSE(event.mLoadDurationMS);
  EXPECT_EQ(event.mBaseAddress, 0x1000u);
  EXPECT_EQ(event.mLoadStatus, 3u);
  EXPECT_TRUE(event.mRequestedDllName.EqualsString(bqString(u"wanted.dll")));
  ModuleLoadInfo timed;
  timed.SetRequestedDllName(u"x.dll", 5);
  // 2,500,000 ns divided by 1,000,000 gives the 2.5 ms expected below.
  timed.mLoadDurationTicks = 2500000;  // nanoseconds on this host
  ProcessedModuleLoadEvent withDuration(QueuedModuleLoad(std::move(timed)), nullptr);
  ASSERT_TRUE(withDuration.mLoadDurationMS);
  EXPECT_DOUBLE_EQ(*withDuration.mLoadDurationMS, 2.5);
  // Without a module the event is invalid and keeps no requested name.
  EXPECT_TRUE(withDuration.mRequestedDllName.IsEmpty());
  // A record from another process may claim any start: one before this process began (the
  // lowest value overflowed the subtraction) counts as no uptime.
  ModuleLoadInfo early;
  early.SetRequestedDllName(u"y.dll", 5);
  early.mLoadBegin = INT64_MIN;
  ProcessedModuleLoadEvent fromEarly(QueuedModuleLoad(std::move(early)), nullptr);
  EXPECT_EQ(fromEarly.mProcessUptimeMS, 0u);
}

}  // namespace
}  // namespace halvane
