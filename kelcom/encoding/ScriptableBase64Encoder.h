// bqScriptableBase64Encoder ("@halvane/scriptablebase64encoder;1"): the Base64 text of what a
// stream yields, for script. No state; one object belongs to one thread.
#ifndef KELCOM_ENCODING_SCRIPTABLEBASE64ENCODER_H_
#define KELCOM_ENCODING_SCRIPTABLEBASE64ENCODER_H_

#include <stdint.h>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"

class bqIInputStream;

class bqIScriptableBase64Encoder : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x53d56338, 0x8f3a, 0x4a93, {0xbe, 0x16, 0x7c, 0x32, 0xff, 0xc2, 0x01, 0x0e}})
  // Up to aLength bytes of the stream (0: what it has available); the previous content goes.
  virtual bqresult EncodeToCString(bqIInputStream* aStream, uint32_t aLength,
                                   bqACString& aResult) = 0;
  virtual bqresult EncodeToString(bqIInputStream* aStream, uint32_t aLength,
                                  bqAString& aResult) = 0;

 protected:
  ~bqIScriptableBase64Encoder() = default;
};

class bqScriptableBase64Encoder final : public bqIScriptableBase64Encoder {
  BQ_DECL_ISUPPORTS

 public:
  bqScriptableBase64Encoder() = default;
  bqresult EncodeToCString(bqIInputStream* aStream, uint32_t aLength,
                           bqACString& aResult) override;
  bqresult EncodeToString(bqIInputStream* aStream, uint32_t aLength, bqAString& aResult) override;

 private:
  ~bqScriptableBase64Encoder() = default;
};

#endif  // KELCOM_ENCODING_SCRIPTABLEBASE64ENCODER_H_
