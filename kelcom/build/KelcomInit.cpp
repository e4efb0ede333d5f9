/*
 * Brings the process's runtime up and takes it down again, both in a fixed order. Start-up goes
 * from the main thread, atoms and logging through the task controller, threads, timers,
 * directories and archives to the component manager and the services that need it; shutdown
 * announces its phases while it stops timers and threads, frees the services and at last drops the
 * manager. Other modules are reached through a table of hooks and through wire and unwire calls.
 * The code also keeps cached service getters and the counting allocators for ICU and libogg, whose
 * totals go to memory reporters.
 */
#include "kelcom/build/KelcomInit.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "extensions/permissions/bqIPermissionManager.h"
#include "kelcom/atoms/InternedAtom.h"
#include "kelcom/build/IOInterposer.h"
#include "kelcom/build/KelcomStartupHooks.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/build/Omnijar.h"
#include "kelcom/chrome/ChromeRegistry.h"
#include "kelcom/chrome/bqIChromeRegistry.h"
#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/FilePathPolicy.h"
#include "kelcom/io/bqAnonymousTemporaryFile.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/lifecycle/AsyncShutdown.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/tasks/SharedThreadPool.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/ThreadsHooks.h"
#include "kelcom/tasks/TaskController.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/hlvglue/TimeStamp.h"
#include "platform/wardlock3/pk11pub.h"

