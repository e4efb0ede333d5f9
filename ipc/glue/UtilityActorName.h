// The names of the service actors a utility process hosts: one table in value order, shared by
// the manager's bookkeeping, the script-facing list and the test component.
#ifndef IPC_GLUE_UTILITYACTORNAME_H_
#define IPC_GLUE_UTILITYACTORNAME_H_

#include <stdint.h>

#include <optional>
#include <string_view>

#include "kelcom/strings/bqString.h"

namespace halvane::ipc {

enum class UtilityActorName : uint8_t {
  Unknown = 0,
  AudioDecoder_Generic = 1,
  AudioDecoder_AppleMedia = 2,
  AudioDecoder_WMF = 3,
  MfMediaEngineCDM = 4,
  JSOracle = 5,
  WindowsUtils = 6,
  WindowsFileDialog = 7,
  Pkcs11Module = 8,
};
inline constexpr size_t kUtilityActorNameCount = 9;

// The table entry of a value (never copied).
std::string_view UtilityActorNameText(UtilityActorName aName);
// Whole, case-sensitive match against the nine names; anything else gives nothing.
std::optional<UtilityActorName> UtilityActorNameFromString(std::string_view aText);
// The process-information name of a value ("js-oracle" ...), "unknown" past the table.
const char* UtilityActorProcessInfoName(uint32_t aValue);
// The media service's name in this utility process, from its sandboxing kind; kinds 3 and 4
// stop the process.
bqCString GetActorName();

}  // namespace halvane::ipc

#endif  // IPC_GLUE_UTILITYACTORNAME_H_
