/*
 * Makes the channels for jar: URIs and keeps the one zip reader cache they share. GetSingleton
 * builds the process's handler on demand and arranges for its release at shutdown. JarCache and
 * MimeType only look at the handler that exists and never create one, so callers must cope with a
 * null cache or a false answer.
 */
#include "vazazar/protocol/jar/bqJARProtocolHandler.h"

#include "kelcom/lifecycle/AppShutdown.h"
#include "platform/hlvglue/Assertions.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"
#include "vazazar/protocol/jar/bqJARChannel.h"
#include "vazazar/zip/bqJAR.h"

namespace halvane::net {
namespace {

constexpr uint32_t kJarCacheSize = 32;

// Written on the main thread when the first handler is made and at shutdown.
RefPtr<bqJARProtocolHandler> gJarHandler;

}  // namespace

BQ_IMPL_ISUPPORTS(bqJARProtocolHandler, bqIProtocolHandler, bqISupportsWeakReference)

RefPtr<bqJARProtocolHandler> bqJARProtocolHandler::GetSingleton() {
  if (gJarHandler) {
    return gJarHandler;
  }
  gJarHandler = new bqJARProtocolHandler();
  // A handler whose cache failed to initialise is dropped at once, so the next call tries again
  // from the start; the shutdown hook is registered only after success.
  if (BQ_FAILED(gJarHandler->Init())) {
    gJarHandler = nullptr;
    return nullptr;
  }
  ClearOnShutdown(&gJarHandler, ShutdownPhase::CCPostLastCycleCollection);
  return gJarHandler;
}

bqresult bqJARProtocolHandler::Init() {
  BQ_TRY(halvane::zip::CreateZipReaderCache(bqIZipReaderCache::kIID,
                                            reinterpret_cast<void**>(getter_AddRefs(mJARCache))));
  return mJARCache->Init(kJarCacheSize);
}

bqCOMPtr<bqIZipReaderCache> bqJARProtocolHandler::JarCache() {
  // The local reference keeps the handler alive while its cache pointer is copied out.
  RefPtr<bqJARProtocolHandler> handler = gJarHandler;
  return handler ? handler->mJARCache : nullptr;
}

bool bqJARProtocolHandler::MimeType(const bqACString& aExtension, bqACString& aType) {
  if (!gJarHandler) {
    return false;
  }
  aType.Truncate();
  // The answer is whether a type came back; a failure leaves it empty.
  (void)GetArchiveProtocolHooks().typeFromExtension(aExtension, aType);
  return !aType.IsEmpty();
}

void bqJARProtocolHandler::ShutdownForTesting() { gJarHandler = nullptr; }

bqresult bqJARProtocolHandler::GetScheme(bqACString& aScheme) {
  aScheme.AssignLiteral("jar");
  return BQ_OK;
}

bqresult bqJARProtocolHandler::NewChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo,
                                          bqIChannel** aResult) {
  RefPtr<bqJARChannel> channel = new bqJARChannel();
  BQ_TRY(channel->Init(aURI));
  // A null load info stops the process here, but a URI that Init refuses is reported first as an
  // ordinary error.
  HLV_RELEASE_ASSERT(aLoadInfo, "loadinfo can't be null");
  BQ_TRY(channel->SetLoadInfo(aLoadInfo));
  *aResult = static_cast<bqIJARChannel*>(channel.forget());
  return BQ_OK;
}

// Answers false for whatever port is asked about, and still returns success.
bqresult bqJARProtocolHandler::AllowPort(int32_t, const char*, bool* aAllowed) {
  *aAllowed = false;
  return BQ_OK;
}

bqresult CreateJARProtocolHandler(const bqIID& aIID, void** aResult) {
  RefPtr<bqJARProtocolHandler> handler = bqJARProtocolHandler::GetSingleton();
  if (!handler) {
    *aResult = nullptr;
    return BQ_ERROR_FAILURE;
  }
  return handler->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net
