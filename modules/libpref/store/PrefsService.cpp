// The service object's faces: its interface table, the bqIPrefBranch face forwarding to the user
// root branch, the branches it hands out, parsing text for an observer, the observers added by
// full name, and the reads of object values.
#include <string.h>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/strings/bqEncoding.h"
#include "modules/libpref/parser/PrefsParser.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/PrefsStore.h"

// Implements the service's public faces on top of two root branches and the parser. Preference
// calls on the object go straight to mRootBranch, while GetBranch and GetDefaultBranch give the
// caller a branch object to work with. The calls by full name that add observers or read object
// values first go through ServiceForAccess, which starts the service when needed; the removals
// work only on an instance that exists. Weak additions also feed a shared counter that schedules a
// sweep from time to time.
BQ_IMPL_QUERY_INTERFACE(Preferences, bqIPrefService, bqIObserver, bqIPrefBranch,
                        bqISupportsWeakReference)
BQ_IMPL_ADDREF(Preferences)
BQ_IMPL_RELEASE(Preferences)

// ---- bqIPrefBranch: the user root branch ------------------------------------------------------

bqresult Preferences::GetRoot(bqACString& aRoot) { return mRootBranch->GetRoot(aRoot); }
// The forwards from here to RemoveObserver check nothing themselves: names, defaults and result
// pointers, null or not, reach the branch as given, and its result code is returned unchanged. A
// new rule for these calls belongs in bqPrefBranch, where callers of a handed-out branch get it
// too.
bqresult Preferences::GetPrefType(const char* aPrefName, uint32_t* aType) {
  return mRootBranch->GetPrefType(aPrefName, aType);
}
bqresult Preferences::GetBoolPrefWithDefault(const char* aPrefName, bool aDefault, uint8_t aArgc,
                                             bool* aValue) {
  return mRootBranch->GetBoolPrefWithDefault(aPrefName, aDefault, aArgc, aValue);
}
bqresult Preferences::GetBoolPref(const char* aPrefName, bool* aValue) {
  return mRootBranch->GetBoolPref(aPrefName, aValue);
}
bqresult Preferences::SetBoolPref(const char* aPrefName, bool aValue) {
  return mRootBranch->SetBoolPref(aPrefName, aValue);
}
bqresult Preferences::GetFloatPrefWithDefault(const char* aPrefName, float aDefault,
                                              uint8_t aArgc, float* aValue) {
  return mRootBranch->GetFloatPrefWithDefault(aPrefName, aDefault, aArgc, aValue);
}
bqresult Preferences::GetFloatPref(const char* aPrefName, float* aValue) {
  return mRootBranch->GetFloatPref(aPrefName, aValue);
}
bqresult Preferences::GetCharPrefWithDefault(const char* aPrefName, const bqACString& aDefault,
                                             uint8_t aArgc, bqACString& aValue) {
  return mRootBranch->GetCharPrefWithDefault(aPrefName, aDefault, aArgc, aValue);
}
bqresult Preferences::GetCharPref(const char* aPrefName, bqACString& aValue) {
  return mRootBranch->GetCharPref(aPrefName, aValue);
}
bqresult Preferences::SetCharPref(const char* aPrefName, const bqACString& aValue) {
  return mRootBranch->SetCharPref(aPrefName, aValue);
}
bqresult Preferences::GetStringPref(const char* aPrefName, const bqACString& aDefault,
                                    uint8_t aArgc, bqACString& aValue) {
  return mRootBranch->GetStringPref(aPrefName, aDefault, aArgc, aValue);
}
bqresult Preferences::SetStringPref(const char* aPrefName, const bqACString& aValue) {
  return mRootBranch->SetStringPref(aPrefName, aValue);
}
bqresult Preferences::GetIntPrefWithDefault(const char* aPrefName, int32_t aDefault,
                                            uint8_t aArgc, int32_t* aValue) {
  return mRootBranch->GetIntPrefWithDefault(aPrefName, aDefault, aArgc, aValue);
}
bqresult Preferences::GetIntPref(const char* aPrefName, int32_t* aValue) {
  return mRootBranch->GetIntPref(aPrefName, aValue);
}
bqresult Preferences::SetIntPref(const char* aPrefName, int32_t aValue) {
  return mRootBranch->SetIntPref(aPrefName, aValue);
}
bqresult Preferences::GetComplexValue(const char* aPrefName, const bqIID& aIID, void** aResult) {
  return mRootBranch->GetComplexValue(aPrefName, aIID, aResult);
}
bqresult Preferences::SetComplexValue(const char* aPrefName, const bqIID& aIID,
                                      bqISupports* aValue) {
  return mRootBranch->SetComplexValue(aPrefName, aIID, aValue);
}
bqresult Preferences::ClearUserPref(const char* aPrefName) {
  return mRootBranch->ClearUserPref(aPrefName);
}
bqresult Preferences::LockPref(const char* aPrefName) { return mRootBranch->LockPref(aPrefName); }
bqresult Preferences::PrefHasUserValue(const char* aPrefName, bool* aResult) {
  return mRootBranch->PrefHasUserValue(aPrefName, aResult);
}
bqresult Preferences::PrefHasDefaultValue(const char* aPrefName, bool* aResult) {
  return mRootBranch->PrefHasDefaultValue(aPrefName, aResult);
}
bqresult Preferences::PrefIsLocked(const char* aPrefName, bool* aResult) {
  return mRootBranch->PrefIsLocked(aPrefName, aResult);
}
bqresult Preferences::PrefIsSanitized(const char* aPrefName, bool* aResult) {
  return mRootBranch->PrefIsSanitized(aPrefName, aResult);
}
bqresult Preferences::UnlockPref(const char* aPrefName) {
  return mRootBranch->UnlockPref(aPrefName);
}
bqresult Preferences::DeleteBranch(const char* aStartingAt) {
  return mRootBranch->DeleteBranch(aStartingAt);
}
bqresult Preferences::GetChildList(const char* aStartingAt, bqTArray<bqCString>& aChildren) {
  return mRootBranch->GetChildList(aStartingAt, aChildren);
}
bqresult Preferences::AddObserver(const bqACString& aDomain, bqIObserver* aObserver,
                                  bool aHoldWeak) {
  return mRootBranch->AddObserver(aDomain, aObserver, aHoldWeak);
}
// An overload with the two arguments swapped stands further down; that one copes with a service
// that is missing or shut down, while this one needs a live object with its root branch.
bqresult Preferences::RemoveObserver(const bqACString& aDomain, bqIObserver* aObserver) {
  return mRootBranch->RemoveObserver(aDomain, aObserver);
}

