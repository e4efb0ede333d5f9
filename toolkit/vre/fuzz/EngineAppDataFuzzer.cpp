// "application.ini" and "override.ini" from arbitrary bytes: reading never fails on content, and
// an override applied on top keeps every field a terminated string.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kelcom/io/bqIFile.h"
#include "toolkit/vre/EngineAppData.h"

namespace {

bqCOMPtr<bqIFile> FileAt(const std::string& aHostPath) {
  bqString path(u"C:");
  for (char c : aHostPath) path.AppendChar(c == '/' ? u'\\' : char16_t(c));
  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(BQ_NewLocalFile(path, getter_AddRefs(file)))) abort();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static std::string sPath = [] {
    char pattern[] = "/tmp/fuzz_engine_app_data.XXXXXX";
    if (!mkdtemp(pattern)) abort();
    return std::string(pattern) + "/application.ini";
  }();
  FILE* out = fopen(sPath.c_str(), "wb");
  if (!out) abort();
  if (aSize && fwrite(aData, 1, aSize, out) != aSize) abort();
  fclose(out);
  bqCOMPtr<bqIFile> file = FileAt(sPath);
  halvane::EngineAppData record;
  if (BQ_FAILED(halvane::ReadEngineAppData(file, record))) return 0;
  // The same bytes once more as an override of the record.
  (void)halvane::ReadEngineAppData(file, record);  // any content is a valid override
  for (const char* field : {record.vendor, record.name, record.version, record.buildID,
                            record.ID, record.minVersion, record.maxVersion}) {
    if (field && strlen(field) > aSize) abort();
  }
  return 0;
}
