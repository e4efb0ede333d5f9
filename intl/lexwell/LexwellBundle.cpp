/*
 * Turns the parsed entries of added resources into text. A lookup goes through one map from id to
 * a resource and entry index, and yields a pattern. A resolver made for that one call then walks
 * the pattern's elements, following references, calling functions and choosing variants, and
 * appends to the caller's string. Problems become entries in an optional error list plus a
 * readable placeholder in the output. Numbers, dates and plural categories go back to the bundle,
 * which keeps its formatters in caches guarded by a single borrow flag.
 */
#include "intl/lexwell/LexwellBundle.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>

#include "intl/components/DateTimeFormat.h"
#include "intl/components/Locale.h"
#include "intl/components/NumberFormat.h"
#include "intl/components/PluralRules.h"
#include "intl/lexwell/LexwellUtf8.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqString.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::lexwell {

namespace {

constexpr char kIsolateOpen[] = "\xE2\x81\xA8";   // U+2068
constexpr char kIsolateClose[] = "\xE2\x81\xA9";  // U+2069

// Three bytes per UTF-16 unit is the worst case: a lone unit needs at most 3 bytes, and a
// surrogate pair needs 4 for its two units. The string is grown by that much, written in place,
// then cut to what was really written, so existing text in aOut stays.
void AppendUtf16(std::string& aOut, std::u16string_view aText) {
  if (aText.empty()) {
    return;
  }
  size_t room = aText.size() * 3;
  size_t old = aOut.size();
  aOut.resize(old + room);
  size_t read = 0;
  size_t written = halvane::detail::ConvertUtf16ToUtf8Partial(aText.data(), aText.size(), aOut.data() + old, room,
                                             &read);
  aOut.resize(old + written);
}

uint64_t ToUnsigned(double aValue) {
  // Written as a negated comparison so that NaN lands here too, along with zero and negative
  // numbers.
  if (!(aValue > 0)) {
    return 0;
  }
  // The literal rounds to 2^64 as a double, so every value that would not fit saturates here.
  // Casting such a value would be undefined behaviour. Fractions are cut off by the cast below:
  // 2.9 gives 2.
  if (aValue >= 18446744073709551615.0) {
    return UINT64_MAX;
  }
  return static_cast<uint64_t>(aValue);
}

std::string Unescape(std::string_view aRaw) {
  if (aRaw.find('\\') == std::string_view::npos) {
    return std::string(aRaw);
  }
  std::string out;
  for (size_t i = 0; i < aRaw.size(); ++i) {
    char c = aRaw[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash as the last byte has nothing to escape.
    if (i + 1 >= aRaw.size()) {
      AppendUtf8(out, 0xFFFD);
      break;
    }
    char n = aRaw[++i];
    if (n == '\\' || n == '"') {
      out.push_back(n);
    } else if (n == 'u' || n == 'U') {
      size_t want = n == 'u' ? 4 : 6;
      uint32_t code = 0;
      size_t j = 0;
      for (; j < want && i + 1 + j < aRaw.size(); ++j) {
        char h = aRaw[i + 1 + j];
        uint32_t d = h >= '0' && h <= '9'   ? h - '0'
                     : h >= 'a' && h <= 'f' ? h - 'a' + 10
                     : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                            : 99;
        if (d == 99) {
          break;
        }
        code = code * 16 + d;
      }
      i += j;
      // Surrogates and values past U+10FFFF are not characters and have no valid UTF-8 form, so
      // they are replaced just like an escape with too few digits.
      if (j < want || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        code = 0xFFFD;
      }
      AppendUtf8(out, code);
    } else {
      AppendUtf8(out, 0xFFFD);
    }
  }
  return out;
}

// Lets Matches skip the plural rules for variant keys that could not name a category anyway.
bool IsCategoryKey(std::string_view aKey) {
  return aKey == "zero" || aKey == "one" || aKey == "two" || aKey == "few" || aKey == "many" ||
         aKey == "other";
}

// The names must stay the same as those in IsCategoryKey, because PluralCategoryMatches compares
// the result with the variant key as text.
std::string_view CategoryName(intl::PluralCategory aCategory) {
  switch (aCategory) {
    case intl::PluralCategory::Few: return "few";
    case intl::PluralCategory::Many: return "many";
    case intl::PluralCategory::One: return "one";
    case intl::PluralCategory::Two: return "two";
    case intl::PluralCategory::Zero: return "zero";
    case intl::PluralCategory::Other: return "other";
  }
  return "other";
}

}  // namespace

// Keeps the number of written decimals next to the value: "1.50" gives 1.5 with
// minimumFractionDigits 2, so it is printed and matched as written. Text that is not a number from
// its first to its last character comes back as a string value.
LexwellValue LexwellValue::FromNumberText(std::string_view aText) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  if (ec != std::errc() || ptr != aText.data() + aText.size()) {
    return Str(aText);
  }
  LexwellValue v = Num(value);
  size_t dot = aText.find('.');
  if (dot != std::string_view::npos) {
    v.numberOptions.minimumFractionDigits = aText.size() - dot - 1;
  }
  return v;
}

// Keeps mItems sorted by name, which the binary search here and in Get depends on. Setting a name
// again replaces its value, so the last of several equal named arguments wins.
void LexwellArgs::Set(std::string_view aName, LexwellValue aValue) {
  auto it = std::lower_bound(mItems.begin(), mItems.end(), aName,
                             [](const auto& aItem, std::string_view aKey) { return aItem.first < aKey; });
  if (it != mItems.end() && it->first == aName) {
    it->second = std::move(aValue);
  } else {
    mItems.insert(it, {std::string(aName), std::move(aValue)});
  }
}

// Returns null for an unknown name. The result points into mItems, so use it before the set is
// changed again.
const LexwellValue* LexwellArgs::Get(std::string_view aName) const {
  auto it = std::lower_bound(mItems.begin(), mItems.end(), aName,
                             [](const auto& aItem, std::string_view aKey) { return aItem.first < aKey; });
  return it != mItems.end() && it->first == aName ? &it->second : nullptr;
}

