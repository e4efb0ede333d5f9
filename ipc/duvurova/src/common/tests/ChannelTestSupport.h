// Helpers of the channel tests and their child program: an I/O thread to run channels on, a
// listener that records what it hears, messages with a checkable pattern, and the message types
// the child program understands.
#ifndef IPC_DUVUROVA_SRC_COMMON_TESTS_CHANNELTESTSUPPORT_H_
#define IPC_DUVUROVA_SRC_COMMON_TESTS_CHANNELTESTSUPPORT_H_

#include <stdint.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ipc/duvurova/src/base/Thread.h"
#include "ipc/duvurova/src/common/Channel.h"
#include "ipc/duvurova/src/common/Message.h"
#include "kelcom/threads/RunnableBase.h"
#include "platform/win/kernel32.h"
#include "platform/win/winpal_handle_passing.h"

namespace IPC::test {

// What the child program does with a message of these types (all routed to 1).
enum ChildRequest : uint32_t {
  kEcho = 0x10001,         // sends the message back as it came
  kSharedMemory = 0x10002,  // section and event attached: reads, answers at 1024, signals
  kSendProcess = 0x10003,   // sends its own process handle back
  kCountFds = 0x10004,      // answers with its number of open descriptors
  kQuit = 0x10005,          // closes its channel and exits 0
  kSink = 0x10006,          // taken and dropped (one-way traffic)
};
constexpr int64_t kTestRouting = 1;

// A thread running an I/O loop; Run executes a function there and waits for it.
class IOThread {
 public:
  explicit IOThread(const char* aName) : mThread(aName) {
    base::Thread::Options options;
    options.mMessageLoopType = base::MessageLoop::kIOLoop;
    mThread.StartWithOptions(options);
  }
  ~IOThread() { mThread.Stop(); }

  void Run(std::function<void()> aFunction) {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    mThread.message_loop()->PostTask(
        RefPtr<bqIRunnable>(new Task([&] {
          aFunction();
          std::lock_guard<std::mutex> guard(lock);
          finished = true;
          done.notify_one();
        })),
        0);
    std::unique_lock<std::mutex> guard(lock);
    done.wait(guard, [&] { return finished; });
  }
  void Post(std::function<void()> aFunction) {
    mThread.message_loop()->PostTask(RefPtr<bqIRunnable>(new Task(std::move(aFunction))), 0);
  }

 private:
  class Task final : public halvane::RunnableBase {
   public:
    explicit Task(std::function<void()> aFunction) : mFunction(std::move(aFunction)) {}
    bqresult Run() override {
      mFunction();
      return BQ_OK;
    }

   private:
    std::function<void()> mFunction;
  };
  base::Thread mThread;
};

// Records what a channel tells its listener; optionally reacts to each message on the I/O thread.
class RecordingListener : public ChannelListener {
 public:
  void OnMessageReceived(std::unique_ptr<Message> aMessage) override {
    if (mOnMessage && mOnMessage(*aMessage)) return;
    std::lock_guard<std::mutex> guard(mLock);
    mMessages.push_back(std::move(aMessage));
    mChanged.notify_all();
  }
  void OnChannelConnected(int32_t aPeerPid) override {
    std::lock_guard<std::mutex> guard(mLock);
    mConnectedPid = aPeerPid;
    ++mConnects;
    mChanged.notify_all();
  }
  void OnChannelError() override {
    {
      std::lock_guard<std::mutex> guard(mLock);
      ++mErrors;
      mChanged.notify_all();
    }
    if (mOnError) mOnError();
  }

