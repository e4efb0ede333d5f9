// The wire forms of the DNS records that cross between processes: the network address, the
// HTTPS/SVCB service record with its parameters, the by-type lookup result and the by-type
// record of a DNS request's answer. Readers fail on unknown families and tags; the generated
// receive handler that called them rejects the message.
#ifndef VAZAZAR_IPC_DNSRECORDPARAMS_H_
#define VAZAZAR_IPC_DNSRECORDPARAMS_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "ipc/glue/ParamTraits.h"
#include "vazazar/dns/HostRecord.h"
#include "vazazar/dns/NetAddr.h"
#include "vazazar/dns/SVCB.h"

namespace halvane::net {

// The by-type alternative of a DNS request's answer.
struct IPCTypeRecord {
  ByTypeResults results;
  uint32_t ttl = 0;
  bool isTRR = false;
};

}  // namespace halvane::net

namespace IPC {

// The tag of a service parameter on the wire: 1 to 6 are the SvcParamKey numbers, 7 is the ODoH
// configuration, 0 none. Keys without a tag (mandatory, unknown ones) travel as 0.
uint8_t SVCParamTag(uint16_t aKey);

void WriteNetAddrParam(MessageWriter* aWriter, const halvane::net::NetAddr& aAddr);
[[nodiscard]] bool ReadNetAddrParam(MessageReader* aReader, halvane::net::NetAddr* aAddr);
[[nodiscard]] bool ReadNetAddrArrayParam(MessageReader* aReader,
                                         std::vector<halvane::net::NetAddr>* aAddrs,
                                         uint32_t aCount);
void WriteSVCParamValueParam(MessageWriter* aWriter, const halvane::net::SvcParamValue& aValue);
std::optional<halvane::net::SvcParamValue> ReadSVCParamValueParam(MessageReader* aReader,
                                                                  uint8_t aTag);
[[nodiscard]] bool ReadSVCParamValueArrayParam(MessageReader* aReader,
                                               std::vector<halvane::net::SvcParamValue>* aValues);
void WriteSVCBParam(MessageWriter* aWriter, const halvane::net::SVCB& aRecord);
[[nodiscard]] bool ReadSVCBParam(MessageReader* aReader, halvane::net::SVCB* aRecord);
void WriteByTypeResultParam(MessageWriter* aWriter, const halvane::net::ByTypeResults& aResult);
std::optional<halvane::net::ByTypeResults> ReadByTypeResultParam(MessageReader* aReader,
                                                                 uint8_t aTag);
void WriteIPCTypeRecordParam(MessageWriter* aWriter, const halvane::net::IPCTypeRecord& aRecord);
[[nodiscard]] bool ReadIPCTypeRecordParam(MessageReader* aReader,
                                          halvane::net::IPCTypeRecord* aRecord);
// A count, then each string with its void flag; a count above 32 bits is reported and nothing
// is written.
void WriteCStringArrayParam(MessageWriter* aWriter, const bqCString* aFirst, uint64_t aCount);
[[nodiscard]] bool ReadCStringArrayParam(MessageReader* aReader, std::vector<bqCString>* aStrings,
                                         uint32_t aCount);

template <>
struct ParamTraits<halvane::net::NetAddr> {
  static void Write(MessageWriter* aWriter, const halvane::net::NetAddr& aValue) {
    WriteNetAddrParam(aWriter, aValue);
  }
  static bool Read(MessageReader* aReader, halvane::net::NetAddr* aResult) {
    return ReadNetAddrParam(aReader, aResult);
  }
};

template <>
struct ParamTraits<halvane::net::SVCB> {
  static void Write(MessageWriter* aWriter, const halvane::net::SVCB& aValue) {
    WriteSVCBParam(aWriter, aValue);
  }
  static bool Read(MessageReader* aReader, halvane::net::SVCB* aResult) {
    return ReadSVCBParam(aReader, aResult);
  }
};

template <>
struct ParamTraits<halvane::net::IPCTypeRecord> {
  static void Write(MessageWriter* aWriter, const halvane::net::IPCTypeRecord& aValue) {
    WriteIPCTypeRecordParam(aWriter, aValue);
  }
  static bool Read(MessageReader* aReader, halvane::net::IPCTypeRecord* aResult) {
    return ReadIPCTypeRecordParam(aReader, aResult);
  }
};

}  // namespace IPC

#endif  // VAZAZAR_IPC_DNSRECORDPARAMS_H_
