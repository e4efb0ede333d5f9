// The utility process's pieces that need no child: actor names, the protocol's numbers and wire
// forms, the parent actor's dispatcher, the sandbox switch, the start-up argument reader, the
// module preload, the child's singleton and start handlers, and the manager's rules.
#include <atomic>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ipc/glue/ChildProcessHooks.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/MessageChannel.h"
#include "ipc/glue/MessageResult.h"
#include "ipc/glue/UtilityActorName.h"
#include "ipc/glue/UtilityProcessChild.h"
#include "ipc/glue/UtilityProcessHooks.h"
#include "ipc/glue/UtilityProcessManager.h"
#include "ipc/glue/UtilityProcessParent.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/hlvglue/tests/StopReporter.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"

namespace halvane::ipc {
namespace {

// Registered as a global environment, so logging is initialised once before the first test runs
// rather than in each fixture. There is no command line to hand over, hence a count of 0 and a
// null argument pointer.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
// The call has to run during static initialisation, before the tests start, and a namespace-scope
// variable is what makes that happen. Nothing reads the variable. Gtest takes ownership of the
// environment, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// ---- Actor names -------------------------------------------------------------------------------

TEST(UtilityActorNames, MatchWholeAndCaseSensitive) {
  // The near misses differ by one letter's case, one extra letter ("windowsUtilsX") or one missing
  // letter ("windowsUtil"), so a prefix match in either direction would fail a row.
  const struct {
    const char* text;
    std::optional<UtilityActorName> name;
  } rows[] = {
      {"unknown", UtilityActorName::Unknown},
      {"Unknown", std::nullopt},
      {"", std::nullopt},
      {"jSOracle", UtilityActorName::JSOracle},
      {"jsOracle", std::nullopt},
      {"windowsUtils", UtilityActorName::WindowsUtils},
      {"pkcs11Module", UtilityActorName::Pkcs11Module},
      {"audioDecoder_Generic", UtilityActorName::AudioDecoder_Generic},
      {"audioDecoder_AppleMedia", UtilityActorName::AudioDecoder_AppleMedia},
      {"audioDecoder_WMF", UtilityActorName::AudioDecoder_WMF},
      {"mfMediaEngineCDM", UtilityActorName::MfMediaEngineCDM},
      {"windowsFileDialog", UtilityActorName::WindowsFileDialog},
      {"windowsUtilsX", std::nullopt},
      {"windowsUtil", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(UtilityActorNameFromString(row.text), row.name);
    // Names that parse are also turned back into text, which ties the two lookups together. Rows
    // that expect no name have nothing to convert back.
    if (row.name) {
      EXPECT_EQ(UtilityActorNameText(*row.name), row.text);
    }
  }
  // The process-info spelling is separate from the actor text: the name parsed from "jSOracle"
  // above is "js-oracle" here. The argument is a plain number, and 9 yields "unknown" rather than
  // a failure.
  EXPECT_STREQ(UtilityActorProcessInfoName(5), "js-oracle");
  EXPECT_STREQ(UtilityActorProcessInfoName(9), "unknown");
}

// Each death statement runs in a child process, so the kind set inside it does not reach this
// process. That is why the passing case below has to fetch the singleton again and set its own
// kind.
TEST(UtilityActorNamesDeathTest, TheMediaNameOfANonMediaKindStops) {
  for (uint64_t kind : {3, 4}) {
    EXPECT_DEATH(
        {
          RefPtr<UtilityProcessChild> child = UtilityProcessChild::GetSingleton();
          child->SetSandboxingKindForTesting(kind);
          (void)GetActorName();
        },
        "HLV_CRASH\\(Unexpected mSandbox for GetActorName\\(\\)\\)");
  }
  RefPtr<UtilityProcessChild> child = UtilityProcessChild::GetSingleton();
  child->SetSandboxingKindForTesting(2);
  EXPECT_STREQ(GetActorName().get(), "mfMediaEngineCDM");
}

// ---- Protocol numbers and wire forms -----------------------------------------------------------

TEST(UtilityProtocol, MessageNumbers) {
  // The upper half of each number is the protocol's: 0xCE000D >> 16 is 0xCE, or 206, the id that
  // Peer passes to its base below. The lower half is the message's own number. Both ends must
  // agree on these values, so a reordering that shifts them has to show up here.
  EXPECT_EQ(uint32_t(PUtilityProcessParent::Msg_InitCompleted__ID), 0xCE000Du);
  EXPECT_EQ(uint32_t(PUtilityProcessParent::Msg_Init__ID), 0xCE000Eu);
  EXPECT_EQ(uint32_t(PUtilityProcessParent::Msg_GetModulesTrust__ID), 0xCE0005u);
  // The reply's number directly follows its request's, 5 and then 6, so a message with a reply
  // uses up two numbers.
  EXPECT_EQ(uint32_t(PUtilityProcessParent::Reply_GetModulesTrust__ID), 0xCE0006u);
  EXPECT_EQ(uint32_t(PUtilityProcessParent::Msg_UnblockUntrustedModulesThread__ID), 0xCE001Eu);
}

// Returns the payload as 32-bit words, stopping at the first read that fails. It uses its own
// reader on a const message, so a test can inspect the words and afterwards read the same message
// again from the start.
std::vector<uint32_t> Words(const IPC::Message& aMessage) {
  IPC::MessageReader reader(aMessage);
  std::vector<uint32_t> words;
  uint32_t word;
  while (reader.ReadUInt32(&word)) words.push_back(word);
  return words;
}

TEST(UtilityProtocol, WireFormsOfTheProtocolsOwnTypes) {
  {
    // An empty buffer is still one word on the wire, its length of 0, with no bytes after it.
    IPC::Message message(MSG_ROUTING_CONTROL, PUtilityProcessParent::Msg_MurkelData__ID);
    IPC::MessageWriter writer(message);
    ByteBuf empty;
    IPC::WriteParam(&writer, std::move(empty));
    EXPECT_EQ(Words(message), std::vector<uint32_t>{0});
    IPC::MessageReader reader(message);
    ByteBuf read;
    // Filled beforehand so that the read has to replace old contents. A reader that returned early
    // on length 0 without clearing the target would leave {1, 2} behind.
    read.mData = {1, 2};
    ASSERT_TRUE(IPC::ReadParam(&reader, &read));
    EXPECT_TRUE(read.mData.empty());
  }
  {
    IPC::Message message(MSG_ROUTING_CONTROL, PUtilityProcessParent::Msg_MurkelData__ID);
    IPC::MessageWriter writer(message);
    ByteBuf data;
    // Five bytes do not fill a whole number of 32-bit words, so the read back must honour the
    // exact length and not return a count rounded up to 8.
    data.mData = {'a', 'b', 'c', 'd', 'e'};
    IPC::WriteParam(&writer, std::move(data));
    EXPECT_TRUE(data.mData.empty()) << "the sender's buffer is handed over";
    IPC::MessageReader reader(message);
    ByteBuf read;
    ASSERT_TRUE(IPC::ReadParam(&reader, &read));
    EXPECT_EQ(read.mData, (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}));
  }
  {
    IPC::Message message(MSG_ROUTING_CONTROL, PUtilityProcessParent::Msg_RecordDiscardedData__ID);
    IPC::MessageWriter writer(message);
    IPC::WriteParam(&writer, DiscardedData{1, 2, 3, 4, 5});
    // The fields go out last to first: {1, 2, 3, 4, 5} becomes the words 5, 4, 3, 2, 1. The words
    // are checked apart from the round trip because a writer and reader that shared a wrong order
    // would still agree with each other.
    EXPECT_EQ(Words(message), (std::vector<uint32_t>{5, 4, 3, 2, 1}));
    IPC::MessageReader reader(message);
    DiscardedData read;
    ASSERT_TRUE(IPC::ReadParam(&reader, &read));
    EXPECT_EQ(read.mDiscardedHistogramAccumulations, 1u);
    EXPECT_EQ(read.mDiscardedChildEvents, 5u);
  }
  {
    IPC::Message message(MSG_ROUTING_CONTROL, PUtilityProcessParent::Msg_InitMayday__ID);
    IPC::MessageWriter writer(message);
    IPC::WriteParam(&writer, MaydayInitArgs{0x12345678u});
    // The 32-bit value is widened to 64 bits, so it takes two words, the low one first and then a
    // high word of 0. The tests below build the same message body with WriteULongWidened.
    EXPECT_EQ(Words(message), (std::vector<uint32_t>{0x12345678u, 0}));
  }
}

// The parent actor, connected to a peer that counts as another process.
class Peer final : public ToplevelProtocolBase {
 public:
  // Uses the same protocol id as the real parent actor (206 is 0xCE) but takes the child side, so
  // the two can be connected as a pair. It adds no message handling of its own.
  Peer() : ToplevelProtocolBase("Peer", 206, ChildSide) {}
};

class UtilityParentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    // Starts from the hooks now in place and replaces one, so the others keep their behaviour.
    MessageChannelHooks channel = GetMessageChannelHooks();
    // The peer's pid below is made up, so there is no child process to end when a test feeds the
    // parent malformed data.
    channel.endChildAfterProtocolError = [](int32_t) {};
    // Held in an optional because the override must start here and outlast the test body. TearDown
    // ends it explicitly.
    mChannelHooks.emplace(MessageChannelSeam(), channel);
    mParent = new UtilityProcessParent(nullptr);
    mPeer = new Peer();
    ASSERT_TRUE(mParent->OpenWithinThread(mPeer, ParentSide));
    // A pid of 0x7ffffff0 is 2147483632, which still fits a signed 32-bit integer. The
    // orphaned-minidump test expects this same number in its query.
    mParent->SetPeerProcInfo(EndpointProcInfo{0x7ffffff0, 3});
  }
  void TearDown() override {
    // A test may already have lost the connection, as the malformed byte buffer does, so Close is
    // called only while the actor can still send.
    if (mParent->CanSend()) mParent->Close();
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
    // The references are dropped only after the pending events have run, so tasks queued by the
    // close still find both actors alive.
    mParent = nullptr;
    mPeer = nullptr;
    UtilityProcessManager::ResetForTesting();
    StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    // The main thread is taken down completely after each test because SetUp calls Init again for
    // the next one.
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    // Comes last, so the closing and event processing above still run with the hook that ends no
    // process.
    mChannelHooks.reset();
  }
  // Builds a message by type number, without the protocol's typed senders, so tests can produce
  // bodies that a real sender would not. With no aBody the payload stays empty; the check matters
  // because calling an empty std::function throws.
  static std::unique_ptr<IPC::Message> Raw(uint32_t aType,
                                           std::function<void(IPC::MessageWriter&)> aBody = {}) {
    auto message = std::make_unique<IPC::Message>(MSG_ROUTING_CONTROL, aType, 0, 1);
    IPC::MessageWriter writer(*message);
    if (aBody) aBody(writer);
    return message;
  }

