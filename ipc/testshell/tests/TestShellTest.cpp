// The test shell's actors in one process: the child side on the main thread, the parent side on
// a worker thread, both under a test top-level protocol standing in for the content protocol.
// The shell environment is either a native stand-in that answers from a table of commands, or
// the real one over the script engine.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/generated/PTestMultiMgrsChild.h"
#include "ipc/generated/PTestMultiMgrsParent.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/ProtocolUtils.h"
#include "ipc/testshell/KBRShellEnvironment.h"
#include "ipc/testshell/TestShellChild.h"
#include "ipc/testshell/TestShellParent.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::ipc {
namespace {

using MessagePtr = std::unique_ptr<IPC::Message>;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    InstallActorLayer();
    WireComponentManagerNeighbours();
  }
};
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new Environment);

// Keeps the low byte of each character, which is enough for the ASCII text used here.
std::string Narrow(const bqAString& aText) {
  std::string out;
  for (uint32_t i = 0; i < aText.Length(); ++i) out += char(aText.BeginReading()[i]);
  return out;
}
bqString Wide(const std::string& aText) {
  bqString text;
  text.AssignNarrowText(aText.c_str());
  return text;
}

// The shell environment's stand-in: "quit" sets the quitting flag, "syntax error" does not
// compile, anything else answers its entry in kAnswers (the empty string when absent, as an
// undefined completion does).
class FakeShell final : public KBRShellEnvironment {
 public:
  // The source is recorded before its outcome is known, so mEvaluated also counts commands that do
  // not compile. False leaves aResult untouched, and aResult may be null when no answer is wanted.
  bool EvaluateString(const bqAString& aSource, bqString* aResult) override {
    std::string source = Narrow(aSource);
    mEvaluated.push_back(source);
    if (source == "syntax error") return false;
    // Clearing first gives "quit" and unlisted sources their empty answer: "undefined" stays
    // empty, while "1 + 1" is then overwritten with "2".
    if (aResult) aResult->Truncate();
    if (source == "quit") {
      mQuitting = true;
      return true;
    }
    static const std::map<std::string, std::string> kAnswers = {{"1 + 1", "2"}, {"'a'", "a"}};
    auto answer = kAnswers.find(source);
    if (aResult && answer != kAnswers.end()) *aResult = Wide(answer->second);
    return true;
  }
  bool IsQuitting() const override { return mQuitting; }

  std::vector<std::string> mEvaluated;
  bool mQuitting = false;
};
// Borrowed: the child actor owns the shell, so this is valid only while that actor lives. It stays
// null with the other two kinds of environment.
FakeShell* gShell = nullptr;
KBRShellEnvironment* MakeFakeShell() {
  gShell = new FakeShell();
  return gShell;
}
KBRShellEnvironment* MakeNoShell() { return nullptr; }

// The environment the child's shell gets: the stand-in, none (its start failed) or the real one.
enum class Shell { Fake, None, Script };

// What the parent's callbacks were called with, on the parent's thread.
struct Answers {
  std::mutex mLock;
  std::vector<std::string> mCalls;
  void Add(const std::string& aText) {
    std::lock_guard<std::mutex> lock(mLock);
    mCalls.push_back(aText);
  }
  // Returns a copy, so a test can compare it while the worker goes on adding.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mLock);
    return mCalls;
  }
};

class RecordingCallback final : public TestShellCallback {
 public:
  // The tag tells the commands apart in the shared list: tag "sum" and answer "2" are recorded as
  // "sum:2".
  RecordingCallback(Answers* aAnswers, std::string aTag) : mAnswers(aAnswers), mTag(aTag) {}
  void Call(const bqString& aResponse) override {
    // Added before the wake-up is posted, so the main thread finds the answer when it checks
    // again.
    mAnswers->Add(mTag + ":" + Narrow(aResponse));
    // Called on the parent's thread: wake the main thread, which waits for the answers.
    (void)DispatchToMainThread(NewRunnableFunction("wake", [] {}));
  }

