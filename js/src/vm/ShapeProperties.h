// A walk over a shape's properties from the newest to the oldest, through all linked maps;
// removed entries of dictionary maps are skipped.
#ifndef JS_SRC_VM_SHAPEPROPERTIES_H_
#define JS_SRC_VM_SHAPEPROPERTIES_H_

#include "js/src/vm/PropMap.h"
#include "js/src/vm/Shape.h"

namespace js {

class ShapePropertyIter {
 public:
  explicit ShapePropertyIter(const Shape* aShape)
      : mMap(aShape->propMap()), mIndex(aShape->propMap() ? aShape->propMapLength() : 0) {
    settle();
  }
  bool done() const { return !mMap; }
  PropertyKey key() const { return mMap->getKey(mIndex - 1); }
  PropertyInfo info() const { return mMap->getPropertyInfo(mIndex - 1); }
  void next() {
    --mIndex;
    settle();
  }

 private:
  // Moves to the next live entry at or before the current position.
  void settle() {
    while (mMap) {
      while (mIndex > 0 && mMap->getKey(mIndex - 1).isVoid()) --mIndex;
      if (mIndex > 0) return;
      mMap = mMap->previous();
      mIndex = PropMap::kCapacity;
    }
  }
  PropMap* mMap;
  uint32_t mIndex;
};

}  // namespace js

#endif  // JS_SRC_VM_SHAPEPROPERTIES_H_
