// How the permission manager keys its table and its content-process batches: the special type
// sets, the table key text of a principal (origin form, or site form for site-scoped types), the
// principal of a stored key text, and the content-process permission key. Pure functions of
// their inputs and the two isolation preferences; any thread.
#ifndef EXTENSIONS_PERMISSIONS_PERMISSIONKEYS_H_
#define EXTENSIONS_PERMISSIONS_PERMISSIONKEYS_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <string_view>

#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"

namespace halvane::permissions {

// "cookie", "https-only-load-insecure", "ipp-vpn": keys drop both ids whatever the preferences.
bool IsStrippedOriginType(std::string_view aType);
// Types beginning with "3rdPartyStorage^" or "3rdPartyFrameStorage^": keyed by site.
bool IsSiteScopedType(std::string_view aType);
// "cookie", "https-only-load-insecure": every content process gets them (the empty key).
bool IsPreloadType(std::string_view aType);
// The rest of a site-scoped type after its prefix; empty for other types.
std::string_view SecondaryKey(std::string_view aType);

// Clears the ids the isolation preferences (or aForceStrip) say a key ignores.
void StripAttributes(OriginAttributes& aAttrs, bool aForceStrip);

bqresult KeyTextForPrincipal(bqIPrincipal* aPrincipal, bool aForceStrip, bool aSiteScoped,
                             std::string& aKey);
// The principal of an origin text (a stored key); may be null without an error.
bqresult PrincipalFromOrigin(std::string_view aOrigin, bool aForceStrip, bqIPrincipal** aResult);

// Content-process permission keys.
std::string KeyForOriginText(std::string_view aOrigin, bool aForceStrip, bool aSiteScoped);
std::string KeyForPermissionType(bqIPrincipal* aPrincipal, std::string_view aType);
std::string KeyForPrincipal(bqIPrincipal* aPrincipal, bool aForceStrip, bool aSiteScoped);

// The key of the manager's table: immutable, shared, hashed once.
class OriginKey {
 public:
  static RefPtr<OriginKey> ForPrincipal(bqIPrincipal* aPrincipal, bool aForceStrip,
                                        bool aSiteScoped, bqresult* aResult);
  explicit OriginKey(std::string aText);

  const std::string& Text() const { return mText; }
  uint32_t Hash() const { return mHash; }

  uint32_t AddRef() { return ++mRefCnt; }
  uint32_t Release() {
    const uint32_t count = --mRefCnt;
    if (count == 0) delete this;
    return count;
  }

 private:
  ~OriginKey() = default;
  std::atomic<uint32_t> mRefCnt{0};
  const std::string mText;
  const uint32_t mHash;
};

}  // namespace halvane::permissions

#endif  // EXTENSIONS_PERMISSIONS_PERMISSIONKEYS_H_
