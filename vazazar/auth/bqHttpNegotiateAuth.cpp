/*
 * Answers HTTP "Negotiate" challenges with tokens from a GSSAPI or SSPI module. ChallengeReceived
 * decides from preferences whether the host may be answered at all, then creates the module and
 * keeps it as the continuation state. Each later round passes that state to
 * GenerateCredentialsCore, which decodes the server's token, asks the module for the next one and
 * builds the header value. This runs either directly in GenerateCredentials or on a background
 * task started by StartCredentialGeneration, whose result comes back through an event on the main
 * thread.
 */
#include "vazazar/auth/bqHttpNegotiateAuth.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/encoding/Base64.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/auth/AuthNeighbours.h"
#include "vazazar/auth/bqIAuthTokenModule.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIPrivateBrowsingChannel.h"
#include "vazazar/dns/NetAddr.h"

namespace halvane::net {

extern halvane::LazyLogModuleHandle gNegotiateLog;
#define NEG_LOG(...) HLV_LOG(gNegotiateLog, halvane::LogLevel::Debug, __VA_ARGS__)

namespace {

// The one shared instance: created on first request and held until Shutdown drops this reference.
// It needs no per-connection data, since the exchange lives in the continuation state.
RefPtr<bqHttpNegotiateAuth> sInstance;

constexpr char kNegotiate[] = "Negotiate";
// The length of kNegotiate without its NUL; the two must change together, because the challenge
// parser skips this many characters.
constexpr uint32_t kNegotiateLength = 9;

// A preference that is missing or cannot be read counts as false.
bool BoolPref(const char* aName) {
  bool value = false;
  return BQ_SUCCEEDED(Preferences::GetBoolInto(aName, &value)) && value;
}

// With the preference on, accepts single-label hosts: "intranet" passes, "intranet.corp" does not.
// The literal check is still needed after the dot test, because an IPv6 address can have no dots.
bool TestNonFqdn(bqIURI* aURI) {
  if (!BoolPref("network.negotiate-auth.allow-non-fqdn")) {
    return false;
  }
  bqCString host;
  if (BQ_FAILED(aURI->GetAsciiHost(host)) || host.IsEmpty() || strchr(host.get(), '.')) {
    return false;
  }
  return !IsIPLiteral(std::string(host.get()));
}

// Applies only to channels that report themselves private; one without the interface counts as not
// private. For private ones "network.auth.private-browsing-sso" decides when it is set, and
// otherwise the autostart setting does.
bool PrivateBrowsingAllowed(bqIHttpAuthenticableChannel* aChannel) {
  bqCOMPtr<bqIPrivateBrowsingChannel> pb = QueryTo<bqIPrivateBrowsingChannel>(aChannel);
  bool isPrivate = false;
  if (!pb || BQ_FAILED(pb->GetIsChannelPrivate(&isPrivate)) || !isPrivate) {
    return true;
  }
  if (!Preferences::IsServiceAvailable() && !Preferences::Instance()) {
    return false;
  }
  bool sso = false;
  if (BQ_SUCCEEDED(Preferences::GetBoolInto("network.auth.private-browsing-sso", &sso))) {
    return sso;
  }
  return StaticPrefMirrors::browser_privatebrowsing_autostart();
}

// Hands the credentials to the caller's callback on the main thread, once.
class CredentialsReadyEvent final : public bqIRunnable, public bqICancelable {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  CredentialsReadyEvent(bqIHttpAuthenticatorCallback* aCallback, bqISupports* aSession,
                        bqISupports* aContinuation)
      : mCallback(aCallback), mSessionState(aSession), mContinuationState(aContinuation) {}