  std::optional<AutoSeamOverride<MessageChannelHooks>> mChannelHooks;
  RefPtr<UtilityProcessParent> mParent;
  RefPtr<Peer> mPeer;
};

TEST_F(UtilityParentTest, WhatTheParentDoesWithMessages) {
  // The type 0xCD0001 belongs to protocol 0xCD, one below this one's 0xCE. The oversized buffer
  // announces 1000 bytes and then supplies none, so reading it fails and the result is a value
  // error, not an unknown message.
  const struct {
    const char* name;
    uint32_t type;
    std::function<void(IPC::MessageWriter&)> body;
    int32_t result;
  } rows[] = {
      {"a message only the utility side handles",
       PUtilityProcessParent::Msg_StartJSOracleService__ID,
       {},
       MsgNotKnown},
      {"a type of another protocol", 0xCD0001, {}, MsgNotKnown},
      {"telemetry data", PUtilityProcessParent::Msg_MurkelData__ID,
       [](IPC::MessageWriter& aWriter) { (void)aWriter.WriteUInt32(0); }, MsgProcessed},
      {"the crash reporter's set-up", PUtilityProcessParent::Msg_InitMayday__ID,
       [](IPC::MessageWriter& aWriter) { (void)aWriter.WriteULongWidened(77); }, MsgProcessed},
      {"a byte buffer longer than its message", PUtilityProcessParent::Msg_MurkelData__ID,
       [](IPC::MessageWriter& aWriter) { (void)aWriter.WriteUInt32(1000); }, MsgValueError},
  };
  // The rows share one parent and their order counts. The set-up row creates the crash holder
  // checked after the loop, and the malformed row stands last because it costs the actor its
  // connection.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mParent->HandleMessage(*Raw(row.type, row.body)), row.result);
  }
  ASSERT_NE(mParent->CrashHolder(), nullptr);
  // The garbage ended this connection only.
  EXPECT_TRUE(SpinEventLoopUntil("closed", [&] { return !mParent->CanSend(); }));
}

