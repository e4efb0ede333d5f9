/*
 * Serves localized strings from .properties URLs through cached bundles. StringBundleService hands
 * out one of three kinds: a plain bundle with its own parsed properties, a shared bundle over a
 * SharedStringMap, or a forwarder whose target can be swapped. Bundles load on the first lookup,
 * under mLock, and try the URL just once. When a shared bundle builds its table it broadcasts a
 * descriptor; RegisterSharedBundle takes such a handle and points an existing forwarder at the
 * shared data. The service's map and two lists must change together, since the map holds iterators
 * into the lists.
 */
#include "intl/strres/StringBundle.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "intl/strres/ResourceReader.h"
#include "kelcom/containers/bqArray.h"
#include "kelcom/ds/bqPersistentProperties.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/streams/bqStringInputStream.h"
#include "kelcom/strings/WideTextFormatter.h"
#include "kelcom/threads/IdleDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/HlvMemory.h"

namespace halvane::intl {

namespace {

// Sizes the argument array in FormatStringFromName, so it is also the most parameters a caller may
// pass.
constexpr uint32_t kMaxFormatArguments = 10;

size_t HeapSizeOf(const void* aPtr) { return aPtr ? hlv_malloc_usable_size(aPtr) : 0; }

// The bundles the parent shares with content processes, in byte order.
constexpr const char* kSharedBundles[] = {
    "chrome://branding/locale/brand.properties",
    "chrome://global/locale/commonDialogs.properties",
    "chrome://global/locale/css.properties",
    "chrome://global/locale/dom/dom.properties",
    "chrome://global/locale/layout/HtmlForm.properties",
    "chrome://global/locale/layout/htmlparser.properties",
    "chrome://global/locale/layout_errors.properties",
    "chrome://global/locale/mathml/mathml.properties",
    "chrome://global/locale/printing.properties",
    "chrome://global/locale/security/csp.properties",
    "chrome://global/locale/security/security.properties",
    "chrome://global/locale/svg/svg.properties",
    "chrome://global/locale/vornix.properties",
    "chrome://wirrel/locale/wirrel.properties",
};

// The search works only while kSharedBundles stays in byte order; an entry out of place could be
// missed. "layout/HtmlForm" comes before "layout_errors" because '/' (0x2F) is below '_' (0x5F).
bool IsSharedBundleURL(const std::string& aURL) {
  return std::binary_search(std::begin(kSharedBundles), std::end(kSharedBundles), aURL,
                            [](const std::string& aA, const std::string& aB) { return aA < aB; });
}

// The holders of a reference besides the caller's own: AddRef then Release gives the count.
uint32_t ReferenceCount(bqISupports* aObject) {
  // With one holder, AddRef makes 2 and Release returns 1, so the result is the full count as it
  // stood before the call. It is a snapshot: another thread may change the count straight after.
  aObject->AddRef();
  return aObject->Release();
}

// The default hook does nothing, so EnsureLoaded can broadcast without asking whether any IPC
// hooks were installed.
void NoBroadcast(const StringBundleDescriptor&) {}
constinit Seam<StringBundleIPCHooks> sStringBundleIPCSeam({
    .broadcastBundleDescriptor = NoBroadcast,
});

bool PastLoadingCutOff() { return AppShutdown::HasReachedPhase(ShutdownPhase::KelcomShutdown); }

// Walks the table by index. It holds its own reference to the map, so it stays usable after the
// bundle that made it is gone. mIndex has no lock, so one enumerator must not be advanced from two
// threads at once.
class SharedStringMapEnumerator final : public bqISimpleEnumerator {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  explicit SharedStringMapEnumerator(SharedStringMap* aMap) : mMap(aMap) {}
  bqresult HasMoreElements(bool* aResult) override {
    *aResult = mIndex < mMap->Count();
    return BQ_OK;
  }
  bqresult GetNext(bqISupports** aResult) override {
    if (mIndex >= mMap->Count()) {
      return BQ_ERROR_FAILURE;
    }
    bqCString key;
    bqString value;
    mMap->GetKeyAt(mIndex, key);
    mMap->GetValueAt(mIndex, value);
    ++mIndex;
    RefPtr<bqPropertyElement> element = new bqPropertyElement(key, value);
    *aResult = static_cast<bqIPropertyElement*>(element.forget());
    return BQ_OK;
  }

