/*
 * Implements the typed array prototype methods and the static from and of, and lists them in two
 * function tables. Each prototype method validates its receiver first, roots it and takes the
 * length at that moment. Argument conversions, callbacks and species constructors can run script
 * that shrinks or detaches the buffer, so code after them reads the length again or goes through
 * GetElementOrUndefined. The searches, the callback methods, the reductions and the iterators each
 * share one worker, chosen by a kind or flag. Sorting works on a private copy of the element
 * bytes.
 */
#include "js/src/builtin/TypedArray.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "js/src/builtin/Array.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/gc/Roots.h"
#include "js/src/vm/ArrayIteratorObject.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/BigIntType.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/Equality.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Iteration.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/StringBuilder.h"
#include "js/src/vm/Symbols.h"
#include "js/src/vm/TypedArrayObject.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

using RootedValue = Rooted<JS::Value>;

// Takes the array out of its root at each use, so callers need not keep a raw pointer across calls
// that may run script or collect garbage. The root must already hold a typed array.
TypedArrayObject* ArrayOf(RootedValue& aRoot) {
  return AsTypedArray(aRoot.get().ToObjectOrNull());
}

// Goes through double, which is exact for integers up to 2^53.
JS::Value CountValue(uint64_t aNumber) { return NumberValue(double(aNumber)); }

// ToIntegerOrInfinity.
bool ToInteger(JSContext* aCx, const JS::Value& aValue, double* aOut) {
  if (aValue.IsInt32()) {
    *aOut = aValue.ToInt32();
    return true;
  }
  double d;
  // The conversion can run script. Below, NaN becomes 0 and the infinities stay as they are;
  // adding 0.0 turns the -0 that trunc gives for -0.5 into +0.
  if (!ConvertValueToNumber(aCx, aValue, &d)) return false;
  *aOut = d != d ? 0 : trunc(d) + 0.0;
  return true;
}

// A relative index against aLength clamped into [0, aLength], from an integer.
uint64_t ClampRelative(double aRelative, uint64_t aLength) {
  double length = double(aLength);
  // With length 10, -3 gives 7, -20 gives 0 and 25 gives 10. The comparisons are done in double
  // before any cast, so both infinities are clamped too and never reach the conversion to an
  // integer.
  if (aRelative < 0) return aRelative + length < 0 ? 0 : uint64_t(aRelative + length);
  return aRelative > length ? aLength : uint64_t(aRelative);
}

// Common entry of the prototype methods: checks that this is a typed array, roots it, then checks
// that it is usable and reads its length. That length is a snapshot, and any later call into
// script can make it too large.
bool ValidatedThis(JSContext* aCx, const NativeCall& aCall, const char* aName,
                   RootedValue& aRoot, uint64_t* aLength) {
  TypedArrayObject* array = RequireTypedArrayThis(aCx, aCall.thisv(), aName);
  if (!array) return false;
  aRoot.get() = JS::ObjectValue(array);
  return ValidateTypedArray(aCx, array, aLength);
}

// Called by the methods that write in place, before they convert arguments, so a refused call runs
// none of the conversions' script.
bool RejectImmutable(JSContext* aCx, TypedArrayObject* aArray) {
  if (!aArray->isImmutable()) return true;
  return ReportErrorNumberASCII(aCx, JSMSG_ARRAYBUFFER_IMMUTABLE);
}

// Does no bounds check; the caller must have compared aIndex with the current length. Index 3 of
// an 8-byte type is 24 bytes past the start.
uint8_t* ElementAddress(TypedArrayObject* aArray, uint64_t aIndex) {
  return aArray->elements() + aIndex * aArray->bytesPerElement();
}

// The element when still in bounds, else undefined (after user code shrank the buffer).
bool GetElementOrUndefined(JSContext* aCx, TypedArrayObject* aArray, uint64_t aIndex,
                           JS::Value* aValue) {
  if (aIndex >= aArray->lengthOrZero()) {
    *aValue = JS::UndefinedValue();
    return true;
  }
  return LoadElement(aCx, aArray->type(), ElementAddress(aArray, aIndex), aValue);
}

// ---- at, with ----

bool TypedArrayAt(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue self(aCx->runtime(), RootKind::Value);
  uint64_t length;
  if (!ValidatedThis(aCx, call, "at", self, &length)) return false;
  double relative;
  if (!ToInteger(aCx, call.arg(0), &relative)) return false;
  // A negative index counts from the end: -1 with length 5 gives 4, and -6 gives -1, which is out
  // of range.
  double k = relative >= 0 ? relative : double(length) + relative;
  // Tested in double, so an infinite index is answered here and is not cast to an integer.
  if (k < 0 || k >= double(length)) {
    call.setResult(JS::UndefinedValue());
    return true;
  }
  // The index conversion may have shrunk the buffer after length was read, so the element is
  // checked again and may still come out undefined. The value is written directly into the result
  // slot.
  return GetElementOrUndefined(aCx, ArrayOf(self), uint64_t(k), &call.vp[0]);
}

bool TypedArrayWith(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue self(aCx->runtime(), RootKind::Value);
  uint64_t length;
  if (!ValidatedThis(aCx, call, "with", self, &length)) return false;
  double relative;
  if (!ToInteger(aCx, call.arg(0), &relative)) return false;
  double actual = relative >= 0 ? relative : double(length) + relative;
  ElementValue value;
  // The new value is converted before the index is tested, so its errors and side effects come
  // first even when the index is bad.
  if (!ConvertToElement(aCx, ArrayOf(self)->type(), call.arg(1), &value)) return false;
  // Uses the current length and not the one from entry, because either conversion may have resized
  // the buffer. The negated form also refuses anything that does not compare as in range.
  if (!(actual >= 0 && actual < double(ArrayOf(self)->lengthOrZero()))) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_INDEX);
  }
  // The copy has the length seen on entry, even if the source has been resized since.
  TypedArrayObject* made = NewTypedArraySameType(aCx, ArrayOf(self), length);
  if (!made) return false;
  RootedValue result(aCx->runtime(), RootKind::Value, JS::ObjectValue(made));
  TypedArrayObject* source = ArrayOf(self);
  // After a shrink only the elements that still exist can be copied.
  uint64_t available = std::min(length, source->lengthOrZero());
  CopyTypedArrayElements(ArrayOf(result), 0, source, 0, available);
  // A buffer grown by the value's conversion makes the index valid without widening the copy.
  if (actual < double(length)) {
    StoreElement(made->type(), ElementAddress(ArrayOf(result), uint64_t(actual)), value);
  }
  call.setResult(result.get());
  return true;
}

// ---- fill ----

