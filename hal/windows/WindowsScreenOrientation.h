// The mapping of a lock request onto a Windows orientation preference.
#ifndef HAL_WINDOWS_WINDOWSSCREENORIENTATION_H_
#define HAL_WINDOWS_WINDOWSSCREENORIENTATION_H_

#include <stdint.h>

#include "platform/win/wintypes.h"

namespace hal_impl {

// 16 follows the primary screen (landscape 1, else portrait 2); other values add up portrait 2,
// portrait flipped 8, landscape 1 and landscape flipped 4 for bits 0 to 3.
DWORD OrientationPreferenceFor(uint32_t aOrientation);

}  // namespace hal_impl

#endif  // HAL_WINDOWS_WINDOWSSCREENORIENTATION_H_
