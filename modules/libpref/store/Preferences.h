// The preference store's entry points: typed reads and writes by full name, the flag and type
// queries, and change callbacks for a name, a prefix or a list of names. Every process has one
// store; it is created by the first call that needs it and refuses work once Shutdown ran.
// Everything here belongs to the main thread and takes no lock; other threads read built-in
// preferences through their mirrors.
//
//   int32_t depth = Preferences::GetIntOr("browser.sessionhistory.max_entries", 50);
//   (void)Preferences::RegisterCallback(OnChange, bqDependentCString("layout."), this,
//                                       CallbackMatch::Prefix);
//
// Only the parent process changes preferences: the setters, ClearUser, Lock and Unlock answer
// BQ_ERROR_NOT_AVAILABLE in a child.
#ifndef MODULES_LIBPREF_STORE_PREFERENCES_H_
#define MODULES_LIBPREF_STORE_PREFERENCES_H_

#include <stdint.h>

#include <atomic>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "kelcom/strings/bqTSubstring.h"
#include "modules/libpref/parser/PrefValue.h"
#include "modules/libpref/store/bqIPrefService.h"
#include "modules/libpref/store/bqPrefBranch.h"

class PrefNameArena;
class PrefTable;
namespace halvane::ipc {
class ReadOnlySharedMemoryHandle;
}
namespace halvane::dom {
struct Pref;
}

// Called with the full changed name and the registration's data, synchronously, on the main
// thread. A callback may read and set preferences and (un)register callbacks.
using PrefChangeCallback = void (*)(const char* aPrefName, void* aData);

enum class CallbackMatch : uint8_t {
  Prefix = 0,  // the changed name starts with the domain (an empty domain matches all)
  Exact = 1,
};

// Priority callbacks (the built-in mirrors) run before every ordinary one.
enum class CallbackPriority : bool { Normal = false, Priority = true };

// Sets a value of aKind: the one road by which values enter the store. Applies the default- or
// user-value rules of the record (creating it for a new name), and only when readers see a
// change records a "Preference Write" marker (unless aFromInit), marks user values unsaved and
// runs the change callbacks. BQ_ERROR_ILLEGAL_DURING_SHUTDOWN once shutdown reached
// KelcomShutdownThreads; BQ_ERROR_UNEXPECTED for a value of another type than the record's;
// BQ_ERROR_OUT_OF_MEMORY without a store or when the table cannot grow.
bqresult pref_SetPref(const char* aPrefName, PrefType aType, PrefValueKind aKind, PrefValue aValue,
                      bool aIsSticky, bool aIsLocked, bool aFromInit);

