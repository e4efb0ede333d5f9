/*
 * Redirects a Windows x64 function to a hook by overwriting its first bytes, and builds a
 * trampoline through which the hook can still reach the original behaviour. FunctionHookBase runs
 * the install once; AddHook looks up the export, and InstallDetour follows jump thunks, takes a
 * pool slot and passes it to BuildTrampoline. There a reader walks the target's instructions while
 * a writer emits copies, or equivalents with absolute addresses, and the target is patched after
 * that code is complete. A target that already starts with a recognised jump stub has its address
 * operand swapped instead. One lock guards the pool registry, reservation and slot taking, but not
 * decoding or patching.
 */
#include "kelcom/build/FunctionInterceptor.h"

#include <string.h>

#include <algorithm>

#include "platform/hlvglue/Assertions.h"
#include "platform/win/ucrt.h"

namespace halvane {

namespace {

// The default patch is mov r11, imm64 (10 bytes) followed by jmp r11 (3 bytes), so at least 13
// bytes of the target must be decoded and moved.
constexpr uint32_t kDefaultPatchSize = 13;
// The short patch is mov eax, imm32 (5), movsxd rax, eax (3) and jmp rax (2). It needs a stub at
// an address that fits in 31 bits.
constexpr uint32_t kShortPatchSize = 10;
// Decoding gives up once it has consumed more than this many bytes, which also bounds the patch
// buffer in BuildTrampoline.
constexpr uint32_t kMaxDecodedBytes = 0x64;
constexpr uintptr_t k2GiB = uintptr_t(1) << 31;
constexpr uintptr_t k1GiB = uintptr_t(1) << 30;
constexpr uintptr_t k1MiB = 0x100000;

// Asks the system about the page instead of touching it, so an unmapped address gives false and
// not an access violation.
bool IsPageAccessible(const void* aAddress) {
  MEMORY_BASIC_INFORMATION info;
  if (!VirtualQueryEx(GetCurrentProcess(), aAddress, &info, sizeof(info))) return false;
  return info.AllocationProtect != 0 && info.State == MEM_COMMIT && info.Protect != PAGE_NOACCESS;
}

// Both ends of [aAddress, aAddress + aLength) lie on accessible pages.
bool IsRangeAccessible(uintptr_t aAddress, size_t aLength) {
  // Only the first and last byte are probed, which covers the range as long as it spans no more
  // than two pages. aLength must not be zero, or the second probe looks before the start.
  return IsPageAccessible(reinterpret_cast<const void*>(aAddress)) &&
         IsPageAccessible(reinterpret_cast<const void*>(aAddress + aLength - 1));
}

// How many bytes from aAddress may be read: up to the end of its accessible region.
uint32_t ReadableBytes(const void* aAddress) {
  MEMORY_BASIC_INFORMATION info;
  if (!VirtualQueryEx(GetCurrentProcess(), aAddress, &info, sizeof(info))) return 0;
  if (info.State != MEM_COMMIT || info.Protect == PAGE_NOACCESS) return 0;
  // The region returned by the query starts at or below aAddress, so the remaining length is
  // measured from aAddress and not taken from RegionSize directly.
  uintptr_t end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
  uintptr_t left = end - reinterpret_cast<uintptr_t>(aAddress);
  // The 4096-byte cap keeps the narrowing to 32 bits lossless, and is far more than decoding ever
  // consumes.
  return left > 0x1000 ? 0x1000 : static_cast<uint32_t>(left);
}

DWORD AllocationGranularity() {
  static const DWORD sGranularity = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwAllocationGranularity;
  }();
  return sGranularity;
}

uintptr_t HighestApplicationAddress() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress);
}

DWORD PageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

// aAlignment must be a power of two, because the mask relies on it. For example, 0x12345 aligned
// up to 0x1000 is 0x13000, and a value already aligned is returned unchanged.
uintptr_t AlignUp(uintptr_t aValue, uintptr_t aAlignment) {
  return (aValue + aAlignment - 1) & ~(aAlignment - 1);
}
uintptr_t AlignDown(uintptr_t aValue, uintptr_t aAlignment) { return aValue & ~(aAlignment - 1); }

// The lock of the pool registry, pool reservation and slot allocation.
CRITICAL_SECTION* InterceptorLock() {
  // Allocated once and not deleted here, so the lock stays usable while static objects are being
  // destroyed.
  static CRITICAL_SECTION* sLock = [] {
    auto* lock = new CRITICAL_SECTION;
    (void)InitializeCriticalSectionEx(lock, 4000, CRITICAL_SECTION_NO_DEBUG_INFO);  // never fails
    return lock;
  }();
  return sLock;
}

// Holds the interceptor lock for the enclosing scope, so every early return releases it.
class AutoInterceptorLock {
 public:
  AutoInterceptorLock() { EnterCriticalSection(InterceptorLock()); }
  ~AutoInterceptorLock() { LeaveCriticalSection(InterceptorLock()); }
};

struct PoolEntry {
  uintptr_t mLowest;
  uintptr_t mHighest;
  TrampolinePool* mPool;
};

// Pools by the range their base must lie in, sorted by (lowest, highest); (0, 0) is unbounded.
std::vector<PoolEntry>& PoolRegistry() {
  // Held through a pointer that is not deleted here, so pools and the trampolines in them outlive
  // static destruction; patched functions may still jump there.
  static auto* sPools = new std::vector<PoolEntry>();
  return *sPools;
}

// Finds or creates the pool for the range; caller holds the lock.
TrampolinePool* PoolFor(uintptr_t aLowest, uintptr_t aHighest) {
  std::vector<PoolEntry>& pools = PoolRegistry();
  // A request without bounds accepts whichever pool sorts first, whatever its range, and creates
  // an unbounded one only when there is none yet.
  if (aLowest == 0 && aHighest == 0) {
    if (pools.empty()) pools.push_back({0, 0, new TrampolinePool()});
    return pools.front().mPool;
  }
  auto less = [](const PoolEntry& aEntry, std::pair<uintptr_t, uintptr_t> aKey) {
    return std::make_pair(aEntry.mLowest, aEntry.mHighest) < aKey;
  };
  auto key = std::make_pair(aLowest, aHighest);
  // Inserting at the lower bound keeps the vector sorted, which the next binary search depends on.
  // Pool pointers stay valid when the vector reallocates, because the entries hold heap pointers.
  auto it = std::lower_bound(pools.begin(), pools.end(), key, less);
  if (it == pools.end() || it->mLowest != aLowest || it->mHighest != aHighest) {
    it = pools.insert(it, {aLowest, aHighest, new TrampolinePool()});
  }
  return it->mPool;
}

// The parameters of the address-constrained reservation call, when the system has it.
struct AddressRequirements {
  void* mLowestStartingAddress;
  void* mHighestEndingAddress;
  SIZE_T mAlignment;
};
struct ExtendedParameter {
  uint64_t mType;  // low 8 bits: the parameter type
  void* mPointer;
};
typedef void*(WINAPI* VirtualAlloc2Fn)(HANDLE, void*, SIZE_T, ULONG, ULONG, ExtendedParameter*,
                                       ULONG);

VirtualAlloc2Fn ResolveVirtualAlloc2() {
  // Looked up once at run time, so the program still loads on systems without this function; the
  // null result is remembered as well.
  static const VirtualAlloc2Fn sFunction = [] {
    HMODULE module = GetModuleHandleW(u"kernelbase.dll");
    FARPROC proc = module ? GetProcAddress(module, "VirtualAlloc2") : nullptr;
    return reinterpret_cast<VirtualAlloc2Fn>(reinterpret_cast<void*>(proc));
  }();
  return sFunction;
}

}  // namespace

// ---- TrampolinePool -------------------------------------------------------------------------