 private:
  ~SharedStringMapEnumerator() = default;
  RefPtr<SharedStringMap> mMap;
  uint32_t mIndex = 0;
};
BQ_IMPL_ISUPPORTS(SharedStringMapEnumerator, bqISimpleEnumerator)

}  // namespace

Seam<StringBundleIPCHooks>& StringBundleIPCSeam() { return sStringBundleIPCSeam; }

// Asking QueryInterface for this ID tells whether a bundle is of this concrete class, and yields
// the object pointer itself.
constexpr bqIID SharedStringBundle::kCID = {
    0x7A8DF5F7, 0x9E50, 0x44F6, {0xBF, 0x89, 0xC7, 0xAD, 0x6C, 0x17, 0xF8, 0x5F}};
constexpr bqIID ForwardingStringBundle::kCID = {
    0x537CF21B, 0x99FC, 0x4002, {0x9E, 0xEC, 0x97, 0xBE, 0x4D, 0xE0, 0xB3, 0xDC}};

// Null for a null bundle and for other kinds, including a forwarder whose target is shared,
// because the forwarder answers only for itself. The caller must not release the result and must
// keep the bundle alive while using it.
SharedStringBundle* AsSharedBundle(bqIStringBundle* aBundle) {
  void* found = nullptr;
  if (!aBundle || BQ_FAILED(aBundle->QueryInterface(SharedStringBundle::kCID, &found))) {
    return nullptr;
  }
  // The class-ID answer takes no reference.
  return static_cast<SharedStringBundle*>(found);
}

// ---- StringBundleBase ------------------------------------------------------------------------

BQ_IMPL_ADDREF(StringBundleBase)
BQ_IMPL_RELEASE(StringBundleBase)
BQ_IMPL_QUERY_INTERFACE(StringBundleBase, bqIStringBundle, bqIMemoryReporter)

StringBundleBase::StringBundleBase(const char* aURLSpec) : mPropertiesURL(aURLSpec) {}

StringBundleBase::~StringBundleBase() = default;

bqresult StringBundleBase::GetStringFromID(int32_t aID, bqAString& aResult) {
  char key[16];
  // The longest result, "-2147483648", takes 11 characters and a terminator, so 16 bytes are
  // enough.
  snprintf(key, sizeof(key), "%d", aID);
  return GetStringFromName(key, aResult);
}

bqresult StringBundleBase::GetStringFromUtf8Name(const bqACString& aName, bqAString& aResult) {
  bqCString name(aName);
  return GetStringFromName(name.get(), aResult);
}

// Takes mLock here and keeps it through LookupString, so LookupString and EnsureLoaded run with
// the lock already held and must not take it again. Threads that race to the first lookup
// therefore wait for a single load.
bqresult StringBundleBase::GetStringFromName(const char* aName, bqAString& aResult) {
  if (!aName) {
    return BQ_ERROR_INVALID_ARG;
  }
  detail::MutexAutoLock lock(mLock);
  return LookupString(bqDependentCString(aName, strlen(aName)), aResult);
}

bqresult StringBundleBase::FormatStringFromUtf8Name(const bqACString& aName,
                                                    const bqTArray<bqString>& aParams,
                                                    bqAString& aResult) {
  // GetStringFromName measures the name with strlen, so it is given a C string; a NUL inside the
  // name would end it early.
  bqCString name(aName);
  return FormatStringFromName(name.get(), aParams, aResult);
}

bqresult StringBundleBase::FormatStringFromName(const char* aName,
                                                const bqTArray<bqString>& aParams,
                                                bqAString& aResult) {
  bqString format;
  // The lookup comes first, so a missing string is reported ahead of too many parameters. Its lock
  // is released on return, and formatting works on the local copy.
  BQ_TRY(GetStringFromName(aName, format));
  if (aParams.Length() > kMaxFormatArguments) {
    return BQ_ERROR_INVALID_ARG;
  }
  FormatArgument args[kMaxFormatArguments];
  for (uint32_t i = 0; i < kMaxFormatArguments; ++i) {
    // The formatter gets all ten slots. With two parameters, slots 0 and 1 point into aParams and
    // the other eight hold null instead of being left unset.
    args[i] = FormatArgument::UTF16(i < aParams.Length() ? aParams[i].get() : nullptr);
  }
  FormatIntoWideString(aResult, format.get(), args);
  return BQ_OK;
}

bqresult StringBundleBase::GetSimpleEnumeration(bqISimpleEnumerator** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  detail::MutexAutoLock lock(mLock);
  return EnumerateStrings(aResult);
}

bqresult StringBundleBase::AsyncPreload() {
  // The task captures a counted reference, which keeps the bundle alive until the idle dispatch
  // has run.
  RefPtr<StringBundleBase> self = this;
  return IdleDispatchToCurrentThread(NewRunnableFunction("StringBundleBase::AsyncPreload",
                                                         [self] {
                                                           detail::MutexAutoLock lock(self->mLock);
                                                           // A failure is kept for the lookups.
                                                           (void)self->EnsureLoaded();
                                                         }),
                                     0);
}

// A count of 1 means a single holder, so the size can be charged to that holder; with more holders
// the answer is 0.
size_t StringBundleBase::SizeOfIncludingThisIfUnshared(size_t (*aMallocSizeOf)(const void*)) {
  return ReferenceCount(static_cast<bqIStringBundle*>(this)) == 1
             ? SizeOfIncludingThis(aMallocSizeOf)
             : 0;
}

// Must be entered without mLock, because SharedMemorySize and SizeOfIncludingThis take it
// themselves.
bqresult StringBundleBase::CollectReports(bqIHandleReportCallback* aHandleReport,
                                          bqISupports* aData, bool) {
  const uint32_t count = ReferenceCount(static_cast<bqIStringBundle*>(this));
  bqCString path("explicit/string-bundles/");
  path.AppendChars(AsSharedBundle(this) ? "SharedStringBundle" : "bqStringBundle");
  path.AppendChars("(url=\"");
  bqCString url(mPropertiesURL);
  for (uint32_t i = 0; i < url.Length(); ++i) {
    // The report path uses '/' between levels, so the slashes of the URL are replaced to keep it a
    // single level.
    path.AppendChar(url.CharAt(i) == '/' ? '\\' : url.CharAt(i));
  }
  path.AppendChars("\", shared=");
  // A count of 3 is reported as shared=true with refCount=2, and a count of 2 as shared=false with
  // refCount=1.
  path.AppendChars(count >= 3 ? "true" : "false");
  path.AppendChars(", refCount=");
  path.AppendChars(std::to_string(count - 1).c_str());
  // Just the parent reports the shared region, so the same memory is not counted again by every
  // process that maps it.
  const uint64_t shared = IsParentProcessType() ? SharedMemorySize() : 0;
  if (shared) {
    path.AppendChars(", sharedMemorySize=");
    path.AppendChars(std::to_string(shared).c_str());
  }
  path.AppendChars(")");
  const bqCString description(
      "A StringBundle instance representing the data in a (probably localized) .properties "
      "file. Data may be shared between processes.");
  BQ_TRY(aHandleReport->Callback(bqCString(), path, KIND_HEAP, UNITS_BYTES,
                                 int64_t(SizeOfIncludingThis(HeapSizeOf)), description, aData));
  if (shared) {
    bqCString sharedPath("shared-");
    // Skips the 9 characters of "explicit/", so the second path begins with
    // "shared-string-bundles/".
    sharedPath.AppendChars(path.get() + 9, path.Length() - 9);
    BQ_TRY(aHandleReport->Callback(bqCString(), sharedPath, KIND_OTHER, UNITS_BYTES,
                                   int64_t(shared), description, aData));
  }
  return BQ_OK;
}

// Reads and parses the URL at most once per bundle. A repeat call returns only a status and leaves
// aResult alone, so callers test for existing data or an earlier attempt before coming here.
bqresult StringBundleBase::LoadProperties(bqIPersistentProperties** aResult) {
  if (mAttemptedLoad) {
    return mLoaded ? BQ_OK : BQ_ERROR_UNEXPECTED;
  }
  // Set before the first step that can fail. A missing file thus gives its own error once and
  // BQ_ERROR_UNEXPECTED on later tries, with no further disk reads.
  mAttemptedLoad = true;
  std::string_view spec(mPropertiesURL.get(), mPropertiesURL.Length());
  size_t colon = spec.find(':');
  std::string_view scheme = colon == std::string_view::npos ? "" : spec.substr(0, colon);
  if (colon == std::string_view::npos) {
    return BQ_ERROR_MALFORMED_URI;
  }
  // Limits bundles to the schemes that ReadURLContents handles; an "http" URL stops here with
  // BQ_ERROR_ABORT.
  if (scheme != "chrome" && scheme != "jar" && scheme != "resource" && scheme != "file" &&
      scheme != "data") {
    return BQ_ERROR_ABORT;
  }
  std::string contents;
  BQ_TRY(ReadURLContents(mPropertiesURL, contents));
  bqCOMPtr<bqIInputStream> stream;
  // The stream gets its own copy of the bytes, so it does not depend on the lifetime of the local
  // string.
  BQ_TRY(BQ_NewByteInputStream(getter_AddRefs(stream), contents.data(), contents.size(),
                               bqAssignmentType::Copy));
  RefPtr<bqPersistentProperties> props = new bqPersistentProperties();
  BQ_TRY(props->Load(stream));
  *aResult = props.forget();
  mLoaded = true;
  return BQ_OK;
}

// ---- bqStringBundle --------------------------------------------------------------------------

bqresult bqStringBundle::EnsureLoaded() {
  // Comes before the mProps test, so even a loaded plain bundle refuses lookups once shutdown has
  // gone this far. It also comes before the load, so a refusal does not use up the one attempt.
  if (PastLoadingCutOff()) {
    return BQ_ERROR_ILLEGAL_DURING_SHUTDOWN;
  }
  if (mProps) {
    return BQ_OK;
  }
  if (mAttemptedLoad) {
    return mLoaded ? BQ_OK : BQ_ERROR_UNEXPECTED;
  }
  return LoadProperties(getter_AddRefs(mProps));
}

bqresult bqStringBundle::LookupString(const bqACString& aName, bqAString& aResult) {
  BQ_TRY(EnsureLoaded());
  return mProps->GetStringProperty(aName, aResult);
}

bqresult bqStringBundle::EnumerateStrings(bqISimpleEnumerator** aResult) {
  BQ_TRY(EnsureLoaded());
  return mProps->Enumerate(aResult);
}

size_t bqStringBundle::OwnSize(size_t (*aMallocSizeOf)(const void*)) {
  return aMallocSizeOf(this) + (mProps ? mProps->SizeOfIncludingThis(aMallocSizeOf) : 0);
}

// The public entry takes the lock and OwnSize does the sum without it. Bundles that are not loaded
// yet count only themselves; measuring does not trigger a load.
size_t bqStringBundle::SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) {
  detail::MutexAutoLock lock(mLock);
  return OwnSize(aMallocSizeOf);
}

