// A Localization: resource ids, a locale list (the application locales when none is given) and
// a registry; formats messages by walking the registry's bundles in fallback order, falling back
// to the next bundle for every message that is missing or has no value, and collecting the
// reasons. One thread owns an object.
#ifndef INTL_L10N_LOCALIZATION_H_
#define INTL_L10N_LOCALIZATION_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "intl/l10n/L10nRegistry.h"
#include "intl/lexwell/LexwellBundle.h"

namespace halvane::l10n {

struct LocalizationError {
  enum class Kind : uint8_t { ResolverErrors, MissingMessage, MissingValue };
  Kind kind;
  std::string id;
  std::optional<std::string> locale;
  std::vector<std::string> errors;  // ResolverErrors: the resolution errors' texts
  std::string Text() const;
};

inline constexpr char kCreateFailedText[] =
    "Failed to create the Localization. Check the locales arguments.";
inline constexpr char kSyncInAsyncText[] = "Can't use formatValueSync when state is async.";

struct L10nKey {
  std::string id;
  lexwell::LexwellArgs args;
};

class Localization {
 public:
  // Null (with kCreateFailedText in *aError) when a locale does not parse.
  static std::unique_ptr<Localization> Create(std::vector<ResourceId> aResourceIds, bool aIsSync,
                                              std::shared_ptr<L10nRegistry> aRegistry,
                                              std::vector<std::string> aLocales,
                                              std::string* aError);

  void AddResourceIds(std::vector<ResourceId> aIds);
  void RemoveResourceIds(const std::vector<std::string>& aPaths);
  void SetAsync() { mIsSync = false; OnChange(); }
  bool IsSync() const { return mIsSync; }
  const std::vector<ResourceId>& ResourceIds() const { return mResourceIds; }
  // Drops the bundles built so far (sources, locales or resources changed).
  void OnChange();

  // False (outputs untouched, *aFailure = kSyncInAsyncText) when the object is asynchronous.
  bool FormatValueSync(const std::string& aId, const lexwell::LexwellArgs* aArgs,
                       std::optional<std::string>& aValue, std::vector<std::string>& aErrors,
                       std::string* aFailure = nullptr);
  bool FormatValuesSync(const std::vector<L10nKey>& aKeys,
                        std::vector<std::optional<std::string>>& aValues,
                        std::vector<std::string>& aErrors);

 private:
  Localization() = default;
  // The bundle at aIndex of the fallback chain, generated on first need; null past the end.
  lexwell::LexwellBundle* BundleAt(size_t aIndex);

  std::vector<ResourceId> mResourceIds;
  bool mIsSync = true;
  std::shared_ptr<L10nRegistry> mRegistry;
  std::vector<std::string> mLocales;
  std::optional<BundleIterator> mIterator;
  std::vector<std::unique_ptr<lexwell::LexwellBundle>> mBundles;
  bool mIteratorDone = false;
};

}  // namespace halvane::l10n

#endif  // INTL_L10N_LOCALIZATION_H_