// ---- bqIPrefService entry points -------------------------------------------------------------

namespace {

// A null or empty root yields the shared branch; any other root gets a new bqPrefBranch on each
// call, so asking twice for "network." gives two objects. aKind is used only for a new branch, so
// aShared has to be of the same kind already. The caller receives a reference of its own and has
// to release it.
bqresult HandOutBranch(const char* aPrefRoot, PrefValueKind aKind, bqPrefBranch* aShared,
                       bqIPrefBranch** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqPrefBranch> branch =
      aPrefRoot && aPrefRoot[0] ? RefPtr<bqPrefBranch>(new bqPrefBranch(aPrefRoot, aKind))
                                : RefPtr<bqPrefBranch>(aShared);
  *aResult = branch ? static_cast<bqIPrefBranch*>(branch.forget()) : nullptr;
  return BQ_OK;
}

// The parser's value callback. aContext must be the bqIPrefObserver pointer that
// ParsePrefsFromBuffer put in the sink, because the cast from a void pointer is not checked. aType
// decides which member of aValue is read, so the two have to agree.
void ForwardParsedPref(void* aContext, const char* aName, PrefType aType, PrefValueKind aKind,
                       PrefValue aValue, bool aIsSticky, bool aIsLocked) {
  auto* observer = static_cast<bqIPrefObserver*>(aContext);
  const char* kind = aKind == PrefValueKind::Default ? "Default" : "User";
  // The observer's results are its own business.
  switch (aType) {
    case PrefType::String:
      (void)observer->OnStringPref(kind, aName, aValue.mStringVal, aIsSticky, aIsLocked);
      return;
    case PrefType::Int:
      (void)observer->OnIntPref(kind, aName, aValue.mIntVal, aIsSticky, aIsLocked);
      return;
    case PrefType::Bool:
      (void)observer->OnBoolPref(kind, aName, aValue.mBoolVal, aIsSticky, aIsLocked);
      return;
    // Leaves the switch for the OnError call below, so a preference without a type is reported and
    // not silently dropped.
    case PrefType::None:
      break;
  }
  (void)observer->OnError("Unexpected pref type.");
}

void ForwardParseError(void* aContext, const char* aMessage, uint32_t) {
  (void)static_cast<bqIPrefObserver*>(aContext)->OnError(aMessage);
}

}  // namespace

