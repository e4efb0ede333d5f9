// The seams between the component manager and neighbours that are not part of this library yet:
// the process type and background-task mode of start-up, the directory service, URI creation,
// the application information that manifest modifiers are tested against, the chrome registry
// that takes the package directives, and the supports-cstring objects that carry category entry
// names. Each has a working default for a single-process engine; the real neighbour installs its
// own once it exists, and tests install theirs.
#ifndef KELCOM_COMPONENTS_COMPONENTSHOOKS_H_
#define KELCOM_COMPONENTS_COMPONENTSHOOKS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

class bqISupports;

namespace halvane::components {

struct ManifestContext;

// The values that manifest modifiers compare with; empty when unknown.
struct ManifestValues {
  bqCString mAppID;
  bqCString mAppVersion;
  bqCString mPlatformVersion;
  bqCString mOS;         // as the runtime reports it; lower-cased by the parser
  bqCString mKelcomABI;  // likewise
  bqCString mOSVersion;  // "major.minor"
};

// The chrome registry's directives, in the manifest directive table's order.
enum class ChromeDirective : uint8_t { Content, Locale, Skin, Override, Resource };

struct ComponentsHooks {
  // The process type number (0 parent, 2 content, 5 GPU, ...).
  uint32_t (*currentProcessType)();
  // Whether the parent process runs as a background task.
  bool (*inBackgroundTaskMode)();
  // The Windows path of a directory-service key ("ZreD", "XCurProcD"); false when unknown.
  bool (*getDirectory)(const char* aKey, bqAString& aPath);
  // A URI object for aSpec, or a failure.
  bqresult (*newURI)(const bqACString& aSpec, bqISupports** aResult);
  // Fills the modifier values of the running application.
  void (*gatherManifestValues)(ManifestValues* aValues);
  // Whether the chrome registry can be had (created on first use).
  bool (*chromeRegistryAvailable)();
  // Runs one chrome-registry directive; aArgs holds the directive's arguments.
  void (*chromeRegistryDirective)(ChromeDirective aDirective, const ManifestContext& aContext,
                                  int aLineNumber, char* const* aArgs, int aFlags);
  // A new supports-cstring object holding aText (one reference), or null.
  bqISupports* (*newCStringSupports)(const bqACString& aText);
  // Reads the text of a supports-cstring object; false when aObject is not one.
  bool (*readCStringSupports)(bqISupports* aObject, bqACString& aText);
  // The Windows path of the engine's (aApp false) or the application's archive; false without one.
  bool (*getArchivePath)(bool aApp, bqAString& aPath);
  // The bytes of an entry of the archive at aArchivePath; false when it cannot be read.
  bool (*readArchiveEntry)(const bqAString& aArchivePath, const bqACString& aEntry,
                           bqACString& aText);
};

Seam<ComponentsHooks>& ComponentsSeam();
inline const ComponentsHooks& GetComponentsHooks() { return ComponentsSeam().Get(); }
inline const ComponentsHooks& DefaultComponentsHooks() { return ComponentsSeam().Defaults(); }
inline void SetComponentsHooks(const ComponentsHooks& aHooks) { ComponentsSeam().Install(aHooks); }

}  // namespace halvane::components

#endif  // KELCOM_COMPONENTS_COMPONENTSHOOKS_H_
