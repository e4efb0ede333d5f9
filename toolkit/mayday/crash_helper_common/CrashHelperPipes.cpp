/*
 * Carries messages over named pipes, with null standing for "no pipe" in each owning class. A
 * listener makes an instance, a client opens it, and Accept hands that instance out as a connector
 * and replaces it with a fresh one. SendMessage and ReceiveMessage sit on Send and Receive and
 * move a header and then a body as two separate pipe messages, so both ends must keep that order.
 * Failures come back as values: a PlatformError from a single pipe operation, wrapped in an
 * IPCError by the message calls. An empty optional from a send or receive means success.
 */
#include "toolkit/mayday/crash_helper_common/CrashHelperPipes.h"

#include <string.h>

#include "platform/win/kernel32.h"
#include "platform/win/winpal_handle_passing.h"
#include "platform/win/winpal_pipe_wait.h"

namespace crash_helper {

namespace {

// Every operation waits for its completion at once, so the ends are opened for plain I/O and the
// bounded waits come from waiting for the pipe to be readable.
constexpr DWORD kFirstInstanceMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE;
// The first-instance flag is absent here because the name already exists when Accept adds its
// replacement instance, and the flag would make that creation fail.
constexpr DWORD kNextInstanceMode = PIPE_ACCESS_DUPLEX;
// Message mode keeps write boundaries, which the exact length check in Receive depends on: a
// 9-byte header and the body after it can never run together in one read.
constexpr DWORD kPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
constexpr DWORD kBufferSize = 4096;

// Turns each char into one UTF-16 unit without decoding UTF-8, so pipe names have to be plain
// ASCII.
std::u16string Wide(const std::string& aName) { return std::u16string(aName.begin(), aName.end()); }

// Maps INVALID_HANDLE_VALUE to null so that callers and the owning classes need only one test.
// Callers read GetLastError after a null result, so nothing that changes it may be added on that
// path.
HANDLE CreateInstance(const std::string& aName, DWORD aMode) {
  SECURITY_ATTRIBUTES attributes;
  memset(&attributes, 0, sizeof(attributes));
  attributes.nLength = sizeof(attributes);
  attributes.bInheritHandle = TRUE;
  HANDLE pipe = CreateNamedPipeW(Wide(aName).c_str(), aMode, kPipeMode, PIPE_UNLIMITED_INSTANCES,
                                 kBufferSize, kBufferSize, 0, &attributes);
  if (pipe == INVALID_HANDLE_VALUE) return nullptr;
  // The layer takes inheritance from the handle's flag, not from the security attributes.
  (void)SetHandleInformation(pipe, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);  // cannot fail here
  return pipe;
}

// Appends the code in decimal, so an IOError with code 5 reads "I/O error: 5".
std::string WithCode(const char* aText, DWORD aCode) { return aText + std::to_string(aCode); }

}  // namespace

// System failures print mCode, while the two TooShort kinds print mExpected and mActual and ignore
// the code.
std::string PlatformError::Text() const {
  switch (mKind) {
    case Kind::AcceptFailed:
      return WithCode("Could not accept incoming connection: ", mCode);
    case Kind::BrokenPipe:
      return "Broken pipe";
    case Kind::CreateEventFailed:
      return WithCode("Could not create event: ", mCode);
    case Kind::CreatePipeFailure:
      return WithCode("Could not create a pipe: ", mCode);
    case Kind::DuplicateHandleFailed:
      return WithCode("Failed to duplicate handle: ", mCode);
    case Kind::DuplicatePseudoHandle:
      return "Attempted to duplicate a pseudo-handle";
    case Kind::IOError:
      return WithCode("I/O error: ", mCode);
    case Kind::MissingProcessHandle:
      return "No process handle specified";
    case Kind::ListenFailed:
      return WithCode("Could not listen for incoming connections: ", mCode);
    case Kind::ReceiveTooShort:
      return "Receiving " + std::to_string(mExpected) + " bytes failed, only " +
             std::to_string(mActual) + " bytes received";
    case Kind::SendTooShort:
      return "Sending " + std::to_string(mExpected) + " bytes failed, only " +
             std::to_string(mActual) + " bytes sent";
    case Kind::SetNamedPipeHandleState:
      return WithCode("Could not set pipe state in message mode: ", mCode);
    case Kind::ValueTooLarge:
      return "Value exceeds a 32-bit integer";
    case Kind::WaitNamedPipeFailed:
      return WithCode("Waiting for pipe failed: ", mCode);
  }
  // Reached only for a value outside the enum. With no default label above, the compiler can warn
  // when a new kind lacks a case.
  return "?";
}

// The wrapped platform text is appended only for kinds that describe a pipe operation. Details in
// mMessage are not printed, so a caller that wants the reason for a BadMessage has to read that
// field.
std::string IPCError::Text() const {
  std::string inner = mPlatform ? mPlatform->Text() : std::string();
  switch (mKind) {
    case Kind::BadMessage:
      return "Message error";
    case Kind::ConnectionFailure:
      return "Could not connect to the server: " + inner;
    case Kind::CreationFailure:
      return "Failed to create a connector: " + inner;
    case Kind::InvalidAncillary:
      return "Invalid ancillary data was provided";
    case Kind::ReceptionFailure:
      return "Could not receive data: " + inner;
    case Kind::Timeout:
      return "An operation timed out";
    case Kind::TransmissionFailure:
      return "Could not send data: " + inner;
    case Kind::UnexpectedMessage:
      return std::string("Unexpected message of kind: ") + MessageKindName(mUnexpected);
  }
  return "?";
}

// ---- Connector -----------------------------------------------------------------------------

IPCConnector::~IPCConnector() {
  if (mPipe) (void)CloseHandle(mPipe);  // our own handle
}

// The handle held before is closed first, so assigning an empty connector is a way to hang up.
// Without the self check, that close would destroy the very handle being kept.
IPCConnector& IPCConnector::operator=(IPCConnector&& aOther) noexcept {
  if (this != &aOther) {
    if (mPipe) (void)CloseHandle(mPipe);  // our own handle
    mPipe = aOther.mPipe;
    mReceived = aOther.mReceived;
    aOther.mPipe = nullptr;
  }
  return *this;
}

// Leaves null behind, so the destructor closes nothing and the caller has to close the returned
// handle.
HANDLE IPCConnector::TakeHandle() {
  HANDLE pipe = mPipe;
  mPipe = nullptr;
  return pipe;
}

// Tries to open the name about every 10 ms until it succeeds, fails for good or runs out of time.
// aError is written only on failure.
std::optional<IPCConnector> IPCConnector::Connect(const std::string& aName, IPCError* aError) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    SECURITY_ATTRIBUTES attributes;
    memset(&attributes, 0, sizeof(attributes));
    attributes.nLength = sizeof(attributes);
    HANDLE pipe =
        CreateFileW(Wide(aName).c_str(), GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      // A client handle starts in byte-read mode whatever the pipe's type is, so it must be
      // switched before the first read for message boundaries to hold on this end too.
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
        // Saved before CloseHandle, which may overwrite the thread's last error.
        DWORD code = GetLastError();
        (void)CloseHandle(pipe);  // refused; ours to close
        *aError = {IPCError::Kind::ConnectionFailure,
                   PlatformError{PlatformError::Kind::SetNamedPipeHandleState, code}};
        return std::nullopt;
      }
      return IPCConnector(pipe);
    }
    DWORD code = GetLastError();
    ULONGLONG spent = GetTickCount64() - start;
    // Checked after a failed attempt, so the name is tried at least once. It also comes before the
    // look at the code, so once 2 seconds have passed any failure is reported as Timeout.
    if (spent >= kPipeTimeoutMs) {
      *aError = {IPCError::Kind::Timeout};
      return std::nullopt;
    }
    // Not found means that no listener has made the name yet, and busy means that its instances
    // are taken, as happens briefly until Accept adds the next one. Both can pass with time; other
    // codes end the attempt.
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PIPE_BUSY) {
      *aError = {IPCError::Kind::ConnectionFailure,
                 PlatformError{PlatformError::Kind::CreatePipeFailure, code}};
      return std::nullopt;
    }
    // This layer has no wait for a pipe name to appear: the name is tried again shortly.
    Sleep(10);
  }
}