namespace halvane {

namespace {

// Set at the start of BQ_InitKelcom and cleared only by the reset for tests. A second full
// start-up is therefore refused even after a shutdown or a failed first attempt.
bool sInitialized = false;
bool sMainThreadEventsAreDoomed = false;
// The ICU functions are handed over once per process; a second start-up in tests keeps them.
bool sIcuFunctionsSet = false;
// The atom table lives as long as the process; a second start-up (tests) keeps it.
bool sAtomTableReady = false;
// A malloc'ed, null-terminated copy of the engine directory's path, freed by ShutdownKelcom.
char16_t* gZreBinPath = nullptr;

// These totals count the usable size of blocks, not the requested one. If a request for 20 bytes
// gets a block of 32, allocation adds 32 and freeing takes 32 off again.
std::atomic<int64_t> sIcuBytes{0};
std::atomic<int64_t> sOggBytes{0};

// Filled by the getters at first use and emptied by ShutdownServiceCaches. The I/O service has its
// own cache elsewhere.
struct ServiceCaches {
  bqCOMPtr<bqIChromeRegistry> mChromeRegistry;
  bqCOMPtr<bqIObserverService> mObserverService;
  bqCOMPtr<bqIPermissionManager> mPermissionManager;
};
ServiceCaches sCaches;

// Class ID under which start-up registers the chrome registry's factory.
constexpr bqCID kChromeRegistryCID = {
    0x47049e42, 0x1d87, 0x482a, {0x98, 0x4d, 0x56, 0xae, 0x18, 0x5e, 0x36, 0x7a}};

// Kept out of line: once inlined into an allocation hook the compiler takes the size query for a
// read of the fresh, uninitialised block.
__attribute__((noinline)) int64_t UsableSize(void* aPtr) {
  return aPtr ? int64_t(hlv_malloc_size_of(aPtr)) : 0;
}

template <class T>
bqCOMPtr<T> CachedService(bqCOMPtr<T>& aCache, const char* aContractID, const bqIID& aIID) {
  // Tested before the cache, so a late caller gets null even while the cache is still filled.
  if (components::IsKelcomShuttingDown()) {
    return nullptr;
  }
  if (!aCache) {
    T* service = nullptr;
    if (BQ_SUCCEEDED(
            CallGetServiceByContractID(aContractID, aIID, reinterpret_cast<void**>(&service)))) {
      // The lookup already returned an owned reference, so the cache adopts it without counting
      // again. A failed lookup leaves the cache empty and the next call tries once more.
      aCache = bqCOMPtr<T>::dont_AddRef(service);
    } else {
      aCache = nullptr;
    }
  }
  return aCache;
}

// Needs an initialised component manager, so start-up calls it right after InitComponentManager.
// Without a registrar it does nothing.
void RegisterChromeRegistryFactory() {
  bqCOMPtr<bqIComponentRegistrar> registrar;
  if (BQ_FAILED(BQ_GetComponentRegistrar(getter_AddRefs(registrar)))) {
    return;
  }
  RefPtr<bqIFactory> factory = new GenericFactory(chrome::ChromeRegistryChrome::Create);
  // A refused factory leaves the chrome registry unavailable, which its users are told.
  (void)registrar->RegisterFactory(kChromeRegistryCID, "ChromeRegistry",
                                   BQ_CHROMEREGISTRY_CONTRACTID, factory);
}

// The global is a bare pointer that owns one reference, which InitComponentManager gives up on
// failure and ShutdownKelcom at the end. Creation is separate from initialisation because full
// start-up sets up the cycle collector and the allocators in between.
void CreateComponentManager() {
  bqComponentManager::gComponentManager =
      RefPtr<bqComponentManager>(new bqComponentManager()).forget();
}

bqresult InitComponentManager() {
  // Clears the flag a previous shutdown left behind, since the cached getters answer null while it
  // is set.
  components::SetKelcomShuttingDown(false);
  bqresult rv = bqComponentManager::gComponentManager->Init();
  if (BQ_FAILED(rv)) {
    bqComponentManager* manager = bqComponentManager::gComponentManager;
    // The global is cleared before the release, so code that runs during destruction does not find
    // a dying manager.
    bqComponentManager::gComponentManager = nullptr;
    manager->Release();
  }
  return rv;
}

}  // namespace

// A failed step returns its code in the parent process and stops any other process.
#define INIT_STEP_FAILED(rv, reason) \
  do {                               \
    if (IsParentProcessType()) {     \
      return (rv);                   \
    }                                \
    HLV_CRASH(reason);               \
  } while (0)

bool KelcomMainThreadEventsAreDoomed() { return sMainThreadEventsAreDoomed; }

bqCOMPtr<bqIChromeRegistry> GetChromeRegistryInstance() {
  return CachedService(sCaches.mChromeRegistry, BQ_CHROMEREGISTRY_CONTRACTID,
                       bqIChromeRegistry::kIID);
}
bqCOMPtr<bqIObserverService> GetObserverServiceInstance() {
  return CachedService(sCaches.mObserverService, "@halvane/observer-service;1",
                       bqIObserverService::kIID);
}
bqCOMPtr<bqIPermissionManager> GetPermissionManagerInstance() {
  return CachedService(sCaches.mPermissionManager, "@halvane/permissionmanager;1",
                       bqIPermissionManager::kIID);
}
// Not cached here, but null during shutdown like the cached getters.
bqCOMPtr<bqIAsyncShutdownService> GetAsyncShutdownServiceInstance() {
  if (components::IsKelcomShuttingDown()) {
    return nullptr;
  }
  return GetNativeAsyncShutdownService();
}

void ShutdownServiceCaches() {
  // The flag goes up first, so a getter called while a service is being released cannot fill a
  // cache again.
  components::SetKelcomShuttingDown(true);
  sCaches.mChromeRegistry = nullptr;
  detail::ClearIOServiceCache();
  sCaches.mObserverService = nullptr;
  sCaches.mPermissionManager = nullptr;
}

void* IcuCountingAlloc(const void*, size_t aSize) {
  void* p = malloc(aSize);
  // A null block counts as 0 bytes, so the total may be updated before the check.
  sIcuBytes += UsableSize(p);
  if (!p) {
    HLV_CRASH("Ran out of memory while allocating for ICU");
  }
  return p;
}

// Corrects the total by the difference: growing a block from 32 to 48 usable bytes adds 16. A null
// aPtr has old size 0 and so counts as a new allocation. Running out of memory ends the process,
// so null comes back only for a size of zero.
void* IcuCountingRealloc(const void*, void* aPtr, size_t aSize) {
  // Measured before the call, because realloc may free the old block.
  const int64_t oldSize = UsableSize(aPtr);
  void* p = realloc(aPtr, aSize);
  if (p) {
    sIcuBytes += UsableSize(p) - oldSize;
    return p;
  }
  if (aSize == 0) {
    // A zero-byte reallocation that gives null has freed the block: nothing ran out.
    sIcuBytes -= oldSize;
    return nullptr;
  }
  HLV_CRASH("Ran out of memory while reallocating for ICU");
}

void IcuCountingFree(const void*, void* aPtr) {
  // The size has to be read while the block still exists.
  sIcuBytes -= UsableSize(aPtr);
  free(aPtr);
}

// Unlike the ICU functions, the libogg ones hand a failed allocation back as null and leave the
// total unchanged.
void* OggCountingMalloc(size_t aSize) {
  void* p = malloc(aSize);
  sOggBytes += UsableSize(p);
  return p;
}

void* OggCountingCalloc(size_t aCount, size_t aSize) {
  void* p = calloc(aCount, aSize);
  sOggBytes += UsableSize(p);
  return p;
}

void* OggCountingRealloc(void* aPtr, size_t aSize) {
  const int64_t oldSize = UsableSize(aPtr);
  void* p = realloc(aPtr, aSize);
  // When realloc fails for a size other than zero, the old block is still alive and neither branch
  // changes the total.
  if (p) {
    sOggBytes += UsableSize(p) - oldSize;
  } else if (aSize == 0) {
    // The block was freed.
    sOggBytes -= oldSize;
  }
  return p;
}

void OggCountingFree(void* aPtr) {
  sOggBytes -= UsableSize(aPtr);
  free(aPtr);
}

int64_t IcuAllocatedBytes() { return sIcuBytes.load(); }
int64_t OggAllocatedBytes() { return sOggBytes.load(); }

namespace {

// The reporters of the two counting allocators handed to ICU and libogg.
class CountingAllocatorReporter final : public bqIMemoryReporter {
  BQ_DECL_ISUPPORTS
 public:
  // Keeps the bare pointers, so both strings must outlive the reporter. The callers below pass
  // literals.
  CountingAllocatorReporter(const char* aPath, int64_t (*aAmount)(), const char* aDescription)
      : mPath(aPath), mAmount(aAmount), mDescription(aDescription) {}
  // Reads the total at the moment of the request, so each report shows the current figure. The
  // unnamed flag has no effect on it.
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool) override {
    // The requester's own failure is its business.
    (void)aHandleReport->Callback(bqCString(), bqCString(mPath), KIND_HEAP, UNITS_BYTES, mAmount(),
                                  bqCString(mDescription), aData);
    return BQ_OK;
  }

