// "compatibility.ini", ".startup-incomplete" and the start-up cache directory of a profile.
#include "toolkit/vre/CompatibilityFile.h"

#include <stdio.h>
#include <string.h>

#include "kelcom/containers/bqINIParser.h"
#include "platform/wardlock3/kerntime.h"
#include "toolkit/vre/ProcessType.h"
#include "toolkit/vre/Relaunch.h"
#include "toolkit/vre/VREMain.h"

namespace halvane {

// ReadCompatibilityFile resets and fills this, WriteCompatibilityFile writes it back and
// ProfileEncryptionMismatch consults it. Reading must therefore come before the other two, or a
// recorded "EncryptedDatabases=1" is lost on the rewrite.
bool gProfileDatabasesEncrypted = false;

namespace {

constexpr int32_t kReadOnly = 0x01;
constexpr int32_t kWriteOnly = 0x02;
constexpr int32_t kCreate = 0x08;
constexpr int32_t kTruncate = 0x20;
constexpr int32_t kExclusive = 0x80;

// A null aDir is reported as an error, so callers may pass directories they have not checked. The
// work is done on a clone, leaving aDir unchanged, and aResult is assigned only after the append
// succeeded.
bqresult ChildOf(bqIFile* aDir, const char16_t* aLeaf, bqCOMPtr<bqIFile>* aResult) {
  if (!aDir) return BQ_ERROR_INVALID_ARG;
  bqCOMPtr<bqIFile> file;
  BQ_TRY(aDir->Clone(getter_AddRefs(file)));
  BQ_TRY(file->Append(bqDependentString(aLeaf)));
  *aResult = file;
  return BQ_OK;
}

// Whether the descriptor names the same place as aDir.
bool DescriptorMatches(const bqACString& aDescriptor, bqIFile* aDir) {
  if (!aDir) return false;
  // The clone only provides a file object to load the descriptor into; its original path is
  // replaced before the comparison.
  bqCOMPtr<bqIFile> recorded;
  if (BQ_FAILED(aDir->Clone(getter_AddRefs(recorded))) ||
      BQ_FAILED(recorded->SetPersistentDescriptor(aDescriptor))) {
    return false;
  }
  bool equal = false;
  return BQ_SUCCEEDED(recorded->Equals(aDir, &equal)) && equal;
}

// The first bytes of the profile's databases tell whether they were written encrypted: 1 yes,
// 0 no, -1 when no database decides.
int DetectProfileDatabaseEncryption(bqIFile* aProfileDir) {
  static const char16_t* const kDatabases[] = {u"cookies.sqlite", u"places.sqlite",
                                               u"permissions.sqlite", u"storage.sqlite",
                                               u"favicons.sqlite"};
  // The first database that yields enough header bytes decides, and the later ones are not opened.
  // Absent, unopenable or too short files are passed over, so a new profile without databases
  // gives -1.
  for (const char16_t* name : kDatabases) {
    bqCOMPtr<bqIFile> file;
    bool exists = false;
    if (BQ_FAILED(ChildOf(aProfileDir, name, &file)) || BQ_FAILED(file->Exists(&exists)) ||
        !exists) {
      continue;
    }
    KTFileDesc* fd = nullptr;
    if (BQ_FAILED(file->OpenKerntimeFileDesc(kReadOnly, 0, &fd)) || !fd) continue;
    unsigned char header[24];
    int32_t got = 0;
    // KT_Read may return fewer bytes than asked for, so reading goes on until the buffer is full,
    // the file ends or an error occurs.
    while (got < int32_t(sizeof(header))) {
      int32_t n = KT_Read(fd, header + got, int32_t(sizeof(header)) - got);
      if (n <= 0) break;
      got += n;
    }
    (void)KT_Close(fd);  // read-only: nothing to lose
    // Byte 20 is the last one examined, so 21 bytes are enough.
    if (got < 21) continue;
    // SQLite stores the page size big-endian at offset 16 and the reserved bytes per page at
    // offset 20. Bytes 0x20 0x00 give 32 * 256 = 8192; together with 32 reserved bytes that counts
    // as encrypted, and any other combination as not encrypted.
    const unsigned pageSize = (unsigned(header[16]) << 8) | header[17];
    return pageSize == 8192 && header[20] == 32 ? 1 : 0;
  }
  return -1;
}

}  // namespace

// Version "9.1", build id "77" and platform build id "80" give "9.1_77/80". ReadCompatibilityFile
// splits the string at these same separators, so the two must change together.
void BuildCompatibilityVersion(const char* aAppVersion, const char* aAppBuildID,
                               bqACString& aResult) {
  aResult.AssignChars(aAppVersion ? aAppVersion : "");
  aResult.AppendChar('_');
  aResult.AppendChars(aAppBuildID ? aAppBuildID : "");
  aResult.AppendChar('/');
  aResult.AppendChars(GetPlatformBuildID());
}

bool ReadCompatibilityFile(bqIFile* aProfileDir, const bqACString& aVersion, const char* aOSABI,
                           bqIFile* aEngineDir, bqIFile* aAppDir, bqIFile* aFlagFile,
                           bool* aCachesOK, bool* aIsDowngrade, bqACString& aLastVersion) {
  *aCachesOK = false;
  *aIsDowngrade = false;
  // Void means that no previous build is known, which differs from the empty build id set further
  // down. Resetting first keeps values from an earlier call from surviving an early return.
  gPreviousAppVersion.SetVoid(true);
  gPreviousAppBuildID.SetVoid(true);
  gProfileDatabasesEncrypted = false;

  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(ChildOf(aProfileDir, u"compatibility.ini", &file))) return false;
  bqString path;
  if (BQ_FAILED(file->GetPath(path))) return false;
  bqINIParser_internal parser;
  if (BQ_FAILED(parser.ParseFile(path.get()))) return false;

