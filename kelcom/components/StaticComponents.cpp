#include "kelcom/components/StaticComponents.h"

#include <string.h>

#include <array>

#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/components/bqIComponentManager.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"

// The constructors' headers, then the tables.
#include "kelcom/components/StaticComponentsDataHeaders.inc"

namespace halvane::components {

namespace detail {
#include "kelcom/components/StaticComponentsData.inc"
}  // namespace detail

using namespace detail;

namespace {

constexpr uint32_t kFNVBasis = 0x811C9DC5u;

bool sProcessSelection[256];
std::array<uint8_t, (kContracts.size() + 7) / 8> sOverriddenContracts;
std::array<bqISupports*, kModules.size()> sServiceSlots;

template <size_t N, size_t S>
size_t PerfectHashSlot(const void* aKey, size_t aLength, const std::array<uint16_t, S>& aSeeds) {
  const uint32_t first = StaticHash(aKey, aLength, kFNVBasis) % S;
  return StaticHash(aKey, aLength, aSeeds[first]) % N;
}

bool StringAt(uint32_t aOffset, const bqACString& aText) {
  const char* stored = kStringPool + aOffset;
  return strlen(stored) == aText.Length() && memcmp(stored, aText.Data(), aText.Length()) == 0;
}

// The contract entry whose string is aContractID and whose module is active, or null.
const ContractEntry* FindContract(const bqACString& aContractID) {
  if constexpr (kContracts.size() == 0) {
    return nullptr;
  } else {
    const ContractEntry& entry = kContracts[PerfectHashSlot<kContracts.size()>(
        aContractID.Data(), aContractID.Length(), kContractSeeds)];
    if (!StringAt(entry.mContractOffset, aContractID) || !kModules[entry.mModuleID].Active()) {
      return nullptr;
    }
    return &entry;
  }
}

bool IsOverridden(size_t aIndex) { return (sOverriddenContracts[aIndex / 8] >> (aIndex % 8)) & 1; }

// The factory the component manager hands out for a static module; it belongs to the thread
// that obtained it.
class StaticModuleFactory final : public bqIFactory {
  BQ_DECL_ISUPPORTS

 public:
  explicit StaticModuleFactory(uint16_t aModuleID) : mModuleID(aModuleID) {}
  bqresult CreateInstance(const bqIID& aIID, void** aResult) override {
    return StaticComponents::CreateInstanceForModule(mModuleID, aIID, aResult);
  }

