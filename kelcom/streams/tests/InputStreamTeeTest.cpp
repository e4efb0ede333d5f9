/*
 * Checks an input stream that copies what is read through it into an output stream, the sink. Each
 * test wraps a short in-memory source, reads through the tee and compares what the reader got with
 * what the sink collected. The synchronous form has written to the sink by the time the read
 * returns; the asynchronous form queues an event per read on a target that the test runs by hand.
 * A sink failure ends the copying but not the reading.
 */
#include <gtest/gtest.h>

#include "kelcom/streams/bqInputStreamTee.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/streams/tests/StreamsTestSupport.h"

namespace {

using halvane::testing::CollectingOutputStream;
using halvane::testing::ManualEventTarget;
using halvane::testing::Pattern;
using halvane::testing::ReadAll;

RefPtr<bqIInputStream> Text(const std::string& aText) {
  RefPtr<bqIInputStream> stream;
  EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), aText.data(), aText.size(),
                                  bqAssignmentType::Copy),
            BQ_OK);
  return stream;
}

// Reads in requests of 7 bytes until a call fails or delivers nothing. Both cases return what was
// gathered so far, so a failure halfway shows up as a result that is too short. The writer
// captures nothing, as it is passed as a plain callback, and reaches the string through the
// closure pointer.
std::string ReadAllSegments(bqIInputStream* aStream) {
  std::string result;
  auto writer = [](bqIInputStream*, void* aClosure, const char* aSegment, uint32_t, uint32_t aCount,
                   uint32_t* aWritten) -> bqresult {
    static_cast<std::string*>(aClosure)->append(aSegment, aCount);
    *aWritten = aCount;
    return BQ_OK;
  };
  for (;;) {
    uint32_t read = 0;
    if (BQ_FAILED(aStream->ReadSegments(writer, &result, 7, &read)) || read == 0) {
      return result;
    }
  }
}

TEST(InputStreamTeeTest, ASynchronousTeeCopiesEveryByteInReadOrder) {
  const std::string data = Pattern(1000);
  for (bool segments : {false, true}) {
    RefPtr<CollectingOutputStream> sink = new CollectingOutputStream();
    sink->mMaxWrite = 3;  // partial writes are continued
    RefPtr<bqIInputStream> tee;
    ASSERT_EQ(BQ_NewInputStreamTee(getter_AddRefs(tee), Text(data), sink), BQ_OK);
    // 1000 is a multiple of neither 7 nor 13, so the final request cannot be filled and the short
    // read at the end is covered as well.
    EXPECT_EQ(segments ? ReadAllSegments(tee) : ReadAll(tee, 13), data);
    EXPECT_EQ(sink->mData, data);
  }
}

TEST(InputStreamTeeTest, WithoutASinkItIsTheSource) {
  RefPtr<bqIInputStream> tee;
  ASSERT_EQ(BQ_NewInputStreamTee(getter_AddRefs(tee), Text("plain"), nullptr), BQ_OK);
  uint64_t available = 0;
  EXPECT_EQ(tee->Available(&available), BQ_OK);
  EXPECT_EQ(available, 5u);
  EXPECT_EQ(ReadAll(tee), "plain");
}

TEST(InputStreamTeeTest, AFailingSynchronousSinkIsDroppedAndReadingGoesOn) {
  RefPtr<CollectingOutputStream> sink = new CollectingOutputStream();
  sink->mFailAfter = 4;
  RefPtr<bqIInputStream> tee;
  ASSERT_EQ(BQ_NewInputStreamTee(getter_AddRefs(tee), Text("0123456789"), sink), BQ_OK);
  EXPECT_EQ(ReadAll(tee, 4), "0123456789");
  EXPECT_EQ(sink->mData, "0123");
  // The sink takes "0123" and fails on the next write. The bytes "89" come after that and cause no
  // third write.
  EXPECT_EQ(sink->mWrites, 2);  // the failing write, then nothing more
  RefPtr<bqIInputStreamTee> asTee;
  ASSERT_EQ(CallQueryInterface(tee.get(), getter_AddRefs(asTee)), BQ_OK);
  RefPtr<bqIOutputStream> current;
  EXPECT_EQ(asTee->GetSink(getter_AddRefs(current)), BQ_OK);
  // Dropping the sink clears it: GetSink still succeeds but hands back null.
  EXPECT_FALSE(current);
}

TEST(InputStreamTeeTest, AnAsynchronousTeeWritesOnTheTargetAndStopsAfterAFailure) {
  RefPtr<ManualEventTarget> target = new ManualEventTarget();
  RefPtr<CollectingOutputStream> sink = new CollectingOutputStream();
  RefPtr<bqIInputStream> tee;
  ASSERT_EQ(BQ_NewInputStreamTeeAsync(getter_AddRefs(tee), Text("0123456789"), sink, target),
            BQ_OK);
  char buf[4];
  uint32_t read = 0;
  ASSERT_EQ(tee->Read(buf, 4, &read), BQ_OK);
  EXPECT_EQ(sink->mData, "");
  EXPECT_EQ(target->PendingCount(), 1u);
  target->RunPending();
  EXPECT_EQ(sink->mData, "0123");

  // The sink already holds 4 bytes, so its next write fails. Both reads come before RunPending so
  // that two events, for "4567" and "8", are queued when the failure happens.
  sink->mFailAfter = 4;
  ASSERT_EQ(tee->Read(buf, 4, &read), BQ_OK);
  ASSERT_EQ(tee->Read(buf, 1, &read), BQ_OK);
  target->RunPending();  // the first fails and clears the flag; the second does nothing
  EXPECT_EQ(sink->mWrites, 2);
  EXPECT_EQ(ReadAll(tee), "9");
  EXPECT_EQ(target->PendingCount(), 0u);  // no more events once the sink failed
  // A read of 0 bytes creates none either.
  ASSERT_EQ(tee->Read(buf, 4, &read), BQ_OK);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(target->PendingCount(), 0u);
}

// Creation accepts a null source; the error comes from the calls made afterwards. The out
// parameters stay uninitialised because just the result codes are checked.
TEST(InputStreamTeeTest, WithoutASourceEverythingIsNotInitialized) {
  RefPtr<bqIInputStream> tee;
  ASSERT_EQ(BQ_NewInputStreamTee(getter_AddRefs(tee), nullptr, nullptr), BQ_OK);
  uint64_t available;
  char c;
  uint32_t read;
  bool nonBlocking;
  EXPECT_EQ(tee->Close(), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tee->Available(&available), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tee->Read(&c, 1, &read), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(tee->IsNonBlocking(&nonBlocking), BQ_ERROR_NOT_INITIALIZED);

  RefPtr<bqIInputStream> closing;
  ASSERT_EQ(BQ_NewInputStreamTee(getter_AddRefs(closing), Text("x"), nullptr), BQ_OK);
  EXPECT_EQ(closing->Close(), BQ_OK);
  // After a successful Close the tee answers as if it had been given no source, so closing twice
  // is an error.
  EXPECT_EQ(closing->Close(), BQ_ERROR_NOT_INITIALIZED);
}

}  // namespace
