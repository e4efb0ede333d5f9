/*
 * Decides whether a resource load is exempt from a feature's blocking, by filing entries under a
 * site and testing the few that share the load's site. An entry is set up with Init, which parses
 * its patterns into matchers, and then goes to AddEntry, which reads those patterns once to choose
 * one of two maps: by top-level site if the entry has a top-level pattern, by resource site
 * otherwise. Matches computes both sites of a load, looks up one bucket in each map and asks the
 * entries there in turn until one agrees. The keys on both sides come from the effective-TLD
 * service, so filing and lookup have to keep using it in the same way.
 */
#include "vazazar/url-classifier/UrlClassifierExceptionList.h"

#include <string_view>

#include "kelcom/components/bqComponentUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "vazazar/dns/bqIEffectiveTLDService.h"
#include "vazazar/url-classifier/UrlClassifierLog.h"

namespace halvane::net {

namespace {

// Changes only the bytes A to Z, whatever the locale is; other bytes, such as those of UTF-8 text,
// pass through as they are.
std::string Lower(std::string_view aText) {
  std::string out(aText);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Glob match where "*" stands for any run of characters; iterative, with one backtrack point.
bool GlobMatches(std::string_view aGlob, std::string_view aText) {
  size_t g = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < aText.size()) {
    // The star test comes before the literal comparison, so a "*" in the glob acts as a wildcard
    // even where the text itself has a "*" at that position.
    if (g < aGlob.size() && aGlob[g] == '*') {
      star = g++;
      mark = t;
    } else if (g < aGlob.size() && aGlob[g] == aText[t]) {
      ++g;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the latest star swallow one more character and retry what follows it. Earlier stars
      // need no second try, because the latest one can absorb whatever they would have.
      g = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  // Stars left over at the end match an empty run, so glob "/a*" accepts the text "/a".
  while (g < aGlob.size() && aGlob[g] == '*') {
    ++g;
  }
  return g == aGlob.size();
}

// Compares exactly, so the scheme has to be in lower case already; UrlMatchPattern::Matches passes
// it through Lower first.
bool IsWebScheme(std::string_view aScheme) {
  return aScheme == "http" || aScheme == "https" || aScheme == "ws" || aScheme == "wss";
}

// Appends to the text already in aOut; an empty list adds nothing, which Describe shows as "[]".
void JoinForDescribe(const bqCStringArray& aList, bqACString& aOut) {
  for (uint32_t i = 0; i < aList.Length(); ++i) {
    if (i) {
      aOut.AppendChars(", ", 2);
    }
    aOut.AppendString(aList[i]);
  }
}

bqresult GetETLDService(bqIEffectiveTLDService** aService) {
  return CallGetService("@halvane/network/effective-tld-service;1", aService);
}

}  // namespace

// ---- UrlMatchPattern --------------------------------------------------------------------------

bqresult UrlMatchPattern::Parse(const bqACString& aPattern,
                                std::optional<UrlMatchPattern>& aResult) {
  // Cleared first, so each error return below leaves the caller with no matcher rather than an
  // older one. The pattern is built in a local and moved out only when complete.
  aResult.reset();
  std::string_view text(aPattern.get(), aPattern.Length());
  UrlMatchPattern pattern;
  if (text == "<all_urls>") {
    pattern.mAllURLs = true;
    aResult = std::move(pattern);
    return BQ_OK;
  }
  // The scheme may not be empty: "://host/" has its separator at 0 and is refused, as is text with
  // no separator at all, which includes empty text.
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return BQ_ERROR_INVALID_ARG;
  }
  pattern.mScheme = Lower(text.substr(0, sep));
  // A "*" is accepted only as the entire scheme, so "*://" passes and "http*://" does not. The
  // range checks need just lower-case letters because the scheme was lowered above.
  for (char c : pattern.mScheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                    c == '.' || (c == '*' && pattern.mScheme.size() == 1);
    if (!ok) {
      return BQ_ERROR_INVALID_ARG;
    }
  }
  std::string_view rest = text.substr(sep + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return BQ_ERROR_INVALID_ARG;
  }
  std::string_view host = rest.substr(0, slash);
  pattern.mPath = std::string(rest.substr(slash));
  if (host == "*") {
    pattern.mAnyHost = true;
  } else {
    // "*.example.com" is stored as the host "example.com" plus the subdomain flag, so the
    // comparison in Matches needs no wildcard in the host.
    if (host.starts_with("*.")) {
      pattern.mSubdomains = true;
      host.remove_prefix(2);
    }
    if (host.find('*') != std::string_view::npos || (host.empty() && pattern.mScheme != "file")) {
      return BQ_ERROR_INVALID_ARG;
    }
    pattern.mHost = Lower(host);
  }
  aResult = std::move(pattern);
  return BQ_OK;
}

bool UrlMatchPattern::Matches(bqIURI* aURI) const {
  bqCString scheme, host, path;
  if (!aURI || BQ_FAILED(aURI->GetScheme(scheme))) {
    return false;
  }
  const std::string uriScheme = Lower(std::string_view(scheme.get(), scheme.Length()));
  if (mAllURLs) {
    return IsWebScheme(uriScheme) || uriScheme == "file";
  }
  // A "*" scheme stands for the web schemes only, so a "file" URL needs either its own pattern or
  // "<all_urls>".
  if (mScheme == "*" ? !IsWebScheme(uriScheme) : mScheme != uriScheme) {
    return false;
  }
  // A URL that has no host to give is treated as having an empty one, which lets a "file" pattern
  // with an empty host still match.
  if (BQ_FAILED(aURI->GetAsciiHost(host))) {
    host.Truncate();
  }
  const std::string uriHost = Lower(std::string_view(host.get(), host.Length()));
  if (!mAnyHost) {
    const bool sameHost = uriHost == mHost;
    // The character before the suffix has to be a dot. For the stored host "example.com" (11
    // characters), "a.example.com" has 13 and the dot at index 1, so it matches; "badexample.com"
    // has 14 and a "d" at index 2, so it does not.
    const bool subdomain = mSubdomains && uriHost.size() > mHost.size() &&
                           uriHost.ends_with(mHost) &&
                           uriHost[uriHost.size() - mHost.size() - 1] == '.';
    if (!sameHost && !subdomain) {
      return false;
    }
  }
  if (BQ_FAILED(aURI->GetPathQueryRef(path))) {
    return false;
  }
  std::string_view pathText(path.get(), path.Length());
  // The fragment takes no part in matching but the query does: "/a?x=1#top" is compared as
  // "/a?x=1", so a pattern path "/a" fails and "/a*" succeeds.
  if (const size_t hash = pathText.find('#'); hash != std::string_view::npos) {
    pathText = pathText.substr(0, hash);
  }
  return GlobMatches(mPath, pathText);
}

// ---- UrlClassifierExceptionListEntry ----------------------------------------------------------

BQ_IMPL_ISUPPORTS(UrlClassifierExceptionListEntry, bqIUrlClassifierExceptionListEntry)

namespace {

// A matcher error of the internal error-result kind (0x8070xxxx) is not handed out as such.
bqresult MatcherError(bqresult aRv) {
  // The mask drops the top bits, the failure bit among them: 0x8070xxxx shifted right by 16 is
  // 0x8070, and 0x8070 & 0x1FFF is 0x70.
  const uint32_t module = (static_cast<uint32_t>(aRv) >> 16) & 0x1FFF;
  return module == 0x70 ? static_cast<bqresult>(0x8053000B) : aRv;
}

}  // namespace

bqresult UrlClassifierExceptionListEntry::Init(uint8_t aCategory, const bqACString& aUrlPattern,
                                               const bqACString& aTopLevelUrlPattern,
                                               bool aIsPrivateBrowsingOnly,
                                               const bqCStringArray& aFilterCategories,
                                               const bqCStringArray& aClassifierFeatures) {
  // Rejected before anything is stored. The test relies on CATEGORY_CONVENIENCE being the highest
  // category value.
  if (aCategory > CATEGORY_CONVENIENCE) {
    return BQ_ERROR_INVALID_ARG;
  }
  mCategory = aCategory;
  mUrlPattern.AssignString(aUrlPattern);
  mTopLevelUrlPattern.AssignString(aTopLevelUrlPattern);
  mIsPrivateBrowsingOnly = aIsPrivateBrowsingOnly;
  mFilterContentBlockingCategories = CopyStringArray(aFilterCategories);
  mClassifierFeatures = CopyStringArray(aClassifierFeatures);
  // The strings and flags are already stored when a pattern fails to parse, so an entry whose Init
  // returned an error is only partly set up and must not be added to a list. An empty URL pattern
  // is an error too, unlike an empty top-level pattern.
  bqresult rv = UrlMatchPattern::Parse(mUrlPattern, mMatcher);
  if (BQ_FAILED(rv)) {
    return MatcherError(rv);
  }
  // Clears the matcher of an earlier Init; otherwise an entry set up again without a top-level
  // pattern would stay bound to the old pages.
  mTopLevelMatcher.reset();
  if (!mTopLevelUrlPattern.IsEmpty()) {
    rv = UrlMatchPattern::Parse(mTopLevelUrlPattern, mTopLevelMatcher);
    if (BQ_FAILED(rv)) {
      return MatcherError(rv);
    }
  }
  return BQ_OK;
}

// Runs through gates, from cheap preference and flag tests to the pattern matches. A gate that
// does not hold returns BQ_OK with a false result, so an error code means bad arguments and not
// "no match".
bqresult UrlClassifierExceptionListEntry::Matches(bqIURI* aURI, bqIURI* aTopLevelURI,
                                                  bool aIsPrivateBrowsing, bool* aResult) {
  if (!aURI || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = false;
  const bool baseline = StaticPrefMirrors::privacy_trackingprotection_allow_list_baseline_enabled();
  const bool convenience =
      StaticPrefMirrors::privacy_trackingprotection_allow_list_convenience_enabled();
  // Convenience entries need both preferences: with baseline off and convenience on they stay
  // inactive. Entries of other categories do not depend on either one.
  if ((mCategory == CATEGORY_BASELINE && !baseline) ||
      (mCategory == CATEGORY_CONVENIENCE && !(baseline && convenience))) {
    return BQ_OK;
  }
  if (mIsPrivateBrowsingOnly && !aIsPrivateBrowsing) {
    return BQ_OK;
  }
  if (!mFilterContentBlockingCategories.IsEmpty()) {
    bqCString category;
    // The filter applies only when the category preference can be read and has a value; otherwise
    // the entry goes on as if it had no filter. Names are compared exactly.
    if (BQ_SUCCEEDED(Preferences::GetCStringInto("browser.contentblocking.category", category)) &&
        !category.IsEmpty()) {
      bool listed = false;
      for (const bqCString& filter : mFilterContentBlockingCategories) {
        listed = listed || filter == category;
      }
      if (!listed) {
        return BQ_OK;
      }
    }
  }
  // The matcher is empty until Init has succeeded in parsing the URL pattern, so a new entry
  // matches nothing.
  if (!mMatcher || !mMatcher->Matches(aURI)) {
    return BQ_OK;
  }
  // Without a top-level pattern the entry holds under every page. With one, a load that has no
  // top-level URI does not match.
  if (!mTopLevelMatcher) {
    *aResult = true;
    return BQ_OK;
  }
  *aResult = aTopLevelURI && mTopLevelMatcher->Matches(aTopLevelURI);
  return BQ_OK;
}

bqresult UrlClassifierExceptionListEntry::GetCategory(uint8_t* aCategory) {
  if (!aCategory) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aCategory = mCategory;
  return BQ_OK;
}

bqresult UrlClassifierExceptionListEntry::GetUrlPattern(bqACString& aPattern) {
  aPattern.AssignString(mUrlPattern);
  return BQ_OK;
}

bqresult UrlClassifierExceptionListEntry::GetTopLevelUrlPattern(bqACString& aPattern) {
  aPattern.AssignString(mTopLevelUrlPattern);
  return BQ_OK;
}

bqresult UrlClassifierExceptionListEntry::GetIsPrivateBrowsingOnly(bool* aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = mIsPrivateBrowsingOnly;
  return BQ_OK;
}

bqresult UrlClassifierExceptionListEntry::GetFilterContentBlockingCategories(
    bqCStringArray& aCategories) {
  aCategories = CopyStringArray(mFilterContentBlockingCategories);
  return BQ_OK;
}

bqresult UrlClassifierExceptionListEntry::GetClassifierFeatures(bqCStringArray& aFeatures) {
  aFeatures = CopyStringArray(mClassifierFeatures);
  return BQ_OK;
}

// Replaces the text in aText with a one-line form for the log, in which the two lists appear
// comma-separated in square brackets.
bqresult UrlClassifierExceptionListEntry::Describe(bqACString& aText) {
  aText.AssignLiteral("UrlClassifierExceptionListEntry(urlPattern='");
  aText.AppendString(mUrlPattern);
  aText.AppendChars("', topLevelUrlPattern='");
  aText.AppendString(mTopLevelUrlPattern);
  aText.AppendChars("', isPrivateBrowsingOnly=");
  aText.AppendChars(mIsPrivateBrowsingOnly ? "true" : "false");
  aText.AppendChars(", filterContentBlockingCategories=[");
  JoinForDescribe(mFilterContentBlockingCategories, aText);
  aText.AppendChars("], classifierFeatures=[");
  JoinForDescribe(mClassifierFeatures, aText);
  aText.AppendChars("])");
  return BQ_OK;
}

// ---- UrlClassifierExceptionList ---------------------------------------------------------------

BQ_IMPL_ISUPPORTS(UrlClassifierExceptionList, bqIUrlClassifierExceptionList)

bqresult UrlClassifierExceptionList::Init(const bqACString& aFeature) {
  mFeature.AssignString(aFeature);
  return BQ_OK;
}

bqresult UrlClassifierExceptionList::GetSiteFromPattern(const bqACString& aPattern,
                                                        bqACString& aSite) {
  aSite.Truncate();
  if (aPattern.IsEmpty()) {
    return BQ_OK;
  }
  // The first "://" followed by an optional "*." and a host part without "/" or "*".
  std::string_view text(aPattern.get(), aPattern.Length());
  std::string_view host;
  for (size_t at = text.find("://"); at != std::string_view::npos && host.empty();
       at = text.find("://", at + 1)) {
    std::string_view rest = text.substr(at + 3);
    if (rest.starts_with("*.")) {
      std::string_view afterWildcard = rest.substr(2);
      const size_t end = afterWildcard.find_first_of("/*");
      // A "/" or "*" directly after "*." leaves no host here; the code then falls through to the
      // plain case, which also yields an empty host and moves the loop on.
      if (end != 0) {
        host = afterWildcard.substr(0, end);
        break;
      }
    }
    host = rest.substr(0, rest.find_first_of("/*"));
  }
  if (host.empty()) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIEffectiveTLDService> etld;
  bqresult rv = GetETLDService(getter_AddRefs(etld));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return etld->GetSchemelessSiteFromHost(bqCString(host.data(), host.size()), aSite);
}

// Reads the patterns once, so the entry has to be set up before it is added; a later Init on it
// would not move it to another bucket. The list keeps a reference, and adding the same entry twice
// files it twice.
bqresult UrlClassifierExceptionList::AddEntry(bqIUrlClassifierExceptionListEntry* aEntry) {
  if (!aEntry) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCString urlPattern, topLevelPattern;
  bqresult rv = aEntry->GetUrlPattern(urlPattern);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = aEntry->GetTopLevelUrlPattern(topLevelPattern);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCString topSite;
  rv = GetSiteFromPattern(topLevelPattern, topSite);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // An empty site is fine only for an empty pattern. A pattern that yields no site could not be
  // found again by Matches, so it is refused.
  if (topLevelPattern.IsEmpty() != topSite.IsEmpty()) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The description is built only when debug logging is on, which saves the string work for each
  // entry added.
  if (HLV_LOG_TEST(gUrlClassifierLog, LogLevel::Debug)) {
    bqCString description;
    (void)aEntry->Describe(description);  // only for the log line
    HLV_LOG(gUrlClassifierLog, LogLevel::Debug, "UrlClassifierExceptionList::%s - Adding entry: %s",
            "virtual halvane::net::UrlClassifierExceptionList::AddEntry", description.get());
  }
  if (!topSite.IsEmpty()) {
    mEntriesByTopLevelSite[std::string(topSite.get(), topSite.Length())].AppendElement(
        bqCOMPtr<bqIUrlClassifierExceptionListEntry>(aEntry));
    return BQ_OK;
  }
  bqCString site;
  rv = GetSiteFromPattern(urlPattern, site);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (site.IsEmpty()) {
    return BQ_ERROR_INVALID_ARG;
  }
  mEntriesByURLSite[std::string(site.get(), site.Length())].AppendElement(
      bqCOMPtr<bqIUrlClassifierExceptionListEntry>(aEntry));
  return BQ_OK;
}

// A null bucket means that nothing is filed under the site. An entry that returns an error counts
// as not matching, so it does not keep later entries from being asked.
bool UrlClassifierExceptionList::ExceptionListMatchesLoad(
    const bqTArray<bqCOMPtr<bqIUrlClassifierExceptionListEntry>>* aEntries, bqIURI* aURI,
    bqIURI* aTopLevelURI, bool aIsPrivateBrowsing) {
  if (!aEntries) {
    return false;
  }
  for (const auto& entry : *aEntries) {
    bool matches = false;
    if (BQ_SUCCEEDED(entry->Matches(aURI, aTopLevelURI, aIsPrivateBrowsing, &matches)) && matches) {
      if (HLV_LOG_TEST(gUrlClassifierLog, LogLevel::Debug)) {
        bqCString description;
        (void)entry->Describe(description);  // only for the log line
        HLV_LOG(gUrlClassifierLog, LogLevel::Debug,
                "UrlClassifierExceptionList::%s - Exception list match found. entry: %s",
                "halvane::net::UrlClassifierExceptionList::ExceptionListMatchesLoad",
                description.get());
      }
      return true;
    }
  }
  return false;
}

bqresult UrlClassifierExceptionList::Matches(bqIURI* aURI, bqIURI* aTopLevelURI,
                                             bool aIsPrivateBrowsing, bool* aResult) {
  if (!aURI || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = false;
  static const char kFunction[] = "virtual halvane::net::UrlClassifierExceptionList::Matches";
  HLV_LOG(gUrlClassifierLog, LogLevel::Debug,
          "UrlClassifierExceptionList::%s - aURI: %s, aTopLevelURI: %s, aIsPrivateBrowsing: %d",
          kFunction, SpecForLog(aURI).get(), aTopLevelURI ? SpecForLog(aTopLevelURI).get() : "null",
          aIsPrivateBrowsing);
  bqCOMPtr<bqIEffectiveTLDService> etld;
  bqresult rv = GetETLDService(getter_AddRefs(etld));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCString topSite, site;
  // Without a top-level URI topSite stays empty. AddEntry files nothing under an empty top-level
  // site, so the lookup in that map then finds no bucket.
  if (aTopLevelURI) {
    rv = etld->GetSchemelessSite(aTopLevelURI, topSite);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  rv = etld->GetSchemelessSite(aURI, site);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Uses find and not operator[], which would add an empty bucket for each site looked up. The
  // top-level bucket is searched only when the URL-site bucket gave no match.
  auto find = [](EntryMap& aMap, const bqCString& aKey) {
    auto it = aMap.find(std::string(aKey.get(), aKey.Length()));
    return it == aMap.end() ? nullptr : &it->second;
  };
  *aResult = ExceptionListMatchesLoad(find(mEntriesByURLSite, site), aURI, aTopLevelURI,
                                      aIsPrivateBrowsing) ||
             ExceptionListMatchesLoad(find(mEntriesByTopLevelSite, topSite), aURI, aTopLevelURI,
                                      aIsPrivateBrowsing);
  if (!*aResult) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Debug, "%s - No match found", kFunction);
  }
  return BQ_OK;
}

bqresult UrlClassifierExceptionList::TestGetEntries(
    bqTArray<bqCOMPtr<bqIUrlClassifierExceptionListEntry>>& aOut) {
  // Appends to aOut without clearing it: first the entries filed by URL site, then those by
  // top-level site, with sites in sorted order and entries in the order they were added.
  for (const EntryMap* map : {&mEntriesByURLSite, &mEntriesByTopLevelSite}) {
    for (const auto& [site, entries] : *map) {
      for (const auto& entry : entries) {
        aOut.AppendElement(bqCOMPtr<bqIUrlClassifierExceptionListEntry>(entry));
      }
    }
  }
  return BQ_OK;
}

bqresult CreateUrlClassifierExceptionList(const bqIID& aIID, void** aResult) {
  // The local RefPtr holds the object during QueryInterface; if the interface is not supported,
  // the object is freed on return.
  RefPtr<UrlClassifierExceptionList> list = new UrlClassifierExceptionList();
  return list->QueryInterface(aIID, aResult);
}

bqresult CreateUrlClassifierExceptionListEntry(const bqIID& aIID, void** aResult) {
  RefPtr<UrlClassifierExceptionListEntry> entry = new UrlClassifierExceptionListEntry();
  return entry->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net
