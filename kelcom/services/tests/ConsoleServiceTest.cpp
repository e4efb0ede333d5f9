/*
 * Exercises the console service from the outside: its bounded store of messages, delivery to
 * listeners, removal by window, forwarding of script errors and output to the log. Logging stores
 * a message at once, while listeners hear it only when a test runs ProcessPendingMainThreadEvents,
 * so tests check the state before and after that call. The fixture wraps the main-thread dispatch
 * hook to count dispatches, and fake script errors and recording listeners stand at the two ends
 * of the path. Values shared with hooks are globals or statics, because the hooks are lambdas
 * without captures.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqConsoleService.h"
#include "kelcom/services/bqIScriptError.h"
#include "kelcom/services/bqISupportsPrimitives.h"
#include "kelcom/services/tests/ServicesTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::testing {
namespace {

// Copies by length, so the result does not depend on a terminator. A failing GetMessage marks the
// test as failed but does not stop it, since this uses EXPECT.
std::u16string Text(bqIConsoleMessage* aMessage) {
  bqString text;
  EXPECT_EQ(aMessage->GetMessage(text), BQ_OK);
  return std::u16string(text.get(), text.Length());
}

// A script error of one inner window, with a settable log level.
class FakeScriptError final : public bqIScriptError {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  // The level is stored unchecked, which lets a test pass a value outside the named levels, such
  // as 7.
  FakeScriptError(const char16_t* aText, uint64_t aWindow, uint32_t aLevel = error)
      : mText(aText), mWindow(aWindow), mLevel(aLevel) {}
  bqresult GetLogLevel(uint32_t* aLevel) override {
    *aLevel = mLevel;
    return BQ_OK;
  }
  bqresult GetTimeStamp(int64_t* aStamp) override {
    *aStamp = 0;
    return BQ_OK;
  }
  bqresult GetMicroSecondTimeStamp(int64_t* aStamp) override {
    *aStamp = 0;
    return BQ_OK;
  }
  bqresult GetMessage(bqAString& aMessage) override {
    aMessage.AssignChars(mText.c_str(), mText.size());
    return BQ_OK;
  }
  bqresult GetIsForwardedFromContentProcess(bool* aValue) override {
    *aValue = false;
    return BQ_OK;
  }
  bqresult SetIsForwardedFromContentProcess(bool) override { return BQ_OK; }
  // Both this and GetErrorMessage go through GetMessage, so the three text getters cannot
  // disagree.
  bqresult ToString(bqAString& aText) override { return GetMessage(aText); }
  bqresult GetErrorMessage(bqAString& aMessage) override { return GetMessage(aMessage); }
  bqresult GetSourceName(bqAString& aName) override {
    aName.Truncate();
    return BQ_OK;
  }
  bqresult GetSourceId(uint32_t* aId) override { return Zero(aId); }
  bqresult GetLineNumber(uint32_t* aLine) override { return Zero(aLine); }
  bqresult GetColumnNumber(uint32_t* aColumn) override { return Zero(aColumn); }
  bqresult GetFlags(uint32_t* aFlags) override { return Zero(aFlags); }
  bqresult GetCategory(bqACString& aCategory) override {
    aCategory.Truncate();
    return BQ_OK;
  }
  bqresult GetOuterWindowID(uint64_t* aId) override {
    *aId = 0;
    return BQ_OK;
  }
  // The window given to the constructor is reported only here; the outer window ID stays 0. Tests
  // that match or forward by window therefore depend on the inner ID alone.
  bqresult GetInnerWindowID(uint64_t* aId) override {
    *aId = mWindow;
    return BQ_OK;
  }
  bqresult GetIsFromPrivateWindow(bool* aValue) override {
    *aValue = false;
    return BQ_OK;
  }
  bqresult GetIsFromChromeContext(bool* aValue) override {
    *aValue = false;
    return BQ_OK;
  }
  bqresult GetIsPromiseRejection(bool* aValue) override {
    *aValue = false;
    return BQ_OK;
  }
  bqresult InitIsPromiseRejection(bool) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetHasException(bool* aValue) override {
    *aValue = false;
    return BQ_OK;
  }
  bqresult GetErrorMessageName(bqAString& aName) override {
    aName.Truncate();
    return BQ_OK;
  }
  bqresult SetErrorMessageName(const bqAString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetNotes(bqIArray**) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetCssSelectors(bqAString& aSelectors) override {
    aSelectors.Truncate();
    return BQ_OK;
  }
  bqresult SetCssSelectors(const bqAString&) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  // The fake is made whole; its initialisers are never called.
  bqresult Init(const bqAString&, const bqAString&, uint32_t, uint32_t, uint32_t, const bqACString&,
                bool, bool) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult InitWithWindowID(const bqAString&, const bqAString&, uint32_t, uint32_t, uint32_t,
                            const bqACString&, uint64_t, bool) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult InitWithSanitizedSource(const bqAString&, const bqAString&, uint32_t, uint32_t, uint32_t,
                                   const bqACString&, uint64_t, bool) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult InitWithSourceURI(const bqAString&, bqIURI*, uint32_t, uint32_t, uint32_t,
                             const bqACString&, uint64_t, bool) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult InitSourceId(uint32_t) override { return BQ_ERROR_NOT_IMPLEMENTED; }

 private:
  // Private, so the object can only go away through its reference count; tests hold it in a RefPtr
  // and never on the stack.
  ~FakeScriptError() = default;
  static bqresult Zero(uint32_t* aValue) {
    *aValue = 0;
    return BQ_OK;
  }
  std::u16string mText;
  uint64_t mWindow;
  uint32_t mLevel;
};
// Both interfaces are listed so that an object passed along as a plain bqIConsoleMessage can still
// be queried for bqIScriptError.
BQ_IMPL_ISUPPORTS(FakeScriptError, bqIScriptError, bqIConsoleMessage)

class RecordingListener final : public bqIConsoleListener {
  BQ_DECL_ISUPPORTS

 public:
  // Records the text before running the action, so a message counts as seen even when the action
  // calls back into the console.
  bqresult Observe(bqIConsoleMessage* aMessage) override {
    mSeen.push_back(Text(aMessage));
    if (mAction) {
      mAction();
    }
    return BQ_OK;
  }
  std::vector<std::u16string> mSeen;
  // Optional: an empty function tests as false, and the listener then only records.
  std::function<void()> mAction;

 private:
  ~RecordingListener() = default;
};
BQ_IMPL_ISUPPORTS(RecordingListener, bqIConsoleListener)

int sDispatches = 0;

class ConsoleServiceTest : public ServicesTest {
 protected:
  // The base setup comes first, then the current dispatcher is saved before it is replaced; saving
  // it afterwards would make the counting lambda call itself.
  void SetUp() override {
    ServicesTest::SetUp();
    MainThreadEventHooks hooks = DefaultMainThreadEventHooks();
    sFallbackDispatch = hooks.dispatchToMainThread;
    hooks.dispatchToMainThread = [](bqIRunnable* aRunnable) {
      ++sDispatches;
      return sFallbackDispatch(aRunnable);
    };
    SetMainThreadEventHooks(hooks);
    mConsole = services::GetConsoleService();
    ProcessPendingMainThreadEvents();  // the service's observer registration
    // Reset only after the pending events have run, so dispatches made while the service was being
    // obtained are not counted against a test.
    sDispatches = 0;
  }
  // Drops the fixture's reference before the base class tears down what it set up.
  void TearDown() override {
    mConsole = nullptr;
    ServicesTest::TearDown();
  }
  // Reads the store through GetMessageArray and keeps its order, so front() is the oldest text and
  // back() the newest.
  std::vector<std::u16string> Stored() {
    bqTArray<bqCOMPtr<bqIConsoleMessage>> messages;
    EXPECT_EQ(mConsole->GetMessageArray(&messages), BQ_OK);
    std::vector<std::u16string> texts;
    for (const auto& message : messages) {
      texts.push_back(Text(message));
    }
    return texts;
  }

  // Static because the counting lambda has no captures and so cannot reach a member of the fixture
  // object.
  static inline bool (*sFallbackDispatch)(bqIRunnable*) = nullptr;
  bqCOMPtr<bqIConsoleService> mConsole;
};

// Logs 251 messages, one more than the store keeps, so exactly one has to be dropped from the old
// end.
TEST_F(ConsoleServiceTest, KeepsTheNewestMessagesOldestFirst) {
  for (int i = 0; i < 251; ++i) {
    // Makes each text unique: the last digit of i is a character and the rest is the number of
    // dots. For i = 137 this gives "m7" and 14 dots; for i = 250 it gives "m0" and 26 dots.
    const std::u16string text =
        u"m" + std::u16string(1, char16_t(u'0' + i % 10)) + std::u16string(i / 10 + 1, u'.');
    ASSERT_EQ(mConsole->LogStringMessage(text.c_str()), BQ_OK);
  }
  const std::vector<std::u16string> stored = Stored();
  ASSERT_EQ(stored.size(), 250u);
  EXPECT_EQ(stored.front(), u"m1.");  // message 1: message 0 was pushed out
  EXPECT_EQ(stored.back(), u"m0" + std::u16string(26, u'.'));  // message 250
  // A null string is accepted and stored as an empty text, whereas a null message object, tried
  // below, is refused.
  EXPECT_EQ(mConsole->LogStringMessage(nullptr), BQ_OK);
  EXPECT_EQ(Stored().back(), u"");
  EXPECT_EQ(mConsole->LogMessage(nullptr), bqresult(0x80070057));
  EXPECT_EQ(sDispatches, 0);  // no listener, no delivery
}

TEST_F(ConsoleServiceTest, PlainMessagesCarryInfoLevelAndTime) {
  RefPtr<bqConsoleMessage> message = new bqConsoleMessage(u"hello");
  // Starts at a value other than the expected one, so a getter that wrote nothing would be
  // noticed.
  uint32_t level = 99;
  int64_t micro = 0, milli = 0;
  EXPECT_EQ(message->GetLogLevel(&level), BQ_OK);
  EXPECT_EQ(message->GetMicroSecondTimeStamp(&micro), BQ_OK);
  EXPECT_EQ(message->GetTimeStamp(&milli), BQ_OK);
  EXPECT_EQ(level, bqIConsoleMessage::info);
  // Integer division drops the remainder: 1700000000123456 microseconds must give 1700000000123
  // milliseconds. Two separate clock readings could fall in different milliseconds and fail here.
  EXPECT_EQ(milli, micro / 1000);
  EXPECT_GT(micro, int64_t(1700000000) * 1000000);  // after 2023, in microseconds since 1970
}

TEST_F(ConsoleServiceTest, ListenersHearOnTheMainThreadInTurn) {
  RefPtr<RecordingListener> first = new RecordingListener(), second = new RecordingListener();
  ASSERT_EQ(mConsole->RegisterListener(first), BQ_OK);
  ASSERT_EQ(mConsole->RegisterListener(second), BQ_OK);
  // Registering the same listener twice is an error, so it cannot hear a message twice.
  EXPECT_EQ(mConsole->RegisterListener(first), bqresult(0x80004005));
  EXPECT_EQ(mConsole->LogStringMessage(u"one"), BQ_OK);
  EXPECT_TRUE(first->mSeen.empty());  // delivered on a later turn
  // One dispatch covers the message for both listeners; it is not one per listener.
  EXPECT_EQ(sDispatches, 1);
  ProcessPendingMainThreadEvents();
  EXPECT_EQ(first->mSeen, (std::vector<std::u16string>{u"one"}));
  EXPECT_EQ(second->mSeen, (std::vector<std::u16string>{u"one"}));

  ASSERT_EQ(mConsole->UnregisterListener(second), BQ_OK);
  // Removing a listener that is no longer registered fails instead of passing silently.
  EXPECT_EQ(mConsole->UnregisterListener(second), bqresult(0x80004005));
  EXPECT_EQ(mConsole->LogStringMessage(u"two"), BQ_OK);
  ProcessPendingMainThreadEvents();
  EXPECT_EQ(first->mSeen.size(), 2u);
  EXPECT_EQ(second->mSeen.size(), 1u);
}

TEST_F(ConsoleServiceTest, ListenerThatLogsIsRefusedOnTheMainThread) {
  RefPtr<RecordingListener> listener = new RecordingListener();
  EXPECT_EQ(mConsole->RegisterListener(listener), BQ_OK);
  bqresult nested = BQ_OK;
  // Runs inside the delivery of "outer". It captures a local by reference, so the listener must
  // not be called once this test has returned.
  listener->mAction = [&] { nested = mConsole->LogStringMessage(u"nested"); };
  EXPECT_EQ(mConsole->LogStringMessage(u"outer"), BQ_OK);
  ProcessPendingMainThreadEvents();
  // The nested call fails, and the store below holds only "outer", so a refused message leaves no
  // trace. This keeps a logging listener from feeding itself without end.
  EXPECT_EQ(nested, bqresult(0x80004005));
  EXPECT_EQ(Stored(), (std::vector<std::u16string>{u"outer"}));
}

// Carries the service to the worker and the results back. The pointer is borrowed: the fixture's
// reference keeps the service alive until the thread is joined.
struct ThreadLog {
  bqIConsoleService* mConsole;
  bqresult mResult;
  bqresult mListenerResult;
};

TEST_F(ConsoleServiceTest, OtherThreadsMayLogButNotRegister) {
  RefPtr<RecordingListener> listener = new RecordingListener();
  EXPECT_EQ(mConsole->RegisterListener(listener), BQ_OK);
  // Both results start as the opposite of what is expected, so a worker that never reached its
  // calls would fail the checks.
  ThreadLog log{mConsole, BQ_ERROR_FAILURE, BQ_OK};
  KTThread* thread = KT_CreateThread(
      KT_USER_THREAD,
      [](void* aArg) {
        auto* log = static_cast<ThreadLog*>(aArg);
        log->mResult = log->mConsole->LogStringMessage(u"from a worker");
        // The worker makes its own listener, as RecordingListener lacks the threadsafe declaration
        // that FakeScriptError has.
        RefPtr<RecordingListener> other = new RecordingListener();
        log->mListenerResult = log->mConsole->RegisterListener(other);
      },
      &log, KT_PRIORITY_NORMAL, KT_GLOBAL_THREAD, KT_JOINABLE_THREAD, 0);
  ASSERT_TRUE(thread);
  // The join must come before the results are read, and before the log, which lives on this stack,
  // goes out of scope.
  KT_JoinThread(thread);
  EXPECT_EQ(log.mResult, BQ_OK);
  EXPECT_EQ(log.mListenerResult, bqresult(0x80460004));
  // The worker's message is stored already, although no main-thread event has run since; only the
  // delivery waits for that.
  EXPECT_EQ(Stored(), (std::vector<std::u16string>{u"from a worker"}));
  ProcessPendingMainThreadEvents();
  EXPECT_EQ(listener->mSeen, (std::vector<std::u16string>{u"from a worker"}));
}

TEST_F(ConsoleServiceTest, WindowResetDropsOnlyThatWindowsScriptErrors) {
  EXPECT_EQ(mConsole->LogStringMessage(u"plain"), BQ_OK);
  RefPtr<FakeScriptError> w1 = new FakeScriptError(u"w1", 1), w2 = new FakeScriptError(u"w2", 2);
  EXPECT_EQ(mConsole->LogMessage(w1), BQ_OK);
  EXPECT_EQ(mConsole->LogMessage(w2), BQ_OK);
  // No stored message belongs to window 7, so all three stay. "plain" is not a script error and
  // outlasts each window reset below.
  ASSERT_EQ(mConsole->ResetWindow(7), BQ_OK);
  EXPECT_EQ(Stored().size(), 3u);
  ASSERT_EQ(mConsole->ResetWindow(1), BQ_OK);
  EXPECT_EQ(Stored(), (std::vector<std::u16string>{u"plain", u"w2"}));

  // The same through the observer topic, with the window ID as the subject.
  RefPtr<bqSupportsRAZovu64> id = new bqSupportsRAZovu64(2);
  ASSERT_EQ(mObs->NotifyObservers(id, "inner-window-destroyed", nullptr), BQ_OK);
  EXPECT_EQ(Stored(), (std::vector<std::u16string>{u"plain"}));
}

TEST_F(ConsoleServiceTest, ShutdownTopicEmptiesTheStoreButKeepsListening) {
  RefPtr<RecordingListener> listener = new RecordingListener();
  EXPECT_EQ(mConsole->RegisterListener(listener), BQ_OK);
  EXPECT_EQ(mConsole->LogStringMessage(u"before"), BQ_OK);
  // Delivers "before" ahead of the shutdown notice, so the listener has heard one message by then.
  ProcessPendingMainThreadEvents();
  ASSERT_EQ(mObs->NotifyObservers(nullptr, "kelcom-shutdown", nullptr), BQ_OK);
  EXPECT_TRUE(Stored().empty());
  EXPECT_EQ(mConsole->LogStringMessage(u"after"), BQ_OK);
  ProcessPendingMainThreadEvents();
  EXPECT_EQ(Stored(), (std::vector<std::u16string>{u"after"}));
  // "before" and "after" make two, which shows that the registration outlived the emptying of the
  // store.
  EXPECT_EQ(listener->mSeen.size(), 2u);
}

// What the forwarding hook answers, set anew for each case.
bqresult sForwardResult = BQ_OK;
int sForwarded = 0;

TEST_F(ConsoleServiceTest, ParentForwardsContentWindowErrors) {
  ServicesHooks hooks = DefaultServicesHooks();
  hooks.forwardScriptErrorToContent = [](bqIScriptError*) {
    ++sForwarded;
    return sForwardResult;
  };
  SetServicesHooks(hooks);
  RefPtr<FakeScriptError> windowError = new FakeScriptError(u"content", 5);
  RefPtr<FakeScriptError> chromeError = new FakeScriptError(u"chrome", 0);
  // Each row pairs the hook's answer with the result LogMessage must return and whether the
  // message ends up in the local store.
  struct {
    bqIConsoleMessage* mMessage;
    bqresult mForward;
    bqresult mWant;
    bool mStored;
  } cases[] = {
      {windowError, BQ_OK, BQ_OK, false},
      {windowError, BQ_ERROR_NOT_AVAILABLE, BQ_OK, true},  // no content process for it
      {windowError, BQ_ERROR_UNEXPECTED, BQ_ERROR_UNEXPECTED, false},
      {chromeError, BQ_OK, BQ_OK, true},  // window 0 is never forwarded
  };
  for (const auto& c : cases) {
    // Empties the store between cases, so the size checked below is 0 or 1 for this case alone.
    EXPECT_EQ(mConsole->Reset(), BQ_OK);
    sForwardResult = c.mForward;
    EXPECT_EQ(mConsole->LogMessage(c.mMessage), c.mWant);
    EXPECT_EQ(Stored().size(), c.mStored ? 1u : 0u);
  }
  // The three rows with window 5 reach the hook; the row with window 0 does not.
  EXPECT_EQ(sForwarded, 3);
}

TEST_F(ConsoleServiceTest, PageMessagesLogAtTheMessagesLevel) {
  LogModuleManager::Init(0, nullptr);
  LogModule* pageMessages = LogModuleManager::GetModule("PageMessages");
  RefPtr<FakeScriptError> odd = new FakeScriptError(u"odd level", 0, 7);
  RefPtr<FakeScriptError> warning = new FakeScriptError(u"careful", 0, bqIConsoleMessage::warn);
  // The module's level, the message's level and the output mode together decide whether a line
  // appears. In the last row the module lets everything through, yet SuppressLog still keeps the
  // message out.
  struct {
    LogLevel mModuleLevel;
    bqIConsoleMessage* mMessage;
    bqIConsoleService::OutputMode mMode;
    const char* mExpected;  // null: nothing logged
  } cases[] = {
      {LogLevel::Info, odd, bqIConsoleService::OutputToLog, "I/PageMessages odd level"},
      {LogLevel::Warning, odd, bqIConsoleService::OutputToLog, nullptr},  // 7 is Info
      {LogLevel::Warning, warning, bqIConsoleService::OutputToLog, "W/PageMessages careful"},
      {LogLevel::Verbose, warning, bqIConsoleService::SuppressLog, nullptr},
  };
  for (const auto& c : cases) {
    pageMessages->SetLevel(c.mModuleLevel);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mConsole->LogMessageWithMode(c.mMessage, c.mMode), BQ_OK);
    const std::string output = ::testing::internal::GetCapturedStderr();
    if (c.mExpected) {
      EXPECT_NE(output.find(c.mExpected), std::string::npos) << output;
    } else {
      // Looks for the module name rather than the message text, so any line from this module fails
      // the case.
      EXPECT_EQ(output.find("PageMessages"), std::string::npos) << output;
    }
  }
  // The module belongs to the manager, not to this test, so a level left on would carry over into
  // later tests.
  pageMessages->SetLevel(LogLevel::Disabled);
}

using ConsoleServiceDeathTest = ConsoleServiceTest;

TEST_F(ConsoleServiceDeathTest, MainThreadOnlyOperationsAndUnknownTopics) {
  // The statement runs in a child process, so unmarking the main thread there does not affect the
  // tests that follow. The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        halvane::detail::UnmarkCurrentThreadAsMain();
        EXPECT_EQ(mConsole->Reset(), BQ_OK);
      },
      "HLV_RELEASE_ASSERT\\(BQ_IsMainThread\\(\\)\\)");
  // Observe is called on the concrete class; the cast relies on the service obtained in SetUp
  // being a bqConsoleService.
  RefPtr<bqConsoleService> concrete = static_cast<bqConsoleService*>(mConsole.get());
  EXPECT_DEATH((void)concrete->Observe(nullptr, "something-else", nullptr), "HLV_CRASH\\(\\)");
}

}  // namespace
}  // namespace halvane::testing
