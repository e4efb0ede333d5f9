/*
 * Turns DNS lookup results into IPC message fields and back. A record is written as a tag naming
 * its kind, then the payload of that kind, then the TTL and the TRR flag; HTTPS payloads nest SVCB
 * records, which nest tagged parameter values. Writers and readers come in pairs that must agree
 * on field order and widths, since apart from the tags and counts nothing in the stream describes
 * its layout. Readers stop at the first failure and report false or nullopt, and an output
 * argument may by then be partly filled. No state is kept between calls.
 */
#include "vazazar/ipc/DNSRecordParams.h"

#include <string.h>

#include "platform/hlvglue/Assertions.h"

namespace IPC {

namespace {

using halvane::net::ByTypeResults;
using halvane::net::NetAddr;
using halvane::net::SVCB;
using halvane::net::SvcParamValue;

constexpr uint16_t kODoHKey = halvane::net::SvcParamKeyODoHConfig;

// The length is passed explicitly, so bytes after an embedded NUL are not cut off; ReadStdString
// likewise assigns by length.
bqCString ToCString(const std::string& aText) {
  return bqCString(bqDependentCString(aText.c_str(), uint32_t(aText.size())));
}

bool ReadStdString(MessageReader* aReader, std::string* aText) {
  bqCString value;
  if (!ParamTraits<bqCString>::Read(aReader, &value)) return false;
  aText->assign(value.get(), value.Length());
  return true;
}

// Copies into bqCString first because the shared array writer takes a contiguous run of them; that
// writer also puts the count on the wire.
void WriteStrings(MessageWriter* aWriter, const std::vector<std::string>& aStrings) {
  std::vector<bqCString> strings;
  strings.reserve(aStrings.size());
  for (const std::string& text : aStrings) strings.push_back(ToCString(text));
  WriteCStringArrayParam(aWriter, strings.data(), strings.size());
}

bool ReadStrings(MessageReader* aReader, std::vector<std::string>* aStrings) {
  uint32_t count = 0;
  if (!aReader->ReadUInt32(&count)) {
    aReader->FatalError("failed to read byte length in ReadSequenceParam");
    return false;
  }
  // Reads into a temporary, so aStrings keeps its old contents unless the whole list arrives.
  std::vector<bqCString> strings;
  if (!ReadCStringArrayParam(aReader, &strings, count)) return false;
  aStrings->clear();
  for (const bqCString& text : strings) aStrings->emplace_back(text.get(), text.Length());
  return true;
}

bool ReadCount(MessageReader* aReader, uint32_t* aCount) {
  if (!aReader->ReadUInt32(aCount)) {
    aReader->FatalError("failed to read byte length in ReadSequenceParam");
    return false;
  }
  return true;
}

}  // namespace

// Maps a parameter key to its wire tag. Keys 1 to 6 are their own tags and the ODoH key becomes 7,
// so key 3 gives 3. Other keys, 0 included, share tag 0, which carries no value and is read back
// as the mandatory key.
uint8_t SVCParamTag(uint16_t aKey) {
  if (aKey >= 1 && aKey <= 6) return uint8_t(aKey);
  if (aKey == kODoHKey) return 7;
  return 0;
}

// The family goes first because it decides which fields follow. A family with no layout here
// crashes the writer, while ReadNetAddrParam merely returns false for one.
void WriteNetAddrParam(MessageWriter* aWriter, const NetAddr& aAddr) {
  const uint16_t family = aAddr.raw.family;
  (void)aWriter->WriteUInt16(family);  // a growing message has room for every field below
  if (family == NetAddr::kFamilyInet6) {
    (void)aWriter->WriteUInt16(aAddr.inet6.port);
    (void)aWriter->WriteUInt32(aAddr.inet6.flowinfo);
    // The sixteen address bytes travel as two 64-bit words filled by memcpy, with no byte
    // swapping. The reader copies them back the same way, so both sides have to change together.
    uint64_t halves[2];
    memcpy(halves, aAddr.inet6.ip, 16);
    (void)aWriter->WriteUInt64(halves[0]);
    (void)aWriter->WriteUInt64(halves[1]);
    (void)aWriter->WriteUInt32(aAddr.inet6.scope_id);
  } else if (family == NetAddr::kFamilyInet) {
    (void)aWriter->WriteUInt16(aAddr.inet.port);
    (void)aWriter->WriteUInt32(aAddr.inet.ip);
  } else if (family == NetAddr::kFamilyUnspec) {
    (void)aWriter->AppendRawBytes(aAddr.raw.data, sizeof(aAddr.raw.data));
  } else {
    HLV_CRASH("Unknown socket family");
  }
}

// The family is stored before the payload is read, so after a failure aAddr may hold a new family
// with incomplete fields.
bool ReadNetAddrParam(MessageReader* aReader, NetAddr* aAddr) {
  uint16_t family = 0;
  if (!aReader->ReadUInt16(&family)) return false;
  aAddr->raw.family = family;
  if (family == NetAddr::kFamilyInet6) {
    uint64_t halves[2];
    if (!aReader->ReadUInt16(&aAddr->inet6.port) || !aReader->ReadUInt32(&aAddr->inet6.flowinfo) ||
        !aReader->ReadUInt64(&halves[0]) || !aReader->ReadUInt64(&halves[1]) ||
        !aReader->ReadUInt32(&aAddr->inet6.scope_id)) {
      return false;
    }
    memcpy(aAddr->inet6.ip, halves, 16);
    return true;
  }
  if (family == NetAddr::kFamilyInet) {
    return aReader->ReadUInt16(&aAddr->inet.port) && aReader->ReadUInt32(&aAddr->inet.ip);
  }
  if (family == NetAddr::kFamilyUnspec) {
    return aReader->ReadRawBytes(aAddr->raw.data, sizeof(aAddr->raw.data));
  }
  return false;
}

// Appends to aAddrs without clearing it or reserving aCount entries up front, so memory grows only
// as addresses are actually read. Addresses read before a failure stay in the vector.
bool ReadNetAddrArrayParam(MessageReader* aReader, std::vector<NetAddr>* aAddrs, uint32_t aCount) {
  for (uint32_t i = 0; i < aCount; ++i) {
    NetAddr addr;
    if (!ReadNetAddrParam(aReader, &addr)) return false;
    aAddrs->push_back(addr);
  }
  return true;
}

// The count occupies 32 bits on the wire; a larger one raises a fatal error and nothing is
// written.
void WriteCStringArrayParam(MessageWriter* aWriter, const bqCString* aFirst, uint64_t aCount) {
  if (aCount > UINT32_MAX) {
    aWriter->FatalError("invalid length passed to WriteSequenceParam");
    return;
  }
  (void)aWriter->WriteUInt32(uint32_t(aCount));
  for (uint64_t i = 0; i < aCount; ++i) ParamTraits<bqCString>::Write(aWriter, aFirst[i]);
}

// Unlike its writer, this does not handle the count: the caller must already have consumed it and
// pass it in.
bool ReadCStringArrayParam(MessageReader* aReader, std::vector<bqCString>* aStrings,
                           uint32_t aCount) {
  for (uint32_t i = 0; i < aCount; ++i) {
    bqCString text;
    if (!ParamTraits<bqCString>::Read(aReader, &text)) return false;
    aStrings->push_back(std::move(text));
  }
  return true;
}

// Writes the payload only; WriteSVCBParam has already written the tag. A port parameter is thus
// tag 3 followed by the port, and an address hint list is tag 4 or 6, a count, then the addresses.
void WriteSVCParamValueParam(MessageWriter* aWriter, const SvcParamValue& aValue) {
  switch (SVCParamTag(aValue.key)) {
    case 1:
      WriteStrings(aWriter, aValue.alpn);
      break;
    // The presence of this parameter is its whole meaning, so the tag alone is sent.
    case 2:
      break;
    case 3:
      (void)aWriter->WriteUInt16(aValue.port);
      break;
    case 4:
    case 6:
      (void)aWriter->WriteUInt32(uint32_t(aValue.ipHints.size()));
      for (const NetAddr& addr : aValue.ipHints) WriteNetAddrParam(aWriter, addr);
      break;
    case 5:
    case 7:
      ParamTraits<bqCString>::Write(aWriter, ToCString(aValue.raw));
      break;
    default:
      break;
  }
}

// Rebuilds the key from the tag, since the key itself is never sent. Tags above 7 give nullopt,
// which fails the whole message part being read.
std::optional<SvcParamValue> ReadSVCParamValueParam(MessageReader* aReader, uint8_t aTag) {
  SvcParamValue value;
  switch (aTag) {
    case 0: {
      // The placeholder bool has to be consumed even though its value is unused, or the next read
      // would start one field early.
      bool ignored = false;
      if (!aReader->ReadBool(&ignored)) return std::nullopt;
      value.key = halvane::net::SvcParamKeyMandatory;
      return value;
    }
    case 1:
      value.key = halvane::net::SvcParamKeyAlpn;
      if (!ReadStrings(aReader, &value.alpn)) return std::nullopt;
      return value;
    case 2:
      value.key = halvane::net::SvcParamKeyNoDefaultAlpn;
      return value;
    case 3:
      value.key = halvane::net::SvcParamKeyPort;
      if (!aReader->ReadUInt16(&value.port)) return std::nullopt;
      return value;
    case 4:
    case 6: {
      // Tags 4 and 6 equal their keys, so the tag can be stored directly.
      value.key = aTag;
      uint32_t count = 0;
      if (!ReadCount(aReader, &count) || !ReadNetAddrArrayParam(aReader, &value.ipHints, count)) {
        return std::nullopt;
      }
      return value;
    }
    case 5:
    case 7:
      value.key = aTag == 5 ? uint16_t(halvane::net::SvcParamKeyEchConfig) : kODoHKey;
      if (!ReadStdString(aReader, &value.raw)) return std::nullopt;
      return value;
    default:
      return std::nullopt;
  }
}

bool ReadSVCParamValueArrayParam(MessageReader* aReader, std::vector<SvcParamValue>* aValues) {
  uint32_t count = 0;
  if (!ReadCount(aReader, &count)) return false;
  // The count comes from the message, so the reservation is capped by what the remaining bytes
  // could hold. Each element needs at least its tag, which is padded to four bytes: a count of
  // 1,000,000 with 40 bytes left reserves 10 slots, and the loop then fails when the data runs
  // out.
  aValues->reserve(std::min<uint64_t>(count, aReader->BytesAvailable() / 4));
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t tag = 0;
    if (!aReader->ReadRawBytes(&tag, 1)) return false;
    std::optional<SvcParamValue> value = ReadSVCParamValueParam(aReader, tag);
    if (!value) return false;
    aValues->push_back(std::move(*value));
  }
  return true;
}

