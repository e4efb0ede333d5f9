/*
 * Carries messages between two processes over a Windows named pipe, with kernel handles travelling
 * beside the bytes. Send queues a message, and one write is outstanding at a time; its completion
 * comes back through OnIOCompleted, which advances the message and starts the next write. Reads
 * use a second context and refill one buffer, which is cut into messages for the listener.
 * mSendLock covers changes to the pipe handle, the output queue and the peer's process, while the
 * receiving state belongs to the I/O thread. A pending operation holds a reference to the channel,
 * and closing waits for outstanding completions.
 */
#include "ipc/duvurova/src/common/Channel.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <string>
#include <vector>

#include "ipc/duvurova/src/base/BaseLogMessage.h"
#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/duvurova/src/common/MessageNames.h"
#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/IPCMarkers.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/RandomNum.h"
#include "platform/win/kernel32.h"
#include "platform/win/ntdll.h"
#include "platform/win/winpal_handle_passing.h"

namespace IPC {

namespace {

halvane::LazyLogModuleHandle sEventsLog("events");

// First instance only makes creation fail when a pipe of this name already exists, instead of
// joining it.
constexpr DWORD kPipeOpenMode = 0x40080003;     // duplex, overlapped, first instance only
constexpr DWORD kClientAccess = 0xC0000000;     // read and write
// With anonymous impersonation the server end of the pipe cannot act under the client's identity.
constexpr DWORD kClientFlags = 0x40100000;      // overlapped, anonymous impersonation
constexpr DWORD kPipeBufferSize = 4096;
constexpr DWORD kPipeTimeoutMs = 5000;

// Null and the pseudo-handle values (-1 to -12) are never real handles.
bool IsPseudoHandle(HANDLE aHandle) {
  // Null gives false here; TransferHandles tests for it separately.
  intptr_t value = reinterpret_cast<intptr_t>(aHandle);
  return value >= -12 && value <= -1;
}

}  // namespace

// Stops the process when the iterator has reached the end of its message, since a write from there
// would have no bytes to send.
void Channel::PartialWrite::CheckNotDone() const { HLV_RELEASE_ASSERT(!Done()); }

// ---- the channel's kind ----------------------------------------------------------------------

static uint32_t NumRelayedAttachments(const Message& aMessage) { return aMessage.NumHandles(); }

// The table is a static that lives as long as the process, so callers may keep the pointer and
// must not free it.
const Channel::ChannelKind* Channel::GetKind() {
  static const ChannelKind kKind = {&Channel::CreateRawPipe, &NumRelayedAttachments,
                                    &Channel::IsValidChannelHandle};
  return &kKind;
}

bool Channel::IsValidChannelHandle(HANDLE aHandle) {
  return aHandle && aHandle != INVALID_HANDLE_VALUE && winpal::IsPipeEndHandle(aHandle);
}

// Makes both ends in this process and returns them already connected. When a later step fails,
// aServer may already hold the server end, so the caller must look at the result and not at the
// handles.
bool Channel::CreateRawPipe(ChannelHandle* aServer, ChannelHandle* aClient) {
  uint64_t random = 0;
  HLV_RELEASE_ASSERT(halvane::GenerateRandomBytesFromOS(&random, sizeof(random)),
                     "no randomness for the pipe name");
  // The longest name is 16 characters of prefix, two 10-digit ids, two dots and a 20-digit number,
  // 58 in all, so 96 leaves room for the terminator.
  char name[96];
  snprintf(name, sizeof(name), "\\\\.\\pipe\\ostrel.%lu.%lu.%" PRIu64,
           static_cast<unsigned long>(GetCurrentProcessId()),
           static_cast<unsigned long>(GetCurrentThreadId()), random);
  // Widening character by character is enough because the name is plain ASCII.
  std::u16string wide(name, name + strlen(name));
  HANDLE server = CreateNamedPipeW(wide.c_str(), kPipeOpenMode, 0, 1, kPipeBufferSize,
                                   kPipeBufferSize, kPipeTimeoutMs, nullptr);
  if (server == INVALID_HANDLE_VALUE) return false;
  aServer->reset(server);
  HANDLE client =
      CreateFileW(wide.c_str(), kClientAccess, 0, nullptr, OPEN_EXISTING, kClientFlags, nullptr);
  if (client == INVALID_HANDLE_VALUE) return false;
  aClient->reset(client);
  // The client is connected by now, so success shows up as a zero result with
  // ERROR_PIPE_CONNECTED. Other outcomes count as failure.
  return !ConnectNamedPipe(server, nullptr) && GetLastError() == ERROR_PIPE_CONNECTED;
}

bool Channel::IsAllowedHandleType(HANDLE aHandle) {
  // With the preference off, handles pass without being queried at all.
  if (!StaticPrefMirrors::dom_ipc_handle_type_restrictions_enabled()) return true;
  // Has to hold the structure and the name text it points to. If the system needs more room, the
  // query fails and the handle is refused.
  alignas(8) char buffer[168];
  ULONG length = 0;
  if (NtQueryObject(aHandle, ObjectTypeInformation, buffer, sizeof(buffer), &length) != 0) {
    DUVUROVA_LOG(kError) << "Failed to query ObjectTypeInformation";
    return false;
  }
  const auto* info = reinterpret_cast<const OBJECT_TYPE_INFORMATION*>(buffer);
  // Length counts bytes, so the 10 bytes of "Event" make 5 characters. The view uses that length
  // and does not depend on a terminator.
  std::u16string_view type(reinterpret_cast<const char16_t*>(info->TypeName.Buffer),
                           info->TypeName.Length / sizeof(char16_t));
  static const char16_t* const kAllowed[] = {
      u"Event",     u"File",   u"Directory",           u"Section",
      u"Semaphore", u"Mutant", u"DxgkCompositionObject", u"DxgkSharedResource"};
  for (const char16_t* allowed : kAllowed) {
    if (type == allowed) return true;
  }
  std::string narrow(type.begin(), type.end());
  DUVUROVA_LOG(kError) << "Cannot transfer disallowed handle type: " << narrow.c_str();
  return false;
}

// ---- life ------------------------------------------------------------------------------------

RefPtr<Channel> Channel::Create(ChannelHandle aPipe, ChannelHandleMode aMode, int32_t aPeerPid) {
  // Refusing null and invalid handles here lets the constructor take the pipe as given.
  if (!aPipe || aPipe.get() == INVALID_HANDLE_VALUE) return nullptr;
  return RefPtr<Channel>(new Channel(std::move(aPipe), aMode, aPeerPid));
}

Channel::Channel(ChannelHandle aPipe, ChannelHandleMode aMode, int32_t aPeerPid)
    : mMode(aMode), mInputBuffer(static_cast<char*>(calloc(1, kReadBufferSize))) {
  HLV_RELEASE_ASSERT(mInputBuffer);
  base::MessageLoop* loop = base::MessageLoop::current();
  // The current loop's target is where reads, closing and deletion take place later, so there is
  // no channel without a loop.
  HLV_RELEASE_ASSERT(loop, "a channel is made on its I/O thread");
  mIOTarget = loop->SerialEventTarget();
  // The overlapped structures must start out zeroed, and this has to come before mHandler is set
  // or it would wipe it.
  memset(&mInputContext, 0, sizeof(mInputContext));
  memset(&mOutputContext, 0, sizeof(mOutputContext));
  // The handler stored in a context is how the pump finds its way from a completion back to this
  // channel.
  mInputContext.mHandler = this;
  mOutputContext.mHandler = this;
  {
    halvane::detail::MutexAutoLock lock(mSendLock);
    // An invalid id means the peer is not known yet; it is then learned from its hello.
    if (aPeerPid != kInvalidProcessId) SetOtherPidLocked(aPeerPid);
    // From here the channel owns the raw handle and closes it in CloseLocked.
    mPipe = aPipe.release();
    // Queued in the constructor so that it comes before whatever Send adds. It goes out when
    // Connect starts the writing.
    EnqueueHelloMessage();
  }
}

Channel::~Channel() {
  {
    halvane::detail::MutexAutoLock lock(mSendLock);
    // A pending read or write holds a reference, so none can be outstanding when the destructor
    // runs and CloseLocked has nothing to wait for.
    if (PipeOpen() || mOtherProcess != INVALID_HANDLE_VALUE) CloseLocked(lock);
  }
  mIncomingMessage.reset();
  free(mInputBuffer);
}

// Relaxed order is enough because the caller already holds a reference, so the count cannot reach
// zero meanwhile.
uint32_t Channel::AddRef() { return mRefCnt.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t Channel::Release() {
  // The release half publishes this thread's changes, and the acquire half lets the thread that
  // deletes see those made under the other references.
  const uint32_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count != 0) return count;
  bool onTarget = false;
  if (!mIOTarget || (BQ_SUCCEEDED(mIOTarget->IsOnCurrentThread(&onTarget)) && onTarget)) {
    delete this;
    return 0;
  }
  Channel* self = this;
  // A local reference keeps the target alive through Dispatch, because the I/O thread may delete
  // the channel, and with it mIOTarget, before that call returns.
  RefPtr<bqISerialEventTarget> target = mIOTarget;
  // Captures a plain pointer: the count is already zero, and a new reference would run through
  // Release a second time.
  RefPtr<bqIRunnable> task = halvane::NewRunnableFunction("ProxyDelete Channel", [self] { delete self; });
  // When the I/O thread is gone nothing can be outstanding any more: the channel goes here.
  if (BQ_FAILED(target->Dispatch(std::move(task), bqIEventTarget::DISPATCH_NORMAL))) delete this;
  return 0;
}

void Channel::LogSend(const Message& aMessage) {
  // Nothing is logged while the peer's id is unknown, nor for messages with sequence number 0.
  if (mOtherPid > 0 && aMessage.seqno() != 0) {
    HLV_LOG(sEventsLog, halvane::LogLevel::Debug, "SEND %p %lld %d", &aMessage,
            static_cast<long long>(aMessage.seqno()), int(mOtherPid));
  }
}

// The payload is a single int32, this process's id, which DispatchMessage reads on the other side.
void Channel::EnqueueHelloMessage() {
  auto hello = std::make_unique<Message>(Message::MSG_ROUTING_NONE, kHelloMessageType);
  MessageWriter writer(*hello);
  if (!writer.WriteInt32(static_cast<int32_t>(GetCurrentProcessId()))) {
    // Closing the pipe is how the failure is passed on: Connect finds it closed and returns false.
    CloseHandle(mPipe);
    mPipe = INVALID_HANDLE_VALUE;
    return;
  }
  LogSend(*hello);
  mOutputQueue.push_back(std::move(hello));
}

// Must run on the I/O thread, as it registers the pipe with the current loop. False means that the
// pipe was already closed; a failed first write still gives true and reaches the listener later as
// an error.
bool Channel::Connect(ChannelListener* aListener) {
  halvane::detail::MutexAutoLock lock(mSendLock);
  if (!PipeOpen()) return false;
  mListener = aListener;
  base::MessageLoop::current()->RegisterIOHandler(mPipe, this);
  // Until now Send has merely queued, since a completion could not have come back to an
  // unregistered handler.
  mWaitingForConnect = false;
  RefPtr<Channel> self(this);
  // The first read starts from the loop, as a completion of nothing.
  (void)mIOTarget->Dispatch(halvane::NewRunnableFunction("Channel::Connect",
                                                [self] {
                                                  // With zero bytes and no mInputPending,
                                                  // ProcessIncomingMessages skips the parsing and goes
                                                  // straight to ReadFile. The captured reference keeps
                                                  // the channel alive until then.
                                                  self->OnIOCompleted(&self->mInputContext, 0, 0);
                                                }),
                            bqIEventTarget::DISPATCH_NORMAL);  // a dead loop reads nothing
  // Starts on the queue, whose first entry is the hello.
  if (!ProcessOutgoingMessages(nullptr, 0, 0, false)) FailFromSendPath();
  return true;
}

// Connect and Send call this with mSendLock held, and Close takes that lock itself, which is one
// more reason to post the work.
void Channel::FailFromSendPath() {
  RefPtr<Channel> self(this);
  // Closing belongs to the I/O thread; a send on another thread hands the failure over.
  (void)mIOTarget->Dispatch(halvane::NewRunnableFunction("Channel::FailFromSendPath",
                                                         [self] {
                                                           // Another path may have closed the channel before
                                                           // this task runs; leaving here keeps the listener
                                                           // from hearing of an error on a channel that is
                                                           // already closed.
                                                           if (!self->PipeOpen()) return;
                                                           self->Close();
                                                           if (self->mListener) {
                                                             self->mListener->OnChannelError();
                                                           }
                                                         }),
                            bqIEventTarget::DISPATCH_NORMAL);  // a dead loop has no listener
}

void Channel::Close() {
  halvane::detail::MutexAutoLock lock(mSendLock);
  CloseLocked(lock);
}

void Channel::CloseLocked(halvane::detail::MutexAutoLock& aLock) {
  // Cancelling needs the open handle, so it comes before CloseHandle. It makes outstanding
  // operations complete soon instead of waiting for the peer.
  if ((mInputPending || mOutputPending) && PipeOpen()) (void)CancelIoEx(mPipe, nullptr);
  if (PipeOpen()) {
    CloseHandle(mPipe);
    mPipe = INVALID_HANDLE_VALUE;
  }
  if (mOtherProcess != INVALID_HANDLE_VALUE) {
    CloseHandle(mOtherProcess);
    mOtherProcess = INVALID_HANDLE_VALUE;
  }
  // The completions still due run OnIOCompleted, which fails quietly on the closed pipe.
  while (mInputPending || mOutputPending) {
    // A write completion takes mSendLock in OnIOCompleted, so waiting with the lock held would
    // block. A Send that slips in meanwhile finds the pipe closed and returns false.
    halvane::detail::MutexAutoUnlock unlock(aLock);
    // Filtering on this channel leaves other handlers' completions for later. The wait uses the
    // current loop, so closing with operations pending has to happen on the I/O thread.
    base::MessageLoop::current()->WaitForIOCompletion(INFINITE, this);
  }
  // Dropped after the wait, since the system may read from the front message until its write has
  // completed.
  mOutputQueue.clear();
  mPartialWrite.Reset();
  mSendingHandles.Clear();
}

// True means that the message was accepted into the queue, not that the peer has it. Can be called
// from other threads, because the writing is done under mSendLock.
bool Channel::Send(std::unique_ptr<Message> aMessage) {
  halvane::detail::MutexAutoLock lock(mSendLock);
  if (!PipeOpen()) return false;  // aMessage goes with this scope
  // The receiver applies the same limit and gives up the connection above it, so such a message is
  // turned away here and the channel stays usable.
  if (aMessage->payload_size() > kMaximumMessageSize) {
    DUVUROVA_LOG(kError) << "message of " << int(aMessage->payload_size())
                         << " bytes is too large to send";
    return false;
  }
  LogSend(*aMessage);
  HLV_RELEASE_ASSERT(mOutputQueue.size() < std::numeric_limits<uint32_t>::max() - 1);
  mOutputQueue.push_back(std::move(aMessage));
  // Before Connect, or with a write outstanding, queueing is enough: Connect or the completion
  // takes it from there. Starting a second write would reuse the overlapped structure that is
  // still in use.
  if (mWaitingForConnect || mOutputPending) return true;
  if (ProcessOutgoingMessages(nullptr, 0, 0, false)) return true;
  FailFromSendPath();
  return false;
}

void Channel::SetOtherPid(int32_t aPid) {
  halvane::detail::MutexAutoLock lock(mSendLock);
  SetOtherPidLocked(aPid);
}

// Unlike SetOtherPid, which stops the process on a conflicting id, this one returns false. Test
// and change happen under one lock, so two callers cannot both win.
bool Channel::TrySetOtherPid(int32_t aPid) {
  halvane::detail::MutexAutoLock lock(mSendLock);
  if (mOtherPid != kInvalidProcessId && mOtherPid != aPid) return false;
  SetOtherPidLocked(aPid);
  return true;
}

void Channel::SetOtherPidLocked(int32_t aPid) {
  const int32_t other_pid_ = mOtherPid;
  const int32_t other_pid = aPid;
  // Setting the same id again is allowed; a different one stops the process. Callers that handle
  // ids from outside compare them first.
  HLV_RELEASE_ASSERT(
      other_pid_ == base::kInvalidProcessId || other_pid_ == other_pid,
      "Multiple sources of SetOtherPid disagree!");
  mOtherPid = aPid;
  // Only the broker side opens the peer, and it does so once, however often the same id is set.
  if (mMode == ChannelHandleMode::kBroker && mOtherProcess == INVALID_HANDLE_VALUE &&
      aPid != kInvalidProcessId) {
    // Only for liveness and logs: descriptors never come out of the peer through it.
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(aPid));
    // OpenProcess reports failure as null, while the rest of the class tests for
    // INVALID_HANDLE_VALUE, so null must not be stored. The channel goes on without the process:
    // plain messages still pass, but those with handles are refused.
    if (!process) {
      DUVUROVA_LOG(kError) << "Failed to acquire privileged handle to " << aPid
                           << ", cannot accept handles";
      return;
    }
    mOtherProcess = process;
  }
}

