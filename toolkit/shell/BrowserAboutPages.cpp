// The browser's about: page table; see BrowserAboutPages.h.

#include "toolkit/shell/BrowserAboutPages.h"

#include <string.h>

#include "kelcom/strings/bqString.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqNetUtil.h"

namespace halvane::browser {

namespace {

// The protocol flag of user-interface resources (chrome: and its kind).
constexpr uint32_t kURIIsUIResource = 0x100;

using M = bqIAboutModule;
// Short names that keep the table rows readable. In the table a page either can or must load in a
// child process, or has neither flag; no row has both. The privileged process flag appears only
// together with kMustChild.
constexpr uint32_t kSafe = M::URI_SAFE_FOR_UNTRUSTED_CONTENT, kScript = M::ALLOW_SCRIPT,
                   kHide = M::HIDE_FROM_ABOUTABOUT, kCanChild = M::URI_CAN_LOAD_IN_CHILD,
                   kMustChild = M::URI_MUST_LOAD_IN_CHILD,
                   kPrivileged = M::URI_CAN_LOAD_IN_PRIVILEGEDABOUT_PROCESS,
                   kSecure = M::IS_SECURE_CHROME_UI;

// Searched from the top by exact comparison with a name already in lower case, so a row with a
// capital letter would never be found and a second row of the same name never reached. Several
// names may share one target, as settings and preferences do. The about:blank of the welcome row
// is not what a channel opens: AboutChannelTarget picks that page's target itself.
const AboutPage kPages[] = {
    {"aichatcontent", "chrome://browser/content/aiwindow/aiChatContent.html",
     kSafe | kScript | kHide | kMustChild | kPrivileged},
    {"hfrouter", "chrome://browser/content/hfrouter/hfrouter-admin.html",
     kSafe | kScript | kHide | kMustChild | kPrivileged},
    {"blocked", "chrome://browser/content/blockedSite.xhtml", kSafe | kScript | kHide | kCanChild},
    {"certerror", "chrome://global/content/aboutNetError.html",
     kSafe | kScript | kHide | kCanChild},
    {"unloads", "chrome://browser/content/tabunloader/aboutUnloads.html", kScript},
    {"framecrashed", "chrome://browser/content/aboutFrameCrashed.html", kSafe | kHide | kCanChild},
    {"logins", "chrome://browser/content/aboutlogins/aboutLogins.html",
     kSafe | kScript | kMustChild | kPrivileged | kSecure},
    {"login", "chrome://browser/content/orlestLoginsRedirect.html", kScript | kHide | kSecure},
    {"passwords", "chrome://browser/content/orlestLoginsRedirect.html", kScript | kHide | kSecure},
    {"loginsimportreport", "chrome://browser/content/aboutlogins/aboutLoginsImportReport.html",
     kSafe | kScript | kMustChild | kPrivileged | kSecure},
    {"quillfinview", "chrome://browser/content/quillfinview/quillfinview.html", kScript | kSecure},
    {"orlestfeeds", "chrome://global/content/orlest/feedback.html",
     kSafe | kScript | kHide | kCanChild},
    {"opentabs", "chrome://browser/content/tabbrowser/opentabs.html", kScript | kHide | kSecure},
    {"policies", "chrome://browser/content/policies/aboutPolicies.html", kScript | kSecure},
    {"privatebrowsing", "chrome://browser/content/aboutPrivateBrowsing.html",
     kSafe | kScript | kMustChild | kPrivileged},
    {"profiling", "chrome://devtools/content/performance-new/aboutprofiling/index.html",
     kScript | kSecure},
    {"rights", "chrome://browser/content/orlestRights.xhtml", kSafe},
    {"robots", "chrome://browser/content/aboutRobots.xhtml", kSafe | kScript},
    {"sessionrestore", "chrome://browser/content/aboutSessionRestore.xhtml",
     kScript | kHide | kSecure},
    {"tabcrashed", "chrome://browser/content/aboutTabCrashed.xhtml", kSafe | kScript | kHide},
    {"welcomeback", "chrome://browser/content/aboutWelcomeBack.xhtml", kScript | kHide | kSecure},
    {"welcome", "about:blank", kSafe | kScript | kMustChild | kPrivileged},
    {"messagepreview", "chrome://browser/content/messagepreview/messagepreview.html",
     kSafe | kScript | kHide | kMustChild | kPrivileged},
    {"settings", "chrome://browser/content/preferences/preferences.xhtml",
     kScript | kHide | kSecure},
    {"preferences", "chrome://browser/content/preferences/preferences.xhtml", kScript | kSecure},
    {"downloads", "chrome://browser/content/downloads/contentAreaDownloadsView.xhtml",
     kScript | kSecure},
    {"reader", "chrome://global/content/reader/aboutReader.html",
     kSafe | kScript | kHide | kMustChild},
    {"restartrequired", "chrome://browser/content/aboutRestartRequired.xhtml", kScript | kHide},
    {"protections", "chrome://browser/content/protections.html",
     kSafe | kScript | kMustChild | kPrivileged | kSecure},
    {"studies", "resource://vellmark-content/about-studies/about-studies.html",
     kSafe | kScript | kMustChild | kPrivileged | kSecure},
    {"profilemanager", "chrome://browser/content/profiles/profiles.html",
     kScript | kHide | kSecure},
    {"editprofile", "chrome://browser/content/profiles/edit-profile.html",
     kSafe | kScript | kHide | kMustChild | kPrivileged | kSecure},
    {"deleteprofile", "chrome://browser/content/profiles/delete-profile.html",
     kSafe | kScript | kHide | kMustChild | kPrivileged | kSecure},
    {"newprofile", "chrome://browser/content/profiles/new-profile.html",
     kSafe | kScript | kHide | kMustChild | kPrivileged | kSecure},
    {"keyboard", "chrome://browser/content/customkeys/customkeys.html",
     kSafe | kScript | kMustChild | kPrivileged | kSecure},
};
// The number has to change together with the rows, otherwise the build stops.
static_assert(sizeof(kPages) / sizeof(kPages[0]) == 35, "the table has one row per page");

// The common first step of GetURIFlags and GetChromeURI. A null address is BQ_ERROR_INVALID_ARG, a
// failing address passes its own error on, and a name without a row is BQ_ERROR_ILLEGAL_VALUE with
// *aPage set to null.
bqresult PageOf(bqIURI* aURI, const AboutPage** aPage, std::string* aName = nullptr) {
  if (!aURI) return BQ_ERROR_INVALID_ARG;
  bqCString path;
  bqresult rv = aURI->GetPathQueryRef(path);
  if (BQ_FAILED(rv)) return rv;
  std::string name = AboutPageName(std::string(path.BeginReading(), path.Length()));
  *aPage = FindAboutPage(name);
  if (aName) *aName = name;
  return *aPage ? BQ_OK : BQ_ERROR_ILLEGAL_VALUE;
}

}  // namespace

// Reduces what follows "about:" to the key of the table. "Preferences?x=1#Privacy" loses the
// fragment, then the query, and ends as "preferences". When a mark is absent, find returns npos
// and substr keeps the whole text.
std::string AboutPageName(const std::string& aPathQueryRef) {
  std::string name = aPathQueryRef.substr(0, aPathQueryRef.find('#'));
  name = name.substr(0, name.find('?'));
  for (char& c : name) {
    // Only the letters A to Z are changed, by their fixed distance of 32 ('A' 65, 'a' 97), so the
    // result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return name;
}

// The result points into the static table: it stays valid for the life of the process and must not
// be freed. An unknown name gives null.
const AboutPage* FindAboutPage(const std::string& aName) {
  for (const AboutPage& page : kPages) {
    if (aName == page.mName) return &page;
  }
  return nullptr;
}

// Decides from the name and the given inputs alone, without reading preferences, so each
// combination can be tried without a running browser. *aTarget is written only on success.
bqresult AboutChannelTarget(const std::string& aName, const AboutChannelInputs& aInputs,
                            std::string* aTarget) {
  // These three pages have rows in the table, so the refusal has to come before the look-up.
  // BQ_ERROR_NOT_AVAILABLE tells a closed page from an unknown one, which gets
  // BQ_ERROR_ILLEGAL_VALUE.
  if ((aName == "editprofile" || aName == "deleteprofile" || aName == "newprofile") &&
      !aInputs.mProfilesEnabled) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // The manager has one more way in: with profiles switched off it still opens during start-up.
  if (aName == "profilemanager" && !aInputs.mProfilesEnabled && !aInputs.mStartingUp) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  const AboutPage* page = FindAboutPage(aName);
  if (!page) return BQ_ERROR_ILLEGAL_VALUE;
  // The one page whose target depends on an input. The other result, about:home, is itself an
  // about: address and not a file.
  if (aName == "welcome") {
    *aTarget = aInputs.mWelcomeEnabled ? "chrome://browser/content/aboutwelcome/aboutwelcome.html"
                                       : "about:home";
  } else {
    *aTarget = page->mTarget;
  }
  return BQ_OK;
}

}  // namespace halvane::browser

using namespace halvane;
using namespace halvane::browser;

BQ_IMPL_ISUPPORTS(BrowserAboutPages, bqIAboutModule)

bqresult BrowserAboutPages::ComponentConstructor(const bqIID& aIID, void** aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  // The local reference keeps the new object alive during the query. If the interface is not
  // supported, leaving the function destroys the object; otherwise the caller's reference keeps
  // it.
  RefPtr<BrowserAboutPages> module = new BrowserAboutPages();
  return module->QueryInterface(aIID, aResult);
}

// Turns an about: address into a channel on the page behind it: name from the path, target from
// AboutChannelTarget, then a channel made with the caller's load info. *aResult is null from the
// argument check on and is filled only at the very end, so a failure in between hands out nothing.
bqresult BrowserAboutPages::NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) {
  if (!aURI || !aLoadInfo || !aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = nullptr;
  bqCString path;
  bqresult rv = aURI->GetPathQueryRef(path);
  if (BQ_FAILED(rv)) return rv;
  AboutChannelInputs inputs;
  // Read on each call, so a changed preference applies to the next channel. While it is unset,
  // profiles count as switched off.
  inputs.mProfilesEnabled = Preferences::GetBoolOr("browser.profiles.enabled", false);
  // The application start-up service and the experiment features are not built yet: the
  // profile manager stays closed outside start-up and the welcome page uses its default.
  inputs.mStartingUp = false;
  inputs.mWelcomeEnabled = true;
  std::string target;
  // With start-up fixed at false, a switched-off preference makes this fail for all four profile
  // pages, profilemanager included.
  rv = AboutChannelTarget(AboutPageName(std::string(path.BeginReading(), path.Length())), inputs,
                          &target);
  if (BQ_FAILED(rv)) return rv;
  bqCOMPtr<bqIURI> targetURI;
  rv = BQ_NewURI(getter_AddRefs(targetURI), bqCString(target.c_str()));
  if (BQ_FAILED(rv)) return rv;
  bool isUIResource = false;
  // The question is put to the target and not to aURI, because the principal chosen below depends
  // on where the content comes from.
  rv = BQ_URIChainHasFlags(targetURI, kURIIsUIResource, &isUIResource);
  if (BQ_FAILED(rv)) return rv;
  bqCOMPtr<bqIChannel> channel;
  rv = BQ_NewChannelFromLoadInfo(getter_AddRefs(channel), targetURI, aLoadInfo);
  if (BQ_FAILED(rv)) return rv;
  // A page that is not user interface is treated as coming from where it really lives.
  if (!isUIResource) {
    rv = aLoadInfo->SetResultPrincipalURI(targetURI);
    if (BQ_FAILED(rv)) return rv;
  }
  // The channel loads the target but keeps the requested address as its original one, so
  // about:preferences is still known by that name and not by its chrome: path.
  rv = channel->SetOriginalURI(aURI);
  if (BQ_FAILED(rv)) return rv;
  *aResult = channel.forget();
  return BQ_OK;
}

// Flags come straight from the row. Neither the profiles preference nor start-up plays a part, so
// editprofile has flags even while NewChannel refuses to open it.
bqresult BrowserAboutPages::GetURIFlags(bqIURI* aURI, uint32_t* aFlags) {
  const AboutPage* page = nullptr;
  bqresult rv = PageOf(aURI, &page);
  if (BQ_FAILED(rv)) return rv;
  *aFlags = page->mFlags;
  return BQ_OK;
}

// Gives the target as written in the table, without the choices NewChannel makes. For welcome that
// is about:blank, although a channel would open the welcome page, and closed profile pages are
// answered too.
bqresult BrowserAboutPages::GetChromeURI(bqIURI* aURI, bqIURI** aResult) {
  const AboutPage* page = nullptr;
  bqresult rv = PageOf(aURI, &page);
  if (BQ_FAILED(rv)) return rv;
  // The dependent string refers to the table's text without copying it, which works because the
  // table outlives the call.
  return BQ_NewURI(aResult, bqDependentCString(page->mTarget));
}
