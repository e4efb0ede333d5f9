/*
 * Makes string cells, atoms and symbols, finds room for their characters and gives it back when
 * the cells die. The string creators try a static string for very short text, then an inline cell,
 * then a buffer from ChooseBuffer that is handed to a cell. Until a cell takes it, the buffer sits
 * in an OwnedChars holder, which frees it on an early return; the handover releases the holder and
 * adds the bytes to the zone's count. FinalizeString undoes both, going by the string's flags.
 * ShouldFailAllocation sits in front of the allocations so that tests can make a chosen one fail.
 */
#include "js/src/vm/StringCreation.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <utility>

#include "js/src/gc/Sweeping.h"
#include "js/src/gc/GCReasons.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/HeapIteration.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/EngineCellHooks.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqTSubstring.h"

namespace js {

namespace {

// SIZE_MAX means no failure is armed; any other value is the number of allocations still let
// through.
std::atomic<size_t> sAllocationsBeforeFailure{SIZE_MAX};
std::atomic<bool> sFailureFired{false};

// The injected failure point of every string allocation.
bool ShouldFailAllocation() {
  size_t left = sAllocationsBeforeFailure.load(std::memory_order_relaxed);
  if (left == SIZE_MAX) {
    return false;
  }
  // A count of 2 lets two calls pass (2 to 1, 1 to 0); the third fails, disarms the counter and
  // sets the fired flag, so one arming gives one failure.
  if (left == 0) {
    sAllocationsBeforeFailure.store(SIZE_MAX, std::memory_order_relaxed);
    sFailureFired.store(true, std::memory_order_relaxed);
    return true;
  }
  sAllocationsBeforeFailure.store(left - 1, std::memory_order_relaxed);
  return false;
}

halvane::StringBuffer* AllocSharedBuffer(size_t aStorageSize) {
  if (ShouldFailAllocation()) {
    return nullptr;
  }
  return halvane::StringBuffer::Alloc(aStorageSize);
}

template <typename CharT>
constexpr uint32_t LinearFlags() {
  return JSString::kLinearBit | (sizeof(CharT) == 1 ? JSString::kLatin1CharsBit : 0);
}

// Both sides have the same unit type, so nothing is narrowed here; NarrowChars does that.
template <typename CharT>
void CopyNarrowOrSame(CharT* aDest, const CharT* aSrc, size_t aLength) {
  memcpy(aDest, aSrc, aLength * sizeof(CharT));
}

}  // namespace

namespace detail {
void FailStringAllocationAfterForTesting(size_t aCount) {
  sFailureFired.store(false, std::memory_order_relaxed);
  sAllocationsBeforeFailure.store(aCount, std::memory_order_relaxed);
}
bool StringAllocationFailureFired() { return sFailureFired.load(std::memory_order_relaxed); }
}  // namespace detail

bool CanDeflate(const char16_t* aChars, size_t aLength) {
  // OR-ing blocks of units lets the compiler vectorise the scan.
  size_t i = 0;
  // A unit above 255 leaves a high bit in the OR: 0x41 | 0x100 is 0x141. Testing after each block
  // of 16 ends the scan early when a wide unit comes soon. Empty text passes.
  for (; i + 16 <= aLength; i += 16) {
    char16_t acc = 0;
    for (size_t j = 0; j < 16; ++j) {
      acc |= aChars[i + j];
    }
    if (acc > 0xFF) {
      return false;
    }
  }
  char16_t acc = 0;
  for (; i < aLength; ++i) {
    acc |= aChars[i];
  }
  return acc <= 0xFF;
}

// Keeps the low byte of each unit, so 0x141 becomes 0x41. Callers that must keep the text run
// CanDeflate first.
void NarrowChars(Latin1Char* aDest, const char16_t* aSrc, size_t aLength) {
  for (size_t i = 0; i < aLength; ++i) {
    aDest[i] = Latin1Char(aSrc[i]);
  }
}

void WidenChars(char16_t* aDest, const Latin1Char* aSrc, size_t aLength) {
  halvane::detail::WidenBytes(reinterpret_cast<const char*>(aSrc), aLength, aDest);
}

// The cell comes back without a string header, so the caller must run InitHeader before anything
// reads the string. On null, the AllowGC::Yes form has an exception pending, while the No form
// reports nothing here.
JSString* AllocateStringCell(JSContext* aCx, gc::AllocKind aKind, InitialHeap aHeap,
                             AllowGC aAllowGC) {
  // The nursery takes default-heap requests here once it exists; until then string cells are
  // tenured whatever the request.
  (void)aHeap;
  if (ShouldFailAllocation()) {
    if (aAllowGC == AllowGC::Yes) {
      aCx->ReportOutOfMemory();
    }
    return nullptr;
  }
  gc::Cell* cell = aAllowGC == AllowGC::Yes ? gc::AllocateTenuredCell(aCx, aKind)
                                            : gc::TryAllocateTenuredCell(aCx, aKind);
  // Reports only when the allocator has not already left an exception of its own.
  if (!cell && aAllowGC == AllowGC::Yes && !aCx->IsExceptionPending()) {
    aCx->ReportOutOfMemory();
  }
  return reinterpret_cast<JSString*>(cell);
}

void AddStringCharsMemory(gc::ZoneHeap* aZone, size_t aBytes) {
  if (!aBytes) {
    return;
  }
  aZone->addMallocBytes(aBytes);
}

// The bytes must be exactly those added earlier, because the subtraction is unchecked;
// OwnedCharsSize works them out from the string.
void RemoveStringCharsMemory(gc::ZoneHeap* aZone, size_t aBytes) {
  aZone->mallocHeapSize.fetch_sub(aBytes, std::memory_order_relaxed);
}

// The source is emptied without freeing, so one holder at a time owns the buffer.
OwnedChars::OwnedChars(OwnedChars&& aOther) noexcept
    : mChars(aOther.mChars), mLength(aOther.mLength), mLatin1(aOther.mLatin1), mKind(aOther.mKind) {
  aOther.release();
}

OwnedChars& OwnedChars::operator=(OwnedChars&& aOther) noexcept {
  // Without this test, self-assignment would free the buffer in reset and then go on holding it.
  if (this != &aOther) {
    reset();
    mChars = aOther.mChars;
    mLength = aOther.mLength;
    mLatin1 = aOther.mLatin1;
    mKind = aOther.mKind;
    aOther.release();
  }
  return *this;
}

// Each kind goes back the way it came: a shared buffer loses one reference, malloc memory goes to
// js_free. A nursery buffer is only forgotten.
void OwnedChars::reset() {
  switch (mKind) {
    case Kind::SharedBuffer:
      halvane::StringBuffer::FromData(mChars)->Release();
      break;
    case Kind::Malloc:
      js_free(mChars);
      break;
    case Kind::Nursery:
    case Kind::None:
      break;
  }
  release();
}

namespace {

// The buffer-choice rule; false with the failure reported when aCx is given.
bool ChooseBuffer(JSContext* aCx, size_t aLength, bool aLatin1, OwnedChars* aOut) {
  size_t width = aLatin1 ? 1 : 2;
  size_t bytes = aLength * width;
  // Small text gets plain malloc memory with no terminator; from the threshold on it gets a
  // reference-counted buffer with one more unit for a zero. Later code tells the two apart by the
  // holder's kind, then by the string's shared-buffer flag.
  if (bytes < kSharedStringBufferMinBytes) {
    if (ShouldFailAllocation()) {
      if (aCx) {
        aCx->ReportOutOfMemory();
      }
      return false;
    }
    size_t request = bytes ? bytes : 1;
    void* p = js_arena_malloc(StringBufferArena, request);
    if (!p && aCx) {
      p = RuntimeRetryAllocationAfterOOM(aCx->runtime(), AllocFunction::Malloc, StringBufferArena,
                                         request, nullptr, aCx);
    }
    if (!p) {
      return false;
    }
    *aOut = OwnedChars(p, aLength, aLatin1, OwnedChars::Kind::Malloc);
    return true;
  }
  // Shared buffers keep the reference count and storage size in 32 bits.
  uint32_t low = uint32_t(aLength);
  // low is cut to 32 bits, so the full length is tested first: 2^32 + 5 would look like 5. The
  // longest Latin-1 text allowed, 0xFFFFFFF6, takes 0xFFFFFFF7 bytes with its terminator; the
  // longest two-byte one, 0x7FFFFFFA units, takes 0xFFFFFFF6.
  bool overflow = aLatin1 ? (aLength >= (uint64_t(1) << 32) || low >= 0xFFFFFFF7u)
                          : (aLength > 0xFFFFFFFFu || low > 0x7FFFFFFAu);
  if (overflow) {
    if (aCx) {
      aCx->ReportAllocationOverflow();
    }
    return false;
  }
  halvane::StringBuffer* buffer = AllocSharedBuffer(bytes + width);
  if (!buffer) {
    if (aCx) {
      aCx->ReportOutOfMemory();
    }
    return false;
  }
  memset(static_cast<char*>(buffer->Data()) + bytes, 0, width);
  *aOut = OwnedChars(buffer->Data(), aLength, aLatin1, OwnedChars::Kind::SharedBuffer);
  return true;
}

}  // namespace

bool AllocStringChars(JSContext* aCx, size_t aLength, bool aLatin1, OwnedChars* aOut) {
  return ChooseBuffer(aCx, aLength, aLatin1, aOut);
}

// Failure shows only in the holder, whose kind is then None. ChooseBuffer has reported on aCx by
// then, so the exception is cleared to let the caller carry on without a buffer.
void AllocHeapChars(JSContext* aCx, size_t aLength, bool aLatin1, OwnedChars* aOut) {
  if (!ChooseBuffer(aCx, aLength, aLatin1, aOut)) {
    aCx->ClearExceptionIfThrowing();
    *aOut = OwnedChars(nullptr, 0, aLatin1, OwnedChars::Kind::None);
  }
}

// Null is not an error; it means the caller has to make the string itself. The table may be unset,
// in which case only the empty string is found.
template <typename CharT>
JSAtom* LookupStaticString(JSContext* aCx, const CharT* aChars, size_t aLength) {
  JSRuntime* rt = aCx->runtime();
  if (aLength == 0) {
    return rt->emptyString;
  }
  if (aLength > 2 || !rt->staticStrings) {
    return nullptr;
  }
  return rt->staticStrings->Lookup(aChars, aLength);
}
template JSAtom* LookupStaticString(JSContext*, const Latin1Char*, size_t);
template JSAtom* LookupStaticString(JSContext*, const char16_t*, size_t);

// aLength must pass CanBeInline for this width. Short text takes an ordinary string cell, longer
// text the fat-inline kind. The characters are not written yet on return, and the pointer given
// back leads into the cell itself, so the caller fills them before doing anything that could
// collect.
template <typename CharT>
JSString* NewInlineString(JSContext* aCx, size_t aLength, CharT** aChars, InitialHeap aHeap,
                          AllowGC aAllowGC) {
  bool thin = aLength <= JSString::kMaxThinInline<CharT>;
  JSString* str = AllocateStringCell(
      aCx, thin ? gc::AllocKind::String : gc::AllocKind::FatInlineString, aHeap, aAllowGC);
  if (!str) {
    return nullptr;
  }
  uint32_t flags = (thin ? JSString::kThinInlineFlags : JSString::kFatInlineFlags) |
                   (sizeof(CharT) == 1 ? JSString::kLatin1CharsBit : 0);
  str->InitHeader(flags, uint32_t(aLength));
  *aChars = static_cast<CharT*>(str->InlineStorage());
  return str;
}
template JSString* NewInlineString(JSContext*, size_t, Latin1Char**, InitialHeap, AllowGC);
template JSString* NewInlineString(JSContext*, size_t, char16_t**, InitialHeap, AllowGC);

// Ownership passes only once the cell exists: on a null return aChars still owns the buffer. The
// text is used as it stands, so a shared buffer must already end in a zero.
JSString* NewLinearStringFromOwnedChars(JSContext* aCx, OwnedChars& aChars, InitialHeap aHeap,
                                        AllowGC aAllowGC) {
  JSString* str = AllocateStringCell(aCx, gc::AllocKind::String, aHeap, aAllowGC);
  if (!str) {
    return nullptr;
  }
  // A tenured string never keeps a nursery buffer.
  if (aChars.kind() == OwnedChars::Kind::Nursery) {
    void* moved = js_arena_malloc(StringBufferArena, aChars.byteSize());
    if (!moved) {
      CrashOnUnhandlableOOM("moving nursery buffer to heap");
    }
    memcpy(moved, aChars.data(), aChars.byteSize());
    aChars = OwnedChars(moved, aChars.length(), aChars.isLatin1(), OwnedChars::Kind::Malloc);
  }
  uint32_t flags = JSString::kLinearBit | (aChars.isLatin1() ? JSString::kLatin1CharsBit : 0) |
                   (aChars.kind() == OwnedChars::Kind::SharedBuffer ? JSString::kSharedBufferBit : 0);
  str->InitHeader(flags, uint32_t(aChars.length()));
  str->SetCharsPointer(aChars.data());
  // The size has to be taken before release empties the holder.
  AddStringCharsMemory(reinterpret_cast<gc::Cell*>(str)->zoneHeap(), aChars.byteSize());
  aChars.release();
  return str;
}

// The caller has already checked kMaxLength. In the inline case aChars is read after an allocation
// that may collect, so it must not point to memory a collection can move or free.
template <AllowGC kAllowGC, typename CharT>
JSString* NewStringCopyNonStatic(JSContext* aCx, const CharT* aChars, size_t aLength,
                                 InitialHeap aHeap) {
  if (CanBeInline<CharT>(aLength)) {
    CharT* dest;
    JSString* str = NewInlineString<CharT>(aCx, aLength, &dest, aHeap, kAllowGC);
    if (str) {
      CopyNarrowOrSame(dest, aChars, aLength);
    }
    return str;
  }
  OwnedChars chars;
  if (!ChooseBuffer(aCx, aLength, sizeof(CharT) == 1, &chars)) {
    // ChooseBuffer reports whenever it has a context; the no-GC form must leave nothing pending.
    if (kAllowGC == AllowGC::No) {
      aCx->ClearExceptionIfThrowing();
    }
    return nullptr;
  }
  memcpy(chars.data(), aChars, aLength * sizeof(CharT));
  // On failure the holder frees the buffer.
  return NewLinearStringFromOwnedChars(aCx, chars, aHeap, kAllowGC);
}
template JSString* NewStringCopyNonStatic<AllowGC::Yes>(JSContext*, const Latin1Char*, size_t,
                                                        InitialHeap);
template JSString* NewStringCopyNonStatic<AllowGC::Yes>(JSContext*, const char16_t*, size_t,
                                                        InitialHeap);
template JSString* NewStringCopyNonStatic<AllowGC::No>(JSContext*, const Latin1Char*, size_t,
                                                       InitialHeap);
template JSString* NewStringCopyNonStatic<AllowGC::No>(JSContext*, const char16_t*, size_t,
                                                       InitialHeap);

// Keeps the width it is given: two-byte text stays two-byte even when its units would fit Latin-1.
// NewStringCopyTwoByte is the form that narrows.
template <AllowGC kAllowGC, typename CharT>
JSString* NewStringCopyNDontDeflate(JSContext* aCx, const CharT* aChars, size_t aLength,
                                    InitialHeap aHeap) {
  if (aLength <= 2) {
    if (JSAtom* atom = LookupStaticString(aCx, aChars, aLength)) {
      return atom;
    }
  }
  if (aLength > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  return NewStringCopyNonStatic<kAllowGC>(aCx, aChars, aLength, aHeap);
}
template JSString* NewStringCopyNDontDeflate<AllowGC::Yes>(JSContext*, const Latin1Char*, size_t,
                                                           InitialHeap);
template JSString* NewStringCopyNDontDeflate<AllowGC::Yes>(JSContext*, const char16_t*, size_t,
                                                           InitialHeap);
template JSString* NewStringCopyNDontDeflate<AllowGC::No>(JSContext*, const Latin1Char*, size_t,
                                                          InitialHeap);
template JSString* NewStringCopyNDontDeflate<AllowGC::No>(JSContext*, const char16_t*, size_t,
                                                          InitialHeap);

JSString* NewStringCopyLatin1(JSContext* aCx, const Latin1Char* aChars, size_t aLength,
                              InitialHeap aHeap) {
  return NewStringCopyNDontDeflate<AllowGC::Yes>(aCx, aChars, aLength, aHeap);
}

// The caller must have run CanDeflate, as units above 255 would lose their high byte. The text is
// only read, so its buffer stays with the caller.
JSString* NewStringDeflated(JSContext* aCx, const char16_t* aChars, size_t aLength,
                            InitialHeap aHeap) {
  if (aLength <= 2) {
    if (JSAtom* atom = LookupStaticString(aCx, aChars, aLength)) {
      return atom;
    }
  }
  if (CanBeInline<Latin1Char>(aLength)) {
    Latin1Char* dest;
    JSString* str = NewInlineString<Latin1Char>(aCx, aLength, &dest, aHeap);
    if (str) {
      NarrowChars(dest, aChars, aLength);
    }
    return str;
  }
  if (aLength > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  OwnedChars chars;
  if (!ChooseBuffer(aCx, aLength, true, &chars)) {
    return nullptr;
  }
  NarrowChars(static_cast<Latin1Char*>(chars.data()), aChars, aLength);
  return NewLinearStringFromOwnedChars(aCx, chars, aHeap);
}

JSString* NewStringCopyTwoByte(JSContext* aCx, const char16_t* aChars, size_t aLength,
                               InitialHeap aHeap) {
  // The length is tested first so that text bound to be refused is not scanned; the call below
  // then reports the overflow.
  if (aLength <= JSString::kMaxLength && CanDeflate(aChars, aLength)) {
    return NewStringDeflated(aCx, aChars, aLength, aHeap);
  }
  return NewStringCopyNDontDeflate<AllowGC::Yes>(aCx, aChars, aLength, aHeap);
}

template <typename CharT>
JSString* NewStringDontDeflate(JSContext* aCx, CharT* aChars, size_t aLength, InitialHeap aHeap) {
  // The holder frees the caller's buffer on every way out that does not take it.
  OwnedChars owned(aChars, aLength, sizeof(CharT) == 1, OwnedChars::Kind::Malloc);
  if (aLength <= 2) {
    if (JSAtom* atom = LookupStaticString(aCx, aChars, aLength)) {
      return atom;
    }
  }
  if (CanBeInline<CharT>(aLength)) {
    CharT* dest;
    JSString* str = NewInlineString<CharT>(aCx, aLength, &dest, aHeap);
    if (str) {
      CopyNarrowOrSame(dest, aChars, aLength);
    }
    return str;
  }
  if (aLength > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  // Long text keeps the caller's malloc buffer whatever its size, so this path makes no shared
  // buffer.
  return NewLinearStringFromOwnedChars(aCx, owned, aHeap);
}
template JSString* NewStringDontDeflate(JSContext*, Latin1Char*, size_t, InitialHeap);
template JSString* NewStringDontDeflate(JSContext*, char16_t*, size_t, InitialHeap);

template <typename CharT>
JSString* NewString(JSContext* aCx, CharT* aChars, size_t aLength, InitialHeap aHeap) {
  if constexpr (sizeof(CharT) == 2) {
    if (aLength <= JSString::kMaxLength && CanDeflate(aChars, aLength)) {
      JSString* str = NewStringDeflated(aCx, aChars, aLength, aHeap);
      // NewStringDeflated only read the text, so the passed buffer has to be freed here, on
      // failure as well.
      js_free(aChars);
      return str;
    }
  }
  return NewStringDontDeflate(aCx, aChars, aLength, aHeap);
}
template JSString* NewString(JSContext*, Latin1Char*, size_t, InitialHeap);
template JSString* NewString(JSContext*, char16_t*, size_t, InitialHeap);

// Takes the buffer over, so it must be one that js_free accepts, and it must end in a zero. Bytes
// are read as Latin-1, not UTF-8: 0xC3 0xA9 gives two characters.
JSString* NewStringFromOwnedCString(JSContext* aCx, char* aChars, InitialHeap aHeap) {
  return NewStringDontDeflate(aCx, reinterpret_cast<Latin1Char*>(aChars), strlen(aChars), aHeap);
}

JSString* NewStringCopyUTF8N(JSContext* aCx, std::span<const char> aBytes, InitialHeap aHeap) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(aBytes.data());
  size_t n = aBytes.size();
  bool ascii = true;
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Pure ASCII has the same bytes in Latin-1, so it is copied without decoding.
  if (ascii) {
    if (n <= 2) {
      if (JSAtom* atom = LookupStaticString(aCx, bytes, n)) {
        return atom;
      }
    }
    if (n > JSString::kMaxLength) {
      aCx->ReportAllocationOverflow();
      return nullptr;
    }
    return NewStringCopyNonStatic<AllowGC::Yes>(aCx, bytes, n, aHeap);
  }
  // Malformed text is an error, at the offset of its first bad unit.
  size_t unitCount;
  bool latin1;
  HashNumber hash;
  size_t bad;
  if (!MeasureUTF8(aBytes.data(), n, &unitCount, &latin1, &hash, &bad)) {
    char offset[24];
    snprintf(offset, sizeof(offset), "%zu", bad);
    (void)ReportErrorNumberASCII(aCx, JSMSG_MALFORMED_UTF8_CHAR, offset);  // false: an error
    return nullptr;
  }
  if (unitCount > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  // Decoding never yields more UTF-16 units than bytes; the converter uses the rest as scratch.
  auto* units = ShouldFailAllocation()
                    ? nullptr
                    : static_cast<char16_t*>(js_arena_malloc(StringBufferArena, n * sizeof(char16_t)));
  if (!units) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  size_t count = halvane::detail::ConvertUtf8ToUtf16(aBytes.data(), n, units);
  // The bytes 0xC3 0xA9 get room for two units but decode to one, 0xE9, which fits Latin-1 and
  // ends as a one-character narrow string. That path only reads units, hence the free; the wide
  // path below hands units over instead.
  if (CanDeflate(units, count)) {
    JSString* str = NewStringDeflated(aCx, units, count, aHeap);
    js_free(units);
    return str;
  }
  return NewStringDontDeflate(aCx, units, count, aHeap);
}

namespace {

// Cells are asked for without collecting, and failure is a plain null with nothing left pending by
// the buffer step. aHash is stored as given, so it must be the hash of these very characters.
template <typename CharT>
JSAtom* AllocateAtomImpl(JSContext* aCx, const CharT* aChars, size_t aLength, HashNumber aHash) {
  constexpr bool kLatin1 = sizeof(CharT) == 1;
  // There is no thin form for atoms: even one character takes a fat-inline atom cell.
  if (aLength <= JSString::kMaxFatInlineAtom<CharT>) {
    auto* atom = static_cast<JSAtom*>(
        AllocateStringCell(aCx, gc::AllocKind::FatInlineAtom, InitialHeap::Tenured, AllowGC::No));
    if (!atom) {
      return nullptr;
    }
    atom->InitHeader(JSString::kFatInlineFlags | JSString::kAtomBit |
                         (kLatin1 ? JSString::kLatin1CharsBit : 0),
                     uint32_t(aLength));
    memcpy(atom->InlineStorage(), aChars, aLength * sizeof(CharT));
    atom->SetHash(aHash);
    return atom;
  }
  OwnedChars chars;
  if (!ChooseBuffer(aCx, aLength, kLatin1, &chars)) {
    aCx->ClearExceptionIfThrowing();
    return nullptr;
  }
  memcpy(chars.data(), aChars, aLength * sizeof(CharT));
  auto* atom = static_cast<JSAtom*>(
      AllocateStringCell(aCx, gc::AllocKind::Atom, InitialHeap::Tenured, AllowGC::No));
  if (!atom) {
    return nullptr;  // the holder releases the buffer
  }
  atom->InitHeader(JSString::kLinearBit | JSString::kAtomBit |
                       (kLatin1 ? JSString::kLatin1CharsBit : 0) |
                       (chars.kind() == OwnedChars::Kind::SharedBuffer ? JSString::kSharedBufferBit
                                                                        : 0),
                   uint32_t(aLength));
  atom->SetCharsPointer(chars.data());
  atom->SetHash(aHash);
  AddStringCharsMemory(reinterpret_cast<gc::Cell*>(atom)->zoneHeap(), chars.byteSize());
  chars.release();
  return atom;
}

}  // namespace

template <typename CharT>
bool StringChars<CharT>::maybeAlloc(JSContext* aCx, size_t aLength, InitialHeap) {
  // Text this short stays in the builder's inline room, and no buffer is made.
  if (aLength <= kInlineLength) return true;
  if (aLength > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return false;
  }
  OwnedChars chars;
  if (!ChooseBuffer(aCx, aLength, sizeof(CharT) == 1, &chars)) return false;
  mOwned = std::move(chars);
  return true;
}

// Characters up to the smaller of the two lengths are kept. If a new block for an existing shared
// or malloc buffer cannot be had, the old one is freed too, so the caller must give up the text.
template <typename CharT>
bool StringChars<CharT>::maybeRealloc(JSContext* aCx, size_t aOldLength, size_t aNewLength,
                                      InitialHeap) {
  if (aNewLength <= kInlineLength) return true;
  if (aNewLength > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return false;
  }
  constexpr bool kLatin1 = sizeof(CharT) == 1;
  const size_t newBytes = aNewLength * sizeof(CharT);
  switch (mOwned.kind()) {
    case OwnedChars::Kind::SharedBuffer: {
      // A shared buffer stays one, whatever the new size: the embedding may be sharing the
      // builder's result without a copy.
      halvane::StringBuffer* grown = AllocSharedBuffer(newBytes + sizeof(CharT));
      if (!grown) {
        mOwned.reset();
        aCx->ReportOutOfMemory();
        return false;
      }
      memcpy(grown->Data(), mOwned.data(), std::min(aOldLength, aNewLength) * sizeof(CharT));
      static_cast<CharT*>(grown->Data())[aNewLength] = CharT(0);
      // The assignment drops the reference to the old buffer, so it has to follow the copy.
      mOwned = OwnedChars(grown->Data(), aNewLength, kLatin1, OwnedChars::Kind::SharedBuffer);
      return true;
    }
    case OwnedChars::Kind::Malloc: {
      if (ShouldFailAllocation()) {
        mOwned.reset();
        aCx->ReportOutOfMemory();
        return false;
      }
      void* old = mOwned.data();
      void* p = js_arena_realloc(StringBufferArena, old, newBytes);
      if (!p) {
        // A failed realloc leaves the old block valid, so it can go into a second attempt, and it
        // must be freed if that fails as well.
        p = RuntimeRetryAllocationAfterOOM(aCx->runtime(), AllocFunction::Realloc,
                                           StringBufferArena, newBytes, old, aCx);
      }
      if (!p) {
        mOwned.reset();
        return false;
      }
      // realloc has already consumed the old pointer; without this release the assignment would
      // free it a second time.
      mOwned.release();
      mOwned = OwnedChars(p, aNewLength, kLatin1, OwnedChars::Kind::Malloc);
      return true;
    }
    case OwnedChars::Kind::Nursery:
    case OwnedChars::Kind::None: {
      // From the inline room (or a nursery buffer, which cannot grow in place) to a new buffer.
      OwnedChars chars;
      if (!ChooseBuffer(aCx, aNewLength, kLatin1, &chars)) return false;
      // The whole inline room is copied, however much of it was written; the new buffer is longer
      // than kInlineLength, so it fits. The copy must come before mOwned is replaced.
      size_t keep = mOwned.empty() ? kInlineLength : std::min(aOldLength, aNewLength);
      memcpy(chars.data(), data(), keep * sizeof(CharT));
      mOwned = std::move(chars);
      return true;
    }
  }
  return false;
}

template <typename CharT>
JSString* StringChars<CharT>::toString(JSContext* aCx, size_t aLength, InitialHeap aHeap,
                                       bool aStatic) {
  if (aLength > kInlineLength) {
    // The holder's buffer may be longer than the text; the string takes it for aLength
    // characters.
    void* chars = mOwned.data();
    OwnedChars::Kind kind = mOwned.kind();
    // The terminator moves to the real end: a buffer made for 2000 units with 1500 used gets its
    // zero at index 1500.
    if (kind == OwnedChars::Kind::SharedBuffer) static_cast<CharT*>(chars)[aLength] = CharT(0);
    // Forgotten first and then wrapped again with the text's length, so the assignment frees
    // nothing. The string is counted by aLength, which is also what OwnedCharsSize gives later. If
    // no cell can be had, mOwned keeps the buffer.
    mOwned.release();
    mOwned = OwnedChars(chars, aLength, sizeof(CharT) == 1, kind);
    return NewLinearStringFromOwnedChars(aCx, mOwned, aHeap);
  }
  const CharT* text = data();
  // With aStatic false the table is passed over, so even short text gets a cell of its own.
  if (aStatic && aLength <= 2) {
    if (JSAtom* atom = LookupStaticString(aCx, text, aLength)) return atom;
  }
  CharT* dest;
  JSString* str = NewInlineString<CharT>(aCx, aLength, &dest, aHeap);
  if (str) memcpy(dest, text, aLength * sizeof(CharT));
  return str;
}

template <typename CharT>
JSString* StringChars<CharT>::toStringDontDeflate(JSContext* aCx, size_t aLength,
                                                  InitialHeap aHeap) {
  return toString(aCx, aLength, aHeap, true);
}

template <typename CharT>
JSString* StringChars<CharT>::toStringDontDeflateNonStatic(JSContext* aCx, size_t aLength,
                                                           InitialHeap aHeap) {
  return toString(aCx, aLength, aHeap, false);
}

template class StringChars<Latin1Char>;
template class StringChars<char16_t>;

JSAtom* AllocateAtom(JSContext* aCx, const void* aChars, size_t aLength, bool aLatin1,
                     HashNumber aHash) {
  return aLatin1 ? AllocateAtomImpl(aCx, static_cast<const Latin1Char*>(aChars), aLength, aHash)
                 : AllocateAtomImpl(aCx, static_cast<const char16_t*>(aChars), aLength, aHash);
}

// Atoms made here are two-byte only when some unit is above 255. The hash is passed on unchanged,
// so it must not depend on the width the text is stored in.
JSAtom* AllocateAtomDeflating(JSContext* aCx, const char16_t* aChars, size_t aLength,
                              HashNumber aHash) {
  if (!CanDeflate(aChars, aLength)) {
    return AllocateAtomImpl(aCx, aChars, aLength, aHash);
  }
  // AllocateAtomImpl copies the text, so neither this array nor the heap block used for longer
  // text has to outlive the call.
  Latin1Char inlineChars[JSString::kFatInlineAtomBytes];
  if (aLength <= sizeof(inlineChars)) {
    NarrowChars(inlineChars, aChars, aLength);
    return AllocateAtomImpl(aCx, inlineChars, aLength, aHash);
  }
  auto* narrow = static_cast<Latin1Char*>(js_arena_malloc(MallocArena, aLength));
  if (!narrow) {
    return nullptr;
  }
  NarrowChars(narrow, aChars, aLength);
  JSAtom* atom = AllocateAtomImpl(aCx, narrow, aLength, aHash);
  js_free(narrow);
  return atom;
}

// Must agree with what was added to the zone when the string got its buffer: capacity if
// extensible, otherwise length, without the terminator. A two-byte string of 10 units with
// capacity 16 gives 32 bytes. Strings that borrow their characters or hold them inline give 0.
size_t OwnedCharsSize(const JSString* aString) {
  uint32_t flags = aString->Flags();
  size_t width = aString->HasLatin1Chars() ? 1 : 2;
  if (flags & JSString::kSharedBufferBit) {
    return (aString->IsExtensible() ? aString->Capacity() : aString->Length()) * width;
  }
  if (!aString->IsLinear() || aString->IsDependent() || aString->IsInline() ||
      (!aString->IsAtom() && aString->IsExternal())) {
    return 0;
  }
  return (aString->IsExtensible() ? aString->Capacity() : aString->Length()) * width;
}

// Ropes, dependent and inline strings have no buffer of their own. For the others the size is
// worked out before the header is reset, as it comes from the flags and the length. External
// characters go back through their callback, and their size is computed here because
// OwnedCharsSize gives 0 for them.
void FinalizeString(JSString* aString) {
  if (!aString->IsLinear() || aString->IsDependent() || aString->IsInline()) {
    return;
  }
  auto* cell = reinterpret_cast<gc::Cell*>(aString);
  if (aString->IsExternal()) {
    const JSExternalStringCallbacks* callbacks = aString->ExternalCallbacks();
    RemoveStringCharsMemory(cell->zoneHeap(), aString->Length() * (aString->HasLatin1Chars() ? 1 : 2));
    if (aString->HasLatin1Chars()) {
      callbacks->finalize(const_cast<Latin1Char*>(aString->Latin1Chars()));
    } else {
      callbacks->finalize(const_cast<char16_t*>(aString->TwoByteChars()));
    }
  } else {
    RemoveStringCharsMemory(cell->zoneHeap(), OwnedCharsSize(aString));
    void* chars = const_cast<void*>(aString->RawChars());
    if (aString->HasSharedBuffer()) {
      halvane::StringBuffer::FromData(chars)->Release();
    } else {
      js_free(chars);
    }
  }
  // Harmless from here on: an empty Latin-1 string without characters.
  aString->InitHeader(JSString::kLinearBit | JSString::kLatin1CharsBit, 0);
  aString->SetCharsPointer(nullptr);
}

namespace {
// Zone-local symbol handles do not keep their symbols alive.
void SweepSymbolHandles(gc::ZoneHeap* aZone) {
  auto& table = aZone->zone->symbolHandles;
  // Entries are removed through the iterator, so the table can shrink during the walk.
  for (auto it = std::remove_reference_t<decltype(table)>::ModIterator(table); !it.Done(); it.Next()) {
    if (gc::IsAboutToBeFinalized(reinterpret_cast<gc::Cell*>(it.Get().value))) {
      it.RemoveCurrent();
    }
  }
}
}  // namespace

void InstallStringFinalizer() {
  // Starts from the hooks now in place, so that the ones not set here survive the install.
  gc::CellSweepingHooks finalizers = gc::GetCellSweepingHooks();
  finalizers.finalizeString = FinalizeString;
  finalizers.sweepSymbolHandles = SweepSymbolHandles;
  gc::CellSweepingSeam().Install(finalizers);
}

void FinalizeZoneStrings(gc::ZoneHeap* aZone) {
  gc::ForEachArena(aZone, [](gc::Arena* aArena) {
    // An arena has one allocation kind, so a single test decides for all its cells and makes the
    // cast to JSString below valid.
    if (gc::MapAllocToTraceKind(aArena->allocKind) != JS::TraceKind::String) {
      return;
    }
    gc::ForEachAllocatedCell(aArena, [](gc::Cell* aCell) {
      FinalizeString(reinterpret_cast<JSString*>(aCell));
    });
  });
}

// Character buffers and external text live outside the cells, so letting go of the cells alone
// would leak the former and skip the callbacks of the latter. A runtime without a gc has no zones
// to visit.
void FinalizeAllStrings(JSRuntime* aRuntime) {
  if (!aRuntime->gc) {
    return;
  }
  for (gc::ZoneHeap* zone : aRuntime->gc->zones) {
    FinalizeZoneStrings(zone);
  }
}

namespace {

HashNumber NextSymbolHash() {
  // A process-wide xorshift sequence; symbol hashes only need to spread.
  static std::atomic<uint64_t> sState{0x9E3779B97F4A7C15ull};
  uint64_t x = sState.load(std::memory_order_relaxed);
  uint64_t next;
  // If another thread has moved the state on, compare_exchange_weak loads the new value into x and
  // the step is computed again, so no two callers take the same step. The shifts never turn a
  // nonzero state into zero, but zero would stay zero, so the seed must not be zero.
  do {
    next = x;
    next ^= next << 13;
    next ^= next >> 7;
    next ^= next << 17;
  } while (!sState.compare_exchange_weak(x, next, std::memory_order_relaxed));
  return HashNumber(next >> 32);
}

}  // namespace

// Nothing is reported here; a null return is the sign of failure.
JS::Symbol* NewSymbolCell(JSContext* aCx, uint32_t aCode, JSAtom* aDescription, HashNumber aHash) {
  auto* symbol = reinterpret_cast<JS::Symbol*>(gc::TryAllocateTenuredCell(aCx, gc::AllocKind::Symbol));
  if (!symbol || ShouldFailAllocation()) {
    return nullptr;
  }
  symbol->Init(aCode, aDescription, aHash);
  return symbol;
}

HashNumber NewSymbolHash() { return NextSymbolHash(); }

EngineCellHooks HeapStringCellHooks(const EngineCellHooks& aOthers) {
  // Works on a copy, so hooks not set below keep the values passed in.
  EngineCellHooks hooks = aOthers;
  hooks.newAtom = [](JSContext* aCx, const void* aChars, uint32_t aLength, bool aLatin1,
                     HashNumber aHash) { return AllocateAtom(aCx, aChars, aLength, aLatin1, aHash); };
  hooks.newSymbol = [](JSContext* aCx, uint32_t aCode, JSAtom* aDescription) {
    // The hash is the next in the sequence, not one made from the description, so symbols with
    // equal descriptions still spread.
    return NewSymbolCell(aCx, aCode, aDescription, NextSymbolHash());
  };
  hooks.finishRuntimeCells = [](JSRuntime* aRuntime) { FinalizeAllStrings(aRuntime); };
  hooks.atomMarkingBit = [](const void* aCell) {
    return gc::AtomBitFor(static_cast<const gc::Cell*>(aCell));
  };
  return hooks;
}

}  // namespace js
