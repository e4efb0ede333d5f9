/*
 * Translates between the engine's strings, arrays and raw handles and the std types that the l10n
 * classes work with. Input is read into std::string and, where a function reports a status,
 * checked before it is passed on; lists of results are appended to the caller's arrays. Each
 * handle struct owns what it wraps, so giving up a handle is a plain delete, except for
 * LocalizationRc, which counts its references. Changes to a registry's sources end in
 * SourcesChanged, which informs the locale service and the observers. Asynchronous calls carry the
 * promise pointer and callback along until there is an answer to give.
 */
#include "intl/l10n/L10nFFI.h"

#include <algorithm>
#include <map>

#include "intl/locale/LocaleService.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::l10n {

// Holds one shared reference, so several handles can stand for the same registry; deleting one
// leaves the registry to its other owners.
struct L10nRegistryHandle {
  std::shared_ptr<L10nRegistry> registry;
};

// The source stays with the handle. Registering gives the registry copies (see Copies), so
// releasing the handle afterwards takes nothing away from the registry.
struct L10nFileSourceHandle {
  std::shared_ptr<L10nFileSource> source;
};

// Holds the iterator by value, so destroying the handle ends the iteration. Bundles already taken
// from it belong to the caller and are not affected.
struct LexwellBundleIteratorHandle {
  BundleIterator iterator;
};

// The stream is shared because each dispatched request holds its own reference and may outlive
// this handle.
struct LexwellBundleAsyncIteratorHandle {
  std::shared_ptr<BundleStream> stream;
};

// The struct is the only owner of the Localization, and the count decides when both go. The count
// is a plain integer, so add_ref and release must stay on one thread.
struct LocalizationRc {
  std::unique_ptr<Localization> l10n;
  // Starts at one for the caller who receives the new pointer; that caller releases without an
  // add_ref first.
  uint32_t refCount = 1;
};

namespace {

// The length is passed along with the pointer, so the text does not have to end in a null
// character.
std::string Read(const bqACString& aText) {
  return lexwell::Utf8Lossy(aText.BeginReading(), aText.Length());
}

// Replaces what aOut held. The size is given explicitly, so a null character inside the text does
// not cut it short.
void Write(const std::string& aText, bqACString& aOut) {
  aOut.AssignChars(aText.data(), aText.size());
}

// Adds after whatever aOut already holds and does not clear it; a caller who wants only these
// texts passes an empty array.
void AppendAll(const std::vector<std::string>& aTexts, bqTArray<bqCString>& aOut) {
  for (const std::string& text : aTexts) {
    Write(text, *aOut.AppendElement());
  }
}

// Lets a caller who has no use for the status pass null.
void SetStatus(int32_t* aStatus, int32_t aValue) {
  if (aStatus) {
    *aStatus = aValue;
  }
}

// Syntax errors of a source made here go to the log and the console.
void ReportParseErrors(const std::vector<SourceParseError>& aErrors) {
  std::vector<RegistryError> errors;
  // Each parse error is first wrapped as a LexwellError of kind Parser, because Text() on that
  // supplies the message. Path, line and column travel beside it in the RegistryError.
  for (const SourceParseError& e : aErrors) {
    lexwell::LexwellError error;
    error.kind = lexwell::LexwellError::Kind::Parser;
    error.parser = e.error;
    errors.push_back(
        {RegistryError::Kind::ParseFailure, e.path, {}, {{e.line, e.column}}, error.Text()});
  }
  ReportRegistryErrors(errors);
}

// The locale service learns the default registry's locales; the observers hear of the change.
// Content processes receive the descriptors once the content-process channel carries them.
void SourcesChanged(const std::shared_ptr<L10nRegistry>& aRegistry) {
  // Only the default registry feeds the locale service, so a change to any other registry ends
  // here without a notice. A change made off the main thread ends here too, even for the default
  // registry.
  if (!BQ_IsMainThread() || aRegistry != L10nRegistry::GetDefault()) {
    return;
  }
  // The whole list is read again after the change, so a removed source's locales drop out without
  // any bookkeeping of differences here.
  std::vector<std::string> locales = aRegistry->GetAvailableLocales();
  bqTArray<bqCString> tags;
  AppendAll(locales, tags);
  // The service is updated before the observers are notified, so that an observer who asks it for
  // the locales in response finds the new list. A missing service is skipped, but a service that
  // refuses the list is fatal.
  if (intl::LocaleService* service = intl::LocaleService::GetInstance()) {
    if (BQ_FAILED(service->SetAvailableLocales(tags))) {
      HLV_CRASH("Failed to set locales.");
    }
  }
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->NotifyObservers(nullptr, "intl:l10n-sources-changed", nullptr);  // a notice only
  }
}

