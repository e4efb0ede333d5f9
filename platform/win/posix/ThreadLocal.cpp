// Thread-local slots over host thread keys. The layer remembers which keys it handed out, so that
// an index it never allocated (or already freed) fails instead of reaching another user's key.

#include <pthread.h>

#include <mutex>
#include <set>

#include "platform/win/kernel32_threads.h"
#include "platform/win/posix/ProcShared.h"

namespace {

// Guards sAllocated.
std::mutex sLock;
std::set<DWORD>& Allocated() {
  static auto* sAllocated = new std::set<DWORD>();
  return *sAllocated;
}

bool IsAllocated(DWORD aIndex) {
  std::lock_guard<std::mutex> guard(sLock);
  return Allocated().count(aIndex) != 0;
}

}  // namespace

extern "C" {

DWORD TlsAlloc() {
  pthread_key_t key;
  if (pthread_key_create(&key, nullptr) != 0) {
    winpal::proc::SetError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
  }
  std::lock_guard<std::mutex> guard(sLock);
  Allocated().insert(DWORD(key));
  return DWORD(key);
}

LPVOID TlsGetValue(DWORD aIndex) {
  if (!IsAllocated(aIndex)) {
    winpal::proc::SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  winpal::proc::SetError(ERROR_SUCCESS);
  return pthread_getspecific(pthread_key_t(aIndex));
}

BOOL TlsSetValue(DWORD aIndex, LPVOID aValue) {
  if (!IsAllocated(aIndex) || pthread_setspecific(pthread_key_t(aIndex), aValue) != 0) {
    winpal::proc::SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL TlsFree(DWORD aIndex) {
  {
    std::lock_guard<std::mutex> guard(sLock);
    if (!Allocated().erase(aIndex)) {
      winpal::proc::SetError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  pthread_key_delete(pthread_key_t(aIndex));
  return TRUE;
}

}  // extern "C"
