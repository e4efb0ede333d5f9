// A Lexwell bundle: the messages and terms of the resources added to it for one list of locales,
// the functions patterns may call (NUMBER, DATETIME, PLATFORM), a cache of locale-aware
// formatters and plural rules, an optional pseudo-localisation transform and the isolation flag.
// One thread owns a bundle.
//
//   LexwellBundle* b = LexwellBundle::Create({"en-US"}, false, nullptr);
//   std::vector<std::string> errors;
//   b->AddResource(res, false, errors);
//   LexwellArgs args; args.Set("n", LexwellValue::Num(3));
//   std::string out; b->FormatMessage("items", "", &args, out, errors);
#ifndef INTL_LEXWELL_LEXWELLBUNDLE_H_
#define INTL_LEXWELL_LEXWELLBUNDLE_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "intl/lexwell/LexwellParser.h"
#include "intl/lexwell/LexwellPseudo.h"

namespace halvane::intl {
class NumberFormat;
class PluralRules;
class IntlDateTimeFormat;
}  // namespace halvane::intl

namespace halvane::lexwell {

struct LexwellNumberOptions {
  enum class Type : uint8_t { Cardinal, Ordinal };
  enum class Style : uint8_t { Decimal, Currency, Percent };
  enum class CurrencyDisplay : uint8_t { Symbol, Code, Name };
  Type type = Type::Cardinal;
  Style style = Style::Decimal;
  std::optional<std::string> currency;
  CurrencyDisplay currencyDisplay = CurrencyDisplay::Symbol;
  bool useGrouping = true;
  std::optional<uint64_t> minimumIntegerDigits;
  std::optional<uint64_t> minimumFractionDigits;
  std::optional<uint64_t> maximumFractionDigits;
  std::optional<uint64_t> minimumSignificantDigits;
  std::optional<uint64_t> maximumSignificantDigits;
  bool operator==(const LexwellNumberOptions&) const = default;
};

// The date and time styles DATETIME formats by; the other fields are read and kept but do not
// change the text.
struct LexwellDateTimeOptions {
  enum class Style : uint32_t { Full = 0, Long, Medium, Short, None };
  enum class HourCycle : uint32_t { H24 = 0, H23, H12, H11, None };
  enum class Text : uint32_t { Long = 0, Short, Narrow, None };
  enum class Numeric : uint32_t { Numeric = 0, TwoDigit, None };
  enum class Month : uint32_t { Numeric = 0, TwoDigit, Long, Short, Narrow, None };
  enum class TimeZoneName : uint32_t { Long = 0, Short, None };
  Style dateStyle = Style::None;
  Style timeStyle = Style::None;
  HourCycle hourCycle = HourCycle::None;
  Text weekday = Text::None;
  Text era = Text::None;
  Numeric year = Numeric::None;
  Month month = Month::None;
  Numeric day = Numeric::None;
  Numeric hour = Numeric::None;
  Numeric minute = Numeric::None;
  Numeric second = Numeric::None;
  TimeZoneName timeZoneName = TimeZoneName::None;
  bool operator==(const LexwellDateTimeOptions&) const = default;
};

struct LexwellValue {
  enum class Kind : uint8_t { String, Number, DateTime, None, Error };
  Kind kind = Kind::None;
  std::string text;  // String
  double number = 0;  // Number; the epoch of DateTime
  LexwellNumberOptions numberOptions;
  LexwellDateTimeOptions dateTimeOptions;

  static LexwellValue Str(std::string_view aText) {
    LexwellValue v;
    v.kind = Kind::String;
    v.text = aText;
    return v;
  }
  static LexwellValue Num(double aValue) {
    LexwellValue v;
    v.kind = Kind::Number;
    v.number = aValue;
    return v;
  }
  static LexwellValue Err() {
    LexwellValue v;
    v.kind = Kind::Error;
    return v;
  }
  // A number literal's text: a Number (with minimumFractionDigits from the fraction), or the
  // text itself as a String when it does not read as a number.
  static LexwellValue FromNumberText(std::string_view aText);
};

// Named values, sorted by name; setting a present name replaces its value.
class LexwellArgs {
 public:
  void Set(std::string_view aName, LexwellValue aValue);
  const LexwellValue* Get(std::string_view aName) const;
  const std::vector<std::pair<std::string, LexwellValue>>& Items() const { return mItems; }

