/*
 * Keeps a runtime's rooted containers on a linked list, newest first, and traces them by walking
 * it.
 */
#include "js/src/gc/GCHashTable.h"

namespace js {

RootedContainerBase::RootedContainerBase(JSRuntime* aRuntime)
    : mHead(&aRuntime->gc->rootedContainers), mPrevious(*mHead) {
  *mHead = this;
}

RootedContainerBase::~RootedContainerBase() {
  // Popping any but the newest would also drop the containers linked after it.
  HLV_RELEASE_ASSERT(*mHead == this);
  *mHead = mPrevious;
}

void TraceRootedContainers(Tracer* aTrc, JSRuntime* aRuntime) {
  for (RootedContainerBase* c = aRuntime->gc->rootedContainers; c; c = c->previous()) {
    c->trace(aTrc);
  }
}

}  // namespace js