bool TypedArrayFill(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue self(aCx->runtime(), RootKind::Value);
  uint64_t length;
  if (!ValidatedThis(aCx, call, "fill", self, &length)) return false;
  if (!RejectImmutable(aCx, ArrayOf(self))) return false;
  // The value is converted once, before start and end, so its conversion runs even when the range
  // turns out to be empty.
  ElementValue value;
  if (!ConvertToElement(aCx, ArrayOf(self)->type(), call.arg(0), &value)) return false;
  double start = 0, end = double(length);
  if (!ToInteger(aCx, call.arg(1), &start)) return false;
  if (call.hasDefined(2) && !ToInteger(aCx, call.arg(2), &end)) return false;
  // Both ends are clamped against the length from entry; the current length is applied separately
  // below.
  uint64_t first = ClampRelative(start, length);
  uint64_t final = ClampRelative(end, length);
  TypedArrayObject* array = ArrayOf(self);
  uint64_t current;
  // The three conversions may have detached the buffer, which is an error here, or shrunk it,
  // which only shortens the range.
  if (!ValidateTypedArray(aCx, array, &current)) return false;
  final = std::min(final, current);
  size_t size = array->bytesPerElement();
  // first is not cut to the current length, so after a shrink it can lie beyond final; this test
  // then skips the write.
  if (first < final) {
    // One element in its stored form; 8 bytes hold the widest type.
    uint8_t pattern[8];
    StoreElement(array->type(), pattern, value);
    uint8_t* data = array->elements();
    bool sameBytes = true;
    // When all bytes of the element agree, one memset can do the fill: Int32 -1 is four FF bytes,
    // while 1 has a single nonzero byte and needs the copy per element. One-byte types skip the
    // loop and always use memset.
    for (size_t i = 1; i < size; ++i) sameBytes = sameBytes && pattern[i] == pattern[0];
    if (sameBytes) {
      memset(data + first * size, pattern[0], size_t((final - first) * size));
    } else {
      for (uint64_t i = first; i < final; ++i) memcpy(data + i * size, pattern, size);
    }
  }
  call.setResult(self.get());
  return true;
}

// ---- Searches ----

enum class Search { IndexOf, LastIndexOf, Includes };

// The first element in [aBegin, aEnd) equal to a Number: integer types take only integers of
// their range, float types compare as doubles (so -0 finds +0), and NaN finds NaN only when
// aNaNMatches (includes).
template <typename T>
std::optional<uint64_t> FindStoredNumber(const uint8_t* aData, uint64_t aBegin, uint64_t aEnd,
                                         double aTarget, bool aNaNMatches) {
  auto at = [aData](uint64_t aIndex) {
    T element;
    // Copying the bytes out avoids reading the buffer through a T pointer, whatever its alignment.
    memcpy(&element, aData + aIndex * sizeof(T), sizeof(T));
    return element;
  };
  if constexpr (std::is_floating_point_v<T>) {
    // NaN equals nothing, so the comparison loop below could not find it. indexOf passes false and
    // gets no match, while includes looks for any NaN.
    if (isnan(aTarget)) {
      if (!aNaNMatches) return std::nullopt;
      for (uint64_t i = aBegin; i < aEnd; ++i) {
        if (isnan(at(i))) return i;
      }
      return std::nullopt;
    }
    for (uint64_t i = aBegin; i < aEnd; ++i) {
      // The stored value is widened and the target is not rounded: searching a Float32Array for
      // 0.1 fails even if 0.1 was stored, since the element holds the nearest float.
      if (double(at(i)) == aTarget) return i;
    }
    return std::nullopt;
  } else {
    // Must come before the cast, which is only defined for values T can represent. In a Uint8Array
    // 300 and 1.5 have no match, and NaN fails the first comparison.
    if (!(aTarget >= double(std::numeric_limits<T>::min()) &&
          aTarget <= double(std::numeric_limits<T>::max()) && aTarget == trunc(aTarget))) {
      return std::nullopt;
    }
    T wanted = T(aTarget);
    for (uint64_t i = aBegin; i < aEnd; ++i) {
      if (at(i) == wanted) return i;
    }
    return std::nullopt;
  }
}

// Whether the forward search of a Number could run over the stored values; *aFound then holds
// the answer. Shared memory, BigInt and Float16 elements take the element-by-element path.
bool FindNumberFast(TypedArrayObject* aArray, uint64_t aBegin, uint64_t aEnd, double aTarget,
                    bool aNaNMatches, std::optional<uint64_t>* aFound) {
  if (aArray->isSharedMemory()) return false;
  const uint8_t* data = aArray->elements();
  // An empty range is a complete answer, so it returns true with nothing found. After a shrink
  // aBegin can lie beyond aEnd.
  if (!data || aBegin >= aEnd) {
    *aFound = std::nullopt;
    return true;
  }
  switch (aArray->type()) {
    case Scalar::Int8:
      *aFound = FindStoredNumber<int8_t>(data, aBegin, aEnd, aTarget, aNaNMatches);
      return true;
    case Scalar::Uint8:
    case Scalar::Uint8Clamped:
      *aFound = FindStoredNumber<uint8_t>(data, aBegin, aEnd, aTarget, aNaNMatches);
      return true;
    case Scalar::Int16:
      *aFound = FindStoredNumber<int16_t>(data, aBegin, aEnd, aTarget, aNaNMatches);
      return true;
    case Scalar::Uint16:
      *aFound = FindStoredNumber<uint16_t>(data, aBegin, aEnd, aTarget, aNaNMatches);
      return true;
    case Scalar::Int32:
      *aFound = FindStoredNumber<int32_t>(data, aBegin, aEnd, aTarget, aNaNMatches);
      return true;
    case Scalar::Uint32:
      *aFound = FindStoredNumber<uint32_t>(data, aBegin, aEnd, aTarget, aNaNMatches);
      return true;
    case Scalar::Float32:
      *aFound = FindStoredNumber<float>(data, aBegin, aEnd, aTarget, aNaNMatches);
      return true;
    case Scalar::Float64:
      *aFound = FindStoredNumber<double>(data, aBegin, aEnd, aTarget, aNaNMatches);
      return true;
    default:
      return false;
  }
}

