// A 128-bit identifier inside a message: m0 as one word, m1 and m2 each padded to a word, then
// each of the eight bytes of m3 as its own padded raw byte (44 bytes in all).
#ifndef IPC_GENERATED_IDPARAM_H_
#define IPC_GENERATED_IDPARAM_H_

#include "ipc/glue/ParamTraits.h"
#include "kelcom/containers/bqID.h"

namespace IPC {

inline void WriteIDParam(MessageWriter* aWriter, const bqID& aValue) {
  (void)aWriter->WriteUInt32(aValue.m0);  // a growing message has room
  (void)aWriter->WriteUInt16(aValue.m1);
  (void)aWriter->WriteUInt16(aValue.m2);
  for (uint8_t byte : aValue.m3) (void)aWriter->AppendRawBytes(&byte, 1);
}

// False on a short payload; aResult is then unchanged.
inline bool ReadIDParam(MessageReader* aReader, bqID* aResult) {
  bqID id{};
  if (!aReader->ReadUInt32(&id.m0) || !aReader->ReadUInt16(&id.m1) ||
      !aReader->ReadUInt16(&id.m2)) {
    return false;
  }
  for (uint8_t& byte : id.m3) {
    if (!aReader->ReadRawBytes(&byte, 1)) return false;
  }
  *aResult = id;
  return true;
}

template <>
struct ParamTraits<bqID> {
  static void Write(MessageWriter* aWriter, const bqID& aValue) { WriteIDParam(aWriter, aValue); }
  static bool Read(MessageReader* aReader, bqID* aResult) { return ReadIDParam(aReader, aResult); }
};

}  // namespace IPC

#endif  // IPC_GENERATED_IDPARAM_H_
