// The writer and reader of every parameter type, as one trait per type: IPC::ParamTraits<T> has
// Write (MessageWriter*, const T&) (or T&& for move-only types) and Read (MessageReader*, T*).
// The protocol generator emits the traits of declared structs, unions and enumerations on top of
// the ones here: numbers, strings, optionals, sequences, bqresult, shared memory and endpoints.
// Readers report their failure through the reader's actor and leave the value in its default
// state; writers run on the thread that builds the message.
#ifndef IPC_GLUE_PARAMTRAITS_H_
#define IPC_GLUE_PARAMTRAITS_H_

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/Endpoint.h"
#include "ipc/glue/FileDescriptor.h"
#include "ipc/glue/ProtocolUtils.h"
#include "ipc/glue/Shmem.h"
#include "kelcom/base/bqError.h"
#include "kelcom/strings/bqString.h"

namespace IPC {

template <class T>
struct ParamTraits;

template <class T>
inline void WriteParam(MessageWriter* aWriter, T&& aValue) {
  ParamTraits<std::remove_cvref_t<T>>::Write(aWriter, std::forward<T>(aValue));
}

template <class T>
[[nodiscard]] inline bool ReadParam(MessageReader* aReader, T* aResult) {
  return ParamTraits<T>::Read(aReader, aResult);
}

// The form the generated code uses: the value, or the default value and false.
template <class T>
inline ReadResult<T> ReadParam(MessageReader* aReader) {
  ReadResult<T> result;
  result.mOk = ParamTraits<T>::Read(aReader, &result.mValue);
  if (!result.mOk) result.mValue = T();
  return result;
}

// Records "Bad iter" or "Illegal value" in the crash annotation "IPCReadErrorReason".
void AnnotateReadError(const char* aReason);

// Numbers that the message writer knows by width.
#define IPC_SCALAR_TRAITS_(T, WRITE, READ)                                                 \
  template <>                                                                              \
  struct ParamTraits<T> {                                                                  \
    static void Write(MessageWriter* aWriter, T aValue) { (void)aWriter->WRITE(aValue); } \
    static bool Read(MessageReader* aReader, T* aResult) { return aReader->READ(aResult); } \
  };
IPC_SCALAR_TRAITS_(bool, WriteBool, ReadBool)
IPC_SCALAR_TRAITS_(int16_t, WriteInt16, ReadInt16)
IPC_SCALAR_TRAITS_(uint16_t, WriteUInt16, ReadUInt16)
IPC_SCALAR_TRAITS_(int32_t, WriteInt32, ReadInt32)
IPC_SCALAR_TRAITS_(uint32_t, WriteUInt32, ReadUInt32)
IPC_SCALAR_TRAITS_(int64_t, WriteInt64, ReadInt64)
IPC_SCALAR_TRAITS_(uint64_t, WriteUInt64, ReadUInt64)
IPC_SCALAR_TRAITS_(double, WriteDouble, ReadDouble)
#undef IPC_SCALAR_TRAITS_

// One-byte values and floats travel as raw runs (one byte is padded to four on the wire).
template <class T>
struct RawParamTraits {
  static void Write(MessageWriter* aWriter, T aValue) {
    (void)aWriter->AppendRawBytes(&aValue, sizeof(T));  // a growing message has room
  }
  static bool Read(MessageReader* aReader, T* aResult) {
    return aReader->ReadRawBytes(aResult, sizeof(T));
  }
};
template <>
struct ParamTraits<uint8_t> : RawParamTraits<uint8_t> {};
template <>
struct ParamTraits<int8_t> : RawParamTraits<int8_t> {};
template <>
struct ParamTraits<float> : RawParamTraits<float> {};

template <>
struct ParamTraits<bqCString> {
  static void Write(MessageWriter* aWriter, const bqACString& aValue) {
    WriteCStringParam(aWriter, aValue);
  }
  static bool Read(MessageReader* aReader, bqCString* aResult) {
    ReadResult<bqCString> read = ReadCStringParam(aReader);
    if (!read.mOk) return false;
    *aResult = std::move(read.mValue);
    return true;
  }
};
template <>
struct ParamTraits<bqString> {
  static void Write(MessageWriter* aWriter, const bqAString& aValue) {
    WriteString16Param(aWriter, aValue);
  }
  static bool Read(MessageReader* aReader, bqString* aResult) {
    ReadResult<bqString> read = ReadString16Param(aReader);
    if (!read.mOk) return false;
    *aResult = std::move(read.mValue);
    return true;
  }
};

// One 32-bit word. Codes of the DOM error-result module (bits 16 to 28 equal to 0x70) never
// cross processes: the writer reports them and writes nothing, the reader fails on them.
template <>
struct ParamTraits<bqresult> {
  static bool IsInternal(uint32_t aCode) { return ((aCode >> 16) & 0x1FFF) == 0x70; }
  static void Write(MessageWriter* aWriter, bqresult aValue) {
    if (IsInternal(uint32_t(aValue))) {
      aWriter->FatalError("Cannot send ErrorResult-internal bqresult");
      return;
    }
    (void)aWriter->WriteUInt32(uint32_t(aValue));
  }
  static bool Read(MessageReader* aReader, bqresult* aResult) {
    uint32_t code;
    if (!aReader->ReadUInt32(&code) || IsInternal(code)) return false;
    *aResult = bqresult(code);
    return true;
  }
};

// A present flag, then the value.
template <class T>
struct ParamTraits<std::optional<T>> {
  static void Write(MessageWriter* aWriter, const std::optional<T>& aValue) {
    (void)aWriter->WriteBool(aValue.has_value());
    if (aValue) WriteParam(aWriter, *aValue);
  }
  static void Write(MessageWriter* aWriter, std::optional<T>&& aValue) {
    (void)aWriter->WriteBool(aValue.has_value());
    if (aValue) WriteParam(aWriter, std::move(*aValue));
  }
  // A false flag empties the target; a failure leaves it as it was.
  static bool Read(MessageReader* aReader, std::optional<T>* aResult) {
    bool present;
    if (!aReader->ReadBool(&present)) return false;
    if (!present) {
      aResult->reset();
      return true;
    }
    T value{};
    if (!ParamTraits<T>::Read(aReader, &value)) return false;
    *aResult = std::move(value);
    return true;
  }
};

// The least number of payload bytes one element takes, which caps what a count may reserve.
template <class T>
constexpr uint32_t MinimumWireBytes() {
  return sizeof(T) == 1 && std::is_arithmetic_v<T> ? 1 : 4;
}

// A 32-bit count, then the elements (bytes as one raw run). The reservation for the count is
// capped by what the rest of the message could hold; past it the sequence grows element by
// element, so a short message never reserves more than its own size.
template <class T>
struct ParamTraits<std::vector<T>> {
  template <class V>
  static void Write(MessageWriter* aWriter, V&& aValue) {
    if (aValue.size() > UINT32_MAX) {
      aWriter->FatalError("invalid length passed to WriteSequenceParam");
      return;
    }
    if constexpr (std::is_same_v<T, uint8_t>) {
      WriteByteSequenceParam(aWriter, aValue.data(), uint32_t(aValue.size()));
    } else {
      (void)aWriter->WriteUInt32(uint32_t(aValue.size()));
      for (auto& element : aValue) {
        if constexpr (std::is_rvalue_reference_v<V&&>) {
          WriteParam(aWriter, std::move(element));
        } else {
          WriteParam(aWriter, element);
        }
      }
    }
  }
  static bool Read(MessageReader* aReader, std::vector<T>* aResult) {
    uint32_t count;
    if (!aReader->ReadUInt32(&count)) {
      aReader->FatalError("failed to read byte length in ReadSequenceParam");
      return false;
    }
    aResult->clear();
    const uint64_t backed = aReader->BytesAvailable() / MinimumWireBytes<T>();
    aResult->reserve(size_t(std::min<uint64_t>(count, backed)));
    if constexpr (std::is_same_v<T, uint8_t>) {
      if (count > backed) return false;
      aResult->resize(count);
      return count == 0 || aReader->ReadRawBytes(aResult->data(), count);
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        T element{};
        if (!ParamTraits<T>::Read(aReader, &element)) {
          aResult->clear();
          return false;
        }
        aResult->push_back(std::move(element));
      }
      return true;
    }
  }
};

