// The methods through the background queue, the settling of their promises on the calling
// thread, the conversions of the results and the shutdown blockers.
#include <string>
#include <vector>

#include "dom/system/IOUtils.h"
#include "dom/system/SyncReadFile.h"
#include "dom/system/tests/SystemTestSupport.h"
#include "kelcom/services/bqObserverService.h"
#include "platform/wardlock3/pk11pub.h"

namespace halvane::dom {
namespace {

using halvane::io::testing::Narrow;
using halvane::io::testing::U;
using testing::RecordingPromise;

// Copies by length rather than up to a terminator, so zero bytes inside the data would survive. A
// null Data() is replaced by "", which only fits a length of 0.
std::string Bytes(const ScriptValue& aValue) {
  return std::string(aValue.mBuffer.Data() ? aValue.mBuffer.Data() : "",
                     size_t(aValue.mBuffer.Length()));
}

class IOUtilsTest : public testing::SystemTest {
 protected:
  // Several tests here advance shutdown phases, so each one starts from a reset observer service.
  // The base class comes first. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    SystemTest::SetUp();
    services::detail::ResetObserverServiceForTesting();
    ASSERT_EQ(WL_SUCCESS, Wardlock_NoDB_Init(nullptr));
  }
  std::string P(const std::string& aName) { return Narrow(Win(aName)); }
  // Shared by the calls that are not expected to report an error directly. Tests that examine such
  // an error pass a local object instead, so an earlier failure cannot be mistaken for theirs.
  DOMErrorResult mErr;
};

TEST_F(IOUtilsTest, ReadResolvesOnTheCallingThread) {
  Write("f", "0123456789");
  // Wait returns the recorded promise, and mValue is checked before it is dereferenced. On a
  // rejection the test stops there and prints the error text.
  RecordingPromise* whole = Wait(IOUtils::Read(Win("f"), {}, mErr));
  ASSERT_TRUE(whole->mValue) << whole->Error();
  EXPECT_EQ(ScriptValue::Kind::Uint8Array, whole->mValue->mKind);
  EXPECT_EQ("0123456789", Bytes(*whole->mValue));

  IOUtils::ReadOptions range;
  // Offset 3 with a limit of 2 takes the bytes at indexes 3 and 4 of "0123456789", which are '3'
  // and '4'.
  range.mOffset = 3;
  range.mMaxBytes = 2;
  EXPECT_EQ("34", Bytes(*Wait(IOUtils::Read(Win("f"), range, mErr))->mValue));

  // maxBytes 0 resolves at once, without opening anything.
  IOUtils::ReadOptions none;
  none.mMaxBytes = 0;
  // The file does not exist, so an attempt to open it would reject with NotFoundError, as the
  // first row of the next test shows.
  RefPtr<IOUtilsPromise> empty = IOUtils::Read(Win("missing"), none, mErr);
  // Recorded is used instead of Wait, because the promise has to be settled already when Read
  // returns.
  ASSERT_TRUE(testing::Recorded(empty)->Settled());
  EXPECT_EQ(0u, testing::Recorded(empty)->mValue->mBuffer.Length());
  EXPECT_FALSE(mErr.Failed());
}

// Each row pins the exact text of one failure. Failures travel through the promise even when an
// argument is at fault, so the DOMErrorResult passed to the call must stay clear.
TEST_F(IOUtilsTest, FailuresReachTheScriptAsDOMExceptions) {
  struct Row {
    const char* mName;
    // Runs only in the loop below, so the table can refer to "f" before that file is written;
    // building the expected texts needs just its path.
    std::function<RefPtr<IOUtilsPromise>(DOMErrorResult&)> mCall;
    std::string mExpected;
  } rows[] = {
      {"missing file", [&](DOMErrorResult& e) { return IOUtils::Read(Win("missing"), {}, e); },
       "NotFoundError: Could not open `" + P("missing") +
           "': file does not exist (BQ_ERROR_FILE_NOT_FOUND)"},
      {"relative path", [&](DOMErrorResult& e) { return IOUtils::Read(U(u"rel\\a"), {}, e); },
       "OperationError: Could not read `rel\\a': could not parse path "
       "(BQ_ERROR_FILE_UNRECOGNIZED_PATH)"},
      {"maxBytes with decompress",
       [&](DOMErrorResult& e) {
         // Either option is accepted alone; it is the pair that is refused, and the file itself is
         // sound.
         IOUtils::ReadOptions options;
         options.mMaxBytes = 4;
         options.mDecompress = true;
         return IOUtils::Read(Win("f"), options, e);
       },
       "DataError: Could not read `" + P("f") +
           "': the `maxBytes' and `decompress' options are mutually exclusive "
           "(BQ_ERROR_UDEC_ILLEGALINPUT)"},
      {"move with a bad destination",
       [&](DOMErrorResult& e) { return IOUtils::Move(Win("f"), U(u"x/y"), false, e); },
       "OperationError: Could not move `" + P("f") +
           "' to `x/y': could not parse path (BQ_ERROR_FILE_UNRECOGNIZED_PATH)"},
      {"bad temporary path",
       [&](DOMErrorResult& e) {
         IOUtils::WriteOptions options;
         // A relative name cannot be parsed as a path. The write has to stop on it with the target
         // still intact, which the check of "f" after the loop confirms.
         options.mTmpPath = U(u"tmp");
         return IOUtils::WriteUTF8(Win("f"), bqCString("x"), options, e);
       },
       "OperationError: Could not write to `" + P("f") +
           "': Could not parse path of temp file `tmp' (BQ_ERROR_FILE_UNRECOGNIZED_PATH)"},
      {"create on an existing file",
       [&](DOMErrorResult& e) {
         IOUtils::WriteOptions options;
         // "f" exists by the time the row runs, so Create has to refuse instead of replacing it.
         options.mMode = WriteMode::Create;
         return IOUtils::WriteUTF8(Win("f"), bqCString("x"), options, e);
       },
       "NoModificationAllowedError: Could not write to `" + P("f") +
           "': refusing to overwrite file, `mode' is not \"overwrite\" "
           "(BQ_ERROR_FILE_ALREADY_EXISTS)"},
      {"writeJSON appending",
       [&](DOMErrorResult& e) {
         IOUtils::WriteOptions options;
         // This refusal carries no error code in parentheses, unlike the other rows. It must also
         // leave no file "j" behind.
         options.mMode = WriteMode::AppendOrCreate;
         return IOUtils::WriteJSON(Win("j"), bqString(u"{}"), options, e);
       },
       "NotSupportedError: Could not write to `" + P("j") +
           "': IOUtils.writeJSON does not support appending to files."},
      {"children of a file",
       [&](DOMErrorResult& e) { return IOUtils::GetChildren(Win("f"), false, e); },
       "InvalidAccessError: Could not get children of `" + P("f") +
           "': file is not a directory (BQ_ERROR_FILE_NOT_DIRECTORY)"},
      {"prefix with a separator",
       [&](DOMErrorResult& e) { return IOUtils::CreateUniqueFile(Win(""), U(u"a\\b"), 0644, e); },
       "OperationError: Could not create unique file: could not append prefix `a\\b' to parent `" +
           P("") + "' (BQ_ERROR_FILE_UNRECOGNIZED_PATH)"},
  };
  Write("f", "x");
  for (const Row& row : rows) {
    // A fresh object for each row keeps one row's failure out of the next row's check.
    DOMErrorResult err;
    RecordingPromise* promise = Wait(row.mCall(err));
    ASSERT_NE(promise, nullptr) << row.mName;
    EXPECT_FALSE(err.Failed()) << row.mName;
    EXPECT_TRUE(promise->mRejected) << row.mName;
    EXPECT_EQ(row.mExpected, promise->Error()) << row.mName;
  }
  // The refused move and writes must have left the content alone, and the refused JSON append must
  // not have created its target.
  EXPECT_EQ("x", Read("f"));
  EXPECT_FALSE(HostExists("j"));
}

TEST_F(IOUtilsTest, ResultsConvertByTheirTables) {
  Write("ascii", "plain text");
  // The first three bytes are the UTF-8 byte order mark, then come é (two bytes), t and é. The
  // eight bytes must turn into three UTF-16 units, with the mark gone.
  Write("bom", "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9");
  Write("bomonly", "\xEF\xBB\xBF");
  Write("attrs", "a");

  RecordingPromise* ascii = Wait(IOUtils::ReadUTF8(Win("ascii"), false, mErr));
  EXPECT_EQ(ScriptValue::Kind::Latin1Buffer, ascii->mValue->mKind);  // handed over, not copied
  EXPECT_EQ("plain text", Bytes(*ascii->mValue));
  RecordingPromise* bom = Wait(IOUtils::ReadUTF8(Win("bom"), false, mErr));
  // Text outside ASCII has to be converted, so it arrives as a String and not as the Latin1Buffer
  // that the ASCII file gives.
  ASSERT_EQ(ScriptValue::Kind::String, bom->mValue->mKind);
  EXPECT_EQ(bqString(u"\u00e9t\u00e9"), bom->mValue->mString);
  RecordingPromise* bomOnly = Wait(IOUtils::ReadUTF8(Win("bomonly"), false, mErr));
  // Nothing is left once the mark is dropped. Only the empty text is pinned here, not the kind of
  // the value.
  EXPECT_TRUE(bomOnly->mValue->mString.IsEmpty());

  RecordingPromise* stat = Wait(IOUtils::Stat(Win("ascii"), mErr));
  ASSERT_TRUE(stat->mValue);
  EXPECT_EQ(bqString(u"regular"), stat->mValue->Find("type")->mString);
  EXPECT_EQ(10, stat->mValue->Find("size")->mInt32);
  EXPECT_EQ(Win("ascii"), stat->mValue->Find("path")->mString);
  // These values depend on the run and the machine, so only their presence is checked.
  for (const char* member : {"lastAccessed", "lastModified", "permissions"}) {
    EXPECT_NE(nullptr, stat->mValue->Find(member)) << member;
  }

  // A time outside 32 bits arrives as a double.
  const int64_t late = int64_t(1) << 42;
  // The promise resolves with the time that was set. 2^42 is far above INT32_MAX but below 2^53,
  // so a double holds it exactly and the comparison needs no tolerance.
  RecordingPromise* time = Wait(IOUtils::SetModificationTime(Win("ascii"), late, mErr));
  ASSERT_EQ(ScriptValue::Kind::Double, time->mValue->mKind) << time->Error();
  EXPECT_EQ(double(late), time->mValue->mDouble);
  // The two sides of the limit: 2^31 is 2147483648, one more than INT32_MAX, and becomes a double,
  // while INT32_MAX itself still fits an int32.
  EXPECT_EQ(ScriptValue::Kind::Double, ScriptValue::Number(uint64_t(1) << 31).mKind);
  EXPECT_EQ(ScriptValue::Kind::Int32, ScriptValue::Number(uint64_t(INT32_MAX)).mKind);

  IOUtils::WindowsFileAttributes all;
  // All three are set first, so that the second call below has something to clear and something to
  // leave alone.
  all.mHidden = all.mReadOnly = all.mSystem = true;
  ASSERT_TRUE(Wait(IOUtils::SetWindowsAttributes(Win("attrs"), all, false, mErr))->mValue);
  RecordingPromise* attributes = Wait(IOUtils::GetWindowsAttributes(Win("attrs"), mErr));
  for (const char* member : {"hidden", "readOnly", "system"}) {
    EXPECT_TRUE(attributes->mValue->Find(member)->mBool) << member;
  }
  // mHidden is not assigned, which means "leave as is"; an explicit false means "clear". Treating
  // the two alike would lose the hidden attribute.
  IOUtils::WindowsFileAttributes clearSome;
  clearSome.mReadOnly = false;
  clearSome.mSystem = false;
  ASSERT_TRUE(Wait(IOUtils::SetWindowsAttributes(Win("attrs"), clearSome, false, mErr))->mValue);
  attributes = Wait(IOUtils::GetWindowsAttributes(Win("attrs"), mErr));
  EXPECT_TRUE(attributes->mValue->Find("hidden")->mBool);  // untouched
  EXPECT_FALSE(attributes->mValue->Find("readOnly")->mBool);
  EXPECT_FALSE(attributes->mValue->Find("system")->mBool);

  MakeDir("empty");
  RecordingPromise* children = Wait(IOUtils::GetChildren(Win("empty"), false, mErr));
  // An empty directory still gives an array, so a caller can iterate over the result without a
  // special case.
  EXPECT_EQ(ScriptValue::Kind::StringArray, children->mValue->mKind);
  EXPECT_TRUE(children->mValue->mStrings.empty());

  RecordingPromise* digest =
      Wait(IOUtils::ComputeHexDigest(Win("ascii"), HashAlgorithm::Sha256, mErr));
  ASSERT_EQ(ScriptValue::Kind::String, digest->mValue->mKind) << digest->Error();
  // SHA-256 yields 32 bytes, and each is written as two hex digits.
  EXPECT_EQ(64u, digest->mValue->mString.Length());
}

TEST_F(IOUtilsTest, WritesThroughTheQueue) {
  Write("doc", "old");
  IOUtils::WriteOptions options;
  // With both options set, three names show the outcome: "doc" holds the new bytes, "doc.bak" the
  // replaced ones, and "doc.tmp" is gone again.
  options.mTmpPath = Win("doc.tmp");
  options.mBackupFile = Win("doc.bak");
  const uint8_t data[] = {'n', 'e', 'w', '!'};
  RecordingPromise* write = Wait(IOUtils::Write(Win("doc"), data, options, mErr));
  ASSERT_TRUE(write->mValue) << write->Error();
  EXPECT_EQ(4, write->mValue->mInt32);
  EXPECT_EQ("new!", Read("doc"));
  EXPECT_EQ("old", Read("doc.bak"));
  EXPECT_FALSE(HostExists("doc.tmp"));

  // {"a":"é"}: nine UTF-16 units, ten UTF-8 bytes.
  RecordingPromise* json =
      Wait(IOUtils::WriteJSON(Win("j"), bqString(u"{\"a\":\"\u00e9\"}"), {}, mErr));
  ASSERT_TRUE(json->mValue) << json->Error();
  // jsonLength counts UTF-16 units and size counts bytes written. The é is one unit but two bytes,
  // so the numbers differ by one; plain ASCII text could not tell the members apart.
  EXPECT_EQ(9, json->mValue->Find("jsonLength")->mInt32);
  EXPECT_EQ(10, json->mValue->Find("size")->mInt32);
  RecordingPromise* back = Wait(IOUtils::ReadJSON(Win("j"), false, mErr));
  ASSERT_EQ(ScriptValue::Kind::String, back->mValue->mKind);
  EXPECT_EQ(bqString(u"{\"a\":\"\u00e9\"}"), back->mValue->mString);

  // The components after the first are appended one by one. The missing directories x and x\y are
  // created, but the last component is only named, so z.txt must not exist afterwards.
  RecordingPromise* directory =
      Wait(IOUtils::GetFile({Win(""), U(u"x"), U(u"y"), U(u"z.txt")}, mErr));
  ASSERT_EQ(ScriptValue::Kind::File, directory->mValue->mKind) << directory->Error();
  EXPECT_TRUE(HostExists("x/y"));
  EXPECT_FALSE(HostExists("x/y/z.txt"));
}

TEST_F(IOUtilsTest, AGlobalTornDownMeanwhileSettlesNothing) {
  Write("f", "x");
  RefPtr<IOUtilsPromise> first = IOUtils::Read(Win("f"), {}, mErr);
  // This comes in time because the promise is settled on this thread, which has processed no
  // events since Read returned.
  testing::Recorded(first)->mAlive = false;
  // The queue is serial: once the second is settled the first consumer has run too.
  Wait(IOUtils::Exists(Win("f"), mErr));
  EXPECT_FALSE(testing::Recorded(first)->Settled());
}

TEST_F(IOUtilsTest, WorkQueuedBeforeAPhaseFinishesBeforeItEnds) {
  std::vector<std::string> events;
  // Events are noted from both the queue's thread and the main thread, so the vector needs a lock.
  halvane::detail::MutexImpl eventsLock;
  auto note = [&](const char* aEvent) {
    halvane::detail::MutexAutoLock lock(eventsLock);
    events.push_back(aEvent);
  };
  // A task that waits for a gate opened by a main-thread event, which only runs while the
  // phase spins the main thread.
  std::atomic<bool> gate{false};
  {
    // The inner block ends the guard's life before the phase is advanced, so the test does not
    // hold on to the state while shutdown runs.
    std::unique_ptr<IOUtils::StateGuard> state = IOUtils::AcquireState();
    ASSERT_TRUE(state);
    // Acquired on the main thread, the state already has its blockers registered. The worker test
    // further down finds Uninitialized instead.
    EXPECT_EQ(IOUtils::ShutdownBlockerStatus::Initialized, (*state)->mBlockerStatus);
    (void)(*state)->mEventQueue->Dispatch<IOOk>([&]() -> IOResult<IOOk> {
      // Blocks the queue while the gate is false and returns at once if it is already open, so it
      // does not matter which side gets there first.
      gate.wait(false);
      note("task done");
      return IOOk{};
    });
  }
  ASSERT_EQ(BQ_OK, DispatchToMainThread(NewRunnableFunction("open the gate", [&] {
              // Noted before the gate opens, which fixes "gate opened" ahead of "task done". The
              // store must also precede notify_all, since a woken waiter looks at the value again.
              note("gate opened");
              gate = true;
              gate.notify_all();
            })));
  // Must not return before the task is done, or the third event would overtake the second. If it
  // blocked without running main-thread events, the gate would stay shut and the test would hang.
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdown);
  note("profile-before-change over");
  EXPECT_EQ((std::vector<std::string>{"gate opened", "task done", "profile-before-change over"}),
            events);

