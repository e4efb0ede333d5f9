/*
 * Writes and reads parameters that need more than their bytes: actors travel as ids, ports and
 * file handles as message attachments, structured-clone data as a length and a run of bytes. The
 * two halves of each pair use the same field order, and a leading flag, id or length tells the
 * reader what follows. Writers return nothing and report trouble through their actor, while
 * readers return false. Script-engine and certificate work goes through seams whose default hooks
 * fail until others are installed.
 */
#include "ipc/glue/ProtocolMessageUtils.h"

#include <algorithm>
#include <new>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace IPC {

using halvane::ipc::IProtocol;

namespace {
halvane::LazyLogModuleHandle sIPCLog("ipc");
}  // namespace

void WriteActorParam(MessageWriter* aWriter, IProtocol* aActor) {
  HLV_RELEASE_ASSERT(aWriter->GetActor(), "Cannot serialize managed actors without an actor");
  int64_t id = 0;
  if (aActor) {
    id = aActor->Id();
    // Id 0 is the written form of null, so an actor carrying it would arrive as no actor.
    HLV_RELEASE_ASSERT(id != halvane::ipc::IProtocol::kNullActorId, "Actor has ID of 0?");
    HLV_RELEASE_ASSERT(aActor->CanSend(), "Actor must still be open when sending");
    // The reader looks the id up in its own actor's tree, where an id from another tree would
    // match nothing or an unrelated actor.
    HLV_RELEASE_ASSERT(aWriter->GetActor()->GetIPCChannel() == aActor->GetIPCChannel(),
                       "Actor must be from the same tree as the actor it is being sent over");
  }
  (void)aWriter->WriteInt64(id);  // writers always succeed
}

bool ReadActorParam(MessageReader* aReader, IProtocol** aActor) {
  HLV_RELEASE_ASSERT(aReader->GetActor(), "Cannot serialize managed actors without an actor");
  *aActor = nullptr;
  uint64_t id;
  // Written signed and read unsigned: an id of -1 arrives as 0xFFFFFFFFFFFFFFFF, and the cast at
  // the lookup turns it back into -1.
  if (!aReader->ReadUInt64(&id)) return false;
  if (id == 0) return true;
  *aActor = aReader->GetActor()->Lookup(int64_t(id));
  return *aActor != nullptr;
}

void WriteProtocolActorRef(MessageWriter* aWriter, const SideSpecificActorRef& aPair) {
  IProtocol* writer = aWriter->GetActor();
  if (!writer) {
    ReportFatalError("actor required to serialize this type", nullptr);
    return;
  }
  const bool parent = writer->GetSide() == halvane::ipc::ParentSide;
  IProtocol* mine = parent ? aPair.mParent : aPair.mChild;
  IProtocol* theirs = parent ? aPair.mChild : aPair.mParent;
  // With only the other side's pointer set, there is nothing this side could name. Both pointers
  // null is a legal null reference and goes out as id 0.
  if (!mine && theirs) {
    aWriter->FatalError("invalid side");
    return;
  }
  WriteActorParam(aWriter, mine);
}

void WriteOwnedPort(MessageWriter* aWriter, halvane::ipc::OwnedPort&& aPort) {
  halvane::ipc::OwnedPort port = std::move(aPort);
  const bool valid = port.IsValid();
  (void)aWriter->WriteBool(valid);  // writers always succeed
  if (valid) {
    aWriter->GetMessage()->AttachPort(
        std::make_unique<halvane::ipc::OwnedPortAttachment>(std::move(port)));
  }
}

bool ReadOwnedPort(MessageReader* aReader, halvane::ipc::OwnedPort* aPort) {
  bool valid;
  if (!aReader->ReadBool(&valid)) return false;
  *aPort = halvane::ipc::OwnedPort();
  // An invalid port is a successful read; the output has just been reset to one.
  if (!valid) return true;
  // Taking the attachment changes the message, which the reader hands out as const.
  std::unique_ptr<Message::AttachedPort> attached =
      const_cast<Message*>(aReader->GetMessage())->ConsumePort();
  // A peer that announces a port it did not attach has sent a malformed message.
  if (!attached) return false;
  *aPort = static_cast<halvane::ipc::OwnedPortAttachment&>(*attached).Take();
  return true;
}

