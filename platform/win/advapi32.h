// advapi32: the registry, file security, the service manager, event tracing and the credential
// store.
//
// The registry is a typed, case-insensitive store (case kept): HKEY_CURRENT_USER lives in one
// file that processes share (each change rewrites it atomically under a file lock; a process
// reloads it when another replaced it), HKEY_LOCAL_MACHINE is computed from the host and
// read-only, HKEY_CLASSES_ROOT is the read-only merged view of both hives'
// "Software\Classes" (the user's key first); a test's machine overlay file
// (core/MachineOverlay.h) adds to the machine's. Values are exact byte runs of any type.
// Registry functions return their Win32 error and leave the thread's last error alone, as
// Windows does. Handles name their key by path: a key deleted and made again under the same
// name is the same key to an open handle (Windows would answer ERROR_KEY_DELETED).
// The security, service and tracing calls fail or stay inert as on a Windows without the
// feature; each comment says how.
#ifndef PLATFORM_WIN_ADVAPI32_H_
#define PLATFORM_WIN_ADVAPI32_H_

#include "platform/win/wintypes.h"

extern "C" {

// ---- Registry ----

// The predefined roots, as the 32-bit values the system passes (Windows sign-extends them on
// x64; both spellings are accepted).
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_EXECUTE = 0x20019;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
constexpr DWORD REG_OPTION_VOLATILE = 0x1;
constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens aSubKey (null or empty: the key itself) below aKey. Write access to a read-only hive is
// ERROR_ACCESS_DENIED; the WOW64 view bits are ignored (one view).
LSTATUS RegOpenKeyExW(HKEY aKey, LPCWSTR aSubKey, DWORD aOptions, REGSAM aDesired, PHKEY aResult);
// Opens or creates aSubKey and its missing ancestors; creating needs KEY_CREATE_SUB_KEY on aKey.
// Class and security are ignored; REG_OPTION_VOLATILE is ERROR_NOT_SUPPORTED (no volatile keys).
LSTATUS RegCreateKeyExW(HKEY aKey, LPCWSTR aSubKey, DWORD aReserved, LPWSTR aClass, DWORD aOptions,
                        REGSAM aDesired, void* aSecurityAttributes, PHKEY aResult,
                        LPDWORD aDisposition);
// The type and exact stored bytes of a value (null or empty name: the default value). With a
// buffer smaller than the data: ERROR_MORE_DATA and the needed size in *aDataSize.
LSTATUS RegQueryValueExW(HKEY aKey, LPCWSTR aValueName, LPDWORD aReserved, LPDWORD aType,
                         LPBYTE aData, LPDWORD aDataSize);
#define RRF_RT_REG_SZ 0x00000002u
#define ERROR_UNSUPPORTED_TYPE 1630L
// The value aValue of aKey\aSubKey (aSubKey null or empty: aKey itself) when its type is among
// aFlags (only RRF_RT_REG_SZ is known here): ERROR_UNSUPPORTED_TYPE otherwise. Without aData,
// *aDataSize receives the size; a buffer too small gives ERROR_MORE_DATA. A string is answered
// with a terminator, counted in the size, even when stored without one.
LSTATUS RegGetValueW(HKEY aKey, LPCWSTR aSubKey, LPCWSTR aValue, DWORD aFlags, LPDWORD aType,
                     PVOID aData, LPDWORD aDataSize);
// Stores aSize bytes as they are (no terminator is added or checked).
LSTATUS RegSetValueExW(HKEY aKey, LPCWSTR aValueName, DWORD aReserved, DWORD aType,
                       const BYTE* aData, DWORD aSize);
// Sub-key aIndex in case-insensitive order; ERROR_NO_MORE_ITEMS past the end, ERROR_MORE_DATA
// when *aNameLength (units, with terminator) is too small. Keys have no class (empty).
LSTATUS RegEnumKeyExW(HKEY aKey, DWORD aIndex, LPWSTR aName, LPDWORD aNameLength, LPDWORD aReserved,
                      LPWSTR aClass, LPDWORD aClassLength, FILETIME* aLastWriteTime);
// Value aIndex in creation order, with the same size protocol for the name and the data.
LSTATUS RegEnumValueW(HKEY aKey, DWORD aIndex, LPWSTR aValueName, LPDWORD aValueNameLength,
                      LPDWORD aReserved, LPDWORD aType, LPBYTE aData, LPDWORD aDataSize);
// Counts and maximum lengths of the key; the class is empty and there is no security descriptor
// (size 0).
LSTATUS RegQueryInfoKeyW(HKEY aKey, LPWSTR aClass, LPDWORD aClassLength, LPDWORD aReserved,
                         LPDWORD aSubKeys, LPDWORD aMaxSubKeyLength, LPDWORD aMaxClassLength,
                         LPDWORD aValues, LPDWORD aMaxValueNameLength, LPDWORD aMaxValueLength,
                         LPDWORD aSecurityDescriptorSize, FILETIME* aLastWriteTime);
// Deletes a key without sub-keys (one with sub-keys: ERROR_ACCESS_DENIED).
LSTATUS RegDeleteKeyW(HKEY aKey, LPCWSTR aSubKey);
LSTATUS RegDeleteValueW(HKEY aKey, LPCWSTR aValueName);
// Closes a handle; closing a predefined root succeeds and does nothing.
LSTATUS RegCloseKey(HKEY aKey);

// ---- File security ----

// Windows access-control lists have no counterpart on the host's files: these fail with
// ERROR_NOT_SUPPORTED (as on a file system without security), and callers treat them as best
// effort.

typedef void* PSID;
typedef struct ACL ACL;
typedef ACL* PACL;
typedef void* PSECURITY_DESCRIPTOR;
typedef DWORD SECURITY_INFORMATION;

enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 };

