// Actor references, file handles, structured-clone data and endpoints as message parameters,
// written and read between two top-level actors of one thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipc/glue/Endpoint.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/ProtocolMessageUtils.h"
#include "ipc/glue/tests/ActorTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc::test {
namespace {

using MessagePtr = std::unique_ptr<IPC::Message>;

// Fatal errors and annotations, as texts; the parent's fatal errors end nothing here.
std::vector<std::string> sReports;
// Puts annotations into the same list as fatal errors, in order of arrival. They are told apart by
// form: an annotation reads like "IPCReadErrorReason=Illegal value", a fatal error is its bare
// text.
void RecordAnnotation(const char* aKey, const char* aValue) {
  sReports.push_back(std::string(aKey) + "=" + aValue);
}

class ReportingToplevel final : public TestToplevel {
 public:
  using TestToplevel::TestToplevel;
  // Records the text and returns, so a test can look at what a failed read or write left behind.
  void FatalError(const char* aText) override { sReports.push_back(aText); }
};

// Connects two top-level actors, one for each side, within a single thread. Tests write with an
// actor of one tree, read with an actor of either, and then compare sReports or mLog with the
// expected texts.
class ActorParamTest : public ::testing::Test {
 protected:
  // The thread is marked as main before the thread manager starts, and the I/O thread is running
  // before the two actors are opened. The threadsafe death-test style runs the test binary afresh
  // for each death test, since a plain fork of a process with several threads could leave locks
  // held.
  void SetUp() override {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    InstallActorLayer();
    // The list is static and outlives the fixture, so entries of an earlier test would otherwise
    // remain.
    sReports.clear();
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    ActorLayerHooks hooks = GetActorLayerHooks();
    hooks.recordAnnotation = RecordAnnotation;
    // Held by pointer so that TearDown can end the override at a chosen point, after the last
    // events have run.
    mAnnotations = std::make_unique<AutoSeamOverride<ActorLayerHooks>>(ActorLayerSeam(), hooks);
    mParent = new ReportingToplevel(&mLog, ParentSide);
    mChild = new ReportingToplevel(&mLog, ChildSide);
    ASSERT_TRUE(mParent->OpenWithinThread(mChild, ParentSide));
  }
  void TearDown() override {
    // Null if SetUp stopped at a failed assertion before the actors were made.
    if (mParent) {
      mParent->Close();
      // Closing the parent reaches the child through the event loop, so the loop has to run until
      // the child can no longer send. Only then are the references dropped.
      ASSERT_TRUE(SpinEventLoopUntil("close", [&] { return !mChild->CanSend(); }));
    }
    mParent = mChild = nullptr;
    // Runs what is still queued while the annotation hook and the I/O thread are in place; both go
    // in the lines that follow.
    Drain();
    mAnnotations = nullptr;
    StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    // There is no main thread to shut down if the manager's Init failed.
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }
  static void Drain() { (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF); }

  // Takes the side from the manager, so passing mParent or mChild decides which tree the actor
  // joins. aManages lists the protocol types the new actor may itself manage; an actor that is to
  // hold a kLeafType child needs that type in it. A failed registration marks the test as failed
  // but still returns the actor.
  RefPtr<TestManaged> Register(const char* aName, IProtocol* aManager, uint32_t aType,
                               std::vector<uint32_t> aManages = {}) {
    RefPtr<TestManaged> actor =
        new TestManaged(aName, &mLog, aType, aManager->GetSide(), std::move(aManages));
    EXPECT_TRUE(actor->SetManagerAndRegister(aManager));
    return actor;
  }

