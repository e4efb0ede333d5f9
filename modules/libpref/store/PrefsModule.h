// The preference module of the static component registry: the service's getter, the factories of
// the two value objects ("@halvane/pref-localizedstring;1", "@halvane/pref-override-map;1"), the
// module's unload function, and the value classes a branch hands out for complex preferences.
// The value objects count references without atomics: each is used on the thread that made it.
#ifndef MODULES_LIBPREF_STORE_PREFSMODULE_H_
#define MODULES_LIBPREF_STORE_PREFSMODULE_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqString.h"
#include "modules/libpref/parser/PrefValue.h"
#include "modules/libpref/store/bqIPrefService.h"

class bqISupports;

// The string bundles that localized preference defaults name; the string-bundle service once it
// is wired in. The default answers BQ_ERROR_NOT_IMPLEMENTED: without it a localized default has
// no text.
struct PrefsStringBundleHooks {
  // The text of aKey in the bundle at aBundleUrl.
  bqresult (*getStringFromName)(const bqACString& aBundleUrl, const bqACString& aKey,
                                bqAString& aValue);
};
halvane::Seam<PrefsStringBundleHooks>& PrefsStringBundleSeam();
inline const PrefsStringBundleHooks& GetPrefsStringBundleHooks() {
  return PrefsStringBundleSeam().Get();
}

// Registry constructors. The service's getter gives a new reference or null; the value objects'
// constructors answer aIID on a new object, BQ_ERROR_FAILURE when it cannot be made.
bqISupports* GetPreferencesServiceForRegistry();
bqresult CreatePrefLocalizedString(const bqIID& aIID, void** aResult);
bqresult CreatePrefOverrideMap(const bqIID& aIID, void** aResult);
// At component-model shutdown, when a component of the module was made: shuts the store down.
void UnloadPrefsModule();

// A supports-string in the localized-string face; every operation is the inner string's.
class bqPrefLocalizedString final : public bqIPrefLocalizedString {
  BQ_DECL_ISUPPORTS
 public:
  // A new object with one reference, or null when the inner supports-string cannot be made.
  static bqPrefLocalizedString* Create();

  bqresult GetType(uint16_t* aType) override { return mUnicodeString->GetType(aType); }
  bqresult GetData(bqAString& aData) override { return mUnicodeString->GetData(aData); }
  bqresult SetData(const bqAString& aData) override { return mUnicodeString->SetData(aData); }
  bqresult ToString(char16_t** aResult) override { return mUnicodeString->ToString(aResult); }

 private:
  bqPrefLocalizedString() = default;
  ~bqPrefLocalizedString() = default;
  bqCOMPtr<bqISupportsString> mUnicodeString;
};

// A file and the directory key it is stored relative to.
class bqRelativeFilePrefValue final : public bqIRelativeFilePref {
  BQ_DECL_ISUPPORTS
 public:
  bqRelativeFilePrefValue() = default;
  bqresult GetFile(bqIFile** aFile) override;
  bqresult SetFile(bqIFile* aFile) override;
  bqresult GetRelativeToKey(bqACString& aKey) override;
  bqresult SetRelativeToKey(const bqACString& aKey) override;

 private:
  ~bqRelativeFilePrefValue() = default;
  bqCOMPtr<bqIFile> mFile;
  bqCString mRelativeToKey;
};

// The override map of a backup: preference name to a value of the preference's type, or to no
// value (the preference is left out of the backup).
class bqPrefOverrideMap final : public bqIPrefOverrideMap {
  BQ_DECL_ISUPPORTS
 public:
  bqPrefOverrideMap() = default;
  bqresult AddEntry(const char* aPrefName, const PrefScriptValue& aValue) override;
  bqresult GetEntry(const char* aPrefName, PrefScriptValue* aValue) override;

  // A stored value: its type and, for strings, the owned text.
  struct Entry {
    PrefType mType = PrefType::None;
    int32_t mInt = 0;
    bool mBool = false;
    std::string mString;
  };
  // The entry of aPrefName: null without one; an entry with mType None holds no value.
  const Entry* Find(const char* aPrefName) const;
  uint32_t Count() const { return uint32_t(mEntries.size()); }

 private:
  ~bqPrefOverrideMap() = default;
  std::unordered_map<std::string, Entry> mEntries;
};

#endif  // MODULES_LIBPREF_STORE_PREFSMODULE_H_
