/*
 * Registers a manifest as if it had been read from an application archive and converts chrome URLs
 * by the result. Process-wide hooks join the manifest parser to the chrome registry, and the
 * registry to the resource handler's substitutions. RegisterArchiveManifest has to run before
 * ConvertChromeURL, and ResetChromeRegistry afterwards, or the hooks and the registry carry over
 * into later tests.
 */
#include "vazazar/protocol/resource/tests/ChromeManifestSupport.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include "kelcom/chrome/ChromeRegistry.h"
#include "kelcom/components/ManifestParser.h"
#include "vazazar/protocol/resource/ResourceSubstitution.h"

namespace chrometest {

using namespace halvane;

void RegisterArchiveManifest(const std::u16string& aArchivePath, std::string aManifest) {
  chrome::ChromeRegistryHooks hooks = chrome::DefaultChromeRegistryHooks();
  // The registry's URIs reach the handler as their spec text.
  hooks.setResourceSubstitution = [](const bqACString& aHost, bqIURI* aBase, uint32_t aFlags) {
    bqCString spec;
    // A null base is passed on as an empty spec instead of being dereferenced.
    if (aBase) {
      BQ_TRY(aBase->GetSpec(spec));
    }
    return net::SetResourceSubstitutionFromSpec(aHost, spec, aFlags);
  };
  chrome::SetChromeRegistryHooks(hooks);
  components::ComponentsHooks components = components::GetComponentsHooks();
  components.chromeRegistryAvailable = [] {
    return bool(chrome::ChromeRegistryChrome::GetSingleton());
  };
  components.chromeRegistryDirective = chrome::DispatchManifestDirective;
  components::SetComponentsHooks(components);

  components::FileLocation location;
  location.mPath.AssignChars(aArchivePath.data(), aArchivePath.size());
  location.mEntry.AssignLiteral("chrome.manifest");
  // The parser is given the writable buffer of this function's own copy, so the caller's text
  // stays as it was.
  components::ParseManifest(components::EngineManifestSink(),
                            components::ManifestLocationType::Application, location,
                            aManifest.data(), false);
  // Fails if the parse never brought the registry into being.
  ASSERT_TRUE(chrome::ChromeRegistryChrome::Existing());
}

std::string ConvertChromeURL(const char* aChromeSpec) {
  // Failures come back as text, so a test's string comparison prints the reason.
  chrome::ChromeRegistryChrome* registry = chrome::ChromeRegistryChrome::Existing();
  if (!registry) {
    return "no registry";
  }
  bqCOMPtr<bqIURI> chromeURI;
  bqresult rv = BQ_NewURI(getter_AddRefs(chromeURI), bqDependentCString(aChromeSpec));
  bqCOMPtr<bqIURI> file;
  // Each step runs only if the one before succeeded, so rv ends up holding the first failure.
  if (BQ_SUCCEEDED(rv)) {
    rv = registry->ConvertChromeURL(chromeURI, getter_AddRefs(file));
  }
  bqCString spec;
  if (BQ_SUCCEEDED(rv)) {
    rv = file->GetSpec(spec);
  }
  if (BQ_FAILED(rv)) {
    char text[16];
    // "0x" and eight digits, as in 0x80004005, take 11 bytes with the terminator and fit the
    // buffer.
    snprintf(text, sizeof(text), "0x%08X", unsigned(rv));
    return text;
  }
  return std::string(spec.get(), spec.Length());
}

void ResetChromeRegistry() {
  // The registry is released while its hooks are still installed; the defaults return after that.
  chrome::ChromeRegistryChrome::ReleaseSingleton();
  components::SetComponentsHooks(components::DefaultComponentsHooks());
  chrome::SetChromeRegistryHooks(chrome::DefaultChromeRegistryHooks());
}

}  // namespace chrometest