// Collects what the crash hooks were asked to do, flattened to strings so that a whole sequence
// can be compared at once.
struct CrashSeen {
  std::vector<std::string> orphanQueries;  // "pid type"
  std::vector<std::string> crashes;        // "type crashType dumpId"
};
// The hook lambdas capture nothing, so they reach the current record through this pointer. It
// points at a local of one loop pass and is valid only during that pass, which is why it is
// cleared at the end.
CrashSeen* sCrashSeen = nullptr;

TEST_F(UtilityParentTest, AnAbnormalEndWithoutCrashHolderFinalizesTheOrphanedMinidump) {
  // The pass without a holder has to come first: both passes use the same parent, and the set-up
  // message in the second gives it a holder.
  for (bool withHolder : {false, true}) {
    SCOPED_TRACE(withHolder ? "with a crash-report holder" : "without one");
    CrashSeen seen;
    sCrashSeen = &seen;
    ChildProcessHooks hooks = GetChildProcessHooks();
    hooks.finalizeOrphanedMinidump = [](uint32_t aPid, int32_t aType, std::u16string* aId) {
      sCrashSeen->orphanQueries.push_back(std::to_string(aPid) + " " + std::to_string(aType));
      *aId = u"0a1b2c3d-orphan";
      return true;
    };
    hooks.addChildCrash = [](const char*) {};
    // The id is narrowed one UTF-16 unit at a time, which keeps the text intact only because the
    // id used here is plain ASCII.
    hooks.crashServiceAddCrash = [](int32_t aType, int32_t aCrashType, const std::u16string& aId) {
      sCrashSeen->crashes.push_back(std::to_string(aType) + " " + std::to_string(aCrashType) + " " +
                                    std::string(aId.begin(), aId.end()));
      return true;
    };
    // Scoped to the loop pass, so the previous hooks are back before the record they write to goes
    // away.
    AutoSeamOverride<ChildProcessHooks> override(ChildProcessSeam(), hooks);
    if (withHolder) {
      ASSERT_EQ(mParent->HandleMessage(
                    *Raw(PUtilityProcessParent::Msg_InitMayday__ID,
                         [](IPC::MessageWriter& aWriter) { (void)aWriter.WriteULongWidened(77); })),
                MsgProcessed);
    }
    mParent->CallActorDestroyForTesting(DestroyReason::AbnormalShutdown);
    if (withHolder) {
      // The holder's own report (none on this host) is all that is tried.
      EXPECT_TRUE(seen.orphanQueries.empty());
      EXPECT_TRUE(seen.crashes.empty());
    } else {
      // The orphan is looked up by the peer's pid and process type 11, giving "2147483632 11". The
      // id found that way is then filed under the same type with crash type 0.
      EXPECT_EQ(seen.orphanQueries, std::vector<std::string>{std::to_string(0x7ffffff0) + " 11"});
      EXPECT_EQ(seen.crashes, std::vector<std::string>{"11 0 0a1b2c3d-orphan"});
    }
    sCrashSeen = nullptr;
  }
}