bool SearchElements(JSContext* aCx, unsigned aArgc, JS::Value* aVp, Search aKind,
                    const char* aName) {
  NativeCall call{aArgc, aVp};
  RootedValue self(aCx->runtime(), RootKind::Value);
  uint64_t length;
  if (!ValidatedThis(aCx, call, aName, self, &length)) return false;
  JS::Value notFound = aKind == Search::Includes ? JS::BooleanValue(false) : JS::Int32Value(-1);
  // Returns before the start index is converted, so an empty array does not run that argument's
  // valueOf.
  if (length == 0) {
    call.setResult(notFound);
    return true;
  }
  RootedValue target(aCx->runtime(), RootKind::Value, call.arg(0));
  double from = aKind == Search::LastIndexOf ? double(length) - 1 : 0;
  // Presence is tested, not definedness. An explicit undefined converts to 0, so lastIndexOf(x,
  // undefined) looks at index 0 only, while lastIndexOf(x) starts at the last element.
  if (call.has(1) && !ToInteger(aCx, call.arg(1), &from)) return false;
  TypedArrayObject* array = ArrayOf(self);
  // The length is read again: the conversion may have shrunk the buffer.
  uint64_t current = array->lengthOrZero();
  RootedValue element(aCx->runtime(), RootKind::Value);
  // Reads the array and its length again for each element and does not rely on the snapshots taken
  // above.
  auto matches = [&](uint64_t aIndex, bool* aMatch) {
    if (aIndex >= ArrayOf(self)->lengthOrZero()) {
      // includes sees undefined past the end; the others skip missing elements.
      *aMatch = aKind == Search::Includes && target.get().IsUndefined();
      return true;
    }
    if (!LoadElement(aCx, ArrayOf(self)->type(), ElementAddress(ArrayOf(self), aIndex),
                     &element.get())) {
      return false;
    }
    // includes treats NaN as equal to NaN; the other two use strict equality, where it is not.
    if (aKind == Search::Includes) return sameValueZero(aCx, element.get(), target.get(), aMatch);
    return JS::StrictlyEqual(aCx, element.get(), target.get(), aMatch);
  };
  if (aKind == Search::LastIndexOf) {
    // With length 5, -2 starts at 3, and -7 gives -2, so the loop does not run. A start past the
    // end is brought back to the last element.
    double k = from >= 0 ? std::min(from, double(length) - 1) : double(length) + from;
    // k is a double so that it can fall below 0 and end the loop; an unsigned index would wrap
    // round.
    for (; k >= 0; --k) {
      // Elements lost in a shrink are passed over until k reaches the part that is still there.
      if (uint64_t(k) >= current) continue;
      bool match;
      if (!matches(uint64_t(k), &match)) return false;
      if (match) {
        call.setResult(CountValue(uint64_t(k)));
        return true;
      }
    }
    call.setResult(notFound);
    return true;
  }
  // Also catches positive infinity before the cast below.
  if (from >= double(length)) {
    call.setResult(notFound);
    return true;
  }
  uint64_t k = from >= 0 ? uint64_t(from) : ClampRelative(from, length);
  // A Number never equals the undefined that includes sees past the current length, so the
  // elements still in bounds decide.
  std::optional<uint64_t> found;
  if (target.get().IsNumber() &&
      FindNumberFast(array, k, std::min(length, current), target.get().ToNumber(),
                     aKind == Search::Includes, &found)) {
    if (!found) {
      call.setResult(notFound);
    } else {
      call.setResult(aKind == Search::Includes ? JS::BooleanValue(true) : CountValue(*found));
    }
    return true;
  }
  for (; k < length; ++k) {
    // indexOf can stop at the current end, since missing elements do not match. includes goes on
    // to the original length, because there a missing element counts as undefined and
    // includes(undefined) is then true.
    if (aKind == Search::IndexOf && k >= current) break;
    bool match;
    if (!matches(k, &match)) return false;
    if (match) {
      call.setResult(aKind == Search::Includes ? JS::BooleanValue(true) : CountValue(k));
      return true;
    }
  }
  call.setResult(notFound);
  return true;
}

bool TypedArrayIndexOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SearchElements(aCx, aArgc, aVp, Search::IndexOf, "indexOf");
}
bool TypedArrayLastIndexOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SearchElements(aCx, aArgc, aVp, Search::LastIndexOf, "lastIndexOf");
}
bool TypedArrayIncludes(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return SearchElements(aCx, aArgc, aVp, Search::Includes, "includes");
}

// ---- join ----

bool TypedArrayJoin(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue self(aCx->runtime(), RootKind::Value);
  uint64_t length;
  if (!ValidatedThis(aCx, call, "join", self, &length)) return false;
  // Stays undefined when no separator is given, which the loop takes as the comma.
  RootedValue separator(aCx->runtime(), RootKind::Value);
  if (call.hasDefined(0)) {
    // Converted before any element is read; this can run script and shrink the array.
    JSString* text = ConvertValueToString(aCx, call.arg(0));
    if (!text) return false;
    separator.get() = JS::StringValue(text);
  }
  StringBuilder sb(aCx);
  RootedValue element(aCx->runtime(), RootKind::Value);
  // Runs to the length from entry. Elements lost to a shrink add no text but keep their
  // separators: three elements cut to one, holding 7, join as "7,,".
  for (uint64_t i = 0; i < length; ++i) {
    if (i > 0) {
      bool ok = separator.get().IsString() ? sb.AppendValue(aCx, separator.get())
                                           : sb.Append(char16_t(','));
      if (!ok) return false;
    }
    if (!GetElementOrUndefined(aCx, ArrayOf(self), i, &element.get())) return false;
    if (!element.get().IsUndefined() && !sb.AppendValue(aCx, element.get())) return false;
  }
  JSString* result = sb.FinishString();
  if (!result) return false;
  call.setResult(JS::StringValue(result));
  return true;
}

bool TypedArrayToLocaleString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue self(aCx->runtime(), RootKind::Value);
  uint64_t length;
  if (!ValidatedThis(aCx, call, "toLocaleString", self, &length)) return false;
  // The worker receives the length from entry; the locale conversion of the elements is left to
  // it.
  JSString* result = JoinElementsForLocale(aCx, ArrayOf(self), length);
  if (!result) return false;
  call.setResult(JS::StringValue(result));
  return true;
}

// ---- reverse, toReversed ----

void ReverseElements(uint8_t* aData, uint64_t aLength, size_t aSize) {
  // Besides saving work, this keeps aLength - 1 from wrapping round when the length is 0.
  if (aLength < 2) return;
  uint8_t swap[8];
  // Whole elements are exchanged, so the byte order inside each is kept. With an odd length the
  // two indexes meet at the middle element, which stays.
  for (uint64_t low = 0, high = aLength - 1; low < high; ++low, --high) {
    memcpy(swap, aData + low * aSize, aSize);
    memcpy(aData + low * aSize, aData + high * aSize, aSize);
    memcpy(aData + high * aSize, swap, aSize);
  }
}

bool TypedArrayReverse(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue self(aCx->runtime(), RootKind::Value);
  uint64_t length;
  if (!ValidatedThis(aCx, call, "reverse", self, &length)) return false;
  if (!RejectImmutable(aCx, ArrayOf(self))) return false;
  // No script runs between the validation and this call, so the length from entry still holds.
  ReverseElements(ArrayOf(self)->elements(), length, ArrayOf(self)->bytesPerElement());
  call.setResult(self.get());
  return true;
}

bool TypedArrayToReversed(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue self(aCx->runtime(), RootKind::Value);
  uint64_t length;
  if (!ValidatedThis(aCx, call, "toReversed", self, &length)) return false;
  TypedArrayObject* made = NewTypedArraySameType(aCx, ArrayOf(self), length);
  if (!made) return false;
  // The receiver is only read, so an immutable buffer is accepted here; the reversal is done in
  // the copy.
  CopyTypedArrayElements(made, 0, ArrayOf(self), 0, length);
  ReverseElements(made->elements(), length, made->bytesPerElement());
  call.setResult(JS::ObjectValue(made));
  return true;
}

