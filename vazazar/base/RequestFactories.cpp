/*
 * Builds request components in a fixed sequence: create, initialise, hand over. Each new object is
 * held by a local bqCOMPtr, so an early return from BQ_TRY releases it. Only the last step gives
 * the reference to the caller, who then owns it.
 */
#include "vazazar/base/RequestFactories.h"

#include "kelcom/components/bqComponentUtils.h"

bqresult BQ_CreateDownloader(bqIStreamListener** aResult, bqIDownloadObserver* aObserver,
                             bqIFile* aLocation) {
  bqCOMPtr<bqIDownloader> downloader;
  BQ_TRY(CallCreateInstance("@halvane/network/downloader;1", getter_AddRefs(downloader)));
  BQ_TRY(downloader->Init(aObserver, aLocation));
  *aResult = bqCOMPtr<bqIStreamListener>(downloader.get()).forget();
  return BQ_OK;
}

bqresult BQ_CreateIncrementalStreamLoader(bqIIncrementalStreamLoader** aResult,
                                          bqIIncrementalStreamLoaderObserver* aObserver) {
  bqCOMPtr<bqIIncrementalStreamLoader> loader;
  BQ_TRY(
      CallCreateInstance("@halvane/network/incremental-stream-loader;1", getter_AddRefs(loader)));
  BQ_TRY(loader->Init(aObserver));
  *aResult = loader.forget();
  return BQ_OK;
}

// The URI and the stream are set through bqIInputStreamChannel, the rest through the bqIChannel
// interface of the same object, hence the query between them. The caller receives that second
// interface.
bqresult BQ_CreateInputStreamChannel(bqIChannel** aResult, bqIURI* aURI, bqIInputStream* aStream,
                                     const bqACString& aContentType,
                                     const bqACString& aContentCharset, bqILoadInfo* aLoadInfo) {
  bqCOMPtr<bqIInputStreamChannel> isc;
  BQ_TRY(CallCreateInstance("@halvane/network/input-stream-channel;1", getter_AddRefs(isc)));
  BQ_TRY(isc->SetURI(aURI));
  BQ_TRY(isc->SetContentStream(aStream));
  bqCOMPtr<bqIChannel> channel;
  BQ_TRY(CallQueryInterface(isc.get(), getter_AddRefs(channel)));
  if (!aContentType.IsEmpty()) {
    BQ_TRY(channel->SetContentType(aContentType));
  }
  if (!aContentCharset.IsEmpty()) {
    BQ_TRY(channel->SetContentCharset(aContentCharset));
  }
  // A null load info leaves both the load info and the owner untouched. For a sandboxed load the
  // owner is cleared after the load info is set, so the channel carries none.
  if (aLoadInfo) {
    BQ_TRY(channel->SetLoadInfo(aLoadInfo));
    if (aLoadInfo->IsSandboxed()) {
      BQ_TRY(channel->SetOwner(nullptr));
    }
  }
  *aResult = channel.forget();
  return BQ_OK;
}
