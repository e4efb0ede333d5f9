/*
 * Supplies the default implementations behind the component hooks and the seam object that holds
 * them. Most defaults answer "none", "unknown" or "not available", so callers take their fallback
 * paths until something else is installed. The process type is forwarded to the services hooks,
 * and the string-object pair really works: one function wraps text in an object and the other
 * reads it back.
 */
#include "kelcom/components/ComponentsHooks.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"
#include "kelcom/services/ServicesHooks.h"

namespace halvane::components {

namespace {

// Asks the services hooks on every call, so a replacement installed there takes effect here too.
uint32_t DefaultProcessType() { return GetServicesHooks().currentProcessType(); }
bool NotBackgroundTask() { return false; }
bool NoDirectory(const char*, bqAString&) { return false; }
bqresult NoURIs(const bqACString&, bqISupports**) { return BQ_ERROR_NOT_AVAILABLE; }
void NoManifestValues(ManifestValues*) {}
bool NoChromeRegistry() { return false; }
void IgnoreChromeDirective(ChromeDirective, const ManifestContext&, int, char* const*, int) {}

bqISupports* NewSupportsCString(const bqACString& aText) {
  RefPtr<bqSupportsCString> object = new bqSupportsCString();
  if (BQ_FAILED(object->SetData(aText))) {
    return nullptr;
  }
  // forget() passes the single reference to the caller without releasing it, so the caller must
  // release the object.
  return static_cast<bqISupportsCString*>(object.forget());
}

bool ReadSupportsCString(bqISupports* aObject, bqACString& aText) {
  RefPtr<bqISupportsCString> text;
  // Null is tested before the query and counts as "not a text object"; aText is then left
  // untouched.
  if (!aObject || BQ_FAILED(CallQueryInterface(aObject, getter_AddRefs(text)))) {
    return false;
  }
  return BQ_SUCCEEDED(text->GetData(aText));
}

// Without the archive reader wired there are no archives to read manifests from.
bool NoArchive(bool, bqAString&) { return false; }
bool NoArchiveEntry(const bqAString&, const bqACString&, bqACString&) { return false; }

}  // namespace

namespace {
// constinit requires constant initialisation, so the defaults are in place before any dynamic
// initialiser runs, whatever the order of the source files.
constinit Seam<ComponentsHooks> sComponentsSeam({
    .currentProcessType = DefaultProcessType,
    .inBackgroundTaskMode = NotBackgroundTask,
    .getDirectory = NoDirectory,
    .newURI = NoURIs,
    .gatherManifestValues = NoManifestValues,
    .chromeRegistryAvailable = NoChromeRegistry,
    .chromeRegistryDirective = IgnoreChromeDirective,
    .newCStringSupports = NewSupportsCString,
    .readCStringSupports = ReadSupportsCString,
    .getArchivePath = NoArchive,
    .readArchiveEntry = NoArchiveEntry,
});
}  // namespace

Seam<ComponentsHooks>& ComponentsSeam() { return sComponentsSeam; }

}  // namespace halvane::components
