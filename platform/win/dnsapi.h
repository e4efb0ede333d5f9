// dnsapi as the system sees it: one DNS query with its answer as a record list. Here the query
// goes through the C library's resolver (res_nquery, which retries over TCP when the answer is
// truncated) to the host's configured server, or to the server HostSettings names. The answer is
// read by the layer's own bounded reader: A, AAAA and CNAME records come with their data, every
// other type with its raw RDATA. Extra server lists and the reserved argument are ignored, as
// are the query options (the cache, hosts file, NetBT and multicast lookups Windows would add do
// not exist here).
#ifndef PLATFORM_WIN_DNSAPI_H_
#define PLATFORM_WIN_DNSAPI_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/win/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef LONG DNS_STATUS;

#define DNS_TYPE_A 0x0001
#define DNS_TYPE_CNAME 0x0005
#define DNS_TYPE_TEXT 0x0010
#define DNS_TYPE_AAAA 0x001c
#define DNS_TYPE_HTTPS 0x0041

#define DNS_QUERY_STANDARD 0x0
#define DNS_QUERY_ACCEPT_TRUNCATED_RESPONSE 0x1
#define DNS_QUERY_NO_HOSTS_FILE 0x40
#define DNS_QUERY_NO_NETBT 0x80
#define DNS_QUERY_NO_MULTICAST 0x800
#define DNS_QUERY_DONT_RESET_TTL_VALUES 0x100000

#define DNS_ERROR_RCODE_FORMAT_ERROR 9001L
#define DNS_ERROR_RCODE_SERVER_FAILURE 9002L
#define DNS_ERROR_RCODE_NAME_ERROR 9003L
#define DNS_ERROR_RCODE_REFUSED 9005L
#define DNS_INFO_NO_RECORDS 9501L
#define DNS_ERROR_BAD_PACKET 9502L

// The low two bits of a record's flags word: its section.
#define DNSREC_QUESTION 0
#define DNSREC_ANSWER 1
#define DNSREC_AUTHORITY 2
#define DNSREC_ADDITIONAL 3

typedef struct {
  DWORD IpAddress;  // network order
} DNS_A_DATA;

typedef struct {
  BYTE Ip6Address[16];
} DNS_AAAA_DATA;

typedef struct {
  char* pNameHost;
} DNS_PTR_DATAA;

// Any other type: the record's RDATA as it came (wDataLength bytes).
typedef struct {
  BYTE* pbData;
} DNS_UNKNOWN_DATAA;

typedef struct _DnsRecordA {
  struct _DnsRecordA* pNext;
  char* pName;
  WORD wType;
  WORD wDataLength;
  union {
    DWORD DW;
    struct {
      DWORD Section : 2;
      DWORD Reserved : 30;
    } S;
  } Flags;
  DWORD dwTtl;
  DWORD dwReserved;
  union {
    DNS_A_DATA A;
    DNS_AAAA_DATA AAAA;
    DNS_PTR_DATAA CNAME;
    DNS_UNKNOWN_DATAA Unknown;
  } Data;
} DNS_RECORDA, *PDNS_RECORDA, DNS_RECORD, *PDNS_RECORD;

typedef enum { DnsFreeFlat = 0, DnsFreeRecordList = 1 } DNS_FREE_TYPE;

// Queries aName for aType. 0 with the answer's records (every section) in *aResults; 9003 when
// the name does not exist, 9501 when it has no records of the type, 9002 when no server
// answered, 9502 for an answer the reader refuses.
DNS_STATUS DnsQuery_A(const char* aName, WORD aType, DWORD aOptions, PVOID aExtra,
                      PDNS_RECORD* aResults, PVOID* aReserved);
// Frees a record list from DnsQuery_A (either free type frees the whole list).
void DnsFree(PVOID aData, DNS_FREE_TYPE aFreeType);
// Reads a raw DNS answer message the way DnsQuery_A does (for tests and fuzzing): 0 with the
// records, or the status DnsQuery_A would give.
DNS_STATUS DnsParseAnswerMessage(const BYTE* aMessage, size_t aLength, PDNS_RECORD* aResults);

#ifdef __cplusplus
}
#endif

#endif  // PLATFORM_WIN_DNSAPI_H_
