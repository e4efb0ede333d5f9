// The jar channel over archives made in the test: entries by content type and load type,
// listings, nesting, suspension, cancellation, missing entries on both opening paths, refused
// names and damaged archives; the handler; and the telemetry of failed and empty loads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/StreamServices.h"
#include "kelcom/streams/bqStreamUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/base/NetworkNeighbours.h"
#include "vazazar/base/bqLoadGroup.h"
#include "vazazar/base/bqStreamTransportService.h"
#include "vazazar/base/tests/RequestTestSupport.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"
#include "vazazar/protocol/jar/ZeroByteLoadTelemetry.h"
#include "vazazar/protocol/jar/bqJARChannel.h"
#include "vazazar/protocol/jar/bqJARProtocolHandler.h"
#include "vazazar/protocol/jar/tests/JarProtocolTestSupport.h"
#include "vazazar/zip/tests/JarTestSupport.h"

namespace halvane::net {
namespace {

using requesttest::Hex;
using requesttest::RecordingListener;

// These values go into LoadInfoArgs::mContentPolicyType through Channel(). They decide more than a
// label: in the table of EntriesByContentTypeAndLoadType a directory listing loads for kDocument
// and kFetch, but ends with BQ_ERROR_CORRUPTED_CONTENT for kScript and for the plain value 1.
constexpr uint8_t kScript = 2;
constexpr uint8_t kStylesheet = 4;
constexpr uint8_t kDocument = 6;
constexpr uint8_t kFetch = 20;

// Test programs may run side by side with themselves: the archive's name carries the process.
std::u16string ProcessLeaf(const char* aLeaf) {
  // Each char is widened on its own, which is right for ASCII leaves such as those used here. With
  // process 1234, "test.zip" becomes u"1234-test.zip".
  std::u16string leaf;
  for (const char c : std::to_string(GetCurrentProcessId()) + "-" + aLeaf) {
    leaf.push_back(char16_t(c));
  }
  return leaf;
}

// Supplies both nesting depths: inner.txt lies one archive below the outer one, and x.txt lies two
// below, inside deeper.zip. OneNestedArchiveLevelIsServed expects the first to load and the second
// to be refused.
std::string InnerArchive() {
  return ziptest::Build(
             {ziptest::Entry("inner.txt", "from the inner archive"),
              ziptest::Entry("deeper.zip", ziptest::Build({ziptest::Entry("x.txt", "x")}).bytes)})
      .bytes;
}

// There is no entry for "dir/" or "implied/" themselves; these directories exist through the paths
// of the files in them, and the listing tests depend on that. "bee" and "sea" are three bytes
// long, which is the size their listing lines must show. Changing an entry's name or body here
// means changing the expectations of the tests that load it.
std::string TestArchive() {
  return ziptest::Build({
                            ziptest::Entry("a.js", "var a = 1;"),
                            ziptest::Entry("style.css", std::string(3000, 'c'), 8),
                            ziptest::Entry("dir/b.txt", "bee"),
                            ziptest::Entry("implied/c.txt", "sea"),
                            ziptest::Entry("noext", "plain"),
                            ziptest::Entry("data.unknownext", "??"),
                            ziptest::Entry("empty.properties", ""),
                            ziptest::Entry("omni.ja", InnerArchive()),
                        })
      .bytes;
}

// A stream-transport pool of the test's own, shut down before the test's threads are checked.
RefPtr<bqStreamTransportService> gPool;
// Installed as the getStreamTransportService hook. The temporary RefPtr takes a reference of its
// own and forget() passes that one to the caller, so gPool keeps its reference. While gPool is
// null the hook fails instead of handing out a null target.
bqresult TestPool(bqIEventTarget** aResult) {
  if (!gPool) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  *aResult = static_cast<bqIEventTarget*>(RefPtr<bqStreamTransportService>(gPool).forget());
  // The caller now owns one reference to the pool and has to release it.
  return BQ_OK;
}

// Each test gets a fresh archive on disk, its own thread pool behind the stream services, and the
// protocol handler. Tests make a channel with Channel(), run it with Load() or by hand, and read
// the outcome from the RecordingListener. SetUp and TearDown mirror each other, and the order of
// the steps in TearDown matters.
class JarChannelTest : public requesttest::RequestTest {
 protected:
  void SetUp() override {
    requesttest::RequestTest::SetUp();
    gPool = bqStreamTransportService::CreateForTesting();
    // The current services are copied and one member is replaced, so the remaining services stay
    // as the base fixture left them.
    StreamServices services = GetStreamServices();
    services.getStreamTransportService = TestPool;
    SetStreamServices(services);
    mHandler = bqJARProtocolHandler::GetSingleton();
    ASSERT_TRUE(mHandler);
    (void)TakeRecordedZeroByteLoads();  // earlier tests' events
  }
  void TearDown() override {
    // The handler goes first, while the pool and the services are still in place. The fixture's
    // own reference is dropped right after it.
    bqJARProtocolHandler::ShutdownForTesting();
    mHandler = nullptr;
    // The pool is shut down before the main thread's queue is drained. In the other order, work
    // still running on the pool could post to the main thread after the loop below had found the
    // queue empty.
    EXPECT_EQ(gPool->Observe(nullptr, "kelcom-shutdown-threads", nullptr), BQ_OK);
    // Channels whose last reference went on the pool send their members to the main thread.
    while (ProcessNextEventOn(nullptr, false)) {
    }
    // The saved services come back before gPool is cleared, so TestPool is no longer the installed
    // hook when its pool disappears.
    SetStreamServices(mSavedServices);
    gPool = nullptr;
    requesttest::RequestTest::TearDown();
  }

