/*
 * Collects facts about modules from the registry and from Windows Installer packages, then answers
 * lookups from the resulting maps. CollectSystemInfo starts the background run, in which two
 * short-lived collectors and the blocklist hook fill the maps before mState becomes kDone. Until
 * then both lookup methods return empty results without touching the maps. Names and paths pass
 * through Fold when stored and when looked up, so the two sides must keep using the same folding.
 * A path is matched first against exact component files and then against install locations.
 * UpdateBlocklist later changes the user's set, while the set taken at launch stays as collected.
 */
#include "toolkit/components/aboutthirdparty/AboutThirdParty.h"

#include <stdio.h>

#include <algorithm>
#include <new>

#include "intl/unicharutil/CaseMapping.h"
#include "kelcom/containers/bqID.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqRegistryKey.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/win/kernel32.h"
#include "platform/win/msi.h"
#include "toolkit/components/telemetry/CountedString.h"
#include "toolkit/vre/BlocklistFileWriter.h"
#include "toolkit/vre/DllServices.h"
#include "toolkit/vre/VREMain.h"

namespace halvane {

BQ_IMPL_ISUPPORTS(InstalledApplication, bqIInstalledApplication)

bqresult InstalledApplication::GetName(bqAString& aName) {
  aName.AssignChars(mName.data(), mName.size());
  return BQ_OK;
}

bqresult InstalledApplication::GetPublisher(bqAString& aPublisher) {
  aPublisher.AssignChars(mPublisher.data(), mPublisher.size());
  return BQ_OK;
}

namespace aboutthirdparty {

// Both the insertions and the lookups depend on this folding; a key stored without it would be
// missed whenever the caller's spelling differs in case.
FoldedKey Fold(std::u16string_view aText) {
  bqString text(aText.data(), aText.size());
  unicode::ToLowerCase(text);
  return FoldedKey(text.BeginReading(), text.Length());
}

// Comparing the common length first puts a directory ahead of those nested in it: "C:\A\" against
// "C:\A\B\" ties over five units, then returns -1 for being shorter.
int CompareLocations(std::u16string_view aA, std::u16string_view aB) {
  size_t shorter = std::min(aA.size(), aB.size());
  int32_t result = unicode::CaseInsensitiveCompare16(aA.data(), aB.data(), uint32_t(shorter));
  if (result != 0) return result;
  if (aA.size() == aB.size()) return 0;
  return aA.size() < aB.size() ? -1 : 1;
}

bool PackGuid(std::u16string_view aBraced, std::u16string* aPacked) {
  // Each value is a position in the braced text. The braces and hyphens, at 0, 9, 14, 19, 24 and
  // 37, are left out, so 32 characters remain: "{12345678-ABCD-..." packs to "87654321DCBA...".
  static constexpr uint8_t kOrder[32] = {8,  7,  6,  5,  4,  3,  2,  1,  13, 12, 11,
                                         10, 18, 17, 16, 15, 21, 20, 23, 22, 26, 25,
                                         28, 27, 30, 29, 32, 31, 34, 33, 36, 35};
  // The length check keeps the highest position used, 36, in range. The characters between the
  // braces are copied as they are.
  if (aBraced.size() != 38 || aBraced.front() != u'{' || aBraced.back() != u'}') return false;
  aPacked->clear();
  for (uint8_t position : kOrder) aPacked->push_back(aBraced[position]);
  return true;
}

bool CorrectComponentPath(std::u16string* aPath) {
  std::u16string& path = *aPath;
  // Indexes 1 and 2 are read below, so shorter values have to leave first.
  if (path.size() < 3) return false;
  if (path[1] == u'?') path[1] = path[0] == u'\\' ? u'\\' : u':';
  // Only the drive-letter shape passes: "C?\Dir\a.dll" has already become "C:\Dir\a.dll", while a
  // registry value such as "02:\Software\X" has '2' at index 1 and is refused.
  if (path[1] != u':' || path[2] != u'\\') return false;
  // A '?' directly after the root is removed, so "C:\?Dir\a.dll" becomes "C:\Dir\a.dll".
  if (path.size() > 3 && path[3] == u'?') path.erase(3, 1);
  return true;
}

namespace {

// A case-insensitive prefix test. The size check must come first because the comparison reads
// aLocation.size() units from both texts.
bool Matches(std::u16string_view aPath, std::u16string_view aLocation) {
  return aPath.size() >= aLocation.size() &&
         unicode::CaseInsensitiveCompare16(aPath.data(), aLocation.data(),
                                           uint32_t(aLocation.size())) == 0;
}

}  // namespace

// aSorted must be in CompareLocations order. The pointer returned is borrowed from the entry's
// reference, so a caller that hands it on has to add its own.
InstalledApplication* FindUniqueLocation(const std::vector<InstallLocation>& aSorted,
                                         std::u16string_view aPath) {
  // Bisect to some matching entry, then narrow the matching range on each side of it.
  size_t low = 0, high = aSorted.size(), hit = aSorted.size();
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    if (Matches(aPath, aSorted[mid].mLocation)) {
      // Leaving the loop here keeps low and high as the outer bounds of the two narrowing searches
      // below.
      hit = mid;
      break;
    }
    if (CompareLocations(aPath, aSorted[mid].mLocation) < 0) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  if (hit == aSorted.size()) return nullptr;
  size_t first = hit;
  for (size_t from = low, to = hit; from < to;) {
    size_t mid = from + (to - from) / 2;
    if (Matches(aPath, aSorted[mid].mLocation)) {
      // Moving the upper bound down to the match makes the search go on towards lower indexes,
      // while first remembers the lowest match found.
      first = to = mid;
    } else {
      from = mid + 1;
    }
  }
  size_t last = hit;
  for (size_t from = hit + 1, to = high; from < to;) {
    size_t mid = from + (to - from) / 2;
    if (Matches(aPath, aSorted[mid].mLocation)) {
      last = mid;
      from = mid + 1;
    } else {
      to = mid;
    }
  }
  // With "C:\A\" and "C:\A\B\" stored, "C:\A\B\x.dll" hits index 1, then gets first = 0 and last =
  // 1. The result is null, not the nearer directory.
  return first == last ? aSorted[hit].mApplication.get() : nullptr;
}

}  // namespace aboutthirdparty

namespace {

using namespace aboutthirdparty;

constexpr uint32_t kRead = bqIWindowsRegKey::ACCESS_READ;         // 0x20019
// On 64-bit Windows this flag and the next select a registry view explicitly, whatever the bitness
// of the calling process.
constexpr uint32_t kRead64 = kRead | bqIWindowsRegKey::WOW64_64;  // 0x20119
constexpr uint32_t kRead32 = kRead | bqIWindowsRegKey::WOW64_32;  // 0x20219
// Bits 1 to 10, which is every role except kTextInputProcessor at bit 0. A new role above bit 10
// would need this mask widened.
constexpr uint32_t kShellExtensionRoles = 0x7FE;
// Also bounds the linear duplicate scan that ReadEntry makes for each new location.
constexpr size_t kMaxInstallLocations = 1000;
constexpr size_t kMaxComponentPaths = 1000000;

// Roles, by bit.
enum Role : uint32_t {
  // These are bit numbers, not masks: AddKnownModule shifts 1 by them. Their order matters too,
  // since ReadHandlers treats kDataHandler and everything after it as a single-handler role.
  kTextInputProcessor = 0,
  kIconOverlay = 1,
  kContextMenu = 2,
  kCopyHook = 3,
  kDragDrop = 4,
  kPropertySheet = 5,
  kDataHandler = 6,
  kDropHandler = 7,
  kIconHandler = 8,
  kInfoTip = 9,
  kPropertyHandler = 10,
};

bqString Text(std::u16string_view aText) { return bqString(aText.data(), aText.size()); }
std::u16string Std(const bqAString& aText) {
  return std::u16string(aText.BeginReading(), aText.Length());
}

// Failure to create the key object and failure to open it both give null, which OpenChild and
// ForEachChild accept, so callers can pass the result straight on.
RefPtr<bqIWindowsRegKey> OpenRoot(uint32_t aRoot, std::u16string_view aPath, uint32_t aMode) {
  RefPtr<bqIWindowsRegKey> key;
  if (BQ_FAILED(bqRegistryKey::ComponentConstructor(
          bqIWindowsRegKey::kIID, reinterpret_cast<void**>(getter_AddRefs(key)))) ||
      BQ_FAILED(key->Open(aRoot, Text(aPath), aMode))) {
    return nullptr;
  }
  return key;
}

// A null parent yields null, so lookups can be chained without a check at each step. aPath may
// span several levels, as in "Background\shellex".
RefPtr<bqIWindowsRegKey> OpenChild(bqIWindowsRegKey* aKey, std::u16string_view aPath,
                                   uint32_t aMode = kRead) {
  RefPtr<bqIWindowsRegKey> child;
  if (!aKey || BQ_FAILED(aKey->OpenChild(Text(aPath), aMode, getter_AddRefs(child)))) {
    return nullptr;
  }
  return child;
}

// Unlike OpenChild, this needs a non-null key. On failure aValue keeps its former content, so
// callers must test the result or clear the string themselves.
bool ReadString(bqIWindowsRegKey* aKey, std::u16string_view aName, std::u16string* aValue) {
  bqString value;
  if (BQ_FAILED(aKey->ReadStringValue(Text(aName), value))) return false;
  *aValue = Std(value);
  return true;
}

// A braced class identifier; false for anything else (the system's "bad class string").
bool ParseClassId(std::u16string_view aText, bqID* aId) {
  // The exact length guarantees that the text and its terminator fit the buffer below.
  if (aText.size() != bqID::kBracedLength || aText.front() != u'{') return false;
  char ascii[bqID::kBracedLength + 1];
  for (size_t i = 0; i < aText.size(); ++i) {
    // Without this check the narrowing could turn a foreign character into a valid digit: U+0141
    // would be cut to 0x41, 'A'.
    if (aText[i] > 0x7F) return false;
    ascii[i] = char(aText[i]);
  }
  ascii[aText.size()] = '\0';
  return aId->ParseBraced(ascii);
}

// Each child of a key, by index up to the child count.
template <typename F>
void ForEachChild(bqIWindowsRegKey* aKey, F&& aBody) {
  // A null key or a failed count means no visits, and a child whose name cannot be read is
  // skipped. The callback has no way to end the loop early.
  uint32_t count = 0;
  if (!aKey || BQ_FAILED(aKey->GetChildCount(&count))) return;
  for (uint32_t i = 0; i < count; ++i) {
    bqString name;
    if (BQ_SUCCEEDED(aKey->GetChildName(i, name))) aBody(Std(name));
  }
}

// Turns handler registrations into module names: Run walks the registry, ReadHandlers extracts
// class identifiers, and Record resolves each to its in-process server and reports it to the
// service. It keeps a plain reference to the service, which must outlive it.
class KnownModuleCollector {
 public:
  explicit KnownModuleCollector(AboutThirdParty& aService)
      : mService(aService),
        mClasses(OpenRoot(bqIWindowsRegKey::ROOT_KEY_CLASSES_ROOT, u"", kRead)) {}

