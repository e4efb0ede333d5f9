/*
 * Moves a nullable principal in and out of messages, leaving the conversion between object and
 * PrincipalInfo to two functions reached through a seam. The defaults set here both fail, so until
 * they are replaced only null principals get through. Write and Read must keep the same order: the
 * flag first, then the info only when the flag is true.
 */
#include "ipc/generated/PrincipalParam.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::ipc {

namespace {

bqresult NoPrincipalToInfo(permissions::bqIPrincipal*, PrincipalInfo*) {
  HLV_NOTE_MISSING_NEIGHBOUR("principal to PrincipalInfo conversion");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult NoInfoToPrincipal(const PrincipalInfo&, permissions::bqIPrincipal**) {
  HLV_NOTE_MISSING_NEIGHBOUR("PrincipalInfo to principal conversion");
  return BQ_ERROR_NOT_IMPLEMENTED;
}

// constinit has the seam ready before any dynamic initialiser runs, so start-up code in other
// files can reach it.
constinit halvane::Seam<PrincipalInfoHooks> sPrincipalInfoSeam({
    .principalToPrincipalInfo = NoPrincipalToInfo,
    .principalInfoToPrincipal = NoInfoToPrincipal,
});

}  // namespace

halvane::Seam<PrincipalInfoHooks>& PrincipalInfoSeam() { return sPrincipalInfoSeam; }

}  // namespace halvane::ipc

namespace IPC {

void ParamTraits<RefPtr<halvane::permissions::bqIPrincipal>>::Write(
    MessageWriter* aWriter, const RefPtr<halvane::permissions::bqIPrincipal>& aValue) {
  (void)aWriter->WriteBool(bool(aValue));  // a growing message has room
  if (!aValue) return;
  halvane::ipc::PrincipalInfo info;
  if (BQ_FAILED(halvane::ipc::GetPrincipalInfoHooks().principalToPrincipalInfo(aValue.get(),
                                                                               &info))) {
    // The true flag is already in the message with no PrincipalInfo behind it, so the failure has
    // to be reported.
    aWriter->FatalError("Failed to serialize principal");
    return;
  }
  WriteParam(aWriter, info);
}

bool ParamTraits<RefPtr<halvane::permissions::bqIPrincipal>>::Read(
    MessageReader* aReader, RefPtr<halvane::permissions::bqIPrincipal>* aResult) {
  bool present;
  if (!aReader->ReadBool(&present)) return false;
  // Null is a valid value and reads as success; a caller that needs a principal checks for itself,
  // as NotNullPrincipal does.
  if (!present) {
    *aResult = nullptr;
    return true;
  }
  ReadResult<halvane::ipc::PrincipalInfo> info = ReadParam<halvane::ipc::PrincipalInfo>(aReader);
  if (!info.mOk) return false;
  // The hook fills this with a reference it hands over; dont_AddRef below adopts it without
  // counting again.
  halvane::permissions::bqIPrincipal* principal = nullptr;
  if (BQ_FAILED(halvane::ipc::GetPrincipalInfoHooks().principalInfoToPrincipal(info.mValue,
                                                                               &principal)) ||
      !principal) {
    return false;
  }
  *aResult = RefPtr<halvane::permissions::bqIPrincipal>::dont_AddRef(principal);
  return true;
}

}  // namespace IPC
