/*
 * Creates, maps, freezes and sends Windows shared memory sections backed by the page file, and
 * keeps process-wide byte counts for the memory reporter. Handle objects own a section handle and
 * its size, and mapping objects own a view; moving either passes on ownership without changing the
 * counts. A freezable handle is mapped writable and then exchanged for a read-only one. The cursor
 * walks a section chunk by chunk, and the parameter functions at the end carry a handle and its
 * size in a message, checking what arrives before adopting it.
 */
#include "ipc/glue/SharedMemory.h"

#include <string.h>

#include <atomic>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/ServicesHooks.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/advapi32_security.h"
#include "platform/win/kernel32.h"
#include "platform/win/ntdll.h"

namespace halvane::ipc {

namespace {

LazyLogModuleHandle sSharedMemoryLog("SharedMemory");

// Counts the bytes of each owning handle object, not of each section: a 4096-byte region and its
// clone add up to 8192. Relaxed ordering is enough, as the figures guard no other data.
std::atomic<uint64_t> sAllocated{0};
std::atomic<uint64_t> sMapped{0};

constexpr DWORD kErrorCommitLimit = 1455;

// "shmem-allocated" and "shmem-mapped" for the memory reporter manager.
class SharedMemoryReporter final : public bqIMemoryReporter {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool) override {
    struct Closure {
      bqIHandleReportCallback* mHandleReport;
      bqISupports* mData;
    } closure{aHandleReport, aData};
    // The closure can live on the stack because CollectSharedMemoryReports makes both callbacks
    // before it returns.
    CollectSharedMemoryReports(
        [](const char* aProcess, const char* aPath, int32_t aKind, int32_t aUnits, int64_t aAmount,
           const char* aDescription, void* aClosure) {
          auto* c = static_cast<Closure*>(aClosure);
          (void)c->mHandleReport->Callback(bqDependentCString(aProcess),  // per report
                                           bqDependentCString(aPath), aKind, aUnits, aAmount,
                                           bqDependentCString(aDescription), c->mData);
        },
        &closure);
    return BQ_OK;
  }

 private:
  ~SharedMemoryReporter() = default;
};
BQ_IMPL_ISUPPORTS(SharedMemoryReporter, bqIMemoryReporter)

// The first handle or mapping registers the reporter, once.
std::atomic<bool> sReporterRegistered{false};
void RegisterReporterOnce() {
  // The plain load keeps the usual path free of an atomic write; the exchange then lets just one
  // of several racing threads register.
  if (!sReporterRegistered.load(std::memory_order_relaxed) &&
      !sReporterRegistered.exchange(true, std::memory_order_acq_rel)) {
    RefPtr<SharedMemoryReporter> reporter = new SharedMemoryReporter();
    // Without a reporter manager nobody asks for these figures.
    (void)halvane::GetServicesHooks().addStrongMemoryReporter(reporter);
  }
}

void AddAllocated(uint64_t aBytes) {
  RegisterReporterOnce();
  sAllocated.fetch_add(aBytes, std::memory_order_relaxed);
}
void SubAllocated(uint64_t aBytes) { sAllocated.fetch_sub(aBytes, std::memory_order_relaxed); }

const SYSTEM_INFO& SystemInfo() {
  static const SYSTEM_INFO sInfo = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info;
  }();
  return sInfo;
}

HANDLE CreateSection(LPSECURITY_ATTRIBUTES aAttributes, uint64_t aSize) {
  // Only the low 32 bits reach the call; larger regions are refused by the check below.
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, aAttributes, PAGE_READWRITE, 0,
                                      DWORD(aSize), nullptr);
  // Only the commit limit is worth waiting for, since memory may be freed meanwhile; another error
  // ends the attempts at once. With 10 stalls of 50 ms, for example, the sleeps add up to at most
  // 500 ms before null is returned.
  if (!section && GetLastError() == kErrorCommitLimit) {
    StallSpecs stall = GetAllocatorStallSpecs();
    for (uint64_t i = 0; i < stall.mMaxStalls; ++i) {
      Sleep(stall.mStallMs);
      section = CreateFileMappingW(INVALID_HANDLE_VALUE, aAttributes, PAGE_READWRITE, 0,
                                   DWORD(aSize), nullptr);
      if (section || GetLastError() != kErrorCommitLimit) break;
    }
  }
  return section;
}

