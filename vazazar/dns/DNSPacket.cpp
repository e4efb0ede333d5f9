/*
 * Writes DNS queries and decodes DNS responses into addresses, a canonical name, TXT or HTTPS
 * results and additional records. A response must first be loaded by FillBuffer or FillFrom, and
 * can grow through AppendBuffer; DohDecode then reads the first mBodySize bytes of mResponse.
 * Decoding walks header, questions, answers, authorities and additionals with one running index,
 * since a DNS message stores counts but no section offsets. Each step must therefore leave the
 * index exactly at the next record, or everything after it is misread.
 */
#include "vazazar/dns/DNSPacket.h"

#include <string.h>

#include <algorithm>

#include "kelcom/diagnostics/Logging.h"
#include "modules/libpref/store/StaticPrefList.h"

namespace halvane::net {

namespace {

halvane::LazyLogModuleHandle sPacketLog("bqHostResolver");
#define LOG(...) HLV_LOG(sPacketLog, halvane::LogLevel::Debug, __VA_ARGS__)

// Type numbers as they stand on the wire. TXT and HTTPS equal RESOLVE_TYPE_TXT and
// RESOLVE_TYPE_HTTPSSVC, so a lookup's type can be compared with a record's directly.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeNS = 2;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeOPT = 41;
constexpr uint16_t kTypeHTTPS = 65;
// Caps labels plus compression pointers in one name. Pointers can form a circle, so without a cap
// ReadName might never end; 127 steps pass and the 128th fails.
constexpr int kMaxNameSteps = 128;

// The bounded reads every parser step goes through: false when the field does not fit.
bool Get8(const uint8_t* aBuffer, uint32_t aLength, uint32_t aIndex, uint8_t* aOut) {
  if (aIndex >= aLength) return false;
  *aOut = aBuffer[aIndex];
  return true;
}
bool Get16(const uint8_t* aBuffer, uint32_t aLength, uint32_t aIndex, uint16_t* aOut) {
  // Subtracting from the length avoids a wrap that aIndex + 2 could suffer, and the first test
  // keeps the subtraction itself from wrapping. With 12 bytes, index 10 passes and 11 fails.
  if (aLength < 2 || aIndex > aLength - 2) return false;
  *aOut = uint16_t((aBuffer[aIndex] << 8) | aBuffer[aIndex + 1]);
  return true;
}
bool Get32(const uint8_t* aBuffer, uint32_t aLength, uint32_t aIndex, uint32_t* aOut) {
  if (aLength < 4 || aIndex > aLength - 4) return false;
  *aOut = (uint32_t(aBuffer[aIndex]) << 24) | (uint32_t(aBuffer[aIndex + 1]) << 16) |
          (uint32_t(aBuffer[aIndex + 2]) << 8) | uint32_t(aBuffer[aIndex + 3]);
  return true;
}
// The first comparison keeps aLength - aIndex from wrapping, so it must stay first. A count of 0
// fits even at the very end.
bool Fits(uint32_t aLength, uint32_t aIndex, uint32_t aCount) {
  return aIndex <= aLength && aCount <= aLength - aIndex;
}

// Network order, high byte first: 0x0100 is written as 01 then 00.
void Put16(std::string& aBody, uint16_t aValue) {
  aBody += char(aValue >> 8);
  aBody += char(aValue & 0xFF);
}

// Folds ASCII letters only and ignores the locale, leaving other bytes of a name as they are.
char AsciiLower(char aChar) { return (aChar >= 'A' && aChar <= 'Z') ? char(aChar + 32) : aChar; }
std::string Lower(const std::string& aText) {
  std::string lower(aText);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}
// Both strings must hold at least aLength characters; the sizes are not checked here.
bool EqualsIgnoreCase(const std::string& aA, const std::string& aB, size_t aLength) {
  for (size_t i = 0; i < aLength; ++i) {
    if (AsciiLower(aA[i]) != AsciiLower(aB[i])) return false;
  }
  return true;
}

// The owner names the host: equal ignoring case, or the host only adds a trailing dot.
bool OwnerNamesHost(const std::string& aOwner, const std::string& aHost) {
  // ReadName adds no trailing dot, so only the host is allowed an extra one: owner "a.test"
  // matches host "A.test" and "a.test.", while owner "a.test." does not match "a.test".
  if (aOwner.size() == aHost.size()) return EqualsIgnoreCase(aOwner, aHost, aHost.size());
  return aHost.size() == aOwner.size() + 1 && aHost.back() == '.' &&
         EqualsIgnoreCase(aOwner, aHost, aOwner.size());
}

}  // namespace

// The length alone picks the family: 4 is IPv4, 16 is IPv6, anything else is an error. The caller
// must already know that aLength bytes at aIndex lie inside the buffer.
bqresult DOHresp::Add(uint32_t aTTL, const uint8_t* aBuffer, uint32_t aIndex, uint16_t aLength,
                      bool aAllowRFC1918) {
  NetAddr addr;
  if (aLength == 4) {
    addr.inet.family = NetAddr::kFamilyInet;
    memcpy(&addr.inet.ip, aBuffer + aIndex, 4);
  } else if (aLength == 16) {
    addr.inet6.family = NetAddr::kFamilyInet6;
    memcpy(addr.inet6.ip, aBuffer + aIndex, 16);
  } else {
    return BQ_ERROR_UNEXPECTED;
  }
  // Refused before ttl and addresses are touched, so a rejected address leaves no trace.
  if (!aAllowRFC1918 && addr.IsLocalRange()) return BQ_ERROR_FAILURE;
  // Keeps the smallest TTL, with the first address replacing whatever was there: 300, 60, 100 ends
  // at 60.
  if (addresses.empty() || aTTL < ttl) ttl = aTTL;
  std::string text;
  (void)addr.ToAddressString(text);  // for the log only
  LOG("DOHresp:Add %s\n", text.c_str());
  addresses.push_back(addr);
  return BQ_OK;
}

// Writes each label behind its length byte and closes with a zero byte: "a.bc" becomes 1 'a' 2 'b'
// 'c' 0. An empty host gives just the zero byte. On failure the labels already written stay in
// aBody.
bqresult DNSPacket::EncodeName(std::string& aBody, const std::string& aHost) {
  size_t start = 0;
  while (start <= aHost.size()) {
    size_t dot = aHost.find('.', start);
    if (dot == std::string::npos) dot = aHost.size();
    const size_t length = dot - start;
    // The top two bits of a length byte mark a compression pointer, so 63 is the largest length a
    // label can carry.
    if (length > 63) return BQ_ERROR_ILLEGAL_VALUE;
    // A zero length byte would end the name early, so the empty label after a trailing dot is not
    // written.
    if (length) {
      aBody += char(length);
      aBody.append(aHost, start, length);
    }
    start = dot + 1;
  }
  aBody += '\0';
  return BQ_OK;
}

// Writes the header, one question and, when subnet or padding options are wanted, one OPT record.
// If the name cannot be encoded, aBody is left holding the header and part of the name.
bqresult DNSPacket::BuildQuery(std::string& aBody, const std::string& aHost, uint16_t aType,
                               bool aDisableECS) {
  const bool padding = StaticPrefMirrors::network_trr_padding();
  aBody.clear();
  // Decode refuses a non-zero ID in a response that is not a native packet, so this value and that
  // check belong together.
  Put16(aBody, 0);       // ID
  Put16(aBody, 0x0100);  // RD
  Put16(aBody, 1);
  Put16(aBody, 0);
  Put16(aBody, 0);
  const bool withOpt = aDisableECS || padding;
  // The additional-record count must agree with the early return below, which leaves the OPT
  // record out.
  Put16(aBody, withOpt ? 1 : 0);
  BQ_TRY(EncodeName(aBody, aHost));
  Put16(aBody, aType);
  Put16(aBody, 1);
  if (!withOpt) return BQ_OK;
  aBody += '\0';  // root owner
  Put16(aBody, kTypeOPT);
  Put16(aBody, 0x1000);  // UDP payload size 4096
  Put16(aBody, 0);
  Put16(aBody, 0);  // TTL
  uint32_t paddingLength = 0;
  if (padding) {
    const uint32_t block =
        uint32_t(std::clamp<int32_t>(StaticPrefMirrors::network_trr_padding_length(), 0, 1024));
    // Size of the finished message without padding bytes: what is written so far, 8 for the subnet
    // option, then 2 for RDLENGTH and 4 for the padding option's header. Host "a.b" has 30 bytes
    // here, so without the subnet option used is 36.
    const uint32_t used = uint32_t(aBody.size()) + (aDisableECS ? 8 : 0) + 6;
    // Fills up to the next multiple of block: used 36 with block 128 gives 92, for 128 in all. The
    // outer remainder turns a full block into 0 when used is already a multiple, and block 0 is
    // tested first to avoid dividing by zero.
    paddingLength = block ? (block - used % block) % block : 0;
  }
  // RDLENGTH must equal the bytes appended below. With the subnet option and 84 bytes of padding
  // it is 8 + 84 + 4 = 96.
  Put16(aBody, uint16_t((aDisableECS ? 8 : 0) + (padding ? paddingLength + 4 : 0)));
  if (aDisableECS) {
    // Its 8 bytes are counted in both the padding sum and RDLENGTH, so a change of size must be
    // made in all three places.
    static const char kNoSubnet[] = {0, 8, 0, 4, 0, 1, 0, 0};
    aBody.append(kNoSubnet, sizeof(kNoSubnet));
  }
  if (padding) {
    Put16(aBody, 0x000C);
    // A padding length of 0 still writes the option, just with no data, which is why RDLENGTH
    // counts its 4 header bytes.
    Put16(aBody, uint16_t(paddingLength));
    aBody.append(paddingLength, '\0');
  }
  return BQ_OK;
}

// Replaces the body with what the reader delivers. A negative or oversized length empties the
// packet and records the error in mStatus; a decode after that would stop at the header size
// check.
bqresult DNSPacket::FillBuffer(const Reader& aReader) {
  const int64_t length = aReader(mResponse, MAX_SIZE);
  if (length < 0) {
    LOG("FillBuffer response len < 0");
  } else if (length > int64_t(MAX_SIZE)) {
    LOG("FillBuffer response len %d > MAX_SIZE %u", int(length), MAX_SIZE);
  } else {
    mBodySize = uint32_t(length);
    return BQ_OK;
  }
  mBodySize = 0;
  mStatus = BQ_ERROR_UNEXPECTED;
  return mStatus;
}

// Offers the reader only the space left after the current body. On failure mBodySize is unchanged,
// so bytes the reader may have written do not count as part of the message.
bqresult DNSPacket::AppendBuffer(const Reader& aReader) {
  const uint32_t room = MAX_SIZE - mBodySize;
  const int64_t length = aReader(mResponse + mBodySize, room);
  if (length < 0 || length > int64_t(room)) return BQ_ERROR_FAILURE;
  mBodySize += uint32_t(length);
  return BQ_OK;
}

bqresult DNSPacket::FillFrom(const uint8_t* aData, size_t aLength) {
  return FillBuffer([&](uint8_t* aBuffer, uint32_t aCapacity) -> int64_t {
    // Data too large for the buffer is reported as -1, which sends FillBuffer down its error path
    // instead of cutting the message short.
    if (aLength > aCapacity) return -1;
    if (aLength) memcpy(aBuffer, aData, aLength);
    return int64_t(aLength);
  });
}

// Reads a possibly compressed name into dotted text and moves aIndex just past the name as stored
// at its starting place. With 03 'w' 'w' 'w' C0 10 at index 40, it reads "www", goes on at offset
// 16 and leaves aIndex at 46. On failure aIndex is unchanged. The root name gives an empty string.
bqresult DNSPacket::ReadName(std::string& aName, uint32_t& aIndex, const uint8_t* aBuffer,
                             uint32_t aLength) {
  aName.clear();
  uint32_t position = aIndex;
  bool saved = false;
  uint32_t returnPosition = 0;
  int steps = 0;
  for (;;) {
    uint8_t c;
    if (!Get8(aBuffer, aLength, position, &c)) {
      LOG("TRR: bad Qname packet\n");
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    if ((c & 0xC0) == 0) {
      position++;
      if (c == 0) {
        aIndex = saved ? returnPosition : position;
        return BQ_OK;
      }
      // Labels count as well as pointers, because a circle may pass through labels and would
      // otherwise keep growing aName.
      if (++steps >= kMaxNameSteps) {
        LOG("DNSPacket::DohDecode pointer loop error\n");
        return BQ_ERROR_ILLEGAL_VALUE;
      }
      if (!aName.empty()) aName += '.';
      if (!Fits(aLength, position, c)) return BQ_ERROR_ILLEGAL_VALUE;
      aName.append(reinterpret_cast<const char*>(aBuffer + position), c);
      position += c;
    } else if ((c & 0xC0) == 0xC0) {
      uint8_t low;
      if (!Get8(aBuffer, aLength, position + 1, &low)) return BQ_ERROR_ILLEGAL_VALUE;
      if (++steps >= kMaxNameSteps) {
        LOG("DNSPacket::DohDecode pointer loop error\n");
        return BQ_ERROR_ILLEGAL_VALUE;
      }
      // Only the first pointer sets the return position, since later ones are met elsewhere in the
      // message and say nothing about where the caller's record goes on.
      if (!saved) {
        saved = true;
        returnPosition = position + 2;
      }
      // The low 14 bits are an offset from the start of the message. It needs no check here
      // because the next pass reads through Get8, which fails beyond the end.
      position = (uint32_t(c & 0x3F) << 8) | low;
    } else {
      LOG("TRR: bad Qname packet\n");
      return BQ_ERROR_ILLEGAL_VALUE;
    }
  }
}

// Skips a name without decoding it. A pointer ends the name where it stands and is not followed,
// so the index only moves forward and no step cap is needed.
bqresult DNSPacket::PassQName(uint32_t& aIndex, const uint8_t* aBuffer, uint32_t aLength) {
  for (;;) {
    uint8_t c;
    if (!Get8(aBuffer, aLength, aIndex, &c)) {
      LOG("TRR: PassQName:%d fail at index %d\n", 195, int(aIndex));
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    // Length bytes with just one of the top two bits set are neither a plain label nor a pointer.
    if (c >= 64 && c < 192) {
      LOG("TRR: illegal label length byte (%x) at index %d\n", c, int(aIndex));
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    if (c >= 192) {
      if (!Fits(aLength, aIndex, 2)) {
        LOG("TRR: PassQName:%d fail at index %d\n", 195, int(aIndex));
        return BQ_ERROR_ILLEGAL_VALUE;
      }
      aIndex += 2;
      return BQ_OK;
    }
    // The added 1 is the length byte itself, so the closing zero byte is also skipped before the
    // return.
    if (!Fits(aLength, aIndex, uint32_t(c) + 1)) {
      LOG("TRR: PassQName:%d fail at index %d\n", 213, int(aIndex));
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    aIndex += uint32_t(c) + 1;
    if (c == 0) return BQ_OK;
  }
}

// Decodes one parameter value of aLength bytes at aIndex; ReadSVCB has checked that they fit. Keys
// without a case succeed with only the key set, so unknown parameters do not spoil a record.
bqresult DNSPacket::ReadSvcParam(uint32_t aIndex, uint16_t aKey, SvcParamValue& aValue,
                                 uint16_t aLength, const uint8_t* aBuffer, bool aAllowRFC1918) {
  const uint8_t* data = aBuffer + aIndex;
  aValue.key = aKey;
  switch (aKey) {
    case SvcParamKeyMandatory:
      if (aLength % 2) return BQ_ERROR_UNEXPECTED;
      for (uint16_t i = 0; i < aLength; i += 2) {
        const uint16_t key = uint16_t((data[i] << 8) | data[i + 1]);
        // Keys 0 to 6 and the ODoH key pass. Any other mandatory key is an error, because a record
        // must not be used by a client that does not understand what it demands.
        if (key >= 7 && key != SvcParamKeyODoHConfig) {
          LOG("The mandatory field includes a key we don't support %u", unsigned(key));
          return BQ_ERROR_UNEXPECTED;
        }
      }
      return BQ_OK;
    case SvcParamKeyAlpn: {
      uint16_t offset = 0;
      while (offset < aLength) {
        const uint8_t idLength = data[offset++];
        // offset is already past the length byte, so this compares with what is left of the value.
        // The bytes 02 'h' '2' give the single id "h2".
        if (idLength > aLength - offset) return BQ_ERROR_UNEXPECTED;
        aValue.alpn.emplace_back(reinterpret_cast<const char*>(data + offset), idLength);
        offset = uint16_t(offset + idLength);
      }
      return BQ_OK;
    }
    case SvcParamKeyNoDefaultAlpn:
      return aLength == 0 ? BQ_OK : BQ_ERROR_UNEXPECTED;
    case SvcParamKeyPort:
      if (aLength != 2) return BQ_ERROR_UNEXPECTED;
      aValue.port = uint16_t((data[0] << 8) | data[1]);
      return BQ_OK;
    case SvcParamKeyIpv4Hint:
    case SvcParamKeyIpv6Hint: {
      const uint16_t size = aKey == SvcParamKeyIpv4Hint ? 4 : 16;
      if (aLength % size) return BQ_ERROR_UNEXPECTED;
      for (uint16_t offset = 0; offset < aLength; offset = uint16_t(offset + size)) {
        // A new scratch for each address keeps the result at index 0. An address that Add refuses,
        // such as a local one when those are not allowed, is left out without failing the
        // parameter.
        DOHresp scratch;
        if (BQ_SUCCEEDED(scratch.Add(0, data, offset, size, aAllowRFC1918))) {
          aValue.ipHints.push_back(scratch.addresses[0]);
        }
      }
      return BQ_OK;
    }
    case SvcParamKeyEchConfig:
    case SvcParamKeyODoHConfig:
      aValue.raw.assign(reinterpret_cast<const char*>(data), aLength);
      return BQ_OK;
    default:
      return BQ_OK;
  }
}

// Fills aRecord from the priority, the target and the parameters. aIndex is a copy, so Decode
// still steps over the record by its RDLENGTH.
bqresult DNSPacket::ReadSVCB(uint16_t aRDLength, SVCB& aRecord, uint32_t aIndex,
                             const uint8_t* aBuffer, uint32_t aLength,
                             const std::string& aOwnerForDot, bool aAllowRFC1918) {
  // Two bytes of priority and at least the one byte of a root name.
  if (aRDLength < 3) return BQ_ERROR_UNEXPECTED;
  const uint32_t start = aIndex;
  uint16_t priority;
  if (!Get16(aBuffer, aLength, aIndex, &priority)) return BQ_ERROR_UNEXPECTED;
  aRecord.priority = priority;
  aIndex += 2;
  BQ_TRY(ReadName(aRecord.target, aIndex, aBuffer, aLength));
  // An empty target with priority 0 is returned as it is, and Decode then skips the record. With
  // any other priority it stands for the owner, or for the origin host if Decode passed that.
  if (aRecord.target.empty()) {
    if (priority == 0) return BQ_OK;
    aRecord.target = aOwnerForDot;
  }
  const uint32_t used = aIndex - start;
  // ReadName checks against the whole message, so a target running past this record's own data is
  // caught only here. Without the test, remaining would wrap to a huge value.
  if (used > aRDLength || used >= 65536) return BQ_ERROR_UNEXPECTED;
  uint32_t remaining = aRDLength - used;
  // Starting at -1 lets key 0 come first. Requiring each key to be greater than the last also
  // rejects duplicates.
  int32_t lastKey = -1;
  while (remaining >= 4) {
    uint16_t key, length;
    if (!Get16(aBuffer, aLength, aIndex, &key) || !Get16(aBuffer, aLength, aIndex + 2, &length)) {
      return BQ_ERROR_UNEXPECTED;
    }
    if (int32_t(key) <= lastKey) {
      LOG("SvcParamKeys not in increasing order");
      return BQ_ERROR_UNEXPECTED;
    }
    lastKey = key;
    // The sums are made in 32 bits so that a length near 65535 cannot wrap. The test against
    // remaining keeps a parameter from reaching into the next record.
    if (uint32_t(length) + 4 > 0xFFFF || uint32_t(length) + 4 > remaining ||
        !Fits(aLength, aIndex + 4, length)) {
      return BQ_ERROR_UNEXPECTED;
    }
    SvcParamValue value;
    BQ_TRY(ReadSvcParam(aIndex + 4, key, value, length, aBuffer, aAllowRFC1918));
    // Mandatory lists and unknown keys have been parsed by now but are not stored in values.
    if ((key >= SvcParamKeyAlpn && key <= SvcParamKeyIpv6Hint) || key == SvcParamKeyODoHConfig) {
      // The flag needs at least one hint that was kept; a hint list whose addresses were all
      // refused does not set it.
      if ((key == SvcParamKeyIpv4Hint || key == SvcParamKeyIpv6Hint) && !value.ipHints.empty()) {
        aRecord.hasIPHints = true;
      }
      if (key == SvcParamKeyEchConfig) {
        aRecord.hasEchConfig = true;
        aRecord.echConfig = value.raw;
      }
      if (key == SvcParamKeyODoHConfig) aRecord.odohConfig = value.raw;
      aRecord.values.push_back(std::move(value));
    }
    aIndex += 4 + length;
    remaining -= 4 + length;
  }
  return BQ_OK;
}

bqresult DNSPacket::DohDecode(const std::string& aHost, uint16_t aType, std::string& aCname,
                              bool aAllowRFC1918, DOHresp& aAddrResult, ByTypeResults& aTypeResult,
                              AdditionalRecords& aAdditional, uint32_t& aTTL) {
  // Decode has many early returns; storing its result here records every one of them in mStatus.
  mStatus =
      Decode(aHost, aType, aCname, aAllowRFC1918, aAddrResult, aTypeResult, aAdditional, aTTL);
  return mStatus;
}

// Resets aCname and aTypeResult, but only adds to aAddrResult and aAdditional, so the caller must
// pass those empty if it wants this packet's records alone. After an error the outputs may hold
// records read before it.
bqresult DNSPacket::Decode(const std::string& aHost, uint16_t aType, std::string& aCname,
                           bool aAllowRFC1918, DOHresp& aAddrResult, ByTypeResults& aTypeResult,
                           AdditionalRecords& aAdditional, uint32_t& aTTL) {
  const uint8_t* buffer = mResponse;
  const uint32_t length = mBodySize;
  LOG("doh decode %s %d bytes\n", aHost.c_str(), int(length));
  aCname.clear();
  aTypeResult = ByTypeResults();
  // The fixed DNS header is 12 bytes, and the direct reads of buffer[0] to buffer[11] below rely
  // on this check.
  if (length < 12) {
    LOG("TRR bad incoming DOH, eject!\n");
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  if (!mNativePacket && (buffer[0] || buffer[1])) {
    LOG("Packet ID is unexpectedly non-zero");
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  // The code is logged but decides the result only for NS lookups; other types are judged by what
  // was stored.
  const uint8_t rcode = buffer[3] & 0x0F;
  LOG("TRR Decode %s RCODE %d\n", aHost.c_str(), int(rcode));
  const uint16_t questions = uint16_t((buffer[4] << 8) | buffer[5]);
  const uint16_t answers = uint16_t((buffer[6] << 8) | buffer[7]);
  const uint16_t authorities = uint16_t((buffer[8] << 8) | buffer[9]);
  const uint16_t additionals = uint16_t((buffer[10] << 8) | buffer[11]);

  uint32_t index = 12;
  std::string questionText;
  for (uint16_t i = 0; i < questions; ++i) {
    std::string name;
    BQ_TRY(ReadName(name, index, buffer, length));
    if (!questionText.empty()) questionText += '.';
    questionText += name;
    // Steps over the question's type and class, 2 bytes each, which are not compared with the
    // request.
    index += 4;
    if (index > length) {
      LOG("TRR Decode 3 index: %u size: %u", index, length);
      return BQ_ERROR_ILLEGAL_VALUE;
    }
  }
  LOG("TRR Decode: %d answer records (%u bytes body) %s index=%u\n", int(answers), length,
      questionText.c_str(), index);

  for (uint16_t i = 0; i < answers; ++i) {
    std::string owner;
    BQ_TRY(ReadName(owner, index, buffer, length));
    uint16_t type, cls, rdLength;
    uint32_t ttl;
    if (!Get16(buffer, length, index, &type)) {
      LOG("TRR: Dohdecode:%d fail at index %d\n", 705, int(index));
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    index += 2;
    if (!Get16(buffer, length, index, &cls)) {
      LOG("TRR: Dohdecode:%d fail at index %d\n", 714, int(index));
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    if (cls != 1) {
      LOG("TRR bad CLASS (%u) at index %d\n", unsigned(cls), int(index));
      return BQ_ERROR_UNEXPECTED;
    }
    index += 2;
    if (!Get32(buffer, length, index, &ttl)) {
      LOG("TRR: Dohdecode:%d fail at index %d\n", 726, int(index));
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    index += 4;
    if (!Get16(buffer, length, index, &rdLength)) {
      LOG("TRR: Dohdecode:%d fail at index %d\n", 734, int(index));
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    index += 2;
    // From here on, the record's data is known to lie inside the body, and the cases below read it
    // on that basis.
    if (!Fits(length, index, rdLength)) {
      LOG("TRR: Dohdecode:%d fail RDLENGTH=%d at index %d\n", 741, int(rdLength), int(index));
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    if (type != kTypeCNAME && type != kTypeHTTPS && type != aType) {
      LOG("TRR: Dohdecode:%d asked for type %d got %d\n", 749, int(aType), int(type));
    } else if (!OwnerNamesHost(owner, aHost)) {
      LOG("TRR asked for %s data but got %s\n", aHost.c_str(), owner.c_str());
    } else {
      switch (type) {
        case kTypeA:
        case kTypeAAAA: {
          const uint16_t expected = type == kTypeA ? 4 : 16;
          if (rdLength != expected) {
            LOG(type == kTypeA ? "TRR bad length for A (%u)\n" : "TRR bad length for AAAA (%u)\n",
                unsigned(rdLength));
            return BQ_ERROR_UNEXPECTED;
          }
          // A refused address in the answer section ends the whole decode, unlike one in the
          // additional section.
          const bqresult rv = aAddrResult.Add(ttl, buffer, index, rdLength, aAllowRFC1918);
          if (BQ_FAILED(rv)) {
            LOG(type == kTypeA ? "TRR:DohDecode failed: local IP addresses or unknown IP family\n"
                               : "TRR got unique/local IPv6 address!\n");
            return rv;
          }
          break;
        }
        case kTypeCNAME:
          if (aCname.empty()) {
            // Reads through a copy, since index must stay at the start of the data until the
            // common step by rdLength.
            uint32_t at = index;
            std::string target;
            BQ_TRY(ReadName(target, at, buffer, length));
            if (!target.empty()) {
              aCname = Lower(target);
              LOG("DNSPacket::DohDecode CNAME host %s => %s\n", aHost.c_str(), aCname.c_str());
            } else {
              LOG("DNSPacket::DohDecode empty CNAME for host %s!\n", aHost.c_str());
            }
          } else {
            LOG("DNSPacket::DohDecode CNAME - ignoring another entry\n");
          }
          break;
        case kTypeTXT: {
          // A TXT record is a run of pieces, each behind its length byte, joined with nothing
          // between them: 02 'a' 'b' 01 'c' gives "abc".
          std::string text;
          uint32_t offset = 0;
          while (offset < rdLength) {
            const uint8_t piece = buffer[index + offset];
            if (uint32_t(piece) + offset + 1 > rdLength) {
              LOG("DNSPacket::DohDecode MALFORMED TXT RECORD\n");
              break;
            }
            text.append(reinterpret_cast<const char*>(buffer + index + offset + 1), piece);
            offset += uint32_t(piece) + 1;
          }
          // The results hold one kind at a time, so the first TXT record clears anything else and
          // later ones append.
          if (aTypeResult.kind != ByTypeResults::Kind::TXT) {
            aTypeResult = ByTypeResults();
            aTypeResult.kind = ByTypeResults::Kind::TXT;
          }
          aTypeResult.txt.push_back(text);
          // Only ever lowers aTTL, so the caller's starting value acts as the upper limit.
          if (ttl < aTTL) aTTL = ttl;
          LOG("DNSPacket::DohDecode TXT host %s => %s\n", aHost.c_str(), text.c_str());
          break;
        }
        case kTypeHTTPS: {
          // HTTPS records passed the type filter above for every lookup, so those nobody asked for
          // are dropped here.
          if (aType != kTypeHTTPS) break;
          SVCB record;
          BQ_TRY(ReadSVCB(rdLength, record, index, buffer, length,
                          mHasOriginHost ? mOriginHost : owner, aAllowRFC1918));
          if (record.priority == 0 && record.target.empty()) break;
          // Priority 0 is the alias form: its target becomes the canonical name when none is known
          // yet, and service records gathered so far are discarded.
          if (record.priority == 0 && aCname.empty()) {
            aCname = Lower(record.target);
            aTypeResult = ByTypeResults();
            LOG("DNSPacket::DohDecode HTTPSSVC AliasForm host %s => %s\n", aHost.c_str(),
                aCname.c_str());
            break;
          }
          aTTL = ttl;
          if (aTypeResult.kind != ByTypeResults::Kind::HTTPS) {
            aTypeResult = ByTypeResults();
            aTypeResult.kind = ByTypeResults::Kind::HTTPS;
          }
          aTypeResult.https.push_back(std::move(record));
          break;
        }
        case kTypeNS:
          break;
        default:
          LOG("TRR unsupported TYPE (%u) RDLENGTH %u\n", unsigned(type), unsigned(rdLength));
          break;
      }
    }
    // Moves by the stated length whatever the case above read, so skipped records keep the walk in
    // step.
    index += rdLength;
    LOG("done with record type %u len %u index now %u of %u\n", unsigned(type), unsigned(rdLength),
        index, length);
  }

  LOG("TRR Decode: %d ns records (%u bytes body)\n", int(authorities), length);
  for (uint16_t i = 0; i < authorities; ++i) {
    // Authority records are stepped over unread. After the name come 8 bytes of type, class and
    // TTL, then the 2-byte data length, hence the move by 10.
    BQ_TRY(PassQName(index, buffer, length));
    uint16_t rdLength;
    if (!Fits(length, index, 8) || !Get16(buffer, length, index + 8, &rdLength)) {
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    index += 10;
    if (!Fits(length, index, rdLength)) return BQ_ERROR_ILLEGAL_VALUE;
    index += rdLength;
    LOG("done with nsRecord now %u of %u\n", index, length);
  }

  LOG("TRR Decode: %d additional resource records (%u bytes body)\n", int(additionals), length);
  // 0xFFFF stands for no extended error seen, and is tested for that after the walk.
  uint16_t extendedError = 0xFFFF;
  for (uint16_t i = 0; i < additionals; ++i) {
    std::string owner;
    if (BQ_FAILED(ReadName(owner, index, buffer, length))) {
      LOG("Bad qname for additional record");
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    uint16_t type, cls, rdLength;
    if (!Fits(length, index, 8)) {
      LOG("Record too small");
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    (void)Get16(buffer, length, index, &type);  // fits: checked above
    (void)Get16(buffer, length, index + 2, &cls);
    index += 8;
    if (!Get16(buffer, length, index, &rdLength) || !Fits(length, index + 2, rdLength)) {
      LOG("rdlength too big");
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    index += 2;
    LOG("Parsing additional record type: %u", unsigned(type));
    // The lookup creates an entry for each owner, OPT records included, so a name in the map may
    // have no addresses.
    DOHresp& entry = aAdditional[owner];
    if (type == kTypeOPT) {
      LOG("Parsing opt rdlen: %u", unsigned(rdLength));
      uint32_t offset = 0;
      // offset never passes rdLength, because each option is checked to fit before it is added.
      // That keeps these unsigned subtractions from wrapping.
      while (rdLength - offset >= 2) {
        uint16_t code, optLength;
        (void)Get16(buffer, length, index + offset, &code);  // fits: inside the RDATA
        LOG("optCode: %u", unsigned(code));
        if (rdLength - offset < 4) break;
        (void)Get16(buffer, length, index + offset + 2, &optLength);
        LOG("optLen: %u", unsigned(optLength));
        if (uint32_t(optLength) > rdLength - offset - 4) {
          LOG("offset: %u, optLen: %u, rdlen: %u", offset, unsigned(optLength), unsigned(rdLength));
          break;
        }
        LOG("OPT: code: %u len:%u", unsigned(code), unsigned(optLength));
        if (code == 15) {
          // The extended error starts with a 2-byte code, and the message takes the rest; a
          // shorter option would make optLength - 2 negative.
          if (optLength < 2) break;
          (void)Get16(buffer, length, index + offset + 4, &extendedError);
          std::string message(reinterpret_cast<const char*>(buffer + index + offset + 6),
                              optLength - 2);
          LOG("Extended error code: %u message: %s", unsigned(extendedError), message.c_str());
        }
        offset += 4 + optLength;
      }
    } else if (type == kTypeA || type == kTypeAAAA) {
      // Faulty or refused addresses here are logged and passed over, so they cannot spoil an
      // otherwise good answer.
      if (cls != 1) {
        LOG("NOT IN - returning");
      } else if (rdLength != (type == kTypeA ? 4 : 16)) {
        LOG(type == kTypeA ? "TRR bad length for A (%u)\n" : "TRR bad length for AAAA (%u)\n",
            unsigned(rdLength));
      } else if (BQ_FAILED(entry.Add(0, buffer, index, rdLength, aAllowRFC1918))) {
        LOG(type == kTypeA ? "TRR:DohDecode failed: local IP addresses or unknown IP family\n"
                           : "TRR got unique/local IPv6 address!\n");
      }
    }
    index += rdLength;
    LOG("done with additional rr now %u of %u\n", index, length);
  }

  // The walk must end exactly at the end of the body, so bytes left over after the last counted
  // record fail the decode.
  if (index != length) {
    LOG("DohDecode failed to parse entire response body, %u out of %u bytes\n", index, length);
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  // NS records are never stored, so this must come before the check for empty results, which would
  // turn every NS lookup into an unknown host.
  if (aType == kTypeNS) return rcode ? BQ_ERROR_UNKNOWN_HOST : BQ_OK;
  if (aCname.empty() && aAddrResult.addresses.empty() &&
      aTypeResult.kind == ByTypeResults::Kind::None) {
    LOG("TRR: No entries were stored!\n");
    // Reached only with nothing stored. If the preference is on, extended errors 4 and 17 turn the
    // plain unknown-host result into the definitive one.
    if (extendedError != 0xFFFF && StaticPrefMirrors::network_trr_hard_fail_on_extended_error() &&
        (extendedError == 4 || extendedError == 17)) {
      return BQ_ERROR_DEFINITIVE_UNKNOWN_HOST;
    }
    return BQ_ERROR_UNKNOWN_HOST;
  }
  if (aTypeResult.kind == ByTypeResults::Kind::HTTPS) {
    const bool ech = StaticPrefMirrors::network_dns_echconfig_enabled();
    // With the ECH preference on, records that have a config go first; within each group the lower
    // priority number wins. Priorities 1 without, 3 with and 2 with become 2, 3, 1; with it off,
    // 1, 2, 3. The stable sort keeps equal records in answer order.
    std::stable_sort(aTypeResult.https.begin(), aTypeResult.https.end(),
                     [ech](const SVCB& aA, const SVCB& aB) {
                       if (ech && aA.hasEchConfig != aB.hasEchConfig) return aA.hasEchConfig;
                       return aA.priority < aB.priority;
                     });
  }
  return BQ_OK;
}

}  // namespace halvane::net
