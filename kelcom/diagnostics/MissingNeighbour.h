// The one line a seam's default writes when a caller asks for a neighbour that is not part of
// this build and the default has to answer as if it were (see kelcom/base/Seam.h). The line goes
// to the "Neighbours" log module at Warning level, once per call site:
//
//   bool NoCollector() {
//     HLV_NOTE_MISSING_NEIGHBOUR("the cycle collector");
//     return true;
//   }
#ifndef KELCOM_DIAGNOSTICS_MISSINGNEIGHBOUR_H_
#define KELCOM_DIAGNOSTICS_MISSINGNEIGHBOUR_H_

#include <atomic>

namespace halvane {

// Logs "<aWhat> is not part of this build" to the "Neighbours" module.
void NoteMissingNeighbour(const char* aWhat);

}  // namespace halvane

#define HLV_NOTE_MISSING_NEIGHBOUR(what)                              \
  do {                                                                \
    static std::atomic<bool> sNeighbourNoted{false};                  \
    if (!sNeighbourNoted.exchange(true, std::memory_order_relaxed)) { \
      ::halvane::NoteMissingNeighbour(what);                          \
    }                                                                 \
  } while (0)

#endif  // KELCOM_DIAGNOSTICS_MISSINGNEIGHBOUR_H_
