/*
 * Backs both the key set and the key-to-byte map with one class; the set functions store 0 as the
 * value. The free functions at the end check for null, take mLock and call a member, since the
 * members do no locking themselves. Insert looks the key up first, and only for a new key evicts
 * the tail, reserves room and links a node at the head. Nodes refer to each other by index, so the
 * links survive when the array moves.
 */
#include "security/manager/ssl/CertCheckCache.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/RandomNum.h"

namespace halvane::psm {

namespace {

// Per-process seeds of the key hash, taken when the first cache is made.
struct Seeds {
  uint64_t mWords[2];
};
const Seeds& ProcessSeeds() {
  // The initialiser runs once even if several threads make their first cache together, as C++
  // guards function-local statics. The constants stay in use when the OS call fails.
  static const Seeds sSeeds = [] {
    Seeds seeds{{0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full}};
    Seeds random;
    if (GenerateRandomBytesFromOS(&random, sizeof(random))) {
      seeds = random;
    }
    return seeds;
  }();
  return sSeeds;
}

// Folds the high half of the 128-bit product into the low half, so that bits from the whole
// product reach the result.
inline uint64_t Mix(uint64_t aA, uint64_t aB) {
  const unsigned __int128 product = (unsigned __int128)(aA)*aB;
  return uint64_t(product) ^ uint64_t(product >> 64);
}

uint32_t HashKey(const uint8_t* aKey, const Seeds& aSeeds) {
  uint64_t words[8];
  // Copying avoids reading 64-bit words through a byte pointer that may be unaligned.
  memcpy(words, aKey, sizeof(words));
  uint64_t h = aSeeds.mWords[0];
  for (int i = 0; i < 8; i += 2) {
    // XORing the old h back in keeps the earlier words in play: if either factor is 0 the product
    // is 0 and would otherwise wipe the state.
    h = Mix(h ^ words[i] ^ aSeeds.mWords[1], words[i + 1] ^ 0x9E3779B97F4A7C15ull) ^ h;
  }
  h = Mix(h ^ aSeeds.mWords[1], 0xD6E8FEB86659FD93ull);
  return uint32_t(h) ^ uint32_t(h >> 32);
}

// Ends a list and marks an empty slot. It cannot clash with a real index, since a 16-bit capacity
// keeps indexes at 65534 or below.
constexpr uint32_t kNone = UINT32_MAX;

}  // namespace

// Entries live in one array, linked by index from the most to the least recently used; an
// open-addressing index (linear probing, removal by backward shift) finds them by key. Both grow
// with the number of entries, never beyond what the capacity needs.
class CertCheckCache {
 public:
  explicit CertCheckCache(uint16_t aCapacity) : mCapacity(aCapacity), mSeeds(ProcessSeeds()) {}
  ~CertCheckCache() {
    free(mNodes);
    free(mSlots);
  }

  detail::MutexImpl mLock;

  // The entry of aKey, made the most recently used; kNone when absent.
  uint32_t Find(const uint8_t* aKey) {
    // mSlots is null before the first insertion and after Clear, so the probe must not start then.
    if (!mCount) {
      return kNone;
    }
    const uint32_t hash = HashKey(aKey, mSeeds);
    // The loop ends because Reserve leaves at least half the slots empty. An empty slot proves the
    // key absent only as long as RemoveEntry leaves no gap inside a probe run.
    for (uint32_t slot = hash & mMask;; slot = (slot + 1) & mMask) {
      const uint32_t index = mSlots[slot];
      if (index == kNone) {
        return kNone;
      }
      Node& node = mNodes[index];
      if (node.mHash == hash && memcmp(node.mKey, aKey, kCertCheckKeyLength) == 0) {
        MoveToFront(index);
        return index;
      }
    }
  }

