// Child-process crashes: the browser starts the crash helper, gives each child the options that
// reach it, registers each launched child and turns the helper's dump of a crashed child into a
// report with a merged ".extra" file; a child installs its handler from those options. The
// helper client is used under one process-wide lock from any thread; the child's installation
// runs on its main thread.
#ifndef TOOLKIT_MAYDAY_CRASHHELPERGLUE_H_
#define TOOLKIT_MAYDAY_CRASHHELPERGLUE_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"
#include "platform/win/kernel32_exceptions.h"
#include "platform/win/wintypes.h"
#include "toolkit/mayday/CrashAnnotations.h"

namespace Mayday {

// The value of "-wreckaid" or "-wreckaidPid": decimal digits only, at least one, at most 64 bits;
// its low 32 bits. Nothing for any other text.
std::optional<uint32_t> ParseHandleValue(const char* aText);

bqresult LaunchWreckaid(const bqAString& aEngineDirectory);
void StopWreckaid();
// The pipe name children are given, empty without a helper.
const std::string& ChildCrashPipeName();
// Appends "-wreckaidPid", "-wreckaid" and "-mayday" for a child; aInherited receives the handle
// the child must inherit. True when all three were added.
bool AddWreckaidChildArgs(std::vector<std::string>& aArgs, uint32_t aChildId,
                          std::vector<HANDLE>& aInherited);
bool RegisterChildWithWreckaid(uint32_t aChildId, uint32_t aChildPid, HANDLE aChildProcess);
bool TakeChildMinidump(uint32_t aChildPid, bqAString& aMinidump, AnnotationValueTable& aTable);
bool CompleteLoneChildMinidump(uint32_t aChildPid, const char* aProcessTypeName, bqAString* aId);
// Dumps a running child's thread and this process together: the child's "<id>.dmp" and this
// process's "<id>-<aPairName>.dmp" beside it (in the pending directory when reporting);
// aMinidump receives the child's dump and aTable is completed as a child's. False, with
// neither file left, when either dump could not be written.
bool WritePairedMinidumps(HANDLE aChildProcess, uint32_t aChildThreadId,
                          const bqAString& aPairName, AnnotationValueTable& aTable,
                          bqAString& aMinidump);
void MoveToPending(const bqAString& aMinidump, const bqAString* aExtra, const bqAString* aMemory);
// Tells the helper of a new dump directory (a no-op without one).
void SetHelperDumpDirectory(const bqAString& aPath);

// The child's side: installs the handler whose dumps the helper writes. The process stops when
// "-mayday" or a well-formed "-wreckaid" is missing.
bool SetRemoteExceptionHandler(int& aArgc, char** aArgv);
bool RemoveRemoteExceptionHandler(bool aWasSet);
int ChildCrashFilter(void* aContext, EXCEPTION_POINTERS* aException);

}  // namespace Mayday

#endif  // TOOLKIT_MAYDAY_CRASHHELPERGLUE_H_
