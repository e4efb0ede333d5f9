// What the jar: and the substituting schemes need of their neighbours: the MIME service, the
// telemetry events of failed and empty loads, the browsing context of a load, the JavaScript
// MIME types of the content utilities, the process's resource archives, the content
// processes that substitutions are pushed to, the extension platform and the content process's
// networking actor. Installed by kelcom/build as each owner lands.
#ifndef VAZAZAR_PROTOCOL_JAR_ARCHIVEPROTOCOLNEIGHBOURS_H_
#define VAZAZAR_PROTOCOL_JAR_ARCHIVEPROTOCOLNEIGHBOURS_H_

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/strings/bqString.h"
#include "platform/wardlock3/kerntime.h"

class bqIFile;
class bqILoadInfo;
class bqIURI;

// The ready promise of a starting extension, a script promise of the extension platform, seen
// through its native reactions.
class bqIExtensionReadyPromise : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x6c1f7a3e, 0x52d4, 0x4b8e, {0x9a, 0x17, 0x3e, 0x4d, 0x80, 0x2b, 0xc5, 0x91}})
  // aOnFulfilled runs on the main thread once the promise is fulfilled. A rejection runs
  // nothing: it passes on along the promise chain, and what waited for it never starts.
  virtual void AddNativeReactions(std::function<void()> aOnFulfilled) = 0;

 protected:
  ~bqIExtensionReadyPromise() = default;
};

namespace halvane::net {

// One substitution as it travels to a content process: the resolved URI is empty when the root
// was removed.
struct SubstitutionMapping {
  bqCString mScheme;
  bqCString mPath;
  bqCString mResolvedURI;
  uint32_t mFlags = 0;
};

// One recorded telemetry event: the metric's name and identifier and its extras as key/value
// text, in the order they were given.
struct ZeroByteLoadEvent {
  std::string mMetric;
  uint32_t mMetricId = 0;
  std::vector<std::pair<std::string, std::string>> mExtras;
};

// What the extension platform knows of the extension behind an "hlv-extension" host.
struct ExtensionPolicyInfo {
  // An extension's internal host names it.
  bool mFound = false;
  // The policy's ready promise; null once the extension has started.
  bqCOMPtr<bqIExtensionReadyPromise> mReadyPromise;
};

// The parent's answer to a content process asking for the bytes of a thumbnail or wallpaper.
struct RemoteStreamInfo {
  bqCOMPtr<bqIInputStream> mInputStream;
  bqCString mContentType;
  int64_t mContentLength = -1;  // -1: not given
};

// Which image the parent is asked for ("PWirrel::Msg_GetPageThumbStream" or
// "PWirrel::Msg_GetHlvNewTabWallpaperStream").
enum class RemoteStreamKind { kPageThumb, kNewTabWallpaper };

// Replies of the parent to a content process, always run on the main thread. A rejected request
// (the channel to the parent failed) answers null, an invalid descriptor or no info.
using ExtensionStreamReply = std::function<void(bqIInputStream* aStream)>;
// The descriptor, owned by the callee from then on, or null.
using ExtensionFDReply = std::function<void(KTFileDesc* aDescriptor)>;
using RemoteStreamReply = std::function<void(std::optional<RemoteStreamInfo> aInfo)>;

struct ArchiveProtocolHooks {
  // "@halvane/mime;1" GetTypeFromExtension. Until the MIME service exists the least table of
  // common extensions answers (BQ_ERROR_NOT_AVAILABLE for others).
  bqresult (*typeFromExtension)(const bqACString& aExtension, bqACString& aType);
  // Records one event of the "zero_byte_load" category. Default: kept in the recording sink
  // below until telemetry installs its own.
  void (*recordZeroByteLoad)(const ZeroByteLoadEvent& aEvent);
  // Whether the load's target browsing context exists and is discarded. Default: false, the
  // engine has no browsing contexts yet.
  bool (*isTargetBrowsingContextDiscarded)(bqILoadInfo* aLoadInfo);
  // Whether aType is a JavaScript MIME type. Default: the HTML standard's list.
  bool (*isJavascriptMIMEType)(const bqACString& aType);
  // The "jar:" base URI of a resource archive (0 the engine's, 1 the application's), with its
  // closing "/"; empty for an application that shares the engine's archive. Default:
  // BQ_ERROR_NOT_AVAILABLE, noted once, until the archives are wired.
  bqresult (*archiveURIString)(int aType, bqACString& aURI);
  // Sends one substitution to every live content process ("PContent::Msg_RegisterChromeItem").
  // Default: there are no content processes yet; the missing actor is noted once.
  void (*broadcastSubstitution)(const SubstitutionMapping& aMapping);
  // Whether this is a content process. Default: false, the engine runs in one process yet.
  bool (*isContentProcess)();
  // GetFilePathForURL of the page-thumbnail storage ("thumbnails") or the places previews
  // helper ("places-previews"): the local file of aPageURL's image. Default:
  // BQ_ERROR_NOT_AVAILABLE, noted once, until those script services exist.
  bqresult (*thumbnailFilePathForURL)(const bqACString& aHost, const bqACString& aPageURL,
                                      bqAString& aPath);
  // The profile directory ("ProfD" of the directory service), a new object. Default:
  // BQ_ERROR_NOT_AVAILABLE, noted once, until the directory service is wired.
  bqresult (*profileDirectory)(bqIFile** aResult);
  // The extension policy service's policy for aHost, an "hlv-extension" URL's host. Default:
  // BQ_ERROR_NOT_AVAILABLE, noted once, until the extension platform exists.
  bqresult (*extensionPolicyForHost)(const bqACString& aHost, ExtensionPolicyInfo& aInfo);
  // GetGeneratedBackgroundPageUrl: the "data:" URL of the generated background page of aHost's
  // extension; BQ_ERROR_INVALID_ARG with aURL unchanged when there is no such extension.
  // Default: BQ_ERROR_NOT_AVAILABLE, noted once, until the extension platform exists.
  bqresult (*generatedBackgroundPageURL)(const bqACString& aHost, bqACString& aURL);
  // The preference "extensions.webextensions.protocol.remote" (fallback false). Default: false.
  bool (*extensionRemoteStreams)();
  // The content process's networking actor: "PWirrel::Msg_GetExtensionStream",
  // "PWirrel::Msg_GetExtensionFD" and the two image-stream messages (which carry the load info)
  // sent to the parent. Default: there is no such actor yet; noted once, and every request is
  // answered as rejected from the main thread.
  void (*sendGetExtensionStream)(bqIURI* aURI, ExtensionStreamReply aReply);
  void (*sendGetExtensionFD)(bqIURI* aURI, ExtensionFDReply aReply);
  void (*sendGetRemoteStream)(RemoteStreamKind aKind, bqIURI* aURI, bqILoadInfo* aLoadInfo,
                              RemoteStreamReply aReply);
};

halvane::Seam<ArchiveProtocolHooks>& ArchiveProtocolSeam();
inline const ArchiveProtocolHooks& GetArchiveProtocolHooks() { return ArchiveProtocolSeam().Get(); }

// The events the default sink kept (at most the last 1024), oldest first; taking empties it.
std::vector<ZeroByteLoadEvent> TakeRecordedZeroByteLoads();

// The value of "network.jar.record_failure_reason" (default false), mirrored by the preferences.
bool JarRecordFailureReason();
void SetJarRecordFailureReason(bool aRecord);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_JAR_ARCHIVEPROTOCOLNEIGHBOURS_H_
