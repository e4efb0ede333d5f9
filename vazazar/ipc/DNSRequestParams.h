// Wire forms of the plain values a DNS request carries between processes: the time stamp of a
// record's last update (its raw 64-bit ticks) and the origin attributes of the lookup (their
// suffix string, from which the private-browsing id is taken again on arrival).
#ifndef VAZAZAR_IPC_DNSREQUESTPARAMS_H_
#define VAZAZAR_IPC_DNSREQUESTPARAMS_H_

#include <stdint.h>

#include "ipc/glue/ParamTraits.h"
#include "platform/hlvglue/TimeStamp.h"
#include "vazazar/dns/bqIDNSService.h"

namespace IPC {

// The private-browsing id a suffix names ("^privateBrowsingId=1&..."), 0 when it names none; a
// malformed number fails.
[[nodiscard]] bool PrivateBrowsingIdFromSuffix(const std::string& aSuffix, uint32_t* aId);

template <>
struct ParamTraits<halvane::TimeStamp> {
  static void Write(MessageWriter* aWriter, const halvane::TimeStamp& aValue) {
    aWriter->WriteUInt64(aValue.RawTicks());
  }
  static bool Read(MessageReader* aReader, halvane::TimeStamp* aResult) {
    uint64_t ticks = 0;
    if (!aReader->ReadUInt64(&ticks)) return false;
    *aResult = halvane::TimeStamp::FromRawTicks(ticks);
    return true;
  }
};

template <>
struct ParamTraits<::DNSOriginAttributes> {
  static void Write(MessageWriter* aWriter, const ::DNSOriginAttributes& aValue) {
    bqCString text;
    text.AssignChars(aValue.suffix.data(), aValue.suffix.size());
    WriteCStringParam(aWriter, text);
  }
  static bool Read(MessageReader* aReader, ::DNSOriginAttributes* aResult) {
    ReadResult<bqCString> suffix = ReadCStringParam(aReader);
    if (!suffix.mOk) return false;
    ::DNSOriginAttributes attrs;
    attrs.suffix.assign(suffix.mValue.BeginReading(), suffix.mValue.Length());
    if (!PrivateBrowsingIdFromSuffix(attrs.suffix, &attrs.privateBrowsingId)) return false;
    *aResult = std::move(attrs);
    return true;
  }
};

}  // namespace IPC

#endif  // VAZAZAR_IPC_DNSREQUESTPARAMS_H_
