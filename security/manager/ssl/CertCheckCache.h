// Fixed-capacity caches of certificate-check outcomes: a set of 64-byte keys and a map from such
// a key to one byte. Each keeps at most its capacity of entries and, when a new entry would
// exceed it, drops the one used least recently. Any thread; every operation holds the cache's
// lock for its whole run. A null cache, key or out pointer makes an operation do nothing (and
// lookups answer false).
#ifndef SECURITY_MANAGER_SSL_CERTCHECKCACHE_H_
#define SECURITY_MANAGER_SSL_CERTCHECKCACHE_H_

#include <stdint.h>

namespace halvane::psm {

constexpr uint32_t kCertCheckKeyLength = 64;

class CertCheckCache;

// Sets of keys.
CertCheckCache* CertCheckSetCreate(uint16_t aCapacity);
bool CertCheckSetContains(CertCheckCache* aCache, const uint8_t* aKey);
void CertCheckSetInsert(CertCheckCache* aCache, const uint8_t* aKey);

// Maps from key to one byte.
CertCheckCache* CertCheckMapCreate(uint16_t aCapacity);
bool CertCheckMapGet(CertCheckCache* aCache, const uint8_t* aKey, uint8_t* aValue);
void CertCheckMapInsert(CertCheckCache* aCache, const uint8_t* aKey, uint8_t aValue);

// Both kinds.
void CertCheckCacheClear(CertCheckCache* aCache);
void CertCheckCacheDestroy(CertCheckCache* aCache);
uint32_t CertCheckCacheCount(CertCheckCache* aCache);

}  // namespace halvane::psm

#endif  // SECURITY_MANAGER_SSL_CERTCHECKCACHE_H_
