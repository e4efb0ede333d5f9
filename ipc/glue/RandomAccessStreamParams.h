// RandomAccessStreamParams: a file stream that reads and writes at any offset, as it crosses
// processes. It travels as its open file handle with the stream's flags, optionally with the
// endpoint of the quota manager's remote quota object that limits how far the file may grow.
// The union owns the handle and the endpoint of its variant; moving a union leaves the source
// empty. The remote quota object's protocol is not there yet, so its endpoint travels as an
// untyped endpoint that its actor will bind.
#ifndef IPC_GLUE_RANDOMACCESSSTREAMPARAMS_H_
#define IPC_GLUE_RANDOMACCESSSTREAMPARAMS_H_

#include <stdint.h>

#include <utility>
#include <variant>

#include "ipc/glue/Endpoint.h"
#include "ipc/glue/ParamTraits.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/FileHandleDeleter.h"

namespace halvane::ipc {

enum class RandomAccessStreamParamsType : uint32_t {
  T__None = 0,
  TFileRandomAccessStreamParams = 1,
  TLimitingFileRandomAccessStreamParams = 2,
  T__Last = TLimitingFileRandomAccessStreamParams,
};

struct FileRandomAccessStreamParams {
  UniqueFileHandle fileDescriptor;
  int32_t streamFlags = 0;  // the stream's behaviour flags, bit 0x10 cleared by the sender
};

// The child's end of a remote quota object (PRemoteQuotaObjectChild).
struct IPCQuotaObject {
  UntypedEndpoint childEndpoint;
};

// Members are destroyed in reverse order: the quota endpoint's port closes before the file.
struct LimitingFileRandomAccessStreamParams {
  FileRandomAccessStreamParams fileRandomAccessStreamParams;
  IPCQuotaObject quotaObject;
};

class RandomAccessStreamParams {
 public:
  using Type = RandomAccessStreamParamsType;

  RandomAccessStreamParams() = default;
  RandomAccessStreamParams(FileRandomAccessStreamParams&& aValue) : mValue(std::move(aValue)) {}
  RandomAccessStreamParams(LimitingFileRandomAccessStreamParams&& aValue)
      : mValue(std::move(aValue)) {}
  // The source is left empty, owning nothing.
  RandomAccessStreamParams(RandomAccessStreamParams&& aOther) noexcept
      : mValue(std::move(aOther.mValue)) {
    aOther.mValue.emplace<0>();
  }
  RandomAccessStreamParams& operator=(RandomAccessStreamParams&& aOther) noexcept {
    if (this != &aOther) {
      mValue = std::move(aOther.mValue);
      aOther.mValue.emplace<0>();
    }
    return *this;
  }
  RandomAccessStreamParams(const RandomAccessStreamParams&) = delete;
  RandomAccessStreamParams& operator=(const RandomAccessStreamParams&) = delete;

  Type type() const { return static_cast<Type>(mValue.index()); }

  FileRandomAccessStreamParams& get_FileRandomAccessStreamParams() {
    AssertType(Type::TFileRandomAccessStreamParams);
    return *std::get_if<FileRandomAccessStreamParams>(&mValue);
  }
  const FileRandomAccessStreamParams& get_FileRandomAccessStreamParams() const {
    AssertType(Type::TFileRandomAccessStreamParams);
    return *std::get_if<FileRandomAccessStreamParams>(&mValue);
  }
  LimitingFileRandomAccessStreamParams& get_LimitingFileRandomAccessStreamParams() {
    AssertType(Type::TLimitingFileRandomAccessStreamParams);
    return *std::get_if<LimitingFileRandomAccessStreamParams>(&mValue);
  }
  const LimitingFileRandomAccessStreamParams& get_LimitingFileRandomAccessStreamParams() const {
    AssertType(Type::TLimitingFileRandomAccessStreamParams);
    return *std::get_if<LimitingFileRandomAccessStreamParams>(&mValue);
  }

 private:
  void AssertType(Type aType) const {
    const Type mType = type();
    HLV_RELEASE_ASSERT((mType) == (aType), "unexpected type tag");
  }

  std::variant<std::monostate, FileRandomAccessStreamParams, LimitingFileRandomAccessStreamParams>
      mValue;
};

}  // namespace halvane::ipc

namespace IPC {

// Tag, then the file handle and the flags as one 4-byte block, then for the limiting variant
// the quota object's endpoint. An empty union fails the message; a read failure closes what
// was read and yields nothing.
template <>
struct ParamTraits<halvane::ipc::RandomAccessStreamParams> {
  static void Write(MessageWriter* aWriter, halvane::ipc::RandomAccessStreamParams&& aValue);
  [[nodiscard]] static bool Read(MessageReader* aReader,
                                 halvane::ipc::RandomAccessStreamParams* aResult);
};

}  // namespace IPC

#endif  // IPC_GLUE_RANDOMACCESSSTREAMPARAMS_H_
