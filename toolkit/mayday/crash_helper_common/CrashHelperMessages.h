// The wire format between the engine and the crash helper: each message is a 9-byte header
// (kind, payload length) and a body of two 8-byte handle slots followed by the payload, sent as
// two pipe messages. The engine sends SetCrashReportPath, TransferMinidump, RegisterChildProcess
// and ProcessRendezVous and reads TransferMinidumpReply; bytes from the helper are outside input
// and every read goes through a bounded reader. All integers are little-endian.
#ifndef TOOLKIT_MAYDAY_CRASH_HELPER_COMMON_CRASHHELPERMESSAGES_H_
#define TOOLKIT_MAYDAY_CRASH_HELPER_COMMON_CRASHHELPERMESSAGES_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace crash_helper {

enum class MessageKind : uint8_t {
  SetCrashReportPath = 1,
  TransferMinidump = 2,
  TransferMinidumpReply = 3,
  GenerateMinidump = 4,
  GenerateMinidumpReply = 5,
  WindowsErrorReporting = 6,
  WindowsErrorReportingReply = 7,
  RegisterChildProcess = 10,
  ProcessRendezVous = 11,
};
const char* MessageKindName(MessageKind aKind);

constexpr size_t kHeaderSize = 9;
constexpr size_t kHandleSlots = 2;
constexpr size_t kBodyPrefixSize = 8 * kHandleSlots;

struct MessageError {
  enum class Kind {
    InteriorNul,
    InvalidData,
    InvalidKind,
    InvalidSize,
    MissingAncillary,
    MissingNul,
    Truncated,
    UnexpectedAncillaryData,
  };
  Kind mKind;
  uint64_t mRequested = 0;  // Truncated: the bytes a field needed
  uint64_t mAvailable = 0;  // Truncated: the bytes left; InteriorNul: the NUL's position
  const char* Text() const;
};

struct Header {
  MessageKind mKind;
  uint64_t mPayloadLength;
  // The bytes of the body that follows (slots and payload); false when they do not fit in one
  // 32-bit read, which the pipe layer refuses as too large.
  bool BodyLength(uint32_t* aLength) const {
    if (mPayloadLength > 0xFFFFFFFFull - kBodyPrefixSize) return false;
    *aLength = uint32_t(kBodyPrefixSize + mPayloadLength);
    return true;
  }
};

// A message ready to send: the header's bytes and the body's.
struct EncodedMessage {
  uint8_t mHeader[kHeaderSize];
  std::vector<uint8_t> mBody;
};

// The handle values of the two slots, as the body carries them (0: none).
struct HandleSlots {
  uint64_t mSlot[kHandleSlots] = {0, 0};
};

EncodedMessage EncodeSetCrashReportPath(std::u16string_view aPath);
EncodedMessage EncodeTransferMinidump(uint32_t aProcessId);
EncodedMessage EncodeRegisterChildProcess(uint32_t aChildId, uint64_t aHelperPipeEnd);
EncodedMessage EncodeProcessRendezVous(uint32_t aProcessId, uint32_t aChildId,
                                       uint64_t aProcessHandle);

// A header read from the bytes given: Truncated when short, InvalidKind for a byte that is not
// a kind.
struct HeaderResult {
  std::optional<Header> mHeader;
  std::optional<MessageError> mError;
};
HeaderResult DecodeHeader(std::span<const uint8_t> aBytes);

// The slots of a body; Truncated when it is shorter than the slots.
std::optional<MessageError> DecodeSlots(std::span<const uint8_t> aBody, HandleSlots& aSlots);

struct TransferMinidumpReply {
  std::u16string mPath;               // empty: the helper has no dump
  std::optional<std::string> mError;  // the helper's error text, when it sent one
};
// Decodes the payload of a reply. aCarriedHandles: handles were taken out of its body (they are
// not allowed and the caller closes them).
std::optional<MessageError> DecodeTransferMinidumpReply(std::span<const uint8_t> aPayload,
                                                        bool aCarriedHandles,
                                                        TransferMinidumpReply& aReply);
// The reply's payload, as the helper writes it (for tests and stand-in helpers).
std::vector<uint8_t> EncodeTransferMinidumpReplyPayload(std::u16string_view aPath,
                                                        std::string_view aError);

}  // namespace crash_helper

#endif  // TOOLKIT_MAYDAY_CRASH_HELPER_COMMON_CRASHHELPERMESSAGES_H_