// ---- SharedStringBundle ----------------------------------------------------------------------

bqresult SharedStringBundle::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(kCID)) {
    *aResult = this;
    return BQ_OK;
  }
  return StringBundleBase::QueryInterface(aIID, aResult);
}

// Looks for data in order of cost: a table already mapped, then a handle that was received, then
// the URL. The shutdown test comes after the first two, so a bundle with shared data still answers
// late in shutdown, unlike a plain one.
bqresult SharedStringBundle::EnsureLoaded() {
  if (mStringMap) {
    return BQ_OK;
  }
  if (mMapHandle) {
    mStringMap = SharedStringMap::FromHandle(mMapHandle);
    // The handle is dropped whether or not mapping worked, since a successful map keeps its own
    // clone.
    mMapHandle.Reset();
    return mStringMap ? BQ_OK : BQ_ERROR_FAILURE;
  }
  if (PastLoadingCutOff()) {
    return BQ_ERROR_ILLEGAL_DURING_SHUTDOWN;
  }
  if (mAttemptedLoad) {
    // The one attempt was made; a table that did not build is not read again.
    return BQ_ERROR_UNEXPECTED;
  }
  // The parsed properties are needed only to fill the builder and go away on return; lookups then
  // use the shared table.
  bqCOMPtr<bqIPersistentProperties> props;
  BQ_TRY(LoadProperties(getter_AddRefs(props)));
  bqCOMPtr<bqISimpleEnumerator> elements;
  BQ_TRY(props->Enumerate(getter_AddRefs(elements)));
  SharedStringMapBuilder builder;
  bool more = false;
  while (BQ_SUCCEEDED(elements->HasMoreElements(&more)) && more) {
    bqCOMPtr<bqISupports> item;
    BQ_TRY(elements->GetNext(getter_AddRefs(item)));
    bqCOMPtr<bqIPropertyElement> element;
    BQ_TRY(CallQueryInterface(item.get(), getter_AddRefs(element)));
    bqCString key;
    bqString value;
    BQ_TRY(element->GetKey(key));
    BQ_TRY(element->GetValue(value));
    builder.Add(key, value);
  }
  mStringMap = builder.Finish();
  if (!mStringMap) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  // mStringMap must be set first because GetDescriptor clones its handle. This runs with mLock
  // held, so a hook that called back into this bundle's locking methods would block. Mapping a
  // received handle returns earlier and broadcasts nothing.
  StringBundleIPCSeam().Get().broadcastBundleDescriptor(GetDescriptor());
  return BQ_OK;
}

