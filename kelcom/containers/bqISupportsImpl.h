// The shared bodies of reference counting and interface lookup. A class picks a count kind and
// lists its interfaces; the macros write QueryInterface (a walk of a constant {IID, offset}
// table), AddRef and Release:
//
//   class Foo final : public bqIFoo, public bqIBar {
//     BQ_DECL_THREADSAFE_ISUPPORTS
//    public: ...
//    private: ~Foo();
//   };
//   BQ_IMPL_ISUPPORTS(Foo, bqIFoo, bqIBar)
//
// Plain counts belong to one thread; thread-safe ones use atomic read-modify-write and store 1
// before the deleting destructor runs, so that the object is never seen at zero while it dies.
// Cycle-collected counts are not freed by Release: the collector finds and frees them.
#ifndef KELCOM_CONTAINERS_BQISUPPORTSIMPL_H_
#define KELCOM_CONTAINERS_BQISUPPORTSIMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "kelcom/containers/CycleCollectorHooks.h"
#include "kelcom/containers/bqISupports.h"

// One row of an interface table; the table ends with a row whose mIID is null.
struct QITableEntry {
  const bqIID* mIID;
  int32_t mOffset;
};

// Walks aTable in order; on the first match stores the AddRef'ed interface (aThis plus the row's
// offset) and returns BQ_OK, else stores null and returns BQ_NOINTERFACE.
bqresult TableDrivenQueryInterface(void* aThis, const bqIID& aIID, void** aResult,
                                   const QITableEntry* aTable);

// AddRefs aNew, stores it into *aSlot, then releases the previous pointer. Returns aSlot.
bqISupports** AssignInterfacePointer(bqISupports** aSlot, bqISupports* aNew);

// Single-thread count.
class bqAutoRefCnt {
 public:
  uint64_t operator++() { return ++mValue; }
  uint64_t operator--() { return --mValue; }
  uint64_t get() const { return mValue; }
  void Stabilize() { mValue = 1; }

 private:
  uint64_t mValue = 0;
};

