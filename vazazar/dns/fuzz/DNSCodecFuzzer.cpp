// Feeds arbitrary response messages to the DNS message codec: decoded for the address, TXT and
// HTTPS types, as a DNS-over-HTTPS answer and as a native packet.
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
  halvane::net::DNSPacket packet;
  if (BQ_FAILED(packet.FillFrom(aData, aSize))) return 0;
  for (bool native : {false, true}) {
    packet.SetNativePacket(native);
    for (uint16_t type : {uint16_t(1), uint16_t(28), uint16_t(16), uint16_t(65)}) {
      std::string cname;
      halvane::net::DOHresp addrs;
      halvane::net::ByTypeResults typed;
      halvane::net::AdditionalRecords additional;
      uint32_t ttl = 0xFFFFFFFF;
      (void)packet.DohDecode("fuzz.test", type, cname, native, addrs, typed, additional,
                             ttl);  // any answer will do
    }
  }
  return 0;
}
