/*
 * Answers component lookups from tables fixed at compile time and keeps the little state that
 * changes at run time: which process selectors apply, which contracts are overridden, and the live
 * service of each module. A contract lookup goes through a word-hash index, then the process
 * filter, then the override bit; the other keyed lookups use a seeded perfect hash and compare the
 * stored key. FillProcessSelectorTable has to run before lookups that filter by process, because
 * until then every selector is off. Services and override bits are addressed by a module's or
 * contract's position in its table.
 */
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

// The standard 32-bit FNV-1a starting value, used for the first of the two hashes in
// PerfectHashSlot.
constexpr uint32_t kFNVBasis = 0x811C9DC5u;

// Indexed by process selector. It starts all false, which makes every module inactive until it is
// filled.
bool sProcessSelection[256];
// One bit per contract entry, with the byte count rounded up: 9 contracts take 2 bytes.
std::array<uint8_t, (kContracts.size() + 7) / 8> sOverriddenContracts;
// One owned reference per module, or null, indexed by StaticModule::ID().
std::array<bqISupports*, kModules.size()> sServiceSlots;

template <size_t N, size_t S>
size_t PerfectHashSlot(const void* aKey, size_t aLength, const std::array<uint16_t, S>& aSeeds) {
  // The first hash only picks a seed; hashing again from that seed gives the entry. A key that is
  // not in the table gets a slot too, so callers must compare the stored key. N must not be zero,
  // hence the empty-table branches in the callers.
  const uint32_t first = StaticHash(aKey, aLength, kFNVBasis) % S;
  return StaticHash(aKey, aLength, aSeeds[first]) % N;
}

bool StringAt(uint32_t aOffset, const bqACString& aText) {
  const char* stored = kStringPool + aOffset;
  // The lengths are compared first so that memcmp stays within both strings.
  return strlen(stored) == aText.Length() && memcmp(stored, aText.Data(), aText.Length()) == 0;
}

// A second index over the contract entries, built by the compiler from the generated table: a
// hash of whole words of the key, open addressing over twice the entries, and each key's length, so that a lookup hashes once and compares only a key of the right length. It
// gives the entry (and so the overridden bit) that the table's perfect hash gives.
constexpr size_t ConstexprLength(const char* aText) {
  size_t length = 0;
  while (aText[length]) {
    ++length;
  }
  return length;
}

constexpr uint64_t kWordHashFactor = 0x9E3779B97F4A7C15ull;

constexpr uint64_t WordHashStep(uint64_t aHash, uint64_t aWord) {
  const uint64_t h = (aHash ^ aWord) * kWordHashFactor;
  // Multiplication carries differences only towards higher bits; the shift brings them back down,
  // where the slot mask looks.
  return h ^ (h >> 29);
}

constexpr uint32_t WordHashFinish(uint64_t aHash) { return uint32_t(aHash >> 32) ^ uint32_t(aHash); }

// The key's length and two of its words: the last eight bytes and the eight in the middle (the
// contract IDs share their first bytes). Keys that collide are told apart by length and bytes.
constexpr uint64_t ConstexprWordAt(const char* aText, size_t aLength) {
  // The first byte lands in the lowest bits, as in a little-endian load: "ab" gives 0x6261.
  // Missing bytes stay zero.
  uint64_t word = 0;
  for (size_t b = 0; b < 8 && b < aLength; ++b) {
    word |= uint64_t(uint8_t(aText[b])) << (8 * b);
  }
  return word;
}

// The same value as FastContractHash, from the text at compile time.
constexpr uint32_t ConstexprWordHash(const char* aText, size_t aLength) {
  uint64_t hash = aLength * kWordHashFactor;
  if (aLength < 8) {
    return WordHashFinish(WordHashStep(hash, ConstexprWordAt(aText, aLength)));
  }
  // For a 20-byte key the two words start at offsets 12 and 6. At exactly 8 bytes both start at 0
  // and read the same word.
  hash = WordHashStep(hash, ConstexprWordAt(aText + aLength - 8, 8));
  return WordHashFinish(WordHashStep(hash, ConstexprWordAt(aText + (aLength - 8) / 2, 8)));
}

// Must give the same value as ConstexprWordHash for every key, because that one placed the entries
// this one looks for; change both together. memcpy permits reads at unaligned addresses.
inline uint32_t FastContractHash(const char* aText, size_t aLength) {
  uint64_t hash = aLength * kWordHashFactor;
  uint64_t word = 0;
  if (aLength < 8) {
    // The word was zeroed before, so the bytes beyond a short key match the zero padding of the
    // compile-time version.
    memcpy(&word, aText, aLength);
    return WordHashFinish(WordHashStep(hash, word));
  }
  memcpy(&word, aText + aLength - 8, sizeof(word));
  hash = WordHashStep(hash, word);
  memcpy(&word, aText + (aLength - 8) / 2, sizeof(word));
  return WordHashFinish(WordHashStep(hash, word));
}
// On a big-endian machine memcpy would build other words than ConstexprWordAt, and lookups would
// start at the wrong slots.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word hash reads little-endian words");

