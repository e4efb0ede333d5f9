/*
 * Passes library loads on to one registered services object. Registration stores the object,
 * installs ReportLoad as the load observer, then collects the objects already mapped and sends
 * them as one backlog. The registration holds a plain pointer and takes no reference, so the
 * object must stay alive while it is registered.
 */
#include "platform/hlvglue/DllBlocklist.h"

#include <link.h>

#include <string>

#include "platform/win/core/LoadObserver.h"
#include "platform/win/core/Paths.h"
#include "platform/win/kernel32.h"

namespace halvane::glue::detail {

namespace {

std::atomic<DllServicesBase*> sServices{nullptr};

// Counts UTF-16 units up to the terminator; a null text has length 0.
size_t Length(const char16_t* aText) {
  size_t length = 0;
  while (aText && aText[length]) ++length;
  return length;
}

void ReportLoad(const winpal::ObservedLoad& aLoad) {
  // Read once, so the null test and the call below use the same object even if the registration
  // changes meanwhile.
  DllServicesBase* services = sServices.load();
  if (!services) return;
  ModuleLoadInfo info;
  // Both times are passed on unscaled, so one tick here is one nanosecond.
  info.mLoadBegin = int64_t(aLoad.mBeginNanoseconds);
  info.mLoadDurationTicks = int64_t(aLoad.mDurationNanoseconds);
  info.mThreadId = GetCurrentThreadId();
  info.SetRequestedDllName(aLoad.mRequestedName, Length(aLoad.mRequestedName));
  // Section names are NT paths: the DOS form behind the "\??\" prefix.
  const std::u16string section = u"\\??\\" + std::u16string(aLoad.mSectionName);
  info.SetSectionName(section.c_str(), section.size());
  info.mBaseAddress = uint64_t(uintptr_t(aLoad.mBase));
  services->DispatchDllLoadNotification(std::move(info));
}

int CollectMapped(struct dl_phdr_info* aInfo, size_t, void* aData) {
  auto* backlog = static_cast<ModuleLoadInfoVec*>(aData);
  const char* name = aInfo->dlpi_name;
  // The program itself has an empty name, the vDSO no file.
  if (!name || name[0] != '/') return 0;
  ModuleLoadInfo info;
  info.mThreadId = GetCurrentThreadId();
  const std::u16string windows = u"\\??\\" + winpal::HostPathToWindows(name);
  info.SetSectionName(windows.c_str(), windows.size());
  // dlpi_addr is the load bias, which equals the start of the mapping for objects linked at
  // address 0.
  info.mBaseAddress = uint64_t(aInfo->dlpi_addr);
  (void)backlog->Append(std::move(info));  // a backlog that cannot grow stays shorter
  // Any other value would end the walk early.
  return 0;
}

}  // namespace

void DllServicesBase::GetSignerOrganization(char16_t** aResult, const char16_t* aPath, HANDLE aFile,
                                            uint32_t aFlags) {
  if (!mSignatureService) {
    *aResult = nullptr;
    return;
  }
  mSignatureService->GetSignerOrganization(aResult, aPath, aFile, aFlags);
}

// Clears the registration whichever object holds it, without comparing it with this one.
void DllServicesBase::DisableFull() { DllBlocklist_SetFullDllServices(nullptr); }

DllServicesBase::~DllServicesBase() = default;

uint32_t DllServicesBase::AddRef() { return uint32_t(++mRefCnt); }

uint32_t DllServicesBase::Release() {
  // Kept in a local because the member is gone after the delete. The count starts at 1, so the
  // creator's own Release can be the last.
  const uint64_t count = --mRefCnt;
  if (count == 0) delete this;
  return uint32_t(count);
}

}  // namespace halvane::glue::detail

void DllBlocklist_SetFullDllServices(halvane::glue::detail::DllServicesBase* aServices) {
  using namespace halvane::glue::detail;
  sServices.store(aServices);
  if (!aServices) {
    winpal::SetLoadObserver(nullptr);
    return;
  }
  // Installed before the walk so that a load in between is not missed; such a load may show up
  // both on its own and in the backlog.
  winpal::SetLoadObserver(ReportLoad);
  halvane::ModuleLoadInfoVec backlog;
  dl_iterate_phdr(CollectMapped, &backlog);
  aServices->DispatchModuleLoadBacklogNotification(std::move(backlog));
}
