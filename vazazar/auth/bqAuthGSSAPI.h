// The GSSAPI authentication module: Kerberos 5 or SPNEGO tokens from a GSSAPI library loaded
// once per process ("network.negotiate-auth.gsslib", else "gssapi64.dll" beside the program,
// else the system's libgssapi_krb5.so.2). Without a library every module is unusable and says
// BQ_ERROR_NOT_INITIALIZED, so callers fall back to other schemes.
#ifndef VAZAZAR_AUTH_BQAUTHGSSAPI_H_
#define VAZAZAR_AUTH_BQAUTHGSSAPI_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/auth/GssApi.h"
#include "vazazar/auth/bqIAuthTokenModule.h"

namespace halvane::net {

class bqAuthGSSAPI final : public bqIAuthTokenModule {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  enum class Package { Kerberos, Negotiate };
  explicit bqAuthGSSAPI(Package aPackage);

  bqresult Init(const bqACString& aServiceName, uint32_t aFlags, const bqAString& aDomain,
                const bqAString& aUsername, const bqAString& aPassword) override;
  bqresult GetNextToken(const void* aInput, uint32_t aInputLength, void** aOutput,
                        uint32_t* aOutputLength) override;
  bqresult Wrap(const void* aInput, uint32_t aInputLength, bool aConfidential, void** aOutput,
                uint32_t* aOutputLength) override;
  bqresult Unwrap(const void* aInput, uint32_t aInputLength, void** aOutput,
                  uint32_t* aOutputLength) override;

  bool UsesSPNEGO() const { return mUseSPNEGO; }
  // Whether the process has a usable library.
  static bool LibraryLoaded();
  // Unloads the library so that the next module loads it again (tests).
  static void UnloadLibraryForTesting();
  // The library's unload at the networking library's shutdown.
  static void Shutdown();

 private:
  ~bqAuthGSSAPI();
  void Reset();

  gss::gss_ctx_id_t mContext = nullptr;
  bool mUseSPNEGO = false;
  bqCString mServiceName;
  uint32_t mServiceFlags = 0;
  bool mComplete = false;
};

}  // namespace halvane::net

#endif  // VAZAZAR_AUTH_BQAUTHGSSAPI_H_
