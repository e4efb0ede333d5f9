// Singly linked lists of zones through each zone's own link, as the collector forms them while it
// groups and walks zones, and the selection of edges by the colour of their target.
#ifndef JS_SRC_GC_ZONELISTS_H_
#define JS_SRC_GC_ZONELISTS_H_

#include <stdint.h>

#include "js/src/gc/Heap.h"

namespace js::gc {

// A zone is on at most one list at a time; adding one that is on a list stops the process.
class ZoneList {
 public:
  ZoneList() = default;
  ZoneList(const ZoneList&) = delete;
  ZoneList& operator=(const ZoneList&) = delete;
  ~ZoneList() { clear(); }

  bool isEmpty() const { return !mHead; }
  ZoneHeap* front() const { return mHead; }
  static ZoneHeap* next(const ZoneHeap* aZone) { return aZone->listNext; }

  void prepend(ZoneHeap* aZone);
  void append(ZoneHeap* aZone);
  // Moves every zone of aOther to the end of this list; aOther is left empty.
  void appendList(ZoneList& aOther);
  ZoneHeap* removeFront();
  void clear();

 private:
  ZoneHeap* mHead = nullptr;
  ZoneHeap* mTail = nullptr;
};

// Which edges a walk reports, by the colour of the cell they point to: every edge, edges to cells
// that are not gray (black or unmarked), edges to gray cells, edges to black cells.
enum class EdgeSelector : uint32_t { All = 0, NonGray = 1, Gray = 2, Black = 3 };
// Whether an edge to the tenured aCell passes aSelector; any other selector value stops the
// process.
bool EdgeSelectorTest(const Cell* aCell, EdgeSelector aSelector);

}  // namespace js::gc

#endif  // JS_SRC_GC_ZONELISTS_H_
