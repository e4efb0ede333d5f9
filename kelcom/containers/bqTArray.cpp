/*
 * Manages array storage as raw bytes, with the element size passed in, so the same code serves
 * every element type. The header pointer refers to the shared empty header, to the array's inline
 * buffer or to a malloc block, and only the last may be freed or reallocated. No constructor or
 * destructor runs here: the typed caller constructs into the gaps opened here and destroys
 * elements before their bytes are dropped. Moves and swaps either hand over a heap block or copy
 * bytes, depending on where each side's elements live.
 */
#include "kelcom/containers/bqTArray.h"

#include <stdlib.h>

#include "platform/hlvglue/HlvMemory.h"

// Its zero capacity sends a first append into growth, which replaces the pointer. Code that stores
// a length must rule this header out first.
alignas(8) const bqTArrayHeader gSharedEmptyArrayHeader = {0, 0, 0};

namespace {

constexpr size_t kHeaderSize = sizeof(bqTArrayHeader);
constexpr size_t kPowerOfTwoGrowthLimit = size_t(8) << 20;
constexpr size_t kLargeGrowthUnit = size_t(1) << 20;
constexpr size_t kSwapInlineBytes = 512;

[[noreturn]] void InfallibleFailure() { HLV_CRASH("Infallible bqTArray should never fail"); }

// Infallible growth goes through the support library, which stops the process on exhaustion.
void* AllocateBlock(size_t aBytes, bool aFallible) {
  return aFallible ? malloc(aBytes) : hlv_xmalloc(aBytes);
}

void* ReallocateBlock(void* aBlock, size_t aBytes, bool aFallible) {
  return aFallible ? realloc(aBlock, aBytes) : hlv_xrealloc(aBlock, aBytes);
}

// Gives 1 for 0 and 64 for 48. The caller passes sizes below 8 MiB, so the shift cannot wrap to
// zero.
size_t RoundUpPow2(size_t aValue) {
  size_t result = 1;
  while (result < aValue) {
    result <<= 1;
  }
  return result;
}

}  // namespace

// A fallible failure returns false with the old header and elements still in place. aCapacity must
// exceed the current capacity: a smaller request could reallocate a heap block below its live
// elements.
bool bqTArray_base::GrowCapacity(size_t aCapacity, size_t aElemSize, bool aFallible) {
  if (!ArrayByteSizeFits(aCapacity, aElemSize)) {
    if (aFallible) {
      return false;
    }
    halvane::AbortOnOutOfMemory(aCapacity * aElemSize);
    InfallibleFailure();
  }
  const size_t need = kHeaderSize + aCapacity * aElemSize;

  if (mHdr == EmptyHdr()) {
    // Arrays filled once from a known count waste nothing: the first block is exact.
    auto* header = static_cast<bqTArrayHeader*>(AllocateBlock(need, aFallible));
    if (!header) {
      return false;
    }
    header->mLength = 0;
    header->mCapacity = static_cast<uint32_t>(aCapacity);
    header->mIsAutoArray = 0;
    mHdr = header;
    return true;
  }

  size_t bytes;
  // Sizes include the header. Growing a heap array to ten 4-byte elements needs 48 bytes, takes 64
  // and yields a capacity of (64 - 8) / 4 = 14.
  if (need < kPowerOfTwoGrowthLimit) {
    bytes = RoundUpPow2(need);
  } else {
    // Large arrays grow by at least an eighth, in whole MiB, instead of doubling.
    const size_t current = kHeaderSize + size_t(mHdr->mCapacity) * aElemSize;
    // With 8-byte elements, a full 16 MiB block asked for one more element becomes 18 MiB.
    bytes = std::max(need, current + current / 8);
    bytes = (bytes + kLargeGrowthUnit - 1) & ~(kLargeGrowthUnit - 1);
  }

  bqTArrayHeader* header;
  // The inline buffer is part of the array object, so it cannot go to realloc. Copying the header
  // as well carries over the length and the inline flag.
  if (UsesAutoBuffer()) {
    header = static_cast<bqTArrayHeader*>(AllocateBlock(bytes, aFallible));
    if (!header) {
      return false;
    }
    memcpy(header, mHdr, kHeaderSize + size_t(mHdr->mLength) * aElemSize);
  } else {
    header = static_cast<bqTArrayHeader*>(ReallocateBlock(mHdr, bytes, aFallible));
    if (!header) {
      return false;
    }
  }
  // Bit 31 stays as it was, so an AutoTArray on the heap still knows it has an inline buffer.
  header->mCapacity = static_cast<uint32_t>(((bytes - kHeaderSize) / aElemSize) & 0x7FFFFFFFu);
  mHdr = header;
  return true;
}

void bqTArray_base::GrowCapacityInfallible(size_t aCapacity, size_t aElemSize) {
  GrowCapacity(aCapacity, aElemSize, false);
}

bool bqTArray_base::GrowCapacityFallible(size_t aCapacity, size_t aElemSize) {
  return GrowCapacity(aCapacity, aElemSize, true);
}

