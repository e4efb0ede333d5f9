/*
 * Finds hyphenation dictionaries in the application archives and in a few directories, and marks
 * where words may break. The manager maps lower-case locale keys to dictionary URLs, resolves a
 * locale directly, through an alias or through a shorter wildcard, and caches the hyphenators it
 * builds. A hyphenator gets its table by loading a precompiled one, by compiling patterns in the
 * parent process, or by mapping memory that the parent shares. MarkBreaks then splits text into
 * words and looks each one up in that table. A dictionary that yields no table is dropped from the
 * map.
 */
#include "intl/hyphenation/HyphenDictionaryManager.h"

#include <string.h>

#include <algorithm>

#include "intl/hyphenation/HyphenationCompiler.h"
#include "intl/unicharutil/CaseMapping.h"
#include "kelcom/atoms/InternedAtom.h"
#include "kelcom/build/Omnijar.h"
#include "kelcom/chrome/bqIFileURL.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/HlvMemory.h"
#include "vazazar/zip/bqZipArchive.h"

namespace halvane::hyphenation {

namespace {

// The rest of a preference name after this prefix is the locale, and the preference's value is the
// locale whose dictionary it uses.
constexpr char kAliasPrefix[] = "intl.hyphenation-alias.";
constexpr char kCapitalizedPrefix[] = "intl.hyphenate-capitalized.";

// The default hook returns an empty handle, so until another is installed MapFromParent fails and
// the hyphenator stays without a table.
ipc::ReadOnlySharedMemoryHandle NoParent(const bqACString&) { return {}; }
constinit Seam<HyphenationIPCHooks> sHyphenationIPCSeam({.getHyphDict = NoParent});

// This does not own the manager. The observer service's reference, or the extra one taken in
// Instance, keeps it alive, and the destructor clears the pointer.
HyphenDictionaryManager* sInstance = nullptr;

size_t HeapSizeOf(const void* aPtr) { return aPtr ? hlv_malloc_usable_size(aPtr) : 0; }

std::string Lower(std::string aText) {
  for (char& c : aText) c = char(unicode::ToLowerCaseAscii8(c));
  return aText;
}

bool EndsWith(const std::string& aText, const char* aSuffix) {
  size_t n = strlen(aSuffix);
  // The size test must come first, since the subtraction would wrap around for a text shorter than
  // the suffix.
  return aText.size() >= n && aText.compare(aText.size() - n, n, aSuffix) == 0;
}

// The path of a URL: after "!/" for an archive URL, else after the scheme and authority.
std::string PathOf(const std::string& aURI) {
  size_t bang = aURI.find("!/");
  if (bang != std::string::npos) {
    return aURI.substr(bang + 1);
  }
  size_t scheme = aURI.find("://");
  size_t start = scheme == std::string::npos ? 0 : aURI.find('/', scheme + 3);
  return start == std::string::npos ? std::string() : aURI.substr(start);
}

std::string LeafOf(const std::string& aPath) {
  // Both kinds of slash are accepted, so Windows paths work too. Without a slash the whole text is
  // the leaf.
  size_t slash = aPath.find_last_of("/\\");
  return slash == std::string::npos ? aPath : aPath.substr(slash + 1);
}

bool FileOfURL(const std::string& aSpec, bqCOMPtr<bqIFile>& aFile) {
  // The short circuit matters: url is only set, and so may only be used, once the first call has
  // succeeded.
  bqCOMPtr<bqIFileURL> url;
  return BQ_SUCCEEDED(BQ_NewFileURL(bqCString(aSpec.data(), aSpec.size()), getter_AddRefs(url))) &&
         BQ_SUCCEEDED(url->GetFile(getter_AddRefs(aFile)));
}

class HyphenationMemoryReporter final : public bqIMemoryReporter {
  BQ_DECL_ISUPPORTS
 public:
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool) override {
    // Asking for the report makes the manager when there is none.
    HyphenDictionaryManager* manager = HyphenDictionaryManager::Instance();
    return aHandleReport->Callback(bqCString(), bqCString("explicit/hyphenation"), KIND_HEAP,
                                   UNITS_BYTES, int64_t(manager->SizeOfIncludingThis(HeapSizeOf)),
                                   bqCString("Memory used by hyphenation data."), aData);
  }

