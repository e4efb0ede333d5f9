// The hives behind the predefined keys: the current user's file-backed store, the computed
// read-only machine hive, and the empty classes root.
#ifndef PLATFORM_WIN_POSIX_REGISTRYHIVES_H_
#define PLATFORM_WIN_POSIX_REGISTRYHIVES_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "platform/win/posix/RegistryStore.h"

namespace winpal {

// What the machine hive reports about the host; empty texts and a zero speed are left out.
struct MachineFacts {
  std::string mCpuVendor;  // "vendor_id" of the cpuinfo file
  std::string mCpuName;    // "model name"
  uint32_t mCpuMhz = 0;    // "cpu MHz", rounded
  std::string mProductName;
};

// Reads the facts from a cpuinfo-format file and a DMI product-name file (missing files give
// empty facts).
MachineFacts ReadMachineFacts(const std::string& aCpuInfoPath, const std::string& aProductPath);

// The sealed machine hive: "HARDWARE\DESCRIPTION\System\CentralProcessor\0" ("~MHz",
// "VendorIdentifier", "ProcessorNameString"), "SYSTEM\CurrentControlSet\Control\SystemInformation"
// ("SystemProductName") and "SOFTWARE\Microsoft\Windows NT\CurrentVersion" (version numbers, no
// "InstallDate"); no prefetch parameters.
std::unique_ptr<RegistryStore> BuildMachineHive(const MachineFacts& aFacts);

}  // namespace winpal

#endif  // PLATFORM_WIN_POSIX_REGISTRYHIVES_H_
