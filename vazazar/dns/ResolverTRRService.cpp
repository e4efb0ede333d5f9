/*
 * Keeps the process-wide service pointer in one atomic slot, so registering, clearing and reading
 * it need no lock.
 */
#include "vazazar/dns/ResolverTRRService.h"

#include <atomic>

namespace halvane::net {

namespace {

std::atomic<ResolverTRRService*> sInstance{nullptr};

}  // namespace

ResolverTRRService* ResolverTRRService::Instance() { return sInstance.load(); }

void ResolverTRRService::Register(ResolverTRRService* aService) { sInstance.store(aService); }

void ResolverTRRService::Unregister(ResolverTRRService* aService) {
  // A failed exchange overwrites its first argument, hence the local copy.
  ResolverTRRService* expected = aService;
  (void)sInstance.compare_exchange_strong(expected, nullptr);  // another service keeps its slot
}

}  // namespace halvane::net