// Builds a new L10nFileSource from each handle's source, in the same order, so the registry and
// the engine's handles do not share an object. Every handle is dereferenced, so the array must not
// contain null.
std::vector<std::shared_ptr<L10nFileSource>> Copies(
    const bqTArray<L10nFileSourceHandle*>& aSources) {
  std::vector<std::shared_ptr<L10nFileSource>> out;
  for (L10nFileSourceHandle* handle : aSources) {
    out.push_back(std::make_shared<L10nFileSource>(*handle->source));
  }
  return out;
}

// Locales read as they stand; false at the first that does not parse.
bool ParseGenerationLocales(const bqCString* aLocales, size_t aCount,
                            std::vector<std::string>& aOut) {
  // Tags are appended as they parse, so after a false return aOut still holds those before the bad
  // one: if the second of three locales fails, it holds one. The caller must then discard the
  // list.
  for (size_t i = 0; i < aCount; ++i) {
    std::string tag;
    if (!ParseLanguageIdentifier(Read(aLocales[i]), tag)) {
      return false;
    }
    aOut.push_back(std::move(tag));
  }
  return true;
}

// The source constructors' checks; status 0 with the parsed locales, or the failing status.
int32_t CheckSource(const bqACString& aName, const bqACString& aPrePath,
                    const bqTArray<bqCString>& aLocales, std::vector<std::string>& aParsed) {
  // The first failing check decides the status: an empty name gives 1 even if the pre-path is
  // empty as well. The numbers index kFileSourceStatusText; 3 does not occur here because it
  // concerns a resource path, which CheckFetch checks.
  if (aName.IsEmpty()) {
    return 1;
  }
  if (aPrePath.IsEmpty()) {
    return 2;
  }
  for (const bqCString& locale : aLocales) {
    std::string text = Read(locale);
    std::string tag;
    // "mac" is too short for a variant subtag, which needs at least five characters when it starts
    // with a letter, so "ja-JP-mac" would not parse as a language identifier. It is replaced by
    // "ja-JP-macos" first, and that is the locale the source is created with.
    if (!ParseLanguageIdentifier(text == "ja-JP-mac" ? std::string("ja-JP-macos") : text, tag)) {
      return 4;
    }
    aParsed.push_back(std::move(tag));
  }
  return 0;
}

// The common end of the three source constructors, which differ only in the index, the loader and
// the override flag they pass. On a failed check nothing is allocated and the result is null, with
// the reason in aStatus.
L10nFileSourceHandle* NewSource(const bqACString& aName, const bqACString& aMetasource,
                                const bqTArray<bqCString>& aLocales, const bqACString& aPrePath,
                                std::optional<std::vector<std::string>> aIndex,
                                SourceLoader aLoader, bool aAllowOverrides, int32_t* aStatus) {
  std::vector<std::string> locales;
  int32_t status = CheckSource(aName, aPrePath, aLocales, locales);
  SetStatus(aStatus, status);
  if (status != 0) {
    return nullptr;
  }
  auto source = std::make_shared<L10nFileSource>(Read(aName), Read(aMetasource),
                                                 std::move(locales), Read(aPrePath),
                                                 std::move(aIndex), std::move(aLoader),
                                                 aAllowOverrides);
  // The reporter is attached before the handle is returned, so it is in place before the engine
  // can fetch anything through this source.
  source->SetErrorReporter(ReportParseErrors);
  return new L10nFileSourceHandle{std::move(source)};
}

// The locale and path checks of the fetch functions: 0, 3 or 4.
int32_t CheckFetch(const bqACString& aLocale, const bqACString& aPath, std::string& aTag) {
  // The path is checked before the locale, so an empty path gives 3 whatever the locale is. On
  // success aTag holds the parsed form of the locale, and the callers look files up by that rather
  // than by the text they were given.
  if (aPath.IsEmpty()) {
    return 3;
  }
  return ParseLanguageIdentifier(Read(aLocale), aTag) ? 0 : 4;
}

