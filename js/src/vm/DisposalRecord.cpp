/*
 * Adds three writable properties to a record in a fixed order and returns the resulting shape.
 */
#include "js/src/vm/DisposalRecord.h"

#include "js/src/vm/CommonNames.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/PropertyKey.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

Shape* DisposableResourceShape(JSContext* aCx, NativeObject* aRecord) {
  static constexpr uint32_t kNames[] = {cn::value, cn::method, cn::hint};
  for (uint32_t i = 0; i < 3; ++i) {
    uint32_t slot = 0;
    PropertyKey key = PropertyKey::NonIntAtom(aCx->runtime()->commonNames[kNames[i]]);
    if (!aRecord->addProperty(aCx, key, kWritable, &slot)) return nullptr;
    // value must land in slot 0, method in 1 and hint in 2, or the process stops.
    HLV_RELEASE_ASSERT(slot == i, "slot == i");
  }
  return aRecord->shape();
}

}  // namespace js
