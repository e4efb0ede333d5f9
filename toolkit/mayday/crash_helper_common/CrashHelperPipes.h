// The pipe layer under the crash helper messages: message-mode named pipes, a listener (the
// server side of a name), a connector (one connected end), a channel (a connected pair made in
// one process, one end of which goes to another process) and sending and receiving one pipe
// message with a bounded wait of 2 seconds. Listener and connector belong to one thread at a time.
#ifndef TOOLKIT_MAYDAY_CRASH_HELPER_COMMON_CRASHHELPERPIPES_H_
#define TOOLKIT_MAYDAY_CRASH_HELPER_COMMON_CRASHHELPERPIPES_H_

#include <stdint.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/win/wintypes.h"
#include "toolkit/mayday/crash_helper_common/CrashHelperMessages.h"

namespace crash_helper {

constexpr DWORD kPipeTimeoutMs = 2000;

struct PlatformError {
  enum class Kind {
    AcceptFailed,
    BrokenPipe,
    CreateEventFailed,
    CreatePipeFailure,
    DuplicateHandleFailed,
    DuplicatePseudoHandle,
    IOError,
    MissingProcessHandle,
    ListenFailed,
    ReceiveTooShort,
    SendTooShort,
    SetNamedPipeHandleState,
    ValueTooLarge,
    WaitNamedPipeFailed,
  };
  PlatformError(Kind aKind, DWORD aCode = 0, uint64_t aExpected = 0, uint64_t aActual = 0)
      : mKind(aKind), mCode(aCode), mExpected(aExpected), mActual(aActual) {}
  Kind mKind;
  DWORD mCode = 0;
  uint64_t mExpected = 0;
  uint64_t mActual = 0;
  std::string Text() const;
};

struct IPCError {
  enum class Kind {
    BadMessage,
    ConnectionFailure,
    CreationFailure,
    InvalidAncillary,
    ReceptionFailure,
    Timeout,
    TransmissionFailure,
    UnexpectedMessage,
  };
  IPCError(Kind aKind, std::optional<PlatformError> aPlatform = std::nullopt,
           std::optional<MessageError> aMessage = std::nullopt,
           MessageKind aUnexpected = MessageKind::SetCrashReportPath)
      : mKind(aKind), mPlatform(aPlatform), mMessage(aMessage), mUnexpected(aUnexpected) {}
  Kind mKind;
  std::optional<PlatformError> mPlatform;
  std::optional<MessageError> mMessage;
  MessageKind mUnexpected = MessageKind::SetCrashReportPath;
  std::string Text() const;
};

// One connected end, owning its pipe handle.
class IPCConnector {
 public:
  IPCConnector() = default;
  explicit IPCConnector(HANDLE aPipe) : mPipe(aPipe) {}
  ~IPCConnector();
  IPCConnector(IPCConnector&& aOther) noexcept : mPipe(aOther.mPipe) { aOther.mPipe = nullptr; }
  IPCConnector& operator=(IPCConnector&& aOther) noexcept;
  IPCConnector(const IPCConnector&) = delete;
  IPCConnector& operator=(const IPCConnector&) = delete;

  // Opens aName as a client, retrying a missing or busy name for up to 2 seconds.
  static std::optional<IPCConnector> Connect(const std::string& aName, IPCError* aError);

  bool IsValid() const { return mPipe != nullptr; }
  HANDLE Handle() const { return mPipe; }
  // Gives up ownership of the pipe handle.
  HANDLE TakeHandle();

  // One pipe message; aHandles travel with it as descriptors.
  std::optional<PlatformError> Send(std::span<const uint8_t> aBytes,
                                    std::span<const HANDLE> aHandles = {});
  // One pipe message of exactly aLength bytes, waiting at most 2 seconds; the handles that came
  // with it are returned in aHandles (the caller owns them).
  std::optional<PlatformError> Receive(uint32_t aLength, std::vector<uint8_t>& aBytes,
                                       std::vector<HANDLE>* aHandles = nullptr);

  // A message: the header, then (only when that was sent) the body with slot 0's handle.
  std::optional<IPCError> SendMessage(const EncodedMessage& aMessage, HANDLE aSlot0 = nullptr);
  // A message of aExpected kind, its handles refused (this end has no peer process to take
  // them from) and its payload in aPayload.
  std::optional<IPCError> ReceiveMessage(MessageKind aExpected, std::vector<uint8_t>& aPayload);

 private:
  HANDLE mPipe = nullptr;
  uint64_t mReceived = 0;  // bytes read so far, for the handles that came with them
};

// The server side of a pipe name: one instance at a time.
class IPCListener {
 public:
  ~IPCListener();
  IPCListener(IPCListener&& aOther) noexcept : mName(std::move(aOther.mName)), mPipe(aOther.mPipe) {
    aOther.mPipe = nullptr;
  }
  IPCListener& operator=(IPCListener&& aOther) noexcept;
  IPCListener(const IPCListener&) = delete;
  IPCListener& operator=(const IPCListener&) = delete;

  // Fails with CreatePipeFailure and code 5 when the name exists already.
  static std::optional<IPCListener> Create(const std::string& aName, PlatformError* aError);
  // Waits for the client that connected (or connects) to the current instance and hands it out
  // as a server connector; the listener then holds a fresh instance.
  std::optional<IPCConnector> Accept(PlatformError* aError);
  HANDLE Handle() const { return mPipe; }

 private:
  IPCListener(std::string aName, HANDLE aPipe) : mName(std::move(aName)), mPipe(aPipe) {}
  std::string mName;
  HANDLE mPipe;
};

struct IPCChannel {
  IPCListener mListener;
  IPCConnector mClient;
  IPCConnector mServer;
  // A connected pair on aName; the listener keeps a fresh instance.
  static std::optional<IPCChannel> Create(const std::string& aName, std::string* aError);
};

}  // namespace crash_helper

#endif  // TOOLKIT_MAYDAY_CRASH_HELPER_COMMON_CRASHHELPERPIPES_H_
