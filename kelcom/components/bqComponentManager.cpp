/*
 * Finds component classes by class ID, contract ID or module ID, creates their instances and keeps
 * one shared service object per class. Lookups ask the StaticComponents tables first and then the
 * hashtables filled by RegisterFactory. mLock guards those tables and the list of services under
 * construction, and the request paths leave it before they call a factory or an object's
 * QueryInterface. InitGlobal publishes the manager and Init then loads static categories and
 * chrome manifests, whose parsed lines come back through EngineSink. ShutdownGlobal raises the
 * shutdown flag before FreeServices, which refuses to run without it, and then calls Shutdown.
 */
#include "kelcom/components/bqComponentManager.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/components/ManifestParser.h"
#include "kelcom/components/StaticComponents.h"
#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqStringEnumerator.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/HlvMemory.h"

using namespace halvane;
using namespace halvane::components;
using halvane::components::detail::EntryRef;
using halvane::components::detail::FactoryEntry;
using halvane::components::detail::PendingService;

namespace {

LazyLogModuleHandle sComponentManagerLog("bqComponentManager");
// Relaxed order is enough because the flag stands alone: no other data is published through it.
// InitGlobal clears it and ShutdownGlobal sets it; the instance and service getters refuse to work
// while it is set.
std::atomic<bool> gShuttingDown{false};

struct ManifestLocation {
  ManifestLocationType mType;
  FileLocation mLocation;
};

// The manifests to read, in order; created on first use, forgotten at shutdown. Main thread.
bqTArray<ManifestLocation>* sManifestLocations = nullptr;

// Callers that must tell "no list yet" from "empty list", such as GetManifestLocations, test
// sManifestLocations themselves, since a call here creates the list. Shutdown deletes the list and
// nulls the pointer, so a later call would start an empty one.
bqTArray<ManifestLocation>& ManifestLocations() {
  if (!sManifestLocations) {
    sManifestLocations = new bqTArray<ManifestLocation>();
  }
  return *sManifestLocations;
}

void FormatCID(const bqCID& aCID, bqID::BracedBuffer& aBuffer) { aCID.FormatBraced(aBuffer); }

}  // namespace

namespace halvane::components {

bool IsKelcomShuttingDown() { return gShuttingDown.load(std::memory_order_relaxed); }
void SetKelcomShuttingDown(bool aShuttingDown) {
  gShuttingDown.store(aShuttingDown, std::memory_order_relaxed);
}

void FileLocation::GetURIString(bqACString& aURI) const {
  bqCString path;
  AppendUtf16AsUtf8(path, mPath.Data(), mPath.Length(), 0);
  path.ReplaceCharInPlace('\\', '/');
  aURI.Truncate();
  if (!mEntry.IsEmpty()) aURI.AppendChars("jar:");
  aURI.AppendChars("file:///");
  aURI.AppendString(path);
  if (!mEntry.IsEmpty()) {
    aURI.AppendChars("!/");
    aURI.AppendString(mEntry);
  }
}

// Resolves a name against the directory that holds this location. Inside an archive the archive
// path stays and only the entry changes: x/b.manifest with c/d.manifest gives x/c/d.manifest. On
// disk, C:\app\b.manifest gives C:\app\c\d.manifest.
FileLocation FileLocation::Relative(const char* aRelative) const {
  FileLocation result;
  if (!mEntry.IsEmpty()) {
    result.mPath.AssignString(mPath);
    const uint32_t slash = mEntry.LastIndexOfChar('/');
    // The slash itself is kept, hence slash + 1. An entry without a slash lies at the archive's
    // root, so the result's entry stays empty until aRelative is appended.
    if (slash != bqCString::kNotFound) mEntry.CopySubstringTo(result.mEntry, 0, slash + 1);
    result.mEntry.AppendChars(aRelative);
    return result;
  }
  // Either kind of slash may end the directory part. The appended name has its forward slashes
  // turned into backslashes, while the copied directory part is left as it was.
  const uint32_t slash = mPath.LastIndexOfCharInSet(u"\\/", 2);
  if (slash != bqString::kNotFound) {
    mPath.CopySubstringTo(result.mPath, 0, slash + 1);
  }
  bqString relative;
  AppendUtf8AsUtf16(relative, aRelative, strlen(aRelative), 0);
  relative.ReplaceCharInPlace(u'/', u'\\');
  result.mPath.AppendString(relative);
  return result;
}

namespace {

// Receives what ParseManifest finds. A nested manifest goes back into DoRegisterManifest, which
// makes reading recursive, and a category line goes to the category manager with replacement
// allowed, so a later line overrides an earlier one for the same entry.
class EngineSink final : public ManifestSink {
 public:
  void RegisterManifest(ManifestLocationType aType, const FileLocation& aLocation,
                        bool aChromeOnly) override {
    // InitGlobal sets gComponentManager before it calls Init; otherwise nested manifests met while
    // Init reads the first ones would be dropped here.
    if (bqComponentManager* manager = bqComponentManager::gComponentManager) {
      manager->DoRegisterManifest(aType, aLocation, aChromeOnly);
    }
  }
  void AddCategoryEntry(const char* aCategory, const char* aEntry, const char* aValue) override {
    bqCString oldValue;
    // A category line that cannot be stored is dropped like a malformed one.
    (void)bqCategoryManager::GetSingleton()->AddCategoryEntry(
        aCategory, aEntry, aValue, bqCategoryManager::kReplace, oldValue);
  }
};

}  // namespace

ManifestSink& EngineManifestSink() {
  static EngineSink sSink;
  return sSink;
}

namespace detail {

// Compares the ID's bytes, not the pointers, so a caller's own copy of a class ID finds the entry.
// HashKey reads the same sizeof(bqCID) bytes, which keeps equal IDs in the same place. The key
// only borrows its ID: whatever holds the bytes must outlive the table entry.
bool CIDPointerKey::KeyEquals(KeyTypePointer aKey) const {
  return memcmp(aKey, mKey, sizeof(bqCID)) == 0;
}

uint32_t CIDPointerKey::HashKey(KeyTypePointer aKey) {
  return StaticHash(aKey, sizeof(bqCID), 0x811C9DC5u);
}

// Hashes by length, without relying on a terminator, so a dependent string wrapped around a
// caller's characters hashes like the owned copy in the table.
uint32_t OwnedCStringKey::HashKey(KeyTypePointer aKey) {
  return StaticHash(aKey->Data(), aKey->Length(), 0x811C9DC5u);
}

// A set mModule decides; otherwise mEntry must be set, so an empty reference may not be asked for
// its class ID or its service. The returned ID lives in the module or the entry, which is why the
// pending-service records can point at it.
const bqCID& EntryRef::CID() const { return mModule ? mModule->mCID : mEntry->mCID; }

// Returns a borrowed pointer. Callers read it while holding the monitor and take their own
// reference before leaving, because UnregisterFactory on another thread may drop the stored one.
bqISupports* EntryRef::ServiceObject() const {
  return mModule ? mModule->GetServiceInstance() : mEntry->mServiceObject.get();
}

}  // namespace detail

}  // namespace halvane::components

