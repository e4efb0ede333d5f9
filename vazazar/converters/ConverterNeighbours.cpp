/*
 * Provides the default converter hooks and the single seam object that starts out with them.
 * Callers reach the table through ConverterSeam; the defaults answer with an error, an empty
 * result or a plain "no".
 */
#include "vazazar/converters/ConverterNeighbours.h"

#include "kelcom/diagnostics/MissingNeighbour.h"

namespace halvane::net {

namespace {

void NoDecodingErrorEvent(const char*, const bqACString&) {
  HLV_NOTE_MISSING_NEIGHBOUR("telemetry event content_decoding_error_report");
}

bqresult NoLoadSite(bqIRequest*, bool* aPrivate, bqACString& aSite) {
  *aPrivate = false;
  aSite.Truncate();
  return BQ_ERROR_NOT_AVAILABLE;
}

// Leaves both outputs untouched, so callers must check the result before reading them.
bqresult NoCompressionDictionary(bqIRequest*, std::vector<uint8_t>*, bool*) {
  return BQ_ERROR_NOT_IMPLEMENTED;
}

void NoDictionaryToClear(bqIRequest*) {}

// False means "do not skip", so sniffing goes ahead.
bool SniffEveryLoad(bqIRequest*) { return false; }

bqresult NoContentConversions(bqIRequest*, bqIStreamListener*, bqIStreamListener** aNewListener) {
  *aNewListener = nullptr;
  return BQ_OK;
}

bqresult NoMIMEService(bqIRequest*, bqACString& aType) {
  aType.Truncate();
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bool NoFingerprintingDecision() {
  HLV_NOTE_MISSING_NEIGHBOUR("fingerprinting resistance of the content utilities");
  return false;
}

// constinit forces compile-time initialization, so static constructors elsewhere can already use
// the seam.
constinit halvane::Seam<ConverterHooks> sConverterSeam({
    .recordDecodingError = NoDecodingErrorEvent,
    .loadSiteOf = NoLoadSite,
    .compressionDictionary = NoCompressionDictionary,
    .clearCompressionDictionary = NoDictionaryToClear,
    .skipContentSniffing = SniffEveryLoad,
    .applyContentConversions = NoContentConversions,
    .typeFromURI = NoMIMEService,
    .resistFingerprintingDateTimeUTC = NoFingerprintingDecision,
});

}  // namespace

halvane::Seam<ConverterHooks>& ConverterSeam() { return sConverterSeam; }

}  // namespace halvane::net
