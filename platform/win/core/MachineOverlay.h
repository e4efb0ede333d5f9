// An optional registry file laid over the computed machine hive, for tests that need machine
// keys this host does not have (installed applications, classes, input processors). The file has
// the user registry's format; its keys and values are read-only through HKEY_LOCAL_MACHINE, and
// its "SOFTWARE\Classes" key is what HKEY_CLASSES_ROOT shows. The file is read again whenever it
// changes.
#ifndef PLATFORM_WIN_CORE_MACHINEOVERLAY_H_
#define PLATFORM_WIN_CORE_MACHINEOVERLAY_H_

#include <string>

namespace winpal {

// The host path of the overlay file; empty (the default) for none.
std::string GetMachineOverlayPath();
void SetMachineOverlayPath(const std::string& aPath);

}  // namespace winpal

#endif  // PLATFORM_WIN_CORE_MACHINEOVERLAY_H_