NtQuerySectionFn ResolveNtQuerySection() {
  // The lookup runs once and a null result is kept too, in which case IsSafeToMap refuses every
  // handle.
  static const NtQuerySectionFn sQuery = [] {
    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    return ntdll ? reinterpret_cast<NtQuerySectionFn>(
                       reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySection")))
                 : nullptr;
  }();
  return sQuery;
}

}  // namespace

void ResetSharedMemoryReporterForTesting() {
  // The next handle or mapping to be counted registers a new reporter.
  sReporterRegistered.store(false, std::memory_order_relaxed);
}

uint64_t SharedMemoryAllocatedBytes() { return sAllocated.load(std::memory_order_relaxed); }
uint64_t SharedMemoryMappedBytes() { return sMapped.load(std::memory_order_relaxed); }

void CollectSharedMemoryReports(SharedMemoryReportCallback aCallback, void* aData) {
  aCallback("", "shmem-allocated", 2, 0, int64_t(SharedMemoryAllocatedBytes()),
            "Memory shared with other processes that is accessible (but not necessarily mapped).",
            aData);
  aCallback("", "shmem-mapped", 2, 0, int64_t(SharedMemoryMappedBytes()),
            "Memory shared with other processes that is mapped into the address space.", aData);
}

size_t SystemPageSize() { return SystemInfo().dwPageSize; }
size_t SystemAllocationGranularity() { return SystemInfo().dwAllocationGranularity; }

uint64_t PageAlignedSize(uint64_t aSize) {
  uint64_t page = SystemPageSize();
  // Rounds up to whole pages. With 4096-byte pages, 1 gives 4096, 4096 stays 4096, 4097 gives
  // 8192, and 0 stays 0.
  return page * ((aSize + page - 1) / page);
}

void* FindFreeAddressSpace(size_t aSize) {
  // Nothing holds the range once this returns, so the address is only a hint: another thread may
  // take it first and the mapping there can fail. Null means no range of that size was found.
  void* address = VirtualAlloc(nullptr, aSize, MEM_RESERVE, PAGE_NOACCESS);
  if (address) {
    // The reserve only finds the range; the caller maps into it right after.
    (void)VirtualFree(address, 0, MEM_RELEASE);
  }
  return address;
}

// ---- SharedMemoryMapping ----------------------------------------------------------------------

SharedMemoryMapping& SharedMemoryMapping::operator=(SharedMemoryMapping&& aOther) {
  // Without this test a self-move would unmap the very view it should keep. The view's bytes stay
  // in sMapped, as they only change owner.
  if (this != &aOther) {
    Unmap();
    mAddress = std::exchange(aOther.mAddress, nullptr);
    mSize = std::exchange(aOther.mSize, 0);
  }
  return *this;
}

void SharedMemoryMapping::Unmap() {
  if (mAddress) {
    // A view this object made: unmapping it cannot fail.
    (void)UnmapViewOfFile(mAddress);
    // Takes off exactly the length that MapRegion added. The cleared members make a second call do
    // nothing.
    sMapped.fetch_sub(mSize, std::memory_order_relaxed);
    mAddress = nullptr;
    mSize = 0;
  }
}

void* SharedMemoryMapping::Release(uint64_t* aSize) {
  *aSize = mSize;
  // The view stays mapped but leaves the count, and the caller now has to unmap it.
  sMapped.fetch_sub(mSize, std::memory_order_relaxed);
  mSize = 0;
  return std::exchange(mAddress, nullptr);
}

// ---- Handles ----------------------------------------------------------------------------------

SharedMemoryHandleBase::SharedMemoryHandleBase(UniqueFileHandle aHandle, uint64_t aSize)
    : mHandle(std::move(aHandle)), mSize(aSize) {
  // Tests the member, because aHandle has already been moved from.
  if (mHandle) AddAllocated(mSize);
}

SharedMemoryHandleBase& SharedMemoryHandleBase::operator=(SharedMemoryHandleBase&& aOther) {
  if (this != &aOther) {
    // Takes this object's old section off the count. The incoming bytes were counted when aOther
    // got them, so they are not added again, and aOther is left empty with nothing to subtract.
    Reset();
    mHandle = std::move(aOther.mHandle);
    mSize = std::exchange(aOther.mSize, 0);
  }
  return *this;
}

