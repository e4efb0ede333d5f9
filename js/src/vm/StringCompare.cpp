/*
 * Compares strings by UTF-16 code unit, parses array indexes, keeps characters at a fixed address
 * for a caller, and encodes text as Latin-1 or UTF-8. The overloads that take a context flatten
 * ropes first and return false when that fails, with the answer in an out parameter; those on
 * const strings read the characters directly and need linear input. The UTF-8 encoder is the
 * exception: it walks a rope leaf by leaf without flattening it. Latin-1 and two-byte strings mix
 * freely, since each pair of widths gets its own instantiation of the shared helpers.
 */
#include "js/src/vm/StringCompare.h"

#include <string.h>

#include "js/src/vm/EngineMalloc.h"
#include "platform/hlvglue/Assertions.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/strings/bqEncoding.h"

namespace js {

namespace {

template <typename A, typename B>
bool EqualUnits(const A* aA, const B* aB, size_t aLength) {
  // With equal widths the bytes can be compared as a block, because only equality matters. With
  // mixed widths each Latin-1 unit is widened, so 0xE9 in one byte equals 0x00E9 in two.
  if constexpr (sizeof(A) == sizeof(B)) {
    return memcmp(aA, aB, aLength * sizeof(A)) == 0;
  } else {
    for (size_t i = 0; i < aLength; ++i) {
      if (char16_t(aA[i]) != char16_t(aB[i])) {
        return false;
      }
    }
    return true;
  }
}

// Orders by the first differing unit, then by length: "b" against "abc" gives 1 and "ab" against
// "abc" gives -1. Both differences fit in int32_t, as units are at most 0xFFFF and string lengths
// at most JSString::kMaxLength.
template <typename A, typename B>
int32_t CompareUnits(const A* aA, size_t aLenA, const B* aB, size_t aLenB) {
  size_t n = aLenA < aLenB ? aLenA : aLenB;
  for (size_t i = 0; i < n; ++i) {
    if (char16_t(aA[i]) != char16_t(aB[i])) {
      return int32_t(char16_t(aA[i])) - int32_t(char16_t(aB[i]));
    }
  }
  return int32_t(uint32_t(aLenA) - uint32_t(aLenB));
}

// Calls aF with the characters of two linear strings in their own widths.
template <typename F>
auto WithChars(const JSString* aA, const JSString* aB, F aF) {
  if (aA->HasLatin1Chars()) {
    return aB->HasLatin1Chars() ? aF(aA->Latin1Chars(), aB->Latin1Chars())
                                : aF(aA->Latin1Chars(), aB->TwoByteChars());
  }
  return aB->HasLatin1Chars() ? aF(aA->TwoByteChars(), aB->Latin1Chars())
                              : aF(aA->TwoByteChars(), aB->TwoByteChars());
}

}  // namespace

// Both strings must be linear and equally long: only the length of aA is read, and it bounds the
// reads from both.
bool EqualChars(const JSString* aA, const JSString* aB) {
  size_t n = aA->Length();
  return WithChars(aA, aB, [n](auto* aCharsA, auto* aCharsB) {
    return EqualUnits(aCharsA, aCharsB, n);
  });
}

// The caller must ensure that aStart plus the pattern's length stays within the text, as nothing
// is checked here. An empty pattern matches.
bool HasSubstringAt(const JSString* aText, const JSString* aPattern, size_t aStart) {
  size_t n = aPattern->Length();
  return WithChars(aText, aPattern, [n, aStart](auto* aT, auto* aP) {
    return EqualUnits(aT + aStart, aP, n);
  });
}

bool EqualStrings(const JSString* aA, const JSString* aB) {
  if (aA == aB) {
    return true;
  }
  // An atom is the single cell for its text, so two different atoms cannot be equal and their
  // characters need no look.
  if (aA->Length() != aB->Length() || (aA->IsAtom() && aB->IsAtom())) {
    return false;
  }
  return EqualChars(aA, aB);
}

bool EqualStrings(JSContext* aCx, JSString* aA, JSString* aB, bool* aResult) {
  if (aA == aB) {
    *aResult = true;
    return true;
  }
  // Length and the atom bit sit in the header of ropes too, so these tests can settle the answer
  // before paying for a flatten.
  if (aA->Length() != aB->Length() || (aA->IsAtom() && aB->IsAtom())) {
    *aResult = false;
    return true;
  }
  JSString* a = FlattenString(aCx, aA);
  JSString* b = a ? FlattenString(aCx, aB) : nullptr;
  if (!b) {
    return false;
  }
  *aResult = EqualChars(a, b);
  return true;
}

int32_t CompareChars(const char16_t* aChars, size_t aLength, const JSString* aString) {
  return aString->HasLatin1Chars()
             ? CompareUnits(aChars, aLength, aString->Latin1Chars(), aString->Length())
             : CompareUnits(aChars, aLength, aString->TwoByteChars(), aString->Length());
}

int32_t CompareStrings(const JSString* aA, const JSString* aB) {
  if (aA == aB) {
    return 0;
  }
  size_t la = aA->Length();
  size_t lb = aB->Length();
  return WithChars(aA, aB, [la, lb](auto* aCharsA, auto* aCharsB) {
    return CompareUnits(aCharsA, la, aCharsB, lb);
  });
}

// Unlike equality, order cannot be settled by lengths or atom bits, so only the same cell skips
// the flattening.
bool CompareStrings(JSContext* aCx, JSString* aA, JSString* aB, int32_t* aResult) {
  if (aA == aB) {
    *aResult = 0;
    return true;
  }
  JSString* a = FlattenString(aCx, aA);
  JSString* b = a ? FlattenString(aCx, aB) : nullptr;
  if (!b) {
    return false;
  }
  *aResult = CompareStrings(a, b);
  return true;
}

// ORs all units together: a bit at 0x80 or above in a single unit survives into the accumulator.
// An empty string counts as ASCII.
bool StringIsAscii(const JSString* aString) {
  size_t n = aString->Length();
  uint32_t acc = 0;
  if (aString->HasLatin1Chars()) {
    const Latin1Char* chars = aString->Latin1Chars();
    for (size_t i = 0; i < n; ++i) {
      acc |= chars[i];
    }
  } else {
    const char16_t* chars = aString->TwoByteChars();
    for (size_t i = 0; i < n; ++i) {
      acc |= chars[i];
    }
  }
  return acc < 0x80;
}

bool LinearStringEqualsLatin1(const JSString* aString, const Latin1Char* aChars, size_t aLength) {
  if (aString->Length() != aLength) {
    return false;
  }
  return aString->HasLatin1Chars() ? EqualUnits(aString->Latin1Chars(), aChars, aLength)
                                   : EqualUnits(aString->TwoByteChars(), aChars, aLength);
}

// The length comes from strlen, so a string with an embedded null character never matches.
bool StringEqualsAscii(const JSString* aString, const char* aAscii) {
  return LinearStringEqualsLatin1(aString, reinterpret_cast<const Latin1Char*>(aAscii),
                                  strlen(aAscii));
}

// Accepts only the canonical decimal form, so "0" passes but "007" does not. The text must have 1
// to 10 characters: the first is read before any length test, and more than nine digits ahead of
// the last could wrap the sum.
template <typename CharT>
bool CheckStringIsIndex(const CharT* aChars, size_t aLength, uint32_t* aIndex) {
  if (aChars[0] == '0') {
    if (aLength != 1) {
      return false;
    }
    *aIndex = 0;
    return true;
  }
  uint32_t value = 0;
  for (size_t i = 0; i + 1 < aLength; ++i) {
    if (aChars[i] < '0' || aChars[i] > '9') {
      return false;
    }
    value = value * 10 + uint32_t(aChars[i] - '0');
  }
  CharT last = aChars[aLength - 1];
  if (last < '0' || last > '9') {
    return false;
  }
  uint32_t d = uint32_t(last - '0');
  // Nine digits before the last never overflow; the largest index is 4294967294.
  if (aLength > 1 && !(value < 429496729 || (value == 429496729 && d < 5))) {
    return false;
  }
  *aIndex = aLength == 1 ? d : value * 10 + d;
  return true;
}
template bool CheckStringIsIndex(const Latin1Char*, size_t, uint32_t*);
template bool CheckStringIsIndex(const char16_t*, size_t, uint32_t*);

// Digits are not checked, so the atom must already be known to spell an index.
uint32_t IndexAtomValue(const JSAtom* aAtom) {
  uint32_t value = 0;
  for (size_t i = 0; i < aAtom->Length(); ++i) {
    value = value * 10 + uint32_t(aAtom->CharAt(i) - '0');
  }
  return value;
}

// Frees a heap copy that is still held; takeChars clears the pointer when it hands the copy over.
AutoStableStringChars::~AutoStableStringChars() { js_free(mHeapChars); }

// Provides zeroed storage for a private copy, inside this object when it fits and on the heap
// otherwise. A second request while a copy is held stops the program, as it would overwrite the
// first.
uint8_t* AutoStableStringChars::allocOwnChars(JSContext* aCx, size_t aCount, size_t aWidth) {
  if (mHasOwnChars) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(!isSome())", __LINE__);
  }
  (void)aCx;  // the caller reports
  size_t bytes = aCount * aWidth;
  uint8_t* chars = mInlineChars;
  if (bytes > sizeof(mInlineChars)) {
    mHeapChars = static_cast<uint8_t*>(js_malloc(bytes));
    if (!mHeapChars) {
      return nullptr;
    }
    chars = mHeapChars;
  }
  mHasOwnChars = true;
  memset(chars, 0, bytes);
  return chars;
}

