// Array.prototype.sort and toSorted: the elements are read into a rooted buffer, sorted there
// by a stable merge sort and written back only when the sort finished, so a comparator that
// throws or changes the array midway leaves the original values in place.
#include <math.h>
#include <stdio.h>

#include "js/src/builtin/Array.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/builtin/StringRoots.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/StringCells.h"
#include "js/src/vm/StringCompare.h"
#include "js/src/vm/StringConcat.h"

namespace js {

// Formats both numbers and compares character by character, with a text that is a prefix of the
// other sorting first. So 10 against 9 gives -1 because '1' is below '9', and 1 against 10 gives
// -1 because the first text ends earlier.
int CompareInt32Lexicographic(int32_t aA, int32_t aB) {
  if (aA == aB) return 0;
  // Negative numbers start with '-', which sorts before every digit.
  if ((aA < 0) != (aB < 0)) return aA < 0 ? -1 : 1;
  // Twelve bytes hold the longest text, "-2147483648", which is 11 characters plus the terminator.
  char a[12], b[12];
  snprintf(a, sizeof a, "%d", aA);
  snprintf(b, sizeof b, "%d", aB);
  // The loop needs no bound: both texts are terminated, and it returns at the first difference or
  // at a shared terminator.
  for (size_t i = 0;; ++i) {
    if (a[i] != b[i]) {
      if (!a[i]) return -1;
      if (!b[i]) return 1;
      return a[i] < b[i] ? -1 : 1;
    }
    if (!a[i]) return 0;
  }
}

namespace {

// A stable bottom-up merge sort of aItems; aGreater(a, b, &out) sets out when a belongs after b.
template <typename T, typename Greater>
bool MergeSort(JSContext* aCx, T* aItems, size_t aCount, T* aScratch, Greater aGreater) {
  // Insertion sort of runs of 4, then merges.
  constexpr size_t kRun = 4;
  // With 10 items the runs are [0,4), [4,8) and [8,10); the last one is cut at aCount.
  for (size_t start = 0; start < aCount; start += kRun) {
    size_t end = start + kRun < aCount ? start + kRun : aCount;
    // Adjacent swaps keep every value in the (rooted) buffer while the comparator runs.
    for (size_t i = start + 1; i < end; ++i) {
      for (size_t j = i; j > start; --j) {
        bool greater;
        if (!aGreater(aItems[j - 1], aItems[j], &greater)) return false;
        // Stopping at the first pair that is not greater leaves equal elements in their original
        // order, which keeps the sort stable.
        if (!greater) break;
        T swap = aItems[j];
        aItems[j] = aItems[j - 1];
        aItems[j - 1] = swap;
      }
    }
  }
  // The merge passes alternate between the two buffers, so after each pass the sorted runs are in
  // whichever one from points to. A failed comparison can leave aItems half merged, with some
  // values doubled and others gone, so callers must discard it on false.
  T* from = aItems;
  T* to = aScratch;
  // Runs double from 4 until one covers the whole range. Ten items take passes at width 4 and 8
  // and end up back in aItems; five items take a single pass and end in the scratch buffer.
  for (size_t width = kRun; width < aCount; width *= 2) {
    if (aCx->HasPendingInterrupt() && !aCx->ServiceInterrupt()) return false;
    for (size_t lo = 0; lo < aCount; lo += 2 * width) {
      // Both bounds are clamped to aCount. With 10 items, width 4 and lo 8, mid and hi are both
      // 10, so the leftover run is copied across without any comparison.
      size_t mid = lo + width < aCount ? lo + width : aCount;
      size_t hi = lo + 2 * width < aCount ? lo + 2 * width : aCount;
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        bool greater;
        if (!aGreater(from[i], from[j], &greater)) return false;
        // On a tie the left run's element is taken, which carries the stability of the runs
        // through the merges.
        to[k++] = greater ? from[j++] : from[i++];
      }
      while (i < mid) to[k++] = from[i++];
      while (j < hi) to[k++] = from[j++];
    }
    T* swap = from;
    from = to;
    to = swap;
  }
  // After an odd number of passes the result is in the scratch buffer, and callers look only at
  // aItems.
  if (from != aItems) {
    for (size_t i = 0; i < aCount; ++i) aItems[i] = from[i];
  }
  return true;
}

}  // namespace