 private:
  // Private, so that the reporter is destroyed through its reference count and not by a direct
  // delete.
  ~CountingAllocatorReporter() = default;
  const char* const mPath;
  int64_t (*const mAmount)();
  const char* const mDescription;
};
BQ_IMPL_ISUPPORTS(CountingAllocatorReporter, bqIMemoryReporter)

// The contract IDs listed in the category "kelcom-directory-providers", in the category's order.
bqresult EnumerateDirectoryProviders(bqTArray<bqCString>& aContractIDs) {
  bqCategoryManager* categories = bqCategoryManager::GetSingleton();
  if (!categories) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqCOMPtr<bqISimpleEnumerator> entries;
  BQ_TRY(categories->EnumerateCategory(bqDependentCString("kelcom-directory-providers"),
                                       getter_AddRefs(entries)));
  // The walk ends at the first failed or null element, and also at one that is not a category
  // entry. An entry whose value cannot be read is merely skipped. In each case the IDs collected
  // so far are returned with success.
  for (;;) {
    bqCOMPtr<bqISupports> element;
    if (BQ_FAILED(entries->GetNext(getter_AddRefs(element))) || !element) {
      break;
    }
    bqCOMPtr<bqICategoryEntry> entry;
    if (BQ_FAILED(element->QueryInterface(BQ_GET_IID(bqICategoryEntry),
                                          reinterpret_cast<void**>(getter_AddRefs(entry))))) {
      break;
    }
    bqCString contractID;
    if (BQ_SUCCEEDED(entry->GetValue(contractID))) {
      aContractIDs.AppendElement(contractID);
    }
  }
  return BQ_OK;
}

// On success the caller owns the reference put into aResult.
bqresult GetDirectoryProvider(const char* aContractID, bqIDirectoryServiceProvider** aResult) {
  return CallGetServiceByContractID(aContractID, BQ_GET_IID(bqIDirectoryServiceProvider),
                                    reinterpret_cast<void**>(aResult));
}

void RegisterCountingAllocatorReporters() {
  // Without a reporter manager nobody would ask for these figures.
  (void)AddStrongMemoryReporter(RefPtr<bqIMemoryReporter>(new CountingAllocatorReporter(
      "explicit/icu", IcuAllocatedBytes,
      "Memory used by ICU, a Unicode and globalization support library.")));
  (void)AddStrongMemoryReporter(RefPtr<bqIMemoryReporter>(new CountingAllocatorReporter(
      "explicit/media/libogg", OggAllocatedBytes,
      "Memory allocated through libogg for Ogg, and related media files.")));
}

}  // namespace

