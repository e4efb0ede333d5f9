// A GSSAPI library for the tests, built three ways: listing SPNEGO or not, and without
// "gss_wrap". Its tokens are scripted: no (or an empty) input gives "first"; "srv-final" completes
// with "last"; "empty" gives no token; "fail" fails; anything else gives "next:" and the input.
// What it was asked is kept for the tests (fakegss_last_name, fakegss_last_mech_length,
// fakegss_last_input).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vazazar/auth/GssApi.h"

using namespace halvane::net::gss;

namespace {
// The recorded values are shared by all contexts in the process and have no lock, so each call
// overwrites what the one before it left.
std::string sLastName;
std::string sLastInput;
uint32_t sLastMechLength = 0;
uint32_t sLastFlags = 0;
uint8_t kSPNEGO[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
uint8_t kKerberos[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
// Only its address is used, as a context handle that is not null. Every context therefore has the
// same handle, and nothing is allocated for it.
int sContextToken = 0;

// Copies the text without a terminating zero. Empty text gives a null value with length 0, the
// form of "no token". The malloc pairs with the free in gss_release_buffer.
void Fill(gss_buffer_t aBuffer, const std::string& aText) {
  aBuffer->length = aText.size();
  aBuffer->value = aText.empty() ? nullptr : malloc(aText.size());
  if (aBuffer->value) memcpy(aBuffer->value, aText.data(), aText.size());
}
}  // namespace

extern "C" {

// Default visibility keeps the symbol exported, so it can be found by name in the loaded library.
// The returned pointer refers to the live string and is good only until the next gss_import_name.
__attribute__((visibility("default"))) const char* fakegss_last_name() { return sLastName.c_str(); }
__attribute__((visibility("default"))) const char* fakegss_last_input() {
  return sLastInput.c_str();
}
__attribute__((visibility("default"))) uint32_t fakegss_last_mech_length() {
  return sLastMechLength;
}
__attribute__((visibility("default"))) uint32_t fakegss_last_flags() { return sLastFlags; }

// Gives the same text for any status. Setting the message context to 0 tells the caller that no
// further message follows, so a loop over the messages ends after one round.
__attribute__((visibility("default"))) OM_uint32 gss_display_status(OM_uint32* aMinor, OM_uint32,
                                                                    int, gss_OID,
                                                                    OM_uint32* aContext,
                                                                    gss_buffer_t aText) {
  *aMinor = 0;
  *aContext = 0;
  Fill(aText, "scripted failure");
  return 0;
}

// The reply depends only on the input and not on the context passed in. It returns 0 for complete,
// 1 for continue needed, and an error code in the upper 16 bits for failure.
__attribute__((visibility("default"))) OM_uint32 gss_init_sec_context(
    OM_uint32* aMinor, gss_cred_id_t, gss_ctx_id_t* aContext, gss_name_t, gss_OID aMech,
    OM_uint32 aFlags, OM_uint32, gss_channel_bindings_t, gss_buffer_t aInput, gss_OID*,
    gss_buffer_t aOutput, OM_uint32*, OM_uint32*) {
  *aMinor = 0;
  // Stays 0 when the caller names no mechanism, which differs from both real lengths, 6 and 9.
  sLastMechLength = aMech ? aMech->length : 0;
  sLastFlags = aFlags;
  // Cleared before any branch, so the "empty" and "fail" replies, which never call Fill, leave a
  // valid buffer without a token.
  aOutput->length = 0;
  aOutput->value = nullptr;
  *aContext = reinterpret_cast<gss_ctx_id_t>(&sContextToken);
  // An empty input buffer counts as no token, as GSSAPI libraries treat it.
  if (!aInput || aInput->length == 0) {
    // Keeps a null buffer and a buffer of length 0 apart for the tests, although both get the same
    // reply.
    sLastInput = aInput ? "(empty)" : "(none)";
    Fill(aOutput, "first");
    return 1;  // continue needed
  }
  sLastInput.assign(static_cast<const char*>(aInput->value), aInput->length);
  if (sLastInput == "srv-final") {
    Fill(aOutput, "last");
    return 0;
  }
  if (sLastInput == "empty") return 1;
  // GSSAPI keeps routine errors in bits 16 to 23, and 13 is its general failure. The low bits stay
  // clear, so this is not mistaken for continue needed.
  if (sLastInput == "fail") return 13u << 16;
  // An input of "abc" gives "next:abc" and leaves the handshake open.
  Fill(aOutput, "next:" + sLastInput);
  return 1;
}

__attribute__((visibility("default"))) OM_uint32 gss_indicate_mechs(OM_uint32* aMinor,
                                                                    gss_OID_set* aSet) {
  *aMinor = 0;
  auto* set = static_cast<gss_OID_set_desc*>(malloc(sizeof(gss_OID_set_desc)));
  // Room for both entries in every build; only the count decides whether a caller sees the second
  // one. Kerberos comes first, so a count of 1 hides SPNEGO.
  auto* oids = static_cast<gss_OID_desc*>(malloc(2 * sizeof(gss_OID_desc)));
  // The entries point at the static arrays above, so releasing the set frees the entry array and
  // the set but never the identifier bytes.
  oids[0] = {sizeof(kKerberos), kKerberos};
  oids[1] = {sizeof(kSPNEGO), kSPNEGO};
#if defined(FAKEGSS_SPNEGO)
  set->count = 2;
#else
  set->count = 1;
#endif
  set->elements = oids;
  *aSet = set;
  return 0;
}

__attribute__((visibility("default"))) OM_uint32 gss_release_oid_set(OM_uint32* aMinor,
                                                                     gss_OID_set* aSet) {
  *aMinor = 0;
  // An already released set is null and is skipped, so a second release does nothing.
  if (*aSet) {
    free((*aSet)->elements);
    free(*aSet);
    *aSet = nullptr;
  }
  return 0;
}

// The handle is the address of a static, so there is nothing to free; setting it to null is what
// tells the caller that the context is gone.
__attribute__((visibility("default"))) OM_uint32 gss_delete_sec_context(OM_uint32* aMinor,
                                                                        gss_ctx_id_t* aContext,
                                                                        gss_buffer_t) {
  *aMinor = 0;
  *aContext = nullptr;
  return 0;
}

__attribute__((visibility("default"))) OM_uint32 gss_import_name(OM_uint32* aMinor,
                                                                 gss_buffer_t aName, gss_OID,
                                                                 gss_name_t* aOut) {
  *aMinor = 0;
  // The length counts the terminating zero.
  sLastName.assign(static_cast<const char*>(aName->value), aName->length ? aName->length - 1 : 0);
  *aOut = reinterpret_cast<gss_name_t>(new int(1));
  return 0;
}

// Resetting the value and length after the free makes a repeated release harmless.
__attribute__((visibility("default"))) OM_uint32 gss_release_buffer(OM_uint32* aMinor,
                                                                    gss_buffer_t aBuffer) {
  *aMinor = 0;
  free(aBuffer->value);
  aBuffer->value = nullptr;
  aBuffer->length = 0;
  return 0;
}

__attribute__((visibility("default"))) OM_uint32 gss_release_name(OM_uint32* aMinor,
                                                                  gss_name_t* aName) {
  *aMinor = 0;
  // Matches the new int of gss_import_name; deleting a null name has no effect.
  delete reinterpret_cast<int*>(*aName);
  *aName = nullptr;
  return 0;
}

#if !defined(FAKEGSS_NO_WRAP)
// Left out under FAKEGSS_NO_WRAP, which gives the tests a library that loads but lacks this one
// symbol. The confidentiality flag is ignored, so the output is the same with or without it.
__attribute__((visibility("default"))) OM_uint32 gss_wrap(OM_uint32* aMinor, gss_ctx_id_t, int,
                                                          gss_qop_t, gss_buffer_t aInput, int*,
                                                          gss_buffer_t aOutput) {
  *aMinor = 0;
  Fill(aOutput, "W:" + std::string(static_cast<const char*>(aInput->value), aInput->length));
  return 0;
}
#endif

// Returns the message unchanged and does not expect the "W:" prefix, so it is not the inverse of
// gss_wrap: "W:abc" comes back as "W:abc".
__attribute__((visibility("default"))) OM_uint32 gss_unwrap(OM_uint32* aMinor, gss_ctx_id_t,
                                                            gss_buffer_t aInput,
                                                            gss_buffer_t aOutput, int*,
                                                            gss_qop_t*) {
  *aMinor = 0;
  Fill(aOutput, std::string(static_cast<const char*>(aInput->value), aInput->length));
  return 0;
}

}  // extern "C"
