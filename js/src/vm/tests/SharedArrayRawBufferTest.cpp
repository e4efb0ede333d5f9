// SharedArrayBuffer storage: the raw buffers' reference counts (also from two threads with a
// runtime each), the objects over them and their finalization, the embedding's queries, and
// the race-safe copies.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "js/src/vm/ArrayBufferAPI.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/SharedArrayObject.h"
#include "js/src/vm/SharedMemoryOps.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js::test {
namespace {

class SharedRawBufferTest : public testing::Test {
 protected:
  ObjectTestHeap mHeap;
  JSContext* cx() { return mHeap.cx(); }
  // Objects need a prototype; this heap has no realm to give the standard one.
  SharedArrayBufferObject* newObject(SharedArrayRawBuffer* aRaw, size_t aLength,
                                     bool aGrowable = false) {
    NativeObject* proto = mHeap.newPlain();
    return aGrowable ? SharedArrayBufferObject::NewGrowable(cx(), aRaw, aLength, proto)
                     : SharedArrayBufferObject::New(cx(), aRaw, aLength, proto);
  }
};

TEST_F(SharedRawBufferTest, AllocationGivesZeroedAlignedBytesAndOneReference) {
  struct {
    bool growable;
    size_t length;
    size_t max;
  } cases[] = {{false, 0, 0}, {false, 100, 100}, {true, 0, 64}, {true, 10, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.growable << " " << c.length << "/" << c.max);
    SharedArrayRawBuffer* raw = c.growable
                                    ? SharedArrayRawBuffer::AllocateGrowable(cx(), c.length, c.max)
                                    : SharedArrayRawBuffer::Allocate(cx(), c.length);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->refcount(), 1u);
    EXPECT_EQ(raw->volatileByteLength(), c.length);
    EXPECT_EQ(raw->isGrowableJS(), c.growable);
    EXPECT_FALSE(raw->isWasm());
    EXPECT_EQ(uintptr_t(raw->dataPointerShared()) % 16, 0u);
    // A growable buffer has its whole capacity from the start: growing never reallocates.
    for (size_t i = 0; i < c.max; ++i) ASSERT_EQ(raw->dataPointerShared()[i], 0) << i;
    FutexWaiterListNode* head = raw->waiters();
    EXPECT_EQ(head->next, head);
    EXPECT_EQ(head->kind, FutexWaiterListNode::Kind::ListHead);
    raw->dropReference();
  }
}

TEST_F(SharedRawBufferTest, SaturatedCountRefusesAnotherReference) {
  SharedArrayRawBuffer* raw = SharedArrayRawBuffer::Allocate(cx(), 8);
  ASSERT_NE(raw, nullptr);
  raw->setRefcountForTesting(SharedArrayRawBuffer::kRefcountLimit - 1);
  EXPECT_TRUE(raw->addReference());
  EXPECT_FALSE(raw->addReference());
  EXPECT_EQ(raw->refcount(), SharedArrayRawBuffer::kRefcountLimit);
  raw->setRefcountForTesting(1);
  raw->dropReference();
}

TEST_F(SharedRawBufferTest, ZeroCountIsFatal) {
  SharedArrayRawBuffer* raw = SharedArrayRawBuffer::Allocate(cx(), 8);
  ASSERT_NE(raw, nullptr);
  raw->setRefcountForTesting(0);
  EXPECT_DEATH((void)raw->addReference(), "refcount_ > 0");
  EXPECT_DEATH(raw->dropReference(), "refcount_ > 0");
  raw->setRefcountForTesting(1);
  raw->dropReference();
}

TEST_F(SharedRawBufferTest, ObjectsHoldOneReferenceEachUntilFinalized) {
  SharedArrayRawBuffer* raw = SharedArrayRawBuffer::AllocateGrowable(cx(), 4, 32);
  ASSERT_NE(raw, nullptr);
  uint64_t liveBefore = cx()->runtime()->liveSABs;
  SharedArrayBufferObject* first = newObject(raw, 32, true);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(raw->addReference());
  SharedArrayBufferObject* second = newObject(raw, 32, true);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(raw->refcount(), 2u);
  EXPECT_EQ(first->byteLength(), 4u);
  EXPECT_EQ(first->maxByteLength(), 32u);
  EXPECT_EQ(first->dataPointerShared(), second->dataPointerShared());
  // A half-made object whose raw buffer never reached its slot: its finalizer only takes it
  // off the count (a drop would free the buffer under the other two, which the address
  // sanitizer reports).
  ASSERT_TRUE(raw->addReference());
  SharedArrayBufferObject* halfMade = newObject(raw, 32, true);
  ASSERT_NE(halfMade, nullptr);
  halfMade->initSlot(SharedArrayBufferObject::RAWBUF_SLOT, JS::UndefinedValue());
  raw->dropReference();
  EXPECT_EQ(halfMade->rawBufferObject(), nullptr);
  EXPECT_EQ(cx()->runtime()->liveSABs, liveBefore + 3);
  EXPECT_EQ(raw->refcount(), 2u);
  // The heap's teardown finalizes all three, and the last drop frees the buffer (a leak or a
  // double free would be reported by the sanitizers).
}

