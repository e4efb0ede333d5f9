// The engine's client of the crash helper program: it starts the helper with one connected pipe,
// tells it where reports go, registers each child before and after its launch, and fetches a
// crashed child's minidump. In a child it keeps the pipe end inherited from the browser and lets
// the exception filter wait until that is done. The client object is single-threaded: its users
// serialise all calls under one lock. Failures are reported only as 0 or null results.
#ifndef TOOLKIT_MAYDAY_CRASH_HELPER_CLIENT_CRASHHELPERCLIENT_H_
#define TOOLKIT_MAYDAY_CRASH_HELPER_CLIENT_CRASHHELPERCLIENT_H_

#include <stdint.h>

#include <string>

#include "platform/win/wintypes.h"
#include "toolkit/mayday/crash_helper_common/CrashHelperPipes.h"

namespace crash_helper {

struct WreckaidClient {
  IPCConnector mConnector;
  uint32_t mHelperPid = 0;
};

struct TransferredMinidump {
  char16_t* mPath;  // terminated
  char* mError;     // terminated, or null
};

// The pipe names: the engine-helper pipe of a process and a child's pipe for a random number.
std::string HelperPipeName(uint32_t aProcessId);
std::string ChildPipeName(uint64_t aNumber);
// One argument of a command line quoted as the helper's runtime reads it back.
std::u16string QuoteArgument(std::u16string_view aArgument);

}  // namespace crash_helper

extern "C" {

crash_helper::WreckaidClient* crash_helper_launch(const char16_t* aHelperPath,
                                                  const char16_t* aPipeName,
                                                  const char16_t* aMinidumpDirectory);
void crash_helper_shutdown(crash_helper::WreckaidClient* aClient);
uint32_t crash_helper_pid(const crash_helper::WreckaidClient* aClient);
bool set_crash_report_path(crash_helper::WreckaidClient* aClient, const char16_t* aPath);
bool register_child_process(crash_helper::WreckaidClient* aClient, uint32_t aChildId,
                            HANDLE* aChildPipe);
bool child_process_rendezvous(crash_helper::WreckaidClient* aClient, uint32_t aChildId,
                              uint32_t aChildPid, HANDLE aChildProcess);
crash_helper::TransferredMinidump* transfer_minidump(crash_helper::WreckaidClient* aClient,
                                                     uint32_t aChildPid);
void release_transferred_minidump(crash_helper::TransferredMinidump* aMinidump);
void crash_helper_rendezvous(HANDLE aPipe, uint32_t aChildId, const uint32_t* aHelperPid);
uint8_t wait_for_crash_helper_rendezvous();
// Seconds since 1970 of the program's (or aPath's) last write, less the user SID's byte sum; 0
// for no value.
uint64_t get_install_time(const char16_t* aPath);

}  // extern "C"

#endif  // TOOLKIT_MAYDAY_CRASH_HELPER_CLIENT_CRASHHELPERCLIENT_H_
