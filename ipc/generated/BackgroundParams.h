// Parameter kinds the background protocol and its managees carry beside the declared types: the
// 128-bit identifier, a principal that may not be null and a writable shared-memory section.
#ifndef IPC_GENERATED_BACKGROUNDPARAMS_H_
#define IPC_GENERATED_BACKGROUNDPARAMS_H_

#include <utility>

#include "ipc/generated/IDParam.h"
#include "ipc/generated/PrincipalParam.h"
#include "ipc/glue/ParamTraits.h"
#include "ipc/glue/SharedMemory.h"
#include "kelcom/containers/bqID.h"

namespace halvane::ipc {

// A principal that must be present: reading a null one fails with "unexpected null value".
struct NotNullPrincipal {
  RefPtr<permissions::bqIPrincipal> mPrincipal;

  permissions::bqIPrincipal* get() const { return mPrincipal.get(); }
  bool operator==(const NotNullPrincipal&) const = default;
};

}  // namespace halvane::ipc

namespace IPC {

template <>
struct ParamTraits<halvane::ipc::NotNullPrincipal> {
  static void Write(MessageWriter* aWriter, const halvane::ipc::NotNullPrincipal& aValue) {
    if (!aValue.mPrincipal) {
      aWriter->FatalError("unexpected null value");
      return;
    }
    WriteParam(aWriter, aValue.mPrincipal);
  }
  static bool Read(MessageReader* aReader, halvane::ipc::NotNullPrincipal* aResult) {
    RefPtr<halvane::permissions::bqIPrincipal> principal;
    if (!ParamTraits<RefPtr<halvane::permissions::bqIPrincipal>>::Read(aReader, &principal)) {
      return false;
    }
    if (!principal) {
      aReader->FatalError("unexpected null value");
      return false;
    }
    aResult->mPrincipal = std::move(principal);
    return true;
  }
};

template <>
struct ParamTraits<halvane::ipc::MutableSharedMemoryHandle> {
  static void Write(MessageWriter* aWriter, halvane::ipc::MutableSharedMemoryHandle&& aValue) {
    halvane::ipc::WriteSharedMemoryHandle(aWriter, std::move(aValue));
  }
  static bool Read(MessageReader* aReader, halvane::ipc::MutableSharedMemoryHandle* aResult) {
    return halvane::ipc::ReadSharedMemoryHandle(aReader, aResult);
  }
};

}  // namespace IPC

#endif  // IPC_GENERATED_BACKGROUNDPARAMS_H_
