// The SSPI authentication module: Kerberos, Negotiate or NTLM tokens through the Windows security
// package interface, with the "tls-server-end-point" channel binding of the server certificate
// given as the first input.
#ifndef VAZAZAR_AUTH_BQAUTHSSPI_H_
#define VAZAZAR_AUTH_BQAUTHSSPI_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "platform/win/secur32.h"
#include "vazazar/auth/bqIAuthTokenModule.h"

namespace halvane::net {

class bqAuthSSPI final : public bqIAuthTokenModule {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  enum class Package { Kerberos = 0, Negotiate = 1, NTLM = 2 };
  explicit bqAuthSSPI(Package aPackage) : mPackage(aPackage) {}

  bqresult Init(const bqACString& aServiceName, uint32_t aFlags, const bqAString& aDomain,
                const bqAString& aUsername, const bqAString& aPassword) override;
  bqresult GetNextToken(const void* aInput, uint32_t aInputLength, void** aOutput,
                        uint32_t* aOutputLength) override;
  bqresult Wrap(const void* aInput, uint32_t aInputLength, bool aConfidential, void** aOutput,
                uint32_t* aOutputLength) override;
  bqresult Unwrap(const void* aInput, uint32_t aInputLength, void** aOutput,
                  uint32_t* aOutputLength) override;

  const bqCString& ServicePrincipal() const { return mServiceName; }
  // The channel-binding record of aCertificate: 53 bytes and the certificate's hash.
  static bqresult ChannelBinding(const bqTArray<uint8_t>& aCertificate, bqTArray<uint8_t>& aOut);

 private:
  ~bqAuthSSPI();
  void Reset();

  CredHandle mCred = {0, 0};
  CtxtHandle mCtxt = {0, 0};
  bqCString mServiceName;
  uint32_t mServiceFlags = 0;
  uint32_t mMaxTokenLen = 0;
  const Package mPackage;
  bqString mDomain, mUsername, mPassword;
  bool mIsFirst = true;
  bqTArray<uint8_t> mCertificate;
};

}  // namespace halvane::net

#endif  // VAZAZAR_AUTH_BQAUTHSSPI_H_
