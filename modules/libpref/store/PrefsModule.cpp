/*
 * Connects the preference store to the component registry and implements the value objects handed
 * out for complex preferences. The registry functions return the service or build a new object and
 * query it for the requested interface, and the unload function shuts the store down. The override
 * map checks each value against the live preference before storing it, so the store has to know a
 * name both when an entry is added and when it is read.
 */
#include "modules/libpref/store/PrefsModule.h"

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "modules/libpref/store/PrefTable.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/PrefsStore.h"

namespace {

// Until the string-bundle service is wired in, a localized default has no text to read.
bqresult NoStringBundles(const bqACString&, const bqACString&, bqAString&) {
  // The missing service is noted and the caller gets an error; the output string is left as it
  // was.
  HLV_NOTE_MISSING_NEIGHBOUR("the string bundles");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// constinit demands constant initialization, so the seam is usable even from code that runs during
// static initialization.
constinit halvane::Seam<PrefsStringBundleHooks> sPrefsStringBundleSeam({
    .getStringFromName = NoStringBundles,
});

}  // namespace

halvane::Seam<PrefsStringBundleHooks>& PrefsStringBundleSeam() { return sPrefsStringBundleSeam; }

// ---- Registry constructors -------------------------------------------------------------------

bqISupports* GetPreferencesServiceForRegistry() {
  return static_cast<bqIPrefService*>(Preferences::GetServiceForRegistry());
}

bqresult CreatePrefLocalizedString(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  // Create already returns one counted reference, which dont_AddRef adopts. Taking it into a plain
  // RefPtr would add a second reference that nobody releases. QueryInterface then takes the
  // caller's own reference, and the local one goes away on return.
  RefPtr<bqPrefLocalizedString> object =
      RefPtr<bqPrefLocalizedString>::dont_AddRef(bqPrefLocalizedString::Create());
  if (!object) {
    return BQ_ERROR_FAILURE;
  }
  return object->QueryInterface(aIID, aResult);
}

bqresult CreatePrefOverrideMap(const bqIID& aIID, void** aResult) {
  // The new map starts without a reference, unlike the result of Create above, so the RefPtr takes
  // the first one. If the interface is not supported, releasing it destroys the map.
  RefPtr<bqPrefOverrideMap> map = new bqPrefOverrideMap();
  return map->QueryInterface(aIID, aResult);
}

void UnloadPrefsModule() { Preferences::ShutdownService(); }

// ---- bqPrefLocalizedString -------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqPrefLocalizedString, bqIPrefLocalizedString, bqISupportsString)

bqPrefLocalizedString* bqPrefLocalizedString::Create() {
  bqresult rv = BQ_OK;
  // The inner string is made before the wrapper, so a failure leaves nothing to undo. It must not
  // be null, because the forwarding methods call through it unchecked.
  bqCOMPtr<bqISupportsString> inner =
      do_CreateInstance("@halvane/supports-string;1", &rv).As<bqISupportsString>();
  if (BQ_FAILED(rv) || !inner) {
    return nullptr;
  }
  auto* object = new bqPrefLocalizedString();
  object->mUnicodeString = inner;
  object->AddRef();
  return object;
}

// ---- bqRelativeFilePrefValue -----------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqRelativeFilePrefValue, bqIRelativeFilePref)

bqresult bqRelativeFilePrefValue::GetFile(bqIFile** aFile) {
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The local copy takes a reference of its own, which forget passes to the caller while mFile
  // keeps its own. If no file was set, the result is null with BQ_OK.
  bqCOMPtr<bqIFile> file = mFile;
  *aFile = file.forget();
  return BQ_OK;
}

bqresult bqRelativeFilePrefValue::SetFile(bqIFile* aFile) {
  mFile = aFile;
  return BQ_OK;
}

bqresult bqRelativeFilePrefValue::GetRelativeToKey(bqACString& aKey) {
  aKey.AssignString(mRelativeToKey);
  return BQ_OK;
}

bqresult bqRelativeFilePrefValue::SetRelativeToKey(const bqACString& aKey) {
  mRelativeToKey.AssignString(aKey);
  return BQ_OK;
}

// ---- bqPrefOverrideMap -----------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqPrefOverrideMap, bqIPrefOverrideMap)

bqresult bqPrefOverrideMap::AddEntry(const char* aPrefName, const PrefScriptValue& aValue) {
  if (!aPrefName) {
    return BQ_ERROR_INVALID_ARG;
  }
  std::optional<FoundPref> pref = LookupPref(aPrefName);
  if (!pref) {
    return BQ_ERROR_DOM_NOT_FOUND_ERR;
  }
  Entry entry;
  // The value must match the preference's current type exactly, with no conversion: the number 1
  // for a Bool preference fails every branch and ends as a type mismatch. Null is accepted for any
  // type and leaves mType at None.
  if (std::holds_alternative<PrefScriptNull>(aValue)) {
    // No value, whatever the preference's type.
  } else if (const int32_t* number = std::get_if<int32_t>(&aValue);
             number && pref->Type() == PrefType::Int) {
    entry.mType = PrefType::Int;
    entry.mInt = *number;
  } else if (const bool* flag = std::get_if<bool>(&aValue);
             flag && pref->Type() == PrefType::Bool) {
    entry.mType = PrefType::Bool;
    entry.mBool = *flag;
  } else if (const bqCString* text = std::get_if<bqCString>(&aValue);
             text && pref->Type() == PrefType::String) {
    entry.mType = PrefType::String;
    entry.mString.assign(text->Data(), text->Length());
  } else {
    return BQ_ERROR_DOM_TYPE_MISMATCH_ERR;
  }
  // Reached only once the value is accepted, so a refused call leaves an earlier entry intact.
  // Adding the same name again replaces its entry.
  mEntries[aPrefName] = std::move(entry);
  return BQ_OK;
}

bqresult bqPrefOverrideMap::GetEntry(const char* aPrefName, PrefScriptValue* aValue) {
  if (!aPrefName || !aValue) {
    return BQ_ERROR_INVALID_ARG;
  }
  std::optional<FoundPref> pref = LookupPref(aPrefName);
  if (!pref) {
    return BQ_ERROR_DOM_NOT_FOUND_ERR;
  }
  const Entry* entry = Find(aPrefName);
  // A known preference without an entry gives a different error from an unknown preference, and
  // from an entry stored as null, which succeeds below.
  if (!entry) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The value is given back as the preference's type is now.
  switch (entry->mType) {
    case PrefType::None:
      *aValue = PrefScriptNull{};
      return BQ_OK;
    case PrefType::Int:
      if (pref->Type() == PrefType::None) {
        return BQ_ERROR_DOM_TYPE_MISMATCH_ERR;
      }
      *aValue = entry->mInt;
      return BQ_OK;
    case PrefType::Bool:
      if (pref->Type() == PrefType::None) {
        return BQ_ERROR_DOM_TYPE_MISMATCH_ERR;
      }
      *aValue = entry->mBool;
      return BQ_OK;
    case PrefType::String:
      if (pref->Type() == PrefType::None) {
        return BQ_ERROR_DOM_TYPE_MISMATCH_ERR;
      }
      *aValue = bqCString(entry->mString.data(), entry->mString.size());
      return BQ_OK;
  }
  return BQ_ERROR_DOM_TYPE_MISMATCH_ERR;
}

const bqPrefOverrideMap::Entry* bqPrefOverrideMap::Find(const char* aPrefName) const {
  // The lookup builds a std::string from the name, so aPrefName must not be null. The returned
  // pointer stays valid when the map grows, but adding the same name again changes the entry it
  // points to.
  auto it = mEntries.find(aPrefName);
  return it == mEntries.end() ? nullptr : &it->second;
}