 private:
  ~HyphenationMemoryReporter() = default;
};
BQ_IMPL_ISUPPORTS(HyphenationMemoryReporter, bqIMemoryReporter)

}  // namespace

Seam<HyphenationIPCHooks>& HyphenationIPCSeam() { return sHyphenationIPCSeam; }

// ---- WordHyphenator --------------------------------------------------------------------------

uint32_t WordHyphenator::Release() {
  // The new count is kept in a local variable because the object may be gone by the time it is
  // returned.
  uint64_t count = --mRefCnt;
  if (count == 0) {
    delete this;
  }
  return uint32_t(count);
}

WordHyphenator::~WordHyphenator() = default;

// A constructor cannot report failure, so each path that fails simply leaves no table, and the
// caller must ask IsValid. A URL that is neither "jar:" nor "file:" ends up the same way.
WordHyphenator::WordHyphenator(const bqACString& aURI, bool aHyphenateCapitalized)
    : mCapitalizedAllowed(aHyphenateCapitalized) {
  const std::string uri(aURI.get(), aURI.Length());
  // The ending is tested on the lower-cased path alone, so neither case nor the archive's own name
  // matters.
  const bool precompiled = EndsWith(Lower(PathOf(uri)), ".hyf");
  // Only the parent compiles patterns. Any other process asks it for the finished table and goes
  // on from here only with a precompiled file, which it can read itself.
  if (!IsParentProcessType() && !precompiled) {
    (void)MapFromParent(aURI);  // no table from the parent: no dictionary
    return;
  }
  if (uri.rfind("jar:", 0) == 0) {
    // A child process gets here only with a precompiled entry, and still falls back to the parent
    // when it cannot read that entry.
    if (!LoadFromArchive(aURI, precompiled) && !IsParentProcessType()) {
      (void)MapFromParent(aURI);  // no table from the parent: no dictionary
    }
    return;
  }
  if (uri.rfind("file:", 0) == 0) {
    bqCOMPtr<bqIFile> file;
    bqString path;
    if (!FileOfURL(uri, file) || BQ_FAILED(file->GetPath(path))) {
      return;
    }
    AutoCStringFromUTF16 path8(path);
    if (precompiled) {
      mLoaded.reset(LoadedTable::Load(path8.get()));
      // The kind is set even if loading gave null; TableBytes checks the pointer and reports an
      // empty table.
      mKind = Kind::LoadedTable;
      return;
    }
    std::optional<std::vector<uint8_t>> table = CompileFile(path8.get(), false);
    if (table) {
      (void)KeepCompiled(*table);  // a table that cannot be shared leaves no dictionary
    }
  }
}

bool WordHyphenator::LoadFromArchive(const bqACString& aURI, bool aPrecompiled) {
  const std::string uri(aURI.get(), aURI.Length());
  size_t bang = uri.find("!/");
  if (bang == std::string::npos) {
    return false;
  }
  bqCOMPtr<bqIFile> file;
  // The four characters of "jar:" are cut off, which leaves the URL of the archive file up to
  // "!/".
  if (!FileOfURL(uri.substr(4, bang - 4), file)) {
    return false;
  }
  // An archive that is already open as one of the application's own is reused; others are opened
  // here.
  RefPtr<bqZipArchive> archive = Omnijar::GetReader(file);
  if (!archive) {
    bqString path;
    if (BQ_FAILED(file->GetPath(path))) {
      return false;
    }
    archive = bqZipArchive::OpenArchive(path.get(), false);
  }
  if (!archive) {
    return false;
  }
  const std::string entryName = uri.substr(bang + 2);
  bqZipItem* item = archive->GetItem(entryName.c_str());
  // The size is checked before the entry is read, so an empty or oversized one is turned down
  // without unpacking it.
  if (!item || item->RealSize() == 0 || item->RealSize() > kMaxDictionarySize) {
    return false;
  }
  auto entry = std::make_unique<bqZipItemPtr>(archive.get(), entryName.c_str(), true);
  if (!entry->Buffer() || entry->Length() == 0) {
    return false;
  }
  if (aPrecompiled) {
    // A precompiled table is used in place, so its structure is checked before it is accepted.
    if (!ValidateHyphenationTable(entry->Buffer(), entry->Length())) {
      return false;
    }
    // The table is not copied: TableBytes returns the entry's own buffer. The entry was made from
    // a bare pointer to the archive, so both are kept as long as the hyphenator lives.
    mArchive = archive;
    mEntry = std::move(entry);
    mKind = Kind::ArchiveBytes;
    return true;
  }
  std::optional<std::vector<uint8_t>> table =
      CompileBuffer(entry->Buffer(), entry->Length(), false);
  return table && KeepCompiled(*table);
}