// Must run on the main thread; on another thread it crashes the process. When shutdown runs
// through, it has also released the caller's reference aServiceManager, which may be null. The
// order of the steps matters, because later ones take away what earlier ones still use.
bqresult ShutdownKelcom(bqIServiceManager* aServiceManager) {
  if (!BQ_IsMainThread()) {
    HLV_CRASH("Shutdown on wrong thread");
  }
  const KelcomStartupHooks& hooks = GetKelcomStartupHooks();
  bqCOMPtr<bqIThread> thread;
  if (BQ_FAILED(GetCurrentThreadInto(getter_AddRefs(thread))) || !thread) {
    return BQ_ERROR_UNEXPECTED;
  }

  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::KelcomWillShutdown);

  bqCOMPtr<bqIServiceManager> serviceManager;
  // Without a manager the phase goes out with a null subject.
  (void)BQ_GetServiceManager(getter_AddRefs(serviceManager));
  // Passes the service manager as the subject, so those told of this phase can still reach
  // services through it.
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::KelcomShutdown, nullptr, serviceManager);

  hooks.shutdownLayersIPC();
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::KelcomShutdownThreads);

  // Timers stop before the queue is drained for the last time, and the drain comes before the
  // thread manager shuts down, while queued events can still run.
  bqTimerImpl::Shutdown();
  // Runs what is queued; an event that fails does not stop the shutdown.
  (void)ProcessPendingEventsFor(thread, 0xFFFFFFFFu);
  bqThreadManager::get().Shutdown();

  // The observer service drops every observer and accepts no more.
  services::ShutdownObserverService();
  // Undoes the wiring made at start-up, once the observer service itself is closed.
  UnwireObserverServiceNeighbours();
  UnwireNetworkNeighbours();

  // Comes after the observer service has dropped its observers, so they are not told of this
  // phase.
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::KelcomShutdownFinal);
  bqThreadManager::get().FinishMainThread();
  // From here on KelcomMainThreadEventsAreDoomed answers true.
  sMainThreadEventsAreDoomed = true;
  hooks.releaseScriptExecutionManager();

  // The local references go before the services are freed; otherwise this function itself would
  // keep the manager and the thread alive.
  serviceManager = nullptr;
  thread = nullptr;
  ShutdownServiceCaches();
  if (aServiceManager) {
    aServiceManager->Release();
  }
  // The manager goes in three stages: its services are freed here, it is shut down after the last
  // cycle collection, and the global reference is dropped near the end. Each stage tests for null,
  // because the manager may be missing.
  if (bqComponentManager* manager = bqComponentManager::gComponentManager) {
    // Dropping the services cannot be undone or retried; shutdown goes on either way.
    (void)manager->FreeServices();
  }
  chrome::ChromeRegistryChrome::ReleaseSingleton();

  // The main thread's object is dropped only after the services are freed, so it is still there
  // while they are released.
  bqThreadManager::get().DropMainThread();
  UnwireThreadManagerNeighbours();
  hooks.releaseMainThreadSerialTarget();

  bqDirectoryService::Shutdown();
  free(gZreBinPath);
  // Cleared as well, so a repeated shutdown frees null, which does nothing.
  gZreBinPath = nullptr;

  hooks.clearScriptBridgeWrappers();
  hooks.stopMainThreadScriptSampling();
  hooks.clearSharedScriptCache();
  // Only the presence of the variable counts; a value of "0" also asks for the collection.
  hooks.cycleCollectorShutdown(getenv("HLV_CC_RUN_DURING_SHUTDOWN") != nullptr);
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::CCPostLastCycleCollection);

  hooks.deleteStartupCache();
  hooks.releaseScriptBridgeStatics();
  hooks.addShutdownMarker();
  if (bqComponentManager* manager = bqComponentManager::gComponentManager) {
    // A second shutdown of the manager answers a failure that changes nothing.
    (void)manager->Shutdown();
  }
  hooks.resetScriptBridgeStatics();
  hooks.releaseSharedCaches();
  hooks.releaseSelfHostedCodeMemory();

  // The library is shut down only if something initialised it, and its session cache is emptied
  // while it is still up.
  if (Wardlock_IsInitialized()) {
    SSL_ClearSessionCache();
    Wardlock_Shutdown();
  }

  if (bqComponentManager* manager = bqComponentManager::gComponentManager) {
    // Cleared before the last release, as in InitComponentManager.
    bqComponentManager::gComponentManager = nullptr;
    manager->Release();
  }
  bqCategoryManager::Destroy();
  hooks.languageAtomServiceShutdown();
  if (IsParentProcessType()) {
    hooks.deleteIPCIOThread();
  }
  hooks.deleteMainMessageLoop();
  // The main thread's queue forwards to the task controller, so the controller goes well after the
  // thread manager, the reverse of start-up.
  hooks.shutdownTaskController();
  hooks.terminateCommandLine();
  hooks.destroyAtExitManager();
  Omnijar::CleanUp();
  hooks.refcountLoggingTerm();
  return BQ_OK;
}

