// "compatibility.ini" from arbitrary bytes: the reader never takes a file for this build unless
// it names this build's version, never calls a match a downgrade and never calls caches valid on
// a mismatch.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "kelcom/io/bqIFile.h"
#include "toolkit/vre/CompatibilityFile.h"

namespace {

bqCOMPtr<bqIFile> Directory(const std::string& aHostPath) {
  bqString path(u"C:");
  for (char c : aHostPath) path.AppendChar(c == '/' ? u'\\' : char16_t(c));
  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(BQ_NewLocalFile(path, getter_AddRefs(file)))) abort();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static std::string sRoot = [] {
    char pattern[] = "/tmp/fuzz_compatibility_file.XXXXXX";
    if (!mkdtemp(pattern)) abort();
    return std::string(pattern);
  }();
  static bqCOMPtr<bqIFile> sDir = Directory(sRoot);
  const std::string path = sRoot + "/compatibility.ini";
  FILE* out = fopen(path.c_str(), "wb");
  if (!out) abort();
  if (aSize && fwrite(aData, 1, aSize, out) != aSize) abort();
  fclose(out);

  const bqCString version("3.0.3_20261126091336/20261126091336");
  bool cachesOK = false, downgrade = false;
  bqCString last;
  const bool same = halvane::ReadCompatibilityFile(sDir, version, halvane::kOSABI, sDir, nullptr,
                                                   nullptr, &cachesOK, &downgrade, last);
  if (same && (downgrade || !last.EqualsString(version))) abort();
  if (!same && cachesOK) abort();
  return 0;
}
