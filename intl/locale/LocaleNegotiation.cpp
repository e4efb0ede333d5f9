// Negotiation in steps over a working list of candidates: exact, available as a range, the
// requested with likely subtags, without variants, without region.
#include "intl/locale/LocaleNegotiation.h"

#include "intl/locale/LocaleDefaults.h"

namespace halvane::intl {

namespace {

// Reads language tags into a normalised form and matches requested locales against available ones.
// Requests are handled in order, each going through steps that grow looser, and a matched
// candidate leaves the working list, so it can't be chosen twice. The strategy decides how far
// this runs: Filtering collects matches from all steps, Lookup stops at the first match overall,
// and otherwise each request takes at most one. The default is considered last. Results carry the
// caller's own spelling, not the normalised one.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// "und" counts as no language, so it behaves like a missing part in matching.
bool HasLanguage(const Locale& aId) {
  return aId.Language().Present() && !aId.Language().EqualTo("und");
}

// mText points into the caller's available list, which must stay unchanged until the results have
// been copied.
struct Candidate {
  Locale mId;
  const bqCString* mText;
};

// Whether every part is equal, or missing on a side taken as a range.
bool Matches(const Locale& aCandidate, const Locale& aWanted, bool aCandidateAsRange,
             bool aWantedAsRange) {
  // A missing part is a wildcard just on a side taken as a range. With the candidate as range,
  // "en" matches a wanted "en-US", but candidate "en-US" does not match a wanted "en".
  auto part = [&](bool aCandidateHas, bool aWantedHas, bool aEqual) {
    return (aCandidateAsRange && !aCandidateHas) || (aWantedAsRange && !aWantedHas) || aEqual;
  };
  bool cl = HasLanguage(aCandidate), wl = HasLanguage(aWanted);
  bool languageEqual = (!cl && !wl) || (cl && wl && aCandidate.Language() == aWanted.Language());
  if (!part(cl, wl, languageEqual)) return false;
  if (!part(aCandidate.Script().Present(), aWanted.Script().Present(),
            aCandidate.Script() == aWanted.Script())) {
    return false;
  }
  if (!part(aCandidate.Region().Present(), aWanted.Region().Present(),
            aCandidate.Region() == aWanted.Region())) {
    return false;
  }
  return part(!aCandidate.Variants().IsEmpty(), !aWanted.Variants().IsEmpty(),
              aCandidate.Variants() == aWanted.Variants());
}

// Fills missing language, script or region from the likely-subtags data; true when it did.
bool AddLikely(Locale& aId) {
  // Works on a copy so that parts already present in aId are never replaced, and a failed lookup
  // leaves it untouched.
  Locale copy;
  copy.Language() = aId.Language();
  if (!HasLanguage(copy)) copy.Language().Set("und");
  copy.Script() = aId.Script();
  copy.Region() = aId.Region();
  if (copy.AddLikelySubtags().isErr()) return false;
  bool changed = false;
  if (!HasLanguage(aId) && HasLanguage(copy)) {
    aId.Language() = copy.Language();
    changed = true;
  }
  if (aId.Script().Missing() && copy.Script().Present()) {
    aId.Script() = copy.Script();
    changed = true;
  }
  if (aId.Region().Missing() && copy.Region().Present()) {
    aId.Region() = copy.Region();
    changed = true;
  }
  return changed;
}

bool SameId(const Locale& a, const Locale& b) {
  return HasLanguage(a) == HasLanguage(b) && (!HasLanguage(a) || a.Language() == b.Language()) &&
         a.Script() == b.Script() && a.Region() == b.Region() && a.Variants() == b.Variants();
}

}  // namespace

bool ReadLocaleTag(std::string_view aText, Locale& aId) {
  aId.Clear();
  // "mac" is too short for a variant subtag, so this tag is recognised by hand and stored as ja-JP
  // with the variant "macos".
  constexpr std::string_view kMac = "ja-jp-mac";
  if (aText.size() == kMac.size()) {
    bool mac = true;
    for (size_t i = 0; i < kMac.size(); ++i) mac &= Lower(aText[i]) == kMac[i];
    if (mac) {
      aId.Language().Set("ja");
      aId.Region().Set("JP");
      VariantSubtag macos;
      macos.Set("macos");
      aId.Variants().AppendElement(macos);
      return true;
    }
  }
  // Cuts a charset suffix: "en-US.UTF-8" is read as "en-US", and ".UTF-8" becomes empty and fails.
  size_t dot = aText.find('.');
  if (dot != std::string_view::npos) aText = aText.substr(0, dot);
  if (aText.empty()) return false;
  if (LocaleParser::TryParseBaseName(std::span<const char>(aText.data(), aText.size()), aId)
          .isErr()) {
    aId.Clear();
    return false;
  }
  // Fixed letter case lets callers compare parts directly with literals such as "GB" or "Hant".
  aId.Language().ToLowerCase();
  aId.Script().ToTitleCase();
  aId.Region().ToUpperCase();
  for (VariantSubtag& v : aId.Variants()) v.ToLowerCase();
  return true;
}

bool CanonicalizeLanguageId(bqACString& aTag) {
  Locale id;
  if (LocaleParser::TryParseBaseName(aTag.AsSpan(), id).isErr()) {
    // On failure the caller's text is overwritten too, so aTag no longer holds the input.
    aTag.AssignLiteral("und");
    return false;
  }
  id.Language().ToLowerCase();
  id.Script().ToTitleCase();
  id.Region().ToUpperCase();
  for (VariantSubtag& v : id.Variants()) v.ToLowerCase();
  id.ToString(aTag);
  return true;
}

bool LanguageIdIsRTL(const bqACString& aTag) {
  return locale_script_direction(aTag.BeginReading(), aTag.Length()) == 2;
}

}  // namespace halvane::intl