  // Must run on the main thread just before Run, as StartCredentialGeneration arranges. Until then
  // a Cancel finds the fields at their initial values.
  void SetResult(const bqCString& aCredentials, uint32_t aFlags, bqresult aResult) {
    mCredentials = aCredentials;
    mFlags = aFlags;
    mResult = aResult;
  }
  bqresult Run() override {
    if (!mCancelled) {
      // Moving the callback out of the member ensures a single call: whichever of Run and Cancel
      // comes first takes it, and the other finds null.
      bqCOMPtr<bqIHttpAuthenticatorCallback> callback = std::move(mCallback);
      if (callback) {
        (void)callback->OnCredentialsGenerated(mCredentials, mFlags, mResult, mSessionState,
                                               mContinuationState);  // the caller's affair
      }
    }
    // Dropped even after a cancel, so the caller's objects and the channel are released here on
    // the main thread rather than wherever the last event reference goes away.
    mSessionState = nullptr;
    mContinuationState = nullptr;
    mChannel = nullptr;
    return BQ_OK;
  }
  // Tells the caller at once, with the given reason and null states, without stopping the
  // background work. When that work finishes, Run sees mCancelled and just releases the
  // references. After a completed Run this does nothing visible.
  bqresult Cancel(bqresult aReason) override {
    mCancelled = true;
    bqCOMPtr<bqIHttpAuthenticatorCallback> callback = std::move(mCallback);
    if (callback) {
      (void)callback->OnCredentialsGenerated(mCredentials, mFlags, aReason, nullptr,
                                             nullptr);  // as above
    }
    return BQ_OK;
  }
  // The channel rides back to the main thread with the event, to be released there.
  bqCOMPtr<bqIHttpAuthenticableChannel> mChannel;