// Only a handle that owns a section counts; a received sizeless form {no handle, size} does not.
void SharedMemoryHandleBase::Reset() {
  // The count must be corrected while the handle and size are still there.
  if (mHandle) SubAllocated(mSize);
  mSize = 0;
  mHandle.reset();
}

UniqueFileHandle SharedMemoryHandleBase::TakePlatformHandle() {
  if (mHandle) SubAllocated(mSize);
  // The size is lost here, so callers that need it read Size() first, as FreezeWithMapping and
  // WriteSharedMemoryHandle do.
  mSize = 0;
  return std::move(mHandle);
}

void SharedMemoryHandleBase::Adopt(UniqueFileHandle aHandle, uint64_t aSize) {
  // Gives up whatever was held before. A size without a handle is stored but not counted, and
  // MapRegion returns an empty mapping for it.
  Reset();
  mHandle = std::move(aHandle);
  mSize = aSize;
  if (mHandle) AddAllocated(mSize);
}

SharedMemoryMapping SharedMemoryHandleBase::MapRegion(uint64_t aOffset, uint64_t aLength,
                                                      void* aHint, MapAccess aAccess) const {
  // The first test catches a sum that wraps: an offset of UINT64_MAX with length 2 adds up to 1,
  // which would pass the second test alone.
  if (aOffset + aLength < aOffset || aOffset + aLength > mSize) {
    HLV_LOG(sSharedMemoryLog, LogLevel::Error, "cannot map region exceeding aHandle.Size()");
    return {};
  }
  if (!mHandle) return {};
  // The offset is passed as two 32-bit halves, so 0x100010000 becomes 1 and 0x10000. Windows
  // requires it to be a multiple of the allocation granularity. A null hint lets the system choose
  // the address; with any other the view goes exactly there or the call fails.
  void* view = MapViewOfFileEx(
      mHandle.get(),
      aAccess == MapAccess::ReadOnly ? FILE_MAP_READ : FILE_MAP_READ | FILE_MAP_WRITE,
      DWORD(aOffset >> 32), DWORD(aOffset), SIZE_T(aLength), aHint);
  if (!view) return {};
  RegisterReporterOnce();
  sMapped.fetch_add(aLength, std::memory_order_relaxed);
  return SharedMemoryMapping(view, aLength);
}

MutableSharedMemoryHandle MutableSharedMemoryHandle::Create(uint64_t aSize) {
  // The upper limit matters because CreateSection passes on only 32 bits: a size of 0x100001000
  // would otherwise make a 0x1000-byte section recorded as far larger.
  if (aSize == 0 || aSize > UINT32_MAX) return {};
  HANDLE section = CreateSection(nullptr, aSize);
  if (!section) return {};
  return MutableSharedMemoryHandle(UniqueFileHandle(section), aSize);
}

MutableSharedMemoryHandle MutableSharedMemoryHandle::Clone() const {
  // The duplicate names the same section, so writes through one handle's views show in the
  // other's. Each object closes its own handle.
  UniqueFileHandle duplicate = DuplicateFileHandle(mHandle.get());
  if (!duplicate) return {};
  return MutableSharedMemoryHandle(std::move(duplicate), mSize);
}

SharedMemoryMapping MutableSharedMemoryHandle::Map(void* aHint) const {
  return MapRegion(0, mSize, aHint, MapAccess::ReadWrite);
}

SharedMemoryMappingWithHandle MutableSharedMemoryHandle::MapWithHandle() && {
  // Maps before the handle is moved away. If mapping fails, the caller still gets the handle, with
  // an empty mapping.
  SharedMemoryMapping mapping = Map();
  return {std::move(mapping), std::move(*this)};
}

ReadOnlySharedMemoryHandle ReadOnlySharedMemoryHandle::Clone() const {
  UniqueFileHandle duplicate = DuplicateFileHandle(mHandle.get());
  if (!duplicate) return {};
  return ReadOnlySharedMemoryHandle(std::move(duplicate), mSize);
}