// The service object ("@halvane/preferences-service;1"): a reference-counted component whose
// bqIPrefBranch face forwards to the user root branch. The process's one instance holds the store;
// sInstance keeps one reference to it, and references may be taken and dropped on any thread.
class Preferences final : public bqIPrefService,
                          public bqIObserver,
                          public bqIPrefBranch,
                          public bqSupportsWeakReference {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // Type codes of GetType.
  static constexpr uint32_t PREF_INVALID = 0;
  static constexpr uint32_t PREF_STRING = 32;
  static constexpr uint32_t PREF_INT = 64;
  static constexpr uint32_t PREF_BOOL = 128;

  // The largest string SetCStringValue accepts.
  static constexpr uint32_t kMaxStringValueLength = 1024 * 1024;

  // Makes sure the store exists; false after Shutdown.
  static bool InitStaticMembers();
  // Destroys the store (records, names, callbacks) once; later calls do nothing.
  static void Shutdown();

  // The preference service's start-up: creates the store and loads the defaults (the static
  // table, then the default files in their fixed order, then the always mirrors and the
  // "prefservice:after-app-defaults" notice), then applies "HLV_DEFAULT_PREFS". A fatal step
  // destroys the store again and gives false, so a later call starts over; false after
  // ShutdownService. True at once when the service exists.
  static bool CreateService();
  // The registry's getter of the service: CreateService, then the instance with a new reference
  // (null when it cannot start).
  static Preferences* GetServiceForRegistry();
  // The running instance (no reference added), null without a store.
  static Preferences* Instance() { return sInstance; }
  // Loads every default; aStartup (true only from CreateService) also registers the always
  // mirrors. Parent process: the static table and the default files; child: nothing is read.
  static bqresult LoadInitialDefaults(bool aStartup);
  // Reads one preference file with aKind: its read error (BQ_ERROR_FILE_NOT_FOUND for a
  // missing file), BQ_ERROR_FILE_CORRUPTED when it does not parse.
  static bqresult ReadPrefFile(bqIFile* aFile, PrefValueKind aKind);
  // The component model's shutdown of the service: no service afterwards, and the locked
  // string mirrors are emptied.
  static void ShutdownService();
  // Whether the service started (the store exists and its defaults were loaded).
  static bool IsServiceStarted() { return sInstance && sInstance->mServiceStarted; }
  static bool IsShutDown() { return sShutDown; }
  static bool IsServiceAvailable() { return sInstance != nullptr; }

  // Reads. A failed read leaves the out value as it was (GetFloatInto: see there); the result
  // is BQ_ERROR_NOT_AVAILABLE without a store, BQ_ERROR_UNEXPECTED for a missing preference,
  // one of another type, or one without a value of the asked kind. kind User reads the
  // effective value: the user value unless the preference is locked, else the default.
  static bqresult GetBoolInto(const char* aPrefName, bool* aValue,
                              PrefValueKind aKind = PrefValueKind::User);
  static bqresult GetIntInto(const char* aPrefName, int32_t* aValue,
                             PrefValueKind aKind = PrefValueKind::User);
  // Floats are held as text. Empty or NaN text writes 0.0; text with other characters after a
  // number writes that number; both return BQ_ERROR_INVALID_ARG.
  static bqresult GetFloatInto(const char* aPrefName, float* aValue,
                               PrefValueKind aKind = PrefValueKind::User);
  // Makes aValue void first, so a failed read leaves it void.
  static bqresult GetCStringInto(const char* aPrefName, bqACString& aValue,
                                 PrefValueKind aKind = PrefValueKind::User);
  // The UTF-16 form; a failed read leaves aValue as it was.
  static bqresult GetStringInto(const char* aPrefName, bqAString& aValue,
                                PrefValueKind aKind = PrefValueKind::User);
  static bool GetBoolOr(const char* aPrefName, bool aFallback,
                        PrefValueKind aKind = PrefValueKind::User);
  static int32_t GetIntOr(const char* aPrefName, int32_t aFallback,
                          PrefValueKind aKind = PrefValueKind::User);
  static float GetFloatOr(const char* aPrefName, float aFallback,
                          PrefValueKind aKind = PrefValueKind::User);

  // PREF_STRING, PREF_INT, PREF_BOOL or PREF_INVALID.
  static uint32_t GetType(const char* aPrefName);
  static bool HasUserValue(const char* aPrefName);
  static bool HasDefaultValue(const char* aPrefName);
  static bool IsLocked(const char* aPrefName);

  // Writes (parent process only), not sticky, not locked, not from start-up loading.
  static bqresult SetBoolValue(const char* aPrefName, bool aValue,
                               PrefValueKind aKind = PrefValueKind::User);
  static bqresult SetIntValue(const char* aPrefName, int32_t aValue,
                              PrefValueKind aKind = PrefValueKind::User);
  // BQ_ERROR_INVALID_ARG for a value longer than kMaxStringValueLength bytes.
  static bqresult SetCStringValue(const char* aPrefName, const bqACString& aValue,
                                  PrefValueKind aKind = PrefValueKind::User);
  // Removes the user value (success when there is none or the name is unknown).
  static bqresult ClearUser(const char* aPrefName);
  // BQ_ERROR_INVALID_ARG for an unknown name.
  static bqresult Lock(const char* aPrefName);
  static bqresult Unlock(const char* aPrefName);

  // Change callbacks. Registration: BQ_ERROR_INVALID_ARG for a null function,
  // BQ_ERROR_NOT_AVAILABLE without a store (or after Shutdown). A list registration keeps
  // aNames (a null-terminated array the caller owns) until it is unregistered.
  static bqresult RegisterCallback(PrefChangeCallback aCallback, const bqACString& aDomain,
                                   void* aData, CallbackMatch aMatch,
                                   CallbackPriority aPriority = CallbackPriority::Normal);
  static bqresult RegisterCallbacks(PrefChangeCallback aCallback, const char* const* aNames,
                                    void* aData, CallbackMatch aMatch);
  // Registers, then calls aCallback once with the domain.
  static bqresult AddChangeCallbackForName(PrefChangeCallback aCallback, const bqACString& aDomain,
                                           void* aData, CallbackMatch aMatch);
  // Registers an exact list, then calls aCallback once per listed name.
  static bqresult AddChangeCallbacksForNames(PrefChangeCallback aCallback,
                                             const char* const* aNames, void* aData);
  // Removes every matching registration (same function, data, match kind and domain, or list
  // pointer). BQ_ERROR_FAILURE when none matched; success without effect after Shutdown;
  // BQ_ERROR_NOT_AVAILABLE when the store was never created.
  static bqresult UnregisterCallback(PrefChangeCallback aCallback, const bqACString& aDomain,
                                     void* aData, CallbackMatch aMatch);
  static bqresult UnregisterCallbacks(PrefChangeCallback aCallback, const char* const* aNames,
                                      void* aData, CallbackMatch aMatch);

  // Whether user values changed since they were last saved.
  static bool IsDirty() { return sInstance && sInstance->mDirty; }
  // Records that user values changed and, once the profile's file is known and background writes
  // are allowed, schedules one save 500 ms later. Stops marking after the profile shut down.
  static void MarkDirty();
  // After a background save failed: dirty again, the next try after a growing delay.
  static void MarkDirtyAfterFailedSave();

  // ---- The user preference file ----
  // Blocking: the file is written before the call returns. Background: on the "WritePrefFile"
  // queue, the call returns at once.
  enum class WriteMode : uint8_t { Blocking = 0, Background = 1 };
  // The profile's files, once its directory is known: user values are cleared (each name is
  // notified), "prefs.js" (key "PrefF") is read and becomes the file saves go to, then "user.js"
  // of "PrefD". A broken "prefs.js" is copied aside as "Invalidprefs.js".
  static void LoadUserPrefs();
  // "prefservice:before-read-userprefs" with the service as subject.
  static void NotifyBeforeReadUserPrefs();
  // Drops every user value (records left without a default go), then notifies each name.
  static bqresult ClearAllUserValues();
  // With aFile: writes that file now. Without: the profile's file when something changed, in
  // aMode when background writes are allowed (else blocking); BQ_ERROR_ILLEGAL_DURING_SHUTDOWN
  // once the profile has shut down.
  static bqresult SaveUserPrefs(bqIFile* aFile, WriteMode aMode);
  // The deferred save: SaveUserPrefs(null, Background).
  static bqresult SavePrefFileAsynchronous();
  // A save that is on the disk when the call returns (pending background writes included).
  static bqresult SaveUserPrefsNow();
  // Writes the user values to aFile: the store's one road to a file. aOverrides (backups only)
  // replaces or leaves out values; aPromise (backups only) is settled with the outcome.
  static bqresult WritePrefFile(bqIFile* aFile, WriteMode aMode,
                                RefPtr<BackupPrefFilePromise::Private> aPromise = nullptr,
                                bqIPrefOverrideMap* aOverrides = nullptr);
  // "preferences.allow.omt-write", read once per process.
  static bool OffMainThreadWritesAllowed();
  // ---- Child processes ----
  // Parent: a duplicate of the shared map's read-only section and its size, the map built first
  // when there is none (the table then keeps only the withheld records and later changes).
  static bqresult EnsureFrozenPrefMap(halvane::ipc::ReadOnlySharedMemoryHandle* aHandle,
                                      uint64_t* aSize);
  static bool HasFrozenPrefMap();
  // Sets and locks "toolkit.telemetry.enabled" by the build's update channel (parent).
  static void SetTelemetryDefault();
  // Child, before the service exists: maps the parent's section and fills the mirrors from it.
  // A section that does not map or whose image does not check stops the process.
  static void InstallFrozenPrefMap(halvane::ipc::ReadOnlySharedMemoryHandle&& aHandle,
                                   uint64_t aSize);
  // Parent: the launch snapshot of the table's records for a child (sanitized for web content),
  // without its terminating zero: the section a child maps holds aOut.Length() + 1 bytes.
  static void SerializeTable(bqACString& aOut, bool aWebContent);
  // Child: parses the launch snapshot into the records service creation applies; a malformed
  // snapshot stops the process.
  static void DeserializeTable(const char* aText, size_t aSize);
  // Child: one record from the parent (at creation or as an update), notifying its name when
  // what readers see changed (values or the lock).
  static void ApplyPrefRecord(const halvane::dom::Pref& aRecord);
  // Parent: the lock and the values of the preference named by aRecord.name as a child of
  // aDestinationProcessType and aRemoteType is to see them (no values for an unknown name).
  static void FillPrefRecord(halvane::dom::Pref& aRecord, uint32_t aDestinationProcessType,
                             const char* aRemoteType);

  // The file saves go to (no reference added), null before LoadUserPrefs.
  static bqIFile* CurrentFile() { return sInstance ? sInstance->mCurrentFile.get() : nullptr; }

  // The store's table and name arena; null without a store.
  static PrefTable* Table();
  static PrefNameArena* NameArena();

  // Observers told "bqPref:changed" (subject: the root branch, data: the full name) for names
  // beginning with aDomain. BQ_ERROR_NOT_AVAILABLE without the service or after shutdown; a weak
  // registration needs an observer with weak-reference support (else BQ_ERROR_INVALID_ARG).
  static bqresult AddStrongObserver(bqIObserver* aObserver, const bqACString& aDomain);
  static bqresult AddWeakObserver(bqIObserver* aObserver, const bqACString& aDomain);
  // Success without effect once the service has shut down.
  static bqresult RemoveObserver(bqIObserver* aObserver, const bqACString& aDomain);
  // The forms for a null-terminated list of names: the first failure ends the walk.
  static bqresult AddStrongObservers(bqIObserver* aObserver, const char* const* aNames);
  static bqresult AddWeakObservers(bqIObserver* aObserver, const char* const* aNames);
  static bqresult RemoveObservers(bqIObserver* aObserver, const char* const* aNames);
  // getComplexValue of the root branch of aKind.
  static bqresult GetComplexValueByKind(const char* aPrefName, const bqIID& aIID, void** aResult,
                                        PrefValueKind aKind = PrefValueKind::User);
  // A localized string as UTF-8, replacing aValue; aValue is untouched on failure.
  static bqresult GetLocalizedUtf8(const char* aPrefName, bqACString& aValue,
                                   PrefValueKind aKind = PrefValueKind::User);
  static uint32_t WeakObserverAddCountForTesting();

  // bqIPrefService.
  // Parent only (BQ_ERROR_NOT_AVAILABLE elsewhere): drops every value, user values included,
  // without running callbacks, and loads the defaults again. Once mirrors stay as they are.
  bqresult ResetPrefs() override;
  bqresult SavePrefFile(bqIFile* aFile) override;
  bqresult BackupPrefFile(bqIFile* aFile, bqIPrefOverrideMap* aOverrideMap,
                          RefPtr<BackupPrefFilePromise>* aPromise) override;
  bqresult GetBranch(const char* aPrefRoot, bqIPrefBranch** aResult) override;
  bqresult GetDefaultBranch(const char* aPrefRoot, bqIPrefBranch** aResult) override;
  bqresult GetDirty(bool* aDirty) override;
  bqresult ReadDefaultPrefsFromFile(bqIFile* aFile) override;
  bqresult ReadUserPrefsFromFile(bqIFile* aFile) override;
  bqresult ReadStats(bqISupports* aCallback) override;
  bqresult ResetStats() override;
  bqresult ParsePrefsFromBuffer(std::span<const uint8_t> aBytes, bqIPrefObserver* aObserver,
                                const char* aPathLabel) override;
  bqresult GetUserPrefsFileLastModifiedAtStartup(int64_t* aTime) override;
  bqresult GetPrefsJsPreamble(bqACString& aPreamble) override;

  // bqIObserver: the profile and suspension topics save the user preferences.
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  // bqIPrefBranch: every operation is the user root branch's.
  bqresult GetRoot(bqACString& aRoot) override;
  bqresult GetPrefType(const char* aPrefName, uint32_t* aType) override;
  bqresult GetBoolPrefWithDefault(const char* aPrefName, bool aDefault, uint8_t aArgc,
                                  bool* aValue) override;
  bqresult GetBoolPref(const char* aPrefName, bool* aValue) override;
  bqresult SetBoolPref(const char* aPrefName, bool aValue) override;
  bqresult GetFloatPrefWithDefault(const char* aPrefName, float aDefault, uint8_t aArgc,
                                   float* aValue) override;
  bqresult GetFloatPref(const char* aPrefName, float* aValue) override;
  bqresult GetCharPrefWithDefault(const char* aPrefName, const bqACString& aDefault,
                                  uint8_t aArgc, bqACString& aValue) override;
  bqresult GetCharPref(const char* aPrefName, bqACString& aValue) override;
  bqresult SetCharPref(const char* aPrefName, const bqACString& aValue) override;
  bqresult GetStringPref(const char* aPrefName, const bqACString& aDefault, uint8_t aArgc,
                         bqACString& aValue) override;
  bqresult SetStringPref(const char* aPrefName, const bqACString& aValue) override;
  bqresult GetIntPrefWithDefault(const char* aPrefName, int32_t aDefault, uint8_t aArgc,
                                 int32_t* aValue) override;
  bqresult GetIntPref(const char* aPrefName, int32_t* aValue) override;
  bqresult SetIntPref(const char* aPrefName, int32_t aValue) override;
  bqresult GetComplexValue(const char* aPrefName, const bqIID& aIID, void** aResult) override;
  bqresult SetComplexValue(const char* aPrefName, const bqIID& aIID, bqISupports* aValue) override;
  bqresult ClearUserPref(const char* aPrefName) override;
  bqresult LockPref(const char* aPrefName) override;
  bqresult PrefHasUserValue(const char* aPrefName, bool* aResult) override;
  bqresult PrefHasDefaultValue(const char* aPrefName, bool* aResult) override;
  bqresult PrefIsLocked(const char* aPrefName, bool* aResult) override;
  bqresult PrefIsSanitized(const char* aPrefName, bool* aResult) override;
  bqresult UnlockPref(const char* aPrefName) override;
  bqresult DeleteBranch(const char* aStartingAt) override;
  bqresult GetChildList(const char* aStartingAt, bqTArray<bqCString>& aChildren) override;
  bqresult AddObserver(const bqACString& aDomain, bqIObserver* aObserver, bool aHoldWeak) override;
  bqresult RemoveObserver(const bqACString& aDomain, bqIObserver* aObserver) override;

  bqPrefBranch* RootBranch() const { return mRootBranch; }
  bqPrefBranch* DefaultRootBranch() const { return mDefaultRootBranch; }

  // Destroys the store and forgets a past Shutdown, the callback list and the process-wide
  // switches, so that each test starts from a process that never used preferences.
  static void ResetForTesting();

 private:
  Preferences();
  ~Preferences();

  static Preferences* sInstance;
  static bool sShutDown;

  // Drops sInstance's reference (the object goes with its last one).
  static void ReleaseInstance();
  void DropStore();
  // The deferred save, aDelayMs from now, once the profile's file is known and background
  // writes are allowed; nothing when one is scheduled.
  void ScheduleSave(uint32_t aDelayMs);

  PrefTable* mTable;
  PrefNameArena* mNameArena;
  bqCOMPtr<bqIFile> mCurrentFile;
  bqCOMPtr<bqIEventTarget> mWriterQueue;
  int64_t mUserPrefsFileLastModifiedAtStartup = 0;
  bool mDirty = false;
  bool mProfileShutdown = false;
  bool mSavePending = false;
  bool mServiceStarted = false;
  RefPtr<bqPrefBranch> mRootBranch;
  RefPtr<bqPrefBranch> mDefaultRootBranch;

  friend class PrefsServiceAccess;
};

#endif  // MODULES_LIBPREF_STORE_PREFERENCES_H_
