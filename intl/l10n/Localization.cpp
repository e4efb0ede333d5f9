/*
 * Formats messages over a fallback chain of bundles that is produced lazily. Bundles() builds a
 * BundleSet when none is held, and each formatting call keeps its own shared_ptr to the set, so
 * OnChange() just drops the member and running walks finish on the old chain. A call pairs the set
 * with one of three lookup objects, and WalkSync or WalkAsync feeds it bundles by index until it
 * needs no more or the chain ends. Asynchronous calls take the set at once but walk it from a
 * queued task, and the promise versions wrap them. LocaleChangeObserver links change notices to
 * OnChange() through a raw pointer that the destructor clears.
 */
#include "intl/l10n/Localization.h"

#include <algorithm>

#include "intl/components/Locale.h"
#include "intl/locale/LocaleService.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::l10n {

// A present locale means one bundle of the walk failed; an absent one means the walk as a whole
// did. MissingMessage for "first" with locale "de" reads "[lexwell] Missing message in locale de:
// first", and without a locale "[lexwell] Couldn't find a message: first".
std::string LocalizationError::Text() const {
  switch (kind) {
    case Kind::ResolverErrors: {
      std::string text = "[lexwell][resolver] errors in " + locale.value_or("") + "/" + id + ": ";
      for (size_t i = 0; i < errors.size(); ++i) {
        // The separator goes before every text but the first, so errors a and b read "a, b".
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
  // Each case above returns, so this is reached only by a kind outside the enumerators.
  return {};
}

namespace detail {

// The fallback chain of one Localization state: the bundles produced so far, in order, and the
// generator that produces the rest on demand. Walks share it; each walk starts at the first
// bundle, and the generator is asked only for bundles no walk has had yet.
class BundleSet : public std::enable_shared_from_this<BundleSet> {
 public:
  // The constructor used decides the mode for the set's whole life: an iterator makes it
  // synchronous, a stream asynchronous.
  explicit BundleSet(BundleIterator aIterator) : mIterator(std::move(aIterator)) {}
  explicit BundleSet(std::shared_ptr<BundleStream> aStream) : mStream(std::move(aStream)) {}

  bool IsSync() const { return mIterator.has_value(); }

  // The bundle at aIndex; null past the end. Synchronous sets only.
  lexwell::LexwellBundle* At(size_t aIndex) {
    // Pulls bundles until aIndex is covered or the iterator ends. With two bundles held, index 2
    // costs one Next() and index 1 none. mDone keeps an exhausted iterator from being asked again.
    while (mBundles.size() <= aIndex && !mDone) {
      std::unique_ptr<lexwell::LexwellBundle> next = mIterator->Next();
      if (!next) {
        mDone = true;
        break;
      }
      // Bundles sit behind unique_ptr so that the raw pointers handed to walks stay valid when the
      // vector grows; they live as long as the set does.
      mBundles.push_back(std::move(next));
    }
    return aIndex < mBundles.size() ? mBundles[aIndex].get() : nullptr;
  }

  // aAnswer gets the bundle at aIndex (null past the end), at once when it is known.
  void AtAsync(size_t aIndex, std::function<void(lexwell::LexwellBundle*)> aAnswer) {
    if (aIndex < mBundles.size() || mDone || mIterator) {
      aAnswer(mIterator ? At(aIndex) : aIndex < mBundles.size() ? mBundles[aIndex].get() : nullptr);
      return;
    }
    // The parked closure owns the set, which keeps it alive for this walk even after the
    // Localization has dropped it. Resuming goes through AtAsync again, so the index is checked
    // afresh against what has arrived, and the walk waits once more if it is still unknown.
    mWaiting.push_back([self = shared_from_this(), aIndex, answer = std::move(aAnswer)]() mutable {
      self->AtAsync(aIndex, std::move(answer));
    });
    // One request is in flight at a time. Two walks waiting for index 0 share a single Next() and
    // get the same bundle; a second request would consume the bundle after it.
    if (mRequested) {
      return;
    }
    mRequested = true;
    // The set owns the stream, so the callback holds the set weakly instead of adding to what
    // keeps it alive. If the set has gone, the arriving bundle is discarded.
    mStream->Next([weak = weak_from_this()](std::unique_ptr<lexwell::LexwellBundle> aBundle) {
      std::shared_ptr<BundleSet> self = weak.lock();
      if (!self) {
        return;
      }
      // Cleared before the waiters run, because a resumed walk may ask for the next index at once
      // and must then be able to start a new request.
      self->mRequested = false;
      if (aBundle) {
        self->mBundles.push_back(std::move(aBundle));
      } else {
        self->mDone = true;
      }
      // The list is taken out before it is run: resumed walks may add new entries to mWaiting,
      // which would invalidate the iteration.
      std::vector<std::function<void()>> waiting = std::move(self->mWaiting);
      self->mWaiting.clear();
      for (auto& resume : waiting) {
        resume();
      }
    });
  }

 private:
  std::optional<BundleIterator> mIterator;
  std::shared_ptr<BundleStream> mStream;
  std::vector<std::unique_ptr<lexwell::LexwellBundle>> mBundles;
  // Set once the source has answered null. From then on an index past the held bundles is answered
  // with null without asking the source.
  bool mDone = false;
  bool mRequested = false;
  std::vector<std::function<void()>> mWaiting;
};

// Tells its Localization of locale and pseudo-localisation changes until the object goes.
class LocaleChangeObserver final : public bqIObserver {
 public:
  BQ_DECL_ISUPPORTS
  explicit LocaleChangeObserver(Localization* aOwner) : mOwner(aOwner) {}
  // The null check on aTopic has to come before the string_view, which may not be built from a
  // null pointer. Other topics are ignored and still answered with BQ_OK.
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t*) override {
    if (mOwner && aTopic && std::string_view(aTopic) == kAppLocalesChanged) {
      mOwner->OnChange();
    }
    return BQ_OK;
  }
  // aData must be the observer that was given at registration. It travels as a raw pointer, so the
  // registration has to end before the observer is destroyed.
  static void PrefChanged(const char*, void* aData) {
    static_cast<LocaleChangeObserver*>(aData)->Notify();
  }
  void Notify() {
    if (mOwner) {
      mOwner->OnChange();
    }
  }
  // A notice that arrives after this finds no owner and does nothing, which matters when somebody
  // else still holds a reference to the observer.
  void Detach() { mOwner = nullptr; }

  static constexpr char kAppLocalesChanged[] = "intl:app-locales-changed";
  // The list ends with a null pointer, since it is passed on without a length.
  static constexpr const char* kPrefs[] = {"intl.l10n.pseudo", "intl.l10n.enable-bidi-marks",
                                           nullptr};

 private:
  ~LocaleChangeObserver() = default;
  // Not owned; the Localization owns the observer and calls Detach() before it goes.
  Localization* mOwner;
};

BQ_IMPL_ISUPPORTS(LocaleChangeObserver, bqIObserver)

}  // namespace detail

namespace {

// Names the bundle by its first locale, or by "und", the language tag for an undetermined
// language, when it has none.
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

std::vector<std::string> ErrorTexts(const std::vector<LocalizationError>& aErrors) {
  std::vector<std::string> texts;
  for (const auto& e : aErrors) {
    texts.push_back(e.Text());
  }
  return texts;
}

// The three lookups, each fed the bundles of a walk in order: Visit answers whether the walk
// goes on; End is called once, with whether the walk ran out of bundles.
struct ValueLookup {
  // Holds its own copies of the id and arguments, because an asynchronous walk runs after the
  // caller has returned.
  ValueLookup(std::string aId, std::optional<lexwell::LexwellArgs> aArgs)
      : id(std::move(aId)), args(std::move(aArgs)) {}

  std::string id;
  std::optional<lexwell::LexwellArgs> args;
  // Remembered across bundles to choose the closing error. If de has the id with attributes only
  // and en-US lacks it, the errors are MissingValue for de, MissingMessage for en-US and then
  // MissingValue without a locale.
  bool foundWithoutValue = false;
  std::optional<std::string> value;
  std::vector<LocalizationError> errors;

  bool Visit(lexwell::LexwellBundle& aBundle) {
    bool hasValue = false;
    if (!aBundle.GetMessage(id, &hasValue, nullptr)) {
      errors.push_back({LocalizationError::Kind::MissingMessage, id, BundleLocale(aBundle), {}});
      return true;
    }
    if (!hasValue) {
      errors.push_back({LocalizationError::Kind::MissingValue, id, BundleLocale(aBundle), {}});
      foundWithoutValue = true;
      return true;
    }
    std::string text;
    std::vector<lexwell::LexwellError> resolverErrors;
    (void)aBundle.FormatMessage(id, "", args ? &*args : nullptr, text, &resolverErrors);
    // Resolver errors do not cause a fallback: the text produced is kept, the errors are recorded
    // beside it, and the walk stops here.
    if (!resolverErrors.empty()) {
      errors.push_back({LocalizationError::Kind::ResolverErrors, id, BundleLocale(aBundle),
                        Texts(resolverErrors)});
    }
    value = std::move(text);
    return false;
  }
  void End(bool aRanOut) {
    if (aRanOut) {
      errors.push_back({foundWithoutValue ? LocalizationError::Kind::MissingValue
                                          : LocalizationError::Kind::MissingMessage,
                        id, std::nullopt, {}});
    }
  }
};

// Resolves many keys in one walk. Position k means the same key in keys, states and texts, and
// later in values, so a key found in the first bundle keeps its text while the walk goes on for
// the others.
struct ValuesLookup {
  // Unset means no bundle so far has the id, NoValue that at least one had it without a value, and
  // Resolved that texts[k] is final.
  enum class State : uint8_t { Unset, NoValue, Resolved };
  std::vector<L10nKey> keys;
  std::vector<State> states;
  std::vector<std::string> texts;
  std::vector<std::optional<std::string>> values;
  std::vector<LocalizationError> errors;

  // states and texts are sized from the member keys after the argument was moved into it, which
  // relies on keys being declared first.
  explicit ValuesLookup(std::vector<L10nKey> aKeys)
      : keys(std::move(aKeys)), states(keys.size(), State::Unset), texts(keys.size()) {}

  // Answers true while any key still lacks a value. With no keys nothing is missing, so the first
  // bundle ends the walk.
  bool Visit(lexwell::LexwellBundle& aBundle) {
    bool missing = false;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (states[k] == State::Resolved) {
        continue;
      }
      const L10nKey& key = keys[k];
      bool hasValue = false;
      if (!aBundle.GetMessage(key.id, &hasValue, nullptr)) {
        errors.push_back(
            {LocalizationError::Kind::MissingMessage, key.id, BundleLocale(aBundle), {}});
        missing = true;
      } else if (!hasValue) {
        // A later bundle that lacks the id leaves this state as it is, so End() still reports a
        // missing value, while a later bundle with a value turns it into Resolved.
        states[k] = State::NoValue;
        errors.push_back({LocalizationError::Kind::MissingValue, key.id, BundleLocale(aBundle), {}});
        missing = true;
      } else {
        std::vector<lexwell::LexwellError> resolverErrors;
        (void)aBundle.FormatMessage(key.id, "", &key.args, texts[k], &resolverErrors);
        states[k] = State::Resolved;
        if (!resolverErrors.empty()) {
          errors.push_back({LocalizationError::Kind::ResolverErrors, key.id,
                            BundleLocale(aBundle), Texts(resolverErrors)});
        }
      }
    }
    return missing;
  }
  // The flag is not needed: a walk that stopped early has every key Resolved. One entry per key is
  // appended in key order, empty for a key without text.
  void End(bool) {
    for (size_t k = 0; k < keys.size(); ++k) {
      if (states[k] == State::Resolved) {
        values.emplace_back(std::move(texts[k]));
        continue;
      }
      values.emplace_back(std::nullopt);
      errors.push_back({states[k] == State::NoValue ? LocalizationError::Kind::MissingValue
                                                    : LocalizationError::Kind::MissingMessage,
                        keys[k].id, std::nullopt, {}});
    }
  }
};

// Here a message counts as found even without a value, so the first bundle that has the id settles
// it. ValuesLookup would go on to the next bundle for the same message.
struct MessagesLookup {
  std::vector<L10nKey> keys;
  std::vector<std::optional<L10nMessage>> messages;
  std::vector<LocalizationError> errors;

  explicit MessagesLookup(std::vector<L10nKey> aKeys)
      : keys(std::move(aKeys)), messages(keys.size()) {}

  bool Visit(lexwell::LexwellBundle& aBundle) {
    bool missing = false;
    for (size_t k = 0; k < keys.size(); ++k) {
      // An engaged entry marks the key as settled and keeps later bundles from replacing it.
      if (messages[k]) {
        continue;
      }
      const L10nKey& key = keys[k];
      bool hasValue = false;
      std::vector<std::string> attributes;
      if (!aBundle.GetMessage(key.id, &hasValue, &attributes)) {
        errors.push_back(
            {LocalizationError::Kind::MissingMessage, key.id, BundleLocale(aBundle), {}});
        missing = true;
        continue;
      }
      // One error list for all of the message's patterns.
      std::vector<lexwell::LexwellError> resolverErrors;
      L10nMessage message;
      // A message made up of attributes alone leaves value empty, which differs from a value that
      // is an empty string.
      if (hasValue) {
        std::string text;
        (void)aBundle.FormatMessage(key.id, "", &key.args, text, &resolverErrors);
        message.value = std::move(text);
      }
      for (const std::string& name : attributes) {
        std::string text;
        (void)aBundle.FormatMessage(key.id, name, &key.args, text, &resolverErrors);
        message.attributes.emplace_back(name, std::move(text));
      }
      messages[k] = std::move(message);
      if (!resolverErrors.empty()) {
        errors.push_back({LocalizationError::Kind::ResolverErrors, key.id, BundleLocale(aBundle),
                          Texts(resolverErrors)});
      }
    }
    return missing;
  }
  void End(bool aRanOut) {
    // Stopping early means that every key was found, so there is nothing left to report.
    if (!aRanOut) {
      return;
    }
    for (size_t k = 0; k < keys.size(); ++k) {
      if (!messages[k]) {
        errors.push_back({LocalizationError::Kind::MissingMessage, keys[k].id, std::nullopt, {}});
      }
    }
  }
};

// Calls End() exactly once on either way out. If the chain is empty, Visit() is not called at all,
// and the errors are just those without a locale that End(true) adds.
template <class Lookup>
void WalkSync(detail::BundleSet& aSet, Lookup& aLookup) {
  for (size_t i = 0;; ++i) {
    lexwell::LexwellBundle* bundle = aSet.At(i);
    if (!bundle) {
      aLookup.End(true);
      return;
    }
    if (!aLookup.Visit(*bundle)) {
      aLookup.End(false);
      return;
    }
  }
}

// One step of an asynchronous walk; aDone runs with the lookup once the walk has ended.
template <class Lookup>
void WalkAsync(std::shared_ptr<detail::BundleSet> aSet, std::shared_ptr<Lookup> aLookup,
               size_t aIndex, std::function<void(Lookup&)> aDone) {
  // The capture below moves aSet into the closure, so the call goes through a pointer taken
  // beforehand. The closure's reference keeps the set alive.
  detail::BundleSet* set = aSet.get();
  set->AtAsync(aIndex, [set = std::move(aSet), lookup = std::move(aLookup), aIndex,
                        done = std::move(aDone)](lexwell::LexwellBundle* aBundle) mutable {
    if (!aBundle) {
      lookup->End(true);
      done(*lookup);
      return;
    }
    if (!lookup->Visit(*aBundle)) {
      lookup->End(false);
      done(*lookup);
      return;
    }
    // The captures are moved on to the next step, so this closure can run once only. For bundles
    // already held, AtAsync answers at once and the steps nest on the stack.
    WalkAsync(std::move(set), std::move(lookup), aIndex + 1, std::move(done));
  });
}

// Runs aWork from a task of the calling thread's queue.
void DispatchLocal(const char* aLabel, std::function<void()> aWork) {
  // Returning instead would leave the caller without its answer, because the formatting functions
  // have no way to report that a task was not queued.
  if (!BQ_GetCurrentThread()) {
    HLV_CRASH("cannot get current thread");
  }
  if (BQ_FAILED(DispatchToCurrentThreadQueue(NewRunnableFunction(aLabel, std::move(aWork))))) {
    HLV_CRASH("The formatting task of a Localization could not be dispatched.");
  }
}

// On failure aOut keeps the tags parsed before the bad one, so the caller has to discard it, as
// Create() does along with the whole object.
bool ParseLocales(const std::vector<std::string>& aTexts, std::vector<std::string>& aOut) {
  for (const std::string& text : aTexts) {
    std::string tag;
    if (!ParseLanguageIdentifier(text, tag)) {
      return false;
    }
    aOut.push_back(std::move(tag));
  }
  return true;
}

}  // namespace

std::unique_ptr<Localization> Localization::Create(
    std::vector<ResourceId> aResourceIds, bool aIsSync, std::shared_ptr<L10nRegistry> aRegistry,
    std::optional<std::vector<std::string>> aLocales, std::string* aError) {
  std::unique_ptr<Localization> l10n(new Localization());
  // A list that is present but empty is kept as an empty list; it does not turn into the
  // application's locales.
  if (aLocales) {
    l10n->mLocales.emplace();
    if (!ParseLocales(*aLocales, *l10n->mLocales)) {
      if (aError) {
        *aError = kCreateFailedText;
      }
      return nullptr;
    }
  }
  l10n->mIsSync = aIsSync;
  l10n->mRegistry = aRegistry ? std::move(aRegistry) : L10nRegistry::GetDefault();
  // Goes through AddResourceIds so that a path given twice is stored once.
  l10n->AddResourceIds(std::move(aResourceIds));
  return l10n;
}

std::unique_ptr<Localization> Localization::CreateForResources(
    const std::vector<std::string>& aPaths, bool aIsSync) {
  std::vector<ResourceId> ids;
  for (const std::string& path : aPaths) {
    ids.push_back({path, ResourceType::Required});
  }
  std::unique_ptr<Localization> l10n =
      Create(std::move(ids), aIsSync, nullptr, std::nullopt, nullptr);  // no locales to refuse
  l10n->FollowLocaleChanges();
  return l10n;
}

Localization::~Localization() {
  // An object that did not follow changes has nothing to unregister.
  if (!mObserver) {
    return;
  }
  // Detached first, so a notice during or after the unregistering no longer reaches this object.
  // The preference callbacks are then removed with the same function, list and data pointer they
  // were registered with.
  mObserver->Detach();
  (void)Preferences::UnregisterCallbacks(detail::LocaleChangeObserver::PrefChanged,
                                         detail::LocaleChangeObserver::kPrefs, mObserver.get(),
                                         CallbackMatch::Exact);  // gone with the store
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->RemoveObserver(mObserver, detail::LocaleChangeObserver::kAppLocalesChanged);
  }
}

