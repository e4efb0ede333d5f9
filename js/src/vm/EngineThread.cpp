/*
 * Starts, joins and identifies threads on Windows, with a few services for the calling thread. A
 * nonzero system id marks a thread object as joinable: Create records it, Join waits, closes the
 * handle and clears it, and misuse stops the process. OsThread::Start passes its entry through a
 * heap block whose lock it holds until Create has returned; Trampoline waits for that lock, frees
 * the block and then runs the entry.
 */
#include "js/src/vm/EngineThread.h"

#include <atomic>
#include <new>
#include <string>

#include "js/src/vm/EngineMalloc.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"
#include "platform/win/kernel32.h"
#include "platform/win/ucrt.h"

namespace js {

namespace {

// A plain store: two first callers only write the same value twice.
std::atomic<uint32_t> sProcessorCount{0};

}  // namespace

// The handle stays null, which is enough for comparing, as equality looks at the ids alone.
ThreadId ThreadId::ThisThreadId() { return ThreadId(nullptr, GetCurrentThreadId()); }

namespace {
// The stop texts name the accessor as the thread layer spells it.
[[noreturn]] void StopJoinable(int aLine) {
  halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(!joinable())", aLine);
}
}  // namespace

EngineThread::~EngineThread() {
  if (Joinable()) {
    StopJoinable(__LINE__);
  }
}

bool EngineThread::Create(Start aStart, void* aArgument) {
  if (Joinable()) {
    StopJoinable(__LINE__);
  }
  unsigned id = 0;
  // With the reservation flag the stack size is reserved address space, not memory committed up
  // front; 0 takes the executable's default.
  uintptr_t handle = _beginthreadex(nullptr, mStackSize, aStart, aArgument,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
  if (!handle) {
    mId = ThreadId();
    return false;
  }
  mId.mHandle = reinterpret_cast<void*>(handle);
  mId.mId = id;
  return true;
}

void EngineThread::Join() {
  if (!Joinable()) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(joinable())", __LINE__);
  }
  DWORD r = WaitForSingleObject(static_cast<HANDLE>(mId.mHandle), INFINITE);
  if (r != WAIT_OBJECT_0) {
    halvane::detail::StopWithReason(
        "HLV_RELEASE_ASSERT(r == ((((DWORD )0x00000000L) ) + 0 ))", __LINE__);
  }
  bool success = CloseHandle(static_cast<HANDLE>(mId.mHandle));
  HLV_RELEASE_ASSERT(success);
  // Clearing the identity lets the destructor pass and allows another Create.
  mId = ThreadId();
}

uint32_t CachedProcessorCount() {
  uint32_t count = sProcessorCount.load(std::memory_order_relaxed);
  if (count == 0) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    count = info.dwNumberOfProcessors;
    sProcessorCount.store(count, std::memory_order_relaxed);
  }
  return count;
}

void ResetCachedProcessorCountForTesting() { sProcessorCount.store(0); }

void NameCurrentThreadForDebugger(const char* aName) {
  const char* name = aName;
  HLV_RELEASE_ASSERT(name);
  std::u16string wide;
  for (const char* p = name; *p; ++p) {
    // The unsigned cast keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes U+00E9,
    // not U+FFE9.
    wide.push_back(char16_t(static_cast<unsigned char>(*p)));
  }
  // Without a debugger the name is only a convenience; a refusal changes nothing.
  (void)SetThreadDescription(GetCurrentThread(), wide.c_str());
}

void SleepCurrentThread(int64_t aMilliseconds) {
  while (aMilliseconds > 0) {
    // Sleep takes 32 bits and reads 0xFFFFFFFF as forever, so long waits are sliced: 3000000000 ms
    // becomes 2147483647 and then 852516353.
    DWORD slice = aMilliseconds > 0x7FFFFFFF ? 0x7FFFFFFF : DWORD(aMilliseconds);
    Sleep(slice);
    aMilliseconds -= slice;
  }
}

namespace {

struct StartBlock {
  OsThread::Entry entry;
  void* first;
  void* second;
  halvane::detail::MutexImpl startLock;
};

unsigned Trampoline(void* aBlock) {
  auto* block = static_cast<StartBlock*>(aBlock);
  // Runs only once the creator has stored the handle and id.
  block->startLock.lock();
  block->startLock.unlock();
  // Copied out first, because the block is gone before the entry runs.
  OsThread::Entry entry = block->entry;
  void* first = block->first;
  void* second = block->second;
  block->~StartBlock();
  js_free(block);
  entry(first, second);
  return 0;
}

}  // namespace

bool OsThread::Start(Entry aEntry, void* aFirst, void* aSecond) {
  if (mThread.Id() != ThreadId()) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(id_ == ThreadId())", __LINE__);
  }
  void* memory = js_malloc(sizeof(StartBlock));
  if (!memory) {
    return false;
  }
  auto* block = new (memory) StartBlock{aEntry, aFirst, aSecond, {}};
  // Taken before the thread exists, so Trampoline cannot get past its own lock call early.
  block->startLock.lock();
  bool started = mThread.Create(Trampoline, block);
  block->startLock.unlock();
  // After a successful start the block belongs to the new thread, which may have freed it already;
  // only a failed start leaves it to the creator.
  if (!started) {
    block->~StartBlock();
    js_free(block);
  }
  return started;
}

}  // namespace js
