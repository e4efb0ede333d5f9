/*
 * Resolves short string keys such as "TmpD" or "AppData" to files by asking a list of providers
 * and remembering the answers. Get looks in the cache first, then asks the registered providers
 * from newest to oldest, and last the service itself, which knows the system folders. The
 * application provider, added by Create, derives its product directories from other keys and so
 * calls back into the same service. Files are cloned on their way into and out of the cache, so a
 * caller can append to its copy. Create must run before the static entry points can succeed.
 */
#include "kelcom/io/bqDirectoryService.h"

#include <string.h>

#include "kelcom/io/SystemFolders.h"
#include "platform/win/kernel32_process.h"

namespace halvane::io::detail {

// This is the 32-bit FNV-1a hash: each byte is mixed in by exclusive-or and then multiplied, with
// unsigned wrap-around. Reading the bytes as unsigned char keeps values above 127 from being
// sign-extended. An empty key gives the starting value.
uint32_t CStringKey::HashKey(const char* aKey) {
  uint32_t hash = 2166136261u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(aKey); *p; ++p) {
    hash = (hash ^ *p) * 16777619u;
  }
  return hash;
}

}  // namespace halvane::io::detail

namespace {

// The application file-location provider: the application directory and the product
// directories under the user's application-data folders.
class bqAppDirProvider final : public bqIDirectoryServiceProvider {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqresult GetFile(const char* aKey, bool* aPersistent, bqIFile** aResult) override;

 private:
  ~bqAppDirProvider() = default;
  bqresult CloneAppDir(bqIFile** aResult);
  bqresult GetProductDirectory(bool aLocal, bqIFile** aResult);

