// The ordered hash table behind Map and Set: a chained hash table that remembers insertion order,
// tolerates removal while it is being iterated and keeps every live iterator (Range) valid across
// growth, compaction and clearing.
//
// One allocation holds the entry array (in insertion order; a removed entry keeps its place with
// the removed key), the table's two 64-bit hash keys and the bucket heads. Each bucket is a chain
// through the entries, newest first. The table grows by doubling its buckets when it is full and
// at least three quarters of the written entries are live, else compacts in place; it halves its
// buckets after a removal leaves fewer than a quarter of the written entries live; a clear returns
// it to two buckets.
//
// The table is independent of the engine: Ops supplies hashing, matching and the removed key, and
// AllocPolicy the memory (so that tests can refuse an allocation).
#ifndef JS_SRC_BUILTIN_ORDEREDHASHTABLE_H_
#define JS_SRC_BUILTIN_ORDEREDHASHTABLE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <utility>

namespace js {

// The entry of a Set: a key and the chain link.
template <class Key>
struct OrderedSetEntry {
  Key key;
  OrderedSetEntry* chain;
};

// The entry of a Map: a key, its value and the chain link.
template <class Key, class Value>
struct OrderedMapEntry {
  Key key;
  Value value;
  OrderedMapEntry* chain;
};

struct OrderedHashKeys {
  uint64_t k0;
  uint64_t k1;
};

// malloc and free; tests substitute a policy that fails on request.
struct OrderedHashMallocPolicy {
  void* allocate(size_t aBytes) { return malloc(aBytes); }
  void release(void* aPointer) { free(aPointer); }
};

enum class OrderedHashResult { Ok, OutOfMemory, Overflow };

// Ops provides, for a Key:
//   static uint32_t Hash(const Key&, const OrderedHashKeys&);
//   static bool Match(const Key&, const Key&);       // never true for the removed key
//   static bool IsRemoved(const Key&);
//   static Key RemovedKey();
//   static void ClearValue(Entry&);                  // after removal (maps: value = empty)
template <class Entry, class Ops, class AllocPolicy = OrderedHashMallocPolicy>
class OrderedHashTable {
 public:
  using Key = decltype(Entry::key);

  static constexpr uint32_t kInitialShift = 31;
  static constexpr uint32_t kMinShift = 8;  // 2^24 buckets
  static constexpr uint32_t kHashMultiplier = 0x9E3779B9u;

  // A live iterator: the next position to visit and the number of live entries passed.
  class Range {
   public:
    Range() = default;
    explicit Range(OrderedHashTable* aTable) { attach(aTable); }
    ~Range() { detach(); }
    Range(const Range&) = delete;
    Range& operator=(const Range&) = delete;

    void attach(OrderedHashTable* aTable) {
      detach();
      mTable = aTable;
      mIndex = 0;
      mCount = 0;
      mNext = aTable->mRanges;
      mPrevp = &aTable->mRanges;
      if (mNext) mNext->mPrevp = &mNext;
      aTable->mRanges = this;
      seek();
    }
    // Unlinks from the table; an unattached range is empty.
    void detach() {
      if (!mTable) return;
      *mPrevp = mNext;
      if (mNext) mNext->mPrevp = mPrevp;
      mTable = nullptr;
      mNext = nullptr;
      mPrevp = nullptr;
    }
    bool attached() const { return mTable != nullptr; }
    bool empty() const { return !mTable || mIndex >= mTable->mDataLength; }
    Entry& front() const { return mTable->mData[mIndex]; }
    void popFront() {
      ++mCount;
      ++mIndex;
      seek();
    }
    uint32_t index() const { return mIndex; }
    uint32_t count() const { return mCount; }

   private:
    friend class OrderedHashTable;
    void seek() {
      while (mIndex < mTable->mDataLength && Ops::IsRemoved(mTable->mData[mIndex].key)) ++mIndex;
    }
    OrderedHashTable* mTable = nullptr;
    uint32_t mIndex = 0;
    uint32_t mCount = 0;
    Range* mNext = nullptr;
    Range** mPrevp = nullptr;
  };

  explicit OrderedHashTable(const OrderedHashKeys& aKeys, AllocPolicy aPolicy = AllocPolicy())
      : mPolicy(aPolicy), mInitialKeys(aKeys) {}
  ~OrderedHashTable() {
    while (mRanges) mRanges->detach();
    destroyEntries(0, mDataLength);
    if (mBuffer) mPolicy.release(mBuffer);
  }
  OrderedHashTable(const OrderedHashTable&) = delete;
  OrderedHashTable& operator=(const OrderedHashTable&) = delete;

  AllocPolicy& policy() { return mPolicy; }
  bool allocated() const { return mBuffer != nullptr; }
  uint32_t count() const { return mLiveCount; }
  uint32_t dataLength() const { return mDataLength; }
  uint32_t capacity() const { return mCapacity; }
  uint32_t hashShift() const { return mHashShift; }
  uint32_t bucketCount() const { return mBuffer ? uint32_t(1) << (32 - mHashShift) : 0; }
  Entry* data() const { return mData; }
  const OrderedHashKeys& hashKeys() const { return mBuffer ? *mKeys : mInitialKeys; }

