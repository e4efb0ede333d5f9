// The built-in table of 26 quote sets by language tag and its lookup map.
#include "intl/locale/QuotationMarks.h"

#include <string.h>

#include "intl/components/Locale.h"
#include "intl/locale/LocaleHashKeys.h"
#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/lifecycle/AppShutdown.h"

namespace halvane::intl {

namespace {

// Finds a language's quotation marks in a constant table through a hash map that is built on the
// first lookup. Each row pairs one set of marks with a packed list of the tags that use it, and
// Map unpacks those lists into entries that point back into the rows. QuotationMarksForLanguage
// then searches from the most specific tag to the bare language. The map pointer is shared and
// unlocked, and a shutdown entry deletes the map.
struct QuoteRow {
  QuoteSet mQuotes;
  // NUL-terminated tags, ended by an empty one.
  const char* mTags;
};

// The literal's own terminator follows the last written "\0" and so forms the empty tag that ends
// a list: "agq\0ff\0" holds "agq", "ff" and the end mark. Keep the trailing "\0" when adding tags.
// A tag starting with an octal digit could not follow "\0" directly, as the digit would join the
// escape.
constexpr QuoteRow kQuoteRows[] = {
    {{u'\u201C', u'\u201D', u'\u2018', u'\u2019'},
     "aa\0ab\0af\0ak\0an\0ann\0apc\0arn\0as\0asa\0az\0ba\0bal\0bem\0bew\0bez\0bgc\0"
         "bgn\0bho\0blt\0bn\0bo\0bqi\0brx\0bss\0byn\0cad\0cch\0ccp\0ce\0ceb\0cgg\0cho\0"
         "chr\0cic\0ckb\0co\0cop\0csw\0cu\0cy\0da\0dav\0dje\0doi\0dv\0dz\0ebu\0ee\0en\0"
         "es\0fil\0fo\0frr\0fur\0fy\0ga\0gaa\0gd\0gez\0gl\0gn\0gu\0guz\0gv\0ha\0haw\0hi\0"
         "hnj\0ht\0id\0ig\0ii\0io\0iu\0jbo\0jmc\0jv\0kaa\0kaj\0kam\0kcg\0kde\0kea\0kek\0"
         "ken\0kgp\0khq\0ki\0kl\0kln\0km\0kn\0ko\0kok\0kpe\0ks\0ksb\0ksh\0ku\0kw\0kxv\0"
         "la\0lg\0lkt\0lmo\0ln\0lo\0lrc\0ltg\0lu\0luo\0lv\0lzz\0mai\0mas\0mdf\0mer\0mfe\0"
         "mgh\0mgo\0mhn\0mi\0mic\0ml\0mn\0mni\0moh\0mr\0ms\0mt\0mus\0mww\0my\0myv\0naq\0"
         "nb\0nd\0nds\0ne\0nn\0nqo\0nr\0nso\0nus\0nv\0ny\0nyn\0oc\0oka\0om\0or\0os\0osa\0"
         "pa\0pap\0pcm\0pi\0pis\0prg\0ps\0pt\0qu\0quc\0raj\0rhg\0rif\0rof\0rwk\0sa\0saq\0"
         "sat\0sbp\0scn\0sd\0se\0seh\0ses\0shn\0si\0sid\0skr\0sma\0smj\0smn\0sms\0so\0sq\0"
         "ss\0ssy\0su\0suz\0sw\0szl\0ta\0te\0teo\0tg\0th\0tig\0to\0tok\0tpi\0tr\0trv\0"
         "trw\0ts\0tt\0twq\0tzm\0ug\0vai\0ve\0vec\0vi\0vmw\0vo\0vun\0wa\0wae\0wal\0wbp\0"
         "wo\0xh\0xnr\0xog\0yi\0yo\0yrl\0za\0zh\0zu\0"},
    {{u'\u201E', u'\u201D', u'\u201A', u'\u2019'},
     "agq\0ff\0"},
    {{u'\u00AB', u'\u00BB', u'\u2039', u'\u203A'},
     "am\0az-Arab\0az-Cyrl\0fa\0fr-CH\0gsw\0jgo\0kkj\0mzn\0rm\0sdh\0"},
    {{u'\u201D', u'\u201C', u'\u2019', u'\u2018'},
     "ar\0lld\0ms-Arab\0syr\0ur\0"},
    {{u'\u00AB', u'\u00BB', u'\u201C', u'\u201D'},
     "ast\0blo\0bm\0br\0ca\0cv\0dyo\0el\0es-US\0eu\0ewo\0ie\0it\0kab\0kk\0lij\0mg\0"
         "mua\0nnh\0pms\0pt-PT\0sc\0sg\0ti\0"},
    {{u'\u00AB', u'\u00BB', u'\u201E', u'\u201C'},
     "bas\0be\0bua\0ky\0ru\0sah\0tyv\0uk\0"},
    {{u'\u201E', u'\u201C', u'\u201E', u'\u201C'},
     "bg\0lt\0sgs\0"},
    {{u'\u201E', u'\u201C', u'\u201A', u'\u2018'},
     "bs-Cyrl\0cs\0de\0dsb\0et\0hr\0hsb\0is\0lb\0luy\0mk\0sk\0sl\0"},
    {{u'\u201E', u'\u201D', u'\u2018', u'\u2019'},
     "bs\0"},
    {{u'\u00AB', u'\u00BB', u'\u2018', u'\u2019'},
     "dua\0el-POLYTON\0ksf\0no\0rw\0"},
    {{u'\u201C', u'\u201D', u'\u00AB', u'\u00BB'},
     "eo\0"},
    {{u'\u201D', u'\u201D', u'\u2019', u'\u2019'},
     "fi\0he\0lag\0rn\0sn\0sv\0"},
    {{u'\u00AB', u'\u00BB', u'\u201D', u'\u201C'},
     "fr-CA\0"},
    {{u'\u00AB', u'\u00BB', u'\u00AB', u'\u00BB'},
     "fr\0hy\0yav\0"},
    {{u'\u201E', u'\u201D', u'\u00BB', u'\u00AB'},
     "hu\0"},
    {{u'\u2018', u'\u2019', u'\u201C', u'\u201D'},
     "ia\0ti-ER\0tn\0"},
    {{u'\u300C', u'\u300D', u'\u300E', u'\u300F'},
     "ja\0yue\0zh-Hant\0"},
    {{u'\u201E', u'\u201C', u'\u00AB', u'\u00BB'},
     "ka\0"},
    {{u'\u00BB', u'\u00AB', u'\u203A', u'\u2039'},
     "kk-Arab\0"},
    {{u'\u2018', u'\u2019', u'\u2018', u'\u2019'},
     "nl\0"},
    {{u'\u201E', u'\u201D', u'\u00AB', u'\u00BB'},
     "nmg\0pl\0ro\0"},
    {{u'\u00AB', u'\u00BB', u'\u201E', u'\u201D'},
     "shi\0zgh\0"},
    {{u'\u201E', u'\u201D', u'\u2019', u'\u2019'},
     "sr\0"},
    {{u'\u201C', u'\u2019', u'\u201C', u'\u201D'},
     "st\0"},
    {{u'\u201C', u'\u201D', u'\u201C', u'\u201D'},
     "tk\0"},
    {{u'\u201C', u'\u201D', u'\u2019', u'\u2018'},
     "uz\0"},
};
static_assert(std::size(kQuoteRows) == 26);

using QuoteMap = bqBaseHashtable<OwnedTextKey, const QuoteSet*>;

// Owned through the shutdown list; null until first use and again after shutdown.
QuoteMap* sQuoteMap = nullptr;

class QuoteMapClearer final : public ShutdownListEntry {
 public:
  // Deletes only the map; the quote sets it points to belong to kQuoteRows. Resetting the pointer
  // keeps Map from using freed memory.
  void Shutdown() override {
    delete sQuoteMap;
    sQuoteMap = nullptr;
  }
};

QuoteMap& Map() {
  if (!sQuoteMap) {
    // Registered first: past the phase the clearer runs at once and must find nothing to free.
    AddToShutdownPhaseList(new QuoteMapClearer(), ShutdownPhase::KelcomShutdownFinal);
    sQuoteMap = new QuoteMap(64);
    for (const QuoteRow& row : kQuoteRows) {
      // Steps over a tag and its NUL: in "bas\0be\0" the walk goes from offset 0 to 4 and then to
      // 7, where the empty tag stops it.
      for (const char* tag = row.mTags; *tag; tag += strlen(tag) + 1) {
        // The value is the address of the row's set in the constant table, so the many tags of a
        // row share one set and nothing is copied. The loop must bind rows by reference for this
        // address to outlast it.
        sQuoteMap->InsertOrUpdate(bqDependentCString(tag), &row.mQuotes);
      }
    }
  }
  return *sQuoteMap;
}

// The table stores pointers, so Lookup yields a pointer to a pointer; null here means that the tag
// has no entry.
const QuoteSet* Find(const bqACString& aTag) {
  const QuoteSet* const* found = Map().Lookup(aTag);
  return found ? *found : nullptr;
}

}  // namespace

const QuoteSet* QuotationMarksForLanguage(InternedAtom* aLanguage) {
  if (!aLanguage) return nullptr;
  bqCString text;
  aLanguage->ToUTF8String(text);
  // The full text is tried before parsing, so an exact entry needs no parse. It is also the only
  // way to reach "el-POLYTON", because the keys built below carry just a region or a script.
  if (const QuoteSet* exact = Find(text)) return exact;
  Locale tag;
  if (LocaleParser::TryParse(text.AsSpan(), tag).isErr()) return nullptr;
  // Builds "language-subtag" from the parsed tag and looks it up, which drops the other subtags:
  // "es-Latn-US" is found as "es-US".
  auto joined = [&](std::string_view aSecond) {
    bqCString key(tag.Language().Chars(), tag.Language().Length());
    key.AppendChar('-');
    key.AppendChars(aSecond.data(), aSecond.size());
    return Find(key);
  };
  if (tag.Region().Present()) {
    if (const QuoteSet* set = joined(tag.Region().View())) return set;
  }
  // The script must be tried before the bare language. "zh-Hant-TW" misses as a whole and as
  // "zh-TW", then matches "zh-Hant" with its corner brackets; going straight to "zh" would give
  // curly quotes.
  if (tag.Script().Present()) {
    if (const QuoteSet* set = joined(tag.Script().View())) return set;
  }
  // The last resort, and the usual one for regional tags without an entry of their own: "de-AT"
  // ends here as "de". Null if the language is not listed either.
  return Find(bqCString(tag.Language().Chars(), tag.Language().Length()));
}

}  // namespace halvane::intl