// Count for objects shared between threads.
class ThreadSafeAutoRefCnt {
 public:
  uint64_t operator++() { return mValue.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint64_t operator--() {
    const uint64_t result = mValue.fetch_sub(1, std::memory_order_release) - 1;
    if (result == 0) {
      // Make every write of the other owners visible to the destructor. An acquire load rather
      // than a fence: ThreadSanitizer does not model fences.
      (void)mValue.load(std::memory_order_acquire);
    }
    return result;
  }
  uint64_t get() const { return mValue.load(std::memory_order_relaxed); }
  // The only remaining owner keeps the count non-zero while it destroys the object.
  void Stabilize() { mValue.store(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> mValue{0};
};

// The count word of cycle-collected objects: bit 0 in the suspect buffer, bit 1 purple
// (suspected garbage), bit 2 a known main-thread object, the count from bit 3.
class bqCycleCollectingAutoRefCnt {
 public:
  static constexpr uint64_t kInPurpleBuffer = 1;
  static constexpr uint64_t kIsPurple = 2;
  static constexpr uint64_t kIsOnMainThread = 4;
  static constexpr uint64_t kRefCountChange = 8;
  static constexpr uint64_t kFlagsMask = 7;
  // Count 1 and in the buffer: the collector's mark of an object being deleted.
  static constexpr uint64_t kBeingDeleted = kRefCountChange | kInPurpleBuffer;

  uint32_t incr(void* aOwner, bqCycleCollectionParticipant* aParticipant = nullptr) {
    const uint64_t old = mValue;
    mValue = (old & ~kIsPurple) + kRefCountChange;
    if (!(old & kInPurpleBuffer)) {
      mValue |= kInPurpleBuffer;
      CycleCollectorSuspect(aOwner, aParticipant, this, nullptr);
    }
    return static_cast<uint32_t>(mValue >> 3);
  }
  // On a thread whose collector is gone the suspect call deletes an object whose count reached
  // zero, so nothing here touches the word after it.
  uint32_t decr(void* aOwner, bqCycleCollectionParticipant* aParticipant = nullptr) {
    const uint64_t old = mValue;
    const uint64_t value = (old | kInPurpleBuffer | kIsPurple) - kRefCountChange;
    mValue = value;
    if (value < kRefCountChange) {
      CycleCollectorNoteDeadObject();
    }
    if (!(old & kInPurpleBuffer)) {
      CycleCollectorSuspect(aOwner, aParticipant, this, nullptr);
    }
    return static_cast<uint32_t>(value >> 3);
  }

  uint64_t get() const { return mValue >> 3; }
  uint64_t Word() const { return mValue; }
  bool IsInPurpleBuffer() const { return mValue & kInPurpleBuffer; }
  bool IsPurple() const { return mValue & kIsPurple; }
  // The collector's side: leaving the suspect buffer, and the mark of an object being deleted.
  void RemoveFromPurpleBuffer() { mValue &= ~(kInPurpleBuffer | kIsPurple); }
  void StabilizeForDeletion() { mValue = kBeingDeleted; }
  void SetIsOnMainThread() { mValue |= kIsOnMainThread; }

 private:
  uint64_t mValue = 0;
};

namespace detail {

// Builds a class's interface table once, from a live object, so that the offsets come from
// real conversions: each listed interface, then bqISupports through the first one.
template <class Class, class First, class... Rest>
const QITableEntry* InterfaceTableFor(Class* aObject) {
  static const struct Table {
    QITableEntry mRows[sizeof...(Rest) + 3];
    explicit Table(Class* aObject) {
      char* base = reinterpret_cast<char*>(aObject);
      auto offsetOf = [&](auto* aInterface) {
        return static_cast<int32_t>(reinterpret_cast<char*>(aInterface) - base);
      };
      size_t row = 0;
      mRows[row++] = {&First::kIID, offsetOf(static_cast<First*>(aObject))};
      ((mRows[row++] = {&Rest::kIID, offsetOf(static_cast<Rest*>(aObject))}), ...);
      mRows[row++] = {&bqISupports::kIID,
                      offsetOf(static_cast<bqISupports*>(static_cast<First*>(aObject)))};
      mRows[row] = {nullptr, 0};
    }
  } sTable(aObject);
  return sTable.mRows;
}

}  // namespace detail

#define BQ_DECL_ISUPPORTS_WITH_(CountType)                             \
 public:                                                               \
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override; \
  uint32_t AddRef() override;                                          \
  uint32_t Release() override;                                         \
  uint64_t RefCountForTesting() const { return mRefCnt.get(); }        \
                                                                       \
 protected:                                                            \
  CountType mRefCnt;                                                   \
                                                                       \
 public:

#define BQ_DECL_ISUPPORTS BQ_DECL_ISUPPORTS_WITH_(bqAutoRefCnt)
#define BQ_DECL_THREADSAFE_ISUPPORTS BQ_DECL_ISUPPORTS_WITH_(ThreadSafeAutoRefCnt)

#define BQ_IMPL_QUERY_INTERFACE(Class, ...)                                                  \
  bqresult Class::QueryInterface(const bqIID& aIID, void** aResult) {                        \
    return TableDrivenQueryInterface(this, aIID, aResult,                                    \
                                     ::detail::InterfaceTableFor<Class, __VA_ARGS__>(this)); \
  }

#define BQ_IMPL_ADDREF(Class) \
  uint32_t Class::AddRef() { return static_cast<uint32_t>(++mRefCnt); }

// At zero the count is set to 1 before the object is destroyed, so that a reference taken and
// dropped during destruction cannot delete it a second time.
#define BQ_IMPL_RELEASE(Class)           \
  uint32_t Class::Release() {            \
    const uint64_t count = --mRefCnt;    \
    if (count == 0) {                    \
      mRefCnt.Stabilize();               \
      delete this;                       \
      return 0;                          \
    }                                    \
    return static_cast<uint32_t>(count); \
  }

#define BQ_IMPL_ISUPPORTS(Class, ...)         \
  BQ_IMPL_QUERY_INTERFACE(Class, __VA_ARGS__) \
  BQ_IMPL_ADDREF(Class)                       \
  BQ_IMPL_RELEASE(Class)

// Cycle-collected classes: the count word of bqCycleCollectingAutoRefCnt; Release never frees.
#define BQ_DECL_CYCLE_COLLECTING_ISUPPORTS BQ_DECL_ISUPPORTS_WITH_(bqCycleCollectingAutoRefCnt)

#define BQ_IMPL_CYCLE_COLLECTING_ISUPPORTS(Class, ...)                        \
  BQ_IMPL_QUERY_INTERFACE(Class, __VA_ARGS__)                                 \
  uint32_t Class::AddRef() { return mRefCnt.incr(static_cast<void*>(this)); } \
  uint32_t Class::Release() { return mRefCnt.decr(static_cast<void*>(this)); }

#endif  // KELCOM_CONTAINERS_BQISUPPORTSIMPL_H_
