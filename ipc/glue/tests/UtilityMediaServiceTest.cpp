// The utility media service without a utility process: its wire forms, the browser-side
// actor's table and handlers, the utility-side actor's answers, the key-system list handed to
// script, and the start rules the manager applies before it launches anything.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/MessageChannel.h"
#include "ipc/glue/MessageResult.h"
#include "ipc/glue/UtilityMediaServiceChild.h"
#include "ipc/glue/UtilityMediaServiceHooks.h"
#include "ipc/glue/UtilityMediaServiceParent.h"
#include "ipc/glue/UtilityProcessManager.h"
#include "ipc/glue/UtilityProcessParent.h"
#include "ipc/glue/UtilityServiceActors.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/win/core/HostSettings.h"

namespace halvane::ipc {
namespace {

// Exercises the media service that joins the browser to a utility process, with no such process
// running. Value tests come first: message numbers, encoding of locations and codec sets, the
// mapping between locations and sandboxing kinds, and the building of key-system records. The
// actor tests open one real actor against a recording Peer in this process and feed it raw
// messages. Their fixtures set up process-wide state (main thread, thread manager, actor layer,
// I/O thread, hook overrides) that TearDown must undo before the next test. The last fixture names
// a missing program, so start requests settle without a child.
class LogEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test, so log modules such as the "EME" handle below find an
  // initialised manager.
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
// gtest owns and deletes the environment. The variable exists just to make the registration run
// during static initialisation, before the tests start, which is why nothing reads it.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// ---- Wire forms --------------------------------------------------------------------------------

TEST(UtilityMediaServiceWire, MessageNumbers) {
  // The numbers are pinned as literals because they go over the wire. The three share the upper
  // half 0xCD and differ in the low 16 bits.
  EXPECT_EQ(uint32_t(PUtilityMediaServiceChild::Msg_NewContentRemoteMediaManager__ID), 0xCD0001u);
  EXPECT_EQ(uint32_t(PUtilityMediaServiceChild::Reply_GetKeySystemCapabilities__ID), 0xCD0005u);
  EXPECT_EQ(uint32_t(PUtilityMediaServiceChild::Msg_DisableHardwareDRM__ID), 0xCD0009u);
}

// Where the annotation hook writes. The hook is a lambda without captures, so it reaches the
// current row's string through this pointer; it does not check for null, so the pointer must be
// set before anything is read.
std::string* sReadErrorReason = nullptr;

TEST(UtilityMediaServiceWire, LocationsAndCodecSetsReadOnlyTheirLegalValues) {
  // The rows sit on both sides of each limit. Location 6 is the highest legal value and 7 the
  // first illegal one; a codec set has 56 bits, so (1 << 56) - 1 reads and 1 << 56 does not. An
  // illegal codec set records no reason, hence the empty text in the last row.
  const struct {
    uint64_t location;  // written raw as 32 bits
    uint64_t codecs;
    bool readable;
    const char* reason;  // of an unreadable location
  } rows[] = {
      {0, 0, true, ""},
      {6, (uint64_t(1) << 56) - 1, true, ""},
      {7, 0, false, "Illegal value"},
      {3, uint64_t(1) << 56, false, ""},
  };
  // Starting from the current hooks keeps the other entries working; just the annotation writer is
  // replaced.
  ActorLayerHooks hooks = GetActorLayerHooks();
  hooks.recordAnnotation = [](const char* aKey, const char* aValue) {
    if (strcmp(aKey, "IPCReadErrorReason") == 0) *sReadErrorReason = aValue;
  };
  AutoSeamOverride guard(ActorLayerSeam(), hooks);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.location) + " " + std::to_string(row.codecs));
    std::string reason;
    sReadErrorReason = &reason;
    IPC::Message message(MSG_ROUTING_CONTROL,
                         PUtilityMediaServiceChild::Msg_UpdateMediaCodecsSupported__ID);
    // The values are written as plain integers because WriteParam asserts on illegal ones, as the
    // death test below shows. The widths must match what the readers consume: 32 bits of location,
    // then 64 bits of codecs.
    IPC::MessageWriter writer(message);
    (void)writer.WriteUInt32(uint32_t(row.location));
    (void)writer.WriteUInt64(row.codecs);
    IPC::MessageReader reader(message);
    RemoteMediaIn location;
    MediaCodecsSupported codecs;
    // The two reads are chained, so an illegal location ends the row before the codecs are
    // touched. The order follows the order of writing.
    const bool read = IPC::ReadParam(&reader, &location) && IPC::ReadParam(&reader, &codecs);
    EXPECT_EQ(read, row.readable);
    EXPECT_EQ(reason, row.reason);
    sReadErrorReason = nullptr;
    if (read) {
      EXPECT_EQ(uint64_t(location), row.location);
      EXPECT_EQ(codecs.serialize(), row.codecs);
    }
  }
}