// ---- Sandbox switch ----------------------------------------------------------------------------

TEST(UtilitySandbox, TheDisableVariable) {
  // "1" switches the sandbox off for the kinds tried with it, while a list does so only for the
  // kinds it names: "utility:2,utility:3" leaves 0 and 1 sandboxed. Items must match exactly, so a
  // trailing space or a capital U has no effect, while stray commas do no harm. Kind 4 is
  // unsandboxed even with the variable unset.
  const struct {
    const char* value;
    uint64_t kind;
    bool sandboxed;
  } rows[] = {
      {nullptr, 0, true},
      {nullptr, 3, true},
      {nullptr, 4, false},
      {"1", 0, false},
      {"1", 2, false},
      {"", 0, true},
      {"", 4, false},
      {"utility:2,utility:3", 2, false},
      {"utility:2,utility:3", 3, false},
      {"utility:2,utility:3", 0, true},
      {"utility:2,utility:3", 1, true},
      {"utility:2 ", 2, true},
      {",utility:1,", 1, false},
      {"Utility:1", 1, true},
      {"0", 4, false},
  };
  for (const auto& row : rows) {
    // A std::string must not be built from a null pointer, so the unset case gets a text of its
    // own.
    SCOPED_TRACE(std::string(row.value ? row.value : "(unset)") + " kind " +
                 std::to_string(row.kind));
    // The value is passed in as an argument, so the test never has to change the real environment.
    EXPECT_EQ(UtilitySandboxWanted(row.value, row.kind), row.sandboxed);
  }
}

// ---- Start-up arguments ------------------------------------------------------------------------

struct Argv {
  // Imitates main's arguments: writable strings, a null pointer after the last one, and a count
  // that leaves that null out. The pointers refer into mStorage, so the strings must not be
  // changed or reallocated afterwards, and a copy of an Argv would still point into the original.
  explicit Argv(std::vector<std::string> aArgs) : mStorage(std::move(aArgs)) {
    // Iterates by reference on purpose. Pointers taken from copies would dangle as soon as each
    // loop step ended.
    for (std::string& arg : mStorage) mPointers.push_back(arg.data());
    mPointers.push_back(nullptr);
    mArgc = int(mStorage.size());
  }
  std::vector<std::string> mStorage;
  std::vector<char*> mPointers;
  int mArgc;
};

TEST(UtilityStartup, TheKindArgument) {
  // A flag is removed even if its value is then refused, so "-sandboxingKind 5" goes from 3
  // arguments to 1 although 5 is out of range. If the next argument itself starts with "-" or "/",
  // it is not taken as the value and stays, leaving 2. The long number is 2^64, one more than a
  // uint64_t can hold. An unrelated flag leaves the count at 3.
  const struct {
    std::vector<std::string> args;
    bool ok;
    uint64_t kind;
    int argcAfter;
  } rows[] = {
      {{"orlest", "-sandboxingKind", "3"}, true, 3, 1},
      {{"orlest", "/SANDBOXINGKIND", "2", "-x"}, true, 2, 2},
      {{"orlest", "--sandboxingkind=1"}, true, 1, 1},
      {{"orlest", "-sandboxingKind", "5"}, false, 0, 1},
      {{"orlest", "-sandboxingKind", "0x1"}, false, 0, 1},
      {{"orlest", "-sandboxingKind", "18446744073709551616"}, false, 0, 1},
      {{"orlest", "-sandboxingKind", ""}, false, 0, 1},
      {{"orlest", "-sandboxingKind"}, false, 0, 1},
      {{"orlest", "-sandboxingKind", "-prefsHandle"}, false, 0, 2},
      {{"orlest", "-sandboxingKind", "/x"}, false, 0, 2},
      {{"orlest", "-other", "1"}, false, 0, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.size() > 1 ? row.args[1] : "");
    Argv argv(row.args);
    std::string value;
    // 99 is not a valid kind, so a successful parse that forgot to write its result would be
    // noticed.
    uint64_t kind = 99;
    bool ok = TakeUtilityArgument(&argv.mArgc, argv.mPointers.data(), "sandboxingKind", &value) &&
              ParseSandboxingKind(value, &kind);
    EXPECT_EQ(ok, row.ok);
    // On failure the content of kind is left open; only the return value and the remaining
    // argument count are checked.
    if (row.ok) {
      EXPECT_EQ(kind, row.kind);
    }
    EXPECT_EQ(argv.mArgc, row.argcAfter);
  }
}

