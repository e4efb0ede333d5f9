// The URL code's process-wide shared objects and the label-safety export, apart from the URI
// interfaces so that the composition root can reach them.
#ifndef VAZAZAR_BASE_URLSTATICS_H_
#define VAZAZAR_BASE_URLSTATICS_H_

#include <stddef.h>

namespace halvane::net {

// Creates the process-wide shared objects (the IDN service, the parsers); once until shut down.
void InitStandardURLStatics();
void ShutdownStandardURLStatics();
class IDNService;
// The IDN service InitStandardURLStatics took, or null; borrowed.
IDNService* SharedIDNService();

}  // namespace halvane::net

// The engine's export for the domain-name conversion: whether a Unicode label (code points)
// under the top-level domain aTLD may be shown as Unicode. Null pointers count as empty.
extern "C" bool halvane_net_is_label_safe(const char32_t* aLabel, size_t aLabelLength,
                                          const char32_t* aTLD, size_t aTLDLength);

#endif  // VAZAZAR_BASE_URLSTATICS_H_