// The smallest power of two, from 8 up, that is at least twice the count: 5 entries give 16 slots.
// A power of two lets a mask replace the modulo, and the spare half guarantees the empty slot that
// ends a probe.
constexpr size_t FastIndexSize(size_t aCount) {
  size_t size = 8;
  while (size < 2 * aCount) {
    size *= 2;
  }
  return size;
}

struct FastContractIndex {
  // Entry index + 1 per slot; 0 is an empty slot.
  std::array<uint16_t, FastIndexSize(kContracts.size())> mSlots{};
  // Indexed by contract entry and not by slot.
  std::array<uint16_t, kContracts.size()> mLengths{};
};

constexpr FastContractIndex MakeFastContractIndex() {
  FastContractIndex index{};
  const size_t mask = index.mSlots.size() - 1;
  for (size_t i = 0; i < kContracts.size(); ++i) {
    const char* text = kStringPool + kContracts[i].mContractOffset;
    const size_t length = ConstexprLength(text);
    index.mLengths[i] = uint16_t(length);
    size_t slot = ConstexprWordHash(text, length) & mask;
    // A taken slot sends the entry to the next one, wrapping at the end. FindContractIndex has to
    // step in the same way.
    while (index.mSlots[slot]) {
      slot = (slot + 1) & mask;
    }
    index.mSlots[slot] = uint16_t(i + 1);
  }
  return index;
}

constexpr FastContractIndex kFastContracts = MakeFastContractIndex();
// Slots hold the entry index plus one in 16 bits, so the last entry must still fit after the
// addition.
static_assert(kContracts.size() < 0xFFFF, "entry indexes fit the fast index");

// The index of the contract entry whose string is aContractID, or kContracts.size().
size_t FindContractIndex(const bqACString& aContractID) {
  const char* key = aContractID.Data();
  const size_t length = aContractID.Length();
  const size_t mask = kFastContracts.mSlots.size() - 1;
  // Follows the probe order used when the index was built. The first empty slot proves the key
  // absent, since entries are never removed, and such a slot exists because at most half are
  // filled.
  for (size_t slot = FastContractHash(key, length) & mask;; slot = (slot + 1) & mask) {
    const uint16_t stored = kFastContracts.mSlots[slot];
    if (!stored) {
      return kContracts.size();
    }
    const size_t index = stored - 1u;
    if (kFastContracts.mLengths[index] == length &&
        memcmp(kStringPool + kContracts[index].mContractOffset, key, length) == 0) {
      return index;
    }
  }
}

// The contract entry whose string is aContractID and whose module is active, or null.
const ContractEntry* FindContract(const bqACString& aContractID) {
  const size_t index = FindContractIndex(aContractID);
  // The bound is tested first because an unknown contract gives an index one past the table. A
  // contract of an inactive module looks the same as an unknown one.
  if (index == kContracts.size() || !kModules[kContracts[index].mModuleID].Active()) {
    return nullptr;
  }
  return &kContracts[index];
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
  // The factory stores just the module number and holds no object; each CreateInstance call goes
  // back to the generated constructors.
  const uint16_t mModuleID;
};

BQ_IMPL_ISUPPORTS(StaticModuleFactory, bqIFactory)

}  // namespace

// FNV-1a with a caller-chosen basis, relying on unsigned wrap-around. The perfect-hash tables are
// laid out for exactly this function, so changing it means regenerating them.
uint32_t StaticHash(const void* aData, size_t aLength, uint32_t aBasis) {
  const uint8_t* bytes = static_cast<const uint8_t*>(aData);
  uint32_t h = aBasis;
  for (size_t i = 0; i < aLength; ++i) {
    h = (h ^ bytes[i]) * 0x01000193u;
  }
  return h;
}

// Null for a module that is not overridable, so callers have to test the result.
const char* StaticModule::ModuleContractID() const {
  return Overridable() ? kStringPool + mContractOffset : nullptr;
}

bool StaticModule::Active() const {
  return StaticComponents::ProcessSelectorMatches(mProcessSelector);
}

// The ID is the distance from the start of kModules, so this works only on an element of that
// table and not on a copy.
uint16_t StaticModule::ID() const { return static_cast<uint16_t>(this - kModules.data()); }

bqISupports* StaticModule::GetServiceInstance() const { return sServiceSlots[ID()]; }

// Takes over the caller's reference without adding one; null empties the slot. The new value is
// stored before the old service is released, so code run by that release does not find the old
// object in the slot.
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
  // In background-task mode an entry also needs mBackgroundTasks to be nonzero; otherwise the
  // process selector alone decides.
  return !GetComponentsHooks().inBackgroundTaskMode() || mBackgroundTasks != 0;
}

const char* StaticCategory::Name() const { return kStringPool + mName; }

