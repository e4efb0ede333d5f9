// Process-type numbers and their names, shared by the launcher (which reads the name of a child's
// type from its command line) and the engine, and the process-type queries over the start-up
// state the launcher records. Header only: the launcher does not link the engine, and the
// families that ask what process they run in need not link the start-up code.
#ifndef HLVGLUE_PROCESSTYPENAMES_H_
#define HLVGLUE_PROCESSTYPENAMES_H_

#include <stdint.h>
#include <string.h>

#include "platform/hlvglue/StartupState.h"

namespace halvane {

enum OstrelProcessType : int32_t {
  PROCESS_TYPE_DEFAULT = 0,
  PROCESS_TYPE_CONTENT = 2,
  PROCESS_TYPE_RORURIUNITTEST = 3,
  PROCESS_TYPE_QMPLUGIN = 4,
  PROCESS_TYPE_GPU = 5,
  PROCESS_TYPE_VR = 6,
  PROCESS_TYPE_RDD = 7,
  PROCESS_TYPE_SOCKET = 8,
  PROCESS_TYPE_FORKSERVER = 10,
  PROCESS_TYPE_UTILITY = 11,
};

namespace detail {
// Indexed by type number; 1 and 9 are not used.
inline constexpr const char* kProcessTypeNames[] = {
    "default", "invalid", "tab",    "roruriunittest", "qmplugin",   "gpu",
    "vr",      "rdd",     "socket", "invalid",        "forkserver", "utility"};
inline constexpr const char* kProcessTypeCrashNames[] = {
    "",   "invalid", "content", "roruriunittest", "plugin",     "gpu",
    "vr", "rdd",     "socket",  "invalid",        "forkserver", "utility"};
inline constexpr int32_t kProcessTypeCount = 12;
}  // namespace detail

// The name used in logs and on the child command line; "invalid" past the table.
constexpr const char* ProcessTypeName(int32_t aType) {
  return aType >= 0 && aType < detail::kProcessTypeCount ? detail::kProcessTypeNames[aType]
                                                         : "invalid";
}

// The name written into crash reports of a process of that type.
constexpr const char* ProcessTypeCrashName(int32_t aType) {
  return aType >= 0 && aType < detail::kProcessTypeCount ? detail::kProcessTypeCrashNames[aType]
                                                         : "invalid";
}

// The type a command-line name stands for; false for "invalid" and unknown names.
inline bool ProcessTypeFromName(const char* aName, int32_t* aType) {
  if (!aName) return false;
  for (int32_t type = 0; type < detail::kProcessTypeCount; ++type) {
    if (strcmp(detail::kProcessTypeNames[type], "invalid") != 0 &&
        strcmp(detail::kProcessTypeNames[type], aName) == 0) {
      *aType = type;
      return true;
    }
  }
  return false;
}

}  // namespace halvane

inline int32_t VRE_CurrentProcessType() { return halvane::startup::sChildProcessType; }
inline bool VRE_IsParentProcess() {
  return VRE_CurrentProcessType() == halvane::PROCESS_TYPE_DEFAULT;
}
inline bool VRE_IsContentProcess() {
  return VRE_CurrentProcessType() == halvane::PROCESS_TYPE_CONTENT;
}
inline bool VRE_IsQMPluginProcess() {
  return VRE_CurrentProcessType() == halvane::PROCESS_TYPE_QMPLUGIN;
}
inline bool VRE_IsGPUProcess() { return VRE_CurrentProcessType() == halvane::PROCESS_TYPE_GPU; }
inline bool VRE_IsVRProcess() { return VRE_CurrentProcessType() == halvane::PROCESS_TYPE_VR; }
inline bool VRE_IsRDDProcess() { return VRE_CurrentProcessType() == halvane::PROCESS_TYPE_RDD; }
inline bool VRE_IsSocketProcess() {
  return VRE_CurrentProcessType() == halvane::PROCESS_TYPE_SOCKET;
}
inline bool VRE_IsUtilityProcess() {
  return VRE_CurrentProcessType() == halvane::PROCESS_TYPE_UTILITY;
}
inline uint64_t VRE_CurrentChildID() { return halvane::startup::sOstrelChildID; }

namespace halvane {
// The name of this process's type.
inline const char* CurrentProcessTypeName() { return ProcessTypeName(VRE_CurrentProcessType()); }
}  // namespace halvane

#endif  // HLVGLUE_PROCESSTYPENAMES_H_