 private:
  Answers* mAnswers;
  std::string mTag;
};

// Both top-level sides keep the processing errors and fatal errors of their actors instead of
// stopping.
template <class Base>
class Recording : public Base {
 public:
  // Fatal errors are kept as bare text and processing errors with their code in front, so a test
  // can tell which of the two was reported.
  void FatalError(const char* aText) override { Add(aText); }
  void ProcessingError(int32_t aCode, const char* aReason) override {
    Add(std::to_string(aCode) + " " + aReason);
  }
  // The lock is needed because the host's errors can be added on the worker while a test reads
  // them on the main thread.
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> lock(mLock);
    return mErrors;
  }

 private:
  void Add(std::string aText) {
    std::lock_guard<std::mutex> lock(mLock);
    mErrors.push_back(std::move(aText));
  }
  std::mutex mLock;
  std::vector<std::string> mErrors;
};

class Host final : public Recording<test::PTestMultiMgrsParent> {
 public:
  hal_sandbox::PHalParent* AllocPHalParent() override { return nullptr; }
  void DeallocPHalParent(hal_sandbox::PHalParent* aActor) override { (void)aActor; }
};

class Guest final : public Recording<test::PTestMultiMgrsChild> {
 public:
  hal_sandbox::PHalChild* AllocPHalChild() override { return nullptr; }
  void DeallocPHalChild(hal_sandbox::PHalChild* aActor) override { (void)aActor; }
  // Keeps a second reference for the tests, which reach the child's environment and actor id
  // through it. Open takes a non-null mShell as the sign that the constructor message has arrived.
  RefPtr<PTestShellChild> AllocPTestShellChild() override {
    mShell = new TestShellChild();
    return RefPtr<PTestShellChild>(mShell.get());
  }
  IPCResult RecvPTestShellConstructor(PTestShellChild*) override { return IPCResult::Ok(); }
  // Makes a reference cycle with this guest, so it has to be cleared by hand before the guest can
  // go.
  RefPtr<TestShellChild> mShell;
};

