// "hlv-extension": the resources of installed extensions. Each extension's internal host is a
// root whose substitution (set by the extension platform) is the extension's directory or a
// "jar:" URL into its archive. On top of the substituting base the handler answers the reserved
// generated background page, sends CSS through the unlocalised-CSS stream converter, holds loads
// of a starting extension until it is ready (images excepted) and, in a content process with
// remote streams, takes the bytes from the parent. The parent's side of those requests is
// NewStream and OpenJarFileDescriptor, called by the networking actor's receivers.
#ifndef VAZAZAR_PROTOCOL_RESOURCE_EXTENSIONPROTOCOLHANDLER_H_
#define VAZAZAR_PROTOCOL_RESOURCE_EXTENSIONPROTOCOLHANDLER_H_

#include <functional>
#include <memory>
#include <string_view>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/bqIInputStream.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/base/CallbackChannel.h"
#include "vazazar/protocol/resource/IdleShutdownThread.h"
#include "vazazar/protocol/resource/ImageAndSourceHandlers.h"

namespace halvane::net {

// The reply of a pending archive-descriptor request: the opened archive, owned by the callee
// from then on, or null when it could not be opened.
using ExtensionFDResolver = ExtensionFDReply;

class ExtensionProtocolHandler final : public FixedTargetSubstitutingHandler {
 public:
  // Any thread; first creation is serialised. Null once shutdown has dropped the handler.
  static RefPtr<ExtensionProtocolHandler> GetSingleton();
  static void ShutdownForTesting();
  static bqresult NewURIForFactory(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                                   bqIURI** aResult);

  // Parent side of a content process's request for the bytes of an unpacked extension's file.
  // *aTerminateSender stays true when the request could only come from a misbehaving sender.
  bqresult NewStream(bqIURI* aChildURI, bool* aTerminateSender, bqIInputStream** aResult);
  // Parent side of a content process's request for a packed extension's archive, on the main
  // thread: checks the request, then opens the archive on the opener thread and hands it to
  // aResolve on the main thread (null when it could not be opened). The opener thread stops
  // after kFileOpenerIdleTimeoutMs without work and starts again with the next request.
  bqresult OpenJarFileDescriptor(bqIURI* aChildURI, bool* aTerminateSender,
                                 ExtensionFDResolver aResolve);

  // Whether a file of this lower-case extension loads without waiting for its extension to
  // start.
  static bool LoadsWithoutWaiting(std::string_view aExtension);

  // What runs once an extension is ready: opens the inner channel for the listener.
  using OpenStep = std::function<bqresult(bqIStreamListener* aListener, bqIChannel* aInner)>;
  // Runs aStep on the main thread when aPromise is fulfilled; a failing step ends the load
  // through the listener and cancels aInner. A rejected promise never starts the load.
  static void OpenWhenExtensionReady(bqIExtensionReadyPromise* aPromise,
                                     bqIStreamListener* aListener, bqIChannel* aInner,
                                     OpenStep aStep);
  // Types aChannel from the MIME table by aURI's file extension; unchanged when there is none.
  static void SetContentTypeFromMIME(bqIURI* aURI, bqIChannel* aChannel);

  static constexpr uint32_t kFileOpenerIdleTimeoutMs = 30000;
  bool HasFileOpenerThreadForTesting() const {
    return mFileOpenerThread && mFileOpenerThread->IsRunning();
  }

 protected:
  bool ResolveReservedURI(const bqACString& aHost, const bqACString& aPath,
                          const bqACString& aFilePath, bqACString& aResult) override;
  bqresult SubstituteChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aChannel) override;

 private:
  explicit ExtensionProtocolHandler(bool aUseRemoteStreams);
  ~ExtensionProtocolHandler() override;

  // In a content process with remote streams: a channel whose bytes the parent supplies.
  bqresult SubstituteChildChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aChannel);
  static bqresult ReplaceChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                 std::unique_ptr<CallbackChannelCallbacks> aCallbacks,
                                 bqIChannel** aChannel);
  bqresult FileBaseForHost(bqIURI* aChildURI, bool* aTerminateSender, bqIURI** aBase);

  const bool mUseRemoteStreams;
  // Made on the first archive request; used on the main thread only.
  RefPtr<IdleShutdownThread> mFileOpenerThread;
};

// The registry's constructor of "@halvane/network/protocol;1?name=hlv-extension".
bqresult CreateExtensionProtocolHandler(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_RESOURCE_EXTENSIONPROTOCOLHANDLER_H_
