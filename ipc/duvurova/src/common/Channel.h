// IPC::Channel carries IPC messages as a byte stream between two processes over one named pipe in
// overlapped mode. It lives on the process's IPC I/O thread (a MessageLoop of type kIOLoop): it
// is created, connected, closed and read there, while Send and SetOtherPid may be called from any
// thread. Reads and writes complete through the loop's completion port. The first message each
// side sends is the hello (routing none, type 0xFFFF, the sender's process id); the listener hears
// OnChannelConnected with the peer's id once the peer's hello has come.
//
// Handles travel beside the bytes (the layer's handle passing, winpal_handle_passing.h): the
// header counts them and a footer of 32-bit words holds the sender's own values; the receiver
// takes as many descriptors, in order, as the count says. The handle mode decides what may travel
// and the type restriction ("dom.ipc.handle_type_restrictions.enabled") which object types.
//
// The send lock guards the output queue, the partial write position, the pipe handle and the
// peer fields; it is never held while the listener runs.
#ifndef IPC_DUVUROVA_SRC_COMMON_CHANNEL_H_
#define IPC_DUVUROVA_SRC_COMMON_CHANNEL_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>

#include "ipc/duvurova/src/base/MessagePumpWin.h"
#include "ipc/duvurova/src/base/ProcessUtil.h"
#include "ipc/duvurova/src/common/Message.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "platform/hlvglue/FileHandleDeleter.h"
#include "platform/hlvglue/Locks.h"

namespace IPC {

using ChannelHandle = halvane::UniqueFileHandle;

enum class ChannelHandleMode : uint8_t {
  // The parent side: every handle's type is checked both ways; a pidfd of the peer serves
  // liveness and the "cannot accept handles" log only.
  kBroker = 0,
  // The child side: handles are taken as the peer sends them.
  kBrokered = 1,
  // Any handle, and any descriptor that arrives, is an error.
  kNoHandles = 2,
};

class ChannelListener {
 public:
  virtual ~ChannelListener() = default;
  virtual void OnMessageReceived(std::unique_ptr<Message> aMessage) = 0;
  virtual void OnChannelConnected(int32_t aPeerPid) = 0;
  virtual void OnChannelError() = 0;
  // The peer sent what the channel refuses (malformed framing, refused handles, a hello naming
  // another process): an error that is the peer's fault. By default an ordinary channel error.
  virtual void OnPeerProtocolError() { OnChannelError(); }
};

class Channel final : private base::MessagePumpForIO::IOHandler {
 public:
  // The write position inside the front message, present while that message is being written.
  class PartialWrite {
   public:
    bool isSome() const { return mIter.has_value(); }
    void Start(const SegmentedBuffer& aBuffers) { mIter.emplace(aBuffers); }
    void Reset() { mIter.reset(); }
    SegmentedBufferIterator& operator*() { return *mIter; }
    bool Done() const { return mIter->Done(); }
    void CheckNotDone() const;

   private:
    std::optional<SegmentedBufferIterator> mIter;
  };

  static constexpr uint32_t kHelloMessageType = 0xFFFF;
  static constexpr size_t kReadBufferSize = 4096;
  static constexpr int32_t kInvalidProcessId = -1;
  // The largest payload the receiver accepts; the sender refuses larger messages already.
  static constexpr uint32_t kMaximumMessageSize = 256 * 1024 * 1024;

  // The three operations of the channel's kind.
  struct ChannelKind {
    bool (*mCreateRawPipe)(ChannelHandle* aServer, ChannelHandle* aClient);
    uint32_t (*mNumRelayedAttachments)(const Message& aMessage);
    bool (*mIsValidHandle)(HANDLE aHandle);
  };
  static const ChannelKind* GetKind();

  // The server and client ends of a new pipe named "\\.\pipe\ostrel.<pid>.<tid>.<random>".
  static bool CreateRawPipe(ChannelHandle* aServer, ChannelHandle* aClient);
  // Whether a handle is one of the layer's pipe ends (a Unix stream socket).
  static bool IsValidChannelHandle(HANDLE aHandle);
  // The type restriction: with the preference on, only events, files, directories, sections,
  // semaphores, mutants and the two compositor kinds may travel.
  static bool IsAllowedHandleType(HANDLE aHandle);

