// Feeds arbitrary partition keys to the key parser and the first-party partition test.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "vazazar/cookie/CookieChecks.h"

// Keys over 4096 bytes are skipped. The cookie is built whether or not the key parsed, so the
// partition test also runs on attributes whose key the parser turned down.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  using namespace halvane::net;
  if (aSize > 4096) return 0;
  const std::string key(reinterpret_cast<const char*>(aData), aSize);
  PartitionKeyParts parts;
  if (CookieChecks::ParsePartitionKey(key, parts)) {
    // Any port up to 65535 passes, including the -1 of a key without a port.
    if (parts.mScheme.empty() || parts.mBaseDomain.empty() || parts.mPort > 65535) abort();
  }
  OriginAttributes attrs;
  attrs.mPartitionKey = key;
  CookieStruct data;
  data.name = "a";
  data.host = parts.mBaseDomain;
  RefPtr<Cookie> cookie = Cookie::FromStruct(data, attrs);
  (void)CookieChecks::IsUnattributedFirstPartyPartitioned(*cookie, parts.mBaseDomain, attrs);
  return 0;
}