// Leaves the aCount new slots uninitialised but already counted in the length, so the caller must
// construct them at once. With length 5, aIndex 2 and aCount 3, elements 2 to 4 move to 5 to 7 and
// the length becomes 8.
bool bqTArray_base::OpenGap(size_t aIndex, size_t aCount, size_t aElemSize, bool aFallible) {
  const size_t length = mHdr->mLength;
  if (aIndex > length) [[unlikely]] {
    halvane::detail::InvalidArrayIndex_CRASH(aIndex, length);
  }
  const size_t newLength = length + aCount;
  if (newLength < length) {
    if (aFallible) {
      return false;
    }
    InfallibleFailure();
  }
  if (newLength > mHdr->mCapacity && !GrowCapacity(newLength, aElemSize, aFallible)) {
    return false;
  }
  // An empty request may still be on the shared header, which the length store below must not
  // touch.
  if (aCount == 0) {
    return true;
  }
  mHdr->mLength = static_cast<uint32_t>(newLength);
  if (aIndex != length) {
    char* base = reinterpret_cast<char*>(mHdr + 1);
    memmove(base + (aIndex + aCount) * aElemSize, base + aIndex * aElemSize,
            (length - aIndex) * aElemSize);
  }
  return true;
}

void bqTArray_base::OpenGapAt(size_t aIndex, size_t aCount, size_t aElemSize) {
  OpenGap(aIndex, aCount, aElemSize, false);
}

bool bqTArray_base::OpenGapAtFallible(size_t aIndex, size_t aCount, size_t aElemSize) {
  return OpenGap(aIndex, aCount, aElemSize, true);
}

void bqTArray_base::RemoveRange(size_t aStart, size_t aCount, size_t aElemSize) {
  const size_t length = mHdr->mLength;
  const size_t end = aStart + aCount;
  // The first test catches a sum that wrapped around.
  if (end < aStart || end > length) [[unlikely]] {
    halvane::detail::InvalidArrayIndex_CRASH(aStart, length);
  }
  if (aCount == 0) {
    return;
  }
  mHdr->mLength = static_cast<uint32_t>(length - aCount);
  // The zero length is stored before this call because ReleaseStorage returns early for an inline
  // buffer and would not reset it.
  if (mHdr->mLength == 0) {
    ReleaseStorage();
    return;
  }
  if (end != length) {
    char* base = reinterpret_cast<char*>(mHdr + 1);
    memmove(base + aStart * aElemSize, base + end * aElemSize, (length - end) * aElemSize);
  }
}

void bqTArray_base::ReleaseStorage() {
  if (mHdr == EmptyHdr() || UsesAutoBuffer()) {
    return;
  }
  // Read before the free, since the flag lives in the block.
  const bool hasAutoBuffer = mHdr->mIsAutoArray;
  free(mHdr);
  if (hasAutoBuffer) {
    mHdr = GetAutoArrayHeader();
    // The inline header still holds the length it had when the elements moved to the heap.
    mHdr->mLength = 0;
  } else {
    mHdr = EmptyHdr();
  }
}

void bqTArray_base::ShrinkCapacity(size_t aElemSize) {
  if (mHdr == EmptyHdr() || UsesAutoBuffer()) {
    return;
  }
  const uint32_t length = mHdr->mLength;
  if (length == 0) {
    ReleaseStorage();
    return;
  }
  if (length >= mHdr->mCapacity) {
    return;
  }
  // Only the elements are copied back; the inline header keeps its own capacity and flag.
  if (mHdr->mIsAutoArray && length <= GetAutoArrayHeader()->mCapacity) {
    bqTArrayHeader* inlineHeader = GetAutoArrayHeader();
    memcpy(inlineHeader + 1, mHdr + 1, size_t(length) * aElemSize);
    inlineHeader->mLength = length;
    free(mHdr);
    mHdr = inlineHeader;
    return;
  }
  void* block = realloc(mHdr, kHeaderSize + size_t(length) * aElemSize);
  // If realloc fails, the old block stays valid and in use with its larger capacity.
  if (block) {
    mHdr = static_cast<bqTArrayHeader*>(block);
    mHdr->mCapacity = length;
  }
}

void bqTArray_base::MoveAssign(bqTArray_base& aOther, size_t aElemSize) {
  if (aOther.mHdr == EmptyHdr()) {
    return;
  }
  // The destination is empty and owns no heap block: its header is the shared empty one or its
  // own inline header.
  const bool destHasAutoBuffer = mHdr->mIsAutoArray;
  const uint32_t sourceLength = aOther.mHdr->mLength;
  // Takes over the heap block unless the destination's inline buffer can hold the elements. With
  // inline room for 8, a heap source of 5 is copied and one of 20 is taken over.
  if (!aOther.UsesAutoBuffer() && (!destHasAutoBuffer || mHdr->mCapacity < sourceLength)) {
    const bool sourceHasAutoBuffer = aOther.mHdr->mIsAutoArray;
    mHdr = aOther.mHdr;
    mHdr->mIsAutoArray = destHasAutoBuffer;
    if (sourceHasAutoBuffer) {
      aOther.mHdr = aOther.GetAutoArrayHeader();
      aOther.mHdr->mLength = 0;
    } else {
      aOther.mHdr = EmptyHdr();
    }
    return;
  }
  if (sourceLength > 0) {
    if (mHdr->mCapacity < sourceLength) {
      GrowCapacityInfallible(sourceLength, aElemSize);
    }
    memcpy(mHdr + 1, aOther.mHdr + 1, size_t(sourceLength) * aElemSize);
    mHdr->mLength = sourceLength;
    // The bytes now belong to the destination; a length left here would make the source destroy
    // the same elements again.
    aOther.mHdr->mLength = 0;
  }
  aOther.ReleaseStorage();
}