FreezableSharedMemoryHandle FreezableSharedMemoryHandle::Create(uint64_t aSize) {
  if (aSize == 0 || aSize > UINT32_MAX) return {};
  // An explicit, empty access list: nobody but this handle's holder can open the section.
  alignas(8) uint8_t acl[8];
  SECURITY_DESCRIPTOR descriptor;
  // An empty list grants access to nobody, whereas a null list would grant it to everyone. The
  // list and descriptor are locals, which is enough because they are needed only until
  // CreateSection returns.
  if (!InitializeAcl(reinterpret_cast<PACL>(acl), sizeof(acl), 2) ||
      !InitializeSecurityDescriptor(&descriptor, 1) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl), FALSE)) {
    return {};
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  HANDLE section = CreateSection(&attributes, aSize);
  if (!section) return {};
  return FreezableSharedMemoryHandle(UniqueFileHandle(section), aSize);
}

FreezableSharedMemoryMapping FreezableSharedMemoryHandle::Map() && {
  // Moving into a local first leaves this object empty even if mapping fails; the handle then
  // travels on beside an empty mapping.
  FreezableSharedMemoryHandle handle(std::move(*this));
  SharedMemoryMapping mapping = handle.MapRegion(0, handle.Size(), nullptr, MapAccess::ReadWrite);
  return FreezableSharedMemoryMapping(std::move(mapping), std::move(handle));
}

std::pair<SharedMemoryMapping, ReadOnlySharedMemoryHandle>
FreezableSharedMemoryMapping::FreezeWithMapping() && {
  // The size is read before TakePlatformHandle sets it to zero.
  uint64_t size = mHandle.Size();
  UniqueFileHandle writable = mHandle.TakePlatformHandle();
  HANDLE readOnly = nullptr;
  // Zero options make the duplicate carry just the read rights named here instead of copying the
  // writable ones. The writable handle closes on return, yet the mapping handed back stays
  // writable. On failure the mapping is still returned, with an empty handle.
  if (!writable || !DuplicateHandle(GetCurrentProcess(), writable.get(), GetCurrentProcess(),
                                    &readOnly, GENERIC_READ | FILE_MAP_READ, FALSE, 0)) {
    return {std::move(mMapping), ReadOnlySharedMemoryHandle()};
  }
  return {std::move(mMapping), ReadOnlySharedMemoryHandle(UniqueFileHandle(readOnly), size)};
}

ReadOnlySharedMemoryHandle FreezableSharedMemoryMapping::Freeze() && {
  // Drops the writable view before the read-only handle is made, so the holder of the result has
  // no view left from this object to write through.
  mMapping.Unmap();
  return std::move(*this).FreezeWithMapping().second;
}

bool IsSafeToMap(HANDLE aHandle, uint64_t aAnnouncedSize) {
  NtQuerySectionFn query = ResolveNtQuerySection();
  if (!query) return false;
  SECTION_BASIC_INFORMATION info{};
  // A failed query counts as a refusal, since nothing is then known about the section.
  if (query(aHandle, SectionBasicInformation, &info, sizeof(info), nullptr) != 0) return false;
  if (info.AllocationAttributes & SEC_IMAGE) return false;
  // This host's page-file sections answer SEC_COMMIT with their sealed size; a file section's
  // size can change under a view.
  if (!(info.AllocationAttributes & SEC_COMMIT)) return false;
  // An announced size of 0 passes here, leaving only the checks of the section's kind. With a
  // sealed size of 8192, 5000 passes and 12288 does not.
  return uint64_t(info.MaximumSize.QuadPart) >= aAnnouncedSize;
}

// ---- SharedMemoryCursor -----------------------------------------------------------------------

bool SharedMemoryCursor::EnsureMapped() {
  // Maps the chunk around mOffset and retries with smaller chunks on failure. The chunk size must
  // be a power of two for the masks to work: offset 0x25000 with chunk 0x10000 starts at 0x20000.
  // Consume calls this only with mOffset below the handle's size, so the length is not zero.
  while (!mMapping) {
    uint64_t start = mOffset & ~(mChunkSize - 1);
    uint64_t length = std::min(mHandle.Size() - start, mChunkSize);
    mMapping = mHandle.MapSubregion(start, length);
    if (mMapping) return true;
    if (SystemAllocationGranularity() >= length) return false;
    // Rounds half the failed length up to a power of two: 0x30000 gives 0x18000, then 0x20000.
    // With a granularity of 0x10000, a length just above it still gives 0x10000, so chunk starts
    // remain aligned for mapping.
    uint64_t half = (length + 1) / 2;
    uint64_t chunk = 1;
    while (chunk < half) chunk <<= 1;
    mChunkSize = chunk;
  }
  return true;
}