// When an attribute was asked for, the text names the attribute, even if the message or term
// itself was not found, since ReferenceError fills in the attribute in both cases.
std::string ResolverError::Text() const {
  switch (kind) {
    case Kind::Function: return "Unknown function: " + id + "()";
    case Kind::Message:
      return attribute ? "Unknown attribute: " + id + "." + *attribute : "Unknown message: " + id;
    case Kind::Term:
      return attribute ? "Unknown attribute: -" + id + "." + *attribute : "Unknown term: -" + id;
    case Kind::Variable: return "Unknown variable: $" + id;
    case Kind::NoValue: return "No value: " + id;
    case Kind::MissingDefault: return "No default";
    case Kind::Cyclic: return "Cyclical dependency detected";
    case Kind::TooManyPlaceables: return "Too many placeables";
  }
  return {};
}

std::string LexwellError::Text() const {
  switch (kind) {
    case Kind::Overriding:
      return "Attempt to override an existing " + overrideKind + ": \"" + id + "\".";
    case Kind::Parser: return "Parser error: " + parser.Text();
    case Kind::Resolver: return "Resolver error: " + resolver.Text();
  }
  return {};
}

// The patterns being resolved: two without allocating, more on the heap.
class TravelledStack {
 public:
  bool empty() const { return mCount == 0; }
  // Only the pointer is kept, so the pattern must outlive its time on the stack. The first two go
  // into mInline, and the pattern at depth i from 2 on sits at mMore[i - 2].
  void push(const Pattern* aPattern) {
    if (mCount < 2) {
      mInline[mCount] = aPattern;
    } else {
      mMore.push_back(aPattern);
    }
    ++mCount;
  }
  void pop() {
    // The count drops first: going from 3 to 2 removes the heap item, while going from 2 to 1 just
    // leaves an inline slot to be overwritten.
    if (--mCount >= 2) {
      mMore.pop_back();
    }
  }
  // Compares structure rather than addresses, so an equal pattern that belongs to another entry
  // counts as already travelled.
  bool ContainsEqual(const Pattern& aPattern) const {
    for (size_t i = 0; i < mCount; ++i) {
      if (PatternsEqual(i < 2 ? *mInline[i] : *mMore[i - 2], aPattern)) {
        return true;
      }
    }
    return false;
  }

 private:
  const Pattern* mInline[2] = {nullptr, nullptr};
  size_t mCount = 0;
  std::vector<const Pattern*> mMore;
};

// One formatting call.
class Resolver {
 public:
  Resolver(LexwellBundle& aBundle, const LexwellArgs* aArgs, std::vector<LexwellError>* aErrors)
      : mBundle(aBundle), mArgs(aArgs), mErrors(aErrors) {}

  // Appends the pattern to aOut. It is re-entered for referenced patterns and for chosen variants,
  // and all levels share the placeable limit and the dirty flag.
  void WritePattern(std::string& aOut, const Pattern& aPattern) {
    for (const PatternElement& element : aPattern.elements) {
      // Set once the limit was passed somewhere below; the remaining elements are then dropped at
      // every level.
      if (mDirty) {
        return;
      }
      if (element.kind == PatternElement::Kind::Text) {
        // The pseudo transform touches literal pattern text alone. String literals, variables and
        // function results are written by WriteExpression and stay as they are.
        if (mBundle.mTransform) {
          aOut += PseudoTransform(*mBundle.mTransform, element.text);
        } else {
          aOut.append(element.text);
        }
        continue;
      }
      // Counts over the whole call, nested patterns included, so messages that refer to each other
      // many times cannot blow up the output. Exactly kMaxPlaceables are written, and the next one
      // ends the call with an error.
      if (++mPlaceables > kMaxPlaceables) {
        mDirty = true;
        AddError({ResolverError::Kind::TooManyPlaceables, {}, {}});
        return;
      }
      const Expression& expr = *element.expression;
      using K = InlineExpression::Kind;
      // Isolation marks keep the direction of an inserted value from disturbing the text around
      // it. In "Hello { $name }!" the value is wrapped, while a pattern consisting of { $name }
      // alone has no text to protect. String literals and references to messages and terms are
      // left unwrapped; a select expression is wrapped.
      bool isolate = mBundle.mUseIsolating && aPattern.elements.size() > 1 &&
                     !(expr.kind == Expression::Kind::Inline &&
                       (expr.inlineExpr.kind == K::StringLiteral ||
                        expr.inlineExpr.kind == K::MessageReference ||
                        expr.inlineExpr.kind == K::TermReference));
      if (isolate) {
        aOut += kIsolateOpen;
      }
      // Puts the outermost pattern on the stack before its first placeable, so that a reference
      // back to it is seen as a cycle. For referenced patterns Track has already pushed, so this
      // does nothing.
      if (mTravelled.empty()) {
        mTravelled.push(&aPattern);
      }
      WriteExpression(aOut, expr);
      // The limit was hit inside this placeable, so its source form follows whatever was already
      // written, as in "{b}" for a reference to b. For a select expression inlineExpr is the
      // selector, so that is what shows.
      if (mDirty) {
        aOut.push_back('{');
        WriteErrorForm(aOut, expr.inlineExpr);
        aOut.push_back('}');
      }
      // Runs after an overflow as well, so the opening and closing marks stay paired.
      if (isolate) {
        aOut += kIsolateClose;
      }
    }
  }

 private:
  void AddError(ResolverError aError) {
    // Callers that want no diagnostics pass null; the placeholders in the output are written
    // regardless.
    if (mErrors) {
      LexwellError e;
      e.kind = LexwellError::Kind::Resolver;
      e.resolver = std::move(aError);
      mErrors->push_back(std::move(e));
    }
  }