  // Filled on the first successful lookup and handed out only as clones, since GetFile appends
  // leaf names to what it receives.
  bqCOMPtr<bqIFile> mAppDir;
};

BQ_IMPL_ISUPPORTS(bqAppDirProvider, bqIDirectoryServiceProvider)

bqresult GetFileFromService(const char* aKey, bqIFile** aResult) {
  // The lookup re-enters Get while an outer Get may still be running. That ends because the keys
  // asked for here are not ones bqAppDirProvider answers, so it cannot call itself in a circle.
  bqDirectoryService* service = bqDirectoryService::gService;
  if (!service) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  return service->Get(aKey, bqIFile::kIID, reinterpret_cast<void**>(aResult));
}

bqresult bqAppDirProvider::CloneAppDir(bqIFile** aResult) {
  if (!mAppDir) {
    bqCOMPtr<bqIFile> dir;
    // "XCurProcD" is preferred and "CurProcD" is the fallback. Nothing is stored when both fail,
    // so the next call tries again.
    bqresult rv = GetFileFromService("XCurProcD", getter_AddRefs(dir));
    if (BQ_FAILED(rv)) {
      rv = GetFileFromService("CurProcD", getter_AddRefs(dir));
      if (BQ_FAILED(rv)) {
        return rv;
      }
    }
    mAppDir = dir;
  }
  return mAppDir->Clone(aResult);
}

bqresult bqAppDirProvider::GetProductDirectory(bool aLocal, bqIFile** aResult) {
  bqCOMPtr<bqIFile> dir;
  // The flag chooses between the local and the roaming application-data folder. With roaming data
  // in "C:\Users\a\AppData\Roaming" the result is "C:\Users\a\AppData\Roaming\Halvane", created if
  // it does not exist.
  bqresult rv = GetFileFromService(aLocal ? "LocalAppData" : "AppData", getter_AddRefs(dir));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = dir->Append(bqString(u"Halvane"));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bool exists = false;
  rv = dir->Exists(&exists);
  if (BQ_SUCCEEDED(rv) && !exists) {
    rv = dir->Create(bqIFile::DIRECTORY_TYPE, 0700, false);
  }
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = dir.forget();
  return BQ_OK;
}

// Maps each known key to a base directory plus leaf names: "PrfDef" is the application directory
// with "defaults" and then "pref" appended. An unknown key fails, which lets the service go on to
// the next provider. Successful answers are marked persistent, so the service caches them.
bqresult bqAppDirProvider::GetFile(const char* aKey, bool* aPersistent, bqIFile** aResult) {
  if (!aKey) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  *aPersistent = true;
  const std::string_view key(aKey);
  bqCOMPtr<bqIFile> file;
  bqresult rv;
  auto appendTo = [&](bqIFile* aFile, const char16_t* aLeaf) {
    return aFile->Append(bqString(aLeaf));
  };
  if (key == "AppRegD" || key == "AppRegF") {
    rv = GetProductDirectory(false, getter_AddRefs(file));
    // Only the path is formed here; "registry.dat" itself is neither created nor checked.
    if (BQ_SUCCEEDED(rv) && key == "AppRegF") {
      rv = appendTo(file, u"registry.dat");
    }
  } else if (key == "DefRt" || key == "PrfDef") {
    rv = CloneAppDir(getter_AddRefs(file));
    if (BQ_SUCCEEDED(rv)) {
      rv = appendTo(file, u"defaults");
    }
    if (BQ_SUCCEEDED(rv) && key == "PrfDef") {
      rv = appendTo(file, u"pref");
    }
  } else if (key == "DefProfRt" || key == "DefProfLRt") {
    // Unlike the other keys with a leaf name, these two also create the final "Profiles"
    // directory, so the caller receives one that exists.
    rv = GetProductDirectory(key == "DefProfLRt", getter_AddRefs(file));
    if (BQ_SUCCEEDED(rv)) {
      rv = appendTo(file, u"Profiles");
    }
    bool exists = false;
    if (BQ_SUCCEEDED(rv)) {
      rv = file->Exists(&exists);
    }
    if (BQ_SUCCEEDED(rv) && !exists) {
      rv = file->Create(bqIFile::DIRECTORY_TYPE, 0775, false);
    }
  } else if (key == "ARes" || key == "AChrom") {
    rv = CloneAppDir(getter_AddRefs(file));
    if (BQ_SUCCEEDED(rv)) {
      rv = appendTo(file, key == "ARes" ? u"res" : u"chrome");
    }
  } else if (key == "ZIVClnupD") {
    rv = CloneAppDir(getter_AddRefs(file));
  } else {
    return BQ_ERROR_FAILURE;
  }
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = file.forget();
  return BQ_OK;
}

// The program's own path, fetched once per process.
WCHAR sExecutablePath[MAX_PATH];
// Set only after a complete path was fetched, so a failed attempt is repeated on the next call.
bool sExecutablePathKnown = false;

}  // namespace

bqDirectoryService* bqDirectoryService::gService = nullptr;

BQ_IMPL_QUERY_INTERFACE(bqDirectoryService, bqIProperties, bqIDirectoryService,
                        bqIDirectoryServiceProvider2, bqIDirectoryServiceProvider)
BQ_IMPL_ADDREF(bqDirectoryService)
BQ_IMPL_RELEASE(bqDirectoryService)

void bqDirectoryService::Create() {
  // The new service takes the global reference, and an earlier one is released. Its application
  // provider is the first in the list and is therefore asked after all those registered later.
  RefPtr<bqDirectoryService> service = new bqDirectoryService();
  if (gService) {
    gService->Release();
  }
  gService = service.forget();
  RefPtr<bqAppDirProvider> provider = new bqAppDirProvider();
  gService->mProviders.AppendObject(provider);
}

void bqDirectoryService::Shutdown() {
  bqDirectoryService* service = gService;
  // The global is cleared before the release, so code that runs during destruction finds no
  // service rather than one being torn down.
  gService = nullptr;
  if (service) {
    service->Release();
  }
}

bqresult bqDirectoryService::ComponentConstructor(const bqIID& aIID, void** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!gService) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  // QueryInterface gives the caller its own reference to the one shared service; no new object is
  // made.
  return gService->QueryInterface(aIID, aResult);
}

