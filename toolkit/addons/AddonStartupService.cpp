/*
 * Implements the process-wide add-on start-up service, mostly by passing work on. What depends on
 * neighbours goes through the hook table, while parsing, chrome registration and archive listing
 * are left to their own helpers. The service itself keeps only the profile directory, found on the
 * first read of the start-up data. Chrome entries registered through it are applied again when the
 * observer method hears that the manifests were loaded.
 */
#include "toolkit/addons/AddonStartupService.h"

#include <string.h>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "toolkit/addons/AddonStartupHooks.h"
#include "toolkit/addons/AddonStartupRegistry.h"
#include "toolkit/addons/ArchiveListing.h"
#include "toolkit/addons/DynamicChromeEntries.h"
#include "vazazar/zip/bqIZipReader.h"

namespace halvane::addons {

namespace {

RefPtr<AddonStartupService> sInstance;

bqresult GetZipReaderCache(bqIZipReaderCache** aCache) {
  return GetAddonStartupHooks().getJarZipReaderCache(aCache);
}

}  // namespace

BQ_IMPL_ISUPPORTS(AddonStartupService, amIAddonManagerStartup, bqIObserver)

RefPtr<AddonStartupService> AddonStartupService::GetInstance() {
  if (!sInstance) {
    sInstance = new AddonStartupService();
    // Drops the static's reference at that phase; the object lives on while someone else still
    // holds one.
    ClearOnShutdown(&sInstance, ShutdownPhase::KelcomShutdownFinal);
  }
  return sInstance;
}

bqISupports* GetAddonStartupServiceForRegistry() {
  RefPtr<AddonStartupService> service = AddonStartupService::GetInstance();
  // forget() hands the reference over to the caller, who must release it. The cast picks which of
  // the class's two interface bases the pointer is taken through.
  return static_cast<amIAddonManagerStartup*>(service.forget());
}

bqresult AddonStartupService::ReadStartupData(StartupData& aResult) {
  // Resetting the result first means that a missing file, which counts as success below, yields
  // empty start-up data and not leftovers from the caller.
  aResult = StartupData();
  if (!mProfileDir) {
    const bqresult rv =
        bqDirectoryService::gService
            ? bqDirectoryService::gService->Get(
                  "ProfD", bqIFile::kIID, reinterpret_cast<void**>(getter_AddRefs(mProfileDir)))
            : BQ_ERROR_NOT_INITIALIZED;
    // A failed profile lookup is asserted on, while the later failures are returned to the caller.
    HLV_RELEASE_ASSERT_SUCCEEDED(rv);
  }
  bqCOMPtr<bqIFile> file;
  // AppendNative changes the object it is called on. Without the clone, the cached directory would
  // gain the file name and the next read would append it a second time.
  BQ_TRY(mProfileDir->Clone(getter_AddRefs(file)));
  BQ_TRY(file->AppendNative(bqCString(kStartupDataFileName)));
  bqCString bytes;
  const bqresult rv = GetAddonStartupHooks().readWholeFile(file, bytes);
  if (rv == BQ_ERROR_FILE_NOT_FOUND) {
    return BQ_OK;
  }
  BQ_TRY(rv);
  return ReadStartupDataFromBytes(std::span<const char>(bytes.Data(), bytes.Length()), aResult);
}

bqresult AddonStartupService::RegisterChrome(bqIURI* aManifestURI, const Json::Value& aEntries,
                                             bqIJSRAIIHelper** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  return DynamicChromeEntries::Register(aManifestURI, aEntries, this, aResult);
}

bqresult AddonStartupService::EnumerateJAR(bqIURI* aURI, const bqACString& aPattern,
                                           bqTArray<bqString>& aResult) {
  // Cleared before the cache is asked for, so the list is empty when that fails, as it does with
  // the default hook.
  aResult.Clear();
  bqCOMPtr<bqIZipReaderCache> cache;
  BQ_TRY(GetZipReaderCache(getter_AddRefs(cache)));
  return EnumerateArchive(cache, aURI, aPattern, aResult);
}

bqresult AddonStartupService::EnumerateJARSubtree(bqIURI* aURI, bqTArray<bqString>& aResult) {
  aResult.Clear();
  bqCOMPtr<bqIZipReaderCache> cache;
  BQ_TRY(GetZipReaderCache(getter_AddRefs(cache)));
  return EnumerateArchiveSubtree(cache, aURI, aResult);
}

bqresult AddonStartupService::InitializeURLPreloader() {
  const AddonStartupHooks& hooks = GetAddonStartupHooks();
  // Both switches must be on before the preloader is restarted. The default hooks answer false, so
  // a caller needs a table that sets both.
  if (!hooks.isInAutomation()) {
    HLV_STOP_("HLV_RELEASE_ASSERT(kbr::IsInAutomation())");
  }
  if (!hooks.areNonLocalConnectionsDisabled()) {
    HLV_STOP_("HLV_RELEASE_ASSERT(AreNonLocalConnectionsDisabled())");
  }
  return hooks.restartURLPreloader();
}

bqresult AddonStartupService::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  // A null topic is ruled out before strcmp; other topics are ignored and still return BQ_OK.
  if (aTopic && !strcmp(aTopic, "chrome-manifests-loaded")) {
    DynamicChromeEntries::RegisterAll();
  }
  return BQ_OK;
}

}  // namespace halvane::addons
