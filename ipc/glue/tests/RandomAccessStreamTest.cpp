// Random-access streams as parameters: the kind of the union picks the stream, a stream whose
// read fails is released at once, and a quota-limited stream's last release closes twice in
// order, over doubles of the file stream and the quota manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/RandomAccessStreamSerializer.h"
#include "ipc/glue/tests/ActorTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::ipc::test {
namespace {

// One log shared by the doubles and the error hook. The tests compare it as a whole, so an extra,
// absent or reordered call fails them.
std::vector<std::string> sCalls;

// The file stream: open after a successful read; its first close fails when told to.
class FileDouble final : public FileStreamPart {
 public:
  // The two flags are independent. A close can fail only after a successful read, since an
  // unopened file takes the closed branch first.
  explicit FileDouble(bool aReadSucceeds, bool aFirstCloseFails)
      : mReadSucceeds(aReadSucceeds), mCloseFails(aFirstCloseFails) {}
  ~FileDouble() override { sCalls.push_back("file destroyed"); }
  bqresult Close() override {
    if (!mOpen) {
      sCalls.push_back("file close (closed)");
      return BQ_OK;
    }
    if (mCloseFails) {
      // Like the operating system's close, a failed one still leaves the file closed.
      mCloseFails = false;
      mOpen = false;
      sCalls.push_back("file close fails");
      return BQ_BASE_STREAM_OSERROR;
    }
    mOpen = false;
    sCalls.push_back("file close");
    return BQ_OK;
  }
  // A failed read leaves the file not open, so a later Close logs the closed form and returns
  // BQ_OK.
  bool Deserialize(const RandomAccessStreamParams&) override {
    mOpen = mReadSucceeds;
    return mReadSucceeds;
  }
  void Serialize(RandomAccessStreamParams*) override {}
  bqISupports* Stream() override { return nullptr; }

 private:
  bool mReadSucceeds;
  bool mCloseFails;
  bool mOpen = false;
};

// Counted by hand from zero, so the first reference taken brings it to one. It logs just before
// deleting itself, which places the release among the file calls. The actor is a plain pointer, so
// the test must keep it alive.
class QuotaDouble final : public RemoteQuotaObject {
 public:
  explicit QuotaDouble(ToplevelProtocolBase* aActor) : mActor(aActor) {}
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override {
    if (--mRefCnt == 0) {
      sCalls.push_back("quota released");
      delete this;
      return 0;
    }
    return mRefCnt;
  }
  ToplevelProtocolBase* RemoteQuotaObjectChild() override { return mActor; }

 private:
  uint32_t mRefCnt = 0;
  ToplevelProtocolBase* mActor;
};

// The hooks capture nothing and read these when a stream is made, so a test sets them before it
// deserializes.
bool sReadSucceeds;
bool sFirstCloseFails;
ToplevelProtocolBase* sQuotaActor;

class RandomAccessStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sCalls.clear();
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    // Starts from the current hooks and replaces three of them, leaving any others as they were.
    RandomAccessStreamHooks hooks = GetRandomAccessStreamHooks();
    hooks.newFileStreamPart = [] {
      return std::unique_ptr<FileStreamPart>(new FileDouble(sReadSucceeds, sFirstCloseFails));
    };
    hooks.bindRemoteQuotaObject = [](const RandomAccessStreamParams&) -> RemoteQuotaObject* {
      return new QuotaDouble(sQuotaActor);
    };
    hooks.reportQuotaError = [](bqresult aError) {
      // Only BQ_ERROR_FAILURE is told apart; every other code is logged as an OS error, including
      // the BQ_BASE_STREAM_OSERROR of a failing close.
      sCalls.push_back(aError == BQ_ERROR_FAILURE ? "report failure" : "report OS error");
    };
    mHooks = std::make_unique<AutoSeamOverride<RandomAccessStreamHooks>>(RandomAccessStreamSeam(),
                                                                         hooks);
  }
  // Undoes SetUp in reverse: hooks, then pending events, the I/O thread, the thread manager and
  // the main-thread mark.
  void TearDown() override {
    mHooks = nullptr;
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
    StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    // gtest calls TearDown even after a fatal failure in SetUp, so there may be no main thread to
    // shut down.
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }
  std::unique_ptr<AutoSeamOverride<RandomAccessStreamHooks>> mHooks;
};

// Default contents are enough: the variant picks the kind of stream, and the doubles ignore the
// values.
RandomAccessStreamParams Limiting() {
  return RandomAccessStreamParams(LimitingFileRandomAccessStreamParams{});
}

// The toplevels form a connected pair within this thread, so that closing the quota object's
// channel can be seen from both ends.
TEST_F(RandomAccessStreamTest, AFailedOsCloseIsReportedOnceAndTheSecondCloseFinishesTheQuota) {
  DestroyLog log;
  RefPtr<TestToplevel> quotaParent = new TestToplevel(&log, ParentSide, "PRemoteQuotaObject");
  RefPtr<TestToplevel> quotaChild = new TestToplevel(&log, ChildSide, "PRemoteQuotaObject");
  ASSERT_TRUE(quotaChild->OpenWithinThread(quotaParent, ChildSide));
  sReadSucceeds = true;
  sFirstCloseFails = true;
  sQuotaActor = quotaChild;
  RefPtr<RandomAccessStream> stream = DeserializeRandomAccessStream(Limiting());
  ASSERT_TRUE(stream);
  // Drops the last reference, which sets off the whole sequence below. The first close fails and
  // is reported, the second finds the file closed and returns BQ_OK, and only then is the quota
  // object released, with the file going last.
  stream = nullptr;
  EXPECT_EQ(sCalls,
            (std::vector<std::string>{"file close fails", "report OS error", "file close (closed)",
                                      "quota released", "file destroyed"}));
  EXPECT_FALSE(quotaChild->CanSend());  // the remote quota object's channel was closed
  // The child end is closed at once, but the parent end learns of it through an event, so the loop
  // has to run.
  ASSERT_TRUE(SpinEventLoopUntil("close", [&] { return !quotaParent->CanSend(); }));
}

// Nothing was opened, so both closes take the closed branch. The log has no quota release, which
// shows that no quota object was bound; that is why a null actor is enough.
TEST_F(RandomAccessStreamTest, AStreamWhoseReadFailsIsReleasedAtOnce) {
  sReadSucceeds = false;
  sFirstCloseFails = false;
  sQuotaActor = nullptr;
  EXPECT_FALSE(DeserializeRandomAccessStream(Limiting()));
  EXPECT_EQ(sCalls, (std::vector<std::string>{"report failure", "file close (closed)",
                                              "file close (closed)", "file destroyed"}));
}

TEST_F(RandomAccessStreamTest, OtherKindsAndMissingNeighboursGiveNoStream) {
  mHooks = nullptr;  // the refusing defaults
  sCalls.clear();
  EXPECT_FALSE(DeserializeRandomAccessStream(RandomAccessStreamParams()));
  EXPECT_FALSE(
      DeserializeRandomAccessStream(RandomAccessStreamParams(FileRandomAccessStreamParams{})));
  EXPECT_FALSE(DeserializeRandomAccessStream(Limiting()));
  // An empty log shows that none of the doubles took part once the override was gone.
  EXPECT_TRUE(sCalls.empty());
}

}  // namespace
}  // namespace halvane::ipc::test