  // The live entry for aKey, or null.
  Entry* lookup(const Key& aKey) const {
    if (mLiveCount == 0) return nullptr;
    for (Entry* e = mBuckets[bucketOf(aKey)]; e; e = e->chain) {
      if (Ops::Match(e->key, aKey)) return e;
    }
    return nullptr;
  }

  // Inserts, or overwrites the key (and aApply's value) of the matching entry. aApply(entry,
  // isNew) stores the value of a map entry.
  template <class Apply>
  OrderedHashResult put(const Key& aKey, Apply&& aApply) {
    Entry* entry = nullptr;
    bool added = false;
    OrderedHashResult result = getOrAdd(aKey, &entry, &added);
    if (result != OrderedHashResult::Ok) return result;
    if (!added) entry->key = aKey;
    aApply(*entry, added);
    return OrderedHashResult::Ok;
  }
  OrderedHashResult put(const Key& aKey) {
    return put(aKey, [](Entry&, bool) {});
  }

  // The matching entry, or a new one at the end (its value left for the caller to set).
  OrderedHashResult getOrAdd(const Key& aKey, Entry** aEntry, bool* aAdded) {
    *aAdded = false;
    if (!mBuffer) {
      OrderedHashResult result = init();
      if (result != OrderedHashResult::Ok) return result;
    }
    for (Entry* e = mBuckets[bucketOf(aKey)]; e; e = e->chain) {
      if (Ops::Match(e->key, aKey)) {
        *aEntry = e;
        return OrderedHashResult::Ok;
      }
    }
    if (mDataLength == mCapacity) {
      uint32_t shift =
          double(mLiveCount) >= double(mDataLength) * 0.75 ? mHashShift - 1 : mHashShift;
      OrderedHashResult result = rehash(shift);
      if (result != OrderedHashResult::Ok) return result;
    }
    uint32_t bucket = bucketOf(aKey);
    Entry* entry = &mData[mDataLength];
    new (entry) Entry();
    entry->key = aKey;
    entry->chain = mBuckets[bucket];
    mBuckets[bucket] = entry;
    ++mDataLength;
    ++mLiveCount;
    *aEntry = entry;
    *aAdded = true;
    return OrderedHashResult::Ok;
  }

  // Whether a live entry was removed. A failed shrink afterwards is forgotten.
  bool remove(const Key& aKey) {
    Entry* entry = lookup(aKey);
    if (!entry) return false;
    --mLiveCount;
    entry->key = Ops::RemovedKey();
    Ops::ClearValue(*entry);
    uint32_t index = uint32_t(entry - mData);
    for (Range* r = mRanges; r; r = r->mNext) {
      if (index < r->mIndex) {
        --r->mCount;
      } else if (index == r->mIndex) {
        r->seek();
      }
    }
    if (mHashShift<kInitialShift&& double(mDataLength) * 0.25> double(mLiveCount)) {
      (void)rehash(mHashShift + 1);
    }
    return true;
  }

  void clear() {
    if (mDataLength == 0) return;
    destroyEntries(0, mDataLength);
    mDataLength = 0;
    mLiveCount = 0;
    memset(mBuckets, 0, sizeof(Entry*) * bucketCount());
    for (Range* r = mRanges; r; r = r->mNext) {
      r->mIndex = 0;
      r->mCount = 0;
    }
    if (mHashShift < kInitialShift) (void)rehash(kInitialShift);
  }

  // Builds the chains again from the stored keys (after the collector changed keys in place).
  void relinkAll() {
    if (!mBuffer) return;
    memset(mBuckets, 0, sizeof(Entry*) * bucketCount());
    for (uint32_t i = 0; i < mDataLength; ++i) {
      Entry* e = &mData[i];
      if (Ops::IsRemoved(e->key)) {
        e->chain = nullptr;
        continue;
      }
      uint32_t bucket = bucketOf(e->key);
      e->chain = mBuckets[bucket];
      mBuckets[bucket] = e;
    }
  }

  template <class F>
  void forEachLive(F&& aF) {
    for (uint32_t i = 0; i < mDataLength; ++i) {
      if (!Ops::IsRemoved(mData[i].key)) aF(mData[i]);
    }
  }

  size_t sizeOfBuffer() const { return mBuffer ? BufferSize(bucketCount(), mCapacity) : 0; }

  static uint32_t CapacityForBuckets(uint32_t aBuckets) {
    return uint32_t(uint64_t(aBuckets) * 8 / 3);
  }

 private:
  static size_t BufferSize(uint32_t aBuckets, uint32_t aCapacity) {
    return size_t(aCapacity) * sizeof(Entry) + sizeof(OrderedHashKeys) +
           size_t(aBuckets) * sizeof(Entry*);
  }

