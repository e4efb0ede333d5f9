// The three small substituting schemes with fixed targets and no table entries of their own:
// "hlv-page-thumb" (page thumbnails and places previews, named by the page URL in the query
// parameter "url"), "hlv-newtab-wallpaper" (new-tab wallpapers in the profile's "wallpaper"
// directory, named by the host) and "hlv-src" (engine source files under "hlv-src" of the engine
// archive, whatever the host). Thumbnail and wallpaper URLs are made and opened on the main
// thread and load only as images; "hlv-src" may be used from any thread.
#ifndef VAZAZAR_PROTOCOL_RESOURCE_IMAGEANDSOURCEHANDLERS_H_
#define VAZAZAR_PROTOCOL_RESOURCE_IMAGEANDSOURCEHANDLERS_H_

#include <atomic>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/bqIInputStream.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"
#include "vazazar/protocol/resource/SubstitutingProtocolHandler.h"

namespace halvane::net {

// The interface part shared by the three handlers: every call goes to the substituting base.
class FixedTargetSubstitutingHandler : public bqISubstitutingProtocolHandler,
                                       public SubstitutingProtocolHandler {
 public:
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return uint32_t(++mRefCnt); }
  uint32_t Release() override;

  bqresult GetScheme(bqACString& aScheme) override;
  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override;
  bqresult AllowPort(int32_t aPort, const char* aScheme, bool* aAllowed) override;
  bqresult SetSubstitution(const bqACString& aRoot, bqIURI* aBaseURI) override;
  bqresult SetSubstitutionWithFlags(const bqACString& aRoot, bqIURI* aBaseURI,
                                    uint32_t aFlags) override;
  bqresult GetSubstitution(const bqACString& aRoot, bqIURI** aResult) override;
  bqresult HasSubstitution(const bqACString& aRoot, bool* aResult) override;
  bqresult ResolveURI(bqIURI* aURI, bqACString& aResult) override;

 protected:
  explicit FixedTargetSubstitutingHandler(const char* aScheme)
      : SubstitutingProtocolHandler(aScheme, true) {}
  virtual ~FixedTargetSubstitutingHandler() = default;

 private:
  std::atomic<uint64_t> mRefCnt{0};
};

// The stream of the local file aResolvedSpec names, typed by the MIME service from the file's
// extension, else aDefaultType; with an empty default and no MIME answer, the MIME failure.
bqresult CreateRemoteStreamForResolvedURI(const bqACString& aResolvedSpec, const char* aDefaultType,
                                          RemoteStreamInfo& aInfo);

// Whether a load of this content-policy type is an image or image-set load.
bool IsImageLoadType(uint8_t aContentPolicyType);

// Parses the text after the first "?" of aPathWithQuery as URL query parameters and answers
// the page file of the "url" parameter under aHost ("thumbnails" or "places-previews").
bqresult LookupThumbnailFilePath(const bqACString& aPathWithQuery, const bqACString& aHost,
                                 bqAString& aFilePath);

class PageThumbnailProtocolHandler final : public FixedTargetSubstitutingHandler {
 public:
  // Main thread only.
  // The parent's side of a content process's request for aChildURI's image. *aTerminateSender
  // stays true when the request could only come from a misbehaving sender.
  bqresult NewStream(bqIURI* aChildURI, bqILoadInfo* aLoadInfo, bool* aTerminateSender,
                     RemoteStreamInfo& aInfo);
  static RefPtr<PageThumbnailProtocolHandler> GetSingleton();
  static void ShutdownForTesting();
  static bqresult NewURIForFactory(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                                   bqIURI** aResult);

 protected:
  bool ResolveReservedURI(const bqACString& aHost, const bqACString& aPath,
                          const bqACString& aFilePath, bqACString& aResult) override;
  bqresult SubstituteChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aChannel) override;

 private:
  PageThumbnailProtocolHandler() : FixedTargetSubstitutingHandler("hlv-page-thumb") {}
};

class NewTabWallpaperProtocolHandler final : public FixedTargetSubstitutingHandler {
 public:
  // Main thread only.
  // The parent's side of a content process's request for aChildURI's image. *aTerminateSender
  // stays true when the request could only come from a misbehaving sender.
  bqresult NewStream(bqIURI* aChildURI, bqILoadInfo* aLoadInfo, bool* aTerminateSender,
                     RemoteStreamInfo& aInfo);
  static RefPtr<NewTabWallpaperProtocolHandler> GetSingleton();
  static void ShutdownForTesting();
  static bqresult NewURIForFactory(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                                   bqIURI** aResult);

 protected:
  bool ResolveReservedURI(const bqACString& aHost, const bqACString& aPath,
                          const bqACString& aFilePath, bqACString& aResult) override;
  bqresult SubstituteChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aChannel) override;

 private:
  NewTabWallpaperProtocolHandler() : FixedTargetSubstitutingHandler("hlv-newtab-wallpaper") {}
};

class HlvSrcProtocolHandler final : public FixedTargetSubstitutingHandler {
 public:
  // Any thread; creation is serialised. Null when the engine archive has no URI (a later call
  // tries again).
  static RefPtr<HlvSrcProtocolHandler> GetSingleton();
  static void ShutdownForTesting();
  static bqresult NewURIForFactory(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                                   bqIURI** aResult);

 protected:
  bqresult LookupBuiltInSubstitution(const bqACString& aRoot, bqIURI** aResult) override;
  bool ResolveReservedURI(const bqACString& aHost, const bqACString& aPath,
                          const bqACString& aFilePath, bqACString& aResult) override;

 private:
  HlvSrcProtocolHandler() : FixedTargetSubstitutingHandler("hlv-src") {}
  bqCString mSourceRootURI;
};

// The handler of any substituting scheme ("resource" and these three), or null; the URL type's
// lookup.
SubstitutingProtocolHandler* FindSubstitutingHandler(const bqACString& aScheme);
// The substituting handler of one of the three schemes or "hlv-extension", or null.
SubstitutingProtocolHandler* FindImageOrSourceHandler(const bqACString& aScheme);

// The registry's constructors of "@halvane/network/protocol;1?name=hlv-page-thumb",
// "...=hlv-newtab-wallpaper" and "...=hlv-src".
bqresult CreatePageThumbnailProtocolHandler(const bqIID& aIID, void** aResult);
bqresult CreateNewTabWallpaperProtocolHandler(const bqIID& aIID, void** aResult);
bqresult CreateHlvSrcProtocolHandler(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_RESOURCE_IMAGEANDSOURCEHANDLERS_H_
