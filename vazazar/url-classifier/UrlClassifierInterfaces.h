// The interfaces of URL classification: the feature interface that the asynchronous classifier
// drives, exception lists, the channel classifier service with its blocked-channel object, the
// Safe-Browsing classifier's callback, and the faces of the HTTP channel and of its cache entry
// that the features read and set. Everything here is used on the parent's main thread.
//
// Where these depart from the full interfaces: the channel faces (classified channel, class of
// service, HTTP-internal, writable property bag, caching channel, cache entry, parent channel)
// hold only the operations URL classification calls, in their table order; the HTTP channels
// and the HTTP cache implement them when they land.
#ifndef VAZAZAR_URL_CLASSIFIER_URLCLASSIFIERINTERFACES_H_
#define VAZAZAR_URL_CLASSIFIER_URLCLASSIFIERINTERFACES_H_

#include <stdint.h>

#include "extensions/permissions/bqIPrincipal.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/ds/bqIPropertyBag.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqThread.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqIURI.h"

using bqCStringArray = bqTArray<bqCString>;

// A copy of a string array (arrays only move).
inline bqCStringArray CopyStringArray(const bqCStringArray& aSource) {
  bqCStringArray copy;
  // Copies element by element through the pointer and length, so the result owns its own strings
  // and later changes to the source don't reach it. An empty source has length 0 and gives an
  // empty array.
  copy.AppendElements(aSource.Elements(), aSource.Length());
  return copy;
}

// Content-blocking event codes (the STATE_* constants of the web progress listener).
namespace halvane::net::ContentBlockingEvent {
// Every code here is one distinct bit, so several outcomes can be ORed into one uint32_t and
// tested one by one. The values have to agree with the listener's constants; a free-looking gap
// such as 0x80 must be checked there before use.
inline constexpr uint32_t STATE_REPLACED_TRACKING_CONTENT = 0x10;
inline constexpr uint32_t STATE_ALLOWED_TRACKING_CONTENT = 0x20;
inline constexpr uint32_t STATE_BLOCKED_FINGERPRINTING_CONTENT = 0x40;
// The numeric order does not rank the levels: e-mail level 2 is 0x100 and level 1 is 0x800000,
// while for tracking level 1 is 0x2000 and level 2 is 0x100000. Test the bit, never compare sizes.
inline constexpr uint32_t STATE_LOADED_EMAILTRACKING_LEVEL_2_CONTENT = 0x100;
inline constexpr uint32_t STATE_ALLOWED_FINGERPRINTING_CONTENT = 0x200;
inline constexpr uint32_t STATE_LOADED_FINGERPRINTING_CONTENT = 0x400;
inline constexpr uint32_t STATE_BLOCKED_CRYPTOMINING_CONTENT = 0x800;
inline constexpr uint32_t STATE_BLOCKED_TRACKING_CONTENT = 0x1000;
inline constexpr uint32_t STATE_LOADED_LEVEL_1_TRACKING_CONTENT = 0x2000;
inline constexpr uint32_t STATE_BLOCKED_UNSAFE_CONTENT = 0x4000;
inline constexpr uint32_t STATE_BLOCKED_SOCIALTRACKING_CONTENT = 0x10000;
inline constexpr uint32_t STATE_LOADED_SOCIALTRACKING_CONTENT = 0x20000;
inline constexpr uint32_t STATE_LOADED_LEVEL_2_TRACKING_CONTENT = 0x100000;
inline constexpr uint32_t STATE_LOADED_CRYPTOMINING_CONTENT = 0x200000;
inline constexpr uint32_t STATE_BLOCKED_EMAILTRACKING_CONTENT = 0x400000;
inline constexpr uint32_t STATE_LOADED_EMAILTRACKING_LEVEL_1_CONTENT = 0x800000;
// Replaced and allowed codes exist here for tracking and fingerprinting alone; cryptomining,
// social tracking and e-mail tracking have just blocked and loaded codes.
inline constexpr uint32_t STATE_REPLACED_FINGERPRINTING_CONTENT = 0x8000000;
}  // namespace halvane::net::ContentBlockingEvent