// The code 0x7e is 126, ERROR_MOD_NOT_FOUND. In the second case only one fault is injected, for a
// module that otherwise loads, so a retry would succeed and the expected death would not happen.
TEST(UtilityStartupDeathTest, APreloadOfAMissingModuleStopsAfterOneAttempt) {
  EXPECT_EXIT(
      {
        hlvtest::InstallStopReporter();
        winpal::StartRecordingCalls();
        gOOMAllocationSize = 0;
        HMODULE module = PreloadModuleOrCrash(u"definitely-not-here.dll");
        (void)module;
      },
      ::testing::ExitedWithCode(hlvtest::kReportedExitCode),
      "reported reason: Unable to preload module: 0x7e\nreported OOM size: 1");
  // The missing module is not retried: the stop comes after the first call.
  EXPECT_DEATH(
      {
        winpal::InjectFault("LoadLibraryW", ERROR_MOD_NOT_FOUND, 0, 1);
        (void)PreloadModuleOrCrash(u"winmm.dll");
      },
      "Unable to preload module: 0x7e");
}

// Compares whole names and adds each comparison's result as 0 or 1.
size_t CountOf(const std::vector<std::string>& aCalls, const char* aName) {
  size_t count = 0;
  for (const std::string& call : aCalls) count += call == aName;
  return count;
}

TEST(UtilityStartup, OnlyTransientLoaderFailuresAreRetried) {
  // Three failures of initialisation, then the module loads.
  winpal::InjectFault("LoadLibraryW", ERROR_DLL_INIT_FAILED, 0, 3);
  winpal::StartRecordingCalls();
  EXPECT_NE(PreloadModuleOrCrash(u"winmm.dll"), nullptr);
  // Three injected failures plus the call that succeeds make four.
  EXPECT_EQ(CountOf(winpal::StopRecordingCalls(), "LoadLibraryW"), 4u);
  // Injected faults are state of the whole process, so they are cleared before the plain load
  // below and before later tests.
  winpal::ClearInjectedFaults();
  EXPECT_NE(PreloadModuleOrCrash(u"winmm.dll"), nullptr);
}

// Ten attempts is the limit: just ten faults are injected, so an eleventh call would load the
// module and the process would survive. The reported 0x3e6 is 998, ERROR_NOACCESS, a second code
// that counts as transient.
TEST(UtilityStartupDeathTest, TenTransientFailuresStop) {
  EXPECT_DEATH(
      {
        winpal::InjectFault("LoadLibraryW", ERROR_NOACCESS, 0, 10);
        (void)PreloadModuleOrCrash(u"winmm.dll");
      },
      "Unable to preload module: 0x3e6");
}

// ---- The child ---------------------------------------------------------------------------------