void Localization::FollowLocaleChanges() {
  // A second call would register another observer and lose track of the first.
  if (mObserver) {
    return;
  }
  mObserver = new detail::LocaleChangeObserver(this);
  // Without a preference store or observer service there is nothing to follow.
  (void)Preferences::RegisterCallbacks(detail::LocaleChangeObserver::PrefChanged,
                                       detail::LocaleChangeObserver::kPrefs, mObserver.get(),
                                       CallbackMatch::Exact);
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->AddObserver(mObserver, detail::LocaleChangeObserver::kAppLocalesChanged, false);
  }
}

void Localization::AddResourceIds(std::vector<ResourceId> aIds) {
  for (ResourceId& id : aIds) {
    // Only the path is compared, and the list grows as the loop runs. Given {"a.ftl", Required}
    // and {"a.ftl", Optional}, the first is stored and the second ignored.
    bool known = std::any_of(mResourceIds.begin(), mResourceIds.end(),
                             [&](const ResourceId& aKnown) { return aKnown.path == id.path; });
    if (!known) {
      mResourceIds.push_back(std::move(id));
    }
  }
  OnChange();
}

// Removes by path whatever the type is; unknown paths are ignored, but the bundles are dropped all
// the same.
size_t Localization::RemoveResourceIds(const std::vector<std::string>& aPaths) {
  std::erase_if(mResourceIds, [&](const ResourceId& aId) {
    return std::find(aPaths.begin(), aPaths.end(), aId.path) != aPaths.end();
  });
  OnChange();
  return mResourceIds.size();
}

