// The remote type a content process was started for, and the check that a principal it names
// fits that type. Background handlers on the parent's background thread hold one per content
// actor (through its ContentProcessHandle); a content process holds its own for checks in this
// process. Thread-safe: the remote type is copied under the validator's lock.
//
// Where this departs from the content-process code it stands for: the check of a principal
// against a non-void remote type is a hook that the content-process code installs; until then it
// refuses every principal.
#ifndef IPC_GLUE_REMOTETYPEVALIDATOR_H_
#define IPC_GLUE_REMOTETYPEVALIDATOR_H_

#include <stdint.h>

#include <atomic>

#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::ipc {

// The flags a caller hands to every validation; their meaning belongs to the validator.
using PrincipalValidationOptions = uint32_t;
constexpr PrincipalValidationOptions kPrincipalValidationDefault = 0;
constexpr PrincipalValidationOptions kPrincipalValidationAllowSystem = 4;

struct RemoteTypeValidatorHooks {
  // Whether aPrincipal may be named by a process of aRemoteType (never the void type); refuses
  // without the content-process code.
  bool (*validatePrincipal)(const bqCString& aRemoteType, permissions::bqIPrincipal* aPrincipal,
                            PrincipalValidationOptions aOptions);
};
halvane::Seam<RemoteTypeValidatorHooks>& RemoteTypeValidatorSeam();
inline const RemoteTypeValidatorHooks& GetRemoteTypeValidatorHooks() {
  return RemoteTypeValidatorSeam().Get();
}

class RemoteTypeValidator final {
 public:
  explicit RemoteTypeValidator(const bqCString& aRemoteType) : mRemoteType(aRemoteType) {}

  uint32_t AddRef() { return uint32_t(++mRefCnt); }
  uint32_t Release();

  // Always true for the void remote type of the parent process.
  bool Validate(permissions::bqIPrincipal* aPrincipal, PrincipalValidationOptions aOptions);
  void GetRemoteType(bqCString& aRemoteType);
  void SetRemoteType(const bqCString& aRemoteType);

 private:
  ~RemoteTypeValidator() = default;

  std::atomic<uint64_t> mRefCnt{0};
  detail::MutexImpl mMutex;  // guards mRemoteType
  bqCString mRemoteType;
};

// The validator of the current process: content processes set one, the parent has none.
void SetProcessRemoteTypeValidator(RemoteTypeValidator* aValidator);
RefPtr<RemoteTypeValidator> ProcessRemoteTypeValidator();

}  // namespace halvane::ipc

#endif  // IPC_GLUE_REMOTETYPEVALIDATOR_H_