TEST(UtilityMediaServiceWireDeathTest, SendersStopOnIllegalValues) {
  IPC::Message message(MSG_ROUTING_CONTROL,
                       PUtilityMediaServiceChild::Msg_UpdateMediaCodecsSupported__ID);
  IPC::MessageWriter writer(message);
  // The pattern is the assertion's own text with its parentheses escaped, so rewording the check
  // in WriteParam also fails this test. The statement runs in a child process, which leaves the
  // message here as it was.
  EXPECT_DEATH(IPC::WriteParam(&writer, static_cast<RemoteMediaIn>(7)),
               "HLV_RELEASE_ASSERT\\(EnumValidator::IsLegalValue\\( "
               "static_cast<std::underlying_type_t<paramType>>\\(aValue\\)\\)\\)");
  EXPECT_DEATH(IPC::WriteParam(&writer, MediaCodecsSupported::Deserialize(uint64_t(1) << 56)),
               "HLV_RELEASE_ASSERT\\(IsLegalValue\\(param.serialize\\(\\)\\)\\)");
}

TEST(UtilityMediaServiceWire, LocationsAndKinds) {
  // Three locations have a kind: 3 maps to 0 (GENERIC), 5 to 1 (WMF_DECODING) and 6 to 2
  // (MEDIA_ENGINE_CDM). The rest map to 5.
  const struct {
    uint32_t location;
    uint64_t kind;  // 5: none
  } rows[] = {{0, 5}, {1, 5}, {2, 5}, {3, 0}, {4, 5}, {5, 1}, {6, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.location);
    EXPECT_EQ(uint64_t(SandboxingKindForLocation(RemoteMediaIn(row.location))), row.kind);
    // The way back exists just for rows with a kind. Several locations share 5, so it could not
    // name one of them.
    if (row.kind < 5) {
      EXPECT_EQ(uint32_t(RemoteMediaInForKind(row.kind)), row.location);
    }
  }
  // Kinds 3 and 4 lie below the "none" value, yet they do no media decoding and so have no
  // location of their own.
  EXPECT_EQ(RemoteMediaInForKind(3), RemoteMediaIn::Unspecified);
  EXPECT_EQ(RemoteMediaInForKind(4), RemoteMediaIn::Unspecified);
}

// ---- Key systems handed to script --------------------------------------------------------------

MFCDMCapabilitiesRoruri KeySystem(const char16_t* aName, bool aHardware = false) {
  // The shape matters to the debug-line test: one video capability with two schemes gives two
  // lines, and one audio capability without a scheme gives none.
  MFCDMCapabilitiesRoruri record;
  record.keySystem().AssignChars(aName);
  record.isHardwareDecryption() = aHardware;
  MFCDMMediaCapability video;
  video.contentType().AssignChars(u"video/mp4;codecs=\"avc1\"");
  video.encryptionSchemes() = {CryptoScheme::Cenc, CryptoScheme::Cbcs_1_9};
  record.videoCapabilities().push_back(video);
  MFCDMMediaCapability audio;
  audio.contentType().AssignChars(u"audio/mp4;codecs=\"mp4a\"");
  record.audioCapabilities().push_back(audio);  // no scheme: nothing to log
  return record;
}

// Keeps the low byte of each 16-bit unit, which is enough for the ASCII names used here and would
// garble other text.
std::string Narrow(const bqString& aText) {
  std::string out;
  for (size_t i = 0; i < aText.Length(); ++i) out.push_back(char(aText.get()[i]));
  return out;
}

