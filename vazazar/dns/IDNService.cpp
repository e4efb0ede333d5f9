/*
 * Forwards host name conversions to the domain functions and judges whether a single label can be
 * shown as Unicode. CheckLabelSafety walks the label once and carries state from character to
 * character: the last script, the script mixture, the digit system, the previous and base
 * characters, and three look-alike states. A broken rule ends the walk at once with false, while
 * the look-alike states are judged only after the last character, because one distinctive
 * character can clear them.
 */
#include "vazazar/dns/IDNService.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/uset.h>
#include <unicode/uspoof.h>

#include <algorithm>

#include "intl/idna/DomainNames.h"
#include "kelcom/containers/bqCOMPtr.h"

namespace halvane::net {

namespace idnprefs {
namespace {
// Relaxed ordering is enough because each flag stands alone and publishes no other data.
std::atomic<bool> sShowPunycode{false};
std::atomic<bool> sPunycodeCyrillicConfusables{true};
}  // namespace
bool ShowPunycode() { return sShowPunycode.load(std::memory_order_relaxed); }
void SetShowPunycode(bool aValue) { sShowPunycode.store(aValue, std::memory_order_relaxed); }
bool PunycodeCyrillicConfusables() {
  return sPunycodeCyrillicConfusables.load(std::memory_order_relaxed);
}
void SetPunycodeCyrillicConfusables(bool aValue) {
  sPunycodeCyrillicConfusables.store(aValue, std::memory_order_relaxed);
}
}  // namespace idnprefs

namespace {

// The look-alike sets, each sorted for binary search.
template <size_t N>
struct CodePointSet {
  char32_t mMembers[N];
  constexpr explicit CodePointSet(const char32_t (&aMembers)[N]) : mMembers() {
    for (size_t i = 0; i < N; ++i) {
      mMembers[i] = aMembers[i];
    }
    // Sorting at compile time lets the tables below be written in any order; kSlashLike, for one,
    // lists 0x30CE before 0x30BD. Contains depends on it.
    std::sort(mMembers, mMembers + N);
  }
  bool Contains(char32_t aCodePoint) const {
    return std::binary_search(mMembers, mMembers + N, aCodePoint);
  }
};

constexpr char32_t kSlashLike[] = {0x30CE, 0x30BD, 0x30BE, 0x30F3, 0x4E36, 0x4E40, 0x4E41, 0x4E3F};
constexpr char32_t kLatinLikeCJK[] = {0x4E00, 0x3127, 0x4E28, 0x4E5B, 0x4E03, 0x4E05, 0x5341,
                                      0x3007, 0x3112, 0x311A, 0x311F, 0x3128, 0x3129, 0x3108,
                                      0x31BA, 0x31B3, 0x5DE5, 0x31B2, 0x8BA0, 0x4E01};
constexpr char32_t kDigitLike[] = {0x03B8, 0x0968, 0x09E8, 0x0A68, 0x0AE8, 0x0CE9, 0x0577, 0x0437,
                                   0x0499, 0x04E1, 0x0909, 0x0993, 0x0A24, 0x0A69, 0x0AE9, 0x0C69,
                                   0x1012, 0x10D5, 0x10DE, 0x0A5C, 0x10D9, 0x0A6B, 0x4E29, 0x3110,
                                   0x0573, 0x09EA, 0x0A6A, 0x0B6B, 0x0AED, 0x0B68, 0x0C68};
constexpr char32_t kCyrillicConfusables[] = {
    0x0430, 0x044B, 0x0441, 0x0501, 0x0435, 0x050D, 0x04BB, 0x0456, 0x044E, 0x043A,
    0x0458, 0x04CF, 0x043C, 0x043E, 0x0440, 0x0517, 0x051B, 0x0455, 0x051D, 0x0445,
    0x0443, 0x044A, 0x044C, 0x04BD, 0x043F, 0x0433, 0x0475, 0x0461};
constexpr char32_t kThaiConfusables[] = {0x0E1A, 0x0E1E, 0x0E1F, 0x0E23, 0x0E40, 0x0E41, 0x0E50};

constexpr CodePointSet sSlashLike(kSlashLike);
constexpr CodePointSet sLatinLikeCJK(kLatinLikeCJK);
constexpr CodePointSet sDigitLike(kDigitLike);
constexpr CodePointSet sCyrillic(kCyrillicConfusables);
constexpr CodePointSet sThai(kThaiConfusables);
static_assert(sizeof(kSlashLike) / 4 == 8 && sizeof(kLatinLikeCJK) / 4 == 20 &&
              sizeof(kDigitLike) / 4 == 31 && sizeof(kCyrillicConfusables) / 4 == 28 &&
              sizeof(kThaiConfusables) / 4 == 7);

constexpr int kNoScript = -1;

// Script classes of the mixed-script check, and its transition table.
enum ScriptClass {
  // The enumerator values are both column numbers and starting states of kTransitions, so
  // reordering them breaks the table.
  kBopomofo,
  kCyrillicClass,
  kGreek,
  kHangul,
  kHan,
  kHiragana,
  kKatakana,
  kLatin,
  kOther
};
constexpr int kUnset = -1;
constexpr int kFailure = 13;
// Rows are states, columns are script classes. States 0 to 8 mean one class so far; 9 is a mix of
// Han, Hiragana, Katakana and Latin, 10 of Bopomofo, Han and Latin, 11 of Hangul, Han and Latin,
// and 12 of Han and Latin. For example Latin (7) then Han gives 12, Hiragana then gives 9, and
// Hangul after that gives 13. State 13 has no row, so a caller must stop there.
constexpr int8_t kTransitions[13][9] = {
    {0, 13, 13, 13, 10, 13, 13, 10, 13},  {13, 1, 13, 13, 13, 13, 13, 13, 13},
    {13, 13, 2, 13, 13, 13, 13, 13, 13},  {13, 13, 13, 3, 11, 13, 13, 11, 13},
    {10, 13, 13, 11, 4, 9, 9, 12, 13},    {13, 13, 13, 13, 9, 5, 9, 9, 13},
    {13, 13, 13, 13, 9, 9, 6, 9, 13},     {10, 13, 13, 11, 12, 9, 9, 7, 8},
    {13, 13, 13, 13, 13, 13, 13, 8, 13},  {13, 13, 13, 13, 9, 9, 9, 9, 13},
    {10, 13, 13, 13, 10, 13, 13, 10, 13}, {13, 13, 13, 11, 11, 13, 13, 11, 13},
    {10, 13, 13, 11, 12, 9, 9, 12, 13},
};

int ClassOf(int aScript) {
  switch (aScript) {
    case USCRIPT_BOPOMOFO:
      return kBopomofo;
    case USCRIPT_CYRILLIC:
      return kCyrillicClass;
    case USCRIPT_GREEK:
      return kGreek;
    case USCRIPT_HANGUL:
      return kHangul;
    case USCRIPT_HAN:
      return kHan;
    case USCRIPT_HIRAGANA:
      return kHiragana;
    case USCRIPT_KATAKANA:
      return kKatakana;
    case USCRIPT_LATIN:
      return kLatin;
    default:
      return kOther;
  }
}

// True when the combination became illegal.
bool AdvanceScriptCombination(int& aState, int aClass) {
  // The first script is accepted whatever it is, so a label written wholly in one kOther script
  // passes.
  if (aState == kUnset) {
    aState = aClass;
    return false;
  }
  aState = kTransitions[aState][aClass];
  // Reaching kOther by a transition means Latin was mixed with a kOther script, which is as
  // illegal as kFailure.
  return aState == kFailure || aState == kOther;
}

int ScriptOf(char32_t aCodePoint) {
  UErrorCode error = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(UChar32(aCodePoint), &error);
  return U_FAILURE(error) ? USCRIPT_INVALID_CODE : int(script);
}

// UTS #39 identifier status: Allowed (the recommended and inclusion sets) or Restricted.
bool IsRestricted(char32_t aCodePoint) {
  // Built once on first use and kept for the life of the process; freezing makes it fit for
  // concurrent reads. If ICU cannot supply the sets, it stays empty and every code point counts as
  // restricted.
  static const USet* const sAllowed = [] {
    UErrorCode error = U_ZERO_ERROR;
    USet* allowed = uset_openEmpty();
    const USet* recommended = uspoof_getRecommendedSet(&error);
    const USet* inclusion = uspoof_getInclusionSet(&error);
    if (U_SUCCESS(error)) {
      uset_addAll(allowed, recommended);
      uset_addAll(allowed, inclusion);
    }
    uset_freeze(allowed);
    return allowed;
  }();
  return !uset_contains(sAllowed, UChar32(aCodePoint));
}

int DecimalDigitValue(char32_t aCodePoint) {
  const int type = u_getIntPropertyValue(UChar32(aCodePoint), UCHAR_NUMERIC_TYPE);
  if (type != U_NT_DECIMAL && type != U_NT_DIGIT) {
    return -1;
  }
  return int(u_getNumericValue(UChar32(aCodePoint)));
}

bool IsASCIIDigit(char32_t aCodePoint) { return aCodePoint >= '0' && aCodePoint <= '9'; }

// Matches the whole text and is case-sensitive, so callers need lower-case input: "catx" and "CAT"
// both differ from "cat".
bool Equals(std::span<const char32_t> aText, const char* aASCII) {
  size_t i = 0;
  for (; aASCII[i]; ++i) {
    if (i >= aText.size() || aText[i] != char32_t(static_cast<unsigned char>(aASCII[i]))) {
      return false;
    }
  }
  return i == aText.size();
}

bool IsCJKScript(int aScript) {
  return aScript == USCRIPT_BOPOMOFO || aScript == USCRIPT_HAN || aScript == USCRIPT_HIRAGANA ||
         aScript == USCRIPT_KATAKANA;
}

}  // namespace

IDNService::IDNService() { FillDefaultIDNBlocklist(mBlocklist); }

bqresult IDNService::Create(const bqIID& aIID, void** aResult) {
  // The count starts at 0. The local reference keeps the object alive across QueryInterface, which
  // adds the caller's own, and destroys the object if the interface is refused.
  RefPtr<IDNService> service = new IDNService();
  return service->QueryInterface(aIID, aResult);
}

bqresult IDNService::QueryInterface(const bqIID& aIID, void** aResult) {
  if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIIDNService::kIID)) {
    AddRef();
    *aResult = static_cast<bqIIDNService*>(this);
    return BQ_OK;
  }
  *aResult = nullptr;
  return BQ_NOINTERFACE;
}