void bqTArray_base::EnsureNotUsingAutoBuffer(size_t aElemSize) {
  if (!UsesAutoBuffer()) {
    return;
  }
  bqTArrayHeader* inlineHeader = mHdr;
  if (inlineHeader->mLength == 0) {
    mHdr = EmptyHdr();
    return;
  }
  const size_t bytes = kHeaderSize + size_t(inlineHeader->mLength) * aElemSize;
  auto* header = static_cast<bqTArrayHeader*>(AllocateBlock(bytes, false));
  memcpy(header, inlineHeader, bytes);
  header->mCapacity = inlineHeader->mLength;
  inlineHeader->mLength = 0;
  mHdr = header;
}

void bqTArray_base::DetachFromAutoBuffer(size_t aElemSize) { EnsureNotUsingAutoBuffer(aElemSize); }

void bqTArray_base::SwapElements(bqTArray_base& aOther, size_t aElemSize) {
  if (this == &aOther) {
    return;
  }
  // An inline buffer of 8 facing 5 elements takes the copying path; facing 20, it does not fit.
  const bool thisFits = UsesAutoBuffer() && mHdr->mCapacity >= aOther.mHdr->mLength;
  const bool otherFits = aOther.UsesAutoBuffer() && aOther.mHdr->mCapacity >= mHdr->mLength;

  if (!thisFits && !otherFits) {
    // Exchange heap headers. The inline flag says which array object has an inline buffer, so
    // each header takes its new owner's flag.
    const bool thisHasAuto = HasAutoBuffer();
    const bool otherHasAuto = aOther.HasAutoBuffer();
    // Both flags had to be read before this: detaching an empty inline array puts it on the shared
    // header, whose flag is 0.
    DetachFromAutoBuffer(aElemSize);
    aOther.DetachFromAutoBuffer(aElemSize);
    bqTArrayHeader* const thisHeap = mHdr;
    bqTArrayHeader* const otherHeap = aOther.mHdr;
    auto install = [](bqTArray_base& aArray, bqTArrayHeader* aHeap, bool aHasAuto) {
      if (aHeap == EmptyHdr()) {
        if (aHasAuto) {
          aArray.mHdr = aArray.GetAutoArrayHeader();
          aArray.mHdr->mLength = 0;
        } else {
          aArray.mHdr = EmptyHdr();
        }
        return;
      }
      aHeap->mIsAutoArray = aHasAuto;
      aArray.mHdr = aHeap;
    };
    install(*this, otherHeap, thisHasAuto);
    install(aOther, thisHeap, otherHasAuto);
    return;
  }

  // One side's inline buffer can hold the other's elements: copy through a temporary.
  const uint32_t thisLength = mHdr->mLength;
  const uint32_t otherLength = aOther.mHdr->mLength;
  // Both sides get enough room before any element is copied, so the copies below cannot overrun.
  if (mHdr->mCapacity < otherLength) {
    GrowCapacityInfallible(otherLength, aElemSize);
  }
  if (aOther.mHdr->mCapacity < thisLength) {
    aOther.GrowCapacityInfallible(thisLength, aElemSize);
  }
  // Only the shorter side passes through the temporary, which keeps it small; up to 512 bytes need
  // no allocation.
  bqTArray_base& shorter = thisLength <= otherLength ? *this : aOther;
  bqTArray_base& longer = thisLength <= otherLength ? aOther : *this;
  const size_t shortBytes = size_t(shorter.mHdr->mLength) * aElemSize;
  const size_t longBytes = size_t(longer.mHdr->mLength) * aElemSize;

  alignas(8) unsigned char inlineTemp[kSwapInlineBytes];
  unsigned char* temp = inlineTemp;
  if (shortBytes > kSwapInlineBytes) {
    temp = static_cast<unsigned char*>(AllocateBlock(shortBytes, false));
  }
  if (shortBytes) {
    memcpy(temp, shorter.mHdr + 1, shortBytes);
  }
  if (longBytes) {
    memcpy(shorter.mHdr + 1, longer.mHdr + 1, longBytes);
  }
  if (shortBytes) {
    memcpy(longer.mHdr + 1, temp, shortBytes);
  }
  if (temp != inlineTemp) {
    free(temp);
  }
  // The setter skips the shared empty header, which a side can still have here when the other has
  // no elements.
  SetLengthNoCheck(otherLength);
  aOther.SetLengthNoCheck(thisLength);
}