void bqDirectoryService::AddCategoryProviders(
    bqresult (*aEnumerateCategory)(bqTArray<bqCString>& aContractIDs),
    bqresult (*aGetProvider)(const char* aContractID, bqIDirectoryServiceProvider** aResult)) {
  bqTArray<bqCString> contractIDs;
  // Both callbacks are required, and a failed enumeration adds nothing. Below, an identifier whose
  // provider cannot be obtained is skipped and the rest are still added, in enumeration order.
  if (!aEnumerateCategory || !aGetProvider || BQ_FAILED(aEnumerateCategory(contractIDs))) {
    return;
  }
  for (const bqCString& contractID : contractIDs) {
    bqCOMPtr<bqIDirectoryServiceProvider> provider;
    if (BQ_SUCCEEDED(aGetProvider(contractID.get(), getter_AddRefs(provider))) && provider) {
      mProviders.AppendObject(provider);
    }
  }
}

bqresult bqDirectoryService::ExecutableDirectoryClone(bqIFile** aResult) {
  if (!mXCurProcD) {
    if (!sExecutablePathKnown) {
      const DWORD length = GetModuleFileNameW(nullptr, sExecutablePath, MAX_PATH);
      // A path that does not fit is cut off and reported with the full buffer size, so MAX_PATH
      // counts as failure along with 0.
      if (length == 0 || length >= MAX_PATH) {
        return BQ_ERROR_FAILURE;
      }
      sExecutablePathKnown = true;
    }
    bqCOMPtr<bqIFile> program;
    bqresult rv = BQ_NewLocalFile(bqString(sExecutablePath), getter_AddRefs(program));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bqCOMPtr<bqIFile> parent;
    rv = program->GetParent(getter_AddRefs(parent));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    if (!parent) {
      return BQ_ERROR_FAILURE;
    }
    // Kept for the service's lifetime; later calls skip the path work and only clone it.
    mXCurProcD = parent;
  }
  return mXCurProcD->Clone(aResult);
}

bqresult bqDirectoryService::GetExecutableDirectory(bqIFile** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  if (!gService) {
    return BQ_ERROR_FAILURE;
  }
  return gService->ExecutableDirectoryClone(aResult);
}

bqresult bqDirectoryService::RegisterProvider(bqIDirectoryServiceProvider* aProvider) {
  if (!aProvider) {
    return BQ_ERROR_FAILURE;
  }
  // Appending puts the provider at the end, where the backward walk in Get starts, so it takes
  // precedence over those already there.
  mProviders.AppendObject(aProvider);
  return BQ_OK;
}

bqresult bqDirectoryService::UnregisterProvider(bqIDirectoryServiceProvider* aProvider) {
  if (!aProvider) {
    return BQ_ERROR_FAILURE;
  }
  mProviders.RemoveObject(aProvider);
  return BQ_OK;
}

