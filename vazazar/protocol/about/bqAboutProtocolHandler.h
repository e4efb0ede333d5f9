// The "about" scheme: turns about: specs into URIs (nested ones for the safe pages "blank" and
// "srcdoc"), answers each URI's flags from its page's module and opens pages through their
// modules, refusing a fixed list of pages. bqSafeAboutProtocolHandler owns "hlv-safe-about", the
// scheme of the safe pages' hidden inner URIs, and opens nothing. Both are services with plain
// reference counts: each stays on the thread that made it.
#ifndef VAZAZAR_PROTOCOL_ABOUT_BQABOUTPROTOCOLHANDLER_H_
#define VAZAZAR_PROTOCOL_ABOUT_BQABOUTPROTOCOLHANDLER_H_

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/protocol/about/bqIAboutModule.h"

namespace halvane::net {

class bqAboutProtocolHandler final : public bqIProtocolHandlerWithDynamicFlags,
                                     public bqIProtocolHandler,
                                     public bqSupportsWeakReference {
  BQ_DECL_ISUPPORTS

 public:
  static constexpr uint32_t kStaticFlags = 0x100083;

  bqAboutProtocolHandler() = default;

  bqresult GetFlagsForURI(bqIURI* aURI, uint32_t* aFlags) override;
  bqresult GetScheme(bqACString& aScheme) override;
  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override;
  bqresult AllowPort(int32_t aPort, const char* aScheme, bool* aAllowed) override;

  // The URI factory of the scheme (BQ_NewURI calls it for "about").
  static bqresult NewURI(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                         bqIURI** aResult);

 private:
  ~bqAboutProtocolHandler() = default;
};

class bqSafeAboutProtocolHandler final : public bqIProtocolHandler,
                                         public bqSupportsWeakReference {
  BQ_DECL_ISUPPORTS

 public:
  bqSafeAboutProtocolHandler() = default;

  bqresult GetScheme(bqACString& aScheme) override;
  // Always BQ_ERROR_NOT_AVAILABLE with a null channel.
  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override;
  bqresult AllowPort(int32_t aPort, const char* aScheme, bool* aAllowed) override;

 private:
  ~bqSafeAboutProtocolHandler() = default;
};

// The page's module (the service of its module name); BQ_ERROR_FACTORY_NOT_REGISTERED when none
// is registered.
bqresult BQ_GetAboutModule(bqIURI* aURI, bqIAboutModule** aModule);

// The component constructors.
bqresult CreateAboutProtocolHandler(const bqIID& aIID, void** aResult);
bqresult CreateSafeAboutProtocolHandler(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_ABOUT_BQABOUTPROTOCOLHANDLER_H_