  // Still accepting work after the first phase.
  Write("f", "x");
  EXPECT_TRUE(Wait(IOUtils::Exists(Win("f"), mErr))->mValue->mBool);
  // Deliberately not waited for: the next phase has to settle it.
  RefPtr<IOUtilsPromise> queued = IOUtils::Exists(Win("f"), mErr);

  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::AppShutdownTelemetry);
  // No Wait here, since advancing the phase alone must have finished the queued request and
  // settled its promise.
  EXPECT_TRUE(testing::Recorded(queued)->Settled());
  RecordingPromise* refused = Wait(IOUtils::Exists(Win("f"), mErr));
  EXPECT_EQ("AbortError: IOUtils: Shutting down and refusing additional I/O tasks (BQ_ERROR_ABORT)",
            refused->Error());
  DOMErrorResult getter;
  // The getter returns no promise, so its failure is reported through the DOMErrorResult, together
  // with a null client.
  EXPECT_EQ(nullptr, IOUtils::GetPhaseClient(IOUtils::ShutdownPhase::SendTelemetry, getter));
  EXPECT_STREQ("AbortError", getter.Name());
  EXPECT_EQ(bqCString("IOUtils: profileBeforeChange phase has already finished"), getter.Message());

  // The last phase finds the queue gone and lets go at once.
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::KelcomWillShutdown);
}