// The main thread plays the child and mWorker the parent, so a test has to touch mParent and its
// command actors inside OnWorker. A test that needs actors calls Open first, once, with the
// environment it wants.
class TestShellTest : public ::testing::Test {
 protected:
  // Sets up the main-thread mark, thread manager, IO thread and worker in that order; TearDown
  // undoes them in reverse.
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    StartIpcIoThreadParent();
    ASSERT_EQ(BQ_NewNamedThread(bqCString("Shell Parent"), getter_AddRefs(mWorker)), BQ_OK);
  }
  // Opens the channel and makes the shell actors with that environment.
  void Open(Shell aShell) {
    // Script leaves the hooks alone, so the real environment is made. The override has to be in
    // place before the actors are opened, because the child's shell makes its environment when it
    // is constructed.
    if (aShell != Shell::Script) {
      mShellHooks = std::make_unique<AutoSeamOverride<ShellEnvironmentHooks>>(
          ShellEnvironmentSeam(),
          ShellEnvironmentHooks{.create = aShell == Shell::Fake ? MakeFakeShell : MakeNoShell});
    }
    mHost = new Host();
    mGuest = new Guest();
    ASSERT_TRUE(mGuest->OpenInProcess(mHost, mWorker, ChildSide));
    // The parent side lives on the worker, so its shell is made, stored and announced from there.
    OnWorker([&] {
      RefPtr<TestShellParent> shell = new TestShellParent();
      mParent = shell;
      EXPECT_EQ(mHost->SendPTestShellConstructor(shell), shell.get());
    });
    // The constructor message is handled by this thread's event loop, so the child's shell appears
    // only while the loop is spinning.
    ASSERT_TRUE(SpinUntil([&] { return mGuest->mShell != nullptr; }));
  }
  void TearDown() override {
    // There is no guest when a test never called Open, as in the message type test. The actor
    // steps are skipped then.
    if (mGuest) {
      mGuest->Close();
      (void)SpinUntil([&] { return !mGuest->CanSend(); });
      mGuest->mShell = nullptr;  // the shell holds its manager
      // The parent's actors are released on the thread that used them, and this has to happen
      // while the worker still runs.
      OnWorker([&] {
        mParent = nullptr;
        mHost = nullptr;
      });
    }
    mGuest = nullptr;
    // The worker is null when SetUp stopped early.
    if (mWorker) (void)mWorker->Shutdown();
    mWorker = nullptr;
    // Held until the actors are closed, so that no shell is made with other hooks during the test.
    mShellHooks = nullptr;
    gShell = nullptr;
    StopIpcIoThreadParent();
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
    bqThreadManager& manager = bqThreadManager::get();
    // There is no main thread to shut down when the manager's Init failed.
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }

  // The condition is checked between events, so code that changes it on another thread also has to
  // post an event here. The empty "wake" runnables do that.
  bool SpinUntil(const std::function<bool()>& aDone) {
    return SpinEventLoopUntil("test shell", [&] { return aDone(); });
  }
  // Runs aFunction on the worker and returns when it is done, so it can capture locals by
  // reference. The main loop spins meanwhile, which means the child may handle messages, and even
  // answer a command, before this returns.
  void OnWorker(std::function<void()> aFunction) {
    std::atomic<bool> done{false};
    ASSERT_EQ(mWorker->Dispatch(NewRunnableFunction("test",
                                                    [&] {
                                                      aFunction();
                                                      // From here on the runnable uses none of this
                                                      // frame's locals, as the waiting main thread may
                                                      // return at once.
                                                      done = true;
                                                      (void)DispatchToMainThread(
                                                          NewRunnableFunction("wake", [] {}));
                                                    }),
                                bqIEventTarget::DISPATCH_NORMAL),
              BQ_OK);
    ASSERT_TRUE(SpinUntil([&] { return done.load(); }));
  }
  // Sends a command with a callback from the parent.
  TestShellCommandParent* Command(const std::string& aSource, const std::string& aTag) {
    // An answered command's actor is deleted, which can happen before this returns. Callers may
    // compare the pointer with null, but may use the actor only when the child cannot answer, as
    // with Shell::None.
    TestShellCommandParent* actor = nullptr;
    OnWorker([&] {
      actor = static_cast<TestShellCommandParent*>(
          mParent->SendPTestShellCommandConstructor(Wide(aSource)));
      if (actor) {
        // Stored in the same worker task as the send. The answer is handled on the worker too, so
        // it cannot come before the callback is there.
        EXPECT_TRUE(actor->StoreCallback(new RecordingCallback(&mAnswers, aTag)));
      }
    });
    return actor;
  }
  // Waits until the child has handled everything the parent sent so far.
  void Drain(size_t aEvaluations) {
    ASSERT_TRUE(SpinUntil([&] { return gShell && gShell->mEvaluated.size() >= aEvaluations; }));
  }
  // The count covers the whole test, so earlier answers are included.
  bool WaitForAnswers(size_t aCount) {
    return SpinUntil([&] { return mAnswers.Calls().size() >= aCount; });
  }

  RefPtr<bqIThread> mWorker;
  RefPtr<Host> mHost;
  RefPtr<Guest> mGuest;
  RefPtr<TestShellParent> mParent;  // used on the worker
  std::unique_ptr<AutoSeamOverride<ShellEnvironmentHooks>> mShellHooks;
  Answers mAnswers;
};