  uint32_t bucketOf(const Key& aKey) const {
    uint32_t hash = Ops::Hash(aKey, *mKeys) * kHashMultiplier;
    return hash >> mHashShift;
  }

  OrderedHashResult init() {
    uint32_t buckets = uint32_t(1) << (32 - kInitialShift);
    uint32_t capacity = CapacityForBuckets(buckets);
    void* block = mPolicy.allocate(BufferSize(buckets, capacity));
    if (!block) return OrderedHashResult::OutOfMemory;
    mBuffer = block;
    mData = static_cast<Entry*>(block);
    mKeys = reinterpret_cast<OrderedHashKeys*>(reinterpret_cast<char*>(block) +
                                               size_t(capacity) * sizeof(Entry));
    *mKeys = mInitialKeys;
    mBuckets = reinterpret_cast<Entry**>(reinterpret_cast<char*>(mKeys) + sizeof(OrderedHashKeys));
    memset(mBuckets, 0, sizeof(Entry*) * buckets);
    mCapacity = capacity;
    mHashShift = kInitialShift;
    return OrderedHashResult::Ok;
  }

  void destroyEntries(uint32_t aFrom, uint32_t aTo) {
    for (uint32_t i = aFrom; i < aTo; ++i) mData[i].~Entry();
  }

  OrderedHashResult rehash(uint32_t aNewShift) {
    if (aNewShift == mHashShift) {
      rehashInPlace();
      return OrderedHashResult::Ok;
    }
    if (aNewShift < kMinShift) return OrderedHashResult::Overflow;
    uint32_t buckets = uint32_t(1) << (32 - aNewShift);
    uint32_t capacity = CapacityForBuckets(buckets);
    void* block = mPolicy.allocate(BufferSize(buckets, capacity));
    if (!block) return OrderedHashResult::OutOfMemory;
    Entry* data = static_cast<Entry*>(block);
    auto* keys = reinterpret_cast<OrderedHashKeys*>(reinterpret_cast<char*>(block) +
                                                    size_t(capacity) * sizeof(Entry));
    *keys = *mKeys;
    auto** bucketHeads =
        reinterpret_cast<Entry**>(reinterpret_cast<char*>(keys) + sizeof(OrderedHashKeys));
    memset(bucketHeads, 0, sizeof(Entry*) * buckets);
    uint32_t write = 0;
    for (uint32_t i = 0; i < mDataLength; ++i) {
      Entry& old = mData[i];
      if (Ops::IsRemoved(old.key)) continue;
      Entry* moved = new (&data[write]) Entry(std::move(old));
      uint32_t hash = Ops::Hash(moved->key, *keys) * kHashMultiplier;
      uint32_t bucket = hash >> aNewShift;
      moved->chain = bucketHeads[bucket];
      bucketHeads[bucket] = moved;
      ++write;
    }
    destroyEntries(0, mDataLength);
    mPolicy.release(mBuffer);
    mBuffer = block;
    mData = data;
    mKeys = keys;
    mBuckets = bucketHeads;
    mDataLength = mLiveCount;
    mCapacity = capacity;
    mHashShift = aNewShift;
    for (Range* r = mRanges; r; r = r->mNext) r->mIndex = r->mCount;
    return OrderedHashResult::Ok;
  }

  void rehashInPlace() {
    memset(mBuckets, 0, sizeof(Entry*) * bucketCount());
    uint32_t write = 0;
    for (uint32_t i = 0; i < mDataLength; ++i) {
      if (Ops::IsRemoved(mData[i].key)) continue;
      if (i != write) {
        mData[write].key = mData[i].key;
        moveValue(mData[write], mData[i]);
      }
      Entry* e = &mData[write];
      uint32_t bucket = bucketOf(e->key);
      e->chain = mBuckets[bucket];
      mBuckets[bucket] = e;
      ++write;
    }
    destroyEntries(write, mDataLength);
    mDataLength = write;
    for (Range* r = mRanges; r; r = r->mNext) r->mIndex = r->mCount;
  }

  template <class E>
  static auto moveValue(E& aTo, E& aFrom, int)
      -> decltype(aTo.value = std::move(aFrom.value), void()) {
    aTo.value = std::move(aFrom.value);
    Ops::ClearValue(aFrom);
  }
  template <class E>
  static void moveValue(E&, E&, long) {}
  static void moveValue(Entry& aTo, Entry& aFrom) { moveValue(aTo, aFrom, 0); }

  AllocPolicy mPolicy;
  OrderedHashKeys mInitialKeys;
  void* mBuffer = nullptr;
  Entry* mData = nullptr;
  OrderedHashKeys* mKeys = nullptr;
  Entry** mBuckets = nullptr;
  uint32_t mDataLength = 0;
  uint32_t mCapacity = 0;
  uint32_t mLiveCount = 0;
  uint32_t mHashShift = 0;
  Range* mRanges = nullptr;
};

}  // namespace js

#endif  // JS_SRC_BUILTIN_ORDEREDHASHTABLE_H_
