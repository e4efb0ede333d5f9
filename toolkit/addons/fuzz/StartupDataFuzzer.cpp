// Feeds arbitrary payloads to the start-up data reader: the bytes become the payload of a
// container, which is decoded, parsed and checked against the file system (paths that cannot be
// files fail the walk). The reader must answer with a result and never write the summary.
#include <stddef.h>
#include <stdint.h>

#include <span>

#include "kelcom/encoding/Lz4Container.h"
#include "toolkit/addons/StartupData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  bqTArray<uint8_t> packed;
  if (BQ_FAILED(halvane::EncodeLz4Container(
          std::span<const char>(reinterpret_cast<const char*>(aData), aSize),
          halvane::kLz4ContainerMagic, packed))) {
    return 0;
  }
  halvane::addons::StartupData data;
  // Every result is acceptable; only crashes and overruns are findings.
  (void)halvane::addons::ReadStartupDataFromBytes(
      std::span<const char>(reinterpret_cast<const char*>(packed.Elements()), packed.Length()),
      data);
  return 0;
}
