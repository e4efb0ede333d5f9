// Parameters that are not plain data: references to actors of the same tree, owned ports,
// attached file handles, structured-clone data of any size, and the nullable objects that
// serialise themselves (certificates, transport-security information). Writers and readers work
// for the actor of their MessageWriter/MessageReader; a failure is reported through that actor's
// FatalError (which, in the parent, ends only the connection of the child that sent it).
#ifndef IPC_GLUE_PROTOCOLMESSAGEUTILS_H_
#define IPC_GLUE_PROTOCOLMESSAGEUTILS_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/NodeController.h"
#include "ipc/glue/ProtocolUtils.h"
#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqISupports.h"
#include "platform/hlvglue/FileHandleDeleter.h"

namespace IPC {

// {id}; 0 for null. The actor must be open and of the writer's tree.
void WriteActorParam(MessageWriter* aWriter, halvane::ipc::IProtocol* aActor);
// Null for id 0; fails for an id that names no registered actor of the reader's tree.
[[nodiscard]] bool ReadActorParam(MessageReader* aReader, halvane::ipc::IProtocol** aActor);

// A pair of which the writer's side is used.
struct SideSpecificActorRef {
  halvane::ipc::IProtocol* mParent = nullptr;
  halvane::ipc::IProtocol* mChild = nullptr;
};
void WriteProtocolActorRef(MessageWriter* aWriter, const SideSpecificActorRef& aPair);

// {valid; the port attached to the message}.
void WriteOwnedPort(MessageWriter* aWriter, halvane::ipc::OwnedPort&& aPort);
[[nodiscard]] bool ReadOwnedPort(MessageReader* aReader, halvane::ipc::OwnedPort* aPort);

// {valid; index in the message's handles}; the handle moves into the message.
void WriteFileHandle(MessageWriter* aWriter, halvane::UniqueFileHandle aHandle);
[[nodiscard]] bool ReadFileHandle(MessageReader* aReader, halvane::UniqueFileHandle* aHandle);
// {alternative (64-bit): 0 none, 1 handle; the handle}; any other alternative fails quietly.
void WriteOptionalFileHandle(MessageWriter* aWriter,
                             std::optional<halvane::UniqueFileHandle> aHandle);
[[nodiscard]] bool ReadOptionalFileHandle(MessageReader* aReader,
                                          std::optional<halvane::UniqueFileHandle>* aHandle);

}  // namespace IPC

namespace halvane::ipc {

// The segments of structured-clone data as the writer walks them.
class StructuredCloneSource {
 public:
  virtual ~StructuredCloneSource() = default;
  virtual uint64_t Size() const = 0;
  // Calls aPiece for each segment's used bytes in order until it answers false.
  virtual void ForEachSegment(bool (*aPiece)(void* aClosure, const void*, uint32_t),
                              void* aClosure) const = 0;
};

// An owning list of segments of a standard capacity, filled by the reader.
class StructuredCloneSegments final : public StructuredCloneSource {
 public:
  static constexpr uint32_t kStandardCapacity = 4096;
  struct Segment {
    std::unique_ptr<uint8_t[]> mData;
    uint32_t mSize;
    uint32_t mCapacity;
  };
  uint64_t Size() const override { return mSize; }
  void ForEachSegment(bool (*aPiece)(void*, const void*, uint32_t), void* aClosure) const override;
  // Writable room for up to aWanted bytes (at least one), or null when memory cannot be had.
  uint8_t* AllocateBytes(uint32_t aWanted, uint32_t* aGranted);
  const std::vector<Segment>& Segments() const { return mSegments; }

 private:
  std::vector<Segment> mSegments;
  uint64_t mSize = 0;
};

// The scope a read structured-clone buffer belongs to.
constexpr uint32_t kStructuredCloneScopeDifferentProcess = 2;

// The script engine's structured-clone data object, made from the segments a reader filled.
struct StructuredCloneHooks {
  // Takes aSegments into a new data object of aScope; null without the script engine.
  bqISupports* (*adoptStructuredCloneData)(StructuredCloneSegments&& aSegments, uint32_t aScope);
};
halvane::Seam<StructuredCloneHooks>& StructuredCloneSeam();
inline const StructuredCloneHooks& GetStructuredCloneHooks() { return StructuredCloneSeam().Get(); }

// {32-bit length; the bytes through one large buffer}.
void WriteStructuredCloneData(IPC::MessageWriter* aWriter, const StructuredCloneSource& aData);
// The object the script engine made of the bytes; false (nothing made) on a short message, a
// failed buffer, or without the script engine.
[[nodiscard]] bool ReadStructuredCloneData(IPC::MessageReader* aReader, RefPtr<bqISupports>* aData);
// The segments alone, as the script engine takes them.
[[nodiscard]] bool ReadStructuredCloneSegments(IPC::MessageReader* aReader,
                                               StructuredCloneSegments* aSegments);

// Certificates and transport-security information write and read themselves.
struct SecurityInfoSerialiserHooks {
  void (*writeTransportSecurityInfo)(IPC::MessageWriter* aWriter, bqISupports* aInfo);
  // False without the certificate services.
  bool (*readTransportSecurityInfo)(IPC::MessageReader* aReader, RefPtr<bqISupports>* aInfo);
  void (*writeCertificate)(IPC::MessageWriter* aWriter, bqISupports* aCert);
  bool (*readCertificate)(IPC::MessageReader* aReader, RefPtr<bqISupports>* aCert);
};
halvane::Seam<SecurityInfoSerialiserHooks>& SecurityInfoSerialiserSeam();

// {present; the object's own form}.
void WriteTransportSecurityInfoParam(IPC::MessageWriter* aWriter, bqISupports* aInfo);
[[nodiscard]] bool ReadTransportSecurityInfoParam(IPC::MessageReader* aReader,
                                                  RefPtr<bqISupports>* aInfo);
void WriteCertificateParam(IPC::MessageWriter* aWriter, bqISupports* aCert);
[[nodiscard]] bool ReadCertificateParam(IPC::MessageReader* aReader, RefPtr<bqISupports>* aCert);

}  // namespace halvane::ipc

#endif  // IPC_GLUE_PROTOCOLMESSAGEUTILS_H_
