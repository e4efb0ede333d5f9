// Runs a test body in a forked child so that once-per-process set-up starts from nothing; the
// child exits 1 when a check in the body failed.
#ifndef TOOLKIT_VRE_TESTS_FRESHPROCESS_H_
#define TOOLKIT_VRE_TESTS_FRESHPROCESS_H_

#include <gtest/gtest.h>
#include <stdlib.h>

namespace halvane::vretest {

template <class F>
void RunAndExit(F aBody) {
  aBody();
  exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace halvane::vretest

#define IN_FRESH_PROCESS(...)                                                                     \
  EXPECT_EXIT(::halvane::vretest::RunAndExit([&] { __VA_ARGS__; }), ::testing::ExitedWithCode(0), \
              "")

#endif  // TOOLKIT_VRE_TESTS_FRESHPROCESS_H_
