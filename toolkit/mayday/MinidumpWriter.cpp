#include "toolkit/mayday/MinidumpWriter.h"

#include <string.h>
#include <time.h>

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
    const volatile uint8_t* bytes = reinterpret_cast<const volatile uint8_t*>(aAddress);
    for (uint64_t i = 0; i < aLength; ++i) {
      if (mCount == sizeof(mBuffer)) Flush();
      mBuffer[mCount++] = bytes[i];
      ++mWritten;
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

void ReadMaps(uint64_t aStackPointer) {
  sModuleCount = 0;
  sStackStart = sStackEnd = 0;
  HANDLE maps = CreateFileW(u"/proc/self/maps", GENERIC_READ, FILE_SHARE_READ, nullptr,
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
  const EXCEPTION_RECORD& record = *aRequest.mException->ExceptionRecord;
  ReadMaps(context.Rsp);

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
  const uint32_t streamCount = 5;
  uint32_t directoryRva = kHeaderSize;
  uint32_t systemInfoRva = directoryRva + streamCount * kDirectoryEntrySize;
  uint32_t exceptionRva = systemInfoRva + kSystemInfoSize;
  uint32_t threadListRva = exceptionRva + kExceptionStreamSize;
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
  out.U32(kExceptionStream);
  out.Location(kExceptionStreamSize, exceptionRva);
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
  // Exception.
  out.U32(aRequest.mThreadId);
  out.U32(0);
  out.U32(record.ExceptionCode);
  out.U32(record.ExceptionFlags);
  out.U64(0);  // no nested record
  out.U64(uint64_t(reinterpret_cast<uintptr_t>(record.ExceptionAddress)));
  out.U32(record.NumberParameters);
  out.U32(0);
  for (int i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i) out.U64(record.ExceptionInformation[i]);
  out.Location(sizeof(CONTEXT), contextRva);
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

}  // namespace Mayday