uint32_t IDNService::AddRef() {
  return uint32_t(mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t IDNService::Release() {
  const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    // Setting the count back to 1 keeps a nested AddRef and Release pair during destruction from
    // reaching 0 and deleting twice.
    mRefCnt.store(1, std::memory_order_relaxed);
    delete this;
  }
  return uint32_t(count);
}

bqresult IDNService::DomainToASCII(const bqACString& aInput, bqACString& aResult) {
  return domain_to_ascii(&aInput, false, &aResult);
}
bqresult IDNService::ConvertUTF8toACE(const bqACString& aInput, bqACString& aResult) {
  return domain_to_ascii(&aInput, true, &aResult);
}
// The display conversion has one deny list (the URL's and '"', '*'), so both modes share it.
bqresult IDNService::DomainToDisplay(const bqACString& aInput, bqACString& aResult) {
  // The call also produces the ASCII form, which is dropped here.
  bqAutoCString ascii;
  return domain_to_display_and_ascii(&aInput, &aResult, &ascii);
}
bqresult IDNService::ConvertToDisplayIDN(const bqACString& aInput, bqACString& aResult) {
  bqAutoCString ascii;
  return domain_to_display_and_ascii(&aInput, &aResult, &ascii);
}
bqresult IDNService::ConvertACEtoUTF8(const bqACString& aInput, bqACString& aResult) {
  return domain_to_unicode(&aInput, true, &aResult);
}

bool IDNService::CheckLabelSafety(std::span<const char32_t> aLabel,
                                  std::span<const char32_t> aTLD) const {
  if (idnprefs::ShowPunycode()) {
    return false;
  }
  if (!mBlocklist.IsEmpty()) {
    for (char32_t ch : aLabel) {
      if (IsBlocked(mBlocklist, ch)) {
        return false;
      }
    }
  }
  // A TLD still in Punycode form keeps the label in ASCII too.
  if (aTLD.size() >= 4 && aTLD[0] == 'x' && aTLD[1] == 'n' && aTLD[2] == '-' && aTLD[3] == '-') {
    return false;
  }
  // The three look-alike states share one code: 1 means nothing decisive seen, 2 means only
  // look-alikes so far, 0 means cleared for good. Starting at 0 switches the check off, as for
  // these TLDs.
  int cyrillicState = 1;
  for (const char* tld : {"bg", "by", "kz", "ru", "su", "ua", "uz", "pyc"}) {
    if (Equals(aTLD, tld)) {
      cyrillicState = 0;
    }
  }
  int thaiState = Equals(aTLD, "th") ? 0 : 1;
  int digitState = 1;
  bool tldHasCyrillic = false;
  bool tldHasThai = false;
  // A TLD that itself contains Cyrillic or Thai turns off the look-alike check for that script,
  // whose state then stays at its start value.
  for (char32_t ch : aTLD) {
    const int script = ScriptOf(ch);
    tldHasCyrillic = tldHasCyrillic || script == USCRIPT_CYRILLIC;
    tldHasThai = tldHasThai || script == USCRIPT_THAI;
  }
  if (aLabel.empty()) {
    return true;
  }
  int combination = kUnset;
  int lastScript = kNoScript;
  char32_t prev = 0;
  char32_t baseChar = 0;
  char32_t savedZero = 0;
  for (size_t i = 0; i < aLabel.size(); ++i) {
    const char32_t ch = aLabel[i];
    const bool hasNext = i + 1 < aLabel.size();
    const char32_t next = hasNext ? aLabel[i + 1] : 0;
    const int nextScript = hasNext ? ScriptOf(next) : kNoScript;
    if (IsRestricted(ch)) {
      return false;
    }
    const int script = ScriptOf(ch);
    // Common and Inherited characters, such as digits, hyphens and many combining marks, neither
    // change the mixture nor replace lastScript, so a mark is still compared with the script of
    // the letter before it.
    const bool significant = script != USCRIPT_COMMON && script != USCRIPT_INHERITED;
    if (significant && script != lastScript &&
        AdvanceScriptCombination(combination, ClassOf(script))) {
      return false;
    }
    // The prolonged sound mark needs kana before it. At the start of a label lastScript is
    // kNoScript, so it cannot open one.
    if (ch == 0x30FC && lastScript != USCRIPT_HIRAGANA && lastScript != USCRIPT_KATAKANA) {
      return false;
    }
    // These Hiragana letters look nearly the same as Katakana 0x30D8 to 0x30DA, so neither group
    // may touch the other script.
    if (ch >= 0x3078 && ch <= 0x307A &&
        (lastScript == USCRIPT_KATAKANA || nextScript == USCRIPT_KATAKANA)) {
      return false;
    }
    if (ch >= 0x30D8 && ch <= 0x30DA &&
        (lastScript == USCRIPT_HIRAGANA || nextScript == USCRIPT_HIRAGANA)) {
      return false;
    }
    if ((ch == 0x30FD || ch == 0x30FE) && lastScript != USCRIPT_KATAKANA) {
      return false;
    }
    // A slash look-alike passes only with kana or Han on at least one side, or as the whole label.
    // lastScript still describes the text before ch, since it is updated at the end of the loop.
    if (sSlashLike.Contains(ch) &&
        !(nextScript == USCRIPT_HIRAGANA || nextScript == USCRIPT_KATAKANA ||
          nextScript == USCRIPT_HAN || aLabel.size() < 2 || lastScript == USCRIPT_KATAKANA ||
          lastScript == USCRIPT_HAN || lastScript == USCRIPT_HIRAGANA)) {
      return false;
    }
    if (ch == 0x30FB) {
      if (lastScript == USCRIPT_LATIN || nextScript == USCRIPT_LATIN) {
        return false;
      }
    } else if (ch >= 0x0300 && ch <= 0x0339) {
      // These combining marks belong on Latin, Greek or Cyrillic letters only.
      if (lastScript != USCRIPT_LATIN && lastScript != USCRIPT_GREEK &&
          lastScript != USCRIPT_CYRILLIC) {
        return false;
      }
      // An extra dot above is hard to notice on i and j, and makes l resemble i.
      if (ch == 0x0307 && (prev == 'i' || prev == 'j' || prev == 'l')) {
        return false;
      }
    } else if (ch == 0x00B7) {
      // The middle dot is accepted only between two l's under "cat", as in "col·lega".
      if (!Equals(aTLD, "cat") || prev != 'l' || !hasNext || next != 'l') {
        return false;
      }
    } else if (ch == 0x00F0 || ch == 0x00FE) {
      if (!Equals(aTLD, "fo") && !Equals(aTLD, "is")) {
        return false;
      }
    } else if (ch == 0x0259) {
      if (!Equals(aTLD, "az")) {
        return false;
      }
    } else if (ch == 0x02BB || ch == 0x02BC) {
      return false;
    }
    // ASCII digits leave the state alone: '1' keeps 1, a following 0x0437 makes it 2, and a later
    // 'a' clears it to 0.
    if (digitState != 0 && !IsASCIIDigit(ch)) {
      digitState = sDigitLike.Contains(ch) ? 2 : 0;
    }
    if (!tldHasCyrillic && cyrillicState != 0 && script == USCRIPT_CYRILLIC) {
      // For 0x0441 0x043E the state becomes 2; a following 0x0436, which is not in the set, clears
      // it.
      cyrillicState = sCyrillic.Contains(ch) ? 2 : 0;
    } else if (!tldHasThai && thaiState != 0 && script == USCRIPT_THAI) {
      thaiState = sThai.Contains(ch) ? 2 : 0;
    }
    if (sLatinLikeCJK.Contains(ch)) {
      // A CJK character resembling a Latin letter or a stroke needs CJK text, an ASCII digit or
      // the label's edge on each side. 0x4E00 before 'a' is refused, before '1' it is fine.
      if (prev != 0 && !IsCJKScript(lastScript) && !IsASCIIDigit(prev)) {
        return false;
      }
      if (!IsCJKScript(nextScript) && hasNext && !IsASCIIDigit(next)) {
        return false;
      }
    }
    const int8_t category = u_charType(UChar32(ch));
    if (category == U_NON_SPACING_MARK) {
      // The same mark twice in a row would be drawn over itself and go unnoticed.
      if (prev != 0 && prev == ch) {
        return false;
      }
      if (lastScript != kNoScript) {
        UErrorCode error = U_ZERO_ERROR;
        UScriptCode extensions[32];
        const int32_t count = uscript_getScriptExtensions(UChar32(ch), extensions, 32, &error);
        if (U_FAILURE(error)) {
          return false;
        }
        // A lone Common or Inherited entry means the mark is not tied to particular scripts;
        // otherwise the preceding script must be listed.
        if (count > 1 ||
            (count == 1 && extensions[0] != USCRIPT_COMMON && extensions[0] != USCRIPT_INHERITED)) {
          if (std::find(extensions, extensions + count, UScriptCode(lastScript)) ==
              extensions + count) {
            return false;
          }
        }
      }
      // baseChar is not updated by nonspacing marks, so this also catches a mark stacked on
      // others: a dotless i with a mark above looks like an ordinary accented i.
      if (baseChar == 0x0131 && (ch == 0x031A || (ch >= 0x0300 && ch <= 0x0314))) {
        return false;
      }
    } else if (category == U_DECIMAL_DIGIT_NUMBER) {
      // Subtracting the value gives the zero of the digit's own system: 0x0967 has value 1 and
      // gives 0x0966, while '2' gives 0x0030. Differing zeros mean mixed digit systems.
      const char32_t zero = ch - char32_t(DecimalDigitValue(ch));
      if (savedZero == 0) {
        savedZero = zero;
      } else if (zero != savedZero) {
        return false;
      }
      baseChar = ch;
    } else {
      baseChar = ch;
    }
    if (significant) {
      lastScript = script;
    }
    prev = ch;
  }
  if (digitState == 2) {
    return false;
  }
  // A label whose Cyrillic letters are all look-alikes is refused only while the pref is on; the
  // Thai rule has no pref.
  return thaiState != 2 && (cyrillicState != 2 || !idnprefs::PunycodeCyrillicConfusables());
}

}  // namespace halvane::net
