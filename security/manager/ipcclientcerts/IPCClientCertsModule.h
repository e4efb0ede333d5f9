// The IPC client-certificate module: a PKCS#11 module through which the security library of the
// socket process reaches the client certificates kept in the parent process. This is its entry,
// its general functions and its one slot and token; the slot's objects and signing belong to the
// certificate subsystem, and until it exists every other entry of the function list answers
// CKR_FUNCTION_NOT_SUPPORTED. All functions may be called from any thread.
#ifndef SECURITY_MANAGER_IPCCLIENTCERTS_IPCCLIENTCERTSMODULE_H_
#define SECURITY_MANAGER_IPCCLIENTCERTS_IPCCLIENTCERTSMODULE_H_

#include "security/manager/ipcclientcerts/Pkcs11.h"

namespace halvane::ipcclientcerts {

using namespace halvane::pkcs11;

CK_RV C_GetFunctionList(CK_FUNCTION_LIST** aList);
CK_RV C_Initialize(CK_VOID_PTR aInitArgs);
CK_RV C_Finalize(CK_VOID_PTR aReserved);
CK_RV C_GetInfo(CK_INFO* aInfo);
CK_RV C_GetSlotList(CK_BBOOL aTokenPresent, CK_SLOT_ID* aSlotList, CK_ULONG* aCount);
CK_RV C_GetSlotInfo(CK_SLOT_ID aSlotId, CK_SLOT_INFO* aInfo);
CK_RV C_GetTokenInfo(CK_SLOT_ID aSlotId, CK_TOKEN_INFO* aInfo);

}  // namespace halvane::ipcclientcerts

#endif  // SECURITY_MANAGER_IPCCLIENTCERTS_IPCCLIENTCERTSMODULE_H_