  // Writes the expression roughly as it stands in the source, without braces and without call
  // arguments: -brand.title, $count, NUMBER().
  static void WriteErrorForm(std::string& aOut, const InlineExpression& aExpr) {
    using K = InlineExpression::Kind;
    switch (aExpr.kind) {
      case K::FunctionReference:
        aOut.append(aExpr.id.name);
        aOut += "()";
        break;
      case K::MessageReference:
      case K::TermReference:
        if (aExpr.kind == K::TermReference) {
          aOut.push_back('-');
        }
        aOut.append(aExpr.id.name);
        if (aExpr.attribute) {
          aOut.push_back('.');
          aOut.append(aExpr.attribute->name);
        }
        break;
      case K::VariableReference:
        aOut.push_back('$');
        aOut.append(aExpr.id.name);
        break;
      case K::StringLiteral:
      case K::NumberLiteral:
        aOut.append(aExpr.value);
        break;
      case K::NestedPlaceable:
        aOut += "???";
        break;
    }
  }

  // Reports an unresolved reference and leaves it visible in the text, for example {-brand.title}.
  // Any kind other than function, term or variable is reported as a message.
  void ReferenceError(std::string& aOut, const InlineExpression& aExpr) {
    using K = InlineExpression::Kind;
    ResolverError e;
    e.id = std::string(aExpr.id.name);
    if (aExpr.attribute) {
      e.attribute = std::string(aExpr.attribute->name);
    }
    e.kind = aExpr.kind == K::FunctionReference ? ResolverError::Kind::Function
             : aExpr.kind == K::TermReference   ? ResolverError::Kind::Term
             : aExpr.kind == K::VariableReference ? ResolverError::Kind::Variable
                                                  : ResolverError::Kind::Message;
    AddError(std::move(e));
    aOut.push_back('{');
    WriteErrorForm(aOut, aExpr);
    aOut.push_back('}');
  }

  // Writes a referenced pattern unless it is already being written. With a = { b } and b = { a },
  // formatting a pushes a, then b, and finds a on the stack when b refers to it, so the output is
  // "{a}" plus a Cyclic error.
  void Track(std::string& aOut, const Pattern& aPattern, const InlineExpression& aExpr) {
    if (mTravelled.ContainsEqual(aPattern)) {
      AddError({ResolverError::Kind::Cyclic, {}, {}});
      aOut.push_back('{');
      WriteErrorForm(aOut, aExpr);
      aOut.push_back('}');
      return;
    }
    mTravelled.push(&aPattern);
    WritePattern(aOut, aPattern);
    // Taking the pattern off again allows it to be referenced twice side by side; only a reference
    // to a pattern still being written is a cycle.
    mTravelled.pop();
  }

  // Resolves positional arguments first, then named ones, each in source order. A null list means
  // the reference had no parentheses and leaves both outputs empty.
  void BuildArguments(const CallArguments* aArgs, std::vector<LexwellValue>& aPositional,
                      LexwellArgs& aNamed) {
    if (!aArgs) {
      return;
    }
    for (const InlineExpression& e : aArgs->positional) {
      aPositional.push_back(Resolve(e));
    }
    for (const NamedArgument& n : aArgs->named) {
      aNamed.Set(n.name.name, Resolve(n.value));
    }
  }

  // Returns the first attribute of that name, or null. The pointer leads into the entry, which the
  // bundle's resource owns.
  static const Pattern* AttributeOf(const lexwell::Entry& aEntry, std::string_view aName) {
    for (const Attribute& a : aEntry.attributes) {
      if (a.id.name == aName) {
        return &a.value;
      }
    }
    return nullptr;
  }

  void WriteExpression(std::string& aOut, const Expression& aExpr) {
    if (aExpr.kind == Expression::Kind::Select) {
      LexwellValue selector = Resolve(aExpr.inlineExpr);
      // Other kinds, such as a failed lookup or a date, match no key and go straight to the
      // default variant.
      if (selector.kind == LexwellValue::Kind::String ||
          selector.kind == LexwellValue::Kind::Number) {
        // Source order decides: for the number 1 in English, [one] listed before [1] is the
        // variant taken, because the first match ends the search.
        for (const Variant& v : aExpr.variants) {
          LexwellValue key = v.key.kind == VariantKey::Kind::NumberLiteral
                                 ? LexwellValue::FromNumberText(v.key.value)
                                 : LexwellValue::Str(v.key.value);
          if (Matches(key, selector)) {
            WritePattern(aOut, v.value);
            return;
          }
        }
      }
      for (const Variant& v : aExpr.variants) {
        if (v.isDefault) {
          WritePattern(aOut, v.value);
          return;
        }
      }
      // Reached only when no variant matched and none is marked as default; nothing is written
      // then.
      AddError({ResolverError::Kind::MissingDefault, {}, {}});
      return;
    }
    WriteInlineExpr(aOut, aExpr.inlineExpr);
  }