bqresult Preferences::GetBranch(const char* aPrefRoot, bqIPrefBranch** aResult) {
  return HandOutBranch(aPrefRoot, PrefValueKind::User, mRootBranch, aResult);
}

bqresult Preferences::GetDefaultBranch(const char* aPrefRoot, bqIPrefBranch** aResult) {
  return HandOutBranch(aPrefRoot, PrefValueKind::Default, mDefaultRootBranch, aResult);
}

bqresult Preferences::GetDirty(bool* aDirty) {
  if (!aDirty) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aDirty = mDirty;
  return BQ_OK;
}

bqresult Preferences::ReadStats(bqISupports*) { return BQ_ERROR_NOT_IMPLEMENTED; }
bqresult Preferences::ResetStats() { return BQ_ERROR_NOT_IMPLEMENTED; }

// Turns text into calls on the observer and returns BQ_OK even when the text is broken, so a
// caller learns of errors through OnError only. The input is copied because a span does not
// promise a readable byte after its end: ten bytes make an 11-byte buffer, while the length passed
// to the parser stays 10.
bqresult Preferences::ParsePrefsFromBuffer(std::span<const uint8_t> aBytes,
                                           bqIPrefObserver* aObserver, const char* aPathLabel) {
  if (!aObserver) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The parser wants the text followed by a zero byte.
  std::vector<char> text(aBytes.size() + 1, '\0');
  // An empty span may carry a null pointer, which memcpy must not be given even for a length of
  // zero.
  if (!aBytes.empty()) {
    memcpy(text.data(), aBytes.data(), aBytes.size());
  }
  // The observer travels as the callbacks' context, so a parse started from inside an
  // observer's callback keeps the outer observer.
  const PrefsParserSink sink{
      .mPrefFn = ForwardParsedPref, .mErrorFn = ForwardParseError, .mContext = aObserver};
  // Errors have been told to the observer.
  (void)pref_file_parse(aPathLabel ? aPathLabel : "<ParsePrefsFromBuffer data>",
                        PrefValueKind::Default, text.data(), aBytes.size(), sink);
  return BQ_OK;
}

bqresult Preferences::GetUserPrefsFileLastModifiedAtStartup(int64_t* aTime) {
  if (!aTime) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aTime = mUserPrefsFileLastModifiedAtStartup;
  return BQ_OK;
}

// ---- Observers by full name and object values ------------------------------------------------