// Copies a compiled table into a read-only shared region; the parent keeps a read-only view of
// it too, so that its own text is hyphenated with the table it shares.
bool WordHyphenator::KeepCompiled(const std::vector<uint8_t>& aTable) {
  ipc::FreezableSharedMemoryHandle writable =
      ipc::FreezableSharedMemoryHandle::Create(aTable.size());
  if (!writable) {
    return false;
  }
  ipc::FreezableSharedMemoryMapping mapping = std::move(writable).Map();
  if (!mapping) {
    return false;
  }
  // The bytes must be written before Freeze, which gives up the writable mapping in return for a
  // read-only handle.
  memcpy(mapping.Bytes(), aTable.data(), aTable.size());
  mHandle = std::move(mapping).Freeze();
  if (!mHandle) {
    return false;
  }
  // The handle is kept beside this view because CloneSharedHandle duplicates it for other
  // processes. If mapping fails, TableBytes returns null and the hyphenator is not valid.
  mMapping = mHandle.Map();
  mKind = Kind::SharedHandle;
  return bool(mMapping);
}

bool WordHyphenator::MapFromParent(const bqACString& aURI) {
  ipc::ReadOnlySharedMemoryHandle handle = HyphenationIPCSeam().Get().getHyphDict(aURI);
  if (!handle) {
    return false;
  }
  ipc::SharedMemoryMapping mapping = handle.Map();
  // The table comes from another process, so its structure is checked before the mapping is
  // stored; on failure the members stay as they were.
  if (!mapping || !ValidateHyphenationTable(mapping.Bytes(), size_t(mapping.Size()))) {
    return false;
  }
  mMapping = std::move(mapping);
  mKind = Kind::SharedMapping;
  return true;
}

// The pointer belongs to this object and is good only while it lives. It may be null, and the
// fall-through return sets no length, so callers must test the pointer first, as IsValid does.
const uint8_t* WordHyphenator::TableBytes(size_t* aLength) const {
  switch (mKind) {
    case Kind::ArchiveBytes:
      *aLength = mEntry ? mEntry->Length() : 0;
      return mEntry ? mEntry->Buffer() : nullptr;
    case Kind::SharedHandle:
    case Kind::SharedMapping:
      *aLength = size_t(mMapping.Size());
      return mMapping ? mMapping.Bytes() : nullptr;
    case Kind::LoadedTable:
      *aLength = mLoaded ? mLoaded->Length() : 0;
      return mLoaded ? mLoaded->Data() : nullptr;
  }
  return nullptr;
}

bool WordHyphenator::IsValid() const {
  size_t length = 0;
  return TableBytes(&length) && length > 0;
}

ipc::ReadOnlySharedMemoryHandle WordHyphenator::CloneSharedHandle() const {
  // Only a table compiled here has a handle to pass on. Archive bytes, loaded files and mappings
  // received from the parent give an empty handle.
  return mKind == Kind::SharedHandle ? mHandle.Clone() : ipc::ReadOnlySharedMemoryHandle();
}

