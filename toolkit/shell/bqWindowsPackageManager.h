// bqWindowsPackageManager ("@halvane/windows-package-manager;1"): the current user's installed
// packages, the running package's installation date and its Store attribution campaign. All
// three come from the Windows Runtime package and Store classes, which this host does not have:
// the answers are the failures of a process without package identity.
#ifndef TOOLKIT_SHELL_BQWINDOWSPACKAGEMANAGER_H_
#define TOOLKIT_SHELL_BQWINDOWSPACKAGEMANAGER_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/tasks/HlvPromise.h"

using CampaignPromise = halvane::HlvPromise<std::u16string, bqresult, /* IsExclusive = */ true>;

class bqIWindowsPackageManager : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0c5f8e27, 0x4d61, 0x4a3b, {0x92, 0xd8, 0x6e, 0x13, 0xb7, 0x40, 0xa9, 0x5c}})
  virtual bqresult FindUserInstalledPackages(const std::vector<std::u16string>& aNamePrefixes,
                                             std::vector<std::u16string>* aResult) = 0;
  virtual bqresult GetInstalledDate(uint64_t* aResult) = 0;
  virtual bqresult CampaignId(RefPtr<CampaignPromise>* aResult) = 0;

 protected:
  ~bqIWindowsPackageManager() = default;
};

class bqWindowsPackageManager final : public bqIWindowsPackageManager {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);
  bqresult FindUserInstalledPackages(const std::vector<std::u16string>& aNamePrefixes,
                                     std::vector<std::u16string>* aResult) override;
  bqresult GetInstalledDate(uint64_t* aResult) override;
  bqresult CampaignId(RefPtr<CampaignPromise>* aResult) override;

 private:
  bqWindowsPackageManager() = default;
  ~bqWindowsPackageManager() = default;
};

#define BQ_WINDOWSPACKAGEMANAGER_CID                                               \
  {                                                                                \
    0x91e4a7c3, 0x2b58, 0x4f1d, { 0x8e, 0x06, 0xd3, 0x5a, 0x7b, 0x21, 0xc4, 0x9f } \
  }

#endif  // TOOLKIT_SHELL_BQWINDOWSPACKAGEMANAGER_H_
