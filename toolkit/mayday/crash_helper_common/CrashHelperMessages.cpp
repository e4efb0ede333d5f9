/*
 * Turns the engine's requests into bytes for the crash helper and checks and decodes what comes
 * back. A message is a header of one kind byte and an 8-byte payload length, then a body of two
 * 8-byte handle slots and the payload, with integers stored lowest byte first. The request
 * encoders fill a payload and pass it to Build, which adds the header and slots. Decoding goes in
 * stages that the caller runs in turn, header first, because the header's length tells how much
 * body to read. Bad input comes back as a MessageError value, and no state is kept between calls.
 */
#include "toolkit/mayday/crash_helper_common/CrashHelperMessages.h"

#include <string.h>

#include "platform/hlvglue/Assertions.h"

namespace crash_helper {

namespace {

// Reads fields off the front of a span; every bounds check of the decoders lives here.
class Reader {
 public:
  // The bytes are borrowed, so they must outlive the reader and the spans it hands out.
  explicit Reader(std::span<const uint8_t> aBytes) : mBytes(aBytes) {}
  size_t Remaining() const { return mBytes.size(); }
  // On failure neither the position nor *aValue changes.
  bool U64(uint64_t* aValue) {
    if (mBytes.size() < 8) return Fail(8);
    uint64_t value = 0;
    // Runs from the highest byte down: for 2C 01 and six zeros the value becomes 1, then 1 * 256 +
    // 44 = 300.
    for (int i = 7; i >= 0; --i) value = (value << 8) | mBytes[size_t(i)];
    mBytes = mBytes.subspan(8);
    *aValue = value;
    return true;
  }
  // The length comes from the message, so it is compared in 64 bits before it is narrowed to
  // size_t. The result is a view into the same bytes, not a copy.
  bool Take(uint64_t aLength, std::span<const uint8_t>* aOut) {
    if (mBytes.size() < aLength) return Fail(aLength);
    *aOut = mBytes.first(size_t(aLength));
    mBytes = mBytes.subspan(size_t(aLength));
    return true;
  }
  // Has meaning only after a read has failed; until then both counts are 0.
  MessageError Truncated() const { return {MessageError::Kind::Truncated, mRequested, mAvailable}; }

