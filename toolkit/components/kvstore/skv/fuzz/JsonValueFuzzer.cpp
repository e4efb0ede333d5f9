// The store's JSON reader on any text (depth 128, trailing blanks, strict rules): it accepts or
// refuses without overrun or throw, and what it accepts writes to text that reads back to the
// same text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "toolkit/components/kvstore/skv/SkvJsonValue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string_view text(reinterpret_cast<const char*>(aData), aSize);
  halvane::skv::JsonValue value;
  if (!halvane::skv::ParseJsonText(text, &value)) return 0;
  const std::string written = halvane::skv::WriteJsonText(value);
  halvane::skv::JsonValue again;
  if (!halvane::skv::ParseJsonText(written, &again)) abort();
  if (halvane::skv::WriteJsonText(again) != written) abort();
  return 0;
}
