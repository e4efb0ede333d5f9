/*
 * Brings the engine up and down around each test, and runs script text for it. SetUp goes from
 * process-wide state to the context, its heap, the self-hosted code and last the realm, and notes
 * in mHeap and mStartedEngine how far it got. TearDown reads these and the null pointers to
 * release, in reverse, what was reached. Run evaluates text and, when that fails, returns what
 * TakePendingReport printed to a temporary file.
 */
#include "js/src/vm/tests/EngineFixture.h"

#include <stdio.h>
#include <string.h>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/EngineCells.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/build/NeighbourWiring.h"
#include "kelcom/diagnostics/Logging.h"

namespace js {

namespace {

class LoggingEnvironment : public testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
// The initializer registers the environment before main runs the tests; gtest owns the object from
// then on.
[[maybe_unused]] testing::Environment* const sLogging =
    testing::AddGlobalTestEnvironment(new LoggingEnvironment);

constexpr size_t kStackQuota = 1024 * 1024;

}  // namespace

void EngineFixture::SetUp() {
  // An engine that already runs is used as it is, and TearDown then leaves it running, since
  // mStartedEngine stays false.
  if (GetEngineLifecycleState() != EngineLifecycleState::Running) {
    const char* failure = JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No);
    ASSERT_EQ(failure, nullptr) << failure;
    mStartedEngine = true;
  }
  if (!SharedImmutableStringsCache::hasSingleton()) {
    ASSERT_TRUE(SharedImmutableStringsCache::initSingleton());
  }
  halvane::WireComponentManagerNeighbours();
  mCx = JS::CreateContext(0, nullptr);
  ASSERT_NE(mCx, nullptr);
  mCx->SetNativeStackQuota(kStackQuota, kStackQuota, kStackQuota);
  ASSERT_TRUE(gc::InitRuntimeHeap(mCx->runtime()));
  mHeap = true;
  ASSERT_TRUE(JS::InitSelfHostedCode(mCx, nullptr, 0, nullptr));
  mRealm = NewRealmWithGlobal(mCx);
  ASSERT_NE(mRealm, nullptr);
}

// gtest calls this even after a fatal failure in SetUp, so each step checks that its counterpart
// was reached. The realm goes before the last collection, and the heap before its context.
void EngineFixture::TearDown() {
  if (mCx) {
    if (mRealm) DestroyRealm(mCx, mRealm);
    if (mHeap) {
      JS::PrepareForFullGC(mCx);
      JS::NonIncrementalGC(mCx, JS::GCOptions::Shutdown, JS::GCReason::DESTROY_RUNTIME);
      gc::GCMarker* marker = mCx->runtime()->gc->marker;
      if (marker->isMarking()) marker->resetMarking();
      marker->finishCollection();
      FinishObjectModel(mCx->runtime());
      FinalizeAllStrings(mCx->runtime());
      gc::FinishRuntimeHeap(mCx->runtime());
    }
    JS::DestroyContext(mCx);
  }
  if (mStartedEngine) {
    JS::ShutDownEngine();
    ResetEngineLifecycleForTesting();
  }
}

std::string EngineFixture::Run(const char* aSource) {
  JS::CompileOptions options;
  options.fileName = "t.js";
  options.lineno = 1;
  JS::Value result;
  if (JS::EvaluateUtf8(mCx, options, aSource, strlen(aSource), &result)) return "";
  return TakePendingReport(mCx);
}

std::string TakePendingReport(JSContext* aCx) {
  if (!aCx->IsExceptionPending()) return "";
  FILE* file = tmpfile();
  if (!PrintAndClearPendingException(aCx, file)) {
    fclose(file);
    return "(stopped)";
  }
  std::string text;
  rewind(file);
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

JSAtom* EngineFixture::Atom(const char* aText) { return Atomize(mCx, aText, strlen(aText)); }

}  // namespace js
