#include "launcher/EngineLoader.h"

#include <elf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/win/kernel32.h"
#include "platform/win/user32.h"
#include "platform/win/winnls.h"

namespace halvane::launcher {

namespace {

constexpr char kDependentLibsList[] = "dependentlibs.list";
// The list is a few lines of file names; anything larger is not one.
constexpr DWORD kMaxListSize = 64 * 1024;
constexpr size_t kMaxPath = 32768;

// A growable UTF-16 path; the launcher has no engine strings.
struct WidePath {
  WCHAR mText[kMaxPath];
  size_t mLength = 0;

  bool Append(const WCHAR* aText, size_t aLength) {
    if (mLength + aLength + 1 > kMaxPath) return false;
    memcpy(mText + mLength, aText, aLength * sizeof(WCHAR));
    mLength += aLength;
    mText[mLength] = 0;
    return true;
  }
  bool AppendUtf8(const char* aText, int aLength) {
    int units = MultiByteToWideChar(CP_UTF8, 0, aText, aLength, nullptr, 0);
    if (units <= 0 || mLength + size_t(units) + 1 > kMaxPath) return false;
    MultiByteToWideChar(CP_UTF8, 0, aText, aLength, mText + mLength, units);
    mLength += size_t(units);
    mText[mLength] = 0;
    return true;
  }
};

// The directory of the running program, with a trailing separator.
bool ProgramDirectory(WidePath& aPath) {
  DWORD length = GetModuleFileNameW(nullptr, aPath.mText, DWORD(kMaxPath));
  if (length == 0 || length >= kMaxPath) return false;
  while (length > 0 && aPath.mText[length - 1] != u'\\') --length;
  if (length == 0) return false;
  aPath.mLength = length;
  aPath.mText[length] = 0;
  return true;
}

// Reads a whole file of at most aLimit bytes into a new terminated block.
char* ReadWholeFile(const WCHAR* aPath, DWORD aLimit, DWORD* aSize) {
  HANDLE file = CreateFileW(aPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  constexpr DWORD kChunk = 1 << 20;
  char* buffer = static_cast<char*>(malloc(kChunk));
  DWORD size = 0;
  DWORD capacity = kChunk;
  bool ok = buffer != nullptr;
  while (ok) {
    if (capacity - size < kChunk / 2) {
      char* larger = static_cast<char*>(realloc(buffer, capacity + kChunk));
      if (!larger) {
        ok = false;
        break;
      }
      buffer = larger;
      capacity += kChunk;
    }
    DWORD read = 0;
    if (!ReadFile(file, buffer + size, capacity - size - 1, &read, nullptr)) ok = false;
    if (!ok || read == 0) break;
    size += read;
    if (size > aLimit) ok = false;
  }
  CloseHandle(file);
  if (!ok) {
    free(buffer);
    return nullptr;
  }
  buffer[size] = '\0';
  *aSize = size;
  return buffer;
}

// Reads a whole file through the page cache, for a library whose layout is not known.
void ReadWholeFileAhead(HANDLE aFile) {
  constexpr DWORD kChunk = 1 << 20;
  if (char* buffer = static_cast<char*>(malloc(kChunk))) {
    DWORD read = 0;
    while (ReadFile(aFile, buffer, kChunk, &read, nullptr) && read > 0) {
    }
    free(buffer);
  }
}

// The byte ranges of a mapped shared library that the loader maps in (its loadable segments);
// the symbols and debug information that make up most of the file are never read at start-up.
// Returns the number of ranges, 0 when the file is not a well-formed 64-bit library.
size_t LoadableRanges(const uint8_t* aFile, uint64_t aSize, WIN32_MEMORY_RANGE_ENTRY* aRanges,
                      size_t aMaxRanges) {
  if (aSize < sizeof(Elf64_Ehdr) || memcmp(aFile, ELFMAG, SELFMAG) != 0 ||
      aFile[EI_CLASS] != ELFCLASS64) {
    return 0;
  }
  Elf64_Ehdr header;
  memcpy(&header, aFile, sizeof(header));
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff > aSize ||
      uint64_t(header.e_phnum) * sizeof(Elf64_Phdr) > aSize - header.e_phoff) {
    return 0;
  }
  size_t count = 0;
  for (uint16_t i = 0; i < header.e_phnum && count < aMaxRanges; ++i) {
    Elf64_Phdr segment;
    memcpy(&segment, aFile + header.e_phoff + uint64_t(i) * sizeof(Elf64_Phdr), sizeof(segment));
    if (segment.p_type != PT_LOAD || segment.p_filesz == 0 || segment.p_offset >= aSize) {
      continue;
    }
    const uint64_t length = segment.p_filesz < aSize - segment.p_offset
                                ? segment.p_filesz
                                : aSize - segment.p_offset;
    aRanges[count].VirtualAddress = const_cast<uint8_t*>(aFile + segment.p_offset);
    aRanges[count].NumberOfBytes = SIZE_T(length);
    ++count;
  }
  return count;
}

// Starts reading the parts of a library that loading it will touch, so that the loader finds
// them in the page cache: the loadable segments when the file is a library of this machine,
// else the whole file.
void ReadLibraryAhead(const WCHAR* aPath) {
  HANDLE file = CreateFileW(aPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  bool done = false;
  LARGE_INTEGER size;
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    if (HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr)) {
      if (void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)) {
        WIN32_MEMORY_RANGE_ENTRY ranges[16];
        const size_t count = LoadableRanges(static_cast<const uint8_t*>(view),
                                            uint64_t(size.QuadPart), ranges, 16);
        done = count > 0 && PrefetchVirtualMemory(GetCurrentProcess(), count, ranges, 0);
        UnmapViewOfFile(view);
      }
      CloseHandle(mapping);
    }
  }
  if (!done) ReadWholeFileAhead(file);
  CloseHandle(file);
}

