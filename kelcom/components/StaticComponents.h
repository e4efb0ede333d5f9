// The registry of the components built into the engine: read-only tables generated from
// StaticComponents.tsv, looked up through minimal perfect hashes without locks or allocation,
// plus the few writable arrays (process selection, overridden contracts, service slots). The
// component manager is its only user; lookups honour the process type set by its Init.
#ifndef KELCOM_COMPONENTS_STATICCOMPONENTS_H_
#define KELCOM_COMPONENTS_STATICCOMPONENTS_H_

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "kelcom/containers/bqID.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIFactory;

namespace halvane::components {

// Process selectors: bit sets of the processes a component or category entry lives in.
enum ProcessSelector : uint32_t {
  kAnyProcess = 0,
  kMainProcessOnly = 1,
  kContentProcessOnly = 2,
  kAllowInGPUProcess = 4,
  kAllowInVRProcess = 8,
  kAllowInSocketProcess = 16,
  kAllowInRDDProcess = 32,
  kAllowInUtilityProcess = 64,
  kAllowInGMPProcess = 128,
  kAllProcesses = 252,
};

struct StaticModule {
  bqCID mCID;
  uint32_t mContractOffset;  // kNoContract unless the module is overridable
  uint32_t mProcessSelector;
  uint32_t mFlag;

  static constexpr uint32_t kNoContract = 0xFFFFFFFF;

  bool Overridable() const { return mContractOffset != kNoContract; }
  const char* ModuleContractID() const;
  bool Active() const;
  uint16_t ID() const;
  // The service object, once created (no reference added).
  bqISupports* GetServiceInstance() const;
  // Stores aObject, taking over the caller's reference, and releases the previous one.
  void SetServiceInstance(bqISupports* aObject) const;
};

struct ContractEntry {
  uint32_t mContractOffset;
  uint16_t mModuleID;
};

struct JSServiceEntry {
  uint32_t mName;
  uint16_t mModuleID;
  uint16_t mFirstInterface;
  uint8_t mInterfaceCount;

  const char* Name() const;
  const StaticModule& Module() const;
};

struct StaticProtocolHandler {
  uint32_t mScheme;
  uint32_t mProtocolFlags;
  int32_t mDefaultPort;
  uint16_t mModuleID;
  uint8_t mHasDynamicFlags;

  const char* Scheme() const;
  const StaticModule& Module() const;
};

struct StaticCategoryEntry {
  uint32_t mEntry;
  uint32_t mValue;
  uint16_t mBackgroundTasks;  // 0: not in background-task mode; 0xFFFF: also then
  uint32_t mProcessSelector;

  const char* Entry() const;
  const char* Value() const;
  bool Active() const;
};

struct StaticCategory {
  uint32_t mName;
  uint16_t mStart;
  uint16_t mCount;

  const char* Name() const;
  std::span<const StaticCategoryEntry> Entries() const;
};

class StaticComponents {
 public:
  // Fills the process-selection table for aProcessType; before this no selector matches.
  static void FillProcessSelectorTable(uint32_t aProcessType);
  static bool ProcessSelectorMatches(uint32_t aSelector);

  static const StaticModule* ModuleByCID(const bqCID& aCID);
  static const StaticModule* LookupContractID(const bqACString& aContractID);
  // Sets or clears the overridden mark of a static contract ID of an active module; false when
  // there is none.
  static bool InvalidateContractID(const bqACString& aContractID, bool aInvalid = true);
  static const JSServiceEntry* LookupJSService(const bqACString& aName);
  static const StaticProtocolHandler* LookupProtocolHandler(const bqACString& aScheme);

  static std::span<const StaticModule> Modules();
  static std::span<const ContractEntry> Contracts();
  static std::span<const JSServiceEntry> JSServices();
  static std::span<const StaticCategory> Categories();
  static const char* ContractIDOf(const ContractEntry& aEntry);
  static bool IsContractOverridden(size_t aContractIndex);
  static std::span<const uint32_t> ScriptModuleURLOffsets();
  static const char* String(uint32_t aOffset);

  // A new object of the module's class asked for aIID; BQ_ERROR_FAILURE for an unknown module.
  static bqresult CreateInstanceForModule(uint16_t aModuleID, const bqIID& aIID, void** aResult);
  // A factory creating the module's objects (one reference).
  static bqIFactory* NewStaticModuleFactory(uint16_t aModuleID);

  // Releases every service slot (shutdown).
  static void ReleaseServiceSlots();
  // Runs the unload functions of the started module groups (those whose components were made),
  // in group order; the groups stay marked.
  static void CallUnloadFuncs();
  static uint32_t StartedModuleGroupsForTesting();

  // Test support: the entry index a contract ID finds (Contracts().size() when none), and the
  // slot the table's perfect hash gives it.
  static size_t ContractIndexForTesting(const bqACString& aContractID);
  static size_t PerfectHashContractSlotForTesting(const bqACString& aContractID);
  // Test support: clears the process-selection table and the overridden marks.
  static void ResetForTesting();
};

// 32-bit FNV-1a, as the generated hashes use it.
uint32_t StaticHash(const void* aData, size_t aLength, uint32_t aBasis);

}  // namespace halvane::components

#endif  // KELCOM_COMPONENTS_STATICCOMPONENTS_H_
