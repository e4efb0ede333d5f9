/*
 * Finds, opens and holds up to two zip archives in a static table indexed by Type, and answers
 * lookups by type or by file from it. Both start-up routes end in OpenBoth, which opens the
 * engine's archive first because the application's is compared with it. When the two turn out to
 * be the same file or directory, the application's slot is not filled and sIsUnified records the
 * sharing. A type without an archive gets the URI of its plain directory instead.
 */
#include "kelcom/build/Omnijar.h"

#include <string.h>

#include "kelcom/build/CommandLineSwitch.h"
#include "kelcom/build/ResourceLocation.h"
#include "kelcom/containers/ResultCodes.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/ucrt.h"
#include "platform/win/user32.h"

namespace halvane {

bool Omnijar::sInitialized = false;
bool Omnijar::sIsUnified = false;

namespace {

constexpr const char kOmnijarName[] = "omni.ja";

// A null mPath means that the type has no archive. mOuterReader is set only for a nested archive,
// and mReader is then the inner one; GetURIString and the lookups by file tell the two layouts
// apart by that.
struct ArchiveSlot {
  bqCOMPtr<bqIFile> mPath;
  RefPtr<bqZipArchive> mReader;
  RefPtr<bqZipArchive> mOuterReader;
};

ArchiveSlot sArchives[2];

const char* DefaultDirectoryKey(Omnijar::Type aType) {
  return aType == Omnijar::ZRE ? "ZreD" : "XCurProcD";
}

// The directory service must exist before an archive is opened by default path: the error returned
// here reaches OpenBoth, which stops the process.
bqresult GetDirectory(const char* aKey, bqIFile** aResult) {
  if (!bqDirectoryService::gService) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  return bqDirectoryService::gService->Get(aKey, bqIFile::kIID, reinterpret_cast<void**>(aResult));
}

bool SameFile(bqIFile* aA, bqIFile* aB) {
  bool equal = false;
  return aA && aB && BQ_SUCCEEDED(aA->Equals(aB, &equal)) && equal;
}

void OpenBoth(bqIFile* aZreFile, bqIFile* aAppFile) {
  Omnijar::SetInitialized();
  const bqresult zre = Omnijar::OpenOneArchive(aZreFile, Omnijar::ZRE);
  const bqresult app = Omnijar::OpenOneArchive(aAppFile, Omnijar::APP);
  if (BQ_FAILED(zre) || BQ_FAILED(app)) {
    bqCString name;
    ResultCodeToName(BQ_FAILED(zre) ? zre : app, name);
    HLV_CRASH_UNSAFE_PRINTF("Omnijar::Init failed: %s", name.get());
  }
}

// A local file for a UTF-8 path from the command line, made absolute.
bqresult FileFromPath(const char* aPath, bqIFile** aResult) {
  bqString wide;
  if (!AppendUtf8AsUtf16(wide, aPath, strlen(aPath), 0)) {
    return BQ_ERROR_FAILURE;
  }
  // The size passed on is in characters and includes the terminator, so an absolute path of more
  // than 4095 characters fails and InitFromCommandLine treats the switch as not given.
  char16_t full[4096];
  if (!_wfullpath(full, wide.get(), sizeof(full) / sizeof(full[0]))) {
    return BQ_ERROR_FAILURE;
  }
  return BQ_NewLocalFile(bqString(full), aResult);
}

}  // namespace

bqresult Omnijar::OpenOneArchive(bqIFile* aFile, Type aType) {
  bqCOMPtr<bqIFile> file = aFile;
  bqresult rv;
  if (!file) {
    bqCOMPtr<bqIFile> dir;
    rv = GetDirectory(DefaultDirectoryKey(aType), getter_AddRefs(dir));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    rv = dir->Clone(getter_AddRefs(file));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    rv = file->AppendNative(bqDependentCString(kOmnijarName));
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }

  bool isFile = false;
  if (BQ_FAILED(file->IsFile(&isFile)) || !isFile) {
    // With no archive on either side, resources lie loose in directories, and equal directories
    // make the application unified. If the engine has an archive and the application has none,
    // they stay separate and the application is served from its own directory.
    if (aType == APP && !sArchives[ZRE].mPath) {
      bqCOMPtr<bqIFile> zreDir;
      bqCOMPtr<bqIFile> appDir;
      if (BQ_SUCCEEDED(GetDirectory("ZreD", getter_AddRefs(zreDir))) &&
          BQ_SUCCEEDED(GetDirectory("XCurProcD", getter_AddRefs(appDir))) &&
          SameFile(zreDir, appDir)) {
        sIsUnified = true;
      }
    }
    return BQ_OK;
  }

  // Opening the same file twice would give two readers for one archive. This is the usual outcome
  // when both default directories are equal, or when only "-greomni" was given.
  if (aType == APP && SameFile(sArchives[ZRE].mPath, file)) {
    sIsUnified = true;
    return BQ_OK;
  }

  bqString path;
  rv = file->GetPath(path);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  RefPtr<bqZipArchive> zip = bqZipArchive::OpenArchive(path.get(), true);
  if (!zip) {
    return BQ_ERROR_FILE_CORRUPTED;
  }

  RefPtr<bqZipArchive> outer;
  bqZipItem* nested = zip->GetItem(kOmnijarName);
  if (nested && !nested->IsDirectory()) {
    RefPtr<bqZipHandle> handle;
    if (BQ_FAILED(bqZipHandle::Init(zip, kOmnijarName, getter_AddRefs(handle)))) {
      return BQ_ERROR_FILE_CORRUPTED;
    }
    RefPtr<bqZipArchive> inner = bqZipArchive::OpenArchive(handle, nullptr, true);
    if (!inner) {
      return BQ_ERROR_FILE_CORRUPTED;
    }
    // The outer archive has to be moved out before zip takes the inner one, or its reference would
    // be lost. The inner archive was opened through a handle into the outer, and both are kept in
    // the slot.
    outer = std::move(zip);
    zip = std::move(inner);
  }

  // The slot is touched only after every open has succeeded, so a failure above leaves its earlier
  // contents in place.
  ArchiveSlot& slot = sArchives[aType];
  slot.mReader = nullptr;
  slot.mOuterReader = nullptr;
  slot.mPath = nullptr;
  slot.mReader = std::move(zip);
  slot.mOuterReader = std::move(outer);
  slot.mPath = file;
  return BQ_OK;
}

void Omnijar::Init(bqIFile* aZreFile, bqIFile* aAppFile) { OpenBoth(aZreFile, aAppFile); }

void Omnijar::InitFromCommandLine(int& aArgc, char** aArgv) {
  bqCOMPtr<bqIFile> zreFile;
  bqCOMPtr<bqIFile> appFile;
  const char* value = nullptr;
  if (CheckCommandLineSwitch(aArgc, aArgv, "greomni", &value, kCheckArgRemove) ==
      ArgResult::Found) {
    if (BQ_FAILED(FileFromPath(value, getter_AddRefs(zreFile)))) {
      zreFile = nullptr;
    }
  }
  value = nullptr;
  if (CheckCommandLineSwitch(aArgc, aArgv, "appomni", &value, kCheckArgRemove) ==
      ArgResult::Found) {
    if (BQ_FAILED(FileFromPath(value, getter_AddRefs(appFile)))) {
      appFile = nullptr;
    }
  }
  // "-appomni" alone opens nothing, since the engine's path decides below. "-greomni" alone passes
  // one file for both types, which OpenOneArchive then recognises as unified.
  if (!appFile) {
    appFile = zreFile;
  }
  if (zreFile) {
    OpenBoth(zreFile, appFile);
  }
}

// Releases the table's own references only; a reader that a caller still holds lives on.
// sIsUnified keeps its value, and ResetOmnijarForTesting clears it separately.
void Omnijar::CleanUp() {
  for (ArchiveSlot& slot : sArchives) {
    slot.mReader = nullptr;
    slot.mOuterReader = nullptr;
    slot.mPath = nullptr;
  }
  sInitialized = false;
}

bqCOMPtr<bqIFile> Omnijar::GetPath(Type aType) { return sArchives[aType].mPath; }

RefPtr<bqZipArchive> Omnijar::GetReader(Type aType) { return sArchives[aType].mReader; }

RefPtr<bqZipArchive> Omnijar::GetReader(bqIFile* aFile) {
  for (const ArchiveSlot& slot : sArchives) {
    if (slot.mPath && SameFile(slot.mPath, aFile)) {
      return slot.mOuterReader ? slot.mOuterReader : slot.mReader;
    }
  }
  return nullptr;
}

RefPtr<bqZipArchive> Omnijar::GetInnerReader(bqIFile* aFile, const bqACString& aEntry) {
  if (!aEntry.EqualsLiteral(kOmnijarName)) {
    return nullptr;
  }
  const ArchiveSlot& zre = sArchives[ZRE];
  // A match with the engine's file settles the answer: null when it is not nested, without a look
  // at the application's slot.
  if (zre.mPath && SameFile(zre.mPath, aFile)) {
    return zre.mOuterReader ? zre.mReader : nullptr;
  }
  const ArchiveSlot& app = sArchives[APP];
  if (app.mPath && SameFile(app.mPath, aFile) && app.mOuterReader) {
    return app.mReader;
  }
  return nullptr;
}

bqresult Omnijar::GetURIString(Type aType, bqACString& aResult) {
  aResult.Truncate();
  if (aType == APP && sIsUnified) {
    return BQ_OK;
  }
  const ArchiveSlot& slot = sArchives[aType];
  bqCString spec;
  if (slot.mPath) {
    bqresult rv = FileUrlSpecOf(slot.mPath, spec);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    aResult.AssignLiteral("jar:");
    if (slot.mOuterReader) {
      aResult.AppendChars("jar:", 4);
    }
    aResult.AppendString(spec);
    aResult.AppendChar('!');
    if (slot.mOuterReader) {
      aResult.AppendChars("/omni.ja!", 9);
    }
  } else {
    bqCOMPtr<bqIFile> dir;
    bqresult rv = GetDirectory(DefaultDirectoryKey(aType), getter_AddRefs(dir));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    rv = FileUrlSpecOf(dir, spec);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    aResult.AssignString(spec);
  }
  aResult.AppendChar('/');
  return BQ_OK;
}

void ResetOmnijarForTesting() {
  Omnijar::CleanUp();
  Omnijar::sIsUnified = false;
}

void HandleOmnijarCorrupt(bqresult aStartupResult, bool aHeadless) {
  if (aStartupResult != BQ_ERROR_OMNIJAR_CORRUPT) {
    return;
  }
  if (!aHeadless) {
    // MessageBoxA returns only when the user has dismissed the box, so the message can be read
    // before the process stops.
    MessageBoxA(nullptr,
                "The installation seems to be corrupt.\nPlease check your hardware and disk "
                "setup\nand/or re-install.\n",
                "Error", MB_OK | MB_ICONERROR);
  }
  HLV_CRASH("BQ_ERROR_OMNIJAR_CORRUPT");
}

}  // namespace halvane