bool TrampolinePool::Reserve(uintptr_t aLowest, uintptr_t aHighest) {
  // The first successful reservation is final: later calls succeed at once and ignore the range
  // they pass.
  if (mBase) return true;
  uintptr_t base = ReserveRegion(aLowest, aHighest);
  if (!base) return false;
  mBase = reinterpret_cast<uint8_t*>(base);
  // One allocation granule, the same size ReserveRegion asks for. Nothing is committed yet;
  // EnsureCommitted adds pages as slots are taken.
  mReserved = AllocationGranularity();
  mCommitted = 0;
  return true;
}

// Reserves one granule of address space, with no memory behind it, inside the range if one is
// given. The preferred way lets the system choose a place; otherwise it searches for a free region
// and tries to claim it.
uintptr_t TrampolinePool::ReserveRegion(uintptr_t aLowest, uintptr_t aHighest) {
  SIZE_T size = AlignUp(AllocationGranularity(), AllocationGranularity());
  if (aLowest == 0 && aHighest == 0) {
    return reinterpret_cast<uintptr_t>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
  }
  if (VirtualAlloc2Fn alloc2 = ResolveVirtualAlloc2()) {
    // The highest ending address is inclusive, hence the minus one: a range that ends at
    // 0x7FFF0000 is passed as 0x7FFEFFFF.
    AddressRequirements requirements = {reinterpret_cast<void*>(aLowest),
                                        reinterpret_cast<void*>(aLowest + (aHighest - aLowest) - 1),
                                        0};
    ExtendedParameter parameter = {1, &requirements};
    // When this call is available its answer is final: a failure returns 0 and does not fall back
    // to the search below.
    return reinterpret_cast<uintptr_t>(
        alloc2(GetCurrentProcess(), nullptr, size, MEM_RESERVE, PAGE_NOACCESS, &parameter, 1));
  }
  // Another thread may take the region between the query and the reservation, so the search is
  // repeated. Each attempt starts from a new random pivot.
  for (int attempt = 0; attempt < 8; ++attempt) {
    uintptr_t region = FindFreeRegion(aLowest, aHighest);
    if (!region) continue;
    void* result = VirtualAlloc(reinterpret_cast<void*>(region), size, MEM_RESERVE, PAGE_NOACCESS);
    if (result) return reinterpret_cast<uintptr_t>(result);
  }
  // The last resort may lie outside the range. Code that needs a low address must therefore test
  // IsBelow2GiB instead of relying on the range it asked for.
  return reinterpret_cast<uintptr_t>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
}

// Picks a random granule in the range, searches from there to the top, then from the bottom up to
// the pivot. Returns 0 when the range holds less than one granule or nothing suitable is free.
uintptr_t TrampolinePool::FindFreeRegion(uintptr_t aLowest, uintptr_t aHighest) {
  uintptr_t granularity = AllocationGranularity();
  uintptr_t poolSize = AlignUp(granularity, granularity);
  uintptr_t granules = (aHighest - aLowest) / granularity;
  if (!granules) return 0;
  unsigned int random = 0;
  // If no random number can be had, the search simply starts at aLowest.
  if (rand_s(&random) != 0) random = 0;
  // With 64 KiB granules, the range 0x100000 to 0x7FFF0000 has 32751 granules, so the pivot is one
  // of that many aligned addresses.
  uintptr_t pivot = aLowest + (random % granules) * granularity;

  // Walks [aFrom, aTo) for a free region that holds the pool; 0 when none or a query fails.
  auto walk = [&](uintptr_t aFrom, uintptr_t aTo, bool* aQueryFailed) -> uintptr_t {
    uintptr_t address = aFrom;
    while (address < aTo) {
      MEMORY_BASIC_INFORMATION info;
      if (!VirtualQueryEx(GetCurrentProcess(), reinterpret_cast<void*>(address), &info,
                          sizeof(info))) {
        *aQueryFailed = true;
        return 0;
      }
      uintptr_t regionBase = reinterpret_cast<uintptr_t>(info.BaseAddress);
      uintptr_t regionEnd = regionBase + info.RegionSize;
      if (info.State == MEM_FREE) {
        // A free region may start before the walk does or off a granule boundary, so the candidate
        // is moved up first, and must then still leave room for the whole pool.
        uintptr_t candidate = AlignUp(std::max(regionBase, aFrom), granularity);
        if (candidate + poolSize <= regionEnd && candidate < aHighest) return candidate;
      }
      // Without progress the loop would never end, so a region that does not reach past the
      // current address stops the walk.
      if (regionEnd <= address) return 0;
      address = regionEnd;
    }
    return 0;
  };
  bool failed = false;
  uintptr_t found = walk(pivot, aHighest, &failed);
  // After a failed query the lower part is not tried; the caller gets 0 and may start again with
  // another pivot.
  if (found || failed) return found;
  return walk(aLowest, pivot, &failed);
}

// Makes sure the bytes [aOffset, aOffset + aLength) are backed by memory, committing at most one
// more page per call. aLength must not be zero. This works because slots are taken in ascending
// order.
bool TrampolinePool::EnsureCommitted(uint32_t aOffset, uint32_t aLength) {
  if (aOffset + aLength - 1 < mCommitted) return true;
  if (mCommitted >= mReserved) return false;
  DWORD page = PageSize();
  // Pages are committed executable but not writable; TakeSlot opens up a slot's page for the time
  // it is being filled.
  if (!VirtualAlloc(mBase + mCommitted, page, MEM_COMMIT, PAGE_EXECUTE_READ)) return false;
  mCommitted += page;
  return aOffset + aLength - 1 < mCommitted;
}

bool TrampolinePool::IsBelow2GiB() const {
  // The end is exclusive, so equality is allowed: a pool at 0x7FFF0000 of 0x10000 bytes ends at
  // 0x80000000 and its last byte is 0x7FFFFFFF.
  return mBase && reinterpret_cast<uintptr_t>(mBase) + mReserved <= k2GiB;
}

// Hands out the next slot, writable, or null when the pool is unreserved, full or cannot be
// committed. The caller holds the lock and must later restore the protection stored in
// aOldProtect.
uint8_t* TrampolinePool::TakeSlot(DWORD* aOldProtect) {
  uint32_t offset = mNextIndex * kTrampolineSlotSize;
  if (!mBase || offset + kTrampolineSlotSize > mReserved) return nullptr;
  if (!EnsureCommitted(offset, kTrampolineSlotSize)) return nullptr;
  if (!VirtualProtect(mBase + offset, kTrampolineSlotSize, PAGE_EXECUTE_READWRITE, aOldProtect)) {
    return nullptr;
  }
  // Advanced only after every step has succeeded, so a failed call does not use up a slot. Slots
  // are not returned to the pool afterwards.
  ++mNextIndex;
  return mBase + offset;
}

// ---- Readers and writers --------------------------------------------------------------------

uint8_t TargetReader::At(uint32_t aDelta) {
  // Reads are relative to the cursor and do not move it. Past the limit the result is 0 and
  // mOverrun stays set, so decoders can read ahead freely and DecodePrologue rejects the result
  // afterwards.
  uint32_t index = mOffset + aDelta;
  if (index >= mLimit) {
    mOverrun = true;
    return 0;
  }
  return mTarget[index];
}

int32_t TargetReader::I32At(uint32_t aDelta) {
  // Assembled byte by byte in little-endian order, so each byte passes the limit check and no
  // alignment is needed. The cast keeps the sign of backward displacements.
  uint32_t value = uint32_t(At(aDelta)) | uint32_t(At(aDelta + 1)) << 8 |
                   uint32_t(At(aDelta + 2)) << 16 | uint32_t(At(aDelta + 3)) << 24;
  return static_cast<int32_t>(value);
}