// Owns one reference, handed over by forget() in InitGlobal and given back by Release in
// ShutdownGlobal.
bqComponentManager* bqComponentManager::gComponentManager = nullptr;

// Holds mLock and remembers whether it does, so that the service path can give the lock up
// around component code and take it again.
class bqComponentManager::MonitorGuard {
 public:
  // The destructor leaves the monitor only if the guard still holds it. Functions can therefore
  // return early from either state, as GetServiceLocked does, without a second Exit.
  explicit MonitorGuard(ReentrantMonitor& aMonitor) : mMonitor(aMonitor) { Lock(); }
  ~MonitorGuard() {
    if (mHeld) {
      Unlock();
    }
  }
  void Lock() {
    mMonitor.Enter();
    mHeld = true;
  }
  void Unlock() {
    mHeld = false;
    mMonitor.Exit();
  }
  bool IsHeld() const { return mHeld; }
  void Wait() { mMonitor.Wait(); }
  void NotifyAll() { mMonitor.NotifyAll(); }

 private:
  ReentrantMonitor& mMonitor;
  bool mHeld = false;
};

BQ_IMPL_QUERY_INTERFACE(bqComponentManager, bqIComponentManager, bqIServiceManager,
                        bqIComponentRegistrar, bqISupportsWeakReference, bqIInterfaceRequestor,
                        bqIMemoryReporter)
BQ_IMPL_ADDREF(bqComponentManager)
BQ_IMPL_RELEASE(bqComponentManager)

bqComponentManager::bqComponentManager() : mLock("bqComponentManager.mLock") {}

// Covers a manager released without ShutdownGlobal: Shutdown runs here unless it has completed
// already. The entries are deleted last, since mFactories and mContractIDs hold plain pointers to
// them and are emptied by Shutdown.
bqComponentManager::~bqComponentManager() {
  HLV_LOG(sComponentManagerLog, LogLevel::Debug, "bqComponentManager: Beginning destruction.");
  if (mStatus != kShutdownComplete) {
    // Shutting down: a second shutdown or a thread already gone is no failure here.
    (void)Shutdown();
  }
  HLV_LOG(sComponentManagerLog, LogLevel::Debug, "bqComponentManager: Destroyed.");
  for (FactoryEntry* entry : mAllEntries) {
    delete entry;
  }
}

// Fails when a manager exists already, so a second call cannot replace it and lose its reference.
bqresult bqComponentManager::InitGlobal() {
  if (gComponentManager) {
    return BQ_ERROR_UNEXPECTED;
  }
  SetKelcomShuttingDown(false);
  gComponentManager = RefPtr<bqComponentManager>(new bqComponentManager()).forget();
  return gComponentManager->Init();
}

void bqComponentManager::ShutdownGlobal() {
  bqComponentManager* manager = gComponentManager;
  if (!manager) {
    return;
  }
  // From here on, requests for instances and services fail, so component code that runs while
  // services are released cannot bring new ones to life through those calls.
  SetKelcomShuttingDown(true);
  // Dropping the services cannot be undone or retried; shutdown goes on either way.
  (void)manager->FreeServices();
  // Shutting down: a second shutdown or a thread already gone is no failure here.
  (void)manager->Shutdown();
  // The global is cleared before the last step, so code reached from the destructor finds no
  // manager instead of one being destroyed.
  gComponentManager = nullptr;
  manager->Release();
}

