// The operations that URL-classifier features and the classifiers share: annotating a channel
// with classification flags and content-blocking events, recording matched lists, marking
// blocked content, the protection gates, the pairwise entity-list URI (UrlClassifierCommon), and
// allow-listing, blocking with the channel classifier service's veto and priority lowering
// (ChannelClassifierUtils). All static; parent process, main thread.
#ifndef VAZAZAR_URL_CLASSIFIER_URLCLASSIFIERCOMMON_H_
#define VAZAZAR_URL_CLASSIFIER_URLCLASSIFIERCOMMON_H_

#include <stdint.h>

#include <vector>

#include "extensions/permissions/bqIPrincipal.h"
#include "vazazar/url-classifier/UrlClassifierInterfaces.h"

class bqILoadInfo;

namespace halvane::net {

// One row of a feature's prefix table: table names beginning with mPrefix give mFlag.
struct ClassificationPrefixFlag {
  const char* mPrefix;
  uint32_t mFlag;
};

enum class BlockDecision : uint32_t { Block = 0, Replace = 1, Allow = 2 };

// Whether the channel's load is private (its load info's private-browsing id).
bool ChannelUsesPrivateBrowsing(bqIChannel* aChannel);
bqCOMPtr<bqILoadInfo> LoadInfoOf(bqIChannel* aChannel);
// The content principal of the channel's URI with the load's private-browsing attribute; stands
// in for the script security manager's GetChannelURIPrincipal.
bqresult ChannelURIPrincipal(bqIChannel* aChannel, permissions::bqIPrincipal** aPrincipal);

class UrlClassifierCommon {
 public:
  static void AnnotateAndNotify(bqIChannel* aChannel, uint32_t aFlags, uint32_t aEvent);
  static void AnnotateQuietly(bqIChannel* aChannel, uint32_t aFlags);
  static void SetClassificationFlags(bqIChannel* aChannel, uint32_t aFlags, bool aIsThirdParty);
  static bool IsTrackingFlag(uint32_t aFlags, bool aIsPrivate);
  static bool IsSocialTrackingFlag(uint32_t aFlags);
  static bool IsImageOrMediaLoad(bqIChannel* aChannel);
  static uint32_t FlagsFromTables(const bqCStringArray& aTables,
                                  const std::vector<ClassificationPrefixFlag>& aPrefixes,
                                  uint32_t aDefaultFlag);
  static void JoinTables(const bqCStringArray& aTables, bqACString& aResult);
  static bqresult RecordMatchedTrackingInfo(bqIChannel* aChannel, const bqCStringArray& aTables,
                                            const bqCStringArray& aFullHashes);
  // An error code outside the blocking table stops the process.
  static bqresult MarkBlockedContent(bqIChannel* aChannel, bqresult aErrorCode,
                                     const bqACString& aList, const bqACString& aProvider,
                                     const bqACString& aFullHash);
  static bqresult GetTopLevelWindowURI(bqIChannel* aChannel, bqIURI** aURI);
  static void FindParentChannel(bqIChannel* aChannel, bqIParentChannel** aParent);
  static bool ShouldEnableProtectionForChannel(bqIChannel* aChannel);
  static bool ShouldProcessWithProtectionFeature(bqIChannel* aChannel);
  // Success with a null URI when the top-level page has no usable host.
  static bqresult CreatePairwiseEntityListURI(bqIChannel* aChannel, bqIURI** aURI);
  static bool IsClassifierBlockingError(bqresult aError);
  // The load-info blocking reason of a classifier error code; 0 outside the table.
  static uint32_t BlockingReasonOf(bqresult aError);
};

class ChannelClassifierUtils {
 public:
  // The reserved example host whose allow-listing "channelclassifier.allowlist_example" tests.
  static constexpr const char* kAllowListExampleHost = "allowlisted.example.com";

  static bool IsAllowListed(bqIChannel* aChannel);
  // Always succeeds; *aDecision says what happened to the channel.
  static bqresult MaybeBlockChannel(bqIChannel* aChannel, const bqACString& aFeatureName,
                                    const bqACString& aTables, bqresult aErrorCode,
                                    uint32_t aReplacedEvent, uint32_t aAllowedEvent,
                                    BlockDecision* aDecision);
  static void LowerPriorityHelper(bqIChannel* aChannel);
};

}  // namespace halvane::net

#endif  // VAZAZAR_URL_CLASSIFIER_URLCLASSIFIERCOMMON_H_