  // The checks are EXPECT and not ASSERT because the function returns a value, and gtest's fatal
  // assertions need a void function. After a failed check the result may therefore be null, and a
  // caller that dereferences it at once would crash.
  bqCOMPtr<bqIJARChannel> Channel(const std::string& aSpec, uint8_t aPolicyType = 1) {
    LoadInfoArgs args;
    args.mContentPolicyType = aPolicyType;
    bqCOMPtr<bqILoadInfo> loadInfo;
    EXPECT_EQ(GetNetworkHooks().newLoadInfo(args, getter_AddRefs(loadInfo)), BQ_OK);
    bqCOMPtr<bqIChannel> channel;
    EXPECT_EQ(
        mHandler->NewChannel(jartest::NewURI(aSpec.c_str()), loadInfo, getter_AddRefs(channel)),
        BQ_OK)
        << aSpec;
    bqCOMPtr<bqIJARChannel> jar;
    if (channel) {
      EXPECT_EQ(CallQueryInterface(channel.get(), getter_AddRefs(jar)), BQ_OK);
    }
    return jar;
  }
  // Opens aChannel and runs the main thread until its listener has its stop.
  RefPtr<RecordingListener> Load(bqIChannel* aChannel, bqresult* aOpened = nullptr) {
    // With aOpened the caller judges the result of AsyncOpen itself, which is how refusals are
    // tested. Without it, anything but BQ_OK is a test failure.
    RefPtr<RecordingListener> listener = new RecordingListener();
    const bqresult rv = aChannel->AsyncOpen(listener);
    if (aOpened) {
      *aOpened = rv;
    } else {
      EXPECT_EQ(rv, BQ_OK);
    }
    // A refused AsyncOpen brings no stop, so waiting for one would spin in vain. In that case the
    // listener is returned with whatever it has recorded.
    if (BQ_SUCCEEDED(rv)) {
      EXPECT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
    }
    // Every load through this helper also has its listener's recorded faults checked. The whole
    // call sequence is printed with a fault, since the fault alone does not show what came before
    // it.
    for (const std::string& fault : listener->Faults()) {
      std::string calls;
      for (const std::string& call : listener->Calls()) calls += call + "; ";
      ADD_FAILURE() << fault << " in " << calls;
    }
    return listener;
  }
  std::string Spec(const std::string& aEntry) { return jartest::JarSpec(mArchive.file, aEntry); }

