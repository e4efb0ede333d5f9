/*
 * Tests reading an input stream to its end, or up to a count, into a raw buffer or a string. The
 * first test checks the size arithmetic alone. The others need the fixture, which supplies a
 * stream transport thread through the stream services and a separate writer thread. With these
 * they cover a pipe that is complete before the read, and one that is filled while the reader
 * waits.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/ReadStreamToBuffer.h"
#include "vazazar/base/tests/RequestTestSupport.h"

namespace requesttest {
namespace {

namespace detail = halvane::net::detail;

TEST(ReadStreamToBufferTest, ChunksArePowersOfTwoAndTheBufferDoublesBeforeEachRead) {
  struct Chunk {
    int32_t defaultSize;
    uint32_t chunk;
  };
  // The chunk is the largest power of two not above the default size, with 1 as the floor: 3000
  // lies between 2048 and 4096 and gives 2048, while 0 and -5 give 1.
  for (const Chunk& c : {Chunk{4096, 4096}, Chunk{3000, 2048}, Chunk{1, 1}, Chunk{0, 1},
                         Chunk{-5, 1}, Chunk{65537, 65536}}) {
    EXPECT_EQ(detail::ReadChunkFor(c.defaultSize), c.chunk) << c.defaultSize;
  }
  struct Growth {
    uint64_t capacity, written, chunk, grown;
  };
  // Capacity has to hold the written bytes plus one chunk. In the fourth row 5000 + 2048 = 7048 is
  // needed and doubling 5000 gives 10000, which is enough. In the last row doubling 2^30 gives
  // 2^31, and the answer 0 stands for a refused growth.
  const Growth growth[] = {
      {0, 0, 4096, 4096},                 // the first allocation
      {4096, 10, 4096, 8192},             // 10 bytes read: the next read needs 4106
      {8192, 10, 4096, 8192},             // enough already
      {0, 5000, 2048, 10000},             // the written amount is the base of the doubling
      {0x40000000, 0x40000000, 4096, 0},  // past 2^31 - 1
  };
  for (const Growth& g : growth) {
    EXPECT_EQ(detail::GrownCapacity(g.capacity, g.written, g.chunk), g.grown)
        << g.capacity << " " << g.written << " " << g.chunk;
  }
}

class ReadStreamToBufferThreadTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    ASSERT_EQ(BQ_NewNamedThread(bqCString("StreamTrans"), getter_AddRefs(sTransport)), BQ_OK);
    ASSERT_EQ(BQ_NewNamedThread(bqCString("Writer"), getter_AddRefs(mWriter)), BQ_OK);
    halvane::StreamServices services = halvane::GetStreamServices();
    // The lambda captures nothing, so it reaches the thread through the static sTransport.
    services.getStreamTransportService = [](bqIEventTarget** aResult) {
      *aResult = RefPtr<bqIEventTarget>(sTransport.get()).forget();
      return BQ_OK;
    };
    halvane::SetStreamServices(services);
  }
  void TearDown() override {
    // The services go back first, so that nothing is handed the transport thread while it shuts
    // down. Both threads must end before the base class shuts the thread manager down.
    halvane::ResetStreamServices();
    EXPECT_EQ(mWriter->Shutdown(), BQ_OK);
    EXPECT_EQ(sTransport->Shutdown(), BQ_OK);
    sTransport = nullptr;
    RequestTest::TearDown();
  }
  static inline RefPtr<bqIThread> sTransport;
  RefPtr<bqIThread> mWriter;
};

TEST_F(ReadStreamToBufferThreadTest, ReadsWholeStreamsOfKnownAndUnknownLength) {
  // An asynchronous stream of 10 bytes, already complete.
  bqCOMPtr<bqIAsyncInputStream> in;
  bqCOMPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, true);
  uint32_t n = 0;
  ASSERT_EQ(out->Write("0123456789", 10, &n), BQ_OK);
  ASSERT_EQ(out->Close(), BQ_OK);
  // A null buffer asks the callee to allocate; the caller then owns the memory and releases it
  // with free.
  void* buffer = nullptr;
  uint64_t written = 0;
  ASSERT_EQ(BQ_ReadInputStreamToBuffer(in, &buffer, -1, &written), BQ_OK);
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(std::string(static_cast<char*>(buffer), written), "0123456789");
  free(buffer);

  // A caller's buffer with a known count is filled in place.
  bqCOMPtr<bqIInputStream> text;
  ASSERT_EQ(BQ_NewByteInputStream(getter_AddRefs(text), "abcdef", 6, bqAssignmentType::Copy),
            BQ_OK);
  char mine[4] = {};
  void* dest = mine;
  // The count of 4 limits the read to the array's size and leaves "ef" in the stream.
  ASSERT_EQ(BQ_ReadInputStreamToBuffer(text, &dest, 4, &written), BQ_OK);
  EXPECT_EQ(dest, static_cast<void*>(mine));
  EXPECT_EQ(std::string(mine, 4), "abcd");

  // The stream still has two bytes, so the empty result comes from the count of 0. It also shows
  // that earlier content is replaced and that written, 4 until now, is set again.
  bqCString result("kept");
  ASSERT_EQ(BQ_ReadInputStreamToString(text, result, 0, &written), BQ_OK);
  EXPECT_TRUE(result.IsEmpty());
  EXPECT_EQ(written, 0u);
}

TEST_F(ReadStreamToBufferThreadTest,
       AnAsynchronousStreamWithoutDataBlocksUntilAnotherThreadFillsIt) {
  bqCOMPtr<bqIAsyncInputStream> in;
  bqCOMPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, false);
  std::string payload;
  // The numbers 0 to 1999 give 10 + 180 + 2700 + 4000 = 6890 characters.
  for (int i = 0; i < 2000; ++i) {
    payload += std::to_string(i);
  }
  bqCOMPtr<bqIAsyncOutputStream> writer = out;
  ASSERT_EQ(mWriter->Dispatch(halvane::NewRunnableFunction(
                                  "fill",
                                  [writer, payload] {
                                    uint32_t done = 0;
                                    // One Write may accept only part of the payload, so the loop
                                    // continues from done. After a failure it stops, and the Close
                                    // below still lets the reader finish.
                                    while (done < payload.size()) {
                                      uint32_t n = 0;
                                      if (BQ_FAILED(writer->Write(payload.data() + done,
                                                                  payload.size() - done, &n))) {
                                        break;
                                      }
                                      done += n;
                                    }
                                    (void)writer->Close();  // the end
                                  }),
                              0),
            BQ_OK);
  bqCString result;
  uint64_t written = 0;
  // With -1 the length is unknown, so the call returns only once the writer has closed the pipe.
  ASSERT_EQ(BQ_ReadInputStreamToString(in, result, -1, &written), BQ_OK);
  EXPECT_EQ(written, payload.size());
  EXPECT_EQ(std::string(result.get(), result.Length()), payload);
}

}  // namespace
}  // namespace requesttest