// ---- completions -----------------------------------------------------------------------------

void Channel::OnIOCompleted(base::MessagePumpForIO::IOContext* aContext, DWORD aBytes,
                            DWORD aError) {
  bool ok;
  bool peerFault = false;
  RefPtr<Channel> pending;
  if (aContext == &mInputContext) {
    // Taking the reference out marks the read as finished and keeps the channel alive to the end
    // of this function, even if the listener drops its own. It is null for the first call posted
    // by Connect.
    pending = std::move(mInputPending);
    mProcessingIncoming = true;
    ok = ProcessIncomingMessages(aContext, aBytes, pending != nullptr);
    mProcessingIncoming = false;
    // Input that arrived and was refused, rather than the end of the stream.
    peerFault = !ok && mRefusedInput;
  } else {
    // The lock ends with this block, since Close below takes it again.
    halvane::detail::MutexAutoLock lock(mSendLock);
    pending = std::move(mOutputPending);
    ok = ProcessOutgoingMessages(aContext, aBytes, aError, pending != nullptr);
  }
  // A pipe that is already closed means the channel was shut during this call or before it, so the
  // listener is not told.
  if (!ok && PipeOpen()) {
    Close();
    if (mListener) {
      if (peerFault) {
        mListener->OnPeerProtocolError();
      } else {
        mListener->OnChannelError();
      }
    }
  }
}

