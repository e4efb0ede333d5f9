// WebSockets ahead of their channels: the base channel's defaults and serials, and the event
// runnables delivering to a copy of a window's listeners.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/protocol/websocket/BaseWebSocketChannel.h"
#include "vazazar/protocol/websocket/WebSocketEventRunnables.h"

namespace halvane::net {
namespace {

// The least concrete channel: reference counting and an encrypted mark, as the real ones set.
class TestWebSocketChannel final : public BaseWebSocketChannel {
 public:
  // Each real channel sets the mark for itself, so the base class has no setter for it; the tests
  // choose it through this argument.
  explicit TestWebSocketChannel(bool aEncrypted = false) {
    if (aEncrypted) {
      (void)mEncrypted.exchange(1);  // the old value is not needed
    }
  }
  // Both interface ids give the same pointer, already counted for the caller, who must release it.
  // For an unknown id the result is set to null, so that a caller who ignores the error holds no
  // stale pointer.
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIWebSocketChannel::kIID)) {
      AddRef();
      *aResult = static_cast<bqIWebSocketChannel*>(this);
      return BQ_OK;
    }
    *aResult = nullptr;
    return BQ_NOINTERFACE;
  }
  // The count is a plain integer, so a test channel has to stay on one thread.
  uint32_t AddRef() override { return ++mRefCnt; }
  // The destructor is private, so this is how a channel ends: it must live on the heap and be held
  // by a RefPtr. After the delete no member may be read, hence the literal 0.
  uint32_t Release() override {
    if (--mRefCnt == 0) {
      delete this;
      return 0;
    }
    return mRefCnt;
  }
  // Puts the channel in the state it has after opening, without any connection, so the refusal of
  // late ping settings can be tested.
  void MarkOpened() { mWasOpened = true; }

 private:
  ~TestWebSocketChannel() override = default;
  uint32_t mRefCnt = 0;
};

// Uses EXPECT because ASSERT returns from the function without a value and so does not compile in
// one that returns a number. If the getter fails, 0 comes back, which none of the serials expected
// below equals.
uint32_t SerialOf(BaseWebSocketChannel* aChannel) {
  uint32_t serial = 0;
  EXPECT_EQ(aChannel->GetSerial(&serial), BQ_OK);
  return serial;
}

TEST(BaseWebSocketChannelTest, SerialsStartAtOneAndWrapAfterTheLargestCounter) {
  // The counter is shared by all channels of the process, so it is set here; otherwise the serials
  // would depend on which tests ran before.
  BaseWebSocketChannel::SetSerialCounterForTesting(0);
  RefPtr<TestWebSocketChannel> first = new TestWebSocketChannel();
  RefPtr<TestWebSocketChannel> second = new TestWebSocketChannel();
  EXPECT_EQ(SerialOf(first), 1u);
  EXPECT_EQ(SerialOf(second), 2u);
  // The next channel takes 0x7FFFFFFF, the largest value. The one after it gets 1 and not 0, so
  // the wrapped sequence starts just as a fresh one does.
  BaseWebSocketChannel::SetSerialCounterForTesting(0x7FFFFFFE);
  RefPtr<TestWebSocketChannel> last = new TestWebSocketChannel();
  RefPtr<TestWebSocketChannel> wrapped = new TestWebSocketChannel();
  EXPECT_EQ(SerialOf(last), 0x7FFFFFFFu);
  EXPECT_EQ(SerialOf(wrapped), 1u);
}