// A message type is the protocol id shifted left by 16 bits plus the message's own number: 192 is
// 0xC0, so its first message is 0xC00001, and 193 gives 0xC10001. Both processes have to agree on
// these values.
TEST_F(TestShellTest, TheMessagesHaveTheirTypes) {
  const struct {
    uint32_t mType;
    uint32_t mExpected;
  } rows[] = {
      {PTestShellParent::Msg___delete____ID, 0xC00001},
      {PTestShellParent::Reply___delete____ID, 0xC00002},
      {PTestShellChild::Msg_ExecuteCommand__ID, 0xC00003},
      {PTestShellChild::Msg_PTestShellCommandConstructor__ID, 0xC00004},
      {PTestShellParent::Reply_PTestShellCommandConstructor__ID, 0xC00005},
      {PTestShellCommandChild::Msg___delete____ID, 0xC10001},
      {PTestShellCommandParent::Reply___delete____ID, 0xC10002},
  };
  for (const auto& row : rows) EXPECT_EQ(row.mType, row.mExpected);
  EXPECT_EQ(PTestShellParent::kProtocolId, 192u);
  EXPECT_EQ(PTestShellCommandParent::kProtocolId, 193u);
}

TEST_F(TestShellTest, ACommandWithACallbackIsAnsweredOnce) {
  Open(Shell::Fake);
  TestShellCommandParent* sum = Command("1 + 1", "sum");
  ASSERT_NE(sum, nullptr);
  TestShellCommandParent* undefinedValue = Command("undefined", "undef");
  ASSERT_NE(undefinedValue, nullptr);
  ASSERT_TRUE(WaitForAnswers(2));
  // Both commands travel over one channel and are handled in the order sent, so the order of the
  // answers is fixed.
  EXPECT_EQ(mAnswers.Calls(), (std::vector<std::string>{"sum:2", "undef:"}));
  // The answered command actors are gone from the parent's shell.
  size_t managed = 99;
  // The callback runs inside Recv__delete__, before its actor is removed. A new worker task runs
  // after that handler has finished, so the count is settled. The starting value 99 makes a task
  // that never ran fail the check.
  OnWorker([&] { managed = mParent->ManagedPTestShellCommandParent().Count(); });
  EXPECT_EQ(managed, 0u);
  EXPECT_TRUE(mGuest->Errors().empty());
  EXPECT_TRUE(mHost->Errors().empty());
}

TEST_F(TestShellTest, ACommandWithoutACallbackRunsWithoutAnAnswer) {
  Open(Shell::Fake);
  bool sent = false;
  OnWorker([&] { sent = mParent->SendExecuteCommand(Wide("'a'")); });
  EXPECT_TRUE(sent);
  // The empty answer list below proves something only once the command has run.
  Drain(1);
  EXPECT_EQ(gShell->mEvaluated, (std::vector<std::string>{"'a'"}));
  EXPECT_TRUE(mAnswers.Calls().empty());
  EXPECT_TRUE(mGuest->Errors().empty());
}

// After "quit", and for a command that does not compile, the handlers fail with their location;
// a command that does not compile sends no answer.
TEST_F(TestShellTest, RefusedCommandsFailTheirHandler) {
  Open(Shell::Fake);
  ASSERT_NE(Command("quit", "quit"), nullptr);
  ASSERT_TRUE(WaitForAnswers(1));
  EXPECT_EQ(mAnswers.Calls(), (std::vector<std::string>{"quit:"}));  // it still answers
  OnWorker([&] { EXPECT_TRUE(mParent->SendExecuteCommand(Wide("1 + 1"))); });
  ASSERT_TRUE(SpinUntil([&] { return !mGuest->Errors().empty(); }));
  EXPECT_EQ(mGuest->Errors().front(),
            std::to_string(MsgProcessingError) + " RecvExecuteCommand \n");
  EXPECT_EQ(gShell->mEvaluated.size(), 1u);  // the refused command never ran
}

TEST_F(TestShellTest, ACommandThatDoesNotCompileSendsNoAnswer) {
  Open(Shell::Fake);
  ASSERT_NE(Command("syntax error", "bad"), nullptr);
  // Sent as a marker: it is handled after the bad command, so once its answer is here, the bad one
  // has had its chance to answer. It also shows that a failed handler does not end the shell.
  ASSERT_NE(Command("1 + 1", "sum"), nullptr);
  ASSERT_TRUE(WaitForAnswers(1));
  EXPECT_EQ(mAnswers.Calls(), (std::vector<std::string>{"sum:2"}));
  std::vector<std::string> errors = mGuest->Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(),
            std::to_string(MsgProcessingError) + " RecvPTestShellCommandConstructor \n");
}

