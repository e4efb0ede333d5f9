// The process budget of WebAssembly memory reservations with threads reserving at once.
#include <gtest/gtest.h>

#include <thread>

#include "js/src/vm/WasmBufferMemory.h"

namespace js::test {
namespace {

TEST(WasmBufferCounters, TwoThreadsReservingStayConsistent) {
  // Both counters belong to the whole process, so the test compares with values read before the
  // threads start instead of with zero.
  uint64_t reservedBefore = reservedWasmBytes.load();
  uint64_t committedBefore = committedBufferBytes.load();
  auto work = [] {
    for (int i = 0; i < 50; ++i) {
      WasmRawBuffer* raw = WasmRawBuffer::Allocate(0, 16, PageCount{1, 16}, PageCount{2, 16},
                                                   PageCount{2, 16}, std::nullopt);
      ASSERT_NE(raw, nullptr);
      ASSERT_TRUE(raw->growTo(PageCount{2, 16}));
      // Index 2 * 65536 - 1 = 131071 is the last byte of the second page, so the write faults if
      // growTo left that page inaccessible.
      raw->dataPointer()[2 * 65536 - 1] = 1;
      WasmRawBuffer::Release(raw->dataPointer());
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  EXPECT_EQ(reservedWasmBytes.load(), reservedBefore);
  EXPECT_EQ(committedBufferBytes.load(), committedBefore);
}

}  // namespace
}  // namespace js::test
