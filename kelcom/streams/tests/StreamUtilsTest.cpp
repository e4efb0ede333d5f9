/*
 * Checks the helper functions that consume, clone, wrap and measure input streams. The cases set
 * streams that already have the needed ability, which are used directly or thinly wrapped, against
 * plain ones whose bytes must be copied through a pipe on the transport thread. The fixture
 * supplies the two event targets the helpers look up: a real loop thread as transport and a manual
 * queue as the current thread. Work on the transport therefore has to be waited for, while answers
 * to the current thread arrive only when a test runs the queue.
 */
#include <gtest/gtest.h>

#include "kelcom/streams/InputStreamLengthHelper.h"
#include "kelcom/streams/InputStreamLengthWrapper.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqIInputStreamLength.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/streams/bqISerializableInputStream.h"
#include "kelcom/streams/bqPipe.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/streams/tests/StreamsTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace {

using halvane::testing::EventLoopThread;
using halvane::testing::InputCallback;
using halvane::testing::ManualEventTarget;
using halvane::testing::Pattern;
using halvane::testing::PlainInputStream;
using halvane::testing::ReadAll;
using halvane::testing::WaitFor;
using halvane::testing::WriteAll;

// The bytes are copied, so the stream can outlive its argument, which is often a temporary made
// from a literal.
RefPtr<bqIInputStream> Text(const std::string& aText) {
  RefPtr<bqIInputStream> stream;
  EXPECT_EQ(BQ_NewByteInputStream(getter_AddRefs(stream), aText.data(), aText.size(),
                                  bqAssignmentType::Copy),
            BQ_OK);
  return stream;
}

// Reports whether an object offers interface T; the reference gained by the query is dropped on
// return.
template <class T>
bool Answers(bqISupports* aObject) {
  RefPtr<T> result;
  return BQ_SUCCEEDED(CallQueryInterface(aObject, getter_AddRefs(result)));
}

// The streams' neighbours for one test: a transport service on a loop thread and this
// thread's own target.
class StreamUtilsTest : public ::testing::Test {
 protected:
  // The service callbacks capture nothing and reach the targets through static pointers, which
  // must therefore be set before the services are installed.
  void SetUp() override {
    halvane::MarkCurrentThreadAsMain();
    sTransport = mTransport.Target();
    sCurrent = mCurrent;
    halvane::StreamServices services{};
    // The temporary RefPtr adds a reference and forget() passes it to the caller, who must release
    // it. Storing the raw pointer alone would leave the count one short.
    services.getStreamTransportService = [](bqIEventTarget** aResult) {
      *aResult = RefPtr<bqIEventTarget>(sTransport).forget();
      return BQ_OK;
    };
    services.getCurrentSerialEventTarget = [](bqIEventTarget** aResult) {
      *aResult = RefPtr<bqIEventTarget>(sCurrent).forget();
      return BQ_OK;
    };
    halvane::SetStreamServices(services);
  }
  void TearDown() override {
    // The services go first, so no lookup can find a cleared pointer. The fixture's members, which
    // own the targets, are destroyed only after TearDown.
    halvane::ResetStreamServices();
    sTransport = nullptr;
    sCurrent = nullptr;
  }

  // These pointers own nothing; mTransport and mCurrent keep the targets alive for the length of a
  // test.
  static inline bqIEventTarget* sTransport = nullptr;
  static inline bqIEventTarget* sCurrent = nullptr;
  EventLoopThread mTransport;
  // Tasks sent here stay queued until a test calls RunPending, which lets it check the state
  // before and after delivery.
  RefPtr<ManualEventTarget> mCurrent = new ManualEventTarget();
};