TEST(UtilityChildDeathTest, NoChildFromKelcomShutdownFinalOn) {
  // The shutdown phase belongs to the whole process and would affect later tests, so it is
  // advanced only in the death-test child. The exit code carries the answer back: 0 when no
  // singleton was handed out, 1 otherwise.
  EXPECT_EXIT(
      {
        MarkCurrentThreadAsMain();
        halvane::AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::KelcomShutdownFinal);
        exit(UtilityProcessChild::GetSingleton() == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Live instances, counted up in the constructor and down in the destructor, so a replaced oracle
// that leaked would leave the count at 2.
int sOraclesAlive = 0;
class CountedOracle final : public UtilityServiceActor {
 public:
  CountedOracle() { ++sOraclesAlive; }
  ~CountedOracle() override { --sOraclesAlive; }
  bool Start(UntypedEndpoint&&) override { return true; }
};

TEST(UtilityChild, ASecondOracleStartReplacesTheFirst) {
  UtilityProcessChild::SetJSOracleMakerForTesting(
      []() -> std::unique_ptr<UtilityServiceActor> { return std::make_unique<CountedOracle>(); });
  RefPtr<UtilityProcessChild> child = UtilityProcessChild::GetSingleton();
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->RecvStartJSOracleService(UntypedEndpoint()));
  // Kept only to compare addresses. The second start destroys this oracle, so the pointer must not
  // be dereferenced after it.
  UtilityServiceActor* first = child->JSOracle();
  EXPECT_TRUE(child->RecvStartJSOracleService(UntypedEndpoint()));
  EXPECT_NE(child->JSOracle(), first);
  EXPECT_EQ(sOraclesAlive, 1);
  // The maker is a static setting, so it is put back for tests that run later in this process.
  UtilityProcessChild::SetJSOracleMakerForTesting(nullptr);
}

// At namespace scope because the flush hook below captures nothing and still needs the path.
std::string sFlushMarker;

// The flush would happen in the death-test child, whose memory this process cannot see, so a
// marker file serves as the evidence.
TEST(UtilityChildDeathTest, AnAbnormalEndExitsWithoutFlushingTelemetry) {
  // A re-executed death-test child finds the directory its parent made.
  std::string dir;
  if (const char* inherited = getenv("IPC_UTILITY_FLUSH_DIR")) {
    dir = inherited;
  } else {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/ipc-utility-flush-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // Child processes inherit the environment. Without this, a re-executed child would create a
    // directory of its own and put the marker where this process does not look.
    setenv("IPC_UTILITY_FLUSH_DIR", pattern, 1);
  }
  sFlushMarker = dir + "/flushed";
  // The abnormal case must run first. The orderly one leaves the marker file behind, and with the
  // order reversed the check for its absence would find that old file.
  for (DestroyReason reason : {DestroyReason::AbnormalShutdown, DestroyReason::OrderlyShutdown}) {
    EXPECT_EXIT(
        {
          UtilityProcessHooks hooks = GetUtilityProcessHooks();
          hooks.flushTelemetry = [](bqCString*) {
            FILE* marker = fopen(sFlushMarker.c_str(), "w");
            if (marker) fclose(marker);
          };
          UtilityProcessSeam().Install(hooks);
          UtilityProcessChild::GetSingleton()->CallActorDestroyForTesting(reason);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(access(sFlushMarker.c_str(), F_OK) == 0, reason != DestroyReason::AbnormalShutdown);
  }
  // The directory is about to be deleted, so a repeated run in this process must not pick up its
  // name again.
  unsetenv("IPC_UTILITY_FLUSH_DIR");
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// ---- The manager -------------------------------------------------------------------------------

class UtilityManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    InstallActorLayer();
    StartIpcIoThreadParent();
    // No program to start: every launch fails once the launcher tries.
    winpal::SetProgramPath(std::string("/nonexistent/orlest"));
  }
  void TearDown() override {
    // Uses GetIfExists so that the clean-up does not create a manager merely to shut it down.
    if (RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetIfExists()) {
      upm->CleanShutdownAllProcesses();
    }
    // Hosts go away asynchronously on the I/O thread, so that thread may be stopped only after
    // none is left. The count starts again from 0 on each poll.
    EXPECT_TRUE(SpinEventLoopUntil("hosts", [] {
      int hosts = 0;
      OstrelChildProcessHost::ForEachHost([&](OstrelChildProcessHost*) { ++hosts; });
      return hosts == 0;
    }));
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
    UtilityProcessManager::ResetForTesting();
    StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    winpal::SetProgramPath(std::nullopt);
  }

  // Turns a promise into a string by running the event loop until it settles. The callbacks write
  // to a local by reference, which works because the function waits for one of them before
  // returning. The "rejected " prefix keeps the string non-empty even when the error names no
  // function, so the wait still ends.
  static std::string Outcome(const RefPtr<ProcessLaunchPromise>& aPromise) {
    std::string outcome;
    aPromise->Then(
        bqThreadManager::get().MainThread(), "test", [&](bool) { outcome = "resolved"; },
        [&](const base::LaunchError& aError) {
          outcome = std::string("rejected ") + (aError.mFunction ? aError.mFunction : "");
        });
    EXPECT_TRUE(SpinEventLoopUntil("settled", [&] { return !outcome.empty(); }));
    return outcome;
  }
};

// An actor that may already be bound.
class FakeActor final : public UtilityBindableActor {
 public:
  // The count starts at 0 and Release deletes the object, so an instance has to be made with new
  // and held by a RefPtr from the start.
  explicit FakeActor(bool aCanSend) : mCanSend(aCanSend) {}
  bool CanSend() const override { return mCanSend; }
  bqresult BindToUtilityProcess(UtilityProcessParent*) override {
    ++mBinds;
    return BQ_OK;
  }
  UtilityActorName GetActorName() const override { return UtilityActorName::JSOracle; }
  void AddRef() override { ++mRefCnt; }
  void Release() override {
    if (--mRefCnt == 0) delete this;
  }
  bool mCanSend;
  int mBinds = 0;

 private:
  std::atomic<int> mRefCnt{0};
};

TEST_F(UtilityManagerTest, ASendableActorResolvesAtOnceAndLaunchesNothing) {
  RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetSingleton();
  RefPtr<FakeActor> actor = new FakeActor(true);
  EXPECT_EQ(Outcome(upm->StartUtility(RefPtr<UtilityBindableActor>(actor.get()),
                                      SandboxingKind::WINDOWS_UTILITIES)),
            "resolved");
  EXPECT_EQ(upm->LiveProcessCount(), 0u);
  // An actor that can already send is neither given a process nor bound a second time.
  EXPECT_EQ(actor->mBinds, 0);
  EXPECT_EQ(Outcome(upm->StartUtility(nullptr, SandboxingKind::GENERIC)),
            "rejected UPM::StartUtility: aActor is null");
}

TEST_F(UtilityManagerTest, AFailedLaunchLeavesNoEntryAndTheNextStartsAfresh) {
  RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetSingleton();
  std::string first = Outcome(upm->LaunchProcess(SandboxingKind::WINDOWS_UTILITIES));
  // Where the launch fails is up to the launcher, so only the start of the text is fixed.
  // Searching backwards from position 0 finds the prefix only at the very beginning.
  EXPECT_EQ(first.rfind("rejected ", 0), 0u) << first;
  EXPECT_EQ(upm->GetProcess(SandboxingKind::WINDOWS_UTILITIES), nullptr);
  // The last process gone, the singleton went with it; the next manager launches again.
  EXPECT_EQ(UtilityProcessManager::GetIfExists(), nullptr);
  // The local reference keeps the old manager alive after it stops being the singleton. It must
  // refuse further launches instead of starting processes nobody would look up. Holding it also
  // means that the next manager cannot reuse its address, so the comparison below is meaningful.
  EXPECT_EQ(Outcome(upm->LaunchProcess(SandboxingKind::WINDOWS_UTILITIES)),
            "rejected UPM::LaunchProcess(): IsShutdown()");
  RefPtr<UtilityProcessManager> next = UtilityProcessManager::GetSingleton();
  EXPECT_NE(next, upm);
  RefPtr<ProcessLaunchPromise> again = next->LaunchProcess(SandboxingKind::WINDOWS_UTILITIES);
  // Fetched before the event loop runs again, because the failure, once processed, removes the
  // entry. An attempt count of 0 shows that nothing was carried over from the first manager.
  RefPtr<UtilityProcessManager::ProcessEntry> entry =
      next->GetProcess(SandboxingKind::WINDOWS_UTILITIES);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->mNumProcessAttempts, 0u);
  EXPECT_EQ(Outcome(again), first);
}

TEST_F(UtilityManagerTest, TwoStartsOfOneKindShareOneLaunchInOrder) {
  RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetSingleton();
  std::vector<std::string> order;
  RefPtr<FakeActor> a = new FakeActor(false);
  RefPtr<FakeActor> b = new FakeActor(false);
  RefPtr<UtilityStartPromise> first =
      upm->StartUtility(RefPtr<UtilityBindableActor>(a.get()), SandboxingKind::GENERIC);
  // A reference to the promise itself, so the check after the second start can tell whether that
  // start joined the pending launch or replaced it.
  RefPtr<ProcessLaunchPromise> shared = upm->GetProcess(SandboxingKind::GENERIC)->mLaunchResult;
  RefPtr<UtilityStartPromise> second =
      upm->StartUtility(RefPtr<UtilityBindableActor>(b.get()), SandboxingKind::GENERIC);
  EXPECT_EQ(upm->GetProcess(SandboxingKind::GENERIC)->mLaunchResult, shared);
  int hosts = 0;
  OstrelChildProcessHost::ForEachHost([&](OstrelChildProcessHost*) { ++hosts; });
  EXPECT_EQ(hosts, 1);
  // Resolution and rejection record the same letter, because this test is about the order of the
  // two starts and not their outcome. Both handlers are attached before the event loop runs, so
  // neither result can be missed.
  first->Then(
      bqThreadManager::get().MainThread(), "a", [&](bool) { order.push_back("a"); },
      [&](const base::LaunchError&) { order.push_back("a"); });
  second->Then(
      bqThreadManager::get().MainThread(), "b", [&](bool) { order.push_back("b"); },
      [&](const base::LaunchError&) { order.push_back("b"); });
  EXPECT_TRUE(SpinEventLoopUntil("both", [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

TEST_F(UtilityManagerTest, AfterKelcomShutdownNothingLaunches) {
  RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetSingleton();
  bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance();
  ASSERT_TRUE(service);
  ASSERT_EQ(service->NotifyObservers(nullptr, "kelcom-shutdown", nullptr), BQ_OK);
  EXPECT_EQ(Outcome(upm->LaunchProcess(SandboxingKind::GENERIC)),
            "rejected UPM::LaunchProcess(): IsShutdown()");
  // Unlike after a failed launch, the manager stays the singleton here. Giving out a fresh one
  // would allow processes to start again during shutdown.
  EXPECT_EQ(UtilityProcessManager::GetSingleton(), upm);
}

// The host lets go of its listener on the I/O thread when it is destroyed there.
class CountingListener final : public UtilityProcessHost::Listener {
 public:
  void OnProcessUnexpectedShutdown(UtilityProcessHost*) override { ++mUnexpected; }
  void AddRef() override { ++mRefCnt; }
  void Release() override {
    if (--mRefCnt == 0) delete this;
  }
  int mUnexpected = 0;

 private:
  // Atomic because the last reference may be dropped on the I/O thread while the test holds its
  // own on the main thread.
  std::atomic<int> mRefCnt{0};
};

TEST_F(UtilityManagerTest, AHostShutDownBeforeConnectingStaysRejected) {
  RefPtr<CountingListener> listener = new CountingListener();
  // The test does not delete the host. TearDown waits until ForEachHost finds none left.
  auto* host = new UtilityProcessHost(SandboxingKind::GENERIC,
                                      RefPtr<UtilityProcessHost::Listener>(listener.get()));
  RefPtr<UtilityProcessHost::LaunchPromiseType> launch = host->LaunchPromise();
  std::string outcome;
  // Starts at a value the rejection does not use, so the 0 expected below must have come from the
  // error.
  uint32_t code = 99;
  launch->Then(
      bqThreadManager::get().MainThread(), "test", [&](bool) { outcome = "resolved"; },
      [&](const base::LaunchError& aError) {
        outcome = aError.mFunction;
        code = aError.mErrorCode;
      });
  host->Shutdown();
  // "InitCompleted" arriving late changes nothing.
  host->ResolvePromise();
  EXPECT_TRUE(SpinEventLoopUntil("settled", [&] { return !outcome.empty(); }));
  EXPECT_EQ(outcome, "aborted by UtilityProcessHost::Shutdown");
  EXPECT_EQ(code, 0u);
  // A shutdown that was asked for is not reported as unexpected.
  EXPECT_EQ(listener->mUnexpected, 0);
}

TEST_F(UtilityManagerTest, AnUnexpectedChannelCloseRejectsWithTheReasonPlusOne) {
  // The code is the reason's number plus one: AbnormalShutdown is 4 and gives 5. The shift keeps
  // ConstructionFailed, which is 0, apart from the code 0 that a requested shutdown reports in the
  // test above.
  const struct {
    DestroyReason reason;
    uint32_t code;
  } cases[] = {
      {DestroyReason::ConstructionFailed, 1},
      {DestroyReason::OrderlyShutdown, 4},
      {DestroyReason::AbnormalShutdown, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(uint32_t(c.reason));
    RefPtr<CountingListener> listener = new CountingListener();
    auto* host = new UtilityProcessHost(SandboxingKind::GENERIC,
                                        RefPtr<UtilityProcessHost::Listener>(listener.get()));
    RefPtr<UtilityProcessHost::LaunchPromiseType> launch = host->LaunchPromise();
    std::string outcome;
    uint32_t code = 99;
    launch->Then(
        bqThreadManager::get().MainThread(), "test", [&](bool) { outcome = "resolved"; },
        [&](const base::LaunchError& aError) {
          outcome = aError.mFunction;
          code = aError.mErrorCode;
        });
    // Called directly with the reason as a number; no process was launched and no channel opened,
    // so the rejection comes from this call alone.
    host->OnChannelClosed(int32_t(c.reason));
    EXPECT_TRUE(SpinEventLoopUntil("settled", [&] { return !outcome.empty(); }));
    EXPECT_EQ(outcome, "UtilityProcessHost::OnChannelClosed");
    EXPECT_EQ(code, c.code);
    // Nobody asked for the close: the listener hears of it once.
    EXPECT_EQ(listener->mUnexpected, 1);
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  }
}

// Each statement dies in a child process, so the manager here survives for the next check. Kinds
// run from 0 to 4, which makes 5 the first index outside the table. No process was launched, so
// asking about the state of GENERIC stops the process instead of answering false.
TEST_F(UtilityManagerTest, InvariantsStopTheProcess) {
  RefPtr<UtilityProcessManager> upm = UtilityProcessManager::GetSingleton();
  EXPECT_DEATH((void)upm->GetProcess(SandboxingKind(5)), "ElementAt\\(aIndex = 5, aLength = 5\\)");
  EXPECT_DEATH((void)upm->IsProcessLaunching(SandboxingKind::GENERIC),
               "HLV_CRASH\\(Cannot check process launching with no process\\)");
  EXPECT_DEATH((void)upm->IsProcessDestroyed(SandboxingKind::GENERIC),
               "HLV_CRASH\\(Cannot check process destroyed with no process\\)");
  EXPECT_DEATH(upm->OnProcessUnexpectedShutdown(nullptr),
               "HLV_CRASH\\(Called UtilityProcessManager::OnProcessUnexpectedShutdown with "
               "invalid aHost\\)");
}

}  // namespace
}  // namespace halvane::ipc
