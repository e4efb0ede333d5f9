// The engine's side of URL patterns: plain value types for the inputs and results of a match,
// the two entry points UrlPatternTest and UrlPatternExec, the getters of a compiled pattern's
// component strings, and (in UrlPatternCompiler.h) the callbacks through which the pattern
// compiler runs its regular expressions on the script engine. Everything runs on the thread
// that holds the compiled pattern, with that thread's script context; the values are deep
// copies owned by their holder.
#ifndef VAZAZAR_BASE_URLPATTERNGLUE_H_
#define VAZAZAR_BASE_URLPATTERNGLUE_H_

#include <stdint.h>

#include <optional>
#include <unordered_map>
#include <vector>

#include "kelcom/strings/bqString.h"
#include "vazazar/base/UrlPatternCompiler.h"

namespace halvane::net {

using UrlPattern = companion::urlpattern::UrlPattern;

struct UrlPatternOptionalString {
  bqCString mString;
  bool mPresent = false;
};

struct UrlPatternInit {
  UrlPatternOptionalString mProtocol, mUsername, mPassword, mHostname, mPort, mPathname, mSearch,
      mHash, mBaseURL;
};

struct UrlPatternInput {
  enum Kind : uint8_t { kString = 0, kInit = 1 };
  UrlPatternInput() = default;
  explicit UrlPatternInput(const bqACString& aURL) : mKind(kString), mString(aURL) {}
  explicit UrlPatternInput(const UrlPatternInit& aInit) : mKind(kInit), mInit(aInit) {}
  Kind mKind = kString;
  bqCString mString;     // kString
  UrlPatternInit mInit;  // kInit
};

struct UrlPatternMaybeString {
  UrlPatternMaybeString() = default;
  UrlPatternMaybeString(const bqACString& aString, uint32_t aValid)
      : mString(aString), mValid(aValid) {}
  bqCString mString;
  uint32_t mValid = 0;
};

struct UrlPatternComponentResult {
  bqCString mInput;
  // Group name -> captured text; absent when the group did not take part in the match.
  std::unordered_map<std::string, std::optional<std::string>> mGroups;
};

struct UrlPatternResult {
  std::vector<UrlPatternInput> mInputs;
  std::optional<UrlPatternComponentResult> mProtocol, mUsername, mPassword, mHostname, mPort,
      mPathname, mSearch, mHash;
};

bool UrlPatternTest(const UrlPattern* aPattern, const UrlPatternInput& aInput,
                    const bqACString* aBaseURL);
std::optional<UrlPatternResult> UrlPatternExec(const UrlPattern* aPattern,
                                               const UrlPatternInput& aInput,
                                               const bqACString* aBaseURL);

bqAutoCStringN<64> UrlPatternGetProtocol(const UrlPattern* aPattern);
bqAutoCStringN<64> UrlPatternGetUsername(const UrlPattern* aPattern);
bqAutoCStringN<64> UrlPatternGetPassword(const UrlPattern* aPattern);
bqAutoCStringN<64> UrlPatternGetHostname(const UrlPattern* aPattern);
bqAutoCStringN<64> UrlPatternGetPort(const UrlPattern* aPattern);
bqAutoCStringN<64> UrlPatternGetPathname(const UrlPattern* aPattern);
bqAutoCStringN<64> UrlPatternGetSearch(const UrlPattern* aPattern);
bqAutoCStringN<64> UrlPatternGetHash(const UrlPattern* aPattern);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_URLPATTERNGLUE_H_
