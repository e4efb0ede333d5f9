// The multipart converter: splits a multipart response (mixed, x-mixed-replace, byteranges) into
// its parts and hands each to the consumer as a request of its own, a bqMultipartPartChannel
// with its own type, headers and start, data and stop. Parts without a type go through the
// unknown-type sniffer. All calls come on the thread that delivers the response.
#ifndef VAZAZAR_CONVERTERS_BQMULTIMIXEDCONV_H_
#define VAZAZAR_CONVERTERS_BQMULTIMIXEDCONV_H_

#include <stdint.h>

#include <string>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "vazazar/base/bqIChannel.h"
#include "vazazar/base/bqILoadGroup.h"
#include "vazazar/base/bqStreamListenerUtils.h"
#include "vazazar/converters/bqIStreamConverter.h"

// Lets a consumer that holds only a request ask whether it carries a slice of a resource, and
// which one. The protected, non-virtual destructor keeps outside code from deleting an object
// through this interface.
class bqIByteRangeRequest : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xc1b1f426, 0x7e83, 0x4759, {0x9f, 0x88, 0x0e, 0x1b, 0x17, 0xf4, 0x93, 0x66}})
  virtual bqresult GetIsByteRangeRequest(bool* aResult) = 0;
  virtual bqresult GetStartRange(int64_t* aResult) = 0;
  virtual bqresult GetEndRange(int64_t* aResult) = 0;

 protected:
  ~bqIByteRangeRequest() = default;
};

namespace halvane::net {

// Answers for one part from two sources. Name, URIs, owner, callbacks and pending state are
// forwarded to mBase, while status, flags, type, charset, length, disposition and range have
// fields here, because they can differ from part to part. The forwarding calls use mBase
// unchecked, so a part needs a non-null base.
class bqMultipartPartChannel final : public bqIChannel,
                                     public bqIByteRangeRequest,
                                     public bqIMultiPartChannel {
 public:
  BQ_DECL_ISUPPORTS
  bqMultipartPartChannel(bqIChannel* aBase, uint32_t aPartID, bqIStreamListener* aListener);

  // bqIRequest
  bqresult GetName(bqACString& aName) override { return mBase->GetName(aName); }
  // Reports on the response as a whole, so the answer does not turn false merely because this one
  // part has ended.
  bqresult IsPending(bool* aPending) override { return mBase->IsPending(aPending); }
  bqresult GetStatus(bqresult* aStatus) override;
  bqresult Cancel(bqresult aStatus) override;
  // Suspend and Resume report success but change nothing: mBase is not paused, so data may still
  // arrive after a successful Suspend.
  bqresult Suspend() override { return BQ_OK; }
  bqresult Resume() override { return BQ_OK; }
  bqresult GetLoadGroup(bqILoadGroup** aLoadGroup) override;
  bqresult SetLoadGroup(bqILoadGroup* aLoadGroup) override;
  bqresult GetLoadFlags(uint32_t* aFlags) override;
  bqresult SetLoadFlags(uint32_t aFlags) override;
  bqresult GetCanceledReason(bqACString& aReason) override;
  bqresult SetCanceledReason(const bqACString& aReason) override;
  // bqIChannel
  bqresult GetOriginalURI(bqIURI** aURI) override { return mBase->GetOriginalURI(aURI); }
  // The forwarding setters write to mBase itself, so a value set through one part is also seen by
  // other parts that share the base.
  bqresult SetOriginalURI(bqIURI* aURI) override { return mBase->SetOriginalURI(aURI); }
  bqresult GetURI(bqIURI** aURI) override { return mBase->GetURI(aURI); }
  bqresult GetOwner(bqISupports** aOwner) override { return mBase->GetOwner(aOwner); }
  bqresult SetOwner(bqISupports* aOwner) override { return mBase->SetOwner(aOwner); }
  bqresult GetNotificationCallbacks(bqIInterfaceRequestor** aCallbacks) override {
    return mBase->GetNotificationCallbacks(aCallbacks);
  }
  bqresult SetNotificationCallbacks(bqIInterfaceRequestor* aCallbacks) override {
    return mBase->SetNotificationCallbacks(aCallbacks);
  }
  bqresult GetContentType(bqACString& aType) override;
  bqresult SetContentType(const bqACString& aType) override;
  bqresult GetContentCharset(bqACString& aCharset) override;
  bqresult SetContentCharset(const bqACString& aCharset) override;
  bqresult GetContentLength(int64_t* aLength) override;
  bqresult SetContentLength(int64_t aLength) override;
  bqresult GetLoadInfo(bqILoadInfo** aLoadInfo) override { return mBase->GetLoadInfo(aLoadInfo); }
  bqresult SetLoadInfo(bqILoadInfo* aLoadInfo) override;
  // A part cannot be opened.
  bqresult Open(bqIInputStream**) override { return BQ_ERROR_FAILURE; }
  bqresult AsyncOpen(bqIStreamListener*) override { return BQ_ERROR_FAILURE; }
  // bqIByteRangeRequest
  bqresult GetIsByteRangeRequest(bool* aResult) override;
  bqresult GetStartRange(int64_t* aResult) override;
  bqresult GetEndRange(int64_t* aResult) override;
  // bqIMultiPartChannel
  bqresult GetBaseChannel(bqIChannel** aChannel) override;
  bqresult GetPartID(uint32_t* aResult) override;
  bqresult GetIsFirstPart(bool* aResult) override;
  bqresult GetIsLastPart(bool* aResult) override;

  // The disposition of the part's header; BQ_ERROR_NOT_AVAILABLE without one.
  bqresult GetContentDisposition(uint32_t* aDisposition);
  bqresult GetContentDispositionFilename(bqAString& aFilename);
  bqresult GetContentDispositionHeader(bqACString& aHeader);

  void SetDispositionHeader(const bqACString& aHeader);
  void SetByteRange(int64_t aStart, int64_t aEnd);
  void SetIsLastPart() { mIsLastPart = true; }
  // Moves the reference out: the caller then owns it and Listener() returns null from there on.
  RefPtr<bqIStreamListener> TakeListener() { return std::move(mListener); }
  // Borrowed pointer with no reference added; it must not be used once the part has given up its
  // listener, unless the caller holds a reference.
  bqIStreamListener* Listener() const { return mListener.get(); }

 private:
  ~bqMultipartPartChannel() = default;

  // A strong reference, so the base channel lives at least as long as a consumer keeps one of its
  // parts.
  RefPtr<bqIChannel> mBase;
  RefPtr<bqIStreamListener> mListener;
  bqresult mStatus = BQ_OK;
  uint32_t mLoadFlags = 0;
  RefPtr<bqILoadGroup> mLoadGroup;
  bqCString mContentType;
  bqCString mContentCharset;
  uint32_t mContentDisposition = 0;
  // Kept apart from mContentDisposition, whose initial 0 cannot by itself tell a missing header
  // from a parsed value.
  bool mHasDisposition = false;
  bqString mDispositionFilename;
  bqCString mDispositionHeader;
  bqCString mCanceledReason;
  // Starts at -1, which no real length can be, since 0 is the valid length of an empty part.
  int64_t mContentLength = -1;
  // Needed beside the two bounds: their initial values, 0 and 0, also form a valid HTTP range, the
  // first byte alone.
  bool mIsByteRange = false;
  int64_t mRangeStart = 0;
  int64_t mRangeEnd = 0;
  // Has no initial value here, so the constructor must set it.
  uint32_t mPartID;
  // Goes from false to true through SetIsLastPart, and no setter here takes it back.
  bool mIsLastPart = false;
};

// Works by push only: the synchronous Convert is not implemented, so bytes enter through
// OnDataAvailable and leave through the listener given to AsyncConvertData.
class bqMultiMixedConv final : public bqIStreamConverter {
 public:
  BQ_DECL_ISUPPORTS

