// bqMultiplexInputStream: an ordered list of input streams read as one stream, the first to
// its end, then the next. Entries are only appended; appending to an exhausted stream makes
// it readable again. Seeking, telling, cloning, waiting, length queries and serialisation
// work across the entries as far as the entries support them.
#ifndef KELCOM_STREAMS_BQMULTIPLEXINPUTSTREAM_H_
#define KELCOM_STREAMS_BQMULTIPLEXINPUTSTREAM_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/streams/bqIInputStream.h"

class bqIMultiplexInputStream : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa076fd12, 0x1dd1, 0x11b2, {0xb1, 0x9a, 0xd5, 0x3b, 0x5d, 0xff, 0xaa, 0xde}})
  virtual bqresult GetCount(uint32_t* aCount) = 0;
  virtual bqresult AppendStream(bqIInputStream* aStream) = 0;
  // The stream as appended (never a buffering wrapper); BQ_ERROR_NOT_AVAILABLE past the end.
  virtual bqresult GetStream(uint32_t aIndex, bqIInputStream** aStream) = 0;

 protected:
  ~bqIMultiplexInputStream() = default;
};

namespace halvane {

inline constexpr char kMultiplexInputStreamContractID[] = "@halvane/io/multiplex-input-stream;1";
inline constexpr bqCID kMultiplexInputStreamCID = {
    0x565e3a2c, 0x1dd2, 0x11b2, {0x8d, 0xa1, 0xb4, 0xce, 0xf1, 0x7e, 0x56, 0x8d}};

RefPtr<bqIMultiplexInputStream> NewMultiplexInputStream();
// The component constructor.
bqresult CreateMultiplexInputStream(const bqIID& aIID, void** aResult);

}  // namespace halvane

#endif  // KELCOM_STREAMS_BQMULTIPLEXINPUTSTREAM_H_