std::optional<PlatformError> IPCConnector::Send(std::span<const uint8_t> aBytes,
                                                std::span<const HANDLE> aHandles) {
  // Must precede the casts to DWORD: a size of 2^32 would otherwise be cut to 0 and look like an
  // empty message.
  if (aBytes.size() > 0xFFFFFFFFull) return PlatformError{PlatformError::Kind::ValueTooLarge};
  DWORD written = 0;
  BOOL ok = aHandles.empty()
                ? WriteFile(mPipe, aBytes.data(), DWORD(aBytes.size()), &written, nullptr)
                : winpal::WriteFileWithHandles(mPipe, aBytes.data(), DWORD(aBytes.size()),
                                               aHandles.data(), DWORD(aHandles.size()), &written,
                                               nullptr);
  if (!ok) {
    DWORD code = GetLastError();
    // Both codes mean that the other end has closed, so callers see a single kind for a vanished
    // peer.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) {
      return PlatformError{PlatformError::Kind::BrokenPipe};
    }
    return PlatformError{PlatformError::Kind::IOError, code};
  }
  if (written != aBytes.size()) {
    return PlatformError{PlatformError::Kind::SendTooShort, 0, aBytes.size(), written};
  }
  return std::nullopt;
}

// Waits, reads one message, collects the handles that came with it, and only then judges the
// result. Handles can therefore be in aHandles even when an error is returned, and the caller has
// to close them in that case too.
std::optional<PlatformError> IPCConnector::Receive(uint32_t aLength, std::vector<uint8_t>& aBytes,
                                                   std::vector<HANDLE>* aHandles) {
  // The read itself has no time limit, so the bound comes from this wait. A timeout surfaces as
  // IOError with the wait's code, and nothing has been consumed.
  if (!winpal::WaitForPipeReadable(mPipe, kPipeTimeoutMs)) {
    return PlatformError{PlatformError::Kind::IOError, GetLastError()};
  }
  // Sets the full length up front, so after a short read the vector still has aLength bytes, with
  // zeros past what arrived.
  aBytes.assign(aLength, 0);
  DWORD got = 0;
  BOOL ok = ReadFile(mPipe, aBytes.data(), aLength, &got, nullptr);
  // Has to be updated before the lookup below, which finds arrived handles by the total number of
  // bytes read from this pipe.
  mReceived += got;
  std::vector<HANDLE> arrived;
  bool truncated = false;
  // Done before the checks on ok and got, since returning early would leave arrived handles
  // without an owner.
  if (winpal::TakeArrivedHandles(mPipe, mReceived, &arrived, &truncated)) {
    if (aHandles) {
      aHandles->insert(aHandles->end(), arrived.begin(), arrived.end());
    } else {
      for (HANDLE handle : arrived) (void)CloseHandle(handle);  // nobody asked for them
    }
  }
  if (!ok) {
    DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE) return PlatformError{PlatformError::Kind::BrokenPipe};
    return PlatformError{PlatformError::Kind::IOError, code};
  }
  // Zero bytes where some were wanted is taken as a closed peer rather than a short read. A
  // request for zero bytes that gets zero succeeds.
  if (got == 0 && aLength) return PlatformError{PlatformError::Kind::BrokenPipe};
  if (got != aLength) return PlatformError{PlatformError::Kind::ReceiveTooShort, 0, aLength, got};
  return std::nullopt;
}

