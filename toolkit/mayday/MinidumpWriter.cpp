#include "toolkit/mayday/MinidumpWriter.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ptrace.h>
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
uint64_t sStackStart, sStackEnd;
char sMapsChunk[4096];
char sLine[1024];
// The memory of the process being dumped when it is not this one ("/proc/<pid>/mem"), else -1.
int sOtherMemory = -1;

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

void TakeMapsLine(const char* aLine, size_t aLength, uint64_t aStackPointer) {
  const char* cursor = aLine;
  const char* end = aLine + aLength;
  uint64_t start, stop, offset;
  if (!ParseHex(cursor, end, &start) || cursor >= end || *cursor++ != '-' ||
      !ParseHex(cursor, end, &stop)) {
    return;
  }
  if (aStackPointer >= start && aStackPointer < stop) {
    sStackStart = start;
    sStackEnd = stop;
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

void ReadMaps(uint32_t aProcessId, uint64_t aStackPointer) {
  sModuleCount = 0;
  sStackStart = sStackEnd = 0;
  char16_t path[32];
  ProcPath(path, aProcessId, "maps");
  HANDLE maps = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (maps == INVALID_HANDLE_VALUE) return;
  size_t lineLength = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(maps, sMapsChunk, sizeof(sMapsChunk), &got, nullptr) || got == 0) break;
    for (DWORD i = 0; i < got; ++i) {
      if (sMapsChunk[i] == '\n') {
        TakeMapsLine(sLine, lineLength, aStackPointer);
        lineLength = 0;
      } else if (lineLength < sizeof(sLine)) {
        sLine[lineLength++] = sMapsChunk[i];
      }
    }
  }
  if (lineLength) TakeMapsLine(sLine, lineLength, aStackPointer);
  (void)CloseHandle(maps);  // a read-only handle: nothing is lost if closing fails
}

}  // namespace

bool WriteMinidump(HANDLE aFile, const MinidumpRequest& aRequest) {
  const CONTEXT& context = *aRequest.mException->ContextRecord;
  const EXCEPTION_RECORD* record = aRequest.mException->ExceptionRecord;
  ReadMaps(aRequest.mProcessId, context.Rsp);

  // The crashing thread's stack: from just below the stack pointer (its red zone) upwards.
  uint64_t stackLow = 0, stackHigh = 0;
  if (sStackEnd > sStackStart) {
    stackLow = context.Rsp >= sStackStart + kRedZone ? context.Rsp - kRedZone : sStackStart;
    stackLow &= ~uint64_t(15);
    if (stackLow < sStackStart) stackLow = sStackStart;
    stackHigh = sStackEnd - stackLow > kStackBytesAbove ? stackLow + kStackBytesAbove : sStackEnd;
  }
  size_t regionCount = (stackHigh > stackLow ? 1 : 0) + aRequest.mAppMemoryCount;

  // Layout: every offset is known before the first byte is written.
  const uint32_t streamCount = record ? 5 : 4;
  uint32_t directoryRva = kHeaderSize;
  uint32_t systemInfoRva = directoryRva + streamCount * kDirectoryEntrySize;
  uint32_t exceptionRva = systemInfoRva + kSystemInfoSize;
  uint32_t threadListRva = exceptionRva + (record ? kExceptionStreamSize : 0);
  uint32_t contextRva = (threadListRva + 4 + kThreadSize + 15) & ~15u;
  uint32_t moduleListRva = contextRva + sizeof(CONTEXT);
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
  out.Location(4 + kThreadSize, threadListRva);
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
    out.U32(aRequest.mThreadId);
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
  // Thread list: the crashing thread.
  out.U32(1);
  out.U32(aRequest.mThreadId);
  out.U32(0);     // suspend count
  out.U32(0x20);  // normal priority class
  out.U32(0);
  out.U64(0);  // no thread environment block
  out.U64(stackLow);
  out.Location(uint32_t(stackHigh - stackLow), memoryDataRva);
  out.Location(sizeof(CONTEXT), contextRva);
  out.Zeros(contextRva - (threadListRva + 4 + kThreadSize));
  out.Bytes(&context, sizeof(CONTEXT));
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
  uint32_t dataRva = memoryDataRva;
  if (stackHigh > stackLow) {
    out.U64(stackLow);
    out.Location(uint32_t(stackHigh - stackLow), dataRva);
    dataRva += uint32_t(stackHigh - stackLow);
  }
  for (size_t i = 0; i < aRequest.mAppMemoryCount; ++i) {
    out.U64(aRequest.mAppMemory[i].mAddress);
    out.Location(uint32_t(aRequest.mAppMemory[i].mLength), dataRva);
    dataRva += uint32_t(aRequest.mAppMemory[i].mLength);
  }
  if (stackHigh > stackLow) out.Memory(stackLow, stackHigh - stackLow);
  for (size_t i = 0; i < aRequest.mAppMemoryCount; ++i) {
    out.Memory(aRequest.mAppMemory[i].mAddress, aRequest.mAppMemory[i].mLength);
  }
  out.Flush();
  return !out.Failed();
}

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

