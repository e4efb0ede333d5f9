// An object that writes itself into an object stream and reads itself back; with bqIClassInfo
// it can travel through bqIObjectOutputStream::WriteObject and bqIObjectInputStream::ReadObject.
#ifndef KELCOM_ENCODING_BQISERIALIZABLE_H_
#define KELCOM_ENCODING_BQISERIALIZABLE_H_

#include "kelcom/containers/bqISupports.h"

class bqIObjectInputStream;
class bqIObjectOutputStream;

class bqISerializable : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x91cca981, 0xc26d, 0x44a8, {0xbe, 0xbe, 0xd9, 0xed, 0x48, 0x91, 0x50, 0x3a}})
  virtual bqresult Read(bqIObjectInputStream* aStream) = 0;
  virtual bqresult Write(bqIObjectOutputStream* aStream) = 0;

 protected:
  ~bqISerializable() = default;
};

#endif  // KELCOM_ENCODING_BQISERIALIZABLE_H_
