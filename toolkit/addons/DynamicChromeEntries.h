// Chrome entries of add-ons, registered from the add-on manager's lines instead of a manifest file.
// Each successful registration is one DynamicChromeEntries set in a process-wide list; the sets
// are handed to the chrome registry when made and again after every rebuild of the registry, and
// leave the list on Destruct or on their last release. Main thread only.
#ifndef TOOLKIT_ADDONS_DYNAMICCHROMEENTRIES_H_
#define TOOLKIT_ADDONS_DYNAMICCHROMEENTRIES_H_

#include <json/json.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "kelcom/chrome/bqIURI.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "toolkit/addons/bqIJSRAIIHelper.h"

class bqIObserver;

namespace halvane::addons {

struct ChromeOverrideEntry {
  std::string mChromeURL;
  std::string mReplacement;
};
struct ChromeContentEntry {
  std::string mPackage;
  std::string mLocation;
  uint8_t mFlags = 0;
};
struct ChromeLocaleEntry {
  std::string mPackage;
  std::string mLocale;
  std::string mLocation;
};

struct ChromeEntryLists {
  std::vector<ChromeOverrideEntry> mOverrides;
  std::vector<ChromeContentEntry> mContent;
  std::vector<ChromeLocaleEntry> mLocales;
};

// Checks manifest lines: an array of arrays, each a directive ("override", "content", "locale")
// and its arguments. BQ_ERROR_INVALID_ARG for anything outside that grammar; nothing is kept then.
bqresult ParseChromeLines(const Json::Value& aEntries, ChromeEntryLists& aLists);

// The text a script value becomes: strings as they are, objects and arrays "[Object]", numbers
// as the script engine writes them.
std::string ChromeArgumentText(const Json::Value& aValue);

class DynamicChromeEntries final : public bqIJSRAIIHelper {
  BQ_DECL_ISUPPORTS

 public:
  // Validates, registers and lists a new set. aObserver is the service, added for
  // "chrome-manifests-loaded" once per process.
  static bqresult Register(bqIURI* aManifestURI, const Json::Value& aEntries,
                           bqIObserver* aObserver, bqIJSRAIIHelper** aResult);
  // Applies every listed set again, in list order.
  static void RegisterAll();

  bqresult Destruct() override;

  // Forgets that the observer was added (the tests start each observer service afresh).
  static void ResetObserverForTesting();

 private:
  struct Link {
    bool isInList() const { return mNext != this; }
    DynamicChromeEntries* mOwner = nullptr;  // null for the list head
    Link* mPrev = this;
    Link* mNext = this;
  };
  static Link& ListHead();

  DynamicChromeEntries(components::FileLocation aLocation, ChromeEntryLists aLists);
  ~DynamicChromeEntries();

  void Apply();

  Link mLink;
  components::FileLocation mLocation;
  ChromeEntryLists mLists;
};

}  // namespace halvane::addons

#endif  // TOOLKIT_ADDONS_DYNAMICCHROMEENTRIES_H_