  void WriteInlineExpr(std::string& aOut, const InlineExpression& e) {
    using K = InlineExpression::Kind;
    switch (e.kind) {
      case K::StringLiteral:
        aOut += Unescape(e.value);
        return;
      case K::NumberLiteral:
        WriteValue(aOut, LexwellValue::FromNumberText(e.value));
        return;
      case K::FunctionReference: {
        std::vector<LexwellValue> positional;
        LexwellArgs named;
        // Runs before the function is looked up, so an undefined variable among the arguments is
        // reported even if the function does not exist.
        BuildArguments(e.arguments.get(), positional, named);
        auto it = mBundle.mEntries.find(e.id.name);
        if (it == mBundle.mEntries.end() || it->second.kind != LexwellBundle::Entry::Kind::Function) {
          ReferenceError(aOut, e);
          return;
        }
        LexwellValue result = it->second.function(positional, named);
        if (result.kind == LexwellValue::Kind::Error) {
          WriteErrorForm(aOut, e);
        } else {
          WriteValue(aOut, result);
        }
        return;
      }
      case K::MessageReference: {
        // Looking up by kind matters because messages, terms and functions share one map; an entry
        // of another kind under this name counts as not found.
        const lexwell::Entry* msg = mBundle.Lookup(e.id.name, LexwellBundle::Entry::Kind::Message);
        if (!msg) {
          ReferenceError(aOut, e);
          return;
        }
        if (!e.attribute) {
          // A message may consist of attributes only. Referring to its value is then a NoValue
          // error rather than an unknown message.
          if (msg->value) {
            Track(aOut, *msg->value, e);
          } else {
            AddError({ResolverError::Kind::NoValue, std::string(e.id.name), {}});
            aOut.push_back('{');
            WriteErrorForm(aOut, e);
            aOut.push_back('}');
          }
          return;
        }
        if (const Pattern* p = AttributeOf(*msg, e.attribute->name)) {
          Track(aOut, *p, e);
        } else {
          ReferenceError(aOut, e);
        }
        return;
      }
      case K::TermReference: {
        std::vector<LexwellValue> positional;
        LexwellArgs named;
        BuildArguments(e.arguments.get(), positional, named);
        // The arguments were resolved above, while the caller's variables were still visible, so
        // -brand(case: $c) takes $c from the caller. From here variables are looked up in this set
        // instead. Even an empty set hides the caller's arguments, so a term sees only what is
        // passed to it.
        mLocalArgs = std::move(named);
        const lexwell::Entry* term = mBundle.Lookup(e.id.name, LexwellBundle::Entry::Kind::Term);
        const Pattern* p = nullptr;
        if (term) {
          p = e.attribute ? AttributeOf(*term, e.attribute->name)
                          : (term->value ? &*term->value : nullptr);
        }
        if (p) {
          Track(aOut, *p, e);
        } else {
          ReferenceError(aOut, e);
        }
        mLocalArgs.reset();
        return;
      }
      case K::VariableReference: {
        const LexwellArgs* args = mLocalArgs ? &*mLocalArgs : mArgs;
        const LexwellValue* v = args ? args->Get(e.id.name) : nullptr;
        if (v) {
          WriteValue(aOut, *v);
          return;
        }
        // A variable that was not passed to a term is no error, since passing it is optional. The
        // placeholder is written in both cases.
        if (!mLocalArgs) {
          AddError({ResolverError::Kind::Variable, std::string(e.id.name), {}});
        }
        aOut += "{$";
        aOut.append(e.id.name);
        aOut.push_back('}');
        return;
      }
      case K::NestedPlaceable:
        WriteExpression(aOut, *e.nested);
        return;
    }
  }

  // Like WriteInlineExpr, but returns a value instead of text, so numbers keep their options for
  // Matches and for functions.
  LexwellValue Resolve(const InlineExpression& e) {
    using K = InlineExpression::Kind;
    switch (e.kind) {
      case K::StringLiteral:
        return LexwellValue::Str(Unescape(e.value));
      case K::NumberLiteral:
        return LexwellValue::FromNumberText(e.value);
      case K::FunctionReference: {
        std::vector<LexwellValue> positional;
        LexwellArgs named;
        BuildArguments(e.arguments.get(), positional, named);
        auto it = mBundle.mEntries.find(e.id.name);
        if (it == mBundle.mEntries.end() || it->second.kind != LexwellBundle::Entry::Kind::Function) {
          // No error is recorded here, unlike in WriteInlineExpr; the caller just gets the error
          // value.
          return LexwellValue::Err();
        }
        return it->second.function(positional, named);
      }
      case K::VariableReference: {
        // Once local arguments are set they are the only source, and a missing name gives an error
        // value without a report.
        if (mLocalArgs) {
          const LexwellValue* v = mLocalArgs->Get(e.id.name);
          return v ? *v : LexwellValue::Err();
        }
        const LexwellValue* v = mArgs ? mArgs->Get(e.id.name) : nullptr;
        if (!v) {
          AddError({ResolverError::Kind::Variable, std::string(e.id.name), {}});
          return LexwellValue::Err();
        }
        return *v;
      }
      case K::MessageReference:
      case K::TermReference:
      case K::NestedPlaceable: {
        std::string text;
        // These kinds exist only as text, so a number inside a nested placeable turns into its
        // formatted string and no longer matches number keys.
        WriteInlineExpr(text, e);
        return LexwellValue::Str(text);
      }
    }
    return LexwellValue();
  }

  // The order of the arguments matters: a string key may match a number through its plural
  // category, but a number key never matches a string, so [1] does not match the text "1".
  bool Matches(const LexwellValue& aKey, const LexwellValue& aSelector) {
    using VK = LexwellValue::Kind;
    if (aKey.kind == VK::Number && aSelector.kind == VK::Number) {
      // Options take part in the comparison, so the key [1.0], which carries one minimum fraction
      // digit, does not match a 1 whose options lack it.
      return aKey.number == aSelector.number && aKey.numberOptions == aSelector.numberOptions;
    }
    if (aKey.kind == VK::String && aSelector.kind == VK::String) {
      return aKey.text == aSelector.text;
    }
    if (aKey.kind == VK::String && aSelector.kind == VK::Number) {
      return IsCategoryKey(aKey.text) && mBundle.PluralCategoryMatches(aSelector, aKey.text);
    }
    return false;
  }

  void WriteValue(std::string& aOut, const LexwellValue& aValue) {
    switch (aValue.kind) {
      case LexwellValue::Kind::String: aOut += aValue.text; break;
      case LexwellValue::Kind::Number: aOut += mBundle.NumberText(aValue); break;
      case LexwellValue::Kind::DateTime: aOut += mBundle.DateTimeText(aValue); break;
      case LexwellValue::Kind::None:
      case LexwellValue::Kind::Error: break;
    }
  }

