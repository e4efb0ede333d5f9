// The small support layer the regular-expression engine is written against: the flag byte, the
// compilation Zone (a region over a chunked bump allocator, given back in one step), zone lists,
// the engine options read from "JIT_OPTION_" variables, and the per-context Isolate that carries
// the native stack limit and the interrupt request the interpreter looks at when it backtracks.
// Failed allocations inside the engine stop the process; they never reach script.
#ifndef JS_SRC_IRREGEXP_REGEXPSUPPORT_H_
#define JS_SRC_IRREGEXP_REGEXPSUPPORT_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <new>

#include "js/src/vm/LifoAlloc.h"

struct JSContext;

namespace js::irregexp {

// One byte of flags, as the RegExp built-in stores them.
enum RegExpFlag : uint8_t {
  kIgnoreCase = 0x01,
  kGlobal = 0x02,
  kMultiline = 0x04,
  kSticky = 0x08,
  kUnicode = 0x10,
  kDotAll = 0x20,
  kHasIndices = 0x40,
  kUnicodeSets = 0x80,
};
using RegExpFlags = uint8_t;

inline bool IsUnicodeMode(RegExpFlags aFlags) { return (aFlags & (kUnicode | kUnicodeSets)) != 0; }

// Parses a flags string ("dgimsuvy" letters); false for unknown or repeated letters and for "u"
// together with "v".
bool ParseRegExpFlags(const char16_t* aChars, size_t aLength, RegExpFlags* aFlags);

// Stops the process with "[unhandlable oom] <aReason>".
[[noreturn]] void IrregexpOOM(const char* aReason);

// Tests make the next zone allocation fail (to see the stop) by setting this.
extern std::atomic<bool> gFailNextZoneAllocation;

// A region over a LifoAlloc: opened with a mark, closed by releasing to it.
class Zone {
 public:
  explicit Zone(js::LifoAlloc* aAlloc) : mAlloc(aAlloc), mMark(aAlloc->GetMark()) {}
  ~Zone();
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

  void* New(size_t aBytes);
  template <typename T>
  T* AllocateArray(size_t aCount) {
    if (aCount > 0x7FFFFFFF / sizeof(T)) {
      IrregexpOOM("Irregexp Zone::AllocateArray");
    }
    return static_cast<T*>(New(aCount * sizeof(T)));
  }
  template <typename T, typename... Args>
  T* Make(Args&&... aArgs) {
    return new (New(sizeof(T))) T(static_cast<Args&&>(aArgs)...);
  }

 private:
  js::LifoAlloc* mAlloc;
  js::LifoAlloc::Mark mMark;
};

// A growable array in zone memory; growth to 2 x capacity + 1, the old storage left to the zone.
// Elements are trivially copyable.
template <typename T>
class ZoneList {
 public:
  ZoneList() = default;
  ZoneList(Zone* aZone, int32_t aCapacity) { Reserve(aZone, aCapacity); }

  int32_t length() const { return mLength; }
  int32_t capacity() const { return mCapacity; }
  bool isEmpty() const { return mLength == 0; }
  T& operator[](int32_t aIndex) { return mData[aIndex]; }
  const T& operator[](int32_t aIndex) const { return mData[aIndex]; }
  T& last() { return mData[mLength - 1]; }
  T* begin() { return mData; }
  T* end() { return mData + mLength; }
  const T* begin() const { return mData; }
  const T* end() const { return mData + mLength; }

  void Reserve(Zone* aZone, int32_t aCapacity) {
    if (aCapacity <= mCapacity) {
      return;
    }
    T* data = aZone->AllocateArray<T>(size_t(aCapacity));
    if (mLength) {
      memcpy(static_cast<void*>(data), mData, sizeof(T) * size_t(mLength));
    }
    mData = data;
    mCapacity = aCapacity;
  }
  void Add(const T& aValue, Zone* aZone) {
    if (mLength == mCapacity) {
      if (mCapacity >= (1 << 28)) {
        IrregexpOOM("Irregexp Zone::AllocateArray");
      }
      Reserve(aZone, 2 * mCapacity + 1);
    }
    mData[mLength++] = aValue;
  }
  T RemoveLast() { return mData[--mLength]; }
  void Rewind(int32_t aLength) { mLength = aLength; }
  void Clear() { mLength = 0; }
  void InsertAt(int32_t aIndex, const T& aValue, Zone* aZone) {
    Add(aValue, aZone);
    memmove(static_cast<void*>(mData + aIndex + 1), mData + aIndex,
            sizeof(T) * size_t(mLength - 1 - aIndex));
    mData[aIndex] = aValue;
  }