// Jumps straight to the last phase. A request queued earlier must still be finished by then, and
// later ones must be rejected.
TEST_F(IOUtilsTest, WithoutTheTelemetryPhaseTheLastPhaseRunsEveryBlocker) {
  Write("f", "x");
  RefPtr<IOUtilsPromise> queued = IOUtils::Exists(Win("f"), mErr);
  DOMErrorResult err;
  bqCOMPtr<bqIAsyncShutdownClient> client =
      IOUtils::GetPhaseClient(IOUtils::ShutdownPhase::ProfileBeforeChange, err);
  ASSERT_NE(client, nullptr);
  bqString name;
  ASSERT_EQ(BQ_OK, client->GetName(name));
  EXPECT_EQ(U(u"IOUtils: waiting for profileBeforeChange IO to complete"), name);
  AppShutdown::AdvanceShutdownPhase(ShutdownPhase::KelcomWillShutdown);
  EXPECT_TRUE(testing::Recorded(queued)->Settled());
  EXPECT_TRUE(Wait(IOUtils::Exists(Win("f"), mErr))->mRejected);
}

TEST_F(IOUtilsTest, WithoutAShutdownServiceRequestsStillWork) {
  // At this point in shutdown no blockers can be registered. File requests must go on working
  // regardless, and only the request for a phase client fails.
  AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::KelcomShutdownFinal);
  Write("f", "x");
  EXPECT_TRUE(Wait(IOUtils::Exists(Win("f"), mErr))->mValue->mBool);
  DOMErrorResult err;
  EXPECT_EQ(nullptr, IOUtils::GetPhaseClient(IOUtils::ShutdownPhase::ProfileBeforeChange, err));
  EXPECT_EQ(bqCString("IOUtils: could not register shutdown blockers"), err.Message());
}

