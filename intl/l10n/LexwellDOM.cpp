/*
 * Wraps the flat lexwell functions in owning C++ objects, converting between std::string and the
 * engine's strings at each call. A resource is parsed once on construction and can then be added
 * to bundles; a bundle looks up messages and formats their patterns. Patterns carry only a message
 * id and an attribute name, so GetMessage's result is passed back to FormatPattern, which looks
 * the text up again. Problems go to the console or come back as fixed failure texts.
 */
#include "intl/l10n/LexwellDOM.h"

#include "intl/l10n/L10nRegistryReporting.h"

namespace halvane::dom {

namespace {

bqCString C(const std::string& aText) {
  bqCString out;
  out.AssignChars(aText.data(), aText.size());
  return out;
}

std::string S(const bqACString& aText) { return std::string(aText.BeginReading(), aText.Length()); }

void SetFailure(std::string* aFailure, const char* aText) {
  if (aFailure) {
    *aFailure = aText;
  }
}

}  // namespace

bqTArray<lexwell::LocalizationArg> MessageArgs(const ScriptArgs& aArgs,
                                               std::vector<bqCString>& aStorage) {
  // Names and string values first, so that the records' pointers stay put.
  aStorage.clear();
  // Each argument needs at most two strings, its name and a text value, so 3 arguments reserve 6
  // slots. With fewer, emplace_back could reallocate and leave earlier records pointing at freed
  // strings.
  aStorage.reserve(aArgs.size() * 2);
  bqTArray<lexwell::LocalizationArg> out;
  for (const auto& [name, value] : aArgs) {
    // Skipped before the name is stored, so a null argument leaves no trace in the records.
    if (std::holds_alternative<std::monostate>(value)) {
      continue;
    }
    const bqCString* namePtr = &aStorage.emplace_back(C(name));
    if (const std::string* text = std::get_if<std::string>(&value)) {
      out.AppendElement(lexwell::LocalizationArg{namePtr, 1, 0, &aStorage.emplace_back(C(*text))});
    } else {
      out.AppendElement(lexwell::LocalizationArg{namePtr, 0, std::get<double>(value), nullptr});
    }
  }
  return out;
}

LexwellResource::LexwellResource(const std::string& aSource) {
  // The handle is kept even when parsing fails, and the destructor releases it in both cases.
  mResource = lexwell::lexwell_resource_new(C(aSource), &mParseFailed);
  if (mParseFailed) {
    l10n::LogConsoleMessage(kResourceParseErrorText, l10n::kConsoleErrorFlag, "chrome");
  }
}

LexwellResource::~LexwellResource() { lexwell::lexwell_resource_release(mResource); }

// Elements are appended to aOut without clearing it; after a parse failure aOut is left untouched.
bool LexwellResource::TextElements(std::vector<TextElement>& aOut, std::string* aFailure) const {
  if (mParseFailed) {
    SetFailure(aFailure, kTextElementsParseErrorText);
    return false;
  }
  bqTArray<lexwell::LexwellTextElementItem> items;
  lexwell::lexwell_resource_get_text_elements(mResource, items);
  auto member = [](const bqCString& aText) {
    return aText.IsEmpty() ? std::nullopt : std::optional<std::string>(S(aText));
  };
  for (const auto& item : items) {
    aOut.push_back({member(item.id), member(item.attr), member(item.text)});
  }
  return true;
}

std::unique_ptr<LexwellBundle> LexwellBundle::Create(const std::vector<std::string>& aLocales,
                                                     bool aUseIsolating,
                                                     const std::string& aPseudoStrategy,
                                                     std::string* aFailure) {
  bqCString strategy = C(aPseudoStrategy);
  lexwell::LexwellBundle* raw = nullptr;
  // Only a list of exactly one takes this path; an empty list goes to the array form with a count
  // of 0.
  if (aLocales.size() == 1) {
    raw = lexwell::lexwell_bundle_new_single(C(aLocales[0]), aUseIsolating, &strategy);
  } else {
    std::vector<bqCString> locales;
    for (const std::string& locale : aLocales) {
      locales.push_back(C(locale));
    }
    raw = lexwell::lexwell_bundle_new(locales.data(), locales.size(), aUseIsolating, &strategy);
  }
  if (!raw) {
    SetFailure(aFailure, kBundleCreateFailedText);
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it. From here the wrapper owns
  // the raw bundle and destroys it.
  return std::unique_ptr<LexwellBundle>(new LexwellBundle(raw));
}

LexwellBundle::~LexwellBundle() { lexwell::lexwell_bundle_destroy(mBundle); }

std::vector<std::string> LexwellBundle::Locales() const {
  bqTArray<bqCString> locales;
  lexwell::lexwell_bundle_get_locales(mBundle, locales);
  std::vector<std::string> out;
  for (const bqCString& locale : locales) {
    out.push_back(S(locale));
  }
  return out;
}

void LexwellBundle::AddResource(const LexwellResource& aResource, bool aAllowOverrides) {
  bqTArray<bqCString> errors;
  lexwell::lexwell_bundle_add_resource(mBundle, aResource.Raw(), aAllowOverrides, errors);
  for (const bqCString& error : errors) {
    l10n::LogConsoleMessage(S(error), l10n::kConsoleWarningFlag, "L10n");
  }
}

bool LexwellBundle::HasMessage(const std::string& aId) const {
  return lexwell::lexwell_bundle_has_message(mBundle, C(aId));
}

std::optional<LexwellMessage> LexwellBundle::GetMessage(const std::string& aId) const {
  bool hasValue = false;
  bqTArray<bqCString> attributes;
  if (!lexwell::lexwell_bundle_get_message(mBundle, C(aId), &hasValue, attributes)) {
    return std::nullopt;
  }
  LexwellMessage message;
  // A message may have attributes but no value; value then stays empty while the message still
  // counts as found.
  if (hasValue) {
    message.value = LexwellPattern{aId, {}};
  }
  for (const bqCString& name : attributes) {
    // The attribute's name is stored twice: as the key for the caller and inside the pattern,
    // where a non-empty name selects the attribute instead of the value.
    message.attributes.emplace_back(S(name), LexwellPattern{aId, S(name)});
  }
  return message;
}

bool LexwellBundle::FormatPattern(const LexwellPattern& aPattern, const ScriptArgs* aArgs,
                                  std::string& aOut, std::vector<std::string>* aErrors,
                                  std::string* aFailure) {
  // Declared outside the if because args points into it, so it has to live until the format call
  // returns. Without aArgs both stay empty.
  std::vector<bqCString> storage;
  bqTArray<lexwell::LocalizationArg> args;
  if (aArgs) {
    args = MessageArgs(*aArgs, storage);
  }
  bqCString value;
  bqTArray<bqCString> errors;
  if (!lexwell::lexwell_bundle_format_pattern(mBundle, C(aPattern.messageId),
                                              C(aPattern.attributeName), args, value, errors)) {
    SetFailure(aFailure, kFormatPatternFailedText);
    return false;
  }
  // Written only on success, so a failed call leaves the caller's text alone. Success can still
  // come with errors, so callers who care must pass aErrors as well as check the result.
  aOut = S(value);
  if (aErrors) {
    for (const bqCString& error : errors) {
      aErrors->push_back(S(error));
    }
  }
  return true;
}

}  // namespace halvane::dom
