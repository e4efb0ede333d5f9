// A child's reading of its identity and hand-over arguments ("-ipcHandle", "-parentPid",
// "-initialChannelId", "-prefsHandle", "-prefMapHandle") from arbitrary argument vectors. The
// input is NUL-separated arguments; "@0" to "@3" stand for the numbers of real objects made
// first (a sealed section, a section smaller than its first byte says, an unsealed file section
// and an event), so that inputs can name live handles. Whatever is taken must pass the safety
// check at its announced size, and nothing is mapped.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipc/glue/PrefHandleSerializer.h"
#include "ipc/glue/SharedMemory.h"
#include "kelcom/containers/bqID.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/core/Handles.h"
#include "platform/win/kernel32.h"

using namespace halvane::ipc;

namespace {

HANDLE UnsealedSection(uint32_t aSize) {
  int fd = memfd_create("fuzz-unsealed", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, aSize) != 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  HANDLE file = winpal::HandleFromFileDescriptor(fd, "", GENERIC_READ | GENERIC_WRITE);
  if (!file) return nullptr;
  HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  CloseHandle(file);
  return section;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  const uint32_t sealedSize = 4096u * (1u + (aData[0] & 3u));
  MutableSharedMemoryHandle sealed = MutableSharedMemoryHandle::Create(sealedSize);
  MutableSharedMemoryHandle small = MutableSharedMemoryHandle::Create(16);
  HANDLE unsealed = UnsealedSection(sealedSize);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE objects[] = {sealed.Platform(), small.Platform(), unsealed, event};

  std::vector<std::string> args = {"orlest"};
  std::string current;
  for (size_t i = 1; i < aSize && args.size() < 40; ++i) {
    if (aData[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(char(aData[i]));
    }
  }
  if (!current.empty()) args.push_back(current);
  for (std::string& arg : args) {
    size_t at;
    while ((at = arg.find('@')) != std::string::npos && at + 1 < arg.size() &&
           arg[at + 1] >= '0' && arg[at + 1] <= '3') {
      arg.replace(at, 2, std::to_string(uintptr_t(objects[arg[at + 1] - '0'])));
    }
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int argc = int(args.size());

  // The identity: what is read back is what the text said.
  if (const char* channel = FindChildArgument(argc, argv.data(), "initialchannelid")) {
    bqID id;
    if (id.ParseBraced(channel)) {
      bqID::BracedBuffer text;
      id.FormatBraced(text);
      bqID again;
      HLV_RELEASE_ASSERT(again.ParseBraced(text) && again == id);
    }
  }
  for (const char* name : {"ipchandle", "parentpid", "prefshandle", "prefmaphandle"}) {
    std::optional<HandleArgument> parsed =
        ParseHandleArgument(FindChildArgument(argc, argv.data(), name));
    if (parsed) {
      std::string text = std::to_string(parsed->mHandle) + ":" + std::to_string(parsed->mSize);
      std::optional<HandleArgument> again = ParseHandleArgument(text.c_str());
      HLV_RELEASE_ASSERT(again && again->mHandle == parsed->mHandle &&
                         again->mSize == parsed->mSize);
    }
  }

  const uint64_t mappedBefore = SharedMemoryMappedBytes();
  ReadOnlySharedMemoryHandle prefs;
  ReadOnlySharedMemoryHandle prefMap;
  if (TakeHandedOverPrefSections(argc, argv.data(), &prefs, &prefMap)) {
    HLV_RELEASE_ASSERT(prefs.Platform() == sealed.Platform() ||
                       prefMap.Platform() == sealed.Platform());
    HLV_RELEASE_ASSERT(prefs.Size() <= sealedSize && prefMap.Size() <= sealedSize);
    // The handles belong to the objects above: give them back untouched.
    (void)prefs.TakePlatformHandle().release();
    (void)prefMap.TakePlatformHandle().release();
  }
  HLV_RELEASE_ASSERT(SharedMemoryMappedBytes() == mappedBefore);
  if (unsealed) CloseHandle(unsealed);
  if (event) CloseHandle(event);
  return 0;
}
