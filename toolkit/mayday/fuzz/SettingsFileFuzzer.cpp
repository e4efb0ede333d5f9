// The crash-report settings file may hold anything: reading it must answer, and a write over it
// must leave a file that reads back the value written.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"
#include "toolkit/mayday/ExceptionHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const std::string path = "/tmp/mayday-settings-fuzz." + std::to_string(getpid());
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  fwrite(aData, 1, aSize, file);
  fclose(file);
  bqString wide;
  AssignUtf8AsUtf16(wide, std::span<const char>(path.data(), path.size()));
  bool submit = false;
  if (BQ_FAILED(Mayday::detail::AccessSubmitReportsSetting(wide, nullptr, &submit))) return 0;
  const bool value = !submit;
  if (BQ_SUCCEEDED(Mayday::detail::AccessSubmitReportsSetting(wide, &value, nullptr))) {
    bool reread = submit;
    HLV_RELEASE_ASSERT(
        BQ_SUCCEEDED(Mayday::detail::AccessSubmitReportsSetting(wide, nullptr, &reread)));
    HLV_RELEASE_ASSERT(reread == value);
  }
  return 0;
}
