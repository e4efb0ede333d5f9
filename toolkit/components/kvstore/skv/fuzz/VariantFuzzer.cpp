// Variants of 8-bit and 16-bit text with any code units: the stored string is always UTF-8,
// well-formed input passes unchanged, and every ill-formed part becomes U+FFFD.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "kelcom/reflect/bqVariant.h"
#include "storage/vaulk/VaulkValue.h"
#include "toolkit/components/kvstore/skv/SkvJsonValue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  RefPtr<bqVariant> variant = new bqVariant();
  std::string expectedIfValid;
  bool valid;
  if (aData[0] & 1) {
    std::u16string units;
    for (size_t i = 1; i + 1 < aSize; i += 2) {
      units.push_back(char16_t(aData[i] | (aData[i + 1] << 8)));
    }
    bqString text;
    text.AssignCountedChars(units.data(), units.size());
    if (BQ_FAILED(variant->SetAsAString(text))) abort();
    valid = false;
  } else {
    const std::string bytes(reinterpret_cast<const char*>(aData + 1), aSize - 1);
    bqCString text;
    text.AssignCountedChars(bytes.data(), bytes.size());
    if (BQ_FAILED(variant->SetAsAUTF8String(text))) abort();
    valid = !halvane::vaulk::CheckUtf8(bytes);
    expectedIfValid = bytes;
  }
  std::optional<halvane::skv::JsonValue> value;
  if (halvane::skv::VariantToJsonValue(variant, &value)) abort();
  if (!value || value->mKind != halvane::skv::JsonValue::String) abort();
  if (halvane::vaulk::CheckUtf8(value->mString)) abort();
  if (valid && value->mString != expectedIfValid) abort();
  // What is stored reads back as the same string.
  halvane::skv::JsonValue again;
  if (!halvane::skv::ParseJsonText(halvane::skv::WriteJsonText(*value), &again)) abort();
  if (again.mString != value->mString) abort();
  return 0;
}
