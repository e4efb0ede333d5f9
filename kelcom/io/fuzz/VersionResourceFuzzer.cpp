// Arbitrary file bytes through the version-resource reader: it finds a resource inside them or
// refuses, and queries of a found block stay inside it.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const std::string sPath = "/tmp/version-fuzz-" + std::to_string(getpid()) + ".exe";
  FILE* file = fopen(sPath.c_str(), "wb");
  if (!file) {
    return 0;
  }
  fwrite(aData, 1, aSize, file);
  fclose(file);
  std::u16string windows = u"C:";
  for (char c : sPath) {
    windows.push_back(c == '/' ? u'\\' : char16_t(c));
  }
  const LPCWSTR path = reinterpret_cast<LPCWSTR>(windows.c_str());
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0 || size > aSize) {
    if (size > aSize) {
      __builtin_trap();
    }
    return 0;
  }
  std::vector<uint8_t> block(size);
  if (!GetFileVersionInfoW(path, 0, size, block.data())) {
    return 0;
  }
  for (const char16_t* query : {u"\\", u"\\VarFileInfo\\Translation",
                                u"\\StringFileInfo\\040904b0\\ProductVersion"}) {
    void* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), reinterpret_cast<LPCWSTR>(query), &value, &length) &&
        (static_cast<uint8_t*>(value) < block.data() ||
         static_cast<uint8_t*>(value) > block.data() + block.size())) {
      __builtin_trap();
    }
  }
  return 0;
}