// ---- copyWithin ----

bool TypedArrayCopyWithin(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue self(aCx->runtime(), RootKind::Value);
  uint64_t length;
  if (!ValidatedThis(aCx, call, "copyWithin", self, &length)) return false;
  if (!RejectImmutable(aCx, ArrayOf(self))) return false;
  // All three conversions run before anything is moved, and each may resize or detach the buffer.
  double target, start, end = double(length);
  if (!ToInteger(aCx, call.arg(0), &target) || !ToInteger(aCx, call.arg(1), &start)) return false;
  if (call.hasDefined(2) && !ToInteger(aCx, call.arg(2), &end)) return false;
  uint64_t to = ClampRelative(target, length);
  uint64_t from = ClampRelative(start, length);
  uint64_t final = ClampRelative(end, length);
  // The copy is limited by the source range and by the room after the target. With length 10,
  // target 8, start 2 and end 6, it is min(4, 2) = 2 elements.
  uint64_t count = final > from ? std::min(final - from, length - to) : 0;
  if (count > 0) {
    TypedArrayObject* array = ArrayOf(self);
    uint64_t current;
    if (!ValidateTypedArray(aCx, array, &current)) return false;
    // A shrink during the conversions cuts the copy to what is still in bounds.
    if (from >= current || to >= current) {
      count = 0;
    } else {
      count = std::min(count, std::min(current - from, current - to));
    }
    size_t size = array->bytesPerElement();
    if (count) {
      // Source and target lie in one buffer and may overlap, so memmove is needed here and memcpy
      // would not do.
      memmove(array->elements() + to * size, array->elements() + from * size,
              size_t(count * size));
    }
  }
  call.setResult(self.get());
  return true;
}

// ---- slice ----

bool TypedArraySlice(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue self(aCx->runtime(), RootKind::Value);
  uint64_t length;
  if (!ValidatedThis(aCx, call, "slice", self, &length)) return false;
  double start, end = double(length);
  if (!ToInteger(aCx, call.arg(0), &start)) return false;
  if (call.hasDefined(1) && !ToInteger(aCx, call.arg(1), &end)) return false;
  uint64_t first = ClampRelative(start, length);
  uint64_t final = ClampRelative(end, length);
  // With length 10, slice(-3, -1) gives first 7, final 9 and a count of 2. A reversed range gives
  // 0 and still makes a result array.
  uint64_t count = final > first ? final - first : 0;
  JS::Value countArg = CountValue(count);
  RootedValue result(aCx->runtime(), RootKind::Value);
  // This can run a script constructor, so the result may have another element type or lie over the
  // receiver's own buffer, and the receiver may have shrunk afterwards.
  if (!TypedArraySpeciesCreate(aCx, self.get().ToObjectOrNull(), &countArg, 1, count,
                               &result.get())) {
    return false;
  }
  if (count > 0) {
    TypedArrayObject* source = ArrayOf(self);
    uint64_t current;
    // The receiver is checked again after the constructor ran. A shrink shortens the copy, and the
    // remaining result elements are left as the constructor made them.
    if (!ValidateTypedArray(aCx, source, &current)) return false;
    final = std::min(final, current);
    count = final > first ? final - first : 0;
    TypedArrayObject* target = ArrayOf(result);
    // With equal types the bytes are copied without conversion, which keeps every bit pattern, NaN
    // payloads included.
    if (source->type() == target->type()) {
      size_t bytes = size_t(count * ScalarByteSize(source->type()));
      uint8_t* to = target->elements();
      const uint8_t* from = source->elements() + first * ScalarByteSize(source->type());
      // Two byte ranges overlap exactly when each starts before the other ends.
      if (to < from + bytes && from < to + bytes) {
        // A result over the same memory: byte by byte from the first byte upwards.
        for (size_t i = 0; i < bytes; ++i) to[i] = from[i];
      } else {
        CopyTypedArrayElements(target, 0, source, first, count);
      }
    } else {
      // Different types go through script values: each element is loaded, converted to the
      // result's type and stored.
      RootedValue element(aCx->runtime(), RootKind::Value);
      for (uint64_t i = 0; i < count; ++i) {
        if (!GetElementOrUndefined(aCx, ArrayOf(self), first + i, &element.get())) return false;
        ElementValue value;
        if (!ConvertToElement(aCx, ArrayOf(result)->type(), element.get(), &value)) return false;
        // The result's length is read for each element, and a store that would fall outside it is
        // dropped.
        if (i < ArrayOf(result)->lengthOrZero()) {
          StoreElement(ArrayOf(result)->type(), ElementAddress(ArrayOf(result), i), value);
        }
      }
    }
  }
  call.setResult(result.get());
  return true;
}

// ---- sort ----

// The default order: numeric, -0 before +0, NaN last.
template <typename T>
bool DefaultLess(T aA, T aB) {
  if constexpr (std::is_floating_point_v<T>) {
    // The NaN tests give std::sort the strict ordering it requires: a NaN is less than nothing,
    // and every number is less than a NaN. Plain < would make NaN equal to every number and break
    // that requirement.
    if (aA != aA) return false;
    if (aB != aB) return true;
    // The two zeros compare equal with <, so the sign bit puts -0 first.
    if (aA == 0 && aB == 0) return signbit(aA) && !signbit(aB);
  }
  return aA < aB;
}

template <typename T>
void SortAs(uint8_t* aData, uint64_t aLength) {
  // Sorting happens in a properly typed vector filled by memcpy, so aData needs no particular
  // alignment.
  std::vector<T> values(aLength);
  memcpy(values.data(), aData, size_t(aLength * sizeof(T)));
  std::sort(values.begin(), values.end(), DefaultLess<T>);
  memcpy(aData, values.data(), size_t(aLength * sizeof(T)));
}

void SortFloat16(uint8_t* aData, uint64_t aLength) {
  std::vector<uint16_t> values(aLength);
  memcpy(values.data(), aData, size_t(aLength * 2));
  // The stored halves are kept as raw bits and compared by value. Comparing the bits as integers
  // would put -1 (0xBC00) after 1 (0x3C00).
  std::sort(values.begin(), values.end(), [](uint16_t aA, uint16_t aB) {
    return DefaultLess(Float16ToDouble(aA), Float16ToDouble(aB));
  });
  memcpy(aData, values.data(), size_t(aLength * 2));
}