TEST_F(TestShellTest, WithoutAnEnvironmentEveryCommandIsRefused) {
  Open(Shell::None);
  EXPECT_EQ(mGuest->mShell->Environment(), nullptr);
  ASSERT_NE(Command("1 + 1", "sum"), nullptr);
  OnWorker([&] { EXPECT_TRUE(mParent->SendExecuteCommand(Wide("1 + 1"))); });
  // Neither command gives an answer to wait for, so the recorded errors show that both were
  // handled.
  ASSERT_TRUE(SpinUntil([&] { return mGuest->Errors().size() >= 2; }));
  EXPECT_EQ(mGuest->Errors(),
            (std::vector<std::string>{
                std::to_string(MsgProcessingError) + " RecvPTestShellCommandConstructor \n",
                std::to_string(MsgProcessingError) + " RecvExecuteCommand \n"}));
  EXPECT_TRUE(mAnswers.Calls().empty());
}

// The pending command's callback is called once, with the empty string, only when its actor is
// torn down abnormally.
TEST_F(TestShellTest, APendingCommandIsAnsweredEmptyOnAbnormalShutdownOnly) {
  // Without an environment the child does not answer, so the actor stays alive and the test can
  // call ActorDestroy on it directly.
  Open(Shell::None);
  TestShellCommandParent* pending = Command("1 + 1", "pending");
  ASSERT_NE(pending, nullptr);
  OnWorker([&] {
    // Deleted leaves the callback in place, the first AbnormalShutdown calls it with the empty
    // string and drops it, and the second finds none.
    pending->ActorDestroy(DestroyReason::Deleted);
    pending->ActorDestroy(DestroyReason::AbnormalShutdown);
    pending->ActorDestroy(DestroyReason::AbnormalShutdown);
  });
  EXPECT_EQ(mAnswers.Calls(), (std::vector<std::string>{"pending:"}));
}

TEST_F(TestShellTest, HostileMessagesAreRefusedBeforeAnyHandler) {
  Open(Shell::Fake);
  // The messages carry the real shell's route, so only their type or body can be the reason for
  // refusing them.
  const ActorId route = mGuest->mShell->Id();
  const struct {
    const char* mName;
    uint32_t mType;
    std::function<void(IPC::MessageWriter&)> mBody;
    int32_t mResult;
    const char* mFatal;
  } rows[] = {
      {"no command", PTestShellChild::Msg_ExecuteCommand__ID, nullptr, MsgValueError,
       "Error deserializing 'bqString'"},
      {"cut command", PTestShellChild::Msg_ExecuteCommand__ID,
       [](IPC::MessageWriter& aWriter) {
         (void)aWriter.WriteBool(false);   // not void
         (void)aWriter.WriteUInt32(1000);  // characters that never come
       },
       MsgValueError, "Error deserializing 'bqString'"},
      {"no actor id", PTestShellChild::Msg_PTestShellCommandConstructor__ID, nullptr, MsgValueError,
       "Error deserializing 'halvane::ipc::ActorId'"},
      {"unknown type", 0xC00006, nullptr, MsgNotKnown, nullptr},
  };
  // The last row's type is one past 0xC00005, the highest number this protocol uses.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mName);
    auto message = std::make_unique<IPC::Message>(route, row.mType, 0, 1);
    IPC::MessageWriter writer(*message);
    // A row without a body sends an empty message, so reading its first field already fails.
    if (row.mBody) row.mBody(writer);
    // Handed straight to the actor on its own thread instead of through the channel, which makes
    // the result code visible to the test.
    EXPECT_EQ(mGuest->mShell->OnMessageReceived(*message), row.mResult);
    if (row.mFatal) {
      std::vector<std::string> errors = mGuest->Errors();
      EXPECT_NE(std::find(errors.begin(), errors.end(), row.mFatal), errors.end());
    }
  }
  EXPECT_TRUE(gShell->mEvaluated.empty());
}

