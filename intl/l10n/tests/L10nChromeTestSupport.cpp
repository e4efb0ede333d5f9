// The chrome registry for the loader tests, in a file of its own: its URI type is not the
// networking one.
#include <optional>
#include <string>

#include "kelcom/base/Seam.h"
#include "kelcom/chrome/ChromeRegistry.h"
#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/components/ManifestParser.h"
#include "kelcom/components/bqComponentManager.h"

namespace halvane::l10n::testing {

namespace {

struct ChromeSetup {
  AutoSeamOverride<chrome::ChromeRegistryHooks> registry{
      chrome::ChromeRegistrySeam(), [] {
        chrome::ChromeRegistryHooks hooks = chrome::GetChromeRegistryHooks();
        hooks.requestedLocale = [](bqACString& aLocale) { aLocale.AssignLiteral("en-US"); };
        return hooks;
      }()};
  AutoSeamOverride<components::ComponentsHooks> components{
      components::ComponentsSeam(), [] {
        components::ComponentsHooks hooks = components::GetComponentsHooks();
        hooks.chromeRegistryAvailable = [] {
          return bool(chrome::ChromeRegistryChrome::GetSingleton());
        };
        hooks.chromeRegistryDirective = chrome::DispatchManifestDirective;
        return hooks;
      }()};
};

std::optional<ChromeSetup>& Setup() {
  static std::optional<ChromeSetup> sSetup;
  return sSetup;
}

}  // namespace

// Reads the application manifest at the host path aPath with the text aManifest.
bool RegisterChromeManifest(const std::string& aPath, const std::string& aManifest) {
  Setup().emplace();
  components::FileLocation location;
  std::string windows = "C:" + aPath;
  for (char c : windows) {
    location.mPath.AppendChar(char16_t(c == '/' ? '\\' : static_cast<unsigned char>(c)));
  }
  std::string text = aManifest;
  components::ParseManifest(components::EngineManifestSink(),
                            components::ManifestLocationType::Application, location, text.data(),
                            false);
  return chrome::ChromeRegistryChrome::Existing() != nullptr;
}

void ReleaseChromeRegistry() {
  chrome::ChromeRegistryChrome::ReleaseSingleton();
  Setup().reset();
}

}  // namespace halvane::l10n::testing
