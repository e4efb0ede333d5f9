/*
 * Keeps the queue in a ring: mOrigin is the slot of the front element, and Slot wraps later
 * positions round the end of the array. A push calls Grow only when the ring is full, which moves
 * the storage from mInline to the heap the first time. Pops null the slot they leave, so unused
 * slots hold null.
 */
#include "kelcom/containers/PointerDeque.h"

#include <stdlib.h>
#include <string.h>

PointerDeque::~PointerDeque() {
  if (mData != mInline) {
    free(mData);
  }
}

// Needs a full ring, because it copies all mCapacity slots. With capacity 8 and mOrigin 6, slots 6
// and 7 go to 0 and 1, slots 0 to 5 follow at 2 to 7, and the new capacity is 32. On failure the
// deque is unchanged.
bool PointerDeque::Grow() {
  if (mCapacity > SIZE_MAX / 4 || mCapacity * 4 > SIZE_MAX / sizeof(void*)) {
    return false;
  }
  const size_t capacity = mCapacity * 4;
  void** data = static_cast<void**>(malloc(capacity * sizeof(void*)));
  if (!data) {
    return false;
  }
  // Unwrap: the first element lands at index 0.
  const size_t tail = mCapacity - mOrigin;
  memcpy(data, mData + mOrigin, tail * sizeof(void*));
  memcpy(data + tail, mData, mOrigin * sizeof(void*));
  memset(data + mCapacity, 0, (capacity - mCapacity) * sizeof(void*));
  if (mData != mInline) {
    free(mData);
  }
  mData = data;
  mCapacity = capacity;
  mOrigin = 0;
  return true;
}

bool PointerDeque::PushBack(void* aItem) {
  if (mSize == mCapacity && !Grow()) {
    return false;
  }
  mData[Slot(mSize)] = aItem;
  ++mSize;
  return true;
}

bool PointerDeque::PushFront(void* aItem) {
  if (mSize == mCapacity && !Grow()) {
    return false;
  }
  // Stepping back from slot 0 wraps to the last slot.
  mOrigin = mOrigin == 0 ? mCapacity - 1 : mOrigin - 1;
  mData[mOrigin] = aItem;
  ++mSize;
  return true;
}

void* PointerDeque::PopBack() {
  if (mSize == 0) {
    return nullptr;
  }
  const size_t slot = Slot(mSize - 1);
  void* item = mData[slot];
  mData[slot] = nullptr;
  if (--mSize == 0) {
    mOrigin = 0;
  }
  return item;
}

void* PointerDeque::PopFront() {
  if (mSize == 0) {
    return nullptr;
  }
  void* item = mData[mOrigin];
  mData[mOrigin] = nullptr;
  ++mOrigin;
  if (--mSize == 0 || mOrigin == mCapacity) {
    mOrigin = 0;
  }
  return item;
}

void* PointerDeque::PeekBack() const { return mSize ? mData[Slot(mSize - 1)] : nullptr; }

void* PointerDeque::PeekFront() const { return mSize ? mData[mOrigin] : nullptr; }

void* PointerDeque::ObjectAt(size_t aIndex) const {
  return aIndex < mSize ? mData[Slot(aIndex)] : nullptr;
}

void PointerDeque::Erase() {
  // An empty deque already has null in its slots, so there is nothing to clear.
  if (mSize) {
    memset(mData, 0, mCapacity * sizeof(void*));
  }
  mSize = 0;
  mOrigin = 0;
}

size_t PointerDeque::SizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  return mData == mInline ? 0 : aMallocSizeOf(mData);
}