TEST_F(SharedRawBufferTest, EmbeddingQueries) {
  SharedArrayRawBuffer* raw = SharedArrayRawBuffer::Allocate(cx(), 24);
  ASSERT_NE(raw, nullptr);
  SharedArrayBufferObject* object = newObject(raw, 24);
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(JS::IsSharedArrayBufferMaybeWrapped(object));
  EXPECT_TRUE(JS::IsArrayBufferOrSharedArrayBuffer(object));
  EXPECT_EQ(JS::UnwrapArrayBufferMaybeShared(object), object);
  EXPECT_EQ(JS::GetSharedArrayBufferByteLength(object), 24u);
  bool shared = false;
  EXPECT_EQ(JS::GetSharedArrayBufferData(object, &shared), raw->dataPointerShared());
  EXPECT_TRUE(shared);
  shared = false;
  std::pair<size_t, uint8_t*> span = JS::ArrayBufferMaybeSharedSpan(object, &shared);
  EXPECT_EQ(span.first, 24u);
  EXPECT_EQ(span.second, raw->dataPointerShared());
  EXPECT_TRUE(shared);

  NativeObject* plain = mHeap.newPlain();
  EXPECT_FALSE(JS::IsSharedArrayBufferMaybeWrapped(plain));
  EXPECT_DEATH((void)JS::GetSharedArrayBufferByteLength(plain), "Invalid object. Dead wrapper\\?");
}

// Two runtimes on two threads share one raw buffer: each holds it through an object of its own
// runtime, writes are seen by the other, and the last runtime to let go frees it (which the
// address and leak sanitizers check).
TEST(SharedRawBufferThreads, BufferSharedByTwoRuntimesLivesUntilTheLastLetsGo) {
  auto heap = std::make_unique<ObjectTestHeap>();
  SharedArrayRawBuffer* raw = SharedArrayRawBuffer::Allocate(heap->cx(), 4096);
  ASSERT_NE(raw, nullptr);
  ASSERT_NE(SharedArrayBufferObject::New(heap->cx(), raw, 4096, heap->newPlain()), nullptr);
  ASSERT_TRUE(raw->addReference());  // for the other thread
  std::atomic<bool> written{false};
  std::thread other([raw, &written] {
    ObjectTestHeap otherHeap;
    SharedArrayBufferObject* object =
        SharedArrayBufferObject::New(otherHeap.cx(), raw, 4096, otherHeap.newPlain());
    if (!object) {
      raw->dropReference();
      return;
    }
    uint8_t pattern[4096];
    for (size_t i = 0; i < sizeof pattern; ++i) pattern[i] = uint8_t(i * 7);
    MemcpySafeWhenRacy(object->dataPointerShared(), pattern, sizeof pattern);
    written.store(true, std::memory_order_release);
    // The other runtime's teardown finalizes its object and drops its reference.
  });
  // Meanwhile this thread reads racily and takes and drops references of its own.
  uint8_t seen[4096];
  for (int round = 0; round < 1000; ++round) {
    ASSERT_TRUE(raw->addReference());
    MemcpySafeWhenRacy(seen, raw->dataPointerShared(), sizeof seen);
    raw->dropReference();
  }
  other.join();
  ASSERT_TRUE(written.load(std::memory_order_acquire));
  EXPECT_EQ(raw->refcount(), 1u);
  MemcpySafeWhenRacy(seen, raw->dataPointerShared(), sizeof seen);
  for (size_t i = 0; i < sizeof seen; ++i) ASSERT_EQ(seen[i], uint8_t(i * 7)) << i;
  heap.reset();  // finalizes the last holder
}

TEST(SharedRawBufferThreads, ConcurrentReferencesBalance) {
  ObjectTestHeap heap;
  SharedArrayRawBuffer* raw = SharedArrayRawBuffer::Allocate(heap.cx(), 64);
  ASSERT_NE(raw, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([raw] {
      for (int i = 0; i < 10000; ++i) {
        if (raw->addReference()) raw->dropReference();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(raw->refcount(), 1u);
  raw->dropReference();
}

// The race-safe copies against memmove over the same bytes, at every alignment and overlap.
TEST(SharedMemoryOps, CopiesMatchMemmoveAtEveryAlignmentAndOverlap) {
  uint8_t expected[160];
  uint8_t actual[160];
  for (size_t count = 0; count <= 40; ++count) {
    for (size_t from = 0; from < 16; ++from) {
      for (size_t to = 0; to < 48; ++to) {
        for (size_t i = 0; i < sizeof expected; ++i) expected[i] = actual[i] = uint8_t(i + 1);
        memmove(expected + to, expected + from, count);
        MemmoveSafeWhenRacy(actual + to, actual + from, count);
        ASSERT_EQ(memcmp(expected, actual, sizeof expected), 0)
            << count << " " << from << " -> " << to;
        if (to + count <= from || from + count <= to) {
          for (size_t i = 0; i < sizeof actual; ++i) actual[i] = uint8_t(i + 1);
          MemcpySafeWhenRacy(actual + to, actual + from, count);
          ASSERT_EQ(memcmp(expected, actual, sizeof expected), 0) << count << " " << from;
        }
      }
    }
  }
  uint8_t filled[20];
  memset(filled, 1, sizeof filled);
  MemsetSafeWhenRacy(filled + 3, 0xAB, 13);
  for (size_t i = 0; i < sizeof filled; ++i) {
    EXPECT_EQ(filled[i], i >= 3 && i < 16 ? 0xAB : 1) << i;
  }
}

}  // namespace
}  // namespace js::test