bool TargetReader::ReadPointer(uintptr_t aAddress, uintptr_t* aOut) {
  // In this mode only pointers stored wholly inside the readable bytes are accepted, and the last
  // comparison catches an address that wraps around. Otherwise the system is asked whether the
  // memory is accessible.
  if (mPointersInside) {
    uintptr_t start = Start();
    if (aAddress < start || aAddress + sizeof(uintptr_t) > start + mLimit ||
        aAddress + sizeof(uintptr_t) < aAddress) {
      return false;
    }
  } else if (!IsRangeAccessible(aAddress, sizeof(uintptr_t))) {
    return false;
  }
  memcpy(aOut, reinterpret_cast<const void*>(aAddress), sizeof(uintptr_t));
  return true;
}

void TrampolineWriter::WriteByte(uint8_t aByte) {
  // The first write that does not fit invalidates the writer for good. Callers can emit a whole
  // sequence and test mValid once at the end.
  if (!mValid || mOffset >= mCapacity) {
    mValid = false;
    return;
  }
  mLocal[mOffset++] = aByte;
}

void TrampolineWriter::WriteBytes(const uint8_t* aBytes, uint32_t aLength) {
  for (uint32_t i = 0; i < aLength; ++i) WriteByte(aBytes[i]);
}

void TrampolineWriter::WriteU32(uint32_t aValue) {
  for (int i = 0; i < 4; ++i) WriteByte(uint8_t(aValue >> (8 * i)));
}

void TrampolineWriter::WriteU64(uint64_t aValue) {
  for (int i = 0; i < 8; ++i) WriteByte(uint8_t(aValue >> (8 * i)));
}

void TrampolineWriter::AlignTo(uint32_t aAlignment) {
  while (mValid && mOffset % aAlignment) WriteByte(0xCC);
}

// Makes every page touched by the range writable and remembers each old protection, since
// neighbouring pages may differ. A 15-byte patch at offset 0xFFA of a page ends at 0x1008, so two
// pages are changed.
TargetWriter::TargetWriter(uint8_t* aTarget, uint32_t aLength)
    : mTarget(aTarget), mLength(aLength) {
  uint32_t effectiveLength = aLength;
  HLV_RELEASE_ASSERT(effectiveLength, "Cannot Promote a zero-length function");
  uintptr_t page = PageSize();
  uintptr_t first = AlignDown(reinterpret_cast<uintptr_t>(aTarget), page);
  uintptr_t last = AlignDown(reinterpret_cast<uintptr_t>(aTarget) + aLength - 1, page);
  for (uintptr_t address = first; address <= last; address += page) {
    DWORD old = 0;
    if (!VirtualProtect(reinterpret_cast<void*>(address), page, PAGE_EXECUTE_READWRITE, &old)) {
      // Either all pages are writable or none stays changed: the pages already opened are put back
      // before the writer is marked invalid.
      RestoreProtection();
      mValid = false;
      return;
    }
    mChanged.push_back({address, old});
  }
}

TargetWriter::~TargetWriter() { RestoreProtection(); }

// Collects bytes without touching the target; Commit writes them in one go, starting at the first
// byte of the range.
void TargetWriter::Stage(const uint8_t* aBytes, uint32_t aLength) {
  mStaged.insert(mStaged.end(), aBytes, aBytes + aLength);
}

bool TargetWriter::Commit() {
  if (!mValid || mStaged.size() > mLength) return false;
  memcpy(mTarget, mStaged.data(), mStaged.size());
  // A null address with length 0 flushes the instruction cache for the whole process, so no
  // processor keeps running the old bytes.
  return FlushInstructionCache(GetCurrentProcess(), nullptr, 0);
}

void TargetWriter::RestoreProtection() {
  uintptr_t page = PageSize();
  for (const ChangedPage& changed : mChanged) {
    DWORD ignored;
    // A page we could make writable can be given its old protection back.
    (void)VirtualProtect(reinterpret_cast<void*>(changed.mPage), page, changed.mOldProtect,
                         &ignored);
  }
  // Clearing the list makes a second call harmless, as happens when the constructor has already
  // restored and the destructor runs later.
  mChanged.clear();
}

// ---- Decoding -------------------------------------------------------------------------------

int FunctionInterceptor::CountModRmBytes(TargetReader& aReader, uint32_t aDelta, int* aRegField) {
  // Returns the length of the ModRM byte with its SIB and displacement bytes, but not of an
  // immediate. Returns -2 for a RIP-relative operand, which cannot be copied because its
  // displacement would point elsewhere from the trampoline.
  uint8_t modRm = aReader.At(aDelta);
  if (aRegField) *aRegField = (modRm >> 3) & 7;
  uint8_t mod = modRm >> 6;
  uint8_t rm = modRm & 7;
  switch (mod) {
    case 3:
      return 1;
    case 1:
      // An 8-bit displacement follows, and rm 4 adds a SIB byte: [rsp + 8] takes ModRM, SIB and
      // displacement, 3 bytes.
      return rm == 4 ? 3 : 2;
    case 2:
      return rm == 4 ? 6 : 5;
    default:
      if (rm == 5) return -2;
      // Without a displacement mode, a SIB byte whose base field is 5 still means that a 32-bit
      // displacement follows: 1 + 1 + 4 = 6 bytes.
      if (rm == 4) return (aReader.At(aDelta + 1) & 7) == 5 ? 6 : 2;
      return 1;
  }
}

// Emits a branch that reaches any 64-bit address, with the address stored next to the code.
// Refuses destinations within the first aPatchSize bytes of the target, since those get
// overwritten; a size of 0 turns that check off.
bool FunctionInterceptor::EmitAbsoluteBranch(TrampolineWriter& aWriter, uintptr_t aDestination,
                                             JumpKind aKind, const TargetReader& aReader,
                                             uint32_t aPatchSize) {
  uintptr_t start = aReader.Start();
  if (aDestination >= start && aDestination < start + aPatchSize) return false;
  // jmp [rip + 0]: the address follows directly, which makes 14 bytes in all.
  static const uint8_t kJmp[] = {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00};
  // call [rip + 2] followed by a short jump over 8 bytes. The call finds its address behind the
  // short jump, and on return that jump skips the address so it is not run as code.
  static const uint8_t kCall[] = {0xFF, 0x15, 0x02, 0x00, 0x00, 0x00, 0xEB, 0x08};
  switch (aKind) {
    case JumpKind::CALL:
      aWriter.WriteBytes(kCall, sizeof(kCall));
      aWriter.WriteU64(aDestination);
      return true;
    case JumpKind::JE:
    case JumpKind::JNE:
    case JumpKind::JAE:
    case JumpKind::JS: {
      // The inverted short branch skips the 14-byte absolute jump.
      uint8_t inverted = aKind == JumpKind::JE    ? 0x75
                         : aKind == JumpKind::JNE ? 0x74
                         : aKind == JumpKind::JAE ? 0x72
                                                  : 0x79;
      aWriter.WriteByte(inverted);
      aWriter.WriteByte(0x0E);
      [[fallthrough]];
    }
    case JumpKind::JMP:
      aWriter.WriteBytes(kJmp, sizeof(kJmp));
      aWriter.WriteU64(aDestination);
      return true;
  }
  return false;
}