// The handle travels beside the body and is not written into it: a slot value has to be in mBody
// already, put there by the encoder. If the header fails, the body is not sent.
std::optional<IPCError> IPCConnector::SendMessage(const EncodedMessage& aMessage, HANDLE aSlot0) {
  if (auto error = Send(std::span<const uint8_t>(aMessage.mHeader, kHeaderSize))) {
    return IPCError{IPCError::Kind::TransmissionFailure, error};
  }
  // Named storage, because the span passed to Send only points at it. With a null aSlot0 the span
  // is empty and Send uses a plain write.
  HANDLE handles[1] = {aSlot0};
  if (auto error = Send(aMessage.mBody,
                        aSlot0 ? std::span<const HANDLE>(handles) : std::span<const HANDLE>())) {
    return IPCError{IPCError::Kind::TransmissionFailure, error};
  }
  return std::nullopt;
}

// Reads the header, derives the body's length from it, then reads the body. A payload length of 4
// gives a 20-byte read, 16 for the slots and 4 for the payload. Each read has its own wait, so the
// call can take about 4 seconds. aPayload changes only on success.
std::optional<IPCError> IPCConnector::ReceiveMessage(MessageKind aExpected,
                                                     std::vector<uint8_t>& aPayload) {
  std::vector<uint8_t> bytes;
  if (auto error = Receive(kHeaderSize, bytes)) {
    return IPCError{IPCError::Kind::ReceptionFailure, error};
  }
  HeaderResult header = DecodeHeader(bytes);
  if (header.mError) return IPCError{IPCError::Kind::BadMessage, std::nullopt, header.mError};
  // After this error the next read on the pipe returns the skipped body, so a caller that goes on
  // using the connection must first receive it.
  if (header.mHeader->mKind != aExpected) {
    // The body stays unread.
    return IPCError{IPCError::Kind::UnexpectedMessage, std::nullopt, std::nullopt,
                    header.mHeader->mKind};
  }
  uint32_t bodyLength = 0;
  if (!header.mHeader->BodyLength(&bodyLength)) {
    return IPCError{IPCError::Kind::ReceptionFailure,
                    PlatformError{PlatformError::Kind::ValueTooLarge}};
  }
  std::vector<HANDLE> handles;
  std::optional<PlatformError> error = Receive(bodyLength, bytes, &handles);
  // Closed before the error check because Receive may deliver handles together with a failure. The
  // vector keeps its size, so the test for emptiness further down still works.
  for (HANDLE handle : handles) (void)CloseHandle(handle);  // none is taken, see below
  if (error) return IPCError{IPCError::Kind::ReceptionFailure, error};
  HandleSlots slots;
  if (auto bad = DecodeSlots(bytes, slots))
    return IPCError{IPCError::Kind::BadMessage, std::nullopt, bad};
  // This end has no handle to the peer's process, so a handle value in a slot cannot be taken.
  if (slots.mSlot[0] || slots.mSlot[1] || !handles.empty()) {
    return IPCError{IPCError::Kind::ReceptionFailure,
                    PlatformError{PlatformError::Kind::MissingProcessHandle}};
  }
  // BodyLength adds the 16 slot bytes, so the offset is always within the body. A payload length
  // of 0 gives an empty aPayload.
  aPayload.assign(bytes.begin() + kBodyPrefixSize, bytes.end());
  return std::nullopt;
}

