// Compiles and runs arbitrary patterns on arbitrary subjects. Byte 0 is the flags; the pattern
// runs up to the first zero byte (Latin-1 units) and the rest is the subject. A valid pattern is
// compiled for both widths, and once more without the optimisations and the peephole pass, with
// programs that can fall back; all three run from a spread of starts with a backtrack limit of
// 1,000,000 and must agree, with captures inside the subject.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "js/src/irregexp/RegExpAPI.h"
#include "platform/hlvglue/Assertions.h"

namespace {

using namespace js::irregexp;

constexpr uint32_t kBacktrackLimit = 1'000'000;

int32_t RunAt(Isolate* aIsolate, RegExpShared* aShared, const RegExpInput& aInput, uint32_t aStart,
              std::vector<int32_t>* aPairs) {
  aPairs->assign(size_t(2 * aShared->capturePairCount), -1);
  return RunRegExpProgram(aIsolate, aShared, aInput, aStart, aPairs->data(),
                          CallOrigin::FromRuntime, kBacktrackLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  RegExpFlags flags = aData[0];
  if ((flags & kUnicode) && (flags & kUnicodeSets)) flags &= RegExpFlags(~kUnicodeSets);
  const uint8_t* rest = aData + 1;
  const size_t restLength = aSize - 1;
  const uint8_t* zero = static_cast<const uint8_t*>(memchr(rest, 0, restLength));
  const size_t patternLength = zero ? size_t(zero - rest) : restLength;
  const uint8_t* subject = zero ? zero + 1 : rest + restLength;
  const size_t subjectLength = restLength - patternLength - (zero ? 1 : 0);
  if (patternLength > 4096 || subjectLength > 4096) return 0;

  const std::u16string pattern(rest, rest + patternLength);
  const std::u16string wide(subject, subject + subjectLength);

  js::LifoAlloc alloc(4096);
  char here = 0;
  Isolate isolate(&alloc, uintptr_t(&here) - 256 * 1024);
  RegExpError error;
  if (!ValidatePatternSyntax(&isolate, pattern.data(), uint32_t(pattern.size()), flags, nullptr,
                             nullptr, &error)) {
    HLV_RELEASE_ASSERT(error.messageNumber != 0);
    return 0;
  }
  RegExpShared narrowShared(pattern.data(), uint32_t(pattern.size()), flags);
  RegExpShared wideShared(pattern.data(), uint32_t(pattern.size()), flags);
  narrowShared.canFallBack = wideShared.canFallBack = true;
  if (!CompileRegExpProgram(&isolate, &narrowShared, true, &error)) {
    // Only the size limits and the depth check refuse a valid pattern.
    HLV_RELEASE_ASSERT(error.code == RegExpErrorCode::PatternTooLarge ||
                       error.code == RegExpErrorCode::StackExhausted);
    return 0;
  }
  HLV_RELEASE_ASSERT(CompileRegExpProgram(&isolate, &wideShared, false, &error));
  // The same pattern without the optimisations and the peephole pass must agree too.
  RegExpShared plainShared(pattern.data(), uint32_t(pattern.size()), flags);
  plainShared.canFallBack = true;
  {
    RegExpOptions& options = MutableRegExpOptionsForTesting();
    const RegExpOptions saved = options;
    options.optimization = false;
    options.peepholeOptimization = false;
    HLV_RELEASE_ASSERT(CompileRegExpProgram(&isolate, &plainShared, true, &error));
    options = saved;
  }

  RegExpInput narrowInput, wideInput;
  narrowInput.latin1 = subject;
  narrowInput.length = uint32_t(subjectLength);
  wideInput.twoByte = wide.data();
  wideInput.length = uint32_t(subjectLength);
  std::vector<int32_t> a, b, c;
  for (uint32_t start = 0; start <= subjectLength; start += 1 + start / 8) {
    const int32_t sa = RunAt(&isolate, &narrowShared, narrowInput, start, &a);
    const int32_t sb = RunAt(&isolate, &wideShared, wideInput, start, &b);
    const int32_t sc = RunAt(&isolate, &plainShared, narrowInput, start, &c);
    HLV_RELEASE_ASSERT(sa >= -3 && sa <= 1 && sb >= -3 && sb <= 1 && sc >= -3 && sc <= 1);
    if (sa < 0 || sb < 0 || sc < 0) {
      continue;  // too complex: a clean stop
    }
    HLV_RELEASE_ASSERT(sa == sb && sa == sc);
    if (sa != kRunMatch) continue;
    HLV_RELEASE_ASSERT(a == b && a == c);
    for (size_t i = 0; i < a.size(); i += 2) {
      if (a[i] < 0) continue;
      HLV_RELEASE_ASSERT(a[i] <= a[i + 1] && uint32_t(a[i + 1]) <= subjectLength);
    }
  }
  return 0;
}
