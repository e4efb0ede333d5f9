// Feeds arbitrary bytes to the registry hive parser: whatever it accepts must be written back in
// a form that it accepts again and that writes back unchanged, so a saved hive always loads.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "platform/win/posix/RegistryStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string_view text(reinterpret_cast<const char*>(aData), aSize);
  winpal::detail::RegistryNode first;
  if (!winpal::RegistryStore::Parse(text, &first)) {
    return 0;
  }
  const std::string written = winpal::RegistryStore::Serialize(first);
  winpal::detail::RegistryNode second;
  if (!winpal::RegistryStore::Parse(written, &second) ||
      winpal::RegistryStore::Serialize(second) != written) {
    abort();
  }
  return 0;
}
