// PermissionManager: the process's per-origin permissions. The table lives in memory on the main
// thread; persistent records are mirrored in the profile's "permissions.sqlite", whose every
// statement runs on the manager's own thread "Permission". One monitor guards the table and what
// the database thread hands over; it is released while "perm-changed" observers run, so they may
// call back into the manager. Public operations run on the main thread and first wait for the
// initial read of the database.
#ifndef EXTENSIONS_PERMISSIONS_PERMISSIONMANAGER_H_
#define EXTENSIONS_PERMISSIONS_PERMISSIONMANAGER_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "extensions/permissions/PermissionDefaults.h"
#include "extensions/permissions/PermissionKeys.h"
#include "extensions/permissions/PermissionNeighbours.h"
#include "extensions/permissions/PermissionSchema.h"
#include "extensions/permissions/bqIPermissionManager.h"
#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/lifecycle/AsyncShutdown.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/threads/TimerHooks.h"
#include "platform/hlvglue/Locks.h"

class bqIFile;
class bqIInputStream;
class bqITimer;
class bqIThread;
class bqIPrefBranch;
class hlvIStorageConnection;
class hlvIStorageService;
class hlvIStorageStatement;

namespace halvane::permissions {

class PermissionManager final : public bqIPermissionManager,
                                public bqIObserver,
                                public bqSupportsWeakReference,
                                public bqIAsyncShutdownBlocker {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  enum class State : int32_t { Initializing = 0, DatabaseReady = 1, Ready = 2, Closed = 3 };
  static constexpr int64_t cIDDefault = -1;

  // The process's manager, made (and started) on first use; null during shutdown or when the
  // start failed. Main thread.
  static RefPtr<PermissionManager> GetOrCreateInstance();
  // The registry's getter: a new reference or null.
  static bqISupports* GetForRegistry();

  // bqIPermissionManager
  bqresult GetAllForPrincipal(Principal* aPrincipal, PermissionArray& aResult) override;
  bqresult GetAllWithTypePrefix(const bqACString& aPrefix, PermissionArray& aResult) override;
  bqresult GetAllByTypes(const TypeList& aTypes, PermissionArray& aResult) override;
  bqresult GetAllByTypeSince(const bqACString& aType, int64_t aSince,
                             PermissionArray& aResult) override;
  bqresult AddFromPrincipal(Principal* aPrincipal, const bqACString& aType, uint32_t aCapability,
                            uint32_t aExpireType, int64_t aExpireTime) override;
  bqresult TestAddFromPrincipalByTime(Principal* aPrincipal, const bqACString& aType,
                                      uint32_t aCapability, int64_t aModificationTime) override;
  bqresult AddFromPrincipalAndPersistInPrivateBrowsing(Principal* aPrincipal,
                                                       const bqACString& aType,
                                                       uint32_t aCapability) override;
  bqresult AddDefaultFromPrincipal(Principal* aPrincipal, const bqACString& aType,
                                   uint32_t aCapability) override;
  bqresult RemoveFromPrincipal(Principal* aPrincipal, const bqACString& aType) override;
  bqresult RemovePermission(bqIPermission* aPermission) override;
  bqresult RemoveAll() override;
  bqresult RemoveAllSince(int64_t aSince) override;
  bqresult RemoveByType(const bqACString& aType) override;
  bqresult RemoveAllExceptTypes(const TypeList& aTypeExceptions) override;
  bqresult RemoveByTypeSince(const bqACString& aType, int64_t aSince) override;
  bqresult RemoveAllSinceWithTypeExceptions(int64_t aSince,
                                            const TypeList& aTypeExceptions) override;
  bqresult TestPermissionFromPrincipal(Principal* aPrincipal, const bqACString& aType,
                                       uint32_t* aCapability) override;
  bqresult TestExactPermissionFromPrincipal(Principal* aPrincipal, const bqACString& aType,
                                            uint32_t* aCapability) override;
  bqresult TestExactPermanentPermission(Principal* aPrincipal, const bqACString& aType,
                                        uint32_t* aCapability) override;
  bqresult GetPermissionObject(Principal* aPrincipal, const bqACString& aType, bool aExactHost,
                               bqIPermission** aResult) override;
  bqresult GetAll(PermissionArray& aResult) override;
  bqresult RemovePermissionsWithAttributes(const bqAString& aPattern,
                                           const TypeList& aTypeInclusions,
                                           const TypeList& aTypeExceptions) override;
  bqresult UpdateLastInteractionForPrincipal(Principal* aPrincipal) override;
  bqresult RemoveOrphanedInteractionRecords(RefPtr<GenericPromise>* aResult) override;
  bqresult TestFlushPendingWrites(RefPtr<GenericPromise>* aResult) override;

  bqresult AddFromPrincipalForBrowser(Principal* aPrincipal, const bqACString& aType,
                                      uint32_t aCapability, uint64_t aBrowserId,
                                      int64_t aExpiryMs) override;
  bqresult RemoveFromPrincipalForBrowser(Principal* aPrincipal, const bqACString& aType,
                                         uint64_t aBrowserId) override;
  bqresult RemoveAllForBrowser(uint64_t aBrowserId) override;
  bqresult RemoveByActionForBrowser(uint64_t aBrowserId, uint32_t aCapability) override;
  bqresult TestForBrowser(Principal* aPrincipal, const bqACString& aType, uint64_t aBrowserId,
                          uint32_t* aCapability) override;
  bqresult GetForBrowser(Principal* aPrincipal, const bqACString& aType, uint64_t aBrowserId,
                         bqIPermission** aResult) override;
  bqresult GetAllForBrowser(Principal* aPrincipal, uint64_t aBrowserId,
                            PermissionArray* aResult) override;
  bqresult CopyBrowserPermissions(uint64_t aSourceId, uint64_t aDestinationId) override;

  // bqIObserver
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  // bqIAsyncShutdownBlocker: "PermissionManager: Flushing data".
  bqresult GetName(bqAString& aName) override;
  bqresult BlockShutdown(bqIAsyncShutdownClient* aClient) override;
  bqresult GetState(bqIPropertyBag2** aState) override;

  // Content processes, what the parent sends: one permission key's batch (applied once per
  // key), one changed permission, the removal of all, and the tab-scoped changes. A failed
  // origin split of a tab-scoped permission is a protocol error (false).
  void SetPermissionsWithKey(const std::string& aKey,
                             const std::vector<IPCPermission>& aPermissions);
  void RecvAddPermission(const IPCPermission& aPermission);
  void RecvRemoveAllPermissions();
  bool RecvSetBrowserPermission(const std::string& aOrigin, const std::string& aType,
                                uint32_t aCapability, uint64_t aBrowserId, bool aIsDeleted);
  void RecvClearBrowserPermissions(uint64_t aBrowserId, uint32_t aCapability);
  // Whether the permissions of aType for aPrincipal are here (always in the parent).
  bool PermissionAvailable(Principal* aPrincipal, const std::string& aType);
  // Parent: the (key, origin) pairs a content process needs for aPrincipal and its parent
  // domains, and the permissions of one of them (false in a content process).
  static std::vector<std::pair<std::string, std::string>> GetAllKeysForPrincipal(
      Principal* aPrincipal);
  bool GetPermissionsFromOriginOrKey(const std::string& aOrigin, const std::string& aKey,
                                     std::vector<IPCPermission>& aPermissions);
  // Parent: sends the tab-scoped permissions of aPrincipal in aBrowserId to the content process
  // about to load a document of it (the content-process host calls it).
  void SendBrowserPermissionsForPrincipal(uint64_t aProcess, Principal* aPrincipal,
                                          uint64_t aBrowserId);
  // Tests: a manager that acts as a content process's, beside the process's own.
  static RefPtr<PermissionManager> CreateForContentProcessForTesting();

  // Content processes: one tab-scoped permission the parent sent.
  void ApplyBrowserPermissionFromParent(Principal* aPrincipal, const std::string& aType,
                                        uint32_t aCapability, uint64_t aBrowserId, bool aIsDeleted);
  // Tests: runs every expiry timer of the browser's tab-scoped permissions as if it fired now,
  // and the delay the last timer was armed with.
  void FireBrowserPermissionTimersForTesting(uint64_t aBrowserId);
  static uint32_t LastBrowserTimerDelayForTesting();

  // For other engine components: as TestPermissionFromPrincipal without the default preferences.
  bqresult TestPermissionIgnoringDefaultPrefs(Principal* aPrincipal, const bqACString& aType,
                                              uint32_t* aCapability);
  // The daily expiry of permissions whose origin saw no interaction for the configured time;
  // aDone (may be null) settles on the main thread once it ran.
  void ExpireUnusedPermissions(RefPtr<GenericPromise::Private> aDone = nullptr);
  RefPtr<GenericPromise> CleanupOrphanedInteractionRecords();
  State CurrentState() const { return State(mState.load()); }
  // Whether the process's instance is gone (after the shutdown close removed the blocker).
  static bool InstanceReleased();

  // Tests: forget the process's instance and the shutdown flag, and set the clock in ms.
  static void ResetInstanceForTesting();
  static void SetClockForTesting(int64_t (*aNowMs)());
  static int64_t NowMs();

 private:
  struct PermissionRecord {
    int64_t mId;
    int64_t mExpireTime;
    int64_t mModificationTime;
    uint32_t mTypeIndex;
    uint32_t mCapability;
    uint32_t mExpireType;
    uint32_t mPersistentCapability;
    uint32_t mPersistentExpireType;
  };
  struct TableEntry {
    RefPtr<OriginKey> mKey;
    std::vector<PermissionRecord> mRecords;
    PermissionRecord* Find(uint32_t aTypeIndex);
  };
  struct StoredPermissionRow {
    std::string mOrigin;
    std::string mType;
    int64_t mId;
    uint32_t mCapability;
    uint32_t mExpireType;
    int64_t mExpireTime;
    int64_t mModificationTime;
    bool mFromMigration;
  };
  enum class Operation : uint32_t {
    None = 0,
    Adding = 1,
    Removing = 2,
    Changing = 3,
    ReplacingDefault = 4
  };
  enum class Notify : bool { No, Yes };
  enum class DBWrite : bool { No, Yes };
  enum class CloseFollowUp : uint32_t { None = 0, Reopen = 1, RemoveBlocker = 2 };
  using Lock = halvane::detail::MutexAutoLock;

  explicit PermissionManager(bool aIsContent);
  PermissionManager();
  ~PermissionManager();
  bqresult Init();

  // Start-up and the database (Lock: the caller holds the monitor).
  void StartDatabaseInit(const Lock&, bool aRemoveFile);
  bqresult OpenDatabaseConnection();
  bqresult InitializeDatabase(bool aRemoveFile, bqIInputStream* aDefaults);
  bqresult ReadStoredPermissions();
  bqresult MoveAsideAndReopen(const char* aFirstMessage, const char* aRemovedMessage,
                              const char* aMetric);
  void WaitForInitialRead(const Lock&);
  void CloseDatabase(const Lock&, CloseFollowUp aFollowUp, RefPtr<GenericPromise::Private> aDone);
  void ConvertLegacyHostRows(const Lock&);
  bqresult ImportDefaultPermission(const Lock&, const DefaultPermission& aEntry);
  void LogToConsole(const char* aText);

  // Changes.
  bqresult ApplyPermissionChange(const Lock&, Principal* aPrincipal, const std::string& aType,
                                 uint32_t aCapability, int64_t aId, uint32_t aExpireType,
                                 int64_t aExpireTime, int64_t aModificationTime, Notify aNotify,
                                 DBWrite aDB, const std::string* aOriginForced = nullptr,
                                 bool aAllowPersistInPrivateBrowsing = false);
  void NotifyPermissionObservers(const Lock&, Principal* aPrincipal, const std::string& aType,
                                 uint32_t aCapability, uint32_t aExpireType, int64_t aExpireTime,
                                 int64_t aModificationTime, const char16_t* aWord);
  void QueueDatabaseWrite(const Lock&, Operation aOp, int64_t aId, const std::string& aOrigin,
                          const std::string& aType, uint32_t aCapability, uint32_t aExpireType,
                          int64_t aExpireTime, int64_t aModificationTime);
  void RecordOriginInteraction(const std::string& aOrigin);
  bqresult CommonAddChecks(Principal* aPrincipal, bool* aDone);
  bqresult AddInternal(Principal* aPrincipal, const bqACString& aType, uint32_t aCapability,
                       uint32_t aExpireType, int64_t aExpireTime, int64_t aModificationTime,
                       bool aPersistInPrivateBrowsing);

  // Bulk removal.
  template <class Condition>
  bqresult RemoveMatchingPermissions(const Lock&, Condition&& aCondition, bool aPrincipalFirst);
  bqresult RemoveAllPermissions(const Lock&, Notify aNotify);
  void ClearMemoryTable(const Lock&);

  // Tab-scoped permissions (main thread; only the type list takes the monitor).
  struct BrowserEntry {
    uint32_t mCapability;
    int64_t mExpireTime;
    bqCOMPtr<bqITimer> mTimer;
    // What the timer's firing needs.
    bqCOMPtr<bqIPrincipal> mPrincipal;
    std::string mType;
    int32_t mTypeIndex;
    bool mSiteScoped;
  };
  using BrowserTable = std::unordered_map<std::string, BrowserEntry>;
  bqresult AddBrowserPermission(Principal* aPrincipal, const std::string& aType,
                                uint32_t aCapability, uint64_t aBrowserId, int64_t aDelayMs);
  void RemoveBrowserPermission(Principal* aPrincipal, const std::string& aType,
                               uint64_t aBrowserId);
  bool RemoveAllBrowserPermissions(uint64_t aBrowserId, uint32_t aCapability);
  void ArmBrowserPermissionExpiry(uint64_t aBrowserId, const std::string& aKey,
                                  BrowserEntry& aEntry, int64_t aDelayMs);
  void BrowserPermissionTimerFired(uint64_t aBrowserId, const std::string& aKey);
  void NotifyBrowserPermissionChange(bqIPermission* aItem, const char16_t* aWord);
  const BrowserEntry* LiveBrowserEntry(Principal* aPrincipal, const std::string& aType,
                                       uint64_t aBrowserId);
  void CancelBrowserTimers();
  void ExpireUnusedWithInteractions(const std::unordered_map<std::string, int64_t>& aRows);
  void RemoveShutdownBlocker();

  // Queries.
  int32_t TypeIndex(const std::string& aType, bool aAdd);
  TableEntry* FindEntryForPrincipal(const Lock&, Principal* aPrincipal, uint32_t aTypeIndex,
                                    bool aExact, PermissionRecord** aRecord);
  bqresult TestPrelude(const Lock&, Principal* aPrincipal, int32_t& aTypeIndex,
                       const std::string& aType, uint32_t& aCapability, uint32_t aDefault,
                       bool aDefaultGiven, bool aExact, bool aIncludeSession, bool aUsePrefs,
                       bool& aFinished);
  bqresult TestPermissionCommon(const Lock&, Principal* aPrincipal, int32_t aTypeIndex,
                                const std::string& aType, uint32_t& aCapability, uint32_t aDefault,
                                bool aDefaultGiven, bool aExact, bool aIncludeSession,
                                bool aUsePrefs);
  void TestOnEntry(const Lock&, Principal* aPrincipal, uint32_t aTypeIndex, uint32_t& aCapability,
                   bool aExact, bool aIncludeSession);
  bqresult TestPublic(Principal* aPrincipal, const bqACString& aType, uint32_t* aCapability,
                      bool aExact, bool aIncludeSession, bool aUsePrefs);
  template <class Filter>
  bqresult CollectPermissions(Filter&& aFilter, PermissionArray& aResult);
  bqresult CollectForPrincipal(const Lock&, Principal* aPrincipal, bool aSiteScoped,
                               PermissionArray& aResult);
  bool IsExpired(const PermissionRecord& aRecord) const;

  // Database thread.
  template <class F>
  void Dispatch(const char* aName, F&& aTask);
  void PrepareStatements();
  void ReleaseStatements();

  // Guards everything below except the atomics and the thread-only members.
  halvane::detail::MutexImpl mMonitor;
  halvane::detail::ConditionVariableImpl mCondVar;
  std::atomic<int32_t> mState{int32_t(State::Initializing)};
  std::vector<StoredPermissionRow> mStoredRows;
  std::vector<LegacyHostRow> mLegacyRows;
  std::vector<DefaultPermission> mDefaults;
  std::atomic<bool> mMemoryOnly{false};
  std::unordered_map<std::string, TableEntry> mTable;
  std::atomic<int64_t> mLargestId{0};
  bqCOMPtr<bqIPrefBranch> mDefaultPrefBranch;
  std::vector<std::string> mTypeNames;
  bqCOMPtr<bqIThread> mThread;
  bqCOMPtr<bqIFile> mPermissionsFile;
  // Taken on the main thread: the storage service answers only there.
  bqCOMPtr<hlvIStorageService> mStorageService;
  bool mObserving = false;
  const bool mIsContent;
  std::vector<std::string> mAvailableKeys;  // content processes: batches that arrived
  std::unordered_map<uint64_t, BrowserTable> mBrowserPermissions;  // main thread only

  // Used on "Permission" only.
  bqCOMPtr<hlvIStorageConnection> mConnection;
  bqCOMPtr<hlvIStorageStatement> mInsertStatement;
  bqCOMPtr<hlvIStorageStatement> mDeleteStatement;
  bqCOMPtr<hlvIStorageStatement> mUpdateStatement;
  bqCOMPtr<hlvIStorageStatement> mInteractionStatement;
};

}  // namespace halvane::permissions

#endif  // EXTENSIONS_PERMISSIONS_PERMISSIONMANAGER_H_
