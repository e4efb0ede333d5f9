// Network addresses and host-name lookups of the runtime over the host's sockets API. The
// runtime's family numbers (IPv6 = 23) differ from the host's, so every address crossing the
// boundary is translated here.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "platform/wardlock3/kerntime.h"

// Converts addresses between text, the runtime's KTNetAddr and the host's socket structures, and
// resolves host names. A lookup keeps the host's result list inside this object;
// KT_EnumerateAddrInfo steps through it, copying one translated address per call, and
// KT_FreeAddrInfo releases list and object together. Iterators and the canonical name point into
// that list, so they must not be used after the free. IPv4 addresses and ports are held in network
// byte order, as the host's structures have them.
struct KTAddrInfo {
  addrinfo* mList;
  bool mHasCanonName;
};

namespace {

// KT_GetAddrInfoByName has already refused unknown families, so for that caller the default case
// means KT_AF_UNSPEC, which lets the host return both IPv4 and IPv6.
int HostFamily(uint16_t aFamily) {
  switch (aFamily) {
    case KT_AF_INET:
      return AF_INET;
    case KT_AF_INET6:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

bool IsV4Mapped(const uint8_t* aIp) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(aIp, kPrefix, sizeof(kPrefix)) == 0;
}

}  // namespace

KTStatus KT_StringToNetAddr(const char* aString, KTNetAddr* aAddr) {
  if (!aString || !aAddr) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return KT_FAILURE;
  }
  in_addr v4;
  // IPv4 is tried first, and text it cannot parse goes on to the IPv6 branch. aAddr is cleared
  // only after a parse has succeeded, so a failure leaves it as it was.
  if (inet_pton(AF_INET, aString, &v4) == 1) {
    memset(aAddr, 0, sizeof(*aAddr));
    aAddr->inet.family = KT_AF_INET;
    aAddr->inet.ip = v4.s_addr;
    return KT_SUCCESS;
  }
  // An IPv6 literal may carry a numeric scope ("fe80::1%2"); names of interfaces are not looked up.
  char text[64];
  const char* percent = strchr(aString, '%');
  size_t addressLength = percent ? size_t(percent - aString) : strlen(aString);
  // inet_pton does not take the scope suffix, so the part before '%' is copied out: 7 characters
  // for "fe80::1%2". At most 63 fit, as one byte is kept for the terminator.
  if (addressLength >= sizeof(text)) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return KT_FAILURE;
  }
  memcpy(text, aString, addressLength);
  text[addressLength] = '\0';
  uint32_t scope = 0;
  if (percent) {
    const char* digits = percent + 1;
    if (*digits == '\0') {
      KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
      return KT_FAILURE;
    }
    for (const char* c = digits; *c; ++c) {
      // A further digit is taken only while scope is at most 268435455, so the largest result is
      // 2684354559 and the multiplication cannot wrap 32 bits.
      if (*c < '0' || *c > '9' || scope > 0x0FFFFFFF) {
        KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
        return KT_FAILURE;
      }
      scope = scope * 10 + uint32_t(*c - '0');
    }
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text, &v6) != 1) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return KT_FAILURE;
  }
  memset(aAddr, 0, sizeof(*aAddr));
  aAddr->ipv6.family = KT_AF_INET6;
  memcpy(aAddr->ipv6.ip, &v6, 16);
  aAddr->ipv6.scope_id = scope;
  return KT_SUCCESS;
}

// Port and scope are not written, so an address parsed from "fe80::1%2" comes back as "fe80::1".
KTStatus KT_NetAddrToString(const KTNetAddr* aAddr, char* aString, uint32_t aSize) {
  if (!aAddr || !aString) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return KT_FAILURE;
  }
  const char* written = nullptr;
  if (aAddr->raw.family == KT_AF_INET) {
    in_addr v4;
    v4.s_addr = aAddr->inet.ip;
    written = inet_ntop(AF_INET, &v4, aString, aSize);
  } else if (aAddr->raw.family == KT_AF_INET6) {
    in6_addr v6;
    memcpy(&v6, aAddr->ipv6.ip, 16);
    written = inet_ntop(AF_INET6, &v6, aString, aSize);
  } else {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return KT_FAILURE;
  }
  if (!written) {
    KT_SetError(KT_BUFFER_OVERFLOW_ERROR, errno);
    return KT_FAILURE;
  }
  return KT_SUCCESS;
}

