/*
 * Keeps one InternedAtom per distinct text, spread over 512 hash tables that each have their own
 * read-write lock. Atomizing hashes the text in its UTF-16 form, picks a sub-table from the hash,
 * searches it under the read lock and, on a miss, adds a slot under the write lock. A dynamic atom
 * whose count drops to 0 stays in its table and is counted as unused; a later lookup may revive
 * it, or a collection queued on the main thread frees it. InitAtomTable has to come first, because
 * it creates the tables and enters the static atoms.
 */
#include <stdlib.h>
#include <string.h>

#include <new>

#include "kelcom/atoms/InternedAtom.h"
#include "kelcom/atoms/bqQzAtoms.h"
#include "kelcom/base/ProcessStops.h"
#include "kelcom/containers/bqEntryHashTable.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"

namespace halvane {

namespace {

constexpr uint32_t kSubTableCount = 512;
// Selecting by mask needs a power-of-two count: hash 0x1234 & 511 gives sub-table 52.
constexpr uint32_t kSubTableMask = kSubTableCount - 1;
constexpr uint32_t kRecentCacheSize = 31;
constexpr uint32_t kShortTextLength = 4;
// 12 entries fit a capacity of 16 at the 3/4 load limit.
constexpr uint32_t kSubTableInitialLength = 12;

// What a search looks for: 16-bit or UTF-8 characters, their length in units of whichever is
// set, and the atom hash of their UTF-16 form.
struct AtomTableKey {
  // Callers set one of the two pointers, and MatchEntry takes the UTF-8 branch whenever mUTF8 is
  // not null. The key borrows the characters, so it must not outlive the caller's string.
  const char16_t* mUTF16 = nullptr;
  const char* mUTF8 = nullptr;
  uint32_t mLength = 0;
  uint32_t mHash = 0;
};

// Decodes one UTF-8 sequence at aText[*aIndex]; false for a malformed one.
bool NextCodePoint(const unsigned char* aText, uint32_t aLength, uint32_t* aIndex,
                   uint32_t* aCodePoint) {
  const uint32_t lead = aText[*aIndex];
  uint32_t need = 0;
  uint32_t min = 0;
  uint32_t cp = 0;
  if (lead < 0x80) {
    *aCodePoint = lead;
    ++*aIndex;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, min = 0x80, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, min = 0x800, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, min = 0x10000, cp = lead & 0x07;
  } else {
    return false;
  }
  // The remaining length includes the lead byte, so it has to exceed need. For a text that ends in
  // C3, 1 <= 1 rejects the sequence before the loop reads past the end.
  if (aLength - *aIndex <= need) {
    return false;
  }
  for (uint32_t i = 1; i <= need; ++i) {
    const uint32_t next = aText[*aIndex + i];
    if ((next & 0xC0) != 0x80) {
      return false;
    }
    // Each continuation byte adds six bits: E2 82 AC builds up as 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (next & 0x3F);
  }
  // Rejects overlong forms and surrogates: E0 80 AF decodes to 0x2F, below the minimum 0x800, and
  // ED A0 80 to 0xD800. *aIndex moves only on success.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return false;
  }
  *aIndex += need + 1;
  *aCodePoint = cp;
  return true;
}

// HashAtomText and HashUTF8AsUTF16 both build on this step, so the two forms of a text reach the
// same sub-table. Static atoms carry stored hashes, so a change here has to be matched there or
// lookups will miss them.
uint32_t HashStep(uint32_t aHash, uint32_t aUnit) {
  return (((aHash << 5) | (aHash >> 27)) ^ aUnit) * 0x9E3779B9u;
}

// The hash of a UTF-8 text's UTF-16 form; false when the text is malformed.
bool HashUTF8AsUTF16(const char* aText, uint32_t aLength, uint32_t* aHash) {
  const auto* text = reinterpret_cast<const unsigned char*>(aText);
  uint32_t hash = 0;
  for (uint32_t i = 0; i < aLength;) {
    uint32_t cp;
    if (!NextCodePoint(text, aLength, &i, &cp)) {
      return false;
    }
    // Hashes the two surrogates that UTF-16 would hold. U+1F600 minus 0x10000 is 0xF600, which
    // gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      hash = HashStep(hash, 0xD800 + ((cp - 0x10000) >> 10));
      hash = HashStep(hash, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      hash = HashStep(hash, cp);
    }
  }
  *aHash = hash;
  return true;
}

// Whether well-formed UTF-8 spells the same text as the 16-bit characters.
bool UTF8EqualsUTF16(const char* aUTF8, uint32_t aUTF8Length, const char16_t* aUTF16,
                     uint32_t aUTF16Length) {
  const auto* text = reinterpret_cast<const unsigned char*>(aUTF8);
  uint32_t j = 0;
  for (uint32_t i = 0; i < aUTF8Length;) {
    uint32_t cp;
    if (!NextCodePoint(text, aUTF8Length, &i, &cp)) {
      return false;
    }
    if (cp >= 0x10000) {
      if (j + 2 > aUTF16Length || aUTF16[j] != 0xD800 + ((cp - 0x10000) >> 10) ||
          aUTF16[j + 1] != 0xDC00 + ((cp - 0x10000) & 0x3FF)) {
        return false;
      }
      j += 2;
    } else {
      if (j >= aUTF16Length || aUTF16[j] != cp) {
        return false;
      }
      ++j;
    }
  }
  // All of the UTF-8 text matched, but the atom may be longer: "di" against "div" stops with j at
  // 2, not 3.
  return j == aUTF16Length;
}

bqEntryHashNumber HashKey(const void* aKey) {
  return static_cast<const AtomTableKey*>(aKey)->mHash;
}

// For UTF-8 keys the lengths cannot be compared up front, since they count different units:
// "caf\xC3\xA9" is 5 bytes but 4 UTF-16 units.
bool MatchEntry(const void* aEntry, const void* aKey) {
  const InternedAtom* atom = *static_cast<InternedAtom* const*>(aEntry);
  const AtomTableKey* key = static_cast<const AtomTableKey*>(aKey);
  if (key->mUTF8) {
    return UTF8EqualsUTF16(key->mUTF8, key->mLength, atom->GetUTF16String(), atom->GetLength());
  }
  return atom->GetLength() == key->mLength &&
         memcmp(atom->GetUTF16String(), key->mUTF16, key->mLength * sizeof(char16_t)) == 0;
}

// An entry is just a pointer, so moving it leaves the atom at its address. Comparing atoms by
// pointer depends on that when a table is resized.
void MoveEntry(bqEntryHashTable*, const void* aFrom, void* aTo) {
  memcpy(aTo, aFrom, sizeof(InternedAtom*));
}

constexpr bqEntryHashTableOps kAtomTableOps = {HashKey, MatchEntry, MoveEntry, nullptr, nullptr};

struct AtomSubTable {
  AtomSubTable() : mTable(&kAtomTableOps, sizeof(InternedAtom*), kSubTableInitialLength) {}