// Static modules win over registered factories. The caller must hold mLock while mFactories is
// read; the result stays usable afterwards because entries are kept in mAllEntries until the
// manager is destroyed.
EntryRef bqComponentManager::LookupByCID(const bqCID& aClass) {
  EntryRef result;
  result.mModule = StaticComponents::ModuleByCID(aClass);
  if (!result.mModule) {
    if (FactoryEntry** entry = mFactories.Lookup(&aClass)) {
      result.mEntry = *entry;
    }
  }
  return result;
}

EntryRef bqComponentManager::LookupByContractID(const bqACString& aContractID) {
  EntryRef result;
  result.mModule = StaticComponents::LookupContractID(aContractID);
  if (!result.mModule) {
    if (FactoryEntry** entry = mContractIDs.Lookup(aContractID)) {
      // UnregisterFactory empties an entry but leaves its contract IDs in mContractIDs. An entry
      // with neither factory nor service is therefore treated as not registered.
      if ((*entry)->mFactory || (*entry)->mServiceObject) {
        result.mEntry = *entry;
      }
    }
  }
  return result;
}

// Returns null for an empty reference. For a static module a new factory is made, and dont_AddRef
// takes over the reference it comes with; for a registered entry the stored factory gets one more
// reference, so it survives an UnregisterFactory after the monitor is left.
RefPtr<bqIFactory> bqComponentManager::FindFactory(const EntryRef& aEntry) {
  if (aEntry.mModule) {
    return RefPtr<bqIFactory>::dont_AddRef(
        StaticComponents::NewStaticModuleFactory(aEntry.mModule->ID()));
  }
  return aEntry.mEntry ? aEntry.mEntry->mFactory : nullptr;
}

bqresult bqComponentManager::GetClassObject(const bqCID& aClass, const bqIID& aIID,
                                            void** aResult) {
  bqID::BracedBuffer text;
  FormatCID(aClass, text);
  HLV_LOG(sComponentManagerLog, LogLevel::Debug, "bqComponentManager: GetClassObject(%s)", text);
  RefPtr<bqIFactory> factory;
  {
    // The inner scope ends the guard before QueryInterface runs, so the factory's code does not
    // execute under mLock. The instance creators below use the same pattern.
    MonitorGuard lock(mLock);
    factory = FindFactory(LookupByCID(aClass));
  }
  bqresult rv = factory ? factory->QueryInterface(aIID, aResult) : BQ_ERROR_FACTORY_NOT_REGISTERED;
  HLV_LOG(sComponentManagerLog, LogLevel::Warning, "\t\tGetClassObject() %s",
          BQ_SUCCEEDED(rv) ? "succeeded" : "FAILED");
  return rv;
}

bqresult bqComponentManager::GetClassObjectByContractID(const char* aContractID, const bqIID& aIID,
                                                        void** aResult) {
  if (!aContractID || !aResult) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  HLV_LOG(sComponentManagerLog, LogLevel::Debug,
          "bqComponentManager: GetClassObjectByContractID(%s)", aContractID);
  RefPtr<bqIFactory> factory;
  {
    MonitorGuard lock(mLock);
    factory = FindFactory(LookupByContractID(bqDependentCString(aContractID)));
  }
  bqresult rv = factory ? factory->QueryInterface(aIID, aResult) : BQ_ERROR_FACTORY_NOT_REGISTERED;
  HLV_LOG(sComponentManagerLog, LogLevel::Warning, "\t\tGetClassObjectByContractID() %s",
          BQ_SUCCEEDED(rv) ? "succeeded" : "FAILED");
  return rv;
}

