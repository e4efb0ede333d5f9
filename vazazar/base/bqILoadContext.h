// bqILoadContext: what the docshell tells loads about the browsing context they belong to; the
// networking code asks it through a channel's or load group's notification callbacks. Only the
// private-browsing answers exist here.
#ifndef VAZAZAR_BASE_BQILOADCONTEXT_H_
#define VAZAZAR_BASE_BQILOADCONTEXT_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"

class bqILoadContext : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2813a7a3, 0xd084, 0x4d00, {0xac, 0xd0, 0xf7, 0x66, 0x20, 0x31, 0x5c, 0x02}})
  virtual bqresult GetUsePrivateBrowsing(bool* aUsePrivateBrowsing) = 0;
  // The private-browsing id of the context's origin attributes; 0 outside private browsing.
  virtual bqresult GetPrivateBrowsingId(uint32_t* aId) = 0;

 protected:
  ~bqILoadContext() = default;
};

#endif  // VAZAZAR_BASE_BQILOADCONTEXT_H_
