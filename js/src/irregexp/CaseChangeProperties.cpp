#include "js/src/irregexp/CaseChangeProperties.h"

#include <string.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>

#include "js/src/irregexp/RegExpSupport.h"

namespace halvane::irregexp {

namespace {

constinit Seam<CaseChangeRangeHooks> sRangeSeam(
    {.addRangeToZoneList = js_irregexp_add_range_to_zone_list});

// The property a name stands for, or UCHAR_INVALID_CODE.
UProperty PropertyOf(const char* aName) {
  static const struct {
    const char* name;
    size_t length;
    UProperty property;
  } kNames[] = {
      {"CWCF", 4, UCHAR_CHANGES_WHEN_CASEFOLDED},
      {"Changes_When_Casefolded", 23, UCHAR_CHANGES_WHEN_CASEFOLDED},
      {"CWKCF", 5, UCHAR_CHANGES_WHEN_NFKC_CASEFOLDED},
      {"Changes_When_NFKC_Casefolded", 28, UCHAR_CHANGES_WHEN_NFKC_CASEFOLDED},
  };
  const size_t length = strlen(aName);
  for (const auto& entry : kNames) {
    if (length == entry.length && memcmp(aName, entry.name, length) == 0) {
      return entry.property;
    }
  }
  return UCHAR_INVALID_CODE;
}

}  // namespace

Seam<CaseChangeRangeHooks>& CaseChangeRangeSeam() { return sRangeSeam; }

}  // namespace halvane::irregexp

extern "C" bool add_case_change_property_ranges(void* aRangeList, void* aZone,
                                                const char* aPropertyName, bool aNegate,
                                                bool aCloseOverCase) {
  using namespace halvane::irregexp;
  if (!aPropertyName) {
    return false;
  }
  const UProperty property = PropertyOf(aPropertyName);
  if (property == UCHAR_INVALID_CODE) {
    return false;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set;
  set.applyIntPropertyValue(property, 1, status);
  if (U_FAILURE(status)) {
    return false;  // no property data: the compiler looks the name up itself
  }
  if (aCloseOverCase) {
    // Simple case closure: I and i add each other, the dotted and dotless i add nothing, and
    // strings of several characters are not kept.
    set.closeOver(USET_CASE_INSENSITIVE);
    set.removeAllStrings();
  }
  if (aNegate) {
    set.complement();
    set.removeAllStrings();
  }
  const CaseChangeRangeHooks& hooks = GetCaseChangeRangeHooks();
  const int32_t count = set.getRangeCount();
  for (int32_t i = 0; i < count; ++i) {
    hooks.addRangeToZoneList(aRangeList, aZone, uint32_t(set.getRangeStart(i)),
                             uint32_t(set.getRangeEnd(i)));
  }
  return true;
}