// Picks one of three ways: the script comparator, a direct comparison when all values are int32,
// or a comparison of precomputed strings. aComparator must already have passed CheckComparator,
// since it is used as an object without a further test. Fewer than two values return at once,
// without calling the comparator.
bool SortValues(JSContext* aCx, RootedValueBuffer& aValues, const JS::Value& aComparator) {
  size_t count = aValues.values.Length();
  if (count < 2) return true;
  RootedValueBuffer scratch(aCx);
  if (!scratch.values.GrowBy(count)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  JS::Value* items = aValues.values.Begin();
  if (!aComparator.IsUndefined()) {
    JSObject* comparator = aComparator.ToObjectOrNull();
    // Slots 0 and 1 carry the arguments and slot 2 takes the result. Keeping them in a rooted
    // buffer covers them while the comparator runs script, and one buffer serves all comparisons.
    RootedValueBuffer call(aCx);
    if (!call.values.GrowBy(3)) {
      aCx->ReportOutOfMemory();
      return false;
    }
    return MergeSort(aCx, items, count, scratch.values.Begin(),
                     [&](const JS::Value& aA, const JS::Value& aB, bool* aOut) {
                       call.values[0] = aA;
                       call.values[1] = aB;
                       if (!CallObject(aCx, comparator, JS::UndefinedValue(), call.values.Begin(),
                                       2, &call.values[2])) {
                         return false;
                       }
                       // Only a result above zero moves an element. Zero, negative numbers and NaN
                       // all fail the d > 0 test and leave the pair as it is.
                       double d;
                       if (call.values[2].IsInt32()) {
                         d = call.values[2].ToInt32();
                       } else if (!ConvertValueToNumber(aCx, call.values[2], &d)) {
                         return false;
                       }
                       *aOut = d > 0;
                       return true;
                     });
  }
  // One pass decides on the fast path: a single value of another type rules out the int32
  // comparison, and a single non-string means the conversion below has to run.
  bool allInt32 = true, allStrings = true;
  for (size_t i = 0; i < count; ++i) {
    allInt32 = allInt32 && items[i].IsInt32();
    allStrings = allStrings && items[i].IsString();
  }
  if (allInt32) {
    return MergeSort(aCx, items, count, scratch.values.Begin(),
                     [](const JS::Value& aA, const JS::Value& aB, bool* aOut) {
                       *aOut = CompareInt32Lexicographic(aA.ToInt32(), aB.ToInt32()) > 0;
                       return true;
                     });
  }
  // Sort (string, value) pairs: the string forms are computed once.
  RootedValueBuffer pairs(aCx);
  // Reserving two slots per value up front is what lets the appends below ignore their results.
  if (!pairs.values.Reserve(count * 2)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    JSString* text = allStrings ? items[i].ToString() : ConvertValueToString(aCx, items[i]);
    if (!text) return false;
    // Flattening happens here, where there is a context and a failure can be returned; the
    // comparison lambda below captures nothing and has no way to report one.
    text = FlattenString(aCx, text);
    if (!text) return false;
    (void)pairs.values.Append(JS::StringValue(text));
    (void)pairs.values.Append(items[i]);
  }
  // Overlays two neighbouring slots of the value buffer, so it must stay exactly two JS::Value
  // members in the order they are appended. The sort then moves a text and its value together
  // while both remain in rooted storage.
  struct Pair {
    JS::Value text;
    JS::Value value;
  };
  Pair* begin = reinterpret_cast<Pair*>(pairs.values.Begin());
  RootedValueBuffer pairScratch(aCx);
  if (!pairScratch.values.GrowBy(count * 2)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  if (!MergeSort(aCx, begin, count, reinterpret_cast<Pair*>(pairScratch.values.Begin()),
                 [](const Pair& aA, const Pair& aB, bool* aOut) {
                   *aOut = CompareStrings(aA.text.ToString(), aB.text.ToString()) > 0;
                   return true;
                 })) {
    return false;
  }
  for (size_t i = 0; i < count; ++i) items[i] = begin[i].value;
  return true;
}

namespace {

// Reads the elements of [0, aLength): values (undefined ones counted apart) and holes.
bool CollectForSort(JSContext* aCx, JSObject* aObj, uint64_t aLength, bool aSkipHoles,
                    RootedValueBuffer& aValues, uint64_t* aUndefinedCount) {
  *aUndefinedCount = 0;
  // The length can come from an array-like object and be far larger than its real contents, so the
  // loop polls for interrupts on each index.
  for (uint64_t k = 0; k < aLength; ++k) {
    if (aCx->HasPendingInterrupt() && !aCx->ServiceInterrupt()) return false;
    bool hole = false;
    JS::Value value;
    // sort skips holes, which it later turns into deletions. toSorted reads them as ordinary
    // elements, so a hole with nothing on the prototype chain arrives as undefined and is counted.
    if (aSkipHoles) {
      if (!GetElementOrHole(aCx, aObj, k, &hole, &value)) return false;
    } else if (!GetElementAtIndex64(aCx, aObj, k, &value)) {
      return false;
    }
    if (hole) continue;
    if (value.IsUndefined()) {
      ++*aUndefinedCount;
      continue;
    }
    if (!aValues.values.Append(value)) {
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  return true;
}

// Both natives call this before converting the receiver, so a bad comparator is reported before
// any getter runs. Null is refused; only undefined selects the default order.
bool CheckComparator(JSContext* aCx, const JS::Value& aComparator) {
  if (aComparator.IsUndefined() || IsCallable(aComparator)) return true;
  return ReportErrorNumberASCII(aCx, JSMSG_BAD_SORT_ARG);
}

}  // namespace

bool ArrayPrototypeSort(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  Rooted<JS::Value> comparator(aCx->runtime(), RootKind::Value, args.arg(0));
  if (!CheckComparator(aCx, comparator.get())) return false;
  // The comparator and the getters can run collections that move the object.
  RootedObject obj(aCx, ConvertValueToObject(aCx, args.thisv()));
  if (!obj.get()) return false;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(obj));
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  RootedValueBuffer values(aCx);
  uint64_t undefinedCount;
  if (!CollectForSort(aCx, obj, length, true, values, &undefinedCount)) return false;
  if (!SortValues(aCx, values, comparator.get())) return false;
  uint64_t k = 0;
  for (; k < values.values.Length(); ++k) {
    if (!SetElementAtIndex64(aCx, obj, k, values.values[size_t(k)])) return false;
  }
  // After the sorted values come the undefined ones, then deletions up to the old length. For [3,
  // undefined, hole, 1] the values are 1 and 3 at indices 0 and 1, undefined goes to 2, and index
  // 3 is deleted.
  uint64_t end = k + undefinedCount;
  for (; k < end; ++k) {
    if (!SetElementAtIndex64(aCx, obj, k, JS::UndefinedValue())) return false;
  }
  for (; k < length; ++k) {
    if (aCx->HasPendingInterrupt() && !aCx->ServiceInterrupt()) return false;
    if (!DeleteElementAtIndex64(aCx, obj, k)) return false;
  }
  args.setResult(root.get());
  return true;
}

bool ArrayPrototypeToSorted(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  Rooted<JS::Value> comparator(aCx->runtime(), RootKind::Value, args.arg(0));
  if (!CheckComparator(aCx, comparator.get())) return false;
  // The comparator and the getters can run collections that move the object.
  RootedObject obj(aCx, ConvertValueToObject(aCx, args.thisv()));
  if (!obj.get()) return false;
  Rooted<JS::Value> root(aCx->runtime(), RootKind::Value, JS::ObjectValue(obj));
  uint64_t length;
  if (!GetObjectLength(aCx, obj, &length)) return false;
  // Checked before any element is read. It also makes the narrowing to uint32_t below lossless,
  // because values plus undefined ones add up to exactly length when holes are not skipped.
  if (length > 0xFFFFFFFFull) return ReportErrorNumberASCII(aCx, JSMSG_BAD_ARRAY_LENGTH);
  RootedValueBuffer values(aCx);
  uint64_t undefinedCount;
  if (!CollectForSort(aCx, obj, length, false, values, &undefinedCount)) return false;
  if (!SortValues(aCx, values, comparator.get())) return false;
  for (uint64_t i = 0; i < undefinedCount; ++i) {
    if (!values.values.Append(JS::UndefinedValue())) {
      aCx->ReportOutOfMemory();
      return false;
    }
  }
  NativeObject* array =
      NewArrayCopyingValues(aCx, uint32_t(values.values.Length()), values.values.Begin());
  if (!array) return false;
  args.setResult(JS::ObjectValue(array));
  return true;
}

}  // namespace js
