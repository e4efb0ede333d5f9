// Substrings of ropes without flattening, replacement of literal patterns with "$" expansion,
// split-and-join, and splitting by a literal separator.
#include <string.h>

#include "js/src/builtin/String.h"
#include "js/src/builtin/StringRoots.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"

namespace js {

namespace {

// The first '$' of a linear string, or -1.
int32_t FindDollar(const JSString* aString) {
  for (uint32_t i = 0; i < aString->Length(); ++i) {
    if (aString->CharAt(i) == '$') return int32_t(i);
  }
  return -1;
}

bool AppendRange(StringBuilder& aOut, const JSString* aLinear, size_t aStart, size_t aEnd) {
  // An empty range adds nothing and succeeds, so callers need no test for a match at either end of
  // the text.
  if (aEnd <= aStart) return true;
  return aLinear->HasLatin1Chars() ? aOut.Append(aLinear->Latin1Chars() + aStart, aEnd - aStart)
                                   : aOut.Append(aLinear->TwoByteChars() + aStart, aEnd - aStart);
}

JSString* Substring(JSContext* aCx, JSString* aString, size_t aStart, size_t aLength) {
  return NewDependentString(aCx, aString, aStart, aLength);
}

}  // namespace

// ---- Substrings ----

JSString* SubstringKernel(JSContext* aCx, JSString* aString, int32_t aBegin, int32_t aLength) {
  uint32_t begin = uint32_t(aBegin), length = uint32_t(aLength);
  if (aString->IsRope()) {
    if (length == aString->Length()) return aString;
    JSString* left = aString->LeftChild();
    JSString* right = aString->RightChild();
    uint32_t leftLength = left->Length();
    // A range lying wholly in one child is looked up there, which leaves the rest of the rope
    // unflattened. With a left child of 5 units, begin 7 and length 2 become begin 2 in the right
    // child.
    if (begin + length <= leftLength) return SubstringKernel(aCx, left, aBegin, aLength);
    if (begin >= leftLength) {
      return SubstringKernel(aCx, right, int32_t(begin - leftLength), aLength);
    }
    bool latin1 = aString->HasLatin1Chars();
    size_t inlineMax = latin1 ? JSString::kMaxFatInline<Latin1Char>
                              : JSString::kMaxFatInline<char16_t>;
    // The range crosses the join. When it is short enough for inline storage and both children are
    // linear, it is copied from the two without flattening. For "hello" + "world", begin 3 and
    // length 4, fromLeft is 2 and the result is "lowo".
    if (length <= inlineMax && left->IsLinear() && right->IsLinear()) {
      uint32_t fromLeft = leftLength - begin;
      if (latin1) {
        Latin1Char buffer[JSString::kMaxFatInline<Latin1Char>];
        memcpy(buffer, left->Latin1Chars() + begin, fromLeft);
        memcpy(buffer + fromLeft, right->Latin1Chars(), length - fromLeft);
        return NewStringCopyLatin1(aCx, buffer, length);
      }
      char16_t buffer[JSString::kMaxFatInline<char16_t>];
      for (uint32_t i = 0; i < fromLeft; ++i) buffer[i] = left->CharAt(begin + i);
      for (uint32_t i = fromLeft; i < length; ++i) buffer[i] = right->CharAt(i - fromLeft);
      return NewStringCopyNDontDeflate<AllowGC::Yes>(aCx, buffer, length);
    }
    JSString* flat = FlattenString(aCx, aString);
    if (!flat) return nullptr;
    return Substring(aCx, flat, begin, length);
  }
  return Substring(aCx, aString, begin, length);
}

// ---- "$" patterns ----

bool AppendExpandedReplacement(StringBuilder& aOut, size_t aFirstDollar, size_t aMatchStart,
                               size_t aMatchEnd, const JSString* aString, const JSString* aRepl) {
  // The text before the first '$' has nothing to expand and is copied in one go. For "abcd" with
  // "bc" matched, the replacement "x$&y$`" expands to "xbcya".
  if (!AppendRange(aOut, aRepl, 0, aFirstDollar)) return false;
  size_t length = aRepl->Length();
  for (size_t i = aFirstDollar; i < length; ++i) {
    char16_t c = aRepl->CharAt(i);
    // A '$' in the last position has no unit after it to form a pattern, so it is kept as text.
    if (c != '$' || i + 1 == length) {
      if (!aOut.Append(c)) return false;
      continue;
    }
    char16_t next = aRepl->CharAt(i + 1);
    bool ok;
    switch (next) {
      case '$':
        ok = aOut.Append(char16_t('$'));
        break;
      case '&':
        ok = AppendRange(aOut, aString, aMatchStart, aMatchEnd);
        break;
      case '\'':
        ok = AppendRange(aOut, aString, aMatchEnd, aString->Length());
        break;
      case '`':
        ok = AppendRange(aOut, aString, 0, aMatchStart);
        break;
      default:
        // Not a pattern: the '$' stays and the next unit is read on its own.
        if (!aOut.Append(c)) return false;
        continue;
    }
    if (!ok) return false;
    ++i;
  }
  return true;
}

// ---- Replacement ----

JSString* ReplaceFirstOccurrence(JSContext* aCx, JSString* aStringArg, JSString* aPattern,
                                 JSString* aReplacement) {
  RootedString aString(aCx, aStringArg);
  RootedString replacementRoot(aCx, aReplacement);
  RootedString pattern(aCx, FlattenString(aCx, aPattern));
  if (!pattern) return nullptr;
  int32_t match;
  if (aString->IsLinear()) {
    match = pattern->Length() > aString->Length() ? -1 : StringMatch(aString, pattern, 0);
  } else if (!MatchInRope(aCx, aString, pattern, &match)) {
    return nullptr;
  }
  if (match < 0) return aString;
  RootedString repl(aCx, FlattenString(aCx, aReplacement));
  if (!repl) return nullptr;
  size_t matchEnd = size_t(match) + pattern->Length();
  int32_t dollar = FindDollar(repl);
  // Expanding needs the whole text in one piece, for the parts before and after the match. The
  // expanded text then takes the place of repl and is not scanned for '$' again.
  if (dollar >= 0) {
    // The size is estimated with the replacement as written, before expansion: 10 units with a
    // pattern of 3 and a replacement of 5 count as 12.
    if (size_t(aString->Length()) - pattern->Length() + repl->Length() >= 0x3FFFFFFF) {
      aCx->ReportAllocationOverflow();
      return nullptr;
    }
    RootedString flat(aCx, FlattenString(aCx, aString));
    if (!flat) return nullptr;
    StringBuilder sb(aCx);
    if (!AppendExpandedReplacement(sb, size_t(dollar), size_t(match), matchEnd, flat, repl)) {
      return nullptr;
    }
    repl = sb.FinishString();
    if (!repl) return nullptr;
    // Flattening keeps the offsets, so match and matchEnd still hold and the linear branch below
    // finishes the work.
    aString = flat.get();
  }
  if (aString->IsLinear()) {
    // For "foobar" with "oba" matched, match is 2 and matchEnd 5, giving "fo", the replacement and
    // "r". The first part and the joined head are rooted because the steps after them allocate.
    RootedString before(aCx, Substring(aCx, aString, 0, size_t(match)));
    if (!before) return nullptr;
    RootedString head(aCx, ConcatStrings(aCx, before, repl));
    if (!head) return nullptr;
    JSString* after = Substring(aCx, aString, matchEnd, aString->Length() - matchEnd);
    if (!after) return nullptr;
    return ConcatStrings(aCx, head, after);
  }
  // A rope: its leaves are kept, only the leaves the match touches are cut.
  RootedString result(aCx, aCx->runtime()->emptyString);
  // An empty pattern matches at 0, so the replacement goes first and the leaves then follow uncut.
  if (pattern->Length() == 0) {
    result = ConcatStrings(aCx, result, repl);
    if (!result) return nullptr;
  }
  EngineVector<JSString*, 16> stack;
  if (!stack.Append(aString)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  size_t offset = 0;
  size_t matchStart = size_t(match);
  RootedString piece(aCx, nullptr);
  while (!stack.Empty()) {
    JSString* s = stack.Back();
    stack.PopBack();
    if (s->IsRope()) {
      // The right child is pushed first so that the left one is popped first, which yields the
      // leaves in text order; offset depends on that.
      if (!stack.Append(s->RightChild()) || !stack.Append(s->LeftChild())) {
        aCx->ReportOutOfMemory();
        return nullptr;
      }
      continue;
    }
    size_t leafStart = offset, leafEnd = offset + s->Length();
    offset = leafEnd;
    piece = nullptr;
    if (pattern->Length() == 0) {
      piece = s;
    } else if (leafEnd <= matchStart || leafStart >= matchEnd) {
      piece = s;
    } else {
      // This leaf holds the start of the match, so the replacement is added here and just once.
      // With leaves "abc", "def", "ghi" and "cdefg" matched from 2 to 7, the first gives "ab" and
      // the replacement, the second nothing, the third "hi".
      if (leafStart <= matchStart) {
        RootedString part(aCx, nullptr);
        part = Substring(aCx, s, 0, matchStart - leafStart);
        if (!part) return nullptr;
        result = ConcatStrings(aCx, result, part);
        if (!result) return nullptr;
        result = ConcatStrings(aCx, result, repl);
        if (!result) return nullptr;
      }
      // The match ends inside this leaf, which may be the same one it started in; what follows the
      // match is kept.
      if (leafEnd > matchEnd) {
        piece = Substring(aCx, s, matchEnd - leafStart, leafEnd - matchEnd);
        if (!piece) return nullptr;
      }
    }
    if (piece.get()) {
      result = ConcatStrings(aCx, result, piece);
      if (!result) return nullptr;
    }
  }
  return result.get();
}

JSString* ReplaceAllOccurrences(JSContext* aCx, JSString* aString, JSString* aPattern,
                                JSString* aReplacement) {
  if (aString->Length() < aPattern->Length()) return aString;
  RootedString replRoot(aCx, aReplacement), patternRoot(aCx, aPattern);
  RootedString str(aCx, FlattenString(aCx, aString));
  JSString* repl = str ? FlattenString(aCx, aReplacement) : nullptr;
  JSString* pattern = repl ? FlattenString(aCx, aPattern) : nullptr;
  if (!pattern) return nullptr;
  int32_t dollar = FindDollar(repl);
  size_t length = str->Length();
  size_t m = pattern->Length();
  StringBuilder sb(aCx);
  if ((str->HasTwoByteChars() || repl->HasTwoByteChars()) && !sb.WidenToTwoByte()) return nullptr;
  if (m == 0) {
    if (dollar < 0) {
      // Checked before anything is allocated.
      uint64_t total = uint64_t(length) + uint64_t(repl->Length()) * (uint64_t(length) + 1);
      if (total > JSString::kMaxLength) {
        aCx->ReportAllocationOverflow();
        return nullptr;
      }
    }
    // The empty pattern matches before each unit and once at the end, hence i <= length. "ab" with
    // "-" becomes "-a-b-", which is 2 + 1 * 3 = 5 units.
    for (size_t i = 0; i <= length; ++i) {
      bool ok = dollar < 0 ? sb.AppendLinearString(repl)
                           : AppendExpandedReplacement(sb, size_t(dollar), i, i, str, repl);
      if (!ok) return nullptr;
      if (i < length && !sb.Append(str->CharAt(i))) return nullptr;
    }
    return sb.FinishString();
  }
  int32_t match = StringMatch(str, pattern, 0);
  if (match < 0) return str;
  size_t previousEnd = 0;
  while (match >= 0) {
    if (!AppendRange(sb, str, previousEnd, size_t(match))) return nullptr;
    bool ok = dollar < 0 ? sb.AppendLinearString(repl)
                         : AppendExpandedReplacement(sb, size_t(dollar), size_t(match),
                                                     size_t(match) + m, str, repl);
    if (!ok) return nullptr;
    previousEnd = size_t(match) + m;
    // The search goes on after the match, so matches do not overlap: "aa" in "aaaa" is found at 0
    // and 2. A rest shorter than the pattern is not searched.
    match = previousEnd + m <= length ? StringMatch(str, pattern, uint32_t(previousEnd)) : -1;
  }
  if (!AppendRange(sb, str, previousEnd, length)) return nullptr;
  return sb.FinishString();
}

// Replaces as if the text were split at the pattern and joined with the replacement, so '$' has no
// special meaning here.
JSString* ReplaceAllAsSplitJoin(JSContext* aCx, JSString* aString, JSString* aPattern,
                                JSString* aReplacement) {
  // Also keeps length - 1 below from wrapping around.
  if (aString->Empty()) return aString;
  RootedString stringRoot(aCx, aString), patternRoot(aCx, aPattern);
  RootedString repl(aCx, FlattenString(aCx, aReplacement));
  JSString* pattern = repl ? FlattenString(aCx, aPattern) : nullptr;
  JSString* str = pattern ? FlattenString(aCx, aString) : nullptr;
  if (!str) return nullptr;
  size_t length = str->Length();
  size_t m = pattern->Length();
  StringBuilder sb(aCx);
  if ((str->HasTwoByteChars() || repl->HasTwoByteChars()) && !sb.WidenToTwoByte()) return nullptr;
  if (m == 0) {
    // The replacement goes between units and not at the ends, unlike in ReplaceAllOccurrences:
    // "abc" with "-" becomes "a-b-c", which is 3 + 2 * 1 = 5 units.
    uint64_t total = uint64_t(length) + uint64_t(length - 1) * repl->Length();
    if (total > JSString::kMaxLength) {
      aCx->ReportAllocationOverflow();
      return nullptr;
    }
    for (size_t i = 0; i < length; ++i) {
      if (i > 0 && !sb.AppendLinearString(repl)) return nullptr;
      if (!sb.Append(str->CharAt(i))) return nullptr;
    }
    return sb.FinishString();
  }
  size_t previousEnd = 0;
  int32_t match = m <= length ? StringMatch(str, pattern, 0) : -1;
  while (match >= 0) {
    if (!AppendRange(sb, str, previousEnd, size_t(match)) || !sb.AppendLinearString(repl)) {
      return nullptr;
    }
    previousEnd = size_t(match) + m;
    match = previousEnd + m <= length ? StringMatch(str, pattern, uint32_t(previousEnd)) : -1;
  }
  if (!AppendRange(sb, str, previousEnd, length)) return nullptr;
  return sb.FinishString();
}

// ---- Split ----

namespace {

bool AppendElement(JSContext* aCx, JSObject* aArray, uint32_t aIndex, JSString* aString) {
  return DefineDataElement(aCx, aArray, aIndex, JS::StringValue(aString), AttrEnumerate);
}

}  // namespace

JSObject* NewSingleStringArray(JSContext* aCx, JSString* aString) {
  RootedString root(aCx, aString);
  JSObject* array = NewStringArray(aCx, 1);
  if (!array || !AppendElement(aCx, array, 0, aString)) return nullptr;
  return array;
}

// Splits in three ways: into single units for an empty separator, by a counting pass for a
// one-unit separator with a very high limit, and by repeated search otherwise. For a separator
// that is not empty, aLimit must be at least 1, as it is first compared after one element has been
// added.
JSObject* SplitStringBySeparator(JSContext* aCx, JSString* aString, JSString* aSeparator,
                                 uint32_t aLimit) {
  RootedString sepRoot(aCx, aSeparator);
  RootedString str(aCx, FlattenString(aCx, aString));
  JSString* sep = str ? FlattenString(aCx, aSeparator) : nullptr;
  if (!sep) return nullptr;
  uint32_t length = str->Length();
  uint32_t m = sep->Length();
  if (m == 0) {
    // An empty text gives an empty array here, since this case comes before the test for length 0.
    uint32_t n = length < aLimit ? length : aLimit;
    RootedObject array(aCx, NewStringArray(aCx, n));
    if (!array) return nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      JSString* one = NewStringFromCharCode(aCx, str->CharAt(i));
      if (!one || !AppendElement(aCx, array, i, one)) return nullptr;
    }
    return array.get();
  }
  if (length == 0) return NewSingleStringArray(aCx, str);
  if (m == 1 && aLimit >= 0x7FFFFFFF) {
    char16_t c = sep->CharAt(0);
    uint32_t count = 0;
    // A Latin-1 text cannot hold a unit above 255, so the count stays 0 without a scan.
    if (!(str->HasLatin1Chars() && c > 255)) {
      for (uint32_t i = 0; i < length; ++i) count += str->CharAt(i) == c;
    }
    if (count == 0) return NewSingleStringArray(aCx, str);
    // Counting first lets the array be made at its final size: "a,b," has two commas and gives
    // "a", "b" and an empty string.
    RootedObject array(aCx, NewStringArray(aCx, count + 1));
    if (!array) return nullptr;
    uint32_t last = 0, index = 0;
    for (uint32_t i = 0; i < length; ++i) {
      if (str->CharAt(i) != c) continue;
      JSString* piece = Substring(aCx, str, last, i - last);
      if (!piece || !AppendElement(aCx, array, index++, piece)) return nullptr;
      last = i + 1;
    }
    JSString* piece = Substring(aCx, str, last, length - last);
    if (!piece || !AppendElement(aCx, array, index, piece)) return nullptr;
    return array.get();
  }
  RootedObject array(aCx, NewStringArray(aCx, 0));
  if (!array) return nullptr;
  uint32_t last = 0, index = 0;
  while (true) {
    // With "--" in "a--b", p is 1 and last becomes 3; 3 + 2 is more than 4, so the search ends and
    // "b" is the tail.
    int32_t p = last + m <= length ? StringMatch(str, sep, last) : -1;
    if (p < 0) break;
    JSString* piece = Substring(aCx, str, last, uint32_t(p) - last);
    if (!piece || !AppendElement(aCx, array, index++, piece)) return nullptr;
    // At the limit the rest of the text is dropped, and no tail is added.
    if (index == aLimit) return array.get();
    last = uint32_t(p) + m;
  }
  JSString* piece = Substring(aCx, str, last, length - last);
  if (!piece || !AppendElement(aCx, array, index, piece)) return nullptr;
  return array.get();
}

}  // namespace js