void WriteFileHandle(MessageWriter* aWriter, halvane::UniqueFileHandle aHandle) {
  const bool valid = bool(aHandle);
  (void)aWriter->WriteBool(valid);  // writers always succeed
  // The flag has already been written as true, so without the attachment the reader would look for
  // a handle that is not there.
  if (valid && !aWriter->GetMessage()->AttachHandle(std::move(aHandle))) {
    aWriter->FatalError("Too many file handles for one message!");
    HLV_LOG(sIPCLog, halvane::LogLevel::Error, "Too many file handles for one message!");
  }
}

bool ReadFileHandle(MessageReader* aReader, halvane::UniqueFileHandle* aHandle) {
  bool valid;
  if (!aReader->ReadBool(&valid)) {
    aReader->FatalError("Error reading file handle validity");
    return false;
  }
  // The caller's old handle is let go first, so a false flag gives an empty handle and success.
  aHandle->reset();
  if (valid && !aReader->ConsumeHandle(aHandle)) {
    aReader->FatalError("File handle not found in message!");
    return false;
  }
  return true;
}

void WriteOptionalFileHandle(MessageWriter* aWriter,
                             std::optional<halvane::UniqueFileHandle> aHandle) {
  (void)aWriter->WriteUInt64(aHandle ? 1 : 0);  // writers always succeed
  // WriteFileHandle adds its own validity flag after the alternative, so an optional that holds an
  // invalid handle arrives as exactly that, not as none.
  if (aHandle) WriteFileHandle(aWriter, std::move(*aHandle));
}

bool ReadOptionalFileHandle(MessageReader* aReader,
                            std::optional<halvane::UniqueFileHandle>* aHandle) {
  aHandle->reset();
  uint64_t alternative;
  if (!aReader->ReadUInt64(&alternative)) return false;
  if (alternative == 0) return true;
  if (alternative != 1) return false;
  halvane::UniqueFileHandle handle;
  if (!ReadFileHandle(aReader, &handle)) return false;
  aHandle->emplace(std::move(handle));
  return true;
}

}  // namespace IPC

namespace halvane::ipc {

namespace {

// The null makes ReadStructuredCloneData return false, although the bytes themselves were read.
bqISupports* NoScriptEngine(StructuredCloneSegments&&, uint32_t) {
  HLV_NOTE_MISSING_NEIGHBOUR("the script engine's structured-clone data");
  return nullptr;
}
// Constant initialisation puts the default hooks in place before any dynamic initialiser can ask
// for the seam.
constinit halvane::Seam<StructuredCloneHooks> sStructuredCloneSeam(
    {.adoptStructuredCloneData = NoScriptEngine});

// The present flag is already in the message when this runs and no object form can follow it,
// hence the fatal error.
void NoSecurityInfoWriter(IPC::MessageWriter* aWriter, bqISupports*) {
  aWriter->FatalError("the certificate services are not part of this build");
}
bool NoSecurityInfoReader(IPC::MessageReader*, RefPtr<bqISupports>*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the certificate services");
  return false;
}
constinit halvane::Seam<SecurityInfoSerialiserHooks> sSecurityInfoSeam(
    {.writeTransportSecurityInfo = NoSecurityInfoWriter,
     .readTransportSecurityInfo = NoSecurityInfoReader,
     .writeCertificate = NoSecurityInfoWriter,
     .readCertificate = NoSecurityInfoReader});

}  // namespace

halvane::Seam<StructuredCloneHooks>& StructuredCloneSeam() { return sStructuredCloneSeam; }
halvane::Seam<SecurityInfoSerialiserHooks>& SecurityInfoSerialiserSeam() {
  return sSecurityInfoSeam;
}

void StructuredCloneSegments::ForEachSegment(bool (*aPiece)(void*, const void*, uint32_t),
                                             void* aClosure) const {
  for (const Segment& segment : mSegments) {
    if (!aPiece(aClosure, segment.mData.get(), segment.mSize)) return;
  }
}

// Grants one contiguous piece, possibly smaller than aWanted, so callers loop. Free room in the
// last segment is used before a new segment is added. Asking an empty list for 5000 bytes grants
// 4096; asking for the remaining 904 opens a second segment with 3192 bytes left free.
uint8_t* StructuredCloneSegments::AllocateBytes(uint32_t aWanted, uint32_t* aGranted) {
  if (!mSegments.empty()) {
    Segment& last = mSegments.back();
    HLV_RELEASE_ASSERT(last.mCapacity >= last.mSize);
    if (last.mCapacity > last.mSize) {
      *aGranted = std::min(last.mCapacity - last.mSize, aWanted);
      uint8_t* room = last.mData.get() + last.mSize;
      last.mSize += *aGranted;
      mSize += *aGranted;
      return room;
    }
  }
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[kStandardCapacity]);
  if (!data) return nullptr;
  *aGranted = std::min(kStandardCapacity, aWanted);
  // Fetched before the move below empties data. The bytes stay where they are when the vector
  // grows, so the pointer remains good.
  uint8_t* room = data.get();
  mSegments.push_back(Segment{std::move(data), *aGranted, kStandardCapacity});
  mSize += *aGranted;
  return room;
}