 private:
  std::vector<std::pair<std::string, LexwellValue>> mItems;
};

struct ResolverError {
  enum class Kind : uint8_t {
    Function,
    Message,
    Term,
    Variable,
    NoValue,
    MissingDefault,
    Cyclic,
    TooManyPlaceables
  };
  Kind kind = Kind::Cyclic;
  std::string id;
  std::optional<std::string> attribute;
  std::string Text() const;
};

// An error of a bundle operation.
struct LexwellError {
  enum class Kind : uint8_t { Overriding, Parser, Resolver };
  Kind kind = Kind::Resolver;
  std::string overrideKind;  // "message", "term" or "function"
  std::string id;
  ParserError parser;
  ResolverError resolver;
  std::string Text() const;
};

using LexwellFunction =
    std::function<LexwellValue(const std::vector<LexwellValue>&, const LexwellArgs&)>;

// Placeables per formatting call.
inline constexpr uint32_t kMaxPlaceables = 100;

class LexwellBundle {
 public:
  // Null when a locale does not parse. Adapts at once: the built-in functions, the pseudo
  // strategy ("accented" or "bidi", else the preference "intl.l10n.pseudo") and the isolation
  // flag from "intl.l10n.enable-bidi-marks" (the aUseIsolating given here does not survive).
  static std::unique_ptr<LexwellBundle> Create(const std::vector<std::string>& aLocales,
                                               bool aUseIsolating, const char* aPseudoStrategy);
  // Without adaptation: no functions, no transform, isolation on, no preference read.
  static std::unique_ptr<LexwellBundle> CreateBare(const std::vector<std::string>& aLocales);
  ~LexwellBundle();

  const std::vector<std::string>& Locales() const { return mLocales; }
  void SetUseIsolating(bool aUse) { mUseIsolating = aUse; }
  bool UseIsolating() const { return mUseIsolating; }
  void SetTransform(std::optional<PseudoStrategy> aStrategy) { mTransform = aStrategy; }

  void AddResource(LexwellResource* aResource, bool aAllowOverrides,
                   std::vector<LexwellError>& aErrors);
  bool HasMessage(std::string_view aId) const;
  // False when aId names no message; otherwise whether it has a value and its attribute ids.
  bool GetMessage(std::string_view aId, bool* aHasValue,
                  std::vector<std::string>* aAttributes) const;

  // The message's value (aAttribute empty) or its first attribute aAttribute; null if absent.
  const Pattern* FindPattern(std::string_view aId, std::string_view aAttribute) const;
  // Appends the formatted pattern to aOut; errors go to aErrors when it is non-null.
  void WritePattern(const Pattern& aPattern, const LexwellArgs* aArgs, std::string& aOut,
                    std::vector<LexwellError>* aErrors);
  // False (nothing written) when the message, value or attribute is absent.
  bool FormatMessage(std::string_view aId, std::string_view aAttribute, const LexwellArgs* aArgs,
                     std::string& aOut, std::vector<LexwellError>* aErrors);

  // Engine formatters are created on first use of each option set and kept (null included).
  size_t NumberFormatterCount() const { return mNumberFormatters.size(); }

 private:
  friend class Resolver;
  LexwellBundle() = default;
  void Adapt(const char* aPseudoStrategy);
  bool SetLocales(const std::vector<std::string>& aLocales);

  struct Entry {
    enum class Kind : uint8_t { Message, Term, Function };
    Kind kind;
    size_t resource = 0;
    size_t entry = 0;
    LexwellFunction function;
  };
  const lexwell::Entry* Lookup(std::string_view aId, Entry::Kind aKind) const;

  std::string NumberText(const LexwellValue& aValue);
  std::string DateTimeText(const LexwellValue& aValue);
  bool PluralCategoryMatches(const LexwellValue& aSelector, std::string_view aKey);
  void EnterCache();
  void LeaveCache() { mCacheBorrowed = false; }

  std::vector<std::string> mLocales;
  std::string mCacheLocale;  // the first locale, or "und"
  std::vector<LexwellResource*> mResources;
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view aId) const { return std::hash<std::string_view>()(aId); }
  };
  std::unordered_map<std::string, Entry, IdHash, std::equal_to<>> mEntries;
  std::optional<PseudoStrategy> mTransform;
  bool mUseIsolating = false;

  bool mCacheBorrowed = false;
  std::vector<std::pair<LexwellNumberOptions, std::unique_ptr<intl::NumberFormat>>>
      mNumberFormatters;
  std::vector<std::pair<LexwellDateTimeOptions, std::unique_ptr<intl::IntlDateTimeFormat>>>
      mDateTimeFormatters;
  // Keyed by rule type and the count of visible fraction digits, which the rules must see.
  std::vector<std::pair<std::pair<size_t, size_t>, std::unique_ptr<intl::PluralRules>>>
      mPluralRules;
};

}  // namespace halvane::lexwell

#endif  // INTL_LEXWELL_LEXWELLBUNDLE_H_
