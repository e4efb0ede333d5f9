// The fixed-seed generator behind the JSON benchmarks' documents: the same seed gives the same
// document on every run and machine.
#ifndef BENCH_JSON_GENERATEDTEXT_H_
#define BENCH_JSON_GENERATEDTEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace bench_json {

inline uint64_t Next(uint64_t* aState) {
  *aState = *aState * 6364136223846793005ull + 1442695040888963407ull;
  return *aState >> 33;
}

// A lower-case word of 3 to 14 letters.
inline std::string Word(uint64_t* aState) {
  std::string word;
  size_t length = 3 + Next(aState) % 12;
  for (size_t i = 0; i < length; ++i) word += char('a' + Next(aState) % 26);
  return word;
}

}  // namespace bench_json

#endif  // BENCH_JSON_GENERATEDTEXT_H_
