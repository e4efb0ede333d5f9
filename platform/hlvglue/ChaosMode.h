// The chaos-mode state that tests switch on to shake out ordering assumptions.
#ifndef HLVGLUE_CHAOSMODE_H_
#define HLVGLUE_CHAOSMODE_H_

#include <stdint.h>

#include <atomic>

#include "platform/hlvglue/HlvglueExport.h"

extern "C" {
// Non-zero while chaos mode is active (one count per activation).
extern HLVGLUE_API std::atomic<uint32_t> gChaosModeCounter;
// Which kinds of chaos are on: bit 0 thread scheduling, bit 4 timers, and so on.
extern HLVGLUE_API std::atomic<uint32_t> gChaosFeatures;
}

namespace halvane::detail {
// The same counter as ::gChaosModeCounter, under the name the engine's chaos hook reads. A
// reference rather than a second exported symbol: programs get their own copies of the
// library's data symbols, one per name, which would split one counter into two.
inline std::atomic<uint32_t>& gChaosModeCounter = ::gChaosModeCounter;
}  // namespace halvane::detail

#endif  // HLVGLUE_CHAOSMODE_H_