  bqresult OnStartRequest(bqIRequest* aRequest) override;
  bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) override;
  bqresult OnDataAvailable(bqIRequest* aRequest, bqIInputStream* aStream, uint64_t aOffset,
                           uint32_t aCount) override;
  bqresult CheckListenerChain() override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult OnDataFinished(bqresult) override { return BQ_OK; }
  bqresult Convert(bqIInputStream*, const char*, const char*, bqISupports*,
                   bqIInputStream**) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult AsyncConvertData(const char* aFromType, const char* aToType,
                            bqIStreamListener* aListener, bqISupports* aContext) override;
  bqresult MaybeRetarget(bqIRequest*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetConvertedType(const bqACString&, bqIChannel*, bqACString&) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }

  static bqresult Create(const bqIID& aIID, void** aResult);

 private:
  ~bqMultiMixedConv() = default;

  // Where parsing stands between two calls. It has to be remembered in mState because a network
  // chunk can end anywhere, even in the middle of a delimiter or a header line.
  enum class State : uint8_t {
    kPreamble,
    kAfterBoundary,
    kHeaders,
    kBody,
    kAfterDelimiter,
    kEpilogue,
  };

  // Parses what the input holds; keeps a tail that may be the start of a delimiter or line.
  bqresult Parse(bool aFinal);
  // Both views own no bytes, so a value needed after the call must be copied, as the std::string
  // header fields below do.
  bqresult ApplyPartHeader(std::string_view aName, std::string_view aValue);
  bqresult StartPart();
  bqresult SendBody(std::string_view aBytes);
  bqresult EndPart(bqresult aStatus);

  RefPtr<bqIStreamListener> mFinalListener;
  RefPtr<bqIChannel> mRoot;
  RefPtr<bqMultipartPartChannel> mPart;
  bqCString mRootDisposition;
  bqCString mRootPolicy;
  // For a boundary parameter of "abc" this is "--abc" in the dashed form and "abc" in the other.
  std::string mBoundary;       // the delimiter form in use ("--" + boundary, or the boundary)
  std::string mPlainBoundary;  // the boundary parameter itself
  State mState = State::kPreamble;
  std::string mInput;  // unparsed bytes
  // The headers of the part being read.
  std::string mPartType;
  // These header values live in the converter, not in the part, so they must be reset between
  // parts; otherwise a part without a given header would inherit the one before it.
  std::string mPartDisposition;
  // Starts at the maximum because 0 is a real length. Converted to int64_t, UINT64_MAX becomes -1,
  // the same value a part channel's mContentLength starts with.
  uint64_t mPartLength = UINT64_MAX;
  bool mPartIsByteRange = false;
  int64_t mRangeStart = 0;
  int64_t mRangeEnd = 0;
  uint64_t mSent = 0;
  uint32_t mNextPartID = 0;
  bool mRequestListenerNotified = false;
  bool mInOnDataAvailable = false;
};

}  // namespace halvane::net

#endif  // VAZAZAR_CONVERTERS_BQMULTIMIXEDCONV_H_
