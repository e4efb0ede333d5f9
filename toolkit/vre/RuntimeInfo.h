// The runtime information component: one object for the whole process, made at compile time and
// never destroyed, answering scripts and native code about the application, this process, the
// process-model decisions, the platform and crash reporting. It owns no state; the values it
// reports belong to start-up and its neighbours and are read without locking.
#ifndef TOOLKIT_VRE_RUNTIMEINFO_H_
#define TOOLKIT_VRE_RUNTIMEINFO_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"
#include "toolkit/vre/bqIRuntimeInfo.h"

namespace halvane {

// The application information a content process received from its parent; the content
// process's set-up fills it.
struct ContentAppInfo {
  bqCString vendor;
  bqCString name;
  bqCString ID;
  bqCString version;
  bqCString buildID;
  bqCString UAName;
  bqCString sourceURL;
  bqCString updateURL;
};
extern ContentAppInfo gContentAppInfo;
// The remote type of a content process (void elsewhere).
extern bqCString gContentRemoteType;
// The shortcut the browser was started from, as the start-up information reported it.
extern bqString gProcessStartupShortcut;

// The component, with no reference (its reference count is constant).
bqISupports* RuntimeInfoObject();

// The engine's platform version.
inline constexpr char kPlatformVersion[] = "153.7.0";

namespace vre {
// The registry's constructor behind the three contracts of the component.
bqresult CreateRuntimeInfo(const bqIID& aIID, void** aResult);
// Fills the manifest modifiers' values from the component.
struct ManifestValuesFromRuntime {
  bqCString appID;
  bqCString appVersion;
  bqCString platformVersion;
  bqCString OS;
  bqCString kelcomABI;
};
void GatherRuntimeManifestValues(ManifestValuesFromRuntime& aValues);
}  // namespace vre

}  // namespace halvane

#endif  // TOOLKIT_VRE_RUNTIMEINFO_H_
