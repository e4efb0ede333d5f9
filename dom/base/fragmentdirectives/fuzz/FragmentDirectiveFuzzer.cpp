// Parses arbitrary fragments (they come from web content) and writes every parsed directive that
// has a start back out: the written string must parse into exactly that directive again.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "dom/base/fragmentdirectives/FragmentDirectiveParser.h"

namespace {

void Check(bool aHolds) {
  if (!aHolds) abort();
}

bool Same(const TextDirective& aA, const TextDirective& aB) {
  return aA.prefix.EqualsString(aB.prefix) && aA.start.EqualsString(aB.start) &&
         aA.end.EqualsString(aB.end) && aA.suffix.EqualsString(aB.suffix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const bqCString fragment(reinterpret_cast<const char*>(aData), aSize);
  ParsedFragmentDirective parsed;
  if (!parse_fragment_directive(&fragment, &parsed)) {
    Check(parsed.text_directives.IsEmpty() && parsed.fragment_directive.IsEmpty());
    return 0;
  }
  for (const TextDirective& directive : parsed.text_directives) {
    bqCString created;
    if (!create_text_directive(&directive, &created)) {
      Check(directive.start.IsEmpty());
      continue;
    }
    bqCString again(":~:");
    again.AppendString(created);
    ParsedFragmentDirective reparsed;
    Check(parse_fragment_directive(&again, &reparsed));
    Check(reparsed.text_directives.Length() == 1 && Same(reparsed.text_directives[0], directive));
  }
  return 0;
}