 private:
  ~CredentialsReadyEvent() = default;
  bqCOMPtr<bqIHttpAuthenticatorCallback> mCallback;
  bqCString mCredentials;
  uint32_t mFlags = 0;
  bqresult mResult = BQ_OK;
  std::atomic<bool> mCancelled{false};
  bqCOMPtr<bqISupports> mSessionState;
  bqCOMPtr<bqISupports> mContinuationState;
};
BQ_IMPL_ISUPPORTS(CredentialsReadyEvent, bqIRunnable, bqICancelable)

}  // namespace

BQ_IMPL_ISUPPORTS(bqHttpNegotiateAuth, bqIHttpAuthScheme)

RefPtr<bqHttpNegotiateAuth> bqHttpNegotiateAuth::GetOrCreate() {
  // There is no lock around this check, so callers have to stay on one thread.
  if (!sInstance) {
    sInstance = new bqHttpNegotiateAuth();
  }
  return sInstance;
}

void bqHttpNegotiateAuth::Shutdown() { sInstance = nullptr; }

// Sets up the module for a new exchange. BQ_ERROR_ABORT means that policy forbids an answer; other
// errors mean that the setup failed.
bqresult bqHttpNegotiateAuth::ChallengeReceived(bqIHttpAuthenticableChannel* aChannel,
                                                const bqACString&, bool aIsProxy, bqISupports**,
                                                bqISupports** aContinuationState,
                                                bool* aIdentityInvalid) {
  *aIdentityInvalid = false;
  // A continuation state means that an exchange is under way: the policy was applied when it was
  // created, so only its type is checked here.
  if (*aContinuationState) {
    return QueryTo<bqIAuthTokenModule>(*aContinuationState) ? BQ_OK : BQ_ERROR_UNEXPECTED;
  }
  bqCOMPtr<bqIURI> uri;
  BQ_TRY(aChannel->GetURI(getter_AddRefs(uri)));
  uint32_t flags = 0;
  bqCString service;
  // For a proxy, a single preference decides; the private browsing and URI list tests apply to
  // servers only. The service is then the proxy's host, not the host in the URI.
  if (aIsProxy) {
    if (!BoolPref("network.negotiate-auth.allow-proxies")) {
      NEG_LOG("bqHttpNegotiateAuth::ChallengeReceived proxy auth blocked\n");
      return BQ_ERROR_ABORT;
    }
    bqCOMPtr<bqIProxyInfo> proxy;
    if (BQ_FAILED(aChannel->GetProxyInfo(getter_AddRefs(proxy))) || !proxy) {
      return BQ_ERROR_UNEXPECTED;
    }
    BQ_TRY(proxy->GetHost(service));
    flags = bqIAuthTokenModule::REQ_PROXY_AUTH;
  } else {
    // The private browsing test must pass in any case; after that either a dotless host or a match
    // in the trusted list is enough.
    const bool allowed = PrivateBrowsingAllowed(aChannel) &&
                         (TestNonFqdn(uri) || GetAuthHooks().uriMatchesPrefList(
                                                  uri, "network.negotiate-auth.trusted-uris"));
    if (!allowed) {
      NEG_LOG("bqHttpNegotiateAuth::ChallengeReceived URI blocked\n");
      return BQ_ERROR_ABORT;
    }
    // Delegation has its own list and is considered only for a host that has already been allowed
    // above.
    if (GetAuthHooks().uriMatchesPrefList(uri, "network.negotiate-auth.delegation-uris")) {
      NEG_LOG("  using REQ_DELEGATE\n");
      flags = bqIAuthTokenModule::REQ_DELEGATE;
    }
    BQ_TRY(uri->GetAsciiHost(service));
  }
  NEG_LOG("  service = %s\n", service.get());
  // "HTTP@host" is GSSAPI's host-based service form. The SSPI module accepts the same string and
  // turns the '@' into '/' itself.
  bqCString principal("HTTP@");
  principal.AppendString(service);
  bqCOMPtr<bqIAuthTokenModule> module;
  if (BoolPref("network.auth.use-sspi")) {
    NEG_LOG("  using negotiate-sspi\n");
    module = CreateAuthModule("negotiate-sspi");
  } else {
    NEG_LOG("  using negotiate-gss\n");
    module = CreateAuthModule("negotiate-gss");
  }
  if (!module) {
    // The module family is not part of this build.
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // The state is stored only after Init succeeds, so a failure leaves it null and the next
  // challenge starts from the beginning. The empty strings ask the module for default credentials.
  BQ_TRY(module->Init(principal, flags, bqString(), bqString(), bqString()));
  *aContinuationState = module.forget();
  return BQ_OK;
}

// Does one round without touching the channel or any instance member, which lets both the direct
// path and the background task use it. Rounds of one exchange must not overlap, as they share the
// module's context.
bqresult bqHttpNegotiateAuth::GenerateCredentialsCore(const bqACString& aChallenge,
                                                      bqISupports* aContinuationState,
                                                      const bqTArray<uint8_t>& aCertificate,
                                                      uint32_t* aFlags, bqACString& aCredentials) {
  bqCOMPtr<bqIAuthTokenModule> module = QueryTo<bqIAuthTokenModule>(aContinuationState);
  // Fails unless ChallengeReceived has created the module first.
  if (!module) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  *aFlags = 1;
  bqCString challenge(aChallenge);
  NEG_LOG("bqHttpNegotiateAuth::GenerateCredentials() [challenge=%s]\n", challenge.get());
  bqCString token;
  // A bare "Negotiate" has 9 characters and carries no token, which marks the opening round.
  // Anything longer must have text after the spaces, so "Negotiate " with nothing behind it is an
  // error.
  if (challenge.Length() > kNegotiateLength) {
    const char* start = challenge.get() + kNegotiateLength;
    while (*start == ' ') {
      ++start;
    }
    if (!*start) {
      return BQ_ERROR_UNEXPECTED;
    }
    uint32_t length = uint32_t(strlen(start));
    // Trailing padding is cut before decoding: "YWI=" is passed on as "YWI".
    while (length > 0 && start[length - 1] == '=') {
      --length;
    }
    if (BQ_FAILED(Base64Decode(bqCString(start, length), token))) {
      token.Truncate();  // an undecodable token is sent as none
    }
  }
  // Gives the module a non-null pointer with length 0 when there is neither a token nor a
  // certificate. Both modules treat a null input differently and refuse it once a context exists.
  static const uint8_t kEmpty = 0;
  const void* input;
  uint32_t inputLength;
  if (!token.IsEmpty()) {
    input = token.get();
    inputLength = token.Length();
  } else {
    // Without a server token the certificate becomes the input; the SSPI module expects it as its
    // first input.
    input = aCertificate.IsEmpty() ? static_cast<const void*>(&kEmpty) : aCertificate.Elements();
    inputLength = aCertificate.Length();
  }
  void* output = nullptr;
  uint32_t outputLength = 0;
  bqresult rv = module->GetNextToken(input, inputLength, &output, &outputLength);
  if (BQ_FAILED(rv)) {
    free(output);
    return rv;
  }
  // No token means nothing to put in the header, so this counts as a failure even if the module
  // reported the exchange as finished.
  if (outputLength == 0) {
    free(output);
    NEG_LOG("  No output token to send, exiting");
    return BQ_ERROR_FAILURE;
  }
  bqCString encoded;
  rv = Base64Encode(static_cast<const char*>(output), outputLength, encoded);
  // Freed before rv is checked, so that an encoding failure does not leak the token.
  free(output);
  BQ_TRY(rv);
  NEG_LOG("  Sending a token of length %d\n", int(outputLength));
  // The result has the form "Negotiate " plus Base64; a token of the two bytes "ab" gives
  // "Negotiate YWI=" with standard padding.
  aCredentials.AssignChars(kNegotiate);
  aCredentials.AppendChar(' ');
  aCredentials.AppendString(encoded);
  return BQ_OK;
}

bqresult bqHttpNegotiateAuth::GenerateCredentials(bqIHttpAuthenticableChannel*,
                                                  const bqACString& aChallenge, bool,
                                                  const bqAString&, const bqAString&,
                                                  const bqAString&, bqISupports**,
                                                  bqISupports** aContinuationState,
                                                  uint32_t* aFlags, bqACString& aCredentials) {
  // The direct path passes an empty certificate, so its tokens never carry a channel binding. It
  // blocks the calling thread for as long as the module takes.
  return GenerateCredentialsCore(aChallenge, *aContinuationState, bqTArray<uint8_t>(), aFlags,
                                 aCredentials);
}

bqresult bqHttpNegotiateAuth::StartCredentialGeneration(
    bqIHttpAuthenticableChannel* aChannel, bqIHttpAuthenticatorCallback* aCallback,
    const bqACString& aChallenge, bool aIsProxy, const bqAString&, const bqAString&,
    const bqAString&, bqISupports* aSessionState, bqISupports* aContinuationState,
    bqICancelable** aCancelable) {
  if (!aCallback || !aCancelable) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqTArray<uint8_t> certificate;
  // Fewer than 10 characters means the bare 9-character "Negotiate", so the certificate is fetched
  // for the opening round alone. It is also limited to servers and to the SSPI module, as the
  // GSSAPI one would take the bytes for a peer token.
  if (!aIsProxy && aChallenge.Length() < 10 &&
      StaticPrefMirrors::network_auth_negotiate_channel_binding() &&
      BoolPref("network.auth.use-sspi")) {
    if (BQ_FAILED(GetAuthHooks().serverCertificate(aChannel, certificate))) {
      // Failing to get the certificate is not fatal: the exchange goes on without a channel
      // binding.
      certificate.Clear();
    }
  }
  RefPtr<CredentialsReadyEvent> event =
      new CredentialsReadyEvent(aCallback, aSessionState, aContinuationState);
  event->mChannel = aChannel;
  // The task outlives this call, so it captures its own copy of the challenge and a counted
  // reference to the state instead of the parameters.
  bqCString challenge(aChallenge);
  bqCOMPtr<bqISupports> continuation = aContinuationState;
  // If the dispatch fails, the error is returned with *aCancelable untouched, and the callback
  // will not be called.
  BQ_TRY(BQ_DispatchBackgroundTask(
      NewRunnableFunction("TokenGenerationTask",
                          [event, challenge, continuation, certificate = std::move(certificate)] {
                            bqCString credentials;
                            uint32_t flags = 0;
                            // Runs off the main thread because the module may block, for instance
                            // while a Kerberos library talks to its key server. Whatever error
                            // comes back, the callback sees just BQ_ERROR_FAILURE.
                            bqresult rv = GenerateCredentialsCore(challenge, continuation,
                                                                  certificate, &flags, credentials);
                            // The event's fields belong to the main thread (a cancel reads
                            // them there): the result is stored when the event runs there.
                            const bqresult result = BQ_FAILED(rv) ? BQ_ERROR_FAILURE : BQ_OK;
                            (void)DispatchToMainThread(NewRunnableFunction(
                                "CredentialsReadyEvent", [event, credentials, flags, result] {
                                  event->SetResult(credentials, flags, result);
                                  (void)event->Run();  // always succeeds
                                }));  // without a main thread the process is ending
                          }),
      bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK));
  // The caller's cancel handle is the same event that the task holds, so a Cancel before the
  // result arrives takes the callback away from the later Run.
  RefPtr<bqICancelable> out = event.get();
  *aCancelable = out.forget();
  return BQ_OK;
}

}  // namespace halvane::net