// Near misses stand beside the real names. "com.widevine.alpha" and
// "com.widevine.alpha.experiment2" match, while "com.widevine.alpha2" and
// "com.widevine.alpha.experiment" do not, so neither a prefix nor a shortened name is enough.
TEST(KeySystemCapabilities, ClearleadIsAWholeNameMatch) {
  const struct {
    const char16_t* name;
    bool clearlead;
  } rows[] = {
      {u"com.widevine.alpha.experiment2", true},
      {u"com.widevine.alpha.experiment", false},
      {u"com.widevine.alpha", true},
      {u"com.widevine.alpha2", false},
      {u"com.microsoft.playready.recommendation.3000.clearlead", true},
      {u"com.microsoft.playready.recommendation.3000", false},
      {u"", false},
  };
  std::vector<MFCDMCapabilitiesRoruri> reply;
  // The clearlead column also supplies the hardware flag, so the loop below can compare both
  // output fields with the same value.
  for (const auto& row : rows) reply.push_back(KeySystem(row.name, row.clearlead));
  bqTArray<CDMInformation> list;
  ASSERT_EQ(BuildCDMInformation(reply, &list), BQ_OK);
  ASSERT_EQ(list.Length(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].clearlead, rows[i].clearlead);
    EXPECT_TRUE(list[i].keySystemName.EqualsCStr(rows[i].name));
    EXPECT_EQ(list[i].isHardwareDecryption, rows[i].clearlead);
    // The capability text starts with a blank, which belongs to the expected value.
    EXPECT_EQ(Narrow(list[i].capabilities), " key-system=" + Narrow(list[i].keySystemName));
  }
}

// Settles aPromise's outcome as "resolved <n>" or "rejected 0x...".
std::string Settled(CDMInformationPromise* aPromise, bqTArray<CDMInformation>* aList) {
  // An empty string means "not settled yet". Both callbacks write some text, and the wait below
  // relies on that.
  std::string outcome;
  // The callbacks are dispatched to the main thread, which is this one, so they run while the loop
  // below spins. They capture locals by reference and must therefore run before this function
  // returns.
  aPromise->Then(
      bqThreadManager::get().MainThread(), "test",
      [&](bqTArray<CDMInformation>&& aValue) {
        // The length is taken before the list is moved out. Callers that need just the count pass
        // null for aList.
        outcome = "resolved " + std::to_string(aValue.Length());
        if (aList) *aList = std::move(aValue);
      },
      [&](bqresult aError) {
        // The longest text is 11 characters of prefix, 8 hex digits and the terminator, 20 bytes
        // in all.
        char text[32];
        snprintf(text, sizeof(text), "rejected 0x%08x", unsigned(aError));
        outcome = text;
      });
  EXPECT_TRUE(SpinEventLoopUntil("settled", [&] { return !outcome.empty(); }));
  return outcome;
}

// Promise callbacks need a main thread with an event queue. This fixture brings one up for the
// tests that settle promises and removes it again, so that the next fixture can initialise it
// anew.
class KeySystemReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    InstallActorLayer();
    StartIpcIoThreadParent();
  }
  void TearDown() override {
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
    StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    // gtest calls TearDown even after a fatal failure in SetUp, so there may be no main thread to
    // finish. The reset comes last and lets a later SetUp call Init again.
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
      manager.ResetForTesting();
    }
  }
};

TEST_F(KeySystemReplyTest, TheReplySettlesTheScriptPromise) {
  RefPtr<CDMInformationPromise::Private> empty = new CDMInformationPromise::Private("test");
  ResolveKeySystemCapabilities({}, empty);
  EXPECT_EQ(Settled(empty, nullptr), "resolved 0");

  RefPtr<CDMInformationPromise::Private> failed = new CDMInformationPromise::Private("test");
  // Captured so that whatever the rejection prints stays out of the test output; the text itself
  // is not checked here.
  testing::internal::CaptureStderr();
  RejectKeySystemCapabilities(failed);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(Settled(failed, nullptr), "rejected 0x806e000d");
}

