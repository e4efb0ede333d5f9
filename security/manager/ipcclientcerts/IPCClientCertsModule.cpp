/*
 * Answers the general, slot and token calls of a PKCS#11 module with a single slot. A caller takes
 * the static function table from C_GetFunctionList, then C_Initialize installs a Manager and
 * C_Finalize removes it. The slot and token calls read that manager under sMutex and return
 * CKR_DEVICE_ERROR when there is none, while C_GetInfo and C_GetFunctionList do not need it. Slot
 * IDs are positions in mSlots counted from 1.
 */
#include "security/manager/ipcclientcerts/IPCClientCertsModule.h"

#include <string.h>

#include <memory>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/BaseProfiler.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::ipcclientcerts {

namespace {

LazyLogModuleHandle sLog("ipcclientcerts");

// One slot; its certificate and key objects come with the certificate subsystem.
struct Slot {};

// Its existence is the initialized state: sManager is null before C_Initialize and after
// C_Finalize.
struct Manager {
  std::vector<Slot> mSlots;
};

// Guards sManager. A thread that stops while holding it ends the process, so the lock is never
// left poisoned here.
detail::MutexImpl sMutex;
std::unique_ptr<Manager> sManager;

void LogError(const char* aWhat) {
  HLV_LOG(sLog, LogLevel::Error, "%d %s", int(baseprofiler::profiler_current_thread_id()), aWhat);
}

// aText padded with spaces to the field's width, without a terminator.
template <size_t N>
void Pad(CK_UTF8CHAR (&aField)[N], const char* aText) {
  memset(aField, ' ', N);
  // strnlen stops at N, so a longer text is cut to the field. The 19 characters of kManufacturer
  // leave 13 spaces in a field of 32.
  memcpy(aField, aText, strnlen(aText, N));
}

// Texts written from their words.
void PadWords(CK_UTF8CHAR* aField, size_t aWidth, std::initializer_list<const char*> aWords) {
  memset(aField, ' ', aWidth);
  size_t at = 0;
  for (const char* word : aWords) {
    // Steps over one space between words. For "IPC", "Client", "Cert", "Slot" the words start at
    // 0, 4, 11 and 16 and end at 20. A word that would not fit ends the loop with none of it
    // written.
    if (at) ++at;
    const size_t length = strlen(word);
    if (at + length > aWidth) break;
    memcpy(aField + at, word, length);
    at += length;
  }
}

constexpr const char* kManufacturer = "Halvane Corporation";

#define HLV_NOT_SUPPORTED_STUB(name, params) \
  CK_RV name##NotSupported params { return CKR_FUNCTION_NOT_SUPPORTED; }
HLV_PKCS11_FUNCTIONS(HLV_NOT_SUPPORTED_STUB)
#undef HLV_NOT_SUPPORTED_STUB

constexpr CK_FUNCTION_LIST MakeFunctionList() {
  CK_FUNCTION_LIST list{};
  // The loop below first puts a stub in each entry, and the assignments after it replace some of
  // them. In the other order the stubs would overwrite the real functions.
  list.version = {2, 2};
#define HLV_NOT_SUPPORTED_ENTRY(name, params) list.name = name##NotSupported;
  HLV_PKCS11_FUNCTIONS(HLV_NOT_SUPPORTED_ENTRY)
#undef HLV_NOT_SUPPORTED_ENTRY
  list.C_Initialize = C_Initialize;
  list.C_Finalize = C_Finalize;
  list.C_GetInfo = C_GetInfo;
  // Replaces the stub with null, so callers get the table from the function itself and not through
  // this entry.
  list.C_GetFunctionList = nullptr;
  list.C_GetSlotList = C_GetSlotList;
  list.C_GetSlotInfo = C_GetSlotInfo;
  list.C_GetTokenInfo = C_GetTokenInfo;
  return list;
}

// constinit has the table filled at compile time, so it is ready before any dynamic initialization
// runs.
constinit CK_FUNCTION_LIST sFunctionList = MakeFunctionList();

}  // namespace

CK_RV C_GetFunctionList(CK_FUNCTION_LIST** aList) {
  if (!aList) {
    return CKR_ARGUMENTS_BAD;
  }
  *aList = &sFunctionList;
  return CKR_OK;
}