namespace {

// One resolution of a key, offered to the providers in turn.
struct LookupRecord {
  // The key and the interface id are borrowed from the caller of Get and are valid only while that
  // call runs.
  const char* mKey;
  // Holds a file for a single lookup, or an enumerator for a list lookup, where it grows as
  // providers add to it.
  bqCOMPtr<bqISupports> mResult;
  bool mPersistent = true;
  const bqIID* mIID;
};

// Offers the record to one provider; true when it settled the lookup.
bool OfferToProvider(bqIDirectoryServiceProvider* aProvider, LookupRecord& aRecord) {
  // The requested interface decides the kind of lookup. An enumerator request goes to GetFiles and
  // can collect from several providers; any other goes to GetFile and ends with the first file
  // found.
  if (aRecord.mIID->Equals(bqISimpleEnumerator::kIID)) {
    bqCOMPtr<bqIDirectoryServiceProvider2> provider2;
    // Lists need the second provider interface; a provider without it is passed over and the walk
    // goes on.
    if (BQ_FAILED(CallQueryInterface(aProvider, getter_AddRefs(provider2))) || !provider2) {
      return false;
    }
    bqCOMPtr<bqISimpleEnumerator> files;
    const bqresult rv = provider2->GetFiles(aRecord.mKey, getter_AddRefs(files));
    if (BQ_FAILED(rv) || !files) {
      return false;
    }
    if (aRecord.mResult) {
      bqCOMPtr<bqISimpleEnumerator> previous;
      // A failed query leaves the pointer null, which is checked below.
      (void)CallQueryInterface(aRecord.mResult.get(), getter_AddRefs(previous));
      // Files from providers asked earlier come first in the joined list.
      RefPtr<bqISimpleEnumerator> joined = MakeJoinedEnumerator(previous, files);
      aRecord.mResult = joined.get();
    } else {
      aRecord.mResult = files.get();
    }
    // Lists are not cached: Get stores a result only while this flag is set, and Set accepts only
    // files.
    aRecord.mPersistent = false;
    // The aggregate code means that others may add to the list, so the walk continues. Any other
    // success closes it.
    return rv != BQ_SUCCESS_AGGREGATE_RESULT;
  }
  bqCOMPtr<bqIFile> file;
  // The provider writes to a local copy, so one that changes the flag and then fails does not
  // affect the record.
  bool persistent = aRecord.mPersistent;
  const bqresult rv = aProvider->GetFile(aRecord.mKey, &persistent, getter_AddRefs(file));
  if (BQ_SUCCEEDED(rv) && file) {
    aRecord.mResult = file.get();
    aRecord.mPersistent = persistent;
    return true;
  }
  return false;
}

}  // namespace

bqresult bqDirectoryService::Get(const char* aKey, const bqIID& aIID, void** aResult) {
  if (!aKey) {
    return BQ_ERROR_INVALID_ARG;
  }
  // A cached value answers without asking any provider, so a provider registered later does not
  // change a key already cached until Undefine removes it.
  if (bqCOMPtr<bqIFile>* cached = mHashtable.Lookup(aKey)) {
    bqCOMPtr<bqIFile> clone;
    bqresult rv = (*cached)->Clone(getter_AddRefs(clone));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    return clone->QueryInterface(aIID, aResult);
  }
  LookupRecord record{aKey, nullptr, true, &aIID};
  // Later registrations shadow earlier ones; a copy keeps the walk safe against a provider that
  // registers or unregisters others while it answers.
  const bqCOMArray<bqIDirectoryServiceProvider> providers(mProviders);
  bool settled = false;
  // Counting down asks the newest provider first. With three providers the order is 2, 1, 0,
  // stopping as soon as one settles the lookup.
  for (int32_t i = providers.Count() - 1; i >= 0 && !settled; --i) {
    settled = OfferToProvider(providers[i], record);
  }
  // The service's own folders are a last resort, used when no provider gave anything. A list
  // gathered from providers is returned without the service's own entries.
  if (!record.mResult) {
    OfferToProvider(static_cast<bqIDirectoryServiceProvider2*>(this), record);
  }
  if (!record.mResult) {
    return BQ_ERROR_FAILURE;
  }
  // A refusal by Set is ignored, because the result is already in hand and the cache only saves
  // work next time.
  if (record.mPersistent) {
    (void)Set(aKey, record.mResult);
  }
  return record.mResult->QueryInterface(aIID, aResult);
}

bqresult bqDirectoryService::Set(const char* aKey, bqISupports* aValue) {
  if (!aKey) {
    return BQ_ERROR_INVALID_ARG;
  }
  // An existing entry is not overwritten; to replace a value, call Undefine first.
  if (!aValue || mHashtable.Contains(aKey)) {
    return BQ_ERROR_FAILURE;
  }
  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(CallQueryInterface(aValue, getter_AddRefs(file))) || !file) {
    return BQ_ERROR_FAILURE;
  }
  bqCOMPtr<bqIFile> clone;
  // The table keeps a private clone, so later changes to the caller's file do not reach the cache.
  bqresult rv = file->Clone(getter_AddRefs(clone));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  mHashtable.InsertOrUpdate(aKey, clone);
  return BQ_OK;
}

