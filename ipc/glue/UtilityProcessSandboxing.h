// Whether a utility process of a sandboxing kind runs sandboxed: the file-dialog kind never
// does; the others unless "HLV_DISABLE_UTILITY_SANDBOX" is "1" or a comma list naming
// "utility:<kind>".
#ifndef IPC_GLUE_UTILITYPROCESSSANDBOXING_H_
#define IPC_GLUE_UTILITYPROCESSSANDBOXING_H_

#include <stdint.h>

namespace halvane::ipc {

// From the variable's value (null: unset).
bool UtilitySandboxWanted(const char* aDisableValue, uint64_t aKind);
bool UtilitySandboxWanted(uint64_t aKind);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_UTILITYPROCESSSANDBOXING_H_
