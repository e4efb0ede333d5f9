// The one observer of library loads through LoadLibraryW/LoadLibraryExW, for the support
// library's DLL blocklist. Loads that bypass the layer (a direct dlopen) are not seen.
#ifndef PLATFORM_WIN_CORE_LOADOBSERVER_H_
#define PLATFORM_WIN_CORE_LOADOBSERVER_H_

#include <stdint.h>

namespace winpal {

struct ObservedLoad {
  const char16_t* mRequestedName;  // as the caller gave it
  const char16_t* mSectionName;    // the mapped file, in Windows form
  void* mBase;                     // the library's load address
  uint64_t mBeginNanoseconds;      // monotonic clock when the load began
  uint64_t mDurationNanoseconds;
};

using LoadObserverFn = void (*)(const ObservedLoad& aLoad);
// Installs (or, with null, removes) the observer; it runs on the loading thread after a load
// that mapped a new file.
void SetLoadObserver(LoadObserverFn aObserver);
LoadObserverFn GetLoadObserver();

}  // namespace winpal

#endif  // PLATFORM_WIN_CORE_LOADOBSERVER_H_
