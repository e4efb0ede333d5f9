// Making string cells from characters: the representation is picked here (a static string, a
// thin or fat inline string, or a heap string over a character buffer), the length limit is
// enforced, and the ownership and accounting of character buffers is settled.
//
// Character buffers come in three kinds: nursery buffers (freed with the nursery), malloc buffers
// from the string arena (owned by one string) and shared `halvane::StringBuffer`s (reference
// counted; the characters follow the 8-byte header and end with a zero character). Buffers of
// 514 bytes or more are shared buffers, which the embedding can share without copying.
//
// Every routine returns the string, or null with an error reported on the context; the no-GC
// members clear the report of a failed buffer allocation (a length overflow stays reported).
#ifndef JS_SRC_VM_STRINGCREATION_H_
#define JS_SRC_VM_STRINGCREATION_H_

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "js/src/gc/GCTables.h"
#include "js/src/vm/EngineCellHooks.h"
#include "js/src/vm/StringCells.h"

struct JSContext;

namespace js {

namespace gc {
struct ZoneHeap;
}

// Where a new cell should go: the default heap (the nursery, once there is one) or the tenured
// heap.
enum class InitialHeap : uint8_t { Default = 0, Tenured = 1 };
// Whether an allocation may start a collection.
enum class AllowGC : bool { No = false, Yes = true };

// Buffers below this many bytes are malloc buffers; from it on, shared string buffers.
constexpr size_t kSharedStringBufferMinBytes = 514;

// The one allocation function of string cells (kinds String, FatInlineString, ExternalString,
// Atom, FatInlineAtom). Default-heap requests are where the nursery will take string cells; until
// it exists every string cell is tenured. Null on failure, reported (out of memory) only when
// aAllowGC is Yes.
JSString* AllocateStringCell(JSContext* aCx, gc::AllocKind aKind, InitialHeap aHeap,
                             AllowGC aAllowGC);

// The zone's malloc counter for characters owned by tenured strings; adding requests a
// collection when the counter reaches the zone's threshold.
void AddStringCharsMemory(gc::ZoneHeap* aZone, size_t aBytes);
void RemoveStringCharsMemory(gc::ZoneHeap* aZone, size_t aBytes);

// A character buffer on its way into a string. While it lives it owns what it holds and frees it
// on destruction (a shared buffer loses one reference).
class OwnedChars {
 public:
  enum class Kind : uint8_t { None = 0, Nursery = 1, Malloc = 2, SharedBuffer = 3 };

  OwnedChars() = default;
  OwnedChars(void* aChars, size_t aLength, bool aLatin1, Kind aKind)
      : mChars(aChars), mLength(aLength), mLatin1(aLatin1), mKind(aKind) {}
  ~OwnedChars() { reset(); }
  OwnedChars(OwnedChars&& aOther) noexcept;
  OwnedChars& operator=(OwnedChars&& aOther) noexcept;
  OwnedChars(const OwnedChars&) = delete;
  OwnedChars& operator=(const OwnedChars&) = delete;

  // The characters, or for an empty holder a dummy non-null pointer (1 Latin-1, 2 UTF-16).
  void* data() const {
    return mChars ? mChars : reinterpret_cast<void*>(uintptr_t(mLatin1 ? 1 : 2));
  }
  size_t length() const { return mLength; }
  bool isLatin1() const { return mLatin1; }
  Kind kind() const { return mKind; }
  bool empty() const { return mKind == Kind::None; }
  size_t byteSize() const { return mLength * (mLatin1 ? 1 : 2); }
  // Gives up the buffer, now owned by the caller (a string).
  void release() {
    mChars = nullptr;
    mLength = 0;
    mKind = Kind::None;
  }
  // Frees what is still held and empties the holder.
  void reset();

