/*
 * Reads and writes preferences under a name prefix for one value kind, and tells observers when
 * names below that prefix change. A relative name gets the root in front and then goes to the
 * static Preferences functions or to the store's table; complex values are turned into or out of
 * one string on the way. An observer registration lives in two places that must agree: the store's
 * callback list, which holds a raw pointer to a record, and the branch's hash table, which owns
 * that record. Records must therefore be unregistered before they are deleted. Registrations of
 * weakly held observers that died are found on notification and removed later, for all branches at
 * once, by one shared idle sweep.
 */
#include "modules/libpref/store/bqPrefBranch.h"

#include <string.h>

#include <new>

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/IdleTaskRunner.h"
#include "kelcom/strings/bqStringPrintf.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/io/bqIProperties.h"
#include "modules/libpref/store/PrefsModule.h"
#include "modules/libpref/store/bqIPrefService.h"
#include "modules/libpref/store/PrefTable.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/PrefsStore.h"

namespace {

// Lengths above this are still stored, but logged first: 4096 passes silently, 4097 gives a
// console warning.
constexpr uint32_t kWarnStringLength = 4 * 1024;
// The topic that observers receive; the data string beside it is the changed name relative to the
// branch root.
constexpr char kPrefChangedTopic[] = "bqPref:changed";
constexpr char kShutdownTopic[] = "kelcom-shutdown";

constexpr char kSweepName[] = "SweepExpiredWeakObservers";
constexpr uint32_t kSweepMaxDelayMs = 2000;
constexpr uint32_t kSweepMinimumBudgetMs = 15;
// The pending sweep, holding one reference; null when none is pending.
halvane::IdleTaskRunner* sWeakSweepRunner = nullptr;

// Clears the static before cancelling, so code reached from Cancel() or Release() already sees no
// pending sweep. Release() gives back the reference that ScheduleWeakObserverSweep took.
void DropSweepRunner() {
  halvane::IdleTaskRunner* runner = sWeakSweepRunner;
  sWeakSweepRunner = nullptr;
  if (runner) {
    runner->Cancel();
    runner->Release();
  }
}

}  // namespace

// Weak-reference support is needed by the constructor, which registers the branch weakly for the
// shutdown topic.
BQ_IMPL_ISUPPORTS(bqPrefBranch, bqIPrefBranch, bqIObserver, bqISupportsWeakReference)

// ---- Registrations --------------------------------------------------------------------------

PrefCallback::PrefCallback(const bqACString& aDomain, bqIObserver* aObserver,
                           bqPrefBranch* aBranch)
    : mDomain(aDomain), mBranch(aBranch), mStrongRef(aObserver) {}

// Keeps only the weak reference, so the registration does not keep the observer alive; IsWeak()
// tells the two forms apart.
PrefCallback::PrefCallback(const bqACString& aDomain, bqIWeakReference* aWeak,
                           bqPrefBranch* aBranch)
    : mDomain(aDomain), mBranch(aBranch), mWeakRef(aWeak) {}

// Returns the observer as an owning pointer, so it stays alive while the caller uses it. Null
// means that a weakly held observer can no longer be reached, which callers treat as expired.
bqCOMPtr<bqIObserver> PrefCallback::GetObserver() const {
  if (!IsWeak()) {
    return mStrongRef;
  }
  bqCOMPtr<bqIObserver> observer;
  if (BQ_FAILED(QueryWeakReferent(mWeakRef.get(), getter_AddRefs(observer)))) {
    return nullptr;
  }
  return observer;
}

// ---- The branch -----------------------------------------------------------------------------

bqPrefBranch::bqPrefBranch(const char* aPrefRoot, PrefValueKind aKind)
    : mPrefRoot(aPrefRoot ? aPrefRoot : ""),
      mKind(aKind),
      mObserverTable(&sObserverTableOps, sizeof(ObserverTableEntry)) {
  // Shutdown is observed so that the observers are let go even if somebody still holds the branch
  // then. The registration is weak, so it does not itself keep the branch alive.
  if (bqCOMPtr<bqIObserverService> service = halvane::services::GetObserverService()) {
    // The weak registration takes and drops a reference; the raised count keeps that drop from
    // destroying the branch under construction.
    ++mRefCnt;
    // Without the registration the branch only keeps its observers until it is destroyed.
    (void)service->AddObserver(this, kShutdownTopic, true);
    // A plain decrement brings the count back to where it was; going through Release() would count
    // as the last reference being dropped.
    --mRefCnt;
  }
}

// The records carry a raw pointer to this branch, so none may stay registered once its memory is
// gone. After a shutdown notification the table is normally empty and the loop finds nothing.
bqPrefBranch::~bqPrefBranch() { FreeObserverList(); }

// Joins root and name as they are, without adding a dot: root "browser." and "tabs.max" give
// "browser.tabs.max", while root "browser" would give "browsertabs.max". Callers check for null
// first.
bqCString bqPrefBranch::GetPrefName(const char* aPrefName) const {
  if (mPrefRoot.IsEmpty()) {
    return bqCString(aPrefName);
  }
  bqCString name(mPrefRoot);
  name.AppendChars(aPrefName);
  return name;
}