// Queues the work on the calling thread, so it runs after the current call has returned to the
// event loop. A thread without a queue could never answer the promise, so both failures are fatal
// instead of being returned.
void DispatchHere(const char* aLabel, std::function<void()> aWork) {
  if (!BQ_GetCurrentThread()) {
    HLV_CRASH("cannot get current thread");
  }
  if (BQ_FAILED(DispatchToCurrentThreadQueue(NewRunnableFunction(aLabel, std::move(aWork))))) {
    HLV_CRASH("cannot get current thread");
  }
}

std::vector<L10nKey> Keys(const bqTArray<LocalizationKey>& aKeys) {
  std::vector<L10nKey> keys;
  for (const LocalizationKey& key : aKeys) {
    // The id must not be null, as it is dereferenced unconditionally. Null args are allowed and
    // become an empty argument set. The keys keep their order, which is what lets callers match
    // results to keys by position.
    keys.push_back({Read(*key.id), key.args ? lexwell::ArgsFromEngine(*key.args)
                                            : lexwell::LexwellArgs()});
  }
  return keys;
}

void WriteValue(const std::optional<std::string>& aValue, bqACString& aOut) {
  // A void string stands for "no value" and differs from an empty one: nullopt becomes void, while
  // a value that is an empty text is written as an ordinary empty string.
  if (aValue) {
    Write(*aValue, aOut);
  } else {
    aOut.SetVoid(true);
  }
}

void WriteMessages(const std::vector<std::optional<L10nMessage>>& aMessages,
                   bqTArray<OptionalLocalizationMessage>& aOut) {
  for (const auto& message : aMessages) {
    // An entry is appended for a missing message too, with present set to false, so positions are
    // kept: if the second of three messages is missing, the third is still at index 2.
    OptionalLocalizationMessage* out = aOut.AppendElement();
    out->present = message.has_value();
    if (!message) {
      continue;
    }
    WriteValue(message->value, out->message.value);
    for (const auto& [name, value] : message->attributes) {
      LocalizationAttribute* attribute = out->message.attributes.AppendElement();
      Write(name, attribute->name);
      Write(value, attribute->value);
    }
  }
}

std::optional<lexwell::LexwellArgs> Args(const bqTArray<lexwell::LocalizationArg>* aArgs) {
  // A null array and an empty one are treated alike: both mean that no arguments were given.
  if (!aArgs || aArgs->IsEmpty()) {
    return std::nullopt;
  }
  return lexwell::ArgsFromEngine(*aArgs);
}

}  // namespace

std::vector<ResourceId> ResourceIdList(const LocalizationResourceId* aIds, size_t aCount) {
  std::map<std::string, ResourceType> byPath;
  for (size_t i = 0; i < aCount; ++i) {
    // emplace does nothing when the path is already a key, so a repeated path keeps the type it
    // had first. For example, ("b", 1), ("a", 0), ("b", 0) yields ("a", Optional), ("b",
    // Required).
    byPath.emplace(Read(aIds[i].path),
                   aIds[i].type == 1 ? ResourceType::Required : ResourceType::Optional);
  }
  std::vector<ResourceId> out;
  // The map iterates in the byte order of the paths, so the same set of distinct paths gives the
  // same list whatever order the caller used.
  for (auto& [path, type] : byPath) {
    out.push_back({path, type});
  }
  return out;
}

L10nRegistryHandle* l10nregistry_new(uint8_t aBundleOptions) {
  std::optional<bool> options;
  // 0 gives false and 1 gives true. Every other value, not just 2, leaves the option absent.
  if (aBundleOptions < 2) {
    options = aBundleOptions == 1;
  }
  return new L10nRegistryHandle{L10nRegistry::Create(options)};
}

L10nRegistryHandle* l10nregistry_instance_get() {
  // A new handle is allocated on each call and must be released like any other; the default
  // registry itself is shared between them.
  return new L10nRegistryHandle{L10nRegistry::GetDefault()};
}

void l10nregistry_release(L10nRegistryHandle* aRegistry) { delete aRegistry; }

void l10nregistry_get_available_locales(const L10nRegistryHandle* aRegistry,
                                        bqTArray<bqCString>& aOut) {
  AppendAll(aRegistry->registry->GetAvailableLocales(), aOut);
}

void l10nregistry_get_source_names(const L10nRegistryHandle* aRegistry,
                                   bqTArray<bqCString>& aOut) {
  AppendAll(aRegistry->registry->GetSourceNames(), aOut);
}

