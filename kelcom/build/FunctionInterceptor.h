// FunctionInterceptor: a detour patcher for 64-bit x86 code in this process. AddHook overwrites
// the first bytes of an exported function with a jump to a hook and builds a trampoline, a
// 128-byte slot of executable memory holding the overwritten instructions (rewritten where they
// depend on their address) followed by a jump back into the rest of the function. The hook gets
// the trampoline's code address as its call-through pointer.
//
// Trampolines live in pools of one allocation granule (512 slots of 128 bytes), committed a page
// at a time. A refused hook leaves the target unchanged; a patch once copied in is final.
#ifndef KELCOM_BUILD_FUNCTIONINTERCEPTOR_H_
#define KELCOM_BUILD_FUNCTIONINTERCEPTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <vector>

#include "platform/win/kernel32.h"

namespace halvane {

enum class InterceptorFlags : uint32_t {
  None = 0,
  // Trampolines in the lowest 2 GiB; the 10-byte patch is allowed.
  AllowShortPatch = 0x1,
  // Always the 10-byte patch (set together with AllowShortPatch).
  ForceShortPatch = 0x2,
  // Patch the looked-up address itself, without following jump thunks.
  NoRedirectResolution = 0x4,
};

inline bool HasFlag(InterceptorFlags aFlags, InterceptorFlags aFlag) {
  return (static_cast<uint32_t>(aFlags) & static_cast<uint32_t>(aFlag)) != 0;
}

// Absolute branches emitted into a trampoline.
enum class JumpKind : uint8_t { JE = 0, JNE = 1, JAE = 2, JMP = 3, CALL = 4, JS = 5 };

constexpr uint32_t kTrampolineSlotSize = 128;
// The call-through code of a slot starts after two encoded pointers (interceptor, target).
constexpr uint32_t kTrampolineCodeOffset = 16;

class TrampolinePool {
 public:
  // Reserves one granule with its base in [aLowest, aHighest); (0, 0) reserves anywhere.
  bool Reserve(uintptr_t aLowest, uintptr_t aHighest);
  // Commits pages until [aOffset, aOffset + aLength) is committed; false once the reservation is
  // used up.
  bool EnsureCommitted(uint32_t aOffset, uint32_t aLength);
  bool IsBelow2GiB() const;

  uint8_t* Base() const { return mBase; }
  uint32_t ReservedSize() const { return mReserved; }
  uint32_t CommittedSize() const { return mCommitted; }
  uint32_t NextIndex() const { return mNextIndex; }

  // Takes the next slot and makes it writable; false when the pool is full. Caller holds the
  // interceptor lock. aOldProtect receives the slot's protection to restore.
  uint8_t* TakeSlot(DWORD* aOldProtect);

 private:
  uintptr_t ReserveRegion(uintptr_t aLowest, uintptr_t aHighest);
  uintptr_t FindFreeRegion(uintptr_t aLowest, uintptr_t aHighest);

  uint8_t* mBase = nullptr;
  uint32_t mReserved = 0;
  uint32_t mCommitted = 0;
  uint32_t mNextIndex = 0;
};

// Reads the code being decoded. aLimit is how many bytes from aTarget may be read; reads past it
// mark the reader overrun, which fails the decoding. When aPointersInside is set, pointers read
// through RIP-relative operands must lie inside the same bytes (used for detached buffers).
class TargetReader {
 public:
  TargetReader(const uint8_t* aTarget, uint32_t aLimit, bool aPointersInside = false)
      : mTarget(aTarget), mLimit(aLimit), mPointersInside(aPointersInside) {}

  uint8_t At(uint32_t aDelta);
  int32_t I32At(uint32_t aDelta);
  bool ReadPointer(uintptr_t aAddress, uintptr_t* aOut);
  uintptr_t Address(uint32_t aOffset) const {
    return reinterpret_cast<uintptr_t>(mTarget) + aOffset;
  }
  uintptr_t Start() const { return reinterpret_cast<uintptr_t>(mTarget); }

  const uint8_t* mTarget;
  uint32_t mOffset = 0;
  uint32_t mLimit;
  bool mPointersInside;
  bool mOverrun = false;
};

// Writes one trampoline slot. aLocal is where the bytes are written, aRemote the address they run
// at (the same in this process, apart in tests and the fuzzer).
class TrampolineWriter {
 public:
  TrampolineWriter(uint8_t* aLocal, uintptr_t aRemote, uint32_t aCapacity = kTrampolineSlotSize)
      : mLocal(aLocal), mRemote(aRemote), mCapacity(aCapacity) {}

  void WriteByte(uint8_t aByte);
  void WriteBytes(const uint8_t* aBytes, uint32_t aLength);
  void WriteU32(uint32_t aValue);
  void WriteU64(uint64_t aValue);
  void AlignTo(uint32_t aAlignment);
  uintptr_t RemoteAddress(uint32_t aOffset) const { return mRemote + aOffset; }