// True for a mapped table and also for a handle that no lookup has mapped yet.
bool SharedStringBundle::HasSharedData() {
  detail::MutexAutoLock lock(mLock);
  return mStringMap || mMapHandle;
}

// Takes no lock, because EnsureLoaded calls it with mLock held. A pending handle is preferred,
// then the one inside the map; with neither, the descriptor carries an empty handle.
StringBundleDescriptor SharedStringBundle::GetDescriptor() {
  StringBundleDescriptor descriptor;
  descriptor.mBundleURL.AssignString(mPropertiesURL);
  descriptor.mMapHandle = mMapHandle   ? mMapHandle.Clone()
                          : mStringMap ? mStringMap->CloneHandle()
                                       : ipc::ReadOnlySharedMemoryHandle();
  return descriptor;
}

bqresult SharedStringBundle::LookupString(const bqACString& aName, bqAString& aResult) {
  BQ_TRY(EnsureLoaded());
  return mStringMap->Get(aName, aResult) ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult SharedStringBundle::EnumerateStrings(bqISimpleEnumerator** aResult) {
  BQ_TRY(EnsureLoaded());
  // The enumerator shares the map and copies no table, so walking it needs no bundle lock.
  RefPtr<SharedStringMapEnumerator> enumerator = new SharedStringMapEnumerator(mStringMap);
  *aResult = enumerator.forget();
  return BQ_OK;
}

uint64_t SharedStringBundle::SharedMemorySize() {
  detail::MutexAutoLock lock(mLock);
  return mMapHandle ? mMapHandle.Size() : mStringMap ? mStringMap->MapSize() : 0;
}

size_t SharedStringBundle::OwnSize(size_t (*aMallocSizeOf)(const void*)) {
  return aMallocSizeOf(this) + (mStringMap ? mStringMap->SizeOfIncludingThis(aMallocSizeOf) : 0);
}

size_t SharedStringBundle::SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) {
  detail::MutexAutoLock lock(mLock);
  return OwnSize(aMallocSizeOf);
}

