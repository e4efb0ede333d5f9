// The record of one module load, shared by the launcher, the support library and the engine, with
// a fixed 120-byte layout (tag and layout version 2). Its strings and backtrace own their
// buffers; on this host every buffer comes from the one C heap (malloc) and the section-file
// handle is always null, so no native heap or handle calls are needed to free a record.
#ifndef HLVGLUE_MODULELOADINFO_H_
#define HLVGLUE_MODULELOADINFO_H_

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <utility>

#include "platform/win/ntdll.h"
#include "platform/win/wintypes.h"

namespace halvane {

inline constexpr uint64_t kModuleLoadInfoTag = 0xF14D6F644C6F6164ull;
inline constexpr uint32_t kModuleLoadInfoLayoutVersion = 2;

namespace detail {

// A counted string that owns its characters.
inline void AssignCounted(UNICODE_STRING& aTarget, const char16_t* aChars, size_t aLength) {
  free(aTarget.Buffer);
  aTarget = UNICODE_STRING{};
  if (!aChars || aLength > 0x7FFF) return;
  aTarget.Buffer = static_cast<PWSTR>(malloc((aLength + 1) * sizeof(char16_t)));
  if (!aTarget.Buffer) return;
  memcpy(aTarget.Buffer, aChars, aLength * sizeof(char16_t));
  aTarget.Buffer[aLength] = 0;
  aTarget.Length = USHORT(aLength * sizeof(char16_t));
  aTarget.MaximumLength = USHORT((aLength + 1) * sizeof(char16_t));
}

// A growable array of trivially relocatable elements on the C heap: begin pointer, length,
// capacity. An empty one holds the element size as its begin pointer and no buffer.
template <class T>
struct HeapVector {
  static T* Sentinel() { return reinterpret_cast<T*>(uintptr_t(sizeof(T))); }
  T* mBegin = Sentinel();
  size_t mLength = 0;
  size_t mCapacity = 0;

  HeapVector() = default;
  HeapVector(HeapVector&& aOther) { Take(aOther); }
  HeapVector& operator=(HeapVector&& aOther) {
    if (this != &aOther) {
      Clear();
      Take(aOther);
    }
    return *this;
  }
  ~HeapVector() { Clear(); }

  T* begin() const { return mLength ? mBegin : nullptr; }
  T* end() const { return mLength ? mBegin + mLength : nullptr; }
  size_t Length() const { return mLength; }
  bool IsEmpty() const { return mLength == 0; }
  T& operator[](size_t aIndex) { return mBegin[aIndex]; }
  const T& operator[](size_t aIndex) const { return mBegin[aIndex]; }

  // False when the buffer cannot grow; the element is then left with the caller.
  bool Append(T&& aElement) {
    if (mLength == mCapacity) {
      const size_t capacity = mCapacity ? mCapacity * 2 : 4;
      void* grown = realloc(mCapacity ? static_cast<void*>(mBegin) : nullptr, capacity * sizeof(T));
      if (!grown) return false;
      mBegin = static_cast<T*>(grown);
      mCapacity = capacity;
    }
    new (&mBegin[mLength]) T(std::move(aElement));
    ++mLength;
    return true;
  }
  void Clear() {
    for (size_t i = 0; i < mLength; ++i) mBegin[i].~T();
    if (mCapacity) free(mBegin);
    mBegin = Sentinel();
    mLength = 0;
    mCapacity = 0;
  }

 private:
  void Take(HeapVector& aOther) {
    mBegin = aOther.mBegin;
    mLength = aOther.mLength;
    mCapacity = aOther.mCapacity;
    aOther.mBegin = Sentinel();
    aOther.mLength = 0;
    aOther.mCapacity = 0;
  }
};

}  // namespace detail

struct ModuleLoadInfo {
  uint64_t mTag = kModuleLoadInfoTag;
  uint32_t mLayoutVersion = kModuleLoadInfoLayoutVersion;
  uint32_t mPadding0 = 0;
  int64_t mLoadBegin = 0;          // performance-counter value (nanoseconds here)
  int64_t mLoadDurationTicks = 0;  // 0: unknown
  uint32_t mThreadId = 0;
  uint32_t mPadding1 = 0;
  UNICODE_STRING mRequestedDllName{};
  UNICODE_STRING mSectionName{};  // the mapped file
  uint64_t mBaseAddress = 0;
  HANDLE mSectionFile = nullptr;
  detail::HeapVector<uint64_t> mBacktrace;
  uint32_t mLoadStatus = 0;
  bool mIsDependent = false;
  uint8_t mPadding2[3] = {};

  ModuleLoadInfo() = default;
  ModuleLoadInfo(ModuleLoadInfo&& aOther) { MoveFrom(aOther); }
  ModuleLoadInfo& operator=(ModuleLoadInfo&& aOther) {
    if (this != &aOther) {
      Free();
      MoveFrom(aOther);
    }
    return *this;
  }
  ModuleLoadInfo(const ModuleLoadInfo&) = delete;
  ModuleLoadInfo& operator=(const ModuleLoadInfo&) = delete;
  ~ModuleLoadInfo() { Free(); }

  bool HasValidTagAndVersion() const {
    return mTag == kModuleLoadInfoTag && mLayoutVersion == kModuleLoadInfoLayoutVersion;
  }
  void SetRequestedDllName(const char16_t* aName, size_t aLength) {
    detail::AssignCounted(mRequestedDllName, aName, aLength);
  }
  void SetSectionName(const char16_t* aName, size_t aLength) {
    detail::AssignCounted(mSectionName, aName, aLength);
  }

 private:
  void Free() {
    free(mRequestedDllName.Buffer);
    free(mSectionName.Buffer);
    mRequestedDllName = UNICODE_STRING{};
    mSectionName = UNICODE_STRING{};
    mBacktrace.Clear();
    mSectionFile = nullptr;  // never a real handle on this host
  }
  void MoveFrom(ModuleLoadInfo& aOther) {
    mTag = aOther.mTag;
    mLayoutVersion = aOther.mLayoutVersion;
    mLoadBegin = aOther.mLoadBegin;
    mLoadDurationTicks = aOther.mLoadDurationTicks;
    mThreadId = aOther.mThreadId;
    mRequestedDllName = std::exchange(aOther.mRequestedDllName, UNICODE_STRING{});
    mSectionName = std::exchange(aOther.mSectionName, UNICODE_STRING{});
    mBaseAddress = aOther.mBaseAddress;
    mSectionFile = std::exchange(aOther.mSectionFile, nullptr);
    mBacktrace = std::move(aOther.mBacktrace);
    mLoadStatus = aOther.mLoadStatus;
    mIsDependent = aOther.mIsDependent;
  }
};

static_assert(sizeof(ModuleLoadInfo) == 120);
static_assert(offsetof(ModuleLoadInfo, mThreadId) == 32);
static_assert(offsetof(ModuleLoadInfo, mRequestedDllName) == 40);
static_assert(offsetof(ModuleLoadInfo, mSectionName) == 56);
static_assert(offsetof(ModuleLoadInfo, mBaseAddress) == 72);
static_assert(offsetof(ModuleLoadInfo, mSectionFile) == 80);
static_assert(offsetof(ModuleLoadInfo, mBacktrace) == 88);
static_assert(offsetof(ModuleLoadInfo, mLoadStatus) == 112);
static_assert(offsetof(ModuleLoadInfo, mIsDependent) == 116);

using ModuleLoadInfoVec = detail::HeapVector<ModuleLoadInfo>;

}  // namespace halvane

#endif  // HLVGLUE_MODULELOADINFO_H_
