// Feeds arbitrary RDATA to the HTTPS/SVCB record reader, with and without local hints allowed.
#include <stddef.h>
#include <stdint.h>

#include "kelcom/diagnostics/Logging.h"
#include "vazazar/dns/DNSPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const bool sStarted = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    return true;
  }();
  (void)sStarted;
  if (aSize > 0xFFFF) return 0;
  for (bool allowLocal : {false, true}) {
    halvane::net::SVCB record;
    (void)halvane::net::DNSPacket::ReadSVCB(uint16_t(aSize), record, 0, aData, uint32_t(aSize),
                                            "owner.test", allowLocal);  // any answer will do
  }
  return 0;
}