void SortDefault(Scalar::Type aType, uint8_t* aData, uint64_t aLength) {
  // Nothing to order, and with a length of 0 the pointer is not touched.
  if (aLength < 2) return;
  switch (aType) {
    case Scalar::Int8:
      return SortAs<int8_t>(aData, aLength);
    case Scalar::Uint8:
    case Scalar::Uint8Clamped:
      return SortAs<uint8_t>(aData, aLength);
    case Scalar::Int16:
      return SortAs<int16_t>(aData, aLength);
    case Scalar::Uint16:
      return SortAs<uint16_t>(aData, aLength);
    case Scalar::Int32:
      return SortAs<int32_t>(aData, aLength);
    case Scalar::Uint32:
      return SortAs<uint32_t>(aData, aLength);
    case Scalar::Float32:
      return SortAs<float>(aData, aLength);
    case Scalar::Float64:
      return SortAs<double>(aData, aLength);
    // BigInt elements are compared as 64-bit integers, so the default order makes no BigInt
    // values.
    case Scalar::BigInt64:
      return SortAs<int64_t>(aData, aLength);
    case Scalar::BigUint64:
      return SortAs<uint64_t>(aData, aLength);
    case Scalar::Float16:
      return SortFloat16(aData, aLength);
    default:
      HLV_CRASH("Unsupported TypedArray type");
  }
}

// A merge sort of element bytes with the script comparator; a failing call stops it.
struct ComparatorSort {
  // The context and the fields below are set once by SortInto. The comparator is a reference to
  // the caller's root, which must outlive the sorter.
  JSContext* cx;
  RootedValue& comparator;
  Scalar::Type type;
  // Bytes per element; the merge moves elements as opaque bytes and only less interprets them.
  size_t size;
  // Once set it stays set: less makes no more calls and each level of the recursion returns. The
  // caller must test it after sort.
  bool failed = false;

  // Calls the comparator with the elements at aA and aB, and is true when its result is below
  // zero. A failure also returns false, so the merge must look at failed before trusting the
  // answer.
  bool less(const uint8_t* aA, const uint8_t* aB) {
    if (failed) return false;
    JS::Value args[2];
    RootedValue first(cx->runtime(), RootKind::Value);
    RootedValue second(cx->runtime(), RootKind::Value);
    // Both values are rooted, because loading the second may allocate while the first is still
    // needed.
    if (!LoadElement(cx, type, aA, &first.get()) || !LoadElement(cx, type, aB, &second.get())) {
      failed = true;
      return false;
    }
    args[0] = first.get();
    args[1] = second.get();
    RootedValue result(cx->runtime(), RootKind::Value);
    if (!CallObject(cx, comparator.get().ToObjectOrNull(), JS::UndefinedValue(), args, 2,
                    &result.get())) {
      failed = true;
      return false;
    }
    double order;
    // The comparator may return an object, whose conversion can run script and fail like the call
    // itself.
    if (!ConvertValueToNumber(cx, result.get(), &order)) {
      failed = true;
      return false;
    }
    // b before a only when the comparator says a > b; NaN counts as equal.
    return order < 0;
  }

  // Sorts each half in place, merges them into aScratch and copies the result back. The scratch
  // must have room for aCount elements; all levels can share it because a half's merge is finished
  // before the next one begins. Five elements split into 2 and 3.
  void sort(uint8_t* aData, uint64_t aCount, uint8_t* aScratch) {
    if (aCount < 2 || failed) return;
    uint64_t half = aCount / 2;
    sort(aData, half, aScratch);
    sort(aData + half * size, aCount - half, aScratch);
    uint64_t i = 0, j = half, k = 0;
    while (i < half && j < aCount && !failed) {
      // Stable: the right element goes first only when strictly less.
      if (less(aData + j * size, aData + i * size)) {
        memcpy(aScratch + k++ * size, aData + j++ * size, size);
      } else {
        memcpy(aScratch + k++ * size, aData + i++ * size, size);
      }
    }
    // Leaves aData partly sorted, which is acceptable because SortInto then discards the whole
    // copy.
    if (failed) return;
    while (i < half) memcpy(aScratch + k++ * size, aData + i++ * size, size);
    while (j < aCount) memcpy(aScratch + k++ * size, aData + j++ * size, size);
    memcpy(aData, aScratch, size_t(aCount * size));
  }
};

// Sorts a copy of the elements (the comparator may detach or shrink the buffer) and writes the
// result into aTarget while its elements are in bounds.
bool SortInto(JSContext* aCx, RootedValue& aSource, uint64_t aLength, RootedValue& aComparator,
              RootedValue& aTarget) {
  TypedArrayObject* source = ArrayOf(aSource);
  size_t size = source->bytesPerElement();
  std::vector<uint8_t> bytes(size_t(aLength * size));
  // The guard avoids a memcpy from a pointer that may be null for an empty array.
  if (aLength) memcpy(bytes.data(), source->elements(), bytes.size());
  if (aComparator.get().IsUndefined()) {
    SortDefault(source->type(), bytes.data(), aLength);
  } else {
    std::vector<uint8_t> scratch(bytes.size());
    // The scratch buffer is as large as the copy, which the merge at the top level needs in full.
    ComparatorSort sorter{aCx, aComparator, source->type(), size};
    sorter.sort(bytes.data(), aLength, scratch.data());
    // Returns before anything is written, so an exception from the comparator leaves the target as
    // it was.
    if (sorter.failed) return false;
  }
  TypedArrayObject* target = ArrayOf(aTarget);
  // For sort the target is the receiver itself, which the comparator may have shrunk. The lowest
  // elements are written as far as they fit and the rest are lost.
  uint64_t writable = std::min(aLength, target->lengthOrZero());
  // size comes from the source, so the target must have the same element type; both callers see to
  // that.
  if (writable) memcpy(target->elements(), bytes.data(), size_t(writable * size));
  return true;
}

bool TypedArraySort(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue comparator(aCx->runtime(), RootKind::Value, call.arg(0));
  // Checked before the receiver, so a bad comparator is reported first even when this is no typed
  // array.
  if (!comparator.get().IsUndefined() && !IsCallable(comparator.get())) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_SORT_ARG);
  }
  RootedValue self(aCx->runtime(), RootKind::Value);
  uint64_t length;
  if (!ValidatedThis(aCx, call, "sort", self, &length)) return false;
  if (!RejectImmutable(aCx, ArrayOf(self))) return false;
  // Source and target are the same root; this works because SortInto sorts a copy and writes back
  // only at the end.
  if (!SortInto(aCx, self, length, comparator, self)) return false;
  call.setResult(self.get());
  return true;
}

bool TypedArrayToSorted(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  RootedValue comparator(aCx->runtime(), RootKind::Value, call.arg(0));
  if (!comparator.get().IsUndefined() && !IsCallable(comparator.get())) {
    return ReportErrorNumberASCII(aCx, JSMSG_BAD_SORT_ARG);
  }
  RootedValue self(aCx->runtime(), RootKind::Value);
  uint64_t length;
  if (!ValidatedThis(aCx, call, "toSorted", self, &length)) return false;
  // Allocated before the comparator runs, with the length from entry. The receiver is not written,
  // so no immutability check is needed.
  TypedArrayObject* made = NewTypedArraySameType(aCx, ArrayOf(self), length);
  if (!made) return false;
  RootedValue result(aCx->runtime(), RootKind::Value, JS::ObjectValue(made));
  if (!SortInto(aCx, self, length, comparator, result)) return false;
  call.setResult(result.get());
  return true;
}

