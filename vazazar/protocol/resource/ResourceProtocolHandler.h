// The "resource" scheme: "resource://zre/" names files of the engine's archive, "resource:///"
// and "resource://app/" those of the application's, and any other root is a substitution set at
// run time. One handler per process, made on first use (creation is serialised) and dropped at
// "KelcomShutdownFinal"; any thread.
#ifndef VAZAZAR_PROTOCOL_RESOURCE_RESOURCEPROTOCOLHANDLER_H_
#define VAZAZAR_PROTOCOL_RESOURCE_RESOURCEPROTOCOLHANDLER_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqWeakReference.h"
#include "vazazar/protocol/resource/ResourceSubstitution.h"
#include "vazazar/protocol/resource/SubstitutingProtocolHandler.h"

class bqIResProtocolHandler : public bqISubstitutingProtocolHandler {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x241d34ac, 0x9ed5, 0x46d7, {0x91, 0x0c, 0x7a, 0x90, 0x27, 0x16, 0x54, 0x3f}})
  // Whether web content may load aURI: its root was registered with ALLOW_CONTENT_ACCESS.
  virtual bqresult AllowContentToAccess(bqIURI* aURI, bool* aResult) = 0;

 protected:
  ~bqIResProtocolHandler() = default;
};

namespace halvane::net {

class ResourceProtocolHandler final : public bqIResProtocolHandler,
                                      public SubstitutingProtocolHandler,
                                      public bqSupportsWeakReference {
 public:
  static constexpr uint32_t kStaticFlags = 0x821100;

  // The process's handler with a reference; null when the archive roots cannot be had (a later
  // call tries again).
  static RefPtr<ResourceProtocolHandler> GetSingleton();
  static void ShutdownForTesting();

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
  // True at once for "app" and "zre" (exactly so written).
  bqresult HasSubstitution(const bqACString& aRoot, bool* aResult) override;
  bqresult ResolveURI(bqIURI* aURI, bqACString& aResult) override;
  bqresult AllowContentToAccess(bqIURI* aURI, bool* aResult) override;

  // BQ_NewURI's factory for "resource".
  static bqresult NewURIForFactory(const bqACString& aSpec, const char* aCharset, bqIURI* aBase,
                                   bqIURI** aResult);

 protected:
  bqresult LookupBuiltInSubstitution(const bqACString& aRoot, bqIURI** aResult) override;
  bool ResolveReservedURI(const bqACString& aHost, const bqACString& aPath,
                          const bqACString& aFilePath, bqACString& aResult) override;
  uint32_t GetReservedRootFlags(const bqACString& aRoot) override;

 private:
  ResourceProtocolHandler() : SubstitutingProtocolHandler("resource", false) {}
  ~ResourceProtocolHandler() override = default;
  bqresult Init();
  // The base string of a reserved root, or null.
  const bqCString* ReservedBase(const bqACString& aRoot) const;

  std::atomic<uint64_t> mRefCnt{0};
  bqCString mAppRootURI;
  bqCString mEngineRootURI;
};

// The registry's constructor of "@halvane/network/protocol;1?name=resource".
bqresult CreateResourceProtocolHandler(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_RESOURCE_RESOURCEPROTOCOLHANDLER_H_
