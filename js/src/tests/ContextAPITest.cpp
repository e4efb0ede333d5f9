#include "js/src/public/ContextAPI.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "js/src/public/ErrorAPI.h"
#include "js/src/public/ExceptionAPI.h"
#include "js/src/public/PropertyAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/public/ScriptAPI.h"
#include "js/src/vm/EngineThread.h"
#include "js/src/tests/EmbeddingTestSupport.h"

namespace {

using js::test::RealmTest;

using ContextAPITest = js::test::GlobalTest;

constexpr char kDeepRecursion[] = "(() => { function f(n) { return f(n + 1) + 1 } f(0) })()";

TEST_F(ContextAPITest, DeepRecursionIsAnErrorNotACrash) {
  EXPECT_EQ(Run(kDeepRecursion), "error: InternalError: too much recursion");
  // The context works on afterwards.
  EXPECT_EQ(Run("1 + 1"), "2");
}

// A worker's context: its own runtime under the main one, its own stack quota, its own global.
struct WorkerRun {
  JSRuntime* parent = nullptr;
  std::string result;
};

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
  js::Realm* realm = nullptr;
  JSObject* global = JS::NewGlobalObjectWithClass(cx, nullptr, nullptr, {}, &realm);
  if (!global) {
    JS::Value exception;
    bool fetched = JS::FetchPendingException(cx, &exception);
    JS::ClearPendingException(cx);
    JSString* text = fetched ? js::ConvertValueToString(cx, exception) : nullptr;
    run->result = "no global: " + (text ? js::StringToUtf8(text) : std::string("no exception"));
  } else {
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
      run->result = text ? js::StringToUtf8(text) : "no exception";
    }
  }
  RealmTest::StopContext(cx, realm ? std::vector<js::Realm*>{realm} : std::vector<js::Realm*>{});
  return 0;
}

TEST_F(ContextAPITest, AWorkerThreadHasItsOwnContextAndStackQuota) {
  WorkerRun run;
  run.parent = JS::GetParentRuntimeOrSelf(mCx);
  js::EngineThread thread(4 * 1024 * 1024);
  ASSERT_TRUE(thread.Create(RunOnWorker, &run));
  thread.Join();
  EXPECT_EQ(run.result, "InternalError: too much recursion");
  EXPECT_EQ(Run("'main still runs'"), "main still runs");
}

std::atomic<int> sTicks{0};
bool sStopRequested = false;

bool Tick(JSContext* aCx, unsigned, JS::Value* aVp) {
  if (++sTicks == 100) JS::RequestInterruptCallback(aCx);
  aVp[0] = JS::UndefinedValue();
  return true;
}

bool StopScript(JSContext*) {
  sStopRequested = true;
  return false;
}

TEST_F(ContextAPITest, TheInterruptCallbackStopsALoop) {
  ASSERT_TRUE(JS::AppendInterruptCallback(mCx, StopScript));
  ASSERT_NE(JS::DefineFunctionByName(mCx, mGlobal, "tick", Tick, 0, 0), nullptr);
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
  mCx->SetStatus(js::ExceptionStatus::None);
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
  EXPECT_FALSE(JS::DescribeScriptedCaller(mCx, &sCaller));
}

}  // namespace
