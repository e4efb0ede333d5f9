// The engine's DLL services: the object the support library reports every module load to (on
// the loading thread). Each report is moved to the main thread, told to observers as
// "dll-loaded-main-thread" or "dll-loaded-non-main-thread" with the module's section name, and
// handed to the process's untrusted-modules processor when there is one. One per process.
//
//   RefPtr<DllServices> services(DllServices::Get());
//   services->StartUntrustedModulesProcessor(false);
#ifndef TOOLKIT_VRE_DLLSERVICES_H_
#define TOOLKIT_VRE_DLLSERVICES_H_

#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/DllBlocklist.h"
#include "toolkit/vre/UntrustedModulesData.h"

namespace halvane {

// The processor the services hand loads to; the untrusted-modules processor implements it.
class UntrustedModulesSink {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
  virtual void Enqueue(QueuedModuleLoad&& aLoad) = 0;
  virtual void Enqueue(ModuleLoadInfoVec&& aBacklog) = 0;
  virtual void Disable() = 0;
  virtual bool IsReadyForProcessing() const = 0;
  virtual RefPtr<UntrustedModulesPromise> GetProcessedData() = 0;

 protected:
  virtual ~UntrustedModulesSink() = default;
};

class DllServices final : public glue::detail::DllServicesBase {
 public:
  // The process's object, made (and registered with the support library) on first use; null
  // once the last shutdown phase has cleared it. No reference is added.
  static DllServices* Get();

  // Makes a processor for this process type (or none); aReady starts it allowed to process.
  void StartUntrustedModulesProcessor(bool aReady);
  bool AreUntrustedModuleLoadEventsReady() const;
  // The processor's data hand-out; rejected with BQ_ERROR_NOT_IMPLEMENTED without a processor.
  RefPtr<UntrustedModulesPromise> GetUntrustedModulesData();
  UntrustedModulesSink* Processor() const { return mProcessor.get(); }

  // The record checks: a load is taken only with the record's tag and layout version; a backlog
  // is taken whole when its first record passes (an empty one too).
  static bool IsAcceptableLoad(const ModuleLoadInfo& aInfo) {
    return aInfo.HasValidTagAndVersion();
  }
  static bool IsAcceptableBacklog(const ModuleLoadInfoVec& aInfos) {
    return aInfos.IsEmpty() || IsAcceptableLoad(aInfos[0]);
  }

  void DispatchDllLoadNotification(ModuleLoadInfo&& aInfo) override;
  void DispatchModuleLoadBacklogNotification(ModuleLoadInfoVec&& aInfos) override;
  void DisableFull() override;
  void NotifyDllLoad(QueuedModuleLoad&& aLoad) override;
  void NotifyModuleLoadBacklog(ModuleLoadInfoVec&& aInfos) override;

  // Only for tests: forgets the process's object (unregistering it).
  static void ResetForTesting();

 private:
  DllServices() = default;
  ~DllServices() override;

  std::vector<bqString> mBlockedLoadNames;  // main thread only
  RefPtr<UntrustedModulesSink> mProcessor;
};

// What the DLL services ask of neighbours (see kelcom/base/Seam.h).
struct DllServicesHooks {
  // Whether telemetry may record base data; false without telemetry.
  bool (*canRecordBase)();
  // A new untrusted-modules processor (a new reference).
  UntrustedModulesSink* (*newProcessor)(bool aReady);
  // The telemetry form of a module path (user directories and the like taken out); false when
  // it cannot be made. Without the widget layer's path sanitiser: the file's leaf name alone.
  bool (*sanitizeModulePath)(const bqString& aDosPath, bqString& aResult);
};
Seam<DllServicesHooks>& DllServicesSeam();
inline const DllServicesHooks& GetDllServicesHooks() { return DllServicesSeam().Get(); }

}  // namespace halvane

#endif  // TOOLKIT_VRE_DLLSERVICES_H_