  jartest::ScopedJarFactories mFactories;
  AutoSeamOverride<ArchiveProtocolHooks> mNeighbours{ArchiveProtocolSeam(),
                                                     GetArchiveProtocolHooks()};
  // Initialised when the fixture is constructed, hence before SetUp installs TestPool. Taking this
  // copy any later in SetUp could save the test's own hook and leave it installed for later tests.
  StreamServices mSavedServices = GetStreamServices();
  RefPtr<bqJARProtocolHandler> mHandler;
  ziptest::ArchiveFile mArchive{ProcessLeaf("test.zip"), TestArchive()};
};

// Shows that the type follows from the entry's name and that the load type then decides whether
// the body is delivered. The same a.js loads as a script, but as a stylesheet it stops with
// BQ_ERROR_CORRUPTED_CONTENT and no data, while its content type still reads "text/javascript".
TEST_F(JarChannelTest, EntriesByContentTypeAndLoadType) {
  const struct {
    const char* mEntry;
    uint8_t mPolicyType;
    const char* mType;
    // The status passed to the listener's stop. Load() is called without aOpened, so AsyncOpen
    // must succeed in every row, including those that end in an error.
    bqresult mStop;
    // Null and "" differ: null asks for some data when the load succeeds, without comparing it,
    // while "" demands that no byte arrived.
    const char* mBody;
  } kCases[] = {
      {"a.js", kScript, "text/javascript", BQ_OK, "var a = 1;"},
      {"style.css", kStylesheet, "text/css", BQ_OK, nullptr},
      {"a.js", kStylesheet, "text/javascript", BQ_ERROR_CORRUPTED_CONTENT, ""},
      {"dir/b.txt", kScript, "text/plain", BQ_ERROR_CORRUPTED_CONTENT, ""},
      {"dir/b.txt", kFetch, "text/plain", BQ_OK, "bee"},
      {"noext", 1, "application/x-unknown-content-type", BQ_OK, "plain"},
      {"data.unknownext", 1, "application/x-unknown-content-type", BQ_OK, "??"},
      {"dir/", kDocument, "application/http-index-format", BQ_OK, nullptr},
      {"", kFetch, "application/http-index-format", BQ_OK, nullptr},
      {"dir/", kScript, "application/http-index-format", BQ_ERROR_CORRUPTED_CONTENT, ""},
      {"dir/", 1, "application/http-index-format", BQ_ERROR_CORRUPTED_CONTENT, ""},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(std::string(row.mEntry) + " as " + std::to_string(row.mPolicyType));
    bqCOMPtr<bqIJARChannel> channel = Channel(Spec(row.mEntry), row.mPolicyType);
    ASSERT_TRUE(channel);
    bqCString type;
    ASSERT_EQ(channel->GetContentType(type), BQ_OK);
    EXPECT_STREQ(type.get(), "application/x-unknown-content-type");  // not opened yet
    RefPtr<RecordingListener> listener = Load(channel);
    ASSERT_EQ(channel->GetContentType(type), BQ_OK);
    EXPECT_STREQ(type.get(), row.mType);
    EXPECT_EQ(listener->mStopStatus, row.mStop);
    if (row.mBody) {
      EXPECT_EQ(listener->Data(), row.mBody);
    } else if (row.mStop == BQ_OK) {
      EXPECT_FALSE(listener->Data().empty());
    }
    bool pending = true;
    ASSERT_EQ(channel->IsPending(&pending), BQ_OK);
    EXPECT_FALSE(pending);
  }
}

// Listings are read through the synchronous Open here. The last row looks at the archive's root,
// where "implied/" must appear with size 0 although the archive has no entry of that name.
TEST_F(JarChannelTest, ListingNamesTheDirectoryEntries) {
  const struct {
    const char* mEntry;
    uint8_t mPolicyType;
    const char* mLine;
  } kCases[] = {
      {"dir/", kDocument, "201: b.txt 3 "},
      {"implied/", kFetch, "201: c.txt 3 "},
      {"", kDocument, "201: implied/ 0 "},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mEntry);
    bqCOMPtr<bqIJARChannel> channel = Channel(Spec(row.mEntry), row.mPolicyType);
    bqCOMPtr<bqIInputStream> stream;
    ASSERT_EQ(channel->Open(getter_AddRefs(stream)), BQ_OK);
    bqCString type;
    ASSERT_EQ(channel->GetContentType(type), BQ_OK);
    EXPECT_STREQ(type.get(), "application/http-index-format");
    std::string listing;
    ASSERT_EQ(ziptest::ReadAll(stream, 4096, &listing), BQ_OK);
    // A position of 0 means the listing begins with this header line; merely containing it is not
    // enough.
    EXPECT_EQ(listing.find("200: filename"), 0u) << listing;
    EXPECT_NE(listing.find(row.mLine), std::string::npos) << listing;
  }
}

// The main thread runs no events between AsyncOpen and the first check, so a call recorded by then
// would mean that the listener was called from inside AsyncOpen or from another thread.
TEST_F(JarChannelTest, OpeningRunsOnTheTransportPoolAndTheStartOnTheMainThread) {
  bqCOMPtr<bqIJARChannel> channel = Channel(Spec("dir/b.txt"));
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(channel->AsyncOpen(listener), BQ_OK);
  // The archive is opened elsewhere: nothing has reached the listener yet.
  EXPECT_TRUE(listener->Calls().empty());
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  EXPECT_EQ(listener->mStartThread.load(), static_cast<void*>(MainThreadObject()));
  EXPECT_EQ(listener->Data(), "bee");
  // The length is asked for after the stop, when the entry has been found; "bee" gives 3.
  int64_t length = 0;
  ASSERT_EQ(channel->GetContentLength(&length), BQ_OK);
  EXPECT_EQ(length, 3);
  // A finished channel cannot be opened again.
  RefPtr<RecordingListener> again = new RecordingListener();
  // The opened state outlives the load: the answer is the same as for a channel that is still
  // loading.
  EXPECT_EQ(channel->AsyncOpen(again), BQ_ERROR_IN_PROGRESS);
}

// The refused second open must not disturb the first: the first listener still gets its stop and
// the second one gets no call at all.
TEST_F(JarChannelTest, SecondAsyncOpenWhilePendingIsRefused) {
  bqCOMPtr<bqIJARChannel> channel = Channel(Spec("a.js"));
  RefPtr<RecordingListener> first = new RecordingListener();
  ASSERT_EQ(channel->AsyncOpen(first), BQ_OK);
  RefPtr<RecordingListener> second = new RecordingListener();
  EXPECT_EQ(channel->AsyncOpen(second), BQ_ERROR_IN_PROGRESS);
  ASSERT_TRUE(SpinUntil([&] { return first->Stopped(); }));
  EXPECT_TRUE(second->Calls().empty());
  // The channel has finished by now and would answer a real listener with BQ_ERROR_IN_PROGRESS.
  // BQ_ERROR_INVALID_ARG shows that a null listener is checked for before the opened state.
  EXPECT_EQ(channel->AsyncOpen(nullptr), BQ_ERROR_INVALID_ARG);
}

// The same missing entry is reported in two ways. If the archive still has to be opened, AsyncOpen
// succeeds and the error comes with the stop; if the archive is cached, AsyncOpen returns the
// error and the listener is never called. Callers have to handle both.
TEST_F(JarChannelTest, MissingEntryAsynchronouslyAndSynchronously) {
  bqCOMPtr<bqIJARChannel> async = Channel(Spec("missing.txt"));
  RefPtr<RecordingListener> listener = Load(async);
  EXPECT_EQ(listener->mStopStatus, BQ_ERROR_FILE_NOT_FOUND);
  // The listener gets its start even though the load fails, so start and stop stay paired.
  EXPECT_EQ(listener->Calls().front(), "start");
  bqresult status = BQ_OK;
  ASSERT_EQ(async->GetStatus(&status), BQ_OK);
  EXPECT_EQ(status, BQ_ERROR_FILE_NOT_FOUND);

  // With the archive in the reader cache the open is synchronous and AsyncOpen itself fails.
  bqCOMPtr<bqIZipReader> held;
  // GetZip brings the reader into the cache, and "held" keeps a reference to it for the rest of
  // the test.
  ASSERT_EQ(bqJARProtocolHandler::JarCache()->GetZip(mArchive.file, getter_AddRefs(held)), BQ_OK);
  bqCOMPtr<bqIJARChannel> sync = Channel(Spec("missing.txt"));
  bool cached = false;
  // EnsureCached has to come before the open; on an opened channel it answers
  // BQ_ERROR_ALREADY_OPENED, as SynchronousOpen checks.
  ASSERT_EQ(sync->EnsureCached(&cached), BQ_OK);
  ASSERT_TRUE(cached);
  RefPtr<RecordingListener> never = new RecordingListener();
  EXPECT_EQ(sync->AsyncOpen(never), BQ_ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(never->Calls().empty());
  bool pending = true;
  ASSERT_EQ(sync->IsPending(&pending), BQ_OK);
  EXPECT_FALSE(pending);
}

TEST_F(JarChannelTest, SuspensionsBeforeThePumpAreReplayed) {
  bqCOMPtr<bqIJARChannel> channel = Channel(Spec("dir/b.txt"));
  // Nothing is suspended yet, so there is nothing to resume.
  EXPECT_EQ(channel->Resume(), BQ_ERROR_UNEXPECTED);
  bqCOMPtr<bqIZipReader> held;
  ASSERT_EQ(bqJARProtocolHandler::JarCache()->GetZip(mArchive.file, getter_AddRefs(held)), BQ_OK);
  bool cached = false;
  ASSERT_EQ(channel->EnsureCached(&cached), BQ_OK);
  ASSERT_TRUE(cached);
  // Suspensions are counted, not just flagged. Two are made before AsyncOpen, so two calls of
  // Resume must succeed afterwards, and the third, after the load, must fail again with
  // BQ_ERROR_UNEXPECTED.
  ASSERT_EQ(channel->Suspend(), BQ_OK);
  ASSERT_EQ(channel->Suspend(), BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(channel->AsyncOpen(listener), BQ_OK);
  ASSERT_EQ(channel->Resume(), BQ_OK);
  ASSERT_EQ(channel->Resume(), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  EXPECT_EQ(listener->Data(), "bee");
  EXPECT_EQ(channel->Resume(), BQ_ERROR_UNEXPECTED);
}

TEST_F(JarChannelTest, CancelBeforeThePumpExistsReachesTheListener) {
  bqCOMPtr<bqIJARChannel> channel = Channel(Spec("a.js"));
  RefPtr<RecordingListener> listener = new RecordingListener();
  ASSERT_EQ(channel->AsyncOpen(listener), BQ_OK);
  // No main-thread event has run since AsyncOpen, so the cancel comes before the opener's result
  // can be handled there. The listener must still get a proper start and stop, and the stop
  // carries the cancel's status instead of the outcome of opening the archive.
  ASSERT_EQ(channel->CancelWithReason(BQ_BINDING_ABORTED, bqDependentCString("test")), BQ_OK);
  ASSERT_TRUE(SpinUntil([&] { return listener->Stopped(); }));
  EXPECT_EQ(listener->mStopStatus, BQ_BINDING_ABORTED);
  EXPECT_TRUE(listener->Faults().empty());
  bqCString reason;
  ASSERT_EQ(channel->GetCanceledReason(reason), BQ_OK);
  EXPECT_STREQ(reason.get(), "test");
}

TEST_F(JarChannelTest, OneNestedArchiveLevelIsServed) {
  // Spec() already adds one "jar:", so the result has the form
  // jar:jar:file:...test.zip!/omni.ja!/inner.txt: the inner URI names omni.ja inside test.zip, and
  // the entry is inner.txt.
  bqCOMPtr<bqIJARChannel> nested = Channel("jar:" + Spec("omni.ja!/inner.txt"));
  RefPtr<RecordingListener> listener = Load(nested);
  EXPECT_EQ(listener->mStopStatus, BQ_OK);
  EXPECT_EQ(listener->Data(), "from the inner archive");

  bqCOMPtr<bqIJARChannel> deeper = Channel("jar:jar:" + Spec("omni.ja!/deeper.zip!/x.txt"));
  bqresult opened = BQ_OK;
  RefPtr<RecordingListener> refused = Load(deeper, &opened);
  // The second level is refused by AsyncOpen itself, which is why Load() is given "opened" and the
  // listener must stay without calls.
  EXPECT_EQ(opened, BQ_ERROR_UNSAFE_CONTENT_TYPE);
  EXPECT_TRUE(refused->Calls().empty());
}

TEST_F(JarChannelTest, EscapedNulIsRefusedBeforeTheArchiveIsTouched) {
  // The archive does not exist: touching it would fail differently.
  const std::string spec = "jar:file:///C:/no/such/dir/x.zip!/a%00b.js";
  // Channel() expects success, so the escaped NUL passes both the URI parser and NewChannel. The
  // refusal comes when the channel is used.
  bqCOMPtr<bqIJARChannel> async = Channel(spec);
  bqresult opened = BQ_OK;
  (void)Load(async, &opened);
  EXPECT_EQ(opened, BQ_ERROR_UNSAFE_CONTENT_TYPE);
  bqCOMPtr<bqIJARChannel> sync = Channel(spec);
  bqCOMPtr<bqIInputStream> stream;
  // The synchronous calls report the bad name as BQ_ERROR_MALFORMED_URI, while AsyncOpen above
  // answers BQ_ERROR_UNSAFE_CONTENT_TYPE for the same spec.
  EXPECT_EQ(sync->Open(getter_AddRefs(stream)), BQ_ERROR_MALFORMED_URI);
  bqCOMPtr<bqIZipEntry> entry;
  EXPECT_EQ(Channel(spec)->GetZipEntry(getter_AddRefs(entry)), BQ_ERROR_MALFORMED_URI);
}

TEST_F(JarChannelTest, DamagedArchiveEndsTheLoadWithTheProtocolIntact) {
  // The reader answers an archive it cannot index with BQ_ERROR_FAILURE.
  ziptest::ArchiveFile damaged(ProcessLeaf("damaged.zip"),
                               "PK\x03\x04 this is not an archive at all");
  bqCOMPtr<bqIJARChannel> channel = Channel(jartest::JarSpec(damaged.file, "a.txt"));
  RefPtr<RecordingListener> listener = Load(channel);
  EXPECT_EQ(listener->mStopStatus, BQ_ERROR_FAILURE);
  // The comparison is exact: one start, then one stop with the error, and no data call between
  // them.
  const std::vector<std::string> expected = {"start", "stop " + Hex(BQ_ERROR_FAILURE)};
  EXPECT_EQ(listener->Calls(), expected);
}

TEST_F(JarChannelTest, OpenerThatCannotBeHandedOverLeavesTheGroupAndTheOpenedState) {
  // A pool that has shut down refuses the opener after the channel joined its group.
  RefPtr<bqStreamTransportService> live = gPool;
  // The global is swapped for a pool that is already shut down, just for the time in which the
  // channel is created.
  gPool = bqStreamTransportService::CreateForTesting();
  ASSERT_EQ(gPool->Observe(nullptr, "kelcom-shutdown-threads", nullptr), BQ_OK);
  bqCOMPtr<bqIJARChannel> channel = Channel(Spec("a.js"));
  // The channel took its target when it was created, so it keeps the dead pool even though the
  // live one is back. The live pool must return in any case, since TearDown shuts down whatever
  // gPool holds.
  gPool = live;
  RefPtr<bqLoadGroup> group = new bqLoadGroup();
  ASSERT_EQ(channel->SetLoadGroup(group), BQ_OK);
  RefPtr<RecordingListener> listener = new RecordingListener();
  const bqresult opened = channel->AsyncOpen(listener);
  EXPECT_TRUE(BQ_FAILED(opened));
  // Starts at 1 so that a getter which wrote nothing could not pass for an empty group. The
  // "pending" and "allowed" flags in these tests start at the wrong value for the same reason.
  uint32_t active = 1;
  ASSERT_EQ(group->GetActiveCount(&active), BQ_OK);
  EXPECT_EQ(active, 0u);
  bool pending = true;
  ASSERT_EQ(channel->IsPending(&pending), BQ_OK);
  EXPECT_FALSE(pending);
  EXPECT_TRUE(listener->Calls().empty());
  // Not left opened: another attempt meets the same refusal, not "in progress".
  EXPECT_EQ(channel->AsyncOpen(new RecordingListener()), opened);
}

TEST_F(JarChannelTest, SynchronousOpen) {
  bqCOMPtr<bqIJARChannel> channel = Channel(Spec("style.css"));
  bqCOMPtr<bqIInputStream> stream;
  ASSERT_EQ(channel->Open(getter_AddRefs(stream)), BQ_OK);
  bqCString body;
  ASSERT_EQ(BQ_ConsumeStream(stream, 0xFFFFFFFFu, body), BQ_OK);
  EXPECT_EQ(body.Length(), 3000u);
  bqCString type;
  ASSERT_EQ(channel->GetContentType(type), BQ_OK);
  EXPECT_STREQ(type.get(), "text/css");
  // After a synchronous open the channel counts as opened as well. Open and SetJarFile answer
  // BQ_ERROR_IN_PROGRESS, but EnsureCached has a code of its own.
  EXPECT_EQ(channel->Open(getter_AddRefs(stream)), BQ_ERROR_IN_PROGRESS);
  EXPECT_EQ(channel->SetJarFile(nullptr), BQ_ERROR_IN_PROGRESS);
  bool cached = false;
  EXPECT_EQ(channel->EnsureCached(&cached), BQ_ERROR_ALREADY_OPENED);

  bqCOMPtr<bqIJARChannel> missing = Channel(Spec("missing.css"));
  EXPECT_EQ(missing->Open(getter_AddRefs(stream)), BQ_ERROR_FILE_NOT_FOUND);
  // The archive is named by an http: URI, not a local file. Creating the channel works, yet each
  // way of using it fails with a different code: Open, GetZipEntry and, further down, AsyncOpen.
  bqCOMPtr<bqIJARChannel> remote = Channel("jar:http://h/a.zip!/b.css");
  EXPECT_EQ(remote->Open(getter_AddRefs(stream)), BQ_ERROR_NOT_IMPLEMENTED);
  bqCOMPtr<bqIZipEntry> entry;
  EXPECT_EQ(remote->GetZipEntry(getter_AddRefs(entry)), BQ_ERROR_NOT_AVAILABLE);
  bqresult opened = BQ_OK;
  (void)Load(Channel("jar:http://h/a.zip!/b.css"), &opened);
  EXPECT_EQ(opened, BQ_ERROR_UNSAFE_CONTENT_TYPE);
}

// The charset has two sources, and the explicit one wins. A chrome: original URI gives "UTF-8"
// although the channel's own URI is still the jar: one, and a charset parameter passed to
// SetContentType then replaces it.
TEST_F(JarChannelTest, CharsetOfChromeAndResourceLoads) {
  bqCOMPtr<bqIJARChannel> channel = Channel(Spec("a.js"));
  bqCString charset;
  ASSERT_EQ(channel->GetContentCharset(charset), BQ_OK);
  EXPECT_TRUE(charset.IsEmpty());
  EXPECT_EQ(channel->SetOriginalURI(nullptr), BQ_ERROR_INVALID_ARG);
  bqCOMPtr<bqIURI> chrome;
  ASSERT_EQ(NewStandardURL(bqDependentCString("chrome://pkg/content/a.js"), nullptr, nullptr, -1,
                           getter_AddRefs(chrome)),
            BQ_OK);
  ASSERT_EQ(channel->SetOriginalURI(chrome), BQ_OK);
  ASSERT_EQ(channel->GetContentCharset(charset), BQ_OK);
  EXPECT_STREQ(charset.get(), "UTF-8");
  ASSERT_EQ(channel->SetContentType(bqDependentCString("text/plain; charset=ISO-8859-2")), BQ_OK);
  ASSERT_EQ(channel->GetContentCharset(charset), BQ_OK);
  EXPECT_STREQ(charset.get(), "ISO-8859-2");
}

TEST_F(JarChannelTest, HandlerIsOneServiceAndRefusesOtherURIs) {
  EXPECT_EQ(bqJARProtocolHandler::GetSingleton().get(), mHandler.get());
  bool allowed = true;
  ASSERT_EQ(mHandler->AllowPort(80, "jar", &allowed), BQ_OK);
  EXPECT_FALSE(allowed);
  bqCOMPtr<bqILoadInfo> loadInfo;
  ASSERT_EQ(GetNetworkHooks().newLoadInfo(LoadInfoArgs(), getter_AddRefs(loadInfo)), BQ_OK);
  bqCOMPtr<bqIChannel> channel;
  EXPECT_EQ(
      mHandler->NewChannel(jartest::NewURI("file:///C:/a.zip"), loadInfo, getter_AddRefs(channel)),
      BQ_NOINTERFACE);
  EXPECT_FALSE(channel);
  // Replaces the factory for javascript: URIs, so that the jar: URI below can be built with such
  // an inner URI and the refusal comes from NewChannel, not from the parser. The lambda is called
  // on the spot to pass an altered copy of the current hooks.
  ScopedURIFactoryHooks script([] {
    URIFactoryHooks hooks = GetURIFactoryHooks();
    hooks.javascript = [](const bqACString& aSpec, const char*, bqIURI*, bqIURI** aResult) {
      return NewStandardURL(aSpec, nullptr, nullptr, -1, aResult);
    };
    return hooks;
  }());
  EXPECT_EQ(mHandler->NewChannel(jartest::NewURI("jar:javascript://alert/1!/a"), loadInfo,
                                 getter_AddRefs(channel)),
            BQ_ERROR_INVALID_ARG);
}

// Four loads give two events: the empty entry and the missing one are reported, the one with data
// is not, and the last empty load comes after recording was switched off.
TEST_F(JarChannelTest, ChannelLoadsReportFailedAndEmptyLoads) {
  SetJarRecordFailureReason(true);
  (void)Load(Channel(Spec("empty.properties")));
  (void)Load(Channel(Spec("dir/b.txt")));  // data arrived: nothing to report
  bqCOMPtr<bqIInputStream> stream;
  EXPECT_EQ(Channel(Spec("gone.properties"))->Open(getter_AddRefs(stream)),
            BQ_ERROR_FILE_NOT_FOUND);
  SetJarRecordFailureReason(false);
  (void)Load(Channel(Spec("empty.properties")));
  const std::vector<ZeroByteLoadEvent> events = TakeRecordedZeroByteLoads();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].mMetric, "load_properties");
  EXPECT_EQ(events[0].mMetricId, 4510u);
  // Rebuilds the name of the archive file on disk: suite and test name, then the process number
  // and leaf from ProcessLeaf, as in
  // "JarChannelTest.ChannelLoadsReportFailedAndEmptyLoads-1234-test.zip".
  const std::string leaf =
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
      "." + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
      std::to_string(GetCurrentProcessId()) + "-test.zip";
  // The vectors are compared whole, so the order of the keys counts too. The checks by position
  // rely on it: index 3 is the status and index 4 is "sync".
  const std::vector<std::pair<std::string, std::string>> first = {
      {"cancel_reason", ""}, {"cancelled", "false"}, {"file_name", leaf + "!/empty.properties"},
      {"status", "BQ_OK"},   {"sync", "false"},
  };
  EXPECT_EQ(events[0].mExtras, first);
  EXPECT_EQ(events[1].mExtras[3].second, "BQ_ERROR_FILE_NOT_FOUND");
  EXPECT_EQ(events[1].mExtras[4].second, "true");
}

// The file kinds' rules, called directly.
class ZeroByteLoadTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)TakeRecordedZeroByteLoads();
    SetJarRecordFailureReason(true);
  }
  // The switch is global, so it is turned off again to keep later tests from recording.
  void TearDown() override { SetJarRecordFailureReason(false); }
  AutoSeamOverride<ArchiveProtocolHooks> mNeighbours{ArchiveProtocolSeam(),
                                                     GetArchiveProtocolHooks()};
};

