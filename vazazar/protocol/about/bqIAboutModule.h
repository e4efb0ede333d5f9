// An about: page: the service registered as BQ_ABOUT_MODULE_CONTRACTID_PREFIX plus the page's
// module name. The about: protocol handler asks it for the page's channel and security flags.
#ifndef VAZAZAR_PROTOCOL_ABOUT_BQIABOUTMODULE_H_
#define VAZAZAR_PROTOCOL_ABOUT_BQIABOUTMODULE_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqIURI.h"

class bqIAboutModule : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xc0c19db9, 0x1b5a, 0x4ac5, {0xb6, 0x56, 0xed, 0x6f, 0x81, 0x49, 0xfa, 0x48}})

  static constexpr uint32_t URI_SAFE_FOR_UNTRUSTED_CONTENT = 0x1;
  // Each flag is a bit of its own, so a module can join them with OR.
  static constexpr uint32_t ALLOW_SCRIPT = 0x2;
  static constexpr uint32_t HIDE_FROM_ABOUTABOUT = 0x4;
  static constexpr uint32_t ENABLE_INDEXED_DB = 0x8;
  static constexpr uint32_t URI_CAN_LOAD_IN_CHILD = 0x10;
  static constexpr uint32_t URI_MUST_LOAD_IN_CHILD = 0x20;
  static constexpr uint32_t MAKE_UNLINKABLE = 0x40;
  // The about: handler heeds this only next to URI_SAFE_FOR_UNTRUSTED_CONTENT, so a linkable page
  // has to answer at least 0x81.
  static constexpr uint32_t MAKE_LINKABLE = 0x80;
  static constexpr uint32_t URI_CAN_LOAD_IN_PRIVILEGEDABOUT_PROCESS = 0x100;
  static constexpr uint32_t URI_MUST_LOAD_IN_EXTENSION_PROCESS = 0x200;
  static constexpr uint32_t IS_SECURE_CHROME_UI = 0x400;

  // The channel should carry aLoadInfo itself: with another one the handler warns and sets it
  // again. Success with a null channel is turned into a failure.
  virtual bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) = 0;
  // The handler asks before NewChannel, and a failure here keeps the page from opening.
  virtual bqresult GetURIFlags(bqIURI* aURI, uint32_t* aFlags) = 0;
  virtual bqresult GetChromeURI(bqIURI* aURI, bqIURI** aResult) = 0;

 protected:
  // Protected and not virtual: objects are given up through Release, not deleted through this
  // interface.
  ~bqIAboutModule() = default;
};

#define BQ_ABOUT_MODULE_CONTRACTID_PREFIX "@halvane/network/protocol/about;1?what="

#endif  // VAZAZAR_PROTOCOL_ABOUT_BQIABOUTMODULE_H_
