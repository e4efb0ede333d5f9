/*
 * Parses script-supplied manifest lines into typed lists and feeds them to the chrome registry.
 * Registration resolves the manifest's location and checks the lines before it changes shared
 * state, then applies the new set and appends it to a circular list. The list holds plain
 * pointers, so references to the returned handle decide how long a set lives. Destruct unlinks the
 * set before it turns to the registry, and RegisterAll applies whatever is still listed.
 */
#include "toolkit/addons/DynamicChromeEntries.h"

#include <double-conversion/double-conversion.h>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/chrome/ChromeRegistry.h"
#include "kelcom/components/ManifestParser.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "toolkit/addons/JarURI.h"

namespace halvane::addons {

namespace {

// Set only after AddObserver succeeds, so a failed attempt is repeated by the next Register.
bool sObserverRegistered = false;

// Tries the URI as a file first and splits it as a jar URI only when that fails. The archive part
// must itself be a file URL, so an archive inside another archive is refused with the error of
// GetFileOfURI.
bqresult LocationOfURI(bqIURI* aURI, components::FileLocation& aLocation) {
  bqCOMPtr<bqIFile> file;
  bqCString entry;
  if (BQ_FAILED(GetFileOfURI(aURI, getter_AddRefs(file)))) {
    bqCOMPtr<bqIURI> archive;
    BQ_TRY(SplitJarURI(aURI, getter_AddRefs(archive), entry));
    BQ_TRY(GetFileOfURI(archive, getter_AddRefs(file)));
  }
  BQ_TRY(file->GetPath(aLocation.mPath));
  // Empty means that the URI named a file directly, since a successful split leaves at least "/"
  // here.
  if (entry.IsEmpty()) {
    // A directory's URI ends in a separator, so that the lines' relative locations resolve inside
    // it.
    bool isDirectory = false;
    if (BQ_SUCCEEDED(file->IsDirectory(&isDirectory)) && isDirectory &&
        !aLocation.mPath.IsEmpty() && aLocation.mPath.Last() != u'\\') {
      aLocation.mPath.AppendChar(u'\\');
    }
    return BQ_OK;
  }
  // A location names an archive entry without its leading "/"; the archive's root, which would
  // be empty, is "./", which resolves to the root.
  aLocation.mEntry.AssignChars(entry.Data() + 1, entry.Length() - 1);
  if (aLocation.mEntry.IsEmpty()) {
    aLocation.mEntry.AssignLiteral("./");
  }
  return BQ_OK;
}

// Mutable copies for the registry's handlers, which lower-case names in place.
class Argv {
 public:
  explicit Argv(std::initializer_list<const std::string*> aArgs) {
    for (const std::string* arg : aArgs) mStorage.push_back(*arg);
    // The pointers are taken in a second pass because growing mStorage can move the strings. They
    // stay valid only while this object lives.
    for (std::string& arg : mStorage) mPointers.push_back(arg.data());
  }
  char* const* get() { return mPointers.data(); }