// ---- Listener and channel ------------------------------------------------------------------

IPCListener::~IPCListener() {
  if (mPipe) (void)CloseHandle(mPipe);  // our own instance
}

// The name moves with the handle because Accept needs it to create the following instance.
IPCListener& IPCListener::operator=(IPCListener&& aOther) noexcept {
  if (this != &aOther) {
    if (mPipe) (void)CloseHandle(mPipe);  // our own instance
    mName = std::move(aOther.mName);
    mPipe = aOther.mPipe;
    aOther.mPipe = nullptr;
  }
  return *this;
}

std::optional<IPCListener> IPCListener::Create(const std::string& aName, PlatformError* aError) {
  // The first-instance mode makes this fail if another listener already has the name, so two
  // servers cannot share it unnoticed.
  HANDLE pipe = CreateInstance(aName, kFirstInstanceMode);
  if (!pipe) {
    *aError = {PlatformError::Kind::CreatePipeFailure, GetLastError()};
    return std::nullopt;
  }
  return IPCListener(aName, pipe);
}

// Blocks without a time limit until a client connects; the 2-second bound does not apply here.
std::optional<IPCConnector> IPCListener::Accept(PlatformError* aError) {
  // ERROR_PIPE_CONNECTED means that the client got in between the instance's creation and this
  // call. That counts as success, and IPCChannel::Create depends on it.
  if (!ConnectNamedPipe(mPipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
    *aError = {PlatformError::Kind::AcceptFailed, GetLastError()};
    return std::nullopt;
  }
  // Created before mPipe is given away, so the name keeps an instance for later clients. If this
  // fails, the listener still owns the connected one.
  HANDLE next = CreateInstance(mName, kNextInstanceMode);
  if (!next) {
    *aError = {PlatformError::Kind::CreatePipeFailure, GetLastError()};
    return std::nullopt;
  }
  HANDLE connected = mPipe;
  mPipe = next;
  return IPCConnector(connected);
}

// The order lets one thread make both ends: the client can open the instance as soon as it exists,
// and Accept then finds it connected. Calling Accept before Connect would block forever.
std::optional<IPCChannel> IPCChannel::Create(const std::string& aName, std::string* aError) {
  PlatformError platform{PlatformError::Kind::IOError};
  std::optional<IPCListener> listener = IPCListener::Create(aName, &platform);
  if (!listener) {
    *aError = "Could not create a listener: Could not create listener: " + platform.Text();
    return std::nullopt;
  }
  // The kind is only a starting value, as IPCError has no default constructor; Connect replaces it
  // when it fails.
  IPCError connectError{IPCError::Kind::Timeout};
  std::optional<IPCConnector> client = IPCConnector::Connect(aName, &connectError);
  if (!client) {
    *aError = "Could not create connector: " + connectError.Text();
    return std::nullopt;
  }
  std::optional<IPCConnector> server = listener->Accept(&platform);
  if (!server) {
    *aError =
        "Could not create a listener: Could not accept incoming connection: " + platform.Text();
    return std::nullopt;
  }
  return IPCChannel{std::move(*listener), std::move(*client), std::move(*server)};
}

}  // namespace crash_helper
