// The store's inner operations, for the store's own code (the parser glue, the service object,
// the hand-over to child processes) and its tests: finding a preference as its readers see it,
// the lookup for a change, change notification, the content-process access check and
// enumeration. Main thread only.
#ifndef MODULES_LIBPREF_STORE_PREFSSTORE_H_
#define MODULES_LIBPREF_STORE_PREFSSTORE_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqTSubstring.h"
#include "modules/libpref/parser/PrefValue.h"
#include "modules/libpref/store/PrefRecord.h"
#include "modules/libpref/store/Preferences.h"

class PrefTable;

class FrozenPrefMapView;

// A preference as its readers see it: a record of the process's own table, or an entry of the
// shared preference map when the table holds no record of that name.
class FoundPref {
 public:
  explicit FoundPref(PrefRecord* aRecord) : mRecord(aRecord) {}
  FoundPref(const FrozenPrefMapView* aMap, uint32_t aIndex) : mMap(aMap), mIndex(aIndex) {}

  const char* Name() const;
  PrefType Type() const;
  bool HasDefaultValue() const;
  bool HasUserValue() const;
  bool IsSticky() const;
  bool IsLocked() const;
  bool IsSanitized() const { return mRecord && mRecord->IsSanitized(); }
  // The table's record; null for an entry of the shared map.
  PrefRecord* Record() const { return mRecord; }
  bool IsInSharedMap() const { return !mRecord; }
  // The stored value of aKind (zero when absent); strings stay valid while the record or the
  // map does.
  PrefValue ValueOf(PrefValueKind aKind) const;

  // The kind a read of aType and aKind answers from: after the content-process access check of
  // a sanitized record, BQ_ERROR_UNEXPECTED for another type or a missing value.
  bqresult ChooseValueKind(PrefType aType, PrefValueKind aKind, PrefValueKind* aChosen) const;
  // The string of the chosen kind into aValue (untouched on failure).
  bqresult ReadCString(PrefValueKind aKind, bqACString& aValue) const;
  bqresult ReadFloat(PrefValueKind aKind, float* aValue) const;
  // The value of aKind by the preference's type. For a preference of no type it is zero, after
  // the withheld-preference test (which records telemetry, or stops with enforcement on).
  PrefValue ValueOfKind(PrefValueKind aKind) const;
  // Whether the preference has aType and a value of aKind equal to aValue.
  bool ValueMatches(PrefValueKind aKind, PrefType aType, PrefValue aValue) const;

 private:
  PrefRecord* mRecord = nullptr;
  const FrozenPrefMapView* mMap = nullptr;
  uint32_t mIndex = 0;
};

// The shared preference map of this process, or null before one is built or installed.
const FrozenPrefMapView* SharedPrefMapForLookups();
// Whether the shared map has an entry of aPrefName.
bool SharedPrefMapHas(const char* aPrefName);
// Drops the map (the store's destruction).
void DropSharedPrefMap();
// The map object's heap size and the mapped image's size (0 without a map).
size_t SharedPrefMapObjectSize(size_t (*aMallocSizeOf)(const void*));
size_t SharedPrefMapMappedSize();
// Forgets the preference whose callbacks run (its record is about to go).
void ForgetNotifiedPref();
// The change callbacks' nodes, and in *aDomains their unshared name and prefix strings.
size_t SizeOfCallbacks(size_t (*aMallocSizeOf)(const void*), size_t* aDomains);
// A child's service creation: applies the records handed over at launch, in their order.
void ApplyPendingPrefRecords();

enum class IncludeTypeNone : bool { No = false, Yes = true };

// The preference whose callbacks are running (when the name matches), else the table's record:
// records of type None count only with IncludeTypeNone::Yes, or when sanitized.
std::optional<FoundPref> LookupPref(const char* aPrefName,
                                    IncludeTypeNone aIncludeTypeNone = IncludeTypeNone::No);

