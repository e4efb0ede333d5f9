// The computed machine hive, from /proc/cpuinfo and the DMI product name.

#include <stdio.h>
#include <stdlib.h>

#include <cmath>

#include "platform/win/posix/CodePageTables.h"
#include "platform/win/posix/RegistryHives.h"

namespace winpal {

namespace {

// The two value types this file writes. SetString and SetDword each fix one of them, so the type
// always fits the byte layout they build.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegDword = 4;

std::string Trim(std::string aText) {
  size_t start = aText.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return std::string();
  size_t end = aText.find_last_not_of(" \t\r\n");
  return aText.substr(start, end - start + 1);
}

// Reads until fread returns nothing instead of asking for a size first, because files under /proc
// report a size of 0. The cap is tested after each read: once 1 MiB has been gathered, the next
// chunk is dropped and the loop ends.
bool ReadSmallFile(const std::string& aPath, std::string* aOut) {
  FILE* file = fopen(aPath.c_str(), "re");
  if (!file) return false;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0 && aOut->size() < (1u << 20)) {
    aOut->append(buffer, n);
  }
  fclose(file);
  return true;
}

std::u16string Widen(std::string_view aUtf8) {
  std::u16string out;
  detail::DecodeCodePage(detail::CodePage::Utf8, aUtf8, /* aStrict */ false, &out);
  return out;
}

void SetString(RegistryStore& aStore, std::u16string_view aKey, std::u16string_view aName,
               std::string_view aUtf8) {
  // The terminating NUL belongs to the stored data, so "19045" becomes 6 units, 12 bytes.
  std::u16string text = Widen(aUtf8);
  text.push_back(u'\0');
  aStore.SetValue(aKey, aName, kRegSz, reinterpret_cast<const uint8_t*>(text.data()),
                  text.size() * sizeof(char16_t));
}

void SetDword(RegistryStore& aStore, std::u16string_view aKey, std::u16string_view aName,
              uint32_t aValue) {
  // Shifting puts the low byte first whatever the host's byte order: 2400 (0x960) is stored as 60
  // 09 00 00.
  uint8_t bytes[4] = {uint8_t(aValue), uint8_t(aValue >> 8), uint8_t(aValue >> 16),
                      uint8_t(aValue >> 24)};
  aStore.SetValue(aKey, aName, kRegDword, bytes, sizeof(bytes));
}

}  // namespace

MachineFacts ReadMachineFacts(const std::string& aCpuInfoPath, const std::string& aProductPath) {
  MachineFacts facts;
  std::string text;
  // A file that can't be opened is no error: its facts stay at their defaults and BuildMachineHive
  // leaves out the matching values.
  if (ReadSmallFile(aCpuInfoPath, &text)) {
    // The first processor's block is enough: the hive describes processor 0.
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (Trim(line).empty()) {
        // A blank line ends the block only once a vendor or a name has been found, so blank lines
        // before that are passed over.
        if (!facts.mCpuVendor.empty() || !facts.mCpuName.empty()) break;
        continue;
      }
      size_t colon = line.find(':');
      // The split is at the first colon, so a value may hold further colons.
      if (colon == std::string::npos) continue;
      std::string key = Trim(line.substr(0, colon));
      std::string value = Trim(line.substr(colon + 1));
      if (key == "vendor_id" && facts.mCpuVendor.empty()) {
        facts.mCpuVendor = value;
      } else if (key == "model name" && facts.mCpuName.empty()) {
        facts.mCpuName = value;
      } else if (key == "cpu MHz" && facts.mCpuMhz == 0) {
        char* endPtr = nullptr;
        double mhz = strtod(value.c_str(), &endPtr);
        // Rejects text without a number, infinities and NaN, and bounds the value before the
        // conversion to uint32_t. "2399.998" gives 2400; "0.3" rounds to 0, which counts as
        // unknown.
        if (endPtr != value.c_str() && std::isfinite(mhz) && mhz > 0 && mhz < 1e6) {
          facts.mCpuMhz = uint32_t(std::lround(mhz));
        }
      }
    }
  }
  std::string product;
  if (ReadSmallFile(aProductPath, &product)) facts.mProductName = Trim(product);
  return facts;
}

std::unique_ptr<RegistryStore> BuildMachineHive(const MachineFacts& aFacts) {
  std::unique_ptr<RegistryStore> store = RegistryStore::InMemory();
  constexpr std::u16string_view kCpu = u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
  constexpr std::u16string_view kSystemInfo =
      u"SYSTEM\\CurrentControlSet\\Control\\SystemInformation";
  constexpr std::u16string_view kVersion = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // The keys must exist before any value is set, as SetValue creates none and answers kKeyDeleted.
  // CreateKey also makes the missing ancestors, and the keys are there even when no fact is known.
  for (std::u16string_view key : {kCpu, kSystemInfo, kVersion}) {
    store->CreateKey(u"", key, nullptr, nullptr);
  }
  if (aFacts.mCpuMhz) SetDword(*store, kCpu, u"~MHz", aFacts.mCpuMhz);
  if (!aFacts.mCpuVendor.empty()) SetString(*store, kCpu, u"VendorIdentifier", aFacts.mCpuVendor);
  if (!aFacts.mCpuName.empty()) SetString(*store, kCpu, u"ProcessorNameString", aFacts.mCpuName);
  if (!aFacts.mProductName.empty()) {
    SetString(*store, kSystemInfo, u"SystemProductName", aFacts.mProductName);
  }
  // The same Windows the version queries report.
  SetDword(*store, kVersion, u"CurrentMajorVersionNumber", 10);
  SetDword(*store, kVersion, u"CurrentMinorVersionNumber", 0);
  SetString(*store, kVersion, u"CurrentBuildNumber", "19045");
  // Sealing comes last, since a sealed store refuses writes.
  store->Seal();
  return store;
}

}  // namespace winpal
