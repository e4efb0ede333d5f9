// bqMIMEInputStream: a body stream with a list of header lines, as the HTTP layer sends a
// request body. Every stream operation goes to the wrapped stream; the optional stream
// interfaces are offered only while the wrapped stream has them. Once reading has started the
// headers and the body are frozen, until a seek back to the start.
//
// bqNetAddr: the small object that presents one socket address to callers.
//
// Stream calls run on the caller's thread; mLock only orders the two pending callbacks, which
// the wrapped stream may fire from another thread.
#ifndef VAZAZAR_BASE_BQMIMEINPUTSTREAM_H_
#define VAZAZAR_BASE_BQMIMEINPUTSTREAM_H_

#include <stdint.h>

#include <atomic>
#include <utility>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqICloneableInputStream.h"
#include "kelcom/streams/bqIInputStreamLength.h"
#include "kelcom/streams/bqISeekableStream.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/dns/NetAddr.h"

namespace halvane::net {

class bqIHttpHeaderVisitor : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x35412859, 0xb9d9, 0x423c, {0x8f, 0x86, 0x4c, 0x1d, 0x7d, 0x0d, 0x64, 0x19}})
  virtual bqresult VisitHeader(const bqACString& aName, const bqACString& aValue) = 0;

 protected:
  ~bqIHttpHeaderVisitor() = default;
};

class bqIMIMEInputStream : public bqIInputStream {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xdcbce63c, 0x1dfa, 0x4a50, {0xa1, 0x3f, 0x5d, 0x0d, 0x49, 0x4b, 0xc7, 0x3e}})
  virtual bqresult AddHeader(const char* aName, const char* aValue) = 0;
  virtual bqresult VisitHeaders(bqIHttpHeaderVisitor* aVisitor) = 0;
  virtual bqresult SetData(bqIInputStream* aStream) = 0;
  virtual bqresult GetData(bqIInputStream** aStream) = 0;

 protected:
  ~bqIMIMEInputStream() = default;
};

class bqMIMEInputStream final : public bqIMIMEInputStream,
                                public bqISeekableStream,
                                public bqIAsyncInputStream,
                                public bqIInputStreamCallback,
                                public bqIInputStreamLength,
                                public bqIAsyncInputStreamLength,
                                public bqIInputStreamLengthCallback,
                                public bqICloneableInputStream {
 public:
  bqMIMEInputStream() = default;
  // The component constructor.
  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult AddHeader(const char* aName, const char* aValue) override;
  bqresult VisitHeaders(bqIHttpHeaderVisitor* aVisitor) override;
  bqresult SetData(bqIInputStream* aStream) override;
  bqresult GetData(bqIInputStream** aStream) override;

  bqresult Close() override;
  bqresult Available(uint64_t* aAvailable) override;
  bqresult StreamStatus() override;
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aReadCount) override;
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aReadCount) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;
  bqresult Tell(int64_t* aResult) override;
  bqresult Seek(int32_t aWhence, int64_t aOffset) override;
  bqresult SetEOF() override;
  bqresult CloseWithStatus(bqresult aStatus) override;
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t aRequestedCount,
                     bqIEventTarget* aTarget) override;
  bqresult OnInputStreamReady(bqIAsyncInputStream* aStream) override;
  bqresult Length(int64_t* aLength) override;
  bqresult AsyncLengthWait(bqIInputStreamLengthCallback* aCallback,
                           bqIEventTarget* aTarget) override;
  bqresult OnInputStreamLengthReady(bqIAsyncInputStreamLength* aStream, int64_t aLength) override;
  bqresult GetCloneable(bool* aCloneable) override;
  bqresult Clone(bqIInputStream** aClone) override;

 private:
  ~bqMIMEInputStream() = default;
  // The wrapped stream for a stream operation: marks reading as started; null without data.
  bqIInputStream* StartReading();
  template <class T>
  RefPtr<T> DataAs() const;

  std::atomic<uint64_t> mRefCnt{0};
  std::vector<std::pair<bqCString, bqCString>> mHeaders;
  RefPtr<bqIInputStream> mStream;
  bool mStartedReading = false;
  // Guards the two pending callbacks.
  detail::MutexImpl mLock;
  RefPtr<bqIInputStreamCallback> mAsyncWaitCallback;
  RefPtr<bqIInputStreamLengthCallback> mAsyncLengthCallback;
};

class bqINetAddr : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x652b9ec5, 0xd159, 0x45a7, {0x9f, 0xaa, 0x1b, 0x0f, 0x20, 0x68, 0x5d, 0x62}})
  static constexpr uint16_t FAMILY_INET = 1;
  static constexpr uint16_t FAMILY_INET6 = 2;
  static constexpr uint16_t FAMILY_LOCAL = 3;
  virtual bqresult GetFamily(uint16_t* aFamily) = 0;
  virtual bqresult GetAddress(bqACString& aAddress) = 0;
  virtual bqresult GetPort(uint16_t* aPort) = 0;
  virtual bqresult GetFlow(uint32_t* aFlow) = 0;
  virtual bqresult GetScope(uint32_t* aScope) = 0;
  virtual bqresult GetIsV4Mapped(bool* aMapped) = 0;
  virtual bqresult GetNetAddr(NetAddr* aAddr) = 0;

 protected:
  ~bqINetAddr() = default;
};

class bqNetAddr final : public bqINetAddr {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  explicit bqNetAddr(const NetAddr& aAddr) : mAddr(aAddr) {}
  bqresult GetFamily(uint16_t* aFamily) override;
  bqresult GetAddress(bqACString& aAddress) override;
  bqresult GetPort(uint16_t* aPort) override;
  bqresult GetFlow(uint32_t* aFlow) override;
  bqresult GetScope(uint32_t* aScope) override;
  bqresult GetIsV4Mapped(bool* aMapped) override;
  bqresult GetNetAddr(NetAddr* aAddr) override;

 private:
  ~bqNetAddr() = default;
  const NetAddr mAddr;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQMIMEINPUTSTREAM_H_
