// Facts read from ICU's resource bundles that its C interfaces do not give in the engine's form
// (the hour cycles of a region, a locale's time separator), and the process-wide control of the
// ICU library (start, stop, memory functions, version).
#ifndef INTL_COMPONENTS_LOCALEDATA_H_
#define INTL_COMPONENTS_LOCALEDATA_H_

#include <string_view>

#include <unicode/uclean.h>

#include "intl/components/DateTimeFormat.h"
#include "intl/components/ICUError.h"
#include "kelcom/containers/bqTArray.h"

namespace halvane::intl {

// Without duplicates, in the data's order (the preferred cycle first); empty when the region
// has no entry.
ICUResult RegionHourCycles(std::string_view aLanguage, std::string_view aRegion,
                           AutoTArray<HourCycle, 4>& aCycles);
// The separator of hours and minutes for a locale and a numbering system; a view of ICU's data.
ICUResult LocaleTimeSeparator(std::string_view aLocale, std::string_view aNumberingSystem,
                              std::u16string_view* aSeparator);

class IcuLibrary {
 public:
  static ICUResult Start();
  static void Stop();
  // ICU refuses new functions once it is in use with some of them; that failure is returned.
  static ICUResult InstallMemoryFunctions(UMemAllocFn* aAlloc, UMemReallocFn* aRealloc,
                                          UMemFreeFn* aFree);
  // The linked library's version, "72.1".
  static std::string_view Version();
};

}  // namespace halvane::intl

#endif  // INTL_COMPONENTS_LOCALEDATA_H_
