// DNSPacket: the DNS wire-format codec. It builds the query a DNS-over-HTTPS request sends
// ("application/dns-message", with EDNS padding) and decodes a response into addresses, a
// canonical name, a TTL, TXT strings or HTTPS/SVCB records and the additional-section
// addresses. Every read of the message goes through the bounded reads of DNSPacket.cpp, so a
// truncated or forged message ends in a result code, never in a read past its end. One thread
// uses a packet at a time.
#ifndef VAZAZAR_DNS_DNSPACKET_H_
#define VAZAZAR_DNS_DNSPACKET_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelcom/base/bqError.h"
#include "vazazar/dns/HostRecord.h"
#include "vazazar/dns/NetAddr.h"
#include "vazazar/dns/SVCB.h"

namespace halvane::net {

// The address result of a decode.
struct DOHresp {
  std::vector<NetAddr> addresses;
  uint32_t ttl = 0;
  // Adds the aLength (4 or 16) bytes at aIndex; local addresses are refused unless allowed.
  bqresult Add(uint32_t aTTL, const uint8_t* aBuffer, uint32_t aIndex, uint16_t aLength,
               bool aAllowRFC1918);
};

using AdditionalRecords = std::unordered_map<std::string, DOHresp>;

class DNSPacket {
 public:
  static constexpr uint32_t MAX_SIZE = 3200;

  DNSPacket() = default;
  virtual ~DNSPacket() = default;

  // Replaces aBody by one query for aHost and aType; BQ_ERROR_ILLEGAL_VALUE for a label over 63.
  virtual bqresult BuildQuery(std::string& aBody, const std::string& aHost, uint16_t aType,
                              bool aDisableECS);
  // The reader writes into the buffer and returns the byte count, negative on failure; a count
  // over MAX_SIZE fails.
  using Reader = std::function<int64_t(uint8_t* aBuffer, uint32_t aCapacity)>;
  bqresult FillBuffer(const Reader& aReader);
  // Appends one run of a response that arrives in pieces: the reader gets the free room behind
  // the bytes held. A run larger than the room fails with BQ_ERROR_FAILURE.
  bqresult AppendBuffer(const Reader& aReader);
  // The byte at aIndex of the response held; false past its end.
  bool ByteAt(uint32_t aIndex, uint8_t* aValue) const {
    if (aIndex >= mBodySize) return false;
    *aValue = mResponse[aIndex];
    return true;
  }
  // Copies aLength bytes in (the native paths); over MAX_SIZE fails as FillBuffer does.
  bqresult FillFrom(const uint8_t* aData, size_t aLength);

  virtual bqresult DohDecode(const std::string& aHost, uint16_t aType, std::string& aCname,
                             bool aAllowRFC1918, DOHresp& aAddrResult, ByTypeResults& aTypeResult,
                             AdditionalRecords& aAdditional, uint32_t& aTTL);

  void SetNativePacket(bool aNative) { mNativePacket = aNative; }
  void SetOriginHost(const std::string& aHost) {
    mOriginHost = aHost;
    mHasOriginHost = true;
  }
  bqresult Status() const { return mStatus; }

  // Appends aHost as labels; BQ_ERROR_ILLEGAL_VALUE for a label over 63 bytes.
  static bqresult EncodeName(std::string& aBody, const std::string& aHost);
  static bqresult ReadName(std::string& aName, uint32_t& aIndex, const uint8_t* aBuffer,
                           uint32_t aLength);
  static bqresult PassQName(uint32_t& aIndex, const uint8_t* aBuffer, uint32_t aLength);
  static bqresult ReadSVCB(uint16_t aRDLength, SVCB& aRecord, uint32_t aIndex,
                           const uint8_t* aBuffer, uint32_t aLength,
                           const std::string& aOwnerForDot, bool aAllowRFC1918);
  static bqresult ReadSvcParam(uint32_t aIndex, uint16_t aKey, SvcParamValue& aValue,
                               uint16_t aLength, const uint8_t* aBuffer, bool aAllowRFC1918);

 private:
  bqresult Decode(const std::string& aHost, uint16_t aType, std::string& aCname, bool aAllowRFC1918,
                  DOHresp& aAddrResult, ByTypeResults& aTypeResult, AdditionalRecords& aAdditional,
                  uint32_t& aTTL);

  uint8_t mResponse[MAX_SIZE];
  uint32_t mBodySize = 0;
  bool mNativePacket = false;
  bqresult mStatus = BQ_OK;
  std::string mOriginHost;
  bool mHasOriginHost = false;
};

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_DNSPACKET_H_
