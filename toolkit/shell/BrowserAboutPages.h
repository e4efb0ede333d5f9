// BrowserAboutPages: the browser's about: pages ("@halvane/network/protocol/about;1?what=" and
// the page name). Each page name maps to a fixed target URL and flag set; the module keeps no
// state and every creation makes a new instance.
#ifndef TOOLKIT_SHELL_BROWSERABOUTPAGES_H_
#define TOOLKIT_SHELL_BROWSERABOUTPAGES_H_

#include <stdint.h>

#include <string>

#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/protocol/about/bqIAboutModule.h"

namespace halvane::browser {

struct AboutPage {
  const char* mName;
  const char* mTarget;
  uint32_t mFlags;
};

// The page name of an about URI's path with query: cut at "#", then at "?", ASCII lower-cased.
std::string AboutPageName(const std::string& aPathQueryRef);
// The row of a page name; null when the table has none.
const AboutPage* FindAboutPage(const std::string& aName);

// What the channel of a page loads, after the profile gates and the welcome page's experiment:
// BQ_ERROR_NOT_AVAILABLE for a gated page, 0x80070057 for a name not in the table.
struct AboutChannelInputs {
  bool mProfilesEnabled = false;  // "browser.profiles.enabled"
  bool mStartingUp = false;       // the application start-up service's startingUp
  bool mWelcomeEnabled = true;    // the "aboutwelcome" feature's "enabled" variable
};
bqresult AboutChannelTarget(const std::string& aName, const AboutChannelInputs& aInputs,
                            std::string* aTarget);

}  // namespace halvane::browser

class BrowserAboutPages final : public bqIAboutModule {
  BQ_DECL_ISUPPORTS

 public:
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);

  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override;
  bqresult GetURIFlags(bqIURI* aURI, uint32_t* aFlags) override;
  bqresult GetChromeURI(bqIURI* aURI, bqIURI** aResult) override;

 private:
  BrowserAboutPages() = default;
  ~BrowserAboutPages() = default;
};

#define BQ_BROWSERABOUTPAGES_CID                                                   \
  {                                                                                \
    0x7d3c2b1a, 0x58e4, 0x4b97, { 0xa1, 0x6f, 0x0c, 0x9e, 0x25, 0xd8, 0x3b, 0x74 } \
  }

#endif  // TOOLKIT_SHELL_BROWSERABOUTPAGES_H_
