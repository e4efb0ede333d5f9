// The fixture of the realm tests: a started engine, a context and realms with their globals,
// made and torn down for every test, with a helper that runs a script and prints its result.
#ifndef JS_SRC_VM_TESTS_REALMFIXTURE_H_
#define JS_SRC_VM_TESTS_REALMFIXTURE_H_

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/CompileAndEvaluate.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineCells.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/ObjectCreation.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/StringCells.h"
#include "kelcom/build/NeighbourWiring.h"

namespace js::test {

// An engine, a context and a realm with its global, made and torn down for every test.
class RealmTest : public testing::Test {
 protected:
  void SetUp() override {
    if (GetEngineLifecycleState() != EngineLifecycleState::Running) {
      ASSERT_EQ(JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No),
                nullptr);
    }
    if (!SharedImmutableStringsCache::hasSingleton()) {
      ASSERT_TRUE(SharedImmutableStringsCache::initSingleton());
    }
    halvane::WireComponentManagerNeighbours();
    mCx = StartContext(nullptr);
    ASSERT_NE(mCx, nullptr);
    mSaved = GetEngineFeatureSettings();
  }
  void TearDown() override {
    GetEngineFeatureSettings() = mSaved;
    StopContext(mCx, mRealms);
    JS::ShutDownEngine();
    ResetEngineLifecycleForTesting();
  }

 public:
  // A context of the calling thread (under aParent's runtime when given) with its heap and the
  // self-hosted library, or null.
  static JSContext* StartContext(JSRuntime* aParent) {
    JSContext* cx = JS::CreateContext(0, aParent);
    if (!cx) return nullptr;
    cx->SetNativeStackQuota(1 << 20, 1 << 20, 1 << 20);
    if (!gc::InitRuntimeHeap(cx->runtime()) || !JS::InitSelfHostedCode(cx, nullptr, 0, nullptr)) {
      ADD_FAILURE() << "the context's heap or self-hosted library failed";
    }
    return cx;
  }
  // Destroys the realms, collects everything and deletes the context.
  static void StopContext(JSContext* aCx, const std::vector<Realm*>& aRealms) {
    for (Realm* realm : aRealms) DestroyRealm(aCx, realm);
    JS::PrepareForFullGC(aCx);
    JS::NonIncrementalGC(aCx, JS::GCOptions::Shutdown, JS::GCReason::DESTROY_RUNTIME);
    gc::GCMarker* marker = aCx->runtime()->gc->marker;
    if (marker->isMarking()) marker->resetMarking();
    marker->finishCollection();
    FinishObjectModel(aCx->runtime());
    FinalizeAllStrings(aCx->runtime());
    gc::FinishRuntimeHeap(aCx->runtime());
    JS::DestroyContext(aCx);
  }

 protected:

  // A new realm with a global, entered.
  NativeObject* NewGlobal(const RealmCreationOptions& aOptions = {},
                          const void* aPrincipals = nullptr) {
    Realm* realm = nullptr;
    NativeObject* global = NewGlobalObject(mCx, nullptr, aPrincipals, aOptions, &realm);
    EXPECT_NE(global, nullptr);
    if (!global) return nullptr;
    mRealms.push_back(realm);
    mCx->SetRealm(realm);
    return global;
  }

  // Runs aScript in the current realm: the value of its last expression statement as text, or
  // "error: " and the printed exception's message.
  std::string Run(const std::string& aScript) {
    size_t split = aScript.rfind("; ");
    std::string text = split == std::string::npos ? "__r = (" + aScript + ")"
                                                  : aScript.substr(0, split + 2) + "__r = (" +
                                                        aScript.substr(split + 2) + ")";
    JS::CompileOptions options;
    options.fileName = "test.js";
    options.lineno = 1;
    JS::Value ignored;
    if (!JS::EvaluateUtf8(mCx, options, text.data(), text.size(), &ignored)) {
      return "error: " + PendingExceptionText();
    }
    NativeObject* global = CurrentGlobal(mCx);
    JS::Value result;
    JSAtom* key = Atomize(mCx, "__r", 3);
    if (!NativeGetProperty(mCx, global, JS::ObjectValue(global), AtomToPropertyKey(key), &result)) {
      return "error: " + PendingExceptionText();
    }
    JSString* string = ConvertValueToString(mCx, result);
    if (!string) return "error: " + PendingExceptionText();
    return StringToUtf8(string);
  }

  // The message of the pending exception as the shell prints it, without its location (and
  // without the ":" that leads to a source line).
  std::string PendingExceptionText() {
    FILE* out = tmpfile();
    (void)PrintAndClearPendingException(mCx, out);  // false: nothing was pending
    rewind(out);
    char line[512] = "";
    if (!fgets(line, sizeof line, out)) line[0] = '\0';
    char next[512] = "";
    bool sourceLine = fgets(next, sizeof next, out) != nullptr;
    fclose(out);
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (sourceLine && !text.empty() && text.back() == ':') text.pop_back();
    if (text.compare(0, 8, "test.js:") == 0) text.erase(0, text.find(' ') + 1);
    return text;
  }

  bool HasOwn(JSObject* aObject, const char* aName) {
    JSAtom* atom = Atomize(mCx, aName, strlen(aName));
    bool found = false;
    EXPECT_TRUE(HasOwnProperty(mCx, aObject, AtomToPropertyKey(atom), &found));
    return found;
  }

  JSContext* mCx = nullptr;
  std::vector<Realm*> mRealms;
  EngineFeatureSettings mSaved;
};

}  // namespace js::test

#endif  // JS_SRC_VM_TESTS_REALMFIXTURE_H_