  // Needs at least the read lock. The returned pointer carries no reference, so the caller must
  // call Revive before unlocking if it wants to keep the atom.
  InternedAtom* Search(const AtomTableKey& aKey) const {
    void* entry = mTable.Lookup(&aKey);
    return entry ? *static_cast<InternedAtom**>(entry) : nullptr;
  }
  // The entry's atom slot, empty when it was just added.
  InternedAtom** Add(const AtomTableKey& aKey) {
    // Needs the write lock. A null slot tells the caller that the text is new; it must store an
    // atom there before unlocking, because MatchEntry dereferences the entries it is given.
    bqEntryHashTable::SlotHandle slot = mTable.AddInfallible(&aKey);
    if (!slot.HasEntry()) {
      slot.FillSlot();
      *static_cast<InternedAtom**>(slot.Entry()) = nullptr;
    }
    return static_cast<InternedAtom**>(slot.Entry());
  }
  uint32_t CollectUnused();

  // Named "Atom Sub-Table Lock"; never held together with another sub-table's.
  detail::RWLockImpl mLock;
  bqEntryHashTable mTable;
};

AtomSubTable* gAtomTable = nullptr;
// The block that holds the sub-tables. An array new of a class with a destructor hands out a
// pointer past its length cookie, which the allocator's size function cannot measure; a plain
// object holding the array starts where its allocation does.
struct AtomSubTables {
  AtomSubTable mTables[kSubTableCount];
};
AtomSubTables* gAtomTableBlock = nullptr;
bool gStaticAtomsDone = false;
std::atomic<uint32_t> gUnusedDynamicAtomCount{0};
std::atomic<uint32_t> gAtomCollectionPending{0};
// Main thread only; they hold no references and are emptied by every collection.
InternedAtom* gRecentAtomCacheShort[kRecentCacheSize];
InternedAtom* gRecentAtomCacheLong[kRecentCacheSize];

AtomSubTable& SubTableFor(uint32_t aHash) { return gAtomTable[aHash & kSubTableMask]; }

// A found atom gets a new reference; a dynamic one revived from 0 is no longer unused.
RefPtr<InternedAtom> Revive(InternedAtom* aAtom) {
  // The caller must hold the sub-table's lock or, for a cached atom, be on the main thread, where
  // the queued collection runs; otherwise the atom could be freed before its reference is added.
  // IncrementRefCount returns the old count, so only the caller that moves it from 0 to 1 takes
  // the atom off the unused total. dont_AddRef then adopts that reference.
  if (aAtom->IsDynamic()) {
    if (aAtom->AsDynamic()->IncrementRefCount() == 0) {
      gUnusedDynamicAtomCount.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  return RefPtr<InternedAtom>::dont_AddRef(aAtom);
}

// Needs the write lock: it keeps a lookup from reviving an atom between the check for 0 and the
// destruction.
uint32_t AtomSubTable::CollectUnused() {
  uint32_t removed = 0;
  for (bqEntryHashTable::Iterator iter(&mTable); !iter.Done(); iter.Next()) {
    InternedAtom* atom = *static_cast<InternedAtom**>(iter.Get());
    if (atom->IsDynamic() && atom->AsDynamic()->RefCount() == 0) {
      iter.RemoveCurrent();
      InternedDynamicAtom::Destroy(atom->AsDynamic());
      ++removed;
    }
  }
  return removed;
}

// aHash must be the atom hash of aString. A non-null aCacheSlot receives the atom as a raw pointer
// without a reference; AtomizeMainThread passes its cache slot here.
RefPtr<InternedAtom> Atomize16(const bqAString& aString, uint32_t aHash,
                               InternedAtom** aCacheSlot) {
  HLV_RELEASE_ASSERT(gAtomTable, "atomizing before the atom table exists");
  AtomTableKey key;
  key.mUTF16 = aString.BeginReading();
  key.mLength = aString.Length();
  key.mHash = aHash;
  AtomSubTable& table = SubTableFor(aHash);

  table.mLock.readLock();
  if (InternedAtom* atom = table.Search(key)) {
    RefPtr<InternedAtom> result = Revive(atom);
    table.mLock.readUnlock();
    if (aCacheSlot) {
      *aCacheSlot = result.get();
    }
    return result;
  }
  table.mLock.readUnlock();

  // Not an upgrade: another thread may add the same text in between.
  table.mLock.writeLock();
  // Add searches again, so a thread that lost the race finds the slot filled and revives that
  // atom. A newly created atom starts with a count of 1, which is adopted without another
  // increment.
  InternedAtom** slot = table.Add(key);
  RefPtr<InternedAtom> result;
  if (*slot) {
    result = Revive(*slot);
  } else {
    *slot = InternedDynamicAtom::Create(aString, aHash);
    result = RefPtr<InternedAtom>::dont_AddRef(*slot);
  }
  table.mLock.writeUnlock();
  if (aCacheSlot) {
    *aCacheSlot = result.get();
  }
  return result;
}

class UnusedAtomCollectionRunnable final : public RunnableBase {
 public:
  bqresult Run() override {
    CollectUnusedAtoms();
    return BQ_OK;
  }
};

// Files each atom under the hash and length it carries, without recomputing them. Two rows with
// the same text stop the process, since one of them could never be found.
void RegisterStaticAtoms(const InternedStaticAtom* aAtoms, uint32_t aCount) {
  HLV_RELEASE_ASSERT(!gStaticAtomsDone, "Static atom insertion is finished!");
  for (uint32_t i = 0; i < aCount; ++i) {
    InternedStaticAtom* atom = const_cast<InternedStaticAtom*>(&aAtoms[i]);
    AtomTableKey key;
    key.mUTF16 = atom->String();
    key.mLength = atom->GetLength();
    key.mHash = atom->hash();
    AtomSubTable& table = SubTableFor(key.mHash);
    table.mLock.writeLock();
    InternedAtom** slot = table.Add(key);
    if (*slot) {
      bqAutoCString name;
      (*slot)->ToUTF8String(name);
      table.mLock.writeUnlock();
      HLV_CRASH_UNSAFE_PRINTF("Atom for '%s' already exists", name.get());
    }
    *slot = atom;
    table.mLock.writeUnlock();
  }
}

}  // namespace

}  // namespace halvane

// --- The atoms themselves ---

using halvane::AbortOnOutOfMemory;
using halvane::StringBuffer;

// The classes have no virtual functions, which keeps a static atom at 12 bytes, so the static bit
// in the header decides which class to cast to.
const char16_t* InternedAtom::GetUTF16String() const {
  return IsStatic() ? static_cast<const InternedStaticAtom*>(this)->String()
                    : static_cast<const InternedDynamicAtom*>(this)->String();
}

bool InternedAtom::Equals(const char16_t* aText, uint32_t aLength) const {
  return GetLength() == aLength && memcmp(GetUTF16String(), aText, aLength * 2) == 0;
}

void InternedAtom::ToString(bqAString& aString) const {
  if (IsStatic()) {
    // Static characters live as long as the process, so the string can point at them. In the other
    // branch the string shares the buffer, which therefore outlasts the atom if a collection
    // destroys it first.
    aString.AssignStaticLiteral(GetUTF16String(), GetLength());
  } else {
    aString.ShareStringBuffer(static_cast<const InternedDynamicAtom*>(this)->Buffer(), GetLength());
  }
}

void InternedAtom::ToUTF8String(bqACString& aString) const {
  aString.Truncate();
  if (!AppendUtf16AsUtf8(aString, GetUTF16String(), GetLength(), 0)) {
    AbortOnOutOfMemory(GetLength());
  }
}

// Does not touch the unused total, so it is only for callers who know that the count is above 0;
// bringing an atom back from 0 is the work of Revive.
uint32_t InternedAtom::AddRef() {
  if (IsStatic()) {
    return 2;
  }
  return uint32_t(AsDynamic()->mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t InternedAtom::Release() {
  if (IsStatic()) {
    return 1;
  }
  // Once this reaches 0 a collection may free the atom, so the code below uses only the local
  // count. The release ordering pairs with the acquire load in RefCount, so this thread's earlier
  // uses come before the destruction. The fetch_add below returns the old total: the 10000th
  // unused atom sees 9999 and schedules.
  const uint64_t count = AsDynamic()->mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // The atom stays findable in its sub-table until a collection removes it.
    if (halvane::gUnusedDynamicAtomCount.fetch_add(1, std::memory_order_relaxed) >=
        halvane::kAtomGCThreshold - 1) {
      halvane::ScheduleUnusedAtomCollection();
    }
  }
  return uint32_t(count);
}

InternedStaticAtom* InternedAtom::AsStatic() {
  return IsStatic() ? static_cast<InternedStaticAtom*>(this) : nullptr;
}

InternedDynamicAtom* InternedAtom::AsDynamic() {
  return IsDynamic() ? static_cast<InternedDynamicAtom*>(this) : nullptr;
}

InternedDynamicAtom* InternedDynamicAtom::Create(const bqAString& aString, uint32_t aHash) {
  const uint32_t length = aString.Length();
  bool lowercase = true;
  const char16_t* chars = aString.BeginReading();
  for (uint32_t i = 0; i < length; ++i) {
    if (chars[i] >= u'A' && chars[i] <= u'Z') {
      lowercase = false;
      break;
    }
  }
  StringBuffer* buffer = aString.GetStringBuffer();
  // Either way the atom ends up owning one reference to the buffer, which Destroy gives back.
  if (buffer) {
    buffer->AddRef();
  } else {
    buffer = StringBuffer::Alloc((size_t(length) + 1) * sizeof(char16_t));
    if (!buffer) {
      HLV_CRASH("Out of memory atomizing");
    }
    char16_t* data = static_cast<char16_t*>(buffer->Data());
    memcpy(data, chars, size_t(length) * sizeof(char16_t));
    data[length] = 0;
  }
  void* memory = malloc(sizeof(InternedDynamicAtom));
  if (!memory) {
    AbortOnOutOfMemory(sizeof(InternedDynamicAtom));
  }
  return new (memory) InternedDynamicAtom(length, lowercase, aHash, buffer);
}

void InternedDynamicAtom::Destroy(InternedDynamicAtom* aAtom) {
  aAtom->mBuffer->Release();
  aAtom->~InternedDynamicAtom();
  free(aAtom);
}

namespace halvane {

// --- The table ---

void InitAtomTable() {
  // A second call skips the creation and then stops at the assertion in RegisterStaticAtoms.
  if (!gAtomTable) {
    gAtomTableBlock = new AtomSubTables();
    gAtomTable = gAtomTableBlock->mTables;
  }
  RegisterStaticAtoms(bqQzAtoms::Array(), bqQzAtoms::kCount);
  gStaticAtomsDone = true;
}

uint32_t HashAtomText(const char16_t* aText, uint32_t aLength) {
  uint32_t hash = 0;
  for (uint32_t i = 0; i < aLength; ++i) {
    hash = HashStep(hash, aText[i]);
  }
  return hash;
}

RefPtr<InternedAtom> AtomizeString(const bqAString& aString) {
  return Atomize16(aString, HashAtomText(aString.BeginReading(), aString.Length()), nullptr);
}

// A wrong hash would usually lead to another sub-table, miss the existing atom and create a second
// one for the same text, which breaks comparison by pointer.
RefPtr<InternedAtom> AtomizeString(const bqAString& aString, uint32_t aHash) {
  return Atomize16(aString, aHash, nullptr);
}

RefPtr<InternedAtom> AtomizeString(const char16_t* aText) {
  bqDependentString text(aText);
  return AtomizeString(text);
}

RefPtr<InternedAtom> AtomizeCString(const bqACString& aUTF8) {
  HLV_RELEASE_ASSERT(aUTF8.Length() < 0x7FFFFFFFu, "string is too large");
  const char* chars = aUTF8.BeginReading();
  const uint32_t length = aUTF8.Length();
  uint32_t hash = 0;
  // Hashing also validates the text. Malformed input has no UTF-16 form to hash directly, so it is
  // converted first and looked up as 16-bit text; from here on the UTF-8 is known to be well
  // formed.
  if (!HashUTF8AsUTF16(chars, length, &hash)) {
    bqString converted;
    AssignUtf8AsUtf16(converted, std::span<const char>(chars, length));
    return AtomizeString(converted);
  }
  HLV_RELEASE_ASSERT(gAtomTable, "atomizing before the atom table exists");
  AtomTableKey key;
  key.mUTF8 = chars;
  key.mLength = length;
  key.mHash = hash;
  AtomSubTable& table = SubTableFor(hash);
  table.mLock.readLock();
  if (InternedAtom* atom = table.Search(key)) {
    RefPtr<InternedAtom> result = Revive(atom);
    table.mLock.readUnlock();
    return result;
  }
  table.mLock.readUnlock();

  table.mLock.writeLock();
  InternedAtom** slot = table.Add(key);
  RefPtr<InternedAtom> result;
  if (*slot) {
    result = Revive(*slot);
  } else {
    // Only a miss pays for the conversion. The hash computed from the UTF-8 already equals that of
    // the converted text, so it is passed on unchanged.
    bqString converted;
    if (!AppendUtf8AsUtf16(converted, chars, length, 0)) {
      AbortOnOutOfMemory(size_t(length) * 2);
    }
    *slot = InternedDynamicAtom::Create(converted, hash);
    result = RefPtr<InternedAtom>::dont_AddRef(*slot);
  }
  table.mLock.writeUnlock();
  return result;
}

RefPtr<InternedAtom> AtomizeUTF8(const char* aUTF8) {
  const size_t length = strlen(aUTF8);
  HLV_RELEASE_ASSERT(length < 0x7FFFFFFFu, "string is too large");
  bqDependentCString text(aUTF8, length);
  return AtomizeCString(text);
}

RefPtr<InternedAtom> AtomizeMainThread(const bqAString& aString) {
  HLV_ASSERT(BQ_IsMainThread());
  const uint32_t length = aString.Length();
  const uint32_t hash = HashAtomText(aString.BeginReading(), length);
  // Texts of up to 4 units have a cache of their own, so longer ones cannot displace them. A slot
  // is simply overwritten on a miss. Its raw pointer stays valid because a collection clears both
  // caches and runs on this same thread.
  InternedAtom** cache = length <= kShortTextLength ? gRecentAtomCacheShort : gRecentAtomCacheLong;
  InternedAtom** slot = &cache[hash % kRecentCacheSize];
  InternedAtom* cached = *slot;
  if (cached && cached->hash() == hash && cached->Equals(aString.BeginReading(), length)) {
    return Revive(cached);
  }
  return Atomize16(aString, hash, slot);
}

InternedStaticAtom* GetStaticAtom(const bqAString& aString) {
  HLV_RELEASE_ASSERT(gAtomTable, "atomizing before the atom table exists");
  AtomTableKey key;
  key.mUTF16 = aString.BeginReading();
  key.mLength = aString.Length();
  key.mHash = HashAtomText(key.mUTF16, key.mLength);
  AtomSubTable& table = SubTableFor(key.mHash);
  table.mLock.readLock();
  InternedAtom* atom = table.Search(key);
  table.mLock.readUnlock();
  return atom ? atom->AsStatic() : nullptr;
}

void LowerCaseAtom(RefPtr<InternedAtom>& aAtom) {
  if (aAtom->IsAsciiLowercase()) {
    return;
  }
  bqString lowered;
  lowered.AssignChars(aAtom->GetUTF16String(), aAtom->GetLength());
  char16_t* chars = lowered.BeginWriting();
  for (uint32_t i = 0; i < lowered.Length(); ++i) {
    // Adding 0x20 turns 'D' (0x44) into 'd' (0x64); other characters, accented capitals included,
    // stay as they are.
    if (chars[i] >= u'A' && chars[i] <= u'Z') {
      chars[i] += 0x20;
    }
  }
  aAtom = AtomizeString(lowered);
}

void AtomRefAssign(RefPtr<InternedAtom>* aSlot, InternedAtom* aNew) { *aSlot = aNew; }

void ScheduleUnusedAtomCollection() {
  // Of several threads that cross the threshold together, only the one that swaps out a 0 goes on
  // to dispatch.
  if (gAtomCollectionPending.exchange(1) != 0) {
    return;
  }
  // Late in shutdown the flag stays set, so that nothing is scheduled again.
  if (AppShutdown::HasReachedPhase(ShutdownPhase::KelcomShutdownThreads)) {
    return;
  }
  RefPtr<bqIRunnable> runnable = new UnusedAtomCollectionRunnable();
  DispatchToMainThreadQueue(runnable.get());
}

void CollectUnusedAtoms() {
  // Cleared before the sweep, so that atoms dropped while it runs can queue another collection;
  // clearing it afterwards could lose that request.
  gAtomCollectionPending.store(0);
  if (!gAtomTable) {
    return;
  }
  // The caches must be empty before any atom is freed, or AtomizeMainThread would read a dangling
  // pointer.
  memset(gRecentAtomCacheShort, 0, sizeof(gRecentAtomCacheShort));
  memset(gRecentAtomCacheLong, 0, sizeof(gRecentAtomCacheLong));
  uint32_t removed = 0;
  for (uint32_t i = 0; i < kSubTableCount; ++i) {
    AtomSubTable& table = gAtomTable[i];
    table.mLock.writeLock();
    removed += table.CollectUnused();
    table.mLock.writeUnlock();
  }
  gUnusedDynamicAtomCount.fetch_sub(removed, std::memory_order_relaxed);
}

// Adds to the totals already in aSizes and does not reset them. The character buffers of dynamic
// atoms are not measured.
void AddSizeOfAtoms(size_t (*aMallocSizeOf)(const void*), AtomsSizes& aSizes) {
  if (!gAtomTable) {
    return;
  }
  aSizes.mTable += aMallocSizeOf(gAtomTableBlock);
  for (uint32_t i = 0; i < kSubTableCount; ++i) {
    AtomSubTable& table = gAtomTable[i];
    table.mLock.readLock();
    aSizes.mTable += table.mTable.ShallowSizeOfExcludingThis(aMallocSizeOf);
    for (bqEntryHashTable::Iterator iter(&table.mTable); !iter.Done(); iter.Next()) {
      InternedAtom* atom = *static_cast<InternedAtom**>(iter.Get());
      if (atom->IsDynamic()) {
        aSizes.mDynamicAtomObjects += aMallocSizeOf(atom);
      }
    }
    table.mLock.readUnlock();
  }
}

uint32_t detail::UnusedDynamicAtomCount() { return gUnusedDynamicAtomCount.load(); }
bool detail::AtomCollectionPending() { return gAtomCollectionPending.load() != 0; }
bool detail::AtomTableExists() { return gAtomTable != nullptr; }

}  // namespace halvane