bool AutoStableStringChars::init(JSContext* aCx, JSString* aString) {
  JSString* linear = FlattenString(aCx, aString);
  if (!linear) {
    return false;
  }
  if (!linear->IsAtom()) {
    // The flag keeps the string from being deduplicated while its characters are in use here.
    linear->SetFlagBit(JSString::kDependedOnBit);
  }
  mLength = linear->Length();
  JSString* root = linear;
  // A dependent string borrows its characters from its base, possibly through several levels, so
  // the root decides whether they can move.
  while (root->IsDependent()) {
    root = root->Base();
  }
  bool latin1 = linear->HasLatin1Chars();
  // Only characters inside a cell can move (with the cell); the nursery's buffers will join
  // them here.
  if (root->IsInline()) {
    uint8_t* copy = allocOwnChars(aCx, mLength, latin1 ? 1 : 2);
    if (!copy) {
      aCx->ReportOutOfMemory();
      return false;
    }
    memcpy(copy, linear->RawChars(), size_t(mLength) * (latin1 ? 1 : 2));
    mChars = copy;
    mString = linear;
  } else {
    mChars = linear->RawChars();
    // The root owns the characters, so it is the string to hold on to, not the dependent one.
    mString = root;
  }
  mState = latin1 ? State::Latin1 : State::TwoByte;
  return true;
}

