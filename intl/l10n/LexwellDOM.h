// The engine-side cores of the script objects LexwellResource, LexwellBundle and LexwellPattern,
// and the conversion of script argument records into the flat argument records. The script
// bindings attach to these; until they exist, engine code uses them directly and the texts the
// bindings would throw come back as failure texts.
#ifndef INTL_L10N_LEXWELLDOM_H_
#define INTL_L10N_LEXWELLDOM_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "intl/lexwell/LexwellFFI.h"

namespace halvane::dom {

inline constexpr char kResourceParseErrorText[] =
    "Errors encountered while parsing Lexwell Resource.";
inline constexpr char kTextElementsParseErrorText[] = "textElements don't exist due to parse error";
inline constexpr char kBundleCreateFailedText[] =
    "Failed to create the LexwellBundle. Check the locales and pseudo strategy arguments.";
inline constexpr char kFormatPatternFailedText[] =
    "Failed to format the LexwellPattern. Likely the pattern could not be retrieved from the "
    "bundle.";

// A script argument record in its order: a string, a number, or null.
using ScriptArgValue = std::variant<std::monostate, std::string, double>;
using ScriptArgs = std::vector<std::pair<std::string, ScriptArgValue>>;

// The flat records of aArgs, pointing into it; null values are left out. aStorage holds the
// engine strings the records point to and must outlive them.
bqTArray<lexwell::LocalizationArg> MessageArgs(const ScriptArgs& aArgs,
                                               std::vector<bqCString>& aStorage);

struct TextElement {
  std::optional<std::string> id;  // each member is set only when not empty
  std::optional<std::string> attr;
  std::optional<std::string> text;
};

class LexwellResource {
 public:
  // Always made; syntax errors are logged to the console (category "chrome").
  explicit LexwellResource(const std::string& aSource);
  ~LexwellResource();
  LexwellResource(const LexwellResource&) = delete;
  LexwellResource& operator=(const LexwellResource&) = delete;

  bool ParseFailed() const { return mParseFailed; }
  // False with kTextElementsParseErrorText when the source had errors.
  bool TextElements(std::vector<TextElement>& aOut, std::string* aFailure) const;
  lexwell::LexwellResource* Raw() const { return mResource; }

 private:
  lexwell::LexwellResource* mResource;
  bool mParseFailed = false;
};

// A message value (empty attribute) or attribute; any bundle with the message can format it.
struct LexwellPattern {
  std::string messageId;
  std::string attributeName;
};

struct LexwellMessage {
  std::optional<LexwellPattern> value;
  std::vector<std::pair<std::string, LexwellPattern>> attributes;
};

class LexwellBundle {
 public:
  // Null with kBundleCreateFailedText when a locale or the pseudo strategy is not acceptable.
  // One locale uses the single-locale constructor of the flat functions.
  static std::unique_ptr<LexwellBundle> Create(const std::vector<std::string>& aLocales,
                                               bool aUseIsolating,
                                               const std::string& aPseudoStrategy,
                                               std::string* aFailure);
  ~LexwellBundle();
  LexwellBundle(const LexwellBundle&) = delete;
  LexwellBundle& operator=(const LexwellBundle&) = delete;

  std::vector<std::string> Locales() const;
  // The bundle's errors go to the console as warnings (category "L10n"); nothing fails.
  void AddResource(const LexwellResource& aResource, bool aAllowOverrides);
  bool HasMessage(const std::string& aId) const;
  std::optional<LexwellMessage> GetMessage(const std::string& aId) const;
  // False with kFormatPatternFailedText when the bundle lacks the message or attribute. Errors
  // are appended to *aErrors when it is given, else dropped.
  bool FormatPattern(const LexwellPattern& aPattern, const ScriptArgs* aArgs, std::string& aOut,
                     std::vector<std::string>* aErrors, std::string* aFailure);

 private:
  explicit LexwellBundle(lexwell::LexwellBundle* aBundle) : mBundle(aBundle) {}
  lexwell::LexwellBundle* mBundle;
};

}  // namespace halvane::dom

#endif  // INTL_L10N_LEXWELLDOM_H_
