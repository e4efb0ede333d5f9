// How a policy reaches its target: the broker seals the recorded policy into a memory file and
// names its inherited handle in one environment variable, which the target removes once read.
#ifndef PLATFORM_DUVUROVA_POLICYTRANSPORT_H_
#define PLATFORM_DUVUROVA_POLICYTRANSPORT_H_

#include <string>

#include "platform/duvurova/PolicyRecord.h"
#include "platform/duvurova/sandbox.h"

namespace sandbox {

inline constexpr char kPolicyHandleVariable[] = "DUVUROVA_POLICY_HANDLE";

namespace detail {
// Reads the policy named by the variable: SBOX_ALL_OK with *aFound false when there is none,
// SBOX_ERROR_INVALID_POLICY when the handle, its seals or its bytes are not what the broker makes.
ResultCode ReadInheritedPolicy(PolicyRecord* aRecord, bool* aFound);
}  // namespace detail

}  // namespace sandbox

#endif  // PLATFORM_DUVUROVA_POLICYTRANSPORT_H_
