// A Localization: resource ids, a locale list (the application locales when none is given) and
// a registry; formats messages by walking the registry's bundles in fallback order, falling back
// to the next bundle for every message that is missing or has no value, and collecting the
// reasons. Formatting is synchronous or asynchronous; an asynchronous object generates its bundles
// with asynchronous loads. One thread owns an object.
#ifndef INTL_L10N_LOCALIZATION_H_
#define INTL_L10N_LOCALIZATION_H_

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "intl/l10n/L10nRegistry.h"
#include "kelcom/tasks/HlvPromise.h"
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
inline constexpr char kValuesSyncInAsyncText[] = "Can't use formatValuesSync when state is async.";
inline constexpr char kMessagesSyncInAsyncText[] =
    "Can't use formatMessagesSync when state is async.";

struct L10nKey {
  std::string id;
  lexwell::LexwellArgs args;
};

struct L10nMessage {
  std::optional<std::string> value;  // none when the message has no value
  std::vector<std::pair<std::string, std::string>> attributes;
};

// The outcomes of one formatting call, with the texts of the errors met on the way.
struct FormattedValue {
  std::optional<std::string> value;
  std::vector<std::string> errors;
};
struct FormattedValues {
  std::vector<std::optional<std::string>> values;
  std::vector<std::string> errors;
};
struct FormattedMessages {
  std::vector<std::optional<L10nMessage>> messages;  // none: the message was not found
  std::vector<std::string> errors;
};

using FormatValuePromise = HlvPromise<FormattedValue, bqresult, true>;
using FormatValuesPromise = HlvPromise<FormattedValues, bqresult, true>;
using FormatMessagesPromise = HlvPromise<FormattedMessages, bqresult, true>;

namespace detail {
class BundleSet;
class LocaleChangeObserver;
}  // namespace detail

class Localization {
 public:
  // Null (with kCreateFailedText in *aError) when a locale does not parse. aLocales absent: the
  // application's locales.
  static std::unique_ptr<Localization> Create(std::vector<ResourceId> aResourceIds, bool aIsSync,
                                              std::shared_ptr<L10nRegistry> aRegistry,
                                              std::optional<std::vector<std::string>> aLocales,
                                              std::string* aError);
  // The engine's own objects: every path a required resource, the thread's default registry and
  // the application's locales, following their changes (main thread).
  static std::unique_ptr<Localization> CreateForResources(const std::vector<std::string>& aPaths,
                                                          bool aIsSync);
  ~Localization();

  // A path already present keeps its stored entry and type.
  void AddResourceIds(std::vector<ResourceId> aIds);
  // Returns the number of ids left.
  size_t RemoveResourceIds(const std::vector<std::string>& aPaths);
  // One way: a synchronous object becomes asynchronous.
  void SetAsync();
  bool IsSync() const { return mIsSync; }
  const std::vector<ResourceId>& ResourceIds() const { return mResourceIds; }
  // Drops the bundles built so far (sources, locales or resources changed); a formatting call
  // already running finishes with the bundles it started with.
  void OnChange();
  // From now on the bundles are dropped when the application locales ("intl:app-locales-changed")
  // or the preferences "intl.l10n.pseudo" and "intl.l10n.enable-bidi-marks" change. Main thread;
  // the object stops following when it is destroyed.
  void FollowLocaleChanges();

  // False (outputs untouched, *aFailure = kSyncInAsyncText) when the object is asynchronous.
  bool FormatValueSync(const std::string& aId, const lexwell::LexwellArgs* aArgs,
                       std::optional<std::string>& aValue, std::vector<std::string>& aErrors,
                       std::string* aFailure = nullptr);
  bool FormatValuesSync(const std::vector<L10nKey>& aKeys,
                        std::vector<std::optional<std::string>>& aValues,
                        std::vector<std::string>& aErrors, std::string* aFailure = nullptr);
  bool FormatMessagesSync(const std::vector<L10nKey>& aKeys,
                          std::vector<std::optional<L10nMessage>>& aMessages,
                          std::vector<std::string>& aErrors, std::string* aFailure = nullptr);

  // Asynchronous formatting: the answer comes from a task of the calling thread's event queue,
  // on that thread, once; whether the object is synchronous or not.
  void FormatValue(std::string aId, std::optional<lexwell::LexwellArgs> aArgs,
                   std::function<void(FormattedValue)> aAnswer);
  void FormatValues(std::vector<L10nKey> aKeys, std::function<void(FormattedValues)> aAnswer);
  void FormatMessages(std::vector<L10nKey> aKeys, std::function<void(FormattedMessages)> aAnswer);
  // The same as promises settled on the calling thread (never rejected).
  RefPtr<FormatValuePromise> FormatValueAsync(std::string aId,
                                              std::optional<lexwell::LexwellArgs> aArgs);
  RefPtr<FormatValuesPromise> FormatValuesAsync(std::vector<L10nKey> aKeys);
  RefPtr<FormatMessagesPromise> FormatMessagesAsync(std::vector<L10nKey> aKeys);

 private:
  Localization() = default;
  std::shared_ptr<detail::BundleSet> Bundles();

  std::vector<ResourceId> mResourceIds;
  bool mIsSync = true;
  std::shared_ptr<L10nRegistry> mRegistry;
  std::optional<std::vector<std::string>> mLocales;
  std::shared_ptr<detail::BundleSet> mBundles;
  RefPtr<detail::LocaleChangeObserver> mObserver;
};

}  // namespace halvane::l10n

#endif  // INTL_L10N_LOCALIZATION_H_
