#include "intl/l10n/Localization.h"

#include <algorithm>

#include "intl/components/Locale.h"

namespace halvane::l10n {

std::string LocalizationError::Text() const {
  switch (kind) {
    case Kind::ResolverErrors: {
      std::string text = "[lexwell][resolver] errors in " + locale.value_or("") + "/" + id + ": ";
      for (size_t i = 0; i < errors.size(); ++i) {
        text += (i ? ", " : "") + errors[i];
      }
      return text;
    }
    case Kind::MissingMessage:
      return locale ? "[lexwell] Missing message in locale " + *locale + ": " + id
                    : "[lexwell] Couldn't find a message: " + id;
    case Kind::MissingValue:
      return locale ? "[lexwell] Message has no value in locale " + *locale + ": " + id
                    : "[lexwell] Couldn't find a message with value: " + id;
  }
  return {};
}

std::unique_ptr<Localization> Localization::Create(std::vector<ResourceId> aResourceIds,
                                                   bool aIsSync,
                                                   std::shared_ptr<L10nRegistry> aRegistry,
                                                   std::vector<std::string> aLocales,
                                                   std::string* aError) {
  std::unique_ptr<Localization> l10n(new Localization());
  for (const std::string& text : aLocales) {
    intl::Locale tag;
    if (intl::LocaleParser::TryParseBaseName(std::span<const char>(text.data(), text.size()), tag)
            .isErr() ||
        tag.CanonicalizeBaseName().isErr()) {
      if (aError) {
        *aError = kCreateFailedText;
      }
      return nullptr;
    }
    bqCString canonical;
    tag.ToString(canonical);
    l10n->mLocales.emplace_back(canonical.BeginReading(), canonical.Length());
  }
  l10n->mResourceIds = std::move(aResourceIds);
  l10n->mIsSync = aIsSync;
  l10n->mRegistry = aRegistry ? std::move(aRegistry) : L10nRegistry::GetDefault();
  return l10n;
}

void Localization::AddResourceIds(std::vector<ResourceId> aIds) {
  for (ResourceId& id : aIds) {
    mResourceIds.push_back(std::move(id));
  }
  OnChange();
}

void Localization::RemoveResourceIds(const std::vector<std::string>& aPaths) {
  std::erase_if(mResourceIds, [&](const ResourceId& aId) {
    return std::find(aPaths.begin(), aPaths.end(), aId.path) != aPaths.end();
  });
  OnChange();
}

void Localization::OnChange() {
  mIterator.reset();
  mBundles.clear();
  mIteratorDone = false;
}

lexwell::LexwellBundle* Localization::BundleAt(size_t aIndex) {
  while (mBundles.size() <= aIndex && !mIteratorDone) {
    if (!mIterator) {
      mIterator.emplace(mRegistry->GenerateBundlesSync(mLocales, mResourceIds));
    }
    std::unique_ptr<lexwell::LexwellBundle> next = mIterator->Next();
    if (!next) {
      mIteratorDone = true;
      break;
    }
    mBundles.push_back(std::move(next));
  }
  return aIndex < mBundles.size() ? mBundles[aIndex].get() : nullptr;
}

namespace {

std::string BundleLocale(const lexwell::LexwellBundle& aBundle) {
  return aBundle.Locales().empty() ? std::string("und") : aBundle.Locales()[0];
}

std::vector<std::string> Texts(const std::vector<lexwell::LexwellError>& aErrors) {
  std::vector<std::string> texts;
  for (const auto& e : aErrors) {
    texts.push_back(e.Text());
  }
  return texts;
}

}  // namespace

bool Localization::FormatValueSync(const std::string& aId, const lexwell::LexwellArgs* aArgs,
                                   std::optional<std::string>& aValue,
                                   std::vector<std::string>& aErrors, std::string* aFailure) {
  if (!mIsSync) {
    if (aFailure) {
      *aFailure = kSyncInAsyncText;
    }
    return false;
  }
  std::vector<LocalizationError> errors;
  bool foundWithoutValue = false;
  std::optional<std::string> value;
  for (size_t i = 0;; ++i) {
    lexwell::LexwellBundle* bundle = BundleAt(i);
    if (!bundle) {
      errors.push_back({foundWithoutValue ? LocalizationError::Kind::MissingValue
                                          : LocalizationError::Kind::MissingMessage,
                        aId, std::nullopt, {}});
      break;
    }
    bool hasValue = false;
    if (!bundle->GetMessage(aId, &hasValue, nullptr)) {
      errors.push_back({LocalizationError::Kind::MissingMessage, aId, BundleLocale(*bundle), {}});
      continue;
    }
    if (!hasValue) {
      errors.push_back({LocalizationError::Kind::MissingValue, aId, BundleLocale(*bundle), {}});
      foundWithoutValue = true;
      continue;
    }
    std::string text;
    std::vector<lexwell::LexwellError> resolverErrors;
    (void)bundle->FormatMessage(aId, "", aArgs, text, &resolverErrors);  // found above
    if (!resolverErrors.empty()) {
      errors.push_back({LocalizationError::Kind::ResolverErrors, aId, BundleLocale(*bundle),
                        Texts(resolverErrors)});
    }
    value = std::move(text);
    break;
  }
  aValue = std::move(value);
  for (const auto& e : errors) {
    aErrors.push_back(e.Text());
  }
  return true;
}

bool Localization::FormatValuesSync(const std::vector<L10nKey>& aKeys,
                                    std::vector<std::optional<std::string>>& aValues,
                                    std::vector<std::string>& aErrors) {
  if (!mIsSync) {
    return false;
  }
  enum class State : uint8_t { Unset, NoValue, Resolved };
  std::vector<State> states(aKeys.size(), State::Unset);
  std::vector<std::string> texts(aKeys.size());
  std::vector<LocalizationError> errors;
  for (size_t i = 0;; ++i) {
    lexwell::LexwellBundle* bundle = BundleAt(i);
    if (!bundle) {
      break;
    }
    bool missing = false;
    for (size_t k = 0; k < aKeys.size(); ++k) {
      if (states[k] == State::Resolved) {
        continue;
      }
      const L10nKey& key = aKeys[k];
      bool hasValue = false;
      if (!bundle->GetMessage(key.id, &hasValue, nullptr)) {
        errors.push_back(
            {LocalizationError::Kind::MissingMessage, key.id, BundleLocale(*bundle), {}});
        missing = true;
      } else if (!hasValue) {
        states[k] = State::NoValue;
        errors.push_back({LocalizationError::Kind::MissingValue, key.id, BundleLocale(*bundle), {}});
        missing = true;
      } else {
        std::vector<lexwell::LexwellError> resolverErrors;
        (void)bundle->FormatMessage(key.id, "", &key.args, texts[k], &resolverErrors);  // found
        states[k] = State::Resolved;
        if (!resolverErrors.empty()) {
          errors.push_back({LocalizationError::Kind::ResolverErrors, key.id,
                            BundleLocale(*bundle), Texts(resolverErrors)});
        }
      }
    }
    if (!missing) {
      break;
    }
  }
  for (size_t k = 0; k < aKeys.size(); ++k) {
    if (states[k] == State::Resolved) {
      aValues.emplace_back(std::move(texts[k]));
      continue;
    }
    aValues.emplace_back(std::nullopt);
    errors.push_back({states[k] == State::NoValue ? LocalizationError::Kind::MissingValue
                                                  : LocalizationError::Kind::MissingMessage,
                      aKeys[k].id, std::nullopt, {}});
  }
  for (const auto& e : errors) {
    aErrors.push_back(e.Text());
  }
  return true;
}

}  // namespace halvane::l10n