  // Declared before the actors, so it is destroyed after them: they hold a pointer to it.
  DestroyLog mLog;
  RefPtr<ReportingToplevel> mParent, mChild;
  std::unique_ptr<AutoSeamOverride<ActorLayerHooks>> mAnnotations;
};

// ---- actor references
// ----------------------------------------------------------------------------

TEST_F(ActorParamTest, ActorReferencesNameLiveActorsOfTheSameTree) {
  // Sets up three ids that must not resolve: one whose actor is torn down, one reserved without an
  // actor, and 12345, which nothing here registers.
  RefPtr<TestManaged> a = Register("A", mParent, kManagedType);
  RefPtr<TestManaged> gone = Register("Gone", mParent, kManagedType);
  const ActorId goneId = gone->Id();
  gone->TearDownActorTree(DestroyReason::Deleted);
  ASSERT_TRUE(mParent->TryReserveActorId(-4));

  IPC::Message message(a->Id(), kRequest, 0, 1);
  IPC::MessageWriter writer(message, a);
  IPC::WriteActorParam(&writer, nullptr);
  IPC::WriteActorParam(&writer, a);
  // Written as plain integers, because WriteActorParam takes an actor and could not produce these
  // ids.
  for (int64_t id : {goneId, int64_t(-4), int64_t(12345)}) (void)writer.WriteInt64(id);

  IPC::MessageReader reader(message, a);
  // Starts non-null, so the null found after the first read must have come from the reader.
  IProtocol* actor = a;
  ASSERT_TRUE(IPC::ReadActorParam(&reader, &actor));
  EXPECT_EQ(actor, nullptr);
  ASSERT_TRUE(IPC::ReadActorParam(&reader, &actor));
  EXPECT_EQ(actor, a.get());
  for (const char* what : {"torn down", "reserved", "unknown"}) {
    EXPECT_FALSE(IPC::ReadActorParam(&reader, &actor)) << what;
    EXPECT_EQ(actor, nullptr) << what;
  }
  // The five values written have been consumed, so this read meets the end of the payload. Like
  // the unresolved ids it fails without a report.
  EXPECT_FALSE(IPC::ReadActorParam(&reader, &actor));  // the payload has ended
  EXPECT_TRUE(sReports.empty());
}

TEST_F(ActorParamTest, ActorReferencesOfClosedOrForeignActorsStopTheWriter) {
  // EXPECT_DEATH runs its statement in a separate process, so the writer and the actors here stay
  // usable from one check to the next.
  RefPtr<TestManaged> a = Register("A", mParent, kManagedType);
  RefPtr<TestManaged> other = Register("Other", mChild, kManagedType);
  IPC::Message message(a->Id(), kRequest, 0, 1);
  IPC::MessageWriter writer(message, a);
  EXPECT_DEATH(IPC::WriteActorParam(&writer, other),
               "Actor must be from the same tree as the actor it is being sent over");
  IPC::MessageWriter noActor(message);
  EXPECT_DEATH(IPC::WriteActorParam(&noActor, a),
               "Cannot serialize managed actors without an actor");
  // Done last, so that the checks above run with an open actor and stop for their own reason.
  a->MarkActorTreeClosing();
  EXPECT_DEATH(IPC::WriteActorParam(&writer, a), "Actor must still be open when sending");
}

// A reference pair has one member for the parent side and one for the child side, and the side of
// the writer's actor decides which is sent. If that member is null while the other is set,
// "invalid side" is reported and nothing is written. If both are null, the id 0 is written.
TEST_F(ActorParamTest, SideSpecificReferencesUseTheWritersSide) {
  RefPtr<TestManaged> parentActor = Register("P", mParent, kManagedType);
  RefPtr<TestManaged> childActor = Register("C", mChild, kManagedType);
  struct Row {
    const char* mName;
    IProtocol* mWriter;
    IPC::SideSpecificActorRef mPair;
    std::vector<std::string> mReports;
    int64_t mWritten;  // -1: nothing written
  };
  const Row rows[] = {
      {"parent side", parentActor, {parentActor, nullptr}, {}, parentActor->Id()},
      {"child side", childActor, {nullptr, childActor}, {}, childActor->Id()},
      {"parent with the child's only", parentActor, {nullptr, childActor}, {"invalid side"}, -1},
      {"child with the parent's only", childActor, {parentActor, nullptr}, {"invalid side"}, -1},
      {"both null", parentActor, {nullptr, nullptr}, {}, 0},
  };
  for (const Row& row : rows) {
    sReports.clear();
    IPC::Message message(1, kRequest, 0, 1);
    IPC::MessageWriter writer(message, row.mWriter);
    IPC::WriteProtocolActorRef(&writer, row.mPair);
    EXPECT_EQ(sReports, row.mReports) << row.mName;
    IPC::MessageReader reader(message);
    int64_t written = -1;
    // Keeps "nothing written" (-1) distinct from a written null reference (0), whatever a failed
    // read may have left in the variable.
    if (!reader.ReadInt64(&written)) written = -1;
    EXPECT_EQ(written, row.mWritten) << row.mName;
  }
}

// ---- handles and ports
// ---------------------------------------------------------------------------

UniqueFileHandle OpenNull() {
  // Makes an unnamed, manual-reset, unsignalled event: a real handle that needs no file. It can be
  // null, so callers that depend on it check.
  return UniqueFileHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// Fills a message to kMaxHandles and then writes one more handle. The excess handle is reported
// and not attached, yet its flag and index are still in the payload. The index is the handle count
// before the write, 0x7FFF, which names no attached handle because valid indexes end at 0x7FFE.
TEST_F(ActorParamTest, AMessageHoldsAtMost32767Handles) {
  RefPtr<TestManaged> a = Register("A", mParent, kManagedType);
  IPC::Message message(a->Id(), kRequest, 0, 1);
  UniqueFileHandle first = OpenNull();
  ASSERT_TRUE(first);
  bqTArray<IPC::MessageHandle> handles;
  for (uint32_t i = 0; i < IPC::Message::kMaxHandles; ++i) {
    // Each entry owns and closes its handle, so the list needs real duplicates, not copies of one
    // value.
    handles.AppendElement(DuplicateFileHandle(first.get()));
    ASSERT_TRUE(handles.LastElement()) << i;
  }
  message.ReplaceHandles(std::move(handles));
  IPC::MessageWriter writer(message, a);
  IPC::WriteFileHandle(&writer, std::move(first));
  EXPECT_EQ(sReports, (std::vector<std::string>{"Too many file handles for one message!"}));
  EXPECT_EQ(message.NumHandles(), IPC::Message::kMaxHandles);
  IPC::MessageReader reader(message);
  bool valid = false;
  uint32_t index = 0;
  ASSERT_TRUE(reader.ReadBool(&valid) && reader.ReadUInt32(&index));
  EXPECT_TRUE(valid);
  EXPECT_EQ(index, 0x7FFFu);
}

TEST_F(ActorParamTest, OptionalFileHandlesReadTheirAlternative) {
  RefPtr<TestManaged> a = Register("A", mParent, kManagedType);
  IPC::Message message(a->Id(), kRequest, 0, 1);
  IPC::MessageWriter writer(message, a);
  // Four values go into one message and are read back in the same order. A read that consumed too
  // much or too little would spoil the next, which also holds for the failing alternative 2: the
  // value after it must still be found.
  IPC::WriteOptionalFileHandle(&writer, std::nullopt);
  IPC::WriteOptionalFileHandle(&writer, OpenNull());
  (void)writer.WriteUInt64(2);
  (void)writer.WriteUInt64(1);  // announces a handle the message does not carry
  (void)writer.WriteBool(true);
  (void)writer.WriteUInt32(9);

  IPC::MessageReader reader(message, a);
  std::optional<UniqueFileHandle> handle;
  ASSERT_TRUE(IPC::ReadOptionalFileHandle(&reader, &handle));
  EXPECT_FALSE(handle.has_value());
  ASSERT_TRUE(IPC::ReadOptionalFileHandle(&reader, &handle));
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(bool(*handle));
  EXPECT_FALSE(IPC::ReadOptionalFileHandle(&reader, &handle));
  EXPECT_TRUE(sReports.empty());  // alternative 2 fails quietly
  // Alternative 1 promises a handle at index 9, but the message carries one handle, at index 0.
  // Unlike the unknown alternative, this is reported.
  EXPECT_FALSE(IPC::ReadOptionalFileHandle(&reader, &handle));
  EXPECT_EQ(sReports, (std::vector<std::string>{"File handle not found in message!"}));
}

TEST_F(ActorParamTest, OwnedPortsTravelWithTheirMessage) {
  RefPtr<TestManaged> sender = Register("S", mParent, kManagedType);
  RefPtr<TestManaged> receiver = Register("R", mChild, kManagedType);
  // The local end stays in scope until the test ends, so the travelling port still has its peer
  // when it is received.
  auto [mine, theirs] = NodeController::GetSingleton()->CreateOwnedPortPair();
  const ports::PortName name = theirs.Name();
  bool received = false;
  // Captures locals by reference, so the test must not leave this scope before delivery; the wait
  // on "received" at the end sees to that. The three reads match the three writes below: an
  // invalid port, the real one, and a bare flag with no port behind it.
  receiver->mOnMessage = [&](const IPC::Message& aMessage) {
    IPC::MessageReader reader(aMessage, receiver);
    OwnedPort none, port;
    EXPECT_TRUE(IPC::ReadOwnedPort(&reader, &none));
    EXPECT_FALSE(none.IsValid());
    EXPECT_TRUE(IPC::ReadOwnedPort(&reader, &port));
    EXPECT_TRUE(port.IsValid());
    EXPECT_FALSE(IPC::ReadOwnedPort(&reader, &none));  // announced, never attached
    received = true;
    return int32_t(MsgProcessed);
  };
  // Addressed to the receiver's id although the sender, in the other tree, sends it: the id in the
  // message picks the actor that handles it.
  auto message = std::make_unique<IPC::Message>(receiver->Id(), kRequest, 0, 1);
  IPC::MessageWriter writer(*message, sender);
  IPC::WriteOwnedPort(&writer, OwnedPort());
  IPC::WriteOwnedPort(&writer, std::move(theirs));
  (void)writer.WriteBool(true);
  // Writing takes the port out of the caller's object, so ownership now lies with the message.
  EXPECT_FALSE(theirs.IsValid());
  ASSERT_TRUE(sender->SendMessage(std::move(message)));
  ASSERT_TRUE(SpinEventLoopUntil("port", [&] { return received; }));
  (void)name;
}

// ---- structured-clone data
// -----------------------------------------------------------------------

// Structured-clone data of any announced size whose segments are a few real bytes.
class CloneDouble final : public StructuredCloneSource {
 public:
  // The announced size and the segments are independent, which lets a test claim 4 GB without
  // allocating it.
  CloneDouble(uint64_t aSize, std::vector<std::string> aSegments)
      : mSize(aSize), mSegments(std::move(aSegments)) {}
  uint64_t Size() const override { return mSize; }
  // Stops at the first piece the callback refuses, so a failed write is not followed by further
  // pieces.
  void ForEachSegment(bool (*aPiece)(void*, const void*, uint32_t), void* aClosure) const override {
    for (const std::string& segment : mSegments) {
      if (!aPiece(aClosure, segment.data(), uint32_t(segment.size()))) return;
    }
  }

 private:
  uint64_t mSize;
  std::vector<std::string> mSegments;
};

TEST_F(ActorParamTest, StructuredCloneDataAbove4GbIsRefused) {
  RefPtr<TestManaged> a = Register("A", mParent, kManagedType);
  struct Row {
    uint64_t mSize;
    bool mRefused;
  };
  // The length travels as 32 bits: 0xFFFFFFFF is the largest value that fits, and 0x100000000 is
  // one more.
  const Row rows[] = {{0xFFFFFFFFull, false}, {0x100000000ull, true}};
  for (const Row& row : rows) {
    sReports.clear();
    IPC::Message message(a->Id(), kRequest, 0, 1);
    IPC::MessageWriter writer(message, a);
    // The segments stop short: the buffer writer refuses a piece it cannot back.
    WriteStructuredCloneData(&writer, CloneDouble(row.mSize, {}));
    IPC::MessageReader reader(message);
    uint32_t length = 0;
    const bool wroteLength = reader.ReadUInt32(&length);
    if (row.mRefused) {
      EXPECT_EQ(sReports, (std::vector<std::string>{"JSStructuredCloneData over 4Gb in size"}));
      // The refusal comes before the length is written, so the payload stays empty.
      EXPECT_FALSE(wroteLength);
    } else {
      // Other reports may occur here, since no segment backs the announced size. The check is
      // therefore for the absence of this one text, not for an empty list.
      EXPECT_TRUE(std::find(sReports.begin(), sReports.end(),
                            "JSStructuredCloneData over 4Gb in size") == sReports.end());
      EXPECT_TRUE(wroteLength);
      EXPECT_EQ(length, 0xFFFFFFFFu);
    }
  }
}

// Sends 10000 bytes in pieces of 3000 and 7000 and expects 4096, 4096 and 1808 back: the receiver
// cuts segments by its own size and takes no notice of how the sender's data was divided.
TEST_F(ActorParamTest, StructuredCloneDataIsReadIntoStandardSegments) {
  RefPtr<TestManaged> a = Register("A", mParent, kManagedType);
  std::string bytes(10000, '\0');
  // Neighbouring bytes differ and the pattern repeats after 256, so lost or slightly shifted bytes
  // show in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  IPC::Message message(a->Id(), kRequest, 0, 1);
  IPC::MessageWriter writer(message, a);
  WriteStructuredCloneData(&writer,
                           CloneDouble(bytes.size(), {bytes.substr(0, 3000), bytes.substr(3000)}));
  ASSERT_TRUE(sReports.empty());

  // The script engine's double takes the segments.
  static std::vector<uint32_t> sSizes;
  // Static, so that the hook's lambda can reach these variables without capturing anything.
  static std::string sBytes;
  static uint32_t sScope;
  // Statics keep their values if the test is repeated in the same process.
  sSizes.clear();
  sBytes.clear();
  StructuredCloneHooks hooks = GetStructuredCloneHooks();
  hooks.adoptStructuredCloneData = [](StructuredCloneSegments&& aSegments,
                                      uint32_t aScope) -> bqISupports* {
    sScope = aScope;
    for (const auto& segment : aSegments.Segments()) {
      sSizes.push_back(segment.mSize);
      sBytes.append(reinterpret_cast<const char*>(segment.mData.get()), segment.mSize);
    }
    // The reference counts are constants and Release never reports zero, so the RefPtr holding
    // this static object cannot destroy it.
    static struct Data final : bqISupports {
      bqresult QueryInterface(const bqIID&, void**) override { return BQ_NOINTERFACE; }
      uint32_t AddRef() override { return 2; }
      uint32_t Release() override { return 1; }
    } sData;
    return &sData;
  };
  AutoSeamOverride<StructuredCloneHooks> guard(StructuredCloneSeam(), hooks);
  IPC::MessageReader reader(message, a);
  RefPtr<bqISupports> data;
  ASSERT_TRUE(ReadStructuredCloneData(&reader, &data));
  EXPECT_TRUE(data);
  EXPECT_EQ(sSizes, (std::vector<uint32_t>{4096, 4096, 1808}));
  EXPECT_EQ(sBytes, bytes);
  EXPECT_EQ(sScope, kStructuredCloneScopeDifferentProcess);
}

// Covers a message without a length and one that announces 5000 bytes but holds only the 4 bytes
// of the integer after it. Either must fail while the segments are being read, before the script
// engine's hook matters.
TEST_F(ActorParamTest, StructuredCloneReadsFailOnShortOrUnbackedData) {
  RefPtr<TestManaged> a = Register("A", mParent, kManagedType);
  struct Row {
    const char* mName;
    std::function<void(IPC::MessageWriter&)> mBody;
    const char* mReport;
  };
  const Row rows[] = {
      {"no length", [](IPC::MessageWriter&) {}, "JSStructuredCloneData length read failed"},
      {"a length the payload cannot back",
       [](IPC::MessageWriter& w) {
         (void)w.WriteUInt32(5000);
         (void)w.WriteUInt32(1);
       },
       "JSStructuredCloneData ReadBytesInto failed"},
  };
  for (const Row& row : rows) {
    sReports.clear();
    IPC::Message message(a->Id(), kRequest, 0, 1);
    IPC::MessageWriter writer(message, a);
    row.mBody(writer);
    IPC::MessageReader reader(message, a);
    StructuredCloneSegments segments;
    EXPECT_FALSE(ReadStructuredCloneSegments(&reader, &segments)) << row.mName;
    // Stops before the element access below if nothing was reported. Only the first report is
    // compared, so later ones would not fail the test.
    ASSERT_FALSE(sReports.empty()) << row.mName;
    EXPECT_EQ(sReports[0], row.mReport) << row.mName;
  }
  // Without the script engine nothing is made of good bytes.
  IPC::Message message(a->Id(), kRequest, 0, 1);
  // The announced size and the data agree at 4 bytes. No adoptStructuredCloneData hook is
  // installed in this test, so the failure comes after the bytes have been read.
  IPC::MessageWriter writer(message, a);
  WriteStructuredCloneData(&writer, CloneDouble(4, {"abcd"}));
  IPC::MessageReader reader(message, a);
  RefPtr<bqISupports> data;
  EXPECT_FALSE(ReadStructuredCloneData(&reader, &data));
}

// ---- managed endpoints
// ---------------------------------------------------------------------------

// Writes aEndpoint on the parent's top-level actor and reads it back on the child's.
MessagePtr EndpointMessage(IProtocol* aWriterActor, ManagedEndpoint&& aEndpoint) {
  // Only the writing happens here; callers build their own reader. The endpoint is moved into the
  // message, so the caller's object is empty afterwards.
  auto message = std::make_unique<IPC::Message>(1, kRequest, 0, 1);
  IPC::MessageWriter writer(*message, aWriterActor);
  ManagedEndpoint::Write(&writer, std::move(aEndpoint));
  return message;
}

// Writes the endpoint fields by hand in the order the reader takes them: presence flag, actor id,
// actor type, manager id, manager type. This allows ids and types that a real endpoint would not
// produce, and the writer needs no actor for it.
MessagePtr RawEndpoint(int64_t aId, uint32_t aType, int64_t aManagerId, uint32_t aManagerType) {
  auto message = std::make_unique<IPC::Message>(1, kRequest, 0, 1);
  IPC::MessageWriter writer(*message);
  (void)writer.WriteBool(true);
  (void)writer.WriteInt64(aId);
  (void)writer.WriteUInt32(aType);
  (void)writer.WriteInt64(aManagerId);
  (void)writer.WriteUInt32(aManagerType);
  return message;
}

TEST_F(ActorParamTest, ManagedEndpointReadsCheckIdAndTypes) {
  RefPtr<TestManaged> taken = Register("Taken", mChild, kManagedType);
  (void)taken;
  // Occupies id 30, so the first row meets a duplicate. The other rows use ids of their own, which
  // keeps one row's reservation from deciding the next.
  ASSERT_TRUE(mChild->TryReserveActorId(30));
  struct Row {
    const char* mName;
    MessagePtr mMessage;
    std::vector<std::string> mReports;
  };
  // The child can reserve positive ids, as 30 above shows, but -8 is refused: a remote id must
  // have the opposite sign to the receiver's own. The types 233 and 240 lie outside the legal
  // protocol values and are reported as illegal, whichever of the two fields holds them.
  Row rows[] = {
      {"an id in use",
       RawEndpoint(30, kManagedType, 0, kTopType),
       {"Failed to reserve remote ActorId with toplevel"}},
      {"an id of the receiver's sign",
       RawEndpoint(-8, kManagedType, 0, kTopType),
       {"Failed to reserve remote ActorId with toplevel"}},
      {"actor type 233", RawEndpoint(31, 233, 0, kTopType), {"IPCReadErrorReason=Illegal value"}},
      {"manager type 240",
       RawEndpoint(32, kManagedType, 0, 240),
       {"IPCReadErrorReason=Illegal value"}},
  };
  for (Row& row : rows) {
    sReports.clear();
    IPC::MessageReader reader(*row.mMessage, mChild);
    ManagedEndpoint endpoint;
    EXPECT_FALSE(ManagedEndpoint::Read(&reader, &endpoint)) << row.mName;
    EXPECT_EQ(sReports, row.mReports) << row.mName;
  }
  // Ends after the actor id, so reading the type runs off the payload. That gives "Bad iter",
  // where a type that is present but unknown gives "Illegal value".
  IPC::Message truncated(1, kRequest, 0, 1);
  IPC::MessageWriter writer(truncated);
  (void)writer.WriteBool(true);
  (void)writer.WriteInt64(33);
  IPC::MessageReader reader(truncated, mChild);
  ManagedEndpoint endpoint;
  sReports.clear();
  EXPECT_FALSE(ManagedEndpoint::Read(&reader, &endpoint));
  EXPECT_EQ(sReports, (std::vector<std::string>{"IPCReadErrorReason=Bad iter"}));
}

// Passes an endpoint from a parent-side actor to the child side and binds it there. Binding needs
// both the manager the message names and an actor of the announced type. A refused attempt must
// leave the endpoint intact, because the last, correct one still has to succeed.
TEST_F(ActorParamTest, AnEndpointBindsUnderItsManagerOnly) {
  RefPtr<TestManaged> manager = Register("M", mParent, kManagedType, {kLeafType});
  RefPtr<TestManaged> childManager = Register("CM", mChild, kManagedType, {kLeafType});
  RefPtr<TestManaged> wrongManager = Register("W", mChild, kManagedType, {kLeafType});
  RefPtr<TestManaged> created = Register("Created", manager, kLeafType);
  // The parent-side endpoint names a manager of the child's tree as its peer's manager.
  ManagedEndpoint outgoing(created);
  MessagePtr message = EndpointMessage(manager, std::move(outgoing));
  EXPECT_FALSE(outgoing.IsPresent());
  // Rewrite the manager fields as the child's manager, as a generated constructor does.
  IPC::MessageReader peek(*message);
  bool present;
  int64_t id;
  uint32_t type;
  // Takes just the id and type from the real message; the manager fields are replaced, since they
  // must name a manager in the receiving tree.
  ASSERT_TRUE(peek.ReadBool(&present) && peek.ReadInt64(&id) && peek.ReadUInt32(&type));
  MessagePtr forChild = RawEndpoint(id, type, childManager->Id(), kManagedType);
  IPC::MessageReader reader(*forChild, mChild);
  ManagedEndpoint incoming;
  ASSERT_TRUE(ManagedEndpoint::Read(&reader, &incoming));
  EXPECT_TRUE(incoming.IsManagedBy(childManager));
  EXPECT_FALSE(incoming.IsManagedBy(wrongManager));

  // Neither actor is registered or given a manager here; a successful Bind does that.
  RefPtr<TestManaged> bound = new TestManaged("Bound", &mLog, kLeafType, ChildSide);
  RefPtr<TestManaged> ofOtherType = new TestManaged("Other", &mLog, kManagedType, ChildSide);
  // The type fits but the manager does not; the next line has the right manager and the wrong
  // type.
  EXPECT_FALSE(incoming.Bind(bound, wrongManager));
  EXPECT_FALSE(incoming.Bind(ofOtherType, childManager));
  EXPECT_TRUE(incoming.IsPresent());
  EXPECT_TRUE(incoming.Bind(bound, childManager));
  EXPECT_FALSE(incoming.IsPresent());
  // Both ends carry the same id, the one that was sent, and the child's tree now finds its own
  // actor under it.
  EXPECT_EQ(bound->Id(), created->Id());
  EXPECT_EQ(mChild->Lookup(bound->Id()), bound.get());
}

TEST_F(ActorParamTest, AnEndpointIsSentOnceWithALegalType) {
  RefPtr<TestManaged> manager = Register("M", mParent, kManagedType, {kLeafType});
  RefPtr<TestManaged> created = Register("Created", manager, kLeafType);
  MessagePtr first = EndpointMessage(manager, ManagedEndpoint(created));
  ManagedEndpoint empty;
  MessagePtr second = EndpointMessage(manager, std::move(empty));
  IPC::MessageReader reader(*second);
  // Starts as true, so the false expected below must have been read from the message.
  bool present = true;
  ASSERT_TRUE(reader.ReadBool(&present));
  EXPECT_FALSE(present);
  // An actor of a type outside the protocol enumeration cannot be promised.
  RefPtr<TestManaged> odd = new TestManaged("Odd", &mLog, 240, ParentSide);
  // This manager accepts type 240, so registration succeeds and the type check in the endpoint's
  // writer is what stops the process.
  RefPtr<TestManaged> oddManager = Register("OM", mParent, kManagedType, {240});
  ASSERT_TRUE(odd->SetManagerAndRegister(oddManager));
  EXPECT_DEATH((void)EndpointMessage(oddManager, ManagedEndpoint(odd)),
               "HLV_RELEASE_ASSERT\\(EnumValidator::IsLegalValue\\(");
}

// An endpoint that is destroyed while still present takes the waiting actor down with it. Before
// sending, that is the local actor; after receiving, it is the sender's actor on the other side.
TEST_F(ActorParamTest, DroppedEndpointsTearTheOtherSidesActorDown) {
  RefPtr<TestManaged> manager = Register("M", mParent, kManagedType, {kLeafType});
  // Never sent: the local actor goes.
  RefPtr<TestManaged> unsent = Register("Unsent", manager, kLeafType);
  { ManagedEndpoint endpoint(unsent); }
  // The teardown may come through the event loop, so the test waits for it and does not check at
  // once.
  ASSERT_TRUE(SpinEventLoopUntil("unsent", [&] { return !unsent->CanSend(); }));

  // Received and dropped unbound: the reservation goes, and the sender's actor with it.
  RefPtr<TestManaged> sent = Register("Sent", manager, kLeafType);
  MessagePtr message = EndpointMessage(manager, ManagedEndpoint(sent));
  {
    // The inner scope ends the life of the received endpoint without a Bind, which is the event
    // under test.
    IPC::MessageReader reader(*message, mChild);
    ManagedEndpoint incoming;
    ASSERT_TRUE(ManagedEndpoint::Read(&reader, &incoming));
    EXPECT_FALSE(mChild->TryReserveActorId(sent->Id()));  // reserved meanwhile
  }
  ASSERT_TRUE(SpinEventLoopUntil("sent", [&] { return !sent->CanSend(); }));
  // The id can be reserved again, which shows that the dropped endpoint released its reservation
  // in the child's tree.
  EXPECT_TRUE(mChild->TryReserveActorId(sent->Id()));
  // The log holds exactly these two entries, in order, with the reason given to each actor; the
  // manager must not appear.
  EXPECT_EQ(mLog.Entries(),
            (std::vector<std::string>{"Unsent EndpointDropped", "Sent EndpointDropped"}));
}

// ---- untyped endpoints
// ---------------------------------------------------------------------------

TEST_F(ActorParamTest, UntypedEndpointsFromAChildNameOnlyThatChildAndUs) {
  // An endpoint from a child process may connect only that child and the receiver. The reader
  // compares the endpoint's two process infos with its actor's peer and with the current process.
  // No outside check is made on what the parent process sends.
  const EndpointProcInfo child{4242, 7};
  // Both actors live in this process, so the current process is the receiving one.
  const EndpointProcInfo me = EndpointProcInfo::Current();
  struct Row {
    const char* mName;
    EndpointProcInfo mPeer;
    EndpointProcInfo mMine;
    EndpointProcInfo mOther;
    bool mAccepted;
    const char* mReport;
  };
  // The first row leaves the other end unspecified and is accepted although its own end, {99, 3},
  // is not this process. The fourth row has a foreign own end too but names the other end, and is
  // refused. In the last row the peer's second field is 0, which marks the parent, so two
  // unrelated processes pass.
  const Row rows[] = {
      {"no other process, from a child", child, EndpointProcInfo{99, 3}, {}, true, nullptr},
      {"the sending child's", child, me, child, true, nullptr},
      {"another process as the other end", child, me, EndpointProcInfo{4243, 8}, false,
       "Other end of UntypedEndpoint must be bound in sending process, if OtherProcInfo is "
       "specified"},
      {"another process as its own", child, EndpointProcInfo{4243, 8}, child, false,
       "Own end of UntypedEndpoint must be bound in receiving process, if MyProcInfo is "
       "specified"},
      {"anything from the parent", EndpointProcInfo{1, 0}, EndpointProcInfo{5, 5},
       EndpointProcInfo{6, 6}, true, nullptr},
  };
  for (const Row& row : rows) {
    sReports.clear();
    // The checks depend on the peer recorded on the reading actor, so it is set before each row is
    // read.
    mChild->SetPeerProcInfo(row.mPeer);
    UntypedEndpoint endpoint;
    endpoint.mChannelId = bqID{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    endpoint.mMyProcInfo = row.mMine;
    endpoint.mOtherProcInfo = row.mOther;
    IPC::Message message(1, kRequest, 0, 1);
    IPC::MessageWriter writer(message, mParent);
    WriteUntypedEndpoint(&writer, std::move(endpoint));
    IPC::MessageReader reader(message, mChild);
    UntypedEndpoint read;
    EXPECT_EQ(ReadUntypedEndpoint(&reader, &read), row.mAccepted) << row.mName;
    if (row.mReport) {
      EXPECT_EQ(sReports, (std::vector<std::string>{row.mReport})) << row.mName;
    } else {
      EXPECT_TRUE(sReports.empty()) << row.mName;
      // The contents are compared for accepted rows only; after a refusal the test makes no claim
      // about what the output holds.
      EXPECT_EQ(read.mChannelId,
                (bqID{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}}));
      EXPECT_EQ(read.mMyProcInfo, row.mMine);
    }
  }
}

}  // namespace
}  // namespace halvane::ipc::test
