// Exception lists of URL-classifier features: entries that exempt a resource URL from a
// feature's blocking, optionally only under certain top-level pages, only in private browsing or
// only for certain content-blocking categories. The exception-list service builds a list once
// and hands it to the feature, which replaces its whole list on each update; afterwards lists
// and entries are only read. Main thread.
#ifndef VAZAZAR_URL_CLASSIFIER_URLCLASSIFIEREXCEPTIONLIST_H_
#define VAZAZAR_URL_CLASSIFIER_URLCLASSIFIEREXCEPTIONLIST_H_

#include <map>
#include <optional>
#include <string>

#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/url-classifier/UrlClassifierInterfaces.h"

namespace halvane::net {

// A web-extension match pattern ("<scheme>://<host><path>"): scheme "*" (http, https, ws, wss)
// or one scheme, host "*", "*.<domain>" (the domain and its subdomains) or one host, and a path
// in which "*" matches any run of characters; "<all_urls>" matches every URL of those schemes
// and "file". Hosts compare without letter case. Stands in for the extension policies' matcher
// until that lands; both option flags (path ignoring, scheme restriction) are off here.
class UrlMatchPattern {
 public:
  // BQ_ERROR_INVALID_ARG for text that is not a pattern.
  static bqresult Parse(const bqACString& aPattern, std::optional<UrlMatchPattern>& aResult);
  bool Matches(bqIURI* aURI) const;

 private:
  bool mAllURLs = false;
  std::string mScheme;  // "*" for the web schemes
  bool mAnyHost = false;
  bool mSubdomains = false;
  std::string mHost;  // lower case
  std::string mPath;  // with its "*" wildcards
};

class UrlClassifierExceptionListEntry final : public bqIUrlClassifierExceptionListEntry {
  BQ_DECL_ISUPPORTS
 public:
  UrlClassifierExceptionListEntry() = default;

  bqresult Init(uint8_t aCategory, const bqACString& aUrlPattern,
                const bqACString& aTopLevelUrlPattern, bool aIsPrivateBrowsingOnly,
                const bqCStringArray& aFilterContentBlockingCategories,
                const bqCStringArray& aClassifierFeatures) override;
  bqresult Matches(bqIURI* aURI, bqIURI* aTopLevelURI, bool aIsPrivateBrowsing,
                   bool* aResult) override;
  bqresult GetCategory(uint8_t* aCategory) override;
  bqresult GetUrlPattern(bqACString& aPattern) override;
  bqresult GetTopLevelUrlPattern(bqACString& aPattern) override;
  bqresult GetIsPrivateBrowsingOnly(bool* aResult) override;
  bqresult GetFilterContentBlockingCategories(bqCStringArray& aCategories) override;
  bqresult GetClassifierFeatures(bqCStringArray& aFeatures) override;
  bqresult Describe(bqACString& aText) override;

 private:
  ~UrlClassifierExceptionListEntry() = default;

  uint8_t mCategory = CATEGORY_INTERNAL_PREF;
  bqCString mUrlPattern;
  bqCString mTopLevelUrlPattern;
  bool mIsPrivateBrowsingOnly = false;
  bqCStringArray mFilterContentBlockingCategories;
  bqCStringArray mClassifierFeatures;
  std::optional<UrlMatchPattern> mMatcher;
  std::optional<UrlMatchPattern> mTopLevelMatcher;
};

class UrlClassifierExceptionList final : public bqIUrlClassifierExceptionList {
  BQ_DECL_ISUPPORTS
 public:
  UrlClassifierExceptionList() = default;

  bqresult Init(const bqACString& aFeature) override;
  bqresult AddEntry(bqIUrlClassifierExceptionListEntry* aEntry) override;
  bqresult Matches(bqIURI* aURI, bqIURI* aTopLevelURI, bool aIsPrivateBrowsing,
                   bool* aResult) override;
  bqresult TestGetEntries(bqTArray<bqCOMPtr<bqIUrlClassifierExceptionListEntry>>& aOut) override;

  // The site a pattern is filed under: empty for an empty pattern; BQ_ERROR_INVALID_ARG when
  // the pattern has no host part; the effective-TLD service's error otherwise.
  static bqresult GetSiteFromPattern(const bqACString& aPattern, bqACString& aSite);

 private:
  using EntryMap = std::map<std::string, bqTArray<bqCOMPtr<bqIUrlClassifierExceptionListEntry>>>;
  ~UrlClassifierExceptionList() = default;
  static bool ExceptionListMatchesLoad(
      const bqTArray<bqCOMPtr<bqIUrlClassifierExceptionListEntry>>* aEntries, bqIURI* aURI,
      bqIURI* aTopLevelURI, bool aIsPrivateBrowsing);

  bqCString mFeature;
  EntryMap mEntriesByTopLevelSite;
  EntryMap mEntriesByURLSite;
};

// The component constructors of "@halvane/url-classifier/exception-list;1" and
// "@halvane/url-classifier/exception-list-entry;1".
bqresult CreateUrlClassifierExceptionList(const bqIID& aIID, void** aResult);
bqresult CreateUrlClassifierExceptionListEntry(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_URL_CLASSIFIER_URLCLASSIFIEREXCEPTIONLIST_H_