  // Adds or refreshes aKey with aValue, then evicts beyond the capacity.
  void Insert(const uint8_t* aKey, uint8_t aValue) {
    const uint32_t found = Find(aKey);
    if (found != kNone) {
      mNodes[found].mValue = aValue;
      return;
    }
    if (mCapacity == 0) {
      return;  // the new entry would be evicted at once
    }
    // Evicting before Reserve lets a full cache work without new memory: at capacity 4 the count
    // drops to 3, and Reserve(4) finds the room already there.
    if (mCount == mCapacity) {
      RemoveEntry(mTail);
    }
    if (!Reserve(mCount + 1)) {
      return;  // out of memory: the cache simply does not remember this one
    }
    // When the free list is empty, mUsed equals mCount, so the room just reserved covers the node
    // at mUsed.
    const uint32_t index = mFree != kNone ? mFree : mUsed++;
    if (mFree != kNone) {
      mFree = mNodes[index].mNext;
    }
    Node& node = mNodes[index];
    memcpy(node.mKey, aKey, kCertCheckKeyLength);
    node.mHash = HashKey(aKey, mSeeds);
    node.mValue = aValue;
    node.mPrev = kNone;
    node.mNext = mHead;
    if (mHead != kNone) {
      mNodes[mHead].mPrev = index;
    }
    mHead = index;
    if (mTail == kNone) {
      mTail = index;
    }
    uint32_t slot = node.mHash & mMask;
    while (mSlots[slot] != kNone) {
      slot = (slot + 1) & mMask;
    }
    mSlots[slot] = index;
    ++mCount;
  }

  uint8_t Value(uint32_t aIndex) const { return mNodes[aIndex].mValue; }

  // Returns to the state of a new cache, keeping only the capacity and the seeds.
  void Clear() {
    free(mNodes);
    free(mSlots);
    mNodes = nullptr;
    mSlots = nullptr;
    mNodeRoom = mUsed = mCount = 0;
    mMask = 0;
    mHead = mTail = mFree = kNone;
  }

  uint32_t Count() const { return mCount; }

 private:
  // mNext links the recency list while the node is in use and the free list after removal. The
  // stored hash lets the index be rebuilt or shifted without hashing keys again.
  struct Node {
    uint8_t mKey[kCertCheckKeyLength];
    uint32_t mHash;
    uint32_t mPrev;
    uint32_t mNext;
    uint8_t mValue;
  };

  // Leaves the node's own links and its index slot as they were; the caller must relink or remove
  // it.
  void Unlink(uint32_t aIndex) {
    Node& node = mNodes[aIndex];
    if (node.mPrev != kNone) {
      mNodes[node.mPrev].mNext = node.mNext;
    } else {
      mHead = node.mNext;
    }
    if (node.mNext != kNone) {
      mNodes[node.mNext].mPrev = node.mPrev;
    } else {
      mTail = node.mPrev;
    }
  }

  void MoveToFront(uint32_t aIndex) {
    if (mHead == aIndex) {
      return;
    }
    Unlink(aIndex);
    Node& node = mNodes[aIndex];
    node.mPrev = kNone;
    node.mNext = mHead;
    mNodes[mHead].mPrev = aIndex;
    mHead = aIndex;
    if (mTail == kNone) {
      mTail = aIndex;
    }
  }

  void RemoveEntry(uint32_t aIndex) {
    Unlink(aIndex);
    // Take the entry out of the index, shifting the probe run behind it back.
    uint32_t slot = mNodes[aIndex].mHash & mMask;
    // Ends only if aIndex is in the index, so the entry must be live.
    while (mSlots[slot] != aIndex) {
      slot = (slot + 1) & mMask;
    }
    uint32_t hole = slot;
    for (uint32_t next = (hole + 1) & mMask; mSlots[next] != kNone; next = (next + 1) & mMask) {
      // With 8 slots, hole 6 and next 0, an entry with home 7 stays (1 < 2), while one with home 6
      // moves (2 >= 2). Moving the first would put it before its home, where Find never looks.
      const uint32_t home = mNodes[mSlots[next]].mHash & mMask;
      // Move the entry back when its home is not inside (hole, next].
      if (((next - home) & mMask) >= ((next - hole) & mMask)) {
        mSlots[hole] = mSlots[next];
        hole = next;
      }
    }
    mSlots[hole] = kNone;
    mNodes[aIndex].mNext = mFree;
    mFree = aIndex;
    --mCount;
  }

