// Feeds arbitrary answer messages to the DNS client's reader and walks every record it returns.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/win/dnsapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  PDNS_RECORD records = nullptr;
  if (DnsParseAnswerMessage(aData, aSize, &records) != 0) {
    if (records) __builtin_trap();  // a failure hands back nothing
    return 0;
  }
  size_t total = 0;
  for (PDNS_RECORD record = records; record; record = record->pNext) {
    total += strlen(record->pName);
    if (record->wType == DNS_TYPE_CNAME) {
      total += strlen(record->Data.CNAME.pNameHost);
    } else if (record->wType != DNS_TYPE_A && record->wType != DNS_TYPE_AAAA) {
      for (WORD i = 0; i < record->wDataLength; ++i) total += record->Data.Unknown.pbData[i];
    }
  }
  DnsFree(records, DnsFreeRecordList);
  return total == size_t(-1);
}
