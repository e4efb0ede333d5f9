// The banned-port and local-network preference texts: the input is split at NUL bytes into the
// banned list, its override, the skip domains and the private address-space override, then a
// host. Every port answer must agree with the parsed list, and the lookups must not fail.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelcom/threads/bqThreadManager.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/fuzz/FuzzSupport.h"

namespace {

halvane::net::bqIOService* Service() {
  static halvane::net::bqIOService* sService = [] {
    if (!halvane::net::fuzzing::StartOnce())
      return static_cast<halvane::net::bqIOService*>(nullptr);
    (void)halvane::bqThreadManager::get().Init();
    if (!Preferences::InitStaticMembers()) return static_cast<halvane::net::bqIOService*>(nullptr);
    StaticPrefMirrors::InitDefaults();
    StaticPrefMirrors::RegisterAlwaysMirrors();
    return halvane::net::bqIOService::GetInstance().forget();
  }();
  return sService;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  halvane::net::bqIOService* service = Service();
  if (!service || aSize > 4096) {
    return 0;
  }
  std::vector<std::string> parts(5);
  size_t part = 0;
  for (size_t i = 0; i < aSize; ++i) {
    if (aData[i] == 0 && part + 1 < parts.size()) {
      ++part;
    } else {
      parts[part].push_back(char(aData[i]));
    }
  }
  const char* const names[] = {"network.security.ports.banned",
                               "network.security.ports.banned.override", "network.lna.skip-domains",
                               "network.lna.address_space.private.override"};
  for (size_t i = 0; i < 4; ++i) {
    bqCString value;
    value.AssignChars(parts[i].data(), parts[i].size());
    // Values too long for the store are refused and leave the lists as they were.
    (void)Preferences::SetCStringValue(names[i], value);
  }
  const std::vector<int32_t> banned = service->BannedPortsForTesting();
  for (int32_t port : {-2, -1, 0, 1, 21, 80, 8080, 65535, 65536}) {
    bool allowed = false;
    if (BQ_FAILED(service->AllowPort(port, nullptr, &allowed))) __builtin_trap();
    const bool expected =
        port == -1 || (port > 0 && port <= 65535 &&
                       std::find(banned.begin(), banned.end(), port) == banned.end());
    if (allowed != expected) __builtin_trap();
  }
  // Items may name ports below 1 ("-5", "-5-3"); they are kept but can never match, since
  // AllowPort refuses such ports before it looks at the list.
  for (int32_t port : banned) {
    if (port > 65535) __builtin_trap();
  }
  bqCString host;
  host.AssignChars(parts[4].data(), parts[4].size());
  (void)service->IsLNASkipDomain(host);
  halvane::net::IPAddressSpace space = halvane::net::IPAddressSpace::Unknown;
  // Most hosts are in no list; either answer is fine.
  (void)service->GetOverriddenIPAddressSpace(&space, host);
  // A wildcard item matches every host.
  if (parts[2] == "*" && !service->IsLNASkipDomain(host)) __builtin_trap();
  return 0;
}
