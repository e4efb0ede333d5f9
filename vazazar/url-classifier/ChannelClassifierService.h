// The channel classifier service ("@halvane/url-classifier/channel-classifier-service;1"): lets
// privileged observers see a channel that a protection feature is about to block and let it
// load or have it replaced. A parent-process, main-thread singleton, created on first use and
// dropped at KelcomShutdownFinal (which releases every listener).
#ifndef VAZAZAR_URL_CLASSIFIER_CHANNELCLASSIFIERSERVICE_H_
#define VAZAZAR_URL_CLASSIFIER_CHANNELCLASSIFIERSERVICE_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/url-classifier/UrlClassifierCommon.h"

namespace halvane::net {

// One channel about to be blocked, as the listeners see it; lives for one decision (longer when
// a listener keeps it, but then Replace and Allow change nothing any more).
class BlockedChannelInfo final : public bqIUrlClassifierBlockedChannel {
  BQ_DECL_ISUPPORTS
 public:
  BlockedChannelInfo(bqIChannel* aChannel, uint8_t aReason, const bqACString& aTables);

  bqresult GetReason(uint8_t* aReason) override;
  bqresult GetTables(bqACString& aTables) override;
  bqresult GetUrl(bqAString& aUrl) override;
  bqresult GetTabId(uint64_t* aTabId) override;
  bqresult GetChannelId(uint64_t* aChannelId) override;
  bqresult GetIsPrivateBrowsing(bool* aResult) override;
  bqresult GetTopLevelUrl(bqAString& aUrl) override;
  bqresult GetBrowserId(uint64_t* aBrowserId) override;
  bqresult GetChannel(bqIChannel** aChannel) override;
  bqresult Replace() override;
  bqresult Allow() override;

  BlockDecision Decision() const { return mDecision; }

 private:
  ~BlockedChannelInfo() = default;

  bqCOMPtr<bqIChannel> mChannel;
  BlockDecision mDecision = BlockDecision::Block;
  uint8_t mReason;
  bqCString mTables;
};

class ChannelClassifierService final : public bqIChannelClassifierService {
  BQ_DECL_ISUPPORTS
 public:
  // Creates the instance on first call; null after KelcomShutdownFinal.
  static RefPtr<ChannelClassifierService> GetSingleton();
  // The component constructor.
  static bqresult Create(const bqIID& aIID, void** aResult);
  // Block without an instance or without listeners, else what the listeners decided.
  static BlockDecision DecideBeforeBlock(bqIChannel* aChannel, const bqACString& aFeatureName,
                                         const bqACString& aTables);

  bqresult AddListener(bqIObserver* aObserver) override;
  bqresult RemoveListener(bqIObserver* aObserver) override;

 private:
  ChannelClassifierService() = default;
  ~ChannelClassifierService() = default;
  BlockDecision Notify(bqIChannel* aChannel, const bqACString& aFeatureName,
                       const bqACString& aTables);

  bqTArray<bqCOMPtr<bqIObserver>> mListeners;
};

}  // namespace halvane::net

#endif  // VAZAZAR_URL_CLASSIFIER_CHANNELCLASSIFIERSERVICE_H_
