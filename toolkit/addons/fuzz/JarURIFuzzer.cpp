// Splits arbitrary text as a jar URI and builds the subtree pattern of what comes out. A split
// that succeeds gives an entry path starting with "/" and an archive part that is a prefix of the
// input, and the pattern always ends with "*".
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "toolkit/addons/ArchiveListing.h"
#include "toolkit/addons/JarURI.h"

namespace {

void Check(bool aHolds) {
  if (!aHolds) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  const std::string_view text(reinterpret_cast<const char*>(aData), aSize);
  bqCString archive;
  bqCString entry;
  if (BQ_FAILED(halvane::addons::SplitJarSpec(text, archive, entry))) {
    return 0;
  }
  Check(!entry.IsEmpty() && entry.First() == '/');
  Check(archive.Length() + 4 < aSize &&
        memcmp(text.data() + 4, archive.Data(), archive.Length()) == 0);
  bqCString pattern;
  halvane::addons::SubtreePattern(entry, pattern);
  Check(!pattern.IsEmpty() && pattern.Last() == '*');
  return 0;
}
