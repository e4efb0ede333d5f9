// A 128-bit identifier inside a message: its four parts in order, the last as 8 raw bytes.
#ifndef IPC_GENERATED_IDPARAM_H_
#define IPC_GENERATED_IDPARAM_H_

#include "ipc/glue/ParamTraits.h"
#include "kelcom/containers/bqID.h"

namespace IPC {

template <>
struct ParamTraits<bqID> {
  static void Write(MessageWriter* aWriter, const bqID& aValue) {
    (void)aWriter->WriteUInt32(aValue.m0);  // a message grows
    (void)aWriter->WriteUInt16(aValue.m1);
    (void)aWriter->WriteUInt16(aValue.m2);
    (void)aWriter->AppendRawBytes(aValue.m3, sizeof(aValue.m3));
  }
  static bool Read(MessageReader* aReader, bqID* aResult) {
    return aReader->ReadUInt32(&aResult->m0) && aReader->ReadUInt16(&aResult->m1) &&
           aReader->ReadUInt16(&aResult->m2) &&
           aReader->ReadRawBytes(aResult->m3, sizeof(aResult->m3));
  }
};

}  // namespace IPC

#endif  // IPC_GENERATED_IDPARAM_H_