void WriteSVCBParam(MessageWriter* aWriter, const SVCB& aRecord) {
  (void)aWriter->WriteUInt16(aRecord.priority);
  ParamTraits<bqCString>::Write(aWriter, ToCString(aRecord.target));
  ParamTraits<bqCString>::Write(aWriter, ToCString(aRecord.echConfig));
  ParamTraits<bqCString>::Write(aWriter, ToCString(aRecord.odohConfig));
  (void)aWriter->WriteBool(aRecord.hasIPHints);
  (void)aWriter->WriteBool(aRecord.hasEchConfig);
  (void)aWriter->WriteUInt32(uint32_t(aRecord.values.size()));
  for (const SvcParamValue& value : aRecord.values) {
    const uint8_t tag = SVCParamTag(value.key);
    (void)aWriter->AppendRawBytes(&tag, 1);
    // WriteSVCParamValueParam writes nothing for tag 0, so the placeholder bool that the reader
    // expects is written here.
    if (tag == 0) {
      (void)aWriter->WriteBool(false);
    } else {
      WriteSVCParamValueParam(aWriter, value);
    }
  }
}

// The && chain fixes the read order, left to right, and must mirror WriteSVCBParam field for
// field.
bool ReadSVCBParam(MessageReader* aReader, SVCB* aRecord) {
  return aReader->ReadUInt16(&aRecord->priority) && ReadStdString(aReader, &aRecord->target) &&
         ReadStdString(aReader, &aRecord->echConfig) &&
         ReadStdString(aReader, &aRecord->odohConfig) && aReader->ReadBool(&aRecord->hasIPHints) &&
         aReader->ReadBool(&aRecord->hasEchConfig) &&
         ReadSVCParamValueArrayParam(aReader, &aRecord->values);
}