// Logs only at debug level of "EME"; the records are the same either way.
TEST_F(KeySystemReplyTest, TheDebugLinesFollowTheEMEModule) {
  LazyLogModuleHandle eme("EME");
  const std::vector<MFCDMCapabilitiesRoruri> reply = {KeySystem(u"org.w3.clearkey"),
                                                      KeySystem(u"com.widevine.alpha", true)};
  std::string printed[2];
  bqTArray<CDMInformation> lists[2];
  // The same reply is resolved twice, first with the module disabled (index 0), then at debug
  // level (index 1). This leaves the log level as the one difference between the two runs.
  for (int debug = 0; debug < 2; ++debug) {
    eme->SetLevel(debug ? LogLevel::Debug : LogLevel::Disabled);
    RefPtr<CDMInformationPromise::Private> promise = new CDMInformationPromise::Private("test");
    testing::internal::CaptureStderr();
    ResolveKeySystemCapabilities(reply, promise);
    // The failure line comes from the rejecting function, so a second promise is rejected inside
    // the same capture. Its outcome is not looked at.
    RefPtr<CDMInformationPromise::Private> unused = new CDMInformationPromise::Private("unused");
    RejectKeySystemCapabilities(unused);
    // The capture has to end before the next round begins, because gtest allows one stderr capture
    // at a time.
    printed[debug] = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Settled(promise, &lists[debug]), "resolved 2");
  }
  // The level belongs to the process-wide module, so it is put back before the checks, where a
  // fatal failure would leave the test early.
  eme->SetLevel(LogLevel::Disabled);
  EXPECT_EQ(printed[0].find("capabilities"), std::string::npos) << printed[0];
  EXPECT_EQ(printed[0].find("IPC failure"), std::string::npos) << printed[0];
  for (const char* line :
       {"Received capabilities for org.w3.clearkey", "Received capabilities for com.widevine.alpha",
        "  capabilities: video=video/mp4;codecs=\"avc1\", scheme=Cenc",
        "  capabilities: video=video/mp4;codecs=\"avc1\", scheme=Cbcs_1_9",
        "IPC failure for GetKeySystemCapabilities!"}) {
    EXPECT_NE(printed[1].find(line), std::string::npos) << line << "\n" << printed[1];
  }
  // Lines are printed per scheme, so the audio capability, which lists none, leaves no trace even
  // at debug level.
  EXPECT_EQ(printed[1].find("audio="), std::string::npos) << "a capability without schemes";
  ASSERT_EQ(lists[0].Length(), lists[1].Length());
  for (size_t i = 0; i < lists[0].Length(); ++i) {
    EXPECT_EQ(Narrow(lists[0][i].keySystemName), Narrow(lists[1][i].keySystemName));
    EXPECT_EQ(lists[0][i].clearlead, lists[1][i].clearlead);
    EXPECT_EQ(lists[0][i].isHardwareDecryption, lists[1][i].isHardwareDecryption);
  }
}

// A list that cannot grow past a given length.
struct BoundedList {
  size_t mRoom;
  bqTArray<CDMInformation> mItems;
  // Offers the calls BuildCDMInformation makes on its list. Returning null is how a fallible
  // append reports that there was no memory, so mRoom decides which record fails.
  CDMInformation* AppendElement(CDMInformation&& aItem, const halvane::fallible_t& aFallible) {
    if (mItems.Length() == mRoom) return nullptr;
    return mItems.AppendElement(std::move(aItem), aFallible);
  }
  void Clear() { mItems.Clear(); }
};

TEST(KeySystemCapabilities, AFailedAppendDiscardsTheRecordsBuilt) {
  const std::vector<MFCDMCapabilitiesRoruri> reply = {KeySystem(u"a"), KeySystem(u"b")};
  // With room for one, record "a" is stored and "b" gets null. The builder then returns the
  // out-of-memory code and clears the list, so the caller never sees a partial result. With room
  // for two the same reply succeeds.
  BoundedList list{1, {}};
  EXPECT_EQ(BuildCDMInformation(reply, &list), BQ_ERROR_OUT_OF_MEMORY);
  EXPECT_TRUE(list.mItems.IsEmpty());
  BoundedList roomy{2, {}};
  EXPECT_EQ(BuildCDMInformation(reply, &roomy), BQ_OK);
  EXPECT_EQ(roomy.mItems.Length(), 2u);
}

// ---- The two actors over a channel inside this process -----------------------------------------