  bqCString value;
  // Read before any version check, so the flag is kept when the profile comes from another build.
  if (BQ_SUCCEEDED(parser.GetValue("Compatibility", "EncryptedDatabases", value)) &&
      value.EqualsLiteral("1")) {
    gProfileDatabasesEncrypted = true;
  }
  if (BQ_FAILED(parser.GetValue("Compatibility", "LastVersion", aLastVersion))) return false;

  // With equal version strings the previous build is the running one, so its values come from the
  // application data. A differing ABI or directory still returns false, with aCachesOK false and
  // no downgrade reported.
  if (aLastVersion.EqualsString(aVersion)) {
    const EngineAppData* appData = gEngineAppData;
    gPreviousAppVersion.AssignChars(appData && appData->version ? appData->version : "");
    gPreviousAppBuildID.AssignChars(appData && appData->buildID ? appData->buildID : "");
    if (BQ_FAILED(parser.GetValue("Compatibility", "LastOSABI", value)) ||
        !value.EqualsCStr(aOSABI)) {
      return false;
    }
    if (BQ_FAILED(parser.GetValue("Compatibility", "LastPlatformDir", value)) ||
        !DescriptorMatches(value, aEngineDir)) {
      return false;
    }
    if (aAppDir && (BQ_FAILED(parser.GetValue("Compatibility", "LastAppDir", value)) ||
                    !DescriptorMatches(value, aAppDir))) {
      return false;
    }
    *aCachesOK = !(BQ_SUCCEEDED(parser.GetValue("Compatibility", "InvalidateCaches", value)) &&
                   value.EqualsLiteral("1"));
    bool flagged = false;
    // The flag file can only withdraw permission to use the caches; the function still returns
    // true, since the build and directories match.
    if (aFlagFile && BQ_SUCCEEDED(aFlagFile->Exists(&flagged)) && flagged) *aCachesOK = false;
    return true;
  }

  bqCString last(aLastVersion);
  bqCString current(aVersion);
  *aIsDowngrade = CompareCompatibilityVersions(last.get(), current.get()) > 0;
  const uint32_t underscore = last.IndexOfChar('_');
  const uint32_t slash = last.IndexOfChar('/');
  // For "9.1_77/80" the underscore is at 3 and the slash at 6, so the version is the first 3
  // characters and the build id the 6 - 3 - 1 = 2 characters "77". A string without both
  // separators in that order becomes the version as a whole, with an empty but not void build id.
  if (underscore != bqCString::kNotFound && slash != bqCString::kNotFound && slash > underscore) {
    gPreviousAppVersion.AssignChars(last.get(), underscore);
    gPreviousAppBuildID.AssignChars(last.get() + underscore + 1, slash - underscore - 1);
  } else {
    gPreviousAppVersion.AssignString(last);
    gPreviousAppBuildID.Truncate();
    gPreviousAppBuildID.SetVoid(false);
  }
  return false;
}