TEST_F(IOUtilsTest, RequestsFromAWorkerSettleThereAndInstallNoBlockers) {
  Write("f", "x");
  bqCOMPtr<bqIThread> worker;
  ASSERT_EQ(BQ_OK, BQ_NewNamedThread(bqCString("IOUtils worker"), getter_AddRefs(worker)));
  // Lives outside both runnables because the first one fills it and the second one reads it. Both
  // go to the same thread in this order, so it is set when the second starts.
  RefPtr<IOUtilsPromise> promise;
  std::atomic<bool> onWorker{false};
  ASSERT_EQ(BQ_OK, worker->Dispatch(NewRunnableFunction("request",
                                                        [&] {
                                                          DOMErrorResult err;
                                                          promise = IOUtils::Exists(Win("f"), err);
                                                        }),
                                    0));
  ASSERT_EQ(BQ_OK,
            worker->Dispatch(NewRunnableFunction("wait",
                                                 [&] {
                                                   (void)SpinEventLoopUntil("worker", [&] {
                                                     // The result comes back to the worker as an event,
                                                     // so the worker has to spin its own loop or the
                                                     // promise would never settle.
                                                     return testing::Recorded(promise)->Settled();
                                                   });
                                                   // Set before the wake-up is sent, so that the main
                                                   // thread finds the condition true when the empty
                                                   // event makes it look again.
                                                   onWorker = true;
                                                   (void)DispatchToMainThread(NewRunnableFunction(
                                                       "wake", [] {}));  // only a wake-up
                                                 }),
                             0));
  ASSERT_TRUE(SpinEventLoopUntil("worker settled", [&] { return onWorker.load(); }));
  EXPECT_TRUE(testing::Recorded(promise)->mValue->mBool);
  // The state is inspected off the main thread, because acquiring it on the main thread could
  // itself install the blockers whose absence is being checked.
  testing::RunOffMain([] {
    std::unique_ptr<IOUtils::StateGuard> state = IOUtils::AcquireState();
    ASSERT_TRUE(state);
    EXPECT_EQ(IOUtils::ShutdownBlockerStatus::Uninitialized, (*state)->mBlockerStatus);
  });
  ASSERT_EQ(BQ_OK, worker->Shutdown());
}

