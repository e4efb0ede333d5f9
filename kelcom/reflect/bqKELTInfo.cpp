/*
 * Answers questions about interfaces, methods, parameters and constants from read-only tables,
 * with lookup by ID or name through a two-step hash. Records refer to each other by small indexes
 * and hold no pointer to their table set, so the set is found again from the record's own address.
 * That is why records are passed by reference or pointer and used in place. Besides the engine's
 * set, up to four more can be registered at run time, and they are read without a lock.
 */
#include "kelcom/reflect/bqKELTInfo.h"

#include <string.h>

#include <atomic>
#include <utility>

#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/HlvMemory.h"

// Generated from Interfaces.kelidl.
extern const bqKELTTableSet kKELTEngineTables;

namespace {

// Must equal the length of the hash base arrays in the table sets, since a bucket number indexes
// them unchecked.
constexpr size_t kBuckets = 512;
constexpr size_t kMaxExtraSets = 4;

// Slots go from null to a set once and are never cleared, so a registered set must live as long as
// the program.
std::atomic<const bqKELTTableSet*> gExtraSets[kMaxExtraSets];

// Compares addresses as integers, because ordering pointers into different arrays is not defined
// by the language. The end is exclusive: 3 entries of 8 bytes at 1000 cover 1000 to 1023, and an
// empty table holds nothing.
template <class T>
bool Within(const T* aPointer, const T* aTable, size_t aCount) {
  const auto p = reinterpret_cast<uintptr_t>(aPointer);
  const auto begin = reinterpret_cast<uintptr_t>(aTable);
  return p >= begin && p < begin + aCount * sizeof(T);
}

// The set whose table aMember lies in; the engine's when none claims it (a copied type).
template <class T, class Selector>
const bqKELTTableSet& SetHolding(const T* aMember, Selector aSelect) {
  const bqKELTTableSet& engine = kKELTEngineTables;
  auto holds = [&](const bqKELTTableSet& aSet) {
    auto [table, count] = aSelect(aSet);
    return Within(aMember, table, count);
  };
  if (holds(engine)) {
    return engine;
  }
  for (const auto& slot : gExtraSets) {
    // Acquire pairs with the exchange in Register, so the contents of the set are visible once its
    // pointer is.
    const bqKELTTableSet* set = slot.load(std::memory_order_acquire);
    if (set && holds(*set)) {
      return *set;
    }
  }
  return engine;
}

// A symbol-named method stores its position in this list, so the order is part of the table
// format: 1 is "iterator".
constexpr const char* kWellKnownSymbolNames[] = {
    "isConcatSpreadable", "iterator", "match",        "replace",     "search",      "species",
    "hasInstance",        "split",    "toPrimitive",  "toStringTag", "unscopables", "asyncIterator",
    "matchAll",           "dispose",  "asyncDispose",
};

}  // namespace

namespace halvane::kelt {
// The FNV-1a hash: xor a byte, then multiply, wrapping at 32 bits. A caller-chosen basis gives the
// second step of a lookup a different hash of the same bytes; zero length returns the basis
// itself.
uint32_t Fnv1a(const void* aData, size_t aLength, uint32_t aBasis) {
  const auto* bytes = static_cast<const uint8_t*>(aData);
  uint32_t h = aBasis;
  for (size_t i = 0; i < aLength; ++i) {
    h = (h ^ bytes[i]) * 0x01000193u;
  }
  return h;
}
}  // namespace halvane::kelt

using halvane::kelt::Fnv1a;

// ---- Table sets ----

const bqKELTTableSet& bqKELTTableSet::Engine() { return kKELTEngineTables; }

bool bqKELTTableSet::Register(const bqKELTTableSet* aTables) {
  for (auto& slot : gExtraSets) {
    // Set anew for each slot, because a failed exchange overwrites it with the slot's present
    // value.
    const bqKELTTableSet* expected = nullptr;
    if (slot.compare_exchange_strong(expected, aTables, std::memory_order_acq_rel)) {
      return true;
    }
  }
  HLV_CRASH("too many interface table sets");
}

const bqKELTInterfaceRecord* bqKELTTableSet::FindByID(const bqID& aIID) const {
  // An empty set has to leave here, as the modulo below would divide by zero.
  if (!mInterfaceCount) {
    return nullptr;
  }
  // The first hash picks a bucket, whose base seeds the second hash, and that picks the one
  // candidate record. An unknown ID also lands on some record, so only the comparison at the end
  // refuses it.
  const uint32_t base = mIDHashBases[Fnv1a(&aIID, sizeof(bqID)) % kBuckets];
  const bqKELTInterfaceRecord& record =
      mInterfaces[Fnv1a(&aIID, sizeof(bqID), base) % mInterfaceCount];
  return memcmp(&record.mIID, &aIID, sizeof(bqID)) == 0 ? &record : nullptr;
}