bool l10nregistry_has_source(const L10nRegistryHandle* aRegistry, const bqACString& aName,
                             int32_t* aStatus) {
  // An empty name is an input error and not a plain "no". Both return false, so only the status
  // tells them apart.
  if (aName.IsEmpty()) {
    SetStatus(aStatus, 1);
    return false;
  }
  SetStatus(aStatus, 0);
  return aRegistry->registry->HasSource(Read(aName));
}

void l10nregistry_register_sources(L10nRegistryHandle* aRegistry,
                                   const bqTArray<L10nFileSourceHandle*>& aSources) {
  (void)aRegistry->registry->RegisterSources(Copies(aSources));  // failures are reported
  // Runs whatever RegisterSources returned, so the locale service is brought in line with what the
  // registry holds afterwards, even if the registration failed.
  SourcesChanged(aRegistry->registry);
}

void l10nregistry_update_sources(L10nRegistryHandle* aRegistry,
                                 const bqTArray<L10nFileSourceHandle*>& aSources) {
  (void)aRegistry->registry->UpdateSources(Copies(aSources));  // failures are reported
  SourcesChanged(aRegistry->registry);
}

void l10nregistry_remove_sources(L10nRegistryHandle* aRegistry, const bqCString* aNames,
                                 size_t aCount) {
  // With a null array the function returns before the registry is touched, so no change notice is
  // sent. A valid array with a count of zero does go through and does send one.
  if (!aNames) {
    return;
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < aCount; ++i) {
    names.push_back(Read(aNames[i]));
  }
  (void)aRegistry->registry->RemoveSources(names);  // failures are reported
  SourcesChanged(aRegistry->registry);
}

void l10nregistry_clear_sources(L10nRegistryHandle* aRegistry) {
  (void)aRegistry->registry->ClearSources();  // failures are reported
  // With the sources gone the locales are read again, and the service is given whatever list the
  // registry now reports.
  SourcesChanged(aRegistry->registry);
}

void l10nregistry_get_parent_process_sources(bqTArray<L10nFileSourceDescriptor>& aOut) {
  for (L10nFileSourceDescriptor& d : GetParentProcessSources()) {
    aOut.AppendElement(std::move(d));
  }
}

void l10nregistry_register_parent_process_sources(
    const bqTArray<L10nFileSourceDescriptor>& aSources) {
  // Copies the descriptors out of the caller's array through its pointer range; the array itself
  // is left as it was.
  RegisterParentProcessSources(std::vector<L10nFileSourceDescriptor>(
      aSources.Elements(), aSources.Elements() + aSources.Length()));
}

namespace {

// The checks and conversions both generation entry points make; false (status 2) when a locale
// does not parse.
bool GenerationInput(const bqCString* aLocales, size_t aLocaleCount,
                     const LocalizationResourceId* aIds, size_t aIdCount,
                     std::vector<std::string>& aParsed, std::vector<ResourceId>& aResourceIds,
                     int32_t* aStatus) {
  // The ids are converted first and cannot fail, so the status depends on the locales alone. On
  // failure aParsed may be partly filled, and both callers return null without using it.
  aResourceIds = ResourceIdList(aIds, aIdCount);
  bool ok = ParseGenerationLocales(aLocales, aLocaleCount, aParsed);
  SetStatus(aStatus, ok ? 0 : 2);
  return ok;
}

}  // namespace

LexwellBundleIteratorHandle* l10nregistry_generate_bundles_sync(
    const L10nRegistryHandle* aRegistry, const bqCString* aLocales, size_t aLocaleCount,
    const LocalizationResourceId* aIds, size_t aIdCount, int32_t* aStatus) {
  std::vector<std::string> locales;
  std::vector<ResourceId> ids;
  // The status has already been set by the time this returns, so null always comes with status 2,
  // and a valid handle with 0.
  if (!GenerationInput(aLocales, aLocaleCount, aIds, aIdCount, locales, ids, aStatus)) {
    return nullptr;
  }
  return new LexwellBundleIteratorHandle{
      aRegistry->registry->GenerateBundlesSync(std::move(locales), std::move(ids))};
}

