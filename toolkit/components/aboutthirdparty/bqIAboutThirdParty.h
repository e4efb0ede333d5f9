// What the "third-party" about: page asks about the modules loaded into the browser: their role
// on the system, the installed application that owns them, and the user's dynamic blocklist.
// The page's promises are the engine's own until script promises exist.
#ifndef TOOLKIT_COMPONENTS_ABOUTTHIRDPARTY_BQIABOUTTHIRDPARTY_H_
#define TOOLKIT_COMPONENTS_ABOUTTHIRDPARTY_BQIABOUTTHIRDPARTY_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/HlvPromise.h"

// An installed application as the system's uninstall records describe it.
class bqIInstalledApplication : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x063813a0, 0x85d8, 0x4e77, {0x80, 0xea, 0xb6, 0x12, 0x92, 0xc0, 0x49, 0x3d}})

  virtual bqresult GetName(bqAString& aName) = 0;
  // Empty when the record names no publisher.
  virtual bqresult GetPublisher(bqAString& aPublisher) = 0;

 protected:
  ~bqIInstalledApplication() = default;
};

class bqIAboutThirdParty : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd33ff086, 0xb328, 0x4ae6, {0xaa, 0xf5, 0x52, 0xd4, 0x1a, 0xa5, 0xdf, 0x38}})

  static constexpr uint32_t ModuleType_Unknown = 1;
  static constexpr uint32_t ModuleType_IME = 2;
  static constexpr uint32_t ModuleType_ShellExtension = 4;
  static constexpr uint32_t ModuleType_BlockedByUser = 8;
  static constexpr uint32_t ModuleType_BlockedByUserAtLaunch = 16;

  // The ModuleType_ bits of a module leaf name; 0 until the collection is done.
  virtual bqresult LookupModuleType(const bqAString& aLeafName, uint32_t* aResult) = 0;
  // The one application whose records own the module at aModulePath, or null.
  virtual bqresult LookupApplication(const bqAString& aModulePath,
                                     bqIInstalledApplication** aResult) = 0;
  virtual bqresult GetIsDynamicBlocklistAvailable(bool* aResult) = 0;
  virtual bqresult GetIsDynamicBlocklistDisabled(bool* aResult) = 0;
  // Blocks or unblocks a leaf name at the next launch; the promise settles once the blocklist
  // file is rewritten.
  virtual bqresult UpdateBlocklist(const bqAString& aLeafName, bool aBlock,
                                   RefPtr<halvane::GenericPromise>& aPromise) = 0;
  // Starts the collection once per process; the promise resolves when it is done.
  virtual bqresult CollectSystemInfo(RefPtr<halvane::GenericPromise>& aPromise) = 0;
  // Loads the module and unloads it at once; BQ_ERROR_UNEXPECTED when it does not load.
  virtual bqresult LoadModuleForTesting(const bqAString& aModulePath) = 0;

 protected:
  ~bqIAboutThirdParty() = default;
};

#define BQ_ABOUTTHIRDPARTY_CONTRACTID "@halvane/about-thirdparty;1"

#endif  // TOOLKIT_COMPONENTS_ABOUTTHIRDPARTY_BQIABOUTTHIRDPARTY_H_