bqresult bqPrefBranch::GetRoot(bqACString& aRoot) {
  aRoot.AssignString(mPrefRoot);
  return BQ_OK;
}

// The branch's kind is not passed on, so a default branch gets the same answer as a user branch.
bqresult bqPrefBranch::GetPrefType(const char* aPrefName, uint32_t* aType) {
  if (!aPrefName || !aType) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aType = Preferences::GetType(GetPrefName(aPrefName).get());
  return BQ_OK;
}

// aArgc is the number of optional arguments given, so 1 means that aDefault is real. The default
// then covers every failure of the plain getter, a null name included, and the call reports
// success; otherwise the error is passed through.
bqresult bqPrefBranch::GetBoolPrefWithDefault(const char* aPrefName, bool aDefault, uint8_t aArgc,
                                              bool* aValue) {
  bqresult rv = GetBoolPref(aPrefName, aValue);
  if (BQ_FAILED(rv) && aArgc == 1) {
    *aValue = aDefault;
    return BQ_OK;
  }
  return rv;
}

bqresult bqPrefBranch::GetBoolPref(const char* aPrefName, bool* aValue) {
  if (!aPrefName) {
    return BQ_ERROR_INVALID_ARG;
  }
  return Preferences::GetBoolInto(GetPrefName(aPrefName).get(), aValue, mKind);
}

bqresult bqPrefBranch::SetBoolPref(const char* aPrefName, bool aValue) {
  if (!aPrefName) {
    return BQ_ERROR_INVALID_ARG;
  }
  return Preferences::SetBoolValue(GetPrefName(aPrefName).get(), aValue, mKind);
}

// Same fallback rule as GetBoolPrefWithDefault: aDefault counts only when aArgc is 1.
bqresult bqPrefBranch::GetFloatPrefWithDefault(const char* aPrefName, float aDefault,
                                               uint8_t aArgc, float* aValue) {
  bqresult rv = GetFloatPref(aPrefName, aValue);
  if (BQ_FAILED(rv) && aArgc == 1) {
    *aValue = aDefault;
    return BQ_OK;
  }
  return rv;
}

