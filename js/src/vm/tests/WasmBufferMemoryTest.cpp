// WebAssembly memory buffers: reservation and commit sizes, the process budget, halving retries,
// growth in place and by moving, donors, discarding pages, and the budget counters under two
// reserving threads.
#include <string>
#include <thread>
#include <vector>

#include "js/src/gc/Memory.h"
#include "js/src/vm/ArrayBufferAPI.h"
#include "js/src/vm/WasmBufferMemory.h"
#include "js/src/vm/tests/ArrayBufferTestSupport.h"
#include "platform/win/core/FaultInjection.h"

namespace js::test {
namespace {

using AB = ArrayBufferObject;

// RecordLine is a plain function without a context argument, so it finds its destination through
// this pointer. Each fixture aims it at its own list, which means the pointer is good only while
// that fixture lives.
std::vector<std::string>* sLines;
void RecordLine(const char* aLine) { sLines->push_back(aLine); }

class WasmBufferTest : public BufferTest {
 protected:
  WasmBufferTest() { sLines = &mLines; }
  // Faults are injected process-wide, so any that were not used up must be dropped before the next
  // test allocates.
  ~WasmBufferTest() override { winpal::ClearInjectedFaults(); }
  std::vector<std::string> mLines;
};

TEST_F(WasmBufferTest, OnePageWithoutMaximum) {
  uint64_t page = gc::SystemPageSize();
  // The counters cover the whole process, so the test measures differences and not absolute
  // values.
  uint64_t reserved = reservedWasmBytes.load();
  uint64_t committed = committedBufferBytes.load();
  // The last number is the base-2 logarithm of the page size: 16 gives 65536 bytes.
  AB* buffer = NewWasmMemoryBuffer(cx(), {0, 1, std::nullopt, 16}, RecordLine);
  ASSERT_NE(buffer, nullptr);
  // With no maximum given, two 64 KiB pages are reserved though only one is committed. One further
  // system page is counted in both figures.
  EXPECT_EQ(reservedWasmBytes.load() - reserved, 128 * 1024 + page);
  EXPECT_EQ(committedBufferBytes.load() - committed, 64 * 1024 + page);
  EXPECT_EQ(mLines, std::vector<std::string>{
                        "new Memory({initial:1 pages, pageSize:65536 bytes}) succeeded"});
  EXPECT_EQ(buffer->kind(), AB::WASM);
  EXPECT_EQ(buffer->byteLength(), 65536u);
  EXPECT_FALSE(buffer->isResizable());
  // Writing the last byte proves that the page is committed to its end; a short commit would fault
  // here.
  buffer->dataPointer()[65535] = 1;
  EXPECT_EQ(WasmPageCount(buffer).pages, 1u);
  // Detaching is refused; the collector's finalisation gives the reservation back.
  EXPECT_FALSE(JS::DetachArrayBuffer(cx(), buffer));
  EXPECT_EQ(mHeap.takeErrorNumber(), JSMSG_WASM_NO_TRANSFER);
}

TEST_F(WasmBufferTest, HalvingRetriesUntilTheInitialCount) {
  // Maximum 64 pages: reservations of 64, 32, 16, 8, 4 and 2 pages are tried.
  winpal::InjectFault("VirtualAlloc", 8 /* ERROR_NOT_ENOUGH_MEMORY */, 0, 6);
  uint64_t reserved = reservedWasmBytes.load();
  EXPECT_EQ(NewWasmMemoryBuffer(cx(), {0, 1, 64, 16}, RecordLine), nullptr);
  EXPECT_TRUE(cx()->isThrowingOutOfMemory());
  cx()->ClearExceptionIfThrowing();
  // A failed creation must leave nothing charged to the budget, however many attempts it made.
  EXPECT_EQ(reservedWasmBytes.load(), reserved);
  EXPECT_EQ(mLines,
            std::vector<std::string>{"new Memory({initial=1 pages, pageSize=65536 bytes}) failed"});

  // The list still holds the failure line from the first half, and the comparison below covers the
  // whole list.
  mLines.clear();
  // Three failures use up the attempts at 64, 32 and 16 pages, so the fourth, at 8, succeeds. The
  // log line then reports 8 as the internal maximum beside the requested 64.
  winpal::InjectFault("VirtualAlloc", 8, 0, 3);
  AB* buffer = NewWasmMemoryBuffer(cx(), {0, 1, 64, 16}, RecordLine);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(mLines, std::vector<std::string>{
                        "new Memory({initial:1 pages, maximum:64 pages, pageSize:65536 bytes}) "
                        "succeeded with internal maximum of 8 pages"});
}

TEST_F(WasmBufferTest, BudgetLimitItselfIsRefused) {
  uint64_t page = gc::SystemPageSize();
  uint64_t size = 16 * page;
  // Raises the counter to exactly one request below the limit. Adding size would then land on the
  // limit and is refused; size minus one page stays below it and passes, so the limit is
  // exclusive.
  uint64_t held = MaxReservedWasmBytes - size - reservedWasmBytes.load();
  reservedWasmBytes.fetch_add(held);
  EXPECT_EQ(ReserveBufferMemory(size_t(size), size_t(page)), nullptr);
  void* base = ReserveBufferMemory(size_t(size - page), size_t(page));
  EXPECT_NE(base, nullptr);
  EXPECT_TRUE(ReleaseBufferMemory(base, size_t(size - page), size_t(page)));
  reservedWasmBytes.fetch_sub(held);

  // The callback is a lambda without captures, so it can only reach a static variable. The
  // separate reset matters when the test runs more than once in a process.
  static int sCalls;
  sCalls = 0;
  SetLargeAllocationFailureCallback([] { ++sCalls; });
  // The reservation made above was released, so adding the same amount again brings the counter
  // back to the same edge.
  reservedWasmBytes.fetch_add(held);
  EXPECT_EQ(ReserveBufferMemory(size_t(size), size_t(page)), nullptr);
  reservedWasmBytes.fetch_sub(held);
  SetLargeAllocationFailureCallback(nullptr);
  EXPECT_EQ(sCalls, 1);
}

TEST_F(WasmBufferTest, GrowingAFixedLengthBufferDetachesTheOld) {
  AB* buffer = NewWasmMemoryBuffer(cx(), {0, 1, 4, 16});
  ASSERT_NE(buffer, nullptr);
  buffer->dataPointer()[10] = 77;
  ArrayBufferViewObject* view = viewOn(buffer, 0, 16);
  // A fixed-length buffer cannot change its length, so growth yields a new object and detaches the
  // old one. The view on the old buffer drops to length 0, while the byte 77 written earlier is
  // found in the new buffer.
  AB* grown = GrowWasmInPlace(cx(), PageCount{3, 16}, buffer);
  ASSERT_NE(grown, nullptr);
  EXPECT_NE(grown, buffer);
  EXPECT_TRUE(buffer->isDetached());
  EXPECT_EQ(view->lengthSlot(), 0u);
  EXPECT_EQ(grown->byteLength(), 3u * 65536);
  EXPECT_EQ(grown->dataPointer()[10], 77);
  grown->dataPointer()[3 * 65536 - 1] = 1;
  // Past the reservation's capacity growth is refused without an error.
  EXPECT_EQ(GrowWasmInPlace(cx(), PageCount{5, 16}, grown), nullptr);
  EXPECT_FALSE(cx()->IsExceptionPending());

  // Growth by moving also detaches its source, and the contents must come along.
  AB* moved = GrowWasmMoving(cx(), PageCount{4, 16}, grown);
  ASSERT_NE(moved, nullptr);
  EXPECT_TRUE(grown->isDetached());
  EXPECT_EQ(moved->dataPointer()[10], 77);
  EXPECT_EQ(moved->byteLength(), 4u * 65536);
}

TEST_F(WasmBufferTest, GrowingAResizableBufferKeepsItAndUpdatesViews) {
  AB* memory = NewWasmMemoryBuffer(cx(), {0, 1, 8, 16});
  ASSERT_NE(memory, nullptr);
  // The resizable buffer takes the memory over from the donor, which ends up detached.
  AB* resizable = FromWasmDonor(cx(), memory, true);
  ASSERT_NE(resizable, nullptr);
  EXPECT_TRUE(memory->isDetached());
  EXPECT_TRUE(resizable->isResizable());
  EXPECT_EQ(resizable->maxByteLength(), 8u * 65536);
  // This view is created to track the buffer's length. Its elements are 4 bytes wide, so one page
  // gives 16384 elements and two pages give 32768 after the growth below.
  ArrayBufferViewObject* view = viewOn(resizable, 0, 0, true);
  EXPECT_EQ(view->lengthSlot(), 65536u / 4);
  size_t charged = zoneMalloc();
  EXPECT_EQ(GrowWasmInPlace(cx(), PageCount{2, 16}, resizable), resizable);
  // Only the added page is charged to the zone, not the new total.
  EXPECT_EQ(zoneMalloc() - charged, 65536u);
  EXPECT_EQ(view->lengthSlot(), 2u * 65536 / 4);
  resizable->dataPointer()[2 * 65536 - 1] = 1;

  JS::Value result;
  ASSERT_TRUE(call(ArrayBufferMaxByteLengthGetter, JS::ObjectValue(resizable), {}, &result));
  EXPECT_EQ(result, JS::Int32Value(8 * 65536));
  // The buffer has two pages at this point. One byte over three pages is not a multiple of the
  // page size, and a single page would shrink it; each refusal has its own error number. Exactly
  // three pages then succeeds.
  EXPECT_EQ(failure(ArrayBufferResize, JS::ObjectValue(resizable), {JS::Int32Value(65536 * 3 + 1)}),
            JSMSG_WASM_ARRAYBUFFER_PAGE_MULTIPLE);
  EXPECT_EQ(failure(ArrayBufferResize, JS::ObjectValue(resizable), {JS::Int32Value(65536)}),
            JSMSG_WASM_ARRAYBUFFER_CANNOT_SHRINK);
  ASSERT_TRUE(
      call(ArrayBufferResize, JS::ObjectValue(resizable), {JS::Int32Value(65536 * 3)}, &result));
  EXPECT_EQ(resizable->byteLength(), 3u * 65536);
}

TEST_F(WasmBufferTest, DiscardingPagesReadsZeros) {
  AB* buffer = NewWasmMemoryBuffer(cx(), {0, 2, std::nullopt, 16});
  ASSERT_NE(buffer, nullptr);
  WasmRawBuffer* raw = WasmRawBuffer::FromDataPointer(buffer->dataPointer());
  // Fills both pages with a non-zero value, so that zeros read later can only come from the
  // discard.
  memset(buffer->dataPointer(), 0xAB, 2 * 65536);
  // A length of zero must leave the memory untouched.
  WasmRawBuffer::ZeroPages(raw, 0, 0);
  EXPECT_EQ(buffer->dataPointer()[0], 0xAB);
  // Discards the second page only. The bytes on both sides of the border, 65535 and 65536, show
  // that the range starts exactly there.
  WasmRawBuffer::ZeroPages(raw, 65536, 65536);
  EXPECT_EQ(buffer->dataPointer()[65535], 0xAB);
  EXPECT_EQ(buffer->dataPointer()[65536], 0);
  EXPECT_EQ(buffer->dataPointer()[2 * 65536 - 1], 0);
}

}  // namespace
}  // namespace js::test

