// The stencil decoding fuzzer's body over a fixed, seeded set of inputs, so that the sanitizer
// build runs it on every test pass: random bodies behind a valid header and random edits of a
// real serialisation.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "js/src/frontend/StencilXDR.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize);

namespace {

TEST(StencilDecodeFuzz, SeededInputsNeverCrash) {
  std::mt19937 random(98);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> input(1 + random() % 200);
    for (uint8_t& byte : input) byte = uint8_t(random());
    input[0] = round & 1;
    if (round & 1) {
      // Edits near the front reach the source section and the atom table, the rest the arrays.
      for (size_t i = 1; i + 1 < input.size(); i += 3) input[i + 1] = uint8_t(random() % 3);
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  JS::SetProcessBuildIdOp(nullptr);  // the target installs its own
}

}  // namespace