  LexwellBundle& mBundle;
  const LexwellArgs* mArgs;
  // Engaged while a term's arguments are in force; otherwise variables come from mArgs.
  std::optional<LexwellArgs> mLocalArgs;
  uint32_t mPlaceables = 0;
  TravelledStack mTravelled;
  std::vector<LexwellError>* mErrors;
  bool mDirty = false;
};

namespace {

// Starts from a copy of the value, so options it already carries survive unless a named argument
// replaces them. Arguments with an unknown name or the wrong kind of value are ignored, but an
// unknown text for type or style selects Cardinal or Decimal.
LexwellValue BuiltinNumber(const std::vector<LexwellValue>& aPositional, const LexwellArgs& aNamed) {
  if (aPositional.empty() || aPositional[0].kind != LexwellValue::Kind::Number) {
    return LexwellValue();
  }
  LexwellValue v = aPositional[0];
  LexwellNumberOptions& o = v.numberOptions;
  for (const auto& [key, value] : aNamed.Items()) {
    bool isStr = value.kind == LexwellValue::Kind::String;
    bool isNum = value.kind == LexwellValue::Kind::Number;
    if (key == "type" && isStr) {
      o.type = value.text == "ordinal" ? LexwellNumberOptions::Type::Ordinal
                                       : LexwellNumberOptions::Type::Cardinal;
    } else if (key == "style" && isStr) {
      o.style = value.text == "currency"  ? LexwellNumberOptions::Style::Currency
                : value.text == "percent" ? LexwellNumberOptions::Style::Percent
                                          : LexwellNumberOptions::Style::Decimal;
    } else if (key == "currency" && isStr) {
      o.currency = value.text;
    } else if (key == "currencyDisplay" && isStr) {
      o.currencyDisplay = value.text == "code"   ? LexwellNumberOptions::CurrencyDisplay::Code
                          : value.text == "name" ? LexwellNumberOptions::CurrencyDisplay::Name
                                                 : LexwellNumberOptions::CurrencyDisplay::Symbol;
    } else if (key == "useGrouping" && isStr) {
      // The option comes as a string; any text other than "false" turns grouping on.
      o.useGrouping = value.text != "false";
    } else if (isNum) {
      // Only the conversion to an unsigned number happens here; NumberText checks the ranges when
      // it builds the formatter.
      uint64_t n = ToUnsigned(value.number);
      if (key == "minimumIntegerDigits") o.minimumIntegerDigits = n;
      else if (key == "minimumFractionDigits") o.minimumFractionDigits = n;
      else if (key == "maximumFractionDigits") o.maximumFractionDigits = n;
      else if (key == "minimumSignificantDigits") o.minimumSignificantDigits = n;
      else if (key == "maximumSignificantDigits") o.maximumSignificantDigits = n;
    }
  }
  return v;
}

template <typename E>
void PickEnum(const LexwellArgs& aNamed, const char* aKey,
              std::initializer_list<std::pair<const char*, E>> aValues, E& aField) {
  // A missing argument, a value that is not a string and a name outside the list all leave aField
  // as it was.
  const LexwellValue* v = aNamed.Get(aKey);
  if (!v || v->kind != LexwellValue::Kind::String) {
    return;
  }
  for (const auto& [name, e] : aValues) {
    if (v->text == name) {
      aField = e;
    }
  }
}

LexwellValue BuiltinDateTime(const std::vector<LexwellValue>& aPositional,
                             const LexwellArgs& aNamed) {
  if (aPositional.empty() || aPositional[0].kind != LexwellValue::Kind::Number) {
    return LexwellValue();
  }
  // Built from scratch instead of copied, so number options of the argument do not carry over;
  // only its numeric value does.
  LexwellValue v;
  v.kind = LexwellValue::Kind::DateTime;
  v.number = aPositional[0].number;
  using O = LexwellDateTimeOptions;
  O& o = v.dateTimeOptions;
  std::initializer_list<std::pair<const char*, O::Style>> styles = {
      {"full", O::Style::Full}, {"long", O::Style::Long}, {"medium", O::Style::Medium},
      {"short", O::Style::Short}};
  std::initializer_list<std::pair<const char*, O::Text>> texts = {
      {"long", O::Text::Long}, {"short", O::Text::Short}, {"narrow", O::Text::Narrow}};
  std::initializer_list<std::pair<const char*, O::Numeric>> numerics = {
      {"numeric", O::Numeric::Numeric}, {"2-digit", O::Numeric::TwoDigit}};
  PickEnum(aNamed, "dateStyle", styles, o.dateStyle);
  PickEnum(aNamed, "timeStyle", styles, o.timeStyle);
  PickEnum<O::HourCycle>(aNamed, "hourCycle",
                         {{"h24", O::HourCycle::H24}, {"h23", O::HourCycle::H23},
                          {"h12", O::HourCycle::H12}, {"h11", O::HourCycle::H11}},
                         o.hourCycle);
  PickEnum(aNamed, "weekday", texts, o.weekday);
  PickEnum(aNamed, "era", texts, o.era);
  PickEnum(aNamed, "year", numerics, o.year);
  PickEnum(aNamed, "day", numerics, o.day);
  PickEnum(aNamed, "hour", numerics, o.hour);
  PickEnum(aNamed, "minute", numerics, o.minute);
  PickEnum(aNamed, "second", numerics, o.second);
  PickEnum<O::Month>(aNamed, "month",
                     {{"numeric", O::Month::Numeric}, {"2-digit", O::Month::TwoDigit},
                      {"long", O::Month::Long}, {"short", O::Month::Short},
                      {"narrow", O::Month::Narrow}},
                     o.month);
  PickEnum<O::TimeZoneName>(aNamed, "timeZoneName",
                            {{"long", O::TimeZoneName::Long}, {"short", O::TimeZoneName::Short}},
                            o.timeZoneName);
  return v;
}

LexwellValue BuiltinPlatform(const std::vector<LexwellValue>&, const LexwellArgs&) {
  return LexwellValue::Str("linux");
}

}  // namespace

