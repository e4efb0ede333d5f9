// The Security Support Provider Interface of "Secur32.dll" as the authentication modules call
// it. This host has no security packages: without a test provider every package is missing
// (SEC_E_SECPKG_NOT_FOUND), as on a Windows without them. A test installs a provider through
// winpal::SetSspiProvider (core/HostSettings.h) that scripts tokens and sees every buffer.
#ifndef PLATFORM_WIN_SECUR32_H_
#define PLATFORM_WIN_SECUR32_H_

#include "platform/win/wintypes.h"

extern "C" {

typedef LONG SECURITY_STATUS;

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = LONG(0x80090301);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = LONG(0x80090305);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = LONG(0x80090302);

constexpr ULONG SECBUFFER_VERSION = 0;
constexpr ULONG SECBUFFER_DATA = 1;
constexpr ULONG SECBUFFER_TOKEN = 2;
constexpr ULONG SECBUFFER_PADDING = 9;
constexpr ULONG SECBUFFER_STREAM = 10;
constexpr ULONG SECBUFFER_CHANNEL_BINDINGS = 14;
constexpr ULONG SECPKG_CRED_OUTBOUND = 2;
constexpr ULONG SECURITY_NATIVE_DREP = 0x10;
constexpr ULONG SECPKG_ATTR_SIZES = 0;
constexpr ULONG SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;
constexpr ULONG ISC_REQ_DELEGATE = 1;
constexpr ULONG ISC_REQ_MUTUAL_AUTH = 2;
constexpr ULONG SECQOP_WRAP_NO_ENCRYPT = 0x80000001;

struct SecHandle {
  ULONG_PTR dwLower;
  ULONG_PTR dwUpper;
};
typedef SecHandle CredHandle;
typedef SecHandle CtxtHandle;
typedef LONGLONG TimeStamp;

struct SecBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void* pvBuffer;
};
struct SecBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  SecBuffer* pBuffers;
};
struct SecPkgInfoW {
  ULONG fCapabilities;
  USHORT wVersion;
  USHORT wRPCID;
  ULONG cbMaxToken;
  WCHAR* Name;
  WCHAR* Comment;
};
struct SecPkgContext_Sizes {
  ULONG cbMaxToken;
  ULONG cbMaxSignature;
  ULONG cbBlockSize;
  ULONG cbSecurityTrailer;
};
struct SEC_WINNT_AUTH_IDENTITY_W {
  USHORT* User;
  ULONG UserLength;
  USHORT* Domain;
  ULONG DomainLength;
  USHORT* Password;
  ULONG PasswordLength;
  ULONG Flags;
};

// The package's information, freed with FreeContextBuffer; SEC_E_SECPKG_NOT_FOUND here.
SECURITY_STATUS QuerySecurityPackageInfoW(const WCHAR* aPackage, SecPkgInfoW** aInfo);
// Frees what the provider handed out.
SECURITY_STATUS FreeContextBuffer(void* aBuffer);
// Credentials of the logged-on user (or aAuthData); SEC_E_SECPKG_NOT_FOUND here.
SECURITY_STATUS AcquireCredentialsHandleW(const WCHAR* aPrincipal, const WCHAR* aPackage,
                                          ULONG aUse, void* aLogonId, void* aAuthData,
                                          void* aGetKeyFn, void* aGetKeyArg, CredHandle* aCred,
                                          TimeStamp* aExpiry);
// Releases credentials; SEC_E_INVALID_HANDLE here.
SECURITY_STATUS FreeCredentialsHandle(CredHandle* aCred);
// One step of the handshake; SEC_E_INVALID_HANDLE here.
SECURITY_STATUS InitializeSecurityContextW(CredHandle* aCred, CtxtHandle* aContext,
                                           const WCHAR* aTarget, ULONG aRequest, ULONG aReserved1,
                                           ULONG aDataRep, SecBufferDesc* aInput, ULONG aReserved2,
                                           CtxtHandle* aNewContext, SecBufferDesc* aOutput,
                                           ULONG* aAttributes, TimeStamp* aExpiry);
// Deletes a context; SEC_E_INVALID_HANDLE here.
SECURITY_STATUS DeleteSecurityContext(CtxtHandle* aContext);
// A context attribute (SECPKG_ATTR_SIZES); SEC_E_INVALID_HANDLE here.
SECURITY_STATUS QueryContextAttributesW(CtxtHandle* aContext, ULONG aAttribute, void* aBuffer);
// Wraps the buffers in place; SEC_E_INVALID_HANDLE here.
SECURITY_STATUS EncryptMessage(CtxtHandle* aContext, ULONG aQuality, SecBufferDesc* aMessage,
                               ULONG aSequence);
// Unwraps the buffers in place; SEC_E_INVALID_HANDLE here.
SECURITY_STATUS DecryptMessage(CtxtHandle* aContext, SecBufferDesc* aMessage, ULONG aSequence,
                               ULONG* aQuality);

struct SecurityFunctionTableW {
  ULONG dwVersion;
  decltype(&QuerySecurityPackageInfoW) QuerySecurityPackageInfoW;
  decltype(&FreeContextBuffer) FreeContextBuffer;
  decltype(&AcquireCredentialsHandleW) AcquireCredentialsHandleW;
  decltype(&FreeCredentialsHandle) FreeCredentialsHandle;
  decltype(&InitializeSecurityContextW) InitializeSecurityContextW;
  decltype(&DeleteSecurityContext) DeleteSecurityContext;
  decltype(&QueryContextAttributesW) QueryContextAttributesW;
  decltype(&EncryptMessage) EncryptMessage;
  decltype(&DecryptMessage) DecryptMessage;
};
// The table of the calls above (the subset of the Windows table the modules use).
SecurityFunctionTableW* InitSecurityInterfaceW();

}  // extern "C"

#endif  // PLATFORM_WIN_SECUR32_H_