bqresult bqDirectoryService::Has(const char* aKey, bool* aResult) {
  if (!aKey || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = false;
  bqCOMPtr<bqIFile> file;
  // Performs a full lookup, with its side effects: the answer may be cached, and a provider may
  // create the directory. A failed lookup is reported as false, not as an error.
  if (BQ_SUCCEEDED(Get(aKey, bqIFile::kIID, reinterpret_cast<void**>(getter_AddRefs(file)))) &&
      file) {
    *aResult = true;
  }
  return BQ_OK;
}

bqresult bqDirectoryService::Undefine(const char* aKey) {
  if (!aKey) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Removes only the stored value. The next Get asks the providers again and may find the key once
  // more; removing an absent key is a failure.
  return mHashtable.Remove(aKey) ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqDirectoryService::GetFile(const char* aKey, bool* aPersistent, bqIFile** aResult) {
  if (!aKey || !aPersistent || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  *aPersistent = true;
  const std::string_view key(aKey);
  // These four keys share one answer, the directory of the running program.
  if (key == "XCurProcD" || key == "CurProcD" || key == "ZreD" || key == "ZreBinD") {
    if (!gService) {
      return BQ_ERROR_FAILURE;
    }
    return ExecutableDirectoryClone(aResult);
  }
  static const struct {
    const char* mKey;
    uint32_t mKind;
  } kFolders[] = {
      {"TmpD", TemporaryFolder},
      {"CurWorkD", WorkingDirectory},
      {"SysD", SystemFolder},
      {"WinD", WindowsFolder},
      {"ProgF", ProgramFilesFolder},
      {"Home", HomeFolder},
      {"Progs", ProgramsFolder},
      {"Favs", FavoritesFolder},
      {"Desk", DesktopFolder},
      {"Docs", DocumentsFolder},
      {"AppData", RoamingAppDataFolder},
      {"LocalAppData", LocalAppDataFolder},
      {"CookD", CookiesFolder},
      {"DfltDwnld", DownloadsFolder},
      {"OneDrPD", OneDrivePersonalFolder},
  };
  for (const auto& folder : kFolders) {
    if (key != folder.mKey) {
      continue;
    }
    // The OneDrive folder is marked as not persistent, so it is read from the registry on each
    // lookup and follows a change made while the program runs.
    if (folder.mKind == OneDrivePersonalFolder) {
      *aPersistent = false;
    }
    bqresult rv = GetSpecialFolder(folder.mKind, aResult);
    // Callers can rely on success coming with a file, so a null result is turned into a failure.
    if (BQ_SUCCEEDED(rv) && !*aResult) {
      return BQ_ERROR_FAILURE;
    }
    return rv;
  }
  return BQ_ERROR_FAILURE;
}

bqresult bqDirectoryService::GetFiles(const char* aKey, bqISimpleEnumerator** aResult) {
  if (!aKey || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  if (std::string_view(aKey) != "OneDrBDL") {
    return BQ_ERROR_FAILURE;
  }
  bqCOMArray<bqIFile> folders;
  // This succeeds even when no business account exists, and the caller then receives an empty
  // enumerator rather than an error.
  bqresult rv = GetOneDriveBusinessFolders(OneDriveBusinessFolders, folders);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCOMArray<bqISupports> elements;
  for (int32_t i = 0; i < folders.Count(); ++i) {
    elements.AppendObject(folders[i]);
  }
  RefPtr<bqISimpleEnumerator> enumerator = MakeArrayEnumerator(elements, bqIFile::kIID);
  *aResult = enumerator.forget();
  // The aggregate code marks the list as one that may be combined with others.
  return BQ_SUCCESS_AGGREGATE_RESULT;
}