  // On the I/O thread. None without a pipe handle.
  static RefPtr<Channel> Create(ChannelHandle aPipe, ChannelHandleMode aMode, int32_t aPeerPid);

  // I/O thread. False when the pipe is closed.
  bool Connect(ChannelListener* aListener);
  // I/O thread; returns once no read or write of this channel is outstanding. Harmless twice.
  void Close();
  // Any thread. False (the message destroyed) once the pipe is closed.
  bool Send(std::unique_ptr<Message> aMessage);
  // Any thread.
  void SetOtherPid(int32_t aPid);
  // Any thread. As SetOtherPid, but false (nothing changed) when another id is recorded already:
  // for ids whose disagreement is the peer's doing rather than this process's.
  [[nodiscard]] bool TrySetOtherPid(int32_t aPid);

  uint32_t AddRef();
  // The last release destroys the channel on its I/O thread ("ProxyDelete Channel").
  uint32_t Release();

 private:
  Channel(ChannelHandle aPipe, ChannelHandleMode aMode, int32_t aPeerPid);
  ~Channel();

  void OnIOCompleted(base::MessagePumpForIO::IOContext* aContext, DWORD aBytes,
                     DWORD aError) override;
  void EnqueueHelloMessage();
  bool ProcessIncomingMessages(base::MessagePumpForIO::IOContext* aContext, DWORD aBytes,
                               bool aWasPending);
  bool ProcessOutgoingMessages(base::MessagePumpForIO::IOContext* aContext, DWORD aBytes,
                               DWORD aError, bool aWasPending);
  // Hands a complete message on; false fails the read path.
  bool DispatchMessage(std::unique_ptr<Message> aMessage, uint64_t aStreamEnd);
  bool AcceptHandles(Message& aMessage, uint64_t aStreamEnd);
  bool TransferHandles(Message& aMessage);
  // Notes that the peer's input was refused (not merely ended); always false.
  bool RefuseInput() {
    mRefusedInput = true;
    return false;
  }
  bool mRefusedInput = false;  // I/O thread
  void SetOtherPidLocked(int32_t aPid);
  // Closes the channel and tells the listener, on the I/O thread, after the writing path failed
  // outside a completion.
  void FailFromSendPath();
  void CloseLocked(halvane::detail::MutexAutoLock& aLock);
  void LogSend(const Message& aMessage);
  bool PipeOpen() const { return mPipe != INVALID_HANDLE_VALUE; }

  std::atomic<uint32_t> mRefCnt{0};
  // Guards the output state, the queue, the partial write position, the pipe and peer fields.
  halvane::detail::MutexImpl mSendLock;
  RefPtr<bqISerialEventTarget> mIOTarget;
  const ChannelHandleMode mMode;

  base::MessagePumpForIO::IOContext mInputContext;
  RefPtr<Channel> mInputPending;  // I/O thread
  base::MessagePumpForIO::IOContext mOutputContext;
  RefPtr<Channel> mOutputPending;

  HANDLE mPipe = INVALID_HANDLE_VALUE;
  ChannelListener* mListener = nullptr;
  std::deque<std::unique_ptr<Message>> mOutputQueue;
  PartialWrite mPartialWrite;
  // The handles of the front message, sent with its first write and closed after it.
  bqTArray<MessageHandle> mSendingHandles;

  // Reading state, I/O thread only.
  char* mInputBuffer;
  size_t mInputBufferOffset = 0;
  std::unique_ptr<Message> mIncomingMessage;
  uint64_t mStreamReceived = 0;  // bytes read from the pipe so far
  bool mWaitingForConnect = true;
  bool mProcessingIncoming = false;

  // Written under the send lock, read by the I/O thread's logs and markers without it.
  std::atomic<int32_t> mOtherPid{kInvalidProcessId};
  HANDLE mOtherProcess = INVALID_HANDLE_VALUE;
};

}  // namespace IPC

#endif  // IPC_DUVUROVA_SRC_COMMON_CHANNEL_H_