// The result has one flag per UTF-16 unit, and a set flag allows a break after that unit. Runs of
// letters and marks count as words, and anything else ends one. The only failure reported is
// running out of memory for the flags; a word that cannot be looked up just keeps its flags false.
bqresult WordHyphenator::MarkBreaks(const bqAString& aText, bqTArray<bool>& aFlags) {
  const uint32_t length = aText.Length();
  if (!aFlags.SetLength(length, fallible)) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  // The caller's array may hold flags from an earlier text, and MarkWord only ever sets them.
  for (uint32_t i = 0; i < length; ++i) {
    aFlags[i] = false;
  }
  uint32_t wordStart = 0;
  bool inWord = false;
  for (uint32_t i = 0; i < length;) {
    uint32_t ch = aText.CharAt(i);
    uint32_t width = 1;
    // A pair is read as one character, so its category is that of the real code point and a word
    // never ends between its halves.
    if (unicode::IsHighSurrogate(ch) && i + 1 < length &&
        unicode::IsLowSurrogate(aText.CharAt(i + 1))) {
      ch = unicode::SurrogatePair(ch, aText.CharAt(i + 1));
      width = 2;
    }
    const bool letter = unicode::IsLetterOrMark(unicode::GetGeneralCategory(ch));
    if (letter && !inWord) {
      wordStart = i;
      inWord = true;
    } else if (!letter && inWord) {
      MarkWord(aText, wordStart, i, aFlags);
      inWord = false;
    }
    i += width;
  }
  // A word that runs to the end of the text has no following character to close it.
  if (inWord) {
    MarkWord(aText, wordStart, length, aFlags);
  }
  return BQ_OK;
}

// Turns one word into lower-case UTF-8, looks it up, and maps the values found for its bytes back
// to UTF-16 positions. Each early return leaves the word without breaks.
void WordHyphenator::MarkWord(const bqAString& aText, uint32_t aStart, uint32_t aLimit,
                              bqTArray<bool>& aFlags) {
  std::string utf8;
  for (uint32_t i = aStart; i < aLimit;) {
    uint32_t ch = aText.CharAt(i);
    uint32_t width = 1;
    if (unicode::IsHighSurrogate(ch) && i + 1 < aLimit &&
        unicode::IsLowSurrogate(aText.CharAt(i + 1))) {
      ch = unicode::SurrogatePair(ch, aText.CharAt(i + 1));
      width = 2;
    } else if (unicode::IsHighSurrogate(ch) || unicode::IsLowSurrogate(ch)) {
      // Half a pair has no valid UTF-8 form, so the whole word is given up.
      return;
    }
    const uint32_t lower = unicode::ToLowerCase(ch);
    if (lower != ch) {
      // A capital is accepted only as the first character, and only if the dictionary's preference
      // allows it. "Haus" can then be hyphenated, while "HAUS" and "iPhone" cannot.
      if (i != aStart || !mCapitalizedAllowed) {
        return;
      }
      ch = lower;
    }
    if (ch < 0x80) {
      utf8.push_back(char(ch));
    } else if (ch < 0x800) {
      utf8.push_back(char(0xC0 | (ch >> 6)));
      utf8.push_back(char(0x80 | (ch & 0x3F)));
    } else if (ch < 0x10000) {
      utf8.push_back(char(0xE0 | (ch >> 12)));
      utf8.push_back(char(0x80 | ((ch >> 6) & 0x3F)));
      utf8.push_back(char(0x80 | (ch & 0x3F)));
    } else {
      utf8.push_back(char(0xF0 | (ch >> 18)));
      utf8.push_back(char(0x80 | ((ch >> 12) & 0x3F)));
      utf8.push_back(char(0x80 | ((ch >> 6) & 0x3F)));
      utf8.push_back(char(0x80 | (ch & 0x3F)));
    }
    i += width;
  }
  size_t tableLength = 0;
  const uint8_t* table = TableBytes(&tableLength);
  if (!table || utf8.empty()) {
    return;
  }
  // There is one value per UTF-8 byte, not per character.
  std::vector<uint8_t> values(utf8.size());
  if (FindHyphenValuesChecked(table, tableLength, utf8.data(), uint32_t(utf8.size()), values.data(),
                              uint32_t(values.size())) <= 0) {
    return;
  }
  uint32_t units = 0;
  for (size_t k = 0; k < utf8.size();) {
    const uint8_t lead = uint8_t(utf8[k]);
    // The text was encoded just above, so the lead byte alone gives the length of the sequence and
    // k + bytes stays in range.
    const size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    units += bytes == 4 ? 2 : 1;
    // An odd value allows a break, and the one that counts for a character is at its last byte.
    // For "für" at aStart 10, the "ü" takes bytes 1 and 2, so values[2] decides flag 11. A
    // four-byte character counts as two units, which puts its flag on the low surrogate.
    if (values[k + bytes - 1] & 1) {
      aFlags[aStart + units - 1] = true;
    }
    k += bytes;
  }
}