CK_RV C_Initialize(CK_VOID_PTR) {
  // Built before the lock is taken, so the allocation happens outside it. A second call swaps in a
  // new manager and still returns CKR_OK.
  auto fresh = std::make_unique<Manager>();
  fresh->mSlots.resize(1);
  {
    detail::MutexAutoLock lock(sMutex);
    sManager.swap(fresh);
  }
  // A manager that was there is dropped here, after the lock.
  return CKR_OK;
}

CK_RV C_Finalize(CK_VOID_PTR) {
  std::unique_ptr<Manager> old;
  {
    detail::MutexAutoLock lock(sMutex);
    old = std::move(sManager);
  }
  return old ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV C_GetInfo(CK_INFO* aInfo) {
  if (!aInfo) {
    LogError("C_GetInfo: CKR_ARGUMENTS_BAD");
    return CKR_ARGUMENTS_BAD;
  }
  aInfo->cryptokiVersion = {2, 2};
  Pad(aInfo->manufacturerID, kManufacturer);
  aInfo->flags = 0;
  Pad(aInfo->libraryDescription, "IPC Client Cert Module");
  aInfo->libraryVersion = {0, 0};
  return CKR_OK;
}

CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID* aSlotList, CK_ULONG* aCount) {
  if (!aCount) {
    LogError("C_GetSlotList: CKR_ARGUMENTS_BAD");
    return CKR_ARGUMENTS_BAD;
  }
  detail::MutexAutoLock lock(sMutex);
  if (!sManager) {
    return CKR_DEVICE_ERROR;
  }
  const CK_ULONG count = CK_ULONG(sManager->mSlots.size());
  if (aSlotList) {
    // On entry *aCount is the capacity of aSlotList. A refused call leaves it as it was, and a
    // null list skips the check and just asks for the count.
    if (*aCount < count) {
      LogError("C_GetSlotList: CKR_BUFFER_TOO_SMALL");
      return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
      aSlotList[i] = i + 1;
    }
  }
  *aCount = count;
  return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID aSlotId, CK_SLOT_INFO* aInfo) {
  if (!aInfo) {
    LogError("C_GetSlotInfo: CKR_ARGUMENTS_BAD");
    return CKR_ARGUMENTS_BAD;
  }
  detail::MutexAutoLock lock(sMutex);
  if (!sManager) {
    return CKR_DEVICE_ERROR;
  }
  // With one slot, 1 passes while 0 and 2 are refused.
  if (aSlotId < 1 || aSlotId > sManager->mSlots.size()) {
    LogError("C_GetSlotInfo: CKR_ARGUMENTS_BAD");
    return CKR_ARGUMENTS_BAD;
  }
  PadWords(aInfo->slotDescription, sizeof(aInfo->slotDescription),
           {"IPC", "Client", "Cert", "Slot"});
  Pad(aInfo->manufacturerID, kManufacturer);
  aInfo->flags = CKF_TOKEN_PRESENT;
  aInfo->hardwareVersion = {0, 0};
  aInfo->firmwareVersion = {0, 0};
  return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID aSlotId, CK_TOKEN_INFO* aInfo) {
  if (!aInfo) {
    LogError("C_GetTokenInfo: CKR_ARGUMENTS_BAD");
    return CKR_ARGUMENTS_BAD;
  }
  detail::MutexAutoLock lock(sMutex);
  if (!sManager) {
    return CKR_DEVICE_ERROR;
  }
  if (aSlotId < 1 || aSlotId > sManager->mSlots.size()) {
    LogError("C_GetTokenInfo: CKR_ARGUMENTS_BAD");
    return CKR_ARGUMENTS_BAD;
  }
  // Must come before the texts, which it would erase. It also gives the flags, counters, versions
  // and time their value of 0.
  memset(aInfo, 0, sizeof(*aInfo));
  PadWords(aInfo->label, sizeof(aInfo->label), {"IPC", "Client", "Cert", "Token"});
  Pad(aInfo->manufacturerID, kManufacturer);
  Pad(aInfo->model, "ipcclientcerts");
  // Filled with the character '0', not with zero bytes.
  memset(aInfo->serialNumber, '0', sizeof(aInfo->serialNumber));
  return CKR_OK;
}

}  // namespace halvane::ipcclientcerts