// One exception: a URL pattern, a top-level URL pattern and conditions that narrow it. An entry is
// filled by Init and then handed to a list through AddEntry.
class bqIUrlClassifierExceptionListEntry : public bqISupports {
 public:
  // QueryInterface selects an interface by this id. Each interface needs its own, since a
  // duplicated id could return a pointer whose method table is a different one.
  BQ_DECLARE_STATIC_IID(
      {0x6b1c3f2e, 0x8a41, 0x4c57, {0x9d, 0x02, 0x3e, 0x71, 0xa4, 0x5b, 0xc9, 0x10}})
  static constexpr uint8_t CATEGORY_INTERNAL_PREF = 0;
  // Categories are plain numbers, not bits. CATEGORY_INTERNAL_PREF is 0, so a mask test could
  // never detect it; compare with ==.
  static constexpr uint8_t CATEGORY_BASELINE = 1;
  static constexpr uint8_t CATEGORY_CONVENIENCE = 2;

  // The two patterns share one type and so do the two arrays, so arguments swapped within either
  // pair still compile. Keep the order: load pattern before top-level pattern, blocking categories
  // before classifier features.
  virtual bqresult Init(uint8_t aCategory, const bqACString& aUrlPattern,
                        const bqACString& aTopLevelUrlPattern, bool aIsPrivateBrowsingOnly,
                        const bqCStringArray& aFilterContentBlockingCategories,
                        const bqCStringArray& aClassifierFeatures) = 0;
  // The answer is in *aResult; the returned bqresult tells only whether the call worked. The
  // arguments don't say which feature is asking, so a restriction to certain features has to be
  // applied by code that reads GetClassifierFeatures.
  virtual bqresult Matches(bqIURI* aURI, bqIURI* aTopLevelURI, bool aIsPrivateBrowsing,
                           bool* aResult) = 0;
  virtual bqresult GetCategory(uint8_t* aCategory) = 0;
  virtual bqresult GetUrlPattern(bqACString& aPattern) = 0;
  virtual bqresult GetTopLevelUrlPattern(bqACString& aPattern) = 0;
  virtual bqresult GetIsPrivateBrowsingOnly(bool* aResult) = 0;
  virtual bqresult GetFilterContentBlockingCategories(bqCStringArray& aCategories) = 0;
  virtual bqresult GetClassifierFeatures(bqCStringArray& aFeatures) = 0;
  virtual bqresult Describe(bqACString& aText) = 0;

 protected:
  // Protected, so a holder of an interface pointer cannot delete the object and has to drop its
  // reference instead. The other interfaces here follow the same pattern.
  ~bqIUrlClassifierExceptionListEntry() = default;
};

// The exceptions of one feature, named in Init and filled through AddEntry. Matches takes the same
// arguments as an entry's Matches, so a caller can put the question to the whole list at once.
class bqIUrlClassifierExceptionList : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0f5d7a63, 0x21c8, 0x4e9b, {0xb6, 0x4a, 0x58, 0x0c, 0x2f, 0xd1, 0x73, 0xe4}})
  virtual bqresult Init(const bqACString& aFeature) = 0;
  virtual bqresult AddEntry(bqIUrlClassifierExceptionListEntry* aEntry) = 0;
  virtual bqresult Matches(bqIURI* aURI, bqIURI* aTopLevelURI, bool aIsPrivateBrowsing,
                           bool* aResult) = 0;
  virtual bqresult TestGetEntries(bqTArray<bqCOMPtr<bqIUrlClassifierExceptionListEntry>>& aOut) = 0;

 protected:
  ~bqIUrlClassifierExceptionList() = default;
};

// Receives a complete list rather than a change to the previous one. UrlClassifierFeaturePrefBase
// implements this beside bqIUrlClassifierFeature, so the feature object is its own observer.
class bqIUrlClassifierExceptionListObserver : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x9c2e4d18, 0x57b0, 0x4f3a, {0x8e, 0x61, 0x0b, 0xd9, 0x3a, 0x24, 0x6f, 0x85}})
  virtual bqresult OnExceptionListUpdate(bqIUrlClassifierExceptionList* aList) = 0;

 protected:
  ~bqIUrlClassifierExceptionListObserver() = default;
};