// ---- HyphenDictionaryManager -----------------------------------------------------------------

BQ_IMPL_ISUPPORTS(HyphenDictionaryManager, bqIObserver)

HyphenDictionaryManager* HyphenDictionaryManager::Instance() {
  if (sInstance) {
    return sInstance;
  }
  RefPtr<HyphenDictionaryManager> manager = new HyphenDictionaryManager();
  manager->LoadPatternLists();
  manager->LoadAliases();
  // The pointer is set before the observer and reporter are registered, so a call back into
  // Instance from there finds this manager instead of making a second one.
  sInstance = manager.get();
  if (bqCOMPtr<bqIObserverService> observers = services::GetObserverServiceInstance();
      observers && BQ_SUCCEEDED(observers->AddObserver(manager, "memory-pressure", false))) {
    // The observer service's reference keeps the manager alive.
  } else {
    // The local reference ends with this function, so without this one the manager would be
    // deleted and a dangling pointer returned.
    manager->AddRef();  // no observer service: the manager keeps itself until Shutdown
  }
  // Without a reporter manager there is nothing to report to.
  (void)AddStrongMemoryReporter(RefPtr<bqIMemoryReporter>(new HyphenationMemoryReporter()));
  return sInstance;
}

void HyphenDictionaryManager::Shutdown() {
  if (!sInstance) {
    return;
  }
  // Removing the observer may drop the last other reference; this one keeps the manager alive
  // until the function is done.
  RefPtr<HyphenDictionaryManager> manager = sInstance;
  bqCOMPtr<bqIObserverService> observers = services::GetObserverServiceInstance();
  if (!observers || BQ_FAILED(observers->RemoveObserver(manager, "memory-pressure"))) {
    manager->Release();  // the reference Instance took for itself
  }
  sInstance = nullptr;
}

HyphenDictionaryManager::~HyphenDictionaryManager() {
  if (sInstance == this) {
    sInstance = nullptr;
  }
}

// Turns a file name into a locale key: "hyph_en_US.dic" becomes "en-us". An empty result means the
// file is not a dictionary, and callers skip it.
std::string HyphenDictionaryManager::LocaleKeyFor(const std::string& aLeafName) {
  std::string leaf = Lower(aLeafName);
  if (!EndsWith(leaf, ".hyf") && !EndsWith(leaf, ".dic")) {
    return std::string();
  }
  leaf.resize(leaf.size() - 4);
  if (leaf.rfind("hyph_", 0) == 0) {
    leaf.erase(0, 5);
  }
  std::replace(leaf.begin(), leaf.end(), '_', '-');
  return leaf;
}

std::string HyphenDictionaryManager::DictionaryFor(const std::string& aLocale) const {
  auto it = mDictionaryFiles.find(aLocale);
  return it == mDictionaryFiles.end() ? std::string() : it->second;
}

void HyphenDictionaryManager::RegisterDictionary(const std::string& aLocale,
                                                 const std::string& aURI) {
  // A later registration replaces an earlier one for the same locale, so the order in which
  // LoadPatternLists visits its sources decides which file wins.
  mDictionaryFiles[aLocale] = aURI;
}

void HyphenDictionaryManager::RegisterAlias(const std::string& aLocale,
                                            const std::string& aTarget) {
  // Both sides are lower-cased to match the keys that LocaleKeyFor makes.
  mAliasTable[Lower(aLocale)] = Lower(aTarget);
}

