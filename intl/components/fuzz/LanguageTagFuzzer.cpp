// Arbitrary text as a language tag: a tag that parses and canonicalises serialises to a text
// that parses again into the same tag, and canonicalising it again changes nothing.
#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "intl/components/Locale.h"
#include "platform/hlvglue/Assertions.h"

using halvane::intl::Locale;
using halvane::intl::LocaleParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // An exact-size copy, so that a read past the input is caught.
  std::unique_ptr<char[]> text(new char[aSize]);
  memcpy(text.get(), aData, aSize);
  Locale tag;
  if (LocaleParser::TryParse(std::span<const char>(text.get(), aSize), tag).isErr()) return 0;
  if (tag.Canonicalize().isErr()) return 0;
  bqCString first;
  tag.ToString(first);
  HLV_RELEASE_ASSERT(first.Length() == tag.TagLength());

  Locale again;
  HLV_RELEASE_ASSERT(
      LocaleParser::TryParse(std::span<const char>(first.get(), first.Length()), again).isOk());
  HLV_RELEASE_ASSERT(again.Canonicalize().isOk());
  bqCString second;
  again.ToString(second);
  HLV_RELEASE_ASSERT(first == second);
  return 0;
}