const bqKELTInterfaceRecord* bqKELTTableSet::FindByName(const char* aName) const {
  if (!aName || !mInterfaceCount) {
    return nullptr;
  }
  const size_t length = strlen(aName);
  uint32_t slot;
  if (length == 0) {
    // No interface has an empty name: any slot refuses it.
    slot = 1 % mInterfaceCount;
  } else {
    const uint32_t base = mNameHashBases[Fnv1a(aName, length) % kBuckets];
    slot = Fnv1a(aName, length, base) % mInterfaceCount;
  }
  // The records are placed by ID hash, so the name hash needs mNameSlots to lead from its slot to
  // a record.
  const bqKELTInterfaceRecord& record = mInterfaces[mNameSlots[slot]];
  return strcmp(record.Name(), aName) == 0 ? &record : nullptr;
}

// ---- Types ----

size_t bqKELTType::ValueSize() const {
  switch (GetTag()) {
    case Int8:
    case Uint8:
    case Bool:
    case Char:
      return 1;
    case Int16:
    case Uint16:
    case WideChar:
      return 2;
    case Int32:
    case Uint32:
    case Float:
      return 4;
    case UTF8String:
    case NarrowString:
    case WideString:
    case IDValue:
      return 16;
    // Everything not listed, Interface and LegacyArray among them, takes 8 bytes, the width of a
    // 64-bit pointer.
    default:
      return 8;
  }
}

const bqKELTInterfaceRecord* bqKELTType::InterfaceRecordIn(const bqKELTTableSet& aTables) const {
  if (GetTag() != Interface) {
    return nullptr;
  }
  const uint16_t datum = Datum();
  // The stored number is one-based: 1 means the first record, a value equal to the count means the
  // last, and 0 means none.
  if (datum == 0 || datum > aTables.mInterfaceCount) {
    return nullptr;
  }
  return &aTables.mInterfaces[datum - 1];
}

const bqKELTType& bqKELTType::ElementTypeIn(const bqKELTTableSet& aTables) const {
  // A LegacyArray keeps its element index in mData2, the other tags in the datum; the check stays
  // on in release builds because the index goes straight into the table.
  const uint16_t index = GetTag() == LegacyArray ? mData2 : Datum();
  HLV_RELEASE_ASSERT(index < aTables.mExtraTypeCount);
  return aTables.mExtraTypes[index];
}

namespace {
// A type can lie among the parameters or among the extra types. SetHolding also returns the
// engine's set when nothing matched, so Within is asked again to tell a hit from that fallback.
const bqKELTTableSet& SetOfType(const bqKELTType* aType) {
  const bqKELTTableSet& byParams = SetHolding(aType, [](const bqKELTTableSet& aSet) {
    return std::pair(aSet.mParams, size_t(aSet.mParamCount));
  });
  if (Within(aType, byParams.mParams, byParams.mParamCount)) {
    return byParams;
  }
  return SetHolding(aType, [](const bqKELTTableSet& aSet) {
    return std::pair(aSet.mExtraTypes, size_t(aSet.mExtraTypeCount));
  });
}
}  // namespace

// Works on a type in its table. For a copy taken from a registered set, use InterfaceRecordIn with
// that set, since the address no longer leads to it.
const bqKELTInterfaceRecord* bqKELTType::GetInterface() const {
  return InterfaceRecordIn(SetOfType(this));
}

const bqKELTType& bqKELTType::ElementType() const { return ElementTypeIn(SetOfType(this)); }

// ---- Methods and constants ----

namespace {
const bqKELTTableSet& SetOfMethod(const bqKELTMethodRecord* aMethod) {
  return SetHolding(aMethod, [](const bqKELTTableSet& aSet) {
    return std::pair(aSet.mMethods, size_t(aSet.mMethodCount));
  });
}
const bqKELTTableSet& SetOfConstant(const bqKELTConstantRecord* aConstant) {
  return SetHolding(aConstant, [](const bqKELTTableSet& aSet) {
    return std::pair(aSet.mConstants, size_t(aSet.mConstantCount));
  });
}
}  // namespace

// mName has two meanings: an index into the symbol names for symbol-named methods, otherwise an
// offset into the set's strings.
const char* bqKELTMethodRecord::Name() const {
  if (IsSymbolNamed()) {
    return WellKnownSymbolName();
  }
  return SetOfMethod(this).mStrings + mName;
}

// The index is not checked and must be below mParamCount; a larger one reads the parameters of
// another method.
const bqKELTType& bqKELTMethodRecord::Param(uint8_t aIndex) const {
  return SetOfMethod(this).mParams[mFirstParam + aIndex];
}

const char* bqKELTMethodRecord::WellKnownSymbolName() const {
  return mName < sizeof(kWellKnownSymbolNames) / sizeof(kWellKnownSymbolNames[0])
             ? kWellKnownSymbolNames[mName]
             : "";
}

// Outside getters and setters the context comes after the inputs and before the return value,
// which is the last parameter: 3 parameters with a return value give 2, without one 3. 255 means
// no context.
uint8_t bqKELTMethodRecord::ContextPosition() const {
  if (!TakesContext()) {
    return 255;
  }
  if (IsGetter() || IsSetter()) {
    return 0;
  }
  return static_cast<uint8_t>(mParamCount - (HasReturnValue() ? 1 : 0));
}