// Lets a test start up again in the same process. The atom table and the ICU functions keep their
// flags, since they are set up once per process.
void detail::ResetKelcomForTesting() {
  sInitialized = false;
  sMainThreadEventsAreDoomed = false;
  bqThreadManager::get().ResetForTesting();
  halvane::detail::ResetAppShutdownForTesting();
  services::detail::ResetObserverServiceForTesting();
  components::SetKelcomShuttingDown(false);
  ResetOmnijarForTesting();
}

// Hands the directory service two callbacks, one listing the provider contract IDs and one turning
// an ID into a provider. Both use the component system, so start-up calls this after the manager
// is initialised. Without a directory service nothing happens.
void RegisterDirectoryCategoryProviders() {
  if (bqDirectoryService* directories = bqDirectoryService::gService) {
    directories->AddCategoryProviders(EnumerateDirectoryProviders, GetDirectoryProvider);
  }
}

}  // namespace halvane

using namespace halvane;

// The three pointers may be null. When aResult is given, it receives a reference the caller owns
// and can later pass to BQ_ShutdownKelcom.
bqresult BQ_InitKelcom(bqIServiceManager** aResult, bqIFile* aBinDirectory,
                       bqIDirectoryServiceProvider* aAppFileLocationProvider,
                       bool aInitScriptContext) {
  const KelcomStartupHooks& hooks = GetKelcomStartupHooks();
  if (sInitialized) {
    INIT_STEP_FAILED(BQ_ERROR_FAILURE, "!sInitialized");
  }
  sInitialized = true;

  hooks.refcountLoggingInit();
  // Comes early because later steps and ShutdownKelcom ask BQ_IsMainThread, which the assertion
  // near the end also checks.
  MarkCurrentThreadAsMain();
  if (!sAtomTableReady) {
    InitAtomTable();
    sAtomTableReady = true;
  }
  LogModuleManager::Init(0, nullptr);
  hooks.initCompanionLibrary();
  components::SetKelcomShuttingDown(false);
  hooks.createAtExitManagerIfMissing();
  hooks.setUpMainMessageLoop();

  // The main thread's queue forwards to the task controller, so it exists first.
  if (!TaskController::Get()) {
    TaskController::Create();
  }
  bqresult rv = bqThreadManager::get().Init();
  if (BQ_FAILED(rv)) {
    INIT_STEP_FAILED(rv, "bqThreadManager::get().Init()");
  }
  WireThreadManagerNeighbours();
  WireObserverServiceNeighbours();
  // The interposer starts empty; the late-write check registers with it late in shutdown.
  IOInterposer::Init();
  hooks.profilerInitThreadManager();
  rv = bqTimerImpl::Startup();
  if (BQ_FAILED(rv)) {
    INIT_STEP_FAILED(rv, "bqTimerImpl::Startup()");
  }

  // A process still in the "C" locale takes the user's.
  if (const char* current = setlocale(LC_ALL, nullptr); current && !strcmp(current, "C")) {
    setlocale(LC_ALL, "");
  }

  bqDirectoryService::Create();
  if (aBinDirectory) {
    bool isDir = false;
    // A path that is not a directory, or cannot be examined, is ignored and does not fail
    // start-up.
    if (BQ_SUCCEEDED(aBinDirectory->IsDirectory(&isDir)) && isDir) {
      bqDirectoryService::gService->SetExecutableDirectory(aBinDirectory);
    }
  }
  if (aAppFileLocationProvider) {
    // Registered before the first lookup below, so that the application's provider already takes
    // part in it.
    rv = bqDirectoryService::gService->RegisterProvider(aAppFileLocationProvider);
    if (BQ_FAILED(rv)) {
      INIT_STEP_FAILED(rv, "bqDirectoryService::gService->RegisterProvider()");
    }
  }

  // Everything after this point relies on the engine directory; without it start-up cannot go on.
  bqCOMPtr<bqIFile> zreBin;
  rv = bqDirectoryService::gService->Get("ZreBinD", bqIFile::kIID,
                                         reinterpret_cast<void**>(getter_AddRefs(zreBin)));
  // A lookup that succeeds without giving a file also counts as a failure. Its success code is
  // then replaced, or the parent process would report a successful start.
  if (BQ_FAILED(rv) || !zreBin) {
    INIT_STEP_FAILED(BQ_FAILED(rv) ? rv : BQ_ERROR_FAILURE, "No ZreBinD directory");
  }
  {
    bqString path;
    if (BQ_FAILED(zreBin->GetPath(path))) {
      INIT_STEP_FAILED(BQ_ERROR_FAILURE, "No ZreBinD directory");
    }
    // Length leaves out the terminator, hence the extra unit: a path of 10 characters takes 22
    // bytes. The copy is made before AppendNative below, which turns zreBin from the directory
    // into the library's file.
    gZreBinPath = static_cast<char16_t*>(malloc((path.Length() + 1) * sizeof(char16_t)));
    if (!gZreBinPath) {
      HLV_CRASH("Unable to allocate memory");
    }
    memcpy(gZreBinPath, path.get(), path.Length() * sizeof(char16_t));
    gZreBinPath[path.Length()] = 0;
    // Without its file name the entry would name the directory; the key is then left unset.
    if (BQ_SUCCEEDED(zreBin->AppendNative(bqDependentCString("vornix.dll")))) {
      (void)bqDirectoryService::gService->Set("KelcomLib", zreBin);  // fails only after shutdown
    }
  }
  FilePathPolicy::AllowSpecialDirectories();

  // Skipped when the archives were already set up before this call. Both are opened before either
  // result is examined, so a failure of the first does not keep the second from being tried.
  if (!Omnijar::IsInitialized()) {
    Omnijar::SetInitialized();
    const bqresult zre = Omnijar::OpenOneArchive(nullptr, Omnijar::ZRE);
    const bqresult app = Omnijar::OpenOneArchive(nullptr, Omnijar::APP);
    if (BQ_FAILED(zre) || BQ_FAILED(app)) {
      INIT_STEP_FAILED(BQ_ERROR_OMNIJAR_CORRUPT, "Omnijar::Init()");
    }
  }

  if (!hooks.hasCommandLine()) {
    hooks.initCommandLine();
  }

  CreateComponentManager();
  if (!hooks.cycleCollectorInit()) {
    INIT_STEP_FAILED(BQ_ERROR_UNEXPECTED, "bqCycleCollector_init()");
  }
  hooks.cycleCollectorStartup();

  if (!sIcuFunctionsSet) {
    // Must come before ICU allocates anything; a block obtained earlier would be taken off the
    // total when freed without ever having been added.
    if (!hooks.setIcuMemoryFunctions(IcuCountingAlloc, IcuCountingRealloc, IcuCountingFree)) {
      HLV_CRASH("JS_SetICUMemoryFunctions failed.");
    }
    sIcuFunctionsSet = true;
  }
  // Has no guard like the ICU one, so each start-up installs the same four functions again.
  hooks.oggSetMemFunctions(OggCountingMalloc, OggCountingCalloc, OggCountingRealloc,
                           OggCountingFree);

  // The neighbours are wired before the manager's Init, so that they are in place while it runs.
  WireComponentManagerNeighbours();
  rv = InitComponentManager();
  if (BQ_FAILED(rv)) {
    INIT_STEP_FAILED(rv, "gComponentManager->Init()");
  }
  RegisterChromeRegistryFactory();
  WireNetworkNeighbours();
  if (aResult) {
    // The manager was made above, so it can be had.
    (void)BQ_GetServiceManager(aResult);
  }

  {
    // The preference service comes up with the component model, by its contract ID as any
    // other caller would get it; starting it registers the logging preference observer. Without
    // it preferences keep their built-in values, and start-up goes on.
    bqCOMPtr<bqISupports> preferences;
    (void)CallGetServiceByContractID("@halvane/preferences-service;1", BQ_GET_IID(bqISupports),
                                     reinterpret_cast<void**>(getter_AddRefs(preferences)));
  }
  hooks.initAllocatorPrefs();
  // Comes before the "kelcom-startup" services are created below, so these can already look up
  // directories from the category's providers.
  RegisterDirectoryCategoryProviders();
  SharedThreadPool::InitStatics();
  if (IsParentProcessType()) {
    hooks.createStartupCache();
  }
  hooks.initLowMemoryTracking();
  // Creates the services listed in the category, which needs the component manager and the
  // category manager to be up.
  bqCategoryManager::GetSingleton()->InstantiateCategoryServices("kelcom-startup", nullptr,
                                                                 "kelcom-startup", nullptr);
  // Without the remover old temporary files stay until the next start; start-up goes on.
  (void)StartAnonTempFileRemover();
  RegisterCountingAllocatorReporters();
  hooks.createSelfHostedCodeMemory();
  hooks.instantiateTelemetryService();
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  hooks.hangMonitorStartup();
  hooks.createScriptExecutionManager();
  if (aInitScriptContext) {
    hooks.initializeMainThreadScriptContext();
  }
  return BQ_OK;
}

