// The fixture of the shared-memory script tests: a realm with SharedArrayBuffer and Atomics
// switched on, and a table of scripts with the text each must give.
#ifndef JS_SRC_VM_TESTS_SHAREDMEMORYREALMFIXTURE_H_
#define JS_SRC_VM_TESTS_SHAREDMEMORYREALMFIXTURE_H_

#include <gtest/gtest.h>

#include "js/src/vm/tests/RealmFixture.h"

namespace js::test {

struct ScriptCase {
  const char* script;
  const char* expected;
};

class SharedMemoryRealmTest : public RealmTest {
 protected:
  void SetUp() override {
    RealmTest::SetUp();
    RealmCreationOptions options;
    options.sharedMemoryAndAtomics = true;
    GetEngineFeatureSettings().atomicsPause = true;
    GetEngineFeatureSettings().atomicsWaitAsync = true;
    NewGlobal(options);
  }
  template <size_t N>
  void RunCases(const ScriptCase (&aCases)[N]) {
    for (const ScriptCase& c : aCases) EXPECT_EQ(Run(c.script), c.expected) << c.script;
  }
};

}  // namespace js::test

#endif  // JS_SRC_VM_TESTS_SHAREDMEMORYREALMFIXTURE_H_
