/*
 * Checks the base channel and the input stream channel from opening to the stop call. A test
 * channel supplies the content through OpenContentStream, and a recording listener writes down the
 * calls it gets as short texts, which are compared with the expected order. Those calls arrive
 * through the thread's event loop, so a test opens the channel first and then spins the loop until
 * the listener has been stopped. Security checks and type sniffing come from a shared table of
 * hooks, which some tests replace for the length of a scope.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/RequestFactories.h"
#include "vazazar/base/RequestNeighbours.h"
#include "vazazar/base/bqBaseChannel.h"
#include "vazazar/base/bqInputStreamChannel.h"
#include "vazazar/base/bqLoadGroup.h"
#include "vazazar/base/bqSimpleURI.h"
#include "vazazar/base/tests/RequestTestSupport.h"

namespace requesttest {
namespace {

using halvane::net::bqBaseChannel;

// A simple URI of any scheme: the schemes' own URI classes are not needed here.
bqCOMPtr<bqIURI> URI(const char* aSpec) {
  bqCOMPtr<bqIURIMutator> mutator;
  EXPECT_EQ(halvane::net::CreateSimpleURIMutator(BQ_GET_IID(bqIURIMutator),
                                                 reinterpret_cast<void**>(getter_AddRefs(mutator))),
            BQ_OK);
  bqCOMPtr<bqIURI> uri;
  // The spec goes into failure messages because this helper is called for many different URIs. The
  // expectations do not stop the helper, so after a failure it may return null.
  EXPECT_EQ(mutator->SetSpec(bqDependentCString(aSpec)), BQ_OK) << aSpec;
  EXPECT_EQ(mutator->Finalize(getter_AddRefs(uri)), BQ_OK) << aSpec;
  return uri;
}

// A stream whose every read fails.
class FailingStream final : public bqIInputStream {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Close() override { return BQ_OK; }
  // Four bytes are promised although none can be read, so the listener is offered data before the
  // error shows up. This is the 4 in the expected "data 0 4".
  bqresult Available(uint64_t* aAvail) override { return (*aAvail = 4, BQ_OK); }
  bqresult StreamStatus() override { return BQ_OK; }
  bqresult Read(char*, uint32_t, uint32_t* aRead) override {
    *aRead = 0;
    return BQ_ERROR_FILE_CORRUPTED;
  }
  // Gives the same error as Read, so the stop status does not depend on which of the two a
  // consumer uses.
  bqresult ReadSegments(bqWriteSegmentFun, void*, uint32_t, uint32_t* aRead) override {
    *aRead = 0;
    return BQ_ERROR_FILE_CORRUPTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override { return (*aNonBlocking = true, BQ_OK); }

 private:
  ~FailingStream() = default;
};

BQ_IMPL_ISUPPORTS(FailingStream, bqIInputStream)

// The test channel: its content is a string, a failing stream or a failure to open.
class TestChannel final : public bqBaseChannel {
 public:
  // FailingOpen fails in OpenContentStream itself, FailingStream only later when the data is read.
  // NoSyncOpen refuses a synchronous open but acts like Text for an asynchronous one.
  enum class Content { Text, FailingStream, FailingOpen, NoSyncOpen };
  TestChannel(const char* aSpec, Content aContent, std::string aText = "content")
      : mContent(aContent), mText(std::move(aText)) {
    bqCOMPtr<bqIURI> uri = URI(aSpec);
    SetURI(uri);
    EXPECT_EQ(SetOriginalURI(uri), BQ_OK);
  }

 protected:
  // The channel parameter is left unset, so the content comes only as a stream.
  bqresult OpenContentStream(bool aAsync, bqIInputStream** aStream, bqIChannel**) override {
    switch (mContent) {
      case Content::FailingOpen:
        return BQ_ERROR_FILE_NOT_FOUND;
      case Content::FailingStream:
        *aStream = bqCOMPtr<bqIInputStream>(new FailingStream()).forget();
        return BQ_OK;
      // Open asks with aAsync false and gets the refusal, which makes the channel take its
      // asynchronous path and ask again. That second request falls through to the text.
      case Content::NoSyncOpen:
        if (!aAsync) {
          return BQ_ERROR_NOT_IMPLEMENTED;
        }
        [[fallthrough]];
      case Content::Text:
        // The stream gets its own copy of the bytes, so it does not depend on how long mText
        // lives.
        return BQ_NewByteInputStream(aStream, mText.data(), static_cast<uint32_t>(mText.size()),
                                     bqAssignmentType::Copy);
    }
    return BQ_ERROR_UNEXPECTED;
  }

 private:
  ~TestChannel() override = default;
  Content mContent;
  std::string mText;
};

// Callbacks that hand out a load context (private or not).
class ContextCallbacks final : public bqIInterfaceRequestor, public bqILoadContext {
  BQ_DECL_ISUPPORTS
 public:
  explicit ContextCallbacks(bool aPrivate) : mPrivate(aPrivate) {}
  // The object is both the requestor and the load context, so a request for bqILoadContext is
  // answered by QueryInterface with this same object.
  bqresult GetInterface(const bqIID& aIID, void** aResult) override {
    return QueryInterface(aIID, aResult);
  }
  bqresult GetUsePrivateBrowsing(bool* aPrivate) override { return (*aPrivate = mPrivate, BQ_OK); }
  // The flag doubles as the id: false gives 0 and true gives 1.
  bqresult GetPrivateBrowsingId(uint32_t* aId) override { return (*aId = mPrivate, BQ_OK); }

 private:
  ~ContextCallbacks() = default;
  bool mPrivate;
};

BQ_IMPL_ISUPPORTS(ContextCallbacks, bqIInterfaceRequestor, bqILoadContext)

class BaseChannelTest : public RequestTest {
 protected:
  using Content = TestChannel::Content;
  std::string Type(bqIChannel* aChannel) {
    bqCString type;
    EXPECT_EQ(aChannel->GetContentType(type), BQ_OK);
    return std::string(type.get(), type.Length());
  }
  // A failed ASSERT leaves only this helper, and the calling test goes on with its own checks.
  // Faults is expected to be empty, which covers breaches of the protocol that the list of calls
  // would not show.
  void Run(bqIChannel* aChannel, RecordingListener* aListener) {
    ASSERT_EQ(aChannel->AsyncOpen(aListener), BQ_OK);
    ASSERT_TRUE(SpinUntil([&] { return aListener->Stopped(); }));
    EXPECT_EQ(aListener->Faults(), std::vector<std::string>{});
  }
};

TEST_F(BaseChannelTest, ContentReachesTheListenerInProtocolOrderAndTheGroupIsLeftAfterTheStop) {
  struct Case {
    Content content;
    bqresult listenerStart;
    std::vector<std::string> calls;
  };
  // The data entries give offset and length, so "data 0 7" is the whole of "content" in one call.
  // In the last row the listener refuses in its start call: no data follows, but the stop still
  // comes and carries the listener's own error.
  const Case cases[] = {
      {Content::Text, BQ_OK, {"start", "data 0 7", "stop 00000000"}},
      {Content::FailingStream,
       BQ_OK,
       {"start", "data 0 4", "stop " + Hex(BQ_ERROR_FILE_CORRUPTED)}},
      {Content::Text, BQ_ERROR_ABORT, {"start", "stop 80004004"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls.back());
    RefPtr<TestChannel> channel = new TestChannel("moz-test:thing", c.content);
    RefPtr<halvane::net::bqLoadGroup> group = new halvane::net::bqLoadGroup();
    ASSERT_EQ(channel->SetLoadGroup(group), BQ_OK);
    RefPtr<RecordingListener> listener = new RecordingListener();
    listener->mStartAnswer = c.listenerStart;
    uint32_t activeAtStop = 0;
    listener->mOnStop = [&](bqIRequest* aRequest) {
      // The request handed to the listener must be the channel itself, not some inner object that
      // does the reading.
      EXPECT_EQ(aRequest, static_cast<bqIRequest*>(static_cast<bqIChannel*>(channel.get())));
      EXPECT_EQ(group->GetActiveCount(&activeAtStop), BQ_OK);
    };
    Run(channel, listener);
    EXPECT_EQ(listener->Calls(), c.calls);
    // The channel must still count as active in its group while the stop call runs and be gone
    // afterwards. A group that dropped it earlier could look finished before the listener had
    // heard the end.
    EXPECT_EQ(activeAtStop, 1u);
    // Starts at 1, the wrong answer, so a getter that succeeds without writing its result cannot
    // pass. The pending flag below starts at true for the same reason.
    uint32_t active = 1;
    ASSERT_EQ(group->GetActiveCount(&active), BQ_OK);
    EXPECT_EQ(active, 0u);
    bool pending = true;
    ASSERT_EQ(channel->IsPending(&pending), BQ_OK);
    EXPECT_FALSE(pending);
    // A channel can be used once only: even after it has finished, a second open is refused.
    EXPECT_EQ(channel->AsyncOpen(listener), BQ_ERROR_ALREADY_OPENED);
  }
}

TEST_F(BaseChannelTest, OpeningErrorsReachNoListener) {
  RefPtr<RecordingListener> listener = new RecordingListener();
  RefPtr<TestChannel> failing = new TestChannel("moz-test:x", Content::FailingOpen);
  EXPECT_EQ(failing->AsyncOpen(listener), BQ_ERROR_FILE_NOT_FOUND);
  RefPtr<TestChannel> channel = new TestChannel("moz-test:x", Content::Text);
  // The same channel is opened again and again in this test, and each attempt gives the error of
  // its own cause, not BQ_ERROR_ALREADY_OPENED. A refused open therefore does not use the channel
  // up.
  EXPECT_EQ(channel->AsyncOpen(nullptr), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(channel->Suspend(), BQ_ERROR_NOT_INITIALIZED);
  // Copies the hooks now in force and replaces one, so the rest keep working as the fixture set
  // them up.
  halvane::net::RequestHooks hooks = halvane::net::GetRequestHooks();
  hooks.checkChannelSecurity = [](bqIChannel*, bqIStreamListener*) {
    return BQ_ERROR_CONTENT_BLOCKED;
  };
  {
    // The override ends with the block, so the next block starts again from the fixture's hooks.
    halvane::AutoSeamOverride guard(halvane::net::RequestSeam(), hooks);
    EXPECT_EQ(channel->AsyncOpen(listener), BQ_ERROR_CONTENT_BLOCKED);
  }
  {
    // Without a security manager nothing can be checked, and nothing opens.
    halvane::AutoSeamOverride guard(halvane::net::RequestSeam(),
                                    halvane::net::RequestSeam().Defaults());
    EXPECT_EQ(channel->AsyncOpen(listener), BQ_ERROR_NOT_IMPLEMENTED);
    bqCOMPtr<bqIInputStream> stream;
    EXPECT_EQ(channel->Open(getter_AddRefs(stream)), BQ_ERROR_NOT_IMPLEMENTED);
  }
  // Runs whatever is still queued, without waiting for more. A listener call posted by one of the
  // failed opens would otherwise be missed, and the check below would prove nothing.
  while (halvane::ProcessNextEventOn(nullptr, false)) {
  }
  EXPECT_TRUE(listener->Calls().empty());
}

TEST_F(BaseChannelTest, CancelKeepsTheFirstStatus) {
  RefPtr<TestChannel> channel = new TestChannel("moz-test:x", Content::Text);
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(channel->AsyncOpen(listener), BQ_OK);
  // Both cancels come before the event loop has run, so the listener has heard nothing yet. It
  // still gets a start and a stop, with no data between them.
  ASSERT_EQ(channel->Cancel(BQ_BINDING_ABORTED), BQ_OK);
  ASSERT_EQ(channel->Cancel(BQ_ERROR_ABORT), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  // The code 804b0002 is BQ_BINDING_ABORTED, the first status. The second cancel answers BQ_OK but
  // changes nothing.
  EXPECT_EQ(listener->Calls(), (std::vector<std::string>{"start", "stop 804b0002"}));
  bqresult status = BQ_OK;
  ASSERT_EQ(channel->GetStatus(&status), BQ_OK);
  EXPECT_EQ(status, BQ_BINDING_ABORTED);
  EXPECT_TRUE(channel->Canceled());
}

TEST_F(BaseChannelTest, TheTypeIsSniffedWhenUnknownAndByTheCategoryWhenAsked) {
  struct Case {
    const char* preset;
    uint32_t flags;
    const char* expected;
  };
  // The flag makes the category sniffers win over a type set beforehand as well as over a sniffed
  // one. Without it a preset type is kept as it is.
  const Case cases[] = {
      {nullptr, 0, "text/sniffed"},
      {"text/html", 0, "text/html"},
      {"text/html", bqBaseChannel::LOAD_CALL_CONTENT_SNIFFERS, "image/from-category"},
      {nullptr, bqBaseChannel::LOAD_CALL_CONTENT_SNIFFERS, "image/from-category"},
  };
  halvane::net::RequestHooks hooks = halvane::net::GetRequestHooks();
  // Static, so that the hook below can write to it without capturing anything. It outlives each
  // case and is therefore cleared at the top of the loop.
  static std::string sSeen;
  hooks.sniffUnknownType = [](bqIRequest*, const uint8_t* aData, uint32_t aLength,
                              bqACString& aType) {
    sSeen.assign(reinterpret_cast<const char*>(aData), aLength);
    aType.AssignLiteral("text/sniffed");
    return BQ_OK;
  };
  hooks.sniffContent = [](bqIRequest*, const uint8_t*, uint32_t, bqACString& aType) {
    aType.AssignLiteral("image/from-category");
  };
  halvane::AutoSeamOverride guard(halvane::net::RequestSeam(), hooks);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    sSeen.clear();
    RefPtr<TestChannel> channel = new TestChannel("moz-test:x", Content::Text, "<b>peeked</b>");
    if (c.preset) {
      ASSERT_EQ(channel->SetContentType(bqDependentCString(c.preset)), BQ_OK);
    }
    ASSERT_EQ(channel->SetLoadFlags(c.flags), BQ_OK);
    RefPtr<RecordingListener> listener = new RecordingListener();
    std::string typeAtStart;
    // The type is read inside the start call because a listener may choose its handling there, so
    // sniffing has to be over by then.
    listener->mOnStart = [&](bqIRequest*) { typeAtStart = Type(channel); };
    Run(channel, listener);
    EXPECT_EQ(typeAtStart, c.expected);
    // The sniffer for unknown types runs just when no type was set, and it sees the content from
    // its first byte. In the last row it runs too, although the category sniffer then replaces its
    // answer.
    EXPECT_EQ(sSeen, c.preset ? "" : "<b>peeked</b>");
    EXPECT_EQ(listener->Data(), "<b>peeked</b>") << "peeking consumes nothing";
  }
}

TEST_F(BaseChannelTest, AttributesFollowTheirRules) {
  struct Case {
    const char* spec;
    const char* charset;
  };
  // The charset is read without opening the channel, so the UTF-8 of the first two rows follows
  // from the URI's scheme alone.
  const Case cases[] = {
      {"chrome://app/content/a.js", "UTF-8"}, {"resource://app/a.js", "UTF-8"}, {"moz-test:x", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    RefPtr<TestChannel> channel = new TestChannel(c.spec, Content::Text);
    bqCString charset;
    ASSERT_EQ(channel->GetContentCharset(charset), BQ_OK);
    EXPECT_EQ(std::string(charset.get(), charset.Length()), c.charset);
  }
  RefPtr<TestChannel> channel = new TestChannel("resource://app/a.js", Content::Text);
  // The parameter is split off the type, and its charset replaces the UTF-8 that a resource: URI
  // starts with.
  ASSERT_EQ(channel->SetContentType(bqCString("text/css; charset=windows-1252")), BQ_OK);
  EXPECT_EQ(Type(channel), "text/css");
  bqCString charset;
  ASSERT_EQ(channel->GetContentCharset(charset), BQ_OK);
  EXPECT_EQ(std::string(charset.get(), charset.Length()), "windows-1252");

  uint32_t disposition = 0;
  // Disposition and filename answer an error until something sets them, so a caller has to check
  // the result before using the value.
  EXPECT_EQ(channel->GetContentDisposition(&disposition), BQ_ERROR_NOT_AVAILABLE);
  bqString name;
  EXPECT_EQ(channel->GetContentDispositionFilename(name), BQ_ERROR_NOT_AVAILABLE);
  const char16_t withNul[] = {u'a', u'\0', u'b', u'\0'};
  // The length 3 covers a, NUL and b; the last NUL only terminates the array. The inner NUL comes
  // back as an underscore, so the name cannot be cut short where it is read as a C string.
  ASSERT_EQ(channel->SetContentDispositionFilename(bqDependentString(withNul, 3)), BQ_OK);
  ASSERT_EQ(channel->GetContentDispositionFilename(name), BQ_OK);
  EXPECT_EQ(std::u16string(name.get(), name.Length()), u"a_b");
  EXPECT_EQ(channel->SetOriginalURI(nullptr), BQ_ERROR_INVALID_ARG);
}

TEST_F(BaseChannelTest, OpenGoesThroughAsyncOpenWhenThereIsNoSynchronousContent) {
  // Both kinds of content must look the same to the caller, whether the stream comes straight from
  // OpenContentStream or is fed by an asynchronous open.
  for (Content content : {Content::Text, Content::NoSyncOpen}) {
    RefPtr<TestChannel> channel = new TestChannel("moz-test:x", content, "synchronous");
    bqCOMPtr<bqIInputStream> stream;
    ASSERT_EQ(channel->Open(getter_AddRefs(stream)), BQ_OK);
    char buf[32];
    uint32_t read = 0;
    // One read is expected to return all 11 characters, so the data must be there by the time Open
    // returns, on the asynchronous path too.
    ASSERT_EQ(stream->Read(buf, sizeof(buf), &read), BQ_OK);
    EXPECT_EQ(std::string(buf, read), "synchronous");
    // Open refuses a second use with BQ_ERROR_IN_PROGRESS, whereas AsyncOpen answers
    // BQ_ERROR_ALREADY_OPENED.
    EXPECT_EQ(channel->Open(getter_AddRefs(stream)), BQ_ERROR_IN_PROGRESS);
  }
}

TEST_F(BaseChannelTest, ThePrivateFlagComesFromTheLoadContextOrIsSetByHand) {
  struct Case {
    const char* name;
    bool channelContext;
    bool groupContext;
    bqresult setPrivate;
    bool overridden;
    bool value;
  };
  // With a load context, on the channel or on its group, SetPrivate is refused and nothing counts
  // as overridden. The final true in those rows is only the preset of the out parameter, left
  // untouched.
  const Case cases[] = {
      {"no context", false, false, BQ_OK, true, false},
      {"callbacks with a context", true, false, BQ_ERROR_FAILURE, false, true},
      {"a group with a context", false, true, BQ_ERROR_FAILURE, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<TestChannel> channel = new TestChannel("moz-test:x", Content::Text);
    bool value = true, overridden = true;
    ASSERT_EQ(channel->IsPrivateModeOverriden(&value, &overridden), BQ_OK);
    EXPECT_FALSE(overridden);
    EXPECT_TRUE(value) << "left untouched";
    // The context is not private, so the refusals below come from there being a context at all,
    // not from a clash between two values.
    RefPtr<ContextCallbacks> callbacks = new ContextCallbacks(false);
    if (c.channelContext) {
      ASSERT_EQ(channel->SetNotificationCallbacks(callbacks), BQ_OK);
    }
    RefPtr<halvane::net::bqLoadGroup> group = new halvane::net::bqLoadGroup();
    if (c.groupContext) {
      ASSERT_EQ(group->SetNotificationCallbacks(callbacks), BQ_OK);
      ASSERT_EQ(channel->SetLoadGroup(group), BQ_OK);
    }
    EXPECT_EQ(channel->SetPrivate(false), c.setPrivate);
    // Set to true again so that the first row's false must have been written by the call, while
    // the other rows show that it was not.
    value = true;
    ASSERT_EQ(channel->IsPrivateModeOverriden(&value, &overridden), BQ_OK);
    EXPECT_EQ(overridden, c.overridden);
    EXPECT_EQ(value, c.value);
    // The flag is false in all three rows, by hand in the first and from the context in the
    // others.
    bool isPrivate = true;
    ASSERT_EQ(channel->GetIsChannelPrivate(&isPrivate), BQ_OK);
    EXPECT_FALSE(isPrivate);
    if (c.overridden) {
      // Once set by hand, callbacks with a context are refused.
      EXPECT_EQ(channel->SetNotificationCallbacks(callbacks), BQ_ERROR_FAILURE);
    }
  }
  // The opposite case: with a private context in the callbacks the channel becomes private without
  // any SetPrivate call.
  RefPtr<TestChannel> channel = new TestChannel("moz-test:x", Content::Text);
  RefPtr<ContextCallbacks> privateContext = new ContextCallbacks(true);
  ASSERT_EQ(channel->SetNotificationCallbacks(privateContext), BQ_OK);
  bool isPrivate = false;
  ASSERT_EQ(channel->GetIsChannelPrivate(&isPrivate), BQ_OK);
  EXPECT_TRUE(isPrivate);
}

// ---- input stream channel ----------------------------------------------------------------

TEST_F(BaseChannelTest, AnInputStreamChannelDeliversTheStreamItWasGiven) {
  struct Case {
    const char* name;
    bool closeFirst;
    int64_t length;
    std::vector<std::string> calls;
  };
  // A stream closed beforehand counts as empty content, not as an error: no data call is made, the
  // status is BQ_OK and the length becomes 0.
  const Case cases[] = {
      {"five bytes", false, 5, {"start", "data 0 5", "stop 00000000"}},
      {"a closed stream", true, 0, {"start", "stop 00000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<halvane::net::bqInputStreamChannel> channel = new halvane::net::bqInputStreamChannel();
    bqCOMPtr<bqIURI> uri = URI("about:test");
    ASSERT_EQ(channel->SetURI(uri), BQ_OK);
    // The URI can be set once only, and it also serves as the original URI when none was given.
    // The content stream below follows the same rule of one setting.
    EXPECT_EQ(channel->SetURI(URI("about:other")), BQ_ERROR_ALREADY_INITIALIZED);
    bqCOMPtr<bqIURI> original;
    ASSERT_EQ(channel->GetOriginalURI(getter_AddRefs(original)), BQ_OK);
    EXPECT_EQ(original, uri);
    bqCOMPtr<bqIInputStream> in;
    ASSERT_EQ(BQ_NewByteInputStream(getter_AddRefs(in), "hello", 5, bqAssignmentType::Copy), BQ_OK);
    if (c.closeFirst) {
      ASSERT_EQ(in->Close(), BQ_OK);
    }
    ASSERT_EQ(channel->SetContentStream(in), BQ_OK);
    EXPECT_EQ(channel->SetContentStream(in), BQ_ERROR_ALREADY_INITIALIZED);
    ASSERT_EQ(channel->SetContentType(bqCString("text/html; charset=utf-8")), BQ_OK);
    // Unlike the test channel above, this one keeps the type text whole. The charset parameter
    // stays in the type and the charset itself remains empty.
    EXPECT_EQ(Type(channel), "text/html; charset=utf-8");
    bqCString charset;
    ASSERT_EQ(channel->GetContentCharset(charset), BQ_OK);
    EXPECT_TRUE(charset.IsEmpty());
    RefPtr<RecordingListener> listener = new RecordingListener();
    Run(channel, listener);
    EXPECT_EQ(listener->Calls(), c.calls);
    // The length was never set by hand. It is read after the run and must match what the stream
    // held, 5 for "hello".
    int64_t length = -1;
    ASSERT_EQ(channel->GetContentLength(&length), BQ_OK);
    EXPECT_EQ(length, c.length);
  }
  // A URI alone is not enough: without a content stream the open fails at once and the listener is
  // not called.
  RefPtr<halvane::net::bqInputStreamChannel> empty = new halvane::net::bqInputStreamChannel();
  ASSERT_EQ(empty->SetURI(URI("about:empty")), BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  EXPECT_EQ(empty->AsyncOpen(listener), BQ_ERROR_NOT_INITIALIZED);
  EXPECT_TRUE(listener->Calls().empty());
}

TEST_F(BaseChannelTest, FactoriesHandOutOnlyInitialisedObjects) {
  bqCOMPtr<bqIIncrementalStreamLoader> loader;
  // The loader is refused for want of an observer, and the out pointer must stay null so that no
  // half-made object gets out.
  EXPECT_EQ(BQ_CreateIncrementalStreamLoader(getter_AddRefs(loader), nullptr),
            BQ_ERROR_INVALID_ARG);
  EXPECT_FALSE(loader);

  struct Case {
    const char* type;
    const char* charset;
    const char* expectedType;
    const char* expectedCharset;
  };
  // An empty type is replaced by the unknown-content type, while an empty charset stays empty.
  const Case cases[] = {{"", "", "application/x-unknown-content-type", ""},
                        {"text/plain", "UTF-8", "text/plain", "UTF-8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedType);
    bqCOMPtr<bqIInputStream> in;
    ASSERT_EQ(BQ_NewByteInputStream(getter_AddRefs(in), "hi", 2, bqAssignmentType::Copy), BQ_OK);
    bqCOMPtr<bqIChannel> channel;
    ASSERT_EQ(BQ_CreateInputStreamChannel(getter_AddRefs(channel), URI("about:made"), in,
                                          bqDependentCString(c.type), bqDependentCString(c.charset),
                                          nullptr),
              BQ_OK);
    // Read before the channel is opened, so the type is the one the factory set and no sniffer has
    // had a chance to change it.
    EXPECT_EQ(Type(channel), c.expectedType);
    bqCString charset;
    ASSERT_EQ(channel->GetContentCharset(charset), BQ_OK);
    EXPECT_EQ(std::string(charset.get(), charset.Length()), c.expectedCharset);
    RefPtr<RecordingListener> listener = new RecordingListener();
    Run(channel, listener);
    EXPECT_EQ(listener->Data(), "hi");
  }
}

}  // namespace
}  // namespace requesttest