// The other end of a media service actor: keeps what reaches it.
class Peer final : public ToplevelProtocolBase {
 public:
  // 205 is 0xCD, the upper half of the message numbers pinned at the top, so this end speaks the
  // media service's protocol.
  explicit Peer(Side aSide) : ToplevelProtocolBase("Peer", 205, aSide) {}
  // Splits the payload into 32-bit words until no further word can be read, without knowing the
  // message's types. Entry i of mTypes and entry i of mWords describe the same message.
  int32_t OnMessageReceived(const IPC::Message& aMessage) override {
    mTypes.push_back(aMessage.type());
    IPC::MessageReader reader(aMessage);
    std::vector<uint32_t> words;
    uint32_t word = 0;
    while (reader.ReadUInt32(&word)) words.push_back(word);
    mWords.push_back(words);
    return MsgProcessed;
  }
  std::vector<uint32_t> mTypes;
  std::vector<std::vector<uint32_t>> mWords;
};

// Base for the tests that open an actor inside this process. Besides the thread and actor setup it
// neutralises the ending of a misbehaving child, since the process ids used here belong to no
// utility process.
class MediaServiceActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    InstallActorLayer();
    StartIpcIoThreadParent();
    MessageChannelHooks channel = GetMessageChannelHooks();
    channel.endChildAfterProtocolError = [](int32_t) {};
    mChannelHooks.emplace(MessageChannelSeam(), channel);
  }
  // Queued events run first, while the actors and the I/O thread they may need still exist. The
  // singletons go next, then the threads, and the hook override is lifted near the end.
  void TearDown() override {
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
    UtilityMediaServiceChild::ResetForTesting();
    UtilityProcessManager::ResetForTesting();
    StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
      manager.ResetForTesting();
    }
    mChannelHooks.reset();
    // Some tests pose as a utility process. The type is a global, so it must return to the default
    // or the browser-side actors of later tests would fail their process check.
    halvane::startup::sChildProcessType = PROCESS_TYPE_DEFAULT;
  }
  // Builds a control message without parameters; a test that needs some appends them with a
  // MessageWriter.
  static std::unique_ptr<IPC::Message> Raw(uint32_t aType) {
    return std::make_unique<IPC::Message>(MSG_ROUTING_CONTROL, aType, 0, 1);
  }

  std::optional<AutoSeamOverride<MessageChannelHooks>> mChannelHooks;
};

TEST_F(MediaServiceActorTest, OneChildPerKindUntilItsProcessGoes) {
  RefPtr<UtilityMediaServiceChild> first =
      UtilityMediaServiceChild::GetSingleton(SandboxingKind::WMF_DECODING);
  ASSERT_TRUE(first);
  EXPECT_EQ(UtilityMediaServiceChild::GetSingleton(SandboxingKind::WMF_DECODING), first);
  EXPECT_NE(UtilityMediaServiceChild::GetSingleton(SandboxingKind::GENERIC), first);
  EXPECT_EQ(first->Sandbox(), SandboxingKind::WMF_DECODING);
  bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance();
  ASSERT_TRUE(service);
  // The notification is sent by hand. The first child was never opened on a channel, yet it loses
  // its place in the table.
  ASSERT_EQ(service->NotifyObservers(nullptr, "ipc:utility-shutdown", u"1234"), BQ_OK);
  RefPtr<UtilityMediaServiceChild> second =
      UtilityMediaServiceChild::GetSingleton(SandboxingKind::WMF_DECODING);
  // Holding on to the first child keeps its memory from being reused, so a different pointer
  // proves that a new object was made.
  EXPECT_NE(second, first);
  EXPECT_EQ(UtilityMediaServiceChild::GetSingleton(SandboxingKind::WMF_DECODING), second);
}

