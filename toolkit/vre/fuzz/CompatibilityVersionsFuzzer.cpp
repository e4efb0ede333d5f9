// The order of compatibility versions on arbitrary pairs: it is antisymmetric (swapping the two
// flips the sign) except for "Safe Mode", which is older than everything, and every version
// equals itself.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "toolkit/vre/Relaunch.h"

namespace {
int Sign(int32_t aValue) { return (aValue > 0) - (aValue < 0); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // A NUL byte splits the input into the previous and the current version.
  const std::string input(reinterpret_cast<const char*>(aData), aSize);
  const size_t split = input.find('\0');
  const std::string previous = input.substr(0, split);
  const std::string current = split == std::string::npos ? std::string() : input.substr(split + 1);
  const std::string a(previous.c_str());
  const std::string b(current.c_str());
  const int forward = Sign(halvane::CompareCompatibilityVersions(a.c_str(), b.c_str()));
  const int backward = Sign(halvane::CompareCompatibilityVersions(b.c_str(), a.c_str()));
  const bool aSafe = a == "Safe Mode";
  const bool bSafe = b == "Safe Mode";
  if (!aSafe && !bSafe && forward != -backward) abort();
  if (aSafe && forward != -1) abort();
  if (!aSafe && halvane::CompareCompatibilityVersions(a.c_str(), a.c_str()) != 0) abort();
  return 0;
}
