/*
 * Hands out channel IDs through a replaceable hook, with a process-local counter as the default.
 */
#include <atomic>

#include "kelcom/diagnostics/MissingNeighbour.h"
#include "vazazar/base/bqIIdentChannel.h"

namespace halvane::net {
namespace {

std::atomic<uint64_t> sNextLocalChannelId{1};

uint64_t LocalChannelId() {
  HLV_NOTE_MISSING_NEIGHBOUR("the HTTP handler's channel IDs");
  // fetch_add returns the old value, so IDs run 1, 2, 3; uniqueness needs atomicity but no
  // ordering.
  return sNextLocalChannelId.fetch_add(1, std::memory_order_relaxed);
}

constinit halvane::Seam<ChannelIdHooks> sChannelIdSeam({.newChannelId = LocalChannelId});

}  // namespace

halvane::Seam<ChannelIdHooks>& ChannelIdSeam() { return sChannelIdSeam; }

}  // namespace halvane::net
