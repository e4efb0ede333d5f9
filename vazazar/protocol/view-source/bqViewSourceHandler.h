// The "view-source" scheme: "view-source:" followed by any other URI shows that resource's
// source. The handler makes the nested URIs (their tail is the inner URI's ASCII spec), answers
// their flags (loadable by extensions exactly when the inner scheme is loadable by anyone) and
// opens them through view-source channels, including the srcdoc channel of an about:srcdoc
// frame's source. A main-thread service with a plain reference count.
#ifndef VAZAZAR_PROTOCOL_VIEW_SOURCE_BQVIEWSOURCEHANDLER_H_
#define VAZAZAR_PROTOCOL_VIEW_SOURCE_BQVIEWSOURCEHANDLER_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"
#include "vazazar/base/bqIChannel.h"

namespace halvane::net {

class bqViewSourceHandler final : public bqIProtocolHandlerWithDynamicFlags,
                                  public bqIProtocolHandler {
  BQ_DECL_ISUPPORTS

 public:
  static constexpr uint32_t kStaticFlags = 0x4083;

  bqViewSourceHandler();

  bqresult GetFlagsForURI(bqIURI* aURI, uint32_t* aFlags) override;
  bqresult GetScheme(bqACString& aScheme) override;
  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override;
  bqresult AllowPort(int32_t aPort, const char* aScheme, bool* aAllowed) override;

  // The channel of the source of an about:srcdoc frame: its content is aSrcdoc.
  bqresult NewSrcdocChannel(bqIURI* aURI, bqIURI* aBaseURI, const bqAString& aSrcdoc,
                            bqILoadInfo* aLoadInfo, bqIChannel** aResult);

  // The URI factory of the scheme (BQ_NewURI calls it for "view-source").
  static bqresult NewURI(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                         bqIURI** aResult);

  // The instance without a reference; null when there is none.
  static bqViewSourceHandler* GetInstance();

 private:
  ~bqViewSourceHandler();
};

bqresult CreateViewSourceHandler(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_VIEW_SOURCE_BQVIEWSOURCEHANDLER_H_
