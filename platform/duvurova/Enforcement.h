// The target side's kernel mechanics: finding what the kernel offers and turning a recorded
// policy into the two stages. Internal to the library; the broker and the target call it.
#ifndef PLATFORM_DUVUROVA_ENFORCEMENT_H_
#define PLATFORM_DUVUROVA_ENFORCEMENT_H_

#include <stdint.h>

#include <vector>

#include "platform/duvurova/PolicyRecord.h"
#include "platform/duvurova/sandbox.h"

struct sock_filter;

namespace sandbox::detail {

// Probes the kernel (the Landlock ABI through landlock_create_ruleset's version query, seccomp
// through prctl and the action query, user namespaces through their limits), or answers the
// override of a test.
KernelFeatures DetectKernelFeatures();
// Makes DetectKernelFeatures answer aFeatures (null: probe again). Tests only.
void OverrideKernelFeaturesForTesting(const KernelFeatures* aFeatures);

enum class Stage { kInitial, kLockdown };

// The seccomp program of a stage (for tests of its shape).
std::vector<sock_filter> BuildSeccompProgram(const PolicyRecord& aRecord, Stage aStage);

// Applies a stage to the calling process (every thread for the lockdown stage).
ResultCode ApplyStage(const PolicyRecord& aRecord, Stage aStage);

}  // namespace sandbox::detail

#endif  // PLATFORM_DUVUROVA_ENFORCEMENT_H_
