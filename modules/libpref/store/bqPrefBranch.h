// A preference branch: a view of the preferences below a root prefix, read and written with one
// value kind (User for the root branch and ordinary branches, Default for the default branch).
// The root is prepended to every name unchanged; no separator is added, so a branch with root
// "a." reads "a.b" for "b" and one with root "a" reads "ab".
//
// Observers registered on a branch hear "bqPref:changed" with the branch as subject and the
// changed name relative to the root. They are held strongly or, for observers that support
// weak references, weakly; a strong registration of an observer replaces its weak one.
// Main thread only.
#ifndef MODULES_LIBPREF_STORE_BQPREFBRANCH_H_
#define MODULES_LIBPREF_STORE_BQPREFBRANCH_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqEntryHashTable.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"
#include "modules/libpref/parser/PrefValue.h"

class bqIPrefBranch : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x55d25e49, 0x793f, 0x4727, {0xa6, 0x9f, 0xde, 0x8b, 0x15, 0xf4, 0xb9, 0x85}})
  static constexpr uint32_t PREF_INVALID = 0;
  static constexpr uint32_t PREF_STRING = 32;
  static constexpr uint32_t PREF_INT = 64;
  static constexpr uint32_t PREF_BOOL = 128;

  virtual bqresult GetRoot(bqACString& aRoot) = 0;
  virtual bqresult GetPrefType(const char* aPrefName, uint32_t* aType) = 0;
  // The forms with a default: when the plain read fails and aArgc is 1, aDefault is given back
  // with success.
  virtual bqresult GetBoolPrefWithDefault(const char* aPrefName, bool aDefault, uint8_t aArgc,
                                          bool* aValue) = 0;
  virtual bqresult GetBoolPref(const char* aPrefName, bool* aValue) = 0;
  virtual bqresult SetBoolPref(const char* aPrefName, bool aValue) = 0;
  virtual bqresult GetFloatPrefWithDefault(const char* aPrefName, float aDefault, uint8_t aArgc,
                                           float* aValue) = 0;
  virtual bqresult GetFloatPref(const char* aPrefName, float* aValue) = 0;
  virtual bqresult GetCharPrefWithDefault(const char* aPrefName, const bqACString& aDefault,
                                          uint8_t aArgc, bqACString& aValue) = 0;
  virtual bqresult GetCharPref(const char* aPrefName, bqACString& aValue) = 0;
  virtual bqresult SetCharPref(const char* aPrefName, const bqACString& aValue) = 0;
  virtual bqresult GetStringPref(const char* aPrefName, const bqACString& aDefault, uint8_t aArgc,
                                 bqACString& aValue) = 0;
  virtual bqresult SetStringPref(const char* aPrefName, const bqACString& aValue) = 0;
  virtual bqresult GetIntPrefWithDefault(const char* aPrefName, int32_t aDefault, uint8_t aArgc,
                                         int32_t* aValue) = 0;
  virtual bqresult GetIntPref(const char* aPrefName, int32_t* aValue) = 0;
  virtual bqresult SetIntPref(const char* aPrefName, int32_t aValue) = 0;
  // bqIPrefLocalizedString, bqIFile or bqIRelativeFilePref; BQ_ERROR_NO_INTERFACE for others.
  virtual bqresult GetComplexValue(const char* aPrefName, const bqIID& aIID, void** aResult) = 0;
  virtual bqresult SetComplexValue(const char* aPrefName, const bqIID& aIID,
                                   bqISupports* aValue) = 0;
  virtual bqresult ClearUserPref(const char* aPrefName) = 0;
  virtual bqresult LockPref(const char* aPrefName) = 0;
  virtual bqresult PrefHasUserValue(const char* aPrefName, bool* aResult) = 0;
  virtual bqresult PrefHasDefaultValue(const char* aPrefName, bool* aResult) = 0;
  virtual bqresult PrefIsLocked(const char* aPrefName, bool* aResult) = 0;
  virtual bqresult PrefIsSanitized(const char* aPrefName, bool* aResult) = 0;
  virtual bqresult UnlockPref(const char* aPrefName) = 0;
  virtual bqresult DeleteBranch(const char* aStartingAt) = 0;
  virtual bqresult GetChildList(const char* aStartingAt, bqTArray<bqCString>& aChildren) = 0;
  virtual bqresult AddObserver(const bqACString& aDomain, bqIObserver* aObserver,
                               bool aHoldWeak) = 0;
  virtual bqresult RemoveObserver(const bqACString& aDomain, bqIObserver* aObserver) = 0;
};

class bqPrefBranch;

// One observer registration of a branch: the full name and exactly one of the two references.
class PrefCallback {
 public:
  PrefCallback(const bqACString& aDomain, bqIObserver* aObserver, bqPrefBranch* aBranch);
  PrefCallback(const bqACString& aDomain, bqIWeakReference* aWeak, bqPrefBranch* aBranch);