 private:
  T* mData = nullptr;
  int32_t mCapacity = 0;
  int32_t mLength = 0;
};

// An inclusive range of code points.
struct CodePointRange {
  uint32_t from;
  uint32_t to;
};
using RangeList = ZoneList<CodePointRange>;

// Engine options, read once per process from "JIT_OPTION_<name>" ("true"/"yes", "false"/"no";
// anything else keeps the default with a warning). Tests may change them through the setters.
struct RegExpOptions {
  bool nativeRegExp = true;
  int32_t regexpWarmUpThreshold = 10;
  bool regexpTierUp = true;
  bool peepholeOptimization = true;
  bool optimization = true;
  // Small quantifiers are compiled as repeated bodies instead of counted loops.
  bool unroll = true;
  bool modifiers = true;
  bool duplicateNamedGroups = true;
  bool bufferBoundaries = false;
  bool possessiveQuantifier = false;
};
const RegExpOptions& GetRegExpOptions();
RegExpOptions& MutableRegExpOptionsForTesting();

// The per-context state of the engine: the stack limit the parser, the depth check and the
// interpreter respect, the temporary allocator of compilations, and the interrupt request the
// interpreter looks at when it backtracks. Made for a JS context, it uses the context's own
// allocator, stack limit, interrupt word and interrupt callbacks; made alone (tests, the fuzzer),
// it keeps a flag and a callback of its own.
class Isolate {
 public:
  // Decides, once a run stopped for a pending interrupt, whether the run is tried again; it is
  // expected to clear the request. Null: the run is not retried.
  using InterruptCallback = bool (*)(Isolate* aIsolate, void* aData);

  explicit Isolate(JSContext* aCx);
  explicit Isolate(js::LifoAlloc* aTempAlloc, uintptr_t aStackLimit = 0)
      : mTempAlloc(aTempAlloc), mStackLimit(aStackLimit) {}

  JSContext* Context() const { return mCx; }
  js::LifoAlloc* TempAlloc() const { return mTempAlloc; }
  uintptr_t StackLimit() const { return mStackLimit; }
  void SetStackLimit(uintptr_t aLimit) { mStackLimit = aLimit; }

  // Callable from any thread.
  void RequestInterrupt();
  void ClearInterrupt() { mInterruptRequested.store(false, std::memory_order_relaxed); }
  bool InterruptRequested() const {
    return mCx ? ContextInterruptPending() : mInterruptRequested.load(std::memory_order_relaxed);
  }

  void SetInterruptCallback(InterruptCallback aCallback, void* aData) {
    mInterruptCallback = aCallback;
    mInterruptData = aData;
  }
  // With a context: services its interrupt (its callbacks decide); true to retry the run.
  bool RunInterruptCallback();

 private:
  bool ContextInterruptPending() const;

  JSContext* mCx = nullptr;
  js::LifoAlloc* mTempAlloc;
  uintptr_t mStackLimit;
  std::atomic<bool> mInterruptRequested{false};
  InterruptCallback mInterruptCallback = nullptr;
  void* mInterruptData = nullptr;
};

// The current native stack position, compared with stack limits.
inline uintptr_t CurrentStackPosition() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

// The index after aIndex, stepping over a whole surrogate pair in the unicode modes.
uint32_t AdvanceStringIndex(const char16_t* aChars, uint32_t aLength, uint32_t aIndex,
                            bool aUnicode);

}  // namespace js::irregexp

// Appends [aFirst, aLast] to a zone range list; the companion library's property code calls it.
extern "C" void js_irregexp_add_range_to_zone_list(void* aList, void* aZone, uint32_t aFirst,
                                                   uint32_t aLast);

#endif  // JS_SRC_IRREGEXP_REGEXPSUPPORT_H_
