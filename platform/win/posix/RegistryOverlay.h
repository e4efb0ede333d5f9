// The machine hive with the test overlay file laid over it, and the classes root it implies.
#ifndef PLATFORM_WIN_POSIX_REGISTRYOVERLAY_H_
#define PLATFORM_WIN_POSIX_REGISTRYOVERLAY_H_

#include <memory>
#include <string>

#include "platform/win/posix/RegistryStore.h"

namespace winpal {

struct OverlaidHives {
  std::unique_ptr<RegistryStore> mMachine;  // sealed
  std::unique_ptr<RegistryStore> mClasses;  // sealed: the machine's "SOFTWARE\Classes"
};

// Copies aBase, then the overlay file's keys and values (replacing values of the same name).
// An unreadable overlay adds nothing.
OverlaidHives BuildOverlaidHives(RegistryStore& aBase, const std::string& aOverlayPath);

// A text that changes whenever the file at aPath is replaced or rewritten; empty when missing.
std::string FileVersionStamp(const std::string& aPath);

}  // namespace winpal

#endif  // PLATFORM_WIN_POSIX_REGISTRYOVERLAY_H_
