// dnsapi over the C library's resolver: res_nquery asks the server (the host's, or the one
// HostSettings names) and the answer is read here into a record list, every read bounded by the
// message length.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

// The resolver's compatibility header names an update opcode DELETE; the Windows access right of
// the same name is the one this layer means.
#undef DELETE

#include "platform/win/core/HostSettings.h"
#include "platform/win/dnsapi.h"

namespace {

// Asks a name server for the records of a name and turns the reply into a linked list of Windows
// DNS records. DnsQuery_A sends the query through its own resolver state and hands the raw reply
// to DnsParseAnswerMessage, which walks it with MessageReader. The list is all or nothing: one
// malformed record frees what was built. The caller owns a returned list and releases it with
// DnsFree, which relies on each part having come from malloc or calloc.
constexpr size_t kAnswerCapacity = 65536;
// Labels and pointer jumps both count, so a compression pointer that leads back to itself ends in
// failure and not in an endless loop.
constexpr int kMaxNameSteps = 128;

// A cursor over the answer message: every read checks the bounds, a failed read fails the whole
// message.
class MessageReader {
 public:
  // Borrows the bytes, which must outlive the reader.
  MessageReader(const BYTE* aData, size_t aLength) : mData(aData), mLength(aLength) {}

  // Big-endian, as on the wire: bytes 0x01 0x2C give 300.
  bool U16(size_t aAt, uint16_t* aOut) const {
    if (aAt + 2 > mLength) return false;
    *aOut = uint16_t((mData[aAt] << 8) | mData[aAt + 1]);
    return true;
  }
  bool U32(size_t aAt, uint32_t* aOut) const {
    if (aAt + 4 > mLength) return false;
    *aOut = (uint32_t(mData[aAt]) << 24) | (uint32_t(mData[aAt + 1]) << 16) |
            (uint32_t(mData[aAt + 2]) << 8) | uint32_t(mData[aAt + 3]);
    return true;
  }
  // Compares with the space left, because aAt + aCount could wrap around.
  bool Fits(size_t aAt, size_t aCount) const { return aAt <= mLength && aCount <= mLength - aAt; }
  // Does no check of its own; the range must have passed Fits.
  const BYTE* At(size_t aAt) const { return mData + aAt; }

  // Reads a (possibly compressed) name at *aAt into aName (labels joined by '.'); *aAt moves past
  // the name as it stands at that place.
  bool Name(size_t* aAt, std::string& aName) const {
    aName.clear();
    size_t position = *aAt;
    bool jumped = false;
    for (int steps = 0; steps < kMaxNameSteps; ++steps) {
      if (position >= mLength) return false;
      const BYTE c = mData[position];
      if (c == 0) {
        // Until the first jump the caller's place follows the name; after one it stays just past
        // the two pointer bytes. A zero byte right at the start is the root, an empty name.
        if (!jumped) *aAt = position + 1;
        return true;
      }
      if ((c & 0xC0) == 0xC0) {
        if (position + 1 >= mLength) return false;
        if (!jumped) *aAt = position + 2;
        jumped = true;
        // The low 14 bits are an offset from the start of the message: C0 0C leads to 12, the
        // first byte after the header.
        position = (size_t(c & 0x3F) << 8) | mData[position + 1];
        continue;
      }
      // With pointers handled above, any top bit left is no plain length, so labels are at most 63
      // bytes.
      if (c & 0xC0) return false;
      if (!Fits(position + 1, c)) return false;
      if (!aName.empty()) aName += '.';
      aName.append(reinterpret_cast<const char*>(mData + position + 1), c);
      position += 1 + size_t(c);
    }
    return false;
  }