 private:
  ~StaticModuleFactory() = default;
  const uint16_t mModuleID;
};

BQ_IMPL_ISUPPORTS(StaticModuleFactory, bqIFactory)

}  // namespace

uint32_t StaticHash(const void* aData, size_t aLength, uint32_t aBasis) {
  const uint8_t* bytes = static_cast<const uint8_t*>(aData);
  uint32_t h = aBasis;
  for (size_t i = 0; i < aLength; ++i) {
    h = (h ^ bytes[i]) * 0x01000193u;
  }
  return h;
}

const char* StaticModule::ModuleContractID() const {
  return Overridable() ? kStringPool + mContractOffset : nullptr;
}

bool StaticModule::Active() const {
  return StaticComponents::ProcessSelectorMatches(mProcessSelector);
}

uint16_t StaticModule::ID() const { return static_cast<uint16_t>(this - kModules.data()); }

bqISupports* StaticModule::GetServiceInstance() const { return sServiceSlots[ID()]; }

void StaticModule::SetServiceInstance(bqISupports* aObject) const {
  bqISupports* old = sServiceSlots[ID()];
  sServiceSlots[ID()] = aObject;
  if (old) {
    old->Release();
  }
}

const char* JSServiceEntry::Name() const { return kStringPool + mName; }
const StaticModule& JSServiceEntry::Module() const { return kModules[mModuleID]; }
const char* StaticProtocolHandler::Scheme() const { return kStringPool + mScheme; }
const StaticModule& StaticProtocolHandler::Module() const { return kModules[mModuleID]; }
const char* StaticCategoryEntry::Entry() const { return kStringPool + mEntry; }
const char* StaticCategoryEntry::Value() const { return kStringPool + mValue; }

bool StaticCategoryEntry::Active() const {
  if (!StaticComponents::ProcessSelectorMatches(mProcessSelector)) {
    return false;
  }
  return !GetComponentsHooks().inBackgroundTaskMode() || mBackgroundTasks != 0;
}

const char* StaticCategory::Name() const { return kStringPool + mName; }

std::span<const StaticCategoryEntry> StaticCategory::Entries() const {
  return std::span<const StaticCategoryEntry>(kCategoryEntries.data() + mStart, mCount);
}

void StaticComponents::FillProcessSelectorTable(uint32_t aProcessType) {
  // Selector 0: every process that is not one of the specialised helper processes.
  const bool base =
      aProcessType <= 2 || aProcessType == 9 || aProcessType == 10 || aProcessType >= 12;
  auto plus = [&](std::initializer_list<uint32_t> aTypes) {
    if (base) {
      return true;
    }
    for (uint32_t type : aTypes) {
      if (type == aProcessType) {
        return true;
      }
    }
    return false;
  };
  memset(sProcessSelection, 0, sizeof(sProcessSelection));
  sProcessSelection[kAnyProcess] = base;
  sProcessSelection[kMainProcessOnly] = aProcessType == 0;
  sProcessSelection[kContentProcessOnly] = aProcessType == 2;
  sProcessSelection[4] = plus({5});
  sProcessSelection[5] = aProcessType == 0 || aProcessType == 5;
  sProcessSelection[8] = plus({6});
  sProcessSelection[12] = plus({5, 6});
  sProcessSelection[16] = plus({8});
  sProcessSelection[20] = plus({5, 8});
  sProcessSelection[28] = plus({5, 6, 8});
  sProcessSelection[32] = plus({7});
  sProcessSelection[48] = plus({7, 8});
  sProcessSelection[52] = plus({5, 7, 8});
  sProcessSelection[60] = plus({5, 6, 7, 8});
  sProcessSelection[124] = plus({5, 6, 7, 8, 11});
  sProcessSelection[128] = plus({4});
  sProcessSelection[kAllProcesses] = true;
}

bool StaticComponents::ProcessSelectorMatches(uint32_t aSelector) {
  return aSelector < 256 && sProcessSelection[aSelector];
}

const StaticModule* StaticComponents::ModuleByCID(const bqCID& aCID) {
  if constexpr (kModules.size() == 0) {
    return nullptr;
  } else {
    const StaticModule& module =
        kModules[PerfectHashSlot<kModules.size()>(&aCID, sizeof(aCID), kModuleSeeds)];
    return module.mCID.Equals(aCID) && module.Active() ? &module : nullptr;
  }
}

const StaticModule* StaticComponents::LookupContractID(const bqACString& aContractID) {
  const ContractEntry* entry = FindContract(aContractID);
  if (!entry || IsOverridden(size_t(entry - kContracts.data()))) {
    return nullptr;
  }
  return &kModules[entry->mModuleID];
}

bool StaticComponents::InvalidateContractID(const bqACString& aContractID, bool aInvalid) {
  const ContractEntry* entry = FindContract(aContractID);
  if (!entry) {
    return false;
  }
  const size_t index = size_t(entry - kContracts.data());
  if (aInvalid) {
    sOverriddenContracts[index / 8] |= uint8_t(1u << (index % 8));
  } else {
    sOverriddenContracts[index / 8] &= uint8_t(~(1u << (index % 8)));
  }
  return true;
}

const JSServiceEntry* StaticComponents::LookupJSService(const bqACString& aName) {
  if constexpr (kJSServices.size() == 0) {
    return nullptr;
  } else {
    const JSServiceEntry& entry = kJSServices[PerfectHashSlot<kJSServices.size()>(
        aName.Data(), aName.Length(), kJSServiceSeeds)];
    return StringAt(entry.mName, aName) ? &entry : nullptr;
  }
}

const StaticProtocolHandler* StaticComponents::LookupProtocolHandler(const bqACString& aScheme) {
  if constexpr (kProtocolHandlers.size() == 0) {
    return nullptr;
  } else {
    const StaticProtocolHandler& entry =
        kProtocolHandlers[PerfectHashSlot<kProtocolHandlers.size()>(
            aScheme.Data(), aScheme.Length(), kProtocolSeeds)];
    return StringAt(entry.mScheme, aScheme) ? &entry : nullptr;
  }
}

std::span<const StaticModule> StaticComponents::Modules() { return kModules; }
std::span<const ContractEntry> StaticComponents::Contracts() { return kContracts; }
std::span<const JSServiceEntry> StaticComponents::JSServices() { return kJSServices; }
std::span<const StaticCategory> StaticComponents::Categories() { return kCategories; }
const char* StaticComponents::ContractIDOf(const ContractEntry& aEntry) {
  return kStringPool + aEntry.mContractOffset;
}
bool StaticComponents::IsContractOverridden(size_t aContractIndex) {
  return IsOverridden(aContractIndex);
}
std::span<const uint32_t> StaticComponents::ScriptModuleURLOffsets() { return kScriptModuleURLs; }
const char* StaticComponents::String(uint32_t aOffset) { return kStringPool + aOffset; }

bqresult StaticComponents::CreateInstanceForModule(uint16_t aModuleID, const bqIID& aIID,
                                                   void** aResult) {
  if (aModuleID >= kModules.size()) {
    return BQ_ERROR_FAILURE;
  }
  return CreateGeneratedInstance(aModuleID, aIID, aResult);
}

bqIFactory* StaticComponents::NewStaticModuleFactory(uint16_t aModuleID) {
  return RefPtr<bqIFactory>(new StaticModuleFactory(aModuleID)).forget();
}

void StaticComponents::ReleaseServiceSlots() {
  for (const StaticModule& module : kModules) {
    module.SetServiceInstance(nullptr);
  }
}

void StaticComponents::CallUnloadFuncs() { CallGeneratedUnloadFuncs(); }

uint32_t StaticComponents::StartedModuleGroupsForTesting() { return sStartedModuleGroups; }

void StaticComponents::ResetForTesting() {
  memset(sProcessSelection, 0, sizeof(sProcessSelection));
  sOverriddenContracts.fill(0);
}

}  // namespace halvane::components
