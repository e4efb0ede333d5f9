// Writes a minidump in the Windows format (header, stream directory, system information, the
// exception, the thread list with each thread's register context and stack memory, the module
// list and the memory list) for this process or for another process that allows this one to
// trace it. The dumped process's threads are stopped while their registers are read; this
// process's own other threads are read by a short-lived tracer copy of this process, since a
// process cannot trace itself, and a thread the system refuses to stop is left out. It runs on
// the crash handler's thread while the crashed thread waits, and allocates nothing: module and
// thread tables are static or mapped, and the writer buffers through a fixed buffer. One dump is
// written at a time.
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
// Threads written into one dump at most; the first is always the exception's or requested one.
constexpr size_t kMaxDumpThreads = 256;

struct AppMemoryRegion {
  uint64_t mAddress;
  uint64_t mLength;
};

struct MinidumpRequest {
  DWORD mThreadId;                       // the thread the exception happened on
  const EXCEPTION_POINTERS* mException;  // its context, and its record (null: no exception)
  const AppMemoryRegion* mAppMemory;     // addresses of the dumped process
  size_t mAppMemoryCount;
  uint32_t mLeftOutThreadId = 0;  // a thread not to list (the dump writer's own)
};

// Writes a dump of this process for the exception of aRequest into aFile (positioned at 0),
// listing the other threads after the exception's; false when a write failed.
bool WriteMinidump(HANDLE aFile, const MinidumpRequest& aRequest);

// Writes a dump without an exception of process aProcessId led by thread aThreadId: this
// process's calling thread when aProcessId is this process, else a thread of another process.
// The other process's threads are attached to, stopped for the time of the dump and let go
// with any signal that arrived meanwhile. False when the thread is not one of that process, the
// system refuses to attach to it, or a write failed.
bool WriteMinidumpOfThread(HANDLE aFile, uint32_t aProcessId, uint32_t aThreadId,
                           uint32_t aLeftOutThreadId = 0);

}  // namespace Mayday

#endif  // TOOLKIT_MAYDAY_MINIDUMPWRITER_H_
