// The parameter types of the utility process protocol whose wire forms are this protocol's own:
// the byte buffer of telemetry data, the crash-reporter set-up arguments, the discarded-data
// counts, and preference records.
#ifndef IPC_GLUE_UTILITYPROCESSPARAMS_H_
#define IPC_GLUE_UTILITYPROCESSPARAMS_H_

#include <stdint.h>
#include <string.h>

#include <utility>
#include <vector>

#include "ipc/glue/ParamTraits.h"
#include "modules/libpref/store/PrefsHandOver.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::ipc {

// An owned run of bytes; handing it to a message leaves the sender's buffer empty.
struct ByteBuf {
  std::vector<uint8_t> mData;
};

// What the parent needs to collect the child's crash reports: the child's crash-handling thread.
struct MaydayInitArgs {
  uint32_t threadId = 0;
};

// Telemetry data a child had to drop, by kind.
struct DiscardedData {
  uint32_t mDiscardedHistogramAccumulations = 0;
  uint32_t mDiscardedKeyedHistogramAccumulations = 0;
  uint32_t mDiscardedScalarActions = 0;
  uint32_t mDiscardedKeyedScalarActions = 0;
  uint32_t mDiscardedChildEvents = 0;
};

}  // namespace halvane::ipc

namespace IPC {

// A 32-bit length, then the bytes padded to a multiple of 4.
template <>
struct ParamTraits<halvane::ipc::ByteBuf> {
  static void Write(MessageWriter* aWriter, halvane::ipc::ByteBuf&& aValue) {
    HLV_RELEASE_ASSERT(aValue.mData.size() <= UINT32_MAX, "length.isValid()");
    std::vector<uint8_t> data = std::move(aValue.mData);
    aValue.mData.clear();
    (void)aWriter->WriteUInt32(uint32_t(data.size()));
    if (!data.empty()) (void)aWriter->AppendRawBytes(data.data(), uint32_t(data.size()));
  }
  static bool Read(MessageReader* aReader, halvane::ipc::ByteBuf* aResult) {
    uint32_t length;
    if (!aReader->ReadUInt32(&length)) return false;
    if (length > aReader->BytesAvailable()) return false;
    std::vector<uint8_t> data(length);
    if (length && !aReader->ReadRawBytes(data.data(), length)) return false;
    aResult->mData = std::move(data);
    return true;
  }
};

// The thread id, widened to 8 bytes.
template <>
struct ParamTraits<halvane::ipc::MaydayInitArgs> {
  static void Write(MessageWriter* aWriter, const halvane::ipc::MaydayInitArgs& aValue) {
    (void)aWriter->WriteULongWidened(aValue.threadId);
  }
  static bool Read(MessageReader* aReader, halvane::ipc::MaydayInitArgs* aResult) {
    if (!aReader->ReadLongWidened(&aResult->threadId)) {
      aReader->FatalError(
          "Error deserializing 'threadId' (NativeThreadId) member of 'MaydayInitArgs'");
      return false;
    }
    return true;
  }
};

// The five counts from the last field to the first, read back in that order.
template <>
struct ParamTraits<halvane::ipc::DiscardedData> {
  static void Write(MessageWriter* aWriter, const halvane::ipc::DiscardedData& aValue) {
    (void)aWriter->WriteUInt32(aValue.mDiscardedChildEvents);
    (void)aWriter->WriteUInt32(aValue.mDiscardedKeyedScalarActions);
    (void)aWriter->WriteUInt32(aValue.mDiscardedScalarActions);
    (void)aWriter->WriteUInt32(aValue.mDiscardedKeyedHistogramAccumulations);
    (void)aWriter->WriteUInt32(aValue.mDiscardedHistogramAccumulations);
  }
  static bool Read(MessageReader* aReader, halvane::ipc::DiscardedData* aResult) {
    return aReader->ReadUInt32(&aResult->mDiscardedChildEvents) &&
           aReader->ReadUInt32(&aResult->mDiscardedKeyedScalarActions) &&
           aReader->ReadUInt32(&aResult->mDiscardedScalarActions) &&
           aReader->ReadUInt32(&aResult->mDiscardedKeyedHistogramAccumulations) &&
           aReader->ReadUInt32(&aResult->mDiscardedHistogramAccumulations);
  }
};

// A value: its type as a byte-widened number, then the string, integer or bool.
template <>
struct ParamTraits<PrefIpcValue> {
  static void Write(MessageWriter* aWriter, const PrefIpcValue& aValue) {
    (void)aWriter->WriteUInt32(uint32_t(aValue.mType));
    switch (aValue.mType) {
      case PrefType::String:
        WriteCStringParam(aWriter, aValue.mString);
        break;
      case PrefType::Int:
        (void)aWriter->WriteInt32(aValue.mInt);
        break;
      case PrefType::Bool:
        (void)aWriter->WriteBool(aValue.mBool);
        break;
      default:
        break;
    }
  }
  static bool Read(MessageReader* aReader, PrefIpcValue* aResult) {
    uint32_t type;
    if (!aReader->ReadUInt32(&type)) return false;
    switch (PrefType(type)) {
      case PrefType::String: {
        ReadResult<bqCString> text = ReadCStringParam(aReader);
        if (!text.mOk) return false;
        aResult->mString = std::move(text.mValue);
        break;
      }
      case PrefType::Int:
        if (!aReader->ReadInt32(&aResult->mInt)) return false;
        break;
      case PrefType::Bool:
        if (!aReader->ReadBool(&aResult->mBool)) return false;
        break;
      default:
        return false;
    }
    aResult->mType = PrefType(type);
    return true;
  }
};

template <>
struct ParamTraits<halvane::dom::Pref> {
  static void Write(MessageWriter* aWriter, const halvane::dom::Pref& aValue) {
    WriteCStringParam(aWriter, aValue.name);
    (void)aWriter->WriteBool(aValue.isLocked);
    (void)aWriter->WriteBool(aValue.isSanitized);
    WriteParam(aWriter, aValue.defaultValue);
    WriteParam(aWriter, aValue.userValue);
  }
  static bool Read(MessageReader* aReader, halvane::dom::Pref* aResult) {
    ReadResult<bqCString> name = ReadCStringParam(aReader);
    if (!name.mOk) return false;
    aResult->name = std::move(name.mValue);
    return aReader->ReadBool(&aResult->isLocked) && aReader->ReadBool(&aResult->isSanitized) &&
           ReadParam(aReader, &aResult->defaultValue) && ReadParam(aReader, &aResult->userValue);
  }
};

}  // namespace IPC

#endif  // IPC_GLUE_UTILITYPROCESSPARAMS_H_
