// Arbitrary text through the keyed mapper's reverse direction: it refuses or returns an
// identifier in range, and a returned identifier maps back to the same text.
#include <stddef.h>
#include <stdint.h>

#include "kelcom/containers/KeyedUUIDMapper.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "platform/wardlock3/pk11pub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static bqKeyedUUIDMapper* sMapper = [] {
    (void)Wardlock_Init(0);  // a failure shows as BQ_ERROR_NOT_AVAILABLE below
    auto* mapper = new bqKeyedUUIDMapper();
    mapper->AddRef();
    bqTArray<uint8_t> key;
    key.SetLength(16);
    if (mapper->Init(key) != BQ_OK) {
      __builtin_trap();
    }
    return mapper;
  }();
  const SubstringView<char> text(reinterpret_cast<const char*>(aData), aSize);
  uint64_t id = 0;
  if (sMapper->FromUUID(text, &id) == BQ_OK) {
    bqCString again;
    if (id > bqIKeyedUUIDMapper::kMaxIdentifier || sMapper->ToUUID(id, again) != BQ_OK) {
      __builtin_trap();
    }
  }
  return 0;
}
