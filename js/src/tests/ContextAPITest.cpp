/*
 * Exercises the embedding's per-context and per-runtime settings against a live engine, mostly by
 * changing a setting, running a script or a check, and reading the effect back. Native functions
 * and interrupt callbacks receive no test object, so they report through file-level statics that
 * the test body reads afterwards. The worker test instead passes a struct to a second thread and
 * reads it after the join. Settings that a test changes stay in force for the rest of its body, so
 * the order of steps, and of rows in the tables, matters.
 */
#include "js/src/public/ContextAPI.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>

#include "js/src/public/ErrorAPI.h"
#include "js/src/public/ExceptionAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/public/ScriptAPI.h"
#include "js/src/vm/CompactLocale.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EngineThread.h"
#include "js/src/tests/EmbeddingTestSupport.h"

namespace {

using js::test::RealmTest;

using ContextAPITest = js::test::GlobalTest;

// There is no base case, and the addition after the inner call keeps each caller's frame alive, so
// the script can end only when the stack quota runs out.
constexpr char kDeepRecursion[] = "(() => { function f(n) { return f(n + 1) + 1 } f(0) })()";

TEST_F(ContextAPITest, DeepRecursionIsAnErrorNotACrash) {
  EXPECT_EQ(Run(kDeepRecursion), "error: InternalError: too much recursion");
  // The context works on afterwards.
  EXPECT_EQ(Run("1 + 1"), "2");
}

// A worker's context: its own runtime under the main one, its own stack quota, its own global.
struct WorkerRun {
  // Set before the thread starts. The worker then writes result, and the main thread reads it only
  // after Join, so neither field needs a lock.
  JSRuntime* parent = nullptr;
  std::string result;
};

// The thread's return value is 0 on every path; success and failure are told apart only by
// run->result.
unsigned RunOnWorker(void* aData) {
  auto* run = static_cast<WorkerRun*>(aData);
  JSContext* cx = RealmTest::StartContext(run->parent);
  if (!cx) {
    run->result = "no context";
    return 0;
  }
  // A quarter of the thread's stack: the sanitizers' larger frames still leave room to make the
  // global.
  JS::SetStackQuotas(cx, 1024 * 1024, 0, 0);
  // Stays null when no global could be made; StopContext then gets an empty realm list.
  js::Realm* realm = nullptr;
  JSObject* global = JS::NewGlobalObjectWithClass(cx, nullptr, nullptr, {}, &realm);
  if (!global) {
    JS::Value exception;
    // The exception is copied out before it is cleared, and cleared before the conversion, so the
    // conversion to text starts with nothing pending. A failed conversion gives null and is
    // reported like a missing exception.
    bool fetched = JS::FetchPendingException(cx, &exception);
    JS::ClearPendingException(cx);
    JSString* text = fetched ? js::ConvertValueToString(cx, exception) : nullptr;
    run->result = "no global: " + (text ? js::StringToUtf8(text) : std::string("no exception"));
  } else {
    // The realm is entered only for this block, so it has been left again by the time StopContext
    // receives it below.
    JS::AutoObjectRealm entered(cx, global);
    JS::CompileOptions options;
    options.fileName = "worker.js";
    JS::Value result;
    if (JS::EvaluateUtf8(cx, options, kDeepRecursion, strlen(kDeepRecursion), &result)) {
      run->result = "no error";
    } else {
      JS::Value exception;
      bool fetched = JS::FetchPendingException(cx, &exception);
      JS::ClearPendingException(cx);
      JSString* text = fetched ? js::ConvertValueToString(cx, exception) : nullptr;
      // Unlike the text from Run, this has no "error: " prefix, which is why the two recursion
      // tests expect different strings.
      run->result = text ? js::StringToUtf8(text) : "no exception";
    }
  }
  RealmTest::StopContext(cx, realm ? std::vector<js::Realm*>{realm} : std::vector<js::Realm*>{});
  return 0;
}

TEST_F(ContextAPITest, AWorkerThreadHasItsOwnContextAndStackQuota) {
  WorkerRun run;
  run.parent = JS::GetParentRuntimeOrSelf(mCx);
  // The stack is 4 MiB and the worker's quota 1 MiB. Change the two together: the quota must run
  // out well before the real stack does, or the recursion would overflow natively instead of
  // raising an error.
  js::EngineThread thread(4 * 1024 * 1024);
  ASSERT_TRUE(thread.Create(RunOnWorker, &run));
  // The worker writes into run, which lives in this stack frame, so the join must come before the
  // result is read and before the frame ends.
  thread.Join();
  EXPECT_EQ(run.result, "InternalError: too much recursion");
  EXPECT_EQ(Run("'main still runs'"), "main still runs");
}

std::atomic<int> sTicks{0};
bool sStopRequested = false;

bool Tick(JSContext* aCx, unsigned, JS::Value* aVp) {
  // The equality makes call 100 the only one that requests the interrupt. The call itself still
  // succeeds; the loop is stopped at a later interrupt check.
  if (++sTicks == 100) JS::RequestInterruptCallback(aCx);
  aVp[0] = JS::UndefinedValue();
  return true;
}

// Returning false ends the running script, while returning true, as CountRun does, lets it go on.
bool StopScript(JSContext*) {
  sStopRequested = true;
  return false;
}

TEST_F(ContextAPITest, TheInterruptCallbackStopsALoop) {
  ASSERT_TRUE(JS::AppendInterruptCallback(mCx, StopScript));
  ASSERT_NE(JS::DefineFunctionByName(mCx, mGlobal, "tick", Tick, 0, 0), nullptr);
  // StopScript would make this check fail if it ran, so success here shows that appending a
  // callback does not trigger it.
  EXPECT_TRUE(JS::CheckInterrupt(mCx));
  sTicks = 0;
  JS::CompileOptions options;
  options.fileName = "loop.js";
  const char kLoop[] = "try { for (;;) tick() } catch (e) { globalThis.caught = true }";
  JS::Value result;
  EXPECT_FALSE(JS::EvaluateUtf8(mCx, options, kLoop, strlen(kLoop), &result));
  EXPECT_TRUE(sStopRequested);
  // Stopped, not thrown: nothing is pending and the catch never ran.
  EXPECT_FALSE(JS::IsExceptionPending(mCx));
  // The stop leaves its mark in the context's status although no exception is pending; the status
  // is reset before Run executes another script.
  mCx->SetStatus(js::ExceptionStatus::None);
  // A lower bound, since the loop may tick again between the request and the check that honours
  // it.
  EXPECT_GE(sTicks.load(), 100);
  EXPECT_EQ(Run("typeof caught"), "undefined");
}

JS::ScriptedCallerInfo sCaller;
bool sHadCaller = false;

bool RecordCaller(JSContext* aCx, unsigned, JS::Value* aVp) {
  sHadCaller = JS::DescribeScriptedCaller(aCx, &sCaller);
  aVp[0] = JS::UndefinedValue();
  return true;
}

TEST_F(ContextAPITest, CompileOptionsReachReportsAndTheScriptedCaller) {
  ASSERT_NE(JS::DefineFunctionByName(mCx, mGlobal, "where", RecordCaller, 0, 0), nullptr);
  JS::CompileOptions options;
  options.fileName = "page.js";
  options.lineno = 10;
  options.column = 5;
  const char kText[] = "\n  where();\nglobalThis.err = new Error('here');";
  JS::Value result;
  ASSERT_TRUE(JS::EvaluateUtf8(mCx, options, kText, strlen(kText), &result));
  ASSERT_TRUE(sHadCaller);
  EXPECT_EQ(sCaller.fileName, "page.js");
  EXPECT_EQ(sCaller.line, 11u);
  EXPECT_EQ(sCaller.column, 3u);

  JS::Value err;
  ASSERT_TRUE(JS::GetObjectPropertyByName(mCx, mGlobal, "err", &err));
  JS::ErrorReportHolder holder;
  ASSERT_TRUE(JS::ErrorReportFromErrorObject(mCx, err.ToObjectOrNull(), &holder));
  EXPECT_STREQ(holder.report()->fileName, "page.js");
  EXPECT_EQ(holder.report()->lineNumber, 12u);
  // No script is running any more, so there is no caller to describe.
  EXPECT_FALSE(JS::DescribeScriptedCaller(mCx, &sCaller));
}

TEST_F(ContextAPITest, StackQuotasOfTheThreeKinds) {
  struct Row {
    size_t system, trusted, untrusted;
    // The quota each limit ends up with (0: no limit).
    size_t expected[3];
  };
  // A zero quota takes the value of the kind before it: untrusted falls back to trusted, and
  // trusted to system. With {0, 128 KiB, 0} the system kind has no limit and both script kinds get
  // 128 KiB.
  const Row rows[] = {
      {256 * 1024, 0, 0, {256 * 1024, 256 * 1024, 256 * 1024}},
      {0, 0, 0, {0, 0, 0}},
      {0, 128 * 1024, 0, {0, 128 * 1024, 128 * 1024}},
      {512 * 1024, 256 * 1024, 128 * 1024, {512 * 1024, 256 * 1024, 128 * 1024}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.system);
    JS::SetStackQuotas(mCx, row.system, row.trusted, row.untrusted);
    for (size_t kind = 0; kind < 3; ++kind) {
      // The column order of expected must match the numbering of StackKind, because the index is
      // cast straight to the kind.
      uintptr_t limit = mCx->StackLimit(js::StackKind(kind));
      if (!row.expected[kind]) {
        EXPECT_EQ(limit, 0u) << "kind " << kind;
        continue;
      }
      // The quota below the base, to within the few bytes the limit keeps for the check itself.
      intptr_t quota = intptr_t(mCx->NativeStackBase() - limit);
      EXPECT_NEAR(double(quota), double(row.expected[kind]), 2.0) << "kind " << kind;
    }
  }
  // The last row leaves only 128 KiB for untrusted script, so the quotas are raised to 1 MiB
  // again.
  JS::SetStackQuotas(mCx, 1 << 20, 0, 0);
}

TEST_F(ContextAPITest, StackKindIsTrustedOutsideRealmsAndForTrustedPrincipals) {
  EXPECT_EQ(JS::CurrentStackKind(mCx), js::StackKind::UntrustedScript);
  {
    JS::AutoMaybeRealm none(mCx, nullptr);
    EXPECT_EQ(JS::CurrentStackKind(mCx), js::StackKind::TrustedScript);
  }
  // Only the address identifies the principals here; the value 0 is irrelevant. Being static, it
  // stays valid after the test body returns.
  static const int kPrincipals = 0;
  mCx->runtime()->trustedPrincipals = &kPrincipals;
  NewGlobal({}, &kPrincipals);
  EXPECT_EQ(JS::CurrentStackKind(mCx), js::StackKind::TrustedScript);
  mCx->runtime()->trustedPrincipals = nullptr;
}

int sCallbackRuns = 0;
bool CountRun(JSContext*) {
  ++sCallbackRuns;
  return true;
}

TEST_F(ContextAPITest, InterruptsRunCallbacksOnlyWhenRequestedAndNotSuspended) {
  sCallbackRuns = 0;
  ASSERT_TRUE(JS::AppendInterruptCallback(mCx, CountRun));
  EXPECT_TRUE(JS::CheckInterrupt(mCx));
  EXPECT_EQ(sCallbackRuns, 0);

  // Suspending returns the earlier state: false the first time, true the second. Restoring with
  // the first answer therefore lifts the suspension despite the two calls.
  bool previous = JS::SuspendInterruptCallbacks(mCx);
  EXPECT_FALSE(previous);
  EXPECT_TRUE(JS::SuspendInterruptCallbacks(mCx));
  JS::RequestUrgentInterrupt(mCx);
  EXPECT_TRUE(JS::CheckInterrupt(mCx));
  EXPECT_EQ(sCallbackRuns, 0);
  JS::RestoreInterruptCallbacks(mCx, previous);

  JS::RequestUrgentInterrupt(mCx);
  EXPECT_TRUE(JS::CheckInterrupt(mCx));
  // One run after two requests: the one made during the suspension does not add a second run.
  EXPECT_EQ(sCallbackRuns, 1);
}

// The returned text belongs to the caller and is freed here once it has been copied.
std::string LocaleText(JSContext* aCx) {
  char* text = JS::GetRuntimeDefaultLocale(aCx);
  std::string result = text ? text : "<null>";
  js_free(text);
  return result;
}

// Builds the expected tag independently, as language, then script and region where present, joined
// by hyphens.
std::string SystemLocaleText() {
  js::CompactLocale locale = js::DefaultCompactLocale();
  if (locale.IsUndetermined()) return "und-Zzzz-ZZ";
  std::string text(locale.Language());
  if (!locale.Script().empty()) text.append("-").append(locale.Script());
  if (!locale.Region().empty()) text.append("-").append(locale.Region());
  return text;
}

TEST_F(ContextAPITest, DefaultLocale) {
  JSRuntime* rt = mCx->runtime();
  EXPECT_EQ(LocaleText(mCx), SystemLocaleText());
  struct Row {
    const char* set;
    const char* read;
  };
  // Setting succeeds even for text that is no locale; it reads back as the undetermined tag. Only
  // null is refused, and that leaves the earlier locale, fr-CA below, in place.
  const Row rows[] = {
      {"en-US", "en-US"},
      {"zh-Hant-TW", "zh-Hant-TW"},
      {"de", "de"},
      {"und", "und-Zzzz-ZZ"},
      {"not a locale", "und-Zzzz-ZZ"},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(JS::SetRuntimeDefaultLocale(rt, row.set));
    EXPECT_EQ(LocaleText(mCx), row.read) << row.set;
  }
  ASSERT_TRUE(JS::SetRuntimeDefaultLocale(rt, "fr-CA"));
  EXPECT_FALSE(JS::SetRuntimeDefaultLocale(rt, nullptr));
  EXPECT_EQ(LocaleText(mCx), "fr-CA");
  JS::ResetRuntimeDefaultLocale(rt);
  EXPECT_EQ(LocaleText(mCx), SystemLocaleText());
}

TEST_F(ContextAPITest, ALocaleWithSpecialCaseMappingPopsTheFuseForGood) {
  JSRuntime* rt = mCx->runtime();
  ASSERT_TRUE(JS::SetRuntimeDefaultLocale(rt, "en-US"));
  EXPECT_TRUE(rt->fuses.defaultLocaleHasDefaultCaseMappingFuse.intact());
  ASSERT_TRUE(JS::SetRuntimeDefaultLocale(rt, "tr-TR"));
  EXPECT_FALSE(rt->fuses.defaultLocaleHasDefaultCaseMappingFuse.intact());
  ASSERT_TRUE(JS::SetRuntimeDefaultLocale(rt, "en-US"));
  EXPECT_FALSE(rt->fuses.defaultLocaleHasDefaultCaseMappingFuse.intact());
}

TEST_F(ContextAPITest, JitSettings) {
  using S = JS::JitSetting;
  struct Row {
    S key;
    uint32_t value;
    bool readable;
    uint32_t read;  // after the set
    bool discards;
  };
  // Rows run in order on one context, so some expectations depend on the row before.
  // OptimizingEnable ignores -1 and 2 and keeps the 0 set first; BaseRegForLocals ignores 9 and
  // keeps 1. By contrast, -1 puts the warm-up trigger at 100, and IcForceMegamorphic stores 5 as
  // 1.
  const Row rows[] = {
      {S::BaselineWarmUpTrigger, 50, true, 50, false},
      {S::BaselineWarmUpTrigger, uint32_t(-1), true, 100, false},
      {S::OptimizingEnable, 0, true, 0, false},
      {S::OptimizingEnable, uint32_t(-1), true, 0, false},
      {S::OptimizingEnable, 2, true, 0, false},
      {S::OptimizingEnable, 1, true, 1, false},
      {S::BaseRegForLocals, 0, true, 2, false},
      {S::BaseRegForLocals, 1, true, 1, false},
      {S::BaseRegForLocals, 9, true, 1, false},
      {S::IcForceMegamorphic, 5, true, 1, false},
      {S::IcForceMegamorphic, 0, true, 0, false},
      {S::BaselineEnable, 5, true, 1, false},
      {S::BaselineEnable, 0, true, 0, true},
      {S::BaselineEnable, 1, true, 1, true},
      {S::BaselineInterpreterEnable, 0, true, 0, true},
      {S::BaselineInterpreterEnable, 1, true, 1, false},
      {S::OffThreadCompilationEnable, 0, true, 0, false},
      {S::OffThreadCompilationEnable, 1, true, 1, false},
      {S::WasmBaseline, 0, true, 0, false},
      {S::WasmBaseline, 1, true, 1, false},
      {S::OptimizingGvnEnable, 0, false, 0, false},
      {S::JumpThreshold, 3, false, 0, false},
      {S(32), 1, false, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << uint32_t(row.key) << " = " << int32_t(row.value));
    // The test compares the change in the counter rather than its value, so discards from earlier
    // rows do not matter.
    uint64_t discards = JS::JitCodeDiscardCount();
    JS::SetJitSetting(mCx, uint32_t(row.key), row.value);
    EXPECT_EQ(JS::JitCodeDiscardCount() - discards, row.discards ? 1u : 0u);
    // No row expects 12345, so a getter that reported success without writing would be caught.
    uint32_t read = 12345;
    EXPECT_EQ(JS::GetJitSetting(mCx, uint32_t(row.key), &read), row.readable);
    if (row.readable) {
      EXPECT_EQ(read, row.read);
    }
  }
  JS::SetJitSetting(mCx, uint32_t(S::OffThreadCompilationEnable), 0);
  EXPECT_FALSE(JS::BaselineOffThreadCompilationEnabled(mCx->runtime()));
  // The setting switches off-thread compilation for both tiers, while this call turns it back on
  // for baseline alone.
  JS::SetBaselineOffThreadCompilation(mCx, true);
  EXPECT_TRUE(JS::BaselineOffThreadCompilationEnabled(mCx->runtime()));
  EXPECT_FALSE(JS::OptimizingOffThreadCompilationEnabled(mCx->runtime()));

  JS::ClearSpectreMitigations();
  for (uint32_t key = uint32_t(S::SpectreIndexMasking); key <= uint32_t(S::SpectreJitToCxxCalls);
       ++key) {
    // Starts at 1 so that the expected 0 must come from the getter.
    uint32_t read = 1;
    EXPECT_TRUE(JS::GetJitSetting(mCx, key, &read));
    EXPECT_EQ(read, 0u) << key;
  }
}

void* BeforeWait(uint8_t*) { return nullptr; }
void AfterWait(void*) {}

TEST_F(ContextAPITest, AtomicsWaitHooks) {
  JSRuntime* rt = mCx->runtime();
  // 32 is the largest memory size accepted; 33 stops the process below. The hooks must be both set
  // or both null.
  JS::SetAtomicsWaitHooks(rt, BeforeWait, AfterWait, 32);
  EXPECT_EQ(JS::GetBeforeWaitHook(rt), BeforeWait);
  JS::SetAtomicsWaitHooks(rt, nullptr, nullptr, 0);
  EXPECT_EQ(JS::GetAfterWaitHook(rt), nullptr);
  // A death test runs its statement in a child process, so the hooks in this process stay null.
  EXPECT_DEATH(JS::SetAtomicsWaitHooks(rt, BeforeWait, AfterWait, 33),
               "HLV_RELEASE_ASSERT\\(requiredMemory <= WAIT_CALLBACK_CLIENT_MAXMEM\\)");
  EXPECT_DEATH(JS::SetAtomicsWaitHooks(rt, BeforeWait, nullptr, 0),
               "HLV_RELEASE_ASSERT\\(\\(beforeWait == nullptr\\) == \\(afterWait == nullptr\\)\\)");
}

// True accepts the name; any name beginning with the five characters "/tmp/" is refused.
bool RefuseTmp(JSContext*, const char* aFileName) { return strncmp(aFileName, "/tmp/", 5) != 0; }

TEST_F(ContextAPITest, StoredSettingsAndTheFilenameValidator) {
  int privateData = 0;
  JS::SetContextPrivate(mCx, &privateData);
  EXPECT_EQ(JS::ContextPrivate(mCx), &privateData);
  JS::SetPageLoadHint(mCx, 1);
  EXPECT_EQ(JS::GetPageLoadHint(mCx), 1u);
  // The swap returns the previous value, so the second call both checks the stored 3 and puts 0
  // back.
  EXPECT_EQ(JS::SwapContextStateFlag(mCx, 3), 0);
  EXPECT_EQ(JS::SwapContextStateFlag(mCx, 0), 3);
  EXPECT_FALSE(JS::JobQueueDrainedHint(mCx));
  JS::SetJobQueueDrainedHint(mCx);
  EXPECT_TRUE(JS::JobQueueDrainedHint(mCx));
  JS::ClearJobQueueDrainedHint(mCx);
  EXPECT_FALSE(JS::JobQueueDrainedHint(mCx));
  JS::AssertContextOnOwningThread(mCx);

  JS::SetScriptFilenameValidator(RefuseTmp);
  EXPECT_TRUE(JS::ValidateScriptFilename(mCx, "/home/page.js"));
  EXPECT_FALSE(JS::ValidateScriptFilename(mCx, "/tmp/page.js"));
  EXPECT_EQ(PendingExceptionText(), "SyntaxError: unsafe filename: /tmp/page.js");
  // The byte 0xff never occurs in UTF-8, so the message carries a placeholder instead of the name.
  EXPECT_FALSE(JS::ValidateScriptFilename(mCx, "/tmp/\xff.js"));
  EXPECT_EQ(PendingExceptionText(), "SyntaxError: unsafe filename: (invalid UTF-8 filename)");
  // The validator is set without a context, so it is removed here rather than left for later
  // tests.
  JS::SetScriptFilenameValidator(nullptr);
}

TEST_F(ContextAPITest, NowMicrosecondsIsTheUnixTime) {
  // time() reads the kernel's coarse clock, which may lag the precise one by a tick: a second of
  // slack either way still tells Unix time from any other epoch or unit.
  int64_t before = int64_t(time(nullptr));
  int64_t now = JS::NowMicroseconds();
  int64_t after = int64_t(time(nullptr));
  // time() drops the fraction, so the true time may be almost a second past after; with the second
  // of slack that makes two. If both readings are 100, now must lie from 99000000 up to, but not
  // including, 102000000.
  EXPECT_GE(now, (before - 1) * 1000000);
  EXPECT_LT(now, (after + 2) * 1000000);
}

}  // namespace