LexwellBundleAsyncIteratorHandle* l10nregistry_generate_bundles(
    const L10nRegistryHandle* aRegistry, const bqCString* aLocales, size_t aLocaleCount,
    const LocalizationResourceId* aIds, size_t aIdCount, int32_t* aStatus) {
  std::vector<std::string> locales;
  std::vector<ResourceId> ids;
  if (!GenerationInput(aLocales, aLocaleCount, aIds, aIdCount, locales, ids, aStatus)) {
    return nullptr;
  }
  // Checked when the stream is made, because lexwell_bundle_async_iterator_next will later need
  // this thread's queue to answer.
  if (!BQ_GetCurrentThread()) {
    HLV_CRASH("cannot get current thread");
  }
  return new LexwellBundleAsyncIteratorHandle{
      aRegistry->registry->GenerateBundles(std::move(locales), std::move(ids))};
}

lexwell::LexwellBundle* lexwell_bundle_iterator_next(LexwellBundleIteratorHandle* aIterator) {
  // release() gives up ownership, so the caller must destroy the bundle. An empty pointer from
  // Next() comes out as null.
  return aIterator->iterator.Next().release();
}

void lexwell_bundle_iterator_destroy(LexwellBundleIteratorHandle* aIterator) { delete aIterator; }

void lexwell_bundle_async_iterator_next(LexwellBundleAsyncIteratorHandle* aIterator,
                                        void* aPromise, BundleCallback aCallback) {
  // Requests are answered in order from the event loop; each keeps the stream alive until then,
  // also past the handle's destruction.
  DispatchHere("l10nregistry_generate_bundles", [stream = aIterator->stream, aPromise, aCallback] {
    // The bundle's ownership passes to the callback, as it does to the caller of the synchronous
    // iterator.
    stream->Next([stream, aPromise, aCallback](std::unique_ptr<lexwell::LexwellBundle> aBundle) {
      aCallback(aPromise, aBundle.release());
    });
  });
}

void lexwell_bundle_async_iterator_destroy(LexwellBundleAsyncIteratorHandle* aIterator) {
  delete aIterator;
}

L10nFileSourceHandle* l10nfilesource_new(const bqACString& aName, const bqACString& aMetasource,
                                         const bqTArray<bqCString>& aLocales,
                                         const bqACString& aPrePath, bool aAllowOverrides,
                                         int32_t* aStatus) {
  // nullopt means that the source has no index at all, which is not the same as having an empty
  // one.
  return NewSource(aName, aMetasource, aLocales, aPrePath, std::nullopt, EngineLoader(),
                   aAllowOverrides, aStatus);
}

L10nFileSourceHandle* l10nfilesource_new_with_index(
    const bqACString& aName, const bqACString& aMetasource, const bqTArray<bqCString>& aLocales,
    const bqACString& aPrePath, const bqCString* aIndexElements, size_t aIndexLength,
    bool aAllowOverrides, int32_t* aStatus) {
  // A null pointer is accepted only together with a length of zero; otherwise the loop below would
  // read through it.
  HLV_RELEASE_ASSERT(aIndexElements || aIndexLength == 0);
  std::vector<std::string> index;
  for (size_t i = 0; i < aIndexLength; ++i) {
    index.push_back(Read(aIndexElements[i]));
  }
  // The index is passed as present even when it has no entries, so a length of zero still gives a
  // source with an index, and l10nfilesource_get_index returns true for it.
  return NewSource(aName, aMetasource, aLocales, aPrePath, std::move(index), EngineLoader(),
                   aAllowOverrides, aStatus);
}

L10nFileSourceHandle* l10nfilesource_new_mock(const bqACString& aName,
                                              const bqACString& aMetasource,
                                              const bqTArray<bqCString>& aLocales,
                                              const bqACString& aPrePath,
                                              const bqTArray<L10nFileSourceMockFile>& aFiles,
                                              int32_t* aStatus) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const L10nFileSourceMockFile& file : aFiles) {
    files.emplace_back(Read(file.path), Read(file.source));
  }
  // The loader owns its copy of the files, so the caller's array may go away once this function
  // has returned.
  SourceLoader loader = [files = std::move(files)](const std::string& aPath, std::string& aText) {
    for (const auto& [path, text] : files) {
      // Paths must match exactly. If two files share a path the first one is found, and when
      // nothing matches aText is left as it was.
      if (path == aPath) {
        aText = text;
        return true;
      }
    }
    return false;
  };
  // Mock sources have no index and never allow overrides.
  return NewSource(aName, aMetasource, aLocales, aPrePath, std::nullopt, std::move(loader), false,
                   aStatus);
}

