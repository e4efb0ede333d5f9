/*
 * Carries a RandomAccessStreamParams union through an IPC message, one tag followed by the fields
 * of the chosen variant. Write and Read mirror each other field by field, and both variants go
 * through the same pair of file helpers, so a change of order or size on one side must be made on
 * the other. Ownership moves from the sender's union into the message, and on the other side
 * through locals into the result. Read failures are reported innermost field first, then the
 * members and variant around it.
 */
#include "ipc/glue/RandomAccessStreamParams.h"

#include "ipc/duvurova/src/common/Message.h"
#include "ipc/glue/FileDescriptor.h"

namespace IPC {

using halvane::ipc::FileRandomAccessStreamParams;
using halvane::ipc::LimitingFileRandomAccessStreamParams;
using halvane::ipc::RandomAccessStreamParams;

namespace {

void WriteFileParams(MessageWriter* aWriter, FileRandomAccessStreamParams& aValue) {
  halvane::ipc::FileDescriptor descriptor(std::move(aValue.fileDescriptor));
  WriteParam(aWriter, descriptor);
  (void)aWriter->AppendRawBytes(&aValue.streamFlags, sizeof(int32_t));  // a message grows
}

// Both fields go into locals first, so aResult is untouched when this returns false.
bool ReadFileParams(MessageReader* aReader, FileRandomAccessStreamParams* aResult) {
  const char* variant =
      "Error deserializing variant TFileRandomAccessStreamParams of union "
      "RandomAccessStreamParams";
  halvane::ipc::FileDescriptor descriptor;
  if (!ReadParam(aReader, &descriptor)) {
    aReader->FatalError(
        "Error deserializing 'fileDescriptor' (FileDescriptor) member of "
        "'FileRandomAccessStreamParams'");
    aReader->FatalError(variant);
    return false;
  }
  int32_t flags = 0;
  if (!aReader->ReadRawBytes(&flags, sizeof(flags))) {
    aReader->FatalError("Error bulk reading fields from int32_t");
    aReader->FatalError(variant);
    return false;  // the descriptor closes its handle
  }
  // The handle leaves the descriptor only after the flags have been read; until then an early
  // return lets the descriptor dispose of it.
  aResult->fileDescriptor = descriptor.TakePlatformHandle();
  aResult->streamFlags = flags;
  return true;
}

}  // namespace

void ParamTraits<RandomAccessStreamParams>::Write(MessageWriter* aWriter,
                                                  RandomAccessStreamParams&& aValue) {
  // Moving into a local empties the caller's union whatever happens below, so the type must be
  // asked of value: aValue now reports T__None.
  RandomAccessStreamParams value = std::move(aValue);
  // The tag is the index in the union's std::variant, 1 for the file and 2 for the limiting
  // variant, so reordering the alternatives changes the message format.
  const auto type = value.type();
  (void)aWriter->WriteUInt32(uint32_t(type));  // a message grows
  switch (type) {
    case RandomAccessStreamParams::Type::TFileRandomAccessStreamParams:
      WriteFileParams(aWriter, value.get_FileRandomAccessStreamParams());
      return;
    case RandomAccessStreamParams::Type::TLimitingFileRandomAccessStreamParams: {
      LimitingFileRandomAccessStreamParams& limiting =
          value.get_LimitingFileRandomAccessStreamParams();
      WriteFileParams(aWriter, limiting.fileRandomAccessStreamParams);
      halvane::ipc::WriteUntypedEndpoint(aWriter, std::move(limiting.quotaObject.childEndpoint));
      return;
    }
    // An empty union gets here with its tag 0 already written.
    default:
      aWriter->FatalError("unknown variant of union RandomAccessStreamParams");
      return;
  }
}

bool ParamTraits<RandomAccessStreamParams>::Read(MessageReader* aReader,
                                                 RandomAccessStreamParams* aResult) {
  uint32_t tag = 0;
  if (!aReader->ReadUInt32(&tag)) {
    aReader->FatalError("Error deserializing type of union RandomAccessStreamParams");
    return false;
  }
  // The enum has a fixed uint32_t base, so casting an arbitrary tag is well defined; 0 or 3, for
  // example, falls to the default case.
  switch (RandomAccessStreamParams::Type(tag)) {
    case RandomAccessStreamParams::Type::TFileRandomAccessStreamParams: {
      FileRandomAccessStreamParams file;
      if (!ReadFileParams(aReader, &file)) return false;
      *aResult = RandomAccessStreamParams(std::move(file));
      return true;
    }
    case RandomAccessStreamParams::Type::TLimitingFileRandomAccessStreamParams: {
      const char* variant =
          "Error deserializing variant TLimitingFileRandomAccessStreamParams of union "
          "RandomAccessStreamParams";
      LimitingFileRandomAccessStreamParams limiting;
      // A bad descriptor here gives four reports: the field and file variant from the helper, then
      // this member and the limiting variant.
      if (!ReadFileParams(aReader, &limiting.fileRandomAccessStreamParams)) {
        aReader->FatalError(
            "Error deserializing 'fileRandomAccessStreamParams' (FileRandomAccessStreamParams) "
            "member of 'LimitingFileRandomAccessStreamParams'");
        aReader->FatalError(variant);
        return false;
      }
      if (!halvane::ipc::ReadUntypedEndpoint(aReader, &limiting.quotaObject.childEndpoint)) {
        aReader->FatalError(
            "Error deserializing 'childEndpoint' "
            "(Endpoint<::halvane::dom::quota::PRemoteQuotaObjectChild>) member of "
            "'IPCQuotaObject'");
        aReader->FatalError(
            "Error deserializing 'quotaObject' (IPCQuotaObject) member of "
            "'LimitingFileRandomAccessStreamParams'");
        aReader->FatalError(variant);
        return false;  // destroying the value closes the handle read before
      }
      *aResult = RandomAccessStreamParams(std::move(limiting));
      return true;
    }
    default:
      aReader->FatalError("unknown variant of union RandomAccessStreamParams");
      return false;
  }
}

}  // namespace IPC
