// Helpers of the regular-expression engine's tests: parse a pattern to its printed tree or its
// error, and run a pattern on a subject in both widths, printing the capture pairs.
#ifndef JS_SRC_IRREGEXP_TESTS_REGEXPTESTUTIL_H_
#define JS_SRC_IRREGEXP_TESTS_REGEXPTESTUTIL_H_

#include <string>
#include <vector>

#include "js/src/irregexp/RegExpAPI.h"
#include "js/src/vm/LifoAlloc.h"

namespace js::irregexp::testing {

inline RegExpFlags Flags(const char* aText) {
  std::u16string text;
  for (const char* p = aText; *p; ++p) text += char16_t(*p);
  RegExpFlags flags = 0;
  if (!ParseRegExpFlags(text.data(), text.size(), &flags)) return 0xFF;
  return flags;
}

struct TestEnv {
  js::LifoAlloc alloc{4096};
  Isolate isolate{&alloc, 0};
};

// "tree" or "E<code>@<position>".
inline std::string ParseToText(TestEnv& aEnv, const std::u16string& aPattern, RegExpFlags aFlags) {
  Zone zone(&aEnv.alloc);
  RegExpParseResult result;
  if (!ParseTwoBytePattern(&zone, 0, aPattern.data(), int32_t(aPattern.size()), aFlags, &result)) {
    return "E" + std::to_string(int(result.error)) + "@" + std::to_string(result.errorPosition);
  }
  return PrintSyntaxTree(result.tree);
}

inline std::string PairsText(int32_t aStatus, const std::vector<int32_t>& aPairs) {
  if (aStatus != kRunMatch) return "status " + std::to_string(aStatus);
  std::string out;
  for (size_t i = 0; i < aPairs.size(); i += 2) {
    if (i) out += ' ';
    if (aPairs[i] < 0) {
      out += '-';
    } else {
      out += std::to_string(aPairs[i]) + "," + std::to_string(aPairs[i + 1]);
    }
  }
  return out;
}

// Runs once on the subject as it is (two-byte) or narrowed (Latin-1); "compile error ..." when
// the pattern does not compile.
inline std::string RunOnce(TestEnv& aEnv, const std::u16string& aPattern, RegExpFlags aFlags,
                           const std::u16string& aSubject, uint32_t aStart, bool aLatin1) {
  RegExpShared shared(aPattern.data(), uint32_t(aPattern.size()), aFlags);
  std::string narrow(aSubject.begin(), aSubject.end());
  RegExpInput input;
  input.length = uint32_t(aSubject.size());
  if (aLatin1) {
    input.latin1 = reinterpret_cast<const uint8_t*>(narrow.data());
  } else {
    input.twoByte = aSubject.data();
  }
  RegExpError error;
  if (!CompileRegExpProgram(&aEnv.isolate, &shared, aLatin1, &error)) {
    return std::string("compile error ") + (error.text ? error.text : "?");
  }
  std::vector<int32_t> pairs(size_t(2 * shared.capturePairCount), -1);
  const int32_t status = RunRegExpProgram(&aEnv.isolate, &shared, input, aStart, pairs.data());
  return PairsText(status, pairs);
}

inline bool FitsLatin1(const std::u16string& aText) {
  for (char16_t c : aText) {
    if (c > 0xFF) return false;
  }
  return true;
}

}  // namespace js::irregexp::testing

#endif  // JS_SRC_IRREGEXP_TESTS_REGEXPTESTUTIL_H_