bool Channel::ProcessIncomingMessages(base::MessagePumpForIO::IOContext* aContext, DWORD aBytes,
                                      bool aWasPending) {
  // A finished read of zero bytes is the end of the stream, a failure or a cancelled read; there
  // is nothing to parse in these cases.
  if (aWasPending && (!aContext || aBytes == 0)) return false;
  if (aWasPending || aBytes != 0) {
    // Counts the bytes read over the life of the channel. With 5000 received, 10 kept from before
    // and 100 new, the buffer starts at stream offset 4890.
    mStreamReceived += aBytes;
    const char* start = mInputBuffer;
    const char* p = start;
    const char* end = start + mInputBufferOffset + aBytes;
    // The stream offset of the buffer's first byte.
    const uint64_t base = mStreamReceived - (mInputBufferOffset + aBytes);
    // The pipe is tested on each turn because a listener called from DispatchMessage may close the
    // channel.
    while (p < end && PipeOpen()) {
      uint32_t length;
      if (mIncomingMessage) {
        // A message begun in an earlier read already has its header, so its full length comes from
        // there.
        length = mIncomingMessage->header_size() + mIncomingMessage->payload_size();
      } else {
        if (size_t(end - p) >= Message::kHeaderSize) {
          uint32_t payload;
          // Copied out because a message can start at an unaligned address in the buffer. The
          // payload size is the header's first field.
          memcpy(&payload, p, sizeof(payload));
          // Tested before the size is used, so a peer cannot make this side collect a message
          // above the limit.
          if (payload > kMaximumMessageSize) {
            DUVUROVA_LOG(kError) << "message of " << int(payload) << " bytes from "
                                 << mOtherPid << " is too large";
            return RefuseInput();
          }
        }
        length = Message::TotalSizeFromBytes(Message::kHeaderSize, p, end);
      }
      if (length == 0) {
        // Only an incomplete header is ever kept for the next read.
        size_t kept = size_t(end - p);
        // The kept bytes may overlap their new place, hence memmove. The next read is appended
        // behind them.
        memmove(mInputBuffer, p, kept);
        mInputBufferOffset = kept;
        goto read_more;
      }
      // From here on bytes move into mIncomingMessage, even for an unfinished message, so the
      // buffer keeps nothing for the next read.
      mInputBufferOffset = 0;
      const size_t available = size_t(end - p);
      size_t taken;
      if (mIncomingMessage) {
        const uint64_t have = mIncomingMessage->Buffers().Size();
        // Takes what is missing and leaves the rest to the next message. A 10000-byte message read
        // in pieces of 4096 takes 4096, 4096 and then 1808 bytes.
        taken = size_t(std::min<uint64_t>(length - have, available));
        mIncomingMessage->AppendReceivedBytes(p, uint32_t(taken));
      } else {
        taken = std::min<size_t>(length, available);
        mIncomingMessage.reset(Message::FromReceivedBytes(p, uint32_t(taken)));
      }
      p += taken;
      // Still incomplete means that the buffer is used up; mIncomingMessage waits for the next
      // read.
      if (mIncomingMessage->Buffers().Size() < length) break;
      std::unique_ptr<Message> message = std::move(mIncomingMessage);
      // The second argument is the stream offset just past this message, by which AcceptHandles
      // claims the handles that came with it.
      if (!DispatchMessage(std::move(message), base + uint64_t(p - start))) return RefuseInput();
    }
    if (p >= end) mInputBufferOffset = 0;
  }
read_more:
  if (!PipeOpen()) return false;
  DWORD got = 0;
  if (ReadFile(mPipe, mInputBuffer + mInputBufferOffset, DWORD(kReadBufferSize - mInputBufferOffset),
               &got, &mInputContext.mOverlapped) ||
      GetLastError() == ERROR_IO_PENDING) {
    // A read that succeeds at once still queues a completion, so both outcomes count as pending
    // and the data is handled in OnIOCompleted.
    mInputPending = this;
    return true;
  }
  const DWORD error = GetLastError();
  // These two errors are how a peer that closed its end shows up, so they are not logged.
  if (error != ERROR_BROKEN_PIPE && error != ERROR_NO_DATA) {
    DUVUROVA_LOG(kError) << "pipe error in connection to " << mOtherPid << ": " << int(error);
  }
  return false;
}