TEST_F(StreamUtilsTest, ConsumeStreamReadsWhatIsAvailableUpToTheMaximum) {
  bqCString result;
  ASSERT_EQ(BQ_ConsumeStream(Text("0123456789"), 5, result), BQ_OK);
  EXPECT_TRUE(result.EqualsCStr("01234"));
  // The result still holds "01234" from the first call; it is replaced, not appended to.
  ASSERT_EQ(BQ_ConsumeStream(Text("0123456789"), 100, result), BQ_OK);
  EXPECT_TRUE(result.EqualsCStr("0123456789"));

  bqTArray<uint8_t> bytes;
  ASSERT_EQ(BQ_ConsumeStream(Text("xyz"), 100, bytes), BQ_OK);
  EXPECT_EQ(bytes.Length(), 3u);

  // An empty non-blocking pipe: nothing available, success.
  RefPtr<bqIAsyncInputStream> in;
  RefPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, true);
  // Success with nothing available must also empty the result, which still holds the ten digits.
  ASSERT_EQ(BQ_ConsumeStream(in, 100, result), BQ_OK);
  EXPECT_TRUE(result.IsEmpty());
  // A closed one ends successfully too.
  WriteAll(out, "end");
  EXPECT_EQ(out->Close(), BQ_OK);
  ASSERT_EQ(BQ_ConsumeStream(in, 100, result), BQ_OK);
  EXPECT_TRUE(result.EqualsCStr("end"));
}

TEST_F(StreamUtilsTest, FillArrayKeepsTheTailAndReadsAfterIt) {
  bqTArray<uint8_t> array;
  array.SetCapacity(16);
  array.AppendElements(reinterpret_cast<const uint8_t*>("0123456789"), 10);
  // SetCapacity may reserve more than 16, so the expected numbers are worked out from the real
  // capacity.
  const uint32_t capacity = array.Capacity();
  uint32_t newBytes = 0;
  // The last 3 bytes, "789", move to the front and the rest of the capacity is filled behind them.
  // With a capacity of 16, that is 13 new bytes and a length of 16. The alphabet is long enough
  // for any capacity up to 29.
  ASSERT_EQ(BQ_FillArray(array, Text("abcdefghijklmnopqrstuvwxyz"), 3, &newBytes), BQ_OK);
  EXPECT_EQ(newBytes, capacity - 3);
  EXPECT_EQ(array.Capacity(), capacity);
  ASSERT_EQ(array.Length(), capacity);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(array.Elements()), 5), "789ab");
}

// A read that brings nothing (a failure, or the end) leaves the buffer's room for the next fill.
TEST_F(StreamUtilsTest, FillArrayKeepsItsRoomWhenNothingCame) {
  bqTArray<uint8_t> array;
  array.SetCapacity(16);
  array.AppendElements(reinterpret_cast<const uint8_t*>("xy"), 2);
  const uint32_t capacity = array.Capacity();
  RefPtr<halvane::testing::PlainInputStream> source = new halvane::testing::PlainInputStream("");
  uint32_t newBytes = 9;
  // Keeping 0 bytes drops "xy", and the exhausted source adds none. The length falls to 0 while
  // the allocation stays, because a fill reads only as much as the capacity allows: losing it
  // would leave no room for later fills.
  ASSERT_EQ(BQ_FillArray(array, source, 0, &newBytes), BQ_OK);
  EXPECT_EQ(newBytes, 0u);
  EXPECT_EQ(array.Length(), 0u);
  EXPECT_EQ(array.Capacity(), capacity);
  // After Close the same source fails instead of ending, which covers the error path with the same
  // demand on the capacity.
  EXPECT_EQ(source->Close(), BQ_OK);
  EXPECT_EQ(BQ_FillArray(array, source, 0, &newBytes), BQ_BASE_STREAM_CLOSED);
  EXPECT_EQ(array.Capacity(), capacity);
}

TEST_F(StreamUtilsTest, BufferedAndCloneableTests) {
  EXPECT_TRUE(BQ_InputStreamIsBuffered(Text("x")));
  RefPtr<PlainInputStream> plain = new PlainInputStream("x");
  EXPECT_FALSE(BQ_InputStreamIsBuffered(plain));
  // The question must be answered without using up data, so no read may have reached the stream.
  EXPECT_EQ(plain->mReads, 0);
  EXPECT_TRUE(BQ_InputStreamIsCloneable(Text("x")));
  EXPECT_FALSE(BQ_InputStreamIsCloneable(plain));
  EXPECT_FALSE(BQ_InputStreamIsCloneable(nullptr));

  RefPtr<bqIAsyncInputStream> in;
  RefPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, true);
  EXPECT_TRUE(BQ_OutputStreamIsBuffered(out));
  RefPtr<halvane::testing::CollectingOutputStream> collecting =
      new halvane::testing::CollectingOutputStream();
  EXPECT_FALSE(BQ_OutputStreamIsBuffered(collecting));
}