// Whether an event is recorded depends on extension, archive and status together. A corrupted
// x.css counts in omni.ja but not in other.zip, and an aborted x.png is dropped while an aborted
// x.woff is recorded. Extensions without a metric of their own, such as .woff, go to
// "load_others", and .mjs shares "load_js".
TEST_F(ZeroByteLoadTelemetryTest, FileKindRules) {
  const struct {
    const char* mSpec;
    bqresult mStatus;
    const char* mMetric;  // null: no event
  } kCases[] = {
      {"jar:file:///C:/app/omni.ja!/chrome/a.ftl", BQ_ERROR_FILE_NOT_FOUND, nullptr},
      {"jar:file:///C:/t/test_empty_file.zip!/a.ftl", BQ_ERROR_FILE_NOT_FOUND, "load_ftl"},
      {"jar:file:///C:/app/omni.ja!/chrome/a.ftl", BQ_ERROR_FAILURE, "load_ftl"},
      {"jar:file:///C:/app/omni.ja!/res/dtd/x.dtd", BQ_OK, nullptr},
      {"jar:file:///C:/app/omni.ja!/chrome/x.dtd", BQ_OK, "load_dtd"},
      {"jar:file:///C:/app/omni.ja!/x.properties", BQ_OK, "load_properties"},
      {"jar:file:///C:/other.zip!/x.js", BQ_OK, nullptr},
      {"jar:file:///C:/app/omni.ja!/x.js", BQ_OK, "load_js"},
      {"jar:file:///C:/app/omni.ja!/x.mjs", BQ_OK, "load_js"},
      {"jar:file:///C:/other.zip!/x.xml", BQ_OK, "load_xml"},
      {"jar:file:///C:/app/omni.ja!/x.xhtml", BQ_ERROR_PARSED_DATA_CACHED, nullptr},
      {"jar:file:///C:/app/omni.ja!/x.xhtml", BQ_OK, "load_xhtml"},
      {"jar:file:///C:/app/omni.ja!/x.css", BQ_BINDING_ABORTED, nullptr},
      {"jar:file:///C:/other.zip!/x.css", BQ_ERROR_CORRUPTED_CONTENT, nullptr},
      {"jar:file:///C:/app/omni.ja!/x.css", BQ_ERROR_CORRUPTED_CONTENT, "load_css"},
      {"jar:file:///C:/app/omni.ja!/x.json", BQ_ERROR_FILE_NOT_FOUND, nullptr},
      {"jar:file:///C:/app/omni.ja!/x.json", BQ_OK, "load_json"},
      {"jar:file:///C:/other.zip!/x.html", BQ_OK, nullptr},
      {"jar:file:///C:/app/omni.ja!/chrome/browser/res/newtab/prerendered/"
       "hearthfeed-noscripts.html",
       BQ_ERROR_FAILURE, nullptr},
      {"jar:file:///C:/app/omni.ja!/x.html", BQ_ERROR_FAILURE, "load_html"},
      {"jar:file:///C:/app/omni.ja!/x.png", BQ_BINDING_ABORTED, nullptr},
      {"jar:file:///C:/app/omni.ja!/x.png", BQ_OK, "load_png"},
      {"jar:file:///C:/app/omni.ja!/x.svg", BQ_OK, "load_svg"},
      {"jar:file:///C:/app/omni.ja!/x.ico", BQ_BINDING_ABORTED, nullptr},
      {"jar:file:///C:/app/omni.ja!/x.woff", BQ_BINDING_ABORTED, "load_others"},
      {"jar:file:///C:/other.zip!/x.woff", BQ_OK, nullptr},
      {"jar:file:///C:/t/test_empty_file.zip!/x.woff", BQ_OK, "load_others"},
  };
  for (const auto& row : kCases) {
    SCOPED_TRACE(row.mSpec);
    RecordZeroLengthEvent(false, bqDependentCString(row.mSpec), row.mStatus, false, bqCString(),
                          nullptr);
    // Taking the events also empties the record, so each row sees just what its own call produced.
    const std::vector<ZeroByteLoadEvent> events = TakeRecordedZeroByteLoads();
    if (!row.mMetric) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // Fatal on purpose, as events[0] below needs an element.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].mMetric, row.mMetric);
  }
}

