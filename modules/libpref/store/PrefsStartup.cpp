// The preference service's start-up: the static defaults, the default files of the archives and
// directories in their fixed order, the start-up notices, the reset and the shutdown.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "kelcom/build/Omnijar.h"
#include "kelcom/build/ResourceLocation.h"
#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/io/NativeCodePage.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserverService.h"
#include "modules/libpref/store/PrefNameArena.h"
#include "modules/libpref/store/PrefTable.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/PrefsMemoryReporter.h"
#include "modules/libpref/store/PrefsNeighbours.h"
#include "modules/libpref/store/PrefsStore.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "platform/wardlock3/kerntime.h"

namespace {

constexpr uint32_t kParentTableReserve = 4096;
constexpr char kAfterAppDefaults[] = "prefservice:after-app-defaults";
constexpr char kConfigStartup[] = "pref-config-startup";

bool IsParentProcess() { return halvane::GetServicesHooks().currentProcessType() == 0; }

// Reads a whole resource (a plain file or an archive entry) and parses it as preference text.
bqresult ReadAndParse(const halvane::ResourceLocation& aLocation, PrefValueKind aKind,
                      const char* aLabel) {
  halvane::ResourceData data;
  bqresult rv = aLocation.OpenData(data);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  uint32_t size = 0;
  rv = data.GetSize(&size);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  std::vector<char> text(size_t(size) + 1, '\0');
  if (size) {
    rv = data.CopyTo(text.data(), size);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  return ParsePrefsFromText(aLabel, aKind, text.data(), size);
}

bqresult ReadPrefFileFromArchive(bqZipArchive* aZip, const char* aEntry) {
  halvane::ResourceLocation location(aZip, aEntry);
  bqCString label;
  location.GetUriText(label);
  return ReadAndParse(location, PrefValueKind::Default, label.get());
}

// Every entry matching aPattern, read in descending byte order of the names (so the name that
// sorts first is read last). Only a failed search start is an error.
bqresult ReadArchivePrefFiles(bqZipArchive* aZip, const char* aPattern) {
  bqZipFind* find = nullptr;
  bqresult rv = aZip->FindInit(aPattern, &find);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  std::vector<std::string> names;
  const char* name = nullptr;
  uint16_t length = 0;
  while (BQ_SUCCEEDED(find->FindNext(&name, &length))) {
    names.emplace_back(name, length);
  }
  delete find;
  std::sort(names.begin(), names.end());
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    // One unreadable or broken file does not stop the others.
    (void)ReadPrefFileFromArchive(aZip, it->c_str());
  }
  return BQ_OK;
}

bool EndsWithJs(const bqACString& aLeaf) {
  return aLeaf.Length() > 3 && memcmp(aLeaf.BeginReading() + aLeaf.Length() - 3, ".js", 3) == 0;
}

// Every "*.js" file of a directory, in descending order of the leaf names.
bqresult ReadPrefFilesInDirectory(bqIFile* aDirectory) {
  bqCOMPtr<bqIDirectoryEnumerator> entries;
  bqresult rv = aDirectory->GetDirectoryEntries(getter_AddRefs(entries));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  std::vector<bqCOMPtr<bqIFile>> files;
  for (;;) {
    bqCOMPtr<bqIFile> file;
    if (BQ_FAILED(entries->GetNextFile(getter_AddRefs(file))) || !file) {
      break;
    }
    bqCString leaf;
    bool isFile = false;
    if (BQ_SUCCEEDED(file->GetNativeLeafName(leaf)) && EndsWithJs(leaf) &&
        BQ_SUCCEEDED(file->IsFile(&isFile)) && isFile) {
      files.push_back(file);
    }
  }
  // The enumerator's own close result changes nothing about the files already listed.
  (void)entries->Close();
  std::sort(files.begin(), files.end(), [](const bqCOMPtr<bqIFile>& a, const bqCOMPtr<bqIFile>& b) {
    return CompareLeafNamesDescending(a, b) < 0;
  });
  for (const bqCOMPtr<bqIFile>& file : files) {
    // One unreadable or broken file does not stop the others.
    (void)Preferences::ReadPrefFile(file, PrefValueKind::Default);
  }
  return BQ_OK;
}

bqresult GetDirectory(const char* aKey, bqIFile** aResult) {
  *aResult = nullptr;
  if (!bqDirectoryService::gService) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  return bqDirectoryService::gService->Get(aKey, BQ_GET_IID(bqIFile),
                                           reinterpret_cast<void**>(aResult));
}

bqresult LoadDefaultFiles() {
  // The engine archive, or "zreprefs.js" beside the engine when there is none.
  if (RefPtr<bqZipArchive> zre = halvane::Omnijar::GetReader(halvane::Omnijar::ZRE)) {
    bqresult rv = ReadPrefFileFromArchive(zre, "zreprefs.js");
    if (BQ_FAILED(rv)) {
      return rv;
    }
    rv = ReadArchivePrefFiles(zre, "defaults/pref/*.js$");
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (GetPrefsStartupHooks().inBackgroundTaskMode()) {
      rv = ReadArchivePrefFiles(zre, "defaults/backgroundtasks/*.js$");
      if (BQ_FAILED(rv)) {
        return rv;
      }
    }
  } else {
    if (!bqDirectoryService::gService) {
      return BQ_ERROR_NOT_AVAILABLE;
    }
    bqCOMPtr<bqIFile> file;
    bqresult rv = GetDirectory("ZreD", getter_AddRefs(file));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    rv = file->AppendNative(bqDependentCString("zreprefs.js"));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    // Without an archive the file is optional.
    (void)Preferences::ReadPrefFile(file, PrefValueKind::Default);
  }

  bqCOMPtr<bqIFile> defaultsDir;
  bqresult rv = GetDirectory("PrfDef", getter_AddRefs(defaultsDir));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // A missing or unreadable directory holds no defaults.
  (void)ReadPrefFilesInDirectory(defaultsDir);

  // The application's archive, or the engine's when the application shares it.
  RefPtr<bqZipArchive> app = halvane::Omnijar::GetReader(halvane::Omnijar::APP);
  if (!app) {
    app = halvane::Omnijar::GetReader(halvane::Omnijar::ZRE);
  }
  if (app) {
    rv = ReadArchivePrefFiles(app, "defaults/preferences/*.js$");
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (GetPrefsStartupHooks().inBackgroundTaskMode()) {
      rv = ReadArchivePrefFiles(app, "defaults/backgroundtasks/*.js$");
      if (BQ_FAILED(rv)) {
        return rv;
      }
    }
  }

  // "PrefDL" lists further default directories; no provider supplies it yet, so nothing is
  // read, but the directory service itself is required.
  if (!bqDirectoryService::gService) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  bqCOMPtr<bqISimpleEnumerator> list;
  if (BQ_SUCCEEDED(
          bqDirectoryService::gService->Get("PrefDL", BQ_GET_IID(bqISimpleEnumerator),
                                            reinterpret_cast<void**>(getter_AddRefs(list)))) &&
      list) {
    for (;;) {
      bool more = false;
      if (BQ_FAILED(list->HasMoreElements(&more)) || !more) {
        break;
      }
      bqCOMPtr<bqISupports> element;
      if (BQ_FAILED(list->GetNext(getter_AddRefs(element)))) {
        break;
      }
      bqCOMPtr<bqIFile> dir;
      if (BQ_SUCCEEDED(CallQueryInterface(element.get(), getter_AddRefs(dir))) && dir) {
        (void)ReadPrefFilesInDirectory(dir);  // each listed directory is optional
      }
    }
  }
  return BQ_OK;
}

}  // namespace