bool AutoStableStringChars::initTwoByte(JSContext* aCx, JSString* aString) {
  JSString* linear = FlattenString(aCx, aString);
  if (!linear) {
    return false;
  }
  if (linear->HasTwoByteChars()) {
    return init(aCx, linear);
  }
  // Widening needs a copy in any case, so where the Latin-1 characters live does not matter on
  // this path.
  mLength = linear->Length();
  uint8_t* copy = allocOwnChars(aCx, mLength, 2);
  if (!copy) {
    aCx->ReportOutOfMemory();
    return false;
  }
  WidenChars(reinterpret_cast<char16_t*>(copy), linear->Latin1Chars(), mLength);
  mChars = copy;
  mString = linear;
  mState = State::TwoByte;
  return true;
}

// Only a heap copy changes hands: owned is then true and the caller must free it. Otherwise the
// pointer leads into this object or into the string, and must not outlive them.
AutoStableStringChars::TakenChars AutoStableStringChars::takeChars() {
  static const char16_t kEmpty[1] = {0};
  TakenChars taken{mChars ? mChars : kEmpty, mChars ? mLength : 0, false};
  if (mHeapChars) {
    taken.owned = true;
    mHeapChars = nullptr;
    mHasOwnChars = false;
    mState = State::Uninitialized;
  }
  return taken;
}

char* EncodeStringToLatin1(JSContext* aCx, JSString* aString) {
  JSString* linear = FlattenString(aCx, aString);
  if (!linear) {
    return nullptr;
  }
  size_t n = linear->Length();
  // One extra byte holds the terminating null. The caller owns the result and frees it.
  auto* out = static_cast<char*>(js_malloc(n + 1));
  if (!out) {
    out = static_cast<char*>(
        RuntimeRetryAllocationAfterOOM(aCx->runtime(), AllocFunction::Malloc, MallocArena, n + 1,
                                       nullptr, aCx));
    if (!out) {
      return nullptr;
    }
  }
  CopyChars(reinterpret_cast<Latin1Char*>(out), linear);
  out[n] = 0;
  return out;
}