// ---- ForwardingStringBundle ------------------------------------------------------------------

BQ_IMPL_ADDREF(ForwardingStringBundle)
BQ_IMPL_RELEASE(ForwardingStringBundle)

bqresult ForwardingStringBundle::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(kCID)) {
    *aResult = this;
    return BQ_OK;
  }
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<ForwardingStringBundle, bqIStringBundle>(this));
}

// Returns a counted reference taken under the lock. The forwarded call then runs unlocked, and the
// target stays alive even if Retarget replaces it meanwhile.
bqCOMPtr<bqIStringBundle> ForwardingStringBundle::Target() {
  detail::MutexAutoLock lock(mLock);
  return mTarget;
}

// Holders of the forwarder keep the same pointer and get the new target on their next call; a call
// already under way finishes on the old one.
void ForwardingStringBundle::Retarget(bqIStringBundle* aTarget) {
  bqCOMPtr<bqIStringBundle> old;
  {
    detail::MutexAutoLock lock(mLock);
    old = mTarget;
    mTarget = aTarget;
  }
  // The old target is released outside the lock.
}

bqresult ForwardingStringBundle::GetStringFromID(int32_t aID, bqAString& aResult) {
  return Target()->GetStringFromID(aID, aResult);
}
bqresult ForwardingStringBundle::GetStringFromUtf8Name(const bqACString& aName,
                                                       bqAString& aResult) {
  return Target()->GetStringFromUtf8Name(aName, aResult);
}
bqresult ForwardingStringBundle::GetStringFromName(const char* aName, bqAString& aResult) {
  return Target()->GetStringFromName(aName, aResult);
}
bqresult ForwardingStringBundle::FormatStringFromUtf8Name(const bqACString& aName,
                                                          const bqTArray<bqString>& aParams,
                                                          bqAString& aResult) {
  return Target()->FormatStringFromUtf8Name(aName, aParams, aResult);
}
bqresult ForwardingStringBundle::FormatStringFromName(const char* aName,
                                                      const bqTArray<bqString>& aParams,
                                                      bqAString& aResult) {
  return Target()->FormatStringFromName(aName, aParams, aResult);
}
bqresult ForwardingStringBundle::GetSimpleEnumeration(bqISimpleEnumerator** aResult) {
  return Target()->GetSimpleEnumeration(aResult);
}
bqresult ForwardingStringBundle::AsyncPreload() { return Target()->AsyncPreload(); }
size_t ForwardingStringBundle::SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) {
  // The target's memory is left out of this figure.
  return aMallocSizeOf(this);
}
size_t ForwardingStringBundle::SizeOfIncludingThisIfUnshared(size_t (*aMallocSizeOf)(const void*)) {
  return ReferenceCount(this) == 1 ? SizeOfIncludingThis(aMallocSizeOf) : 0;
}