void WriteByTypeResultParam(MessageWriter* aWriter, const ByTypeResults& aResult) {
  switch (aResult.kind) {
    case ByTypeResults::Kind::None:
      (void)aWriter->WriteBool(false);
      break;
    case ByTypeResults::Kind::TXT:
      WriteStrings(aWriter, aResult.txt);
      break;
    case ByTypeResults::Kind::HTTPS:
      (void)aWriter->WriteUInt32(uint32_t(aResult.https.size()));
      for (const SVCB& record : aResult.https) WriteSVCBParam(aWriter, record);
      break;
  }
}

// Tags 0, 1 and 2 must match the numeric values of Kind None, TXT and HTTPS, because the writer
// sends the enum value itself as the tag.
std::optional<ByTypeResults> ReadByTypeResultParam(MessageReader* aReader, uint8_t aTag) {
  ByTypeResults result;
  if (aTag == 0) {
    bool ignored = false;
    if (!aReader->ReadBool(&ignored)) return std::nullopt;
    return result;
  }
  if (aTag == 1) {
    result.kind = ByTypeResults::Kind::TXT;
    if (!ReadStrings(aReader, &result.txt)) return std::nullopt;
    return result;
  }
  if (aTag == 2) {
    result.kind = ByTypeResults::Kind::HTTPS;
    uint32_t count = 0;
    if (!ReadCount(aReader, &count)) return std::nullopt;
    // Same cap as for parameter values, though looser here, as an SVCB record takes far more than
    // four bytes.
    result.https.reserve(std::min<uint64_t>(count, aReader->BytesAvailable() / 4));
    for (uint32_t i = 0; i < count; ++i) {
      SVCB record;
      if (!ReadSVCBParam(aReader, &record)) return std::nullopt;
      result.https.push_back(std::move(record));
    }
    return result;
  }
  return std::nullopt;
}

void WriteIPCTypeRecordParam(MessageWriter* aWriter, const halvane::net::IPCTypeRecord& aRecord) {
  const uint8_t tag = uint8_t(aRecord.results.kind);
  (void)aWriter->AppendRawBytes(&tag, 1);
  WriteByTypeResultParam(aWriter, aRecord.results);
  (void)aWriter->WriteUInt32(aRecord.ttl);
  (void)aWriter->WriteBool(aRecord.isTRR);
}

bool ReadIPCTypeRecordParam(MessageReader* aReader, halvane::net::IPCTypeRecord* aRecord) {
  uint8_t tag = 0;
  if (!aReader->ReadRawBytes(&tag, 1)) return false;
  std::optional<ByTypeResults> result = ReadByTypeResultParam(aReader, tag);
  if (!result) return false;
  // The results are replaced only once fully parsed, but a failure on the TTL or flag afterwards
  // leaves the new results in place, so aRecord is meaningful only when this returns true.
  aRecord->results = std::move(*result);
  return aReader->ReadUInt32(&aRecord->ttl) && aReader->ReadBool(&aRecord->isTRR);
}

}  // namespace IPC