void l10nfilesource_release(L10nFileSourceHandle* aSource) { delete aSource; }

void l10nfilesource_get_name(const L10nFileSourceHandle* aSource, bqACString& aOut) {
  Write(aSource->source->Name(), aOut);
}

void l10nfilesource_get_metasource(const L10nFileSourceHandle* aSource, bqACString& aOut) {
  Write(aSource->source->Metasource(), aOut);
}

void l10nfilesource_get_prepath(const L10nFileSourceHandle* aSource, bqACString& aOut) {
  Write(aSource->source->PrePath(), aOut);
}

void l10nfilesource_get_locales(const L10nFileSourceHandle* aSource, bqTArray<bqCString>& aOut) {
  AppendAll(aSource->source->Locales(), aOut);
}

bool l10nfilesource_get_index(const L10nFileSourceHandle* aSource, bqTArray<bqCString>& aOut) {
  // A false return means that there is no index, and aOut is untouched. An index without entries
  // returns true and adds nothing.
  if (!aSource->source->Index()) {
    return false;
  }
  AppendAll(*aSource->source->Index(), aOut);
  return true;
}

bool l10nfilesource_has_file(const L10nFileSourceHandle* aSource, const bqACString& aLocale,
                             const bqACString& aPath, int32_t* aStatus, bool* aPresent) {
  std::string tag;
  int32_t status = CheckFetch(aLocale, aPath, tag);
  SetStatus(aStatus, status);
  if (status != 0) {
    return false;
  }
  L10nFileSource::HasFile has =
      aSource->source->HasFileFor(tag, {Read(aPath), ResourceType::Required});
  // Undecided returns false while the status stays 0, and *aPresent is not written. A caller must
  // therefore check the status first, then the return value, and only then read *aPresent.
  if (has == L10nFileSource::HasFile::Undecided) {
    return false;
  }
  *aPresent = has == L10nFileSource::HasFile::Yes;
  return true;
}

lexwell::LexwellResource* l10nfilesource_fetch_file_sync(L10nFileSourceHandle* aSource,
                                                         const bqACString& aLocale,
                                                         const bqACString& aPath,
                                                         int32_t* aStatus) {
  std::string tag;
  int32_t status = CheckFetch(aLocale, aPath, tag);
  SetStatus(aStatus, status);
  if (status != 0) {
    return nullptr;
  }
  // Only the resource is handed back, so the caller does not learn from the result why a fetch
  // gave none.
  return aSource->source->FetchFileSync(tag, {Read(aPath), ResourceType::Required}).resource;
}

void l10nfilesource_fetch_file(L10nFileSourceHandle* aSource, const bqACString& aLocale,
                               const bqACString& aPath, void* aPromise,
                               FetchFileCallback aCallback, int32_t* aStatus) {
  std::string tag;
  int32_t status = CheckFetch(aLocale, aPath, tag);
  SetStatus(aStatus, status);
  if (status != 0) {
    return;
  }
  // The file is asked for as Required, but a missing file is no error here: both missing states
  // answer the promise with null.
  LoadState state = aSource->source->FetchFile(tag, {Read(aPath), ResourceType::Required});
  switch (state.kind) {
    case LoadState::Kind::Ready:
      // An answer that is already known is given at once, so the callback can run before this
      // function returns. The reference that came with the state is released only after the
      // callback, which keeps the resource alive while the callback uses it.
      aCallback(aPromise, state.resource);
      state.resource->Release();
      return;
    case LoadState::Kind::RequiredMissing:
    case LoadState::Kind::OptionalMissing:
      aCallback(aPromise, nullptr);
      return;
    case LoadState::Kind::Pending:
      break;
  }
  // The lambda holds the pending load, so it survives until the event loop reaches it even if the
  // source's handle is released in the meantime.
  DispatchHere("l10nfilesource_fetch_file", [load = state.pending, aPromise, aCallback] {
    load->Await([aPromise, aCallback](const FetchOutcome& aOutcome) {
      // Any outcome other than Found reaches the callback as null, the same answer as for a
      // missing file above.
      aCallback(aPromise, aOutcome.kind == FetchOutcome::Kind::Found ? aOutcome.resource : nullptr);
    });
  });
}