TEST(BaseWebSocketChannelTest, AFreshChannelHasTheDefaults) {
  RefPtr<TestWebSocketChannel> channel = new TestWebSocketChannel();
  // 99 is neither default, so the 0 expected next must have been written by the getter. The text
  // "x" and the id 1 below serve the same purpose.
  uint32_t seconds = 99;
  ASSERT_EQ(channel->GetPingInterval(&seconds), BQ_OK);
  EXPECT_EQ(seconds, 0u);
  ASSERT_EQ(channel->GetPingTimeout(&seconds), BQ_OK);
  EXPECT_EQ(seconds, 10u);
  bqCString text("x");
  ASSERT_EQ(channel->GetProtocol(text), BQ_OK);
  EXPECT_TRUE(text.IsEmpty());
  ASSERT_EQ(channel->GetExtensions(text), BQ_OK);
  EXPECT_TRUE(text.IsEmpty());
  uint64_t id = 1;
  ASSERT_EQ(channel->GetHttpChannelId(&id), BQ_OK);
  EXPECT_EQ(id, 0u);
  ASSERT_EQ(channel->GetScheme(text), BQ_OK);
  EXPECT_STREQ(text.get(), "ws");
  EXPECT_FALSE(channel->IsServerSide());
  bqCOMPtr<bqIURI> uri;
  // Before a channel is opened, asking for its URI succeeds and yields null; callers have to check
  // the pointer as well as the result.
  ASSERT_EQ(channel->GetURI(getter_AddRefs(uri)), BQ_OK);
  EXPECT_FALSE(uri);

  RefPtr<TestWebSocketChannel> secure = new TestWebSocketChannel(true);
  ASSERT_EQ(secure->GetScheme(text), BQ_OK);
  EXPECT_STREQ(text.get(), "wss");
}

TEST(BaseWebSocketChannelTest, PingsAreSetInSecondsUntilTheChannelOpens) {
  RefPtr<TestWebSocketChannel> channel = new TestWebSocketChannel();
  // 30 and 7 differ from the defaults 0 and 10, so reading them back proves that they were stored.
  ASSERT_EQ(channel->SetPingInterval(30), BQ_OK);
  ASSERT_EQ(channel->SetPingTimeout(7), BQ_OK);
  uint32_t seconds = 0;
  ASSERT_EQ(channel->GetPingInterval(&seconds), BQ_OK);
  EXPECT_EQ(seconds, 30u);
  ASSERT_EQ(channel->GetPingTimeout(&seconds), BQ_OK);
  EXPECT_EQ(seconds, 7u);
  channel->MarkOpened();
  // A refused call must also leave the old value alone: the interval is still 30 afterwards, not
  // 1.
  EXPECT_EQ(channel->SetPingInterval(1), BQ_ERROR_IN_PROGRESS);
  EXPECT_EQ(channel->SetPingTimeout(1), BQ_ERROR_IN_PROGRESS);
  ASSERT_EQ(channel->GetPingInterval(&seconds), BQ_OK);
  EXPECT_EQ(seconds, 30u);

  // Unlike the ping settings, the server parameters are accepted on a channel already marked as
  // opened, and here without a transport. The call turns the channel into a server-side one and
  // supplies the extensions it reports.
  ASSERT_EQ(channel->SetServerParameters(nullptr, bqCString("permessage-deflate")), BQ_OK);
  EXPECT_TRUE(channel->IsServerSide());
  bqCString extensions;
  ASSERT_EQ(channel->GetExtensions(extensions), BQ_OK);
  EXPECT_STREQ(extensions.get(), "permessage-deflate");
}

// Writes what it hears into a shared log, and may remove another listener when it hears.
class RecordingListener final : public bqIWebSocketEventListener {
  BQ_DECL_ISUPPORTS

 public:
  // The log is borrowed, not owned: it must outlive the listener and any registration of it.
  RecordingListener(const char* aName, std::vector<std::string>* aLog)
      : mName(aName), mLog(aLog) {}
  bqresult WebSocketCreated(uint32_t aSerial, const bqAString&, const bqACString& aProtocols) override {
    return Note("created " + std::to_string(aSerial) + " " + aProtocols.get());
  }
  bqresult WebSocketOpened(uint32_t aSerial, const bqAString&, const bqACString&,
                           const bqACString& aExtensions, uint64_t aId) override {
    return Note("opened " + std::to_string(aSerial) + " " + aExtensions.get() + " " +
                std::to_string(aId));
  }
  bqresult WebSocketMessageAvailable(uint32_t aSerial, const bqACString& aData,
                                     uint16_t aType) override {
    return Note("message " + std::to_string(aSerial) + " " + aData.get() + " " +
                std::to_string(aType));
  }
  bqresult WebSocketClosed(uint32_t aSerial, bool aClean, uint16_t aCode,
                           const bqAString&) override {
    return Note("closed " + std::to_string(aSerial) + " " + (aClean ? "clean " : "unclean ") +
                std::to_string(aCode));
  }
  // The frame is not touched, which lets the test send null frames.
  bqresult FrameReceived(uint32_t aSerial, bqIWebSocketFrame*) override {
    return Note("received " + std::to_string(aSerial));
  }
  bqresult FrameSent(uint32_t aSerial, bqIWebSocketFrame*) override {
    return Note("sent " + std::to_string(aSerial));
  }

