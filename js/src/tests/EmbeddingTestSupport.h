// The embedding interface's test fixture: a started engine with one global, entered, and a
// helper that evaluates an expression into an object.
#ifndef JS_SRC_TESTS_EMBEDDINGTESTSUPPORT_H_
#define JS_SRC_TESTS_EMBEDDINGTESTSUPPORT_H_

#include <string>

#include "js/src/vm/tests/RealmFixture.h"

namespace js::test {

class GlobalTest : public RealmTest {
 protected:
  void SetUp() override;
  // The object aScript evaluates to; null (with a failure) when it is not one.
  JSObject* Eval(const char* aScript);

  NativeObject* mGlobal = nullptr;
};

}  // namespace js::test

#endif  // JS_SRC_TESTS_EMBEDDINGTESTSUPPORT_H_