// ---- Callback methods ----

enum class Walk {
  Every,
  Some,
  ForEach,
  Find,
  FindIndex,
  FindLast,
  FindLastIndex,
  Map,
  Filter
};

// One loop for nine methods: aKind decides what is prepared before it, what a callback result
// means inside it and what is returned when it runs out. aName is used for the receiver's error
// message.
bool WalkElements(JSContext* aCx, unsigned aArgc, JS::Value* aVp, Walk aKind, const char* aName) {
  NativeCall call{aArgc, aVp};
  RootedValue self(aCx->runtime(), RootKind::Value);
  uint64_t length;
  if (!ValidatedThis(aCx, call, aName, self, &length)) return false;
  RootedValue callback(aCx->runtime(), RootKind::Value, call.arg(0));
  // Checked even for an empty array, where the callback would not be called.
  if (!IsCallable(callback.get())) {
    return ReportErrorNumberASCII(aCx, JSMSG_NOT_FUNCTION, DescribeValueType(callback.get()));
  }
  RootedValue thisArg(aCx->runtime(), RootKind::Value, call.arg(1));
  RootedValue result(aCx->runtime(), RootKind::Value);
  // map needs its result before the first callback, because each answer is stored as soon as it
  // arrives. The species constructor may already change the receiver here.
  if (aKind == Walk::Map) {
    JS::Value countArg = CountValue(length);
    if (!TypedArraySpeciesCreate(aCx, self.get().ToObjectOrNull(), &countArg, 1, length,
                                 &result.get())) {
      return false;
    }
  }
  // Kept values of filter: the selected element values, in order.
  RootedValue kept(aCx->runtime(), RootKind::Value);
  if (aKind == Walk::Filter) {
    // filter learns the size of its result only at the end, so the selected values are collected
    // in an ordinary array first.
    JSObject* list = NewDenseEmptyArray(aCx);
    if (!list) return false;
    kept.get() = JS::ObjectValue(list);
  }
  uint64_t keptCount = 0;
  bool backwards = aKind == Walk::FindLast || aKind == Walk::FindLastIndex;
  RootedValue element(aCx->runtime(), RootKind::Value);
  RootedValue answer(aCx->runtime(), RootKind::Value);
  for (uint64_t n = 0; n < length; ++n) {
    // n always counts upwards and k is derived from it, which avoids an unsigned index running
    // below 0. With length 5 the backward walks visit 4, 3, 2, 1, 0.
    uint64_t k = backwards ? length - 1 - n : n;
    // Read just before each call, so changes made by earlier callbacks are seen. After a shrink
    // the callback still runs for the lost indexes, with undefined.
    if (!GetElementOrUndefined(aCx, ArrayOf(self), k, &element.get())) return false;
    JS::Value args[3] = {element.get(), CountValue(k), self.get()};
    if (!CallObject(aCx, callback.get().ToObjectOrNull(), thisArg.get(), args, 3,
                    &answer.get())) {
      return false;
    }
    bool truthy = IterationToBoolean(answer.get());
    switch (aKind) {
      case Walk::Every:
        if (!truthy) {
          call.setResult(JS::BooleanValue(false));
          return true;
        }
        break;
      case Walk::Some:
        if (truthy) {
          call.setResult(JS::BooleanValue(true));
          return true;
        }
        break;
      case Walk::Find:
      case Walk::FindLast:
        if (truthy) {
          // Returns the value the callback was given, even if the callback has since overwritten
          // that element.
          call.setResult(element.get());
          return true;
        }
        break;
      case Walk::FindIndex:
      case Walk::FindLastIndex:
        if (truthy) {
          call.setResult(CountValue(k));
          return true;
        }
        break;
      case Walk::Map: {
        JSObject* target = result.get().ToObjectOrNull();
        // Integer keys reach up to 0x7FFFFFFF; a larger index has to be given as the atom of its
        // decimal text.
        PropertyKey key = k <= 0x7FFFFFFF ? PropertyKey::Int(uint32_t(k))
                                          : PropertyKey::FromAtom(NumberToAtom(aCx, double(k)));
        ObjectOpResult set;
        // A property set on the result converts the answer to the result's element type, which may
        // run script or fail.
        if (!NativeSetProperty(aCx, target->asNative(), key, answer.get(), result.get(), &set)) {
          return false;
        }
        if (!set.ok()) return ReportErrorNumberASCII(aCx, set.failureCode(), "");
        break;
      }
      case Walk::Filter:
        if (truthy) {
          // Stores the value read before the call, so later changes to the receiver do not affect
          // what was selected.
          if (!JS::DefineElementByIndex(aCx, kept.get().ToObjectOrNull(), uint32_t(keptCount),
                                        element.get(), 0)) {
            return false;
          }
          ++keptCount;
        }
        break;
      case Walk::ForEach:
        break;
    }
  }
  // Reached when no callback ended the walk early, so for an empty array every is true and some is
  // false.
  switch (aKind) {
    case Walk::Every:
      call.setResult(JS::BooleanValue(true));
      return true;
    case Walk::Some:
      call.setResult(JS::BooleanValue(false));
      return true;
    case Walk::Find:
    case Walk::FindLast:
    case Walk::ForEach:
      call.setResult(JS::UndefinedValue());
      return true;
    case Walk::FindIndex:
    case Walk::FindLastIndex:
      call.setResult(JS::Int32Value(-1));
      return true;
    case Walk::Map:
      call.setResult(result.get());
      return true;
    case Walk::Filter: {
      JS::Value countArg = CountValue(keptCount);
      // The result is created only now, after all callbacks, with the exact number of kept values.
      if (!TypedArraySpeciesCreate(aCx, self.get().ToObjectOrNull(), &countArg, 1, keptCount,
                                   &result.get())) {
        return false;
      }
      for (uint64_t i = 0; i < keptCount; ++i) {
        JS::Value value;
        if (!GetPropertyOfObject(aCx, kept.get().ToObjectOrNull(), PropertyKey::Int(uint32_t(i)),
                                 &value)) {
          return false;
        }
        ElementValue converted;
        // The result may have another element type than the receiver, so each kept value is
        // converted to that type.
        if (!ConvertToElement(aCx, ArrayOf(result)->type(), value, &converted)) return false;
        // The conversion may have shrunk the result; a value without a place is dropped without an
        // error.
        if (i < ArrayOf(result)->lengthOrZero()) {
          StoreElement(ArrayOf(result)->type(), ElementAddress(ArrayOf(result), i), converted);
        }
      }
      call.setResult(result.get());
      return true;
    }
  }
  return true;
}