bool Channel::DispatchMessage(std::unique_ptr<Message> aMessage, uint64_t aStreamEnd) {
  RecordTransferMarker(*aMessage, mOtherPid, MessageDirection::eReceiving,
                       MessagePhase::TransferEnd);
  if (aMessage->routing_id() == Message::MSG_ROUTING_NONE &&
      aMessage->type() == kHelloMessageType) {
    // Descriptors do not come with a hello; any that did are refused with it.
    if (!AcceptHandles(*aMessage, aStreamEnd)) return false;
    MessageReader reader(*aMessage);
    int32_t pid = 0;
    if (!reader.ReadInt32(&pid)) {
      DUVUROVA_LOG(kError) << "hello from " << mOtherPid << " without a process id";
      return false;
    }
    {
      halvane::detail::MutexAutoLock lock(mSendLock);
      // A peer that names a process other than the one it was launched as is not believed.
      if (mOtherPid != kInvalidProcessId && mOtherPid != pid) {
        DUVUROVA_LOG(kError) << "hello names process " << pid << " instead of " << mOtherPid;
        return false;
      }
      SetOtherPidLocked(pid);
    }
    // Called after the lock is released, so the listener can use Send from inside the callback.
    if (mListener) mListener->OnChannelConnected(pid);
    return true;
  }
  HLV_LOG(sEventsLog, halvane::LogLevel::Debug, "RECV %p %p %lld [%s]", aMessage.get(), this,
          static_cast<long long>(aMessage->seqno()), StringFromMessageType(aMessage->type()));
  // Kept for the log line below, after the message has been moved away; it is printed and not
  // dereferenced.
  const void* received = aMessage.get();
  bool accepted = AcceptHandles(*aMessage, aStreamEnd);
  // Without a listener an accepted message is simply dropped.
  if (accepted && mListener) mListener->OnMessageReceived(std::move(aMessage));
  HLV_LOG(sEventsLog, halvane::LogLevel::Debug, "DONE %p", received);
  return accepted;
}

