// The SOCKS 4, 4a and 5 I/O layer: pushed on a runtime descriptor, it turns the transport's
// connect, connectcontinue and poll calls into a non-blocking handshake with the proxy, then
// passes all I/O through to the layer below.
#ifndef VAZAZAR_SOCKET_SOCKSIOLAYER_H_
#define VAZAZAR_SOCKET_SOCKSIOLAYER_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"
#include "platform/wardlock3/kerntime.h"

class bqIDNSAddrRecord;

namespace halvane::net {

class bqProxyInfo;

// Pushes the SOCKS layer on aFd. aVersion must be 4 or 5 (else BQ_ERROR_NOT_INITIALIZED); aFlags
// are the socket provider flags (PROXY_RESOLVES_HOST asks the proxy to resolve aHost). aPort and
// aTlsFlags are not used by the layer.
bqresult bqSOCKSIOLayerAddToSocket(int32_t aFamily, const bqACString& aHost, int32_t aPort,
                                   bqProxyInfo* aProxy, int32_t aVersion, uint32_t aFlags,
                                   uint32_t aTlsFlags, KTFileDesc* aFd);

// Whether aHost names a Windows named pipe ("\\.\pipe\..."), reached over the named-pipe layer.
bool IsNamedPipePath(const bqACString& aHost);

// The identity of the SOCKS layer (made by the first bqSOCKSIOLayerAddToSocket).
KTDescIdentity SOCKSLayerIdentity();

// For tests and the fuzzer: the SOCKS layer on aFd takes aRecord as the answer of its proxy
// lookup, so the handshake starts without asking the DNS service.
bqresult SOCKSIOLayerSetProxyRecord(KTFileDesc* aFd, bqIDNSAddrRecord* aRecord);

}  // namespace halvane::net

#endif  // VAZAZAR_SOCKET_SOCKSIOLAYER_H_