// ---- StringBundleService ---------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(StringBundleService, bqIStringBundleService, bqIObserver,
                  bqISupportsWeakReference, bqIMemoryReporter)

bqresult StringBundleService::Create(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  // Held in a RefPtr before Init, which passes the object to other services; if their references
  // came and went at a count of zero, the object would be deleted early. When Init fails, this
  // reference frees it.
  RefPtr<StringBundleService> service = new StringBundleService();
  BQ_TRY(service->Init());
  return service->QueryInterface(aIID, aResult);
}

bqresult StringBundleService::Init() {
  // A missing observer service is not an error: the service still works but gets no flush notices.
  // A failed AddObserver does make creation fail.
  if (bqCOMPtr<bqIObserverService> observers = services::GetObserverServiceInstance()) {
    for (const char* topic : {"memory-pressure", "profile-do-change", "chrome-flush-caches",
                              "intl:app-locales-changed"}) {
      BQ_TRY(observers->AddObserver(this, topic, true));
    }
  }
  // Without a reporter manager (early start-up, tests) there is nothing to report to.
  (void)AddWeakMemoryReporter(this);
  return BQ_OK;
}

StringBundleService::~StringBundleService() {
  (void)RemoveWeakMemoryReporter(this);  // not registered without a manager
  FlushCache(false);
  mSharedBundles.clear();
  mBundleMap.clear();
}

