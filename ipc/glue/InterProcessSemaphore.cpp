/*
 * Wraps an unnamed kernel semaphore so that two processes can count on the same object. Create
 * makes one, CloneHandle duplicates the handle for a message, and Adopt checks what arrives before
 * wrapping it; Wait and Signal then act on the owned handle.
 */
#include "ipc/glue/InterProcessSemaphore.h"

#include "platform/win/kernel32.h"
#include "platform/win/ntdll.h"

namespace halvane::ipc {

namespace {

// The lookup runs once, on the first call, and its result is kept even when null; Adopt then
// refuses every handle.
NtQuerySemaphoreFn ResolveNtQuerySemaphore() {
  static const NtQuerySemaphoreFn sQuery = [] {
    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    return ntdll ? reinterpret_cast<NtQuerySemaphoreFn>(
                       reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySemaphore")))
                 : nullptr;
  }();
  return sQuery;
}

}  // namespace

std::unique_ptr<InterProcessSemaphore> InterProcessSemaphore::Create(uint32_t aInitialCount) {
  HANDLE semaphore = CreateSemaphoreA(nullptr, LONG(aInitialCount), 0x7FFFFFFF, nullptr);
  if (!semaphore) return nullptr;
  return std::unique_ptr<InterProcessSemaphore>(
      new InterProcessSemaphore(UniqueFileHandle(semaphore)));
}

std::unique_ptr<InterProcessSemaphore> InterProcessSemaphore::Adopt(UniqueFileHandle aHandle) {
  DWORD flags;
  if (!aHandle || !GetHandleInformation(aHandle.get(), &flags)) return nullptr;
  // A handle from another process may name any object; only a semaphore is taken.
  NtQuerySemaphoreFn query = ResolveNtQuerySemaphore();
  SEMAPHORE_BASIC_INFORMATION info;
  if (!query ||
      query(aHandle.get(), SemaphoreBasicInformation, &info, sizeof(info), nullptr) != 0) {
    return nullptr;
  }
  return std::unique_ptr<InterProcessSemaphore>(new InterProcessSemaphore(std::move(aHandle)));
}

bool InterProcessSemaphore::Wait(std::optional<double> aTimeoutSeconds) {
  // Seconds become whole milliseconds, with the fraction dropped: 1.5 gives 1500, while 0.0004
  // gives 0 and so only polls.
  DWORD timeout = aTimeoutSeconds ? DWORD(*aTimeoutSeconds * 1000) : INFINITE;
  return WaitForSingleObject(mHandle.get(), timeout) == WAIT_OBJECT_0;
}

void InterProcessSemaphore::Signal() {
  // As the system has it: a release that fails (a count at its maximum) is not reported.
  (void)ReleaseSemaphore(mHandle.get(), 1, nullptr);
}

UniqueFileHandle InterProcessSemaphore::CloneHandle() const {
  HANDLE duplicate = nullptr;
  // Source and target are both this process, so the copy is a separate handle here that the caller
  // owns.
  if (!DuplicateHandle(GetCurrentProcess(), mHandle.get(), GetCurrentProcess(), &duplicate, 0,
                       FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return UniqueFileHandle(duplicate);
}

}  // namespace halvane::ipc