// A list entry names a file in the program's directory, nothing else.
bool IsLeafName(const char* aName, size_t aLength) {
  if (aLength == 0) return false;
  if ((aLength == 1 && aName[0] == '.') || (aLength == 2 && aName[0] == '.' && aName[1] == '.')) {
    return false;
  }
  for (size_t i = 0; i < aLength; ++i) {
    if (aName[i] == '/' || aName[i] == '\\' || aName[i] == ':' || aName[i] == '\0') return false;
  }
  return true;
}

void ReportFailure(FailureReport aReport) {
  if (aReport == FailureReport::StandardError) {
    fputs("Couldn't load Kelcom.\n", stderr);
    fflush(stderr);
  } else {
    MessageBoxW(nullptr, u"Couldn't load Kelcom.\n", u"Quillfin", MB_OK | MB_ICONERROR);
  }
}

Bootstrap* LoadLibrariesAndBootstrap(ReadAhead aReadAhead) {
  WidePath directory;
  if (!ProgramDirectory(directory)) return nullptr;
  WidePath listPath = directory;
  if (!listPath.AppendUtf8(kDependentLibsList, -1)) return nullptr;
  DWORD size = 0;
  char* list = ReadWholeFile(listPath.mText, kMaxListSize, &size);
  if (!list) return nullptr;

  HMODULE last = nullptr;
  bool ok = true;
  for (char* line = list; ok && line < list + size;) {
    char* end = static_cast<char*>(memchr(line, '\n', size_t(list + size - line)));
    if (!end) end = list + size;
    char* next = end + 1;
    while (end > line && (end[-1] == '\r' || end[-1] == ' ' || end[-1] == '\t')) --end;
    size_t length = size_t(end - line);
    if (length > 0 && line[0] != '#') {
      WidePath library = directory;
      ok = IsLeafName(line, length) && library.AppendUtf8(line, int(length));
      if (ok) {
        if (aReadAhead == ReadAhead::Yes) ReadLibraryAhead(library.mText);
        last = LoadLibraryW(library.mText);
        ok = last != nullptr;
      }
    }
    line = next;
  }
  free(list);
  if (!ok || !last) return nullptr;

  auto getBootstrap = reinterpret_cast<GetBootstrapFunc>(
      reinterpret_cast<void*>(GetProcAddress(last, VRE_GET_BOOTSTRAP_NAME)));
  if (!getBootstrap) return nullptr;
  Bootstrap* bootstrap = nullptr;
  getBootstrap(&bootstrap);
  return bootstrap;
}

}  // namespace

Bootstrap* LoadEngineBootstrap(FailureReport aReport, ReadAhead aReadAhead) {
  Bootstrap* bootstrap = LoadLibrariesAndBootstrap(aReadAhead);
  if (!bootstrap) ReportFailure(aReport);
  return bootstrap;
}

}  // namespace halvane::launcher