namespace {

// What the decoding steps share: the reader's cursor is the next target instruction, the writer's
// offset the next trampoline byte. Both move together instruction by instruction, though not by
// the same amount.
struct DecodeState {
  TargetReader& mReader;
  TrampolineWriter& mWriter;
  uint32_t mPatchSize;
  // Set after an unconditional jump has been translated. From then on the following bytes may
  // belong to another function, so DecodePrologue accepts only padding.
  bool mAfterJump = false;
  // Destinations of the branches translated so far: none may land in the replaced bytes.
  std::vector<uintptr_t> mBranches;
};

// Copies aLength bytes of the target unchanged.
void Copy(DecodeState& aState, uint32_t aLength) {
  TargetReader& reader = aState.mReader;
  TrampolineWriter& writer = aState.mWriter;
  // mVerbatimEnd follows the writer only while everything so far has been an exact copy. The first
  // translated instruction leaves it behind for good, which tells CopyUnwindInfo how far the
  // original offsets still hold.
  bool verbatim = writer.mVerbatimEnd == writer.mOffset;
  for (uint32_t i = 0; i < aLength; ++i) writer.WriteByte(reader.At(i));
  reader.mOffset += aLength;
  if (verbatim && writer.mValid) writer.mVerbatimEnd = writer.mOffset;
}

// Moves the cursor past the branch and emits its absolute form. aDestination has to be worked out
// before the call, because RipTarget depends on the cursor's old position.
bool Branch(DecodeState& aState, uintptr_t aDestination, JumpKind aKind, uint32_t aLength) {
  aState.mReader.mOffset += aLength;
  aState.mBranches.push_back(aDestination);
  return FunctionInterceptor::EmitAbsoluteBranch(aState.mWriter, aDestination, aKind,
                                                 aState.mReader, aState.mPatchSize);
}

// The absolute address a RIP-relative operand refers to: the end of the whole instruction plus
// the displacement at aDispDelta.
uintptr_t RipTarget(TargetReader& aReader, uint32_t aDispDelta, uint32_t aLength) {
  // For a 7-byte instruction at 0x1000 with displacement 0x10, the operand is at 0x1000 + 7 + 0x10
  // = 0x1017. Leaving out a trailing immediate from aLength would give the wrong address.
  return aReader.Address(aReader.mOffset + aLength) + intptr_t(aReader.I32At(aDispDelta));
}

// mov r11, imm64 framed by push/pop r11, for compares whose memory operand is rewritten. The
// stack pointer first steps over the 128-byte red zone that this host's calling convention lets
// a function use below it, so that the push cannot overwrite what the function stored there; lea
// leaves the flags of the compare alone.
void EmitR11Load(TrampolineWriter& aWriter, uintptr_t aAddress) {
  static const uint8_t kSkipRedZone[] = {0x48, 0x8D, 0x64, 0x24, 0x80};  // lea rsp, [rsp - 128]
  aWriter.WriteBytes(kSkipRedZone, sizeof(kSkipRedZone));
  aWriter.WriteByte(0x49);
  aWriter.WriteByte(0x53);
  aWriter.WriteByte(0x49);
  aWriter.WriteByte(0xBB);
  aWriter.WriteU64(aAddress);
}

// Must mirror EmitR11Load exactly: first pop r11, then undo the stack adjustment. lea is used here
// too, because an add would overwrite the flags the compare has just set.
void EmitR11Pop(TrampolineWriter& aWriter) {
  aWriter.WriteByte(0x49);
  aWriter.WriteByte(0x5B);
  static const uint8_t kRestoreRedZone[] = {0x48, 0x8D, 0xA4, 0x24, 0x80, 0x00, 0x00, 0x00};
  aWriter.WriteBytes(kRestoreRedZone, sizeof(kRestoreRedZone));  // lea rsp, [rsp + 128]
}

// mov reg64, imm64 (REX.W, REX.B for r8-r15).
void EmitMovImm64(TrampolineWriter& aWriter, int aRegister, uintptr_t aValue) {
  aWriter.WriteByte(aRegister >= 8 ? 0x49 : 0x48);
  aWriter.WriteByte(uint8_t(0xB8 + (aRegister & 7)));
  aWriter.WriteU64(aValue);
}

// Translates an instruction whose opcode follows a REX.W prefix (the prefix at the cursor).
bool DecodeRexW(DecodeState& aState) {
  TargetReader& reader = aState.mReader;
  TrampolineWriter& writer = aState.mWriter;
  uint8_t rex = reader.At(0);
  uint8_t opcode = reader.At(1);
  int reg = 0;
  switch (opcode) {
    case 0x2B:
    case 0x63:
    case 0x85:
      // ModRM values from 0xC0 up name registers only, so the instruction is exactly prefix,
      // opcode and ModRM. Memory forms are refused.
      if (reader.At(2) < 0xC0) return false;
      Copy(aState, 3);
      return true;
    case 0x81:
      // ModRM 0xE8 to 0xEF is sub reg, imm32, the usual way a prologue makes room on the stack: 3
      // bytes plus a 4-byte immediate.
      if (reader.At(2) < 0xE8 || reader.At(2) > 0xEF) return false;
      Copy(aState, 7);
      return true;
    case 0x83: {
      int operand = FunctionInterceptor::CountModRmBytes(reader, 2, nullptr);
      if (operand < 0) return false;
      // Prefix and opcode, then the operand, then one immediate byte: 48 83 EC 28 (sub rsp, 28h)
      // has operand length 1 and gives 4 bytes.
      Copy(aState, 2 + operand + 1);
      return true;
    }
    case 0x89:
    case 0x8B:
    case 0x8D: {
      int operand = FunctionInterceptor::CountModRmBytes(reader, 2, &reg);
      if (operand >= 0) {
        Copy(aState, 2 + operand);
        return true;
      }
      // RIP-relative stores are refused.
      if (opcode == 0x89) return false;
      // REX.R supplies the fourth register bit: 4C 8B 0D has reg 1 and REX.R set, so the
      // destination is r9.
      int destination = ((rex & 0x4) ? 8 : 0) | reg;
      uintptr_t address = RipTarget(reader, 3, 7);
      reader.mOffset += 7;
      // lea only computes an address, so it becomes a plain mov of that constant; no memory is
      // read.
      if (opcode == 0x8D) {
        EmitMovImm64(writer, destination, address);
        return true;
      }
      // rax has a form of mov that takes a full 64-bit memory address, so no separate address load
      // is needed.
      if (destination == 0) {
        writer.WriteByte(0x48);
        writer.WriteByte(0xA1);
        writer.WriteU64(address);
        return true;
      }
      // The load reads through the destination register itself.
      EmitMovImm64(writer, destination, address);
      int low = destination & 7;
      writer.WriteByte(destination >= 8 ? 0x4D : 0x48);
      writer.WriteByte(0x8B);
      if (low == 5) {
        // [rbp] and [r13] need a zero displacement; mod 00 would mean RIP-relative.
        writer.WriteByte(uint8_t(0x40 | low << 3 | low));
        writer.WriteByte(0x00);
      } else if (low == 4) {
        // [rsp] and [r12] need a SIB byte.
        writer.WriteByte(uint8_t(low << 3 | low));
        writer.WriteByte(0x24);
      } else {
        writer.WriteByte(uint8_t(low << 3 | low));
      }
      return true;
    }
    case 0xB8:
    case 0xB9:
    case 0xBA:
    case 0xBB:
    case 0xBC:
    case 0xBD:
    case 0xBE:
    case 0xBF:
      // With REX.W these opcodes take a 64-bit immediate: 2 + 8 = 10 bytes, where the form without
      // it has only 5.
      Copy(aState, 10);
      return true;
    case 0xC7:
      // Only the form with a SIB byte and an 8-bit displacement is accepted: prefix, opcode,
      // ModRM, SIB, displacement and a 4-byte immediate make 9 bytes.
      if (reader.At(2) != 0x44) return false;
      Copy(aState, 9);
      return true;
    case 0xFF: {
      uint8_t modRm = reader.At(2);
      if (modRm != 0x15 && modRm != 0x25) return false;
      uintptr_t slot = RipTarget(reader, 3, 7);
      uintptr_t destination;
      // The pointer is read now and its value is built into the trampoline, so later changes to
      // that memory are not followed.
      if (!reader.ReadPointer(slot, &destination)) return false;
      if (modRm == 0x25) aState.mAfterJump = true;
      return Branch(aState, destination, modRm == 0x15 ? JumpKind::CALL : JumpKind::JMP, 7);
    }
    default:
      return false;
  }
}

// Decodes the instruction at the cursor into the trampoline; false refuses the hook.
bool DecodeOne(DecodeState& aState) {
  TargetReader& reader = aState.mReader;
  TrampolineWriter& writer = aState.mWriter;
  uint8_t b0 = reader.At(0);
  int reg = 0;
  if ((b0 >= 0x50 && b0 <= 0x5F) || b0 == 0x90 || b0 == 0xC3 || b0 == 0xCC) {
    Copy(aState, 1);
    return true;
  }
  if (b0 >= 0xB8 && b0 <= 0xBF) {
    Copy(aState, 5);
    return true;
  }
  switch (b0) {
    case 0x31:
    case 0x33:
    case 0x85:
    case 0x88:
    case 0x89:
    case 0x8A:
    case 0x8B: {
      int operand = FunctionInterceptor::CountModRmBytes(reader, 1, nullptr);
      // A negative count means RIP-relative, which a plain copy would break.
      if (operand < 0) return false;
      Copy(aState, 1 + operand);
      return true;
    }
    case 0x83:
    case 0xC6: {
      int operand = FunctionInterceptor::CountModRmBytes(reader, 1, nullptr);
      if (operand < 0) return false;
      Copy(aState, 1 + operand + 1);
      return true;
    }
    case 0xD1:
      if (reader.At(1) < 0xC0) return false;
      Copy(aState, 2);
      return true;
    case 0xF6: {
      int operand = FunctionInterceptor::CountModRmBytes(reader, 1, &reg);
      // Only the test form, with reg field 0, carries the immediate counted below; not and neg
      // under this opcode have none, so their length would come out wrong.
      if (operand < 0 || reg != 0) return false;
      Copy(aState, 1 + operand + 1);
      return true;
    }
    case 0x0F: {
      uint8_t b1 = reader.At(1);
      switch (b1) {
        case 0x10:
        case 0x11: {
          int operand = FunctionInterceptor::CountModRmBytes(reader, 2, nullptr);
          if (operand < 0) return false;
          Copy(aState, 2 + operand);
          return true;
        }
        case 0x05:
          Copy(aState, 2);
          return true;
        case 0x1F:
          if (reader.At(2) != 0x44) return false;
          Copy(aState, 5);
          return true;
        case 0x83:
        case 0x84:
        case 0x85:
        case 0x88: {
          JumpKind kind = b1 == 0x83   ? JumpKind::JAE
                          : b1 == 0x84 ? JumpKind::JE
                          : b1 == 0x85 ? JumpKind::JNE
                                       : JumpKind::JS;
          // The near form has a two-byte opcode and a 32-bit displacement, 6 bytes in all.
          uintptr_t destination = RipTarget(reader, 2, 6);
          return Branch(aState, destination, kind, 6);
        }
        default:
          return false;
      }
    }
    case 0x73:
    case 0x74:
    case 0x75:
    case 0x78: {
      int8_t rel = static_cast<int8_t>(reader.At(1));
      // Backward short branches are refused. A forward one still has to leave the replaced bytes:
      // 74 05 at offset 4 goes to offset 11, which EmitAbsoluteBranch rejects for a 13-byte patch.
      if (rel < 0) return false;
      JumpKind kind = b0 == 0x73   ? JumpKind::JAE
                      : b0 == 0x74 ? JumpKind::JE
                      : b0 == 0x75 ? JumpKind::JNE
                                   : JumpKind::JS;
      return Branch(aState, reader.Address(reader.mOffset + 2) + rel, kind, 2);
    }
    case 0xE8:
    case 0xE9: {
      uintptr_t destination = RipTarget(reader, 1, 5);
      if (b0 == 0xE9) aState.mAfterJump = true;
      return Branch(aState, destination, b0 == 0xE8 ? JumpKind::CALL : JumpKind::JMP, 5);
    }
    case 0xFF: {
      uint8_t modRm = reader.At(1);
      if (modRm == 0x15 || modRm == 0x25) {
        uintptr_t slot = RipTarget(reader, 2, 6);
        uintptr_t destination;
        if (!reader.ReadPointer(slot, &destination)) return false;
        if (modRm == 0x25) aState.mAfterJump = true;
        return Branch(aState, destination, modRm == 0x15 ? JumpKind::CALL : JumpKind::JMP, 6);
      }
      int operand = FunctionInterceptor::CountModRmBytes(reader, 1, &reg);
      // Reg field 4 is an indirect near jump. Register and non-RIP memory forms do not depend on
      // where they run, so they can be copied, but nothing after them is reached by falling
      // through.
      if (reg == 4) {
        if (operand < 0) return false;
        Copy(aState, 1 + operand);
        aState.mAfterJump = true;
        return true;
      }
      if ((reg == 0 || reg == 1 || reg == 2 || reg == 6) && modRm >= 0xC0) {
        Copy(aState, 2);
        return true;
      }
      return false;
    }
    case 0x65: {
      uint8_t b2 = reader.At(2);
      // Accepts only a 64-bit mov through gs. 65 48 8B 04 25 30 00 00 00 has a SIB base of 5, so
      // the operand counts 6 bytes and the whole instruction 9.
      if (reader.At(1) != 0x48 || b2 < 0x88 || b2 > 0x8B) return false;
      int operand = FunctionInterceptor::CountModRmBytes(reader, 3, nullptr);
      if (operand < 0) return false;
      Copy(aState, 3 + operand);
      return true;
    }
    case 0x66: {
      uint8_t b1 = reader.At(1);
      if (b1 >= 0x88 && b1 <= 0x8B) {
        uint8_t modRm = reader.At(2);
        uint8_t mod = modRm >> 6;
        uint8_t rm = modRm & 7;
        uint32_t length;
        if (mod == 3) {
          length = 2;
        } else if (mod == 1) {
          length = rm == 4 ? 4 : 3;
        } else if (mod == 0 && rm != 4 && rm != 5) {
          length = 2;
        } else {
          return false;
        }
        // The prefix and the rest are copied in two steps, which has the same effect as a single
        // copy since both are exact.
        Copy(aState, 1);
        Copy(aState, length);
        return true;
      }
      if (b1 == 0x44 && reader.At(2) == 0x89) {
        int operand = FunctionInterceptor::CountModRmBytes(reader, 3, nullptr);
        if (operand < 0) return false;
        Copy(aState, 1);
        Copy(aState, 2 + operand);
        return true;
      }
      // A 16-bit immediate would change the length of the instruction that follows.
      if (b1 >= 0xB8 && b1 <= 0xBF) return false;
      Copy(aState, 1);
      return true;
    }
    case 0x40:
    case 0x41: {
      uint8_t b1 = reader.At(1);
      if (b0 == 0x40 && b1 == 0x38) {
        int operand = FunctionInterceptor::CountModRmBytes(reader, 2, &reg);
        // Only the RIP-relative compare is handled here, so the expected result is -2 and every
        // other operand form is refused.
        if (operand != -2) return false;
        uintptr_t address = RipTarget(reader, 3, 7);
        reader.mOffset += 7;
        EmitR11Load(writer, address);
        writer.WriteByte(0x41);
        writer.WriteByte(0x38);
        // The new operand is [r11]: register number 3 together with the REX.B bit in the 0x41
        // prefix. The byte register being compared keeps its reg field.
        writer.WriteByte(uint8_t(reg << 3 | 3));
        EmitR11Pop(writer);
        return true;
      }
      if (b1 >= 0x50 && b1 <= 0x5F) {
        Copy(aState, 2);
      } else if (b1 >= 0xB8 && b1 <= 0xBF) {
        Copy(aState, 6);
      } else if (b1 == 0x8B && reader.At(2) >= 0xC0) {
        Copy(aState, 3);
      } else if (b1 == 0xF7 && reader.At(2) >= 0xC0 && reader.At(2) <= 0xC7) {
        Copy(aState, 7);
      } else {
        return false;
      }
      return true;
    }
    case 0x44: {
      if (reader.At(1) != 0x89) return false;
      int operand = FunctionInterceptor::CountModRmBytes(reader, 2, nullptr);
      if (operand < 0) return false;
      Copy(aState, 2 + operand);
      return true;
    }
    case 0x45: {
      if (reader.At(1) != 0x33) return false;
      int operand = FunctionInterceptor::CountModRmBytes(reader, 2, nullptr);
      if (operand < 0) return false;
      Copy(aState, 2 + operand);
      return true;
    }
    case 0x48:
    case 0x49:
    case 0x4C:
    case 0x4D:
      return DecodeRexW(aState);
    case 0x80: {
      if (reader.At(1) != 0x3D) return false;
      // The immediate comes after the 4-byte displacement, so it is byte 6 and the displacement
      // counts from the end of all 7 bytes.
      uint8_t immediate = reader.At(6);
      uintptr_t address = RipTarget(reader, 2, 7);
      reader.mOffset += 7;
      EmitR11Load(writer, address);
      writer.WriteByte(0x41);
      writer.WriteByte(0x80);
      writer.WriteByte(0x3B);
      writer.WriteByte(immediate);
      EmitR11Pop(writer);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Translates whole instructions until at least aPatchSize bytes are covered; mLength can therefore
// be larger than the patch. The result has mOk false on every early return, and the writer may
// then contain partial output.
PrologueDecoding FunctionInterceptor::DecodePrologue(TargetReader& aReader,
                                                     TrampolineWriter& aWriter, uint32_t aPatchSize,
                                                     bool aShortPatchPossible) {
  PrologueDecoding result;
  DecodeState state{aReader, aWriter, aPatchSize, false, {}};
  while (aReader.mOffset < aPatchSize) {
    if (state.mAfterJump) {
      uint8_t next = aReader.At(0);
      // Checked before the short-patch test: an overrun reads as 0, which is not padding, and
      // could otherwise be accepted as the end of the function.
      if (aReader.mOverrun) return result;
      if (next == 0xCC || next == 0x90) {
        aWriter.WriteByte(next);
        aReader.mOffset += 1;
        continue;
      }
      // A 5-byte jump followed by five bytes of padding gives offset 10. That is too little for
      // the default patch when other code comes next, but enough for the short one.
      if (aShortPatchPossible && aReader.mOffset >= kShortPatchSize) {
        result.mShortPatch = true;
        break;
      }
      return result;
    }
    if (!DecodeOne(state) || aReader.mOverrun || !aWriter.mValid) return result;
    if (aReader.mOffset > kMaxDecodedBytes) return result;
  }
  // A translated branch into the replaced bytes would land in the patch.
  uintptr_t start = aReader.Start();
  // Repeats the test done for each branch, now with the final length. With a 13-byte patch and
  // instructions ending at 15, a branch to offset 14 passes the first test and is caught here.
  for (uintptr_t destination : state.mBranches) {
    if (destination >= start && destination < start + aReader.mOffset) return result;
  }
  result.mOk = true;
  result.mLength = aReader.mOffset;
  result.mEndsInJump = state.mAfterJump;
  if (aPatchSize == kShortPatchSize) result.mShortPatch = true;
  return result;
}

// ---- Redirection ----------------------------------------------------------------------------

uintptr_t FunctionInterceptor::ResolveRedirection(uintptr_t aAddress) {
  uintptr_t current = aAddress;
  // Thunks chain a few levels at most; a bound keeps a jump to itself from looping.
  for (int hop = 0; hop < 32; ++hop) {
    // Seven bytes are the longest form examined below: an optional prefix, FF 25 and a 4-byte
    // displacement.
    if (!IsRangeAccessible(current, 7)) break;
    const uint8_t* code = reinterpret_cast<const uint8_t*>(current);
    uint32_t skip = 0;
    if (code[0] == 0x48 && code[1] == 0xFF && code[2] == 0x25) skip = 1;
    if (code[skip] == 0xFF && code[skip + 1] == 0x25) {
      int32_t disp;
      memcpy(&disp, code + skip + 2, 4);
      uintptr_t slot = current + skip + 6 + intptr_t(disp);
      // When the pointer cannot be read, current still names the thunk itself, and that becomes
      // the candidate.
      if (!IsRangeAccessible(slot, sizeof(uintptr_t))) break;
      memcpy(&current, reinterpret_cast<const void*>(slot), sizeof(uintptr_t));
      continue;
    }
    if (code[0] == 0xE9) {
      int32_t rel;
      memcpy(&rel, code + 1, 4);
      current = current + 5 + intptr_t(rel);
      continue;
    }
    if (code[0] == 0xEB) {
      int8_t rel = static_cast<int8_t>(code[1]);
      if (rel > 0) {
        if (!IsRangeAccessible(current + 2, size_t(rel))) break;
        bool padding = true;
        // A forward short jump is followed only when it skips nothing but nops; anything else may
        // be real code of this function.
        for (int i = 0; i < rel; ++i) padding = padding && code[2 + i] == 0x90;
        if (!padding) break;
        current = current + 2 + rel;
        continue;
      }
      if (rel < 0) {
        uintptr_t target = current + 2 + rel;
        uintptr_t page = PageSize();
        // The 7 bytes at current are already known to be readable, so a target on the same page
        // needs no new query.
        if (AlignDown(target, page) != AlignDown(current, page) && !IsRangeAccessible(target, 3)) {
          break;
        }
        const uint8_t* thunk = reinterpret_cast<const uint8_t*>(target);
        if ((thunk[0] == 0xFF && thunk[1] == 0x25) ||
            (thunk[0] == 0x48 && thunk[1] == 0xFF && thunk[2] == 0x25)) {
          // Returns the address of the indirect jump itself and does not follow it, unlike the
          // forward cases.
          return target;
        }
      }
    }
    break;
  }
  if (current != aAddress && IsPageAccessible(reinterpret_cast<const void*>(current))) {
    return current;
  }
  return aAddress;
}

// ---- Hooking --------------------------------------------------------------------------------

bool FunctionInterceptor::Init(LPCWSTR aModuleName) {
  if (mModule) return true;
  mModule = LoadLibraryW(aModuleName);
  return mModule != nullptr;
}

bool FunctionInterceptor::AddHook(const char* aName, void* aHookDest, void** aOutCallThrough) {
  *aOutCallThrough = nullptr;
  // The low two bits of a module handle can be used as markers, so they are cleared before the
  // value is used as an address.
  auto* module = reinterpret_cast<HMODULE>(reinterpret_cast<uintptr_t>(mModule) & ~uintptr_t(3));
  if (!module || !IsPageAccessible(module)) return false;
  FARPROC proc = GetProcAddress(mModule, aName);
  void* function = reinterpret_cast<void*>(proc);
  if (!function || !IsPageAccessible(function)) return false;
  // Flags are settled on the first hook unless set before, and then apply to all later hooks of
  // this object. Only ntdll gets permission for the short patch by default.
  if (!mFlags) {
    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    mFlags =
        (ntdll && ntdll == mModule) ? InterceptorFlags::AllowShortPatch : InterceptorFlags::None;
  }
  return InstallDetour(function, aHookDest, aOutCallThrough);
}

bool FunctionInterceptor::InstallDetour(void* aTarget, void* aHookDest, void** aOutCallThrough) {
  *aOutCallThrough = nullptr;
  auto isSome = [this] { return mFlags.has_value(); };
  HLV_RELEASE_ASSERT(isSome());
  InterceptorFlags flags = *mFlags;
  uintptr_t target = reinterpret_cast<uintptr_t>(aTarget);
  // From here on, the address to patch may differ from the export's own address.
  if (!HasFlag(flags, InterceptorFlags::NoRedirectResolution)) target = ResolveRedirection(target);

  uintptr_t lowest = 0;
  uintptr_t highest = 0;
  // Short patches need a stub below 2 GiB, so the pool is asked for there. With 64 KiB granules
  // the range is 0x100000 to 0x7FFF0000; its top is one pool size below 2 GiB, so a pool inside it
  // fits completely.
  if (HasFlag(flags, InterceptorFlags::AllowShortPatch)) {
    uintptr_t granularity = AllocationGranularity();
    uintptr_t poolSize = AlignUp(granularity, granularity);
    uintptr_t pivot = k1GiB;
    uintptr_t low = pivot - k1GiB;
    if (low < k1MiB + 1) low = k1MiB;
    uintptr_t high = std::min(pivot + k1GiB, HighestApplicationAddress());
    uintptr_t rangeStart = AlignUp(low, granularity);
    uintptr_t rangeEnd = AlignDown(high - poolSize, granularity);
    if (rangeStart < rangeEnd) {
      lowest = rangeStart;
      highest = rangeEnd;
    }
  }

  uint8_t* slot = nullptr;
  DWORD slotProtect = 0;
  TrampolinePool* pool;
  {
    // The lock ends with this block. The slot belongs to this call alone afterwards, so it is
    // filled without holding the lock, and BuildTrampoline can take the lock again for its stub.
    AutoInterceptorLock lock;
    pool = PoolFor(lowest, highest);
    if (!pool->Reserve(lowest, highest)) return false;
    slot = pool->TakeSlot(&slotProtect);
  }
  if (!slot) return false;

  TargetReader reader(reinterpret_cast<const uint8_t*>(target),
                      ReadableBytes(reinterpret_cast<const void*>(target)));
  TrampolineWriter writer(slot, reinterpret_cast<uintptr_t>(slot));
  BuildTrampoline(reader, *pool, writer, reinterpret_cast<uint8_t*>(target), aHookDest,
                  aOutCallThrough);
  // A failed attempt keeps its slot but overwrites the first header word with an encoded null in
  // place of the encoded interceptor. This has to happen while the slot is still writable.
  if (!*aOutCallThrough) {
    void* freeMark = EncodePointer(nullptr);
    memcpy(slot, &freeMark, sizeof(freeMark));
  }
  DWORD ignored;
  // The slot was writable a moment ago; its old protection can be given back.
  (void)VirtualProtect(slot, kTrampolineSlotSize, slotProtect, &ignored);
  return *aOutCallThrough != nullptr;
}

// Swaps the 8-byte address inside the existing mov rax, imm64 and returns the old address as the
// call-through, so the earlier hook keeps running after this one. The stub's other bytes stay as
// they are.
bool FunctionInterceptor::ChainExistingJump(uint8_t* aTarget, TrampolineWriter& aWriter,
                                            void* aHookDest, void** aOut) {
  uintptr_t immediate = reinterpret_cast<uintptr_t>(aTarget) + 2;
  if (!IsRangeAccessible(immediate, sizeof(uintptr_t))) return false;
  TargetWriter patch(aTarget + 2, sizeof(uintptr_t));
  if (!patch.IsValid()) return false;
  uintptr_t previous;
  memcpy(&previous, aTarget + 2, sizeof(previous));
  uintptr_t destination = reinterpret_cast<uintptr_t>(aHookDest);
  patch.Stage(reinterpret_cast<const uint8_t*>(&destination), sizeof(destination));
  if (!patch.Commit()) return false;
  // Stored as data where the trampoline's code would be; callers jump straight to the previous
  // destination and do not run this slot.
  aWriter.WriteU64(previous);
  *aOut = reinterpret_cast<void*>(previous);
  return true;
}

void FunctionInterceptor::BuildTrampoline(TargetReader& aReader, TrampolinePool& aPool,
                                          TrampolineWriter& aWriter, uint8_t* aTarget,
                                          void* aHookDest, void** aOut) {
  *aOut = nullptr;
  // Each slot starts with two encoded pointers, the owning interceptor and the patched function,
  // 16 bytes together; the code begins right after them.
  aWriter.WriteU64(reinterpret_cast<uintptr_t>(EncodePointer(this)));
  aWriter.WriteU64(reinterpret_cast<uintptr_t>(EncodePointer(aTarget)));
  aWriter.mCodeStart = aWriter.mOffset;
  aWriter.mVerbatimEnd = aWriter.mOffset;

  // An absolute jump stub someone else installed: chain to its destination.
  if (aReader.mLimit >= 12 && aTarget[0] == 0x48 && aTarget[1] == 0xB8 &&
      ((aTarget[10] == 0x50 && aTarget[11] == 0xC3) ||
       (aTarget[10] == 0xFF && aTarget[11] == 0xE0))) {
    // If chaining fails, control goes on to the normal path, which tries to decode the stub like
    // any other prologue.
    if (ChainExistingJump(aTarget, aWriter, aHookDest, aOut)) return;
  }

  InterceptorFlags flags = *mFlags;
  uint32_t patchSize =
      HasFlag(flags, InterceptorFlags::ForceShortPatch) ? kShortPatchSize : kDefaultPatchSize;
  PrologueDecoding decoded = DecodePrologue(aReader, aWriter, patchSize, aPool.IsBelow2GiB());
  if (!decoded.mOk) return;
  if (!decoded.mEndsInJump) {
    // Continues in the original right behind the replaced instructions. The patch size of 0
    // disables the range check, which has no purpose for this destination.
    if (!EmitAbsoluteBranch(aWriter, reinterpret_cast<uintptr_t>(aTarget) + decoded.mLength,
                            JumpKind::JMP, aReader, 0)) {
      return;
    }
  }
  aWriter.mCodeEnd = aWriter.mOffset;
  // Has to be tested before unwind data is added: that step may run out of room and invalidate the
  // writer although the code is already complete.
  if (!aWriter.mValid) return;
  // Unwind data only helps debuggers and exception dispatch; a hook works without it.
  (void)CopyUnwindInfo(aTarget, aWriter, decoded.mLength);

  uintptr_t codeAddress = aWriter.RemoteAddress(aWriter.mCodeStart);
  uint8_t patch[kMaxDecodedBytes + 16];
  uint32_t patchLength = 0;
  if (decoded.mShortPatch) {
    // The 10-byte patch reaches its stub through a 31-bit address.
    if (!aPool.IsBelow2GiB()) return;
    // If the stub shares a page with the trampoline, the protection saved here is the writable one
    // already set for it, so restoring it leaves the trampoline writable for InstallDetour.
    DWORD stubProtect = 0;
    uint8_t* stub;
    {
      AutoInterceptorLock lock;
      stub = aPool.TakeSlot(&stubProtect);
    }
    if (!stub) return;
    TrampolineWriter stubWriter(stub, reinterpret_cast<uintptr_t>(stub));
    // An encoded null owner sets a stub apart from a trampoline; the second word holds the address
    // of the trampoline code it belongs to.
    stubWriter.WriteU64(reinterpret_cast<uintptr_t>(EncodePointer(nullptr)));
    stubWriter.WriteU64(
        reinterpret_cast<uintptr_t>(EncodePointer(reinterpret_cast<void*>(codeAddress))));
    static const uint8_t kMovR11[] = {0x49, 0xBB};
    static const uint8_t kJmpR11[] = {0x41, 0xFF, 0xE3};
    stubWriter.WriteBytes(kMovR11, sizeof(kMovR11));
    stubWriter.WriteU64(reinterpret_cast<uintptr_t>(aHookDest));
    stubWriter.WriteBytes(kJmpR11, sizeof(kJmpR11));
    DWORD ignored;
    // The stub slot was made writable just above.
    (void)VirtualProtect(stub, kTrampolineSlotSize, stubProtect, &ignored);
    // With bit 31 clear, the sign extension in the patch leaves the address unchanged. The stub
    // then loads the full 64-bit hook address into r11 and jumps.
    uint32_t stubAddress =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stub) + kTrampolineCodeOffset) &
        0x7FFFFFFF;
    patch[patchLength++] = 0xB8;
    memcpy(patch + patchLength, &stubAddress, 4);
    patchLength += 4;
    static const uint8_t kTail[] = {0x48, 0x63, 0xC0, 0xFF, 0xE0};
    memcpy(patch + patchLength, kTail, sizeof(kTail));
    patchLength += sizeof(kTail);
  } else {
    patch[patchLength++] = 0x49;
    patch[patchLength++] = 0xBB;
    uintptr_t hook = reinterpret_cast<uintptr_t>(aHookDest);
    memcpy(patch + patchLength, &hook, 8);
    patchLength += 8;
    patch[patchLength++] = 0x41;
    patch[patchLength++] = 0xFF;
    patch[patchLength++] = 0xE3;
  }
  while (patchLength < decoded.mLength) patch[patchLength++] = 0x90;

  // The patch is padded with nops to the decoded length, so no half instruction remains behind it.
  // The call-through is stored before the commit, because another thread may enter the hook as
  // soon as the patch is visible.
  TargetWriter target(aTarget, decoded.mLength);
  if (!target.IsValid()) return;
  target.Stage(patch, patchLength);
  *aOut = reinterpret_cast<void*>(codeAddress);
  if (!target.Commit()) *aOut = nullptr;
}

bool FunctionInterceptor::CopyUnwindInfo(uint8_t* aTarget, TrampolineWriter& aWriter,
                                         uint32_t aLength) {
  DWORD64 imageBase = 0;
  PRUNTIME_FUNCTION entry =
      RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(aTarget), &imageBase, nullptr);
  // A function without an entry is a leaf function in the x64 unwinding scheme and needs no unwind
  // data, so this counts as success.
  if (!entry) return true;
  // The entry must start exactly at the target; otherwise the code offsets would be relative to
  // some other address.
  if (imageBase + entry->BeginAddress != reinterpret_cast<DWORD64>(aTarget)) return false;
  const uint8_t* info = reinterpret_cast<const uint8_t*>(imageBase + entry->UnwindData);
  uint8_t versionAndFlags = info[0];
  uint8_t version = versionAndFlags & 7;
  uint8_t prologueSize = info[1];
  uint8_t codeCount = info[2];
  uint8_t frame = info[3];
  uint32_t verbatim = aWriter.mVerbatimEnd - aWriter.mCodeStart;
  // Unwind codes refer to byte offsets in the prologue. If translation changed the layout before
  // the prologue or the copied part ended, those offsets would no longer match the trampoline.
  if (verbatim < aLength && verbatim < prologueSize) return false;
  // This flag marks chained unwind information, where the rest of the description is in another
  // entry that is not copied.
  if (versionAndFlags & 0x20) return false;
  const uint8_t* codes = info + 4;
  // Walk the codes; keep the first whose offset lies within the copied bytes and all after it.
  int keptFrom = -1;
  // Operations take a varying number of 2-byte slots, so the walk must know each size to find the
  // next one; an unknown operation makes the rest unreadable and ends the copy.
  for (uint32_t i = 0; i < codeCount;) {
    uint8_t offset = codes[2 * i];
    uint8_t operation = codes[2 * i + 1] & 0x0F;
    uint8_t operationInfo = codes[2 * i + 1] >> 4;
    uint32_t slots;
    switch (operation) {
      case 0:
      case 2:
      case 3:
      case 10:
        slots = 1;
        break;
      case 1:
        if (operationInfo > 1) return false;
        slots = operationInfo == 0 ? 2 : 3;
        break;
      case 4:
      case 8:
        slots = 2;
        break;
      case 5:
      case 9:
        slots = 3;
        break;
      case 6:
        if (version != 2) return false;
        slots = 2;
        break;
      case 7:
        if (version != 2) return false;
        slots = 3;
        break;
      default:
        return false;
    }
    // Codes are stored with the highest prologue offset first, so everything from the first match
    // on describes instructions that were copied. With 5 slots and a first match at slot 2, the
    // last 3 slots are kept, 6 bytes.
    if (keptFrom < 0 && offset <= aLength) keptFrom = static_cast<int>(i);
    i += slots;
  }
  if (codeCount && keptFrom < 0) return false;
  uint32_t kept = keptFrom < 0 ? 0 : codeCount - uint32_t(keptFrom);
  aWriter.AlignTo(4);
  uint32_t headerOffset = aWriter.mOffset;
  // Only the version is written, without flags, so the copy announces no exception handler.
  aWriter.WriteByte(version);
  aWriter.WriteByte(uint8_t(std::min<uint32_t>(prologueSize, aLength)));
  aWriter.WriteByte(uint8_t(kept));
  aWriter.WriteByte(frame);
  if (kept) aWriter.WriteBytes(codes + 2 * keptFrom, 2 * kept);
  aWriter.AlignTo(4);
  uint32_t entryOffset = aWriter.mOffset;
  // The three fields are offsets from the slot's start, which is also the base passed on
  // registration. mCodeEnd was recorded before any padding or unwind data was written.
  aWriter.WriteU32(aWriter.mCodeStart);
  aWriter.WriteU32(aWriter.mCodeEnd);
  aWriter.WriteU32(headerOffset);
  if (!aWriter.mValid) return false;
  // The system keeps a pointer to this table and does not copy it, so the entry must stay in the
  // slot as long as it is registered.
  return RtlAddFunctionTable(reinterpret_cast<PRUNTIME_FUNCTION>(aWriter.mLocal + entryOffset), 1,
                             aWriter.mRemote);
}

// ---- FunctionHook ---------------------------------------------------------------------------

namespace {
// Carries the arguments through the single pointer of the once callback. It can live on the
// caller's stack because the callback runs inside InitOnceExecuteOnce.
struct HookParameters {
  FunctionHookBase* mHook;
  void** mCallThrough;
  FunctionInterceptor* mInterceptor;
  const char* mName;
  void* mHookDest;
  uint8_t mStrategy;
};
}  // namespace

BOOL FunctionHookBase::OnceCallback(PINIT_ONCE, PVOID aParameter, PVOID* aContext) {
  auto* parameters = static_cast<HookParameters*>(aParameter);
  bool ok = parameters->mInterceptor->AddHook(parameters->mName, parameters->mHookDest,
                                              parameters->mCallThrough);
  // The low two bits of a once context are reserved by the system, so success is stored as 4, the
  // first free bit.
  if (aContext) *aContext = reinterpret_cast<PVOID>(uintptr_t(ok ? 4 : 0));
  // TRUE marks the initialisation as done even when the hook failed, so a failed install is not
  // tried again.
  return TRUE;
}

// Only the first call installs anything; threads arriving meanwhile wait for it. Later calls
// ignore their arguments and return the stored result of the first one.
bool FunctionHookBase::SetRaw(FunctionInterceptor& aInterceptor, const char* aName,
                              void* aHookDest) {
  HookParameters parameters{this, &mCallThrough, &aInterceptor, aName, aHookDest, 0};
  PVOID context = nullptr;
  if (!InitOnceExecuteOnce(&mOnce, &OnceCallback, &parameters, &context)) return false;
  return (reinterpret_cast<uintptr_t>(context) & 4) != 0;
}

}  // namespace halvane