  // A failure leaves the cache usable: realloc keeps the old block, and a grown node array still
  // agrees with the old index.
  bool Reserve(uint32_t aCount) {
    if (aCount > mNodeRoom) {
      // At capacity 7 the room goes from 4 to 7, not 8.
      uint32_t room = mNodeRoom ? mNodeRoom * 2 : 4;
      if (room > mCapacity) {
        room = mCapacity;
      }
      auto* nodes = static_cast<Node*>(realloc(mNodes, size_t(room) * sizeof(Node)));
      if (!nodes) {
        return false;
      }
      mNodes = nodes;
      mNodeRoom = room;
    }
    // The index stays at most half full.
    if (size_t(aCount) * 2 > size_t(mMask) + 1 || !mSlots) {
      // The size stays a power of two so that the mask can wrap probes. A fifth entry needs 10
      // slots, so 8 become 16.
      uint32_t slots = mSlots ? (mMask + 1) * 2 : 8;
      while (size_t(aCount) * 2 > slots) {
        slots *= 2;
      }
      auto* fresh = static_cast<uint32_t*>(malloc(size_t(slots) * sizeof(uint32_t)));
      if (!fresh) {
        return false;
      }
      // Bytes of 0xFF make every slot equal to kNone.
      memset(fresh, 0xFF, size_t(slots) * sizeof(uint32_t));
      const uint32_t mask = slots - 1;
      for (uint32_t index = mHead; index != kNone; index = mNodes[index].mNext) {
        uint32_t slot = mNodes[index].mHash & mask;
        while (fresh[slot] != kNone) {
          slot = (slot + 1) & mask;
        }
        fresh[slot] = index;
      }
      free(mSlots);
      mSlots = fresh;
      mMask = mask;
    }
    return true;
  }

  const uint32_t mCapacity;
  const Seeds mSeeds;
  Node* mNodes = nullptr;
  uint32_t mNodeRoom = 0;
  uint32_t mUsed = 0;  // nodes ever handed out; the rest of the room is untouched
  uint32_t mCount = 0;
  uint32_t* mSlots = nullptr;
  uint32_t mMask = 0;
  uint32_t mHead = kNone;
  uint32_t mTail = kNone;
  uint32_t mFree = kNone;
};

// Returns null when the allocation fails; the other functions accept that null and act as on an
// empty cache.
CertCheckCache* CertCheckSetCreate(uint16_t aCapacity) {
  return new (std::nothrow) CertCheckCache(aCapacity);
}

CertCheckCache* CertCheckMapCreate(uint16_t aCapacity) {
  return new (std::nothrow) CertCheckCache(aCapacity);
}

bool CertCheckSetContains(CertCheckCache* aCache, const uint8_t* aKey) {
  if (!aCache || !aKey) {
    return false;
  }
  detail::MutexAutoLock lock(aCache->mLock);
  return aCache->Find(aKey) != kNone;
}

void CertCheckSetInsert(CertCheckCache* aCache, const uint8_t* aKey) {
  if (!aCache || !aKey) {
    return;
  }
  detail::MutexAutoLock lock(aCache->mLock);
  aCache->Insert(aKey, 0);
}

bool CertCheckMapGet(CertCheckCache* aCache, const uint8_t* aKey, uint8_t* aValue) {
  if (!aCache || !aKey || !aValue) {
    return false;
  }
  detail::MutexAutoLock lock(aCache->mLock);
  // The index is good only while the lock is held, as another thread's insertion could reuse the
  // node.
  const uint32_t index = aCache->Find(aKey);
  if (index == kNone) {
    return false;
  }
  *aValue = aCache->Value(index);
  return true;
}

void CertCheckMapInsert(CertCheckCache* aCache, const uint8_t* aKey, uint8_t aValue) {
  if (!aCache || !aKey) {
    return;
  }
  detail::MutexAutoLock lock(aCache->mLock);
  aCache->Insert(aKey, aValue);
}

void CertCheckCacheClear(CertCheckCache* aCache) {
  if (!aCache) {
    return;
  }
  detail::MutexAutoLock lock(aCache->mLock);
  aCache->Clear();
}

// Takes no lock, so the caller must make sure that no other thread still uses the cache.
void CertCheckCacheDestroy(CertCheckCache* aCache) { delete aCache; }

uint32_t CertCheckCacheCount(CertCheckCache* aCache) {
  if (!aCache) {
    return 0;
  }
  detail::MutexAutoLock lock(aCache->mLock);
  return aCache->Count();
}

}  // namespace halvane::psm
