// Principals as they cross processes: conversion between principal objects and PrincipalInfo
// values on both ends of a channel, the checks of a received principal against the current
// process's remote type, and the small comparisons of PrincipalInfo values. Callable on any
// thread; the system principal must exist for a SystemPrincipalInfo to convert.
#ifndef IPC_GLUE_PRINCIPALINFOUTILS_H_
#define IPC_GLUE_PRINCIPALINFOUTILS_H_

#include "extensions/permissions/bqIPrincipal.h"
#include "ipc/generated/PrincipalTypes.h"
#include "ipc/glue/RemoteTypeValidator.h"
#include "kelcom/containers/bqCOMPtr.h"

namespace halvane::ipc {

// A principal with a new reference in *aPrincipal, or the failure: BQ_ERROR_INVALID_ARG for a
// null-principal spec of another scheme or a content spec that yields no principal,
// BQ_ERROR_FAILURE when the rebuilt principal disagrees with the info or for an unknown tag,
// BQ_ERROR_NOT_INITIALIZED without a system principal; URI and getter errors pass through.
bqresult PrincipalInfoToPrincipal(const PrincipalInfo& aInfo,
                                  permissions::bqIPrincipal** aPrincipal);

enum class BaseDomain { Include, Skip };
bqresult PrincipalInfoFromPrincipal(permissions::bqIPrincipal* aPrincipal, PrincipalInfo* aInfo,
                                    BaseDomain aBaseDomain = BaseDomain::Include);

// Against the current process's own validator; true in the parent, which has none.
bool ValidatePrincipalInThisProcess(permissions::bqIPrincipal* aPrincipal,
                                    PrincipalValidationOptions aOptions);
bool ValidatePrincipalInfoInThisProcess(const PrincipalInfo& aInfo,
                                        PrincipalValidationOptions aOptions);

// Both infos must be content or system infos (else the process stops); content infos are equal
// when their attributes and origin without suffix are.
bool PrincipalInfoOriginEquals(const PrincipalInfo& aLeft, const PrincipalInfo& aRight);
bool PrincipalInfoIsPrivateBrowsing(const PrincipalInfo& aInfo);

// Installs the conversions into the principal parameter of generated actors.
void InstallPrincipalInfoConversions();

}  // namespace halvane::ipc

#endif  // IPC_GLUE_PRINCIPALINFOUTILS_H_