// Returns the cached bundle for the URL or makes a new one, without loading it, so a bad URL shows
// up as an error from the first lookup. A null URL is treated as an empty one.
bqresult StringBundleService::CreateBundle(const char* aURLSpec, bqIStringBundle** aResult) {
  const std::string key(aURLSpec ? aURLSpec : "");
  auto found = mBundleMap.find(key);
  bqCOMPtr<bqIStringBundle> bundle;
  if (found != mBundleMap.end()) {
    Location location = found->second;
    EntryList& to = AsSharedBundle(location.mEntry->mBundle) ? mSharedBundles : mBundleCache;
    // Moves the hit to the end, which keeps the least recently requested bundles at the front,
    // where InsertIntoCache looks first for one to replace. Splicing leaves the stored iterator
    // valid.
    to.splice(to.end(), *location.mList, location.mEntry);
    // mList must name the list that really owns the entry, because RegisterSharedBundle erases
    // through it.
    found->second.mList = &to;
    bundle = location.mEntry->mBundle;
  } else {
    const bool listed = IsSharedBundleURL(key);
    // The parent builds a shared table for a listed URL. Any other process starts with a plain
    // bundle behind a forwarder, so that shared data arriving later can reach callers who already
    // hold it.
    if (listed && IsParentProcessType()) {
      bundle = new SharedStringBundle(key.c_str());
    } else if (listed) {
      RefPtr<bqStringBundle> plain = new bqStringBundle(key.c_str());
      bundle = new ForwardingStringBundle(plain);
    } else {
      bundle = new bqStringBundle(key.c_str());
    }
    InsertIntoCache(bundle, key, AsSharedBundle(bundle) ? mSharedBundles : mBundleCache);
  }
  *aResult = bundle.forget();
  return BQ_OK;
}

// Once the map has reached kCacheTarget, reuses the oldest entry in mBundleCache that nobody else
// holds. If every one is in use, the list grows past the target. Entries in mSharedBundles are not
// considered for replacement.
void StringBundleService::InsertIntoCache(bqIStringBundle* aBundle, const std::string& aKey,
                                          EntryList& aList) {
  EntryList::iterator entry;
  bool reused = false;
  if (mBundleMap.size() >= kCacheTarget) {
    for (auto it = mBundleCache.begin(); it != mBundleCache.end(); ++it) {
      // At most the cache's own reference (the count read adds none).
      if (ReferenceCount(it->mBundle) <= 1) {
        // The old URL leaves the map before the node is given a new key; otherwise that URL would
        // lead to the wrong bundle.
        mBundleMap.erase(it->mHashKey);
        aList.splice(aList.end(), mBundleCache, it);
        entry = std::prev(aList.end());
        reused = true;
        break;
      }
    }
  }
  if (!reused) {
    aList.emplace_back();
    entry = std::prev(aList.end());
  }
  entry->mHashKey = aKey;
  // On a reused node this drops the cache's reference to the old bundle.
  entry->mBundle = aBundle;
  mBundleMap.insert_or_assign(aKey, Location{&aList, entry});
}

// Empties mBundleCache and leaves mSharedBundles alone. With aKeepReferenced, a count of 2 or more
// means that someone besides the cache holds the bundle, and it stays. A dropped bundle lives on
// for its holders, but the next request for its URL makes a new one.
void StringBundleService::FlushCache(bool aKeepReferenced) {
  for (auto it = mBundleCache.begin(); it != mBundleCache.end();) {
    if (aKeepReferenced && ReferenceCount(it->mBundle) >= 2) {
      ++it;
      continue;
    }
    auto mapped = mBundleMap.find(it->mHashKey);
    // The mapping is removed only if it still points at this node, so a newer entry under the same
    // URL would keep its place.
    if (mapped != mBundleMap.end() && mapped->second.mEntry == it) {
      mBundleMap.erase(mapped);
    }
    it = mBundleCache.erase(it);
  }
}