  void Run() {
    // The temporary returned by OpenRoot lives until the whole call ends, so the raw pointer taken
    // from it stays valid inside ReadHandlers.
    ReadHandlers(OpenRoot(bqIWindowsRegKey::ROOT_KEY_LOCAL_MACHINE,
                          u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer", kRead)
                     .get(),
                 u"ShellIconOverlayIdentifiers", kIconOverlay);
    ReadHandlers(
        OpenRoot(bqIWindowsRegKey::ROOT_KEY_LOCAL_MACHINE, u"Software\\Microsoft\\CTF", kRead)
            .get(),
        u"TIP", kTextInputProcessor);
    ForEachChild(mClasses.get(), [&](const std::u16string& aClass) { ReadClass(aClass); });
  }

 private:
  // Registry key names are case-insensitive, so class names are compared that way. The length test
  // prevents a mere prefix from matching.
  static bool Is(const std::u16string& aName, const char* aAscii) {
    size_t length = strlen(aAscii);
    if (aName.size() != length) return false;
    for (size_t i = 0; i < length; ++i) {
      if (unicode::ToLowerCaseAscii16(aName[i]) != char16_t(ToLowerCaseAscii8(aAscii[i]))) {
        return false;
      }
    }
    return true;
  }
  static char ToLowerCaseAscii8(char aCh) { return unicode::ToLowerCaseAscii8(aCh); }

  void ReadClass(const std::u16string& aClass) {
    if (Is(aClass, "DesktopBackground") || Is(aClass, "AudioCD")) return;
    RefPtr<bqIWindowsRegKey> classKey = OpenChild(mClasses.get(), aClass);
    if (!classKey) return;
    // Directory and Network have additional handlers outside their own shellex key. Both then
    // continue to the common part below.
    if (Is(aClass, "Directory")) {
      ReadHandlers(OpenChild(classKey.get(), u"Background\\shellex").get(), u"ContextMenuHandlers",
                   kContextMenu);
    } else if (Is(aClass, "Network")) {
      RefPtr<bqIWindowsRegKey> types = OpenChild(classKey.get(), u"Type");
      ForEachChild(types.get(), [&](const std::u16string& aType) {
        RefPtr<bqIWindowsRegKey> shellex = OpenChild(types.get(), aType + u"\\shellex");
        ReadHandlers(shellex.get(), u"ContextMenuHandlers", kContextMenu);
        ReadHandlers(shellex.get(), u"PropertySheetHandlers", kPropertySheet);
      });
    }
    RefPtr<bqIWindowsRegKey> shellex = OpenChild(classKey.get(), u"shellex");
    if (!shellex) return;
    ReadHandlers(shellex.get(), u"ContextMenuHandlers", kContextMenu);
    ReadHandlers(shellex.get(), u"PropertySheetHandlers", kPropertySheet);
    // These classes stop after the two common lists; without the return they would reach the last
    // branch and be searched for single handlers.
    if (Is(aClass, "AllFileSystemObjects") || Is(aClass, "Network") || Is(aClass, "NetShare") ||
        Is(aClass, "NetServer") || Is(aClass, "DVD")) {
      return;
    }
    if (Is(aClass, "Directory")) {
      ReadHandlers(shellex.get(), u"CopyHookHandlers", kCopyHook);
      ReadHandlers(shellex.get(), u"DragDropHandlers", kDragDrop);
    } else if (Is(aClass, "Drive") || Is(aClass, "Folder")) {
      ReadHandlers(shellex.get(), u"DragDropHandlers", kDragDrop);
    } else if (Is(aClass, "Printers")) {
      ReadHandlers(shellex.get(), u"CopyHookHandlers", kCopyHook);
    } else {
      // Every class not named above ends here, and each of these keys holds one handler in its
      // default value instead of a list of subkeys.
      ReadHandlers(shellex.get(), u"DataHandler", kDataHandler);
      ReadHandlers(shellex.get(), u"DropHandler", kDropHandler);
      ReadHandlers(shellex.get(), u"IconHandler", kIconHandler);
      ReadHandlers(shellex.get(), u"PropertyHandler", kPropertyHandler);
      ReadHandlers(shellex.get(), u"{00021500-0000-0000-C000-000000000046}", kInfoTip);
    }
  }

  // The handlers below aParent's child aName: every subkey for the list roles, the key's own
  // default value for the single-handler roles.
  void ReadHandlers(bqIWindowsRegKey* aParent, std::u16string_view aName, Role aRole) {
    RefPtr<bqIWindowsRegKey> key = OpenChild(aParent, aName);
    if (!key) return;
    bqID id;
    std::u16string value;
    // Relies on the order of the Role values: 6 and above have one handler, lower ones a list.
    if (aRole >= kDataHandler) {
      if (ReadString(key.get(), u"", &value) && ParseClassId(value, &id)) Record(id, aRole);
      return;
    }
    ForEachChild(key.get(), [&](const std::u16string& aChild) {
      // A subkey may itself be named by the class identifier. If not, its name is just a label and
      // the identifier is looked for in its default value. The return ends this one visit, not the
      // loop.
      if (ParseClassId(aChild, &id)) {
        Record(id, aRole);
        return;
      }
      RefPtr<bqIWindowsRegKey> child = OpenChild(key.get(), aChild);
      if (child && ReadString(child.get(), u"", &value) && ParseClassId(value, &id)) {
        Record(id, aRole);
      }
    });
  }

  void Record(const bqID& aId, Role aRole) {
    // The formatted path takes 59 characters plus the terminator: 6 for "CLSID\", 38 for the
    // braced identifier and 15 for "\InProcServer32".
    char path[80];
    snprintf(path, sizeof(path),
             "CLSID\\{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}\\InProcServer32",
             static_cast<unsigned long>(aId.m0), aId.m1, aId.m2, aId.m3[0], aId.m3[1], aId.m3[2],
             aId.m3[3], aId.m3[4], aId.m3[5], aId.m3[6], aId.m3[7]);
    std::u16string wide(path, path + strlen(path));
    RefPtr<bqIWindowsRegKey> server = OpenChild(mClasses.get(), wide);
    std::u16string module;
    // A class without a readable in-process server entry adds nothing, because there is no module
    // file to name.
    if (server && ReadString(server.get(), u"", &module)) mService.AddKnownModule(module, aRole);
  }

  AboutThirdParty& mService;
  RefPtr<bqIWindowsRegKey> mClasses;
};

// The whole publisher must equal one of the two names, ignoring ASCII case; a longer name that
// merely starts with "Microsoft" is not matched.
bool IsMicrosoft(const std::u16string& aPublisher) {
  for (const char* name : {"Microsoft", "Microsoft Corporation"}) {
    std::u16string wide(name, name + strlen(name));
    if (aPublisher.size() == wide.size() &&
        unicode::AsciiCaseInsensitiveComparator16(aPublisher.data(), wide.data(),
                                                  uint32_t(aPublisher.size()),
                                                  uint32_t(wide.size())) == 0) {
      return true;
    }
  }
  return false;
}

// Where the uninstall entries lead: Windows Installer products to their component paths (when
// the installer can open the product's cached package), other applications to their install
// locations.
class ApplicationCollector {
 public:
  ApplicationCollector()
      : mUserData(OpenRoot(bqIWindowsRegKey::ROOT_KEY_LOCAL_MACHINE,
                           u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData",
                           kRead64)) {}

