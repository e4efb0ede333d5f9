// The lookup flags, record types and resolver modes of the DNS service; they travel between
// processes unchanged as a u32.
#ifndef VAZAZAR_DNS_DNSFLAGS_H_
#define VAZAZAR_DNS_DNSFLAGS_H_

#include <stdint.h>

namespace halvane::net {

enum : uint32_t {
  RESOLVE_DEFAULT_FLAGS = 0,
  RESOLVE_BYPASS_CACHE = 0x1,
  RESOLVE_CANONICAL_NAME = 0x2,
  RESOLVE_PRIORITY_MEDIUM = 0x4,
  RESOLVE_PRIORITY_LOW = 0x8,
  RESOLVE_SPECULATE = 0x10,
  RESOLVE_DISABLE_IPV6 = 0x20,
  RESOLVE_OFFLINE = 0x40,
  RESOLVE_DISABLE_IPV4 = 0x80,
  RESOLVE_ALLOW_NAME_COLLISION = 0x100,
  RESOLVE_DISABLE_TRR = 0x200,
  RESOLVE_REFRESH_CACHE = 0x400,
  RESOLVE_TRR_MODE_MASK = 0x1800,
  RESOLVE_TRR_DISABLED_MODE = 0x800,
  RESOLVE_IGNORE_SOCKS_DNS = 0x2000,
  RESOLVE_IP_HINT = 0x4000,
  RESOLVE_WANT_RECORD_ON_ERROR = 0x10000,
  RESOLVE_DISABLE_NATIVE_HTTPS_QUERY = 0x20000,
  RESOLVE_CREATE_MOCK_HTTPS_RR = 0x40000,
  ALL_DNSFLAGS_BITS = 0x7FFFF,
};

enum : uint16_t {
  RESOLVE_TYPE_DEFAULT = 0,
  RESOLVE_TYPE_TXT = 16,
  RESOLVE_TYPE_HTTPSSVC = 65,
};

// Resolver modes of the TRR service (1 and 4 reserved).
enum : uint32_t {
  MODE_NATIVEONLY = 0,
  MODE_TRRFIRST = 2,
  MODE_TRRONLY = 3,
  MODE_TRROFF = 5,
};

// Per-record TRR modes.
enum : uint32_t {
  TRR_DEFAULT_MODE = 0,
  TRR_DISABLED_MODE = 1,
  TRR_FIRST_MODE = 2,
  TRR_ONLY_MODE = 3,
};

inline uint32_t RequestTRRMode(uint32_t aFlags) { return (aFlags >> 11) & 3; }

}  // namespace halvane::net

#endif  // VAZAZAR_DNS_DNSFLAGS_H_