void Localization::SetAsync() {
  if (mIsSync) {
    mIsSync = false;
    // The held set was built from an iterator, so without this Bundles() would go on returning a
    // synchronous one.
    OnChange();
  }
}

void Localization::OnChange() { mBundles = nullptr; }

std::shared_ptr<detail::BundleSet> Localization::Bundles() {
  if (mBundles) {
    return mBundles;
  }
  std::vector<std::string> locales;
  // If there is no locale service, or it fails, the list stays empty and the bundles are generated
  // for no locale.
  if (mLocales) {
    locales = *mLocales;
  } else if (intl::LocaleService* service = intl::LocaleService::GetInstance()) {
    bqTArray<bqCString> app;
    if (BQ_SUCCEEDED(service->GetAppLocalesAsBCP47(app))) {
      for (const bqCString& tag : app) {
        locales.emplace_back(tag.BeginReading(), tag.Length());
      }
    }
  }
  if (mIsSync) {
    mBundles = std::make_shared<detail::BundleSet>(
        mRegistry->GenerateBundlesSync(std::move(locales), mResourceIds));
  } else {
    mBundles = std::make_shared<detail::BundleSet>(
        mRegistry->GenerateBundles(std::move(locales), mResourceIds));
  }
  return mBundles;
}

bool Localization::FormatValueSync(const std::string& aId, const lexwell::LexwellArgs* aArgs,
                                   std::optional<std::string>& aValue,
                                   std::vector<std::string>& aErrors, std::string* aFailure) {
  std::shared_ptr<detail::BundleSet> set = Bundles();
  // The mode is read from the set, which was built for the object's current mode. A refused call
  // has still built and cached that set.
  if (!set->IsSync()) {
    if (aFailure) {
      *aFailure = kSyncInAsyncText;
    }
    return false;
  }
  ValueLookup lookup(aId, aArgs ? std::optional(*aArgs) : std::nullopt);
  WalkSync(*set, lookup);
  // The value is replaced, and is empty when nothing was found, while errors are appended. A
  // message not found still returns true.
  aValue = std::move(lookup.value);
  for (std::string& text : ErrorTexts(lookup.errors)) {
    aErrors.push_back(std::move(text));
  }
  return true;
}