TEST_F(StreamUtilsTest, CloneInputStreamClonesOrReplacesThroughAPipe) {
  RefPtr<bqIInputStream> clone;
  RefPtr<bqIInputStream> replacement;
  RefPtr<bqIInputStream> text = Text("cloneable");
  ASSERT_EQ(BQ_CloneInputStream(text, getter_AddRefs(clone), getter_AddRefs(replacement)), BQ_OK);
  // A cloneable source is left usable, so no replacement is returned and the caller keeps the
  // original.
  EXPECT_FALSE(replacement);
  EXPECT_EQ(ReadAll(clone), "cloneable");

  const std::string data = Pattern(100 * 1024);
  RefPtr<bqIInputStream> plain = new PlainInputStream(data);
  // Without a place for a replacement the pipe fallback is refused, since copying would use up the
  // caller's stream. The source must be untouched here, as the next call still has to deliver all
  // of its data.
  EXPECT_EQ(BQ_CloneInputStream(plain, getter_AddRefs(clone)), BQ_ERROR_FAILURE);
  ASSERT_EQ(BQ_CloneInputStream(plain, getter_AddRefs(clone), getter_AddRefs(replacement)), BQ_OK);
  // The original is now being drained by the copy, so from here on the caller has to read the
  // replacement in its place.
  ASSERT_TRUE(replacement);
  // Both are non-blocking pipe readers fed from the transport thread.
  auto drain = [](bqIInputStream* aStream) {
    std::string result;
    char buf[4096];
    for (;;) {
      uint32_t read = 0;
      bqresult rv = aStream->Read(buf, sizeof(buf), &read);
      // Would-block only means that the copy has not caught up, so the read is tried again. A zero
      // count or another error ends the loop.
      if (rv == BQ_BASE_STREAM_WOULD_BLOCK) {
        std::this_thread::yield();
        continue;
      }
      if (BQ_FAILED(rv) || read == 0) {
        return result;
      }
      result.append(buf, read);
    }
  };
  // The replacement is emptied before the clone is touched, so the copy must not stall on the
  // clone's unread 100 KB. Comparing inside EXPECT_TRUE keeps a mismatch from printing both
  // strings.
  EXPECT_TRUE(drain(replacement) == data);
  EXPECT_TRUE(drain(clone) == data);
  EXPECT_EQ(BQ_CloneInputStream(nullptr, getter_AddRefs(clone)), BQ_ERROR_FAILURE);
}

TEST_F(StreamUtilsTest, MakeAsyncNonBlockingKeepsWrapsOrCopies) {
  RefPtr<bqIAsyncInputStream> in;
  RefPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, true);
  RefPtr<bqIAsyncInputStream> result;
  ASSERT_EQ(BQ_MakeAsyncNonBlockingInputStream(RefPtr<bqIInputStream>(in), getter_AddRefs(result)),
            BQ_OK);
  // A stream that is already asynchronous and non-blocking comes back as the same object, with no
  // wrapper.
  EXPECT_EQ(result.get(), in.get());

  ASSERT_EQ(BQ_MakeAsyncNonBlockingInputStream(Text("wrapped"), getter_AddRefs(result)), BQ_OK);
  // The text stream is non-blocking but not asynchronous, so it is wrapped; the wrapper still
  // offers the seeking of the stream inside.
  EXPECT_TRUE(Answers<bqISeekableStream>(result));
  EXPECT_EQ(ReadAll(result), "wrapped");

  // A blocking source can only be served by copying it, and 50000 bytes are far more than the 1024
  // taken by one read.
  const std::string data = Pattern(50000);
  ASSERT_EQ(BQ_MakeAsyncNonBlockingInputStream(
                RefPtr<bqIInputStream>(new PlainInputStream(data, false)), getter_AddRefs(result)),
            BQ_OK);
  RefPtr<InputCallback> callback = new InputCallback();
  std::string received;
  // Takes everything available at the moment and stops on a zero count or an error, would-block
  // included. The loop below then asks for more.
  callback->mOnReady = [&](bqIAsyncInputStream* aStream) {
    char buf[1024];
    uint32_t read = 0;
    while (BQ_SUCCEEDED(aStream->Read(buf, sizeof(buf), &read)) && read) {
      received.append(buf, read);
    }
  };
  while (received.size() < data.size()) {
    // The count is taken before AsyncWait because the callback may run before that call returns;
    // read afterwards, it could already include the call being waited for. Each wait brings one
    // notification, so the loop must ask again until all 50000 bytes are in.
    int calls = callback->mCalls;
    ASSERT_EQ(result->AsyncWait(callback, 0, 0, nullptr), BQ_OK);
    ASSERT_TRUE(WaitFor([&] { return callback->mCalls > calls; }));
  }
  EXPECT_TRUE(received == data);
}