// The exception-list service (a script component) as the features call it.
class bqIUrlClassifierExceptionListService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4ad0b6f1, 0x6e23, 0x4b87, {0xa0, 0x5c, 0x7f, 0x12, 0x98, 0xce, 0x35, 0x4b}})
  virtual bqresult RegisterAndRunExceptionListObserver(
      const bqACString& aFeature, const bqACString& aPrefName,
      bqIUrlClassifierExceptionListObserver* aObserver) = 0;
  // Takes no preference name: a registration is identified here by feature name and observer, so
  // pass the same pair that was registered.
  virtual bqresult UnregisterExceptionListObserver(
      const bqACString& aFeature, bqIUrlClassifierExceptionListObserver* aObserver) = 0;

 protected:
  ~bqIUrlClassifierExceptionListService() = default;
};

// GetURIForListType and GetTables supply what a lookup needs, and ProcessChannel takes its outcome
// as matched list names and hashes. LookupHostInPreferences covers hosts listed in preferences
// instead of tables.
class bqIUrlClassifierFeature : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa7f3e90c, 0x3d15, 0x4a2e, {0x8f, 0x47, 0xc2, 0x6b, 0x01, 0x9e, 0xd5, 0x38}})
  // ClassifierListType
  static constexpr uint8_t blocklist = 0;
  // List types and URI types are separate numberings that both travel as uint8_t. The value 1 is
  // valid in either, so the compiler cannot catch one passed for the other.
  static constexpr uint8_t entitylist = 1;
  // ClassifierURIType
  static constexpr uint8_t blocklistURI = 0;
  static constexpr uint8_t entitylistURI = 1;
  // A third URI type with no list type of its own, which is why GetURIForListType reports the URI
  // type separately instead of leaving callers to derive it from aListType.
  static constexpr uint8_t pairwiseEntitylistURI = 2;

  virtual bqresult GetName(bqACString& aName) = 0;
  // Fills the caller's array. For a feature that follows preferences this is a snapshot, which a
  // later preference change can make outdated.
  virtual bqresult GetTables(uint8_t aListType, bqCStringArray& aTables) = 0;
  virtual bqresult ContainsTable(const bqACString& aTable, uint8_t aListType, bool* aResult) = 0;
  // A host found in a preference belongs to no real table, so a match also needs a name to report
  // in aPrefTableName; FeaturePrefNames has a pseudo table name for each list type.
  virtual bqresult LookupHostInPreferences(const bqACString& aHost, uint8_t aListType,
                                           bqACString& aPrefTableName, bool* aResult) = 0;
  virtual bqresult GetExceptionList(bqIUrlClassifierExceptionList** aList) = 0;
  // Initialise *aShouldContinue and check the returned code before reading it:
  // UrlClassifierFeatureLookupOnly returns BQ_ERROR_NOT_IMPLEMENTED without writing it.
  virtual bqresult ProcessChannel(bqIChannel* aChannel, const bqCStringArray& aList,
                                  const bqCStringArray& aHashes, bool* aShouldContinue) = 0;
  // Features made only for table lookups return BQ_ERROR_NOT_IMPLEMENTED here and leave both
  // outputs untouched, so neither may be used after a failure.
  virtual bqresult GetURIForListType(bqIChannel* aChannel, uint8_t aListType, uint8_t* aURIType,
                                     bqIURI** aURI) = 0;

 protected:
  ~bqIUrlClassifierFeature() = default;
};

// Ties one URI to the feature and list that matched it. UrlClassifierFeatureLookupResult holds
// references to both objects, so they stay alive as long as the result does.
class bqIUrlClassifierFeatureResult : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x1e8a6c57, 0xb902, 0x4d6f, {0x93, 0x3d, 0x6a, 0xf0, 0x41, 0x7b, 0x22, 0xc9}})
  virtual bqresult GetUri(bqIURI** aURI) = 0;
  virtual bqresult GetFeature(bqIUrlClassifierFeature** aFeature) = 0;
  virtual bqresult GetList(bqACString& aList) = 0;

 protected:
  ~bqIUrlClassifierFeatureResult() = default;
};

