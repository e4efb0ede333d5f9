// Feeds arbitrary bytes to the checked reader of preference value text, as each of the three
// types. Whatever it accepts must lie inside the input and must read back the same after being
// written out again.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "modules/libpref/store/PrefIpcText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::span<const char> text(reinterpret_cast<const char*>(aData), aSize);
  for (PrefType type : {PrefType::String, PrefType::Int, PrefType::Bool}) {
    std::optional<PrefIpcValue> value;
    std::optional<size_t> end = PrefValueTryParseIpcText(type, text, 0, value);
    if (!end) {
      if (value) {
        abort();
      }
      continue;
    }
    if (*end > aSize || !value || value->mType != type) {
      abort();
    }
    PrefValue raw;
    switch (type) {
      case PrefType::String:
        raw.mStringVal = value->mString.get();
        break;
      case PrefType::Int:
        raw.mIntVal = value->mInt;
        break;
      default:
        raw.mBoolVal = value->mBool;
    }
    // A string with a zero byte inside cannot be written back whole.
    if (type == PrefType::String && strlen(value->mString.get()) != value->mString.Length()) {
      continue;
    }
    bqCString written;
    PrefValueAppendIpcText(raw, type, written);
    std::optional<PrefIpcValue> again;
    std::optional<size_t> againEnd = PrefValueTryParseIpcText(type, written.AsSpan(), 0, again);
    if (!againEnd || *againEnd != written.Length() || !(*again == *value)) {
      abort();
    }
  }
  return 0;
}
