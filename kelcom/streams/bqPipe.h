// The in-memory pipe: a byte channel from one output stream to one or more input streams (the
// first and its clones, each with its own read position), over a segmented buffer. Both ends
// may block or not and support readiness callbacks. The writer may run ahead of the fastest
// open reader by a bounded number of segments; closure and errors travel from either end to
// the other as the pipe's status.
//
//   RefPtr<bqIAsyncInputStream> in;
//   RefPtr<bqIAsyncOutputStream> out;
//   BQ_NewAsyncPipe(getter_AddRefs(in), getter_AddRefs(out), kNonBlocking, kNonBlocking);
#ifndef KELCOM_STREAMS_BQPIPE_H_
#define KELCOM_STREAMS_BQPIPE_H_

#include <stdint.h>

#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqIAsyncOutputStream.h"

// Segment size 0 means 4096 and segment count 0 means 16. Never fails.
void BQ_NewAsyncPipe(bqIAsyncInputStream** aPipeIn, bqIAsyncOutputStream** aPipeOut,
                     bool aNonBlockingInput = false, bool aNonBlockingOutput = false,
                     uint32_t aSegmentSize = 0, uint32_t aSegmentCount = 0);

// The byte-budget form: the advance limit is aMaxSize / aSegmentSize segments (16 when that is
// 0), unlimited for a maximum of 0xFFFFFFFF.
bqresult BQ_NewPipe(bqIInputStream** aPipeIn, bqIOutputStream** aPipeOut, uint32_t aSegmentSize = 0,
                    uint32_t aMaxSize = 0xFFFFFFFF, bool aNonBlockingInput = false,
                    bool aNonBlockingOutput = false);

// The pipe as a component ("@halvane/pipe;1"): Init once, then hand out the two ends.
class bqIPipe : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x0089ebbd, 0x71b1, 0x414d, {0xab, 0xd7, 0x89, 0xad, 0x7c, 0xb5, 0xcd, 0xe5}})
  virtual bqresult Init(bool aNonBlockingInput, bool aNonBlockingOutput, uint32_t aSegmentSize,
                        uint32_t aSegmentCount) = 0;
  virtual bqresult GetInputStream(bqIAsyncInputStream** aInputStream) = 0;
  virtual bqresult GetOutputStream(bqIAsyncOutputStream** aOutputStream) = 0;

 protected:
  ~bqIPipe() = default;
};

namespace halvane {

inline constexpr char kPipeContractID[] = "@halvane/pipe;1";
inline constexpr bqCID kPipeCID = {
    0xe4a0ee4e, 0x0775, 0x457b, {0x91, 0x18, 0xb3, 0xae, 0x97, 0xa7, 0xc7, 0x58}};

// The component constructor behind kPipeContractID.
bqresult CreatePipeComponent(const bqIID& aIID, void** aResult);

}  // namespace halvane

#endif  // KELCOM_STREAMS_BQPIPE_H_