  // Waits until aReady() holds (called under the lock: it reads the fields); false after 30 s.
  bool WaitFor(const std::function<bool()>& aReady) {
    std::unique_lock<std::mutex> guard(mLock);
    return mChanged.wait_for(guard, std::chrono::seconds(30), aReady);
  }
  bool WaitForMessages(size_t aCount) {
    return WaitFor([&] { return mMessages.size() >= aCount; });
  }
  bool WaitForConnect() {
    return WaitFor([&] { return mConnects > 0; });
  }
  bool WaitForError() {
    return WaitFor([&] { return mErrors > 0; });
  }
  std::unique_ptr<Message> Take() {
    std::lock_guard<std::mutex> guard(mLock);
    if (mMessages.empty()) return nullptr;
    auto message = std::move(mMessages.front());
    mMessages.pop_front();
    return message;
  }
  int Errors() {
    std::lock_guard<std::mutex> guard(mLock);
    return mErrors;
  }
  int Connects() {
    std::lock_guard<std::mutex> guard(mLock);
    return mConnects;
  }
  int32_t ConnectedPid() {
    std::lock_guard<std::mutex> guard(mLock);
    return mConnectedPid;
  }

  // Forgets what was heard (the reactions stay).
  void Reset() {
    std::lock_guard<std::mutex> guard(mLock);
    mMessages.clear();
    mErrors = 0;
    mConnects = 0;
    mConnectedPid = 0;
  }

  // Runs on the I/O thread for each message; returning true consumes it.
  std::function<bool(Message&)> mOnMessage;
  // Runs on the I/O thread after an error was counted.
  std::function<void()> mOnError;

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
  std::deque<std::unique_ptr<Message>> mMessages;
  int mErrors = 0;
  int mConnects = 0;
  int32_t mConnectedPid = 0;
};

// The descriptor count once it has settled at aExpected (the layer's I/O thread may still be
// finishing with an end that was just closed), or what it is after 2 s.
inline size_t SettledDescriptorCount(size_t aExpected) {
  size_t count = winpal::OpenDescriptorCount();
  for (int i = 0; i < 200 && count != aExpected; ++i) {
    Sleep(10);
    count = winpal::OpenDescriptorCount();
  }
  return count;
}

// A message whose payload is aSize bytes of a pattern that depends on aSeed.
inline std::unique_ptr<Message> PatternMessage(uint32_t aType, uint32_t aSize, uint32_t aSeed) {
  auto message = std::make_unique<Message>(kTestRouting, aType);
  std::string bytes(aSize, '\0');
  for (uint32_t i = 0; i < aSize; ++i) bytes[i] = char((i * 31 + aSeed) & 0xFF);
  message->WriteBytes(bytes.data(), aSize);
  message->set_seqno(aSeed);
  return message;
}

// The whole payload of a message.
inline std::string PayloadOf(const Message& aMessage) {
  std::string bytes(aMessage.payload_size(), '\0');
  SegmentedBufferIterator iter = aMessage.ReadPosition();
  uint64_t left = aMessage.payload_size();
  size_t at = 0;
  while (left > 0 && !iter.Done()) {
    size_t step = std::min<uint64_t>(left, iter.BytesLeftInSegment());
    memcpy(bytes.data() + at, iter.Data(), step);
    iter.Advance(aMessage.Buffers(), step);
    at += step;
    left -= step;
  }
  return bytes;
}

// The whole wire form of a message (header and payload).
inline std::string WireBytesOf(const Message& aMessage) {
  std::string bytes;
  for (size_t i = 0; i < aMessage.Buffers().SegmentCount(); ++i) {
    const auto& segment = aMessage.Buffers().SegmentAt(i);
    bytes.append(segment.Start(), segment.End() - segment.Start());
  }
  return bytes;
}

// A copy of a received message with the same type, routing, sequence number and payload.
inline std::unique_ptr<Message> CopyOf(const Message& aMessage) {
  auto copy = std::make_unique<Message>(aMessage.routing_id(), aMessage.type());
  std::string payload = PayloadOf(aMessage);
  // The payload of a received message keeps its padding; appending it keeps the size.
  copy->WriteBytes(payload.data(), uint32_t(payload.size()));
  copy->set_seqno(aMessage.seqno());
  return copy;
}

}  // namespace IPC::test

#endif  // IPC_DUVUROVA_SRC_COMMON_TESTS_CHANNELTESTSUPPORT_H_
