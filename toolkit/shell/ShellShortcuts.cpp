// The shortcut machinery of the shell service; see ShellShortcuts.h.

#include "toolkit/shell/ShellShortcuts.h"

#include <stdio.h>
#include <string.h>

#include "kelcom/containers/bqINIParser.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqString.h"
#include "platform/win/advapi32_security.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/ole32.h"
#include "platform/win/shell32.h"
#include "platform/win/ucrt.h"

namespace halvane::shell {

namespace {

// Creates, finds, classifies and deletes Windows .lnk shortcuts, and keeps an INI log of them per
// user. ResolveShortcutFolder turns a folder keyword and a relative name into the ShortcutLocation
// that CreateShortcutImpl and DeleteShortcutImpl take; both pass its log directory and folder id
// on to UpdateShortcutLog. The search functions list the links of known folders and load each one
// through COM. Directories, the application name, the executable path and the private browsing
// text come from one shared, replaceable ShellEnvironment. Code that creates or loads links needs
// COM initialized on the calling thread.
bool SameFolder(const KNOWNFOLDERID& aA, const KNOWNFOLDERID& aB) {
  return memcmp(&aA, &aB, sizeof(KNOWNFOLDERID)) == 0;
}

// Adding 32 turns 'Q' (81) into 'q' (113). Units outside A to Z pass through, so accented letters
// that differ in case stay different in the comparisons built on this.
char16_t FoldAscii(char16_t aUnit) {
  return (aUnit >= u'A' && aUnit <= u'Z') ? char16_t(aUnit + 32) : aUnit;
}

// An empty aPart matches at offset 0, so an empty name filter accepts any name.
bool ContainsIgnoringCase(const std::u16string& aText, const std::u16string& aPart) {
  if (aPart.size() > aText.size()) return false;
  for (size_t at = 0; at + aPart.size() <= aText.size(); ++at) {
    if (StartsWithIgnoringCase(aText.substr(at), aPart)) return true;
  }
  return false;
}

std::string ToUtf8(const std::u16string& aText) {
  bqCString out;
  AppendUtf16AsUtf8(out, aText.data(), aText.size(), 0);
  return std::string(out.BeginReading(), out.Length());
}

std::u16string FromUtf8(const std::string& aText) {
  bqString out;
  AssignUtf8AsUtf16(out, std::span<const char>(aText.data(), aText.size()));
  return std::u16string(out.BeginReading(), out.Length());
}

std::optional<std::u16string> KnownFolderPath(const KNOWNFOLDERID& aId, DWORD aFlags) {
  PWSTR path = nullptr;
  if (FAILED(SHGetKnownFolderPath(aId, aFlags, nullptr, &path))) return std::nullopt;
  std::u16string result(path);
  // The shell allocates the path with the COM task allocator, so it is copied first and then freed
  // with the matching call.
  CoTaskMemFree(path);
  return result;
}

// Lets callers append a name directly: "C:\Links" becomes "C:\Links\", while a path that already
// ends in a backslash, such as a drive root, is unchanged.
std::u16string WithBackslash(std::u16string aPath) {
  if (aPath.empty() || aPath.back() != u'\\') aPath.push_back(u'\\');
  return aPath;
}

// The names of the "*.lnk" files in a folder (given with its trailing backslash).
std::vector<std::u16string> ListLinks(const std::u16string& aFolder) {
  std::vector<std::u16string> names;
  WIN32_FIND_DATAW data;
  // The search covers this folder alone and does not descend into subfolders. A missing folder and
  // one without links both give an empty list.
  HANDLE find = FindFirstFileW((aFolder + u"*.lnk").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    // A directory can also be named "x.lnk", so the pattern alone is not enough.
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

// A loaded link, or null when the file does not load as one.
IShellLinkW* LoadLink(const std::u16string& aPath) {
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return nullptr;
  }
  // IPersistFile is a second interface on the same object, so its reference is dropped right after
  // loading. The reference in link goes to the caller, who must release it.
  IPersistFile* file = nullptr;
  HRESULT hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  if (SUCCEEDED(hr)) {
    hr = file->Load(aPath.c_str(), STGM_READ);
    file->Release();
  }
  if (FAILED(hr)) {
    link->Release();
    return nullptr;
  }
  return link;
}

// The link's target (MAX_PATH units, no flags); nothing on failure or S_FALSE.
std::optional<std::u16string> LinkTarget(IShellLinkW* aLink) {
  WCHAR target[MAX_PATH];
  // S_FALSE is a success code, so a SUCCEEDED test would let a link without a path through.
  if (aLink->GetPath(target, MAX_PATH, nullptr, 0) != S_OK) return std::nullopt;
  return std::u16string(target);
}

// Gives the link's application user model id, or nothing when the property is not a string, as for
// a link that has none (VT_EMPTY).
std::optional<std::u16string> LinkUserModelId(IShellLinkW* aLink) {
  IPropertyStore* store = nullptr;
  if (FAILED(aLink->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store)))) {
    return std::nullopt;
  }
  PROPVARIANT value;
  HRESULT hr = store->GetValue(PKEY_AppUserModel_ID, &value);
  store->Release();
  if (FAILED(hr) || value.vt != VT_LPWSTR) {
    PropVariantClear(&value);
    return std::nullopt;
  }
  // Copied before PropVariantClear, which frees the string.
  std::u16string id(value.pwszVal);
  PropVariantClear(&value);
  // MAX_PATH is 260, so an id of 300 units comes back as its first 259.
  if (id.size() >= MAX_PATH) id.resize(MAX_PATH - 1);
  return id;
}

// The all-users and per-user folders share a section. Null for another folder makes
// UpdateShortcutLog fail before it reads or writes the log.
const char* LogSection(const KNOWNFOLDERID& aFolderId) {
  if (SameFolder(aFolderId, FOLDERID_CommonPrograms) || SameFolder(aFolderId, FOLDERID_Programs)) {
    return "STARTMENU";
  }
  if (SameFolder(aFolderId, FOLDERID_PublicDesktop) || SameFolder(aFolderId, FOLDERID_Desktop)) {
    return "DESKTOP";
  }
  return nullptr;
}

std::string ShortcutKey(uint32_t aIndex) { return "Shortcut" + std::to_string(aIndex); }

// Renders the log as the runtime's "w,ccs=UTF-16LE" text stream writes it: a byte-order mark and
// UTF-16LE units, each line feed written as carriage return and line feed.
bqresult WriteLogFile(const std::u16string& aPath, const std::string& aText) {
  // Binary mode, because the loops below do the line-end and byte-order work themselves. Opening
  // truncates an existing log, so aText must be the complete new content.
  FILE* file = _wfopen(aPath.c_str(), u"wb");
  if (!file) return BQ_ERROR_FILE_ACCESS_DENIED;
  std::u16string units = u"\uFEFF";
  for (char16_t unit : FromUtf8(aText)) {
    if (unit == u'\n') units.push_back(u'\r');
    units.push_back(unit);
  }
  std::string bytes;
  for (char16_t unit : units) {
    // Low byte first: the mark U+FEFF is written as FF FE, and a line feed, expanded above, as 0D
    // 00 0A 00.
    bytes.push_back(char(unit & 0xFF));
    bytes.push_back(char(unit >> 8));
  }
  size_t written = fwrite(bytes.data(), 1, bytes.size(), file);
  // fclose flushes buffered bytes, so a full disk may show up only here. It runs before the size
  // test so that the file is closed after a short write too.
  bool closed = fclose(file) == 0;
  return written == bytes.size() && closed ? BQ_OK : BQ_ERROR_FAILURE;
}

struct DefaultEnvironment {
  static bqresult GetDirectory(const char* aKey, std::u16string* aPath) {
    if (!bqDirectoryService::gService) return BQ_ERROR_NOT_INITIALIZED;
    bqCOMPtr<bqIFile> file;
    bqresult rv = bqDirectoryService::gService->Get(aKey, bqIFile::kIID,
                                                    reinterpret_cast<void**>(getter_AddRefs(file)));
    if (BQ_FAILED(rv)) return rv;
    bqString path;
    rv = file->GetPath(path);
    if (BQ_FAILED(rv)) return rv;
    aPath->assign(path.BeginReading(), path.Length());
    return BQ_OK;
  }
};

// Expands short 8.3 components, so the result can be compared with link targets. Returns an empty
// string on failure, which FindPinnableShortcut and IsPinnedInTaskbarFolder check for.
std::u16string RunningExecutableLongPath() {
  WCHAR module[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  // A truncated module name is reported as the full buffer size, 260, so that length counts as
  // failure. GetLongPathNameW below instead returns the size it would need, which the same kind of
  // test catches.
  if (length == 0 || length >= MAX_PATH) return std::u16string();
  WCHAR longPath[MAX_PATH];
  DWORD longLength = GetLongPathNameW(module, longPath, MAX_PATH);
  if (longLength == 0 || longLength >= MAX_PATH) return std::u16string();
  return std::u16string(longPath, longLength);
}

ShellEnvironment MakeDefaultEnvironment() {
  ShellEnvironment environment;
  environment.getDirectory = &DefaultEnvironment::GetDirectory;
  environment.getAppName = [](std::string*) {
    // The application-information service answers once the start-up code registers it.
    return BQ_ERROR_NOT_AVAILABLE;
  };
  environment.privateBrowsingShortcutText = [] {
    // Localized messages wait for the localization service; an empty message, as when
    // formatting fails.
    return std::u16string();
  };
  environment.executableLongPath = &RunningExecutableLongPath;
  return environment;
}

}  // namespace

// Built on first use. The reference is mutable, so replacing a hook changes it for the whole
// process until ResetShellEnvironmentForTesting restores the defaults.
ShellEnvironment& GetShellEnvironment() {
  static ShellEnvironment sEnvironment = MakeDefaultEnvironment();
  return sEnvironment;
}

void ResetShellEnvironmentForTesting() { GetShellEnvironment() = MakeDefaultEnvironment(); }

// Accepts both separators: "C:\a\b" gives "C:\a", and so does "C:\a\". Without a separator the
// result is empty, which ResolveShortcutFolder and ShortcutLogPath treat as an error.
std::u16string ParentOf(const std::u16string& aPath) {
  size_t slash = aPath.find_last_of(u"\\/");
  return slash == std::u16string::npos ? std::u16string() : aPath.substr(0, slash);
}

bool EqualsIgnoringCase(const std::u16string& aA, const std::u16string& aB) {
  return aA.size() == aB.size() && StartsWithIgnoringCase(aA, aB);
}

bool StartsWithIgnoringCase(const std::u16string& aText, const std::u16string& aPrefix) {
  if (aPrefix.size() > aText.size()) return false;
  for (size_t i = 0; i < aPrefix.size(); ++i) {
    if (FoldAscii(aText[i]) != FoldAscii(aPrefix[i])) return false;
  }
  return true;
}

// Accepts two exact, case-sensitive keywords. The fields of aOut are filled along the way, so
// after a failure it may be partly written and must not be used.
bqresult ResolveShortcutFolder(const std::u16string& aFolder, const std::u16string& aName,
                               ShortcutLocation* aOut) {
  const char* key;
  if (aFolder == u"Programs") {
    aOut->mFolderId = FOLDERID_Programs;
    key = "Progs";
  } else if (aFolder == u"Desktop") {
    aOut->mFolderId = FOLDERID_Desktop;
    key = "Desk";
  } else {
    return BQ_ERROR_INVALID_ARG;
  }
  ShellEnvironment& environment = GetShellEnvironment();
  std::u16string updateRoot;
  bqresult rv = environment.getDirectory("UpdRootD", &updateRoot);
  if (BQ_FAILED(rv)) return rv;
  aOut->mLogDirectory = ParentOf(updateRoot);
  if (aOut->mLogDirectory.empty()) return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  std::u16string folder;
  if (BQ_FAILED(environment.getDirectory(key, &folder))) return BQ_ERROR_FILE_NOT_FOUND;
  // The name is a relative path below the folder: no drive, root or parent components.
  if (aName.empty() || aName.find(u':') != std::u16string::npos || aName[0] == u'\\' ||
      aName[0] == u'/') {
    return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  }
  std::u16string normalized;
  size_t start = 0;
  // The test is <= so that a trailing separator yields one more, empty part: for "Foo\" start
  // reaches 4, the size, and the name is rejected below. For "Foo" start also becomes 4, past the
  // size of 3, and the loop ends.
  while (start <= aName.size()) {
    size_t end = aName.find_first_of(u"\\/", start);
    if (end == std::u16string::npos) end = aName.size();
    std::u16string part = aName.substr(start, end - start);
    if (part.empty() || part == u"." || part == u"..") return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
    // Joins the parts with backslashes whichever separator was given: "Tools/Foo.lnk" becomes
    // "\Tools\Foo.lnk", ready to append to the folder.
    normalized += u'\\' + part;
    start = end + 1;
  }
  aOut->mShortcutFile = folder + normalized;
  return BQ_OK;
}

// Builds the link in memory only; CreateShortcutImpl saves it. On success the caller owns the
// reference in aResult, and on failure aResult is null.
bqresult CreateShellLink(const std::u16string& aTarget,
                         const std::vector<std::u16string>& aArguments,
                         const std::u16string& aDescription, const std::u16string* aIconFile,
                         uint16_t aIconIndex, const std::u16string& aAppUserModelId,
                         IShellLinkW** aResult) {
  *aResult = nullptr;
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return BQ_ERROR_FAILURE;
  }
  link->SetPath(aTarget.c_str());
  // The working directory is the target's folder: "C:\App\app.exe" gives "C:\App". A target
  // without a backslash gives an empty directory.
  std::u16string directory = aTarget.substr(0, MAX_PATH);
  size_t slash = directory.find_last_of(u'\\');
  directory.resize(slash == std::u16string::npos ? 0 : slash);
  link->SetWorkingDirectory(directory.c_str());
  if (!aDescription.empty()) link->SetDescription(aDescription.c_str());
  std::u16string arguments;
  // Quotes keep an argument with spaces in one piece: -url and a b become "-url" "a b" with a
  // trailing space.
  for (const std::u16string& argument : aArguments) arguments += u"\"" + argument + u"\" ";
  link->SetArguments(arguments.c_str());
  if (aIconFile) link->SetIconLocation(aIconFile->c_str(), aIconIndex);
  if (!aAppUserModelId.empty()) {
    // IShellLinkW has no setter for the id, so it is written through the link's property store.
    IPropertyStore* store = nullptr;
    if (FAILED(link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store)))) {
      link->Release();
      return BQ_ERROR_FAILURE;
    }
    PROPVARIANT value = {};
    value.vt = VT_LPWSTR;
    // PropVariantClear frees a VT_LPWSTR with the COM task allocator, so the copy must be
    // allocated with it too. The size is in bytes and includes the terminator: an id of 10 units
    // takes 22.
    value.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc((aAppUserModelId.size() + 1) * 2));
    // Preset so that a failed allocation passes through the shared cleanup below and is reported
    // as a failure.
    HRESULT hr = E_OUTOFMEMORY;
    if (value.pwszVal) {
      memcpy(value.pwszVal, aAppUserModelId.c_str(), (aAppUserModelId.size() + 1) * 2);
      hr = store->SetValue(PKEY_AppUserModel_ID, value);
    }
    PropVariantClear(&value);
    // SetValue alone does not finish the change; Commit does, and it is skipped when the value was
    // not set.
    if (SUCCEEDED(hr)) hr = store->Commit();
    store->Release();
    if (FAILED(hr)) {
      link->Release();
      return BQ_ERROR_FAILURE;
    }
  }
  *aResult = link;
  return BQ_OK;
}