bqresult Preferences::ReadPrefFile(bqIFile* aFile, PrefValueKind aKind) {
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCString path = ConvertUTF16ToUTF8String(aFile);
  // The start-up preloader has no cache yet: a plain read.
  return ReadAndParse(halvane::ResourceLocation(aFile), aKind, path.get());
}

bqresult Preferences::LoadInitialDefaults(bool aStartup) {
  if (!IsParentProcess()) {
    if (aStartup) {
      StaticPrefMirrors::RegisterAlwaysMirrors();
    }
    return BQ_OK;
  }
  StaticPrefMirrors::InitDefaults();
  bqresult rv = LoadDefaultFiles();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  SetTelemetryDefault();
  if (aStartup) {
    StaticPrefMirrors::RegisterAlwaysMirrors();
  }
  if (bqCategoryManager* categories = bqCategoryManager::GetSingleton()) {
    categories->InstantiateCategoryServices(kAfterAppDefaults, nullptr, kAfterAppDefaults);
  }
  bqCOMPtr<bqIObserverService> observers = halvane::services::GetObserverService();
  if (!observers) {
    return BQ_ERROR_FAILURE;
  }
  // Observers' own failures are theirs.
  (void)observers->NotifyObservers(nullptr, kAfterAppDefaults, nullptr);
  return BQ_OK;
}

