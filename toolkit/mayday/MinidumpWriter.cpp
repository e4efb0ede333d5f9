#include "toolkit/mayday/MinidumpWriter.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/win/kernel32.h"

namespace Mayday {

namespace {

using namespace minidump;

constexpr size_t kMaxModules = 512;
constexpr size_t kMaxPath = 260;
constexpr uint64_t kStackBytesAbove = 64 * 1024;
constexpr uint64_t kRedZone = 128;

struct Module {
  uint64_t mBase;
  uint64_t mEnd;
  char16_t mName[kMaxPath + 1];
  uint32_t mNameLength;
};

// Static: the writer runs on one thread at a time and must not allocate.
Module sModules[kMaxModules];
size_t sModuleCount;
char sMapsChunk[4096];
char sLine[1024];
// The memory of the process being dumped ("/proc/<pid>/mem", this process's own when it could be
// opened), else -1: then this process's memory is read directly.
int sOtherMemory = -1;

// One thread of the dump: its registers, the signal to hand back when it was stopped for the
// dump, and the stack mapping its stack pointer lies in.
struct ThreadSlot {
  uint32_t mId;
  int32_t mPending;  // -1: not attached by this writer
  uint64_t mStackStart, mStackEnd;
  CONTEXT mContext;
};

// The threads of the dump in progress; the first is the exception's (or requested) thread. It is
// a shared mapping so that the tracer process of a dump of this process can fill it in.
struct Snapshot {
  uint32_t mCount;
  ThreadSlot mThreads[kMaxDumpThreads];
};
Snapshot* sSnapshot;
// Where the first thread goes when the shared mapping cannot be had.
ThreadSlot sFallbackThread;

// The budget for stopping the threads of one dump, and for waiting on the tracer.
constexpr int64_t kStopBudgetNs = 2'000'000'000;
constexpr int kTracerWaitMs = 5000;
// How long a thread that did not stop in the budget is still waited for, so it can be let go.
constexpr int64_t kLateStopBudgetNs = 20'000'000'000;

ThreadSlot& FirstThread() { return sSnapshot ? sSnapshot->mThreads[0] : sFallbackThread; }
ThreadSlot& ThreadAt(size_t aIndex) {
  return aIndex == 0 ? FirstThread() : sSnapshot->mThreads[aIndex];
}

// Maps the snapshot on first use (a system call, not the heap); false when it cannot.
bool MapSnapshot() {
  if (sSnapshot) return true;
  void* memory =
      mmap(nullptr, sizeof(Snapshot), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  sSnapshot = static_cast<Snapshot*>(memory);
  return true;
}

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// "/proc/<pid>/<aLeaf>" (the calling process for 0), without allocating.
template <class Unit, size_t N>
void ProcPath(Unit (&aOut)[N], uint32_t aProcessId, const char* aLeaf) {
  const char* prefix = "/proc/";
  size_t at = 0;
  for (const char* p = prefix; *p; ++p) aOut[at++] = Unit(*p);
  if (aProcessId == 0) {
    for (const char* p = "self"; *p; ++p) aOut[at++] = Unit(*p);
  } else {
    char digits[10];
    size_t count = 0;
    for (uint32_t v = aProcessId; v; v /= 10) digits[count++] = char('0' + v % 10);
    while (count) aOut[at++] = Unit(digits[--count]);
  }
  aOut[at++] = Unit('/');
  for (const char* p = aLeaf; *p && at + 1 < N; ++p) aOut[at++] = Unit(*p);
  aOut[at] = 0;
}

// Writes through the crash writers' buffer and counts the bytes.
class DumpOut {
 public:
  explicit DumpOut(HANDLE aFile) : mFile(aFile) {}
  void Bytes(const void* aData, size_t aLength) {
    const auto* bytes = static_cast<const uint8_t*>(aData);
    for (size_t i = 0; i < aLength; ++i) Byte(bytes[i]);
  }
  void Byte(uint8_t aByte) {
    if (mCount == sizeof(mBuffer)) Flush();
    mBuffer[mCount++] = aByte;
    ++mWritten;
  }
  void U16(uint16_t aValue) { Bytes(&aValue, 2); }
  void U32(uint32_t aValue) { Bytes(&aValue, 4); }
  void U64(uint64_t aValue) { Bytes(&aValue, 8); }
  void Zeros(size_t aCount) {
    for (size_t i = 0; i < aCount; ++i) Byte(0);
  }
  void Location(uint32_t aSize, uint32_t aRva) {
    U32(aSize);
    U32(aRva);
  }
  // Copies memory that the sanitizer may consider out of bounds (the stack's red zones).
  __attribute__((no_sanitize("address"))) void Memory(uint64_t aAddress, uint64_t aLength) {
    if (sOtherMemory >= 0) {
      OtherMemory(aAddress, aLength);
      return;
    }
    const volatile uint8_t* bytes = reinterpret_cast<const volatile uint8_t*>(aAddress);
    for (uint64_t i = 0; i < aLength; ++i) {
      if (mCount == sizeof(mBuffer)) Flush();
      mBuffer[mCount++] = bytes[i];
      ++mWritten;
    }
  }
  // Copies memory of the process being dumped; what cannot be read is written as zeros.
  void OtherMemory(uint64_t aAddress, uint64_t aLength) {
    while (aLength) {
      if (mCount == sizeof(mBuffer)) Flush();
      size_t room = sizeof(mBuffer) - mCount;
      size_t chunk = aLength < room ? size_t(aLength) : room;
      ssize_t got = pread(sOtherMemory, mBuffer + mCount, chunk, off_t(aAddress));
      if (got <= 0) {
        memset(mBuffer + mCount, 0, chunk);
        got = ssize_t(chunk);
      }
      mCount += size_t(got);
      mWritten += uint64_t(got);
      aAddress += uint64_t(got);
      aLength -= uint64_t(got);
    }
  }
  void Flush() {
    size_t done = 0;
    while (done < mCount) {
      DWORD written = 0;
      if (!WriteFile(mFile, mBuffer + done, DWORD(mCount - done), &written, nullptr) ||
          written == 0) {
        mFailed = true;
        break;
      }
      done += written;
    }
    mCount = 0;
  }
  uint64_t Written() const { return mWritten; }
  bool Failed() const { return mFailed; }

 private:
  HANDLE mFile;
  size_t mCount = 0;
  uint64_t mWritten = 0;
  bool mFailed = false;
  uint8_t mBuffer[4096];
};

bool ParseHex(const char*& aCursor, const char* aEnd, uint64_t* aValue) {
  uint64_t value = 0;
  const char* start = aCursor;
  while (aCursor < aEnd) {
    char c = *aCursor;
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    value = value * 16 + uint64_t(digit);
    ++aCursor;
  }
  *aValue = value;
  return aCursor != start;
}

void SkipField(const char*& aCursor, const char* aEnd) {
  while (aCursor < aEnd && *aCursor != ' ') ++aCursor;
  while (aCursor < aEnd && *aCursor == ' ') ++aCursor;
}

// The Windows spelling of a host path: "C:" and the path with backslashes (ASCII widened, other
// UTF-8 decoded).
uint32_t WindowsName(const char* aPath, const char* aEnd, char16_t* aOut) {
  uint32_t length = 0;
  aOut[length++] = u'C';
  aOut[length++] = u':';
  for (const char* p = aPath; p < aEnd && length < kMaxPath;) {
    unsigned char c = static_cast<unsigned char>(*p);
    uint32_t code = c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    ++p;
    if (extra) code = c & (0x3F >> extra);
    for (int i = 0; i < extra && p < aEnd; ++i, ++p) code = (code << 6) | (uint8_t(*p) & 0x3F);
    if (code == '/') code = '\\';
    if (code >= 0x10000) {
      if (length + 2 > kMaxPath) break;
      code -= 0x10000;
      aOut[length++] = char16_t(0xD800 + (code >> 10));
      aOut[length++] = char16_t(0xDC00 + (code & 0x3FF));
    } else {
      aOut[length++] = char16_t(code);
    }
  }
  aOut[length] = 0;
  return length;
}

void TakeMapsLine(const char* aLine, size_t aLength, size_t aThreadCount) {
  const char* cursor = aLine;
  const char* end = aLine + aLength;
  uint64_t start, stop, offset;
  if (!ParseHex(cursor, end, &start) || cursor >= end || *cursor++ != '-' ||
      !ParseHex(cursor, end, &stop)) {
    return;
  }
  for (size_t i = 0; i < aThreadCount; ++i) {
    ThreadSlot& thread = ThreadAt(i);
    if (thread.mContext.Rsp >= start && thread.mContext.Rsp < stop) {
      thread.mStackStart = start;
      thread.mStackEnd = stop;
    }
  }
  SkipField(cursor, end);  // to the permissions
  SkipField(cursor, end);  // to the offset
  if (!ParseHex(cursor, end, &offset)) return;
  SkipField(cursor, end);  // to the device
  SkipField(cursor, end);  // to the inode
  SkipField(cursor, end);  // to the path
  if (cursor >= end || *cursor != '/') return;
  // The mappings of one file follow each other; the module starts at the one with offset 0.
  if (sModuleCount) {
    Module& last = sModules[sModuleCount - 1];
    char16_t name[kMaxPath + 1];
    uint32_t length = WindowsName(cursor, end, name);
    if (length == last.mNameLength && memcmp(name, last.mName, length * 2) == 0 &&
        start >= last.mEnd) {
      last.mEnd = stop;
      return;
    }
  }
  if (offset != 0 || sModuleCount == kMaxModules) return;
  Module& module = sModules[sModuleCount++];
  module.mBase = start;
  module.mEnd = stop;
  module.mNameLength = WindowsName(cursor, end, module.mName);
}

void ReadMaps(uint32_t aProcessId, size_t aThreadCount) {
  sModuleCount = 0;
  for (size_t i = 0; i < aThreadCount; ++i) ThreadAt(i).mStackStart = ThreadAt(i).mStackEnd = 0;
  char16_t path[32];
  ProcPath(path, aProcessId, "maps");
  HANDLE maps = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (maps == INVALID_HANDLE_VALUE) return;
  size_t lineLength = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(maps, sMapsChunk, sizeof(sMapsChunk), &got, nullptr) || got == 0) break;
    for (DWORD i = 0; i < got; ++i) {
      if (sMapsChunk[i] == '\n') {
        TakeMapsLine(sLine, lineLength, aThreadCount);
        lineLength = 0;
      } else if (lineLength < sizeof(sLine)) {
        sLine[lineLength++] = sMapsChunk[i];
      }
    }
  }
  if (lineLength) TakeMapsLine(sLine, lineLength, aThreadCount);
  (void)CloseHandle(maps);  // a read-only handle: nothing is lost if closing fails
}

}  // namespace

