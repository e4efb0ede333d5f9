// The add-on manager's native start-up service, in its engine-side form: script values are JSON
// trees here (the start-up summary going out, the manifest lines coming in) until the script
// engine's bindings convert them. Main thread only.
#ifndef TOOLKIT_ADDONS_AMIADDONMANAGERSTARTUP_H_
#define TOOLKIT_ADDONS_AMIADDONMANAGERSTARTUP_H_

#include <json/json.h>

#include "kelcom/chrome/bqIURI.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"
#include "toolkit/addons/StartupData.h"
#include "toolkit/addons/bqIJSRAIIHelper.h"

#define AM_ADDONMANAGERSTARTUP_CONTRACTID "@halvane/addons/addon-manager-startup;1"

class amIAddonManagerStartup : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x01dfa47b, 0x87e4, 0x4135, {0x87, 0x7b, 0x58, 0x6d, 0x03, 0x3e, 0x1b, 0x5d}})

  // The start-up summary of the profile with the modification check applied.
  virtual bqresult ReadStartupData(halvane::addons::StartupData& aResult) = 0;
  // Registers manifest lines (an array of arrays: directive, then arguments) for the manifest at
  // aManifestURI; the handle's Destruct takes them away again.
  virtual bqresult RegisterChrome(bqIURI* aManifestURI, const Json::Value& aEntries,
                                  bqIJSRAIIHelper** aResult) = 0;
  // The names of the archive (or inner archive) at aURI that match aPattern.
  virtual bqresult EnumerateJAR(bqIURI* aURI, const bqACString& aPattern,
                                bqTArray<bqString>& aResult) = 0;
  // Every name below the directory a jar URI points at.
  virtual bqresult EnumerateJARSubtree(bqIURI* aURI, bqTArray<bqString>& aResult) = 0;
  // Restarts the URL preloader; automation only.
  virtual bqresult InitializeURLPreloader() = 0;

 protected:
  ~amIAddonManagerStartup() = default;
};

#endif  // TOOLKIT_ADDONS_AMIADDONMANAGERSTARTUP_H_
