// A bqID on the wire: m0 as one word, m1 and m2 each padded to a word, then each of the eight
// bytes of m3 as its own padded raw byte (44 bytes in all).
#ifndef VAZAZAR_IPC_COOKIEIDPARAM_H_
#define VAZAZAR_IPC_COOKIEIDPARAM_H_

#include "ipc/glue/ParamTraits.h"
#include "kelcom/containers/bqID.h"

namespace IPC {

template <>
struct ParamTraits<bqID> {
  static void Write(MessageWriter* aWriter, const bqID& aValue) {
    (void)aWriter->WriteUInt32(aValue.m0);  // a growing message has room
    (void)aWriter->WriteUInt16(aValue.m1);
    (void)aWriter->WriteUInt16(aValue.m2);
    for (uint8_t byte : aValue.m3) (void)aWriter->AppendRawBytes(&byte, 1);
  }
  static bool Read(MessageReader* aReader, bqID* aResult) {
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
};

}  // namespace IPC

#endif  // VAZAZAR_IPC_COOKIEIDPARAM_H_