namespace {

// The registers of a stopped thread in the dump's form.
bool ReadStoppedContext(pid_t aThread, CONTEXT* aContext) {
  user_regs_struct regs;
  iovec vector = {&regs, sizeof(regs)};
  if (ptrace(PTRACE_GETREGSET, aThread, reinterpret_cast<void*>(NT_PRSTATUS), &vector) != 0) {
    return false;
  }
  memset(aContext, 0, sizeof(*aContext));
  aContext->ContextFlags = CONTEXT_FULL;
  aContext->Rax = regs.rax;
  aContext->Rcx = regs.rcx;
  aContext->Rdx = regs.rdx;
  aContext->Rbx = regs.rbx;
  aContext->Rsp = regs.rsp;
  aContext->Rbp = regs.rbp;
  aContext->Rsi = regs.rsi;
  aContext->Rdi = regs.rdi;
  aContext->R8 = regs.r8;
  aContext->R9 = regs.r9;
  aContext->R10 = regs.r10;
  aContext->R11 = regs.r11;
  aContext->R12 = regs.r12;
  aContext->R13 = regs.r13;
  aContext->R14 = regs.r14;
  aContext->R15 = regs.r15;
  aContext->Rip = regs.rip;
  aContext->EFlags = DWORD(regs.eflags);
  aContext->SegCs = WORD(regs.cs);
  aContext->SegSs = WORD(regs.ss);
  aContext->SegDs = WORD(regs.ds);
  aContext->SegEs = WORD(regs.es);
  aContext->SegFs = WORD(regs.fs);
  aContext->SegGs = WORD(regs.gs);
  user_fpregs_struct fp;
  static_assert(sizeof(fp) == sizeof(aContext->FltSave));
  iovec fpVector = {&fp, sizeof(fp)};
  if (ptrace(PTRACE_GETREGSET, aThread, reinterpret_cast<void*>(NT_PRFPREG), &fpVector) == 0) {
    memcpy(aContext->FltSave, &fp, sizeof(fp));
    aContext->MxCsr = fp.mxcsr;
  }
  return true;
}

// Waits until the attached thread stops, at most until aDeadline; the signal it stopped with (0
// for the interrupt or a group stop), or -1 when it did not stop in time or ended. Only stops
// are waited for, so the exit of a thread that is also a child of this process stays for its
// owner to collect.
int WaitForStop(pid_t aThread, int64_t aDeadline) {
  for (;;) {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    if (waitid(P_PID, id_t(aThread), &info, WSTOPPED | WNOHANG | __WALL) != 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (info.si_pid == 0) {
      if (MonotonicNs() >= aDeadline) return -1;
      timespec pause = {0, 200'000};
      nanosleep(&pause, nullptr);
      continue;
    }
    if (info.si_code != CLD_TRAPPED && info.si_code != CLD_STOPPED) return -1;
    // si_status holds the stop's event above the signal, as the wait status does.
    if ((info.si_status >> 8) == PTRACE_EVENT_STOP) return 0;
    return info.si_status & 0x7f;
  }
}

// Attaches to aThread, stops it and reads its registers into aSlot; on failure the thread is let
// go and false returned. A stopped thread stays stopped until ReleaseThreads.
bool StopAndRead(pid_t aThread, int64_t aDeadline, ThreadSlot& aSlot) {
  aSlot.mPending = -1;
  if (ptrace(PTRACE_SEIZE, aThread, nullptr, nullptr) != 0) return false;
  int pending = -1;
  if (ptrace(PTRACE_INTERRUPT, aThread, nullptr, nullptr) == 0) {
    pending = WaitForStop(aThread, aDeadline);
  }
  if (pending < 0) {
    // Only a stopped thread can be let go: one that is slow to stop is waited for a while longer
    // (it stays traced, and stops for good, if it never does before the wait ends).
    pending = WaitForStop(aThread, MonotonicNs() + kLateStopBudgetNs);
    if (pending >= 0) {
      (void)ptrace(PTRACE_DETACH, aThread, nullptr,  // it runs on even when this fails
                   reinterpret_cast<void*>(intptr_t(pending)));
    }
    return false;
  }
  if (!ReadStoppedContext(aThread, &aSlot.mContext)) {
    (void)ptrace(PTRACE_DETACH, aThread, nullptr,  // it runs on even when this fails
                 reinterpret_cast<void*>(intptr_t(pending)));
    return false;
  }
  aSlot.mId = uint32_t(aThread);
  aSlot.mPending = pending;
  return true;
}

// Lets every stopped thread of the snapshot go on, with the signal it stopped for when that was
// not ours.
void ReleaseThreads(size_t aCount) {
  for (size_t i = 0; i < aCount; ++i) {
    ThreadSlot& thread = ThreadAt(i);
    if (thread.mPending < 0) continue;
    (void)ptrace(PTRACE_DETACH, pid_t(thread.mId), nullptr,  // it runs on even when this fails
                 reinterpret_cast<void*>(intptr_t(thread.mPending)));
    thread.mPending = -1;
  }
}

// "/proc/<pid>/task/<tid>" exists: the thread is one of that process's.
bool IsThreadOf(uint32_t aProcessId, uint32_t aThreadId) {
  char taskPath[48];
  ProcPath(taskPath, aProcessId, "task/");
  size_t at = strlen(taskPath);
  char digits[10];
  size_t count = 0;
  for (uint32_t v = aThreadId; v; v /= 10) digits[count++] = char('0' + v % 10);
  while (count) taskPath[at++] = digits[--count];
  taskPath[at] = 0;
  return access(taskPath, F_OK) == 0;
}

// Stops every thread of aProcessId not yet in the snapshot and not aLeftOut, appending each to
// the snapshot (up to kMaxDumpThreads); threads that cannot be stopped are left out. The task
// directory is read with getdents64 so that nothing is allocated.
void StopOtherThreads(uint32_t aProcessId, uint32_t aLeftOut, int64_t aDeadline) {
  char taskPath[32];
  ProcPath(taskPath, aProcessId, "task");
  int directory = open(taskPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return;
  alignas(8) char entries[4096];
  for (;;) {
    long got = syscall(SYS_getdents64, directory, entries, sizeof(entries));
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      uint16_t recordLength;
      memcpy(&recordLength, entries + at + 16, 2);
      const char* name = entries + at + 19;
      at += recordLength;
      uint32_t id = 0;
      bool numeric = *name != 0;
      for (const char* p = name; *p; ++p) {
        if (*p < '0' || *p > '9' || id > uint32_t(INT32_MAX) / 10) {
          numeric = false;
          break;
        }
        id = id * 10 + uint32_t(*p - '0');
      }
      if (!numeric || id == 0 || id == aLeftOut) continue;
      bool listed = false;
      for (size_t i = 0; i < sSnapshot->mCount && !listed; ++i) {
        listed = ThreadAt(i).mId == id;
      }
      if (listed || sSnapshot->mCount == kMaxDumpThreads) continue;
      if (StopAndRead(pid_t(id), aDeadline, sSnapshot->mThreads[sSnapshot->mCount])) {
        ++sSnapshot->mCount;
      }
    }
  }
  (void)close(directory);  // read-only
}

// The tracer: a copy of this process that stops the process's other threads, reads their
// registers into the shared snapshot and lets them go again. A process cannot trace its own
// threads, so this is how a dump of this process gets them. It runs on a plain clone (no fork
// handlers, which could wait on locks the crashed process holds) and uses system calls only.
[[noreturn]] void RunTracer(uint32_t aProcessId, uint32_t aLeftOut, int aGo, int aDone) {
  char byte = 0;
  ssize_t got;
  do {
    got = read(aGo, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1) {
    StopOtherThreads(aProcessId, aLeftOut, MonotonicNs() + kStopBudgetNs);
    ReleaseThreads(sSnapshot->mCount);
    byte = 'y';
    (void)write(aDone, &byte, 1);  // the dumping thread reads this or times out
  }
  _exit(0);
}

// Adds this process's other threads to the snapshot through a tracer process; the snapshot
// keeps its first thread only when the tracer cannot run or is refused.
void AddOwnThreads(uint32_t aLeftOut) {
  int go[2], done[2];
  if (pipe2(go, O_CLOEXEC) != 0) return;
  if (pipe2(done, O_CLOEXEC) != 0) {
    (void)close(go[0]);  // our own pipe: closing cannot lose anything
    (void)close(go[1]);
    return;
  }
  uint32_t self = uint32_t(getpid());
  pid_t tracer = pid_t(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (tracer == 0) {
    (void)close(go[1]);
    (void)close(done[0]);
    RunTracer(self, aLeftOut, go[0], done[1]);
  }
  (void)close(go[0]);
  (void)close(done[1]);
  bool finished = false;
  if (tracer > 0) {
    // Where the kernel lets only ancestors trace, the tracer must be named (EINVAL elsewhere).
    bool named = prctl(PR_SET_PTRACER, tracer, 0, 0, 0) == 0;
    char byte = 'g';
    if (write(go[1], &byte, 1) == 1) {
      pollfd wait = {done[0], POLLIN, 0};
      int64_t deadline = MonotonicNs() + int64_t(kTracerWaitMs) * 1'000'000;
      for (;;) {
        int64_t left = (deadline - MonotonicNs()) / 1'000'000;
        if (left <= 0) break;
        int ready = poll(&wait, 1, int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 1) finished = read(done[0], &byte, 1) == 1 && byte == 'y';
        break;
      }
    }
    // A tracer that did not finish in time ends now; the kernel lets its threads go.
    if (!finished) (void)kill(tracer, SIGKILL);
    int status;
    while (waitpid(tracer, &status, 0) < 0 && errno == EINTR) {
    }
    if (named) (void)prctl(PR_SET_PTRACER, 0, 0, 0, 0);  // nothing to undo when it fails
  }
  (void)close(go[1]);  // our own pipe
  (void)close(done[0]);
  if (!finished) sSnapshot->mCount = 1;
}

struct DumpOptions {
  const EXCEPTION_RECORD* mRecord;  // null: no exception stream
  uint32_t mProcessId;              // 0: this process
  const AppMemoryRegion* mAppMemory;
  size_t mAppMemoryCount;
};

// Writes the dump of the snapshot's aThreadCount threads; the first is the exception's.
bool WriteSnapshot(HANDLE aFile, size_t aThreadCount, const DumpOptions& aOptions) {
  const EXCEPTION_RECORD* record = aOptions.mRecord;
  ReadMaps(aOptions.mProcessId, aThreadCount);

  // Each thread's stack: from just below the stack pointer (its red zone) upwards. Without a
  // readable copy of this process's memory only the first thread's stack is read, in place.
  size_t regionCount = aOptions.mAppMemoryCount;
  uint64_t stackLow[kMaxDumpThreads], stackHigh[kMaxDumpThreads];
  for (size_t i = 0; i < aThreadCount; ++i) {
    const ThreadSlot& thread = ThreadAt(i);
    uint64_t rsp = thread.mContext.Rsp;
    stackLow[i] = stackHigh[i] = 0;
    if (thread.mStackEnd <= thread.mStackStart || (i > 0 && sOtherMemory < 0)) continue;
    uint64_t low = rsp >= thread.mStackStart + kRedZone ? rsp - kRedZone : thread.mStackStart;
    low &= ~uint64_t(15);
    if (low < thread.mStackStart) low = thread.mStackStart;
    stackLow[i] = low;
    stackHigh[i] =
        thread.mStackEnd - low > kStackBytesAbove ? low + kStackBytesAbove : thread.mStackEnd;
    ++regionCount;
  }

  // Layout: every offset is known before the first byte is written.
  const uint32_t threadCount = uint32_t(aThreadCount);
  const uint32_t streamCount = record ? 5 : 4;
  uint32_t directoryRva = kHeaderSize;
  uint32_t systemInfoRva = directoryRva + streamCount * kDirectoryEntrySize;
  uint32_t exceptionRva = systemInfoRva + kSystemInfoSize;
  uint32_t threadListRva = exceptionRva + (record ? kExceptionStreamSize : 0);
  uint32_t threadListSize = 4 + threadCount * kThreadSize;
  uint32_t contextRva = (threadListRva + threadListSize + 15) & ~15u;
  uint32_t moduleListRva = contextRva + threadCount * uint32_t(sizeof(CONTEXT));
  uint32_t moduleListSize = 4 + uint32_t(sModuleCount) * kModuleSize;
  uint32_t namesRva = moduleListRva + moduleListSize;
  uint32_t namesSize = 0;
  for (size_t i = 0; i < sModuleCount; ++i) namesSize += 4 + sModules[i].mNameLength * 2 + 2;
  uint32_t versionStringRva = namesRva + namesSize;  // the empty service-pack string
  uint32_t memoryListRva = versionStringRva + 8;
  uint32_t memoryListSize = 4 + uint32_t(regionCount) * kMemoryDescriptorSize;
  uint32_t memoryDataRva = memoryListRva + memoryListSize;

  DumpOut out(aFile);
  // Header.
  out.U32(kSignature);
  out.U32(kVersion);
  out.U32(streamCount);
  out.U32(directoryRva);
  out.U32(0);  // checksum
  out.U32(uint32_t(time(nullptr)));
  out.U64(0);  // flags: the normal dump
  // Directory.
  out.U32(kSystemInfoStream);
  out.Location(kSystemInfoSize, systemInfoRva);
  if (record) {
    out.U32(kExceptionStream);
    out.Location(kExceptionStreamSize, exceptionRva);
  }
  out.U32(kThreadListStream);
  out.Location(threadListSize, threadListRva);
  out.U32(kModuleListStream);
  out.Location(moduleListSize, moduleListRva);
  out.U32(kMemoryListStream);
  out.Location(memoryListSize, memoryListRva);
  // System information.
  SYSTEM_INFO system;
  memset(&system, 0, sizeof(system));
  GetSystemInfo(&system);
  out.U16(kArchitectureAmd64);
  out.U16(system.wProcessorLevel);
  out.U16(system.wProcessorRevision);
  out.Byte(uint8_t(system.dwNumberOfProcessors > 255 ? 255 : system.dwNumberOfProcessors));
  out.Byte(1);     // a workstation
  out.U32(10);     // major version
  out.U32(0);      // minor version
  out.U32(19045);  // build number
  out.U32(2);      // the NT platform
  out.U32(versionStringRva);
  out.U16(0);  // suite mask
  out.U16(0);
  out.Zeros(24);  // processor information
  if (record) {
    out.U32(FirstThread().mId);
    out.U32(0);
    out.U32(record->ExceptionCode);
    out.U32(record->ExceptionFlags);
    out.U64(0);  // no nested record
    out.U64(uint64_t(reinterpret_cast<uintptr_t>(record->ExceptionAddress)));
    out.U32(record->NumberParameters);
    out.U32(0);
    for (int i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i) {
      out.U64(record->ExceptionInformation[i]);
    }
    out.Location(sizeof(CONTEXT), contextRva);
  }
  // Thread list, then the contexts in the same order; stacks lead the memory data.
  out.U32(threadCount);
  uint32_t dataRva = memoryDataRva;
  for (size_t i = 0; i < aThreadCount; ++i) {
    uint32_t stackSize = uint32_t(stackHigh[i] - stackLow[i]);
    out.U32(ThreadAt(i).mId);
    out.U32(0);     // suspend count
    out.U32(0x20);  // normal priority class
    out.U32(0);
    out.U64(0);  // no thread environment block
    out.U64(stackLow[i]);
    out.Location(stackSize, stackSize ? dataRva : 0);
    out.Location(sizeof(CONTEXT), contextRva + uint32_t(i * sizeof(CONTEXT)));
    dataRva += stackSize;
  }
  out.Zeros(contextRva - (threadListRva + threadListSize));
  for (size_t i = 0; i < aThreadCount; ++i) out.Bytes(&ThreadAt(i).mContext, sizeof(CONTEXT));
  // Modules.
  out.U32(uint32_t(sModuleCount));
  uint32_t nameRva = namesRva;
  for (size_t i = 0; i < sModuleCount; ++i) {
    const Module& module = sModules[i];
    out.U64(module.mBase);
    out.U32(uint32_t(module.mEnd - module.mBase));
    out.U32(0);  // checksum
    out.U32(0);  // time stamp
    out.U32(nameRva);
    out.Zeros(52);  // no version information
    out.Location(0, 0);
    out.Location(0, 0);
    out.U64(0);
    out.U64(0);
    nameRva += 4 + module.mNameLength * 2 + 2;
  }
  for (size_t i = 0; i < sModuleCount; ++i) {
    out.U32(sModules[i].mNameLength * 2);
    out.Bytes(sModules[i].mName, sModules[i].mNameLength * 2 + 2);
  }
  out.U32(0);
  out.U16(0);
  out.U16(0);  // padding to the memory list
  // Memory list, then the bytes of each region in the same order.
  out.U32(uint32_t(regionCount));
  dataRva = memoryDataRva;
  for (size_t i = 0; i < aThreadCount; ++i) {
    if (stackHigh[i] == stackLow[i]) continue;
    out.U64(stackLow[i]);
    out.Location(uint32_t(stackHigh[i] - stackLow[i]), dataRva);
    dataRva += uint32_t(stackHigh[i] - stackLow[i]);
  }
  for (size_t i = 0; i < aOptions.mAppMemoryCount; ++i) {
    out.U64(aOptions.mAppMemory[i].mAddress);
    out.Location(uint32_t(aOptions.mAppMemory[i].mLength), dataRva);
    dataRva += uint32_t(aOptions.mAppMemory[i].mLength);
  }
  for (size_t i = 0; i < aThreadCount; ++i) {
    if (stackHigh[i] > stackLow[i]) out.Memory(stackLow[i], stackHigh[i] - stackLow[i]);
  }
  for (size_t i = 0; i < aOptions.mAppMemoryCount; ++i) {
    out.Memory(aOptions.mAppMemory[i].mAddress, aOptions.mAppMemory[i].mLength);
  }
  out.Flush();
  return !out.Failed();
}

// A dump of this process: aContext is aThreadId's, the others are added where they can be.
bool WriteOwnDump(HANDLE aFile, uint32_t aThreadId, const CONTEXT& aContext,
                  const DumpOptions& aOptions, uint32_t aLeftOut) {
  size_t count = 1;
  ThreadSlot& first = MapSnapshot() ? sSnapshot->mThreads[0] : sFallbackThread;
  first.mId = aThreadId;
  first.mPending = -1;
  first.mContext = aContext;
  if (sSnapshot) {
    sSnapshot->mCount = 1;
    AddOwnThreads(aLeftOut);
    count = sSnapshot->mCount;
  }
  // Read through the process's memory file so that a stack that went away reads as zeros.
  sOtherMemory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  bool written = WriteSnapshot(aFile, count, aOptions);
  if (sOtherMemory >= 0) (void)close(sOtherMemory);  // read-only
  sOtherMemory = -1;
  return written;
}

}  // namespace

bool WriteMinidump(HANDLE aFile, const MinidumpRequest& aRequest) {
  DumpOptions options = {aRequest.mException->ExceptionRecord, 0, aRequest.mAppMemory,
                         aRequest.mAppMemoryCount};
  return WriteOwnDump(aFile, aRequest.mThreadId, *aRequest.mException->ContextRecord, options,
                      aRequest.mLeftOutThreadId);
}

bool WriteMinidumpOfThread(HANDLE aFile, uint32_t aProcessId, uint32_t aThreadId,
                           uint32_t aLeftOutThreadId) {
  DumpOptions options = {nullptr, aProcessId, nullptr, 0};
  if (aProcessId == uint32_t(getpid())) {
    CONTEXT context;
    RtlCaptureContext(&context);
    options.mProcessId = 0;
    return WriteOwnDump(aFile, aThreadId, context, options, aLeftOutThreadId);
  }
  if (aProcessId == 0 || aProcessId > uint32_t(INT32_MAX) || aThreadId == 0 ||
      aThreadId > uint32_t(INT32_MAX) || !MapSnapshot()) {
    return false;
  }
  // The thread must be one of that process's: a thread id alone could name any process.
  if (!IsThreadOf(aProcessId, aThreadId)) return false;
  int64_t deadline = MonotonicNs() + kStopBudgetNs;
  sSnapshot->mCount = 0;
  if (!StopAndRead(pid_t(aThreadId), deadline, sSnapshot->mThreads[0])) return false;
  sSnapshot->mCount = 1;
  StopOtherThreads(aProcessId, 0, deadline);
  bool written = false;
  char memoryPath[32];
  ProcPath(memoryPath, aProcessId, "mem");
  sOtherMemory = open(memoryPath, O_RDONLY | O_CLOEXEC);
  if (sOtherMemory >= 0) {
    written = WriteSnapshot(aFile, sSnapshot->mCount, options);
    (void)close(sOtherMemory);  // read-only
    sOtherMemory = -1;
  }
  ReleaseThreads(sSnapshot->mCount);
  return written;
}

}  // namespace Mayday