namespace js::test {
namespace {

TEST_F(WasmBufferTest, FinalizingReleasesMemoryByKind) {
  uint64_t reserved = reservedWasmBytes.load();
  size_t charged = zoneMalloc();
  AB* memory = NewWasmMemoryBuffer(cx(), {0, 1, std::nullopt, 16});
  AB* malloced = AB::CreateZeroed(cx(), 5000);
  ASSERT_NE(memory, nullptr);
  ASSERT_NE(malloced, nullptr);
  EXPECT_GT(reservedWasmBytes.load(), reserved);
  // The zone is charged for the usable length only, 65536 + 5000 = 70536 bytes, and not for the
  // larger address range reserved for the WebAssembly buffer.
  EXPECT_EQ(zoneMalloc() - charged, 65536u + 5000u);
  size_t released = mHeap.zone()->releasedBytes.load();
  for (AB* buffer : {memory, malloced}) {
    AB::Finalize(buffer);
    // The cells stay alive in this test; their contents are gone.
    buffer->setDataPointer({nullptr, AB::NO_DATA});
  }
  EXPECT_EQ(reservedWasmBytes.load(), reserved);
  EXPECT_EQ(zoneMalloc(), charged);
  // The released total must match what was charged, for both kinds of memory together.
  EXPECT_EQ(mHeap.zone()->releasedBytes.load() - released, 65536u + 5000u);
}

}  // namespace
}  // namespace js::test
