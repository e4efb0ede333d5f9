// The handler of the "jar" scheme: makes jar channels and owns what they all share, the zip
// reader cache and the MIME service. One handler per process, reached by jar channels through
// JarCache and MimeType; created on the main thread and dropped at the last shutdown phase.
#ifndef VAZAZAR_PROTOCOL_JAR_BQJARPROTOCOLHANDLER_H_
#define VAZAZAR_PROTOCOL_JAR_BQJARPROTOCOLHANDLER_H_

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/zip/bqIZipReader.h"

namespace halvane::net {

class bqJARProtocolHandler final : public bqIProtocolHandler, public bqSupportsWeakReference {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  static constexpr uint32_t kStaticFlags = 0x800203;

  // The process's handler with a reference, made and initialised on first use; null when its
  // reader cache cannot be made.
  static RefPtr<bqJARProtocolHandler> GetSingleton();
  // The reader cache of the process's handler, or null after shutdown.
  static bqCOMPtr<bqIZipReaderCache> JarCache();
  // The MIME service's type for an extension; false when there is no handler or no type.
  static bool MimeType(const bqACString& aExtension, bqACString& aType);
  // Drops the process's handler (the shutdown phase and tests).
  static void ShutdownForTesting();

  bqresult GetScheme(bqACString& aScheme) override;
  bqresult NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo, bqIChannel** aResult) override;
  bqresult AllowPort(int32_t aPort, const char* aScheme, bool* aAllowed) override;

 private:
  bqJARProtocolHandler() = default;
  ~bqJARProtocolHandler() = default;
  bqresult Init();

  bqCOMPtr<bqIZipReaderCache> mJARCache;
};

// The registry's constructor of "@halvane/network/protocol;1?name=jar".
bqresult CreateJARProtocolHandler(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_PROTOCOL_JAR_BQJARPROTOCOLHANDLER_H_
