// The two calls that reference counting makes into the cycle collector. The collector installs
// its implementation with SetCycleCollectorHooks when it starts; until then a suspected object is
// only marked in its count word and a dead one only counted.
#ifndef KELCOM_CONTAINERS_CYCLECOLLECTORHOOKS_H_
#define KELCOM_CONTAINERS_CYCLECOLLECTORHOOKS_H_

#include <stdint.h>

class bqCycleCollectionParticipant;
class bqCycleCollectingAutoRefCnt;

struct CycleCollectorHooks {
  // Puts the object into the suspect buffer (its count word now has bit 0 set). aShouldDelete
  // is null from the shared count bodies.
  void (*mSuspect)(void* aObject, bqCycleCollectionParticipant* aParticipant,
                   bqCycleCollectingAutoRefCnt* aRefCnt, bool* aShouldDelete);
  // Notes that a suspected object's count reached zero.
  void (*mNoteDeadObject)();
};

// Installs the collector's hooks (null restores the defaults); returns the previous ones.
const CycleCollectorHooks* SetCycleCollectorHooks(const CycleCollectorHooks* aHooks);

void CycleCollectorSuspect(void* aObject, bqCycleCollectionParticipant* aParticipant,
                           bqCycleCollectingAutoRefCnt* aRefCnt, bool* aShouldDelete);
void CycleCollectorNoteDeadObject();

// Dead objects noted while no collector was installed.
uint64_t UncollectedDeadObjectCount();

#endif  // KELCOM_CONTAINERS_CYCLECOLLECTORHOOKS_H_
