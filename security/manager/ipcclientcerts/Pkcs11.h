// Our declarations of the PKCS#11 (Cryptoki 2.20) interface that the IPC client-certificate
// module offers: the types, structures, return values and flags it uses, and the function list
// in the standard's order. As on the system's own platform, structures are packed to 1 byte and
// CK_ULONG is 32 bits wide.
#ifndef SECURITY_MANAGER_IPCCLIENTCERTS_PKCS11_H_
#define SECURITY_MANAGER_IPCCLIENTCERTS_PKCS11_H_

#include <stdint.h>

namespace halvane::pkcs11 {

using CK_BYTE = uint8_t;
using CK_CHAR = uint8_t;
using CK_UTF8CHAR = uint8_t;
using CK_BBOOL = uint8_t;
using CK_ULONG = uint32_t;
using CK_LONG = int32_t;
using CK_FLAGS = CK_ULONG;
using CK_RV = CK_ULONG;
using CK_SLOT_ID = CK_ULONG;
using CK_SESSION_HANDLE = CK_ULONG;
using CK_OBJECT_HANDLE = CK_ULONG;
using CK_MECHANISM_TYPE = CK_ULONG;
using CK_USER_TYPE = CK_ULONG;
using CK_NOTIFICATION = CK_ULONG;
using CK_VOID_PTR = void*;
using CK_NOTIFY = CK_RV (*)(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR);

// These values are the ones PKCS#11 assigns. Callers compare the numbers, so they must not be
// renumbered.
inline constexpr CK_RV CKR_OK = 0;
// The module gives this for a null output pointer and also for a slot ID outside its range, such
// as 0 or 2.
inline constexpr CK_RV CKR_ARGUMENTS_BAD = 7;
// The slot and token functions return this while no manager is installed; C_Finalize reports the
// same state as CKR_CRYPTOKI_NOT_INITIALIZED.
inline constexpr CK_RV CKR_DEVICE_ERROR = 0x30;
// The answer of each generated stub, whatever its arguments are.
inline constexpr CK_RV CKR_FUNCTION_NOT_SUPPORTED = 0x54;
// C_GetSlotList returns this when the caller's capacity is below the slot count, for example 0 for
// one slot.
inline constexpr CK_RV CKR_BUFFER_TOO_SMALL = 0x150;
// In this module it comes from C_Finalize alone, when there is no manager to remove.
inline constexpr CK_RV CKR_CRYPTOKI_NOT_INITIALIZED = 0x190;
// A bit in a flags word, so readers should test it with a mask and not compare the whole word.
inline constexpr CK_FLAGS CKF_TOKEN_PRESENT = 1;

#pragma pack(push, 1)

// Two bytes with no alignment need, so it adds exactly 2 to any structure that holds it.
struct CK_VERSION {
  // Initializers such as {2, 2} are positional, so this order decides which number is the major
  // one.
  CK_BYTE major;
  CK_BYTE minor;
};

// Packing matters here: flags sits at offset 34, right after the 2-byte version and the 32-byte
// text. With natural alignment it would move to 36 and the structure would grow from 72 to 76
// bytes.
struct CK_INFO {
  CK_VERSION cryptokiVersion;
  // Padded with spaces and without a terminator, so a reader must take the full width and not use
  // string functions that look for a zero.
  CK_UTF8CHAR manufacturerID[32];
  // At offset 34 this is not aligned for a 32-bit value. Copy it out by value; a reference or
  // pointer to it may be misaligned.
  CK_FLAGS flags;
  CK_UTF8CHAR libraryDescription[32];
  CK_VERSION libraryVersion;
};

// Here flags falls at 64 + 32 = 96, a multiple of 4, so this layout is the same with or without
// packing.
struct CK_SLOT_INFO {
  // Twice the width of the other long texts, so code that fills it should use sizeof of the field
  // and not a shared constant.
  CK_UTF8CHAR slotDescription[64];
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
};

// The four texts take 32 + 32 + 16 + 16 = 96 bytes, and the numbers, versions and time follow
// them.
struct CK_TOKEN_INFO {
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturerID[32];
  // Half the width of the label. The module's 14-character model name leaves two spaces.
  CK_UTF8CHAR model[16];
  CK_CHAR serialNumber[16];
  // The module leaves this and the fields after it at zero. Its test compares the bytes from this
  // offset to the end, so a nonzero field added behind it would fail there.
  CK_FLAGS flags;
  // The first of ten 32-bit values at offsets 100 to 139, all 0 in the module's token.
  CK_ULONG ulMaxSessionCount;
  CK_ULONG ulSessionCount;
  CK_ULONG ulMaxRwSessionCount;
  CK_ULONG ulRwSessionCount;
  CK_ULONG ulMaxPinLen;
  CK_ULONG ulMinPinLen;
  CK_ULONG ulTotalPublicMemory;
  CK_ULONG ulFreePublicMemory;
  CK_ULONG ulTotalPrivateMemory;
  CK_ULONG ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
  // Characters by type, but the module leaves zero bytes here and does not pad with spaces.
  CK_CHAR utcTime[16];
};

// A declaration is enough for this and the next three types, since the function list uses them
// through pointers. Code that reads their fields needs a definition, placed inside the packed
// region like the other structures.
struct CK_SESSION_INFO;
struct CK_MECHANISM_INFO;
struct CK_MECHANISM;
struct CK_ATTRIBUTE;
// Declared ahead because the entry C_GetFunctionList takes a CK_FUNCTION_LIST**, and the structure
// itself is generated from that same list.
struct CK_FUNCTION_LIST;

// The function list's entries after the version, in the standard's order: X(name, parameters).
#define HLV_PKCS11_FUNCTIONS(X)                                                                    \
  X(C_Initialize, (CK_VOID_PTR))                                                                   \
  X(C_Finalize, (CK_VOID_PTR))                                                                     \
  X(C_GetInfo, (CK_INFO*))                                                                         \
  X(C_GetFunctionList, (CK_FUNCTION_LIST**))                                                       \
  X(C_GetSlotList, (CK_BBOOL, CK_SLOT_ID*, CK_ULONG*))                                             \
  X(C_GetSlotInfo, (CK_SLOT_ID, CK_SLOT_INFO*))                                                    \
  X(C_GetTokenInfo, (CK_SLOT_ID, CK_TOKEN_INFO*))                                                  \
  X(C_GetMechanismList, (CK_SLOT_ID, CK_MECHANISM_TYPE*, CK_ULONG*))                               \
  X(C_GetMechanismInfo, (CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO*))                       \
  X(C_InitToken, (CK_SLOT_ID, CK_UTF8CHAR*, CK_ULONG, CK_UTF8CHAR*))                               \
  X(C_InitPIN, (CK_SESSION_HANDLE, CK_UTF8CHAR*, CK_ULONG))                                        \
  X(C_SetPIN, (CK_SESSION_HANDLE, CK_UTF8CHAR*, CK_ULONG, CK_UTF8CHAR*, CK_ULONG))                 \
  X(C_OpenSession, (CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE*))             \
  X(C_CloseSession, (CK_SESSION_HANDLE))                                                           \
  X(C_CloseAllSessions, (CK_SLOT_ID))                                                              \
  X(C_GetSessionInfo, (CK_SESSION_HANDLE, CK_SESSION_INFO*))                                       \
  X(C_GetOperationState, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG*))                                 \
  X(C_SetOperationState,                                                                           \
    (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE))                   \
  X(C_Login, (CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG))                            \
  X(C_Logout, (CK_SESSION_HANDLE))                                                                 \
  X(C_CreateObject, (CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*))               \
  X(C_CopyObject,                                                                                  \
    (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*))             \
  X(C_DestroyObject, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))                                        \
  X(C_GetObjectSize, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG*))                             \
  X(C_GetAttributeValue, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG))           \
  X(C_SetAttributeValue, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG))           \
  X(C_FindObjectsInit, (CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG))                               \
  X(C_FindObjects, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE*, CK_ULONG, CK_ULONG*))                    \
  X(C_FindObjectsFinal, (CK_SESSION_HANDLE))                                                       \
  X(C_EncryptInit, (CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE))                           \
  X(C_Encrypt, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*))                       \
  X(C_EncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*))                 \
  X(C_EncryptFinal, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG*))                                      \
  X(C_DecryptInit, (CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE))                           \
  X(C_Decrypt, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*))                       \
  X(C_DecryptUpdate, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*))                 \
  X(C_DecryptFinal, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG*))                                      \
  X(C_DigestInit, (CK_SESSION_HANDLE, CK_MECHANISM*))                                              \
  X(C_Digest, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*))                        \
  X(C_DigestUpdate, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG))                                       \
  X(C_DigestKey, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))                                            \
  X(C_DigestFinal, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG*))                                       \
  X(C_SignInit, (CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE))                              \
  X(C_Sign, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*))                          \
  X(C_SignUpdate, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG))                                         \
  X(C_SignFinal, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG*))                                         \
  X(C_SignRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE))                       \
  X(C_SignRecover, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*))                   \
  X(C_VerifyInit, (CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE))                            \
  X(C_Verify, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG))                         \
  X(C_VerifyUpdate, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG))                                       \
  X(C_VerifyFinal, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG))                                        \
  X(C_VerifyRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE))                     \
  X(C_VerifyRecover, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*))                 \
  X(C_DigestEncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*))           \
  X(C_DecryptDigestUpdate, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*))           \
  X(C_SignEncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*))             \
  X(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*))           \
  X(C_GenerateKey, (CK_SESSION_HANDLE, CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*)) \
  X(C_GenerateKeyPair, (CK_SESSION_HANDLE, CK_MECHANISM*, CK_ATTRIBUTE*, CK_ULONG, CK_ATTRIBUTE*,  \
                        CK_ULONG, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*))                           \
  X(C_WrapKey,                                                                                     \
    (CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE*, CK_ULONG*))   \
  X(C_UnwrapKey, (CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE, CK_BYTE*, CK_ULONG,          \
                  CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*))                                     \
  X(C_DeriveKey, (CK_SESSION_HANDLE, CK_MECHANISM*, CK_OBJECT_HANDLE, CK_ATTRIBUTE*, CK_ULONG,     \
                  CK_OBJECT_HANDLE*))                                                              \
  X(C_SeedRandom, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG))                                         \
  X(C_GenerateRandom, (CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG))                                     \
  X(C_GetFunctionStatus, (CK_SESSION_HANDLE))                                                      \
  X(C_CancelFunction, (CK_SESSION_HANDLE))                                                         \
  X(C_WaitForSlotEvent, (CK_FLAGS, CK_SLOT_ID*, CK_VOID_PTR))