// ---- The real environment over the script engine

// A fresh directory for one test's files, removed with what it holds.
class ScratchDirectory {
 public:
  // mkdtemp replaces the X characters in place, so the pattern holds the real path afterwards.
  ScratchDirectory() {
    std::string pattern = ::testing::TempDir() + "testshell-XXXXXX";
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    mPath = pattern;
  }
  // rmdir removes only an empty directory, so the files go first. Only files made through Write
  // are known here.
  ~ScratchDirectory() {
    for (const std::string& name : mFiles) unlink((mPath + "/" + name).c_str());
    rmdir(mPath.c_str());
  }
  std::string Write(const std::string& aName, const std::string& aText) {
    std::string path = mPath + "/" + aName;
    FILE* file = fopen(path.c_str(), "w");
    EXPECT_NE(file, nullptr);
    if (file) {
      fputs(aText.c_str(), file);
      fclose(file);
    }
    mFiles.push_back(aName);
    return path;
  }
  const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
  std::vector<std::string> mFiles;
};

// Runs each command with a callback and returns what the callbacks were called with, in order.
class ScriptShellTest : public TestShellTest {
 protected:
  // Tags go on from the number of answers so far: the first call starts at "0:", and after one
  // answer the next starts at "1:". Each command has to be one that answers, otherwise the wait
  // below does not end.
  std::vector<std::string> Answer(const std::vector<std::string>& aCommands) {
    const size_t before = mAnswers.Calls().size();
    for (size_t i = 0; i < aCommands.size(); ++i) {
      EXPECT_NE(Command(aCommands[i], std::to_string(before + i)), nullptr);
    }
    EXPECT_TRUE(WaitForAnswers(before + aCommands.size()));
    std::vector<std::string> calls = mAnswers.Calls();
    // Leaves out the answers that were there before this call.
    return std::vector<std::string>(calls.begin() + before, calls.end());
  }
};

TEST_F(ScriptShellTest, CommandsAnswerTheirCompletionValueAsAString) {
  Open(Shell::Script);
  ASSERT_NE(mGuest->mShell->Environment(), nullptr);
  const struct {
    const char* mCommand;
    const char* mAnswer;
  } rows[] = {
      {"1 + 1", "2"},
      {"undefined", ""},
      {"var x = 'a' + 1; x", "a1"},
      {"x", "a1"},  // one global for every command
      {"({})", "[object Object]"},
      {"''", ""},
      {"throw new Error('boom')", ""},  // a failed run still answers
      {"[1, 2].join()", "1,2"},
  };
  // The rows run in order in one shell, and the fourth reads the variable set by the third.
  std::vector<std::string> commands, expected;
  for (size_t i = 0; i < std::size(rows); ++i) {
    commands.push_back(rows[i].mCommand);
    // Adds the tag that Answer gives the row, so row 3 expects "3:a1".
    expected.push_back(std::to_string(i) + ":" + rows[i].mAnswer);
  }
  ::testing::internal::CaptureStderr();
  std::vector<std::string> answers = Answer(commands);
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answers, expected);
  // The thrown error's text goes to stderr, while the answer itself stays empty.
  EXPECT_NE(errors.find("boom"), std::string::npos) << errors;
  // A script that throws is not a failed handler; one that does not compile is.
  EXPECT_TRUE(mGuest->Errors().empty());
}

TEST_F(ScriptShellTest, PrintWritesItsArgumentsAndALineFeed) {
  Open(Shell::Script);
  ::testing::internal::CaptureStdout();
  std::vector<std::string> answers = Answer({"print(1, 'a')", "print()", "dump('d'); 3"});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(answers, (std::vector<std::string>{"0:", "1:", "2:3"}));
  // print(1, 'a') gives "1 a" and a line feed, print() a line feed alone, and dump writes "d" with
  // none.
  EXPECT_EQ(out, "1 a\n\nd");
}