bool Channel::AcceptHandles(Message& aMessage, uint64_t aStreamEnd) {
  // What arrived with the bytes of this message is owned here first, so that every failure
  // closes it.
  std::vector<HANDLE> arrivedRaw;
  bool truncated = false;
  (void)winpal::TakeArrivedHandles(mPipe, aStreamEnd, &arrivedRaw, &truncated);  // the pipe is
                                                                                  // ours: it is one
  bqTArray<MessageHandle> arrived;
  for (HANDLE handle : arrivedRaw) arrived.AppendElement(MessageHandle(handle));
  const char* name = StringFromMessageType(aMessage.type());
  const uint32_t count = aMessage.header()->num_handles;
  // On a channel without handles, a count in the header, an arrived handle or a cut-off list is
  // each enough to refuse the message.
  if (mMode == ChannelHandleMode::kNoHandles && (count != 0 || !arrived.IsEmpty() || truncated)) {
    DUVUROVA_LOG(kError) << "invalid message: " << name
                         << ". channel is not configured to accept handles";
    return false;
  }
  if (count == 0 && arrived.IsEmpty() && !truncated) return true;
  // The footer is sized from the header's count only once the payload is known to hold it.
  if (count == 0 || count > Message::kMaxHandles ||
      uint64_t(count) * sizeof(uint32_t) > aMessage.payload_size()) {
    DUVUROVA_LOG(kError) << "failed to read handle payload from message";
    return false;
  }
  std::vector<uint32_t> values(count);
  // Reads back the values that TransferHandles appended on the sending side.
  if (!aMessage.ExtractFooter(values.data(), count * uint32_t(sizeof(uint32_t)), true)) {
    DUVUROVA_LOG(kError) << "failed to read handle payload from message";
    return false;
  }
  aMessage.header()->num_handles = 0;
  // The number announced must match the number that arrived, or values and handles could not be
  // paired by index.
  if (truncated || arrived.Length() != count) {
    DUVUROVA_LOG(kError) << "failed to read handle payload from message";
    return false;
  }
  // Needed for mOtherPid and mOtherProcess, which other threads may set.
  halvane::detail::MutexAutoLock lock(mSendLock);
  for (uint32_t i = 0; i < count; ++i) {
    // These are the sender's own handle numbers. They are screened but not used as handles here;
    // the real ones are in arrived. For example 0xFFFFFFFF becomes -1 and is refused.
    const int32_t value = static_cast<int32_t>(values[i]);
    if (value == 0 || (value >= -12 && value <= -1)) {
      DUVUROVA_LOG(kError) << "Attempt to accept invalid or null handle from process "
                           << mOtherPid << " for message " << name << " in AcceptHandles";
      return false;
    }
    if (mMode == ChannelHandleMode::kBroker) {
      if (mOtherProcess == INVALID_HANDLE_VALUE) {
        DUVUROVA_LOG(kError) << "other_process_ is invalid in AcceptHandles";
        return false;
      }
      // The broker side checks the type of the handle that really arrived, not something the
      // sender says about it.
      if (!IsAllowedHandleType(arrived[i].get())) {
        DUVUROVA_LOG(kError) << "Cannot accept disallowed handle type from child process";
        return false;
      }
    }
  }
  // Attached after the whole list has passed; on the earlier returns arrived still owns the
  // handles and closes them.
  aMessage.ReplaceHandles(std::move(arrived));
  return true;
}