bool Localization::FormatValuesSync(const std::vector<L10nKey>& aKeys,
                                    std::vector<std::optional<std::string>>& aValues,
                                    std::vector<std::string>& aErrors, std::string* aFailure) {
  std::shared_ptr<detail::BundleSet> set = Bundles();
  if (!set->IsSync()) {
    if (aFailure) {
      *aFailure = kValuesSyncInAsyncText;
    }
    return false;
  }
  ValuesLookup lookup(aKeys);
  WalkSync(*set, lookup);
  for (auto& value : lookup.values) {
    aValues.push_back(std::move(value));
  }
  for (std::string& text : ErrorTexts(lookup.errors)) {
    aErrors.push_back(std::move(text));
  }
  return true;
}

bool Localization::FormatMessagesSync(const std::vector<L10nKey>& aKeys,
                                      std::vector<std::optional<L10nMessage>>& aMessages,
                                      std::vector<std::string>& aErrors, std::string* aFailure) {
  std::shared_ptr<detail::BundleSet> set = Bundles();
  if (!set->IsSync()) {
    if (aFailure) {
      *aFailure = kMessagesSyncInAsyncText;
    }
    return false;
  }
  // Checked after the mode, so an asynchronous object refuses without looking at the array. The
  // assignment below replaces the array as a whole, so earlier entries would be lost.
  if (!aMessages.empty()) {
    HLV_CRASH("The messages array must be empty.");
  }
  MessagesLookup lookup(aKeys);
  WalkSync(*set, lookup);
  aMessages = std::move(lookup.messages);
  for (std::string& text : ErrorTexts(lookup.errors)) {
    aErrors.push_back(std::move(text));
  }
  return true;
}

