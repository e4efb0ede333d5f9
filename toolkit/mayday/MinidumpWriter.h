// Writes a minidump in the Windows format (header, stream directory, system information, the
// exception, the crashing thread with its register context and stack memory, the module list
// and the memory list) for this process, or for a thread of another process that allows this
// one to trace it (the thread is stopped while its registers and stack are read). It runs on the crash handler's thread while the
// crashed thread waits, and allocates nothing: module and region tables are static and the
// writer buffers through a BufferedFileWriter. One dump is written at a time.
#ifndef TOOLKIT_MAYDAY_MINIDUMPWRITER_H_
#define TOOLKIT_MAYDAY_MINIDUMPWRITER_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/win/kernel32_exceptions.h"
#include "platform/win/wintypes.h"

namespace Mayday {

// Stream types and sizes of the format that the dump uses.
namespace minidump {
constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kVersion = 0xA793;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kDirectoryEntrySize = 12;
constexpr uint32_t kSystemInfoSize = 56;
constexpr uint32_t kExceptionStreamSize = 168;
constexpr uint32_t kThreadSize = 48;
constexpr uint32_t kModuleSize = 108;
constexpr uint32_t kMemoryDescriptorSize = 16;
constexpr uint16_t kArchitectureAmd64 = 9;
}  // namespace minidump

// Extra memory written into every dump (RegisterAppMemory); at most kMaxAppMemory regions.
constexpr size_t kMaxAppMemory = 32;
struct AppMemoryRegion {
  uint64_t mAddress;
  uint64_t mLength;
};

struct MinidumpRequest {
  DWORD mThreadId;                       // the thread the exception happened on
  const EXCEPTION_POINTERS* mException;  // its context, and its record (null: no exception)
  const AppMemoryRegion* mAppMemory;     // addresses of the dumped process
  size_t mAppMemoryCount;
  uint32_t mProcessId = 0;  // the dumped process; 0 for this one
};

// Writes the dump into aFile (positioned at 0); false when a write failed.
bool WriteMinidump(HANDLE aFile, const MinidumpRequest& aRequest);

// Writes a dump without an exception of thread aThreadId of process aProcessId: this process's
// calling thread when aProcessId is this process, else a thread of another process, which is
// attached to, stopped for the time of the dump and let go. False when the thread is not one
// of that process, the system refuses to attach to it, or a write failed.
bool WriteMinidumpOfThread(HANDLE aFile, uint32_t aProcessId, uint32_t aThreadId);

}  // namespace Mayday

#endif  // TOOLKIT_MAYDAY_MINIDUMPWRITER_H_
