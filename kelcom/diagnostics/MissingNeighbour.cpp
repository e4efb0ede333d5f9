/*
 * Formats the missing-neighbour line under its own log module; the once-per-site limit belongs to
 * the macro.
 */
#include "kelcom/diagnostics/MissingNeighbour.h"

#include "kelcom/diagnostics/Logging.h"

namespace halvane {

namespace {
LazyLogModuleHandle sNeighboursLog("Neighbours");
}  // namespace

void NoteMissingNeighbour(const char* aWhat) {
  HLV_LOG(sNeighboursLog, LogLevel::Warning, "%s is not part of this build", aWhat);
}

}  // namespace halvane