  // Several roots and views can be read into the same collector, so conflicts over a path or
  // location are detected across all of them.
  void ReadUninstallKey(uint32_t aRoot, uint32_t aMode) {
    RefPtr<bqIWindowsRegKey> uninstall =
        OpenRoot(aRoot, u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", aMode);
    ForEachChild(uninstall.get(), [&](const std::u16string& aEntry) {
      if (RefPtr<bqIWindowsRegKey> entry = OpenChild(uninstall.get(), aEntry)) {
        ReadEntry(aEntry, entry.get());
      }
    });
  }

  // Keyed by folded path. A null value means that different applications claimed the file; the
  // entry stays, so that a third claim cannot become its owner.
  std::unordered_map<FoldedKey, RefPtr<InstalledApplication>> mComponentPaths;
  std::vector<InstallLocation> mLocations;

 private:
  void ReadEntry(const std::u16string& aName, bqIWindowsRegKey* aEntry) {
    std::u16string displayName, publisher;
    if (!ReadString(aEntry, u"DisplayName", &displayName) || displayName.empty()) return;
    // A missing publisher does not exclude the entry; it is kept with an empty one, unlike an
    // entry without a display name.
    if (!ReadString(aEntry, u"Publisher", &publisher)) publisher.clear();
    if (IsMicrosoft(publisher)) return;
    RefPtr<InstalledApplication> application =
        new InstalledApplication(std::move(displayName), std::move(publisher));
    std::u16string packedProduct;
    // Only an entry named by a braced identifier can be packed as a product code. Once its package
    // opens, the install location is ignored, even if no component path was recorded.
    if (mUserData && PackGuid(aName, &packedProduct) &&
        ReadInstallerPackage(aName, packedProduct, application)) {
      return;
    }
    if (mLocations.size() >= kMaxInstallLocations) return;
    std::u16string location;
    if (!ReadString(aEntry, u"InstallLocation", &location) || location.empty()) return;
    // The closing backslash stops "C:\App" from also matching "C:\Apple\x.dll" in the prefix test.
    if (location.back() != u'\\') location += u'\\';
    // The same application seen again (through the other registry view, which on this host is
    // the same key) is one owner, not two.
    for (const InstallLocation& known : mLocations) {
      // A repeated entry would make FindUniqueLocation see two matches and give up. Different
      // applications sharing a location are both kept, so that such a location does count as
      // ambiguous.
      if (CompareLocations(known.mLocation, location) == 0 &&
          known.mApplication->Same(*application)) {
        return;
      }
    }
    mLocations.push_back({std::move(location), std::move(application)});
  }

  // The path of the product's cached installer package, or false without one.
  static bool LocalPackage(const std::u16string& aProductCode, std::u16string* aPackage) {
    std::u16string package(MAX_PATH, u'\0');
    DWORD size = DWORD(package.size());
    UINT result = MsiGetProductInfoW(aProductCode.c_str(), INSTALLPROPERTY_LOCALPACKAGE,
                                     package.data(), &size);
    // The size reported back leaves out the terminator, hence the extra character: a path of 300
    // characters needs a buffer of 301 for the second call.
    if (result == ERROR_MORE_DATA) {
      package.assign(size_t(size) + 1, u'\0');
      size = DWORD(package.size());
      result = MsiGetProductInfoW(aProductCode.c_str(), INSTALLPROPERTY_LOCALPACKAGE,
                                  package.data(), &size);
    }
    if (result != ERROR_SUCCESS) return false;
    package.resize(std::min<size_t>(size, package.size()));
    *aPackage = std::move(package);
    return true;
  }

  // Records the component paths of the product's cached package; false when the package could
  // not be opened, so that the product's install location counts instead.
  bool ReadInstallerPackage(const std::u16string& aProductCode, const std::u16string& aPacked,
                            InstalledApplication* aApplication) {
    std::u16string package;
    MSIHANDLE database = 0;
    if (!LocalPackage(aProductCode, &package) ||
        MsiOpenDatabaseW(package.c_str(), MSIDBOPEN_READONLY, &database) != ERROR_SUCCESS) {
      return false;
    }
    MSIHANDLE view = 0;
    if (MsiDatabaseOpenViewW(database, u"SELECT DISTINCT ComponentId FROM Component", &view) ==
            ERROR_SUCCESS &&
        MsiViewExecute(view, 0) == ERROR_SUCCESS) {
      MSIHANDLE record = 0;
      // The limit is tested before the fetch, so stopping there leaves no fetched record unclosed.
      // It counts the paths of all products together.
      while (mComponentPaths.size() < kMaxComponentPaths &&
             MsiViewFetch(view, &record) == ERROR_SUCCESS) {
        std::u16string component;
        DWORD size = 0;
        // With a null buffer this call only reports the length, without the terminator.
        if (MsiRecordGetStringW(record, 1, nullptr, &size) == ERROR_SUCCESS) {
          component.assign(size_t(size) + 1, u'\0');
          size = DWORD(component.size());
          if (MsiRecordGetStringW(record, 1, component.data(), &size) == ERROR_SUCCESS) {
            // Drops the terminator's place again. PackGuid demands exactly 38 characters, so a
            // component left at 39 would be refused.
            component.resize(size);
            RecordComponent(component, aPacked, aApplication);
          }
        }
        // Each fetch hands out a new record handle, so it is closed on every pass, including those
        // whose text could not be read.
        MsiCloseHandle(record);
        record = 0;
      }
    }
    MsiCloseHandle(view);
    MsiCloseHandle(database);
    return true;
  }

  // The file a component installs for the product, looked up below each user's records; a path
  // another product claimed already has no single owner.
  void RecordComponent(const std::u16string& aComponent, const std::u16string& aPackedProduct,
                       InstalledApplication* aApplication) {
    std::u16string packedComponent;
    if (!PackGuid(aComponent, &packedComponent)) return;
    std::u16string path;
    bool found = false;
    ForEachChild(mUserData.get(), [&](const std::u16string& aUser) {
      // ForEachChild cannot be stopped, so this flag makes the remaining visits do nothing and
      // protects the path already found.
      if (found) return;
      RefPtr<bqIWindowsRegKey> key =
          OpenChild(mUserData.get(), aUser + u"\\Components\\" + packedComponent);
      // The packed product code is the value's name and the path its data. A value that is not a
      // file path is passed over, and the search goes on with the next user.
      if (key && ReadString(key.get(), aPackedProduct, &path) && CorrectComponentPath(&path)) {
        found = true;
      }
    });
    if (!found) return;
    // emplace leaves an existing entry alone and reports added as false. The test below then keeps
    // the owner if name and publisher agree, and otherwise sets it to null.
    auto [it, added] = mComponentPaths.emplace(Fold(path), aApplication);
    // The same product seen again through the other registry view (one key on this host) does
    // not make its own files ownerless.
    if (!added && !(it->second && it->second->Same(*aApplication))) it->second = nullptr;
  }

  RefPtr<bqIWindowsRegKey> mUserData;
};

constexpr DWORD kArchitectureX86 = 0;

// Reports the machine's architecture, not the process's: a 32-bit process on 64-bit x86 Windows
// still gets AMD64, and so both registry views are read.
DWORD ProcessorArchitecture() {
  static const DWORD sArchitecture = [] {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    return DWORD(info.wProcessorArchitecture);
  }();
  return sArchitecture;
}

// With a count of zero, CollectBlocklist inserts nothing and GetIsDynamicBlocklistAvailable
// answers false.
size_t NoDynamicBlocklist(const UNICODE_STRING** aEntries) {
  HLV_NOTE_MISSING_NEIGHBOUR("the launcher's shared dynamic blocklist");
  *aEntries = nullptr;
  return 0;
}

constinit Seam<AboutThirdPartyHooks> sAboutThirdPartySeam({.dynamicBlocklist = NoDynamicBlocklist});

// The holder is allocated on the heap and never deleted here, so no destructor runs for it at
// exit; ClearOnShutdown is given the holder instead. GetSingleton uses it without a lock, which is
// why it belongs to one thread.
RefPtr<AboutThirdParty>* const sSingleton = new RefPtr<AboutThirdParty>();  // main thread

}  // namespace

Seam<AboutThirdPartyHooks>& AboutThirdPartySeam() { return sAboutThirdPartySeam; }

BQ_IMPL_ISUPPORTS(AboutThirdParty, bqIAboutThirdParty)

AboutThirdParty::AboutThirdParty()
    : mCompletion(new CompletionPromise::Private("AboutThirdParty")) {}

RefPtr<AboutThirdParty> AboutThirdParty::GetSingleton() {
  if (!*sSingleton) {
    *sSingleton = new AboutThirdParty();
    ClearOnShutdown(sSingleton);
  }
  return *sSingleton;
}

RefPtr<AboutThirdParty> AboutThirdParty::NewForTesting() { return new AboutThirdParty(); }

bqresult AboutThirdParty::Create(const bqIID& aIID, void** aResult) {
  *aResult = nullptr;
  RefPtr<AboutThirdParty> service = GetSingleton();
  if (!service) return BQ_ERROR_FAILURE;
  return service->QueryInterface(aIID, aResult);
}

void AboutThirdParty::AddKnownModule(std::u16string_view aPath, uint32_t aRoleBit) {
  size_t slash = aPath.rfind(u'\\');
  std::u16string_view leaf = slash == std::u16string_view::npos ? aPath : aPath.substr(slash + 1);
  // A new entry starts at 0 and the roles accumulate: kIconOverlay (2) and kContextMenu (4)
  // together give 6. Files with the same leaf name in different directories share one entry.
  mKnownModules[Fold(leaf)] |= uint32_t(1) << aRoleBit;
}

void AboutThirdParty::CollectKnownModules() { KnownModuleCollector(*this).Run(); }

void AboutThirdParty::CollectInstalledApplications() {
  DWORD architecture = ProcessorArchitecture();
  // On any other architecture the application maps stay empty, so LookupApplication finds no
  // owner.
  if (architecture != PROCESSOR_ARCHITECTURE_AMD64 && architecture != kArchitectureX86) return;
  ApplicationCollector collector;
  if (architecture == PROCESSOR_ARCHITECTURE_AMD64) {
    collector.ReadUninstallKey(bqIWindowsRegKey::ROOT_KEY_LOCAL_MACHINE, kRead64);
    collector.ReadUninstallKey(bqIWindowsRegKey::ROOT_KEY_LOCAL_MACHINE, kRead32);
  } else {
    collector.ReadUninstallKey(bqIWindowsRegKey::ROOT_KEY_LOCAL_MACHINE, kRead);
  }
  collector.ReadUninstallKey(bqIWindowsRegKey::ROOT_KEY_CURRENT_USER, kRead);
  mComponentPaths = std::move(collector.mComponentPaths);
  // FindUniqueLocation bisects this vector, so it must be sorted with the same comparison before
  // it is stored.
  std::sort(collector.mLocations.begin(), collector.mLocations.end(),
            [](const InstallLocation& aA, const InstallLocation& aB) {
              return CompareLocations(aA.mLocation, aB.mLocation) < 0;
            });
  mLocations = std::move(collector.mLocations);
}

void AboutThirdParty::CollectBlocklist() {
  const UNICODE_STRING* entries = nullptr;
  size_t count = GetAboutThirdPartyHooks().dynamicBlocklist(&entries);
  // The list ends at the count or at the first entry without text, whichever comes first.
  for (size_t i = 0; i < count && CountedStringHasText(entries[i]); ++i) {
    // Length counts bytes, while the view needs UTF-16 units: 14 bytes make 7 characters.
    FoldedKey name = Fold(std::u16string_view(entries[i].Buffer, entries[i].Length / 2));
    // The copy has to be inserted before the move below empties name. Both sets start out equal; a
    // later difference shows what the user changed since launch.
    mBlockedByUser.insert(name);
    mBlockedAtLaunch.insert(std::move(name));
  }
}

void AboutThirdParty::BackgroundThread() {
  if (DllServices::Get()) {
    CollectKnownModules();
    CollectInstalledApplications();
    CollectBlocklist();
  }
  // This must stay last: the release half of the exchange pairs with the acquire load in IsDone,
  // so a thread that sees kDone also sees the filled maps. Without DLL services the state still
  // becomes kDone, with nothing collected.
  mState.exchange(kDone, std::memory_order_acq_rel);
}

bqresult AboutThirdParty::LookupModuleType(const bqAString& aLeafName, uint32_t* aResult) {
  *aResult = 0;
  // Before collection ends the answer is 0, which differs from ModuleType_Unknown, the answer for
  // a name that was looked up and not found.
  if (!IsDone()) return BQ_OK;
  FoldedKey name = Fold(Std(aLeafName));
  // The blocklist flags are set before the module search, so a blocked name that is not a known
  // module still reports them along with ModuleType_Unknown.
  if (mBlockedByUser.count(name)) *aResult |= ModuleType_BlockedByUser;
  if (mBlockedAtLaunch.count(name)) *aResult |= ModuleType_BlockedByUserAtLaunch;
  auto it = mKnownModules.find(name);
  if (it == mKnownModules.end()) {
    *aResult |= ModuleType_Unknown;
    return BQ_OK;
  }
  // Bit 0 is kTextInputProcessor. The two tests are independent, so a mask of 3 reports both
  // types.
  if (it->second & 1) *aResult |= ModuleType_IME;
  if (it->second & kShellExtensionRoles) *aResult |= ModuleType_ShellExtension;
  return BQ_OK;
}

bqresult AboutThirdParty::LookupApplication(const bqAString& aModulePath,
                                            bqIInstalledApplication** aResult) {
  *aResult = nullptr;
  if (!IsDone()) return BQ_OK;
  std::u16string path = Std(aModulePath);
  size_t slash = path.rfind(u'\\');
  // A path that ends in a backslash names a directory, not a module, and gets no application.
  if (slash != std::u16string::npos && slash + 1 == path.size()) return BQ_OK;
  if (path.empty()) return BQ_OK;
  InstalledApplication* application = nullptr;
  auto it = mComponentPaths.find(Fold(path));
  // A null owner, left by competing claims, is treated like a missing entry, so the install
  // locations are tried next.
  if (it != mComponentPaths.end() && it->second) {
    application = it->second.get();
  } else {
    application = FindUniqueLocation(mLocations, path);
  }
  if (application) {
    // The out parameter carries a reference that the caller must release; the maps keep their own.
    application->AddRef();
    *aResult = application;
  }
  return BQ_OK;
}

bqresult AboutThirdParty::GetIsDynamicBlocklistAvailable(bool* aResult) {
  // The list is needed only for its count here, and the hook is not called when there are no DLL
  // services.
  const UNICODE_STRING* entries = nullptr;
  *aResult = DllServices::Get() && GetAboutThirdPartyHooks().dynamicBlocklist(&entries) > 0;
  return BQ_OK;
}

bqresult AboutThirdParty::GetIsDynamicBlocklistDisabled(bool* aResult) {
  *aResult = CommandLineOptionPresent("disabledynamicblocklist") != 0 || gSafeModeOn;
  return BQ_OK;
}

bqresult AboutThirdParty::UpdateBlocklist(const bqAString& aLeafName, bool aBlock,
                                          RefPtr<GenericPromise>& aPromise) {
  RefPtr<GenericPromise::Private> promise = new GenericPromise::Private("UpdateBlocklist");
  // The promise is handed out before any work, so every later outcome, including an early
  // rejection, reaches the caller through it.
  aPromise = promise.get();
  FoldedKey name = Fold(Std(aLeafName));
  if (aBlock) {
    mBlockedByUser.insert(name);
  } else {
    mBlockedByUser.erase(name);
  }
  // The writer receives the complete set of blocked names, not just the one that changed.
  std::vector<bqString> names;
  names.reserve(mBlockedByUser.size());
  for (const FoldedKey& blocked : mBlockedByUser) names.push_back(Text(blocked));
  auto writer = std::make_unique<BlocklistFileWriter>(promise, names);
  if (!writer->HasLayout()) {
    // The method still returns BQ_OK here, so a caller learns of this failure from the promise
    // alone.
    promise->Reject(BQ_ERROR_CANNOT_CONVERT_DATA, "UpdateBlocklist");
    return BQ_OK;
  }
  ScheduleBlocklistWrite(std::move(writer));
  return BQ_OK;
}

bqresult AboutThirdParty::CollectSystemInfo(RefPtr<GenericPromise>& aPromise) {
  RefPtr<GenericPromise::Private> promise = new GenericPromise::Private("CollectSystemInfo");
  aPromise = promise.get();
  uint32_t expected = kNotStarted;
  // Only the call that moves the state from kNotStarted to kRunning dispatches the work; later
  // calls just attach to mCompletion.
  if (mState.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) {
    // The captured reference keeps the service alive while the background task runs.
    RefPtr<AboutThirdParty> self = this;
    bqresult rv = BQ_DispatchBackgroundTask(NewRunnableFunction("AboutThirdParty", [self] {
      // Completion is sent to the main thread after this call has set kDone, so a handler that
      // runs on it can use the lookups at once.
      self->BackgroundThread();
      RefPtr<CompletionPromise::Private> completion = self->mCompletion;
      (void)DispatchToMainThread(NewRunnableFunction(
          "AboutThirdParty", [completion] { completion->Resolve(true, "operator()"); }));
    }));
    if (BQ_FAILED(rv)) mCompletion->Reject(rv, "CollectSystemInfoAsync");
  }
  RefPtr<bqIEventTarget> mainThread;
  {
    RefPtr<bqIThread> thread;
    if (BQ_FAILED(GetMainThreadInto(getter_AddRefs(thread)))) return BQ_ERROR_FAILURE;
    mainThread = thread.get();
  }
  // Each caller has a promise of its own, settled from the shared mCompletion with the same
  // success or error code.
  mCompletion->Then(
      mainThread.get(), "CollectSystemInfo",
      [promise](bool) { promise->Resolve(true, "CollectSystemInfo"); },
      [promise](bqresult aRv) { promise->Reject(aRv, "CollectSystemInfo"); });
  return BQ_OK;
}

bqresult AboutThirdParty::LoadModuleForTesting(const bqAString& aModulePath) {
  bqString path(aModulePath);
  HMODULE module = LoadLibraryW(path.get());
  if (!module) return BQ_ERROR_UNEXPECTED;
  // Releases only the reference taken by the load above; the module stays mapped if something else
  // in the process holds it.
  FreeLibrary(module);
  return BQ_OK;
}

}  // namespace halvane
