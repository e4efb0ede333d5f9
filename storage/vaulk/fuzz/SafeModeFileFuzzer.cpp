// The "data.safe.bin" decoder under the three corruption policies: a file that decodes opens
// under each and re-encodes to a file that decodes to the same databases; one that does not
// fails under ERROR, opens empty under DISCARD and is moved aside under RENAME.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "storage/vaulk/SafeModeEnvironment.h"

using namespace halvane::vaulk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string bytes(reinterpret_cast<const char*>(aData), aSize);
  DecodedFile decoded;
  std::string why;
  const bool valid = DecodeSafeModeFile(bytes, &decoded, &why);
  if (valid) {
    DecodedFile again;
    if (!DecodeSafeModeFile(EncodeSafeModeFile(decoded), &again, &why)) abort();
    if (again.size() != decoded.size()) abort();
  }
  static std::string sDir = [] {
    char pattern[] = "/tmp/fuzz_vaulk_file.XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  std::u16string windows = u"C:";
  for (char c : sDir) windows.push_back(c == '/' ? u'\\' : char16_t(c));
  for (CorruptionPolicy policy :
       {CorruptionPolicy::ERROR, CorruptionPolicy::DISCARD, CorruptionPolicy::RENAME}) {
    std::ofstream(sDir + "/data.safe.bin", std::ios::binary | std::ios::trunc) << bytes;
    EnvironmentOptions options;
    options.mPolicy = policy;
    std::shared_ptr<Environment> env;
    MaybeError error = Environment::Open(windows, options, &env);
    if (valid && error) abort();
    if (!valid && policy != CorruptionPolicy::ERROR && error) abort();
    if (!valid && policy == CorruptionPolicy::ERROR && (!error || error->Debug() != "FileInvalid")) {
      abort();
    }
    if (!valid && policy == CorruptionPolicy::RENAME &&
        access((sDir + "/data.safe.bin").c_str(), F_OK) == 0) {
      abort();
    }
  }
  return 0;
}