std::span<const StaticCategoryEntry> StaticCategory::Entries() const {
  // A category's entries lie next to each other in the shared table, so a start and a count
  // describe them.
  return std::span<const StaticCategoryEntry>(kCategoryEntries.data() + mStart, mCount);
}

void StaticComponents::FillProcessSelectorTable(uint32_t aProcessType) {
  // Selector 0: every process that is not one of the specialised helper processes.
  const bool base =
      aProcessType <= 2 || aProcessType == 9 || aProcessType == 10 || aProcessType >= 12;
  // True for the base processes and for the helper types listed. Selector 12 holds for type 6,
  // which is in its list, but not for type 7, which is neither listed nor base.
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
  // Selectors not assigned below stay false, and a second call leaves nothing over from an earlier
  // process type.
  memset(sProcessSelection, 0, sizeof(sProcessSelection));
  sProcessSelection[kAnyProcess] = base;
  sProcessSelection[kMainProcessOnly] = aProcessType == 0;
  sProcessSelection[kContentProcessOnly] = aProcessType == 2;
  sProcessSelection[4] = plus({5});
  // An exact pair that leaves out the rest of the base set: type 1 matches selector 4 but not this
  // one.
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
  // A selector of 256 or more matches nothing and is stopped before it can index past the table.
  return aSelector < 256 && sProcessSelection[aSelector];
}

const StaticModule* StaticComponents::ModuleByCID(const bqCID& aCID) {
  if constexpr (kModules.size() == 0) {
    return nullptr;
  } else {
    const StaticModule& module =
        kModules[PerfectHashSlot<kModules.size()>(&aCID, sizeof(aCID), kModuleSeeds)];
    // The hash yields only a candidate, so the full identifier is compared. A module that is not
    // active in this process is reported as absent.
    return module.mCID.Equals(aCID) && module.Active() ? &module : nullptr;
  }
}

// Looks at neither module activity nor overrides; an unknown contract gives the size of the table.
size_t StaticComponents::ContractIndexForTesting(const bqACString& aContractID) {
  return FindContractIndex(aContractID);
}

size_t StaticComponents::PerfectHashContractSlotForTesting(const bqACString& aContractID) {
  if constexpr (kContracts.size() == 0) {
    return 0;
  } else {
    // No key comparison is made here, so an unknown contract also yields a slot in range.
    return PerfectHashSlot<kContracts.size()>(aContractID.Data(), aContractID.Length(),
                                              kContractSeeds);
  }
}

const StaticModule* StaticComponents::LookupContractID(const bqACString& aContractID) {
  const ContractEntry* entry = FindContract(aContractID);
  // An overridden contract is answered as if it were absent. Its bit is found from the entry's
  // position in the table.
  if (!entry || IsOverridden(size_t(entry - kContracts.data()))) {
    return nullptr;
  }
  return &kModules[entry->mModuleID];
}

// Sets or clears the override bit and leaves the table itself alone, so the change can be undone.
// For entry 10 that is byte 1 with mask 0x04. Returns false and changes nothing when the contract
// is unknown or its module inactive.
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
    // Only the name is checked; whether the module is active is not considered here, nor in
    // LookupProtocolHandler.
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
// The index must be below the number of contracts; there is no check here.
bool StaticComponents::IsContractOverridden(size_t aContractIndex) {
  return IsOverridden(aContractIndex);
}
std::span<const uint32_t> StaticComponents::ScriptModuleURLOffsets() { return kScriptModuleURLs; }
const char* StaticComponents::String(uint32_t aOffset) { return kStringPool + aOffset; }

bqresult StaticComponents::CreateInstanceForModule(uint16_t aModuleID, const bqIID& aIID,
                                                   void** aResult) {
  // Bounds the number before the generated code uses it. Whether the module is active is not
  // tested at this point.
  if (aModuleID >= kModules.size()) {
    return BQ_ERROR_FAILURE;
  }
  return CreateGeneratedInstance(aModuleID, aIID, aResult);
}

bqIFactory* StaticComponents::NewStaticModuleFactory(uint16_t aModuleID) {
  // The temporary RefPtr takes a reference and forget() passes it to the caller, who must release
  // it.
  return RefPtr<bqIFactory>(new StaticModuleFactory(aModuleID)).forget();
}

// Empties the slots in table order, so a service destroyed here finds earlier slots already
// cleared and later ones possibly still filled.
void StaticComponents::ReleaseServiceSlots() {
  for (const StaticModule& module : kModules) {
    module.SetServiceInstance(nullptr);
  }
}

void StaticComponents::CallUnloadFuncs() { CallGeneratedUnloadFuncs(); }

uint32_t StaticComponents::StartedModuleGroupsForTesting() { return sStartedModuleGroups; }

// After this every selector is off until FillProcessSelectorTable runs again. Service slots and
// the started module groups are left as they are.
void StaticComponents::ResetForTesting() {
  memset(sProcessSelection, 0, sizeof(sProcessSelection));
  sOverriddenContracts.fill(0);
}

}  // namespace halvane::components