  uint8_t* mLocal;
  uintptr_t mRemote;
  uint32_t mOffset = 0;
  uint32_t mCodeStart = 0;
  uint32_t mVerbatimEnd = 0;
  uint32_t mCodeEnd = 0;
  uint32_t mCapacity;
  bool mValid = true;
};

// Stages a patch of the target and copies it in at once; changes page protections for its
// lifetime.
class TargetWriter {
 public:
  TargetWriter(uint8_t* aTarget, uint32_t aLength);
  ~TargetWriter();
  TargetWriter(const TargetWriter&) = delete;
  TargetWriter& operator=(const TargetWriter&) = delete;

  bool IsValid() const { return mValid; }
  void Stage(const uint8_t* aBytes, uint32_t aLength);
  bool Commit();
  void RestoreProtection();

 private:
  struct ChangedPage {
    uintptr_t mPage;
    DWORD mOldProtect;
  };
  uint8_t* mTarget;
  uint32_t mLength;
  std::vector<uint8_t> mStaged;
  std::vector<ChangedPage> mChanged;
  bool mValid = true;
};

// The outcome of decoding a prologue into a trampoline.
struct PrologueDecoding {
  bool mOk = false;
  uint32_t mLength = 0;      // bytes of the target the trampoline replaces
  bool mEndsInJump = false;  // the copied code ends in an unconditional jump (and padding)
  bool mShortPatch = false;  // the 10-byte patch is to be used
};

class FunctionInterceptor {
 public:
  FunctionInterceptor() = default;
  // An interceptor whose flags are decided up front instead of at the first AddHook.
  FunctionInterceptor(HMODULE aModule, InterceptorFlags aFlags)
      : mModule(aModule), mFlags(aFlags) {}

  // Loads the module (LoadLibraryW) the first time; false when it cannot be loaded.
  bool Init(LPCWSTR aModuleName);
  void SetModule(HMODULE aModule) { mModule = aModule; }
  HMODULE Module() const { return mModule; }

  // Hooks the module's export aName; false leaves *aOutCallThrough null and the function
  // unchanged.
  bool AddHook(const char* aName, void* aHookDest, void** aOutCallThrough);
  // Hooks the code at aTarget directly (the flags must be decided).
  bool InstallDetour(void* aTarget, void* aHookDest, void** aOutCallThrough);

  // Follows jump thunks (indirect and relative jumps, nop-padded short jumps) from aAddress.
  static uintptr_t ResolveRedirection(uintptr_t aAddress);
  // Decodes instructions until aPatchSize bytes are covered, appending their translation.
  // aShortPatchPossible: the trampoline's pool lies below 2 GiB.
  static PrologueDecoding DecodePrologue(TargetReader& aReader, TrampolineWriter& aWriter,
                                         uint32_t aPatchSize, bool aShortPatchPossible);
  // The number of ModRM + SIB + displacement bytes at the cursor; -2 for a RIP-relative operand.
  static int CountModRmBytes(TargetReader& aReader, uint32_t aDelta, int* aRegField);
  // Appends an absolute branch; false when aDestination lies inside the bytes being patched.
  static bool EmitAbsoluteBranch(TrampolineWriter& aWriter, uintptr_t aDestination, JumpKind aKind,
                                 const TargetReader& aReader, uint32_t aPatchSize);

 private:
  void BuildTrampoline(TargetReader& aReader, TrampolinePool& aPool, TrampolineWriter& aWriter,
                       uint8_t* aTarget, void* aHookDest, void** aOut);
  bool ChainExistingJump(uint8_t* aTarget, TrampolineWriter& aWriter, void* aHookDest, void** aOut);
  bool CopyUnwindInfo(uint8_t* aTarget, TrampolineWriter& aWriter, uint32_t aLength);

  HMODULE mModule = nullptr;
  std::optional<InterceptorFlags> mFlags;
};

// One hooked function, static in the caller: the call-through pointer and the once-guard.
class FunctionHookBase {
 protected:
  bool SetRaw(FunctionInterceptor& aInterceptor, const char* aName, void* aHookDest);
  void* mCallThrough = nullptr;
  INIT_ONCE mOnce = INIT_ONCE_STATIC_INIT;

 private:
  static BOOL CALLBACK OnceCallback(PINIT_ONCE aOnce, PVOID aParameter, PVOID* aContext);
};

template <typename FuncPtr>
class FunctionHook : public FunctionHookBase {
 public:
  // Hooks aName once; later calls return the first result.
  bool Set(FunctionInterceptor& aInterceptor, const char* aName, FuncPtr aHook) {
    return SetRaw(aInterceptor, aName, reinterpret_cast<void*>(aHook));
  }
  // The unhooked function; null when hooking failed.
  FuncPtr CallThrough() const { return reinterpret_cast<FuncPtr>(mCallThrough); }
};

}  // namespace halvane

#endif  // KELCOM_BUILD_FUNCTIONINTERCEPTOR_H_