namespace {

LocalizationRc* NewLocalization(const LocalizationResourceId* aIds, size_t aCount, bool aIsSync,
                                const L10nRegistryHandle* aRegistry,
                                std::optional<std::vector<std::string>> aLocales) {
  // A null registry handle is allowed and is passed on as a null registry pointer; the ids lose
  // their repeated paths on the way.
  std::unique_ptr<Localization> l10n =
      Localization::Create(ResourceIdList(aIds, aCount), aIsSync,
                           aRegistry ? aRegistry->registry : nullptr, std::move(aLocales), nullptr);
  // If Create yields nothing no counted object is made, so callers see null and have nothing to
  // release.
  return l10n ? new LocalizationRc{std::move(l10n)} : nullptr;
}

// Uses the same rule for the type as ResourceIdList, but for a single id and with no removal of
// repeated paths.
ResourceId IdOf(const LocalizationResourceId& aId) {
  return {Read(aId.path), aId.type == 1 ? ResourceType::Required : ResourceType::Optional};
}

}  // namespace

void localization_rc_new(const LocalizationResourceId* aIds, size_t aCount, bool aIsSync,
                         const L10nRegistryHandle* aRegistry, LocalizationRc** aResult) {
  *aResult = NewLocalization(aIds, aCount, aIsSync, aRegistry, std::nullopt);
}

bool localization_rc_new_with_locales(const LocalizationResourceId* aIds, size_t aCount,
                                      bool aIsSync, const L10nRegistryHandle* aRegistry,
                                      const bqCString* aLocales, size_t aLocaleCount,
                                      LocalizationRc** aResult) {
  std::optional<std::vector<std::string>> locales;
  // Null means that no locales were given, while a non-null array with a count of zero gives a
  // list that is present but empty. The texts are not parsed here, so a malformed tag is not
  // reported from this function.
  if (aLocales) {
    locales.emplace();
    for (size_t i = 0; i < aLocaleCount; ++i) {
      locales->push_back(Read(aLocales[i]));
    }
  }
  *aResult = NewLocalization(aIds, aCount, aIsSync, aRegistry, std::move(locales));
  return *aResult != nullptr;
}

void localization_rc_add_ref(LocalizationRc* aL10n) {
  // A count that wrapped round to zero would make a later release free an object still in use, so
  // the limit is enforced in release builds too.
  HLV_RELEASE_ASSERT(aL10n->refCount < UINT32_MAX);
  ++aL10n->refCount;
}

void localization_rc_release(LocalizationRc* aL10n) {
  HLV_RELEASE_ASSERT(aL10n->refCount > 0);
  // After creation the count is 1; one add_ref makes it 2, the next release 1, and the release
  // after that 0, which deletes the struct together with its Localization.
  if (--aL10n->refCount == 0) {
    delete aL10n;
  }
}

void localization_rc_add_resource_id(LocalizationRc* aL10n, const LocalizationResourceId& aId) {
  aL10n->l10n->AddResourceIds({IdOf(aId)});
}

void localization_rc_add_resource_ids(LocalizationRc* aL10n,
                                      const bqTArray<LocalizationResourceId>& aIds) {
  std::vector<ResourceId> ids;
  for (const LocalizationResourceId& id : aIds) {
    ids.push_back(IdOf(id));
  }
  aL10n->l10n->AddResourceIds(std::move(ids));
}

uint32_t localization_rc_remove_resource_id(LocalizationRc* aL10n,
                                            const LocalizationResourceId& aId) {
  // Removal goes by path alone, so the type in aId has no effect.
  return static_cast<uint32_t>(aL10n->l10n->RemoveResourceIds({Read(aId.path)}));
}

uint32_t localization_rc_remove_resource_ids(LocalizationRc* aL10n,
                                             const bqTArray<LocalizationResourceId>& aIds) {
  std::vector<std::string> paths;
  for (const LocalizationResourceId& id : aIds) {
    paths.push_back(Read(id.path));
  }
  return static_cast<uint32_t>(aL10n->l10n->RemoveResourceIds(paths));
}

void localization_rc_set_async(LocalizationRc* aL10n) { aL10n->l10n->SetAsync(); }

bool localization_rc_is_sync(const LocalizationRc* aL10n) { return aL10n->l10n->IsSync(); }

void localization_rc_reset_bundles(LocalizationRc* aL10n) { aL10n->l10n->OnChange(); }