using IOUtilsInvariantDeathTest = IOUtilsTest;

// Each statement breaks one precondition. The expected texts are regular expressions, so the
// parentheses of the asserted conditions are escaped.
TEST_F(IOUtilsInvariantDeathTest, BrokenInvariantsStopWithTheirReasons) {
  DOMErrorResult err;
  // The test body runs on the main thread, which is exactly where synchronous reading is
  // forbidden.
  EXPECT_DEATH((void)IOUtils::OpenFileForSyncReading(Win("f"), err),
               "HLV_RELEASE_ASSERT\\(!BQ_IsMainThread\\(\\)\\)");
  // The last phase serves as the upper bound and has no client to hand out, so asking for it is a
  // programming error and not a script error.
  EXPECT_DEATH((void)IOUtils::GetPhaseClient(IOUtils::ShutdownPhase::KelcomWillShutdown, err),
               "aPhase < IOUtils::ShutdownPhase::KelcomWillShutdown");
  // The capacity is 4, so a length of 4 would be the largest allowed and 5 has to stop the
  // process.
  EXPECT_DEATH(
      {
        IOResult<ScriptBuffer> buffer = ScriptBuffer::Create(BufferKind::Uint8Array, 4);
        buffer.Value().SetLength(5);
      },
      "HLV_RELEASE_ASSERT\\(aNewLength <= mCapacity\\)");
}

TEST(IOUtilsDeathTest, UseOutsideTheParentProcessStopsTheProcess) {
  // Starts from the current hooks and changes just one, so the others keep working. The guard
  // limits the override to this test's scope.
  IOUtilsScriptHooks hooks = GetIOUtilsScriptHooks();
  hooks.isParentProcess = [] { return false; };
  AutoSeamOverride<IOUtilsScriptHooks> guard(IOUtilsScriptSeam(), hooks);
  DOMErrorResult err;
  EXPECT_DEATH((void)IOUtils::Exists(U(u"C:\\x"), err),
               "IOUtils can only be used in the parent process.");
}

}  // namespace
}  // namespace halvane::dom