// Gives each method a native with the common signature, which only passes its kind and its name on
// to WalkElements.
#define WALK_NATIVE(Name, Kind, Text)                                 \
  bool Name(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {         \
    return WalkElements(aCx, aArgc, aVp, Walk::Kind, Text);           \
  }
WALK_NATIVE(TypedArrayEvery, Every, "every")
WALK_NATIVE(TypedArraySome, Some, "some")
WALK_NATIVE(TypedArrayForEach, ForEach, "forEach")
WALK_NATIVE(TypedArrayFind, Find, "find")
WALK_NATIVE(TypedArrayFindIndex, FindIndex, "findIndex")
WALK_NATIVE(TypedArrayFindLast, FindLast, "findLast")
WALK_NATIVE(TypedArrayFindLastIndex, FindLastIndex, "findLastIndex")
WALK_NATIVE(TypedArrayMap, Map, "map")
WALK_NATIVE(TypedArrayFilter, Filter, "filter")
#undef WALK_NATIVE

bool ReduceElements(JSContext* aCx, unsigned aArgc, JS::Value* aVp, bool aRight,
                    const char* aName) {
  NativeCall call{aArgc, aVp};
  RootedValue self(aCx->runtime(), RootKind::Value);
  uint64_t length;
  if (!ValidatedThis(aCx, call, aName, self, &length)) return false;
  RootedValue callback(aCx->runtime(), RootKind::Value, call.arg(0));
  if (!IsCallable(callback.get())) {
    return ReportErrorNumberASCII(aCx, JSMSG_NOT_FUNCTION, DescribeValueType(callback.get()));
  }
  RootedValue accumulator(aCx->runtime(), RootKind::Value);
  uint64_t n = 0;
  // Presence decides, so reduce(f, undefined) starts from undefined, while reduce(f) starts from
  // an element.
  if (call.has(1)) {
    accumulator.get() = call.arg(1);
  } else {
    // Only an empty array without a starting value is an error; with one, that value is returned
    // and the callback is not called.
    if (length == 0) return ReportErrorNumberASCII(aCx, JSMSG_EMPTY_ARRAY_REDUCE);
    if (!GetElementOrUndefined(aCx, ArrayOf(self), aRight ? length - 1 : 0, &accumulator.get())) {
      return false;
    }
    // The starting element has been used up, so the walk begins one step further in, from either
    // end.
    n = 1;
  }
  RootedValue element(aCx->runtime(), RootKind::Value);
  for (; n < length; ++n) {
    // For reduceRight with length 4 and no starting value, n runs from 1 to 3 and k from 2 down to
    // 0.
    uint64_t k = aRight ? length - 1 - n : n;
    if (!GetElementOrUndefined(aCx, ArrayOf(self), k, &element.get())) return false;
    JS::Value args[4] = {accumulator.get(), element.get(), CountValue(k), self.get()};
    // The call's result replaces the accumulator, which args already holds for this step.
    if (!CallObject(aCx, callback.get().ToObjectOrNull(), JS::UndefinedValue(), args, 4,
                    &accumulator.get())) {
      return false;
    }
  }
  call.setResult(accumulator.get());
  return true;
}

bool TypedArrayReduce(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReduceElements(aCx, aArgc, aVp, false, "reduce");
}
bool TypedArrayReduceRight(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return ReduceElements(aCx, aArgc, aVp, true, "reduceRight");
}

// ---- Statics ----

bool RequireConstructorThis(JSContext* aCx, const NativeCall& aCall) {
  const JS::Value& thisv = aCall.thisv();
  // from and of create their result by constructing this, so any constructor is accepted here, not
  // just the built-in ones.
  if (thisv.IsObject() && GetGlobalObjectHooks().isConstructor(thisv.ToObjectOrNull())) {
    return true;
  }
  return ReportErrorNumberASCII(aCx, JSMSG_NOT_CONSTRUCTOR, DescribeValueType(thisv));
}

// Writes through an ordinary property set, so the value is converted to the target's element type
// and conversion errors reach the caller. A set that is refused without an exception is turned
// into an error here.
bool StoreIntoResult(JSContext* aCx, RootedValue& aTarget, uint64_t aIndex,
                     const JS::Value& aValue) {
  PropertyKey key = aIndex <= 0x7FFFFFFF
                        ? PropertyKey::Int(uint32_t(aIndex))
                        : PropertyKey::FromAtom(NumberToAtom(aCx, double(aIndex)));
  ObjectOpResult set;
  if (!NativeSetProperty(aCx, aTarget.get().ToObjectOrNull()->asNative(), key, aValue,
                         aTarget.get(), &set)) {
    return false;
  }
  if (!set.ok()) return ReportErrorNumberASCII(aCx, set.failureCode(), "");
  return true;
}

bool TypedArrayOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!RequireConstructorThis(aCx, call)) return false;
  JS::Value countArg = CountValue(aArgc);
  RootedValue result(aCx->runtime(), RootKind::Value);
  // The number of arguments is both the constructor's single argument and the length passed along
  // for the result.
  if (!TypedArrayCreateFromConstructor(aCx, call.thisv().ToObjectOrNull(), &countArg, 1,
                                       uint64_t(aArgc), &result.get())) {
    return false;
  }
  for (unsigned i = 0; i < aArgc; ++i) {
    // Values are converted one at a time while storing, so a failure at the third argument comes
    // after the first two were written.
    if (!StoreIntoResult(aCx, result, i, call.arg(i))) return false;
  }
  call.setResult(result.get());
  return true;
}