void HyphenDictionaryManager::LoadPatternLists() {
  // The cache goes too, since its hyphenators were built from the old list of files.
  mDictionaryFiles.clear();
  mHyphenatorCache.clear();
  if (Omnijar::IsInitialized()) {
    for (Omnijar::Type type : {Omnijar::ZRE, Omnijar::APP}) {
      RefPtr<bqZipArchive> archive = Omnijar::GetReader(type);
      bqCString base;
      if (!archive || BQ_FAILED(Omnijar::GetURIString(type, base)) || base.IsEmpty()) {
        continue;
      }
      bqZipFind* rawFind = nullptr;
      if (BQ_FAILED(archive->FindInit("hyphenation/hyph_*.*", &rawFind))) {
        continue;
      }
      // FindInit hands over a bare pointer; owning it here frees the search on each way out of the
      // loop.
      std::unique_ptr<bqZipFind> find(rawFind);
      const char* name = nullptr;
      uint16_t nameLength = 0;
      while (BQ_SUCCEEDED(find->FindNext(&name, &nameLength))) {
        const std::string entry(name, nameLength);
        const std::string key = LocaleKeyFor(LeafOf(entry));
        if (!key.empty()) {
          RegisterDictionary(key, std::string(base.get(), base.Length()) + entry);
        }
      }
    }
  }
  // The sources run from the archives to the profile directory, so a user's own dictionary
  // overrides a bundled one. The first directory's path is remembered so that the second is not
  // scanned again when both are the same.
  std::string zre;
  RegisterDirectory("ZreD", std::string(), &zre);
  RegisterDirectory("XCurProcD", zre, nullptr);
  RegisterDirectory("ProfLD", std::string(), nullptr);
}

void HyphenDictionaryManager::RegisterDirectory(const char* aKey, const std::string& aSkipIfSameAs,
                                                std::string* aDirectoryPath) {
  if (!bqDirectoryService::gService) {
    return;
  }
  bqCOMPtr<bqIFile> dir;
  if (BQ_FAILED(bqDirectoryService::gService->Get(aKey, bqIFile::kIID,
                                                  reinterpret_cast<void**>(getter_AddRefs(dir))))) {
    return;
  }
  bqString path;
  if (BQ_FAILED(dir->GetPath(path))) {
    return;
  }
  // The path is taken before Append below, which changes dir in place, so what is compared is the
  // directory itself and not its "hyphenation" folder.
  AutoCStringFromUTF16 path8(path);
  const std::string dirPath(path8.get(), path8.Length());
  if (aDirectoryPath) {
    *aDirectoryPath = dirPath;
  }
  if (!aSkipIfSameAs.empty() && aSkipIfSameAs == dirPath) {
    return;
  }
  bool exists = false, isDirectory = false;
  if (BQ_FAILED(dir->Append(bqString(u"hyphenation"))) || BQ_FAILED(dir->Exists(&exists)) ||
      !exists || BQ_FAILED(dir->IsDirectory(&isDirectory)) || !isDirectory) {
    return;
  }
  bqCOMPtr<bqIDirectoryEnumerator> entries;
  if (BQ_FAILED(dir->GetDirectoryEntries(getter_AddRefs(entries)))) {
    return;
  }
  bqCOMPtr<bqIFile> file;
  // The listing can end with a success code and a null file, so both are tested.
  while (BQ_SUCCEEDED(entries->GetNextFile(getter_AddRefs(file))) && file) {
    bqString leaf;
    if (BQ_FAILED(file->GetLeafName(leaf))) {
      continue;
    }
    AutoCStringFromUTF16 leaf8(leaf);
    const std::string key = LocaleKeyFor(std::string(leaf8.get(), leaf8.Length()));
    bqCOMPtr<bqIFileURL> url;
    bqCString spec;
    if (key.empty() || BQ_FAILED(BQ_NewFileURLFromFile(file, bqCString(), getter_AddRefs(url))) ||
        BQ_FAILED(url->GetSpec(spec))) {
      continue;
    }
    RegisterDictionary(key, std::string(spec.get(), spec.Length()));
  }
  (void)entries->Close();  // the listing is done either way
}

void HyphenDictionaryManager::LoadAliases() {
  Preferences* prefs = Preferences::Instance();
  bqTArray<bqCString> names;
  if (!prefs || BQ_FAILED(prefs->GetChildList(kAliasPrefix, names))) {
    return;
  }
  for (const bqCString& name : names) {
    bqCString value;
    if (BQ_FAILED(Preferences::GetCStringInto(name.get(), value))) {
      continue;
    }
    // The names come back whole, so the prefix is skipped to leave the locale.
    RegisterAlias(std::string(name.get() + strlen(kAliasPrefix)),
                  std::string(value.get(), value.Length()));
  }
}

RefPtr<WordHyphenator> HyphenDictionaryManager::HyphenatorFor(InternedAtom* aLocale) {
  if (!aLocale) {
    return nullptr;
  }
  bqCString locale;
  aLocale->ToUTF8String(locale);
  return HyphenatorFor(std::string(locale.get(), locale.Length()));
}

