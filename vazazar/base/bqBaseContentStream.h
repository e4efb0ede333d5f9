// Small pieces under the protocol handlers: bqBaseContentStream, the base of the streams that
// channels' OpenContentStream returns (the status, the non-blocking flag and one pending
// waiter; a subclass supplies the data and wakes the waiter); bqBase64Encoder, an output stream
// that collects what is written and hands it out as Base64 text; bqAuthInformationHolder, the
// record an authentication prompt fills in.
#ifndef VAZAZAR_BASE_BQBASECONTENTSTREAM_H_
#define VAZAZAR_BASE_BQBASECONTENTSTREAM_H_

#include <stdint.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/streams/bqIAsyncInputStream.h"
#include "kelcom/streams/bqIOutputStream.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqIEventTarget.h"

namespace halvane::net {

class bqBaseContentStream : public bqIAsyncInputStream {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  explicit bqBaseContentStream(bool aNonBlocking) : mNonBlocking(aNonBlocking) {}

  bqresult Close() override;
  bqresult Available(uint64_t* aAvail) override;
  bqresult StreamStatus() override { return mStatus; }
  bqresult Read(char* aBuf, uint32_t aCount, uint32_t* aRead) override;
  bqresult ReadSegments(bqWriteSegmentFun aWriter, void* aClosure, uint32_t aCount,
                        uint32_t* aRead) override;
  bqresult IsNonBlocking(bool* aNonBlocking) override;
  bqresult CloseWithStatus(bqresult aStatus) override;
  bqresult AsyncWait(bqIInputStreamCallback* aCallback, uint32_t aFlags, uint32_t aRequestedCount,
                     bqIEventTarget* aTarget) override;

 protected:
  virtual ~bqBaseContentStream() = default;
  // A waiter was installed on an open stream.
  virtual void OnCallbackPending() {}
  // Wakes the pending waiter, once.
  void DispatchCallback();
  bqresult Status() const { return mStatus; }

 private:
  bqCOMPtr<bqIInputStreamCallback> mCallback;
  bqCOMPtr<bqIEventTarget> mCallbackTarget;
  bqresult mStatus = BQ_OK;
  const bool mNonBlocking;
};

class bqBase64Encoder final : public bqIOutputStream {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Close() override { return BQ_OK; }
  bqresult Flush() override { return BQ_OK; }
  bqresult StreamStatus() override { return BQ_OK; }
  bqresult Write(const char* aBuf, uint32_t aCount, uint32_t* aWritten) override;
  bqresult WriteFrom(bqIInputStream*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult WriteSegments(bqReadSegmentFun, void*, uint32_t, uint32_t*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult IsNonBlocking(bool* aNonBlocking) override {
    *aNonBlocking = false;
    return BQ_OK;
  }
  // The collected data as standard Base64; the encoder is empty afterwards.
  bqresult Finish(bqACString& aResult);

 private:
  ~bqBase64Encoder() = default;
  bqCString mData;
};

class bqAuthInformationHolder final : public bqISupports {
  BQ_DECL_ISUPPORTS
 public:
  static constexpr uint32_t AUTH_HOST = 1;
  static constexpr uint32_t AUTH_PROXY = 2;
  static constexpr uint32_t NEED_DOMAIN = 4;
  static constexpr uint32_t ONLY_PASSWORD = 8;
  static constexpr uint32_t PREVIOUS_FAILED = 16;
  static constexpr uint32_t CROSS_ORIGIN_SUB_RESOURCE = 32;

  bqAuthInformationHolder(uint32_t aFlags, const bqAString& aRealm, const bqACString& aScheme)
      : mFlags(aFlags) {
    mRealm.AssignString(aRealm);
    mScheme.AssignString(aScheme);
  }
  uint32_t Flags() const { return mFlags; }
  const bqString& Realm() const { return mRealm; }
  const bqCString& AuthenticationScheme() const { return mScheme; }
  const bqString& Username() const { return mUser; }
  const bqString& Password() const { return mPassword; }
  const bqString& Domain() const { return mDomain; }
  // Ignored for a password-only prompt.
  void SetUsername(const bqAString& aUser);
  void SetPassword(const bqAString& aPassword) { mPassword.AssignString(aPassword); }
  // Kept only when the prompt asks for a domain.
  void SetDomain(const bqAString& aDomain);
  // The owner's own preset, whatever the flags say.
  void PresetUsername(const bqAString& aUser) { mUser.AssignString(aUser); }

 private:
  ~bqAuthInformationHolder() = default;
  bqString mUser;
  bqString mPassword;
  bqString mDomain;
  const uint32_t mFlags;
  bqString mRealm;
  bqCString mScheme;
};

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQBASECONTENTSTREAM_H_
