#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kelcom/components/StaticComponents.h"
#include "kelcom/components/tests/ComponentsTestSupport.h"

namespace halvane::testing {
namespace {

using components::StaticComponents;
using components::StaticModule;

class StaticComponentsTest : public ComponentsTest {};

TEST_F(StaticComponentsTest, ProcessSelectorTable) {
  struct Case {
    uint32_t mSelector;
    uint32_t mProcessType;
    bool mActive;
  };
  // 0 parent, 2 content, 3 IPC unit test, 4 media plug-in, 5 GPU, 6 VR, 7 remote decoding,
  // 8 socket, 11 utility.
  const Case cases[] = {
      {0, 0, true},    {0, 2, true},    {0, 1, true},    {0, 9, true},   {0, 12, true},
      {0, 3, false},   {0, 5, false},   {0, 11, false},  {1, 0, true},   {1, 2, false},
      {2, 2, true},    {2, 0, false},   {4, 5, true},    {4, 6, false},  {5, 5, true},
      {5, 2, false},   {5, 0, true},    {8, 6, true},    {12, 6, true},  {12, 7, false},
      {16, 8, true},   {16, 5, false},  {20, 5, true},   {28, 6, true},  {32, 7, true},
      {48, 8, true},   {52, 6, false},  {52, 7, true},   {60, 6, true},  {124, 11, true},
      {124, 4, false}, {128, 4, true},  {128, 5, false}, {252, 3, true}, {252, 11, true},
      {3, 0, false},   {255, 0, false},
  };
  for (const Case& c : cases) {
    StaticComponents::FillProcessSelectorTable(c.mProcessType);
    EXPECT_EQ(c.mActive, StaticComponents::ProcessSelectorMatches(c.mSelector))
        << "selector " << c.mSelector << " in process type " << c.mProcessType;
  }
  StaticComponents::ResetForTesting();
  EXPECT_FALSE(StaticComponents::ProcessSelectorMatches(252)) << "nothing is active before Init";
}

TEST_F(StaticComponentsTest, EveryStoredKeyIsFoundAndOnlyItsOwnBytesMatch) {
  StaticComponents::FillProcessSelectorTable(0);
  for (const StaticModule& module : StaticComponents::Modules()) {
    EXPECT_EQ(&module, StaticComponents::ModuleByCID(module.mCID));
    bqCID other = module.mCID;
    other.m3[7] ^= 1;
    EXPECT_EQ(nullptr, StaticComponents::ModuleByCID(other));
  }
  ASSERT_FALSE(StaticComponents::Contracts().empty());
  std::set<std::string> stored;
  for (const components::ContractEntry& entry : StaticComponents::Contracts()) {
    stored.insert(StaticComponents::ContractIDOf(entry));
  }
  for (const components::ContractEntry& entry : StaticComponents::Contracts()) {
    const bqDependentCString contract(StaticComponents::ContractIDOf(entry));
    EXPECT_EQ(&StaticComponents::Modules()[entry.mModuleID],
              StaticComponents::LookupContractID(contract));
    // Each of these hashes to some record of the table, whose bytes differ.
    bqCString longer(contract);
    longer.AppendChar('x');
    bqCString shorter(contract);
    shorter.Truncate(contract.Length() - 1);
    bqCString upper(contract);
    upper.ToUpperCaseASCIIInPlace();
    // A neighbour that is itself a stored contract ("...?what=login" beside "...?what=logins")
    // finds its own record.
    for (const bqCString* near : {&longer, &shorter, &upper}) {
      if (stored.count(near->get())) {
        EXPECT_NE(nullptr, StaticComponents::LookupContractID(*near)) << near->get();
      } else {
        EXPECT_EQ(nullptr, StaticComponents::LookupContractID(*near)) << near->get();
      }
    }
  }
  EXPECT_EQ(nullptr, StaticComponents::LookupContractID(bqCString()));
  for (const char* name : {"obs", "catMan", "console"}) {
    const components::JSServiceEntry* entry =
        StaticComponents::LookupJSService(bqDependentCString(name));
    ASSERT_TRUE(entry) << name;
    EXPECT_STREQ(name, entry->Name());
  }
  // Rows of the registry whose components do not exist yet are not in the tables.
  EXPECT_EQ(nullptr, StaticComponents::LookupJSService(bqDependentCString("cache2")));
  EXPECT_EQ(nullptr, StaticComponents::LookupProtocolHandler(bqDependentCString("http")));
  EXPECT_EQ(nullptr, StaticComponents::LookupContractID(
                         bqDependentCString("@halvane/network/oblivious-http-service;1")));
}

// Every row of the registry is found at the entry its perfect hash gives, so each contract ID
// keeps its entry and its overridden bit, whichever way the lookup finds it.
TEST_F(StaticComponentsTest, EveryContractIDFindsTheEntryOfItsPerfectHash) {
  const auto contracts = StaticComponents::Contracts();
  ASSERT_FALSE(contracts.empty());
  for (size_t i = 0; i < contracts.size(); ++i) {
    const bqDependentCString contract(StaticComponents::ContractIDOf(contracts[i]));
    EXPECT_EQ(StaticComponents::PerfectHashContractSlotForTesting(contract), i) << contract.get();
    EXPECT_EQ(StaticComponents::ContractIndexForTesting(contract), i) << contract.get();
    // A key of the same length with one byte changed is no contract ID.
    bqCString changed(contract);
    changed.BeginWriting()[changed.Length() / 2] ^= 0x20;
    EXPECT_EQ(StaticComponents::ContractIndexForTesting(changed), contracts.size());
  }
}

TEST_F(StaticComponentsTest, ModulesOutsideTheirProcessAreNotFound) {
  StaticComponents::FillProcessSelectorTable(0);
  const StaticModule& module = StaticComponents::Modules()[0];
  ASSERT_TRUE(StaticComponents::ModuleByCID(module.mCID));
  // Every built-in module so far lives in every process type, so only the empty table (the
  // state before Init) hides them.
  StaticComponents::ResetForTesting();
  EXPECT_EQ(nullptr, StaticComponents::ModuleByCID(module.mCID));
  EXPECT_EQ(nullptr,
            StaticComponents::LookupContractID(bqDependentCString("@halvane/categorymanager;1")));
}

TEST_F(StaticComponentsTest, InvalidatedContractsAreHiddenUntilCleared) {
  StaticComponents::FillProcessSelectorTable(0);
  const bqDependentCString contract("@halvane/observer-service;1");
  const StaticModule* module = StaticComponents::LookupContractID(contract);
  ASSERT_TRUE(module);
  EXPECT_TRUE(StaticComponents::InvalidateContractID(contract, true));
  EXPECT_EQ(nullptr, StaticComponents::LookupContractID(contract));
  EXPECT_TRUE(StaticComponents::InvalidateContractID(contract, false));
  EXPECT_EQ(module, StaticComponents::LookupContractID(contract));
  EXPECT_FALSE(StaticComponents::InvalidateContractID(bqDependentCString("@halvane/nothing;1")));
}

TEST_F(StaticComponentsTest, CreationByModuleID) {
  StaticComponents::FillProcessSelectorTable(0);
  void* result = reinterpret_cast<void*>(1);
  const uint16_t past = uint16_t(StaticComponents::Modules().size());
  EXPECT_EQ(BQ_ERROR_FAILURE,
            StaticComponents::CreateInstanceForModule(past, bqISupports::kIID, &result));
  // The component manager's own module needs the manager.
  const bqCID managerCID = {
      0x91775d60, 0xd5dc, 0x11d2, {0x92, 0xfb, 0x00, 0xe0, 0x98, 0x05, 0x57, 0x0f}};
  const StaticModule* manager = StaticComponents::ModuleByCID(managerCID);
  ASSERT_TRUE(manager);
  EXPECT_EQ(BQ_ERROR_FAILURE,
            StaticComponents::CreateInstanceForModule(manager->ID(), bqISupports::kIID, &result));
  InitManager();
  RefPtr<bqISupports> object;
  EXPECT_EQ(BQ_OK, StaticComponents::CreateInstanceForModule(
                       manager->ID(), bqISupports::kIID,
                       reinterpret_cast<void**>(getter_AddRefs(object))));
  EXPECT_EQ(static_cast<bqIComponentManager*>(Manager()), object.get());
}

}  // namespace
}  // namespace halvane::testing