bqresult CreateShortcutImpl(const std::u16string* aTarget,
                            const std::vector<std::u16string>& aArguments,
                            const std::u16string& aDescription, const std::u16string* aIconFile,
                            uint16_t aIconIndex, const std::u16string& aAppUserModelId,
                            const ShortcutLocation& aLocation, const std::u16string& aLogEntry) {
  if (!aTarget || !aIconFile) return BQ_ERROR_INVALID_ARG;
  // Logging comes first, so a shortcut is not created when it cannot be recorded. If a later step
  // fails, the entry stays without a file; a retry finds it and does not add it twice.
  bqresult rv = UpdateShortcutLog(aLocation.mLogDirectory, aLocation.mFolderId,
                                  ShortcutLogChange::Add, aLogEntry);
  if (BQ_FAILED(rv)) return rv;
  IShellLinkW* link = nullptr;
  rv = CreateShellLink(*aTarget, aArguments, aDescription, aIconFile, aIconIndex, aAppUserModelId,
                       &link);
  if (BQ_FAILED(rv)) return rv;
  IPersistFile* file = nullptr;
  HRESULT hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
  if (SUCCEEDED(hr)) {
    hr = file->Save(aLocation.mShortcutFile.c_str(), TRUE);
    file->Release();
  }
  link->Release();
  return SUCCEEDED(hr) ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult DeleteShortcutImpl(const ShortcutLocation& aLocation, const std::u16string& aName) {
  // The file goes first, so a shortcut that cannot be deleted keeps its log entry. A file that is
  // already missing also returns here and leaves the log as it was.
  if (!DeleteFileW(aLocation.mShortcutFile.c_str())) {
    return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND
               ? BQ_ERROR_FILE_NOT_FOUND
               : BQ_ERROR_FILE_ACCESS_DENIED;
  }
  // Removal compares whole entries, so aName must equal the text logged at creation. Without a
  // match the log stays unchanged and the call still succeeds.
  bqresult rv = UpdateShortcutLog(aLocation.mLogDirectory, aLocation.mFolderId,
                                  ShortcutLogChange::Remove, aName);
  return BQ_FAILED(rv) ? rv : BQ_OK;
}

std::optional<std::u16string> GetCurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  std::optional<std::u16string> result;
  // The first call passes no buffer and is expected to fail; it serves to learn the size of the
  // variable-length user record.
  if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    std::vector<uint8_t> buffer(size);
    LPWSTR text = nullptr;
    // User.Sid points into buffer, so the conversion to text has to happen while buffer is alive.
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      result = std::u16string(text);
      // ConvertSidToStringSidW allocates the text for its caller, who must release it with
      // LocalFree.
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return result;
}