void WriteStructuredCloneData(IPC::MessageWriter* aWriter, const StructuredCloneSource& aData) {
  const uint64_t size = aData.Size();
  // The length travels in 32 bits: 4294967295 bytes still pass, and one more is refused before
  // anything is written.
  if (size > UINT32_MAX) {
    aWriter->FatalError("JSStructuredCloneData over 4Gb in size");
    return;
  }
  (void)aWriter->WriteUInt32(uint32_t(size));  // writers always succeed
  IPC::MessageBufferWriter buffer(aWriter, uint32_t(size));
  aData.ForEachSegment(
      [](void* aClosure, const void* aBytes, uint32_t aLength) {
        // The buffer comes in through the closure because ForEachSegment takes a plain function
        // pointer. A false from WritePiece ends the walk.
        return static_cast<IPC::MessageBufferWriter*>(aClosure)->WritePiece(aBytes, aLength);
      },
      &buffer);
}

bool ReadStructuredCloneSegments(IPC::MessageReader* aReader, StructuredCloneSegments* aSegments) {
  uint32_t length;
  if (!aReader->ReadUInt32(&length)) {
    aReader->FatalError("JSStructuredCloneData length read failed");
    return false;
  }
  IPC::MessageBufferReader buffer(aReader, length);
  uint32_t read = 0;
  // A length of 0 skips the loop and succeeds without adding a segment. Otherwise each round asks
  // for what is still missing and reads exactly what was granted.
  while (read < length) {
    uint32_t granted = 0;
    uint8_t* room = aSegments->AllocateBytes(length - read, &granted);
    // Lack of memory stops the process, whereas a short message is reported and returns false.
    if (!room) HLV_CRASH("OOM");
    if (!buffer.ReadPiece(room, granted)) {
      aReader->FatalError("JSStructuredCloneData ReadBytesInto failed");
      buffer.Abandon();
      return false;
    }
    read += granted;
  }
  return true;
}

bool ReadStructuredCloneData(IPC::MessageReader* aReader, RefPtr<bqISupports>* aData) {
  StructuredCloneSegments segments;
  // On failure the pieces read so far are freed with the local list and *aData keeps its old
  // value. A null from the hook below, by contrast, does overwrite it.
  if (!ReadStructuredCloneSegments(aReader, &segments)) return false;
  bqISupports* data = GetStructuredCloneHooks().adoptStructuredCloneData(
      std::move(segments), kStructuredCloneScopeDifferentProcess);
  *aData = data;
  return data != nullptr;
}

void WriteTransportSecurityInfoParam(IPC::MessageWriter* aWriter, bqISupports* aInfo) {
  (void)aWriter->WriteBool(aInfo != nullptr);  // writers always succeed
  if (aInfo) SecurityInfoSerialiserSeam().Get().writeTransportSecurityInfo(aWriter, aInfo);
}

bool ReadTransportSecurityInfoParam(IPC::MessageReader* aReader, RefPtr<bqISupports>* aInfo) {
  *aInfo = nullptr;
  bool present;
  if (!aReader->ReadBool(&present)) return false;
  if (!present) return true;
  return SecurityInfoSerialiserSeam().Get().readTransportSecurityInfo(aReader, aInfo);
}

void WriteCertificateParam(IPC::MessageWriter* aWriter, bqISupports* aCert) {
  (void)aWriter->WriteBool(aCert != nullptr);  // writers always succeed
  if (aCert) SecurityInfoSerialiserSeam().Get().writeCertificate(aWriter, aCert);
}

bool ReadCertificateParam(IPC::MessageReader* aReader, RefPtr<bqISupports>* aCert) {
  *aCert = nullptr;
  bool present;
  if (!aReader->ReadBool(&present)) return false;
  if (!present) return true;
  // Read into a local first, so *aCert stays null whatever a failing reader leaves behind.
  RefPtr<bqISupports> cert;
  if (!SecurityInfoSerialiserSeam().Get().readCertificate(aReader, &cert)) return false;
  *aCert = std::move(cert);
  return true;
}

}  // namespace halvane::ipc