// Turns an entry into a function pointer member: X(C_Finalize, (CK_VOID_PTR)) becomes
// CK_RV(*C_Finalize)(CK_VOID_PTR). The parameters carry their own parentheses, so their commas
// don't split the macro's arguments.
#define HLV_PKCS11_MEMBER(name, params) CK_RV(*name) params;
// Callers reach a function by its offset, so the order of HLV_PKCS11_FUNCTIONS is part of the
// binary interface. An entry added, dropped or moved shifts the pointers after it.
struct CK_FUNCTION_LIST {
  // With packing the first pointer follows at offset 2. With 8-byte pointers entry n, counted from
  // 0, lies at 2 + 8n, which puts C_GetInfo at 18.
  CK_VERSION version;
  HLV_PKCS11_FUNCTIONS(HLV_PKCS11_MEMBER)
};
#undef HLV_PKCS11_MEMBER

#pragma pack(pop)

static_assert(sizeof(CK_INFO) == 72);
// 64 + 32 + 4 + 2 + 2.
static_assert(sizeof(CK_SLOT_INFO) == 104);
// 96 bytes of text, 11 values of 4 bytes, two versions of 2 bytes and 16 bytes of time: 96 + 44 +
// 4 + 16.
static_assert(sizeof(CK_TOKEN_INFO) == 160);
// 68 is the number of entries, which gives 546 bytes with 8-byte pointers. This catches a missing
// or doubled entry or lost packing, but not two entries in the wrong order.
static_assert(sizeof(CK_FUNCTION_LIST) == 2 + 68 * sizeof(void*));

}  // namespace halvane::pkcs11

#endif  // SECURITY_MANAGER_IPCCLIENTCERTS_PKCS11_H_
