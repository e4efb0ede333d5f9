// PointerDeque: a double-ended queue of raw pointers with inline room for eight. It does not own
// what its pointers point to. Growth is fallible: a push that cannot grow returns false.
#ifndef KELCOM_CONTAINERS_POINTERDEQUE_H_
#define KELCOM_CONTAINERS_POINTERDEQUE_H_

#include <stddef.h>
#include <stdint.h>

class PointerDeque {
 public:
  static constexpr size_t kInlineCapacity = 8;

  PointerDeque() = default;
  ~PointerDeque();
  PointerDeque(const PointerDeque&) = delete;
  PointerDeque& operator=(const PointerDeque&) = delete;

  size_t GetSize() const { return mSize; }
  size_t Capacity() const { return mCapacity; }

  [[nodiscard]] bool PushBack(void* aItem);
  [[nodiscard]] bool PushFront(void* aItem);
  void* PopBack();
  void* PopFront();
  void* PeekBack() const;
  void* PeekFront() const;
  // The element aIndex places from the front, or null past the end.
  void* ObjectAt(size_t aIndex) const;
  // Empties the deque; capacity and storage stay.
  void Erase();
  size_t SizeOfExcludingThis(size_t (*aMallocSizeOf)(const void*)) const;

 private:
  bool Grow();
  size_t Slot(size_t aIndex) const { return (mOrigin + aIndex) % mCapacity; }

  size_t mSize = 0;
  size_t mCapacity = kInlineCapacity;
  size_t mOrigin = 0;
  void* mInline[kInlineCapacity] = {};
  void** mData = mInline;
};

#endif  // KELCOM_CONTAINERS_POINTERDEQUE_H_