struct GENERIC_MAPPING {
  DWORD GenericRead;
  DWORD GenericWrite;
  DWORD GenericExecute;
  DWORD GenericAll;
};
typedef GENERIC_MAPPING* PGENERIC_MAPPING;

constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
constexpr SECURITY_INFORMATION UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
constexpr ULONG SEF_DACL_AUTO_INHERIT = 0x01;
constexpr ULONG SEF_AVOID_PRIVILEGE_CHECK = 0x08;
constexpr ULONG SEF_AVOID_OWNER_CHECK = 0x10;
constexpr BYTE INHERITED_ACE = 0x10;

// Fails with ERROR_NOT_SUPPORTED; the outputs are set to null.
DWORD GetNamedSecurityInfoW(LPCWSTR aName, SE_OBJECT_TYPE aType, SECURITY_INFORMATION aInfo,
                            PSID* aOwner, PSID* aGroup, PACL* aDacl, PACL* aSacl,
                            PSECURITY_DESCRIPTOR* aDescriptor);
// Fails with ERROR_NOT_SUPPORTED.
DWORD SetNamedSecurityInfoW(LPWSTR aName, SE_OBJECT_TYPE aType, SECURITY_INFORMATION aInfo,
                            PSID aOwner, PSID aGroup, PACL aDacl, PACL aSacl);
// Fails (FALSE, ERROR_INVALID_SECURITY_DESCR): no descriptor can exist.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR aDescriptor, BOOL* aPresent, PACL* aDacl,
                               BOOL* aDefaulted);
// Fails (FALSE, ERROR_NOT_SUPPORTED); *aNew is set to null.
BOOL CreatePrivateObjectSecurityEx(PSECURITY_DESCRIPTOR aParent, PSECURITY_DESCRIPTOR aCreator,
                                   PSECURITY_DESCRIPTOR* aNew, GUID* aObjectType, BOOL aIsContainer,
                                   ULONG aFlags, HANDLE aToken, PGENERIC_MAPPING aMapping);
// Accepts only null (FALSE, ERROR_INVALID_SECURITY_DESCR otherwise: none was ever handed out).
BOOL DestroyPrivateObjectSecurity(PSECURITY_DESCRIPTOR* aDescriptor);

// ---- Service manager ----

// The host runs no Windows services: the manager opens, every service is missing.

typedef struct SC_HANDLE__* SC_HANDLE;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
static_assert(sizeof(SERVICE_STATUS) == 28, "SERVICE_STATUS has its Windows size");

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SERVICE_RUNNING = 4;
#define SERVICES_ACTIVE_DATABASEW u"ServicesActive"

