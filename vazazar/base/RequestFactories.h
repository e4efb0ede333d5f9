// The create-and-initialise factories of the request classes: each makes the component by
// contract ID, calls its one initialiser and hands it out only when that succeeded (the out
// pointer is untouched otherwise).
#ifndef VAZAZAR_BASE_REQUESTFACTORIES_H_
#define VAZAZAR_BASE_REQUESTFACTORIES_H_

#include "kelcom/io/bqIFile.h"
#include "vazazar/base/bqDownloader.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqIncrementalStreamLoader.h"
#include "vazazar/base/bqInputStreamChannel.h"

bqresult BQ_CreateDownloader(bqIStreamListener** aResult, bqIDownloadObserver* aObserver,
                             bqIFile* aLocation = nullptr);
bqresult BQ_CreateIncrementalStreamLoader(bqIIncrementalStreamLoader** aResult,
                                          bqIIncrementalStreamLoaderObserver* aObserver);
// A channel over aStream; an empty type or charset leaves the channel's unset.
bqresult BQ_CreateInputStreamChannel(bqIChannel** aResult, bqIURI* aURI, bqIInputStream* aStream,
                                     const bqACString& aContentType,
                                     const bqACString& aContentCharset, bqILoadInfo* aLoadInfo);

#endif  // VAZAZAR_BASE_REQUESTFACTORIES_H_
