// Arbitrary images through the checks of the shared preference map, then a lookup of every
// entry's name and a read of its values: a refused image must be refused before any read, and an
// accepted one must never be read outside its bytes.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "modules/libpref/sharedmap/SharedPrefMap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // A copy of exactly aSize bytes, so that a read past the end is caught.
  std::vector<uint8_t> image(aData, aData + aSize);
  std::optional<FrozenPrefMapView> map = FrozenPrefMapView::Open(image.data(), image.size());
  if (!map) {
    return 0;
  }
  for (uint32_t i = 0; i < map->Count(); ++i) {
    (void)map->Find(map->NameAt(i));
    for (PrefValueKind kind : {PrefValueKind::Default, PrefValueKind::User}) {
      (void)map->BoolAt(i, kind);
      (void)map->IntAt(i, kind);
      (void)map->StringAt(i, kind);
    }
  }
  return 0;
}