bool Preferences::CreateService() {
  if (IsServiceStarted()) {
    return true;
  }
  if (sShutDown) {
    return false;
  }
  // A store made before the service (by an early registration) is kept with what it holds.
  if (!InitStaticMembers()) {
    return false;
  }
  if (BQ_FAILED(LoadInitialDefaults(true))) {
    ReleaseInstance();
    return false;
  }
  if (!IsParentProcess()) {
    ApplyPendingPrefRecords();
  } else {
    bqCString configFile;
    if (BQ_SUCCEEDED(GetCStringInto("general.config.filename", configFile))) {
      if (bqCategoryManager* categories = bqCategoryManager::GetSingleton()) {
        categories->InstantiateCategoryServices(kConfigStartup,
                                                static_cast<bqIPrefService*>(sInstance),
                                                kConfigStartup);
      }
    }
    bqCOMPtr<bqIObserverService> observers = halvane::services::GetObserverService();
    if (!observers) {
      ReleaseInstance();
      return false;
    }
    bqIObserver* self = static_cast<bqIObserver*>(sInstance);
    // Only the "profile-before-change" registration is required: without it nothing would save
    // the user preferences at the end.
    (void)observers->AddObserver(self, "profile-before-change-telemetry", true);
    bqresult rv = observers->AddObserver(self, "profile-before-change", true);
    (void)observers->AddObserver(self, "suspend_process_notification", true);
    if (BQ_FAILED(rv)) {
      ReleaseInstance();
      return false;
    }
  }
  if (const char* text = KT_GetEnv("HLV_DEFAULT_PREFS")) {
    // Broken text is reported by the parser and otherwise ignored.
    (void)ParsePrefsFromText("$HLV_DEFAULT_PREFS", PrefValueKind::Default, text, strlen(text));
  }
  RegisterPreferencesReporterLater();
  sInstance->mServiceStarted = true;
  InstallPreferenceNeighbours();
  return true;
}

Preferences* Preferences::GetServiceForRegistry() {
  if (!CreateService()) {
    return nullptr;
  }
  sInstance->AddRef();
  return sInstance;
}

bqresult Preferences::ResetPrefs() {
  // Once children share the map, the map holds the defaults they read.
  if (!IsParentProcess() || !IsServiceStarted() || this != sInstance || HasFrozenPrefMap()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  mTable->ClearAndReserve(kParentTableReserve);
  mNameArena->Clear();
  return LoadInitialDefaults(false);
}

bqresult Preferences::ReadDefaultPrefsFromFile(bqIFile* aFile) {
  if (!IsParentProcess()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  return ReadPrefFile(aFile, PrefValueKind::Default);
}

bqresult Preferences::ReadUserPrefsFromFile(bqIFile* aFile) {
  if (!IsParentProcess()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  return ReadPrefFile(aFile, PrefValueKind::User);
}

void Preferences::ShutdownService() {
  if (sShutDown) {
    return;
  }
  bqPrefBranch::ResetWeakSweepForTesting();
  RemovePreferenceNeighbours();
  if (sInstance) {
    if (bqCOMPtr<bqIObserverService> observers = halvane::services::GetObserverService()) {
      bqIObserver* self = static_cast<bqIObserver*>(sInstance);
      // Each registration may have failed at start-up; what is absent stays absent.
      (void)observers->RemoveObserver(self, "profile-before-change-telemetry");
      (void)observers->RemoveObserver(self, "profile-before-change");
      (void)observers->RemoveObserver(self, "suspend_process_notification");
    }
  }
  Shutdown();
  StaticPrefMirrors::ClearLockedStrings();
}
