// Arbitrary 16-bit paths through the path utilities: no crash; normalising a normalised path
// changes nothing; splitting a valid path and joining the parts again gives a valid absolute path.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "dom/system/PathUtils.h"

using halvane::dom::DOMErrorResult;
using halvane::dom::PathUtils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  std::vector<char16_t> units(aSize / 2);
  if (!units.empty()) memcpy(units.data(), aData, units.size() * 2);  // the input may be unaligned
  const bqString path(units.data(), units.size());

  DOMErrorResult err;
  (void)PathUtils::Filename(path, err);
  err.Reset();
  (void)PathUtils::Parent(path, 2, err);
  err.Reset();
  (void)PathUtils::ToExtendedWindowsPath(path, err);
  err.Reset();
  (void)PathUtils::ToFileURI(path, err);
  err.Reset();
  (void)PathUtils::SplitRelative(path, {.mAllowCurrentDir = true, .mAllowEmpty = true}, err);
  err.Reset();
  (void)PathUtils::JoinRelative(bqString(u"C:\\base"), path, err);
  err.Reset();
  (void)PathUtils::IsAbsolute(path);

  const bqString normalized = PathUtils::Normalize(path, err);
  if (!err.Failed()) {
    DOMErrorResult again;
    const bqString twice = PathUtils::Normalize(normalized, again);
    if (again.Failed() || !twice.EqualsString(normalized)) __builtin_trap();
  }
  err.Reset();

  std::vector<bqString> parts = PathUtils::Split(path, err);
  if (!err.Failed() && !parts.empty()) {
    DOMErrorResult joinErr;
    const bqString joined = PathUtils::Join(parts, joinErr);
    if (!joinErr.Failed() && !PathUtils::IsAbsolute(joined)) __builtin_trap();
  }
  return 0;
}
