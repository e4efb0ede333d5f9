// The Windows package queries; see bqWindowsPackageManager.h.

#include "toolkit/shell/bqWindowsPackageManager.h"

#include "platform/win/kernel32_process.h"
#include "platform/win/ole32.h"

namespace {

// The activation factory of a Windows Runtime class, or null.
IUnknown* ActivationFactory(const char16_t* aClass) {
  HSTRING name = nullptr;
  if (FAILED(
          WindowsCreateString(aClass, UINT32(std::char_traits<char16_t>::length(aClass)), &name))) {
    return nullptr;
  }
  // This is the standard IUnknown identifier. The base interface is enough, because the callers
  // only test whether the class can be activated.
  const IID kIUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  IUnknown* factory = nullptr;
  HRESULT hr = RoGetActivationFactory(name, kIUnknown, reinterpret_cast<void**>(&factory));
  // The name serves only the lookup, so its handle is freed before the result is examined and
  // neither outcome leaks it. On success the caller owns the factory reference and must release
  // it.
  WindowsDeleteString(name);
  return SUCCEEDED(hr) ? factory : nullptr;
}

}  // namespace

BQ_IMPL_ISUPPORTS(bqWindowsPackageManager, bqIWindowsPackageManager)

bqresult bqWindowsPackageManager::ComponentConstructor(const bqIID& aIID, void** aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  RefPtr<bqWindowsPackageManager> manager = new bqWindowsPackageManager();
  // QueryInterface takes the caller's own reference. The local one ends on return, so an
  // unsupported interface leaves no object behind.
  return manager->QueryInterface(aIID, aResult);
}

bqresult bqWindowsPackageManager::FindUserInstalledPackages(
    const std::vector<std::u16string>& aNamePrefixes, std::vector<std::u16string>* aResult) {
  aResult->clear();
  // Activation comes first, so even an empty list fails where the class does not exist.
  IUnknown* factory = ActivationFactory(u"Windows.Management.Deployment.PackageManager");
  // Nothing is queried through the factory: the list stays empty and the failure is the same
  // whether or not activation worked.
  if (factory) factory->Release();
  (void)aNamePrefixes;
  return BQ_ERROR_FAILURE;
}

bqresult bqWindowsPackageManager::GetInstalledDate(uint64_t* aResult) {
  *aResult = 0;
  IUnknown* factory = ActivationFactory(u"Windows.ApplicationModel.Package");
  if (factory) factory->Release();
  return BQ_ERROR_FAILURE;  // no current package
}

bqresult bqWindowsPackageManager::CampaignId(RefPtr<CampaignPromise>* aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  using GetCurrentPackageIdFn = LONG (*)(UINT32*, BYTE*);
  HMODULE kernel32 = GetModuleHandleW(u"kernel32");
  auto getPackageId = kernel32 ? reinterpret_cast<GetCurrentPackageIdFn>(reinterpret_cast<void*>(
                                     GetProcAddress(kernel32, "GetCurrentPackageId")))
                               : nullptr;
  if (!getPackageId) return BQ_ERROR_NOT_IMPLEMENTED;
  UINT32 length = 0;
  // A null buffer of length 0 only asks for the size, so ERROR_INSUFFICIENT_BUFFER is the answer
  // of a process with a package identity. Other codes are treated like a missing export.
  if (getPackageId(&length, nullptr) != ERROR_INSUFFICIENT_BUFFER) return BQ_ERROR_NOT_IMPLEMENTED;
  return BQ_ERROR_FAILURE;  // the Store context class does not exist here
}
