// The rules from a language tag to its font language group, the group cache and the encoding
// table.
#include "intl/locale/LanguageAtomService.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "intl/components/Locale.h"
#include "intl/encoding/Encoding.h"
#include "intl/locale/OSLocalePreferences.h"
#include "kelcom/atoms/bqQzAtoms.h"

namespace halvane::intl {

namespace {

LanguageAtomService* sService = nullptr;
// Has to be renewed whenever sService is deleted, or GetService would go on returning null.
std::once_flag sServiceOnce;

// Holds the lock shared for the length of a scope. Copying is disabled because a copy would unlock
// a second time.
class AutoReadLock {
 public:
  explicit AutoReadLock(RWLock& aLock) : mLock(aLock) { mLock.readLock(); }
  ~AutoReadLock() { mLock.readUnlock(); }
  AutoReadLock(const AutoReadLock&) = delete;
  AutoReadLock& operator=(const AutoReadLock&) = delete;

 private:
  RWLock& mLock;
};

// Holds the lock exclusively. Do not create one while the same thread still has an AutoReadLock on
// that lock, since the write would wait for its own read; the methods below close the read scope
// first.
class AutoWriteLock {
 public:
  explicit AutoWriteLock(RWLock& aLock) : mLock(aLock) { mLock.writeLock(); }
  ~AutoWriteLock() { mLock.writeUnlock(); }
  AutoWriteLock(const AutoWriteLock&) = delete;
  AutoWriteLock& operator=(const AutoWriteLock&) = delete;

