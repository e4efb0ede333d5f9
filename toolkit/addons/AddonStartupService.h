// AddonStartupService: the one add-on start-up service of the process
// ("@halvane/addons/addon-manager-startup;1"), made on first request and released at the last
// shutdown phase. It reads the add-on start-up summary, registers add-ons' chrome lines with the
// chrome registry (and applies them again after every registry rebuild) and lists add-on
// archives. Main thread only; its reference count is not atomic.
#ifndef TOOLKIT_ADDONS_ADDONSTARTUPSERVICE_H_
#define TOOLKIT_ADDONS_ADDONSTARTUPSERVICE_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/bqIObserver.h"
#include "toolkit/addons/amIAddonManagerStartup.h"

namespace halvane::addons {

class AddonStartupService final : public amIAddonManagerStartup, public bqIObserver {
  BQ_DECL_ISUPPORTS

 public:
  // The process's instance (made on first use), with a reference for the caller.
  static RefPtr<AddonStartupService> GetInstance();

  bqresult ReadStartupData(StartupData& aResult) override;
  bqresult RegisterChrome(bqIURI* aManifestURI, const Json::Value& aEntries,
                          bqIJSRAIIHelper** aResult) override;
  bqresult EnumerateJAR(bqIURI* aURI, const bqACString& aPattern,
                        bqTArray<bqString>& aResult) override;
  bqresult EnumerateJARSubtree(bqIURI* aURI, bqTArray<bqString>& aResult) override;
  bqresult InitializeURLPreloader() override;

  // "chrome-manifests-loaded": every registered set is applied again.
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

 private:
  AddonStartupService() = default;
  ~AddonStartupService() = default;

  // Looked up on the first read and kept.
  bqCOMPtr<bqIFile> mProfileDir;
};

}  // namespace halvane::addons

#endif  // TOOLKIT_ADDONS_ADDONSTARTUPSERVICE_H_