// Opens the (empty) service database: null or "ServicesActive"; any other name is
// ERROR_INVALID_NAME, a machine name other than null ERROR_ACCESS_DENIED.
SC_HANDLE OpenSCManagerW(LPCWSTR aMachineName, LPCWSTR aDatabaseName, DWORD aDesiredAccess);
// Fails with ERROR_SERVICE_DOES_NOT_EXIST (no services), or ERROR_INVALID_HANDLE.
SC_HANDLE OpenServiceW(SC_HANDLE aManager, LPCWSTR aServiceName, DWORD aDesiredAccess);
// Fails with ERROR_INVALID_HANDLE: no service handle can exist.
BOOL QueryServiceStatus(SC_HANDLE aService, SERVICE_STATUS* aStatus);
// Closes a manager handle.
BOOL CloseServiceHandle(SC_HANDLE aHandle);

// ---- Event tracing ----

// No trace session ever exists on the host: registration succeeds, no controller ever calls back,
// so providers stay disabled and events are never written.

typedef ULONG64 TRACEHANDLE;
typedef ULONG64 REGHANDLE;

struct EVENT_DESCRIPTOR {
  USHORT Id;
  UCHAR Version;
  UCHAR Channel;
  UCHAR Level;
  UCHAR Opcode;
  USHORT Task;
  ULONGLONG Keyword;
};
static_assert(sizeof(EVENT_DESCRIPTOR) == 16, "EVENT_DESCRIPTOR has its Windows size");

struct EVENT_DATA_DESCRIPTOR {
  ULONGLONG Ptr;
  ULONG Size;
  ULONG Reserved;
};
static_assert(sizeof(EVENT_DATA_DESCRIPTOR) == 16, "EVENT_DATA_DESCRIPTOR has its Windows size");

struct EVENT_TRACE_HEADER {
  USHORT Size;
  USHORT FieldTypeFlags;
  UCHAR Type;
  UCHAR Level;
  USHORT Version;
  ULONG ThreadId;
  ULONG ProcessId;
  LARGE_INTEGER TimeStamp;
  GUID Guid;
  ULONG KernelTime;
  ULONG UserTime;
};
static_assert(sizeof(EVENT_TRACE_HEADER) == 48, "EVENT_TRACE_HEADER has its Windows size");
typedef EVENT_TRACE_HEADER* PEVENT_TRACE_HEADER;

struct TRACE_GUID_REGISTRATION {
  const GUID* Guid;
  HANDLE RegHandle;
};
typedef TRACE_GUID_REGISTRATION* PTRACE_GUID_REGISTRATION;

constexpr ULONG WNODE_FLAG_TRACED_GUID = 0x00020000;
constexpr ULONG WMI_ENABLE_EVENTS = 4;
constexpr ULONG WMI_DISABLE_EVENTS = 5;

typedef ULONG (*WMIDPREQUEST)(ULONG aRequestCode, PVOID aContext, ULONG* aBufferSize,
                              PVOID aBuffer);

// Registers a classic provider: succeeds with a fresh handle; aCallback is never called.
ULONG RegisterTraceGuidsW(WMIDPREQUEST aCallback, PVOID aContext, const GUID* aControlGuid,
                          ULONG aGuidCount, PTRACE_GUID_REGISTRATION aGuids, LPCWSTR aImagePath,
                          LPCWSTR aResourceName, TRACEHANDLE* aRegistrationHandle);
// Unregisters a handle from RegisterTraceGuidsW (ERROR_INVALID_PARAMETER for another value).
ULONG UnregisterTraceGuids(TRACEHANDLE aRegistrationHandle);
// No enable request ever arrives, so no logger handle exists: 0 with ERROR_INVALID_HANDLE.
TRACEHANDLE GetTraceLoggerHandle(PVOID aBuffer);
// No session: ERROR_INVALID_HANDLE.
ULONG TraceEvent(TRACEHANDLE aLogger, PEVENT_TRACE_HEADER aEvent);
typedef void (*PENABLECALLBACK)(const GUID* aSourceId, ULONG aIsEnabled, UCHAR aLevel,
                                ULONGLONG aMatchAnyKeyword, ULONGLONG aMatchAllKeyword,
                                void* aFilterData, PVOID aCallbackContext);
