/*
 * Holds one path string behind a mutex; the getter returns a copy, so a later set cannot change
 * what a caller already has.
 */
#include "platform/win/core/MachineOverlay.h"

#include <mutex>

namespace winpal {

namespace {
std::mutex sLock;
std::string& OverlayPath() {
  static auto* sPath = new std::string();  // lives as long as the process
  return *sPath;
}
}  // namespace

std::string GetMachineOverlayPath() {
  std::lock_guard<std::mutex> guard(sLock);
  return OverlayPath();
}

void SetMachineOverlayPath(const std::string& aPath) {
  std::lock_guard<std::mutex> guard(sLock);
  OverlayPath() = aPath;
}

}  // namespace winpal