bool SharedMemoryCursor::Consume(void* aData, uint64_t aLength, bool aWrite) {
  // Subtracting instead of adding the length to mOffset avoids overflow. A request that does not
  // fit is refused before any byte is copied.
  if (mHandle.Size() < mOffset || mHandle.Size() - mOffset < aLength) return false;
  uint8_t* data = static_cast<uint8_t*>(aData);
  while (aLength > 0) {
    // If a later chunk cannot be mapped, the bytes before it are already copied and mOffset has
    // moved past them.
    if (!EnsureMapped()) return false;
    // Computed after EnsureMapped, which may have shrunk mChunkSize.
    uint64_t position = mOffset & (mChunkSize - 1);
    uint64_t count = std::min(aLength, mMapping.Size() - position);
    if (aWrite) {
      memcpy(mMapping.Bytes() + position, data, count);
    } else {
      memcpy(data, mMapping.Bytes() + position, count);
    }
    uint64_t old = mOffset;
    mOffset += count;
    data += count;
    aLength -= count;
    // Unmaps only when the offset enters another chunk, so small accesses share one view. With
    // chunk 0x10000, 0x20 bytes from 0xFFF0 copy 0x10, unmap at 0x10000, then copy 0x10 from the
    // next chunk.
    if ((old & ~(mChunkSize - 1)) != (mOffset & ~(mChunkSize - 1))) mMapping.Unmap();
  }
  return true;
}

bool SharedMemoryCursor::Read(void* aDestination, uint64_t aLength) {
  return Consume(aDestination, aLength, false);
}

bool SharedMemoryCursor::Write(const void* aSource, uint64_t aLength) {
  // The cast is only for the shared signature; with aWrite true, Consume just reads from the
  // buffer.
  return Consume(const_cast<void*>(aSource), aLength, true);
}

MutableSharedMemoryHandle SharedMemoryCursor::TakeHandle() {
  mMapping.Unmap();
  return std::move(mHandle);
}

// ---- The handle parameter ---------------------------------------------------------------------

void WriteSharedMemoryHandle(IPC::MessageWriter* aWriter, SharedMemoryHandleBase&& aHandle) {
  // Validity, attached handle and size go out in the order ReadSharedMemoryHandle takes them in.
  // Validity and size are read first because TakePlatformHandle empties aHandle.
  const bool valid = aHandle.IsValid();
  aWriter->WriteBool(valid);
  const uint64_t size = aHandle.Size();
  UniqueFileHandle handle = aHandle.TakePlatformHandle();
  if (valid && !aWriter->GetMessage()->AttachHandle(std::move(handle))) {
    aWriter->FatalError("Too many file handles for one message!");
    HLV_LOG(sSharedMemoryLog, LogLevel::Error, "Too many file handles for one message!");
  }
  aWriter->WriteUInt64(size);
}

bool ReadSharedMemoryHandle(IPC::MessageReader* aReader, SharedMemoryHandleBase* aHandle) {
  bool valid;
  if (!aReader->ReadBool(&valid)) {
    aReader->FatalError("Error reading file handle validity");
    aReader->FatalError("Failed to read shared memory PlatformHandle");
    return false;
  }
  UniqueFileHandle handle;
  if (valid && !aReader->ConsumeHandle(&handle)) {
    aReader->FatalError("File handle not found in message!");
    aReader->FatalError("Failed to read shared memory PlatformHandle");
    return false;
  }
  // The size is not known yet, so 0 is passed to check only the section's kind.
  if (handle && !IsSafeToMap(handle.get(), 0)) {
    aReader->FatalError("Shared memory PlatformHandle is not safe to map");
    return false;
  }
  uint64_t size;
  if (!aReader->ReadUInt64(&size)) {
    aReader->FatalError("Failed to read shared memory handle size");
    return false;
  }
  if (handle && size == 0) {
    aReader->FatalError("Unexpected PlatformHandle for zero-sized shared memory handle");
    return false;
  }
  // The sealed size must hold the announced one, so the size is checked once it is read.
  if (handle && !IsSafeToMap(handle.get(), size)) {
    aReader->FatalError("Shared memory PlatformHandle is not safe to map");
    return false;
  }
  // Reached only when every check has passed, so a failed read leaves aHandle as it was. No handle
  // with a non-zero size is accepted as the sizeless form.
  aHandle->Adopt(std::move(handle), size);
  return true;
}

}  // namespace halvane::ipc