int32_t KT_IsNetAddrType(const KTNetAddr* aAddr, KTNetAddrValue aValue) {
  if (!aAddr) return 0;
  if (aAddr->raw.family == KT_AF_INET) {
    const uint32_t ip = ntohl(aAddr->inet.ip);
    switch (aValue) {
      case KT_IpAddrNull:
      case KT_IpAddrAny:
        return ip == 0;
      case KT_IpAddrLoopback:
        return ip == 0x7F000001u;
      case KT_IpAddrV4Mapped:
        return 0;
    }
    return 0;
  }
  if (aAddr->raw.family != KT_AF_INET6) return 0;
  const uint8_t* ip = aAddr->ipv6.ip;
  static const uint8_t kZero[16] = {};
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t kMappedLoopback[16] = {0, 0, 0,    0,    0,   0, 0, 0,
                                              0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  switch (aValue) {
    case KT_IpAddrNull:
    case KT_IpAddrAny:
      return memcmp(ip, kZero, 16) == 0;
    case KT_IpAddrLoopback:
      return memcmp(ip, kLoopback, 16) == 0 || memcmp(ip, kMappedLoopback, 16) == 0;
    case KT_IpAddrV4Mapped:
      return IsV4Mapped(ip);
  }
  return 0;
}

void KT_ConvertIPv4AddrToIPv6(uint32_t aV4, uint8_t aV6[16]) {
  memset(aV6, 0, 10);
  aV6[10] = 0xFF;
  aV6[11] = 0xFF;
  memcpy(aV6 + 12, &aV4, 4);
}

uint16_t KT_htons(uint16_t aValue) { return htons(aValue); }
uint16_t KT_ntohs(uint16_t aValue) { return ntohs(aValue); }

KTAddrInfo* KT_GetAddrInfoByName(const char* aHostname, uint16_t aFamily, int32_t aFlags) {
  // Unknown flag bits are refused, not ignored, so a new flag has to be added to this mask as well
  // as handled below.
  if (!aHostname || (aFamily != KT_AF_UNSPEC && aFamily != KT_AF_INET && aFamily != KT_AF_INET6) ||
      (aFlags & ~(KT_AI_ADDRCONFIG | KT_AI_NOCANONNAME)) != 0) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, 0);
    return nullptr;
  }
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = HostFamily(aFamily);
  // One entry per address: the stream socket type keeps the datagram and raw copies out.
  hints.ai_socktype = SOCK_STREAM;
  if (aFlags & KT_AI_ADDRCONFIG) hints.ai_flags |= AI_ADDRCONFIG;
  const bool wantCanonName = !(aFlags & KT_AI_NOCANONNAME);
  if (wantCanonName) hints.ai_flags |= AI_CANONNAME;
  addrinfo* list = nullptr;
  const int rv = getaddrinfo(aHostname, nullptr, &hints, &list);
  if (rv != 0 || !list) {
    if (list) freeaddrinfo(list);
    // The OS error is the resolver's own EAI_ code, except for EAI_SYSTEM, where the real cause is
    // in errno.
    KT_SetError(rv == EAI_MEMORY ? KT_OUT_OF_MEMORY_ERROR : KT_DIRECTORY_LOOKUP_ERROR,
                rv == EAI_SYSTEM ? errno : rv);
    return nullptr;
  }
  KTAddrInfo* info = static_cast<KTAddrInfo*>(malloc(sizeof(KTAddrInfo)));
  if (!info) {
    freeaddrinfo(list);
    KT_SetError(KT_OUT_OF_MEMORY_ERROR, ENOMEM);
    return nullptr;
  }
  info->mList = list;
  info->mHasCanonName = wantCanonName;
  return info;
}

// Pass null to start and then the previous return value; null back means the end of the list.
// aPort is in host byte order and is written into each result.
void* KT_EnumerateAddrInfo(void* aIterator, const KTAddrInfo* aInfo, uint16_t aPort,
                           KTNetAddr* aResult) {
  if (!aInfo || !aResult) return nullptr;
  const addrinfo* entry =
      aIterator ? static_cast<const addrinfo*>(aIterator)->ai_next : aInfo->mList;
  if (!entry) return nullptr;
  memset(aResult, 0, sizeof(*aResult));
  // The length is checked before the cast. An entry that matches neither branch still returns an
  // iterator, with aResult all zero, so the walk can go on past it.
  if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    aResult->inet.family = KT_AF_INET;
    aResult->inet.port = htons(aPort);
    aResult->inet.ip = v4->sin_addr.s_addr;
  } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
    const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
    aResult->ipv6.family = KT_AF_INET6;
    aResult->ipv6.port = htons(aPort);
    aResult->ipv6.flowinfo = v6->sin6_flowinfo;
    memcpy(aResult->ipv6.ip, &v6->sin6_addr, 16);
    aResult->ipv6.scope_id = v6->sin6_scope_id;
  }
  return const_cast<addrinfo*>(entry);
}

const char* KT_GetCanonNameFromAddrInfo(const KTAddrInfo* aInfo) {
  // The name is absent if KT_AI_NOCANONNAME was given to the lookup. Otherwise it is read from the
  // first entry, where getaddrinfo puts it.
  if (!aInfo || !aInfo->mHasCanonName || !aInfo->mList) return nullptr;
  return aInfo->mList->ai_canonname;
}

void KT_FreeAddrInfo(KTAddrInfo* aInfo) {
  if (!aInfo) return;
  // The list goes first, while aInfo can still be read; free matches the malloc in
  // KT_GetAddrInfoByName.
  freeaddrinfo(aInfo->mList);
  free(aInfo);
}