 private:
  void* mChars = nullptr;
  size_t mLength = 0;
  bool mLatin1 = true;
  Kind mKind = Kind::None;
};

// A buffer for aLength characters by the buffer-choice rule (malloc below 514 bytes, else a
// shared string buffer with its terminator written). With a context failures are reported (the
// overflow limits of shared buffers as allocation overflow); the holder is empty on failure.
[[nodiscard]] bool AllocStringChars(JSContext* aCx, size_t aLength, bool aLatin1,
                                    OwnedChars* aOut);
// The same without any report left behind: a failure leaves the holder empty.
void AllocHeapChars(JSContext* aCx, size_t aLength, bool aLatin1, OwnedChars* aOut);

// The character buffer of a string being built, of one width: inline room for 24 Latin-1 or 12
// UTF-16 characters, then a heap buffer by the buffer-choice rule once the text outgrows it. The
// buffer in use is the inline room while the holder is empty.
template <typename CharT>
class StringChars {
 public:
  static constexpr size_t kInlineLength = JSString::kMaxFatInline<CharT>;

  StringChars() : mOwned(nullptr, 0, sizeof(CharT) == 1, OwnedChars::Kind::None) {}
  StringChars(const StringChars&) = delete;
  StringChars& operator=(const StringChars&) = delete;

  CharT* data() { return mOwned.empty() ? mInline : static_cast<CharT*>(mOwned.data()); }
  const OwnedChars& owned() const { return mOwned; }

  // Room for aLength characters, dropping any earlier contents; false after reporting
  // (allocation overflow beyond the longest string, out of memory).
  [[nodiscard]] bool maybeAlloc(JSContext* aCx, size_t aLength,
                                InitialHeap aHeap = InitialHeap::Default);
  // Room for aNewLength characters keeping the first aOldLength; false after reporting (a
  // failed reallocation frees the old buffer).
  [[nodiscard]] bool maybeRealloc(JSContext* aCx, size_t aOldLength, size_t aNewLength,
                                  InitialHeap aHeap = InitialHeap::Default);
  // The first aLength characters as a string: a heap string taking the buffer over, or for a
  // text that fits inline a static (not in the NonStatic member) or inline copy. Null after
  // reporting.
  JSString* toStringDontDeflate(JSContext* aCx, size_t aLength,
                                InitialHeap aHeap = InitialHeap::Default);
  JSString* toStringDontDeflateNonStatic(JSContext* aCx, size_t aLength,
                                         InitialHeap aHeap = InitialHeap::Default);

 private:
  JSString* toString(JSContext* aCx, size_t aLength, InitialHeap aHeap, bool aStatic);

