// Feeds arbitrary bytes to the chrome manifest parser with a sink that only records: every line,
// however damaged, is either handed on in one piece or reported and skipped, and the parser never
// reads past the text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kelcom/components/ManifestParser.h"
#include "kelcom/diagnostics/Logging.h"

namespace {

class CountingSink final : public halvane::components::ManifestSink {
 public:
  void RegisterManifest(halvane::components::ManifestLocationType, const halvane::components::FileLocation& aLocation,
                        bool) override {
    bqCString uri;
    aLocation.GetURIString(uri);
    ++mManifests;
  }
  void AddCategoryEntry(const char* aCategory, const char* aEntry, const char* aValue) override {
    // Every part of an accepted entry is a whole, terminated word.
    if (!aCategory || !aEntry || !aValue || !*aCategory || !*aEntry) abort();
    ++mEntries;
  }
  size_t mManifests = 0;
  size_t mEntries = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvane::LogModuleManager::Init(0, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize == 0) return 0;
  // The first byte picks the kind of manifest and whether only chrome lines count.
  const auto type = halvane::components::ManifestLocationType(aData[0] & 1);
  const bool chromeOnly = (aData[0] & 2) != 0;
  // The parser writes into its buffer: give it an exact copy with the terminator it expects.
  std::vector<char> text(aData + 1, aData + aSize);
  text.push_back('\0');
  halvane::components::FileLocation location;
  location.mPath.AssignChars(u"C:\\fuzz\\chrome.manifest", 23);
  CountingSink sink;
  halvane::components::ParseManifest(sink, type, location, text.data(), chromeOnly);
  return 0;
}