// Describes a load that is about to be blocked and lets a listener answer with Replace or Allow.
class bqIUrlClassifierBlockedChannel : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd40b9e27, 0x0c6a, 0x4f1d, {0xbd, 0x58, 0x29, 0xe7, 0x64, 0x13, 0xa0, 0x7c}})
  static constexpr uint8_t TRACKING_PROTECTION = 0;
  // Reasons are consecutive numbers starting at 0, so 0 is a real reason and cannot mean "none".
  // E-mail tracking has no reason value of its own.
  static constexpr uint8_t SOCIAL_TRACKING_PROTECTION = 1;
  static constexpr uint8_t FINGERPRINTING_PROTECTION = 2;
  static constexpr uint8_t CRYPTOMINING_PROTECTION = 3;

  virtual bqresult GetReason(uint8_t* aReason) = 0;
  // Gives the tables as one string, unlike bqIUrlClassifierFeature::GetTables, which fills an
  // array.
  virtual bqresult GetTables(bqACString& aTables) = 0;
  virtual bqresult GetUrl(bqAString& aUrl) = 0;
  // Tab, channel and browser ids are different identifiers that share the type uint64_t, so a
  // mix-up compiles.
  virtual bqresult GetTabId(uint64_t* aTabId) = 0;
  virtual bqresult GetChannelId(uint64_t* aChannelId) = 0;
  virtual bqresult GetIsPrivateBrowsing(bool* aResult) = 0;
  virtual bqresult GetTopLevelUrl(bqAString& aUrl) = 0;
  virtual bqresult GetBrowserId(uint64_t* aBrowserId) = 0;
  virtual bqresult GetChannel(bqIChannel** aChannel) = 0;
  // The protection features carry a separate event code for each of these two answers,
  // mReplacedEvent and mAllowedEvent.
  virtual bqresult Replace() = 0;
  virtual bqresult Allow() = 0;

 protected:
  ~bqIUrlClassifierBlockedChannel() = default;
};

// Listeners are plain bqIObserver objects. RemoveListener takes the observer itself, so whoever
// adds one must keep its pointer to remove it.
class bqIChannelClassifierService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5f21c8ad, 0x74e3, 0x4b90, {0x81, 0x2f, 0xe6, 0x3c, 0x0d, 0x9a, 0x57, 0x16}})
  virtual bqresult AddListener(bqIObserver* aObserver) = 0;
  virtual bqresult RemoveListener(bqIObserver* aObserver) = 0;

 protected:
  ~bqIChannelClassifierService() = default;
};

// ---- Faces of the HTTP channel --------------------------------------------------------------

