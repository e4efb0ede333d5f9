// Parses arbitrary bytes as an item, a list and a dictionary; whatever parses must serialise to
// a field that parses back to the same serialisation.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "kelcom/companion/StructuredFields.h"

using namespace halvane::companion::sfv;

template <class Parse>
void RoundTrip(std::string_view aField, Parse aParse) {
  auto parsed = aParse(aField);
  if (!parsed) return;
  std::string once = Serialize(*parsed);
  auto again = aParse(once);
  if (!again || Serialize(*again) != once) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::string_view field(reinterpret_cast<const char*>(aData), aSize);
  RoundTrip(field, ParseItem);
  RoundTrip(field, ParseList);
  RoundTrip(field, ParseDictionary);
  return 0;
}
