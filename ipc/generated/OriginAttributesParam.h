// Origin attributes travel as their suffix string ("" when every attribute has its default); a
// suffix that does not parse fails the read.
#ifndef IPC_GENERATED_ORIGINATTRIBUTESPARAM_H_
#define IPC_GENERATED_ORIGINATTRIBUTESPARAM_H_

#include <string>

#include "extensions/permissions/bqIPrincipal.h"
#include "ipc/glue/ParamTraits.h"

namespace IPC {

template <>
struct ParamTraits<halvane::permissions::OriginAttributes> {
  static void Write(MessageWriter* aWriter, const halvane::permissions::OriginAttributes& aValue) {
    const std::string suffix = aValue.CreateSuffix();
    bqCString text;
    text.AssignChars(suffix.data(), suffix.size());
    WriteCStringParam(aWriter, text);
  }
  static bool Read(MessageReader* aReader, halvane::permissions::OriginAttributes* aResult) {
    ReadResult<bqCString> suffix = ReadCStringParam(aReader);
    if (!suffix.mOk) return false;
    halvane::permissions::OriginAttributes attrs;
    if (!attrs.PopulateFromSuffix(std::string_view(suffix.mValue.BeginReading(),
                                                   suffix.mValue.Length()))) {
      return false;
    }
    *aResult = std::move(attrs);
    return true;
  }
};

}  // namespace IPC

#endif  // IPC_GENERATED_ORIGINATTRIBUTESPARAM_H_