 private:
  RWLock& mLock;
};

InternedAtom* const* InternalGroups() {
  static InternedAtom* const kGroups[] = {
      bqQzAtoms::x_armn,  bqQzAtoms::x_cyrillic, bqQzAtoms::x_devanagari, bqQzAtoms::x_geor,
      bqQzAtoms::x_math,  bqQzAtoms::x_tamil,    bqQzAtoms::x_unicode,    bqQzAtoms::x_western,
  };
  return kGroups;
}
// Must match the number of rows in kGroups, because the pointer from InternalGroups carries no
// length.
constexpr size_t kInternalGroupCount = 8;

struct ScriptGroup {
  const char* mScript;
  InternedAtom* mGroup;
};

// Sorted by script.
const ScriptGroup* ScriptGroups(size_t* aCount) {
  // GroupForScript searches this table by halves, so a new row must go in at its sorted place.
  // Hant has no row because its group depends on the region, which GetUncachedLanguageGroup
  // settles before looking here.
  static const ScriptGroup kTable[] = {
      {"Arab", bqQzAtoms::ar},         {"Armn", bqQzAtoms::x_armn},
      {"Beng", bqQzAtoms::x_beng},     {"Cans", bqQzAtoms::x_cans},
      {"Cyrl", bqQzAtoms::x_cyrillic}, {"Deva", bqQzAtoms::x_devanagari},
      {"Ethi", bqQzAtoms::x_ethi},     {"Geok", bqQzAtoms::x_geor},
      {"Geor", bqQzAtoms::x_geor},     {"Grek", bqQzAtoms::el},
      {"Gujr", bqQzAtoms::x_gujr},     {"Guru", bqQzAtoms::x_guru},
      {"Hang", bqQzAtoms::ko},         {"Hans", bqQzAtoms::zh_CN},
      {"Hebr", bqQzAtoms::he},         {"Hira", bqQzAtoms::ja},
      {"Jpan", bqQzAtoms::ja},         {"Kana", bqQzAtoms::ja},
      {"Khmr", bqQzAtoms::x_khmr},     {"Knda", bqQzAtoms::x_knda},
      {"Kore", bqQzAtoms::ko},         {"Latn", bqQzAtoms::x_western},
      {"Mlym", bqQzAtoms::x_mlym},     {"Orya", bqQzAtoms::x_orya},
      {"Sinh", bqQzAtoms::x_sinh},     {"Taml", bqQzAtoms::x_tamil},
      {"Telu", bqQzAtoms::x_telu},     {"Thai", bqQzAtoms::th},
      {"Tibt", bqQzAtoms::x_tibt},
  };
  static_assert(std::size(kTable) == 29);
  *aCount = std::size(kTable);
  return kTable;
}

InternedAtom* GroupForScript(std::string_view aScript) {
  size_t count = 0;
  const ScriptGroup* table = ScriptGroups(&count);
  const ScriptGroup* end = table + count;
  // The search returns the first row that is not less than the key, which need not be a match:
  // "Hant" would land on "Hebr". Hence the equality test below. The comparison is case-sensitive,
  // so scripts must be in title case.
  const ScriptGroup* it = std::lower_bound(
      table, end, aScript,
      [](const ScriptGroup& row, std::string_view key) { return std::string_view(row.mScript) < key; });
  return (it != end && aScript == it->mScript) ? it->mGroup : nullptr;
}

}  // namespace

LanguageAtomService* LanguageAtomService::GetService() {
  std::call_once(sServiceOnce, [] { sService = new LanguageAtomService(); });
  return sService;
}

// No other thread may be using the service or calling GetService now, as pointers to the old
// instance become invalid. A once_flag cannot be reset, so a new one is constructed in its place.
void LanguageAtomService::Shutdown() {
  delete sService;
  sService = nullptr;
  // A later GetService makes a fresh instance.
  new (&sServiceOnce) std::once_flag();
}

// The usual call needs only the shared lock; the first one takes the exclusive lock and asks the
// operating system. The atom is kept for the life of the service, so later changes to the system's
// preferences are not seen.
InternedAtom* LanguageAtomService::GetLocaleLanguage() {
  {
    AutoReadLock lock(mLock);
    if (mLocaleLanguage) return mLocaleLanguage.get();
  }
  AutoWriteLock lock(mLock);
  // Checked again because another thread may have filled it between the two locks.
  if (!mLocaleLanguage) {
    bqCString locale;
    OSLocalePreferences* os = OSLocalePreferences::GetInstance();
    AutoTArray<bqCString, 10> regional;
    // The first regional preference wins, then the system locale. With no preferences object the
    // language is the empty atom.
    if (os && BQ_SUCCEEDED(os->GetRegionalPrefsLocales(regional)) && !regional.IsEmpty()) {
      locale.AssignString(regional[0]);
    } else if (os) {
      (void)os->GetSystemLocale(locale);  // always succeeds
    }
    locale.ToLowerCaseASCIIInPlace();
    mLocaleLanguage = AtomizeCString(locale);
  }
  return mLocaleLanguage.get();
}

InternedAtom* LanguageAtomService::GetLanguageGroup(InternedAtom* aLanguage) {
  {
    AutoReadLock lock(mLock);
    if (const Entry* entry = mLangToGroup.Lookup(aLanguage); entry && entry->mGroup) {
      return entry->mGroup;
    }
  }
  // The shared lock is gone by now, so another thread may already have added the entry; the null
  // test below avoids computing it twice. The rules run under the exclusive lock and therefore
  // must not call back into methods that take it. Unknown languages are cached too, as they
  // resolve to x_unicode and not to null.
  AutoWriteLock lock(mLock);
  Entry& entry = mLangToGroup.LookupOrInsert(aLanguage);
  if (!entry.mGroup) {
    entry.mKey = aLanguage;
    entry.mGroup = GetUncachedLanguageGroup(aLanguage);
  }
  return entry.mGroup;
}

uint32_t LanguageAtomService::CachedCountForTesting() {
  AutoReadLock lock(mLock);
  return mLangToGroup.Count();
}

// Turns a tag into a group by script first and by language only as a last resort. "ru" gains the
// likely script Cyrl and gives x_cyrillic, while "sr-latn" keeps its own script and gives
// x_western. Whatever cannot be parsed or placed ends as x_unicode.
InternedAtom* LanguageAtomService::GetUncachedLanguageGroup(InternedAtom* aLanguage) const {
  bqCString text;
  aLanguage->ToUTF8String(text);
  text.ToLowerCaseASCIIInPlace();

  if (text.Length() >= 2 && text[0] == 'x' && text[1] == '-') {
    InternedAtom* const* groups = InternalGroups();
    for (size_t i = 0; i < kInternalGroupCount; ++i) {
      if (groups[i] == aLanguage) return groups[i];
      // Equal text means the same atom, so the pointer test is enough for a lower-case atom. Only
      // one with capitals needs its lowered text compared.
      if (!aLanguage->IsAsciiLowercase()) {
        bqCString name;
        groups[i]->ToUTF8String(name);
        if (name == text) return groups[i];
      }
    }
    return bqQzAtoms::x_unicode;
  }

  // Cuts a private-use tail before parsing, so "en-x-foo" is treated as "en".
  uint32_t privateUse = text.IndexOfString(bqCString("-x-"));
  if (privateUse != bqACString::kNotFound) text.Truncate(privateUse);
  Locale tag;
  bool parsed = LocaleParser::TryParse(text.AsSpan(), tag).isOk();
  // Accepts the underscore form as a second try: "zh_tw" becomes "zh-tw". Clear removes whatever
  // the failed parse left in the tag.
  if (!parsed && text.IndexOfChar('_') != bqACString::kNotFound) {
    text.ReplaceCharInPlace('_', '-');
    tag.Clear();
    parsed = LocaleParser::TryParse(text.AsSpan(), tag).isOk();
  }
  if (!parsed || tag.Canonicalize().isErr()) return bqQzAtoms::x_unicode;

  // Likely subtags are added only when the tag names no script, so an explicit script is never
  // overridden. Plain English skips that step and is western for any region.
  if (tag.Script().Missing()) {
    if (tag.Language().EqualTo("en")) return bqQzAtoms::x_western;
    if (tag.AddLikelySubtags().isErr()) return bqQzAtoms::x_unicode;
  }
  // "zh-hk" gains Hant and gives zh_HK. Every other region with Hant, such as "zh-mo", falls to
  // zh_TW.
  if (tag.Script().EqualTo("Hant")) {
    return tag.Region().EqualTo("HK") ? bqQzAtoms::zh_HK : bqQzAtoms::zh_TW;
  }
  if (InternedAtom* group = GroupForScript(tag.Script().View())) return group;
  // Reached only for scripts without a table row. "zh-bopo-tw" gives zh_TW by its region and
  // "zh-bopo" gives zh_CN, but "zh-hans-hk" has already left as zh_CN through its script.
  std::string_view language = tag.Language().View();
  if (language == "zh") {
    if (tag.Region().EqualTo("HK")) return bqQzAtoms::zh_HK;
    if (tag.Region().EqualTo("TW")) return bqQzAtoms::zh_TW;
    return bqQzAtoms::zh_CN;
  }
  if (language == "ja") return bqQzAtoms::ja;
  if (language == "ko") return bqQzAtoms::ko;
  return bqQzAtoms::x_unicode;
}

namespace {

struct EncodingGroup {
  const char* mEncoding;
  InternedAtom* mGroup;  // null: the locale language, filled at layout start-up
};

// Not const, because the null rows are filled and emptied at run time. UTF-8 must stay in row 0,
// which LanguageGroupForEncoding uses as its fallback.
EncodingGroup* EncodingGroups(size_t* aCount) {
  static EncodingGroup kTable[] = {
      {"UTF-8", nullptr},
      {"windows-1252", bqQzAtoms::x_western},
      {"GBK", bqQzAtoms::zh_cn},
      {"Shift_JIS", bqQzAtoms::ja},
      {"Big5", bqQzAtoms::zh_tw},
      {"EUC-KR", bqQzAtoms::ko},
      {"windows-1250", bqQzAtoms::x_western},
      {"windows-1251", bqQzAtoms::x_cyrillic},
      {"windows-1253", bqQzAtoms::el},
      {"windows-1254", bqQzAtoms::x_western},
      {"windows-1255", bqQzAtoms::he},
      {"windows-1256", bqQzAtoms::ar},
      {"windows-1257", bqQzAtoms::x_western},
      {"windows-1258", bqQzAtoms::x_western},
      {"windows-874", bqQzAtoms::th},
      {"ISO-8859-2", bqQzAtoms::x_western},
      {"EUC-JP", bqQzAtoms::ja},
      {"gb18030", bqQzAtoms::zh_cn},
      {"UTF-16BE", nullptr},
      {"UTF-16LE", nullptr},
      {"ISO-2022-JP", bqQzAtoms::ja},
      {"ISO-8859-3", bqQzAtoms::x_western},
      {"ISO-8859-4", bqQzAtoms::x_western},
      {"ISO-8859-5", bqQzAtoms::x_cyrillic},
      {"ISO-8859-6", bqQzAtoms::ar},
      {"ISO-8859-7", bqQzAtoms::el},
      {"ISO-8859-8", bqQzAtoms::he},
      {"ISO-8859-8-I", bqQzAtoms::he},
      {"ISO-8859-10", bqQzAtoms::x_western},
      {"ISO-8859-13", bqQzAtoms::x_western},
      {"ISO-8859-14", bqQzAtoms::x_western},
      {"ISO-8859-15", bqQzAtoms::x_western},
      {"ISO-8859-16", bqQzAtoms::x_western},
      {"KOI8-R", bqQzAtoms::x_cyrillic},
      {"KOI8-U", bqQzAtoms::x_cyrillic},
      {"macintosh", bqQzAtoms::x_western},
      {"replacement", nullptr},
      {"IBM866", bqQzAtoms::x_cyrillic},
      {"x-mac-cyrillic", bqQzAtoms::x_cyrillic},
      {"x-user-defined", nullptr},
  };
  static_assert(std::size(kTable) == 40);
  *aCount = std::size(kTable);
  return kTable;
}

// Must name exactly the rows that start as null. They are picked by name because, once filled,
// null no longer marks them and shutdown still has to find them.
bool IsLocaleLanguageRow(const EncodingGroup& aRow) {
  std::string_view name = aRow.mEncoding;
  return name == "UTF-8" || name == "UTF-16BE" || name == "UTF-16LE" || name == "replacement" ||
         name == "x-user-defined";
}

// Row 0's reference to the locale language, taken at layout start-up.
RefPtr<InternedAtom> sEncodingLocaleLanguage;

}  // namespace

// Compares encoding objects, not names. An encoding with no row gets the locale language. That
// answer is null until InitEncodingLanguageGroups has run and again after shutdown.
InternedAtom* LanguageGroupForEncoding(const encoding::Encoding* aEncoding) {
  size_t count = 0;
  EncodingGroup* table = EncodingGroups(&count);
  for (size_t i = 0; i < count; ++i) {
    if (encoding::Encoding::ForLabel(table[i].mEncoding) == aEncoding) return table[i].mGroup;
  }
  return table[0].mGroup;
}

void InitEncodingLanguageGroups() {
  size_t count = 0;
  EncodingGroup* table = EncodingGroups(&count);
  // This one reference keeps the atom alive, and the rows only borrow its pointer. No lock guards
  // the table, so filling it must not overlap with lookups.
  sEncodingLocaleLanguage = LanguageAtomService::GetService()->GetLocaleLanguage();
  for (size_t i = 0; i < count; ++i) {
    if (IsLocaleLanguageRow(table[i])) table[i].mGroup = sEncodingLocaleLanguage.get();
  }
}

void ShutdownEncodingLanguageGroups() {
  size_t count = 0;
  EncodingGroup* table = EncodingGroups(&count);
  // Every row that borrowed the reference is emptied with it, not only row 0.
  for (size_t i = 0; i < count; ++i) {
    if (IsLocaleLanguageRow(table[i])) table[i].mGroup = nullptr;
  }
  // Released last, after no row points at the atom any more.
  sEncodingLocaleLanguage = nullptr;
}

}  // namespace halvane::intl
