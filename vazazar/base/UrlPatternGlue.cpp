/*
 * Connects URL patterns to the script engine: match inputs go in as plain value types, and regular
 * expressions run as engine RegExp objects. UrlPatternTest and UrlPatternExec share one path, in
 * which the input becomes eight component strings that are then matched in order, stopping at the
 * first that fails. The regular-expression callbacks at the end report failure through their
 * return value and clear the pending exception, so callers see no script error. Compiling and
 * matching need a thread whose script context has entered a realm.
 */
#include "vazazar/base/UrlPatternGlue.h"

#include "js/src/builtin/Array.h"
#include "js/src/builtin/RegExp.h"
#include "js/src/builtin/StringRoots.h"
#include "js/src/gc/Roots.h"
#include "js/src/irregexp/RegExpSupport.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/public/StringAPI.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/JSContext.h"
#include "kelcom/base/ProcessStops.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqEncoding.h"

namespace halvane::net {

namespace {

namespace up = companion::urlpattern;

LazyLogModuleHandle sLog("urlpattern");

// A compiled regular expression: its RegExp object, kept alive as a persistent root of the
// runtime of the context that made it.
struct RegExpHandle {
  RegExpHandle(JSRuntime* aRuntime, JSObject* aRegExp)
      : mRoot(aRuntime, js::RootKind::Value, JS::ObjectValue(aRegExp)) {}
  // Read from the root at each use, since a raw pointer kept elsewhere could go stale when the
  // collector moves objects.
  JSObject* RegExp() { return mRoot.get().ToObjectOrNull(); }
  js::PersistentRooted<JS::Value> mRoot;
};

// The context and realm regular expressions run in. The script bridge's privileged scope does
// not exist yet, so this is the thread's context in the realm it has entered; without one there
// is nowhere to run and the caller fails (said once in the log).
JSContext* RegExpContext() {
  JSContext* cx = js::TlsContext.get();
  if (!cx || !JS::CurrentGlobalOrNull(cx)) {
    static bool sSaid = false;
    if (!sSaid) {
      sSaid = true;
      HLV_LOG(sLog, LogLevel::Error,
              "no script context with a realm on this thread: URL-pattern regular expressions "
              "wait for the script bridge's privileged scope");
    }
    return nullptr;
  }
  return cx;
}

up::Init ToInit(const UrlPatternInit& aInit) {
  up::Init init;
  // An absent field stays nullopt while a present but empty one becomes an empty string, so the
  // two remain distinct for the pattern compiler.
  auto copy = [](const UrlPatternOptionalString& aFrom, std::optional<std::string>& aTo) {
    if (aFrom.mPresent) aTo = std::string(aFrom.mString.Data(), aFrom.mString.Length());
  };
  copy(aInit.mProtocol, init.protocol);
  copy(aInit.mUsername, init.username);
  copy(aInit.mPassword, init.password);
  copy(aInit.mHostname, init.hostname);
  copy(aInit.mPort, init.port);
  copy(aInit.mPathname, init.pathname);
  copy(aInit.mSearch, init.search);
  copy(aInit.mHash, init.hash);
  copy(aInit.mBaseURL, init.baseURL);
  return init;
}

// Gives nullopt when the input cannot be processed. aBaseURL counts only for a string input; an
// init brings its own baseURL field.
std::optional<up::ComponentStrings> Process(const UrlPatternInput& aInput,
                                            const bqACString* aBaseURL) {
  if (aInput.mKind == UrlPatternInput::kInit) {
    return up::ProcessMatchInput(ToInit(aInput.mInit));
  }
  std::string base;
  // The pointer, not the text, decides whether there is a base: null means none, while an empty
  // string is still passed on as a base.
  if (aBaseURL) base.assign(aBaseURL->Data(), aBaseURL->Length());
  return up::ProcessMatchInput(std::string_view(aInput.mString.Data(), aInput.mString.Length()),
                               aBaseURL ? &base : nullptr);
}

// Test wants only yes or no; Full also fills the result slots.
enum class MatchMode : uint8_t { Test, Full };

// Matches the eight components in order; the first that fails ends matching.
bool MatchComponents(const UrlPattern* aPattern, const up::ComponentStrings& aInputs,
                     MatchMode aMode, UrlPatternResult* aResult) {
  // The slots must stay in the order of up::Component, because one index picks the component, its
  // input and its slot.
  std::optional<UrlPatternComponentResult>* slots[up::kComponentCount] = {
      &aResult->mProtocol, &aResult->mUsername, &aResult->mPassword, &aResult->mHostname,
      &aResult->mPort,     &aResult->mPathname, &aResult->mSearch,   &aResult->mHash};
  for (size_t i = 0; i < up::kComponentCount; ++i) {
    const up::CompiledComponent& component = aPattern->Get(up::Component(i));
    const std::string& input = aInputs[i];
    UrlPatternComponentResult result;
    result.mInput.AssignChars(input.data(), input.size());
    // This expression matches only the empty string, so the answer is known without the engine: ""
    // goes on to the next component and "a" ends the match. Such a component has no groups to
    // record.
    if (component.RegExpSource() == "^$") {
      if (!input.empty()) return false;
      if (aMode == MatchMode::Full) *slots[i] = std::move(result);
      continue;
    }
    bool matched = false;
    up::Captures captures;
    // An engine failure and a plain mismatch both end here as no match.
    if (!component.Match(input, aMode == MatchMode::Test, &matched, &captures) || !matched) {
      return false;
    }
    if (aMode == MatchMode::Full) {
      const std::vector<std::string>& names = component.GroupNames();
      // Names and captures pair up by position, and the shorter list sets the end. Names {"id",
      // "0"} with captures {"7", absent} give "id" the text "7" and "0" an absent value.
      for (size_t k = 0; k < names.size() && k < captures.size(); ++k) {
        result.mGroups[names[k]] = captures[k];
      }
      *slots[i] = std::move(result);
    }
  }
  return true;
}

bqAutoCStringN<64> PatternOf(const UrlPattern* aPattern, up::Component aComponent) {
  bqAutoCStringN<64> out;
  const std::string& text = aPattern->Get(aComponent).PatternString();
  out.AssignChars(text.data(), text.size());
  return out;
}

}  // namespace

// False covers both an input that cannot be processed and one that does not match. In Test mode
// the result object stays empty.
bool UrlPatternTest(const UrlPattern* aPattern, const UrlPatternInput& aInput,
                    const bqACString* aBaseURL) {
  HLV_LOG(sLog, LogLevel::Debug, "UrlPatternTest()...\n");
  const std::optional<up::ComponentStrings> inputs = Process(aInput, aBaseURL);
  if (!inputs) return false;
  UrlPatternResult unused;
  return MatchComponents(aPattern, *inputs, MatchMode::Test, &unused);
}

std::optional<UrlPatternResult> UrlPatternExec(const UrlPattern* aPattern,
                                               const UrlPatternInput& aInput,
                                               const bqACString* aBaseURL) {
  HLV_LOG(sLog, LogLevel::Debug, "UrlPatternExec()...\n");
  const std::optional<up::ComponentStrings> inputs = Process(aInput, aBaseURL);
  if (!inputs) return std::nullopt;
  UrlPatternResult result;
  // Components matched before the failing one may already have filled their slots; that partial
  // result is dropped here.
  if (!MatchComponents(aPattern, *inputs, MatchMode::Full, &result)) return std::nullopt;
  // The inputs are recorded as the caller gave them, not in processed form: a string gives one
  // entry, or two with a base URL, and an init gives one.
  if (aInput.mKind == UrlPatternInput::kString) {
    result.mInputs.emplace_back(aInput.mString);
    if (aBaseURL) result.mInputs.emplace_back(*aBaseURL);
  } else {
    result.mInputs.emplace_back(aInput.mInit);
  }
  return result;
}

// This getter and those after it return the normalised pattern text of one component, not the
// regular expression generated from it.
bqAutoCStringN<64> UrlPatternGetProtocol(const UrlPattern* aPattern) {
  return PatternOf(aPattern, up::Component::Protocol);
}
bqAutoCStringN<64> UrlPatternGetUsername(const UrlPattern* aPattern) {
  return PatternOf(aPattern, up::Component::Username);
}
bqAutoCStringN<64> UrlPatternGetPassword(const UrlPattern* aPattern) {
  return PatternOf(aPattern, up::Component::Password);
}
bqAutoCStringN<64> UrlPatternGetHostname(const UrlPattern* aPattern) {
  return PatternOf(aPattern, up::Component::Hostname);
}
bqAutoCStringN<64> UrlPatternGetPort(const UrlPattern* aPattern) {
  return PatternOf(aPattern, up::Component::Port);
}
bqAutoCStringN<64> UrlPatternGetPathname(const UrlPattern* aPattern) {
  return PatternOf(aPattern, up::Component::Pathname);
}
bqAutoCStringN<64> UrlPatternGetSearch(const UrlPattern* aPattern) {
  return PatternOf(aPattern, up::Component::Search);
}
bqAutoCStringN<64> UrlPatternGetHash(const UrlPattern* aPattern) {
  return PatternOf(aPattern, up::Component::Hash);
}

// The caller owns the returned handle and must give it back through UrlPatternFreeRegExp.
void* UrlPatternCompileRegExp(const char16_t* aPattern, size_t aPatternLength,
                              const char16_t* aFlags, size_t aFlagsLength) {
  JSContext* cx = RegExpContext();
  if (!cx) return nullptr;
  // Unicode-sets mode is always on. From aFlags only 'i' has an effect; other letters are ignored.
  uint8_t flags = js::irregexp::kUnicodeSets;
  for (size_t i = 0; i < aFlagsLength; ++i) {
    if (aFlags[i] == u'i') flags |= js::irregexp::kIgnoreCase;
  }
  JS::Value error = JS::UndefinedValue();
  // A syntax error can arrive in the error value while the call itself succeeds, so both are
  // checked before an object is built.
  bool ok = JS::CheckRegExpSyntax(cx, aPattern, aPatternLength, flags, &error);
  if (!ok || !error.IsUndefined()) {
    cx->ResetPendingException();
    return nullptr;
  }
  js::RootedString source(cx, JS::NewStringCopyTwoByte(cx, aPattern, aPatternLength));
  JSObject* regexp = source ? js::NewRegExpLiteralObject(cx, source, flags) : nullptr;
  if (!regexp) {
    cx->ResetPendingException();
    return nullptr;
  }
  // The new object is unrooted until the handle holds it, so nothing that can collect garbage may
  // come between the two.
  return new RegExpHandle(cx->runtime(), regexp);
}

// The return value says whether the engine ran, and *aMatched says whether the text matched.
// Captures are appended, so aCaptures should arrive empty; a failure partway can leave some in it.
bool UrlPatternMatchRegExp(void* aRegExp, const char* aInput, size_t aLength, bool aTestOnly,
                           bool* aMatched, up::Captures* aCaptures) {
  auto* handle = static_cast<RegExpHandle*>(aRegExp);
  JSContext* cx = RegExpContext();
  if (!cx || !handle) return false;
  // The caller may be in another realm than the one the RegExp object belongs to, so that realm is
  // entered for the run.
  JS::AutoObjectRealm realm(cx, handle->RegExp());
  AutoStringFromUTF8 wide(bqDependentCString(aInput, aLength));
  js::RootedString input(cx, JS::NewStringCopyTwoByte(cx, wide.Data(), wide.Length()));
  if (!input) {
    cx->ResetPendingException();
    return false;
  }
  js::RootedObject regexp(cx, handle->RegExp());
  size_t index = 0;
  js::Rooted<JS::Value> result(cx->runtime(), js::RootKind::Value);
  if (!JS::ExecuteRegExpNoStatics(cx, regexp, input, &index, aTestOnly, &result.get())) {
    cx->ResetPendingException();
    return false;
  }
  *aMatched = !result.get().IsNull();
  // A null result meant no match. Test-only runs stop here, as just a full run goes on to read the
  // result as an array.
  if (!*aMatched || aTestOnly) return true;
  js::RootedObject array(cx, result.get().ToObjectOrNull());
  uint32_t length = 0;
  if (!JS::GetArrayLengthUint32(cx, array, &length)) {
    cx->ResetPendingException();
    return false;
  }
  // Element 0 is the whole match and is skipped: "^/books/([^/]+)$" on "/books/12" yields
  // "/books/12" and "12", and only "12" is appended.
  for (uint32_t i = 1; i < length; ++i) {
    js::Rooted<JS::Value> element(cx->runtime(), js::RootKind::Value);
    if (!js::GetElementAtIndex64(cx, array, i, &element.get())) {
      cx->ResetPendingException();
      return false;
    }
    // A group that took no part still takes a place, or later captures would shift onto the wrong
    // names.
    if (element.get().IsUndefined()) {
      aCaptures->emplace_back();
      continue;
    }
    JSString* text = js::ConvertValueToString(cx, element.get());
    char* utf8 = text ? JS::EncodeStringToUTF8(cx, text) : nullptr;
    if (!utf8) {
      cx->ResetPendingException();
      return false;
    }
    // The explicit length keeps text after an embedded NUL. The encoded buffer belongs to this
    // function and is freed once copied.
    aCaptures->emplace_back(std::string(utf8, JS::GetStringUTF8Length(cx, text)));
    js_free(utf8);
  }
  return true;
}

// Null is accepted. The root leaves the runtime's list before its memory goes, so the collector
// never walks a freed entry.
void UrlPatternFreeRegExp(void* aRegExp) {
  auto* handle = static_cast<RegExpHandle*>(aRegExp);
  if (!handle) return;
  if (handle->mRoot.isInList()) handle->mRoot.unlink();
  delete handle;
}

}  // namespace halvane::net