// Tries the cache, then a dictionary of that exact name, then an alias, then ever shorter
// wildcards: "de-at-1901" leads to "de-at-*" and then "de-*". Matching is exact and the loaded
// keys are lower-case, so a tag in mixed case misses them.
RefPtr<WordHyphenator> HyphenDictionaryManager::HyphenatorFor(const std::string& aLocale) {
  if (auto cached = mHyphenatorCache.find(aLocale); cached != mHyphenatorCache.end()) {
    return cached->second;
  }
  std::string key = aLocale;
  auto file = mDictionaryFiles.find(key);
  if (file == mDictionaryFiles.end()) {
    bool aliased = false;
    if (auto alias = mAliasTable.find(aLocale); alias != mAliasTable.end()) {
      // Hyphenators are cached under the dictionary's key and not the name asked for, so the
      // alias's target needs a cache lookup of its own.
      if (auto cached = mHyphenatorCache.find(alias->second); cached != mHyphenatorCache.end()) {
        return cached->second;
      }
      file = mDictionaryFiles.find(alias->second);
      if (file != mDictionaryFiles.end()) {
        key = alias->second;
        aliased = true;
      }
    }
    if (!aliased) {
      std::string wildcard = aLocale;
      // A wildcard that failed loses its "-*" before the next cut; otherwise the same dash would
      // be found again and the recursion would never end.
      if (EndsWith(wildcard, "-*")) {
        wildcard.resize(wildcard.size() - 2);
      }
      size_t dash = wildcard.rfind('-');
      // The recursion stops when no dash is left or when only one character or none comes before
      // it, so "de-*" becomes "de" and gives null.
      if (dash == std::string::npos || dash <= 1) {
        return nullptr;
      }
      wildcard.replace(dash, std::string::npos, "-*");
      return HyphenatorFor(wildcard);
    }
  }
  // The preference is read once, when the hyphenator is built; a later change shows only after the
  // cached one is gone.
  const bool capitalized =
      Preferences::GetBoolOr((std::string(kCapitalizedPrefix) + key).c_str(), false);
  RefPtr<WordHyphenator> hyphenator =
      new WordHyphenator(bqCString(file->second.data(), file->second.size()), capitalized);
  if (!hyphenator->IsValid()) {
    // The entry is dropped so that a bad file is not opened again on each request. This call
    // returns null, while a later one may still find an alias or a wildcard.
    mDictionaryFiles.erase(key);
    return nullptr;
  }
  mHyphenatorCache[key] = hyphenator;
  return hyphenator;
}

ipc::ReadOnlySharedMemoryHandle HyphenDictionaryManager::ShareDictionaryHandle(
    const bqACString& aURI) {
  // The URL serves only to derive a locale key; the file opened is the one registered for that
  // key, not whatever the caller named. The reply is empty unless that hyphenator compiled its
  // table into shared memory.
  const std::string key = LocaleKeyFor(LeafOf(PathOf(std::string(aURI.get(), aURI.Length()))));
  if (key.empty()) {
    return {};
  }
  RefPtr<WordHyphenator> hyphenator = HyphenatorFor(key);
  return hyphenator ? hyphenator->CloneSharedHandle() : ipc::ReadOnlySharedMemoryHandle();
}

bqresult HyphenDictionaryManager::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (aTopic && strcmp(aTopic, "memory-pressure") == 0) {
    // Only the cache is dropped. Hyphenators still referenced elsewhere live on, and others are
    // rebuilt from the file map on the next request.
    mHyphenatorCache.clear();
  }
  return BQ_OK;
}

// Apart from the manager's own block this is an estimate: one pointer per bucket plus the strings
// or pointers of each entry. Long string contents and the hyphenators' tables are not counted.
size_t HyphenDictionaryManager::SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const {
  size_t size = aMallocSizeOf(this);
  for (const auto* table : {&mAliasTable, &mDictionaryFiles}) {
    size += table->bucket_count() * sizeof(void*) + table->size() * 2 * sizeof(std::string);
  }
  return size + mHyphenatorCache.bucket_count() * sizeof(void*) +
         mHyphenatorCache.size() * (sizeof(std::string) + sizeof(void*));
}

}  // namespace halvane::hyphenation
