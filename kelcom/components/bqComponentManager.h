// bqComponentManager: the process-wide registry through which the engine obtains components, by
// class ID or contract ID, from the static table first and then from factories registered at
// run time. Each service is created at most once per process, also when two threads ask for it
// at the same time; the manager's monitor is never held while component code runs.
//
// Start-up calls bqComponentManager::InitGlobal on the main thread, shutdown ShutdownGlobal;
// everything else may be called from any thread. Most code goes through bqComponentUtils.h.
#ifndef KELCOM_COMPONENTS_BQCOMPONENTMANAGER_H_
#define KELCOM_COMPONENTS_BQCOMPONENTMANAGER_H_

#include <stdint.h>

#include "kelcom/components/bqIComponentManager.h"
#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/ReentrantMonitor.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::components {

struct StaticModule;

// Where a manifest lives: a file on disk, by its Windows path.
struct FileLocation {
  bqString mPath;
  // An entry inside the archive at mPath ("chrome.manifest" of "omni.ja"); empty for a plain file.
  bqCString mEntry;

  // The location as a "file:///C:/..." URI string, or "jar:file:///C:/...!/entry" for an entry.
  void GetURIString(bqACString& aURI) const;
  // aRelative resolved against the directory of this location (inside the archive for an entry).
  FileLocation Relative(const char* aRelative) const;
  FileLocation Copy() const { return FileLocation{bqString(mPath), bqCString(mEntry)}; }
};

enum class ManifestLocationType : uint32_t { Application = 0, Extension = 1 };

class ManifestSink;
// The sink of the manifests the engine reads: a "manifest" line is read through the process's
// component manager (none yet: the line is dropped), a "category" line is stored in the category
// manager, replacing an entry of the same name.
ManifestSink& EngineManifestSink();

// The process-wide "shutting down" flag that the component-model shutdown raises; while it is
// set, instances and services are no longer handed out.
bool IsKelcomShuttingDown();
void SetKelcomShuttingDown(bool aShuttingDown);

namespace detail {

// One class registered at run time. Entries live until the manager is destroyed, because
// contract IDs keep pointing at them after unregistration.
struct FactoryEntry {
  bqCID mCID;
  RefPtr<bqIFactory> mFactory;
  RefPtr<bqISupports> mServiceObject;
};

// Keys of the class-ID table: a pointer to the ID inside its entry.
class CIDPointerKey {
 public:
  using KeyType = const bqCID*;
  using KeyTypePointer = const bqCID*;
  explicit CIDPointerKey(KeyTypePointer aKey) : mKey(aKey) {}
  CIDPointerKey(CIDPointerKey&& aOther) = default;
  KeyType GetKey() const { return mKey; }
  bool KeyEquals(KeyTypePointer aKey) const;
  static KeyTypePointer KeyToPointer(KeyType aKey) { return aKey; }
  static uint32_t HashKey(KeyTypePointer aKey);

 private:
  const bqCID* mKey;
};

// Keys of the contract-ID table: an owned copy of the string.
class OwnedCStringKey {
 public:
  using KeyType = const bqACString&;
  using KeyTypePointer = const bqACString*;
  explicit OwnedCStringKey(KeyTypePointer aKey) { mKey.AssignString(*aKey); }
  OwnedCStringKey(OwnedCStringKey&& aOther) { mKey.AssignString(aOther.mKey); }
  const bqCString& GetKey() const { return mKey; }
  bool KeyEquals(KeyTypePointer aKey) const { return mKey.EqualsString(*aKey); }
  static KeyTypePointer KeyToPointer(KeyType aKey) { return &aKey; }
  static uint32_t HashKey(KeyTypePointer aKey);

 private:
  bqCString mKey;
};

// A found registration: a static module or a run-time entry.
struct EntryRef {
  const StaticModule* mModule = nullptr;
  FactoryEntry* mEntry = nullptr;

  explicit operator bool() const { return mModule || mEntry; }
  const bqCID& CID() const;
  bqISupports* ServiceObject() const;
};

struct PendingService {
  const bqCID* mCID;
  KTThread* mThread;
};

}  // namespace detail

}  // namespace halvane::components