 private:
  std::vector<std::string> mStorage;
  std::vector<char*> mPointers;
};

}  // namespace

std::string ChromeArgumentText(const Json::Value& aValue) {
  switch (aValue.type()) {
    case Json::stringValue:
      return aValue.asString();
    case Json::objectValue:
    case Json::arrayValue:
      return "[Object]";
    case Json::nullValue:
      return "null";
    case Json::booleanValue:
      return aValue.asBool() ? "true" : "false";
    case Json::intValue:
      return std::to_string(aValue.asLargestInt());
    case Json::uintValue:
      return std::to_string(aValue.asLargestUInt());
    case Json::realValue: {
      char buffer[64];
      double_conversion::StringBuilder builder(buffer, sizeof(buffer));
      // The shortest form, as the script engine writes numbers.
      (void)double_conversion::DoubleToStringConverter::EcmaScriptConverter().ToShortest(
          aValue.asDouble(), &builder);
      // Finalize ends the text inside the local buffer, and the returned string copies it before
      // the buffer goes away; 1.0 gives "1".
      return builder.Finalize();
    }
  }
  return "undefined";
}

bqresult ParseChromeLines(const Json::Value& aEntries, ChromeEntryLists& aLists) {
  aLists = ChromeEntryLists();
  if (!aEntries.isArray()) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Collected apart, so that a bad line after good ones leaves aLists empty.
  ChromeEntryLists lists;
  for (Json::ArrayIndex i = 0; i < aEntries.size(); ++i) {
    const Json::Value& line = aEntries[i];
    if (!line.isArray()) {
      return BQ_ERROR_INVALID_ARG;
    }
    std::vector<std::string> args;
    for (Json::ArrayIndex j = 0; j < line.size(); ++j) {
      args.push_back(ChromeArgumentText(line[j]));
    }
    if (args.empty()) {
      return BQ_ERROR_INVALID_ARG;
    }
    // Copied, because the erase below shifts the arguments into its place. From there on
    // args.size() counts the arguments without the directive.
    const std::string directive = args.front();
    args.erase(args.begin());
    // Directive and argument count must both match, and the comparison is case-sensitive.
    // ["content", "pkg", "chrome/", "contentaccessible=yes"] has three arguments and sets the
    // flag, while a different third argument ends in the error below.
    if (directive == "override" && args.size() == 2) {
      lists.mOverrides.push_back({args[0], args[1]});
    } else if (directive == "content" && args.size() == 2) {
      lists.mContent.push_back({args[0], args[1], 0});
    } else if (directive == "content" && args.size() == 3 && args[2] == "contentaccessible=yes") {
      lists.mContent.push_back({args[0], args[1], uint8_t(components::kContentAccessible)});
    } else if (directive == "locale" && args.size() == 3) {
      lists.mLocales.push_back({args[0], args[1], args[2]});
    } else {
      return BQ_ERROR_INVALID_ARG;
    }
  }
  aLists = std::move(lists);
  return BQ_OK;
}

BQ_IMPL_ISUPPORTS(DynamicChromeEntries, bqIJSRAIIHelper)

DynamicChromeEntries::Link& DynamicChromeEntries::ListHead() {
  // Never destroyed: sets still listed at exit are not touched again.
  static Link* sHead = new Link();
  return *sHead;
}

DynamicChromeEntries::DynamicChromeEntries(components::FileLocation aLocation,
                                           ChromeEntryLists aLists)
    : mLocation(std::move(aLocation)), mLists(std::move(aLists)) {
  // Lets RegisterAll get from a link back to its set.
  mLink.mOwner = this;
}

DynamicChromeEntries::~DynamicChromeEntries() {
  // Dropping the handle unregisters the set; the rebuild's result concerns no one here.
  (void)Destruct();
}

bqresult DynamicChromeEntries::Register(bqIURI* aManifestURI, const Json::Value& aEntries,
                                        bqIObserver* aObserver, bqIJSRAIIHelper** aResult) {
  *aResult = nullptr;
  if (!aManifestURI || !aEntries.isArray()) {
    return BQ_ERROR_INVALID_ARG;
  }
  components::FileLocation location;
  BQ_TRY(LocationOfURI(aManifestURI, location));
  ChromeEntryLists lists;
  BQ_TRY(ParseChromeLines(aEntries, lists));
  // Reached only with valid input, so a rejected call does not add the observer.
  if (!sObserverRegistered) {
    bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
    if (!obs) {
      return BQ_ERROR_UNEXPECTED;
    }
    BQ_TRY(obs->AddObserver(aObserver, "chrome-manifests-loaded", false));
    sObserverRegistered = true;
  }
  RefPtr<DynamicChromeEntries> set =
      new DynamicChromeEntries(std::move(location), std::move(lists));
  // Without a registry Apply does nothing, yet the set is still listed and a later RegisterAll can
  // apply it.
  set->Apply();
  Link& head = ListHead();
  ReleaseAssertNotInList(&set->mLink);
  // Inserts before the head, which is the end of the circle, so RegisterAll keeps registration
  // order. In an empty list head.mPrev is the head itself, and the same four writes link the two
  // to each other. head.mPrev has to be overwritten last, because the steps before it still need
  // the old tail.
  set->mLink.mPrev = head.mPrev;
  set->mLink.mNext = &head;
  head.mPrev->mNext = &set->mLink;
  head.mPrev = &set->mLink;
  *aResult = set.forget();
  return BQ_OK;
}

void DynamicChromeEntries::ResetObserverForTesting() { sObserverRegistered = false; }

void DynamicChromeEntries::RegisterAll() {
  Link& head = ListHead();
  // The next link is read after Apply returns, so a set must stay listed while it is being
  // applied.
  for (Link* link = head.mNext; link != &head; link = link->mNext) {
    link->mOwner->Apply();
  }
}

void DynamicChromeEntries::Apply() {
  RefPtr<chrome::ChromeRegistryChrome> registry = chrome::ChromeRegistryChrome::GetSingleton();
  if (!registry) {
    return;
  }
  chrome::ManifestProcessingContext cx(mLocation);
  // Overrides first, then content, then locales, whatever the order of the lines.
  for (const ChromeOverrideEntry& entry : mLists.mOverrides) {
    // A fresh copy for each call keeps the stored entries unchanged for the next RegisterAll.
    Argv argv({&entry.mChromeURL, &entry.mReplacement});
    registry->ManifestOverride(cx, 0, argv.get(), 0);
  }
  for (const ChromeContentEntry& entry : mLists.mContent) {
    Argv argv({&entry.mPackage, &entry.mLocation});
    registry->ManifestContent(cx, 0, argv.get(), entry.mFlags);
  }
  for (const ChromeLocaleEntry& entry : mLists.mLocales) {
    Argv argv({&entry.mPackage, &entry.mLocale, &entry.mLocation});
    registry->ManifestLocale(cx, 0, argv.get(), 0);
  }
}

bqresult DynamicChromeEntries::Destruct() {
  // A link that points at itself is not listed, so a second call, such as the destructor's after
  // an explicit Destruct, succeeds without turning to the registry again.
  if (!mLink.isInList()) {
    return BQ_OK;
  }
  // Unlinked before the registry is asked, so that a rebuild that leads to RegisterAll no longer
  // finds this set.
  mLink.mPrev->mNext = mLink.mNext;
  mLink.mNext->mPrev = mLink.mPrev;
  // Restores the unlisted state that the test at the top relies on.
  mLink.mPrev = mLink.mNext = &mLink;
  // Once shutdown is confirmed the set just leaves the list, and the registry is not asked to
  // rebuild.
  if (AppShutdown::HasReachedPhase(ShutdownPhase::AppShutdownConfirmed)) {
    return BQ_OK;
  }
  RefPtr<chrome::ChromeRegistryChrome> registry = chrome::ChromeRegistryChrome::GetSingleton();
  // The set has already left the list when this error is returned.
  if (!registry) {
    return BQ_ERROR_UNEXPECTED;
  }
  return registry->CheckForNewChrome();
}

}  // namespace halvane::addons
