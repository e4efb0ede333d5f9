// The parameter types of the utility media service whose wire forms are its own: the set of
// codecs a process can decode and the id of the content process a remote media manager serves.
#ifndef IPC_GLUE_UTILITYMEDIASERVICEPARAMS_H_
#define IPC_GLUE_UTILITYMEDIASERVICEPARAMS_H_

#include <stdint.h>

#include "ipc/glue/ParamTraits.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::ipc {

using ContentParentId = uint64_t;

// One bit per codec-support flag; only the low 56 bits are defined.
class MediaCodecsSupported {
 public:
  static constexpr uint64_t kAllBits = (uint64_t(1) << 56) - 1;
  MediaCodecsSupported() = default;
  static MediaCodecsSupported Deserialize(uint64_t aBits) { return MediaCodecsSupported(aBits); }
  uint64_t serialize() const { return mBits; }
  bool IsEmpty() const { return mBits == 0; }
  static bool IsLegalValue(uint64_t aBits) { return (aBits & ~kAllBits) == 0; }
  bool operator==(const MediaCodecsSupported& aOther) const { return mBits == aOther.mBits; }

 private:
  explicit MediaCodecsSupported(uint64_t aBits) : mBits(aBits) {}
  uint64_t mBits = 0;
};

}  // namespace halvane::ipc

namespace IPC {

template <>
struct ParamTraits<halvane::ipc::MediaCodecsSupported> {
  using paramType = halvane::ipc::MediaCodecsSupported;
  static bool IsLegalValue(uint64_t aBits) { return paramType::IsLegalValue(aBits); }
  static void Write(MessageWriter* aWriter, const paramType& param) {
    HLV_RELEASE_ASSERT(IsLegalValue(param.serialize()));
    (void)aWriter->WriteUInt64(param.serialize());  // a growing message has room
  }
  static bool Read(MessageReader* aReader, paramType* aResult) {
    uint64_t bits = 0;
    if (!aReader->ReadUInt64(&bits) || !IsLegalValue(bits)) return false;
    *aResult = paramType::Deserialize(bits);
    return true;
  }
};

}  // namespace IPC

#endif  // IPC_GLUE_UTILITYMEDIASERVICEPARAMS_H_