 private:
  // Records what was left at the failing read, not the size of the whole input: 20 bytes with a
  // path length of 10 fail with 10 requested and 4 available, since the two lengths took 16.
  bool Fail(uint64_t aRequested) {
    mRequested = aRequested;
    mAvailable = mBytes.size();
    return false;
  }
  std::span<const uint8_t> mBytes;
  uint64_t mRequested = 0;
  uint64_t mAvailable = 0;
};

// Shifting makes the byte order independent of the host: 300 is written as 2C 01 and six zeros.
void PutU64(std::vector<uint8_t>& aOut, uint64_t aValue) {
  for (int i = 0; i < 8; ++i) aOut.push_back(uint8_t(aValue >> (8 * i)));
}
void PutU32(std::vector<uint8_t>& aOut, uint32_t aValue) {
  for (int i = 0; i < 4; ++i) aOut.push_back(uint8_t(aValue >> (8 * i)));
}

// The header's length leaves out the 16 slot bytes, so a reader must add them to know the body
// size.
EncodedMessage Build(MessageKind aKind, uint64_t aSlot0, std::vector<uint8_t> aPayload) {
  EncodedMessage message;
  message.mHeader[0] = uint8_t(aKind);
  for (int i = 0; i < 8; ++i)
    message.mHeader[1 + i] = uint8_t(uint64_t(aPayload.size()) >> (8 * i));
  // Slots come first, as receivers look for the payload at offset 16. This is only the handle's
  // number; the handle itself is given to SendMessage separately.
  PutU64(message.mBody, aSlot0);
  PutU64(message.mBody, 0);  // the engine never fills the second slot
  message.mBody.insert(message.mBody.end(), aPayload.begin(), aPayload.end());
  return message;
}

// A new kind must be added here too, or DecodeHeader refuses it. 8 and 9 are gaps.
bool IsKind(uint8_t aByte) { return (aByte >= 1 && aByte <= 7) || aByte == 10 || aByte == 11; }

}  // namespace

// There is no default case, so a compiler's switch warning can point out a kind without a name. A
// value outside the list gives "?".
const char* MessageKindName(MessageKind aKind) {
  switch (aKind) {
    case MessageKind::SetCrashReportPath:
      return "SetCrashReportPath";
    case MessageKind::TransferMinidump:
      return "TransferMinidump";
    case MessageKind::TransferMinidumpReply:
      return "TransferMinidumpReply";
    case MessageKind::GenerateMinidump:
      return "GenerateMinidump";
    case MessageKind::GenerateMinidumpReply:
      return "GenerateMinidumpReply";
    case MessageKind::WindowsErrorReporting:
      return "WindowsErrorReporting";
    case MessageKind::WindowsErrorReportingReply:
      return "WindowsErrorReportingReply";
    case MessageKind::RegisterChildProcess:
      return "RegisterChildProcess";
    case MessageKind::ProcessRendezVous:
      return "ProcessRendezVous";
  }
  return "?";
}

// The text is a literal that needs no freeing, and it leaves out the error's two counts.
const char* MessageError::Text() const {
  switch (mKind) {
    case Kind::InteriorNul:
      return "Nul terminator found within a string";
    case Kind::InvalidData:
      return "The message contained an invalid payload";
    case Kind::InvalidKind:
      return "Message kind is invalid";
    case Kind::InvalidSize:
      return "Invalid message size";
    case Kind::MissingAncillary:
      return "Missing ancillary data";
    case Kind::MissingNul:
      return "Missing nul terminator";
    case Kind::Truncated:
      return "Truncated message";
    case Kind::UnexpectedAncillaryData:
      return "Unexpected ancillary data";
  }
  return "?";
}

// The path goes out as a byte count and its UTF-16 units without a terminator: 4 units give a
// count of 8 and a payload of 16 bytes.
EncodedMessage EncodeSetCrashReportPath(std::u16string_view aPath) {
  const uint64_t expected = 8 + 2 * uint64_t(aPath.size());
  std::vector<uint8_t> payload;
  PutU64(payload, 2 * uint64_t(aPath.size()));
  for (char16_t unit : aPath) {
    payload.push_back(uint8_t(unit));
    payload.push_back(uint8_t(unit >> 8));
  }
  HLV_RELEASE_ASSERT(payload.size() == expected);
  return Build(MessageKind::SetCrashReportPath, 0, std::move(payload));
}

EncodedMessage EncodeTransferMinidump(uint32_t aProcessId) {
  std::vector<uint8_t> payload;
  PutU32(payload, aProcessId);
  return Build(MessageKind::TransferMinidump, 0, std::move(payload));
}

EncodedMessage EncodeRegisterChildProcess(uint32_t aChildId, uint64_t aHelperPipeEnd) {
  std::vector<uint8_t> payload;
  PutU32(payload, aChildId);
  return Build(MessageKind::RegisterChildProcess, aHelperPipeEnd, std::move(payload));
}

// Both ids have the same type, so swapped arguments would compile. The process id goes first, at
// body offset 17, and the child id follows at 21.
EncodedMessage EncodeProcessRendezVous(uint32_t aProcessId, uint32_t aChildId,
                                       uint64_t aProcessHandle) {
  std::vector<uint8_t> payload;
  payload.push_back(1);
  PutU32(payload, aProcessId);
  PutU32(payload, aChildId);
  return Build(MessageKind::ProcessRendezVous, aProcessHandle, std::move(payload));
}

// Exactly one half of the result is set. The length is passed on as read, with no upper limit
// applied here.
HeaderResult DecodeHeader(std::span<const uint8_t> aBytes) {
  if (aBytes.size() < kHeaderSize) {
    return {std::nullopt, MessageError{MessageError::Kind::Truncated, kHeaderSize, aBytes.size()}};
  }
  // Checked before the cast to MessageKind below, so that a Header holds only known kinds.
  if (!IsKind(aBytes[0])) return {std::nullopt, MessageError{MessageError::Kind::InvalidKind}};
  Reader reader(aBytes.subspan(1));
  uint64_t length = 0;
  (void)reader.U64(&length);  // eight bytes are there
  return {Header{MessageKind(aBytes[0]), length}, std::nullopt};
}

// Slots read before a failure keep their new values: a 12-byte body fills the first, then fails
// with 8 requested and 4 available.
std::optional<MessageError> DecodeSlots(std::span<const uint8_t> aBody, HandleSlots& aSlots) {
  Reader reader(aBody);
  for (uint64_t& slot : aSlots.mSlot) {
    if (!reader.U64(&slot)) return reader.Truncated();
  }
  return std::nullopt;
}

// Expects the payload without the slots. aReply is written only once everything has passed, and
// bytes after the error text are ignored.
std::optional<MessageError> DecodeTransferMinidumpReply(std::span<const uint8_t> aPayload,
                                                        bool aCarriedHandles,
                                                        TransferMinidumpReply& aReply) {
  if (aCarriedHandles) return MessageError{MessageError::Kind::UnexpectedAncillaryData};
  Reader reader(aPayload);
  uint64_t pathBytes = 0, errorBytes = 0;
  if (!reader.U64(&pathBytes) || !reader.U64(&errorBytes)) return reader.Truncated();
  std::span<const uint8_t> path;
  if (!reader.Take(pathBytes, &path)) return reader.Truncated();
  // Keeps path[i + 1] in range below: with 5 bytes the last step would read index 5. An odd length
  // that also runs past the end is reported as truncated.
  if (pathBytes % 2) return MessageError{MessageError::Kind::InvalidData};
  std::u16string units;
  units.reserve(path.size() / 2);
  for (size_t i = 0; i < path.size(); i += 2)
    units.push_back(char16_t(path[i] | (path[i + 1] << 8)));
  std::optional<std::string> error;
  // A zero length means no error text, so mError stays unset rather than becoming an empty string.
  if (errorBytes) {
    std::span<const uint8_t> text;
    if (!reader.Take(errorBytes, &text)) return reader.Truncated();
    // The client passes this text on as a terminated C string, which an inner nul would cut short.
    // The error carries the nul's offset as its last count.
    if (const void* nul = memchr(text.data(), 0, text.size())) {
      return MessageError{MessageError::Kind::InteriorNul, 0,
                          uint64_t(static_cast<const uint8_t*>(nul) - text.data())};
    }
    error.emplace(reinterpret_cast<const char*>(text.data()), text.size());
  }
  aReply.mPath = std::move(units);
  aReply.mError = std::move(error);
  return std::nullopt;
}

// Gives the payload alone; the sender adds header and slots. A 14-unit path with "late" writes
// lengths 28 and 4 and takes 16 + 28 + 4 = 48 bytes. An empty error is read back as none.
std::vector<uint8_t> EncodeTransferMinidumpReplyPayload(std::u16string_view aPath,
                                                        std::string_view aError) {
  std::vector<uint8_t> payload;
  PutU64(payload, 2 * uint64_t(aPath.size()));
  PutU64(payload, aError.size());
  for (char16_t unit : aPath) {
    payload.push_back(uint8_t(unit));
    payload.push_back(uint8_t(unit >> 8));
  }
  payload.insert(payload.end(), aError.begin(), aError.end());
  return payload;
}

}  // namespace crash_helper
