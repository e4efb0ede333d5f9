/*
 * Forwards both methods to Base64EncodeInputStream and returns its result unchanged. They differ
 * only in the type of the result string, and each passes aLength through with a fixed 0 after it.
 */
#include "kelcom/encoding/ScriptableBase64Encoder.h"

#include "kelcom/encoding/Base64.h"

BQ_IMPL_ISUPPORTS(bqScriptableBase64Encoder, bqIScriptableBase64Encoder)

bqresult bqScriptableBase64Encoder::EncodeToCString(bqIInputStream* aStream, uint32_t aLength,
                                                   bqACString& aResult) {
  return Base64EncodeInputStream(aStream, aResult, aLength, 0);
}

bqresult bqScriptableBase64Encoder::EncodeToString(bqIInputStream* aStream, uint32_t aLength,
                                                  bqAString& aResult) {
  return Base64EncodeInputStream(aStream, aResult, aLength, 0);
}
