/*
 * Backs the regular-expression engine with region memory, flag parsing, process-wide options and
 * interrupt handling. A Zone bumps memory out of a LifoAlloc and gives it all back when destroyed,
 * so nested zones on one allocator must close innermost first. Options are read from the
 * environment on first use and then shared by both accessors. An Isolate forwards interrupt
 * requests to its JSContext when it has one and otherwise uses its own flag and callback.
 */
#include "js/src/irregexp/RegExpSupport.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"

namespace js::irregexp {

// One-shot: the next Zone::New swaps it back to false as it reads it.
std::atomic<bool> gFailNextZoneAllocation{false};

void IrregexpOOM(const char* aReason) { js::CrashOnUnhandlableOOM(aReason); }

Zone::~Zone() {
  // Releasing comes first so that this zone's own mark is not counted by the test below, which
  // frees the chunks when no mark is left and the size is above 0x3200000 bytes (50 MiB).
  mAlloc->ReleaseToMark(mMark);
  // A temporary allocator grown far beyond its usual size gives its chunks back.
  if (mAlloc->MarkCount() == 0 && mAlloc->CurrentSize() > 0x3200000) {
    mAlloc->ReleaseAllChunks();
  }
}

void* Zone::New(size_t aBytes) {
  if (gFailNextZoneAllocation.exchange(false, std::memory_order_relaxed)) {
    IrregexpOOM("Irregexp Zone::New");
  }
  // An empty request still takes one byte, so a null result can only mean failure.
  void* p = mAlloc->Alloc(aBytes ? aBytes : 1);
  if (!p) {
    IrregexpOOM("Irregexp Zone::New");
  }
  return p;
}

// Collects one bit per letter and writes aFlags only on success. In "gg" the second letter finds
// 0x02 already set and fails; an empty string gives 0.
bool ParseRegExpFlags(const char16_t* aChars, size_t aLength, RegExpFlags* aFlags) {
  RegExpFlags flags = 0;
  for (size_t i = 0; i < aLength; ++i) {
    RegExpFlags bit;
    switch (aChars[i]) {
      case 'd':
        bit = kHasIndices;
        break;
      case 'g':
        bit = kGlobal;
        break;
      case 'i':
        bit = kIgnoreCase;
        break;
      case 'm':
        bit = kMultiline;
        break;
      case 's':
        bit = kDotAll;
        break;
      case 'u':
        bit = kUnicode;
        break;
      case 'v':
        bit = kUnicodeSets;
        break;
      case 'y':
        bit = kSticky;
        break;
      default:
        return false;
    }
    if (flags & bit) {
      return false;
    }
    flags |= bit;
  }
  if ((flags & kUnicode) && (flags & kUnicodeSets)) {
    return false;
  }
  *aFlags = flags;
  return true;
}

namespace {

// Matching is case-sensitive, so "True" warns and leaves the default.
void ReadBool(const char* aName, bool* aValue) {
  char name[96];
  snprintf(name, sizeof(name), "JIT_OPTION_%s", aName);
  const char* text = getenv(name);
  if (!text) {
    return;
  }
  if (!strcmp(text, "true") || !strcmp(text, "yes")) {
    *aValue = true;
  } else if (!strcmp(text, "false") || !strcmp(text, "no")) {
    *aValue = false;
  } else {
    fprintf(stderr, "Warning: invalid value \"%s\" for %s, keeping the default\n", text, name);
  }
}

void ReadInt(const char* aName, int32_t* aValue) {
  char name[96];
  snprintf(name, sizeof(name), "JIT_OPTION_%s", aName);
  const char* text = getenv(name);
  if (!text) {
    return;
  }
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  // Refuses text without digits, trailing characters as in "10x", negative numbers and values that
  // do not fit int32_t.
  if (end == text || *end || value < 0 || value > 0x7FFFFFFF) {
    fprintf(stderr, "Warning: invalid value \"%s\" for %s, keeping the default\n", text, name);
    return;
  }
  *aValue = int32_t(value);
}

RegExpOptions& Options() {
  static RegExpOptions sOptions = [] {
    RegExpOptions o;
    ReadBool("nativeRegExp", &o.nativeRegExp);
    ReadInt("regexpWarmUpThreshold", &o.regexpWarmUpThreshold);
    ReadBool("regexp_tier_up", &o.regexpTierUp);
    ReadBool("regexp_peephole_optimization", &o.peepholeOptimization);
    ReadBool("regexp_optimization", &o.optimization);
    ReadBool("regexp_unroll", &o.unroll);
    ReadBool("js_regexp_modifiers", &o.modifiers);
    ReadBool("js_regexp_duplicate_named_groups", &o.duplicateNamedGroups);
    ReadBool("js_regexp_buffer_boundaries", &o.bufferBoundaries);
    ReadBool("regexp_possessive_quantifier", &o.possessiveQuantifier);
    return o;
  }();
  return sOptions;
}

// Both pointers are cast unchecked, so they must be a RangeList and the Zone it grows in. The
// range is appended as given, without sorting or merging.
void AddRangeToZoneList(void* aList, void* aZone, uint32_t aFirst, uint32_t aLast) {
  static_cast<RangeList*>(aList)->Add(CodePointRange{aFirst, aLast}, static_cast<Zone*>(aZone));
}

}  // namespace

const RegExpOptions& GetRegExpOptions() { return Options(); }
RegExpOptions& MutableRegExpOptionsForTesting() { return Options(); }

// The stack limit is copied here; a later change in the context does not reach this object.
Isolate::Isolate(JSContext* aCx)
    : mCx(aCx), mTempAlloc(&aCx->TempLifoAlloc()), mStackLimit(aCx->StackLimitForCurrentRealm()) {}

void Isolate::RequestInterrupt() {
  if (mCx) {
    mCx->RequestInterrupt(js::InterruptReason::CallbackUrgent);
  } else {
    mInterruptRequested.store(true, std::memory_order_relaxed);
  }
}

// Needs a non-null mCx, which InterruptRequested checks before calling.
bool Isolate::ContextInterruptPending() const { return mCx->HasPendingInterrupt(); }

bool Isolate::RunInterruptCallback() {
  if (mCx) {
    return mCx->ServiceInterrupt();
  }
  return mInterruptCallback ? mInterruptCallback(this, mInterruptData) : false;
}

uint32_t AdvanceStringIndex(const char16_t* aChars, uint32_t aLength, uint32_t aIndex,
                            bool aUnicode) {
  // For D83D DE00 with length 2, index 0 gives 2, while index 1 also gives 2 as a single step. The
  // length test keeps a lead surrogate at the end from reading past the text.
  if (aUnicode && aChars && aIndex + 1 < aLength && aChars[aIndex] >= 0xD800 &&
      aChars[aIndex] <= 0xDBFF && aChars[aIndex + 1] >= 0xDC00 && aChars[aIndex + 1] <= 0xDFFF) {
    return aIndex + 2;
  }
  return aIndex + 1;
}

}  // namespace js::irregexp

extern "C" void js_irregexp_add_range_to_zone_list(void* aList, void* aZone, uint32_t aFirst,
                                                   uint32_t aLast) {
  js::irregexp::AddRangeToZoneList(aList, aZone, aFirst, aLast);
}