TEST_F(StreamUtilsTest, NonBlockingAsyncWrapperWaits) {
  RefPtr<bqIAsyncInputStream> empty;
  ASSERT_EQ(halvane::NonBlockingAsyncInputStream::Create(Text(""), getter_AddRefs(empty)), BQ_OK);
  uint64_t available = 0;
  // An empty inner stream is reported as closed, not as 0 bytes available.
  EXPECT_EQ(empty->Available(&available), BQ_BASE_STREAM_CLOSED);
  RefPtr<InputCallback> callback = new InputCallback();
  // Without a target the callback runs inside AsyncWait, so the count is already 1 on return.
  ASSERT_EQ(empty->AsyncWait(callback, 0, 0, nullptr), BQ_OK);
  EXPECT_EQ(callback->mCalls, 1);

  // A closure-only wait fires only on close.
  RefPtr<bqIAsyncInputStream> full;
  ASSERT_EQ(halvane::NonBlockingAsyncInputStream::Create(Text("data"), getter_AddRefs(full)),
            BQ_OK);
  RefPtr<InputCallback> closure = new InputCallback();
  // Data is ready, yet this wait must stay silent; the callback then runs within Close.
  ASSERT_EQ(full->AsyncWait(closure, bqIAsyncInputStream::WAIT_CLOSURE_ONLY, 0, nullptr), BQ_OK);
  EXPECT_EQ(closure->mCalls, 0);
  EXPECT_EQ(full->Close(), BQ_OK);
  EXPECT_EQ(closure->mCalls, 1);

  // Two waits on a target before it runs: only the second callback is called.
  RefPtr<ManualEventTarget> target = new ManualEventTarget();
  RefPtr<bqIAsyncInputStream> twice;
  ASSERT_EQ(halvane::NonBlockingAsyncInputStream::Create(Text("data"), getter_AddRefs(twice)),
            BQ_OK);
  RefPtr<InputCallback> first = new InputCallback();
  RefPtr<InputCallback> second = new InputCallback();
  ASSERT_EQ(twice->AsyncWait(first, 0, 0, target), BQ_OK);
  ASSERT_EQ(twice->AsyncWait(second, 0, 0, target), BQ_OK);
  // Nothing is delivered before this point, so the second wait is in place before the first could
  // fire, and it replaces the first.
  target->RunPending();
  EXPECT_EQ(first->mCalls, 0);
  EXPECT_EQ(second->mCalls, 1);
}

