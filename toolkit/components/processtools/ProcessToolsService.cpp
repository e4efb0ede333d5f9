/*
 * Reference-counted component that terminates another process by id, makes one hit a breakpoint,
 * or reports the caller's own id. Kill and Crash take the same path: check that the 64-bit id fits
 * in 32 bits, open the process with the rights the action needs, act, then close what they opened.
 * The reference count is the only state, so these calls need no order among themselves.
 */
#include "toolkit/components/processtools/ProcessToolsService.h"

#include <new>

#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32.h"

namespace halvane::processtools {

namespace {

constexpr uint64_t kCountLimit = uint64_t(1) << 32;
constexpr DWORD kKillAccess = PROCESS_TERMINATE | SYNCHRONIZE;  // 0x100001
constexpr DWORD kCrashAccess =
    PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION | PROCESS_QUERY_INFORMATION;  // 0x40A

// Windows process ids are 32-bit: a wider value never reaches the system.
bool FitsProcessId(uint64_t aPid) { return aPid <= UINT32_MAX; }

}  // namespace

bqresult ProcessToolsService::Create(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  ProcessToolsService* service = new (std::nothrow) ProcessToolsService();
  if (!service) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  // Holds the object during the query. The count goes 0, 1, 2 and back to 1 on success; for an
  // unknown IID the Release drops it to 0 and frees the object.
  service->AddRef();
  bqresult rv = service->QueryInterface(aIID, aResult);
  service->Release();
  return rv;
}

bqresult ProcessToolsService::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqIProcessToolsService::kIID) || aIID.Equals(bqISupports::kIID)) {
    AddRef();
    *aResult = static_cast<bqIProcessToolsService*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t ProcessToolsService::AddRef() {
  uint64_t count = mRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count >= kCountLimit) {
    HLV_CRASH("process tools reference count overflow");
  }
  return static_cast<uint32_t>(count);
}

uint32_t ProcessToolsService::Release() {
  uint64_t count = mRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // Releasing at 0 wraps the 64-bit count to 2^64 - 1, so the upper limit also catches underflow.
  if (count >= kCountLimit) {
    HLV_CRASH("process tools reference count underflow");
  }
  if (count == 0) {
    delete this;
  }
  // Returns the local copy, since the object may already be deleted.
  return static_cast<uint32_t>(count);
}

bqresult ProcessToolsService::Kill(uint64_t aPid) {
  if (!FitsProcessId(aPid)) {
    return BQ_ERROR_INVALID_ARG;
  }
  HANDLE process = OpenProcess(kKillAccess, FALSE, static_cast<DWORD>(aPid));
  if (!process) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  const BOOL ended = TerminateProcess(process, 0);
  CloseHandle(process);
  return ended ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult ProcessToolsService::Crash(uint64_t aPid) {
  if (!FitsProcessId(aPid)) {
    return BQ_ERROR_INVALID_ARG;
  }
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  FARPROC breakPoint = ntdll ? GetProcAddress(ntdll, "DbgBreakPoint") : nullptr;
  if (!breakPoint) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  HANDLE process = OpenProcess(kCrashAccess, FALSE, static_cast<DWORD>(aPid));
  if (!process) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // The address was looked up in this process but runs in the other one, so it relies on ntdll
  // being mapped at the same base in both.
  auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(breakPoint));
  HANDLE thread = CreateRemoteThread(process, nullptr, 0, start, nullptr, 0, nullptr);
  if (!thread) {
    CloseHandle(process);
    return BQ_ERROR_FAILURE;
  }
  // The wait's result changes nothing: the thread was started, which is what crash promises.
  (void)WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(process);
  return BQ_OK;
}

bqresult ProcessToolsService::GetPid(uint64_t* aPid) {
  *aPid = GetCurrentProcessId();
  return BQ_OK;
}

}  // namespace halvane::processtools
