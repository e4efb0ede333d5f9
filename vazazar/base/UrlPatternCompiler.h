// URL patterns: the pattern syntax of the URL Pattern standard (fixed text, named and numbered
// groups, regular-expression groups, wildcards, "{...}" groups with modifiers) compiled per URL
// component into a regular expression, the constructor-string and init forms of a pattern, the
// canonicalisation of each component, and the processing of a URL or an init into the eight
// strings a pattern is matched against. The regular expressions themselves are compiled and run
// by the engine through the three callbacks at the end. A UrlPattern is used on the thread that
// made it and released there before that thread's script context goes (its regular expressions
// are roots of that context's runtime).
#ifndef VAZAZAR_BASE_URLPATTERNCOMPILER_H_
#define VAZAZAR_BASE_URLPATTERNCOMPILER_H_

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::companion::urlpattern {

// The components in matching order.
enum class Component : uint8_t {
  Protocol,
  Username,
  Password,
  Hostname,
  Port,
  Pathname,
  Search,
  Hash,
};
constexpr size_t kComponentCount = 8;

// The dictionary form of a pattern or of an input: each field absent or a string.
struct Init {
  std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash,
      baseURL;
  std::optional<std::string>& Field(Component aComponent);
  const std::optional<std::string>& Field(Component aComponent) const;
};

struct Options {
  bool ignoreCase = false;
};

using Captures = std::vector<std::optional<std::string>>;
using ComponentStrings = std::array<std::string, kComponentCount>;

class UrlPattern;
struct ComponentBuilder;

// One compiled component: its normalised pattern string, the regular expression generated from
// it (source and engine handle) and the names of its groups in capture order.
class CompiledComponent {
 public:
  CompiledComponent() = default;
  ~CompiledComponent();
  CompiledComponent(const CompiledComponent&) = delete;
  CompiledComponent& operator=(const CompiledComponent&) = delete;

  const std::string& PatternString() const { return mPattern; }
  const std::string& RegExpSource() const { return mRegExpSource; }
  const std::vector<std::string>& GroupNames() const { return mNames; }
  bool HasRegExpGroups() const { return mHasRegExpGroups; }
  // Runs the regular expression on aInput; false when the engine fails.
  bool Match(std::string_view aInput, bool aTestOnly, bool* aMatched, Captures* aCaptures) const;

 private:
  friend struct ComponentBuilder;
  std::string mPattern;
  std::string mRegExpSource;
  std::vector<std::string> mNames;
  bool mHasRegExpGroups = false;
  void* mRegExp = nullptr;
};

class UrlPattern {
 public:
  // A pattern from a constructor string (relative to aBaseURL when given) or from an init (no
  // base allowed). Null when the pattern is invalid; *aError says why.
  static std::unique_ptr<UrlPattern> Create(std::string_view aInput, const std::string* aBaseURL,
                                            const Options& aOptions, std::string* aError);
  static std::unique_ptr<UrlPattern> Create(const Init& aInit, const Options& aOptions,
                                            std::string* aError);

  const CompiledComponent& Get(Component aComponent) const {
    return mComponents[size_t(aComponent)];
  }
  bool HasRegExpGroups() const;

 private:
  UrlPattern() = default;
  std::array<CompiledComponent, kComponentCount> mComponents;
};

// The eight strings a URL (parsed against aBaseURL when given) or an init is matched with;
// nullopt when the URL does not parse or the init does not canonicalise.
std::optional<ComponentStrings> ProcessMatchInput(std::string_view aURL,
                                                  const std::string* aBaseURL);
std::optional<ComponentStrings> ProcessMatchInput(const Init& aInit);

}  // namespace halvane::companion::urlpattern

namespace halvane::net {

// Provided by the engine: compile a regular expression (null on failure), run one from index 0
// (captures from the first group on; a group that did not take part is absent), free one.
void* UrlPatternCompileRegExp(const char16_t* aPattern, size_t aPatternLength,
                              const char16_t* aFlags, size_t aFlagsLength);
bool UrlPatternMatchRegExp(void* aRegExp, const char* aInput, size_t aLength, bool aTestOnly,
                           bool* aMatched, companion::urlpattern::Captures* aCaptures);
void UrlPatternFreeRegExp(void* aRegExp);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_URLPATTERNCOMPILER_H_
