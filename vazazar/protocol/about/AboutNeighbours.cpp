/*
 * Keeps the one shared seam for the console hook, preset to a function that just leaves a note, so
 * reportToConsole is callable from the start.
 */
#include "vazazar/protocol/about/AboutNeighbours.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::net {
namespace {

void NoConsoleReporter(uint32_t, const char*, const char*, const bqAString&, const bqAString&) {
  HLV_NOTE_MISSING_NEIGHBOUR("the web console reporter");
}

constinit halvane::Seam<AboutHooks> sAboutSeam({.reportToConsole = NoConsoleReporter});

}  // namespace

halvane::Seam<AboutHooks>& AboutSeam() { return sAboutSeam; }

}  // namespace halvane::net
