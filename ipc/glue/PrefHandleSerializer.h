// The preferences a new child process starts with, handed over in shared memory before it runs:
// the parent's shared preference map (sealed read-only) and a snapshot of the records outside
// it, both named on the child's command line as "-prefMapHandle" and "-prefsHandle" with the
// value "<handle>:<size>". The child maps a section only after checking that it is a sealed
// section at least as large as announced.
//
//   PrefHandleSerializer serializer;                 // parent, one per launch
//   if (!serializer.SerializeForChild(PROCESS_TYPE_CONTENT, "web")) { ... }
//   ChildArgs args;
//   AddPrefsHandlesToChildArgs(serializer, args);
//   host->AsyncLaunch(std::move(args));
#ifndef IPC_GLUE_PREFHANDLESERIALIZER_H_
#define IPC_GLUE_PREFHANDLESERIALIZER_H_

#include <stdint.h>

#include <optional>

#include "ipc/glue/OstrelChildProcessHost.h"
#include "ipc/glue/SharedMemory.h"

namespace halvane::ipc {

class PrefHandleSerializer {
 public:
  // The map (built on first use) and a snapshot sanitized for web content when the child is
  // one. False when the snapshot's section cannot be made or mapped.
  bool SerializeForChild(int32_t aProcessType, const char* aRemoteType);

  const MutableSharedMemoryHandle& PrefsHandle() const { return mPrefsHandle; }
  const ReadOnlySharedMemoryHandle& PrefMapHandle() const { return mPrefMapHandle; }

 private:
  ReadOnlySharedMemoryHandle mPrefMapHandle;
  MutableSharedMemoryHandle mPrefsHandle;
};

// Clones of both handles as "-prefsHandle" and "-prefMapHandle"; a clone that fails stops the
// process.
void AddPrefsHandlesToChildArgs(const PrefHandleSerializer& aSerializer, ChildArgs& aArgs);

// A handle and size as the child reads them from "-prefsHandle"/"-prefMapHandle" ("N:size",
// both unsigned decimal); nothing for any other text.
struct HandleArgument {
  uint64_t mHandle = 0;
  uint64_t mSize = 0;
};
std::optional<HandleArgument> ParseHandleArgument(const char* aText);

// Child: the value of "-name" or "--name" (case-insensitive) in the arguments; null when absent.
const char* FindChildArgument(int aArgc, char** aArgv, const char* aName);

// Child: the sections "prefshandle" and "prefmaphandle" name, taken over only when both
// arguments are well formed and both sections pass the shared-memory safety check; nothing is
// mapped here. False (taking nothing) otherwise.
bool TakeHandedOverPrefSections(int aArgc, char** aArgv, ReadOnlySharedMemoryHandle* aPrefs,
                                ReadOnlySharedMemoryHandle* aPrefMap);

// Child: takes the sections of "prefshandle" and "prefmaphandle" and hands them to the
// preference service. False, without touching shared memory, when either argument is missing or
// malformed; false when a section fails the safety check or does not map.
bool LoadPrefsFromCommandLine(int aArgc, char** aArgv);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_PREFHANDLESERIALIZER_H_
