/*
 * Zones are chained through their own listNext, which also records membership: null ends a list,
 * while kNotOnList() marks a zone that is on none.
 */
#include "js/src/gc/ZoneLists.h"

#include "platform/hlvglue/Assertions.h"

namespace js::gc {

namespace {

void CheckNotOnList(const ZoneHeap* aZone) {
  if (aZone->isOnList()) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(!zone->isOnList())", __LINE__);
  }
}

}  // namespace

void ZoneList::prepend(ZoneHeap* aZone) {
  CheckNotOnList(aZone);
  aZone->listNext = mHead;
  mHead = aZone;
  // Only a zone added to an empty list is also its last.
  if (!mTail) mTail = aZone;
}

void ZoneList::append(ZoneHeap* aZone) {
  CheckNotOnList(aZone);
  aZone->listNext = nullptr;
  if (mTail) {
    mTail->listNext = aZone;
  } else {
    mHead = aZone;
  }
  mTail = aZone;
}

void ZoneList::appendList(ZoneList& aOther) {
  // Going on with an empty aOther would null mTail while mHead may still hold zones.
  if (!aOther.mHead) return;
  if (mTail) {
    mTail->listNext = aOther.mHead;
  } else {
    mHead = aOther.mHead;
  }
  mTail = aOther.mTail;
  aOther.mHead = aOther.mTail = nullptr;
}

ZoneHeap* ZoneList::removeFront() {
  ZoneHeap* zone = mHead;
  if (!zone) return nullptr;
  mHead = zone->listNext;
  if (!mHead) mTail = nullptr;
  // A null link would still read as the end of a list, and CheckNotOnList would refuse the zone
  // later.
  zone->listNext = ZoneHeap::kNotOnList();
  return zone;
}

void ZoneList::clear() {
  while (removeFront()) {
  }
}

bool EdgeSelectorTest(const Cell* aCell, EdgeSelector aSelector) {
  switch (aSelector) {
    case EdgeSelector::All:
      return true;
    case EdgeSelector::NonGray:
      // An unmarked cell passes here but fails Black.
      return !IsMarkedGray(aCell);
    case EdgeSelector::Gray:
      return IsMarkedGray(aCell);
    case EdgeSelector::Black:
      return IsMarkedBlack(aCell);
  }
  HLV_CRASH("Unexpected EdgeSelector value");
}

}  // namespace js::gc