TEST_F(StreamUtilsTest, LengthWrapperAnswersOnlyWhatTheInnerStreamHas) {
  // Not asynchronous: returned as it is.
  RefPtr<bqIInputStream> text = Text("abc");
  EXPECT_EQ(halvane::InputStreamLengthWrapper::WrapWithLength(text, 3).get(), text.get());

  RefPtr<bqIAsyncInputStream> in;
  RefPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, true);
  // The pipe is empty, so the 42 reported below can come only from the wrapper and not from
  // counting bytes.
  RefPtr<bqIInputStream> wrapped = halvane::InputStreamLengthWrapper::WrapWithLength(in, 42);
  ASSERT_NE(wrapped.get(), static_cast<bqIInputStream*>(in.get()));
  // The wrapper offers an interface only if the inner stream has it: a pipe can be cloned and
  // waited on but not sought. Claiming more would let callers reach calls that the inner stream
  // cannot serve.
  EXPECT_FALSE(Answers<bqISeekableStream>(wrapped));
  EXPECT_TRUE(Answers<bqICloneableInputStream>(wrapped));
  EXPECT_TRUE(Answers<bqIAsyncInputStream>(wrapped));
  int64_t length = 0;
  RefPtr<bqIInputStreamLength> withLength;
  ASSERT_EQ(CallQueryInterface(wrapped.get(), getter_AddRefs(withLength)), BQ_OK);
  ASSERT_EQ(withLength->Length(&length), BQ_OK);
  EXPECT_EQ(length, 42);
  EXPECT_TRUE(halvane::InputStreamLengthHelper::GetSyncLength(wrapped, &length));
  EXPECT_EQ(length, 42);

  // The consumed flag travels in the params after a read (over a serialisable inner stream).
  RefPtr<bqIAsyncInputStream> serialisableAsync;
  ASSERT_EQ(
      halvane::NonBlockingAsyncInputStream::Create(Text("xyz"), getter_AddRefs(serialisableAsync)),
      BQ_OK);
  RefPtr<bqIInputStream> wrappedString =
      halvane::InputStreamLengthWrapper::WrapWithLength(serialisableAsync, 42);
  // The wrapper over the pipe cannot be serialised, which is why a second one over a string stream
  // is needed. Its declared 42 differs from the real 3 bytes, so the two cannot be confused.
  EXPECT_FALSE(Answers<bqISerializableInputStream>(wrapped));
  char c;
  uint32_t read = 0;
  // One byte is enough to mark the stream as consumed.
  ASSERT_EQ(wrappedString->Read(&c, 1, &read), BQ_OK);
  RefPtr<bqISerializableInputStream> serializable;
  ASSERT_EQ(CallQueryInterface(wrappedString.get(), getter_AddRefs(serializable)), BQ_OK);
  halvane::InputStreamParams params;
  uint32_t used = 0;
  serializable->Serialize(params, 100, &used);
  const auto* sent = params.get_if<halvane::InputStreamLengthWrapperParams>();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->consumed);
  EXPECT_EQ(sent->length, 42);
  RefPtr<bqIInputStream> rebuilt = halvane::StreamFromParams(params);
  ASSERT_TRUE(rebuilt);
  ASSERT_EQ(CallQueryInterface(rebuilt.get(), getter_AddRefs(withLength)), BQ_OK);
  // The declared length survives the round trip unchanged, even though one byte was read before
  // sending.
  ASSERT_EQ(withLength->Length(&length), BQ_OK);
  EXPECT_EQ(length, 42);
}

TEST_F(StreamUtilsTest, LengthQueries) {
  int64_t length = 0;
  EXPECT_TRUE(halvane::InputStreamLengthHelper::GetSyncLength(Text("0123456789"), &length));
  EXPECT_EQ(length, 10);

  // A blocking stream on the main thread: only the asynchronous query, via the transport.
  RefPtr<bqIInputStream> blocking = new PlainInputStream("blocking!", false);
  // SetUp marked this thread as main, where a blocking stream must not be asked directly. The
  // synchronous query declines instead of stalling the thread.
  EXPECT_FALSE(halvane::InputStreamLengthHelper::GetSyncLength(blocking, &length));
  // A value that no answer here can have, so an early or missing callback shows.
  int64_t answer = -2;
  ASSERT_EQ(halvane::InputStreamLengthHelper::GetAsyncLength(
                blocking, [&](int64_t aLength) { answer = aLength; }),
            BQ_OK);
  EXPECT_EQ(answer, -2);  // never before returning
  // The length is found on the transport thread, which then queues the answer on mCurrent. The
  // test waits for that task to arrive and runs it itself; the callback uses a local variable, so
  // it must run before the test ends.
  ASSERT_TRUE(WaitFor([&] { return mCurrent->PendingCount() == 1; }));
  mCurrent->RunPending();
  EXPECT_EQ(answer, 9);

  // An asynchronous stream without length interfaces: its Available, later.
  RefPtr<bqIAsyncInputStream> in;
  RefPtr<bqIAsyncOutputStream> out;
  BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), true, true);
  WriteAll(out, "four");
  EXPECT_FALSE(halvane::InputStreamLengthHelper::GetSyncLength(in, &length));
  ASSERT_EQ(halvane::InputStreamLengthHelper::GetAsyncLength(
                in, [&](int64_t aLength) { answer = aLength; }),
            BQ_OK);
  // No waiting is needed this time: the pipe already holds data, so the answer is queued on
  // mCurrent when the call returns.
  mCurrent->RunPending();
  EXPECT_EQ(answer, 4);
}

}  // namespace
