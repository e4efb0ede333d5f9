// Feeds arbitrary text to the address parser and checks that every parsed address writes a text
// that parses back to the same address.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "kelcom/diagnostics/Logging.h"
#include "vazazar/dns/NetAddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const bool sStarted = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    return true;
  }();
  (void)sStarted;
  const std::string text(reinterpret_cast<const char*>(aData), aSize);
  halvane::net::NetAddr addr;
  if (BQ_FAILED(halvane::net::ParseNetAddr(text, 443, &addr))) return 0;
  std::string written;
  if (!addr.ToAddressString(written)) abort();
  halvane::net::NetAddr again;
  if (BQ_FAILED(halvane::net::ParseNetAddr(written, 443, &again))) abort();
  // The scope of an IPv6 literal is not part of its text.
  if (again.Family() == halvane::net::NetAddr::kFamilyInet6)
    again.inet6.scope_id = addr.inet6.scope_id;
  if (again != addr) abort();
  (void)halvane::net::IsLocalhostName(text);
  (void)addr.ClassifyAddressSpace();
  return 0;
}