// The factory is taken by value, so the reference is dropped when this returns. Callers null
// *aResult beforehand.
bqresult bqComponentManager::CreateFromFactory(RefPtr<bqIFactory> aFactory, const bqIID& aIID,
                                               void** aResult) {
  if (!aFactory) {
    return BQ_ERROR_FACTORY_NOT_REGISTERED;
  }
  bqresult rv = aFactory->CreateInstance(aIID, aResult);
  // A factory that reports success but delivers no object is turned into a failure, so callers
  // that see success can use the pointer.
  if (BQ_SUCCEEDED(rv) && !*aResult) {
    rv = BQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  return rv;
}

bqresult bqComponentManager::CreateInstance(const bqCID& aClass, const bqIID& aIID,
                                            void** aResult) {
  if (IsKelcomShuttingDown()) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (!aResult) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  *aResult = nullptr;
  RefPtr<bqIFactory> factory;
  {
    MonitorGuard lock(mLock);
    factory = FindFactory(LookupByCID(aClass));
  }
  const bqresult rv = CreateFromFactory(std::move(factory), aIID, aResult);
  // Formatting the class ID is work that serves only the log, so the level is tested first.
  if (sComponentManagerLog.ShouldLog(LogLevel::Warning)) {
    bqID::BracedBuffer text;
    FormatCID(aClass, text);
    HLV_LOG(sComponentManagerLog, LogLevel::Warning, "bqComponentManager: CreateInstance(%s) %s",
            text, BQ_SUCCEEDED(rv) ? "succeeded" : "FAILED");
  }
  return rv;
}

bqresult bqComponentManager::CreateInstanceByContractID(const char* aContractID, const bqIID& aIID,
                                                        void** aResult) {
  if (IsKelcomShuttingDown()) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (!aContractID || !aResult) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  *aResult = nullptr;
  RefPtr<bqIFactory> factory;
  {
    MonitorGuard lock(mLock);
    factory = FindFactory(LookupByContractID(bqDependentCString(aContractID)));
  }
  const bqresult rv = CreateFromFactory(std::move(factory), aIID, aResult);
  HLV_LOG(sComponentManagerLog, LogLevel::Warning,
          "bqComponentManager: CreateInstanceByContractID(%s) %s", aContractID,
          BQ_SUCCEEDED(rv) ? "succeeded" : "FAILED");
  return rv;
}

// Walks the list without mLock, as the list belongs to the main thread. A location whose URI
// cannot be made is skipped, so the array may be shorter than the list.
bqresult bqComponentManager::GetManifestLocations(bqIArray** aLocations) {
  if (!aLocations) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  if (!sManifestLocations) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  RefPtr<bqArray> array = bqArray::Create();
  for (const ManifestLocation& location : *sManifestLocations) {
    bqCString uri;
    location.mLocation.GetURIString(uri);
    RefPtr<bqISupports> object;
    if (BQ_SUCCEEDED(GetComponentsHooks().newURI(uri, getter_AddRefs(object)))) {
      // Appending fails only without memory; that location is then left out.
      (void)array->AppendElement(object);
    }
  }
  *aLocations = array.forget();
  return BQ_OK;
}

bqresult bqComponentManager::GetComponentESModules(bqIUTF8StringEnumerator** aResult) {
  bqTArray<bqCString> urls;
  for (uint32_t offset : StaticComponents::ScriptModuleURLOffsets()) {
    urls.AppendElement(bqCString(StaticComponents::String(offset)));
  }
  // The enumerator adopts the heap array, so the strings are moved into one allocated for it
  // instead of being copied again.
  return NewAdoptingUTF8StringEnumerator(aResult, new bqTArray<bqCString>(std::move(urls)));
}

// Returns the stored service or creates it, letting at most one thread at a time construct a given
// class. It must be entered with the guard held; on success the monitor has been left, while on
// some failures the guard's destructor leaves it. aEntry must not be empty.
bqresult bqComponentManager::GetServiceLocked(MonitorGuard& aLock, const EntryRef& aEntry,
                                              const bqIID& aIID, void** aResult) {
  if (!aLock.IsHeld()) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  if (bqISupports* service = aEntry.ServiceObject()) {
    // The reference is taken before the monitor is left. Without it, another thread could
    // unregister the class and release the last reference before QueryInterface runs.
    RefPtr<bqISupports> held(service);
    aLock.Unlock();
    return held->QueryInterface(aIID, aResult);
  }

  KTThread* const current = KT_GetCurrentThread();
  const bqCID& cid = aEntry.CID();
  // The search starts afresh after each wait, because Wait lets other threads change
  // mPendingServices and a record pointer from before it may be stale. Suppose thread A is
  // constructing a class and B asks for it: B finds A's record and waits, A removes the record and
  // wakes it, and B finds no record and leaves the loop.
  for (;;) {
    const PendingService* pending = nullptr;
    for (const PendingService& record : mPendingServices) {
      if (memcmp(record.mCID, &cid, sizeof(bqCID)) == 0) {
        pending = &record;
        break;
      }
    }
    if (!pending || !pending->mThread) {
      break;
    }
    if (pending->mThread == current) {
      // The service asked for itself while being constructed.
      return BQ_ERROR_NOT_AVAILABLE;
    }
    aLock.Wait();
  }

  // A thread that waited usually finds the service here. If the other thread's construction failed
  // there is still none, and this thread goes on to try for itself.
  if (bqISupports* service = aEntry.ServiceObject()) {
    RefPtr<bqISupports> held(service);
    aLock.Unlock();
    return held->QueryInterface(aIID, aResult);
  }

  // The record must be in place before the monitor is left, or a second thread could start
  // constructing the same class. It also lets this thread be recognised if construction asks for
  // the same service again.
  mPendingServices.AppendElement(PendingService{&cid, current});
  // Holds the factory across the unlocked stretch, since UnregisterFactory may clear the entry
  // meanwhile. An entry that was unregistered while this thread waited has no factory any more and
  // ends in BQ_ERROR_FAILURE below.
  RefPtr<bqIFactory> factory = aEntry.mEntry ? aEntry.mEntry->mFactory : nullptr;
  aLock.Unlock();

  void* created = nullptr;
  bqresult rv;
  if (aEntry.mModule) {
    rv = StaticComponents::CreateInstanceForModule(aEntry.mModule->ID(), aIID, &created);
  } else if (factory) {
    rv = factory->CreateInstance(aIID, &created);
  } else {
    rv = BQ_ERROR_FAILURE;
  }
  // Dropped while the monitor is free, because this may be the last reference and would then run
  // the factory's destructor.
  factory = nullptr;

  // The record is removed and the waiters are woken before rv is examined, so a failed
  // construction does not leave them waiting. On success they still cannot look before the service
  // is stored, because the monitor stays held until then.
  aLock.Lock();
  for (uint32_t i = 0; i < mPendingServices.Length(); ++i) {
    if (memcmp(mPendingServices[i].mCID, &cid, sizeof(bqCID)) == 0) {
      mPendingServices.RemoveElementAt(i);
      break;
    }
  }
  aLock.NotifyAll();

  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (!created) {
    return BQ_ERROR_SERVICE_NOT_AVAILABLE;
  }
  // The object was created for aIID, so its interface pointer is also a bqISupports.
  bqISupports* object = static_cast<bqISupports*>(created);
  // The reference that came with creation goes to the caller through aResult; the one added here
  // belongs to the stored service.
  object->AddRef();
  if (aEntry.mModule) {
    aEntry.mModule->SetServiceInstance(object);
    aLock.Unlock();
  } else {
    // dont_AddRef takes over the reference just added, and the swap leaves any earlier service in
    // previous. That one is released at the end of this block, after Unlock, so its destructor
    // does not run under mLock.
    RefPtr<bqISupports> previous = RefPtr<bqISupports>::dont_AddRef(object);
    std::swap(previous, aEntry.mEntry->mServiceObject);
    aLock.Unlock();
  }
  *aResult = created;
  return BQ_OK;
}

bqresult bqComponentManager::GetService(const bqCID& aClass, const bqIID& aIID, void** aResult) {
  if (IsKelcomShuttingDown()) {
    return BQ_ERROR_UNEXPECTED;
  }
  MonitorGuard lock(mLock);
  const EntryRef entry = LookupByCID(aClass);
  if (!entry) {
    return BQ_ERROR_FACTORY_NOT_REGISTERED;
  }
  return GetServiceLocked(lock, entry, aIID, aResult);
}

bqresult bqComponentManager::GetServiceByContractID(const char* aContractID, const bqIID& aIID,
                                                    void** aResult) {
  if (IsKelcomShuttingDown()) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (!aContractID) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  MonitorGuard lock(mLock);
  const EntryRef entry = LookupByContractID(bqDependentCString(aContractID));
  if (!entry) {
    return BQ_ERROR_FACTORY_NOT_REGISTERED;
  }
  return GetServiceLocked(lock, entry, aIID, aResult);
}

// Valid IDs are the indexes of the module table, so with 10 modules 9 is accepted and 10 is
// refused.
bqresult bqComponentManager::GetServiceByModuleID(uint16_t aModuleID, const bqIID& aIID,
                                                  void** aResult) {
  if (IsKelcomShuttingDown()) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (aModuleID >= StaticComponents::Modules().size()) {
    return BQ_ERROR_FACTORY_NOT_REGISTERED;
  }
  const StaticModule& module = StaticComponents::Modules()[aModuleID];
  MonitorGuard lock(mLock);
  EntryRef entry;
  // An overridable module is looked up by its contract ID, so that a factory registered for that
  // contract at run time is found in its place. Other modules are used directly, provided they are
  // active.
  if (module.Overridable()) {
    entry = LookupByContractID(bqDependentCString(module.ModuleContractID()));
  } else if (module.Active()) {
    entry.mModule = &module;
  }
  if (!entry) {
    return BQ_ERROR_FACTORY_NOT_REGISTERED;
  }
  return GetServiceLocked(lock, entry, aIID, aResult);
}

// Answers without creating anything. An empty entry or a service not yet made gives false with
// BQ_OK; a live service that lacks the interface gives false with the error from QueryInterface.
bqresult bqComponentManager::IsInstantiated(const EntryRef& aEntry, const bqIID& aIID,
                                            bool* aResult) {
  *aResult = false;
  RefPtr<bqISupports> service;
  {
    MonitorGuard lock(mLock);
    if (aEntry) {
      service = aEntry.ServiceObject();
    }
  }
  if (!service) {
    return BQ_OK;
  }
  void* answer = nullptr;
  const bqresult rv = service->QueryInterface(aIID, &answer);
  if (answer) {
    *aResult = true;
    // Only the existence of the interface matters, so the reference QueryInterface added is
    // returned at once.
    static_cast<bqISupports*>(answer)->Release();
  }
  return rv;
}

bqresult bqComponentManager::IsServiceInstantiated(const bqCID& aClass, const bqIID& aIID,
                                                   bool* aResult) {
  if (IsKelcomShuttingDown()) {
    return BQ_ERROR_UNEXPECTED;
  }
  EntryRef entry;
  {
    MonitorGuard lock(mLock);
    entry = LookupByCID(aClass);
  }
  return IsInstantiated(entry, aIID, aResult);
}

bqresult bqComponentManager::IsServiceInstantiatedByContractID(const char* aContractID,
                                                               const bqIID& aIID, bool* aResult) {
  if (IsKelcomShuttingDown()) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (!aContractID) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  EntryRef entry;
  {
    MonitorGuard lock(mLock);
    entry = LookupByContractID(bqDependentCString(aContractID));
  }
  return IsInstantiated(entry, aIID, aResult);
}

// Records the file as an extension manifest. A successful return says only that the path could be
// had; a manifest that cannot be read is logged and not reported to the caller.
bqresult bqComponentManager::AutoRegister(bqIFile* aLocation) {
  if (!aLocation) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  FileLocation location;
  bqresult rv = aLocation->GetPath(location.mPath);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  AddManifestLocation(ManifestLocationType::Extension, location);
  return BQ_OK;
}

// With a factory, adds a new class and optionally a contract ID for it. Without one, it only maps
// the contract ID to a class that exists already. The unnamed parameter is ignored.
bqresult bqComponentManager::RegisterFactory(const bqCID& aClass, const char*,
                                             const char* aContractID, bqIFactory* aFactory) {
  if (!aFactory) {
    // Re-point a contract ID at a class that is registered already.
    if (!aContractID) {
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    const bqDependentCString contract(aContractID);
    MonitorGuard lock(mLock);
    if (FactoryEntry** entry = mFactories.Lookup(&aClass)) {
      // Lookups ask the static contracts first, so the static one has to be invalidated or the new
      // mapping would stay hidden behind it.
      StaticComponents::InvalidateContractID(contract, true);
      mContractIDs.InsertOrUpdate(contract, *entry);
      return BQ_OK;
    }
    // The opposite direction: the static contract is made valid again, and the run-time mapping
    // for the same name is removed so that it does not linger.
    if (StaticComponents::ModuleByCID(aClass) &&
        StaticComponents::InvalidateContractID(contract, false)) {
      mContractIDs.Remove(contract);
      return BQ_OK;
    }
    return BQ_ERROR_FACTORY_NOT_REGISTERED;
  }

  auto* entry = new FactoryEntry{aClass, aFactory, nullptr};
  MonitorGuard lock(mLock);
  if (mFactories.Contains(&aClass) || StaticComponents::ModuleByCID(aClass)) {
    // The entry was built before the monitor was taken and holds a reference to aFactory. It is
    // deleted after leaving, so that releasing the factory does not happen under mLock.
    lock.Unlock();
    delete entry;
    return BQ_ERROR_FACTORY_EXISTS;
  }
  // mAllEntries owns the entry from here until the manager is destroyed, even after
  // UnregisterFactory, so pointers kept in mContractIDs or in an EntryRef do not dangle.
  mAllEntries.AppendElement(entry);
  if (aContractID) {
    const bqDependentCString contract(aContractID);
    mContractIDs.InsertOrUpdate(contract, entry);
    StaticComponents::InvalidateContractID(contract, true);
  }
  // The key is the entry's own copy of the class ID. A pointer to aClass would dangle once the
  // caller's ID is gone.
  mFactories.InsertOrUpdate(&entry->mCID, entry);
  return BQ_OK;
}

// The caller must name the factory that is registered, so one party cannot remove another's. The
// entry itself stays in mAllEntries, emptied, and LookupByContractID skips it from then on.
bqresult bqComponentManager::UnregisterFactory(const bqCID& aClass, bqIFactory* aFactory) {
  RefPtr<bqIFactory> factory;
  RefPtr<bqISupports> service;
  {
    MonitorGuard lock(mLock);
    FactoryEntry** found = mFactories.Lookup(&aClass);
    if (!found || (*found)->mFactory.get() != aFactory) {
      return BQ_ERROR_FACTORY_NOT_REGISTERED;
    }
    FactoryEntry* entry = *found;
    mFactories.Remove(&aClass);
    factory = std::move(entry->mFactory);
    service = std::move(entry->mServiceObject);
  }
  // Both are released here, after the monitor was left.
  return BQ_OK;
}

bqresult bqComponentManager::IsCIDRegistered(const bqCID& aClass, bool* aResult) {
  MonitorGuard lock(mLock);
  *aResult = StaticComponents::ModuleByCID(aClass) || mFactories.Contains(&aClass);
  return BQ_OK;
}

bqresult bqComponentManager::IsContractIDRegistered(const char* aContractID, bool* aResult) {
  if (!aContractID) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  MonitorGuard lock(mLock);
  *aResult = bool(LookupByContractID(bqDependentCString(aContractID)));
  return BQ_OK;
}

// Appends to aResult without clearing it. Overridden static contracts are skipped, so a contract
// replaced at run time is not listed a second time.
bqresult bqComponentManager::GetContractIDs(bqTArray<bqCString>& aResult) {
  MonitorGuard lock(mLock);
  for (auto iter = mContractIDs.Iter(); !iter.Done(); iter.Next()) {
    aResult.AppendElement(bqCString(iter.Key()));
  }
  const auto contracts = StaticComponents::Contracts();
  for (size_t i = 0; i < contracts.size(); ++i) {
    if (!StaticComponents::IsContractOverridden(i)) {
      aResult.AppendElement(bqCString(StaticComponents::ContractIDOf(contracts[i])));
    }
  }
  return BQ_OK;
}

// On success the caller owns the heap copy. An unknown contract sets *aResult to null, but a null
// argument returns before anything is written.
bqresult bqComponentManager::ContractIDToCID(const char* aContractID, bqCID** aResult) {
  if (!aContractID || !aResult) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  MonitorGuard lock(mLock);
  const EntryRef entry = LookupByContractID(bqDependentCString(aContractID));
  if (!entry) {
    *aResult = nullptr;
    return BQ_ERROR_FACTORY_NOT_REGISTERED;
  }
  *aResult = entry.CID().CopyToHeap();
  return BQ_OK;
}

void bqComponentManager::NotifyManifestsLoaded() {
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverServiceInstance()) {
    // An observer's failure does not concern the notifier.
    (void)obs->NotifyObservers(nullptr, "chrome-manifests-loaded", nullptr);
  }
}

bqresult bqComponentManager::Init() {
  const ComponentsHooks& hooks = GetComponentsHooks();
  const uint32_t processType = hooks.currentProcessType();
  StaticComponents::FillProcessSelectorTable(processType);

  FileLocation engineDir;
  FileLocation appDir;
  const bool haveEngineDir = hooks.getDirectory("ZreD", engineDir.mPath);
  const bool haveAppDir = hooks.getDirectory("XCurProcD", appDir.mPath);

  bqCategoryManager* categories = bqCategoryManager::GetSingleton();
  // Keeps the bulk loading below from announcing each added entry; this covers the category lines
  // of the manifests as well. It is switched back near the end of Init.
  categories->SuppressNotifications(true);
  for (const StaticCategory& category : StaticComponents::Categories()) {
    for (const StaticCategoryEntry& entry : category.Entries()) {
      if (entry.Active()) {
        bqCString oldValue;
        // Static entries go once into an empty table; a refused one is left out.
        (void)categories->AddCategoryEntry(category.Name(), entry.Entry(), entry.Value(),
                                           bqCategoryManager::kReplace, oldValue,
                                           bqCategoryManager::kStaticStrings);
      }
    }
  }

  // For other process types no manifest is read here and chrome-manifests-loaded is not sent from
  // Init.
  if (processType == 0 || processType == 2) {
    mScriptComponentsAllowed = true;
    bqTArray<ManifestLocation>& locations = ManifestLocations();
    auto manifestIn = [](const FileLocation& aDir) {
      FileLocation result;
      result.mPath.AssignString(aDir.mPath);
      if (!result.mPath.IsEmpty() && result.mPath.CharAt(result.mPath.Length() - 1) != u'\\') {
        result.mPath.AppendChar(u'\\');
      }
      result.mPath.AppendChars(u"chrome.manifest");
      return result;
    };
    if (haveEngineDir) {
      locations.AppendElement(
          ManifestLocation{ManifestLocationType::Application, manifestIn(engineDir)});
    }
    // When both directories are the same, the manifest is listed once; otherwise it would be read
    // twice. The archive paths below get the same test.
    if (haveAppDir && !(haveEngineDir && appDir.mPath.EqualsString(engineDir.mPath))) {
      locations.AppendElement(
          ManifestLocation{ManifestLocationType::Application, manifestIn(appDir)});
    }
    // The manifests inside the engine's and the application's archives.
    bqString enginePath;
    const bool haveEngineArchive = hooks.getArchivePath(false, enginePath);
    if (haveEngineArchive) {
      locations.AppendElement(ManifestLocation{
          ManifestLocationType::Application,
          FileLocation{bqString(enginePath), bqCString("chrome.manifest")}});
    }
    bqString appPath;
    if (hooks.getArchivePath(true, appPath) &&
        !(haveEngineArchive && appPath.EqualsString(enginePath))) {
      locations.AppendElement(
          ManifestLocation{ManifestLocationType::Application,
                           FileLocation{bqString(appPath), bqCString("chrome.manifest")}});
    }
    // Reading may append further locations; walk by index.
    for (uint32_t i = 0; i < locations.Length(); ++i) {
      // A copy is needed because reading this manifest may append to the array and move its
      // storage, which would leave a reference into it dangling.
      const ManifestLocation location{locations[i].mType, locations[i].mLocation.Copy()};
      DoRegisterManifest(location.mType, location.mLocation, false);
    }
    NotifyManifestsLoaded();
  }

  categories->SuppressNotifications(false);
  HLV_LOG(sComponentManagerLog, LogLevel::Debug, "bqComponentManager: Initialized.");
  // Set only after the loop above. Until then AddManifestLocation merely appends and the loop
  // reaches the new location by index; with kNormal set earlier, such a manifest would be read
  // both at once and again by the loop.
  mStatus = kNormal;
  // Without a reporter manager nobody asks for the managers' memory.
  (void)halvane::AddWeakMemoryReporter(this);
  (void)halvane::AddWeakMemoryReporter(categories);
  return BQ_OK;
}

// The list keeps its own copy, so that RereadChromeManifests can read the location again later.
// Reading happens at once only in the normal state.
void bqComponentManager::AddManifestLocation(ManifestLocationType aType,
                                             const FileLocation& aLocation) {
  ManifestLocations().AppendElement(
      ManifestLocation{aType, aLocation.Copy()});
  if (mStatus == kNormal) {
    DoRegisterManifest(aType, aLocation, false);
  }
}

void bqComponentManager::DoRegisterManifest(ManifestLocationType aType,
                                            const FileLocation& aLocation, bool aChromeOnly) {
  // A manifest that names itself, directly or through others, would be read without end; one
  // already being read is refused.
  static bqTArray<bqString>* sBeingRead = new bqTArray<bqString>();
  // The URI serves as the manifest's identity, covering both the file and the entry inside an
  // archive. If a names b and b names a, the list holds a and b when a comes up again, and that
  // third read is refused.
  bqCString self;
  aLocation.GetURIString(self);
  bqString selfWide;
  AppendUtf8AsUtf16(selfWide, self.get(), self.Length(), 0);
  for (const bqString& path : *sBeingRead) {
    if (path.EqualsString(selfWide)) {
      bqCString uri;
      aLocation.GetURIString(uri);
      LogMessage("Ignoring chrome manifest '%s', which is being read already.", uri.get());
      return;
    }
  }
  // Works as a stack: nested reads add and remove their own elements before this one is removed,
  // so the last element is the one added here. Once removed, the same manifest can be read again,
  // which RereadChromeManifests needs.
  sBeingRead->AppendElement(selfWide);
  ReadAndParseManifest(aType, aLocation, aChromeOnly);
  sBeingRead->RemoveLastElement();
}

void bqComponentManager::ReadAndParseManifest(ManifestLocationType aType,
                                              const FileLocation& aLocation, bool aChromeOnly) {
  bqCString text;
  // An empty entry means a plain file on disk; otherwise the text comes from inside the archive at
  // mPath. Either failure is logged and the manifest is skipped.
  const bqresult read = aLocation.mEntry.IsEmpty()
                            ? ReadManifestFile(aLocation.mPath, text)
                            : (GetComponentsHooks().readArchiveEntry(aLocation.mPath,
                                                                     aLocation.mEntry, text)
                                   ? BQ_OK
                                   : BQ_ERROR_FILE_NOT_FOUND);
  if (BQ_FAILED(read)) {
    bqCString uri;
    aLocation.GetURIString(uri);
    LogMessage("Could not read chrome manifest '%s'.", uri.get());
    return;
  }
  // The parser gets the writable buffer of the local text. It reports to the sink, which may come
  // back into DoRegisterManifest for a nested manifest while this text is still in use.
  ParseManifest(EngineManifestSink(), aType, aLocation, text.BeginWriting(), aChromeOnly);
}

void bqComponentManager::RereadChromeManifests(bool aChromeOnly) {
  if (sManifestLocations) {
    // Walks by index, reads the length anew and copies each location, as in Init, because parsing
    // may lengthen the list.
    for (uint32_t i = 0; i < sManifestLocations->Length(); ++i) {
      const ManifestLocation location{(*sManifestLocations)[i].mType,
                                      (*sManifestLocations)[i].mLocation.Copy()};
      DoRegisterManifest(location.mType, location.mLocation, aChromeOnly);
    }
  }
  NotifyManifestsLoaded();
}

bqresult bqComponentManager::FreeServices() {
  if (!IsKelcomShuttingDown()) {
    return BQ_ERROR_FAILURE;
  }
  // Only the references are dropped. The entries stay because mFactories and mContractIDs still
  // point to them until Shutdown clears both.
  for (FactoryEntry* entry : mAllEntries) {
    entry->mFactory = nullptr;
    entry->mServiceObject = nullptr;
  }
  StaticComponents::ReleaseServiceSlots();
  return BQ_OK;
}

namespace {

// A string's heap buffer, when no other string shares it.
size_t UnsharedStringSize(const bqACString& aText) {
  // A string without a shared buffer counts as 0, and so does one whose buffer is read-only, since
  // other strings may be using it and it would be counted more than once.
  if (halvane::StringBuffer* buffer = aText.GetStringBuffer()) {
    return buffer->IsReadonly() ? 0 : hlv_malloc_size_of(buffer);
  }
  return 0;
}

template <class E>
size_t ArrayStorageSize(const bqTArray<E>& aArray) {
  // An empty array's header and an auto buffer are not heap blocks of their own, so
  // hlv_malloc_size_of must not be asked about them.
  return aArray.HasEmptyHeader() || aArray.UsesAutoBuffer() ? 0
                                                            : hlv_malloc_size_of(aArray.Header());
}

}  // namespace

bqresult bqComponentManager::CollectReports(bqIHandleReportCallback* aHandleReport,
                                            bqISupports* aData, bool) {
  size_t amount = hlv_malloc_size_of(this);
  {
    MonitorGuard lock(mLock);
    amount += mFactories.RawTable().ShallowSizeOfExcludingThis(hlv_malloc_size_of);
    amount += mContractIDs.RawTable().ShallowSizeOfExcludingThis(hlv_malloc_size_of);
    // Entries are measured through mFactories, where a class appears once. mContractIDs may lead
    // to the same entry under several names, so only its key strings are added.
    for (auto iter = mFactories.Iter(); !iter.Done(); iter.Next()) {
      amount += hlv_malloc_size_of(iter.Data());
    }
    for (auto iter = mContractIDs.Iter(); !iter.Done(); iter.Next()) {
      amount += UnsharedStringSize(iter.Key());
    }
    if (sManifestLocations) {
      amount += hlv_malloc_size_of(sManifestLocations) + ArrayStorageSize(*sManifestLocations);
    }
    amount += ArrayStorageSize(mPendingServices);
  }
  // The callback is foreign code and is called after the monitor has been left.
  return aHandleReport->Callback(bqCString(), bqCString("explicit/kelcom/component-manager"),
                                 KIND_HEAP, UNITS_BYTES, int64_t(amount),
                                 bqCString("Memory used for the Kelcom component manager."), aData);
}

bqresult bqComponentManager::Shutdown() {
  mStatus = kShutdownInProgress;
  HLV_LOG(sComponentManagerLog, LogLevel::Debug, "bqComponentManager: Beginning Shutdown.");
  (void)halvane::RemoveWeakMemoryReporter(this);  // the reporter manager may be gone already
  {
    // Clears only the tables; the entries they point to are deleted by the destructor. The unload
    // functions run afterwards, outside the monitor.
    MonitorGuard lock(mLock);
    mContractIDs.Clear();
    mFactories.Clear();
  }
  StaticComponents::CallUnloadFuncs();
  delete sManifestLocations;
  // Nulling the pointer makes a repeated Shutdown harmless here, as deleting null does nothing,
  // and lets GetManifestLocations report that there is no list.
  sManifestLocations = nullptr;
  mStatus = kShutdownComplete;
  HLV_LOG(sComponentManagerLog, LogLevel::Debug, "bqComponentManager: Shutdown complete.");
  return BQ_OK;
}