TEST_F(ScriptShellTest, LoadRunsFilesInTheGlobalOnly) {
  ScratchDirectory dir;
  const std::string path = dir.Write("lib.js", "var loaded = 6 * 7;\n");
  Open(Shell::Script);
  ::testing::internal::CaptureStderr();
  // The first command shows that the file's variable lands in the shell's global, 6 * 7 being 42.
  // The next two fail while running, on a wrong `this` and on a missing file, so they still
  // answer, with the empty string.
  std::vector<std::string> answers =
      Answer({"load('" + path + "'); loaded", "load.call({}, '" + path + "')",
              "load('" + dir.Path() + "/missing.js')", "typeof gc + typeof dumpKBR + typeof quit"});
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answers[0], "0:42");
  EXPECT_EQ(answers[1], "1:");
  EXPECT_EQ(answers[2], "2:");
  EXPECT_EQ(answers[3], "3:functionfunctionfunction");
  EXPECT_NE(errors.find("Trying to load() into a non-global object"), std::string::npos) << errors;
  EXPECT_NE(errors.find("missing.js"), std::string::npos) << errors;
}

// The command that calls quit ends there and still answers; the next one is refused.
TEST_F(ScriptShellTest, QuitEndsTheScriptAndRefusesLaterCommands) {
  Open(Shell::Script);
  ::testing::internal::CaptureStdout();
  // The script stops inside quit(), so "after" is not printed and the final 1 does not become the
  // answer.
  EXPECT_EQ(Answer({"print('before'); quit(); print('after'); 1"}),
            (std::vector<std::string>{"0:"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "before\n");
  EXPECT_TRUE(mGuest->mShell->Environment()->IsQuitting());
  OnWorker([&] { EXPECT_TRUE(mParent->SendExecuteCommand(Wide("1 + 1"))); });
  ASSERT_TRUE(SpinUntil([&] { return !mGuest->Errors().empty(); }));
  EXPECT_EQ(mGuest->Errors().front(),
            std::to_string(MsgProcessingError) + " RecvExecuteCommand \n");
}

TEST_F(ScriptShellTest, ACommandThatDoesNotCompileFailsItsHandler) {
  Open(Shell::Script);
  ::testing::internal::CaptureStderr();
  // This command never answers, so it does not count towards the tags, and the next one still gets
  // "0".
  ASSERT_NE(Command("1 +", "bad"), nullptr);
  EXPECT_EQ(Answer({"2"}), (std::vector<std::string>{"0:2"}));  // nothing for "bad"
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("SyntaxError"), std::string::npos) << errors;
  // No wait is needed, as the bad command was handled before the one whose answer has just
  // arrived.
  ASSERT_FALSE(mGuest->Errors().empty());
  EXPECT_EQ(mGuest->Errors().front(),
            std::to_string(MsgProcessingError) + " RecvPTestShellCommandConstructor \n");
}

// "kbrshell.js" of the current directory runs when the environment is made; a first line
// starting with "#" is skipped.
TEST_F(ScriptShellTest, TheStartupScriptOfTheCurrentDirectoryRuns) {
  ScratchDirectory dir;
  dir.Write("kbrshell.js", "#!/usr/bin/env kbrshell\nvar startup = 'ran';\n");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  // The directory has to change before Open, because the script is looked up while the child's
  // shell is being constructed.
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  ::testing::internal::CaptureStdout();
  Open(Shell::Script);
  std::string out = ::testing::internal::GetCapturedStdout();
  // Open returns only once the child's shell exists, so the script has run by now and the old
  // directory can come back.
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(out, "[loading 'kbrshell.js'...]\n");
  // The variable is set on the second line, so this answer shows that the "#!" line did not stop
  // the file from compiling.
  EXPECT_EQ(Answer({"startup"}), (std::vector<std::string>{"0:ran"}));
}

}  // namespace
}  // namespace halvane::ipc