bqresult bqPrefBranch::GetFloatPref(const char* aPrefName, float* aValue) {
  if (!aPrefName) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The store reads floats from their text with the same rules (empty or NaN text gives 0,
  // trailing characters keep the parsed prefix; both are refused).
  return Preferences::GetFloatInto(GetPrefName(aPrefName).get(), aValue, mKind);
}

bqresult bqPrefBranch::GetCharPrefWithDefault(const char* aPrefName, const bqACString& aDefault,
                                              uint8_t aArgc, bqACString& aValue) {
  bqresult rv = GetCharPref(aPrefName, aValue);
  if (BQ_FAILED(rv) && aArgc == 1) {
    aValue.AssignString(aDefault);
    return BQ_OK;
  }
  return rv;
}

bqresult bqPrefBranch::GetCharPref(const char* aPrefName, bqACString& aValue) {
  if (!aPrefName) {
    return BQ_ERROR_INVALID_ARG;
  }
  return Preferences::GetCStringInto(GetPrefName(aPrefName).get(), aValue, mKind);
}

// Refuses a value over the store's maximum and warns about a large one before storing it. The
// length is in bytes here.
bqresult bqPrefBranch::SetCharPref(const char* aPrefName, const bqACString& aValue) {
  if (!aPrefName) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqresult rv = CheckSanityOfStringLength(aPrefName, aValue.Length());
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return SetCharPrefNoLengthCheck(aPrefName, aValue);
}

// Reads into a local string first, so aValue is written only with a value that was read or with
// the default; on an error it keeps what it held.
bqresult bqPrefBranch::GetStringPref(const char* aPrefName, const bqACString& aDefault,
                                     uint8_t aArgc, bqACString& aValue) {
  bqCString value;
  bqresult rv = GetCharPref(aPrefName, value);
  if (BQ_SUCCEEDED(rv)) {
    aValue.AssignString(value);
    return BQ_OK;
  }
  if (aArgc == 1) {
    aValue.AssignString(aDefault);
    return BQ_OK;
  }
  return rv;
}

bqresult bqPrefBranch::SetStringPref(const char* aPrefName, const bqACString& aValue) {
  return SetCharPref(aPrefName, aValue);
}

bqresult bqPrefBranch::GetIntPrefWithDefault(const char* aPrefName, int32_t aDefault,
                                             uint8_t aArgc, int32_t* aValue) {
  bqresult rv = GetIntPref(aPrefName, aValue);
  if (BQ_FAILED(rv) && aArgc == 1) {
    *aValue = aDefault;
    return BQ_OK;
  }
  return rv;
}

bqresult bqPrefBranch::GetIntPref(const char* aPrefName, int32_t* aValue) {
  if (!aPrefName) {
    return BQ_ERROR_INVALID_ARG;
  }
  return Preferences::GetIntInto(GetPrefName(aPrefName).get(), aValue, mKind);
}

bqresult bqPrefBranch::SetIntPref(const char* aPrefName, int32_t aValue) {
  if (!aPrefName) {
    return BQ_ERROR_INVALID_ARG;
  }
  return Preferences::SetIntValue(GetPrefName(aPrefName).get(), aValue, mKind);
}

// Sorts a length into three bands: up to kWarnStringLength it passes, up to kMaxStringValueLength
// it passes after a console warning, and above that it is refused. An error while getting the
// console or logging is returned too, and the setters then store nothing.
bqresult bqPrefBranch::CheckSanityOfStringLength(const char* aPrefName, uint32_t aLength) {
  if (aLength > Preferences::kMaxStringValueLength) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (aLength <= kWarnStringLength) {
    return BQ_OK;
  }
  bqCOMPtr<bqIConsoleService> console;
  bqresult rv = CallGetService(BQ_CONSOLESERVICE_CONTRACTID, getter_AddRefs(console));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCString message;
  AppendPrintfText(message,
                   "Warning: attempting to write %d bytes to preference %s. This is bad for "
                   "general performance and memory usage. Such an amount of data should rather "
                   "be written to an external file.",
                   static_cast<int>(aLength), GetPrefName(aPrefName).get());
  // The console takes UTF-16, so the finished message is converted as a whole, including the
  // preference name.
  bqString text;
  if (!AppendUtf8AsUtf16(text, message.get(), message.Length(), 0)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  return console->LogStringMessage(text.get());
}

// The common last step of the string setters. File descriptors come here directly and skip the
// length limits of this class; callers with free text run CheckSanityOfStringLength first.
bqresult bqPrefBranch::SetCharPrefNoLengthCheck(const char* aPrefName, const bqACString& aValue) {
  if (!aPrefName) {
    return BQ_ERROR_INVALID_ARG;
  }
  return Preferences::SetCStringValue(GetPrefName(aPrefName).get(), aValue, mKind);
}

// ---- Complex values -------------------------------------------------------------------------

namespace {

// Process type 0 is the parent; any other value counts as a child.
bool IsChildProcess() { return halvane::GetServicesHooks().currentProcessType() != 0; }

// Resolves a directory-service key to a directory. If the service cannot be had, its own error is
// returned, or BQ_ERROR_FAILURE when no error was given but the interface is missing.
bqresult GetKeyedDirectory(const bqACString& aKey, bqIFile** aDirectory) {
  bqresult rv = BQ_OK;
  bqCOMPtr<bqIProperties> directories =
      do_GetService("@halvane/file/directory_service;1", &rv).As<bqIProperties>();
  if (!directories) {
    return BQ_FAILED(rv) ? rv : BQ_ERROR_FAILURE;
  }
  // The copy provides a terminated key and lives until the call returns.
  return directories->Get(bqCString(aKey).get(), BQ_GET_IID(bqIFile),
                          reinterpret_cast<void**>(aDirectory));
}

}  // namespace

// For a localized preference the default value is not the text but the URL of a string bundle, and
// the full preference name is the key inside that bundle. The Default kind is read whatever the
// branch's kind, so a user value is never taken for a URL.
bqresult bqPrefBranch::GetDefaultFromPropertiesFile(const char* aPrefName, bqAString& aValue) {
  bqCString bundleUrl;
  bqresult rv = Preferences::GetCStringInto(GetPrefName(aPrefName).get(), bundleUrl,
                                            PrefValueKind::Default);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return GetPrefsStringBundleHooks().getStringFromName(bundleUrl, GetPrefName(aPrefName), aValue);
}

// Builds an object of the requested interface from the stored string and hands the caller one
// reference through aResult. Localized strings are handled before the common read because their
// text may come from a bundle; aResult is written only on success.
bqresult bqPrefBranch::GetComplexValue(const char* aPrefName, const bqIID& aIID, void** aResult) {
  if (!aPrefName) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (aIID.Equals(BQ_GET_IID(bqIPrefLocalizedString))) {
    bqresult rv = BQ_OK;
    bqCOMPtr<bqIPrefLocalizedString> localized =
        do_CreateInstance("@halvane/pref-localizedstring;1", &rv).As<bqIPrefLocalizedString>();
    if (!localized) {
      return BQ_FAILED(rv) ? rv : BQ_ERROR_FAILURE;
    }
    const bqCString fullName = GetPrefName(aPrefName);
    bqString text;
    // The bundle is used on a default branch, or when the value in force is an unlocked default.
    // With a user value or a lock, the stored string is itself the text and is only converted from
    // UTF-8.
    if (mKind == PrefValueKind::Default ||
        (!Preferences::HasUserValue(fullName.get()) && !Preferences::IsLocked(fullName.get()))) {
      rv = GetDefaultFromPropertiesFile(aPrefName, text);
    } else {
      bqCString utf8;
      rv = GetCharPref(aPrefName, utf8);
      if (BQ_SUCCEEDED(rv)) {
        AssignUtf8AsUtf16(text, std::span<const char>(utf8.Data(), utf8.Length()));
      }
    }
    if (BQ_FAILED(rv)) {
      return rv;
    }
    rv = localized->SetData(text);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    *aResult = localized.forget();
    return BQ_OK;
  }

  // The string is read before the interface is checked, so an unreadable preference gives the read
  // error even for an interface that is not supported.
  bqCString text;
  bqresult rv = GetCharPref(aPrefName, text);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (aIID.Equals(BQ_GET_IID(bqIFile))) {
    // File objects are built in the parent only; a child gets this error after the value itself
    // was read successfully.
    if (IsChildProcess()) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    bqCOMPtr<bqIFile> file;
    // Starts with an empty path; the descriptor set next decides which file the object names.
    rv = BQ_NewLocalFile(bqString(), getter_AddRefs(file));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    rv = file->SetPersistentDescriptor(text);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    *aResult = file.forget();
    return BQ_OK;
  }
  if (aIID.Equals(BQ_GET_IID(bqIRelativeFilePref))) {
    if (IsChildProcess()) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    // "[key]descriptor"
    const char* begin = text.get();
    // The search starts behind the opening bracket, so an empty string has to be ruled out first:
    // begin + 1 would lie past its terminator.
    const char* close = text.IsEmpty() ? nullptr : strchr(begin + 1, ']');
    if (text.IsEmpty() || begin[0] != '[' || !close) {
      return BQ_ERROR_FAILURE;
    }
    // For "[ProfD]a.txt" the closing bracket is at index 6, so the key has 6 - 0 - 1 = 5
    // characters, "ProfD", and the descriptor starts at index 7, "a.txt".
    bqCString key(begin + 1, size_t(close - begin - 1));
    bqCOMPtr<bqIFile> directory;
    rv = GetKeyedDirectory(key, getter_AddRefs(directory));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bqCOMPtr<bqIFile> file;
    rv = BQ_NewLocalFile(bqString(), getter_AddRefs(file));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // The dependent string borrows the buffer of the local text, which must stay unchanged until
    // this call is done.
    rv = file->SetRelativeDescriptor(directory, bqDependentCString(close + 1));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    RefPtr<bqRelativeFilePrefValue> value = new bqRelativeFilePrefValue();
    (void)value->SetFile(file);      // cannot fail
    (void)value->SetRelativeToKey(key);  // cannot fail
    *aResult = static_cast<bqIRelativeFilePref*>(value.forget());
    return BQ_OK;
  }
  return BQ_ERROR_NO_INTERFACE;
}

// Turns an object into the string that GetComplexValue reads back for the same interface. A child
// process is refused before the arguments are looked at, so it gets BQ_ERROR_NOT_AVAILABLE even
// for a null name.
bqresult bqPrefBranch::SetComplexValue(const char* aPrefName, const bqIID& aIID,
                                       bqISupports* aValue) {
  if (IsChildProcess()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  if (!aPrefName) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (aIID.Equals(BQ_GET_IID(bqIFile))) {
    bqCOMPtr<bqIFile> file;
    // A null value and an object of the wrong type give the same error.
    if (!aValue || BQ_FAILED(CallQueryInterface(aValue, getter_AddRefs(file))) || !file) {
      return BQ_ERROR_NO_INTERFACE;
    }
    bqCString descriptor;
    bqresult rv = file->GetPersistentDescriptor(descriptor);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    return SetCharPrefNoLengthCheck(aPrefName, descriptor);
  }
  if (aIID.Equals(BQ_GET_IID(bqIRelativeFilePref))) {
    bqCOMPtr<bqIRelativeFilePref> relative;
    if (!aValue || BQ_FAILED(CallQueryInterface(aValue, getter_AddRefs(relative))) || !relative) {
      return BQ_ERROR_NO_INTERFACE;
    }
    bqCOMPtr<bqIFile> file;
    bqresult rv = relative->GetFile(getter_AddRefs(file));
    // A failing getter and a value without a file are both reported as BQ_ERROR_NO_INTERFACE; the
    // getter's own error is not passed on.
    if (BQ_FAILED(rv) || !file) {
      return BQ_ERROR_NO_INTERFACE;
    }
    bqCString key;
    rv = relative->GetRelativeToKey(key);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bqCOMPtr<bqIFile> directory;
    // The directory is looked up now because the descriptor is made relative to it; an unknown key
    // therefore fails here and nothing is stored.
    rv = GetKeyedDirectory(key, getter_AddRefs(directory));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bqCString descriptor;
    rv = file->GetRelativeDescriptor(directory, descriptor);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // Writes the "[key]descriptor" form. Reading splits at the first closing bracket, so the key
    // must not contain one; the descriptor may.
    bqCString text("[");
    text.AppendString(key);
    text.AppendChar(']');
    text.AppendString(descriptor);
    return SetCharPrefNoLengthCheck(aPrefName, text);
  }
  if (aIID.Equals(BQ_GET_IID(bqIPrefLocalizedString))) {
    // Asks for the base interface, so a plain supports-string is accepted as well as a localized
    // one.
    bqCOMPtr<bqISupportsString> string;
    if (!aValue || BQ_FAILED(CallQueryInterface(aValue, getter_AddRefs(string))) || !string) {
      return BQ_ERROR_NO_INTERFACE;
    }
    bqString data;
    bqresult rv = string->GetData(data);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // The limits count UTF-16 units, before the conversion.
    rv = CheckSanityOfStringLength(aPrefName, data.Length());
    if (BQ_FAILED(rv)) {
      return rv;
    }
    return SetCharPrefNoLengthCheck(aPrefName, AutoCStringFromUTF16(data));
  }
  return BQ_ERROR_NO_INTERFACE;
}

// Acts on the user value whatever the branch's kind, so it does the same on a default branch.
bqresult bqPrefBranch::ClearUserPref(const char* aPrefName) {
  if (!aPrefName) {
    return BQ_ERROR_INVALID_ARG;
  }
  return Preferences::ClearUser(GetPrefName(aPrefName).get());
}

bqresult bqPrefBranch::LockPref(const char* aPrefName) {
  if (!aPrefName) {
    return BQ_ERROR_INVALID_ARG;
  }
  return Preferences::Lock(GetPrefName(aPrefName).get());
}

bqresult bqPrefBranch::UnlockPref(const char* aPrefName) {
  if (!aPrefName) {
    return BQ_ERROR_INVALID_ARG;
  }
  return Preferences::Unlock(GetPrefName(aPrefName).get());
}

namespace {

// Shared body of the four yes/no queries: finds the preference by full name and applies aFlag to
// it. An unknown name, or a store that cannot be initialised, gives false with BQ_OK; only null
// arguments are errors. The branch's kind plays no part.
template <typename Flag>
bqresult QueryFlag(const bqPrefBranch& aBranch, const char* aPrefName, bool* aResult, Flag aFlag) {
  if (!aPrefName || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCString name = aBranch.GetPrefName(aPrefName);
  *aResult = false;
  if (Preferences::InitStaticMembers()) {
    // The lookup may come back empty, so aFlag runs only when a preference was found.
    std::optional<FoundPref> pref = LookupPref(name.get());
    *aResult = pref && aFlag(*pref);
  }
  return BQ_OK;
}

}  // namespace

bqresult bqPrefBranch::PrefHasUserValue(const char* aPrefName, bool* aResult) {
  return QueryFlag(*this, aPrefName, aResult, [](const FoundPref& p) { return p.HasUserValue(); });
}
bqresult bqPrefBranch::PrefHasDefaultValue(const char* aPrefName, bool* aResult) {
  return QueryFlag(*this, aPrefName, aResult,
                   [](const FoundPref& p) { return p.HasDefaultValue(); });
}
bqresult bqPrefBranch::PrefIsLocked(const char* aPrefName, bool* aResult) {
  return QueryFlag(*this, aPrefName, aResult, [](const FoundPref& p) { return p.IsLocked(); });
}
bqresult bqPrefBranch::PrefIsSanitized(const char* aPrefName, bool* aResult) {
  return QueryFlag(*this, aPrefName, aResult, [](const FoundPref& p) { return p.IsSanitized(); });
}

// Removes the preferences below a name and the one with exactly that name, in the parent process
// only. An empty full name matches as a prefix of everything, so it removes every preference in
// the table.
bqresult bqPrefBranch::DeleteBranch(const char* aStartingAt) {
  if (halvane::GetServicesHooks().currentProcessType() != 0) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  if (!aStartingAt) {
    return BQ_ERROR_INVALID_ARG;
  }
  PrefTable* table = Preferences::Table();
  if (!table) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bqCString branchName = GetPrefName(aStartingAt);
  // The dot keeps the match to whole name parts: "foo.bar" becomes "foo.bar.", which matches
  // "foo.bar.x" but not "foo.barn".
  if (branchName.Length() > 1 && branchName.get()[branchName.Length() - 1] != '.') {
    branchName.AppendChar('.');
  }
  // The leaf is the branch name without its last character.
  const size_t leafLength = branchName.IsEmpty() ? 0 : branchName.Length() - 1;
  // Names live in the store's name arena, so they outlive the records removed below.
  std::vector<const char*> names;
  // Names are collected first and removed afterwards, so the table does not change under the
  // enumerator.
  for (PrefEnumerator it(*table); !it.Done(); it.Next()) {
    const char* name = it.Current().Name();
    // The second test catches the preference named like the branch itself: for "foo.bar."
    // leafLength is 7, and "foo.bar" has 7 characters that all agree.
    if (strncmp(name, branchName.get(), branchName.Length()) == 0 ||
        (strlen(name) == leafLength && strncmp(name, branchName.get(), leafLength) == 0)) {
      names.push_back(name);
    }
  }
  for (const char* name : names) {
    pref_RemovePref(name);
  }
  // Marks the store as changed even when no name matched.
  Preferences::MarkDirty();
  return BQ_OK;
}

// Appends to aChildren without clearing it. The match is a plain prefix test with no dot added, so
// starting at "tab" also finds "table.x". Without a table the list stays as it was and the call
// succeeds, unlike DeleteBranch.
bqresult bqPrefBranch::GetChildList(const char* aStartingAt, bqTArray<bqCString>& aChildren) {
  if (!aStartingAt) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCString parent = GetPrefName(aStartingAt);
  PrefTable* table = Preferences::Table();
  if (!table) {
    return BQ_OK;
  }
  for (PrefEnumerator it(*table); !it.Done(); it.Next()) {
    const char* name = it.Current().Name();
    if (strncmp(name, parent.get(), parent.Length()) == 0) {
      // Only the root is cut off, not aStartingAt: with root "a." and start "b.", the preference
      // "a.b.c" is listed as "b.c", a name this branch's getters accept.
      aChildren.AppendElement(bqCString(name + mPrefRoot.Length()));
    }
  }
  return BQ_OK;
}

// ---- Observers ------------------------------------------------------------------------------

// ---- The observer table ---------------------------------------------------------------------

namespace {

// Moves the top five bits round to the bottom, so no bits of the running hash are lost between
// steps.
uint32_t RotateLeft5(uint32_t aValue) { return (aValue << 5) | (aValue >> 27); }

}  // namespace

// There is no initEntry because AddObserver constructs the entry in its slot itself.
const bqEntryHashTableOps bqPrefBranch::sObserverTableOps = {
    .hashKey = HashObserverKey,
    .matchEntry = MatchObserverEntry,
    .moveEntry = MoveObserverEntry,
    .clearEntry = ClearObserverEntry,
    .initEntry = nullptr,
};

// Mixes the full name with the address of the observer or weak reference. Whether the key is weak
// or strong is not hashed; MatchObserverEntry tells those apart.
bqEntryHashNumber bqPrefBranch::HashObserverKey(const void* aKey) {
  const auto* key = static_cast<const ObserverTableKey*>(aKey);
  uint32_t hash = 0;
  for (uint32_t i = 0; i < key->mName->Length(); ++i) {
    // The cast to uint8_t makes bytes above 127 hash alike whether char is signed or not.
    hash = (RotateLeft5(hash) ^ uint8_t(key->mName->Data()[i])) * bqEntryHashTable::kGoldenRatio;
  }
  // Widened to 64 bits so that the shift by 32 below is defined with 32-bit pointers too; the
  // upper half is then zero.
  const uint64_t identity = uint64_t(reinterpret_cast<uintptr_t>(key->mWeak ? key->mWeak
                                                                           : key->mStrong));
  hash = (RotateLeft5(hash) ^ uint32_t(identity)) * bqEntryHashTable::kGoldenRatio;
  hash = (RotateLeft5(hash) ^ uint32_t(identity >> 32)) * bqEntryHashTable::kGoldenRatio;
  return hash;
}

// Equal means the same name, the same way of holding and the same object. Key pointers are of type
// bqISupports, so the entry's typed pointers are converted before they are compared.
bool bqPrefBranch::MatchObserverEntry(const void* aEntry, const void* aKey) {
  const auto* entry = static_cast<const ObserverTableEntry*>(aEntry);
  const auto* key = static_cast<const ObserverTableKey*>(aKey);
  if (!entry->mName.EqualsString(*key->mName)) {
    return false;
  }
  if (entry->mWeak) {
    return static_cast<bqISupports*>(entry->mWeak) == key->mWeak;
  }
  return !key->mWeak && static_cast<bqISupports*>(entry->mStrong) == key->mStrong;
}

void bqPrefBranch::MoveObserverEntry(bqEntryHashTable*, const void* aFrom, void* aTo) {
  auto* from = const_cast<ObserverTableEntry*>(static_cast<const ObserverTableEntry*>(aFrom));
  // The record and the counted references pass to the new slot as raw pointers, so no count
  // changes and the old slot must not go through ClearObserverEntry.
  new (aTo) ObserverTableEntry{from->mRecord, std::move(from->mName), from->mWeak, from->mStrong};
  // The source slot is abandoned: only its emptied name needs finishing.
  from->mName.~bqCString();
}

// The entry owns its record and one reference to either the observer or the weak reference, and
// gives up both here. The record is null when TakeOut has claimed it, and deleting null does
// nothing.
void bqPrefBranch::ClearObserverEntry(bqEntryHashTable*, void* aEntry) {
  auto* entry = static_cast<ObserverTableEntry*>(aEntry);
  delete entry->mRecord;
  if (entry->mStrong) {
    entry->mStrong->Release();
  }
  if (entry->mWeak) {
    entry->mWeak->Release();
  }
  entry->~ObserverTableEntry();
}

// Sets exactly one of the key's two pointers, as the hash and match functions expect. Returns null
// when there is no such registration.
bqPrefBranch::ObserverTableEntry* bqPrefBranch::Find(const bqACString& aDomain, bool aWeak,
                                                      bqISupports* aReference) {
  const ObserverTableKey key{&aDomain, aWeak ? aReference : nullptr, aWeak ? nullptr : aReference};
  return static_cast<ObserverTableEntry*>(mObserverTable.Lookup(&key));
}

// Takes the record away from the entry before deleting the entry, as ClearObserverEntry would
// otherwise delete it. The caller must keep the result until UnregisterCallback has run, because
// the store knows the registration by the record's address.
std::unique_ptr<PrefCallback> bqPrefBranch::TakeOut(ObserverTableEntry* aEntry) {
  std::unique_ptr<PrefCallback> record(aEntry->mRecord);
  aEntry->mRecord = nullptr;
  mObserverTable.DeleteEntry(aEntry);
  return record;
}

// Registers an observer for names that begin with root plus aDomain. Per name and observer there
// is at most one registration, either strong or weak, and repeating a call is a successful no-op.
bqresult bqPrefBranch::AddObserver(const bqACString& aDomain, bqIObserver* aObserver,
                                   bool aHoldWeak) {
  if (!aObserver) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCString name = GetPrefName(bqCString(aDomain).get());
  bqresult rv = BQ_OK;
  // An observer without weak-reference support gives null here, which is an error only when a weak
  // registration was asked for.
  bqCOMPtr<bqIWeakReference> weak = GetWeakReferenceViaQuery(aObserver, &rv);
  if (aHoldWeak) {
    if (!weak) {
      return BQ_ERROR_INVALID_ARG;
    }
    // A strong registration of the same observer wins.
    if (Find(name, false, aObserver)) {
      return BQ_OK;
    }
  } else if (weak) {
    if (ObserverTableEntry* old = Find(name, true, weak.get())) {
      // The strong registration replaces the weak one, whose callback must be there.
      std::unique_ptr<PrefCallback> replaced = TakeOut(old);
      (void)Preferences::UnregisterCallback(NotifyObserver, name, replaced.get(),
                                            CallbackMatch::Prefix);
    }
  }
  bqISupports* reference =
      aHoldWeak ? static_cast<bqISupports*>(weak.get()) : static_cast<bqISupports*>(aObserver);
  // Already registered in the same way; a second callback would notify the observer twice for one
  // change.
  if (Find(name, aHoldWeak, reference)) {
    return BQ_OK;
  }
  auto record = aHoldWeak ? std::make_unique<PrefCallback>(name, weak.get(), this)
                          : std::make_unique<PrefCallback>(name, aObserver, this);
  // The store is asked first, so when it refuses, the table has no entry to undo and the
  // unique_ptr frees the record.
  rv = Preferences::RegisterCallback(NotifyObserver, name, record.get(), CallbackMatch::Prefix);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  const ObserverTableKey key{&name, aHoldWeak ? reference : nullptr,
                             aHoldWeak ? nullptr : reference};
  bqEntryHashTable::SlotHandle slot = mObserverTable.AddInfallible(&key);
  slot.FillSlot();
  bqIWeakReference* weakCopy = aHoldWeak ? weak.get() : nullptr;
  bqIObserver* strongCopy = aHoldWeak ? nullptr : aObserver;
  // The table holds plain pointers, so its reference is taken by hand; ClearObserverEntry drops
  // it.
  if (weakCopy) {
    weakCopy->AddRef();
  }
  if (strongCopy) {
    strongCopy->AddRef();
  }
  // Ownership of the record moves to the entry. Its address stays the same, so the pointer given
  // to the store above remains valid.
  new (slot.Entry()) ObserverTableEntry{record.release(), name, weakCopy, strongCopy};
  return BQ_OK;
}

// Removing an observer that is not registered counts as success.
bqresult bqPrefBranch::RemoveObserver(const bqACString& aDomain, bqIObserver* aObserver) {
  if (!aObserver) {
    return BQ_ERROR_INVALID_ARG;
  }
  // FreeObserverList is walking or emptying the table, and an observer released by it may call
  // back here. Changing the table now would disturb that work, and the entry is going away anyway.
  if (mFreeingObserverList) {
    return BQ_OK;
  }
  bqCString name = GetPrefName(bqCString(aDomain).get());
  ObserverTableEntry* found = Find(name, false, aObserver);
  if (!found) {
    // The weak key is compared by address, so this finds the entry only if the observer hands out
    // the same weak reference object as when it was added.
    bqCOMPtr<bqIWeakReference> weak = GetWeakReferenceViaQuery(aObserver);
    if (weak) {
      found = Find(name, true, weak.get());
    }
  }
  if (!found) {
    return BQ_OK;
  }
  std::unique_ptr<PrefCallback> callback = TakeOut(found);
  return Preferences::UnregisterCallback(NotifyObserver, name, callback.get(),
                                         CallbackMatch::Prefix);
}

// The callback that the store runs for each registration; aData is the record owned by the
// branch's table. The local owning pointer keeps the observer alive during Observe, even if it
// removes itself there.
void bqPrefBranch::NotifyObserver(const char* aNewPref, void* aData) {
  auto* callback = static_cast<PrefCallback*>(aData);
  bqCOMPtr<bqIObserver> observer = callback->GetObserver();
  if (!observer) {
    // The weakly held observer is gone; its registration waits for the sweep.
    ScheduleWeakObserverSweep();
    return;
  }
  bqPrefBranch* branch = callback->Branch();
  // The registered name begins with the root and matches as a prefix, so the changed name is at
  // least as long as the root. With root "browser.", 8 characters, "browser.tabs.max" is reported
  // as "tabs.max".
  const char* suffix = aNewPref + branch->mPrefRoot.Length();
  bqString data;
  for (const char* c = suffix; *c; ++c) {
    // Widens byte by byte. Without the step through unsigned char, byte 0xE9 could be
    // sign-extended to 0xFFE9 instead of 0x00E9.
    data.AppendChar(static_cast<char16_t>(static_cast<unsigned char>(*c)));
  }
  // An observer's failure concerns only that observer.
  (void)observer->Observe(static_cast<bqIPrefBranch*>(branch), kPrefChangedTopic, data.get());
}

// Runs at shutdown and again from the destructor. Each callback is unregistered while its record
// still exists, and only then does ClearAll delete the records and release the observers; the
// other order would leave the store with dangling pointers.
void bqPrefBranch::FreeObserverList() {
  mFreeingObserverList = true;
  for (bqEntryHashTable::Iterator it(&mObserverTable); !it.Done(); it.Next()) {
    const PrefCallback* callback = static_cast<const ObserverTableEntry*>(it.Get())->mRecord;
    // Gone already when the store shut down before the branch.
    (void)Preferences::UnregisterCallback(NotifyObserver, callback->Domain(),
                                          const_cast<PrefCallback*>(callback),
                                          CallbackMatch::Prefix);
  }
  mObserverTable.ClearAll();
  if (bqCOMPtr<bqIObserverService> service = halvane::services::GetObserverService()) {
    // Absent when the registration failed or was dropped already.
    (void)service->RemoveObserver(this, kShutdownTopic);
  }
  // Lowered again because the branch may live on after shutdown, and RemoveObserver has to work
  // for whatever is added later.
  mFreeingObserverList = false;
}

bqresult bqPrefBranch::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (aTopic && strcmp(aTopic, kShutdownTopic) == 0) {
    FreeObserverList();
  }
  return BQ_OK;
}

// Keeps at most one sweep pending for all branches, however many dead observers are met before it
// runs.
void bqPrefBranch::ScheduleWeakObserverSweep() {
  if (sWeakSweepRunner) {
    return;
  }
  RefPtr<halvane::IdleTaskRunner> runner = halvane::IdleTaskRunner::Create(
      [](halvane::TimeStamp) {
        // The runner is dropped only after the sweep, so no second one is scheduled while it
        // works. Once it is dropped, the next dead observer can schedule a new one.
        SweepExpiredWeakObservers();
        DropSweepRunner();
        return true;
      },
      kSweepName, 0, kSweepMaxDelayMs, kSweepMinimumBudgetMs, /* aRepeating = */ false);
  // Without a runner the static stays null, and the next notification to a dead observer tries
  // again.
  if (runner) {
    // The static is a plain pointer, so it needs its own reference; the local RefPtr gives up its
    // one on return.
    runner->AddRef();
    sWeakSweepRunner = runner.get();
  }
}

// The sweep's test for one registration: true means that it is to be removed. By then the record
// has usually been deleted with its table entry, so the caller must not use aCallback after a true
// result.
bool bqPrefBranch::DropIfExpired(void* aCallback) {
  auto* callback = static_cast<PrefCallback*>(aCallback);
  if (!callback->IsWeak() || callback->GetObserver()) {
    return false;
  }
  // The record's own key finds its entry; deleting the entry deletes the record.
  bqPrefBranch* branch = callback->Branch();
  ObserverTableEntry* entry =
      branch->Find(callback->Domain(), true, static_cast<bqISupports*>(callback->WeakReference()));
  // The entry is deleted only if it holds this very record. UnregisterCallback is not called,
  // since the true result already has the registration removed.
  if (entry && entry->mRecord == callback) {
    branch->mObserverTable.DeleteEntry(entry);
  }
  return true;
}

// Selects by the callback function, which all branches share, so a single pass covers the
// registrations of every branch.
void bqPrefBranch::SweepExpiredWeakObservers() {
  (void)RemoveCallbacksWhere(NotifyObserver, DropIfExpired);  // the count is not needed here
}

bool bqPrefBranch::IsWeakSweepPendingForTesting() { return sWeakSweepRunner != nullptr; }

void bqPrefBranch::ResetWeakSweepForTesting() { DropSweepRunner(); }

// Adds up the branch, its table, the records and their string buffers. The observers are not
// counted, as they are not part of the branch.
size_t bqPrefBranch::SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  size_t size = aMallocSizeOf(this) + mPrefRoot.SizeOfBufferIfUnshared(aMallocSizeOf) +
                mObserverTable.ShallowSizeOfExcludingThis(aMallocSizeOf);
  // The iterator wants a non-const table; the loop only reads from it.
  for (bqEntryHashTable::Iterator it(const_cast<bqEntryHashTable*>(&mObserverTable)); !it.Done();
       it.Next()) {
    const auto* entry = static_cast<const ObserverTableEntry*>(it.Get());
    size += aMallocSizeOf(entry->mRecord) + entry->mName.SizeOfBufferIfUnshared(aMallocSizeOf) +
            entry->mRecord->Domain().SizeOfBufferIfUnshared(aMallocSizeOf);
  }
  return size;
}