bool TypedArrayFrom(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall call{aArgc, aVp};
  if (!RequireConstructorThis(aCx, call)) return false;
  RootedValue ctor(aCx->runtime(), RootKind::Value, call.thisv());
  RootedValue mapper(aCx->runtime(), RootKind::Value, call.arg(1));
  // The mapper is checked before the source is touched, so a bad one is reported before any
  // iterator is looked up.
  if (!mapper.get().IsUndefined() && !IsCallable(mapper.get())) {
    return ReportErrorNumberASCII(aCx, JSMSG_NOT_FUNCTION, DescribeValueType(mapper.get()));
  }
  RootedValue thisArg(aCx->runtime(), RootKind::Value, call.arg(2));
  RootedValue source(aCx->runtime(), RootKind::Value, call.arg(0));
  RootedValue method(aCx->runtime(), RootKind::Value);
  if (source.get().IsObject()) {
    PropertyKey iteratorKey = PropertyKey::Symbol(
        aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator));
    if (!GetPropertyOfObject(aCx, source.get().ToObjectOrNull(), iteratorKey, &method.get())) {
      return false;
    }
  } else if (!source.get().IsNullOrUndefined()) {
    JSObject* wrapper = ConvertValueToObject(aCx, source.get());
    if (!wrapper) return false;
    RootedValue wrapped(aCx->runtime(), RootKind::Value, JS::ObjectValue(wrapper));
    PropertyKey iteratorKey = PropertyKey::Symbol(
        aCx->runtime()->wellKnownSymbols->Get(WellKnownSymbolCode::iterator));
    if (!GetPropertyOfObject(aCx, wrapper, iteratorKey, &method.get())) return false;
  }
  RootedValue list(aCx->runtime(), RootKind::Value);
  if (!method.get().IsNullOrUndefined()) {
    if (!IsCallable(method.get())) {
      return ReportErrorNumberASCII(aCx, JSMSG_NOT_FUNCTION, "object's [Symbol.iterator]");
    }
    // The iterable is drained completely first, because the target has to be created with its
    // final length. The mapper therefore runs only after the iteration has ended.
    NativeObject* values = IterableToArray(aCx, source.get());
    if (!values) return false;
    list.get() = JS::ObjectValue(values);
  } else {
    // Without an iterator method the source is treated as array-like and read through its length
    // and index properties.
    JSObject* object = ConvertValueToObject(aCx, source.get());
    if (!object) return false;
    list.get() = JS::ObjectValue(object);
  }
  uint64_t length;
  // Both routes meet here: list is either the collected values or the array-like object, and the
  // loop below handles them alike.
  if (!GetObjectLength(aCx, list.get().ToObjectOrNull(), &length)) return false;
  JS::Value countArg = CountValue(length);
  RootedValue result(aCx->runtime(), RootKind::Value);
  if (!TypedArrayCreateFromConstructor(aCx, ctor.get().ToObjectOrNull(), &countArg, 1, length,
                                       &result.get())) {
    return false;
  }
  RootedValue value(aCx->runtime(), RootKind::Value);
  for (uint64_t k = 0; k < length; ++k) {
    PropertyKey key = k <= 0x7FFFFFFF ? PropertyKey::Int(uint32_t(k))
                                      : PropertyKey::FromAtom(NumberToAtom(aCx, double(k)));
    // For an array-like source this can run getters, so a value is fetched only when its turn
    // comes.
    if (!GetPropertyOfObject(aCx, list.get().ToObjectOrNull(), key, &value.get())) return false;
    if (!mapper.get().IsUndefined()) {
      JS::Value args[2] = {value.get(), CountValue(k)};
      // The mapped value replaces the original in the same root, so the store below works with or
      // without a mapper.
      if (!CallObject(aCx, mapper.get().ToObjectOrNull(), thisArg.get(), args, 2, &value.get())) {
        return false;
      }
    }
    if (!StoreIntoResult(aCx, result, k, value.get())) return false;
  }
  call.setResult(result.get());
  return true;
}

// ---- keys, values, entries: array iterators over the view ----

bool IterateTypedArray(JSContext* aCx, unsigned aArgc, JS::Value* aVp, const char* aName,
                       ArrayIterationKind aKind) {
  NativeCall call{aArgc, aVp};
  RootedValue self(aCx->runtime(), RootKind::Value);
  uint64_t length;
  if (!ValidatedThis(aCx, call, aName, self, &length)) return false;
  // The iterator receives the array and not the length checked above, which serves only to reject
  // an unusable receiver at the call.
  NativeObject* iterator = NewArrayIteratorObject(aCx, ArrayOf(self), aKind);
  if (!iterator) return false;
  call.setResult(JS::ObjectValue(iterator));
  return true;
}
bool TypedArrayKeys(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return IterateTypedArray(aCx, aArgc, aVp, "keys", ArrayIterationKind::Keys);
}
bool TypedArrayEntries(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return IterateTypedArray(aCx, aArgc, aVp, "entries", ArrayIterationKind::Entries);
}

}  // namespace

// Stands outside the unnamed namespace, so that other source files can link to it, unlike the
// natives for keys and entries.
bool TypedArrayValues(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return IterateTypedArray(aCx, aArgc, aVp, "values", ArrayIterationKind::Values);
}

// The number in an entry is the argument count the function reports to script and does not limit
// what it reads: fill is listed with 1 but reads up to three arguments. The end entry must stay
// last.
const JS::FunctionSpec kTypedArrayMethodSpecs[] = {
    JS_FN_SPEC("at", TypedArrayAt, 1),
    JS_FN_SPEC("set", TypedArraySet, 1),
    JS_FN_SPEC("subarray", TypedArraySubarray, 2),
    JS_FN_SPEC("copyWithin", TypedArrayCopyWithin, 2),
    JS_FN_SPEC("entries", TypedArrayEntries, 0),
    JS_FN_SPEC("every", TypedArrayEvery, 1),
    JS_FN_SPEC("fill", TypedArrayFill, 1),
    JS_FN_SPEC("filter", TypedArrayFilter, 1),
    JS_FN_SPEC("find", TypedArrayFind, 1),
    JS_FN_SPEC("findIndex", TypedArrayFindIndex, 1),
    JS_FN_SPEC("findLast", TypedArrayFindLast, 1),
    JS_FN_SPEC("findLastIndex", TypedArrayFindLastIndex, 1),
    JS_FN_SPEC("forEach", TypedArrayForEach, 1),
    JS_FN_SPEC("includes", TypedArrayIncludes, 1),
    JS_FN_SPEC("indexOf", TypedArrayIndexOf, 1),
    JS_FN_SPEC("join", TypedArrayJoin, 1),
    JS_FN_SPEC("keys", TypedArrayKeys, 0),
    JS_FN_SPEC("lastIndexOf", TypedArrayLastIndexOf, 1),
    JS_FN_SPEC("map", TypedArrayMap, 1),
    JS_FN_SPEC("reduce", TypedArrayReduce, 1),
    JS_FN_SPEC("reduceRight", TypedArrayReduceRight, 1),
    JS_FN_SPEC("reverse", TypedArrayReverse, 0),
    JS_FN_SPEC("slice", TypedArraySlice, 2),
    JS_FN_SPEC("some", TypedArraySome, 1),
    JS_FN_SPEC("sort", TypedArraySort, 1),
    JS_FN_SPEC("toLocaleString", TypedArrayToLocaleString, 0),
    JS_FN_SPEC("toReversed", TypedArrayToReversed, 0),
    JS_FN_SPEC("toSorted", TypedArrayToSorted, 1),
    JS_FN_SPEC("values", TypedArrayValues, 0),
    JS_FN_SPEC("with", TypedArrayWith, 2),
    JS_FN_SPEC_END,
};

// These go on the constructor and not on the prototype. of is listed with 0 although it stores
// every argument it is given.
const JS::FunctionSpec kTypedArrayStaticSpecs[] = {
    JS_FN_SPEC("from", TypedArrayFrom, 1),
    JS_FN_SPEC("of", TypedArrayOf, 0),
    JS_FN_SPEC_END,
};

}  // namespace js
