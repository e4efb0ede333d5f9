// bqISerializableInputStream: an input stream that can be sent to another process, inline
// (its bytes or its parts travel in the params) or as a data pipe.
#ifndef KELCOM_STREAMS_BQISERIALIZABLEINPUTSTREAM_H_
#define KELCOM_STREAMS_BQISERIALIZABLEINPUTSTREAM_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/streams/InputStreamParams.h"

class bqISerializableInputStream : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb0211b14, 0xea6d, 0x40d4, {0x87, 0xb5, 0x7b, 0xe3, 0xdf, 0xac, 0x09, 0xd1}})

  // What Serialize with the same budget would need: inline bytes (never above aMaxSize),
  // pipes and transferable objects.
  virtual void MeasureSerialization(uint32_t aMaxSize, uint32_t* aSizeUsed, uint32_t* aPipes,
                                    uint32_t* aTransferables) = 0;
  virtual void Serialize(halvane::InputStreamParams& aParams, uint32_t aMaxSize,
                         uint32_t* aSizeUsed) = 0;
  // False when the params are not of this stream's kind or are malformed.
  virtual bool Deserialize(const halvane::InputStreamParams& aParams) = 0;

 protected:
  ~bqISerializableInputStream() = default;
};

#endif  // KELCOM_STREAMS_BQISERIALIZABLEINPUTSTREAM_H_