using namespace halvane::intl;

extern "C" void negotiate_locale_lists(const bqTArray<bqCString>* aRequested,
                                       const bqTArray<bqCString>* aAvailable,
                                       const bqACString* aDefault, uint8_t aStrategy,
                                       bqTArray<bqCString>* aResult) {
  const auto strategy = NegotiationStrategy(aStrategy);
  bqTArray<Locale> requested;
  for (const bqCString& text : *aRequested) {
    Locale id;
    if (ReadLocaleTag({text.get(), text.Length()}, id)) requested.AppendElement(std::move(id));
  }
  bqTArray<Candidate> working;
  for (const bqCString& text : *aAvailable) {
    Candidate candidate{Locale(), &text};
    if (ReadLocaleTag({text.get(), text.Length()}, candidate.mId)) {
      working.AppendElement(std::move(candidate));
    }
  }
  Locale defaultId;
  const bool hasDefault =
      aDefault && ReadLocaleTag({aDefault->BeginReading(), aDefault->Length()}, defaultId);

  bqTArray<Candidate> supported;
  // One step: moves the matching candidates over; true when it chose any.
  auto test = [&](const Locale& aWanted, bool aCandidateAsRange, bool aWantedAsRange) {
    bool chose = false;
    // After a removal the next candidate sits at index i, so the index moves on just when nothing
    // was taken.
    for (uint32_t i = 0; i < working.Length();) {
      if (strategy != NegotiationStrategy::Filtering && chose) break;
      if (Matches(working[i].mId, aWanted, aCandidateAsRange, aWantedAsRange)) {
        supported.AppendElement(std::move(working[i]));
        working.RemoveElementAt(i);
        chose = true;
      } else {
        ++i;
      }
    }
    return chose;
  };

  bool lookupDone = false;
  for (const Locale& wanted : requested) {
    // The steps below alter the request, so they work on a copy.
    Locale w;
    w.Language() = wanted.Language();
    w.Script() = wanted.Script();
    w.Region() = wanted.Region();
    w.Variants().AppendElements(wanted.Variants());
    // Returns true when negotiation goes on with the next requested identifier.
    auto after = [&](bool aChose) {
      if (!aChose) return false;
      if (strategy == NegotiationStrategy::Lookup) lookupDone = true;
      return strategy != NegotiationStrategy::Filtering;
    };
    if (after(test(w, false, false)) || lookupDone) {
      if (lookupDone) break;
      continue;
    }
    if (after(test(w, true, false)) || lookupDone) {
      if (lookupDone) break;
      continue;
    }
    if (!HasLanguage(w)) continue;
    // Without new parts the test would repeat the previous step. "en" becomes en-Latn-US here and
    // can now match "en-US".
    if (AddLikely(w)) {
      if (after(test(w, true, false)) || lookupDone) {
        if (lookupDone) break;
        continue;
      }
    }
    w.Variants().Clear();
    if (after(test(w, true, true)) || lookupDone) {
      if (lookupDone) break;
      continue;
    }
    // Dropping the region lets the likely one take its place: "en-CA" has become en-Latn-CA, turns
    // into en-Latn-US and matches "en-US".
    w.Region().Clear();
    if (AddLikely(w)) {
      if (after(test(w, true, false)) || lookupDone) {
        if (lookupDone) break;
        continue;
      }
    }
    // Removes the region just filled in, so that any region will do: "en-CA" can finally match
    // "en-GB".
    w.Region().Clear();
    if (after(test(w, true, true)) || lookupDone) {
      if (lookupDone) break;
      continue;
    }
  }

  for (const Candidate& c : supported) aResult->AppendElement(*c.mText);
  if (!hasDefault) return;
  bool appendDefault;
  // Lookup uses the default only when nothing matched; the others add it unless it was already
  // chosen. It need not be in the available list.
  if (strategy == NegotiationStrategy::Lookup) {
    appendDefault = supported.IsEmpty();
  } else {
    appendDefault = true;
    for (const Candidate& c : supported) {
      if (*c.mText == *aDefault && SameId(c.mId, defaultId)) appendDefault = false;
    }
  }
  if (appendDefault) aResult->AppendElement(bqCString(*aDefault));
}