// Stores the canonical form of each tag, so "en-us" becomes "en-US". The first invalid tag ends it
// with false, with earlier ones already stored, so both callers throw the bundle away.
bool LexwellBundle::SetLocales(const std::vector<std::string>& aLocales) {
  for (const std::string& text : aLocales) {
    intl::Locale tag;
    if (intl::LocaleParser::TryParseBaseName(std::span<const char>(text.data(), text.size()), tag)
            .isErr() ||
        tag.CanonicalizeBaseName().isErr()) {
      return false;
    }
    bqCString canonical;
    tag.ToString(canonical);
    mLocales.emplace_back(canonical.BeginReading(), canonical.Length());
  }
  // All formatters and plural rules are made for this one locale, the first of the list, or "und"
  // if the list is empty.
  mCacheLocale = mLocales.empty() ? "und" : mLocales[0];
  return true;
}

std::unique_ptr<LexwellBundle> LexwellBundle::Create(const std::vector<std::string>& aLocales,
                                                     bool aUseIsolating,
                                                     const char* aPseudoStrategy) {
  std::unique_ptr<LexwellBundle> bundle(new LexwellBundle());
  if (!bundle->SetLocales(aLocales)) {
    return nullptr;
  }
  bundle->mUseIsolating = aUseIsolating;
  bundle->Adapt(aPseudoStrategy);
  return bundle;
}

// Unlike Create, this registers no builtin functions, reads no preferences and always isolates. A
// locale that does not parse gives null.
std::unique_ptr<LexwellBundle> LexwellBundle::CreateBare(const std::vector<std::string>& aLocales) {
  std::unique_ptr<LexwellBundle> bundle(new LexwellBundle());
  if (!bundle->SetLocales(aLocales)) {
    return nullptr;
  }
  bundle->mUseIsolating = true;
  return bundle;
}

void LexwellBundle::Adapt(const char* aPseudoStrategy) {
  const std::pair<const char*, LexwellFunction> functions[] = {
      {"PLATFORM", BuiltinPlatform}, {"NUMBER", BuiltinNumber}, {"DATETIME", BuiltinDateTime}};
  for (const auto& [name, fn] : functions) {
    auto [it, added] = mEntries.emplace(name, Entry{Entry::Kind::Function, 0, 0, fn});
    if (!added) {
      // The builtin names must still be free, so this has to run once, before any resource is
      // added.
      HLV_CRASH("Failed to add a function to the bundle.");
    }
  }
  std::string_view strategy = aPseudoStrategy ? aPseudoStrategy : "";
  // Declared outside the condition because strategy may point into its buffer and is read further
  // down.
  bqCString pref;
  // An explicit "accented" or "bidi" wins. Anything else, null included, falls back to the
  // preference, and if that names neither strategy the text is not transformed.
  if (strategy != "accented" && strategy != "bidi" &&
      BQ_SUCCEEDED(Preferences::GetCStringInto("intl.l10n.pseudo", pref))) {
    strategy = std::string_view(pref.BeginReading(), pref.Length());
  }
  mTransform = strategy == "accented" ? std::optional(PseudoStrategy::Accented)
               : strategy == "bidi"   ? std::optional(PseudoStrategy::Bidi)
                                      : std::nullopt;
  mUseIsolating = Preferences::GetBoolOr("intl.l10n.enable-bidi-marks", false);
}

LexwellBundle::~LexwellBundle() {
  // Gives back the references taken in AddResource.
  for (LexwellResource* res : mResources) {
    res->Release();
  }
}

// Adds the messages and terms to the shared map. Without overrides the first definition of an id
// stays and each later one is reported, also within the same resource; with overrides the last one
// wins. The resource must not be null, and it is kept even if all its entries were refused.
void LexwellBundle::AddResource(LexwellResource* aResource, bool aAllowOverrides,
                                std::vector<LexwellError>& aErrors) {
  aResource->AddRef();
  // The position the resource will have after the push_back at the end. Both must stay in step,
  // since entries store this index.
  size_t index = mResources.size();
  const std::vector<lexwell::Entry>& entries = aResource->Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const lexwell::Entry& e = entries[i];
    // Junk gets no map entry but still counts in i, which must remain the index into Entries().
    if (e.kind == lexwell::Entry::Kind::Junk) {
      continue;
    }
    Entry::Kind kind = e.kind == lexwell::Entry::Kind::Message ? Entry::Kind::Message
                                                               : Entry::Kind::Term;
    // A term is stored without its dash, so a message and a term of the same name compete for one
    // slot.
    std::string id(e.id.name);
    auto it = mEntries.find(id);
    if (it != mEntries.end() && !aAllowOverrides) {
      LexwellError err;
      err.kind = LexwellError::Kind::Overriding;
      err.overrideKind = kind == Entry::Kind::Message ? "message" : "term";
      err.id = id;
      aErrors.push_back(std::move(err));
      continue;
    }
    mEntries[id] = Entry{kind, index, i, nullptr};
  }
  mResources.push_back(aResource);
}

// Turns an id into its syntax tree entry, or null if it is absent or of another kind. The kind is
// tested before the indexes are used because functions carry 0 for both, which would otherwise
// point at the first resource.
const lexwell::Entry* LexwellBundle::Lookup(std::string_view aId, Entry::Kind aKind) const {
  auto it = mEntries.find(aId);
  if (it == mEntries.end() || it->second.kind != aKind ||
      it->second.resource >= mResources.size()) {
    return nullptr;
  }
  const std::vector<lexwell::Entry>& entries = mResources[it->second.resource]->Entries();
  if (it->second.entry >= entries.size()) {
    return nullptr;
  }
  const lexwell::Entry& e = entries[it->second.entry];
  lexwell::Entry::Kind want =
      aKind == Entry::Kind::Message ? lexwell::Entry::Kind::Message : lexwell::Entry::Kind::Term;
  return e.kind == want ? &e : nullptr;
}