bqresult ShortcutLogPath(const std::u16string& aLogDirectory, std::u16string* aPath) {
  std::u16string parent = ParentOf(aLogDirectory);
  if (parent.empty()) return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  std::string appName;
  bqresult rv = GetShellEnvironment().getAppName(&appName);
  if (BQ_FAILED(rv)) return rv;
  std::optional<std::u16string> sid = GetCurrentUserSid();
  if (!sid) return BQ_ERROR_FILE_NOT_FOUND;
  *aPath = parent + u'\\' + FromUtf8(appName) + u'_' + *sid + u"_shortcuts.ini";
  return BQ_OK;
}

// Reads the whole log, changes one entry in memory and rewrites the file. The keys of a section
// must run from Shortcut0 without gaps, because the scan stops at the first missing one.
bqresult UpdateShortcutLog(const std::u16string& aLogDirectory, const KNOWNFOLDERID& aFolderId,
                           ShortcutLogChange aChange, const std::u16string& aEntry) {
  const char* section = LogSection(aFolderId);
  if (!section) return BQ_ERROR_INVALID_ARG;
  std::u16string path;
  bqresult rv = ShortcutLogPath(aLogDirectory, &path);
  if (BQ_FAILED(rv)) return rv;
  const std::string entry = ToUtf8(aEntry);
  bqINIParser_internal parser;
  rv = parser.ParseFile(path.c_str());
  // A missing file counts as an empty log: Add then creates it with Shortcut0, and Remove has
  // nothing to do.
  const bool missing = rv == BQ_ERROR_FILE_NOT_FOUND;
  if (BQ_FAILED(rv) && !missing) return rv;
  std::optional<std::string> matchingKey;
  std::optional<std::string> lastKey;
  std::string lastValue;
  uint32_t firstFree = 0;
  if (!missing) {
    for (;; ++firstFree) {
      bqCString value;
      rv = parser.GetValue(section, ShortcutKey(firstFree).c_str(), value);
      // BQ_ERROR_FAILURE is taken as the end of the list, and other errors abort the update. With
      // Shortcut0 to Shortcut2 present, firstFree ends at 3, the key Add will use.
      if (rv == BQ_ERROR_FAILURE) break;
      if (BQ_FAILED(rv)) return rv;
      std::string text(value.BeginReading(), value.Length());
      if (text == entry) matchingKey = ShortcutKey(firstFree);
      lastKey = ShortcutKey(firstFree);
      lastValue = text;
    }
  }
  if (aChange == ShortcutLogChange::Add) {
    // Adding an entry that is already logged succeeds without touching the file, so repeated
    // creation makes no duplicates.
    if (matchingKey) return BQ_OK;
    rv = parser.SetValue(section, ShortcutKey(firstFree).c_str(), entry.c_str());
  } else {
    if (!matchingKey) return BQ_OK;
    // The last key fills the removed one, so the indexes stay contiguous.
    rv = parser.SetValue(section, matchingKey->c_str(), lastValue.c_str());
    // With A, B and C under keys 0 to 2, removing B writes C to Shortcut1 and drops Shortcut2.
    // Removing C writes it over itself and then drops it. lastKey is set here, since the scan sets
    // it whenever it finds a match.
    if (BQ_SUCCEEDED(rv)) rv = parser.RemoveValue(section, lastKey->c_str());
  }
  if (BQ_FAILED(rv)) return rv;
  bqCString text;
  rv = parser.WriteText(text);
  if (BQ_FAILED(rv)) return rv;
  return WriteLogFile(path, std::string(text.BeginReading(), text.Length()));
}