// The record to change for aPrefName: BQ_ERROR_INVALID_ARG when there is none; a null record
// with BQ_OK when aWouldChange says the change is a no-op.
struct PrefForModify {
  bqresult mResult;
  PrefRecord* mRecord;
};
PrefForModify LookupPrefForModify(const char* aPrefName,
                                  bool (*aWouldChange)(const FoundPref&, const void*),
                                  const void* aContext);

// Whether writing aValue of aType and aKind with aIsSticky and aIsLocked would change aPref: not
// when it holds that value already with the same sticky and locked flags. The setter asks it
// before copying a preference of the shared map into the table.
bool PrefWriteWouldChange(const FoundPref& aPref, PrefValueKind aKind, PrefType aType,
                          PrefValue aValue, bool aIsSticky, bool aIsLocked);

// The table's record for aPrefName, created (type None, no values) when absent; null when
// memory runs out. Used by the receivers of preferences from the parent.
PrefRecord* pref_LookupOrCreateRecord(const char* aPrefName);

// Drops both values of aPrefName and removes it (a sanitized record stays as a placeholder),
// then runs its callbacks with no preference. Nothing happens for a name without a type. The
// caller marks the store dirty.
void pref_RemovePref(const char* aPrefName);

// Removes (or, while callbacks run, marks dead) every registration of aCallback whose data
// aDrop accepts; aDrop may free that data. Returns how many went.
uint32_t RemoveCallbacksWhere(PrefChangeCallback aCallback, bool (*aDrop)(void* aData));

// Runs every matching change callback for aPrefName; aPref is the preference after the change,
// null when it was removed.
void NotifyCallbacks(const char* aPrefName, const FoundPref* aPref);

// A sanitized record: records the content-process telemetry event with its name, then stops the
// process when enforcement is on. Any other record: nothing.
void ContentProcessPrefAccessCheck(const PrefRecord& aRecord);

// Set in a child once it has taken in the preferences handed over at its launch.
void SetContentProcessPrefsAreInited(bool aInited);

// The change callback behind the two content-process switches
// ("splinta.enforceBlocklistedPrefsInSubprocesses", "splinta.omitBlocklistedPrefsInSubprocesses");
// any other name stops the process.
void OnBlocklistSwitchChanged(const char* aPrefName, void* aData);
// Registers OnBlocklistSwitchChanged for both names (and so applies both once).
bqresult RegisterBlocklistSwitchCallbacks();
bool EnforceBlocklistedPrefs();
bool OmitBlocklistedPrefValues();

// Walks every visible record of the table once (records of type None are hidden), in slot
// order, then the shared map's entries that no record hides and that are not skipped by
// iteration. The table must not change during the walk.
class PrefEnumerator {
 public:
  explicit PrefEnumerator(const PrefTable& aTable);
  bool Done() const { return mIndex >= mEnd + mMapCount; }
  FoundPref Current() const;
  void Next();

 private:
  void SkipHidden();

  const PrefTable& mTable;
  const FrozenPrefMapView* mMap;
  uint32_t mIndex = 0;
  uint32_t mEnd;
  uint32_t mMapCount;
};

// The parser's callbacks: each definition goes through pref_SetPref as a start-up value; each
// error goes to the console service and standard error (the first one of the process also to
// telemetry).
void OnParsedPref(const char* aPrefName, PrefType aType, PrefValueKind aKind, PrefValue aValue,
                  bool aIsSticky, bool aIsLocked);
void OnParseError(const char* aFullMsg, uint32_t aStaticMsgOffset);
// Parses a preference file's text (aLength bytes followed by a zero byte) into the store:
// BQ_ERROR_FILE_CORRUPTED when any error was reported.
bqresult ParsePrefsFromText(const char* aPath, PrefValueKind aKind, const char* aText,
                            size_t aLength);

class bqIFile;
// Orders the files of a defaults directory by descending native leaf name (byte order): a
// negative result puts aLeft first.
int32_t CompareLeafNamesDescending(bqIFile* aLeft, bqIFile* aRight);

#endif  // MODULES_LIBPREF_STORE_PREFSSTORE_H_
