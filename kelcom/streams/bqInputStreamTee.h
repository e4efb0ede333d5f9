// The input-stream tee: reads from a source stream and copies every byte that passes through
// it to a sink, either inside the read (synchronous) or by write events posted to an event
// target, so that a slow sink does not hold up the reader. A failing sink is dropped quietly.
#ifndef KELCOM_STREAMS_BQINPUTSTREAMTEE_H_
#define KELCOM_STREAMS_BQINPUTSTREAMTEE_H_

#include "kelcom/streams/bqIInputStream.h"
#include "kelcom/streams/bqIOutputStream.h"

class bqIEventTarget;

class bqIInputStreamTee : public bqIInputStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa379eb41, 0x7584, 0x4e08, {0x91, 0x43, 0x44, 0x85, 0xfc, 0x10, 0xd6, 0xc2}})
  virtual bqresult GetSource(bqIInputStream** aSource) = 0;
  virtual bqresult SetSource(bqIInputStream* aSource) = 0;
  virtual bqresult GetSink(bqIOutputStream** aSink) = 0;
  virtual bqresult SetSink(bqIOutputStream* aSink) = 0;
  virtual bqresult GetEventTarget(bqIEventTarget** aEventTarget) = 0;
  // A non-null target makes the tee asynchronous for good; it is set at most once.
  virtual bqresult SetEventTarget(bqIEventTarget* aEventTarget) = 0;

 protected:
  ~bqIInputStreamTee() = default;
};

bqresult BQ_NewInputStreamTee(bqIInputStream** aResult, bqIInputStream* aSource,
                              bqIOutputStream* aSink);
bqresult BQ_NewInputStreamTeeAsync(bqIInputStream** aResult, bqIInputStream* aSource,
                                   bqIOutputStream* aSink, bqIEventTarget* aEventTarget);

#endif  // KELCOM_STREAMS_BQINPUTSTREAMTEE_H_