namespace {

// Walks aSet from a task of this thread's queue and hands the finished lookup to aAnswer.
template <class Lookup, class Result>
void FormatLater(const char* aLabel, std::shared_ptr<detail::BundleSet> aSet,
                 std::shared_ptr<Lookup> aLookup, Result (*aTake)(Lookup&),
                 std::function<void(Result)> aAnswer) {
  // The set was taken when the formatting function was called, so a change between that call and
  // this task does not affect the walk. A synchronous set is also walked from the task, which
  // keeps the answer out of the caller's stack.
  DispatchLocal(aLabel, [set = std::move(aSet), lookup = std::move(aLookup), aTake,
                         answer = std::move(aAnswer)]() mutable {
    WalkAsync<Lookup>(std::move(set), lookup, 0,
                      [aTake, answer = std::move(answer)](Lookup& aDone) { answer(aTake(aDone)); });
  });
}

}  // namespace

void Localization::FormatValue(std::string aId, std::optional<lexwell::LexwellArgs> aArgs,
                               std::function<void(FormattedValue)> aAnswer) {
  // The template arguments are spelled out because deduction does not look through a lambda's
  // conversion to a function pointer or to std::function.
  FormatLater<ValueLookup, FormattedValue>(
      "localization_rc_format_value", Bundles(),
      std::make_shared<ValueLookup>(std::move(aId), std::move(aArgs)),
      [](ValueLookup& aDone) {
        // Moving out of the lookup is fine because the walk hands it over once, after End().
        return FormattedValue{std::move(aDone.value), ErrorTexts(aDone.errors)};
      },
      std::move(aAnswer));
}