// Runs once per message, before its first byte is written. Moves the handles to mSendingHandles
// and describes them in a footer and the header count. A false result means that the message must
// not be sent.
bool Channel::TransferHandles(Message& aMessage) {
  const uint32_t count = aMessage.NumHandles();
  if (count == 0) return true;
  // Taken out of the message first, so the early returns below close them.
  bqTArray<MessageHandle> handles = aMessage.TakeHandles();
  const char* name = StringFromMessageType(aMessage.type());
  std::vector<uint32_t> values;
  for (uint32_t i = 0; i < count; ++i) {
    HANDLE source_handle = handles[i].get();
    if (!source_handle) {
      DUVUROVA_LOG(kError) << "Attempt to transfer invalid or null handle to process "
                           << mOtherPid << " for message " << name << " in TransferHandles";
      return false;
    }
    switch (mMode) {
      case ChannelHandleMode::kNoHandles:
        DUVUROVA_LOG(kError) << "cannot send message: " << name
                             << ". channel is not configured to accept handles";
        return false;
      case ChannelHandleMode::kBroker:
        if (mOtherProcess == INVALID_HANDLE_VALUE) {
          DUVUROVA_LOG(kError) << "other_process_ is invalid in TransferHandles";
          return false;
        }
        if (!IsAllowedHandleType(source_handle)) {
          DUVUROVA_LOG(kError) << "Cannot transfer disallowed handle type into child process";
          return false;
        }
        // Stops the process instead of refusing: a pseudo-handle would mean something else in the
        // receiving process.
        HLV_RELEASE_ASSERT(!IsPseudoHandle(source_handle));
        break;
      // No type check on this side; a broker at the other end makes it in AcceptHandles.
      case ChannelHandleMode::kBrokered:
        break;
    }
    // Windows handles have 32 significant bits, so narrowing the pointer loses nothing.
    values.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(source_handle)));
  }
  // One 32-bit value for each handle, so three handles hand over 12 bytes.
  aMessage.AppendFooter(values.data(), count * uint32_t(sizeof(uint32_t)));
  aMessage.header()->num_handles = count;
  mSendingHandles = std::move(handles);
  return true;
}

