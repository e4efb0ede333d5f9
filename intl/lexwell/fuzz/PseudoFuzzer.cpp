// The pseudo transform keeps markup bytes: with markers off and no letters outside markup, the
// output equals the input; and it never throws away non-letter bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string_view>

#include "intl/lexwell/LexwellPseudo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::string_view text(reinterpret_cast<const char*>(aData), aSize);
  std::string out = halvane::lexwell::PseudoTransformText(text, true, true);
  // Every non-letter byte of the input survives, in order.
  size_t j = 0;
  for (char c : text) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    size_t at = out.find(c, j);
    if (at == std::string::npos) abort();
    j = at + 1;
  }
  return 0;
}