void Localization::FormatValues(std::vector<L10nKey> aKeys,
                                std::function<void(FormattedValues)> aAnswer) {
  FormatLater<ValuesLookup, FormattedValues>(
      "localization_rc_format_values", Bundles(), std::make_shared<ValuesLookup>(std::move(aKeys)),
      [](ValuesLookup& aDone) {
        return FormattedValues{std::move(aDone.values), ErrorTexts(aDone.errors)};
      },
      std::move(aAnswer));
}

void Localization::FormatMessages(std::vector<L10nKey> aKeys,
                                  std::function<void(FormattedMessages)> aAnswer) {
  FormatLater<MessagesLookup, FormattedMessages>(
      "localization_rc_format_messages", Bundles(),
      std::make_shared<MessagesLookup>(std::move(aKeys)),
      [](MessagesLookup& aDone) {
        return FormattedMessages{std::move(aDone.messages), ErrorTexts(aDone.errors)};
      },
      std::move(aAnswer));
}

RefPtr<FormatValuePromise> Localization::FormatValueAsync(
    std::string aId, std::optional<lexwell::LexwellArgs> aArgs) {
  // The callback keeps a reference to the promise, so it lives until it is resolved even if the
  // caller drops the returned one.
  RefPtr<FormatValuePromise::Private> promise = new FormatValuePromise::Private(__func__);
  FormatValue(std::move(aId), std::move(aArgs),
              [promise](FormattedValue aValue) { promise->Resolve(std::move(aValue), __func__); });
  return promise;
}

RefPtr<FormatValuesPromise> Localization::FormatValuesAsync(std::vector<L10nKey> aKeys) {
  RefPtr<FormatValuesPromise::Private> promise = new FormatValuesPromise::Private(__func__);
  FormatValues(std::move(aKeys),
               [promise](FormattedValues aValues) { promise->Resolve(std::move(aValues), __func__); });
  return promise;
}

RefPtr<FormatMessagesPromise> Localization::FormatMessagesAsync(std::vector<L10nKey> aKeys) {
  RefPtr<FormatMessagesPromise::Private> promise = new FormatMessagesPromise::Private(__func__);
  FormatMessages(std::move(aKeys), [promise](FormattedMessages aMessages) {
    promise->Resolve(std::move(aMessages), __func__);
  });
  return promise;
}

}  // namespace halvane::l10n