namespace {

constexpr uint32_t kWeakObserverSweepThreshold = 512;
uint32_t gWeakObserverAddCount = 0;

// The running service, made when missing; null after shutdown or when it cannot start.
Preferences* ServiceForAccess() {
  // An instance alone is not enough: a store made by an early registration can exist before the
  // service has loaded its defaults.
  if (Preferences::Instance() && Preferences::IsServiceStarted()) {
    return Preferences::Instance();
  }
  if (Preferences::IsShutDown() || !Preferences::CreateService()) {
    return nullptr;
  }
  return Preferences::Instance();
}

// Counts weak registrations and asks for a sweep on the 512th: the counter goes from 511 to 512,
// meets the threshold and returns to 0. While a sweep is pending, additions are not counted.
void CountWeakAddition() {
  if (bqPrefBranch::IsWeakSweepPendingForTesting()) {
    return;
  }
  if (++gWeakObserverAddCount >= kWeakObserverSweepThreshold) {
    gWeakObserverAddCount = 0;
    bqPrefBranch::ScheduleWeakObserverSweep();
  }
}

// Applies aEach to a list that ends with a null pointer. A null list is an error, while a list
// holding only the terminator succeeds without a call. The first failure ends the walk and is
// returned; names handled before it stay handled.
template <typename Each>
bqresult ForEachName(const char* const* aNames, Each aEach) {
  if (!aNames) {
    return BQ_ERROR_INVALID_ARG;
  }
  for (const char* const* name = aNames; *name; ++name) {
    bqresult rv = aEach(bqDependentCString(*name));
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  return BQ_OK;
}

}  // namespace

uint32_t Preferences::WeakObserverAddCountForTesting() { return gWeakObserverAddCount; }

bqresult Preferences::AddStrongObserver(bqIObserver* aObserver, const bqACString& aDomain) {
  Preferences* service = ServiceForAccess();
  if (!service) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return service->mRootBranch->AddObserver(aDomain, aObserver, false);
}

// The addition is counted before it is made, so one that the branch refuses counts as well; a
// missing service returns earlier and does not count.
bqresult Preferences::AddWeakObserver(bqIObserver* aObserver, const bqACString& aDomain) {
  Preferences* service = ServiceForAccess();
  if (!service) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  CountWeakAddition();
  return service->mRootBranch->AddObserver(aDomain, aObserver, true);
}

// Works on the bare instance and not through ServiceForAccess, so removing an observer does not
// start the service. After shutdown it reports success, so late clean-up code need not treat that
// as an error.
bqresult Preferences::RemoveObserver(bqIObserver* aObserver, const bqACString& aDomain) {
  if (sShutDown) {
    return BQ_OK;
  }
  if (!sInstance || !sInstance->mRootBranch) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return sInstance->mRootBranch->RemoveObserver(aDomain, aObserver);
}

// With names a, b and c, a failure at b leaves the observer registered for a and does not try c. A
// caller that wants all or nothing has to remove the names itself.
bqresult Preferences::AddStrongObservers(bqIObserver* aObserver, const char* const* aNames) {
  return ForEachName(aNames, [&](const bqACString& aName) {
    return AddStrongObserver(aObserver, aName);
  });
}

bqresult Preferences::AddWeakObservers(bqIObserver* aObserver, const char* const* aNames) {
  return ForEachName(aNames,
                     [&](const bqACString& aName) { return AddWeakObserver(aObserver, aName); });
}

bqresult Preferences::RemoveObservers(bqIObserver* aObserver, const char* const* aNames) {
  if (sShutDown) {
    return BQ_OK;
  }
  if (!sInstance) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // The state is tested again for each name because removing an observer may release it and run
  // its code, which the checks above cannot foresee. If the service is shut down midway, the
  // remaining names count as removed.
  return ForEachName(aNames, [&](const bqACString& aName) -> bqresult {
    if (sShutDown) {
      return BQ_OK;
    }
    if (!sInstance) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    return sInstance->mRootBranch->RemoveObserver(aName, aObserver);
  });
}

bqresult Preferences::GetComplexValueByKind(const char* aPrefName, const bqIID& aIID,
                                            void** aResult, PrefValueKind aKind) {
  Preferences* service = ServiceForAccess();
  if (!service) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // Only the User kind reads from the user root branch; any other kind goes to the default one.
  bqPrefBranch* branch =
      aKind == PrefValueKind::User ? service->mRootBranch : service->mDefaultRootBranch;
  return branch->GetComplexValue(aPrefName, aIID, aResult);
}

// Fetches the value as a bqIPrefLocalizedString of the wanted kind, then converts that object's
// UTF-16 text. A failure to get the object or its text returns before aValue is touched.
bqresult Preferences::GetLocalizedUtf8(const char* aPrefName, bqACString& aValue,
                                       PrefValueKind aKind) {
  bqCOMPtr<bqIPrefLocalizedString> localized;
  // The interface asked for has to match the type of localized, because the result is written
  // through a void pointer that checks nothing.
  bqresult rv = GetComplexValueByKind(aPrefName, BQ_GET_IID(bqIPrefLocalizedString),
                                      reinterpret_cast<void**>(getter_AddRefs(localized)), aKind);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqString text;
  rv = localized->GetData(text);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (!AppendUtf16AsUtf8(aValue, text.Data(), text.Length(), 0)) {
    // A failed conversion is treated as lack of memory and ends the process instead of returning
    // an error. The size given is the upper bound of the result: one UTF-16 unit takes at most 3
    // bytes of UTF-8, so 10 units need up to 30.
    halvane::AbortOnOutOfMemory(text.Length() * 3);
  }
  return BQ_OK;
}