// Follows the same numbering as UpdateShortcutLog. A parse error leaves aEntries empty; a later
// read error leaves the entries gathered so far.
bqresult ReadShortcutLogText(const std::string& aBytes, const char* aSection,
                             std::vector<std::string>* aEntries) {
  aEntries->clear();
  bqINIParser_internal parser;
  bqresult rv = parser.ParseText(bqCString(aBytes.data(), aBytes.size()));
  if (BQ_FAILED(rv)) return rv;
  for (uint32_t index = 0;; ++index) {
    bqCString value;
    rv = parser.GetValue(aSection, ShortcutKey(index).c_str(), value);
    if (rv == BQ_ERROR_FAILURE) return BQ_OK;
    if (BQ_FAILED(rv)) return rv;
    aEntries->emplace_back(value.BeginReading(), value.Length());
  }
}

// Returns the class of the first row whose folder contains the path, or an empty string when none
// does. A private browsing shortcut on the desktop gives "DesktopPrivate".
std::u16string ClassifyShortcut(const std::u16string& aPath) {
  struct Row {
    const KNOWNFOLDERID* mFolder;
    const char16_t* mSuffix;
    const char16_t* mClass;
  };
  // Suffixes end in a backslash so that a sibling such as "Desktop2" does not match "Desktop". The
  // pinned folder has two rows because its subfolders belong to different classes.
  static const Row kRows[] = {
      {&FOLDERID_CommonStartMenu, u"\\", u"StartMenu"},
      {&FOLDERID_StartMenu, u"\\", u"StartMenu"},
      {&FOLDERID_PublicDesktop, u"\\", u"Desktop"},
      {&FOLDERID_Desktop, u"\\", u"Desktop"},
      {&FOLDERID_UserPinned, u"\\TaskBar\\", u"Taskbar"},
      {&FOLDERID_UserPinned, u"\\StartMenu\\", u"StartMenu"},
  };
  for (const Row& row : kRows) {
    // KF_FLAG_DONT_VERIFY yields the path without checking that the folder exists, which is enough
    // for a comparison of text.
    std::optional<std::u16string> folder = KnownFolderPath(*row.mFolder, KF_FLAG_DONT_VERIFY);
    if (!folder) continue;
    std::u16string prefix = *folder + row.mSuffix;
    if (!StartsWithIgnoringCase(aPath, prefix)) continue;
    std::u16string result = row.mClass;
    std::u16string privateText = GetShellEnvironment().privateBrowsingShortcutText();
    // The empty check is needed because find reports an empty text at position 0, which would mark
    // any shortcut as private. The search is case-sensitive and covers the whole path, not just
    // the file name.
    if (!privateText.empty() && aPath.find(privateText) != std::u16string::npos) {
      result += u"Private";
    }
    return result;
  }
  return std::u16string();
}