bqresult StringBundleService::FlushBundles() {
  FlushCache(false);
  return BQ_OK;
}

bqresult StringBundleService::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (!aTopic) {
    return BQ_OK;
  }
  if (!strcmp(aTopic, "profile-do-change") || !strcmp(aTopic, "chrome-flush-caches") ||
      !strcmp(aTopic, "intl:app-locales-changed")) {
    FlushCache(false);
    // The shared entries stay alive but are no longer found by URL.
    mBundleMap.clear();
  } else if (!strcmp(aTopic, "memory-pressure")) {
    // Under memory pressure, bundles still in use stay cached: dropping them would free little and
    // could lead to a second copy on the next request.
    FlushCache(true);
  }
  return BQ_OK;
}

// An estimate of the bookkeeping alone: buckets, list nodes, key text and map nodes. The bundles
// are not included.
size_t StringBundleService::SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  size_t size = aMallocSizeOf(this) + mBundleMap.bucket_count() * sizeof(void*);
  for (const EntryList* list : {&mBundleCache, &mSharedBundles}) {
    for (const CacheEntry& entry : *list) {
      size += sizeof(CacheEntry) + entry.mHashKey.capacity();
    }
  }
  return size + mBundleMap.size() * (sizeof(Location) + sizeof(std::string));
}

bqresult StringBundleService::CollectReports(bqIHandleReportCallback* aHandleReport,
                                             bqISupports* aData, bool) {
  return aHandleReport->Callback(bqCString(), bqCString("explicit/string-bundles/service"),
                                 KIND_HEAP, UNITS_BYTES, int64_t(SizeOfIncludingThis(HeapSizeOf)),
                                 bqCString("Memory used for StringBundleService overhead"), aData);
}

void StringBundleService::GetSharedBundleDescriptors(
    std::vector<StringBundleDescriptor>& aDescriptors) {
  for (CacheEntry& entry : mSharedBundles) {
    SharedStringBundle* shared = AsSharedBundle(entry.mBundle);
    // A shared bundle that has not been loaded has no region to describe, so it is skipped.
    if (shared && shared->HasSharedData()) {
      aDescriptors.push_back(shared->GetDescriptor());
    }
  }
}

// Puts a shared bundle over the received handle in place of whatever is cached for the URL. If a
// shared bundle is already there, it stays and the new handle is dropped.
void StringBundleService::RegisterSharedBundle(const bqACString& aURL,
                                               ipc::ReadOnlySharedMemoryHandle aHandle) {
  const std::string key(aURL.get(), aURL.Length());
  RefPtr<ForwardingStringBundle> forwarder;
  auto found = mBundleMap.find(key);
  if (found != mBundleMap.end()) {
    if (AsSharedBundle(found->second.mEntry->mBundle)) {
      return;
    }
    void* raw = nullptr;
    if (BQ_SUCCEEDED(
            found->second.mEntry->mBundle->QueryInterface(ForwardingStringBundle::kCID, &raw))) {
      // The class-ID answer carries no reference, so the RefPtr must take one before the erase
      // below lets go of the cache's own.
      forwarder = static_cast<ForwardingStringBundle*>(raw);
    }
    found->second.mList->erase(found->second.mEntry);
    mBundleMap.erase(found);
  }
  RefPtr<SharedStringBundle> bundle = new SharedStringBundle(key.c_str());
  // Set before anyone can reach the bundle; a lookup without the handle would read the URL
  // instead.
  bundle->SetMapHandle(std::move(aHandle));
  if (forwarder) {
    // Callers who got the forwarder earlier now read the shared table, while later requests find
    // the shared bundle directly.
    forwarder->Retarget(bundle);
  }
  InsertIntoCache(bundle, key, mSharedBundles);
}

}  // namespace halvane::intl