bool LexwellBundle::HasMessage(std::string_view aId) const {
  return Lookup(aId, Entry::Kind::Message) != nullptr;
}

// Attribute names are appended to the list, which may be null, while aHasValue must be given and
// is set even when the message is not found.
bool LexwellBundle::GetMessage(std::string_view aId, bool* aHasValue,
                               std::vector<std::string>* aAttributes) const {
  const lexwell::Entry* e = Lookup(aId, Entry::Kind::Message);
  *aHasValue = e && e->value.has_value();
  if (!e) {
    return false;
  }
  if (aAttributes) {
    for (const Attribute& a : e->attributes) {
      aAttributes->emplace_back(a.id.name);
    }
  }
  return true;
}

// An empty attribute name asks for the message's value, which is null for a message with
// attributes only. Terms cannot be reached from here. The pattern belongs to a resource the bundle
// holds.
const Pattern* LexwellBundle::FindPattern(std::string_view aId,
                                          std::string_view aAttribute) const {
  const lexwell::Entry* e = Lookup(aId, Entry::Kind::Message);
  if (!e) {
    return nullptr;
  }
  if (aAttribute.empty()) {
    return e->value ? &*e->value : nullptr;
  }
  for (const Attribute& a : e->attributes) {
    if (a.id.name == aAttribute) {
      return &a.value;
    }
  }
  return nullptr;
}

void LexwellBundle::WritePattern(const Pattern& aPattern, const LexwellArgs* aArgs,
                                 std::string& aOut, std::vector<LexwellError>* aErrors) {
  Resolver resolver(*this, aArgs, aErrors);
  resolver.WritePattern(aOut, aPattern);
}

// False means there was no such pattern and aOut is unchanged. True only says that a pattern was
// written; errors on the way are found in aErrors.
bool LexwellBundle::FormatMessage(std::string_view aId, std::string_view aAttribute,
                                  const LexwellArgs* aArgs, std::string& aOut,
                                  std::vector<LexwellError>* aErrors) {
  const Pattern* p = FindPattern(aId, aAttribute);
  if (!p) {
    return false;
  }
  WritePattern(*p, aArgs, aOut, aErrors);
  return true;
}

// Guards the three formatter caches with one flag and crashes on a nested use. Every path after
// this call must reach LeaveCache, or the next number, date or plural lookup crashes.
void LexwellBundle::EnterCache() {
  if (mCacheBorrowed) {
    HLV_CRASH("Cannot use memoizer reentrantly");
  }
  mCacheBorrowed = true;
}

std::string LexwellBundle::NumberText(const LexwellValue& aValue) {
  EnterCache();
  const LexwellNumberOptions& o = aValue.numberOptions;
  intl::NumberFormat* format = nullptr;
  // A linear search by equal options, so each distinct set of options gets its formatter built
  // once per bundle.
  auto it = std::find_if(mNumberFormatters.begin(), mNumberFormatters.end(),
                         [&](const auto& aItem) { return aItem.first == o; });
  if (it != mNumberFormatters.end()) {
    format = it->second.get();
  } else {
    intl::NumberFormatOptions options;
    using S = LexwellNumberOptions::Style;
    options.mStyle = o.style == S::Currency  ? intl::NumberFormatOptions::Style::Currency
                     : o.style == S::Percent ? intl::NumberFormatOptions::Style::Percent
                                             : intl::NumberFormatOptions::Style::Decimal;
    if (o.style == S::Currency && o.currency) {
      intl::NumberFormatOptions::Currency currency;
      currency.mCode = *o.currency;
      // The cast depends on both enums giving the same numbers to the same displays.
      currency.mDisplay =
          static_cast<intl::NumberFormatOptions::CurrencyDisplay>(static_cast<int>(o.currencyDisplay));
      options.mCurrency = currency;
    }
    options.mGrouping = o.useGrouping ? intl::NumberFormatOptions::Grouping::Auto
                                      : intl::NumberFormatOptions::Grouping::Never;
    // Values outside a digit range are ignored rather than clamped: 0 or 30 minimum integer digits
    // both give 1.
    uint32_t minInt = o.minimumIntegerDigits && *o.minimumIntegerDigits >= 1 &&
                              *o.minimumIntegerDigits <= 21
                          ? static_cast<uint32_t>(*o.minimumIntegerDigits)
                          : 1;
    options.mMinIntegerDigits = minInt;
    uint32_t minFrac = o.minimumFractionDigits && *o.minimumFractionDigits <= 20
                           ? static_cast<uint32_t>(*o.minimumFractionDigits)
                           : (o.style == S::Currency ? 2 : 0);
    uint32_t styleMax = o.style == S::Decimal ? 3 : o.style == S::Currency ? 2 : 0;
    // A maximum below the minimum is ignored as well. Decimal style with minimum 4 and maximum 2
    // falls back to max(4, 3), giving the range 4 to 4; with minimum 2 and no maximum it is 2 to
    // 3.
    uint32_t maxFrac = o.maximumFractionDigits && *o.maximumFractionDigits <= 20 &&
                               *o.maximumFractionDigits >= minFrac
                           ? static_cast<uint32_t>(*o.maximumFractionDigits)
                           : std::max(minFrac, styleMax);
    options.mFractionDigits = intl::NumberFormatOptions::DigitRange{minFrac, maxFrac};
    // Significant digits are set only on request. A minimum of 3 alone gives 3 to 21, a maximum of
    // 2 alone gives 1 to 2.
    if (o.minimumSignificantDigits || o.maximumSignificantDigits) {
      uint32_t minSig = o.minimumSignificantDigits && *o.minimumSignificantDigits >= 1 &&
                                *o.minimumSignificantDigits <= 21
                            ? static_cast<uint32_t>(*o.minimumSignificantDigits)
                            : 1;
      uint32_t maxSig = o.maximumSignificantDigits && *o.maximumSignificantDigits <= 21 &&
                                *o.maximumSignificantDigits >= minSig
                            ? static_cast<uint32_t>(*o.maximumSignificantDigits)
                            : 21;
      options.mSignificantDigits = intl::NumberFormatOptions::DigitRange{minSig, maxSig};
    }
    intl::ICUError error;
    auto created = intl::NumberFormat::TryCreate(mCacheLocale.c_str(), options, &error);
    // Taken before the move; the formatter itself stays where it is when its owner moves into the
    // cache. A null result is cached too, so options that failed are not tried again and keep
    // giving empty text.
    format = created.get();
    mNumberFormatters.emplace_back(o, std::move(created));
  }
  std::string text;
  std::u16string_view utf16;
  if (format && format->Format(aValue.number, &utf16).isOk()) {
    // The view does not own its text, so it is copied out while the cache is still held.
    AppendUtf16(text, utf16);
  }
  LeaveCache();
  return text;
}