bqresult GetLaunchOnLoginShortcuts(const std::u16string& aExecutable,
                                   std::vector<std::u16string>* aResult) {
  aResult->clear();
  std::optional<std::u16string> roaming = KnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT);
  if (!roaming) return BQ_ERROR_FILE_NOT_FOUND;
  // An empty executable would be a prefix of any target and so match every link that loads.
  if (aExecutable.empty()) return BQ_ERROR_FILE_UNRECOGNIZED_PATH;
  const std::u16string startup = *roaming + u"\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
  for (const std::u16string& name : ListLinks(startup + u'\\')) {
    std::u16string path = startup + u'\\' + name;
    IShellLinkW* link = LoadLink(path);
    if (!link) continue;
    WCHAR target[MAX_PATH];
    HRESULT hr = link->GetPath(target, MAX_PATH, nullptr, 0);
    link->Release();
    // A prefix test, not equality: the target may continue after aExecutable. Links that do not
    // load are skipped, and finding none is still BQ_OK with an empty list.
    if (SUCCEEDED(hr) && StartsWithIgnoringCase(target, aExecutable)) aResult->push_back(path);
  }
  return BQ_OK;
}

bqresult FindPinnableShortcut(const std::u16string& aAppUserModelId,
                              const std::u16string& aNameFilter, bool aPrivateBrowsing,
                              std::u16string* aPath) {
  std::u16string expected = GetShellEnvironment().executableLongPath();
  if (expected.empty()) return BQ_ERROR_FAILURE;
  // The private launcher is looked for beside the running executable, so only the last path
  // component changes.
  if (aPrivateBrowsing) expected = ParentOf(expected) + u"\\Incognel.exe";
  // The all-users folder is searched before the user's own, and the first match wins. ListLinks
  // does not descend, so links in subfolders are not found.
  for (const KNOWNFOLDERID* folderId : {&FOLDERID_CommonPrograms, &FOLDERID_Programs}) {
    std::optional<std::u16string> folder = KnownFolderPath(*folderId, KF_FLAG_DEFAULT);
    if (!folder) continue;
    std::u16string base = WithBackslash(*folder);
    for (const std::u16string& name : ListLinks(base)) {
      // The name test comes first because it is cheap, while loading a link needs COM and file
      // access.
      if (!ContainsIgnoringCase(name, aNameFilter)) continue;
      IShellLinkW* link = LoadLink(base + name);
      if (!link) continue;
      std::optional<std::u16string> id = LinkUserModelId(link);
      std::optional<std::u16string> target;
      // The id must match exactly, including case, while the target below is compared without
      // ASCII case. Both are required.
      if (id && *id == aAppUserModelId) target = LinkTarget(link);
      link->Release();
      if (target && EqualsIgnoringCase(target->substr(0, MAX_PATH), expected.substr(0, MAX_PATH))) {
        *aPath = base + name;
        return BQ_OK;
      }
    }
  }
  return BQ_ERROR_FILE_NOT_FOUND;
}

