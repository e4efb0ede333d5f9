// InstallationDirLayout ("@halvane/install_dir_layout;1"): whether the installation uses a
// versioned directory layout, as the installer's "InstallationDirLayout.dll" answers once per
// process. The library is loaded, asked and unloaded before the first object is made.
#ifndef TOOLKIT_SHELL_INSTALLATIONDIRLAYOUT_H_
#define TOOLKIT_SHELL_INSTALLATIONDIRLAYOUT_H_

#include <stdint.h>

#include "kelcom/containers/bqISupportsImpl.h"

class bqIInstallationDirLayout : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6b1e0d2f, 0x3a4c, 0x4e58, {0x8d, 0x97, 0x21, 0xc5, 0x4f, 0x0a, 0x6e, 0x13}})
  virtual bqresult GetIsInstallationLayoutVersioned(bool* aResult) = 0;

 protected:
  ~bqIInstallationDirLayout() = default;
};

class InstallationDirLayout final : public bqIInstallationDirLayout {
  BQ_DECL_ISUPPORTS

 public:
  // Runs LoadInstallationDirLayoutType once per process, then makes a new object.
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);
  bqresult GetIsInstallationLayoutVersioned(bool* aResult) override;

  static bqresult LoadInstallationDirLayoutType();
  static int32_t LayoutTypeForTesting();
  static void ResetForTesting();

 private:
  InstallationDirLayout() = default;
  ~InstallationDirLayout() = default;
};

#define BQ_INSTALLATIONDIRLAYOUT_CID                                               \
  {                                                                                \
    0x3f8d6a25, 0x9b17, 0x4c0e, { 0xa4, 0x53, 0x7e, 0x2b, 0xd1, 0x90, 0x6c, 0x48 } \
  }

#endif  // TOOLKIT_SHELL_INSTALLATIONDIRLAYOUT_H_