  CharT mInline[kInlineLength];
  OwnedChars mOwned;
};

// The static string of a text of at most two characters (the empty atom for none), or null.
template <typename CharT>
JSAtom* LookupStaticString(JSContext* aCx, const CharT* aChars, size_t aLength);

// Inline cells; the caller writes the characters at *aChars.
template <typename CharT>
JSString* NewInlineString(JSContext* aCx, size_t aLength, CharT** aChars, InitialHeap aHeap,
                          AllowGC aAllowGC = AllowGC::Yes);
template <typename CharT>
bool CanBeInline(size_t aLength) {
  return aLength <= JSString::kMaxFatInline<CharT>;
}

// A heap linear string taking over the holder's buffer (the holder is emptied on success and
// keeps the buffer on failure).
JSString* NewLinearStringFromOwnedChars(JSContext* aCx, OwnedChars& aChars, InitialHeap aHeap,
                                        AllowGC aAllowGC = AllowGC::Yes);

JSString* NewStringCopyLatin1(JSContext* aCx, const Latin1Char* aChars, size_t aLength,
                              InitialHeap aHeap = InitialHeap::Default);
JSString* NewStringCopyTwoByte(JSContext* aCx, const char16_t* aChars, size_t aLength,
                               InitialHeap aHeap = InitialHeap::Default);
template <AllowGC kAllowGC, typename CharT>
JSString* NewStringCopyNDontDeflate(JSContext* aCx, const CharT* aChars, size_t aLength,
                                    InitialHeap aHeap = InitialHeap::Default);
// The caller has checked the length; no static strings.
template <AllowGC kAllowGC, typename CharT>
JSString* NewStringCopyNonStatic(JSContext* aCx, const CharT* aChars, size_t aLength,
                                 InitialHeap aHeap = InitialHeap::Default);
// UTF-16 text whose units are all below 256, stored as Latin-1.
JSString* NewStringDeflated(JSContext* aCx, const char16_t* aChars, size_t aLength,
                            InitialHeap aHeap = InitialHeap::Default);
// Ownership of a malloc buffer (js_malloc) of aLength characters passes to the routine on every
// path: taken over by the string or freed.
template <typename CharT>
JSString* NewStringDontDeflate(JSContext* aCx, CharT* aChars, size_t aLength,
                               InitialHeap aHeap = InitialHeap::Default);
template <typename CharT>
JSString* NewString(JSContext* aCx, CharT* aChars, size_t aLength,
                    InitialHeap aHeap = InitialHeap::Default);
JSString* NewStringFromOwnedCString(JSContext* aCx, char* aChars,
                                    InitialHeap aHeap = InitialHeap::Default);
// UTF-8 text; malformed text reports JSMSG_MALFORMED_UTF8_CHAR with the offset of its first bad
// byte.
JSString* NewStringCopyUTF8N(JSContext* aCx, std::span<const char> aBytes,
                             InitialHeap aHeap = InitialHeap::Default);

// An atom cell in the current zone (the atoms zone when atomizing), tenured, copying the
// characters: fat inline up to 20 Latin-1 or 10 UTF-16 characters, else over a buffer. Null with
// nothing pending on failure. The deflating member stores UTF-16 text below 256 as Latin-1.
JSAtom* AllocateAtom(JSContext* aCx, const void* aChars, size_t aLength, bool aLatin1,
                     HashNumber aHash);
JSAtom* AllocateAtomDeflating(JSContext* aCx, const char16_t* aChars, size_t aLength,
                              HashNumber aHash);

// Frees what a dying string owns (its malloc buffer, its reference to a shared buffer, the
// embedder's characters through the external callbacks) and takes its characters off the zone's
// malloc counter. Sweeping calls it for dead tenured strings; runtime teardown for all.
void FinalizeString(JSString* aString);
// Gives sweeping FinalizeString for dead strings and atoms, and the sweep of zone-local symbol
// handles.
void InstallStringFinalizer();
// Zone and runtime teardown: finalizes every string cell of the zone, or of every zone.
void FinalizeZoneStrings(gc::ZoneHeap* aZone);
void FinalizeAllStrings(JSRuntime* aRuntime);

// The engine's cell hooks over the heap: atoms and symbols are cells of the current zone (the
// atoms zone when atomizing), and runtime destruction finalizes every string (before the heap
// goes). Error objects stay with the hooks given.
EngineCellHooks HeapStringCellHooks(const EngineCellHooks& aOthers);

// A symbol cell in the current zone; null (nothing reported) on failure. Hashes for new symbols
// come from NewSymbolHash.
JS::Symbol* NewSymbolCell(JSContext* aCx, uint32_t aCode, JSAtom* aDescription, HashNumber aHash);
HashNumber NewSymbolHash();

// Bytes of characters a string owns, as its zone's malloc counter holds them.
size_t OwnedCharsSize(const JSString* aString);

// Whether every unit is below 256.
bool CanDeflate(const char16_t* aChars, size_t aLength);
void NarrowChars(Latin1Char* aDest, const char16_t* aSrc, size_t aLength);
void WidenChars(char16_t* aDest, const Latin1Char* aSrc, size_t aLength);

namespace detail {
// Tests only: the next aCount string allocations (cells and buffers) succeed, the one after
// fails; SIZE_MAX turns failures off.
void FailStringAllocationAfterForTesting(size_t aCount);
// Tests only: whether the injected failure has fired since the last call above.
bool StringAllocationFailureFired();
}  // namespace detail

}  // namespace js

#endif  // JS_SRC_VM_STRINGCREATION_H_
