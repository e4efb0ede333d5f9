// What the content converters need of neighbours that are not in the tree yet: the telemetry
// event of decoding failures, the site and private-browsing state of a request's load, the
// compression dictionary an HTTP channel holds for its response, and the fingerprinting
// decision for the dates of directory index pages.
#ifndef VAZAZAR_CONVERTERS_CONVERTERNEIGHBOURS_H_
#define VAZAZAR_CONVERTERS_CONVERTERNEIGHBOURS_H_

#include <stdint.h>

#include <vector>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

class bqIRequest;
class bqIStreamListener;

namespace halvane::net {

struct ConverterHooks {
  // Records "content_decoding_error_report" (category "network") with the extras error_type
  // and top_level_site. One line to the "Neighbours" log module without telemetry.
  void (*recordDecodingError)(const char* aErrorType, const bqACString& aSite);
  // The base domain of the request's URI and whether its load is private; BQ_ERROR_NOT_AVAILABLE
  // without the load information.
  bqresult (*loadSiteOf)(bqIRequest* aRequest, bool* aPrivate, bqACString& aSite);
  // The response's compression dictionary held by the HTTP channel aRequest: its bytes and
  // whether they are loaded. BQ_ERROR_NOT_IMPLEMENTED without the dictionary store.
  bqresult (*compressionDictionary)(bqIRequest* aRequest, std::vector<uint8_t>* aBytes,
                                    bool* aReady);
  // Drops the channel's compression dictionary once the body is decoded.
  void (*clearCompressionDictionary)(bqIRequest* aRequest);
  // Whether the request's load info asks for no content sniffing. Default: without load
  // information every load may be sniffed.
  bool (*skipContentSniffing)(bqIRequest* aRequest);
  // The encoded channel's content conversions: the decoders for its content codings put in
  // front of aListener, handed back in *aNewListener (null when no coding applies). Default:
  // without the HTTP channel no coding applies.
  bqresult (*applyContentConversions)(bqIRequest* aRequest, bqIStreamListener* aListener,
                                      bqIStreamListener** aNewListener);
  // The MIME service's type for the extension of the channel's URI ("@halvane/mime;1").
  // BQ_ERROR_NOT_IMPLEMENTED without the MIME service.
  bqresult (*typeFromURI)(bqIRequest* aRequest, bqACString& aType);
  // Whether fingerprinting resistance covers dates shown in UTC without a document or channel
  // (the directory index page's modification times). Default: without the content utilities
  // no resistance applies; one line to the "Neighbours" log module.
  bool (*resistFingerprintingDateTimeUTC)();
};

halvane::Seam<ConverterHooks>& ConverterSeam();
inline const ConverterHooks& GetConverterHooks() { return ConverterSeam().Get(); }

}  // namespace halvane::net

#endif  // VAZAZAR_CONVERTERS_CONVERTERNEIGHBOURS_H_
