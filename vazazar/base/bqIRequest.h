// bqIRequest: one piece of work in flight (a channel's load, a stream pump); bqIRequestObserver
// hears when such work starts and stops. Observers are called on the thread that started the
// work, the start once before any data and the stop once at the end with its status.
#ifndef VAZAZAR_BASE_BQIREQUEST_H_
#define VAZAZAR_BASE_BQIREQUEST_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqILoadGroup;

class bqIRequest : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xef6bfbd2, 0xfd46, 0x48d8, {0x96, 0xb7, 0x9f, 0x8f, 0x0f, 0xd3, 0x87, 0xfe}})

  static constexpr uint32_t LOAD_NORMAL = 0;
  static constexpr uint32_t LOAD_BACKGROUND = 0x1;
  static constexpr uint32_t LOAD_HTML_OBJECT_DATA = 0x2;
  static constexpr uint32_t LOAD_DOCUMENT_NEEDS_COOKIE = 0x4;
  static constexpr uint32_t LOAD_TRR_MASK = 0x18;
  static constexpr uint32_t LOAD_ANONYMOUS_ALLOW_CLIENT_CERT = 0x20;
  static constexpr uint32_t INHIBIT_CACHING = 0x80;
  static constexpr uint32_t INHIBIT_PERSISTENT_CACHING = 0x100;
  static constexpr uint32_t LOAD_BYPASS_CACHE = 0x200;
  static constexpr uint32_t LOAD_FROM_CACHE = 0x400;
  static constexpr uint32_t VALIDATE_ALWAYS = 0x800;
  static constexpr uint32_t VALIDATE_NEVER = 0x1000;
  static constexpr uint32_t VALIDATE_ONCE_PER_SESSION = 0x2000;
  static constexpr uint32_t LOAD_ANONYMOUS = 0x4000;
  static constexpr uint32_t LOAD_FRESH_CONNECTION = 0x8000;
  static constexpr uint32_t LOAD_REQUESTMASK = 0xFFFF;

  virtual bqresult GetName(bqACString& aName) = 0;
  virtual bqresult IsPending(bool* aPending) = 0;
  // Success while the work goes well, else why it stopped.
  virtual bqresult GetStatus(bqresult* aStatus) = 0;
  // Stops the work; the observer's stop comes later with aStatus (a failure code).
  virtual bqresult Cancel(bqresult aStatus) = 0;
  virtual bqresult Suspend() = 0;
  virtual bqresult Resume() = 0;
  virtual bqresult GetLoadGroup(bqILoadGroup** aLoadGroup) = 0;
  virtual bqresult SetLoadGroup(bqILoadGroup* aLoadGroup) = 0;
  virtual bqresult GetLoadFlags(uint32_t* aLoadFlags) = 0;
  virtual bqresult SetLoadFlags(uint32_t aLoadFlags) = 0;
  // The shared boilerplate of every request: the TRR mode lives in bits 3 and 4 of the load
  // flags, and a reason given with the cancel is kept only while none is stored yet.
  virtual bqresult GetTRRMode(uint32_t* aMode) {
    uint32_t flags = 0;
    BQ_TRY(GetLoadFlags(&flags));
    *aMode = (flags >> 3) & 3;
    return BQ_OK;
  }
  virtual bqresult SetTRRMode(uint32_t aMode) {
    uint32_t flags = 0;
    BQ_TRY(GetLoadFlags(&flags));
    return SetLoadFlags((flags & ~LOAD_TRR_MASK) | ((aMode & 3) << 3));
  }
  virtual bqresult CancelWithReason(bqresult aStatus, const bqACString& aReason) {
    bqCString current;
    if (BQ_SUCCEEDED(GetCanceledReason(current)) && current.IsEmpty()) {
      // A request that cannot keep a reason is canceled all the same.
      (void)SetCanceledReason(aReason);
    }
    return Cancel(aStatus);
  }
  virtual bqresult GetCanceledReason(bqACString& aReason) = 0;
  virtual bqresult SetCanceledReason(const bqACString& aReason) = 0;

 protected:
  ~bqIRequest() = default;
};

class bqIRequestObserver : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5e66f9b1, 0xf816, 0x4f67, {0xaf, 0xe5, 0x88, 0x29, 0x3d, 0x34, 0x9f, 0xbe}})
  // aRequest may be null where the work is not a request of its own.
  virtual bqresult OnStartRequest(bqIRequest* aRequest) = 0;
  virtual bqresult OnStopRequest(bqIRequest* aRequest, bqresult aStatus) = 0;

 protected:
  ~bqIRequestObserver() = default;
};

#endif  // VAZAZAR_BASE_BQIREQUEST_H_
