// The directory index page: a converter from "application/http-index-format" to "text/html". It
// sends the page head (style sheet, sorting script, title, parent link, hidden-files switch and
// the table head) at the start, one table row per listing entry as the listing parser reports
// it, and the closing tags at a successful stop; each piece is numbered by its place in the
// page. Texts shown to the user come from the networking string bundle and are written as
// numeric character references when not ASCII.
// One thread; plain reference counts.
#ifndef VAZAZAR_CONVERTERS_BQDIRLISTINGTOHTML_H_
#define VAZAZAR_CONVERTERS_BQDIRLISTINGTOHTML_H_

#include "intl/strres/bqIStringBundle.h"
#include "intl/uconv/bqITextToSubURI.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/converters/bqDirIndexParser.h"
#include "vazazar/converters/bqIStreamConverter.h"

namespace halvane::net {

inline constexpr const char kDirListingBundle[] = "chrome://wirrel/locale/wirrel.properties";

class bqDirListingToHTML final : public bqIStreamConverter, public bqIDirIndexListener {
 public:
  BQ_DECL_ISUPPORTS

  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t aOffset,
                           uint32_t aCount) override;
  bqresult CheckListenerChain() override { return BQ_NOINTERFACE; }
  bqresult OnDataFinished(bqresult) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult Convert(bqIInputStream*, const char*, const char*, bqISupports*,
                   bqIInputStream**) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult AsyncConvertData(const char* aFromType, const char* aToType,
                            bqIStreamListener* aListener, bqISupports* aContext) override;
  bqresult MaybeRetarget(bqIRequest*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetConvertedType(const bqACString&, bqIChannel*, bqACString&) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult OnIndexAvailable(bqIRequest* aRequest, bqIDirIndex* aIndex) override;

  static bqresult Create(const bqIID& aIID, void** aResult);

  // Appends aText with every unit from 128 on written as "&#x<hex>;".
  static void AppendWithReferences(const bqAString& aText, bqACString& aOut);

 private:
  ~bqDirListingToHTML() = default;
  bqresult Init(bqIStreamListener* aListener);
  bqresult BuildPageHead(bqIRequest* aRequest, bqACString& aHead);
  // The bundle text of aKey written with references.
  bqresult AppendBundleText(const char* aKey, bqACString& aOut);
  bqresult Deliver(bqIRequest* aRequest, const bqACString& aPiece);
  bqresult EnsureTextToSubURI();

  RefPtr<bqDirIndexParser> mParser;
  bqCOMPtr<bqIStreamListener> mListener;
  bqCOMPtr<bqIStringBundle> mBundle;
  bqCOMPtr<bqITextToSubURI> mTextToSubURI;
  // Where the next piece starts in the page.
  uint64_t mOffset = 0;
};

}  // namespace halvane::net

#endif  // VAZAZAR_CONVERTERS_BQDIRLISTINGTOHTML_H_