std::string LexwellBundle::DateTimeText(const LexwellValue& aValue) {
  EnterCache();
  const LexwellDateTimeOptions& o = aValue.dateTimeOptions;
  intl::IntlDateTimeFormat* format = nullptr;
  auto it = std::find_if(mDateTimeFormatters.begin(), mDateTimeFormatters.end(),
                         [&](const auto& aItem) { return aItem.first == o; });
  if (it != mDateTimeFormatters.end()) {
    format = it->second.get();
  } else {
    // By the date and time styles alone.
    intl::DateTimeStyleBag bag;
    using S = LexwellDateTimeOptions::Style;
    // A style that is None leaves its part of the bag empty. The cast needs both enums to number
    // their styles alike.
    if (o.dateStyle != S::None) {
      bag.mDate = static_cast<intl::DateTimeStyle>(static_cast<uint8_t>(o.dateStyle));
    }
    if (o.timeStyle != S::None) {
      bag.mTime = static_cast<intl::DateTimeStyle>(static_cast<uint8_t>(o.timeStyle));
    }
    std::unique_ptr<intl::IntlDateTimeFormat> created;
    // With neither style set no formatter is made; the null is cached and the text stays empty.
    if (bag.mDate || bag.mTime) {
      intl::ICUError error;
      created = intl::IntlDateTimeFormat::CreateFromStyle(mCacheLocale, bag, nullptr, u"", &error);
    }
    format = created.get();
    mDateTimeFormatters.emplace_back(o, std::move(created));
  }
  std::string text;
  if (format) {
    bqString utf16;
    if (format->Format(aValue.number, utf16).isOk()) {
      AppendUtf16(text, std::u16string_view(utf16.BeginReading(), utf16.Length()));
    }
  }
  LeaveCache();
  return text;
}

// Tells whether the number falls into the plural category named by aKey in the bundle's first
// locale. Infinity and NaN belong to none. The early returns all come before EnterCache, so none
// of them can leave the cache marked as borrowed.
bool LexwellBundle::PluralCategoryMatches(const LexwellValue& aSelector, std::string_view aKey) {
  if (!isfinite(aSelector.number)) {
    return false;
  }
  // The shortest decimal text that reads back as the same float, without sign or exponent,
  // padded to minimumFractionDigits.
  char buf[400];
  // Fixed notation can get long: the largest double has 309 digits and 5e-324 takes 326
  // characters, so both fit in the buffer.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), fabs(aSelector.number),
                                 std::chars_format::fixed);
  if (ec != std::errc()) {
    return false;
  }
  std::string decimal(buf, end);
  size_t dot = decimal.find('.');
  size_t fraction = dot == std::string::npos ? 0 : decimal.size() - dot - 1;
  // For 1 with a minimum of 2 digits, "1" becomes "1.00" and fraction goes from 0 to 2. In English
  // that makes it "other" instead of "one".
  if (auto min = aSelector.numberOptions.minimumFractionDigits; min && *min > fraction) {
    // The minimum can come from a message and be as large as UINT64_MAX, so it is bounded before
    // that many zeros are appended.
    if (*min > 300) {
      return false;
    }
    if (dot == std::string::npos) {
      decimal.push_back('.');
    }
    decimal.append(*min - fraction, '0');
    fraction = *min;
  }
  size_t type = aSelector.numberOptions.type == LexwellNumberOptions::Type::Ordinal ? 1 : 0;
  EnterCache();
  // Type and fraction digits are all that varies between rules of one bundle, so selectors
  // differing in other options share them.
  std::pair<size_t, size_t> key{type, fraction};
  auto it = std::find_if(mPluralRules.begin(), mPluralRules.end(),
                         [&](const auto& aItem) { return aItem.first == key; });
  intl::PluralRules* rules = nullptr;
  if (it != mPluralRules.end()) {
    rules = it->second.get();
  } else {
    intl::PluralRulesOptions options;
    options.mType = type ? intl::PluralRulesOptions::Type::Ordinal
                         : intl::PluralRulesOptions::Type::Cardinal;
    // The rules see the visible fraction digits as written ("1.00" is not "1").
    uint32_t digits = static_cast<uint32_t>(std::min<size_t>(fraction, 300));
    options.mFractionDigits = intl::NumberFormatOptions::DigitRange{digits, digits};
    intl::ICUError error;
    auto created = intl::PluralRules::TryCreate(mCacheLocale.c_str(), options, &error);
    rules = created.get();
    mPluralRules.emplace_back(key, std::move(created));
  }
  bool match = false;
  intl::PluralCategory category;
  // The padded text is passed instead of the double, which could not carry trailing zeros. Rules
  // that could not be created match nothing.
  if (rules && rules->Select(decimal, &category).isOk()) {
    match = CategoryName(category) == aKey;
  }
  LeaveCache();
  return match;
}

}  // namespace halvane::lexwell