void WriteCompatibilityFile(bqIFile* aProfileDir, const bqACString& aVersion, const char* aOSABI,
                            bqIFile* aEngineDir, bqIFile* aAppDir, bool aInvalidateCaches) {
  // The whole text is built before the file is opened, because opening truncates the old record.
  bqCString text("[Compatibility]\r\nLastVersion=");
  text.AppendString(aVersion);
  text.AppendChars("\r\nLastOSABI=");
  text.AppendChars(aOSABI);
  text.AppendChars("\r\nLastPlatformDir=");
  bqCString descriptor;
  if (aEngineDir && BQ_SUCCEEDED(aEngineDir->GetPersistentDescriptor(descriptor))) {
    text.AppendString(descriptor);
  }
  if (aAppDir) {
    text.AppendChars("\r\nLastAppDir=");
    descriptor.Truncate();
    if (BQ_SUCCEEDED(aAppDir->GetPersistentDescriptor(descriptor))) text.AppendString(descriptor);
  }
  if (aInvalidateCaches) text.AppendChars("\r\nInvalidateCaches=1");
  if (gProfileDatabasesEncrypted) text.AppendChars("\r\nEncryptedDatabases=1");
  text.AppendChars("\r\n\r\n");

  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(ChildOf(aProfileDir, u"compatibility.ini", &file))) return;
  KTFileDesc* fd = nullptr;
  if (BQ_FAILED(file->OpenKerntimeFileDesc(kWriteOnly | kCreate | kTruncate, 0600, &fd)) || !fd) {
    return;
  }
  // A short write leaves a file the next start reads as not matching, which only costs a purge.
  (void)KT_Write(fd, text.get(), int32_t(text.Length()));
  (void)KT_Close(fd);
}

bqresult IncompleteStartupMarkerFile(bqIFile* aDir, bqCOMPtr<bqIFile>* aResult) {
  return ChildOf(aDir, u".startup-incomplete", aResult);
}

bool CreateIncompleteStartupMarker(bqIFile* aLocalProfileDir) {
  bqCOMPtr<bqIFile> marker;
  if (BQ_FAILED(IncompleteStartupMarkerFile(aLocalProfileDir, &marker))) return true;
  KTFileDesc* fd = nullptr;
  // kExclusive makes the open fail if the marker already exists, so checking for it and creating
  // it are a single step.
  if (BQ_FAILED(marker->OpenKerntimeFileDesc(kWriteOnly | kCreate | kExclusive, 0666, &fd)) ||
      !fd) {
    return true;
  }
  (void)KT_Close(fd);  // the empty file is all that is wanted
  return false;
}

bool RemoveStartupCacheDirectory(bqIFile* aProfileDir, bqIFile* aLocalProfileDir) {
  bqCOMPtr<bqIFile> profile;
  bqCOMPtr<bqIFile> cache;
  if (!aProfileDir || BQ_FAILED(aProfileDir->Clone(getter_AddRefs(profile))) ||
      BQ_FAILED(ChildOf(aLocalProfileDir, u"startupCache", &cache))) {
    return false;
  }
  bqresult rv = cache->Remove(true);
  return BQ_SUCCEEDED(rv) || rv == BQ_ERROR_FILE_NOT_FOUND;
}

// An undecided detection (-1) never counts as a mismatch. The recorded flag is tested first, so
// the databases are opened only when it is not set: with the preference on, a set flag gives 0;
// with it off, a set flag gives 1.
int ProfileEncryptionMismatch(bqIFile* aProfileDir, bool aEncryptionPref) {
  if (aEncryptionPref) {
    return !gProfileDatabasesEncrypted && DetectProfileDatabaseEncryption(aProfileDir) == 0 ? 2 : 0;
  }
  return gProfileDatabasesEncrypted || DetectProfileDatabaseEncryption(aProfileDir) == 1 ? 1 : 0;
}

}  // namespace halvane
