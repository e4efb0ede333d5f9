// A principal object inside a message: a present flag and, when present, the principal's
// PrincipalInfo. Turning principals into PrincipalInfo and back is installed by the IPC layer's
// principal conversions at start-up; before that a non-null principal can neither be written (a
// fatal error of the writing actor) nor read (the read fails).
#ifndef IPC_GENERATED_PRINCIPALPARAM_H_
#define IPC_GENERATED_PRINCIPALPARAM_H_

#include "extensions/permissions/bqIPrincipal.h"
#include "ipc/generated/PrincipalTypes.h"
#include "ipc/glue/ParamTraits.h"
#include "kelcom/base/Seam.h"

namespace halvane::ipc {

struct PrincipalInfoHooks {
  bqresult (*principalToPrincipalInfo)(permissions::bqIPrincipal* aPrincipal,
                                       PrincipalInfo* aInfo);
  bqresult (*principalInfoToPrincipal)(const PrincipalInfo& aInfo,
                                       permissions::bqIPrincipal** aPrincipal);
};
halvane::Seam<PrincipalInfoHooks>& PrincipalInfoSeam();
inline const PrincipalInfoHooks& GetPrincipalInfoHooks() { return PrincipalInfoSeam().Get(); }

}  // namespace halvane::ipc

namespace IPC {

template <>
struct ParamTraits<RefPtr<halvane::permissions::bqIPrincipal>> {
  static void Write(MessageWriter* aWriter,
                    const RefPtr<halvane::permissions::bqIPrincipal>& aValue);
  static bool Read(MessageReader* aReader, RefPtr<halvane::permissions::bqIPrincipal>* aResult);
};

}  // namespace IPC

#endif  // IPC_GENERATED_PRINCIPALPARAM_H_
