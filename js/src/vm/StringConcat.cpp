/*
 * Joins and slices strings without copying where it can, and turns ropes back into linear strings.
 * ConcatStrings makes a rope once the result is too long for an inline cell; FlattenInPlace later
 * writes the tree into one buffer held by the root and leaves the interior ropes as windows onto
 * it. NewDependentString flattens its base first, because a window needs contiguous characters.
 * Copying and hashing go through ForEachLeaf, which leaves the rope as it was. Code that moves or
 * drops a character buffer must keep the zone's byte count in step and run PreBarrier before a
 * traced edge is overwritten.
 */
#include "js/src/vm/StringConcat.h"

#include <string.h>

#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/JSContext.h"
#include "kelcom/strings/bqTSubstring.h"

namespace js {

namespace {

// Flattening-time marks of interior ropes: entered from the parent's left or right side.
constexpr uint32_t kFlattenLeftMark = 0x4000;
constexpr uint32_t kFlattenRightMark = 0x8000;
constexpr uint32_t kKeptOnFlatten = JSString::kInStringToAtomCacheBit;

gc::ZoneHeap* ZoneOf(const JSString* aString) {
  return reinterpret_cast<const gc::Cell*>(aString)->zoneHeap();
}

// Incremental marking must still see the target of an edge that is about to go, so this has to run
// before the field is overwritten. Null is allowed and tested first, because ZoneOf needs a real
// cell.
void PreBarrier(JSString* aString) {
  if (aString && !aString->IsPermanentAtom() && ZoneOf(aString)->needsIncrementalBarrier()) {
    gc::PreWriteBarrierCell(reinterpret_cast<gc::Cell*>(aString));
  }
}

// aLeaf must be linear and aDest must have room for its whole length; no terminator is written.
// Two-byte text going to a Latin-1 target loses its high bytes, so a caller that needs the exact
// text asks for two-byte units.
template <typename DestT>
void CopyLeafChars(DestT* aDest, const JSString* aLeaf) {
  size_t n = aLeaf->Length();
  if (aLeaf->HasLatin1Chars()) {
    const Latin1Char* src = aLeaf->Latin1Chars();
    if constexpr (sizeof(DestT) == 1) {
      memcpy(aDest, src, n);
    } else {
      WidenChars(aDest, src, n);
    }
  } else {
    const char16_t* src = aLeaf->TwoByteChars();
    if constexpr (sizeof(DestT) == 2) {
      memcpy(aDest, src, n * 2);
    } else {
      NarrowChars(aDest, src, n);
    }
  }
}

// Leaf of the rope's leftmost path.
JSString* LeftmostLeaf(JSString* aRope) {
  JSString* s = aRope;
  while (s->IsRope()) {
    s = s->LeftChild();
  }
  return s;
}

// Walks the tree with no recursion and no stack, so depth costs no memory. The buffer is obtained
// before any cell is changed, which is why a null return leaves the rope intact. Afterwards the
// root is an extensible string that owns the buffer, and each interior rope is a dependent string
// pointing at its own stretch of it.
template <typename CharT>
JSString* FlattenInPlace(JSString* aRoot, bool aBarriers) {
  constexpr bool kLatin1 = sizeof(CharT) == 1;
  constexpr size_t kWidth = sizeof(CharT);
  const size_t length = aRoot->Length();
  gc::ZoneHeap* rootZone = ZoneOf(aRoot);

  CharT* buffer = nullptr;
  size_t capacity = 0;
  bool shared = false;
  JSString* reused = LeftmostLeaf(aRoot);
  // If the leftmost leaf has room for the whole text, its buffer is taken over and its characters
  // stay put: a 600-character leaf of capacity 1000 joined with 5 more has only those 5 written,
  // at index 600. The widths must match, and a shared buffer that has another reference must not
  // be written to.
  bool reuse = (reused->Flags() & 0x3F8) == JSString::kExtensibleFlags &&
               reused->HasLatin1Chars() == kLatin1 && reused->Capacity() >= length &&
               !(reused->HasSharedBuffer() &&
                 halvane::StringBuffer::FromData(reused->RawChars())->RefCount() >= 2);
  if (reuse) {
    buffer = const_cast<CharT*>(reused->Chars<CharT>());
    capacity = reused->Capacity();
    shared = reused->HasSharedBuffer();
  } else {
    reused = nullptr;
    if (length > (kLatin1 ? 513 : 256)) {
      constexpr size_t kHeaderChars = sizeof(halvane::StringBuffer) / kWidth;
      constexpr size_t kMaxChars = kLatin1 ? 0x40000007 : 0x40000003;
      size_t need = length + 1 + kHeaderChars;
      // The size covers header, text and terminator. Up to 2^20 units it goes up to a power of
      // two, beyond that by an eighth: 1,600,000 becomes 1,800,000.
      size_t chars = need <= (size_t(1) << 20) ? detail::RoundUpPow2(need) : need + need / 8;
      if (chars > kMaxChars) {
        chars = kMaxChars;
      }
      halvane::StringBuffer* sb = halvane::StringBuffer::Alloc((chars - kHeaderChars) * kWidth);
      if (!sb) {
        return nullptr;
      }
      buffer = static_cast<CharT*>(sb->Data());
      // One unit is held back for the terminator, so buffer[length] is in bounds even when length
      // equals capacity.
      capacity = chars - kHeaderChars - 1;
      shared = true;
    } else {
      // The nursery's buffer allocator takes nursery roots here once it exists.
      capacity = detail::RoundUpPow2(length);
      buffer = static_cast<CharT*>(js_arena_malloc(StringBufferArena, capacity * kWidth));
      if (!buffer) {
        return nullptr;
      }
    }
  }

  // Pointer-reversing walk: a rope's left field holds its parent while its subtree is written.
  CharT* pos = buffer;
  bool anyDependent = false;
  JSString* str = aRoot;
  JSString* parent = nullptr;
  uint32_t side = 0;
descend : {
  JSString* left = str->LeftChild();
  if (aBarriers) {
    PreBarrier(left);
    PreBarrier(str->RightChild());
  }
  str->SetLeftChild(parent);
  str->SetFlags(str->Flags() | side);
  if (left->IsRope()) {
    parent = str;
    str = left;
    side = kFlattenLeftMark;
    goto descend;
  }
  // The reused leaf already sits at the start of the buffer. It can occur again further on, as in
  // s + s, and there it is copied like any other leaf.
  if (left != reused || pos != buffer) {
    CopyLeafChars(pos, left);
  }
  pos += left->Length();
}
visitRight : {
  // Must be read after the left subtree is done. When one rope is both children, the left walk has
  // already made it linear, and it is copied here as a leaf instead of being walked twice.
  JSString* right = str->RightChild();
  if (right->IsRope()) {
    parent = str;
    str = right;
    side = kFlattenRightMark;
    goto descend;
  }
  CopyLeafChars(pos, right);
  pos += right->Length();
}
finish:
  // str's subtree is written and ends at pos.
  if (str != aRoot) {
    JSString* up = str->LeftChild();
    bool wasRight = str->Flags() & kFlattenRightMark;
    // The width is that of the buffer, so a Latin-1 rope inside a two-byte tree becomes a two-byte
    // string.
    str->SetFlags(JSString::kDependentFlags | (kLatin1 ? JSString::kLatin1CharsBit : 0) |
                  (str->Flags() & kKeptOnFlatten));
    str->SetCharsPointer(pos - str->Length());
    str->SetSecondWord(aRoot);
    anyDependent = true;
    str = up;
    // Coming up from the right, the parent is complete too; from the left, its right child is
    // still to be written.
    if (wasRight) {
      goto finish;
    }
    goto visitRight;
  }

  // Interior ropes now point into this buffer, and the depended-on bit stops TryReplaceWithAtomRef
  // from freeing it under them.
  uint32_t rootFlags = JSString::kExtensibleFlags | (kLatin1 ? JSString::kLatin1CharsBit : 0) |
                       (shared ? JSString::kSharedBufferBit : 0) | (aRoot->Flags() & kKeptOnFlatten) |
                       (anyDependent ? JSString::kDependedOnBit : 0);
  if (shared) {
    buffer[length] = 0;
  }
  aRoot->SetFlags(rootFlags);
  aRoot->SetCharsPointer(buffer);
  aRoot->SetSecondWord(capacity);

  if (reused) {
    // The buffer changes owner without being freed: its bytes leave the leaf's zone here and join
    // the root's below. The leaf's capacity has to be read before its second word becomes the
    // root. Its character pointer stays valid, since its text is still at the front.
    RemoveStringCharsMemory(ZoneOf(reused), reused->Capacity() * kWidth);
    uint32_t leafFlags = reused->Flags() & ~uint32_t(0x7FF | 0x1000 | 0x8000);
    aRoot->SetFlags(aRoot->Flags() | JSString::kDependedOnBit | (reused->Flags() & 0x8000));
    reused->SetFlags(leafFlags | JSString::kDependentFlags |
                     (kLatin1 ? JSString::kLatin1CharsBit : 0));
    reused->SetSecondWord(aRoot);
  }
  // Capacity is counted, not length, to match what OwnedCharsSize later gives for an extensible
  // string.
  AddStringCharsMemory(rootZone, capacity * kWidth);
  return aRoot;
}

}  // namespace

JSString* FlattenRopeInPlace(JSString* aRope) {
  bool barriers = ZoneOf(aRope)->needsIncrementalBarrier();
  return aRope->HasLatin1Chars() ? FlattenInPlace<Latin1Char>(aRope, barriers)
                                 : FlattenInPlace<char16_t>(aRope, barriers);
}

JSString* FlattenString(JSContext* aCx, JSString* aString) {
  if (aString->IsLinear()) {
    return aString;
  }
  JSString* flat = FlattenRopeInPlace(aString);
  if (!flat && aCx) {
    aCx->ReportOutOfMemory();
  }
  return flat;
}

// aLength must be the children's combined length and already within kMaxLength, because it is cut
// to 32 bits here. One two-byte child makes the whole rope two-byte.
JSString* NewRope(JSContext* aCx, JSString* aLeft, JSString* aRight, size_t aLength,
                  InitialHeap aHeap, AllowGC aAllowGC) {
  // The allocation may collect and move the children: read them from their roots after it.
  Rooted<JSString*> left(aCx->runtime(), RootKind::String, aLeft);
  Rooted<JSString*> right(aCx->runtime(), RootKind::String, aRight);
  JSString* rope = AllocateStringCell(aCx, gc::AllocKind::String, aHeap, aAllowGC);
  if (!rope) {
    return nullptr;
  }
  bool latin1 = left.get()->HasLatin1Chars() && right.get()->HasLatin1Chars();
  rope->InitHeader(latin1 ? JSString::kLatin1CharsBit : 0, uint32_t(aLength));
  rope->SetLeftChild(left.get());
  rope->SetSecondWord(right.get());
  return rope;
}

template <AllowGC kAllowGC>
JSString* ConcatStrings(JSContext* aCx, JSString* aLeft, JSString* aRight, InitialHeap aHeap) {
  if (aLeft->Empty()) {
    return aRight;
  }
  if (aRight->Empty()) {
    return aLeft;
  }
  size_t total = size_t(aLeft->Length()) + aRight->Length();
  if (total > JSString::kMaxLength) {
    if (kAllowGC == AllowGC::Yes) {
      aCx->ReportAllocationOverflow();
    }
    return nullptr;
  }
  bool latin1 = aLeft->HasLatin1Chars() && aRight->HasLatin1Chars();
  if (latin1 ? !CanBeInline<Latin1Char>(total) : !CanBeInline<char16_t>(total)) {
    return NewRope(aCx, aLeft, aRight, total, aHeap, kAllowGC);
  }
  auto fill = [&](auto* aDest) -> bool {
    JSString* left = FlattenString(aCx, aLeft);
    JSString* right = left ? FlattenString(aCx, aRight) : nullptr;
    if (!right) {
      // FlattenString was given a context and has reported, so the exception has to be taken back.
      if (kAllowGC == AllowGC::No) {
        aCx->ClearExceptionIfThrowing();
      }
      return false;
    }
    CopyLeafChars(aDest, left);
    CopyLeafChars(aDest + left->Length(), right);
    return true;
  };
  if (latin1) {
    Latin1Char* dest;
    JSString* str = NewInlineString<Latin1Char>(aCx, total, &dest, aHeap, kAllowGC);
    return str && fill(dest) ? str : nullptr;
  }
  char16_t* dest;
  JSString* str = NewInlineString<char16_t>(aCx, total, &dest, aHeap, kAllowGC);
  return str && fill(dest) ? str : nullptr;
}
template JSString* ConcatStrings<AllowGC::Yes>(JSContext*, JSString*, JSString*, InitialHeap);
template JSString* ConcatStrings<AllowGC::No>(JSContext*, JSString*, JSString*, InitialHeap);

namespace {

// The static string of 1 to 3 characters (3: the integers 100 to 255), or null.
template <typename CharT>
JSAtom* LookupSubstringStatic(JSContext* aCx, const CharT* aChars, size_t aLength) {
  StaticStrings* statics = aCx->runtime()->staticStrings;
  if (!statics) {
    return nullptr;
  }
  if (aLength <= 2) {
    return statics->Lookup(aChars, aLength);
  }
  // "207" gives 2 * 100 + 0 * 10 + 7 = 207 and finds a static; "256" passes the digit tests but is
  // above 255 and yields null.
  if (aLength == 3 && (aChars[0] == '1' || aChars[0] == '2') && aChars[1] >= '0' &&
      aChars[1] <= '9' && aChars[2] >= '0' && aChars[2] <= '9') {
    int value = (aChars[0] - '0') * 100 + (aChars[1] - '0') * 10 + (aChars[2] - '0');
    if (value <= 255) {
      return statics->integer[value];
    }
  }
  return nullptr;
}

}  // namespace

// The caller keeps aStart + aLength within the base. The forms that need no new cell are tried
// first, and an empty result returns before the base is flattened.
JSString* NewDependentString(JSContext* aCx, JSString* aBase, size_t aStart, size_t aLength,
                             InitialHeap aHeap, bool aAllowContraction) {
  if (aLength == 0) {
    return aCx->runtime()->emptyString;
  }
  JSString* base = FlattenString(aCx, aBase);
  if (!base) {
    return nullptr;
  }
  if (aStart == 0 && aLength == base->Length()) {
    return base;
  }
  bool latin1 = base->HasLatin1Chars();
  if (latin1) {
    const Latin1Char* chars = base->Latin1Chars() + aStart;
    if (aLength <= 3) {
      if (JSAtom* atom = LookupSubstringStatic(aCx, chars, aLength)) {
        return atom;
      }
    }
    if (CanBeInline<Latin1Char>(aLength)) {
      Latin1Char* dest;
      JSString* str = NewInlineString<Latin1Char>(aCx, aLength, &dest, aHeap);
      if (str) {
        // The base's characters may only be read after the allocation.
        memcpy(dest, base->Latin1Chars() + aStart, aLength);
      }
      return str;
    }
  } else {
    const char16_t* chars = base->TwoByteChars() + aStart;
    if (aLength <= 3) {
      if (JSAtom* atom = LookupSubstringStatic(aCx, chars, aLength)) {
        return atom;
      }
    }
    if (CanBeInline<char16_t>(aLength)) {
      char16_t* dest;
      JSString* str = NewInlineString<char16_t>(aCx, aLength, &dest, aHeap);
      if (str) {
        memcpy(dest, base->TwoByteChars() + aStart, aLength * 2);
      }
      return str;
    }
  }
  // Skips one level, so chains of windows stay short and the middle string need not be kept alive.
  // Both strings point into the same buffer, so their distance is the offset: a base 10 units into
  // its root with aStart 5 becomes start 15 on the root.
  if (aAllowContraction && base->IsDependent()) {
    JSString* root = base->Base();
    size_t width = latin1 ? 1 : 2;
    aStart += (static_cast<const char*>(base->RawChars()) - static_cast<const char*>(root->RawChars())) /
              width;
    base = root;
  }
  JSString* str = AllocateStringCell(aCx, gc::AllocKind::String, aHeap, AllowGC::Yes);
  if (!str) {
    return nullptr;
  }
  str->InitHeader(JSString::kDependentFlags | (latin1 ? JSString::kLatin1CharsBit : 0),
                  uint32_t(aLength));
  str->SetCharsPointer(static_cast<const char*>(base->RawChars()) + aStart * (latin1 ? 1 : 2));
  str->SetSecondWord(base);
  if (!base->IsAtom()) {
    base->SetFlagBit(JSString::kDependedOnBit);
  }
  return str;
}

namespace {

// Left-to-right leaf walk with an explicit stack; aVisit returns false to stop early.
template <size_t N, typename Visit>
bool ForEachLeaf(const JSString* aString, Visit aVisit) {
  // Holds the right children still to visit: for ((a + b) + c) it takes c, then b, and gives back
  // b, then c, once a is visited. A left-deep rope needs one entry per level.
  EngineVector<const JSString*, N> stack;
  const JSString* s = aString;
  for (;;) {
    while (s->IsRope()) {
      if (!stack.Append(s->RightChild())) {
        return false;
      }
      s = s->LeftChild();
    }
    // A visitor that stops early counts as success; only a stack that cannot grow makes the walk
    // return false.
    if (!aVisit(s)) {
      return true;
    }
    if (stack.Empty()) {
      return true;
    }
    s = stack.Back();
    stack.PopBack();
  }
}

template <typename CharT>
CharT* CopyRopeChars(JSContext* aCx, const JSString* aRope, arena_id_t aArena) {
  size_t n = aRope->Length();
  // Empty text still asks for one byte, since a zero-byte request may return null and look like
  // failure.
  auto* buffer = static_cast<CharT*>(js_arena_malloc(aArena, n ? n * sizeof(CharT) : 1));
  if (!buffer && aCx) {
    buffer = static_cast<CharT*>(RuntimeRetryAllocationAfterOOM(
        aCx->runtime(), AllocFunction::Malloc, aArena, n ? n * sizeof(CharT) : 1, nullptr, aCx));
  }
  if (!buffer) {
    return nullptr;
  }
  CharT* pos = buffer;
  bool ok = ForEachLeaf<8>(aRope, [&](const JSString* aLeaf) {
    CopyLeafChars(pos, aLeaf);
    pos += aLeaf->Length();
    return true;
  });
  if (!ok) {
    if (aCx) {
      aCx->ReportOutOfMemory();
    }
    js_free(buffer);
    return nullptr;
  }
  return buffer;
}

}  // namespace

Latin1Char* CopyRopeLatin1Chars(JSContext* aCx, const JSString* aRope, arena_id_t aArena) {
  return CopyRopeChars<Latin1Char>(aCx, aRope, aArena);
}
char16_t* CopyRopeTwoByteChars(JSContext* aCx, const JSString* aRope, arena_id_t aArena) {
  return CopyRopeChars<char16_t>(aCx, aRope, aArena);
}

// Units are hashed one by one in text order, so the result does not depend on the tree's shape.
// With aLength 10 and leaves of 6 and 8 characters, it takes 6, then 4, and stops.
bool HashRope(const JSString* aRope, size_t aLength, HashNumber* aHash) {
  HashNumber hash = 0;
  size_t remaining = aLength;
  *aHash = 0;
  bool ok = ForEachLeaf<16>(aRope, [&](const JSString* aLeaf) {
    size_t take = remaining < aLeaf->Length() ? remaining : aLeaf->Length();
    for (size_t i = 0; i < take; ++i) {
      hash = AddToHash(hash, uint32_t(aLeaf->CharAt(i)));
    }
    *aHash = hash;
    remaining -= take;
    return remaining != 0;
  });
  return ok;
}

// The length is left alone, so the atom must have the same text. The old characters are released
// while the flags still tell how they were allocated, and dropped edges are barriered before they
// are overwritten.
bool TryReplaceWithAtomRef(JSString* aString, JSAtom* aAtom) {
  uint32_t flags = aString->Flags();
  if ((flags & JSString::kDependedOnBit) || aString->IsInline() || aString->IsExternal()) {
    return false;
  }
  bool wasLinear = aString->IsLinear();
  if (wasLinear && !aString->IsDependent()) {
    RemoveStringCharsMemory(ZoneOf(aString), OwnedCharsSize(aString));
    void* chars = const_cast<void*>(aString->RawChars());
    if (aString->HasSharedBuffer()) {
      halvane::StringBuffer::FromData(chars)->Release();
    } else {
      js_free(chars);
    }
  }
  if (!wasLinear) {
    PreBarrier(aString->LeftChild());
    PreBarrier(aString->RightChild());
  } else if (aString->IsDependent()) {
    PreBarrier(aString->Base());
  }
  uint32_t kept = wasLinear ? (flags & 0x6800) : (flags & 0x2000);
  // The width comes from the atom, which can be Latin-1 where the string was two-byte.
  aString->SetFlags(kept | JSString::kDependentFlags | JSString::kAtomRefBit |
                    (aAtom->HasLatin1Chars() ? JSString::kLatin1CharsBit : 0));
  aString->SetCharsPointer(aAtom->RawChars());
  aString->SetSecondWord(static_cast<JSString*>(aAtom));
  return true;
}

void MakeExtensible(JSString* aString, size_t aCapacity) {
  size_t width = aString->HasLatin1Chars() ? 1 : 2;
  // Subtracted while the flags still count by length, then added back as capacity: a Latin-1
  // string of 10 with capacity 32 goes from 10 counted bytes to 32. The buffer must already be
  // that large.
  RemoveStringCharsMemory(ZoneOf(aString), OwnedCharsSize(aString));
  aString->SetFlagBit(JSString::kExtensibleFlags);
  aString->SetSecondWord(aCapacity);
  AddStringCharsMemory(ZoneOf(aString), aCapacity * width);
}

void CopyChars(char16_t* aDest, const JSString* aSrc) { CopyLeafChars(aDest, aSrc); }
void CopyChars(Latin1Char* aDest, const JSString* aSrc) { CopyLeafChars(aDest, aSrc); }
void CopyAndInflateChars(char16_t* aDest, const Latin1Char* aSrc, size_t aLength) {
  WidenChars(aDest, aSrc, aLength);
}

}  // namespace js
