// Arbitrary file bytes through the read path with decompression: a container is decompressed or
// refused with an error, and a decompressed buffer never claims more than it declared.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "dom/system/IOUtilsOps.h"
#include "platform/win/core/Paths.h"

using namespace halvane::dom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // A declared length is allocated in full before decompressing; large ones only slow the run.
  if (aSize >= 12 && aData[11] != 0) return 0;
  static const std::string sPath = "/tmp/ioutils-fuzz-" + std::to_string(getpid()) + ".bin";
  FILE* out = fopen(sPath.c_str(), "wb");
  if (!out) return 0;
  fwrite(aData, 1, aSize, out);
  fclose(out);
  static const std::u16string sWindows = winpal::HostPathToWindows(sPath);
  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(
          BQ_NewLocalFile(bqString(sWindows.data(), sWindows.size()), getter_AddRefs(file)))) {
    return 0;
  }
  IOResult<ScriptBuffer> read = ioutils::DoRead(file, 0, std::nullopt, true, BufferKind::String);
  if (read.IsOk()) {
    if (aSize < 12) __builtin_trap();  // shorter than the header cannot decompress
    const uint32_t declared = uint32_t(aData[8]) | uint32_t(aData[9]) << 8 |
                              uint32_t(aData[10]) << 16 | uint32_t(aData[11]) << 24;
    if (read.Value().Length() > declared) __builtin_trap();
  }
  // The same bytes straight through the container reader agree with the read.
  IOResult<ScriptBuffer> direct = ioutils::DecompressContainer(
      std::span<const char>(reinterpret_cast<const char*>(aData), aSize), BufferKind::Uint8Array);
  if (direct.IsOk() != read.IsOk()) __builtin_trap();
  return 0;
}
