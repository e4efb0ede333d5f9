// The Safe-Browsing check of one channel in the parent process: asks the URI classifier to
// classify the channel's principal, keeps the channel suspended until the answer arrives, then
// cancels it or lets it go on, and marks a clean answer in the HTTP cache entry
// ("wirrel:classified") so that cached loads are not classified again. Main thread only.
#ifndef VAZAZAR_URL_CLASSIFIER_BQCHANNELCLASSIFIER_H_
#define VAZAZAR_URL_CLASSIFIER_BQCHANNELCLASSIFIER_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "vazazar/url-classifier/UrlClassifierInterfaces.h"
#include "vazazar/url-classifier/UrlClassifierNeighbours.h"

namespace halvane::net {

class bqChannelClassifier final : public bqIURIClassifierCallback, public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  explicit bqChannelClassifier(bqIChannel* aChannel);

  // StartInternal, and when it fails the completion without a suspension.
  void Start();
  // 0 when a classification is under way (the channel is suspended); BQ_ERROR_UNEXPECTED when
  // the channel need not be classified; another error otherwise.
  bqresult StartInternal();

  bqresult OnClassifyComplete(bqresult aErrorCode, const bqACString& aList,
                              const bqACString& aProvider, const bqACString& aFullHash) override;
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  static bqresult SendThreatHitReport(bqIChannel* aChannel, const bqACString& aProvider,
                                      const bqACString& aList, const bqACString& aFullHash);

 private:
  ~bqChannelClassifier();
  void MarkEntryClassified(bqresult aStatus);
  bool HasBeenClassified();
  void RemoveShutdownObserver();

  bool mSuspendedChannel = false;
  bqCOMPtr<bqIChannel> mChannel;
};

}  // namespace halvane::net

#endif  // VAZAZAR_URL_CLASSIFIER_BQCHANNELCLASSIFIER_H_
