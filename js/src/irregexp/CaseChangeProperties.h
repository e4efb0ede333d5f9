// The two Unicode properties Changes_When_Casefolded and Changes_When_NFKC_Casefolded for the
// regular-expression compiler's \p{...}: add_case_change_property_ranges adds the ranges of a
// property named "CWCF", "Changes_When_Casefolded", "CWKCF" or "Changes_When_NFKC_Casefolded"
// (closed over case, or negated, when asked) to the compiler's range list, in ascending order,
// and answers false for any other name so that the compiler looks it up itself. The property
// data and the case mappings are the platform's ICU, the Unicode version the engine uses.
#ifndef JS_SRC_IRREGEXP_CASECHANGEPROPERTIES_H_
#define JS_SRC_IRREGEXP_CASECHANGEPROPERTIES_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"

extern "C" bool add_case_change_property_ranges(void* aRangeList, void* aZone,
                                                const char* aPropertyName, bool aNegate,
                                                bool aCloseOverCase);

namespace halvane::irregexp {

struct CaseChangeRangeHooks {
  // Appends [aFirst, aLast] (inclusive) to the compiler's range list, growing it in aZone; the
  // regular-expression engine's own export; tests put a recorder here.
  void (*addRangeToZoneList)(void* aRangeList, void* aZone, uint32_t aFirst, uint32_t aLast);
};

Seam<CaseChangeRangeHooks>& CaseChangeRangeSeam();
inline const CaseChangeRangeHooks& GetCaseChangeRangeHooks() { return CaseChangeRangeSeam().Get(); }

}  // namespace halvane::irregexp

#endif  // JS_SRC_IRREGEXP_CASECHANGEPROPERTIES_H_
