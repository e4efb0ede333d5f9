// The check applied to the counted UTF-16 strings that the support library hands over: entries
// are read in order up to the first whose string holds no usable text.
#ifndef TOOLKIT_COMPONENTS_TELEMETRY_COUNTEDSTRING_H_
#define TOOLKIT_COMPONENTS_TELEMETRY_COUNTEDSTRING_H_

#include "platform/win/ntdll.h"

namespace halvane {

// True when the text pointer is set and the byte length lies in 1..maximum length: the length
// less one, wrapped to 16 bits, must be below the maximum, so a zero length always fails.
inline bool CountedStringHasText(const UNICODE_STRING& aString) {
  return aString.Buffer != nullptr &&
         static_cast<USHORT>(aString.Length - 1) < aString.MaximumLength;
}

}  // namespace halvane

#endif  // TOOLKIT_COMPONENTS_TELEMETRY_COUNTEDSTRING_H_
