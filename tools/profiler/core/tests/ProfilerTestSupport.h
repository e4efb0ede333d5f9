// A chunk manager for tests: hands out a fixed number of chunks of one size, keeps the chunks
// it is given back, and can answer requests later (from any thread).
#ifndef TOOLS_PROFILER_CORE_TESTS_PROFILERTESTSUPPORT_H_
#define TOOLS_PROFILER_CORE_TESTS_PROFILERTESTSUPPORT_H_

#include <mutex>
#include <string>
#include <vector>

#include "tools/profiler/core/ProfileChunkedBuffer.h"

namespace halvane::baseprofiler::testing {

class TestChunkManager final : public ProfileBufferChunkManager {
 public:
  TestChunkManager(uint32_t aBufferBytes, int aChunks, bool aAnswerLater = false)
      : mBufferBytes(aBufferBytes), mLeft(aChunks), mAnswerLater(aAnswerLater) {}
  ~TestChunkManager() override {
    std::lock_guard<std::mutex> lock(mLock);
    mDestroyed = nullptr;
  }
  size_t MaxTotalSize() const override { return mBufferBytes; }
  ChunkPtr GetChunk() override {
    std::lock_guard<std::mutex> lock(mLock);
    return NewChunk();
  }
  void RequestChunk(ChunkReceiver&& aReceiver) override {
    std::unique_lock<std::mutex> lock(mLock);
    ++mRequests;
    if (mAnswerLater) {
      mPending = std::move(aReceiver);
      return;
    }
    ChunkPtr chunk = NewChunk();
    lock.unlock();
    aReceiver(std::move(chunk));
  }
  // Answers the pending request; may run on another thread.
  void AnswerPending() {
    ChunkReceiver receiver;
    ChunkPtr chunk;
    {
      std::lock_guard<std::mutex> lock(mLock);
      if (!mPending) return;
      receiver = std::move(mPending);
      mPending = nullptr;
      chunk = NewChunk();
    }
    receiver(std::move(chunk));
  }
  void FulfillChunkRequests() override {}
  void ReleaseChunk(ChunkPtr aChunk) override {
    std::lock_guard<std::mutex> lock(mLock);
    mReleased.push_back(std::move(aChunk));
  }
  // Destroys the oldest released chunk, telling the buffer; may run on another thread.
  void DestroyOldestReleased() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mReleased.empty()) return;
    if (mDestroyed) mDestroyed(*mReleased.front());
    mReleased.erase(mReleased.begin());
  }
  void SetChunkDestroyedCallback(ChunkDestroyedCallback&& aCallback) override {
    std::lock_guard<std::mutex> lock(mLock);
    mDestroyed = std::move(aCallback);
  }
  ChunkPtr GetExtantReleasedChunks() override { return nullptr; }
  void ForgetUnreleasedChunks() override {}
  size_t SizeOfExcludingThis(MallocSizeOf) const override { return 0; }
  size_t SizeOfIncludingThis(MallocSizeOf) const override { return 0; }

  int Requests() {
    std::lock_guard<std::mutex> lock(mLock);
    return mRequests;
  }
  std::vector<ChunkPtr>& Released() { return mReleased; }

 private:
  ChunkPtr NewChunk() {
    if (mLeft == 0) return nullptr;
    --mLeft;
    return ProfileBufferChunk::Create(ProfileBufferChunk::kHeaderBytes + mBufferBytes);
  }

  std::mutex mLock;
  const uint32_t mBufferBytes;
  int mLeft;
  const bool mAnswerLater;
  int mRequests = 0;
  ChunkReceiver mPending;
  ChunkDestroyedCallback mDestroyed;
  std::vector<ChunkPtr> mReleased;
};

// The written bytes of a chunk, from its first block.
inline std::string WrittenBytes(const ProfileBufferChunk& aChunk) {
  return std::string(reinterpret_cast<const char*>(aChunk.Bytes()) + aChunk.OffsetFirstBlock(),
                     aChunk.OffsetPastLastBlock() - aChunk.OffsetFirstBlock());
}

}  // namespace halvane::baseprofiler::testing

#endif  // TOOLS_PROFILER_CORE_TESTS_PROFILERTESTSUPPORT_H_