template <>
struct ParamTraits<halvane::ipc::Shmem> {
  static void Write(MessageWriter* aWriter, halvane::ipc::Shmem&& aValue) {
    halvane::ipc::WriteShmemParam(aWriter, std::move(aValue));
  }
  // Only inside a tree: the segment is looked up in the reading actor's table.
  static bool Read(MessageReader* aReader, halvane::ipc::Shmem* aResult) {
    halvane::ipc::IProtocol* actor = aReader->GetActor();
    if (!actor || !actor->ToplevelProtocol()) return false;
    return halvane::ipc::ReadShmemParam(aReader, actor->ToplevelProtocol()->SharedSegments(),
                                        aResult);
  }
};

template <>
struct ParamTraits<halvane::ipc::FileDescriptor> {
  static void Write(MessageWriter* aWriter, const halvane::ipc::FileDescriptor& aValue) {
    halvane::ipc::FileDescriptor::Write(aWriter, aValue);
  }
  static bool Read(MessageReader* aReader, halvane::ipc::FileDescriptor* aResult) {
    return halvane::ipc::FileDescriptor::Read(aReader, aResult);
  }
};

template <>
struct ParamTraits<halvane::ipc::UntypedEndpoint> {
  static void Write(MessageWriter* aWriter, halvane::ipc::UntypedEndpoint&& aValue) {
    halvane::ipc::WriteUntypedEndpoint(aWriter, std::move(aValue));
  }
  static bool Read(MessageReader* aReader, halvane::ipc::UntypedEndpoint* aResult) {
    return halvane::ipc::ReadUntypedEndpoint(aReader, aResult);
  }
};

template <>
struct ParamTraits<halvane::ipc::ManagedEndpoint> {
  static void Write(MessageWriter* aWriter, halvane::ipc::ManagedEndpoint&& aValue) {
    halvane::ipc::ManagedEndpoint::Write(aWriter, std::move(aValue));
  }
  static bool Read(MessageReader* aReader, halvane::ipc::ManagedEndpoint* aResult) {
    return halvane::ipc::ManagedEndpoint::Read(aReader, aResult);
  }
};

}  // namespace IPC

#endif  // IPC_GLUE_PARAMTRAITS_H_
