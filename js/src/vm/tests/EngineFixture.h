// A started engine with one context, its heap and one realm with its global, for tests that run
// scripts or make engine objects; each test gets a fresh one, which it shuts down again.
#ifndef JS_SRC_VM_TESTS_ENGINEFIXTURE_H_
#define JS_SRC_VM_TESTS_ENGINEFIXTURE_H_

#include <gtest/gtest.h>

#include <string>

#include "js/src/vm/GlobalObject.h"

struct JSContext;

namespace js {

class NativeObject;

// The printed report of the pending exception, which it clears ("" when none is pending,
// "(stopped)" when printing it stopped the script).
std::string TakePendingReport(JSContext* aCx);

class EngineFixture : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  JSContext* cx() const { return mCx; }
  NativeObject* global() const { return mRealm->global; }
  // Runs the script text; "" when it completed, else the printed report of what it threw.
  std::string Run(const char* aSource);
  // An atom of the text.
  JSAtom* Atom(const char* aText);

 private:
  JSContext* mCx = nullptr;
  Realm* mRealm = nullptr;
  bool mHeap = false;
  bool mStartedEngine = false;
};

}  // namespace js

#endif  // JS_SRC_VM_TESTS_ENGINEFIXTURE_H_