// False also covers an unknown executable path or roaming folder, so it does not prove that the
// application is unpinned.
bool IsPinnedInTaskbarFolder(const std::u16string& aAppUserModelId) {
  const std::u16string browser = GetShellEnvironment().executableLongPath();
  if (browser.empty()) return false;
  const std::u16string privateLauncher = ParentOf(browser) + u"\\Incognel.exe";
  std::optional<std::u16string> roaming = KnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT);
  if (!roaming) return false;
  const std::u16string folder =
      WithBackslash(*roaming) + u"Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\TaskBar";
  for (const std::u16string& name : ListLinks(folder + u'\\')) {
    IShellLinkW* link = LoadLink(folder + u'\\' + name);
    if (!link) continue;
    std::optional<std::u16string> target = LinkTarget(link);
    bool pinned = false;
    // A pin may point at the browser or at its private launcher. The id then tells apart pins that
    // share a target, and is read only for those candidates.
    if (target &&
        (EqualsIgnoringCase(*target, browser) || EqualsIgnoringCase(*target, privateLauncher))) {
      std::optional<std::u16string> id = LinkUserModelId(link);
      pinned = id && *id == aAppUserModelId;
    }
    // Released before the early return, so the matching link is not leaked.
    link->Release();
    if (pinned) return true;
  }
  return false;
}

}  // namespace halvane::shell