// Waits for the attached thread's stop; the signal it stopped with (0 for the interrupt),
// or -1 when it ended instead.
int WaitForStop(pid_t aThread) {
  for (;;) {
    int status = 0;
    pid_t got = waitpid(aThread, &status, __WALL);
    if (got < 0 && errno == EINTR) continue;
    if (got != aThread || !WIFSTOPPED(status)) return -1;
    // A group stop or the interrupt's own stop delivers nothing; another signal is given back.
    int signal = WSTOPSIG(status);
    if ((status >> 16) == PTRACE_EVENT_STOP || signal == SIGTRAP) return 0;
    return signal;
  }
}

}  // namespace

bool WriteMinidumpOfThread(HANDLE aFile, uint32_t aProcessId, uint32_t aThreadId) {
  CONTEXT context;
  EXCEPTION_POINTERS pointers = {nullptr, &context};
  if (aProcessId == uint32_t(getpid())) {
    RtlCaptureContext(&context);
    MinidumpRequest request = {DWORD(aThreadId), &pointers, nullptr, 0, 0};
    return WriteMinidump(aFile, request);
  }
  if (aProcessId == 0 || aProcessId > uint32_t(INT32_MAX) || aThreadId == 0 ||
      aThreadId > uint32_t(INT32_MAX)) {
    return false;
  }
  // The thread must be one of that process's: a thread id alone could name any process.
  char taskPath[48];
  ProcPath(taskPath, aProcessId, "task/");
  size_t at = strlen(taskPath);
  char digits[10];
  size_t count = 0;
  for (uint32_t v = aThreadId; v; v /= 10) digits[count++] = char('0' + v % 10);
  while (count) taskPath[at++] = digits[--count];
  taskPath[at] = 0;
  if (access(taskPath, F_OK) != 0) return false;

  pid_t thread = pid_t(aThreadId);
  if (ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) != 0) return false;
  int pending = -1;
  if (ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) == 0) pending = WaitForStop(thread);
  if (pending < 0) {
    (void)ptrace(PTRACE_DETACH, thread, nullptr, nullptr);  // it ended or is already gone
    return false;
  }
  bool written = false;
  if (ReadStoppedContext(thread, &context)) {
    char memoryPath[32];
    ProcPath(memoryPath, aProcessId, "mem");
    sOtherMemory = open(memoryPath, O_RDONLY | O_CLOEXEC);
    if (sOtherMemory >= 0) {
      MinidumpRequest request = {DWORD(aThreadId), &pointers, nullptr, 0, aProcessId};
      written = WriteMinidump(aFile, request);
      (void)close(sOtherMemory);  // read-only
      sOtherMemory = -1;
    }
  }
  // Let it go on, with the signal it stopped for when that was not ours.
  (void)ptrace(PTRACE_DETACH, thread, nullptr,  // it runs on even when this fails
               reinterpret_cast<void*>(intptr_t(pending)));
  return written;
}

}  // namespace Mayday
