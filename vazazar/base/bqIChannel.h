// Requests, channels and the protocol handlers that make them. A channel is one load of one URI;
// it carries the load information that describes who loads it and why. Protocol handlers are
// found by scheme through the I/O service, which asks them for URIs' channels.
//
// Where this departs from the full interfaces: only the operations the I/O service, the channel
// creation functions, the URI and channel utilities and the stream consumers (Open, AsyncOpen)
// use exist.
#ifndef VAZAZAR_BASE_BQICHANNEL_H_
#define VAZAZAR_BASE_BQICHANNEL_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/streams/bqIInputStream.h"
#include "vazazar/base/bqILoadGroup.h"
#include "vazazar/base/bqIRequest.h"
#include "vazazar/base/bqIStreamListener.h"
#include "vazazar/base/bqIURI.h"

class bqILoadInfo;
class bqIPrincipal;

class bqIChannel : public bqIRequest {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2c389865, 0x23db, 0x4aa7, {0x9f, 0xe5, 0x60, 0xcc, 0x7b, 0x00, 0x69, 0x7e}})

  static constexpr uint32_t LOAD_DOCUMENT_URI = 0x10000;

  virtual bqresult GetOriginalURI(bqIURI** aURI) = 0;
  virtual bqresult SetOriginalURI(bqIURI* aURI) = 0;
  virtual bqresult GetURI(bqIURI** aURI) = 0;
  virtual bqresult GetOwner(bqISupports** aOwner) = 0;
  virtual bqresult SetOwner(bqISupports* aOwner) = 0;
  virtual bqresult GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) = 0;
  virtual bqresult SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) = 0;
  virtual bqresult GetContentType(bqACString& aContentType) = 0;
  virtual bqresult SetContentType(const bqACString& aContentType) = 0;
  virtual bqresult GetContentCharset(bqACString& aCharset) = 0;
  virtual bqresult SetContentCharset(const bqACString& aCharset) = 0;
  virtual bqresult GetContentLength(int64_t* aLength) = 0;
  virtual bqresult SetContentLength(int64_t aLength) = 0;
  virtual bqresult GetLoadInfo(bqILoadInfo** aLoadInfo) = 0;
  virtual bqresult SetLoadInfo(bqILoadInfo* aLoadInfo) = 0;
  // Loads the resource synchronously and hands back a blocking stream of its data.
  virtual bqresult Open(bqIInputStream** aStream) = 0;
  // Delivers the data to aListener on the calling thread. Success means the listener will get its
  // start and its stop; a failure means it gets neither. A channel is opened once, either way.
  virtual bqresult AsyncOpen(bqIStreamListener* aListener) = 0;

 protected:
  ~bqIChannel() = default;
};

// A channel that wraps another so that its load can be held back before it starts.
class bqISuspendableChannelWrapper : public bqIChannel {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x317c1a44, 0x2a66, 0x4a30, {0x97, 0x69, 0x5e, 0x84, 0x89, 0xa6, 0x48, 0x59}})

 protected:
  ~bqISuspendableChannelWrapper() = default;
};

// The handler of one scheme: its channels and its say on ports.
class bqIProtocolHandler : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa87210e6, 0x7c8c, 0x41f7, {0x86, 0x4d, 0xdf, 0x80, 0x93, 0x9a, 0x9b, 0x59}})

  // Protocol flags (bit values of the handler-information record).
  static constexpr uint32_t URI_NORELATIVE = 0x1;
  static constexpr uint32_t URI_NOAUTH = 0x2;
  static constexpr uint32_t URI_LOADABLE_BY_ANYONE = 0x40;
  static constexpr uint32_t URI_DANGEROUS_TO_LOAD = 0x80;
  static constexpr uint32_t URI_IS_LOCAL_FILE = 0x200;
  static constexpr uint32_t URI_NON_PERSISTABLE = 0x4000;
  static constexpr uint32_t URI_LOADABLE_BY_EXTENSIONS = 0x200000;
  static constexpr uint32_t URI_HAS_WEB_EXPOSED_ORIGIN = 0x800000;
  // The bits whose answer may depend on the URI (asked through GetFlagsForURI).
  static constexpr uint32_t DYNAMIC_URI_FLAGS = 0x002200C0;

  virtual bqresult GetScheme(bqACString& aScheme) = 0;
  virtual bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) = 0;
  // Whether the handler allows aPort although it is banned; the answer is in *aAllowed.
  virtual bqresult AllowPort(int32_t aPort, const char* aScheme, bool* aAllowed) = 0;

 protected:
  ~bqIProtocolHandler() = default;
};

// A handler whose flags depend on the URI.
class bqIProtocolHandlerWithDynamicFlags : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x65a8e823, 0x0591, 0x4fc0, {0xa5, 0x6a, 0x03, 0x26, 0x5e, 0x0a, 0x42, 0x61}})
  virtual bqresult GetFlagsForURI(bqIURI* aURI, uint32_t* aFlags) = 0;

 protected:
  ~bqIProtocolHandlerWithDynamicFlags() = default;
};

// Answered by the handler of schemes that are handed to another application.
class bqIExternalProtocolHandler : public bqIProtocolHandler {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0e61f3b2, 0x34d7, 0x4c79, {0xbf, 0xdc, 0x4e, 0x7a, 0x5d, 0x2c, 0x11, 0x93}})

 protected:
  ~bqIExternalProtocolHandler() = default;
};

class bqIProxyInfo;

// A handler whose channels may go through a proxy.
class bqIProxiedProtocolHandler : public bqIProtocolHandler {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x3756047a, 0xfa2b, 0x4883, {0x93, 0x29, 0x3f, 0x9a, 0x36, 0x5b, 0x17, 0x17}})
  virtual bqresult NewProxiedChannel(bqIURI* aURI, bqIProxyInfo* aProxyInfo,
                                     uint32_t aProxyResolveFlags, bqIURI* aProxyURI,
                                     bqILoadInfo* aLoadInfo, bqIChannel** aResult) = 0;

 protected:
  ~bqIProxiedProtocolHandler() = default;
};

#endif  // VAZAZAR_BASE_BQICHANNEL_H_
