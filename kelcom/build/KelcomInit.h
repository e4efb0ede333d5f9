// The entry and exit of the component model: BQ_InitKelcom brings it up on the main thread of the
// browser, content and script-shell processes, BQ_InitMinimalKelcom in the utility-type child
// processes, and BQ_ShutdownKelcom takes it down again through the last shutdown phases
// ("kelcom-will-shutdown", "kelcom-shutdown", "kelcom-shutdown-threads"). Beside them: the cached
// service getters the engine uses instead of a component-manager lookup, and the counting
// allocator hooks handed to ICU and libogg.
#ifndef KELCOM_BUILD_KELCOMINIT_H_
#define KELCOM_BUILD_KELCOMINIT_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"

class bqIFile;
class bqIDirectoryServiceProvider;
class bqIObserverService;
class bqIServiceManager;
class bqISupports;
class bqIChromeRegistry;
class bqIPermissionManager;
class bqIIOService;
class bqIAsyncShutdownService;

// aResult (may be null) receives the service manager with a reference; aBinDirectory (may be null)
// becomes the program directory; aAppFileLocationProvider (may be null) is registered with the
// directory service; aInitScriptContext asks for the main thread's script context at the end.
bqresult BQ_InitKelcom(bqIServiceManager** aResult, bqIFile* aBinDirectory,
                       bqIDirectoryServiceProvider* aAppFileLocationProvider,
                       bool aInitScriptContext = false);
bqresult BQ_InitMinimalKelcom();
// Releases aServiceManager (may be null) during shutdown.
bqresult BQ_ShutdownKelcom(bqIServiceManager* aServiceManager);

namespace halvane {

bqresult ShutdownKelcom(bqIServiceManager* aServiceManager);

// Registers with the directory service every provider listed in the category
// "kelcom-directory-providers" whose service can be had; start-up calls it once the category
// manager is up.
void RegisterDirectoryCategoryProviders();

// Set once the main thread's event loop has been shut down: from then on nothing more may be
// posted to it.
bool KelcomMainThreadEventsAreDoomed();

// The cached services, each a new reference or null; all null once ShutdownServiceCaches ran.
// Main thread only.
bqCOMPtr<bqIChromeRegistry> GetChromeRegistryInstance();
bqCOMPtr<bqIIOService> GetIOServiceInstance();
namespace detail {
// Drops the cached I/O service (ShutdownServiceCaches).
void ClearIOServiceCache();
}  // namespace detail
bqCOMPtr<bqIObserverService> GetObserverServiceInstance();
bqCOMPtr<bqIPermissionManager> GetPermissionManagerInstance();
// The native asynchronous-shutdown barrier until the script service exists.
bqCOMPtr<bqIAsyncShutdownService> GetAsyncShutdownServiceInstance();
// Raises the shutting-down flag and drops the four caches.
void ShutdownServiceCaches();

// Counting allocators for ICU (the context is ignored) and libogg; the bytes they hold now are
// reported by IcuAllocatedBytes and OggAllocatedBytes.
void* IcuCountingAlloc(const void* aContext, size_t aSize);
void* IcuCountingRealloc(const void* aContext, void* aPtr, size_t aSize);
void IcuCountingFree(const void* aContext, void* aPtr);
void* OggCountingMalloc(size_t aSize);
void* OggCountingCalloc(size_t aCount, size_t aSize);
void* OggCountingRealloc(void* aPtr, size_t aSize);
void OggCountingFree(void* aPtr);
int64_t IcuAllocatedBytes();
int64_t OggAllocatedBytes();

namespace detail {
// After ShutdownKelcom: lets a test start the component model again in the same process.
void ResetKelcomForTesting();
}  // namespace detail

}  // namespace halvane

#endif  // KELCOM_BUILD_KELCOMINIT_H_