// The sign flag shares the word with the string offset, so it is masked off first.
const char* bqKELTConstantRecord::Name() const {
  return SetOfConstant(this).mStrings + (mNameAndSign & ~kSigned);
}

// ---- Interfaces ----

const bqKELTInterfaceRecord* bqKELTInterfaceRecord::FindByID(const bqID& aIID) {
  // Searches only the engine's set; interfaces in a registered set are found through that set's
  // own FindByID.
  return kKELTEngineTables.FindByID(aIID);
}

const bqKELTInterfaceRecord* bqKELTInterfaceRecord::FindByName(const char* aName) {
  return kKELTEngineTables.FindByName(aName);
}

const bqKELTTableSet& bqKELTInterfaceRecord::Tables() const {
  return SetHolding(this, [](const bqKELTTableSet& aSet) {
    return std::pair(aSet.mInterfaces, size_t(aSet.mInterfaceCount));
  });
}

const char* bqKELTInterfaceRecord::Name() const { return Tables().mStrings + mName; }

uint16_t bqKELTInterfaceRecord::Index() const {
  return static_cast<uint16_t>(this - Tables().mInterfaces);
}

const bqKELTInterfaceRecord* bqKELTInterfaceRecord::Parent() const {
  const bqKELTTableSet& tables = Tables();
  // The stored link minus one, as an unsigned 16-bit number: 0 ends every chain.
  const uint16_t parent = static_cast<uint16_t>((mParent & kParentMask) - 1);
  // A link of 1 means record 0, while 0 wraps to 65535, fails this test and yields null.
  return parent < tables.mInterfaceCount ? &tables.mInterfaces[parent] : nullptr;
}

bool bqKELTInterfaceRecord::DerivesFrom(const bqID& aIID) const {
  for (const bqKELTInterfaceRecord* current = this; current; current = current->Parent()) {
    if (current->mIID.Equals(aIID)) {
      return true;
    }
  }
  return false;
}

// Method counts include the inherited ones, so the walk climbs while the index falls within the
// parent's count. With 3 methods in the parent and 5 here, index 4 becomes 4 - 3 = 1, the second
// own method, while index 2 moves up to the parent. The caller checks the range.
const bqKELTMethodRecord& bqKELTInterfaceRecord::MethodRecordAt(uint16_t aIndex) const {
  const bqKELTInterfaceRecord* current = this;
  while (const bqKELTInterfaceRecord* parent = current->Parent()) {
    if (aIndex < parent->mMethodCount) {
      current = parent;
      continue;
    }
    aIndex = static_cast<uint16_t>(aIndex - parent->mMethodCount);
    break;
  }
  return Tables().mMethods[static_cast<uint16_t>(current->mFirstMethod + aIndex)];
}

bqresult bqKELTInterfaceRecord::LookupMethod(uint16_t aIndex,
                                             const bqKELTMethodRecord** aResult) const {
  if (aIndex >= mMethodCount) {
    *aResult = nullptr;
    return BQ_ERROR_FAILURE;
  }
  *aResult = &MethodRecordAt(aIndex);
  return BQ_OK;
}

// The same walk as for methods, using constant counts; mFirstConstant carries other bits as well,
// hence the mask.
const bqKELTConstantRecord& bqKELTInterfaceRecord::ConstantRecordAt(uint16_t aIndex) const {
  const bqKELTInterfaceRecord* current = this;
  while (const bqKELTInterfaceRecord* parent = current->Parent()) {
    if (aIndex < parent->mConstantCount) {
      current = parent;
      continue;
    }
    aIndex = static_cast<uint16_t>(aIndex - parent->mConstantCount);
    break;
  }
  const uint16_t first = current->mFirstConstant & kFirstConstantMask;
  return Tables().mConstants[static_cast<uint16_t>(first + aIndex)];
}

// On a bad index both outputs stay untouched, unlike LookupMethod, which nulls its result. On
// success the name is a new copy that the caller owns.
bqresult bqKELTInterfaceRecord::ReadConstant(uint16_t aIndex, bqKELTConstantValue* aValue,
                                             char** aName) const {
  if (aIndex >= mConstantCount) {
    return BQ_ERROR_FAILURE;
  }
  const bqKELTConstantRecord& constant = ConstantRecordAt(aIndex);
  // An unsigned value from 0x80000000 up does not fit an int32, so it goes out as a double, which
  // holds it exactly: 0xFFFFFFFF is -1 when signed and 4294967295.0 when not.
  if (constant.IsSigned() || constant.mValue < 0x80000000u) {
    aValue->mIsDouble = false;
    aValue->mInt32 = static_cast<int32_t>(constant.mValue);
    aValue->mDouble = 0;
  } else {
    aValue->mIsDouble = true;
    aValue->mInt32 = 0;
    aValue->mDouble = constant.mValue;
  }
  *aName = hlv_xstrdup(constant.Name());
  return BQ_OK;
}