// The callers hold mSendLock. First accounts for a finished write, then starts the next one if
// something is queued. False means that the connection is lost or that the front message was
// refused.
bool Channel::ProcessOutgoingMessages(base::MessagePumpForIO::IOContext* aContext, DWORD aBytes,
                                      DWORD aError, bool aWasPending) {
  PartialWrite& partial_write_iter_ = mPartialWrite;
  if (aWasPending) {
    if (!aContext || aBytes == 0) {
      // Not logged: the first two mean that the peer is gone, and an aborted operation is what
      // CloseLocked causes by cancelling.
      if (aError != ERROR_BROKEN_PIPE && aError != ERROR_NO_DATA &&
          aError != ERROR_OPERATION_ABORTED) {
        DUVUROVA_LOG(kError) << "pipe error in connection to " << mOtherPid << ": "
                             << int(aError);
      }
      return false;
    }
    HLV_RELEASE_ASSERT(partial_write_iter_.isSome());
    Message& front = *mOutputQueue.front();
    size_t left = aBytes;
    while (left > 0 && !partial_write_iter_.Done()) {
      // A write covers at most the rest of one segment. If 1000 of 4096 bytes went out, the
      // iterator moves by 1000 and the next write sends the remaining 3096.
      size_t step = std::min(left, (*partial_write_iter_).BytesLeftInSegment());
      (*partial_write_iter_).Advance(front.Buffers(), step);
      left -= step;
    }
    // The message leaves the queue once its last byte is written; until then it stays at the
    // front, because writes point into its buffers.
    if ((*partial_write_iter_).Offset() == front.Buffers().Size()) {
      RecordTransferMarker(front, mOtherPid, MessageDirection::eSending,
                           MessagePhase::TransferEnd);
      partial_write_iter_.Reset();
      mOutputQueue.pop_front();
    }
  }
  // With nothing left, no write is pending, and the next Send starts one itself.
  if (mOutputQueue.empty()) return true;
  if (!PipeOpen()) return false;
  Message& front = *mOutputQueue.front();
  // No iterator means that this message has not been started, so its handles are prepared here
  // once and not again for later segments.
  if (!partial_write_iter_.isSome()) {
    RecordTransferMarker(front, mOtherPid, MessageDirection::eSending,
                         MessagePhase::TransferStart);
    if (!TransferHandles(front)) {
      // A message whose handles were refused never goes out, not even without them.
      mOutputQueue.pop_front();
      return false;
    }
    // Comes after TransferHandles, whose footer changes the buffers that the iterator walks.
    partial_write_iter_.Start(front.Buffers());
  }
  partial_write_iter_.CheckNotDone();
  SegmentedBufferIterator& iter = *partial_write_iter_;
  DWORD written = 0;
  BOOL ok;
  // Handles go with the first write of a message; later segments find the list empty and use plain
  // WriteFile.
  if (!mSendingHandles.IsEmpty()) {
    std::vector<HANDLE> handles;
    // Borrowed raw values; mSendingHandles keeps ownership until the call below has returned.
    for (const MessageHandle& handle : mSendingHandles) handles.push_back(handle.get());
    ok = winpal::WriteFileWithHandles(mPipe, iter.Data(), DWORD(iter.BytesLeftInSegment()),
                                      handles.data(), DWORD(handles.size()), &written,
                                      &mOutputContext.mOverlapped);
    // The layer holds what it still has to send; the local handles go now.
    mSendingHandles.Clear();
  } else {
    ok = WriteFile(mPipe, iter.Data(), DWORD(iter.BytesLeftInSegment()), &written,
                   &mOutputContext.mOverlapped);
  }
  // A write that succeeds at once still queues a completion, so the iterator is advanced there in
  // both cases and written is not used.
  if (ok || GetLastError() == ERROR_IO_PENDING) {
    // Keeps the channel alive until the completion and tells Send not to start another write.
    mOutputPending = this;
    return true;
  }
  const DWORD error = GetLastError();
  if (error != ERROR_BROKEN_PIPE && error != ERROR_NO_DATA) {
    DUVUROVA_LOG(kError) << "pipe error in connection to " << mOtherPid << ": " << int(error);
  }
  return false;
}

}  // namespace IPC
