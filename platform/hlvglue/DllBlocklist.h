// The support library's end of the DLL blocklist: the engine registers its DLL services object,
// and from then on every library load through the platform layer's LoadLibraryW/LoadLibraryExW
// is reported to it on the loading thread, after one backlog of the ELF objects already mapped
// at registration (dl_iterate_phdr). Libraries that bypass the platform layer (a direct dlopen by
// third-party code) are not seen; there are no loader hooks of the NT loader on this host.
#ifndef HLVGLUE_DLLBLOCKLIST_H_
#define HLVGLUE_DLLBLOCKLIST_H_

#include <stdint.h>

#include <atomic>

#include "platform/hlvglue/HlvglueExport.h"
#include "platform/hlvglue/ModuleLoadInfo.h"

namespace halvane {
struct QueuedModuleLoad;
}

namespace halvane::glue::detail {

// The signature service the support library may offer; there is none on this host.
class SignatureVerificationService {
 public:
  // The organisation that signed the file (a malloc'd string) or null.
  virtual void GetSignerOrganization(char16_t** aResult, const char16_t* aPath, HANDLE aFile,
                                     uint32_t aFlags) = 0;
};

// What the support library knows of the engine's DLL services; the order of the virtual
// operations is part of the interface.
class HLVGLUE_API DllServicesBase {
 public:
  DllServicesBase(const DllServicesBase&) = delete;
  DllServicesBase& operator=(const DllServicesBase&) = delete;

  virtual void GetSignerOrganization(char16_t** aResult, const char16_t* aPath, HANDLE aFile,
                                     uint32_t aFlags);
  // On the loading thread, one record per load.
  virtual void DispatchDllLoadNotification(ModuleLoadInfo&& aInfo) = 0;
  virtual void DispatchModuleLoadBacklogNotification(ModuleLoadInfoVec&& aInfos) = 0;
  // Stops the reports.
  virtual void DisableFull();
  virtual ~DllServicesBase();
  virtual uint32_t AddRef();
  virtual uint32_t Release();
  virtual void NotifyDllLoad(QueuedModuleLoad&& aLoad) = 0;
  virtual void NotifyModuleLoadBacklog(ModuleLoadInfoVec&& aInfos) = 0;

 protected:
  DllServicesBase() = default;

  SignatureVerificationService* mSignatureService = nullptr;
  void* mReserved[3] = {};
  std::atomic<uint64_t> mRefCnt{1};
};

}  // namespace halvane::glue::detail

// Registers aServices (null: none); reports go to it until it is replaced or cleared. The backlog
// of mapped objects is reported on the calling thread before this returns.
HLVGLUE_API void DllBlocklist_SetFullDllServices(halvane::glue::detail::DllServicesBase* aServices);

#endif  // HLVGLUE_DLLBLOCKLIST_H_