 private:
  const BYTE* mData;
  size_t mLength;
};

// Uses malloc to match the free() in FreeRecord; null means out of memory.
char* CopyText(const std::string& aText) {
  char* copy = static_cast<char*>(malloc(aText.size() + 1));
  if (copy) memcpy(copy, aText.c_str(), aText.size() + 1);
  return copy;
}

void FreeRecord(PDNS_RECORD aRecord) {
  free(aRecord->pName);
  // wType decides which part of the union holds a pointer; A and AAAA keep the address inline, and
  // freeing that would treat address bytes as a pointer. Half-filled records are fine, since
  // calloc left their pointers null.
  if (aRecord->wType == DNS_TYPE_CNAME) {
    free(aRecord->Data.CNAME.pNameHost);
  } else if (aRecord->wType != DNS_TYPE_A && aRecord->wType != DNS_TYPE_AAAA) {
    free(aRecord->Data.Unknown.pbData);
  }
  free(aRecord);
}

}  // namespace

extern "C" {

// aResults must not be null. It receives a list only when the status is 0, and null otherwise.
DNS_STATUS DnsParseAnswerMessage(const BYTE* aMessage, size_t aLength, PDNS_RECORD* aResults) {
  *aResults = nullptr;
  if (!aMessage) return DNS_ERROR_BAD_PACKET;
  MessageReader reader(aMessage, aLength);
  uint16_t flags, counts[4];
  if (!reader.U16(2, &flags)) return DNS_ERROR_BAD_PACKET;
  for (int i = 0; i < 4; ++i) {
    // Question, answer, authority and additional counts, at offsets 4, 6, 8 and 10. Once all four
    // are read, the 12-byte header is known to be there.
    if (!reader.U16(4 + 2 * size_t(i), &counts[i])) return DNS_ERROR_BAD_PACKET;
  }
  switch (flags & 0x0F) {
    case 0:
      break;
    case 3:
      return DNS_ERROR_RCODE_NAME_ERROR;
    case 1:
      return DNS_ERROR_RCODE_FORMAT_ERROR;
    case 5:
      return DNS_ERROR_RCODE_REFUSED;
    default:
      return DNS_ERROR_RCODE_SERVER_FAILURE;
  }
  size_t at = 12;
  std::string name;
  for (uint16_t i = 0; i < counts[0]; ++i) {
    if (!reader.Name(&at, name) || !reader.Fits(at, 4)) return DNS_ERROR_BAD_PACKET;
    // Skips the question's type and class, two bytes each.
    at += 4;
  }
  PDNS_RECORD head = nullptr;
  // Points at the link to fill next, so records keep the message's order and the first needs no
  // special case.
  PDNS_RECORD* tail = &head;
  auto fail = [&head]() {
    while (head) {
      PDNS_RECORD next = head->pNext;
      FreeRecord(head);
      head = next;
    }
    return DNS_ERROR_BAD_PACKET;
  };
  bool anyAnswer = false;
  for (int section = 1; section <= 3; ++section) {
    for (uint16_t i = 0; i < counts[section]; ++i) {
      uint16_t type, cls, rdLength;
      uint32_t ttl;
      // Name moves at to the fixed fields: type at 0, class at 2, TTL at 4, data length at 8, data
      // from 10. The first failed read stops the rest.
      if (!reader.Name(&at, name) || !reader.U16(at, &type) || !reader.U16(at + 2, &cls) ||
          !reader.U32(at + 4, &ttl) || !reader.U16(at + 8, &rdLength) ||
          !reader.Fits(at + 10, rdLength)) {
        return fail();
      }
      (void)cls;  // the class is not part of the record list
      const size_t data = at + 10;
      at = data + rdLength;
      PDNS_RECORD record = static_cast<PDNS_RECORD>(calloc(1, sizeof(DNS_RECORD)));
      if (!record) return fail();
      record->pName = CopyText(name);
      record->wType = type;
      record->wDataLength = rdLength;
      record->Flags.S.Section = DWORD(section);
      record->dwTtl = ttl;
      *tail = record;
      // Linked in before its contents are filled, so that fail() frees this record too.
      tail = &record->pNext;
      if (!record->pName) return fail();
      if (type == DNS_TYPE_A) {
        if (rdLength != 4) return fail();
        // Copied byte for byte, so the address stays in network order.
        memcpy(&record->Data.A.IpAddress, reader.At(data), 4);
      } else if (type == DNS_TYPE_AAAA) {
        if (rdLength != 16) return fail();
        memcpy(record->Data.AAAA.Ip6Address, reader.At(data), 16);
      } else if (type == DNS_TYPE_CNAME) {
        // A cursor of its own, as at already stands on the next record. The target may jump
        // anywhere in the message, but its written form must end within this record's data.
        size_t target = data;
        std::string cname;
        if (!reader.Name(&target, cname) || target > data + rdLength) return fail();
        record->Data.CNAME.pNameHost = CopyText(cname);
        if (!record->Data.CNAME.pNameHost) return fail();
      } else {
        // malloc(0) may return null, which would look like a lack of memory, so empty data still
        // gets one byte.
        record->Data.Unknown.pbData = static_cast<BYTE*>(malloc(rdLength ? rdLength : 1));
        if (!record->Data.Unknown.pbData) return fail();
        if (rdLength) memcpy(record->Data.Unknown.pbData, reader.At(data), rdLength);
      }
      // Records in the other two sections alone do not count as an answer.
      if (section == 1) anyAnswer = true;
    }
  }
  if (!anyAnswer) {
    (void)fail();  // frees what the other sections held
    return DNS_INFO_NO_RECORDS;
  }
  *aResults = head;
  return 0;
}

DNS_STATUS DnsQuery_A(const char* aName, WORD aType, DWORD, PVOID, PDNS_RECORD* aResults, PVOID*) {
  if (!aResults) return ERROR_INVALID_PARAMETER;
  *aResults = nullptr;
  if (!aName) return ERROR_INVALID_PARAMETER;
  // A private state keeps concurrent queries apart; after res_ninit succeeds, each way out has to
  // go through res_nclose.
  struct __res_state state;
  memset(&state, 0, sizeof(state));
  if (res_ninit(&state) != 0) return DNS_ERROR_RCODE_SERVER_FAILURE;
  if (std::optional<winpal::DnsServer> server = winpal::GetDnsServer()) {
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(server->mPort);
    // Takes a numeric IPv4 address only; a host name ends in ERROR_INVALID_PARAMETER.
    if (inet_pton(AF_INET, server->mAddress.c_str(), &address.sin_addr) != 1) {
      res_nclose(&state);
      return ERROR_INVALID_PARAMETER;
    }
    // Replaces the host's server list, so no other server is asked.
    state.nscount = 1;
    state.nsaddr_list[0] = address;
  }
  std::vector<BYTE> answer(kAnswerCapacity);
  const int length = res_nquery(&state, aName, ns_c_in, aType, answer.data(), int(answer.size()));
  const int herr = state.res_h_errno;
  res_nclose(&state);
  if (length < 0) {
    // The resolver also returns -1 for a reply that says the name or the record type does not
    // exist, so these are told apart by its error value.
    switch (herr) {
      case HOST_NOT_FOUND:
        return DNS_ERROR_RCODE_NAME_ERROR;
      case NO_DATA:
        return DNS_INFO_NO_RECORDS;
      default:
        return DNS_ERROR_RCODE_SERVER_FAILURE;
    }
  }
  // The reported length can exceed the buffer when a reply was cut off, so it is capped at what
  // the vector holds.
  return DnsParseAnswerMessage(answer.data(), std::min<size_t>(size_t(length), answer.size()),
                               aResults);
}

void DnsFree(PVOID aData, DNS_FREE_TYPE) {
  PDNS_RECORD record = static_cast<PDNS_RECORD>(aData);
  while (record) {
    // Read before the record is freed. The free type is ignored, so aData must be a record list or
    // null.
    PDNS_RECORD next = record->pNext;
    FreeRecord(record);
    record = next;
  }
}

}  // extern "C"