// Registers a manifest or TraceLogging provider: a fresh handle; aCallback is never called.
ULONG EventRegister(const GUID* aProviderId, PENABLECALLBACK aCallback, PVOID aContext,
                    REGHANDLE* aHandle);
// Unregisters a handle from EventRegister (ERROR_INVALID_HANDLE for another value).
ULONG EventUnregister(REGHANDLE aHandle);
// Always FALSE: no session enables a provider.
BOOLEAN EventEnabled(REGHANDLE aHandle, const EVENT_DESCRIPTOR* aDescriptor);
// No session is listening: the event is dropped and ERROR_SUCCESS returned, as Windows does for a
// disabled provider.
ULONG EventWriteTransfer(REGHANDLE aProvider, const EVENT_DESCRIPTOR* aDescriptor,
                         const GUID* aActivityId, const GUID* aRelatedActivityId, ULONG aCount,
                         EVENT_DATA_DESCRIPTOR* aData);

// ---- Credentials ----
//
// Generic credentials of the current user, kept outside every profile in "credentials.dat"
// beside the registry file: mode 0600 in a 0700 directory, rewritten atomically (temporary file,
// sync, rename, directory sync) under a file lock. A store file or directory that is a symbolic
// link, belongs to another user or is open to others is refused with ERROR_ACCESS_DENIED.

#define CRED_TYPE_GENERIC 1
#define CRED_PERSIST_LOCAL_MACHINE 2
#define CRED_MAX_CREDENTIAL_BLOB_SIZE 2560

typedef struct _CREDENTIALA {
  DWORD Flags;
  DWORD Type;
  LPSTR TargetName;
  LPSTR Comment;
  FILETIME LastWritten;
  DWORD CredentialBlobSize;
  LPBYTE CredentialBlob;
  DWORD Persist;
  DWORD AttributeCount;
  void* Attributes;
  LPSTR TargetAlias;
  LPSTR UserName;
} CREDENTIALA, *PCREDENTIALA;

// Stores or replaces the generic credential named TargetName (its blob, user name and comment;
// attributes and aliases are not kept). Other types fail with ERROR_NOT_SUPPORTED, a blob over
// CRED_MAX_CREDENTIAL_BLOB_SIZE or a missing name with ERROR_INVALID_PARAMETER.
BOOL CredWriteA(PCREDENTIALA aCredential, DWORD aFlags);
// The stored credential in one block freed with CredFree; ERROR_NOT_FOUND (1168) when none.
BOOL CredReadA(LPCSTR aTargetName, DWORD aType, DWORD aFlags, PCREDENTIALA* aCredential);
// Removes the credential; ERROR_NOT_FOUND when none.
BOOL CredDeleteA(LPCSTR aTargetName, DWORD aType, DWORD aFlags);
// Frees what CredReadA returned (wiping the blob).
void CredFree(PVOID aBuffer);

// ---- CryptoAPI: verification-only providers and MD5 hashes -----------------------------------

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTHASH;
typedef ULONG_PTR HCRYPTKEY;
typedef unsigned int ALG_ID;
constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000u;
constexpr DWORD CRYPT_NEWKEYSET = 0x8;
constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr DWORD HP_HASHVAL = 2;
constexpr DWORD HP_HASHSIZE = 4;
constexpr HRESULT NTE_BAD_HASH_STATE = HRESULT(0x8009000Bu);
constexpr HRESULT NTE_BAD_TYPE = HRESULT(0x8009000Au);
constexpr HRESULT NTE_BAD_ALGID = HRESULT(0x80090008u);
constexpr HRESULT NTE_BAD_KEYSET = HRESULT(0x80090016u);

// A verification-only provider of type PROV_RSA_FULL; other requests fail with NTE_BAD_KEYSET.
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags);
// Releases a provider (nothing is held here).
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
// A new MD5 hash (CALG_MD5 only; others fail with NTE_BAD_ALGID).
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash);
// Adds bytes to the hash; after its value was read, NTE_BAD_HASH_STATE.
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
// HP_HASHSIZE or HP_HASHVAL (the 16-byte digest); a null buffer asks for the size.
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags);
// Frees the hash.
BOOL CryptDestroyHash(HCRYPTHASH hHash);

}  // extern "C"

#endif  // PLATFORM_WIN_ADVAPI32_H_
