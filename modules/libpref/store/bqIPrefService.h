// The preference service's interfaces besides the branch: the service itself, the observer of
// parsePrefsFromBuffer, and the value objects of complex preferences (localized strings, files
// relative to a directory key) and of backups (the override map). The service and its branches
// are used on the main thread; the value objects on the thread that made them.
#ifndef MODULES_LIBPREF_STORE_BQIPREFSERVICE_H_
#define MODULES_LIBPREF_STORE_BQIPREFSERVICE_H_

#include <stdint.h>

#include <span>
#include <variant>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/reflect/bqSupportsPrimitives.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/HlvPromise.h"

class bqIFile;
class bqIPrefBranch;
class bqIPrefOverrideMap;

// Told every definition that parsePrefsFromBuffer finds. aKind is "Default" or "User".
class bqIPrefObserver : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0f684e22, 0x1eba, 0x4cc1, {0xb4, 0xf6, 0x1d, 0xb1, 0x31, 0x4f, 0x60, 0x29}})
  virtual bqresult OnStringPref(const char* aKind, const char* aName, const char* aValue,
                                bool aIsSticky, bool aIsLocked) = 0;
  virtual bqresult OnIntPref(const char* aKind, const char* aName, int32_t aValue, bool aIsSticky,
                             bool aIsLocked) = 0;
  virtual bqresult OnBoolPref(const char* aKind, const char* aName, bool aValue, bool aIsSticky,
                              bool aIsLocked) = 0;
  virtual bqresult OnError(const char* aMessage) = 0;
};

// The promise of a backup: resolved when the file is written, rejected with the write's error.
using BackupPrefFilePromise = halvane::HlvPromise<bool, bqresult, true>;

class bqIPrefService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x1f84fd56, 0x3956, 0x40df, {0xb8, 0x6a, 0x1e, 0xa0, 0x14, 0x02, 0xee, 0x96}})
  virtual bqresult ResetPrefs() = 0;
  virtual bqresult SavePrefFile(bqIFile* aFile) = 0;
  // The script form hands out a script promise; until script promises exist the caller gets the
  // internal promise the script one would follow.
  virtual bqresult BackupPrefFile(bqIFile* aFile, bqIPrefOverrideMap* aOverrideMap,
                                  RefPtr<BackupPrefFilePromise>* aPromise) = 0;
  virtual bqresult GetBranch(const char* aPrefRoot, bqIPrefBranch** aResult) = 0;
  virtual bqresult GetDefaultBranch(const char* aPrefRoot, bqIPrefBranch** aResult) = 0;
  virtual bqresult GetDirty(bool* aDirty) = 0;
  virtual bqresult ReadDefaultPrefsFromFile(bqIFile* aFile) = 0;
  virtual bqresult ReadUserPrefsFromFile(bqIFile* aFile) = 0;
  virtual bqresult ReadStats(bqISupports* aCallback) = 0;
  virtual bqresult ResetStats() = 0;
  virtual bqresult ParsePrefsFromBuffer(std::span<const uint8_t> aBytes, bqIPrefObserver* aObserver,
                                        const char* aPathLabel) = 0;
  virtual bqresult GetUserPrefsFileLastModifiedAtStartup(int64_t* aTime) = 0;
  virtual bqresult GetPrefsJsPreamble(bqACString& aPreamble) = 0;
};

// A localized string: a supports-string whose text a branch reads from a string bundle.
class bqIPrefLocalizedString : public bqISupportsString {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xae419e24, 0x1dd1, 0x11b2, {0xb3, 0x9a, 0xd3, 0xe5, 0xe7, 0x07, 0x38, 0x02}})
};

// A file stored as "[key]descriptor": relative to the directory of a directory-service key.
class bqIRelativeFilePref : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2f977d4e, 0x5485, 0x11d4, {0x87, 0xe2, 0x00, 0x10, 0xa4, 0xe7, 0x5e, 0xf2}})
  // BQ_ERROR_INVALID_ARG for a null out pointer.
  virtual bqresult GetFile(bqIFile** aFile) = 0;
  virtual bqresult SetFile(bqIFile* aFile) = 0;
  virtual bqresult GetRelativeToKey(bqACString& aKey) = 0;
  virtual bqresult SetRelativeToKey(const bqACString& aKey) = 0;
};

// The script values an override map takes and gives (the script engine's own values once it
// exists): a 32-bit integer, a boolean, a string, null, or anything else (a double, undefined, an
// object), which is refused.
struct PrefScriptNull {};
struct PrefScriptOther {};
using PrefScriptValue = std::variant<PrefScriptNull, int32_t, bool, bqCString, PrefScriptOther>;

// Values that a backup writes instead of the live ones: an entry with a value replaces that
// preference's user value in the backup, an entry with null leaves the preference out.
class bqIPrefOverrideMap : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x8bc0b8fe, 0xa645, 0x4fa2, {0x96, 0xfb, 0x52, 0x47, 0xd6, 0xde, 0x34, 0xa6}})
  virtual bqresult AddEntry(const char* aPrefName, const PrefScriptValue& aValue) = 0;
  virtual bqresult GetEntry(const char* aPrefName, PrefScriptValue* aValue) = 0;
};

#endif  // MODULES_LIBPREF_STORE_BQIPREFSERVICE_H_
