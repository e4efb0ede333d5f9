/*
 * Answers two locale questions from ICU's resource bundles, the hour cycles of a region and the
 * time separator of a locale, and wraps the start, stop and memory hooks of the ICU library. Both
 * lookups open a bundle, descend by key and let BundleRef close each handle. While names are tried
 * in turn, a missing entry leads on to the next name; other ICU failures are returned as an
 * ICUResult. Memory functions must be installed before Start, because ICU accepts them only while
 * it is unused.
 */
#include "intl/components/LocaleData.h"

#include <string.h>
#include <unicode/putil.h>
#include <unicode/ures.h>
#include <unicode/uloc.h>
#include <unicode/uversion.h>

#include <string>

namespace halvane::intl {

namespace {

// Closes a resource bundle at the end of its scope.
class BundleRef {
 public:
  explicit BundleRef(UResourceBundle* aBundle = nullptr) : mBundle(aBundle) {}
  ~BundleRef() {
    if (mBundle) ures_close(mBundle);
  }
  // Two owners of one handle would close it twice.
  BundleRef(const BundleRef&) = delete;
  BundleRef& operator=(const BundleRef&) = delete;
  UResourceBundle* get() const { return mBundle; }

 private:
  UResourceBundle* mBundle;
};

// Unlisted letters, u'H' among them, end up as H23.
HourCycle CycleOfLetter(char16_t aLetter) {
  switch (aLetter) {
    case u'K': return HourCycle::H11;
    case u'h': return HourCycle::H12;
    case u'k': return HourCycle::H24;
  }
  return HourCycle::H23;
}

void AddCycle(AutoTArray<HourCycle, 4>& aCycles, HourCycle aCycle) {
  if (!aCycles.Contains(aCycle)) aCycles.AppendElement(aCycle);
}

}  // namespace

namespace {

// "preferred" first, then "allowed" in order.
ICUResult ReadTimeDataEntry(UResourceBundle* aEntry, AutoTArray<HourCycle, 4>& aCycles) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  const UChar* preferred = ures_getStringByKey(aEntry, "preferred", &length, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  // The preferred cycle goes in first, so it keeps the front place when "allowed" repeats it: "H"
  // with "h", "H" gives H23, H12.
  if (length > 0) AddCycle(aCycles, CycleOfLetter(preferred[0]));
  BundleRef allowed(ures_getByKey(aEntry, "allowed", nullptr, &status));
  if (U_FAILURE(status)) return ToICUError(status);
  while (ures_hasNext(allowed.get())) {
    const UChar* text = ures_getNextString(allowed.get(), &length, nullptr, &status);
    if (U_FAILURE(status)) return ToICUError(status);
    if (length > 0) AddCycle(aCycles, CycleOfLetter(text[0]));
  }
  return ICUResult::Ok();
}

}  // namespace

ICUResult RegionHourCycles(std::string_view aLanguage, std::string_view aRegion,
                           AutoTArray<HourCycle, 4>& aCycles) {
  // The lookups need terminated strings, which a view does not promise. The name with the language
  // is tried before the bare region.
  const std::string key = std::string(aLanguage) + "_" + std::string(aRegion);
  const std::string region(aRegion);
  UErrorCode status = U_ZERO_ERROR;
  BundleRef supplemental(ures_openDirect(nullptr, "supplementalData", &status));
  if (U_FAILURE(status)) return ToICUError(status);
  BundleRef timeData(ures_getByKey(supplemental.get(), "timeData", nullptr, &status));
  if (U_FAILURE(status)) return ToICUError(status);
  for (const std::string& name : {key, region}) {
    // A miss leaves a failure code behind, and ICU calls do nothing when handed one.
    status = U_ZERO_ERROR;
    BundleRef entry(ures_getByKey(timeData.get(), name.c_str(), nullptr, &status));
    if (status == U_MISSING_RESOURCE_ERROR) continue;
    if (U_FAILURE(status)) return ToICUError(status);
    // The first entry found decides alone; the two are not merged.
    return ReadTimeDataEntry(entry.get(), aCycles);
  }
  return ICUResult::Ok();
}

ICUResult LocaleTimeSeparator(std::string_view aLocale, std::string_view aNumberingSystem,
                              std::u16string_view* aSeparator) {
  const std::string requested(aLocale);
  std::string current = requested;
  std::string system(aNumberingSystem);
  // Every chain ends at root's "latn" separator; the bound only guards against broken data.
  for (int step = 0; step < 64; ++step) {
    // An empty name means the chain was searched past root without a separator, so it is walked
    // again from the requested locale for "latn".
    if (current.empty()) {
      current = requested;
      system = "latn";
    }
    UErrorCode status = U_ZERO_ERROR;
    BundleRef bundle(ures_open(nullptr, current.c_str(), &status));
    if (U_FAILURE(status)) return ToICUError(status);
    BundleRef elements(ures_getByKey(bundle.get(), "NumberElements", nullptr, &status));
    BundleRef numbers(U_SUCCESS(status)
                          ? ures_getByKey(elements.get(), system.c_str(), nullptr, &status)
                          : nullptr);
    BundleRef symbols(U_SUCCESS(status) ? ures_getByKey(numbers.get(), "symbols", nullptr, &status)
                                        : nullptr);
    int32_t length = 0;
    const UChar* separator =
        U_SUCCESS(status) ? ures_getStringByKey(symbols.get(), "timeSeparator", &length, &status)
                          : nullptr;
    if (U_SUCCESS(status)) {
      std::u16string_view found(reinterpret_cast<const char16_t*>(separator), size_t(length));
      // Root's plain colon for another system does not settle the search, so that a separator
      // among the locale's own "latn" symbols can win over it.
      if (found == u":" && current == "root" && system != "latn" && system != "arab") {
        current = requested;
        system = "latn";
        continue;
      }
      *aSeparator = found;
      return ICUResult::Ok();
    }
    if (status != U_MISSING_RESOURCE_ERROR) return ToICUError(status);
    status = U_ZERO_ERROR;
    // An explicit parent wins over cutting the name: es_MX goes to es_419, not to es.
    const UChar* parent = ures_getStringByKey(bundle.get(), "%%Parent", &length, &status);
    if (U_SUCCESS(status)) {
      current.clear();
      for (int32_t i = 0; i < length; ++i) current += char(parent[i] & 0xFF);
      continue;
    }
    status = U_ZERO_ERROR;
    // ICU may have opened a less specific bundle than the one asked for; cutting the actual name
    // avoids visiting that bundle again. de_AT goes to de, then root, then empty.
    const char* actual = ures_getLocaleByType(bundle.get(), ULOC_ACTUAL_LOCALE, &status);
    std::string name = U_SUCCESS(status) && actual ? actual : "root";
    size_t cut = name.rfind('_');
    if (name == "root") {
      current.clear();
    } else if (cut == std::string::npos) {
      current = "root";
    } else {
      current = name.substr(0, cut);
    }
  }
  return ICUError::InternalError;
}

ICUResult IcuLibrary::Start() {
  u_setDataDirectory("");
  UErrorCode status = U_ZERO_ERROR;
  u_init(&status);
  if (U_FAILURE(status)) return ToICUError(status);
  return ICUResult::Ok();
}

// ICU objects must be closed before this, and separators handed out earlier must not be read after
// it.
void IcuLibrary::Stop() { u_cleanup(); }

ICUResult IcuLibrary::InstallMemoryFunctions(UMemAllocFn* aAlloc, UMemReallocFn* aRealloc,
                                             UMemFreeFn* aFree) {
  UErrorCode status = U_ZERO_ERROR;
  u_setMemoryFunctions(nullptr, aAlloc, aRealloc, aFree, &status);
  if (U_FAILURE(status)) return ToICUError(status);
  return ICUResult::Ok();
}

std::string_view IcuLibrary::Version() { return U_ICU_VERSION; }

}  // namespace halvane::intl