class bqComponentManager final : public bqIComponentManager,
                                 public bqIServiceManager,
                                 public bqIComponentRegistrar,
                                 public bqSupportsWeakReference,
                                 public bqIInterfaceRequestor,
                                 public bqIMemoryReporter {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  enum Status : uint32_t {
    kNotInitialized = 0,
    kNormal = 1,
    kShutdownInProgress = 2,
    kShutdownComplete = 3,
  };

  // The process's manager, or null before start-up and after shutdown.
  static bqComponentManager* gComponentManager;

  // Start-up: makes the process's manager and runs Init. Main thread.
  static bqresult InitGlobal();
  // Shutdown: raises the shutting-down flag, frees the services, shuts the manager down and
  // drops the process's reference. Main thread.
  static void ShutdownGlobal();

  bqComponentManager();

  // bqIComponentManager
  bqresult GetClassObject(const bqCID& aClass, const bqIID& aIID, void** aResult) override;
  bqresult GetClassObjectByContractID(const char* aContractID, const bqIID& aIID,
                                      void** aResult) override;
  bqresult CreateInstance(const bqCID& aClass, const bqIID& aIID, void** aResult) override;
  bqresult CreateInstanceByContractID(const char* aContractID, const bqIID& aIID,
                                      void** aResult) override;
  bqresult GetManifestLocations(bqIArray** aLocations) override;
  bqresult GetComponentESModules(bqIUTF8StringEnumerator** aResult) override;

  // bqIServiceManager
  bqresult GetService(const bqCID& aClass, const bqIID& aIID, void** aResult) override;
  bqresult GetServiceByContractID(const char* aContractID, const bqIID& aIID,
                                  void** aResult) override;
  bqresult IsServiceInstantiated(const bqCID& aClass, const bqIID& aIID, bool* aResult) override;
  bqresult IsServiceInstantiatedByContractID(const char* aContractID, const bqIID& aIID,
                                             bool* aResult) override;
  // The service of a static module, unless a run-time registration took its contract ID over.
  bqresult GetServiceByModuleID(uint16_t aModuleID, const bqIID& aIID, void** aResult);

  // bqIComponentRegistrar
  bqresult AutoRegister(bqIFile* aLocation) override;
  bqresult RegisterFactory(const bqCID& aClass, const char* aClassName, const char* aContractID,
                           bqIFactory* aFactory) override;
  bqresult UnregisterFactory(const bqCID& aClass, bqIFactory* aFactory) override;
  bqresult IsCIDRegistered(const bqCID& aClass, bool* aResult) override;
  bqresult IsContractIDRegistered(const char* aContractID, bool* aResult) override;
  bqresult GetContractIDs(bqTArray<bqCString>& aResult) override;
  bqresult ContractIDToCID(const char* aContractID, bqCID** aResult) override;

  // bqIInterfaceRequestor
  bqresult GetInterface(const bqIID& aIID, void** aResult) override {
    return QueryInterface(aIID, aResult);
  }

  // bqIMemoryReporter: "explicit/kelcom/component-manager", measured under the lock.
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool aAnonymize) override;

  bqresult Init();
  bqresult Shutdown();
  // Releases every service and run-time factory; only while the shutting-down flag is set.
  bqresult FreeServices();

  // Appends a manifest to the list and, once the manager runs, reads it at once.
  void AddManifestLocation(halvane::components::ManifestLocationType aType,
                           const halvane::components::FileLocation& aLocation);
  // Reads one manifest; aChromeOnly keeps only the directives marked for chrome.
  void DoRegisterManifest(halvane::components::ManifestLocationType aType,
                          const halvane::components::FileLocation& aLocation, bool aChromeOnly);
  // Reads every listed manifest again, then announces "chrome-manifests-loaded".
  void RereadChromeManifests(bool aChromeOnly = true);

  bool ScriptComponentsAllowed() const { return mScriptComponentsAllowed; }
  Status GetStatus() const { return mStatus; }

 private:
  using EntryRef = halvane::components::detail::EntryRef;

  ~bqComponentManager();

  EntryRef LookupByCID(const bqCID& aClass);
  EntryRef LookupByContractID(const bqACString& aContractID);
  RefPtr<bqIFactory> FindFactory(const EntryRef& aEntry);
  class MonitorGuard;
  bqresult GetServiceLocked(MonitorGuard& aLock, const EntryRef& aEntry, const bqIID& aIID,
                            void** aResult);
  bqresult IsInstantiated(const EntryRef& aEntry, const bqIID& aIID, bool* aResult);
  bqresult CreateFromFactory(RefPtr<bqIFactory> aFactory, const bqIID& aIID, void** aResult);
  void NotifyManifestsLoaded();
  void ReadAndParseManifest(halvane::components::ManifestLocationType aType,
                            const halvane::components::FileLocation& aLocation, bool aChromeOnly);

  bqBaseHashtable<halvane::components::detail::CIDPointerKey,
                  halvane::components::detail::FactoryEntry*>
      mFactories;
  bqBaseHashtable<halvane::components::detail::OwnedCStringKey,
                  halvane::components::detail::FactoryEntry*>
      mContractIDs;
  halvane::ReentrantMonitor mLock;
  Status mStatus = kNotInitialized;
  bqTArray<halvane::components::detail::PendingService> mPendingServices;
  bool mScriptComponentsAllowed = false;
  // Every entry ever registered; freed with the manager.
  bqTArray<halvane::components::detail::FactoryEntry*> mAllEntries;
};

#endif  // KELCOM_COMPONENTS_BQCOMPONENTMANAGER_H_