// Writes as much of the text as fits and returns the code units read and bytes written; nullopt
// means the stack of pending rope children could not grow. A surrogate pair may be split between
// two leaves, so a lead at the end of a leaf is held, uncounted, until the next non-empty leaf
// shows whether a trail follows.
std::optional<EncodeResult> EncodeStringToUTF8Partial(const JSString* aString, char* aBuffer,
                                                      size_t aCapacity) {
  EncodeResult result{0, 0};
  bool heldLead = false;
  bool full = false;
  EngineVector<const JSString*, 16> stack;
  auto room = [&]() { return aCapacity - result.written; };
  // Writes the held lead surrogate (paired with aTrail when it is one); false when full.
  auto flushLead = [&](char16_t aTrail, bool aHasTrail) -> bool {
    if (aHasTrail && aTrail >= 0xDC00 && aTrail <= 0xDFFF) {
      if (room() < 4) return false;
      return true;  // written by the caller, who knows the lead
    }
    if (room() < 3) return false;
    // An unpaired lead becomes U+FFFD, three bytes in UTF-8, and only now counts as read.
    memcpy(aBuffer + result.written, "\xEF\xBF\xBD", 3);
    result.written += 3;
    result.read += 1;
    heldLead = false;
    return true;
  };
  char16_t lead = 0;
  const JSString* s = aString;
  for (;;) {
    // Going left and stacking the right children yields the leaves in text order, with no
    // recursion on deep ropes.
    while (s->IsRope()) {
      if (!stack.Append(s->RightChild())) {
        return std::nullopt;
      }
      s = s->LeftChild();
    }
    size_t n = s->Length();
    if (s->HasLatin1Chars()) {
      // No Latin-1 unit can be a trail surrogate, so a held lead is unpaired here. An empty leaf
      // decides nothing and leaves it held.
      if (heldLead && n > 0 && !flushLead(0, false)) {
        full = true;
      }
      if (!full && n > 0) {
        size_t read = 0;
        result.written += halvane::detail::ConvertLatin1ToUtf8Partial(
            reinterpret_cast<const char*>(s->Latin1Chars()), n, aBuffer + result.written, room(),
            &read);
        result.read += read;
        full = read < n;
      }
    } else if (n > 0) {
      const char16_t* chars = s->TwoByteChars();
      size_t start = 0;
      if (heldLead) {
        if (chars[0] >= 0xDC00 && chars[0] <= 0xDFFF) {
          if (room() < 4) {
            full = true;
          } else {
            // For D83D and DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98
            // 80.
            uint32_t cp = 0x10000 + ((uint32_t(lead) - 0xD800) << 10) + (chars[0] - 0xDC00);
            char* out = aBuffer + result.written;
            out[0] = char(0xF0 | (cp >> 18));
            out[1] = char(0x80 | ((cp >> 12) & 0x3F));
            out[2] = char(0x80 | ((cp >> 6) & 0x3F));
            out[3] = char(0x80 | (cp & 0x3F));
            result.written += 4;
            result.read += 2;
            heldLead = false;
            // The trail is already written, so conversion of this leaf begins after it.
            start = 1;
          }
        } else if (!flushLead(0, false)) {
          full = true;
        }
      }
      if (!full) {
        size_t end = n;
        if (chars[n - 1] >= 0xD800 && chars[n - 1] <= 0xDBFF && n - 1 >= start) {
          // A lead in last place is kept from the converter, which cannot see the next leaf and so
          // could not pair it.
          end = n - 1;
        }
        size_t read = 0;
        if (end > start) {
          result.written += halvane::detail::ConvertUtf16ToUtf8Partial(
              chars + start, end - start, aBuffer + result.written, room(), &read);
        }
        result.read += read;
        if (start + read < end) {
          full = true;
        } else if (end < n) {
          lead = chars[n - 1];
          heldLead = true;
        }
      }
    }
    if (full || stack.Empty()) {
      break;
    }
    s = stack.Back();
    stack.PopBack();
  }
  // The test of full matters: with three bytes left, a valid pair does not fit but a replacement
  // character would, and the lead would be wrongly written as unpaired.
  if (!full && heldLead) {
    (void)flushLead(0, false);  // false: no room, the counts stay as they are
  }
  return result;
}

}  // namespace js
