// The SSPI calls over the installed provider; without one this host has no security packages.
#include "platform/win/secur32.h"

#include <stdlib.h>

#include "platform/win/core/HostSettings.h"

namespace {
const winpal::SspiProvider* Provider() { return winpal::GetSspiProvider(); }
}  // namespace

extern "C" {

SECURITY_STATUS QuerySecurityPackageInfoW(const WCHAR* aPackage, SecPkgInfoW** aInfo) {
  const winpal::SspiProvider* provider = Provider();
  if (provider && provider->queryPackageInfo) return provider->queryPackageInfo(aPackage, aInfo);
  if (aInfo) *aInfo = nullptr;
  return SEC_E_SECPKG_NOT_FOUND;
}

SECURITY_STATUS FreeContextBuffer(void* aBuffer) {
  const winpal::SspiProvider* provider = Provider();
  if (provider && provider->freeContextBuffer) return provider->freeContextBuffer(aBuffer);
  free(aBuffer);
  return SEC_E_OK;
}

SECURITY_STATUS AcquireCredentialsHandleW(const WCHAR* aPrincipal, const WCHAR* aPackage,
                                          ULONG aUse, void* aLogonId, void* aAuthData,
                                          void* aGetKeyFn, void* aGetKeyArg, CredHandle* aCred,
                                          TimeStamp* aExpiry) {
  const winpal::SspiProvider* provider = Provider();
  if (provider && provider->acquireCredentials) {
    return provider->acquireCredentials(aPrincipal, aPackage, aUse, aLogonId, aAuthData, aGetKeyFn,
                                        aGetKeyArg, aCred, aExpiry);
  }
  return SEC_E_SECPKG_NOT_FOUND;
}

SECURITY_STATUS FreeCredentialsHandle(CredHandle* aCred) {
  const winpal::SspiProvider* provider = Provider();
  if (provider && provider->freeCredentials) return provider->freeCredentials(aCred);
  return SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS InitializeSecurityContextW(CredHandle* aCred, CtxtHandle* aContext,
                                           const WCHAR* aTarget, ULONG aRequest, ULONG aReserved1,
                                           ULONG aDataRep, SecBufferDesc* aInput, ULONG aReserved2,
                                           CtxtHandle* aNewContext, SecBufferDesc* aOutput,
                                           ULONG* aAttributes, TimeStamp* aExpiry) {
  const winpal::SspiProvider* provider = Provider();
  if (provider && provider->initializeContext) {
    return provider->initializeContext(aCred, aContext, aTarget, aRequest, aReserved1, aDataRep,
                                       aInput, aReserved2, aNewContext, aOutput, aAttributes,
                                       aExpiry);
  }
  return SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS DeleteSecurityContext(CtxtHandle* aContext) {
  const winpal::SspiProvider* provider = Provider();
  if (provider && provider->deleteContext) return provider->deleteContext(aContext);
  return SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS QueryContextAttributesW(CtxtHandle* aContext, ULONG aAttribute, void* aBuffer) {
  const winpal::SspiProvider* provider = Provider();
  if (provider && provider->queryAttributes) {
    return provider->queryAttributes(aContext, aAttribute, aBuffer);
  }
  return SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS EncryptMessage(CtxtHandle* aContext, ULONG aQuality, SecBufferDesc* aMessage,
                               ULONG aSequence) {
  const winpal::SspiProvider* provider = Provider();
  if (provider && provider->encrypt)
    return provider->encrypt(aContext, aQuality, aMessage, aSequence);
  return SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS DecryptMessage(CtxtHandle* aContext, SecBufferDesc* aMessage, ULONG aSequence,
                               ULONG* aQuality) {
  const winpal::SspiProvider* provider = Provider();
  if (provider && provider->decrypt)
    return provider->decrypt(aContext, aMessage, aSequence, aQuality);
  return SEC_E_INVALID_HANDLE;
}

SecurityFunctionTableW* InitSecurityInterfaceW() {
  static SecurityFunctionTableW sTable = {
      1,
      QuerySecurityPackageInfoW,
      FreeContextBuffer,
      AcquireCredentialsHandleW,
      FreeCredentialsHandle,
      InitializeSecurityContextW,
      DeleteSecurityContext,
      QueryContextAttributesW,
      EncryptMessage,
      DecryptMessage,
  };
  return &sTable;
}

}  // extern "C"