  // The listener to remove at the next event, and the window it is registered for. Both have to be
  // set before that event; a null listener means nothing is removed.
  RefPtr<RecordingListener> mRemoveOnEvent;
  uint64_t mWindow = 0;

 private:
  ~RecordingListener() = default;
  // Logs first and then removes, so the event that triggers the removal is recorded too. Clearing
  // the pointer makes the removal happen once and drops the reference to the other listener.
  bqresult Note(const std::string& aWhat) {
    mLog->push_back(mName + ": " + aWhat);
    if (mRemoveOnEvent) {
      WebSocketEventService::GetOrCreate()->RemoveListener(mWindow, mRemoveOnEvent);
      mRemoveOnEvent = nullptr;
    }
    return BQ_ERROR_FAILURE;  // a failing listener stops nobody
  }
  std::string mName;
  std::vector<std::string>* mLog;
};
BQ_IMPL_ISUPPORTS(RecordingListener, bqIWebSocketEventListener)

TEST(WebSocketEventRunnableTest, EachEventReachesTheWindowsListenersAsTheyWereAtTheStart) {
  // Declared before the listeners, so it is destroyed after these local references to them.
  std::vector<std::string> log;
  RefPtr<WebSocketEventService> service = WebSocketEventService::GetOrCreate();
  RefPtr<RecordingListener> a = new RecordingListener("a", &log);
  RefPtr<RecordingListener> b = new RecordingListener("b", &log);
  RefPtr<RecordingListener> other = new RecordingListener("other", &log);
  service->AddListener(7, a);
  service->AddListener(7, b);
  // Registered for window 8 while the events go to 7 and 9: any line from it in the log would mean
  // that windows are mixed up.
  service->AddListener(8, other);
  // a removes b while the first event is delivered: b still hears that event only.
  a->mRemoveOnEvent = b;
  a->mWindow = 7;

  // All runnables are built while b is still registered. That b misses the second event shows that
  // the listeners are looked up when a runnable runs, not when it is made.
  RefPtr<bqIRunnable> runnables[] = {
      new WebSocketCreatedRunnable(3, 7, bqString(u"ws://x/"), bqCString("chat")),
      new WebSocketOpenedRunnable(3, 7, bqString(u"ws://x/"), bqCString("chat"),
                                  bqCString("deflate"), 42),
      new WebSocketMessageAvailableRunnable(3, 7, bqCString("hi"), 1),
      new WebSocketFrameRunnable(3, 7, nullptr, WebSocketFrameRunnable::Direction::kSent),
      new WebSocketFrameRunnable(3, 7, nullptr, WebSocketFrameRunnable::Direction::kReceived),
      new WebSocketClosedRunnable(3, 7, true, 1000, bqString(u"bye")),
      new WebSocketClosedRunnable(4, 9, false, 1006, bqString(u"")),  // a window without listeners
  };
  for (auto& runnable : runnables) {
    // Succeeds although every listener returns a failure, and also for window 9, which has nobody
    // to tell.
    EXPECT_EQ(runnable->Run(), BQ_OK);
  }
  // The whole log is compared, so order and absence count as well: a comes before b as they were
  // added, and b has one line.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "a: created 3 chat",
                     "b: created 3 chat",
                     "a: opened 3 deflate 42",
                     "a: message 3 hi 1",
                     "a: sent 3",
                     "a: received 3",
                     "a: closed 3 clean 1000",
                 }));
  // The service outlives this test, so listeners that write to the local log must not stay
  // registered. b has already been removed by a.
  service->RemoveListener(7, a);
  service->RemoveListener(8, other);
}

}  // namespace
}  // namespace halvane::net
