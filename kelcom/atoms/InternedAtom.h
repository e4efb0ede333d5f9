// Atoms: immutable, interned 16-bit strings. For any text there is at most one atom at a time, so
// atoms are compared by pointer. The engine's fixed vocabulary is the static atoms of bqQzAtoms
// (kelcom/atoms/bqQzAtoms.h), which live for the whole process; any other text becomes a
// reference-counted dynamic atom on demand. Any thread may atomize.
//
//   RefPtr<InternedAtom> tag = halvane::AtomizeString(u"div");
//   if (tag == bqQzAtoms::div) { ... }
#ifndef KELCOM_ATOMS_INTERNEDATOM_H_
#define KELCOM_ATOMS_INTERNEDATOM_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"

class InternedStaticAtom;
class InternedDynamicAtom;

class InternedAtom {
 public:
  static constexpr uint32_t kLengthMask = 0x3FFFFFFF;
  static constexpr uint32_t kStaticBit = 1u << 30;
  static constexpr uint32_t kAsciiLowercaseBit = 1u << 31;

  uint32_t GetLength() const { return mHeader & kLengthMask; }
  bool IsStatic() const { return (mHeader & kStaticBit) != 0; }
  bool IsDynamic() const { return !IsStatic(); }
  // No character in 'A' to 'Z'.
  bool IsAsciiLowercase() const { return (mHeader & kAsciiLowercaseBit) != 0; }
  uint32_t hash() const { return mHash; }

  // The zero-terminated characters.
  const char16_t* GetUTF16String() const;
  bool Equals(const char16_t* aText, uint32_t aLength) const;

  // The string refers to a static atom's characters without copying, and shares a dynamic
  // atom's buffer.
  void ToString(bqAString& aString) const;
  void ToUTF8String(bqACString& aString) const;

  // Both do nothing for a static atom.
  uint32_t AddRef();
  uint32_t Release();

  InternedStaticAtom* AsStatic();
  InternedDynamicAtom* AsDynamic();

 protected:
  constexpr InternedAtom(uint32_t aLength, bool aIsStatic, bool aIsAsciiLowercase, uint32_t aHash)
      : mHeader((aLength & kLengthMask) | (aIsStatic ? kStaticBit : 0) |
                (aIsAsciiLowercase ? kAsciiLowercaseBit : 0)),
        mHash(aHash) {}

 private:
  uint32_t mHeader;
  uint32_t mHash;
};

// 12 bytes: the header, then how many bytes before the atom its characters start.
class InternedStaticAtom : public InternedAtom {
 public:
  constexpr InternedStaticAtom(uint32_t aLength, uint32_t aHash, bool aIsAsciiLowercase,
                               size_t aStringOffset)
      : InternedAtom(aLength, true, aIsAsciiLowercase, aHash),
        mStringOffset(static_cast<uint32_t>(aStringOffset)) {}

  const char16_t* String() const {
    return reinterpret_cast<const char16_t*>(reinterpret_cast<const char*>(this) - mStringOffset);
  }

 private:
  uint32_t mStringOffset;
};

// 24 bytes: the header, the count and the shared buffer of the characters.
class InternedDynamicAtom : public InternedAtom {
 public:
  // Shares aString's buffer when it is shared, else copies the characters into a new one.
  static InternedDynamicAtom* Create(const bqAString& aString, uint32_t aHash);
  // Frees an atom whose count is 0, with its hold on the buffer.
  static void Destroy(InternedDynamicAtom* aAtom);

  const char16_t* String() const { return static_cast<const char16_t*>(mBuffer->Data()); }
  halvane::StringBuffer* Buffer() const { return mBuffer; }
  uint64_t RefCount() const { return mRefCnt.load(std::memory_order_acquire); }
  // Adds one reference and returns the count before it (0 for an atom being revived).
  uint64_t IncrementRefCount() { return mRefCnt.fetch_add(1, std::memory_order_acq_rel); }

 private:
  friend class InternedAtom;
  InternedDynamicAtom(uint32_t aLength, bool aIsAsciiLowercase, uint32_t aHash,
                      halvane::StringBuffer* aBuffer)
      : InternedAtom(aLength, false, aIsAsciiLowercase, aHash), mBuffer(aBuffer) {}

  std::atomic<uint64_t> mRefCnt{1};
  halvane::StringBuffer* mBuffer;
};

static_assert(sizeof(InternedStaticAtom) == 12, "static atoms are 12 bytes");
static_assert(sizeof(InternedDynamicAtom) == 24, "dynamic atoms are 24 bytes");

namespace halvane {

// Creates the atom table and registers bqQzAtoms. Once, early in start-up.
void InitAtomTable();

// The atom hash of a 16-bit text: h = (rotl(h, 5) ^ c) * 0x9E3779B9 for each unit.
uint32_t HashAtomText(const char16_t* aText, uint32_t aLength);

RefPtr<InternedAtom> AtomizeString(const bqAString& aString);
// aHash must be HashAtomText of aString.
RefPtr<InternedAtom> AtomizeString(const bqAString& aString, uint32_t aHash);
RefPtr<InternedAtom> AtomizeString(const char16_t* aText);
RefPtr<InternedAtom> AtomizeCString(const bqACString& aUTF8);
// Malformed UTF-8 is atomized in its converted form, with replacement characters.
RefPtr<InternedAtom> AtomizeUTF8(const char* aUTF8);
// Main thread only: goes through a small cache of recently atomized texts first.
RefPtr<InternedAtom> AtomizeMainThread(const bqAString& aString);
// The static atom of the text, or null (never creates one).
InternedStaticAtom* GetStaticAtom(const bqAString& aString);
// Replaces *aAtom by the atom of its ASCII-lowercased text when it has capitals.
void LowerCaseAtom(RefPtr<InternedAtom>& aAtom);
// Takes a reference to aNew, stores it, then releases the old atom.
void AtomRefAssign(RefPtr<InternedAtom>* aSlot, InternedAtom* aNew);

// Dynamic atoms unreferenced before a collection is scheduled.
constexpr uint32_t kAtomGCThreshold = 10000;
// Queues a main-thread collection of unreferenced dynamic atoms unless one is pending.
void ScheduleUnusedAtomCollection();
// What the queued collection runs.
void CollectUnusedAtoms();

struct AtomsSizes {
  size_t mTable = 0;
  size_t mDynamicAtomObjects = 0;
};
void AddSizeOfAtoms(size_t (*aMallocSizeOf)(const void*), AtomsSizes& aSizes);

namespace detail {
uint32_t UnusedDynamicAtomCount();
bool AtomCollectionPending();
bool AtomTableExists();
}  // namespace detail

}  // namespace halvane

#endif  // KELCOM_ATOMS_INTERNEDATOM_H_
