// The flat functions behind the engine's L10nRegistry, L10nFileSource, bundle-iterator and
// Localization objects. Handles are opaque to the engine: each registry, source or Localization
// handle holds one counted reference, released by its release function. A nonzero status names
// the input error the engine reports (see the k*StatusText tables). Every function runs on the
// thread that owns the object; asynchronous answers come from that thread's event loop.
//
// Promises are the engine's: the flat functions pass the pointer they were given to the callback
// unchanged, and the caller keeps the promise alive until its callback has run.
#ifndef INTL_L10N_L10NFFI_H_
#define INTL_L10N_L10NFFI_H_

#include <stddef.h>
#include <stdint.h>

#include "intl/l10n/L10nRegistry.h"
#include "intl/l10n/Localization.h"
#include "intl/lexwell/LexwellFFI.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

namespace halvane::l10n {

// Released with l10nregistry_release. Releasing a handle does not by itself empty the registry,
// which other handles may share.
struct L10nRegistryHandle;
// Released with l10nfilesource_release, which may be done as soon as the source has been
// registered.
struct L10nFileSourceHandle;
// Freed with lexwell_bundle_iterator_destroy.
struct LexwellBundleIteratorHandle;
// Freed with lexwell_bundle_async_iterator_destroy, even while requests are still waiting for an
// answer.
struct LexwellBundleAsyncIteratorHandle;
// Counted by hand through localization_rc_add_ref and localization_rc_release. It is never deleted
// directly by the engine.
struct LocalizationRc;

// Status texts, by status number (index 0 unused).
inline constexpr const char* kFileSourceStatusText[] = {
    "", "Name cannot be empty.", "prePath cannot be empty.", "resId cannot be empty.",
    "Invalid locale code"};
// The same number means different things in the two tables: a bad locale is 2 for a registry
// function but 4 for a file-source function, so the text must come from the table that belongs to
// the call.
inline constexpr const char* kRegistryStatusText[] = {"", "Name cannot be empty.",
                                                      "Invalid locale code"};

// Type 1 required, 0 optional.
struct LocalizationResourceId {
  bqCString path;
  // Only 1 is tested for; every other value is read as optional.
  uint8_t type;
};

// One file of a mock source: the path that the loader is asked for, and the text it answers with.
struct L10nFileSourceMockFile {
  bqCString path;
  bqCString source;
};

struct LocalizationKey {
  // Must not be null; it is read without a check.
  const bqCString* id;
  // May be null, which counts as no arguments.
  const bqTArray<lexwell::LocalizationArg>* args;
};

struct LocalizationAttribute {
  bqCString name;
  bqCString value;
};

// One formatted message: its own text and its named attributes, each of which always has a value.
struct LocalizationMessage {
  bqCString value;  // void when the message has no value
  bqTArray<LocalizationAttribute> attributes;
};

struct OptionalLocalizationMessage {
  // When this is false the message below was never filled in and must not be read as an empty
  // message.
  bool present;
  LocalizationMessage message;
};

using FetchFileCallback = void (*)(void* aPromise, lexwell::LexwellResource* aResource);
using BundleCallback = void (*)(void* aPromise, lexwell::LexwellBundle* aBundle);
using LocalizationValueCallback = void (*)(void* aPromise, const bqCString* aValue,
                                           const bqTArray<bqCString>* aErrors);
using LocalizationValuesCallback = void (*)(void* aPromise, const bqTArray<bqCString>* aValues,
                                            const bqTArray<bqCString>* aErrors);
using LocalizationMessagesCallback = void (*)(void* aPromise,
                                              const bqTArray<OptionalLocalizationMessage>* aMessages,
                                              const bqTArray<bqCString>* aErrors);

// The ids without repeated paths (the first of each path wins), in path order.
std::vector<ResourceId> ResourceIdList(const LocalizationResourceId* aIds, size_t aCount);

// Registry. aBundleOptions: 0 present and false, 1 present and true, 2 absent.
L10nRegistryHandle* l10nregistry_new(uint8_t aBundleOptions);
// Returns a new handle on each call, so every call needs its own release.
L10nRegistryHandle* l10nregistry_instance_get();
void l10nregistry_release(L10nRegistryHandle* aRegistry);
// Appends to aOut without clearing it, as do the other functions here that fill an array of
// strings.
void l10nregistry_get_available_locales(const L10nRegistryHandle* aRegistry,
                                        bqTArray<bqCString>& aOut);
void l10nregistry_get_source_names(const L10nRegistryHandle* aRegistry,
                                   bqTArray<bqCString>& aOut);
// Sets status 1 and returns false for an empty name. aStatus may be null here and in the other
// functions that take one.
bool l10nregistry_has_source(const L10nRegistryHandle* aRegistry, const bqACString& aName,
                             int32_t* aStatus);
// The sources are copied, so the handles stay with the caller, who still has to release them.
void l10nregistry_register_sources(L10nRegistryHandle* aRegistry,
                                   const bqTArray<L10nFileSourceHandle*>& aSources);
void l10nregistry_update_sources(L10nRegistryHandle* aRegistry,
                                 const bqTArray<L10nFileSourceHandle*>& aSources);
// Does nothing at all when aNames is null.
void l10nregistry_remove_sources(L10nRegistryHandle* aRegistry, const bqCString* aNames,
                                 size_t aCount);
void l10nregistry_clear_sources(L10nRegistryHandle* aRegistry);
void l10nregistry_get_parent_process_sources(bqTArray<L10nFileSourceDescriptor>& aOut);
void l10nregistry_register_parent_process_sources(
    const bqTArray<L10nFileSourceDescriptor>& aSources);
// Returns null with status 2 if any of the locales does not parse. Repeated resource paths are
// dropped as in ResourceIdList.
LexwellBundleIteratorHandle* l10nregistry_generate_bundles_sync(
    const L10nRegistryHandle* aRegistry, const bqCString* aLocales, size_t aLocaleCount,
    const LocalizationResourceId* aIds, size_t aIdCount, int32_t* aStatus);
// Takes the same input and reports the same status as the synchronous form, but must be called on
// a thread with an event queue, or it crashes.
LexwellBundleAsyncIteratorHandle* l10nregistry_generate_bundles(
    const L10nRegistryHandle* aRegistry, const bqCString* aLocales, size_t aLocaleCount,
    const LocalizationResourceId* aIds, size_t aIdCount, int32_t* aStatus);

// Bundle iterators; bundles are handed over (lexwell_bundle_destroy frees them).
lexwell::LexwellBundle* lexwell_bundle_iterator_next(LexwellBundleIteratorHandle* aIterator);
void lexwell_bundle_iterator_destroy(LexwellBundleIteratorHandle* aIterator);
// Never answers from within the call itself. Several requests may be made without waiting for the
// earlier ones, and the iterator may be destroyed before they are answered.
void lexwell_bundle_async_iterator_next(LexwellBundleAsyncIteratorHandle* aIterator,
                                        void* aPromise, BundleCallback aCallback);
void lexwell_bundle_async_iterator_destroy(LexwellBundleAsyncIteratorHandle* aIterator);

// File sources.
L10nFileSourceHandle* l10nfilesource_new(const bqACString& aName, const bqACString& aMetasource,
                                         const bqTArray<bqCString>& aLocales,
                                         const bqACString& aPrePath, bool aAllowOverrides,
                                         int32_t* aStatus);
// The index elements are copied. A null array is accepted only with a length of zero, which
// creates a source with an empty index rather than one without an index.
L10nFileSourceHandle* l10nfilesource_new_with_index(
    const bqACString& aName, const bqACString& aMetasource, const bqTArray<bqCString>& aLocales,
    const bqACString& aPrePath, const bqCString* aIndexElements, size_t aIndexLength,
    bool aAllowOverrides, int32_t* aStatus);
// Reads from the given files instead of the engine's loader, and goes through the same checks of
// name, pre-path and locales as the other two constructors.
L10nFileSourceHandle* l10nfilesource_new_mock(const bqACString& aName,
                                              const bqACString& aMetasource,
                                              const bqTArray<bqCString>& aLocales,
                                              const bqACString& aPrePath,
                                              const bqTArray<L10nFileSourceMockFile>& aFiles,
                                              int32_t* aStatus);
void l10nfilesource_release(L10nFileSourceHandle* aSource);
void l10nfilesource_get_name(const L10nFileSourceHandle* aSource, bqACString& aOut);
void l10nfilesource_get_metasource(const L10nFileSourceHandle* aSource, bqACString& aOut);
void l10nfilesource_get_prepath(const L10nFileSourceHandle* aSource, bqACString& aOut);
void l10nfilesource_get_locales(const L10nFileSourceHandle* aSource, bqTArray<bqCString>& aOut);
// Returns false if the source was made without an index, and leaves aOut alone in that case.
bool l10nfilesource_get_index(const L10nFileSourceHandle* aSource, bqTArray<bqCString>& aOut);
// True when the answer is known (*aPresent then says which).
bool l10nfilesource_has_file(const L10nFileSourceHandle* aSource, const bqACString& aLocale,
                             const bqACString& aPath, int32_t* aStatus, bool* aPresent);
// Null with a nonzero status means bad input; null with status 0 means that the fetch gave no
// resource.
lexwell::LexwellResource* l10nfilesource_fetch_file_sync(L10nFileSourceHandle* aSource,
                                                         const bqACString& aLocale,
                                                         const bqACString& aPath,
                                                         int32_t* aStatus);
// With a nonzero status the callback is never run, so the caller must settle the promise itself.
// With status 0 it may run before this function returns, if the answer is already known, or later
// from the event loop. A null resource means that none was found.
void l10nfilesource_fetch_file(L10nFileSourceHandle* aSource, const bqACString& aLocale,
                               const bqACString& aPath, void* aPromise,
                               FetchFileCallback aCallback, int32_t* aStatus);

// Localization objects.
void localization_rc_new(const LocalizationResourceId* aIds, size_t aCount, bool aIsSync,
                         const L10nRegistryHandle* aRegistry, LocalizationRc** aResult);
// Returns false and sets *aResult to null when no Localization could be made. A null aLocales
// means that none were given, which is not the same as an empty list.
bool localization_rc_new_with_locales(const LocalizationResourceId* aIds, size_t aCount,
                                      bool aIsSync, const L10nRegistryHandle* aRegistry,
                                      const bqCString* aLocales, size_t aLocaleCount,
                                      LocalizationRc** aResult);
// Crashes rather than letting the count overflow.
void localization_rc_add_ref(LocalizationRc* aL10n);
// The pointer must not be used after the last release, as the object is freed there and then.
void localization_rc_release(LocalizationRc* aL10n);
void localization_rc_add_resource_id(LocalizationRc* aL10n, const LocalizationResourceId& aId);
void localization_rc_add_resource_ids(LocalizationRc* aL10n,
                                      const bqTArray<LocalizationResourceId>& aIds);
// Looks at the path only; the type is ignored.
uint32_t localization_rc_remove_resource_id(LocalizationRc* aL10n,
                                            const LocalizationResourceId& aId);
uint32_t localization_rc_remove_resource_ids(LocalizationRc* aL10n,
                                             const bqTArray<LocalizationResourceId>& aIds);
void localization_rc_set_async(LocalizationRc* aL10n);
bool localization_rc_is_sync(const LocalizationRc* aL10n);
void localization_rc_reset_bundles(LocalizationRc* aL10n);
// On false the call could not be carried out and neither output has been written. On true aValue
// is void if there is no value, and aErrors may have gained entries.
bool localization_rc_format_value_sync(LocalizationRc* aL10n, const bqACString& aId,
                                       const bqTArray<lexwell::LocalizationArg>* aArgs,
                                       bqACString& aValue, bqTArray<bqCString>& aErrors);
// Appends the values in the order they were produced, with a void string for each one that is
// missing.
bool localization_rc_format_values_sync(LocalizationRc* aL10n,
                                        const bqTArray<LocalizationKey>& aKeys,
                                        bqTArray<bqCString>& aValues,
                                        bqTArray<bqCString>& aErrors);
// aMessages must be empty on entry, which is asserted once formatting has succeeded; it then holds
// exactly one entry for each key.
bool localization_rc_format_messages_sync(LocalizationRc* aL10n,
                                          const bqTArray<LocalizationKey>& aKeys,
                                          bqTArray<OptionalLocalizationMessage>& aMessages,
                                          bqTArray<bqCString>& aErrors);
// aArgs may be null, and is converted before the function returns. The value and errors passed to
// the callback are valid only while it runs.
void localization_rc_format_value(LocalizationRc* aL10n, const bqACString& aId,
                                  const bqTArray<lexwell::LocalizationArg>* aArgs, void* aPromise,
                                  LocalizationValueCallback aCallback);
// The keys, with the ids and arguments they point to, are copied during the call and need not
// outlive it.
void localization_rc_format_values(LocalizationRc* aL10n, const bqTArray<LocalizationKey>& aKeys,
                                   void* aPromise, LocalizationValuesCallback aCallback);
// Each answer has the same form as in the synchronous function, including entries marked as not
// present.
void localization_rc_format_messages(LocalizationRc* aL10n,
                                     const bqTArray<LocalizationKey>& aKeys, void* aPromise,
                                     LocalizationMessagesCallback aCallback);

}  // namespace halvane::l10n

#endif  // INTL_L10N_L10NFFI_H_