bool localization_rc_format_value_sync(LocalizationRc* aL10n, const bqACString& aId,
                                       const bqTArray<lexwell::LocalizationArg>* aArgs,
                                       bqACString& aValue, bqTArray<bqCString>& aErrors) {
  std::optional<lexwell::LexwellArgs> args = Args(aArgs);
  std::optional<std::string> value;
  std::vector<std::string> errors;
  // On a false return aValue and aErrors have not been touched; they are written only once
  // formatting has gone through.
  if (!aL10n->l10n->FormatValueSync(Read(aId), args ? &*args : nullptr, value, errors)) {
    return false;
  }
  WriteValue(value, aValue);
  AppendAll(errors, aErrors);
  return true;
}

bool localization_rc_format_values_sync(LocalizationRc* aL10n,
                                        const bqTArray<LocalizationKey>& aKeys,
                                        bqTArray<bqCString>& aValues,
                                        bqTArray<bqCString>& aErrors) {
  std::vector<std::optional<std::string>> values;
  std::vector<std::string> errors;
  if (!aL10n->l10n->FormatValuesSync(Keys(aKeys), values, errors)) {
    return false;
  }
  // One entry is appended per value, void where there is none, so the entries follow the order in
  // which the values came back.
  for (const auto& value : values) {
    WriteValue(value, *aValues.AppendElement());
  }
  AppendAll(errors, aErrors);
  return true;
}

bool localization_rc_format_messages_sync(LocalizationRc* aL10n,
                                          const bqTArray<LocalizationKey>& aKeys,
                                          bqTArray<OptionalLocalizationMessage>& aMessages,
                                          bqTArray<bqCString>& aErrors) {
  std::vector<std::optional<L10nMessage>> messages;
  std::vector<std::string> errors;
  if (!aL10n->l10n->FormatMessagesSync(Keys(aKeys), messages, errors)) {
    return false;
  }
  // WriteMessages appends, so entries left from an earlier use would shift every answer away from
  // its key.
  HLV_RELEASE_ASSERT(aMessages.IsEmpty());
  WriteMessages(messages, aMessages);
  // The engine matches messages to keys by index, so three keys must have produced exactly three
  // entries, missing messages included.
  HLV_RELEASE_ASSERT(aMessages.Length() == aKeys.Length());
  AppendAll(errors, aErrors);
  return true;
}

void localization_rc_format_value(LocalizationRc* aL10n, const bqACString& aId,
                                  const bqTArray<lexwell::LocalizationArg>* aArgs, void* aPromise,
                                  LocalizationValueCallback aCallback) {
  // The id and arguments are converted before the call, so nothing of the caller's strings is
  // referenced later. The value and errors handed to the callback are locals of this lambda, and
  // the callback must copy what it wants to keep.
  aL10n->l10n->FormatValue(Read(aId), Args(aArgs), [aPromise, aCallback](FormattedValue aOut) {
    bqCString value;
    WriteValue(aOut.value, value);
    bqTArray<bqCString> errors;
    AppendAll(aOut.errors, errors);
    aCallback(aPromise, &value, &errors);
  });
}

void localization_rc_format_values(LocalizationRc* aL10n, const bqTArray<LocalizationKey>& aKeys,
                                   void* aPromise, LocalizationValuesCallback aCallback) {
  // The arrays live only for the length of the callback. A key without a value still takes up an
  // entry, as a void string.
  aL10n->l10n->FormatValues(Keys(aKeys), [aPromise, aCallback](FormattedValues aOut) {
    bqTArray<bqCString> values;
    for (const auto& value : aOut.values) {
      WriteValue(value, *values.AppendElement());
    }
    bqTArray<bqCString> errors;
    AppendAll(aOut.errors, errors);
    aCallback(aPromise, &values, &errors);
  });
}

void localization_rc_format_messages(LocalizationRc* aL10n,
                                     const bqTArray<LocalizationKey>& aKeys, void* aPromise,
                                     LocalizationMessagesCallback aCallback) {
  // Missing messages arrive as entries with present set to false, just as in the synchronous form;
  // the arrays are freed when the callback returns.
  aL10n->l10n->FormatMessages(Keys(aKeys), [aPromise, aCallback](FormattedMessages aOut) {
    bqTArray<OptionalLocalizationMessage> messages;
    WriteMessages(aOut.messages, messages);
    bqTArray<bqCString> errors;
    AppendAll(aOut.errors, errors);
    aCallback(aPromise, &messages, &errors);
  });
}

}  // namespace halvane::l10n
