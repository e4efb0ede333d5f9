// A channel with a 64-bit ID that names it across processes; the IDs come from NewChannelId so
// that every channel of the process, whatever its scheme, gets a fresh one.
#ifndef VAZAZAR_BASE_BQIIDENTCHANNEL_H_
#define VAZAZAR_BASE_BQIIDENTCHANNEL_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqISupports.h"

class bqIIdentChannel : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x309f8b86, 0x4c8d, 0x4e1a, {0x9a, 0x7b, 0x2e, 0x5d, 0x10, 0x6f, 0x83, 0xc4}})
  virtual bqresult GetChannelId(uint64_t* aChannelId) = 0;
  virtual bqresult SetChannelId(uint64_t aChannelId) = 0;

 protected:
  ~bqIIdentChannel() = default;
};

namespace halvane::net {

struct ChannelIdHooks {
  // The HTTP handler's next channel ID (it is made if needed). Without the HTTP handler a
  // process-local counter from 1 stands in and the "Neighbours" log module says so once.
  uint64_t (*newChannelId)();
};
halvane::Seam<ChannelIdHooks>& ChannelIdSeam();
inline uint64_t NewChannelId() { return ChannelIdSeam().Get().newChannelId(); }

}  // namespace halvane::net

#endif  // VAZAZAR_BASE_BQIIDENTCHANNEL_H_
