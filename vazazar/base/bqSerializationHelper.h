// Turns a serialisable object into printable text and back: the text is the Base64 form of what
// an object output stream writes for the object (its class ID, bqISupports, its own bytes), so
// only classes that may be created from stored data travel.
#ifndef VAZAZAR_BASE_BQSERIALIZATIONHELPER_H_
#define VAZAZAR_BASE_BQSERIALIZATIONHELPER_H_

#include "kelcom/containers/bqISupports.h"
#include "kelcom/encoding/bqISerializable.h"
#include "kelcom/strings/bqString.h"

class bqISerializationHelper : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xca22fa56, 0x9b40, 0x4ef4, {0xbd, 0x38, 0x96, 0x9d, 0x6e, 0x67, 0x40, 0x0f}})

  // Nothing is produced on failure; the failure of the encoder, the stream or the object's own
  // Write is returned unchanged.
  virtual bqresult SerializeToString(bqISerializable* aObject, bqACString& aResult) = 0;
  // A text that is not Base64 fails with the decoder's error and creates nothing.
  virtual bqresult DeserializeObject(const bqACString& aInput, bqISupports** aObject) = 0;

 protected:
  ~bqISerializationHelper() = default;
};

namespace halvane::net {

inline constexpr bqCID kSerializationHelperCID = {
    0x622a0379, 0x7a3b, 0x436f, {0xa4, 0xb3, 0xc2, 0x9e, 0xb6, 0xd8, 0x4f, 0x5a}};

// The component constructor of "@halvane/network/serialization-helper;1".
bqresult CreateSerializationHelper(const bqIID& aIID, void** aResult);

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQSERIALIZATIONHELPER_H_
