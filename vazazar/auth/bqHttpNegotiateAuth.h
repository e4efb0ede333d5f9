// The HTTP authenticator of the "Negotiate" scheme: decides per server or proxy whether the
// current user's operating-system identity may be offered, makes the module ("negotiate-gss",
// or "negotiate-sspi" with "network.auth.use-sspi") and turns each challenge into the
// "Negotiate <token>" credentials, synchronously or on the background task pool.
#ifndef VAZAZAR_AUTH_BQHTTPNEGOTIATEAUTH_H_
#define VAZAZAR_AUTH_BQHTTPNEGOTIATEAUTH_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/base/bqProxyInfo.h"
#include "vazazar/dns/bqIDNSService.h"

// What an authenticator needs of the channel it authenticates (the HTTP layer's channels
// implement it; the channel is also a plain bqIChannel).
class bqIHttpAuthenticableChannel : public bqISupports {
 public:
  // The ID is what a query for this interface compares, so each interface in this header has a
  // value of its own. A copied ID would make two interfaces indistinguishable to such a query.
  BQ_DECLARE_STATIC_IID(
      {0x701093ac, 0x5c7f, 0x429c, {0x99, 0xac, 0x42, 0x3a, 0x84, 0x9d, 0x4d, 0xf8}})
  virtual bqresult GetURI(bqIURI** aURI) = 0;
  virtual bqresult GetProxyInfo(bqIProxyInfo** aProxyInfo) = 0;

 protected:
  // Protected and not virtual, so code that holds only an interface pointer cannot delete the
  // object. Its life ends through the reference count, and the implementing class runs its own
  // destructor.
  ~bqIHttpAuthenticableChannel() = default;
};

// Receives the outcome of StartCredentialGeneration. Its parameters mirror what
// GenerateCredentials hands back directly: the credentials, the flags and both states, with
// aResult standing in for the return value.
class bqIHttpAuthenticatorCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd989cb03, 0xe446, 0x4086, {0xb9, 0xe6, 0x46, 0x84, 0x2c, 0xb9, 0x7b, 0xd5}})
  // Always called on the main thread.
  virtual bqresult OnCredentialsGenerated(const bqACString& aCredentials, uint32_t aFlags,
                                          bqresult aResult, bqISupports* aSessionState,
                                          bqISupports* aContinuationState) = 0;

 protected:
  ~bqIHttpAuthenticatorCallback() = default;
};

// One authentication scheme as the HTTP layer drives it. A challenge first goes to
// ChallengeReceived, which can set up the two states; the credentials then come either from
// GenerateCredentials in the same call or from StartCredentialGeneration through a callback. The
// states carry a handshake of several steps from one challenge to the next.
class bqIHttpAuthScheme : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0f331436, 0x8bc8, 0x4c68, {0xa1, 0x24, 0xd0, 0x25, 0x3a, 0x19, 0xd0, 0x6f}})
  virtual bqresult ChallengeReceived(bqIHttpAuthenticableChannel* aChannel,
                                     const bqACString& aChallenge, bool aIsProxy,
                                     bqISupports** aSessionState, bqISupports** aContinuationState,
                                     bool* aIdentityInvalid) = 0;
  // Both states are plain inputs here, so a replacement cannot come back through them and is
  // passed to the callback instead. The return value covers only the start; the outcome of the
  // exchange is the callback's aResult.
  virtual bqresult StartCredentialGeneration(bqIHttpAuthenticableChannel* aChannel,
                                             bqIHttpAuthenticatorCallback* aCallback,
                                             const bqACString& aChallenge, bool aIsProxy,
                                             const bqAString& aDomain, const bqAString& aUsername,
                                             const bqAString& aPassword, bqISupports* aSessionState,
                                             bqISupports* aContinuationState,
                                             bqICancelable** aCancelable) = 0;
  // Both states are passed by address, which lets one step read what the previous step left and
  // store its successor in the same place.
  virtual bqresult GenerateCredentials(bqIHttpAuthenticableChannel* aChannel,
                                       const bqACString& aChallenge, bool aIsProxy,
                                       const bqAString& aDomain, const bqAString& aUsername,
                                       const bqAString& aPassword, bqISupports** aSessionState,
                                       bqISupports** aContinuationState, uint32_t* aFlags,
                                       bqACString& aCredentials) = 0;
  virtual bqresult GetAuthFlags(uint32_t* aFlags) = 0;

 protected:
  ~bqIHttpAuthScheme() = default;
};

namespace halvane::net {

// Has no data members of its own. What must last between steps travels in the state objects, and
// the static GenerateCredentialsCore gets all its input as parameters, so the exchange can run
// without an instance.
class bqHttpNegotiateAuth final : public bqIHttpAuthScheme {
  // The count must be atomic because references can be held by the main thread and by work on the
  // background pool at the same time.
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  // A bit mask that is the same for every server and proxy; GetAuthFlags returns it unchanged.
  static constexpr uint32_t kAuthFlags = 1026;
  // The process's instance.
  static RefPtr<bqHttpNegotiateAuth> GetOrCreate();
  static void Shutdown();

  bqresult ChallengeReceived(bqIHttpAuthenticableChannel* aChannel, const bqACString& aChallenge,
                             bool aIsProxy, bqISupports** aSessionState,
                             bqISupports** aContinuationState, bool* aIdentityInvalid) override;
  bqresult StartCredentialGeneration(bqIHttpAuthenticableChannel* aChannel,
                                     bqIHttpAuthenticatorCallback* aCallback,
                                     const bqACString& aChallenge, bool aIsProxy,
                                     const bqAString& aDomain, const bqAString& aUsername,
                                     const bqAString& aPassword, bqISupports* aSessionState,
                                     bqISupports* aContinuationState,
                                     bqICancelable** aCancelable) override;
  bqresult GenerateCredentials(bqIHttpAuthenticableChannel* aChannel, const bqACString& aChallenge,
                               bool aIsProxy, const bqAString& aDomain, const bqAString& aUsername,
                               const bqAString& aPassword, bqISupports** aSessionState,
                               bqISupports** aContinuationState, uint32_t* aFlags,
                               bqACString& aCredentials) override;
  // Cannot fail and does not test aFlags, so the caller must pass a valid pointer.
  bqresult GetAuthFlags(uint32_t* aFlags) override {
    *aFlags = kAuthFlags;
    return BQ_OK;
  }

  // The exchange itself: the challenge's token (or, for the first challenge, the certificate
  // bytes) through the module into "Negotiate <token>".
  static bqresult GenerateCredentialsCore(const bqACString& aChallenge,
                                          bqISupports* aContinuationState,
                                          const bqTArray<uint8_t>& aCertificate, uint32_t* aFlags,
                                          bqACString& aCredentials);

 private:
  // Private, so an instance can be neither placed on the stack nor deleted by outside code;
  // dropping the last reference destroys it.
  ~bqHttpNegotiateAuth() = default;
};

}  // namespace halvane::net

#endif  // VAZAZAR_AUTH_BQHTTPNEGOTIATEAUTH_H_
