// The engine's one ordering of version strings ("153.0", "2.0b1", "1.5+", "3.*"), used by the
// manifest modifiers, the application-data checks of start-up and, through the version
// comparator component, by script. A pure function that runs on any thread.
#ifndef KELCOM_COMPONENTS_VERSIONCOMPARATOR_H_
#define KELCOM_COMPONENTS_VERSIONCOMPARATOR_H_

#include <stdint.h>

namespace halvane {

// Negative when aA is older than aB, 0 when they are equal, positive when aA is newer; null reads
// as the empty version. Versions are "."-separated parts, each read as a number, a string, a
// number and the rest ("1.0b2pre"); a missing number is 0, a missing part is all zero, a part
// without a string is newer than one with it (1.0 after 1.0pre), "N+" is "N+1" with the string
// "pre", and "*" is the largest number. Numbers outside the 32-bit range saturate, so a version
// too large to hold stays larger than every ordinary one.
int32_t CompareVersionStrings(const char* aA, const char* aB);

}  // namespace halvane

#endif  // KELCOM_COMPONENTS_VERSIONCOMPARATOR_H_
