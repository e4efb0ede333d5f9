/*
 * Defines the chaos-mode state; both words start at zero, meaning off.
 */
#include "platform/hlvglue/ChaosMode.h"

extern "C" {
HLVGLUE_API std::atomic<uint32_t> gChaosModeCounter{0};
HLVGLUE_API std::atomic<uint32_t> gChaosFeatures{0};
}