TEST(MediaServiceActorDeathTest, AfterWillShutdownOnlyKindsWithAChildGetOne) {
  // Runs in a child process because the shutdown phase is process-wide and would spoil later
  // tests. Exit code 0 needs both results: the existing GENERIC child is still handed out, and
  // WMF_DECODING, which has none, gets null.
  EXPECT_EXIT(
      {
        MarkCurrentThreadAsMain();
        RefPtr<UtilityMediaServiceChild> kept =
            UtilityMediaServiceChild::GetSingleton(SandboxingKind::GENERIC);
        AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::KelcomWillShutdown);
        const bool keeps = UtilityMediaServiceChild::GetSingleton(SandboxingKind::GENERIC) == kept;
        const bool none = !UtilityMediaServiceChild::GetSingleton(SandboxingKind::WMF_DECODING);
        exit(keeps && none ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The completion message moves Requested to Completed and leaves the other two states alone. A
// completion that nobody asked for therefore does not count as a bridge.
TEST_F(MediaServiceActorTest, TheVideoBridgeCompletesOnlyAfterARequest) {
  const struct {
    UtilityMediaServiceChild::VideoBridgeState before, after;
  } rows[] = {
      {UtilityMediaServiceChild::None, UtilityMediaServiceChild::None},
      {UtilityMediaServiceChild::Requested, UtilityMediaServiceChild::Completed},
      {UtilityMediaServiceChild::Completed, UtilityMediaServiceChild::Completed},
  };
  RefPtr<UtilityMediaServiceChild> child =
      UtilityMediaServiceChild::GetSingleton(SandboxingKind::MEDIA_ENGINE_CDM);
  // The browser holds the child end of this protocol, so its counterpart here has to take the
  // parent side.
  RefPtr<Peer> peer = new Peer(ParentSide);
  ASSERT_TRUE(child->OpenWithinThread(peer, ChildSide));
  for (const auto& row : rows) {
    SCOPED_TRACE(uint32_t(row.before));
    child->SetVideoBridgeState(row.before);
    EXPECT_EQ(
        child->HandleMessage(*Raw(PUtilityMediaServiceChild::Msg_CompleteCreatedVideoBridge__ID)),
        MsgProcessed);
    EXPECT_EQ(child->GetVideoBridgeState(), row.after);
  }
  // The end of the channel resets the state and empties the kind's entry.
  child->Close();
  EXPECT_EQ(child->GetVideoBridgeState(), UtilityMediaServiceChild::None);
  EXPECT_NE(UtilityMediaServiceChild::GetSingleton(SandboxingKind::MEDIA_ENGINE_CDM), child);
}

TEST_F(MediaServiceActorTest, AnIllegalLocationIsAReadError) {
  RefPtr<UtilityMediaServiceChild> child =
      UtilityMediaServiceChild::GetSingleton(SandboxingKind::GENERIC);
  std::vector<std::string> recorded;
  auto record = [&](RemoteMediaIn aLocation, const MediaCodecsSupported& aCodecs) {
    recorded.push_back(std::to_string(uint32_t(aLocation)) + " " +
                       std::to_string(aCodecs.serialize()));
  };
  // The hook has no captures and reaches the local lambda through this static pointer, which is
  // valid just while this test runs.
  static decltype(record)* sRecord = nullptr;
  sRecord = &record;
  UtilityMediaServiceHooks hooks = GetUtilityMediaServiceHooks();
  hooks.recordCodecsSupported = [](RemoteMediaIn aLocation, const MediaCodecsSupported& aCodecs) {
    (*sRecord)(aLocation, aCodecs);
  };
  AutoSeamOverride guard(UtilityMediaServiceSeam(), hooks);
  RefPtr<Peer> peer = new Peer(ParentSide);
  ASSERT_TRUE(child->OpenWithinThread(peer, ChildSide));
  auto update = [](uint32_t aLocation) {
    auto message = Raw(PUtilityMediaServiceChild::Msg_UpdateMediaCodecsSupported__ID);
    IPC::MessageWriter writer(*message);
    (void)writer.WriteUInt32(aLocation);
    (void)writer.WriteUInt64(0x15);
    return message;
  };
  EXPECT_EQ(child->HandleMessage(*update(6)), MsgProcessed);
  // The codec bits 0x15 come back in decimal: 16 + 4 + 1 = 21.
  EXPECT_EQ(recorded, std::vector<std::string>{"6 21"});
  // In the browser process a message from its own process that does not read is fatal (the
  // forked death test names itself as the peer again: the fork has another process id).
  EXPECT_DEATH(
      {
        child->SetPeerProcInfo(EndpointProcInfo::Current());
        (void)child->HandleMessage(*update(7));
      },
      "Error deserializing 'RemoteMediaIn'");
  child->Close();
}

// From a utility process an unreadable message ends that connection and its process; the
// browser goes on.
TEST_F(MediaServiceActorTest, AnUnreadableMessageFromAUtilityProcessEndsOnlyItsConnection) {
  static std::vector<int32_t> sEnded;
  MessageChannelHooks channel = GetMessageChannelHooks();
  // Replaces the fixture's empty hook with one that notes the process id, so the test can see
  // which process would have been ended.
  channel.endChildAfterProtocolError = [](int32_t aPid) { sEnded.push_back(aPid); };
  AutoSeamOverride guard(MessageChannelSeam(), channel);
  const struct {
    uint32_t mLocation;
    uint64_t mCodecs;
  } kRows[] = {
      {7, 0},                  // no such location
      {6, uint64_t(1) << 56},  // codec bits beyond the set
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.mLocation);
    sEnded.clear();
    RefPtr<UtilityMediaServiceChild> child =
        UtilityMediaServiceChild::GetSingleton(SandboxingKind::GENERIC);
    RefPtr<Peer> peer = new Peer(ParentSide);
    ASSERT_TRUE(child->OpenWithinThread(peer, ChildSide));
    // An id other than this process's own makes the peer count as a separate process. With its own
    // id, the same bad message is fatal, as in the test above.
    child->SetPeerProcInfo(EndpointProcInfo{0x7ffffff0, 5});
    auto message = Raw(PUtilityMediaServiceChild::Msg_UpdateMediaCodecsSupported__ID);
    IPC::MessageWriter writer(*message);
    (void)writer.WriteUInt32(row.mLocation);
    (void)writer.WriteUInt64(row.mCodecs);
    EXPECT_NE(child->HandleMessage(*message), MsgProcessed);
    EXPECT_EQ(sEnded, std::vector<int32_t>{0x7ffffff0});
    // The error may already have closed the channel, and closing is attempted just while the actor
    // can still send.
    if (child->CanSend()) child->Close();
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
    // The next row needs an actor with a fresh channel, so the table is emptied and GetSingleton
    // builds a new child.
    UtilityMediaServiceChild::ResetForTesting();
  }
}

// The utility side, in a process taken for a utility process of the generic kind.
TEST_F(MediaServiceActorTest, ARejectedCapabilityQueryAnswersAnEmptyList) {
  UtilityMediaServiceHooks hooks = GetUtilityMediaServiceHooks();
  hooks.getAllKeySystemsCapabilities = [] {
    return KeySystemCapabilitiesPromise::CreateAndReject(BQ_ERROR_FAILURE, "test");
  };
  AutoSeamOverride guard(UtilityMediaServiceSeam(), hooks);
  // Must be set before the actor is opened, since the utility-side actor asserts that it lives in
  // a utility process.
  halvane::startup::sChildProcessType = PROCESS_TYPE_UTILITY;
  RefPtr<UtilityMediaServiceParent> parent = new UtilityMediaServiceParent({});
  RefPtr<Peer> peer = new Peer(ChildSide);
  ASSERT_TRUE(parent->OpenWithinThread(peer, ParentSide));
  ASSERT_TRUE(peer->SendMessage(Raw(PUtilityMediaServiceParent::Msg_GetKeySystemCapabilities__ID)));
  ASSERT_TRUE(SpinEventLoopUntil("reply", [&] { return !peer->mTypes.empty(); }));
  EXPECT_EQ(peer->mTypes[0],
            uint32_t(PUtilityMediaServiceParent::Reply_GetKeySystemCapabilities__ID));
  // Resolved, with a list of no records.
  EXPECT_EQ(peer->mWords[0], (std::vector<uint32_t>{1, 0}));
  // A failed query is an ordinary answer, so the channel stays usable.
  EXPECT_TRUE(parent->CanSend());
  parent->Close();
}

TEST(MediaServiceActorDeathTest, EachSideChecksItsProcess) {
  // No fixture is used, so the dying process sets up its own main thread. The second case changes
  // the process type inside its statement, which keeps the change out of this process.
  EXPECT_DEATH(
      {
        MarkCurrentThreadAsMain();
        (void)bqThreadManager::get().Init();
        RefPtr<UtilityMediaServiceParent> parent = new UtilityMediaServiceParent({});
        RefPtr<Peer> peer = new Peer(ChildSide);
        (void)parent->OpenWithinThread(peer, ParentSide);
      },
      "HLV_RELEASE_ASSERT\\(VRE_IsUtilityProcess\\(\\)\\) \\(Invalid process for "
      "`PUtilityMediaServiceParent'\\)");
  EXPECT_DEATH(
      {
        MarkCurrentThreadAsMain();
        (void)bqThreadManager::get().Init();
        halvane::startup::sChildProcessType = PROCESS_TYPE_UTILITY;
        RefPtr<UtilityMediaServiceChild> child =
            UtilityMediaServiceChild::GetSingleton(SandboxingKind::GENERIC);
        RefPtr<Peer> peer = new Peer(ParentSide);
        (void)child->OpenWithinThread(peer, ChildSide);
      },
      "HLV_RELEASE_ASSERT\\(VRE_IsParentProcess\\(\\)\\) \\(Invalid process for "
      "`PUtilityMediaServiceChild'\\)");
}

// ---- Start rules before any launch -------------------------------------------------------------

class ServiceStartTest : public MediaServiceActorTest {
 protected:
  void SetUp() override {
    MediaServiceActorTest::SetUp();
    // No program to start: every launch fails once the launcher tries.
    winpal::SetProgramPath(std::string("/nonexistent/orlest"));
  }
  // The processes are shut down before the base class stops the I/O thread, and the wait is needed
  // because hosts end through queued events. GetIfExists avoids creating a manager just to shut it
  // down.
  void TearDown() override {
    if (RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetIfExists()) {
      upm->CleanShutdownAllProcesses();
    }
    EXPECT_TRUE(SpinEventLoopUntil("hosts", [] {
      int hosts = 0;
      OstrelChildProcessHost::ForEachHost([&](OstrelChildProcessHost*) { ++hosts; });
      return hosts == 0;
    }));
    MediaServiceActorTest::TearDown();
    winpal::SetProgramPath(std::nullopt);
  }
};

TEST_F(ServiceStartTest, ALocationWithoutAKindIsRefusedWithoutALaunch) {
  RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetSingleton();
  // These are the four locations that map to no kind in the table near the top of the file.
  for (uint32_t location : {0u, 1u, 2u, 4u}) {
    SCOPED_TRACE(location);
    std::string outcome;
    upm->StartProcessForRemoteMediaDecoding(EndpointProcInfo{4242, 7}, 7,
                                            SandboxingKindForLocation(RemoteMediaIn(location)))
        ->Then(
            bqThreadManager::get().MainThread(), "test",
            [&](UntypedEndpoint&&) { outcome = "resolved"; },
            [&](const base::LaunchError& aError) { outcome = aError.mFunction; });
    ASSERT_TRUE(SpinEventLoopUntil("settled", [&] { return !outcome.empty(); }));
    // The error's mFunction field carries the name of the failed step. The manager refuses before
    // it makes an entry or a host, so both counts below stay at zero.
    EXPECT_EQ(outcome, "Start...MediaDecoding: bad sandbox type");
    EXPECT_EQ(upm->LiveProcessCount(), 0u);
    int hosts = 0;
    OstrelChildProcessHost::ForEachHost([&](OstrelChildProcessHost*) { ++hosts; });
    EXPECT_EQ(hosts, 0);
  }
}

TEST_F(ServiceStartTest, TheOracleStartReportsEveryFailureAsNotAvailable) {
  RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetSingleton();
  std::string outcome;
  upm->StartJSOracle(new halvane::dom::JSOracleParent())
      ->Then(
          bqThreadManager::get().MainThread(), "test", [&](bool) { outcome = "resolved"; },
          [&](bqresult aError) {
            char text[32];
            snprintf(text, sizeof(text), "rejected 0x%08x", unsigned(aError));
            outcome = text;
          });
  ASSERT_TRUE(SpinEventLoopUntil("settled", [&] { return !outcome.empty(); }));
  // The caller gets this one result code and not the launch error, so it cannot tell from the
  // rejection which step failed.
  EXPECT_EQ(outcome, "rejected 0x80040111");
}

}  // namespace
}  // namespace halvane::ipc
