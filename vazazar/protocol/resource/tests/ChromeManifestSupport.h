// The chrome registry's side of the chrome-manifest load tests. The registry speaks of its own
// URI type, which cannot share a translation unit with the network's, so this side talks in
// spec text: it registers a manifest read from an archive, with the registry's "resource"
// directives going to the resource handler, and converts chrome URLs.
#ifndef VAZAZAR_PROTOCOL_RESOURCE_TESTS_CHROMEMANIFESTSUPPORT_H_
#define VAZAZAR_PROTOCOL_RESOURCE_TESTS_CHROMEMANIFESTSUPPORT_H_

#include <string>

namespace chrometest {

// Parses aManifest as the entry "chrome.manifest" of the archive at aArchivePath (a Windows
// path) into a fresh chrome registry.
void RegisterArchiveManifest(const std::u16string& aArchivePath, std::string aManifest);
// The file URL the registry converts aChromeSpec to, or the failure as "0x%08X".
std::string ConvertChromeURL(const char* aChromeSpec);
// Drops the registry and restores its neighbours.
void ResetChromeRegistry();

}  // namespace chrometest

#endif  // VAZAZAR_PROTOCOL_RESOURCE_TESTS_CHROMEMANIFESTSUPPORT_H_