class bqIClassifiedChannel : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x70c4b1e9, 0x2f86, 0x4d3c, {0xa7, 0x15, 0x9b, 0x48, 0xe2, 0x0f, 0x6c, 0xd3}})
  static constexpr uint32_t CLASSIFIED_FINGERPRINTING = 0x1;
  static constexpr uint32_t CLASSIFIED_FINGERPRINTING_CONTENT = 0x2;
  static constexpr uint32_t CLASSIFIED_CRYPTOMINING = 0x4;
  static constexpr uint32_t CLASSIFIED_CRYPTOMINING_CONTENT = 0x8;
  static constexpr uint32_t CLASSIFIED_TRACKING = 0x10;
  static constexpr uint32_t CLASSIFIED_TRACKING_AD = 0x20;
  static constexpr uint32_t CLASSIFIED_TRACKING_ANALYTICS = 0x40;
  // Belongs to the basic and strict tracking masks but not to CLASSIFIED_ANY_SOCIAL_TRACKING,
  // which covers the separate SOCIALTRACKING bits.
  static constexpr uint32_t CLASSIFIED_TRACKING_SOCIAL = 0x80;
  static constexpr uint32_t CLASSIFIED_TRACKING_CONTENT = 0x100;
  static constexpr uint32_t CLASSIFIED_SOCIALTRACKING = 0x200;
  static constexpr uint32_t CLASSIFIED_SOCIALTRACKING_FACEBOOK = 0x400;
  static constexpr uint32_t CLASSIFIED_SOCIALTRACKING_LINKEDIN = 0x800;
  static constexpr uint32_t CLASSIFIED_SOCIALTRACKING_TWITTER = 0x1000;
  static constexpr uint32_t CLASSIFIED_EMAILTRACKING = 0x2000;
  static constexpr uint32_t CLASSIFIED_EMAILTRACKING_CONTENT = 0x4000;
  static constexpr uint32_t CLASSIFIED_CONSENTMANAGER = 0x8000;
  // Needs a 17th bit, so the flags don't fit in a uint16_t. This bit and the consent-manager bit
  // lie outside all three masks below.
  static constexpr uint32_t CLASSIFIED_ANTIFRAUD = 0x10000;
  // 0xF1 is 0x1 + 0x10 + 0x20 + 0x40 + 0x80: fingerprinting and the tracking kinds without the two
  // CONTENT bits. Cryptomining and e-mail tracking are in neither this mask nor the strict one.
  static constexpr uint32_t CLASSIFIED_ANY_BASIC_TRACKING = 0xF1;
  // Adds 0x2 and 0x100, the fingerprinting and tracking CONTENT bits, to the basic mask. Flags of
  // 0x100 alone give 0 against 0xF1 but 0x100 against 0x1F3, so they count as strict tracking
  // only.
  static constexpr uint32_t CLASSIFIED_ANY_STRICT_TRACKING = 0x1F3;
  // 0x1E00 is 0x200 + 0x400 + 0x800 + 0x1000. Testing 0x200 alone would overlook a channel that
  // carries just one of the network-specific bits.
  static constexpr uint32_t CLASSIFIED_ANY_SOCIAL_TRACKING = 0x1E00;

  virtual bqresult SetMatchedInfo(const bqACString& aList, const bqACString& aProvider,
                                  const bqACString& aFullHash) = 0;
  // Takes several lists with their hashes but no provider, whereas SetMatchedInfo records a single
  // list with one.
  virtual bqresult SetMatchedTrackingInfo(const bqCStringArray& aLists,
                                          const bqCStringArray& aFullHashes) = 0;
  // Returns a single word and does not tell whether it holds the first-party or the third-party
  // flags, which AddClassificationFlags keeps apart.
  virtual bqresult GetClassificationFlags(uint32_t* aFlags) = 0;

 protected:
  ~bqIClassifiedChannel() = default;
};

class bqIClassOfService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x1ccb58ec, 0x5e07, 0x4cf2, {0xb3, 0x0d, 0xaa, 0xb6, 0x5e, 0xa9, 0x02, 0x6b}})
  static constexpr uint32_t Leader = 0x1;
  static constexpr uint32_t Unblocked = 0x10;
  static constexpr uint32_t Throttleable = 0x20;
  static constexpr uint32_t UrgentStart = 0x40;
  static constexpr uint32_t TailForbidden = 0x400;

  virtual bqresult GetClassFlags(uint32_t* aFlags) = 0;
  // Replaces the whole word, while AddClassFlags and ClearClassFlags change just the given bits.
  // From 0x401, adding 0x20 gives 0x421; setting 0x20 would drop Leader and TailForbidden.
  virtual bqresult SetClassFlags(uint32_t aFlags) = 0;
  virtual bqresult ClearClassFlags(uint32_t aFlags) = 0;
  virtual bqresult AddClassFlags(uint32_t aFlags) = 0;

 protected:
  ~bqIClassOfService() = default;
};