// Starts a subset: threads, timers, the component manager, the cycle collector and a few hooks,
// without the directory service, the archives or the I/O interposer. A failed step returns its
// code in every type of process instead of crashing some of them. It neither tests nor sets
// sInitialized.
bqresult BQ_InitMinimalKelcom() {
  const KelcomStartupHooks& hooks = GetKelcomStartupHooks();
  MarkCurrentThreadAsMain();
  TimeStamp::Startup();
  hooks.refcountLoggingInit();
  if (!sAtomTableReady) {
    InitAtomTable();
    sAtomTableReady = true;
  }
  LogModuleManager::Init(0, nullptr);
  hooks.initCompanionLibrary();

  // The main thread's queue forwards to the task controller, so it exists first.
  if (!TaskController::Get()) {
    TaskController::Create();
  }
  bqresult rv = bqThreadManager::get().Init();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  WireThreadManagerNeighbours();
  rv = bqTimerImpl::Startup();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  CreateComponentManager();
  rv = InitComponentManager();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Here the collector comes after the manager's Init, while full start-up sets it up before.
  if (!hooks.cycleCollectorInit()) {
    return BQ_ERROR_UNEXPECTED;
  }
  SharedThreadPool::InitStatics();
  hooks.instantiateTelemetryService();
  hooks.hangMonitorStartup();
  return BQ_OK;
}

bqresult BQ_ShutdownKelcom(bqIServiceManager* aServiceManager) {
  return ShutdownKelcom(aServiceManager);
}