  bool IsWeak() const { return mWeakRef != nullptr; }
  bqIWeakReference* WeakReference() const { return mWeakRef.get(); }
  const bqCString& Domain() const { return mDomain; }
  bqPrefBranch* Branch() const { return mBranch; }
  // The observer, or null when a weakly held one is gone.
  bqCOMPtr<bqIObserver> GetObserver() const;

 private:
  bqCString mDomain;
  bqPrefBranch* mBranch;  // the owner; not counted
  bqCOMPtr<bqIWeakReference> mWeakRef;
  bqCOMPtr<bqIObserver> mStrongRef;
};

class bqPrefBranch final : public bqIPrefBranch, public bqIObserver, public bqSupportsWeakReference {
  BQ_DECL_ISUPPORTS
 public:
  bqPrefBranch(const char* aPrefRoot, PrefValueKind aKind);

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
  // Removes the preference named by the full name of aStartingAt and everything below it: a
  // "." is appended to names of 2 or more characters that lack one, so "a.b" removes "a.b" and
  // "a.b.c" but not "a.bc".
  bqresult DeleteBranch(const char* aStartingAt) override;
  bqresult GetChildList(const char* aStartingAt, bqTArray<bqCString>& aChildren) override;
  bqresult AddObserver(const bqACString& aDomain, bqIObserver* aObserver, bool aHoldWeak) override;
  bqresult RemoveObserver(const bqACString& aDomain, bqIObserver* aObserver) override;

  // "kelcom-shutdown" drops every observer registration; other topics are ignored.
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  // The root followed directly by aPrefName.
  bqCString GetPrefName(const char* aPrefName) const;
  // BQ_ERROR_INVALID_ARG above the store's limit; above 4,096 units a console warning, whose
  // failure (or a missing console) is returned.
  bqresult CheckSanityOfStringLength(const char* aPrefName, uint32_t aLength);
  bqresult SetCharPrefNoLengthCheck(const char* aPrefName, const bqACString& aValue);
  // The localized default: the default value names a string bundle whose entry for the full
  // name is the text.
  bqresult GetDefaultFromPropertiesFile(const char* aPrefName, bqAString& aValue);

  // The change callback of every registration.
  static void NotifyObserver(const char* aNewPref, void* aData);
  // Drops every registration (their callbacks go from the store).
  void FreeObserverList();
  uint32_t ObserverCountForTesting() const { return mObserverTable.EntryCount(); }
  // Calls aVisit with each registration (the memory reporter's counts).
  template <class Visit>
  void ForEachRegistration(Visit aVisit) {
    for (bqEntryHashTable::Iterator it(&mObserverTable); !it.Done(); it.Next()) {
      aVisit(*static_cast<const ObserverTableEntry*>(it.Get())->mRecord);
    }
  }
  // The branch, its root text, its registrations and their names.
  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const;

  // Asks for one idle-time sweep of dead weak registrations (at the latest after 2000 ms),
  // unless one is pending.
  static void ScheduleWeakObserverSweep();
  // Removes every weak registration whose observer is gone, from its branch and the store.
  static void SweepExpiredWeakObservers();
  static bool IsWeakSweepPendingForTesting();
  // Cancels a pending sweep.
  static void ResetWeakSweepForTesting();

 private:
  ~bqPrefBranch();
  // Destroys aCallback when it is weak and its observer is gone.
  static bool DropIfExpired(void* aCallback);
  // One registration in the observer table: the record it owns and a copy of its key (the full
  // name and the observer's identity: its weak reference, else the observer), so that hashing
  // and matching never follow the record. The owning branch is not part of the key.
  struct ObserverTableEntry {
    PrefCallback* mRecord;  // owned; null once taken out
    bqCString mName;
    bqIWeakReference* mWeak;  // counted, or null
    bqIObserver* mStrong;     // counted, or null
  };
  struct ObserverTableKey {
    const bqACString* mName;
    bqISupports* mWeak;
    bqISupports* mStrong;
  };
  static const bqEntryHashTableOps sObserverTableOps;
  static bqEntryHashNumber HashObserverKey(const void* aKey);
  static bool MatchObserverEntry(const void* aEntry, const void* aKey);
  static void MoveObserverEntry(bqEntryHashTable* aTable, const void* aFrom, void* aTo);
  static void ClearObserverEntry(bqEntryHashTable* aTable, void* aEntry);

  // The entry of aDomain and aReference held in the given way, or null.
  ObserverTableEntry* Find(const bqACString& aDomain, bool aWeak, bqISupports* aReference);
  // Takes the record out of its entry and deletes the entry; the caller owns the record.
  std::unique_ptr<PrefCallback> TakeOut(ObserverTableEntry* aEntry);

  bqCString mPrefRoot;
  PrefValueKind mKind;
  bool mFreeingObserverList = false;
  bqEntryHashTable mObserverTable;
};

#endif  // MODULES_LIBPREF_STORE_BQPREFBRANCH_H_