// The engine-only operations of the HTTP channel's internal face that URL classification uses.
// AddClassificationFlags stands for the HTTP base channel's own operation of that name.
class bqIHttpChannelInternal : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x4e28263d, 0x1da7, 0x4b89, {0x9c, 0x3e, 0x51, 0xd6, 0x0f, 0x3a, 0xe8, 0x42}})
  // Cancels on behalf of the URL classifier; a suspended channel completes it when resumed.
  virtual bqresult CancelForURLClassifier(bqresult aErrorCode) = 0;
  // ORs the flags into the third-party or the first-party classification flags.
  virtual void AddClassificationFlags(uint32_t aFlags, bool aIsThirdParty) = 0;

 protected:
  ~bqIHttpChannelInternal() = default;
};

// One HTTP cache entry's metadata.
class bqICacheEntry : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x607c2a81, 0x43fe, 0x4d0b, {0x8a, 0x37, 0xf1, 0x95, 0x6c, 0x0d, 0x2e, 0xb4}})
  virtual bqresult GetMetaDataElement(const char* aKey, bqACString& aValue) = 0;
  // A null value removes the element.
  virtual bqresult SetMetaDataElement(const char* aKey, const char* aValue) = 0;

 protected:
  ~bqICacheEntry() = default;
};

class bqICachingChannel : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2b4e5c06, 0x9d71, 0x4e38, {0xb0, 0x2a, 0x67, 0xc3, 0x18, 0xfd, 0x4a, 0x95}})
  virtual bqresult IsFromCache(bool* aFromCache) = 0;
  // The token is typed as bare bqISupports, so reaching the metadata takes a QueryInterface to
  // bqICacheEntry.
  virtual bqresult GetCacheToken(bqISupports** aToken) = 0;

 protected:
  ~bqICachingChannel() = default;
};

// The parent-side actor of a content process's channel.
class bqIParentChannel : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x8d6a13f4, 0xc25b, 0x4a70, {0x9e, 0x81, 0x3f, 0x07, 0xb4, 0xd2, 0x59, 0x6e}})
  virtual bqresult SetClassifierMatchedInfo(const bqACString& aList, const bqACString& aProvider,
                                            const bqACString& aFullHash) = 0;
  // Takes strings where SetMatchedTrackingInfo takes arrays, so the lists and hashes have to be
  // joined before this call.
  virtual bqresult SetClassifierMatchedTrackingInfo(const bqACString& aLists,
                                                    const bqACString& aFullHashes) = 0;
  // Has the same arguments as AddClassificationFlags, so the flags set on the parent's channel can
  // be passed on with the same party.
  virtual bqresult NotifyClassificationFlags(uint32_t aFlags, bool aIsThirdParty) = 0;

 protected:
  ~bqIParentChannel() = default;
};

// ---- The Safe-Browsing classifier -----------------------------------------------------------

class bqIURIClassifierCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3f0b8ad2, 0x6c14, 0x4be7, {0xa9, 0x53, 0x0e, 0x72, 0xdd, 0x41, 0xb8, 0x6f}})
  virtual bqresult OnClassifyComplete(bqresult aErrorCode, const bqACString& aList,
                                      const bqACString& aProvider, const bqACString& aFullHash) = 0;

 protected:
  ~bqIURIClassifierCallback() = default;
};

// The Safe-Browsing classification of a principal (the classifier database service).
class bqIURIClassifier : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x26e1c04a, 0x8b5f, 0x4d19, {0xa4, 0x70, 0x5c, 0xe3, 0x0b, 0x97, 0x16, 0xdd}})
  // *aExpectCallback false: the callback will not be called.
  virtual bqresult Classify(halvane::permissions::bqIPrincipal* aPrincipal,
                            bqIURIClassifierCallback* aCallback, bool* aExpectCallback) = 0;
  // The provider comes before the list here, the reverse of OnClassifyComplete and SetMatchedInfo.
  // All three strings have one type, so forwarding them in the callback's order would compile and
  // report them swapped.
  virtual bqresult SendThreatHitReport(bqIChannel* aChannel, const bqACString& aProvider,
                                       const bqACString& aList, const bqACString& aFullHash) = 0;

 protected:
  ~bqIURIClassifier() = default;
};

#endif  // VAZAZAR_URL_CLASSIFIER_URLCLASSIFIERINTERFACES_H_