TEST_F(ZeroByteLoadTelemetryTest, FileNameAndDiscardedTabs) {
  RecordZeroLengthEvent(true, bqDependentCString("jar:file:///C:/app/omni.ja!/chrome/x.ftl?q#r"),
                        BQ_ERROR_FAILURE, true, bqDependentCString("why"), nullptr);
  std::vector<ZeroByteLoadEvent> events = TakeRecordedZeroByteLoads();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].mExtras[0].second, "why");
  EXPECT_EQ(events[0].mExtras[1].second, "true");
  // The name starts at the archive's leaf, without its directories, and keeps the entry's query
  // and reference.
  EXPECT_EQ(events[0].mExtras[2].second, "omni.ja!/chrome/x.ftl?q#r");
  EXPECT_EQ(events[0].mExtras[3].second, "BQ_ERROR_FAILURE");

  ArchiveProtocolHooks hooks = GetArchiveProtocolHooks();
  // Every load now counts as belonging to a discarded tab. That alone does not silence an event:
  // the cancelled x.js is dropped, but y.js, which failed without being cancelled, is still
  // recorded.
  hooks.isTargetBrowsingContextDiscarded = [](bqILoadInfo*) { return true; };
  AutoSeamOverride<ArchiveProtocolHooks> discarded(ArchiveProtocolSeam(), hooks);
  RecordZeroLengthEvent(false, bqDependentCString("jar:file:///C:/app/omni.ja!/x.js"),
                        BQ_BINDING_ABORTED, true, bqCString(), nullptr);
  RecordZeroLengthEvent(false, bqDependentCString("jar:file:///C:/app/omni.ja!/y.js"),
                        BQ_ERROR_FAILURE, false, bqCString(), nullptr);
  events = TakeRecordedZeroByteLoads();
  ASSERT_EQ(events.size(), 1u);  // only the load that was not cancelled
  EXPECT_EQ(events[0].mExtras[2].second, "omni.ja!/y.js");
}

}  // namespace
}  // namespace halvane::net
