// Helpers shared by the process, thread, synchronisation and memory stand-ins.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/win/core/Utf16.h"
#include "platform/win/posix/ProcShared.h"

namespace winpal::proc {

namespace {

std::mutex sSysfsLock;
// Callers hold sSysfsLock while they use the returned reference.
std::string& SysfsOverride() {
  static auto* sRoot = new std::string();
  return *sRoot;
}

}  // namespace

// Reads until end of file instead of asking for the size first, because files under /proc commonly
// report a size of zero. When the open fails, aOut is left empty.
bool ReadWholeFile(const char* aPath, std::string& aOut) {
  aOut.clear();
  int fd = open(aPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      aOut.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fd);
  return true;
}

// Returns a copy, so the caller needs no lock. An empty override selects the system path, so
// setting an empty root restores the default.
std::string SysfsCpuRoot() {
  std::lock_guard<std::mutex> lock(sSysfsLock);
  return SysfsOverride().empty() ? std::string("/sys/devices/system/cpu") : SysfsOverride();
}

void SetSysfsCpuRootForTesting(const std::string& aRoot) {
  std::lock_guard<std::mutex> lock(sSysfsLock);
  SysfsOverride() = aRoot;
}

std::string ToUtf8(const WCHAR* aText) { return Utf16ToHost(WideView(aText)); }

}  // namespace winpal::proc
